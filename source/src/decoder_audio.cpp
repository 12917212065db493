// Audio decoder wrappers (see decoder_audio.h): the input is cut into codec frames here and
// each frame is decoded on its own, so the consumed count always ends on a frame boundary.
#include "decoder_audio.h"

#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <opencore-amrnb/interf_dec.h>
}

namespace {

// Turns G.711, G.726, AMR and AAC input into 16-bit PCM. pCreateAudioDecoder picks the class for a
// code and gives it a code block; Init then opens the codec, and Decode can be called repeatedly
// after that. Decode takes one frame at a time, stops at the first that is incomplete, fails or
// might not fit the output, and reports the bytes written and the input consumed up to there.
// Close frees the codec state, the padded input buffer and the code block, so a closed object,
// including one whose Init failed, cannot be initialised again.
constexpr int kSpeechRate = 8000;
constexpr int kG711FrameBytes = 80;        // 10 ms at 64 kbit/s
constexpr int kSpeechFrameSamples = 80;    // 10 ms at 8000 Hz (G.711, G.726)
constexpr int kAmrFrameSamples = 160;      // 20 ms at 8000 Hz
constexpr int kAacOutPerChannel = 2048;    // 1024 samples of 16 bits

// Speech bytes after the ToC byte per AMR frame type (RFC 4867 section 5.3; 3GPP TS 26.101):
// modes 4.75 to 12.2, then SID; NO_DATA is the ToC byte alone; -1 types end decoding.
constexpr int kAmrBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, -1, -1, -1, -1, -1, -1, 0};

}   // namespace

// Virtual dispatch no longer reaches a derived class here, so each derived destructor calls its
// own Close first. This second pass then finds null pointers and does nothing.
Decoder_Audio::~Decoder_Audio()
{
    Decoder_Audio::Close();
}

int Decoder_Audio::Close()
{
    // Each of these calls takes the address of the pointer and sets it to null, which makes a
    // repeated Close harmless. Freeing the context also frees its extradata.
    avcodec_free_context(&m_pstCtx);
    av_packet_free(&m_pstPkt);
    av_frame_free(&m_pstFrame);
    av_freep(&m_pucIn);
    // Must go to 0 along with the buffer, or iDecodeUnit would take the null buffer for one that
    // is large enough.
    m_iInSize = 0;
    delete m_pstBlock;
    m_pstBlock = nullptr;
    return DEC_OK;
}

int Decoder_Audio::iCheckDecodeArgs(const uint8_t *pucIn, int iInLen, const uint8_t *pucOut, int iOutSize,
                                    const int *piFrameSizes, int iFrameCount) const
{
    if (pucIn == nullptr || iInLen <= 0 || pucOut == nullptr || iOutSize < 0 ||
        (piFrameSizes != nullptr && iFrameCount <= 0)) {
        return DEC_ERR_ARG;
    }
    return DEC_OK;
}

// On failure the parts allocated so far stay in the members, and the caller has to Close. Rate,
// channels and bits per sample are set before avcodec_open2, because raw speech frames carry no
// header to read them from.
int Decoder_Audio::iOpenCodec(int iCodecId, int iRate, int iChannels, int iBitsPerSample, const uint8_t *pucExtra,
                              int iExtraLen)
{
    const AVCodec *pstCodec = avcodec_find_decoder(static_cast<AVCodecID>(iCodecId));
    if (pstCodec == nullptr) {
        return DEC_ERR_NONE;
    }
    m_pstCtx = avcodec_alloc_context3(pstCodec);
    m_pstPkt = av_packet_alloc();
    m_pstFrame = av_frame_alloc();
    if (m_pstCtx == nullptr || m_pstPkt == nullptr || m_pstFrame == nullptr) {
        return DEC_ERR_MEMORY;
    }
    m_pstCtx->sample_rate = iRate;
    av_channel_layout_default(&m_pstCtx->ch_layout, iChannels);
    m_pstCtx->bits_per_coded_sample = iBitsPerSample;
    if (iExtraLen > 0) {
        m_pstCtx->extradata = static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(iExtraLen) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (m_pstCtx->extradata == nullptr) {
            return DEC_ERR_MEMORY;
        }
        memcpy(m_pstCtx->extradata, pucExtra, static_cast<size_t>(iExtraLen));
        m_pstCtx->extradata_size = iExtraLen;
    }
    return avcodec_open2(m_pstCtx, pstCodec, nullptr) < 0 ? DEC_ERR_NONE : DEC_OK;
}

// Sends one packet and expects one frame back; a decoder that still wants more input counts as a
// failure. On success the samples are in m_pstFrame, which the caller reads and then unreferences.
int Decoder_Audio::iDecodeUnit(const uint8_t *pucData, int iLen)
{
    // libavcodec may read AV_INPUT_BUFFER_PADDING_SIZE bytes past a packet: a padded copy.
    if (m_iInSize < iLen) {
        // The buffer only grows. Its size is cleared before the new allocation, so a failed one
        // leaves null and 0 rather than a stale size.
        av_freep(&m_pucIn);
        m_iInSize = 0;
        m_pucIn = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(iLen) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (m_pucIn == nullptr) {
            return DEC_ERR_NONE;
        }
        m_iInSize = iLen;
    }
    memcpy(m_pucIn, pucData, static_cast<size_t>(iLen));
    // The padding is cleared for each packet, as the buffer may still hold a longer one: after 400
    // bytes, a 300-byte packet has old data from offset 300 on.
    memset(m_pucIn + iLen, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    m_pstPkt->data = m_pucIn;
    m_pstPkt->size = iLen;
    const int iSent = avcodec_send_packet(m_pstCtx, m_pstPkt);
    m_pstPkt->data = nullptr;
    m_pstPkt->size = 0;
    if (iSent < 0) {
        return DEC_ERR_NONE;
    }
    return avcodec_receive_frame(m_pstCtx, m_pstFrame) < 0 ? DEC_ERR_NONE : DEC_OK;
}

// ---- G.726, AMR, G.711 ----

Decoder_Speech::~Decoder_Speech()
{
    Decoder_Speech::Close();
}

int Decoder_Speech::Close()
{
    if (m_pvAmr != nullptr) {
        Decoder_Interface_exit(m_pvAmr);
        m_pvAmr = nullptr;
    }
    m_bReady = false;
    m_iCode = m_iBitrate = m_iMaxFrame = 0;
    return Decoder_Audio::Close();
}

// Each failure goes through Close, which deletes the code block; a second attempt with a valid
// configuration then ends with DEC_ERR_INIT, and a new decoder is needed.
int Decoder_Speech::Init(const AudioDecoderConf *pstConf)
{
    if (pstConf == nullptr) {
        Close();
        return DEC_ERR_ARG;
    }
    if (m_pstBlock == nullptr) {
        Close();
        return DEC_ERR_INIT;
    }
    const int iCode = m_pstBlock->iCode;
    int iRet = DEC_OK;
    switch (iCode) {
    case DEC_CODE_G726: {
        // libavcodec takes the code size (bits per sample); a rate it does not know is refused
        // by Decode, which finds no frame length for it.
        const int iBits = pstConf->iBitrate / kSpeechRate;
        // 16000, 24000, 32000 and 40000 give 2, 3, 4 and 5 bits. With 20000 no codec is opened and
        // Init still succeeds; Decode then gets a frame length of 0 and returns DEC_ERR_NONE.
        if (pstConf->iBitrate % kSpeechRate == 0 && iBits >= 2 && iBits <= 5) {
            iRet = iOpenCodec(AV_CODEC_ID_ADPCM_G726LE, kSpeechRate, 1, iBits, nullptr, 0);
        }
        // Output bytes of one frame, here 80 samples of 2 bytes; Decode starts a frame only with
        // this much room left.
        m_iMaxFrame = kSpeechFrameSamples * 2;
        break;
    }
    case DEC_CODE_AMR:
        m_pvAmr = Decoder_Interface_init();
        iRet = m_pvAmr != nullptr ? DEC_OK : DEC_ERR_MEMORY;
        m_iMaxFrame = kAmrFrameSamples * 2;
        break;
    case DEC_CODE_G711_ALAW:
    case DEC_CODE_G711_ULAW:
        iRet = iOpenCodec(iCode == DEC_CODE_G711_ALAW ? AV_CODEC_ID_PCM_ALAW : AV_CODEC_ID_PCM_MULAW, kSpeechRate, 1,
                          8, nullptr, 0);
        m_iMaxFrame = kSpeechFrameSamples * 2;
        break;
    default:
        Close();
        return DEC_ERR_INIT;
    }
    if (iRet != DEC_OK) {
        Close();
        return iRet;
    }
    m_iCode = iCode;
    m_iBitrate = iCode == DEC_CODE_G711_ALAW || iCode == DEC_CODE_G711_ULAW ? 64000 : pstConf->iBitrate;
    m_pstBlock->iBitrate = m_iBitrate;
    m_bReady = true;
    return DEC_OK;
}

// Gives the byte length of the next frame, or 0 to make Decode stop. G.726 takes it from the bit
// rate and AMR from the ToC byte; the size list is used here for G.711 only.
int Decoder_Speech::iFrameLength(const uint8_t *pucIn, int iRest, const int *piListed, bool *pbSilent) const
{
    *pbSilent = false;
    switch (m_iCode) {
    case DEC_CODE_G726:
        switch (m_iBitrate) {   // 10 ms frames
        // Bit rate / 100 / 8: 16000 bit/s is 160 bits, or 20 bytes, in 10 ms.
        case 16000: return 20;
        case 24000: return 30;
        case 32000: return 40;
        case 40000: return 50;
        default: return 0;
        }
    case DEC_CODE_AMR: {
        // The type sits in bits 3 to 6 of the ToC byte: 0x3C gives 7, so 31 speech bytes and a
        // frame of 32.
        const int iBytes = kAmrBytes[(pucIn[0] >> 3) & 0x0F];
        return iBytes < 0 ? 0 : 1 + iBytes;
    }
    default:   // G.711
        if (piListed == nullptr || *piListed == kG711FrameBytes) {
            return kG711FrameBytes;
        }
        // A silence descriptor, or a frame that was not sent: 10 ms of silence. The listed
        // bytes are consumed so that the next frame starts where the list says.
        *pbSilent = true;
        return *piListed > 0 && *piListed <= iRest ? *piListed : 0;
    }
}

// Returns the PCM bytes written, or -1. It is not told the room in pucOut, so the caller must have
// checked for m_iMaxFrame bytes.
int Decoder_Speech::iDecodeFrame(const uint8_t *pucFrame, int iLen, bool bSilent, uint8_t *pucOut)
{
    if (bSilent) {
        memset(pucOut, 0, kSpeechFrameSamples * 2);
        return kSpeechFrameSamples * 2;
    }
    if (m_iCode == DEC_CODE_AMR) {
        uint8_t aucFrame[32] = {};   // the longest storage frame is 32 bytes
        // Decoded into a local array because pucOut is a byte pointer with no promise of 16-bit
        // alignment.
        int16_t asPcm[kAmrFrameSamples];
        memcpy(aucFrame, pucFrame, static_cast<size_t>(iLen));
        Decoder_Interface_Decode(m_pvAmr, aucFrame, asPcm, 0);
        memcpy(pucOut, asPcm, sizeof(asPcm));
        return static_cast<int>(sizeof(asPcm));
    }
    if (iDecodeUnit(pucFrame, iLen) != DEC_OK) {
        return -1;
    }
    const int iSamples = m_pstFrame->nb_samples;
    int iBytes = -1;
    // The limit also keeps the G.726 copy below within its array: m_iMaxFrame is 160 there, hence
    // at most 80 samples.
    if (m_pstFrame->format == AV_SAMPLE_FMT_S16 && iSamples > 0 && iSamples * 2 <= m_iMaxFrame) {
        const auto *psIn = reinterpret_cast<const int16_t *>(m_pstFrame->data[0]);
        if (m_iCode == DEC_CODE_G726) {
            // libavcodec gives G.726 at full scale (every sample a multiple of 4); the wrapper's
            // contract is the codec's 14-bit value, which playout scales up once.
            int16_t asPcm[kSpeechFrameSamples];
            for (int i = 0; i < iSamples; ++i) {
                // A full-scale 1000 becomes 250; as the input is a multiple of 4, nothing is
                // rounded away.
                asPcm[i] = static_cast<int16_t>(psIn[i] / 4);
            }
            memcpy(pucOut, asPcm, static_cast<size_t>(iSamples) * 2);
        } else {
            memcpy(pucOut, psIn, static_cast<size_t>(iSamples) * 2);
        }
        iBytes = iSamples * 2;
    }
    av_frame_unref(m_pstFrame);
    return iBytes;
}

int Decoder_Speech::Decode(const uint8_t *pucIn, int iInLen, uint8_t *pucOut, int iOutSize, const int *piFrameSizes,
                           int iFrameCount, int *piConsumed)
{
    if (piConsumed != nullptr) {
        *piConsumed = 0;
    }
    int iRet = iCheckDecodeArgs(pucIn, iInLen, pucOut, iOutSize, piFrameSizes, iFrameCount);
    if (iRet != DEC_OK) {
        return iRet;
    }
    if (!m_bReady) {
        return DEC_ERR_INIT;
    }
    if (iOutSize < m_iMaxFrame) {
        return DEC_ERR_OUTPUT;
    }
    int iPos = 0;
    int iWritten = 0;
    // Without a size list and with enough output room, 200 bytes of G.711 give two frames: 160
    // bytes consumed, 320 written, and the last 40 left for the caller to present again with more
    // data.
    for (int iFrame = 0; iPos < iInLen && iOutSize - iWritten >= m_iMaxFrame; ++iFrame) {
        const int *piListed = nullptr;
        if (piFrameSizes != nullptr) {
            if (iFrame >= iFrameCount || piFrameSizes[iFrame] > iInLen - iPos) {
                break;
            }
            piListed = &piFrameSizes[iFrame];
        }
        bool bSilent = false;
        const int iLen = iFrameLength(pucIn + iPos, iInLen - iPos, piListed, &bSilent);
        if (iLen <= 0 || iLen > iInLen - iPos) {
            break;
        }
        const int iBytes = iDecodeFrame(pucIn + iPos, iLen, bSilent, pucOut + iWritten);
        if (iBytes < 0) {
            break;
        }
        iPos += iLen;
        iWritten += iBytes;
    }
    if (piConsumed != nullptr) {
        *piConsumed = iPos;
    }
    // An error shows only if no frame was decoded; otherwise the caller has to compare the
    // consumed count with its input length.
    return iWritten > 0 ? iWritten : DEC_ERR_NONE;
}

// ---- AAC ----

Decoder_AAC::~Decoder_AAC()
{
    Decoder_AAC::Close();
}

int Decoder_AAC::Close()
{
    swr_free(&m_pstSwr);
    m_iObjectType = m_iFreqIndex = m_iChannels = 0;
    return Decoder_Audio::Close();
}

int Decoder_AAC::Init(const AudioDecoderConf *pstConf)
{
    if (pstConf == nullptr || pstConf->pucConfig == nullptr || pstConf->iConfigLen != 2) {
        Close();
        return DEC_ERR_ARG;
    }
    if (m_pstBlock == nullptr) {
        Close();
        return DEC_ERR_INIT;
    }
    // AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1): object type 5 bits, frequency index 4,
    // channel configuration 4.
    const unsigned uConfig = static_cast<unsigned>(pstConf->pucConfig[0]) << 8 | pstConf->pucConfig[1];
    // For the bytes 0x12 0x10, uConfig is 0x1210: type 2, index 4 (44100 Hz) and 2 channels.
    const int iType = static_cast<int>(uConfig >> 11);
    const int iFreq = static_cast<int>((uConfig >> 7) & 0x0F);
    const int iChannels = static_cast<int>((uConfig >> 3) & 0x0F);
    // The index limit keeps the look-up in kRates, which has 12 entries, within bounds.
    if ((iType != 2 && iType != 4) || iFreq > 11 || (iChannels != 1 && iChannels != 2)) {
        Close();
        return DEC_ERR_ARG;
    }
    if (m_pstBlock->iCode != DEC_CODE_AAC) {
        Close();
        return DEC_ERR_INIT;
    }
    static const int kRates[12] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    int iRet = iOpenCodec(AV_CODEC_ID_AAC, kRates[iFreq], iChannels, 0, pstConf->pucConfig, 2);
    if (iRet == DEC_OK) {
        AVChannelLayout stLayout;
        av_channel_layout_default(&stLayout, iChannels);
        // Plain conversion to interleaved 16 bits, no dither, so the samples equal ffmpeg's.
        iRet = swr_alloc_set_opts2(&m_pstSwr, &stLayout, AV_SAMPLE_FMT_S16, kRates[iFreq], &stLayout,
                                   AV_SAMPLE_FMT_FLTP, kRates[iFreq], 0, nullptr) < 0 || swr_init(m_pstSwr) < 0
                   ? DEC_ERR_MEMORY
                   : DEC_OK;
    }
    if (iRet != DEC_OK) {
        Close();
        return iRet;
    }
    m_iObjectType = iType;
    m_iFreqIndex = iFreq;
    m_iChannels = iChannels;
    return DEC_OK;
}

int Decoder_AAC::Decode(const uint8_t *pucIn, int iInLen, uint8_t *pucOut, int iOutSize, const int *piFrameSizes,
                        int iFrameCount, int *piConsumed)
{
    if (piConsumed != nullptr) {
        *piConsumed = 0;
    }
    int iRet = iCheckDecodeArgs(pucIn, iInLen, pucOut, iOutSize, piFrameSizes, iFrameCount);
    if (iRet != DEC_OK) {
        return iRet;
    }
    if (m_pstCtx == nullptr) {
        return DEC_ERR_INIT;
    }
    const int iMinOut = m_iChannels * kAacOutPerChannel;
    if (iOutSize < iMinOut) {
        return DEC_ERR_OUTPUT;
    }
    // Only the first listed size has an error of its own; a later one that is too large just ends
    // the loop.
    if (piFrameSizes != nullptr && piFrameSizes[0] > iInLen) {
        return DEC_ERR_AAC_FRAME;
    }
    int iPos = 0;
    int iWritten = 0;
    for (int iUnit = 0; iPos < iInLen && iOutSize - iWritten >= iMinOut; ++iUnit) {
        // Raw AAC has no length field, so without a list all the remaining input is taken as one
        // frame.
        int iLen = iInLen - iPos;
        if (piFrameSizes != nullptr) {
            if (iUnit >= iFrameCount || piFrameSizes[iUnit] > iInLen - iPos) {
                break;
            }
            iLen = piFrameSizes[iUnit];
        }
        if (iLen <= 0 || iDecodeUnit(pucIn + iPos, iLen) != DEC_OK) {
            break;
        }
        const AVFrame *pstF = m_pstFrame;
        const int iBytes = pstF->nb_samples * m_iChannels * 2;
        // A frame of another layout (a program config element) or longer than 1024 samples
        // (implicit SBR) does not fit what the track announced: it is not written.
        if (pstF->format != AV_SAMPLE_FMT_FLTP || pstF->ch_layout.nb_channels != m_iChannels ||
            iBytes > iOutSize - iWritten) {
            av_frame_unref(m_pstFrame);
            break;
        }
        uint8_t *apucDst[1] = {pucOut + iWritten};
        const int iConverted = swr_convert(m_pstSwr, apucDst, pstF->nb_samples,
                                           const_cast<const uint8_t **>(pstF->extended_data), pstF->nb_samples);
        av_frame_unref(m_pstFrame);
        if (iConverted < 0) {
            break;
        }
        iWritten += iConverted * m_iChannels * 2;
        // Advanced only after the samples are written, which keeps a dropped frame out of the
        // consumed count.
        iPos += iLen;
    }
    if (piConsumed != nullptr) {
        *piConsumed = iPos;
    }
    return iWritten > 0 ? iWritten : DEC_ERR_NONE;
}

// ---- factory ----

Decoder_Audio *pCreateAudioDecoder(int iCode)
{
    // This is a range check, so the codes have to stay numbered with G.726 first and AAC last.
    if (iCode < DEC_CODE_G726 || iCode > DEC_CODE_AAC) {
        return nullptr;
    }
    auto *pstBlock = new (std::nothrow) AudioCodeBlock{iCode, 0, {0, 0}};
    if (pstBlock == nullptr) {
        return nullptr;
    }
    Decoder_Audio *pDecoder = nullptr;
    if (iCode == DEC_CODE_AAC) {
        pDecoder = new (std::nothrow) Decoder_AAC(pstBlock);
    } else {
        pDecoder = new (std::nothrow) Decoder_Speech(pstBlock);
    }
    // The decoder owns the block once built; it is freed here only when there is no decoder to
    // take it.
    if (pDecoder == nullptr) {
        delete pstBlock;
    }
    return pDecoder;
}

void vDeleteAudioDecoder(Decoder_Audio *pDecoder)
{
    delete pDecoder;
}
