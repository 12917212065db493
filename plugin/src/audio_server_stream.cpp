// Stream description helpers of the audio server (see audio_server_stream.h).
#include "audio_server_stream.h"

#include "os_platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "encoder_audio.h"
#include "jt_common_net.h"
#include "jt_server_send_func.h"
#include "token.h"
#include "viewer_param.h"

int iGetAacConfig(int32_t lSampleRate, int32_t lChannels, AudioAacConfig *pstConfig)
{
    const int iFreq = iAudioAacFreqIndex(lSampleRate);
    if (pstConfig == nullptr || iFreq < 0) {
        return -1;
    }
    pstConfig->ulStreamType = 5;
    pstConfig->ulObjectType = 2;
    pstConfig->ulProfileLevelId = lSampleRate > 24000 ? 41 : 40;
    pstConfig->aucConfig[0] = static_cast<uint8_t>((2 << 3) | (iFreq >> 1));
    pstConfig->aucConfig[1] = static_cast<uint8_t>(((iFreq & 1) << 7) | ((lChannels & 0x0F) << 3));
    pstConfig->iConfigLen = 2;
    return 0;
}

os_task_ptr_func pvAudioServerGetSendFunc(const char *pcEncoding, int iPayloadType, int *piFound)
{
    static const struct {
        const char *pcName;
        os_task_ptr_func pfLoop;
    } kDynamic[] = {
        {"AMR", vServerSendLoopAmr},
        {"G726-16", vServerSendLoopG726To16},
        {"G726-24", vServerSendLoopG726To24},
        {"G726-32", vServerSendLoopG726To32},
        {"G726-40", vServerSendLoopG726To40},
        {"mpeg4-generic", vServerSendLoopAac},
    };
    os_task_ptr_func pfLoop = nullptr;
    if (iPayloadType >= 0 && iPayloadType < 96) {
        pfLoop = iPayloadType == 0 ? vServerSendLoopUlaw : iPayloadType == 8 ? vServerSendLoopAlaw : nullptr;
    } else if (pcEncoding != nullptr) {
        for (const auto &e : kDynamic) {
            if (strcmp(e.pcName, pcEncoding) == 0) {
                pfLoop = e.pfLoop;
                break;
            }
        }
    }
    if (piFound != nullptr) {
        *piFound = pfLoop != nullptr ? 1 : 0;
    }
    return pfLoop;
}

// ---- URL and codec options ------------------------------------------------------------------

namespace {

struct AudioCodecWord {
    const char *pcWord;
    int32_t lCodecId;
};
const AudioCodecWord kCodecWords[] = {
    {"ulaw", AUDIO_CODEC_ULAW},       {"alaw", AUDIO_CODEC_ALAW},       {"amr", AUDIO_CODEC_AMR},
    {"g726-40", AUDIO_CODEC_G726_40}, {"g726-32", AUDIO_CODEC_G726_32}, {"g726-24", AUDIO_CODEC_G726_24},
    {"g726-16", AUDIO_CODEC_G726_16}, {"aac", AUDIO_CODEC_AAC},
};

// AMR modes: the most whole frames (speech bytes + one table-of-contents byte) that fit after
// the one-byte payload header in 1460 (IPv4) or 1440 (IPv6) bytes of RTP payload.
struct AudioAmrLimit {
    int32_t lBitRate;
    int32_t lFrames4;
    int32_t lFrames6;
};
const AudioAmrLimit kAmrLimits[] = {
    {4750, 112, 110}, {5150, 104, 102}, {5900, 91, 89}, {6700, 81, 79},
    {7400, 72, 71},   {7950, 69, 68},   {10200, 54, 53}, {12200, 45, 44},
};

const int32_t kAacRates[] = {8000, 16000, 24000, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000};

enum { kUnitNone = 0, kUnitBps = 1, kUnitFr = 2, kUnitHz = 3, kUnitCh = 4 };

// The leading digits of an option as a value (saturated far above every limit) and its unit.
int iOptionUnit(const char *pcOption, int32_t *plValue)
{
    int64_t llValue = 0;
    const char *pc = pcOption;
    for (; *pc >= '0' && *pc <= '9'; ++pc) {
        if (llValue < INT32_MAX) {
            llValue = llValue * 10 + (*pc - '0');
        }
    }
    *plValue = llValue > INT32_MAX ? INT32_MAX : static_cast<int32_t>(llValue);
    static const char *const kUnits[] = {"bps", "fr", "hz", "ch"};
    for (int i = 0; i < 4; ++i) {
        if (strcmp(pc, kUnits[i]) == 0) {
            return i + 1;
        }
    }
    return kUnitNone;
}

int32_t lInRange(int32_t lValue, int32_t lMin, int32_t lMax, int32_t lDefault)
{
    return lValue >= lMin && lValue <= lMax ? lValue : lDefault;
}

}  // namespace

int iAudioServerCodecOption(const char *pcOptions, int iFamily, AudioStreamDesc *pstDesc)
{
    if (pcOptions == nullptr || pstDesc == nullptr) {
        return -1;
    }
    // Values by unit; 0 where absent (0 is outside every limit, so it takes the default too).
    int32_t alValue[5] = {0, 0, 0, 0, 0};
    char acText[AUDIO_URL_MAX + 1];
    snprintf(acText, sizeof(acText), "%s", pcOptions);
    if (acText[0] != '\0') {
        char *apcOpt[4] = {};
        int iCount = 4;
        split_field(apcOpt, &iCount, '_', acText, static_cast<int>(strlen(acText)) + 1);
        for (int i = 0; i < iCount; ++i) {
            int32_t lValue = 0;
            const int iUnit = iOptionUnit(apcOpt[i], &lValue);
            if (iUnit != kUnitNone) {
                alValue[iUnit] = lValue;   // a later option of the same unit wins
            }
        }
    }
    int32_t lFramesMax = 0;
    switch (pstDesc->lCodecId) {
    case AUDIO_CODEC_ULAW: case AUDIO_CODEC_ALAW:
        pstDesc->lBitRate = 64000;
        lFramesMax = 9;
        break;
    case AUDIO_CODEC_G726_40: pstDesc->lBitRate = 40000; lFramesMax = 14; break;
    case AUDIO_CODEC_G726_32: pstDesc->lBitRate = 32000; lFramesMax = 18; break;
    case AUDIO_CODEC_G726_24: pstDesc->lBitRate = 24000; lFramesMax = 24; break;
    case AUDIO_CODEC_G726_16: pstDesc->lBitRate = 16000; lFramesMax = 36; break;
    case AUDIO_CODEC_AMR: {
        const AudioAmrLimit *pstRow = nullptr;
        for (const AudioAmrLimit &st : kAmrLimits) {
            pstRow = st.lBitRate == alValue[kUnitBps] ? &st : pstRow;
        }
        if (pstRow == nullptr) {
            pstRow = &kAmrLimits[7];   // 12200
        }
        pstDesc->lBitRate = pstRow->lBitRate;
        lFramesMax = iFamily == 4 ? pstRow->lFrames4 : pstRow->lFrames6;
        break;
    }
    case AUDIO_CODEC_AAC: {
        bool bKnown = false;
        for (int32_t l : kAacRates) {
            bKnown = bKnown || l == alValue[kUnitBps];
        }
        pstDesc->lBitRate = bKnown ? alValue[kUnitBps] : 64000;
        pstDesc->lFrames = lInRange(alValue[kUnitFr], 1, 4, 4);
        pstDesc->lSampleRate = alValue[kUnitHz] == 16000 ? 16000 : 48000;
        pstDesc->lChannels = alValue[kUnitCh] == 2 ? 2 : 1;
        return 0;
    }
    default:
        return -1;
    }
    pstDesc->lFrames = lInRange(alValue[kUnitFr], 1, lFramesMax, 5);
    pstDesc->lSampleRate = 8000;
    pstDesc->lChannels = 1;
    return 0;
}

int iAudioServerUrlAnalyze(const char *pcUrl, int iFamily, uint8_t *pucMulticast, AudioStreamDesc *pstDesc)
{
    if (pcUrl == nullptr || pucMulticast == nullptr || pstDesc == nullptr || (iFamily != 4 && iFamily != 6) ||
        (strncmp(pcUrl, "rtsp://", 7) != 0 && strncmp(pcUrl, "http://", 7) != 0)) {
        return -1;
    }
    char acUrl[AUDIO_URL_MAX + 1];
    snprintf(acUrl, sizeof(acUrl), "%s", pcUrl);
    char *apcField[4] = {};
    int iCount = 4;
    split_field(apcField, &iCount, '/', acUrl + 7, static_cast<int>(strlen(acUrl + 7)) + 1);
    if (iCount < 2) {
        return -1;
    }
    if (strcmp(apcField[1], "multicast") == 0) {
        *pucMulticast = 1;
    } else if (strcmp(apcField[1], "unicast") == 0) {
        *pucMulticast = 0;
    } else {
        return -1;
    }
    if (iCount < 3) {
        return -1;
    }
    char *apcPart[4] = {};
    int iParts = 4;
    split_field(apcPart, &iParts, ':', apcField[2], static_cast<int>(strlen(apcField[2])) + 1);
    if (iParts < 1 || iParts > 2) {
        return -1;
    }
    int32_t lCodecId = 0;
    for (const AudioCodecWord &st : kCodecWords) {
        lCodecId = strcmp(st.pcWord, apcPart[0]) == 0 ? st.lCodecId : lCodecId;
    }
    if (lCodecId == 0) {
        return -1;
    }
    *pstDesc = AudioStreamDesc{lCodecId, 0, 0, 0, 0};
    return iAudioServerCodecOption(iParts == 2 ? apcPart[1] : "", iFamily, pstDesc);
}

// ---- SDP ----------------------------------------------------------------------------------

namespace {

// snprintf into the room; its length, or -1 when it did not fit.
int iPut(char *pcBuf, int iRoom, const char *pcFormat, ...) __attribute__((format(printf, 3, 4)));
int iPut(char *pcBuf, int iRoom, const char *pcFormat, ...)
{
    if (iRoom <= 0) {
        return -1;
    }
    va_list ap;
    va_start(ap, pcFormat);
    const int iLen = vsnprintf(pcBuf, static_cast<size_t>(iRoom), pcFormat, ap);
    va_end(ap);
    return iLen < 0 || iLen >= iRoom ? -1 : iLen;
}

}  // namespace

int iCreateAudioAacDesc(const AudioSdpMedia *pstMedia, char *pcBuf, int iRoom)
{
    static const char kFormat[] =
        "m=audio %d RTP/AVP %d\r\na=control:trackID=2\r\na=rtpmap:%d mpeg4-generic/%ld/%d\r\na=fmtp:%d "
        "streamtype=%lu; profile-level-id=%lu; mode=AAC-hbr; config=%s; SizeLength=13; IndexLength=3; "
        "IndexDeltaLength=3;\r\n";
    AudioAacConfig stConfig{};
    if (pstMedia == nullptr || pcBuf == nullptr ||
        iGetAacConfig(pstMedia->stDesc.lSampleRate, pstMedia->stDesc.lChannels, &stConfig) < 0) {
        return -1;
    }
    char acHex[2 * sizeof(stConfig.aucConfig) + 1] = "";
    for (int i = 0; i < stConfig.iConfigLen; ++i) {
        snprintf(acHex + 2 * i, 3, "%02x", stConfig.aucConfig[i]);
    }
    if (iRoom < static_cast<int>(sizeof(kFormat)) + 2 * stConfig.iConfigLen + 20) {
        return -1;
    }
    return iPut(pcBuf, iRoom, kFormat, pstMedia->iPort, AUDIO_SDP_PT, AUDIO_SDP_PT,
                static_cast<long>(pstMedia->stDesc.lSampleRate), pstMedia->stDesc.lChannels, AUDIO_SDP_PT,
                static_cast<unsigned long>(stConfig.ulStreamType), static_cast<unsigned long>(stConfig.ulProfileLevelId),
                acHex);
}

int iCreateAudioMediaDesc(const AudioSdpMedia *pstMedia, char *pcBuf, int iRoom)
{
    if (pstMedia == nullptr || pcBuf == nullptr) {
        return -1;
    }
    const int iPort = pstMedia->iPort;
    switch (pstMedia->stDesc.lCodecId) {
    case AUDIO_CODEC_ULAW:
        return iPut(pcBuf, iRoom, "m=audio %d RTP/AVP 0\r\na=control:trackID=2\r\n", iPort);
    case AUDIO_CODEC_ALAW:
        return iPut(pcBuf, iRoom, "m=audio %d RTP/AVP 8\r\na=control:trackID=2\r\n", iPort);
    case AUDIO_CODEC_AMR:
        return iPut(pcBuf, iRoom,
                    "m=audio %d RTP/AVP %d\r\na=rtpmap:%d AMR/8000/1\r\na=control:trackID=2\r\na=fmtp:%d octet-align=1\r\n",
                    iPort, AUDIO_SDP_PT, AUDIO_SDP_PT, AUDIO_SDP_PT);
    case AUDIO_CODEC_G726_40: case AUDIO_CODEC_G726_32: case AUDIO_CODEC_G726_24: case AUDIO_CODEC_G726_16:
        return iPut(pcBuf, iRoom, "m=audio %d RTP/AVP %d\r\na=rtpmap:%d G726-%2d/8000\r\na=control:trackID=2\r\n",
                    iPort, AUDIO_SDP_PT, AUDIO_SDP_PT, static_cast<int>(pstMedia->stDesc.lBitRate / 1000));
    case AUDIO_CODEC_AAC:
        return iCreateAudioAacDesc(pstMedia, pcBuf, iRoom);
    default:
        return -1;
    }
}

int iAudioServerSdpCreate(const AudioSdpHeader *pstHeader, const AudioSdpMedia *pstMedia, char *pcBuf, int iSize,
                          const ServerParam *pstParam)
{
    static const char kFormat[] = "v=0\r\no=%s %ld %ld IN %s %s\r\ns=%s\r\n%sc=IN %s %s\r\nt=0 0\r\na=control:*\r\n"
                                  "a=range:npt=0-\r\n";
    if (pstHeader == nullptr || pstMedia == nullptr || pcBuf == nullptr || iSize <= 0 || pstParam == nullptr ||
        pstHeader->pcLocalAddr == nullptr || pstHeader->pcMcAddr == nullptr) {
        return -1;
    }
    char acLocal[AUDIO_SDP_ADDR_SIZE];
    int iFamily = 0;
    if (jt_iCommonNetGetAddrInfo(pstHeader->pcLocalAddr, &iFamily, acLocal, 46) < 0 ||
        (iFamily != AF_INET && iFamily != AF_INET6)) {
        return -1;
    }
    const char *pcAddrType = iFamily == AF_INET ? "IP4" : "IP6";
    char acConn[AUDIO_SDP_ADDR_SIZE + 8];
    if (pstHeader->ucMulticast == 0) {
        snprintf(acConn, sizeof(acConn), "%s", iFamily == AF_INET ? "0.0.0.0" : "::0");
    } else if (iFamily == AF_INET) {
        snprintf(acConn, sizeof(acConn), "%s/%d", pstHeader->pcMcAddr, static_cast<int>(pstParam->iTtl));
    } else {
        snprintf(acConn, sizeof(acConn), "%s", pstHeader->pcMcAddr);
    }
    std::string strOptional;
    if (pstParam->iSdpEmailAddressState == VIEWER_PARAM_GIVEN) {
        strOptional += "e=" + std::string(pstParam->caSdpEmailAddress) + "\r\n";
    }
    if (pstParam->iSdpPhoneNumberState == VIEWER_PARAM_GIVEN) {
        strOptional += "p=" + std::string(pstParam->caSdpPhoneNumber) + "\r\n";
    }
    const size_t ulEstimate = sizeof(kFormat) + strlen(pstParam->caSdpUserName) + strlen(pstParam->caSdpSessionName) +
                              2 * strlen(pcAddrType) + strlen(acLocal) + strlen(acConn) + strOptional.size() + 40 + 20;
    if (ulEstimate > static_cast<size_t>(iSize)) {
        return -1;
    }
    const int iRoom = iSize < AUDIO_SDP_MAX ? iSize : AUDIO_SDP_MAX;
    const int iLen = iPut(pcBuf, iRoom, kFormat, pstParam->caSdpUserName, pstHeader->lSessionId, pstHeader->lVersion,
                          pcAddrType, acLocal, pstParam->caSdpSessionName, strOptional.c_str(), pcAddrType, acConn);
    if (iLen < 0) {
        return -1;
    }
    if (pstMedia->stDesc.lCodecId <= 0) {
        return iLen;
    }
    const int iMedia = iCreateAudioMediaDesc(pstMedia, pcBuf + iLen, iRoom - iLen);
    if (iMedia < 0) {
        pcBuf[0] = '\0';
        return -1;
    }
    return iLen + iMedia;
}
