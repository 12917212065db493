// Audio decoder wrappers of the stream source: G.726, AMR-NB, G.711 A-law and u-law (8000 Hz
// mono) and MPEG-4 AAC (LC or LTP) decoded into 16-bit PCM in the caller's buffer. Decoding is
// libavcodec's (AMR: opencore-amrnb, which takes RFC 4867 storage frames as they are); AAC's
// planar float output is interleaved into 16 bits by libswresample.
//
// A wrapper is used by one thread at a time (the audio pin's thread). Nothing is thrown across
// the interface.
#pragma once

#include <cstdint>

#include "decoder_video.h"   // result and codec codes

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

// Caller-owned configuration of Init.
struct AudioDecoderConf {
    int iReserved;                 // not read
    int iBitrate;                  // bit/s: AMR 12200, G.726 16000/24000/32000/40000
    const uint8_t *pucConfig;      // AAC: the 2-byte AudioSpecificConfig
    int iConfigLen;
};

// The code block that the factory makes and Close releases.
struct AudioCodeBlock {
    int iCode;
    int iBitrate;
    int aiReserved[2];
};

class Decoder_Audio {
public:
    // Closes the wrapper.
    virtual ~Decoder_Audio();
    // 0; -2 bad configuration; -3 no code block (after Close) or an unknown code; -5 out of
    // memory; -1 the codec refused a set-up step. A failure closes the wrapper for good.
    virtual int Init(const AudioDecoderConf *pstConf) = 0;
    // Decodes the frames of pucIn[0..iInLen) into pucOut while it has room for one more frame.
    // piFrameSizes (iFrameCount entries, or NULL) gives each frame's size in order. Bytes of PCM
    // written; -1 none; -2 bad arguments; -3 not initialised; -4 output below one decoded frame;
    // -8 (AAC) the first listed size exceeds the input. *piConsumed (when given) gets the input
    // bytes decoded. Writes only inside iOutSize bytes and reads only inside iInLen bytes.
    virtual int Decode(const uint8_t *pucIn, int iInLen, uint8_t *pucOut, int iOutSize, const int *piFrameSizes,
                       int iFrameCount, int *piConsumed) = 0;
    // Releases the codec and the code block; Init then gives -3. Always 0.
    virtual int Close();

protected:
    explicit Decoder_Audio(AudioCodeBlock *pstBlock) : m_pstBlock(pstBlock) {}
    Decoder_Audio(const Decoder_Audio &) = delete;
    Decoder_Audio &operator=(const Decoder_Audio &) = delete;

    int iCheckDecodeArgs(const uint8_t *pucIn, int iInLen, const uint8_t *pucOut, int iOutSize,
                         const int *piFrameSizes, int iFrameCount) const;
    // Opens a libavcodec decoder into m_pstCtx: 0, -5 no memory, -1 refused.
    int iOpenCodec(int iCodecId, int iRate, int iChannels, int iBitsPerSample, const uint8_t *pucExtra, int iExtraLen);
    // Decodes one unit into m_pstFrame: 0, -1 refused or nothing produced.
    int iDecodeUnit(const uint8_t *pucData, int iLen);

    AudioCodeBlock *m_pstBlock;
    AVCodecContext *m_pstCtx = nullptr;
    AVPacket *m_pstPkt = nullptr;
    AVFrame *m_pstFrame = nullptr;
    uint8_t *m_pucIn = nullptr;    // padded copy of the unit being decoded
    int m_iInSize = 0;
};

class Decoder_Speech : public Decoder_Audio {
public:
    explicit Decoder_Speech(AudioCodeBlock *pstBlock) : Decoder_Audio(pstBlock) {}
    ~Decoder_Speech() override;
    int Init(const AudioDecoderConf *pstConf) override;
    int Decode(const uint8_t *pucIn, int iInLen, uint8_t *pucOut, int iOutSize, const int *piFrameSizes,
               int iFrameCount, int *piConsumed) override;
    int Close() override;

private:
    // Length of the frame at pucIn (0 ends decoding) and, for G.711 with a list, its kind.
    int iFrameLength(const uint8_t *pucIn, int iRest, const int *piListed, bool *pbSilent) const;
    // PCM bytes of one frame written to pucOut (at most iMaxFrame), -1 on a codec error.
    int iDecodeFrame(const uint8_t *pucFrame, int iLen, bool bSilent, uint8_t *pucOut);

    bool m_bReady = false;
    int m_iCode = 0;
    int m_iBitrate = 0;
    int m_iMaxFrame = 0;           // bytes of the largest decoded frame
    void *m_pvAmr = nullptr;       // opencore-amrnb decoder state
};

class Decoder_AAC : public Decoder_Audio {
public:
    explicit Decoder_AAC(AudioCodeBlock *pstBlock) : Decoder_Audio(pstBlock) {}
    ~Decoder_AAC() override;
    int Init(const AudioDecoderConf *pstConf) override;
    int Decode(const uint8_t *pucIn, int iInLen, uint8_t *pucOut, int iOutSize, const int *piFrameSizes,
               int iFrameCount, int *piConsumed) override;
    int Close() override;

private:
    SwrContext *m_pstSwr = nullptr;
    int m_iObjectType = 0;
    int m_iFreqIndex = 0;
    int m_iChannels = 0;
};

// A new Decoder_Speech for codes 6 to 9, Decoder_AAC for 10; NULL for any other code or when
// memory is exhausted.
Decoder_Audio *pCreateAudioDecoder(int iCode);
// Destroys the wrapper (closing it); NULL ignored.
void vDeleteAudioDecoder(Decoder_Audio *pDecoder);
