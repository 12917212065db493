// Request URL grammar: splits the URL into mode and codec list and fills the stream slots.
// Called by the engine's task only; keeps no state.
#include "jt_server_url.h"

#include <cstring>

#include "jt_common_debug.h"
#include "jt_server_enc_id.h"
#include "tq7_param.h"

namespace {

#define JT_URL_PARTS_MAX 5

struct CodecWord {
    const char *pcWord;
    int iCodec;
};

// Words are matched whole and case-sensitively.
constexpr CodecWord kCodecWords[] = {
    {"mjpeg", JT_CODEC_MJPEG},     {"xjpeg", JT_CODEC_XJPEG},     {"h264", JT_CODEC_H264},
    {"ulaw", JT_CODEC_ULAW},       {"alaw", JT_CODEC_ALAW},       {"amr", JT_CODEC_AMR},
    {"g726-40", JT_CODEC_G726_40}, {"g726-32", JT_CODEC_G726_32}, {"g726-24", JT_CODEC_G726_24},
    {"g726-16", JT_CODEC_G726_16}, {"aac", JT_CODEC_AAC},         {"fd", JT_CODEC_FD},
    {"od", JT_CODEC_OD},           {"ta", JT_CODEC_TA},
};

void vResetSlot(ServerUrlCodec *pstSlot)
{
    pstSlot->iCodec = -1;
    pstSlot->caConfig[0] = '\0';
}

// Splits pcText in place at cDelim into at most iMax fields; the last field keeps the rest of
// the text unsplit. Empty fields count. The number of fields.
int iSplit(char *pcText, char cDelim, char **ppcFields, int iMax)
{
    int iCount = 0;
    char *pc = pcText;
    while (iCount < iMax) {
        ppcFields[iCount++] = pc;
        if (iCount == iMax) {
            break;
        }
        char *pcDelim = std::strchr(pc, cDelim);
        if (pcDelim == nullptr) {
            break;
        }
        *pcDelim = '\0';
        pc = pcDelim + 1;
    }
    return iCount;
}

}  // namespace

int jt_iServerCodecFromWord(const char *pcWord)
{
    if (pcWord == nullptr) {
        return -1;
    }
    for (const CodecWord &stWord : kCodecWords) {
        if (std::strcmp(pcWord, stWord.pcWord) == 0) {
            return stWord.iCodec;
        }
    }
    return -1;
}

int iAnalyzeCodecConf(const char *pcPart, ServerUrlCodec *pstVideo, ServerUrlCodec *pstAudio, ServerUrlCodec *pstFd,
                      ServerUrlCodec *pstOd, ServerUrlCodec *pstTa)
{
    if (pcPart == nullptr) {
        JT_ERR("[codec and config:(null)]");
        return -1;
    }
    const size_t ulLen = std::strlen(pcPart);
    char caPart[JT_SERVER_URL_MAX + 1];
    if (ulLen == 0 || ulLen > JT_SERVER_URL_MAX) {
        JT_ERR("[codec and config:%.255s]", pcPart);
        return -1;
    }
    std::memcpy(caPart, pcPart, ulLen + 1);

    // "<word>:<config>"; text after a second ':' is not part of the config.
    char *pcColon = std::strchr(caPart, ':');
    if (pcColon == nullptr) {
        JT_ERR("[codec and config:%s]", pcPart);
        return -1;
    }
    *pcColon = '\0';
    char *pcConfig = pcColon + 1;
    if (char *pcSecond = std::strchr(pcConfig, ':'); pcSecond != nullptr) {
        *pcSecond = '\0';
    }

    const int iCodec = jt_iServerCodecFromWord(caPart);
    ServerUrlCodec *pstSlot = nullptr;
    switch (jt_iServerCodecKind(iCodec)) {
    case JT_ENC_KIND_VIDEO:
        pstSlot = pstVideo;
        break;
    case JT_ENC_KIND_AUDIO:
        pstSlot = pstAudio;
        break;
    case JT_ENC_KIND_FD:
        pstSlot = pstFd;
        break;
    case JT_ENC_KIND_OD:
        pstSlot = pstOd;
        break;
    case JT_ENC_KIND_TA:
        pstSlot = pstTa;
        break;
    default:
        break;
    }
    if (pstSlot == nullptr) {
        JT_ERR("[codec:%s]", caPart);
        return -1;
    }
    // The name becomes a file path inside the codec interface: only plain safe names pass.
    if (pstSlot->iCodec != -1 || jt_para_check_name(pcConfig) != 0 || std::strlen(pcConfig) >= JT_SERVER_CONFIG_SIZE) {
        JT_ERR("[codec and config:%s]", pcPart);
        return -1;
    }
    pstSlot->iCodec = iCodec;
    std::memcpy(pstSlot->caConfig, pcConfig, std::strlen(pcConfig) + 1);
    return 0;
}

int jt_iServerUrlAnalyze(const char *pcUrl, uint8_t *pucMulticast, ServerUrlCodec *pstVideo, ServerUrlCodec *pstAudio,
                         ServerUrlCodec *pstFd, ServerUrlCodec *pstOd, ServerUrlCodec *pstTa)
{
    if (pcUrl == nullptr || pucMulticast == nullptr || pstVideo == nullptr || pstAudio == nullptr || pstFd == nullptr ||
        pstOd == nullptr || pstTa == nullptr) {
        JT_ERR("[url:%s]", pcUrl != nullptr ? pcUrl : "(null)");
        return -1;
    }
    for (ServerUrlCodec *pstSlot : {pstVideo, pstAudio, pstFd, pstOd, pstTa}) {
        vResetSlot(pstSlot);
    }
    if (std::strncmp(pcUrl, "rtsp://", 7) != 0 && std::strncmp(pcUrl, "http://", 7) != 0) {
        JT_ERR("[url:%.255s]", pcUrl);
        return -1;
    }
    // A longer URL would have to be cut, and a cut parameter-file name names another file.
    const size_t ulLen = std::strlen(pcUrl);
    if (ulLen > JT_SERVER_URL_MAX) {
        JT_ERR("[url too long:%zu]", ulLen);
        return -1;
    }
    char caUrl[JT_SERVER_URL_MAX + 1];
    std::memcpy(caUrl, pcUrl, ulLen + 1);

    // host / mode / codec list [/ rest, e.g. trackID=n of a SETUP URL]
    char *apcFields[4];
    const int iFields = iSplit(caUrl + 7, '/', apcFields, 4);
    if (iFields < 3) {
        JT_ERR("[url:%s]", pcUrl);
        return -1;
    }
    if (std::strcmp(apcFields[1], "multicast") == 0) {
        *pucMulticast = 1;
    } else if (std::strcmp(apcFields[1], "unicast") == 0) {
        *pucMulticast = 0;
    } else {
        JT_ERR("[url:%s]", pcUrl);
        return -1;
    }

    // A sixth part and everything after it are ignored.
    char *apcParts[JT_URL_PARTS_MAX + 1];
    int iParts = iSplit(apcFields[2], '+', apcParts, JT_URL_PARTS_MAX + 1);
    if (iParts > JT_URL_PARTS_MAX) {
        iParts = JT_URL_PARTS_MAX;
    }
    int iRet = 0;
    if (iParts == 1) {
        iRet = iAnalyzeCodecConf(apcParts[0], pstVideo, pstAudio, nullptr, nullptr, nullptr);
    } else {
        iRet = iAnalyzeCodecConf(apcParts[0], pstVideo, nullptr, nullptr, nullptr, nullptr);
        if (iRet == 0) {
            iRet = iAnalyzeCodecConf(apcParts[1], nullptr, pstAudio, pstFd, pstOd, pstTa);
        }
        for (int i = 2; i < iParts && iRet == 0; ++i) {
            iRet = iAnalyzeCodecConf(apcParts[i], nullptr, nullptr, pstFd, pstOd, pstTa);
        }
    }
    if (iRet != 0) {
        JT_ERR("[url:%s]", pcUrl);
        for (ServerUrlCodec *pstSlot : {pstVideo, pstAudio, pstFd, pstOd, pstTa}) {
            vResetSlot(pstSlot);
        }
        return -1;
    }
    return 0;
}
