// G.726 decoder entry points over the generic functions: the four rates open decoder type 11,
// and the parameter file's bitrate decides.
#include "tq7_codecif_adec.h"

#include "tq7_param_set.h"

// The rate in the name is not compared with the file: a file set to 32 kbit/s opens through this
// function too, and decodes at the file's rate.
extern "C" int jt_dec_g726_40_open(const char *pcFile) { return jt_adec_open(pcFile, JT_PARA_CODEC_G726D); }

// The unnamed last argument is dropped and the full 32-bit length passed on; for 70000 bytes the
// low 16 bits would give only 4464.
extern "C" int jt_dec_g726_40_decode(int iSid, const uint8_t *pucData, uint32_t ulLength, uint16_t usValue, uint16_t)
{
    return jt_adec_decode(iSid, pucData, ulLength, usValue);
}

extern "C" int jt_dec_g726_40_close(int iSid) { return jt_adec_close(iSid); }

// All four opens share one table of file names, so a file opened through one of them is refused by
// the others until it is closed.
extern "C" int jt_dec_g726_32_open(const char *pcFile) { return jt_adec_open(pcFile, JT_PARA_CODEC_G726D); }

extern "C" int jt_dec_g726_32_decode(int iSid, const uint8_t *pucData, uint32_t ulLength, uint16_t usValue, uint16_t)
{
    return jt_adec_decode(iSid, pucData, ulLength, usValue);
}

extern "C" int jt_dec_g726_32_close(int iSid) { return jt_adec_close(iSid); }

extern "C" int jt_dec_g726_24_open(const char *pcFile) { return jt_adec_open(pcFile, JT_PARA_CODEC_G726D); }

extern "C" int jt_dec_g726_24_decode(int iSid, const uint8_t *pucData, uint32_t ulLength, uint16_t usValue, uint16_t)
{
    return jt_adec_decode(iSid, pucData, ulLength, usValue);
}

extern "C" int jt_dec_g726_24_close(int iSid) { return jt_adec_close(iSid); }

extern "C" int jt_dec_g726_16_open(const char *pcFile) { return jt_adec_open(pcFile, JT_PARA_CODEC_G726D); }

extern "C" int jt_dec_g726_16_decode(int iSid, const uint8_t *pucData, uint32_t ulLength, uint16_t usValue, uint16_t)
{
    return jt_adec_decode(iSid, pucData, ulLength, usValue);
}

// Finds the decoder by sid alone, exactly as the other three closes do.
extern "C" int jt_dec_g726_16_close(int iSid) { return jt_adec_close(iSid); }
