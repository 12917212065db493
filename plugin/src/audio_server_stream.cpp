// Stream description helpers of the audio server (see audio_server_stream.h).
#include "audio_server_stream.h"

#include <cstring>

#include "encoder_audio.h"
#include "jt_server_send_func.h"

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
