// Checks of the audio client's command line and configuration file, the reading of the options
// with their defaults, and the help and version texts. No state; main thread only.
#pragma once

#include "jt_common_param.h"

#define JT_CLIENT_FILE_MAX 64        // -f and -ip: 1..64 characters
#define JT_CLIENT_DECFILE_MAX 63     // -df: 1..63 characters (the help's figure)
#define JT_CLIENT_URL_MAX 255        // -url: 1..255 characters
#define JT_CLIENT_AUTH_MAX 32        // RTSP_AUTH_ID, RTSP_AUTH_PW

// Kinds of -sp.
#define JT_CLIENT_SP_UDP 1
#define JT_CLIENT_SP_RTSP 2
#define JT_CLIENT_SP_HTTP 3

// The options after the checks, defaults filled in.
struct jt_client_opt {
    char acConfFile[JT_CLIENT_FILE_MAX + 1];
    char acDecFile[JT_CLIENT_DECFILE_MAX + 1];
    char acSrcIp[JT_CLIENT_FILE_MAX + 1];
    char acUrl[JT_CLIENT_URL_MAX + 1];
    int iProtocol;     // -sp
    int iBuffKb;       // -buff, KiB (0)
    int iFamily;       // -p: 0, 4, 6 (0)
    int iMtu;          // -mtu: 0 or 1500..8192 (0)
    int iPlayMode;     // -pm: 0..2 (0)
    int iThreshold;    // -th in frames: 1..500 (0 and absent mean 3)
    int iDelayMs;      // -dl: 0..10000 (50)
};

// The help text, line by line (the -mtu option is not shown).
extern const char *const jt_client_help[];
extern const int jt_client_help_lines;

// 0 and, when pstOpt is given, the options read; -1 after one [ERR] line at the first failure:
// fewer than 10 arguments after the program name, then -f, -df, -ip, -url (presence, then
// length), -sp (presence, then value), then -buff, -p, -mtu, -pm, -th, -dl when present.
int jt_iClientCheckArg(int iArgc, char **ppcArgv, jt_client_opt *pstOpt = nullptr);
// 0, or -1 after one [ERR] line: RTSP_AUTH_ID and RTSP_AUTH_PW at most 32 characters, RTP_PORT
// 1..65535, IPV6HOPLIMIT not 0 nor above 255.
int jt_iClientChkParam(const conf_hash_tbl *pstTbl);
// 0, or -1 with its line: a file that holds RTSP_AUTH_PW must not be readable by group or
// others (the password is kept in clear there).
int jt_iClientChkConfFile(const char *pcPath, const conf_hash_tbl *pstTbl);
// IPV6HOPLIMIT of a checked table: its value, or 2 when absent or negative.
int jt_iClientHopLimit(const conf_hash_tbl *pstTbl);
// A warning line for each argument that is no option of the client nor an option's value, and
// for each key of the table that the client does not read (a misspelt name would otherwise be
// ignored without a word); the client runs on. The number of such arguments or keys.
int jt_iClientWarnUnknownArgs(int iArgc, char **ppcArgv);
int jt_iClientWarnUnknownKeys(const conf_hash_tbl *pstTbl);
