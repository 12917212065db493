/* tq7_codecif_adec.h - the audio decoders of the codec library as the client uses them: open a
 * decoder from a codec parameter file, hand it one encoded unit at a time, close it. Every open
 * decoder is a resource of the session database keyed by its parameter-file name; the caller
 * holds its sid.
 *
 * Threads: opens serialised per module (the AAC module's mutex; the generic mutex for the
 * others and for every close); decodes take no lock of this layer. The library itself is
 * started and ended around the decoders by jt_dec_init and jt_dec_exit (jt_enc.h).
 * Failures print "ERR:#libcodecif:[function]:..." on standard error.
 */
#ifndef TQ7_CODECIF_ADEC_H
#define TQ7_CODECIF_ADEC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- generic ----------------------------------------------------------------------------- */
/* Opens a decoder of the type the file names, which must be iCodec (9 AMR, 10 G.711, 11 G.726):
 * its sid, or -1 (the file already open, unreadable, another codec, or the library refused). */
int jt_adec_open(const char *pcFile, int iCodec);
/* One unit with its caller value (1: the unit before was dropped or cut). 0, or -1 (an unknown
 * sid without a line, or a refused library call with its line). */
int jt_adec_decode(int iSid, const uint8_t *pucData, uint32_t ulLength, uint16_t usValue);
/* Closes the decoder: 0 (also for an unknown sid), -1 when the library refuses the close. */
int jt_adec_close(int iSid);

/* ---- per codec (each decode's fifth argument, the length's low 16 bits, is not used) ------ */
/* AAC: the file's first two decoder words become the stream's rate in kHz and its channel
 * configuration. */
int jt_dec_aac_open(const char *pcFile, uint32_t ulRateKhz, uint32_t ulChannels);
int jt_dec_aac_decode(int iSid, const uint8_t *pucData, uint32_t ulLength, uint16_t usValue, uint16_t usLen16);
int jt_dec_aac_close(int iSid);

int jt_dec_amr_open(const char *pcFile);
int jt_dec_amr_decode(int iSid, const uint8_t *pucData, uint32_t ulLength, uint16_t usValue, uint16_t usLen16);
int jt_dec_amr_close(int iSid);

/* Both laws open decoder type 10; the file's bitType decides the law. */
int jt_dec_ulaw_open(const char *pcFile);
int jt_dec_ulaw_decode(int iSid, const uint8_t *pucData, uint32_t ulLength, uint16_t usValue, uint16_t usLen16);
int jt_dec_ulaw_close(int iSid);
int jt_dec_alaw_open(const char *pcFile);
int jt_dec_alaw_decode(int iSid, const uint8_t *pucData, uint32_t ulLength, uint16_t usValue, uint16_t usLen16);
int jt_dec_alaw_close(int iSid);

/* The four rates open decoder type 11; the file's bitrate decides. */
int jt_dec_g726_40_open(const char *pcFile);
int jt_dec_g726_40_decode(int iSid, const uint8_t *pucData, uint32_t ulLength, uint16_t usValue, uint16_t usLen16);
int jt_dec_g726_40_close(int iSid);
int jt_dec_g726_32_open(const char *pcFile);
int jt_dec_g726_32_decode(int iSid, const uint8_t *pucData, uint32_t ulLength, uint16_t usValue, uint16_t usLen16);
int jt_dec_g726_32_close(int iSid);
int jt_dec_g726_24_open(const char *pcFile);
int jt_dec_g726_24_decode(int iSid, const uint8_t *pucData, uint32_t ulLength, uint16_t usValue, uint16_t usLen16);
int jt_dec_g726_24_close(int iSid);
int jt_dec_g726_16_open(const char *pcFile);
int jt_dec_g726_16_decode(int iSid, const uint8_t *pucData, uint32_t ulLength, uint16_t usValue, uint16_t usLen16);
int jt_dec_g726_16_close(int iSid);

#ifdef __cplusplus
}
#endif

#endif /* TQ7_CODECIF_ADEC_H */
