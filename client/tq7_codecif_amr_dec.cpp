// AMR decoder entry points over the generic functions (decoder type 9).
#include "tq7_codecif_adec.h"

#include "tq7_param_set.h"

extern "C" int jt_dec_amr_open(const char *pcFile) { return jt_adec_open(pcFile, JT_PARA_CODEC_AMRD); }

extern "C" int jt_dec_amr_decode(int iSid, const uint8_t *pucData, uint32_t ulLength, uint16_t usValue, uint16_t)
{
    return jt_adec_decode(iSid, pucData, ulLength, usValue);
}

extern "C" int jt_dec_amr_close(int iSid) { return jt_adec_close(iSid); }
