// The records the browser control hands to the stream source: the viewer parameters read from
// the page's param elements (ViewerParam), the two extra parameters (ViewerExParam) and the
// callback record (ViewerCallback). Shared by the control and the source, on Windows and in
// the Linux builds of the portable cores, so the layout is fixed and checked below.
//
// Every field is a (value, state) pair stored side by side: state 1 given, 0 absent (or empty,
// or an integer that does not convert), -1 too long (the value then stays zero). A text field
// holds twice its limit in bytes; at most limit - 1 characters and a terminating zero are
// stored. Plain data: no lock; each reader copies what it keeps.
#pragma once

#include <cstddef>
#include <cstdint>

#define VIEWER_PARAM_GIVEN 1
#define VIEWER_PARAM_ABSENT 0
#define VIEWER_PARAM_TOO_LONG (-1)

// Text limits (characters, terminator included) of the page's params.
#define VIEWER_SOURCE_ADDRESS_LIMIT 65
#define VIEWER_URL_LIMIT 256
#define VIEWER_CONF_FILE_LIMIT 256
#define VIEWER_OD_COLOR_LIMIT 1009
#define VIEWER_FD_COLOR_LIMIT 8
#define VIEWER_TA_COLOR_LIMIT 8
#define VIEWER_SNAPSHOT_PATH_LIMIT 232
#define VIEWER_RECORD_PATH_LIMIT 229
#define VIEWER_RECORD_FILE_LIMIT 256

struct ViewerParam {
    char caSourceAddress[2 * VIEWER_SOURCE_ADDRESS_LIMIT];
    int32_t iSourceAddressState;
    char caUrl[2 * VIEWER_URL_LIMIT];
    int32_t iUrlState;
    int32_t iProtocol;
    int32_t iProtocolState;
    int32_t iRtpRecvBufSize;
    int32_t iRtpRecvBufSizeState;
    int32_t iFrameDeleteTime;
    int32_t iFrameDeleteTimeState;
    int32_t iFixedDelayTime;
    int32_t iFixedDelayTimeState;
    int32_t iVideoPlayThreshold;
    int32_t iVideoPlayThresholdState;
    int32_t iAudioPlayThreshold;
    int32_t iAudioPlayThresholdState;
    int32_t iIntelliDisplayThreshold;
    int32_t iIntelliDisplayThresholdState;
    int32_t iPlayMode;
    int32_t iPlayModeState;
    int32_t iVideoDecoderThread;
    int32_t iVideoDecoderThreadState;
    int32_t iIpv6McastHopLimit;
    int32_t iIpv6McastHopLimitState;
    int32_t iRtpMtu;
    int32_t iRtpMtuState;
    int32_t iIpAddressFamily;
    int32_t iIpAddressFamilyState;
    int32_t iNicNumber;
    int32_t iNicNumberState;
    char caConfFile[2 * VIEWER_CONF_FILE_LIMIT];
    int32_t iConfFileState;
    int32_t iIntelliStringSize;
    int32_t iIntelliStringSizeState;
    int32_t iOdLineWidth;
    int32_t iOdLineWidthState;
    int32_t iFdLineWidth;
    int32_t iFdLineWidthState;
    int32_t iOdArrowLineWidth;
    int32_t iOdArrowLineWidthState;
    char caOdColor[2 * VIEWER_OD_COLOR_LIMIT];
    int32_t iOdColorState;
    char caFdColor[2 * VIEWER_FD_COLOR_LIMIT];
    int32_t iFdColorState;
    char caTaColor[2 * VIEWER_TA_COLOR_LIMIT];
    int32_t iTaColorState;
    int32_t iSnapShotButton;
    int32_t iSnapShotButtonState;
    char caSnapShotPath[2 * VIEWER_SNAPSHOT_PATH_LIMIT];
    int32_t iSnapShotPathState;
    int32_t iRecordButton;
    int32_t iRecordButtonState;
    char caRecordPath[2 * VIEWER_RECORD_PATH_LIMIT];
    int32_t iRecordPathState;
    char caRecordFile[2 * VIEWER_RECORD_FILE_LIMIT];
    int32_t iRecordFileState;
    int32_t iVideoPlayInfoStringSize;
    int32_t iVideoPlayInfoStringSizeState;
    int32_t iMessageBoxLevel;
    int32_t iMessageBoxLevelState;
};

struct ViewerExParam {
    int32_t iIntelliMinUpdateInterval;
    int32_t iIntelliMinUpdateIntervalState;
    int32_t iDummyAudioOutput;
    int32_t iDummyAudioOutputState;
};

// Callback types of ViewerCallback::pfnCallback.
#define VIEWER_CALLBACK_OVERLAY 1   // data: the overlay layer's alpha-bitmap record
#define VIEWER_CALLBACK_RECORD 2    // data: the recorder's state (int32_t)

// The control's callback: 0 on success, -1 on failure or an unknown type. Called on the
// source's threads (pin and session threads).
struct ViewerCallback {
    void *pvUserData;
    int (*pfnCallback)(int iType, void *pvUserData, void *pvData);
};

// The layout both sides rely on (the same on 32-bit and 64-bit Windows and on Linux: only
// 32-bit integers and byte arrays).
static_assert(offsetof(ViewerParam, iSourceAddressState) == 132);
static_assert(offsetof(ViewerParam, caUrl) == 136);
static_assert(offsetof(ViewerParam, iProtocol) == 652);
static_assert(offsetof(ViewerParam, caConfFile) == 756);
static_assert(offsetof(ViewerParam, iIntelliStringSize) == 1272);
static_assert(offsetof(ViewerParam, caOdColor) == 1304);
static_assert(offsetof(ViewerParam, iOdColorState) == 3324);
static_assert(offsetof(ViewerParam, caFdColor) == 3328);
static_assert(offsetof(ViewerParam, caTaColor) == 3348);
static_assert(offsetof(ViewerParam, caSnapShotPath) == 3376);
static_assert(offsetof(ViewerParam, caRecordPath) == 3852);
static_assert(offsetof(ViewerParam, iRecordPathState) == 4312);
static_assert(offsetof(ViewerParam, caRecordFile) == 4316);
static_assert(offsetof(ViewerParam, iVideoPlayInfoStringSize) == 4832);
static_assert(offsetof(ViewerParam, iMessageBoxLevel) == 4840);
static_assert(sizeof(ViewerParam) == 4848);
static_assert(sizeof(ViewerExParam) == 16);
