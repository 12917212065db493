// AAC decoder entry points: the open, under this module's own mutex, puts the stream's rate and
// channel configuration (from its SDP) into the decoder block; decode and close are generic.
#include "tq7_codecif_adec.h"
#include "tq7_codecif_adec_int.h"

#include "tq7_param_set.h"

namespace {
std::mutex g_mtxAac;
}

extern "C" int jt_dec_aac_open(const char *pcFile, uint32_t ulRateKhz, uint32_t ulChannels)
{
    const jt_adec::AacStream stAac{ulRateKhz, ulChannels};
    return jt_adec::open_locked(g_mtxAac, "jt_dec_aac_open", pcFile, JT_PARA_CODEC_AACD, &stAac);
}

extern "C" int jt_dec_aac_decode(int iSid, const uint8_t *pucData, uint32_t ulLength, uint16_t usValue, uint16_t)
{
    return jt_adec_decode(iSid, pucData, ulLength, usValue);
}

extern "C" int jt_dec_aac_close(int iSid) { return jt_adec_close(iSid); }
