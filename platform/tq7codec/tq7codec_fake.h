/* tq7codec_fake.h - test control of the codec stand-in libtq7codec.so.2 (not part of the
 * camera library's interface; only tests include it).
 *
 * The back end is chosen by the environment variable TQ7_BACKEND when tq7_cl_library_init
 * runs: "fake" gives deterministic frames stamped with sequence numbers, "real" (the default)
 * encodes the synthetic scene with x264, libjpeg, libavcodec, opencore-amrnb and spandsp.
 * Call counters, failure injection and the PCM sink work with both back ends.
 * With the real back end, TQ7_H264_FILE=<Annex B H.264 file> (read when an H.264 encoder opens)
 * makes that encoder hand out the file's access units, looping, on the same frame ticks instead
 * of encoding; the file's picture size must be the encoder's. IDR requests are not honoured.
 * With TQ7_POISON_RELEASED set (any back end), every video fetch first fills the frames handed
 * out before with TQ7_POISON_BYTE (the library may reuse them from then on), so that a reader
 * of a frame after the next fetch sees it.
 * All functions are thread-safe.
 */
#ifndef TQ7CODEC_FAKE_H
#define TQ7CODEC_FAKE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TQ7_POISON_BYTE 0xEE

/* Clears counters, armed failures and the PCM sink; leaves manual stepping off. */
void tq7codec_fake_reset(void);
/* The nth next call (1 = the next) of the named library call fails: it returns -1 with errno
 * set to iErrno and has no effect. */
void tq7codec_fake_fail(const char *pcCall, unsigned uNth, int iErrno);
/* Number of calls of the named library call since the last reset (failed ones included). */
unsigned tq7codec_fake_calls(const char *pcCall);
/* Library instances (encoders and decoders) open now. */
int tq7codec_fake_open_instances(void);

/* Camera block behind tq7_cl_cam_ctrl: one byte per (category, byte number), zero until set.
 * The call checks the request packet (length, N = 6 x count + 3, operations 1 and 2,
 * checksum; a bad one fails with -1 and EINVAL) and answers {3, 1, value} per read and
 * {2, 1} per write. After tq7codec_fake_cam_status0(n) the next n commands answer status 0
 * (a write then changes nothing, a read gives value 0). The reset zeroes the block. */
void tq7codec_fake_cam_set(uint8_t ucCategory, uint16_t usByte, uint8_t ucValue);
uint8_t tq7codec_fake_cam_get(uint8_t ucCategory, uint16_t usByte);
void tq7codec_fake_cam_status0(unsigned uCommands);
/* The last request handed to tq7_cl_cam_ctrl (zero before any). */
struct TQ7_CL_CAM_CTRL_PKT;
void tq7codec_fake_cam_last_request(struct TQ7_CL_CAM_CTRL_PKT *pstOut);

/* Manual stepping (fake back end): with it on, every frame fetch waits for a permit given by
 * tq7codec_fake_step; a fetch that waits longer than 5 s fails with ETIMEDOUT. */
void tq7codec_fake_set_manual(int iOn);
void tq7codec_fake_step(unsigned uFrames);

/* PCM written by the audio decoders (one process-wide sink, like the camera's speaker):
 * takes up to ulMax samples, returns the count; the sink keeps at most 30 s. */
size_t tq7codec_pcm_take(int16_t *psOut, size_t ulMax);
/* Sample rate of the last decoder that wrote to the sink (0: none). */
int tq7codec_pcm_rate(void);

#ifdef __cplusplus
}
#endif

#endif /* TQ7CODEC_FAKE_H */
