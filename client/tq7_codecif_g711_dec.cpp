// G.711 decoder entry points over the generic functions: both laws open decoder type 10, and
// the parameter file's bitType decides the law.
#include "tq7_codecif_adec.h"

#include "tq7_param_set.h"

extern "C" int jt_dec_ulaw_open(const char *pcFile) { return jt_adec_open(pcFile, JT_PARA_CODEC_G711D); }

extern "C" int jt_dec_ulaw_decode(int iSid, const uint8_t *pucData, uint32_t ulLength, uint16_t usValue, uint16_t)
{
    return jt_adec_decode(iSid, pucData, ulLength, usValue);
}

extern "C" int jt_dec_ulaw_close(int iSid) { return jt_adec_close(iSid); }

extern "C" int jt_dec_alaw_open(const char *pcFile) { return jt_adec_open(pcFile, JT_PARA_CODEC_G711D); }

extern "C" int jt_dec_alaw_decode(int iSid, const uint8_t *pucData, uint32_t ulLength, uint16_t usValue, uint16_t)
{
    return jt_adec_decode(iSid, pucData, ulLength, usValue);
}

extern "C" int jt_dec_alaw_close(int iSid) { return jt_adec_close(iSid); }
