// The recorder of the live viewer and the readers of its files (used by the recording player).
//
// A recording is a set of files in one folder, all named after the local time of its start
// (base name "YYYYMMDD_hhmmss_mmm"): the stream description "<base>.txt" (key = value lines),
// the replay page "<base>.html" that embeds the browser control as a recording player, and per
// recorded track "<base>_v" (video), "_a" (audio), "_fd", "_od", "_ta" with an index ".idx"
// (32-byte header, then a 32-byte entry and the extra bytes per frame, little-endian) and the
// frames back to back in ".dat". Every file is created new: an existing name is never
// overwritten.
//
// Threads: iStartRecording and iTermRecording run on the control's thread (under the filter's
// lock), frames are written on the pin threads (a stream is written by one pin only), the
// recording is finished on the session thread. The state and the record bits are atomic: a pin
// writes a stream only while the state is 2 and the stream's bit is set, and clears its bits
// (release) only after its last write; the session thread closes the files only once it has
// seen every bit cleared (acquire), so no stream is written and closed at the same time. The
// state callback runs on whichever thread changes the state.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "viewer_param.h"

#define RECORD_STATE_IDLE 0
#define RECORD_STATE_STARTING 1
#define RECORD_STATE_RECORDING 2
#define RECORD_STATE_TERMINATING 3

// Record bits: the viewer's track bits.
#define RECORD_BIT_AUDIO 0x01
#define RECORD_BIT_VIDEO 0x02
#define RECORD_BIT_FD 0x04
#define RECORD_BIT_OD 0x08
#define RECORD_BIT_TA 0x10

// Recording kinds.
#define RECORD_KIND_H264 101
#define RECORD_KIND_JPEG 102
#define RECORD_KIND_ULAW 201
#define RECORD_KIND_ALAW 202
#define RECORD_KIND_G726_16 203
#define RECORD_KIND_G726_24 204
#define RECORD_KIND_G726_32 205
#define RECORD_KIND_G726_40 206
#define RECORD_KIND_AMR 207
#define RECORD_KIND_AAC 208
#define RECORD_KIND_FD 301
#define RECORD_KIND_OD 302
#define RECORD_KIND_TA 303

#define RECORD_PATH_MAX 256      // every path stays below this many characters
#define RECORD_CONFIG_MAX 128
#define RECORD_SIZE_MAX 8192     // a recorded picture side, as in the SDP

// Stream indexes of the five tracks.
enum { RECORD_VIDEO, RECORD_AUDIO, RECORD_FD, RECORD_OD, RECORD_TA, RECORD_STREAMS };

// The stream description.
struct RecordInfo {
    int iVideoKind;
    int iAudioKind;
    int iFdKind;
    int iOdKind;
    int iTaKind;
    int iVideoHz;
    int iAudioHz;
    int iAudioCh;
    int iVideoWidth;
    int iVideoHeight;
    int16_t sOdRawWidth;
    int16_t sOdRawHeight;
    int16_t sOdCropLeft;
    int16_t sOdCropTop;
    int16_t sOdCropWidth;
    int16_t sOdCropHeight;
    int iVideoConfigLen;
    uint8_t aucVideoConfig[RECORD_CONFIG_MAX];
    int iAudioConfigLen;
    uint8_t aucAudioConfig[RECORD_CONFIG_MAX];
    char caFile[RECORD_STREAMS][RECORD_PATH_MAX];   // per stream, no folder and no extension
};

// The ".idx" header and entry as they lie in the file (little-endian; these hosts are).
struct RecordIdxHeader {
    uint32_t ulZero;
    uint32_t ulFirstSec;
    uint32_t ulFirstUsec;
    uint32_t ulLastSec;
    uint32_t ulLastUsec;
    uint32_t ulFrames;
    uint64_t ullTotal;
};
struct RecordIdxEntry {
    uint64_t ullOffset;
    int64_t llLength;
    uint32_t ulSec;
    uint32_t ulUsec;
    uint32_t ulRtpTs;
    uint16_t usZero;
    uint16_t usExtraLen;
};
static_assert(sizeof(RecordIdxHeader) == 32 && sizeof(RecordIdxEntry) == 32);

// One track's files. The writer uses the descriptors, the player the FILE streams; ulFlag is
// the player's end flag (a read failed or ran short: every later read gives -1).
struct RecordStream {
    uint32_t ulFlag;
    char caPathBase[RECORD_PATH_MAX];   // folder and file name, no extension
    int iDat;                           // writer: -1 when not open
    int iIdx;
    FILE *pfDat;                        // player
    FILE *pfIdx;
    int iOpenings;
    RecordIdxHeader stHeader;
    uint64_t ullIdxLen;                 // writer: bytes of complete entries in ".idx"
};
// An empty stream record (descriptors -1).
RecordStream stRecordStreamEmpty();

// --- platform layer (recorder_posix.cpp / recorder_win.cpp) ---------------------------------
struct RecordLocalTime {
    unsigned uYear, uMonth, uDay, uHour, uMinute, uSecond, uMilli;
};
// The local time now.
void vRecordLocalTime(RecordLocalTime *pst);
// The folder separator of the platform's paths: '\' on Windows, '/' elsewhere.
char cRecordPathSeparator();
// Creates a new file for writing; -1 when the name exists or it cannot be created.
int iRecordFileCreate(const char *pcPath);
// Writes all bytes at the end of the file: the count written (short on a full disk), -1.
long lRecordFileWrite(int iFd, const void *pv, size_t ulLen);
// Writes all bytes at offset 0 (the index header): 0, -1.
int iRecordFileWriteStart(int iFd, const void *pv, size_t ulLen);
// Cuts the file back to ullLen bytes and moves its end there: 0, -1.
int iRecordFileTruncate(int iFd, uint64_t ullLen);
// Closes the descriptor (-1 ignored): 0, or -1 when the file's data could not be written.
int iRecordFileClose(int iFd);

// --- the three files --------------------------------------------------------------------------
// Appends one frame: 0; -1 bad arguments; -2 a file cannot be created or a write fell short
// (the index then counts the complete entries only; whatever is open stays for the close).
int iWriteRecordFrame(RecordStream *pst, const uint8_t *pucFrame, int iLen, uint32_t ulSec, uint32_t ulUsec,
                      uint32_t ulRtpTs, const uint8_t *pucExtra, int iExtraLen);
// Completes the index header and closes both files: 0, or -2 when they were not both open or
// the header could not be written (whatever is open is closed either way).
int iCloseRecordStream(RecordStream *pst);
// Writes the description "<dir><name>": 0, -1 (path too long, the file exists or cannot be
// written). A failed file is removed.
int iWriteRecordInfo(const char *pcDir, const char *pcName, const RecordInfo *pstInfo);
// Writes the replay page "<dir><page>" naming the description file pcInfoName: 0, -1.
int iWriteReplayPage(const char *pcDir, const char *pcPage, const char *pcInfoName, const RecordInfo *pstInfo);
// The recording folder from the caRecordPath text: "." and the separator when empty; kept when
// it ends in the separator; else the separator appended. 0, or -1 when it would not fit pcOut.
int iRecordDirectory(const char *pcPath, char *pcOut, size_t ulSize);

// --- readers (the recording player) -----------------------------------------------------------
// Reads the description "<dir><name>": 0, -1 (path too long, unreadable, or a bad value).
int iReadRecordInfo(const char *pcDir, const char *pcName, RecordInfo *pstOut);
// Opens "<dir><name>.dat" and ".idx" and reads the index header: 0; -1 a file cannot be opened
// or the path is too long; -3 the header is short.
int iOpenRecordStream(const char *pcDir, const char *pcName, RecordStream *pst);
// The next frame into pucBuf: its length (>= 0) with the time, RTP timestamp and extra bytes
// (*piExtra: capacity in, length out, -1 when they did not fit and were skipped); -1 at the end
// of the track or at a damaged record (the end flag is then set).
int iReadRecordFrame(RecordStream *pst, uint8_t *pucBuf, int iCapacity, uint32_t *pulSec, uint32_t *pulUsec,
                     uint32_t *pulRtpTs, uint8_t *pucExtra, int *piExtra);
// Closes both files and clears the record. 0.
int iCloseRecordFiles(RecordStream *pst);

// --- the recorder ------------------------------------------------------------------------------
class Recorder {
public:
    Recorder();
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // The control's callback (type 2 receives a pointer to the new 32-bit state).
    void vSetCallback(const ViewerCallback &stCallback) { m_stCallback = stCallback; }
    // Where the base name's local time comes from (the platform's clock unless set).
    void vSetLocalTimeSource(void (*pf)(RecordLocalTime *)) { m_pfLocalTime = pf != nullptr ? pf : vRecordLocalTime; }
    // The stream description, filled by the session thread while it sets the tracks up.
    RecordInfo &stInfo() { return m_stInfo; }
    // Video: codes 11 and 12; H.264 needs 1 to 128 bytes of configuration. Width, height and
    // clock above 0, else the kind stays 0.
    void vSetVideo(int iCode, int iClock, int iWidth, int iHeight, const uint8_t *pucConfig, int iConfigLen);
    // Audio: code and bit rate (G.726) as the decoders take them; AAC needs its configuration.
    void vSetAudio(int iCode, int iBitrate, int iClock, int iChannels, const uint8_t *pucConfig, int iConfigLen);
    // A metadata track (RECORD_FD, RECORD_OD, RECORD_TA); the OD geometry with it.
    void vSetMetadata(int iStream, int16_t sRawWidth, int16_t sRawHeight, int16_t sCropLeft, int16_t sCropTop,
                      int16_t sCropWidth, int16_t sCropHeight);

    // Moves the state: 0 and the callback, or -1 for a change that is not allowed.
    int iSetRecordState(int iNew);
    int iRecordState() const { return m_iState.load(); }
    int iRecordBits() const { return m_iBits.load(); }

    // Starts a recording of the tracks in iTrackBits into the folder pcPath (caRecordPath, at
    // most 256 characters taken): 0, or -1 (not idle, or a file failed: back to idle, no file
    // of the start left).
    int iStartRecording(const char *pcPath, int iTrackBits);
    // Recording to terminating: 0, -1.
    int iTermRecording();

    // One frame of a stream on its pin's thread; nothing while not recording that track. A
    // write failure moves the recording to terminating. 0, or -1 when the recording failed.
    int iRecordFrame(int iStream, const uint8_t *pucFrame, int iLen, double dTime, uint32_t ulRtpTs,
                     const uint8_t *pucExtra, int iExtraLen);
    // A pin's frame call lets go of its bits when the recording is terminating.
    void vPinRelease(int iBits);
    // The session thread's poll: finishes a terminating recording once every pin let go.
    void vPoll();
    // Closes the streams, clears the records and the bits, idle (when not idle already).
    void vFinishRecording();

private:
    void vClearStreams();

    std::atomic<int> m_iState{RECORD_STATE_IDLE};
    std::atomic<int> m_iBits{0};
    ViewerCallback m_stCallback{};
    void (*m_pfLocalTime)(RecordLocalTime *) = vRecordLocalTime;
    RecordInfo m_stInfo{};
    RecordStream m_astStream[RECORD_STREAMS];
};
