// Video decoder wrappers of the stream source: H.264 (Annex B access units) and baseline JPEG
// pictures decoded straight into the caller's picture buffer as 32-bit RGB (B, G, R, 0 bytes,
// top-down) or planar YV12, at the configured size. Decoding is libavcodec's, the conversion
// and the nearest-neighbour resize libswscale's.
//
// A wrapper is used by one thread at a time (the video pin's thread); the H.264 decoder may
// run slice threads of its own. Nothing is thrown across the interface.
#pragma once

#include <cstdint>

struct AVBufferRef;
struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

// Result codes of the video and audio decoder wrappers.
#define DEC_OK 0
#define DEC_ERR_NONE (-1)         // nothing decoded, or the codec refused a set-up step
#define DEC_ERR_ARG (-2)          // bad arguments or configuration
#define DEC_ERR_INIT (-3)         // not initialised
#define DEC_ERR_OUTPUT (-4)       // output smaller than one decoded picture or frame
#define DEC_ERR_MEMORY (-5)       // out of memory
#define DEC_ERR_NO_STREAM (-6)    // H.264: no parameter sets seen yet
#define DEC_ERR_AAC_FRAME (-8)    // AAC: the first listed frame size exceeds the input

// Codec codes of the viewer's tracks.
#define DEC_CODE_G726 6
#define DEC_CODE_AMR 7
#define DEC_CODE_G711_ALAW 8
#define DEC_CODE_G711_ULAW 9
#define DEC_CODE_AAC 10
#define DEC_CODE_H264 11
#define DEC_CODE_JPEG 12

#define DEC_COLOR_RGB32 2          // colour mode of 32-bit RGB output; any other value gives YV12
#define DEC_VIDEO_SIZE_MAX 8192    // width and height limit (width x height x 4 must fit an int)

// Caller-owned configuration of Init.
struct VideoDecoderConf {
    int iWidth;                  // output size: 1..8192, multiples of 8
    int iHeight;
    const uint8_t *pucHeader;    // H.264 parameter sets (Annex B) or NULL
    int iHeaderLen;
    int iThreads;                // slice threads, 0 = as many as the machine has
    int iColorMode;              // DEC_COLOR_RGB32, or anything else for YV12
};

class Decoder_Video {
public:
    // Closes the wrapper.
    virtual ~Decoder_Video();
    // 0; -2 no configuration or a size that is not 1..8192 and a multiple of 8; -5 out of memory;
    // -1 the decoder refused the set-up or (H.264) the header holds no SPS and PPS it accepts.
    // Any earlier state is closed first; a failed Init leaves the wrapper closed and reusable.
    virtual int Init(const VideoDecoderConf *pstConf) = 0;
    // Releases the decoder and converter; the wrapper is then not initialised. Always 0.
    virtual int Close();
    // Decodes the pictures in pucIn[0..iInLen) into pucOut, one picture size per picture, while
    // the output has room. Bytes written (a multiple of the picture size); -1 none; -2 bad
    // arguments; -3 not initialised; -4 output below one picture (input untouched, *piConsumed
    // 0); -6 (H.264) a slice before any SPS and PPS. *piConsumed (when given) gets the bytes read
    // in every case. Writes only inside iOutSize bytes and reads only inside iInLen bytes.
    virtual int Decode(const uint8_t *pucIn, int iInLen, uint8_t *pucOut, int iOutSize, int *piConsumed) = 0;

    // RGB32 output lines iPitch x 4 bytes apart (iPitch >= width); the picture size becomes
    // iPitch x 4 x height and bytes between the lines are not written. 0 (also when nothing is
    // to do: YV12 output or pitch 0); -2 negative pitch, one below the width or one whose
    // picture would exceed INT_MAX bytes (the picture size is then unchanged); -3 not
    // initialised.
    int iSetOutputPitch(int iPitch);
    // Bytes of one output picture (0 when not initialised).
    int iGetPictureSize() const { return m_iPictureSize; }

protected:
    Decoder_Video() = default;
    Decoder_Video(const Decoder_Video &) = delete;
    Decoder_Video &operator=(const Decoder_Video &) = delete;

    int iInitCodec(const VideoDecoderConf *pstConf, int iCodecId, bool bHeader);
    int iCheckDecodeArgs(const uint8_t *pucIn, int iInLen, const uint8_t *pucOut, int iOutSize) const;
    // Hands one unit (picture or access unit) to the decoder: 0 accepted, -1 refused.
    int iSendUnit(const uint8_t *pucData, int iLen);
    // Takes the next decoded picture into pucOut: 1 written, 0 none waiting, -1 failed.
    int iReceivePicture(uint8_t *pucOut);

    bool m_bStreamInfoKnown = false;   // H.264: an SPS and a PPS have been seen
    bool m_bSpsSeen = false;
    bool m_bPpsSeen = false;
    AVCodecContext *m_pstCtx = nullptr;
    AVPacket *m_pstPkt = nullptr;
    AVFrame *m_pstFrame = nullptr;
    AVBufferRef *m_pstInBuf = nullptr;   // padded copy of the unit being decoded
    SwsContext *m_pstSws = nullptr;
    int m_iSwsKey[5] = {};                // source width, height, format, colour space, range
    int m_iColor = -1;                    // -1 not set, DEC_COLOR_RGB32, or 0 for YV12
    int m_iWidth = 0;
    int m_iHeight = 0;
    int m_iLineBytes = 0;                 // RGB32 line pitch in bytes
    int m_iPictureSize = 0;
};

class Decoder_H264 : public Decoder_Video {
public:
    int Init(const VideoDecoderConf *pstConf) override;
    int Decode(const uint8_t *pucIn, int iInLen, uint8_t *pucOut, int iOutSize, int *piConsumed) override;
};

class Decoder_JPEG : public Decoder_Video {
public:
    int Init(const VideoDecoderConf *pstConf) override;
    int Decode(const uint8_t *pucIn, int iInLen, uint8_t *pucOut, int iOutSize, int *piConsumed) override;
};

// A new Decoder_H264 for DEC_CODE_H264, Decoder_JPEG for DEC_CODE_JPEG; NULL for any other
// code or when memory is exhausted.
Decoder_Video *pCreateVideoDecoder(int iCode);
// Destroys the wrapper (closing it); NULL ignored.
void vDeleteVideoDecoder(Decoder_Video *pDecoder);
