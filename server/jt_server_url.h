// Request URL grammar of the server: rtsp://host/{unicast|multicast}/<codec list>[/...] where the
// codec list is up to five parts "<codec word>:<parameter file>" joined by '+'. The analysis
// gives the multicast flag and one stream slot per kind (video, audio, FD, OD, TA).
//
// Threads: called by the engine's task (DESCRIBE and SETUP callbacks). No state, no lock.
#pragma once

#include <cstdint>

#define JT_SERVER_URL_MAX 255      // longest URL analysed
#define JT_SERVER_CONFIG_SIZE 128  // parameter-file name with its terminator

// One stream slot of a request URL.
struct ServerUrlCodec {
    int iCodec;                              // codec number (jt_server_codec), -1 when absent
    char caConfig[JT_SERVER_CONFIG_SIZE];    // parameter file named in the URL, "" when absent
};

// Analyses pcUrl into the multicast flag (1 multicast, 0 unicast) and the five slots. Every
// slot is reset first. 0; -1 with an [ERR] line showing the URL on any refusal (scheme other
// than rtsp:// or http://, a URL longer than JT_SERVER_URL_MAX, missing fields, a mode word
// other than "unicast"/"multicast", or a codec part that iAnalyzeCodecConf refuses). All seven
// arguments must be given. Parameter-file names are taken as they stand (never percent-decoded)
// and must pass the parameter library's name check.
int jt_iServerUrlAnalyze(const char *pcUrl, uint8_t *pucMulticast, ServerUrlCodec *pstVideo, ServerUrlCodec *pstAudio,
                         ServerUrlCodec *pstFd, ServerUrlCodec *pstOd, ServerUrlCodec *pstTa);

// One codec part "<word>:<config>" into the slot of its kind; a null slot pointer means that
// kind is not allowed at the part's position. 0; -1 with an [ERR] line when the part has no ':',
// an unknown or lower/upper-case-mismatched word, a kind not allowed here, a slot already
// filled, or a config that fails the parameter library's name check (1..127 characters of
// letters, digits, '.', '_', '-', no leading '.').
int iAnalyzeCodecConf(const char *pcPart, ServerUrlCodec *pstVideo, ServerUrlCodec *pstAudio, ServerUrlCodec *pstFd,
                      ServerUrlCodec *pstOd, ServerUrlCodec *pstTa);

// Codec number of a URL word ("h264", "g726-32", ...), -1 for an unknown word.
int jt_iServerCodecFromWord(const char *pcWord);
