// Audio encoder wrappers (see encoder_audio.h).
#include "encoder_audio.h"

#include <atomic>
#include <cstring>
#include <new>

#include "aac_adts_crc.h"
#include "g711.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <opencore-amrnb/interf_enc.h>
}

namespace {

// Frames the speech codecs make before each codec call fails (tests); -1 never.
std::atomic<int> g_iFailAfter{-1};

// The index is the codec's mode number: amr_mode_of returns it and encode_frame passes it on as
// Mode, so the order must not change.
const int kAmrRates[8] = {4750, 5150, 5900, 6700, 7400, 7950, 10200, 12200};
// Largest frame in bytes for the rate at the same index: a header byte plus 20 ms of speech bits
// rounded up. 4750 bit/s gives 95 bits, so 12 bytes and the header make 13; 12200 gives 244 bits,
// so 31 and 1 make 32.
const int kAmrRoom[8] = {13, 14, 16, 18, 20, 21, 27, 32};

int amr_mode_of(int iBitRate)
{
    for (int i = 0; i < 8; ++i) {
        if (kAmrRates[i] == iBitRate) {
            return i;
        }
    }
    return -1;
}

// The rate divided by the 8000 samples of a second. 0 marks an unsupported rate, and both callers
// turn it into an error.
int g726_bits_of(int iBitRate)
{
    switch (iBitRate) {
    case 16000: return 2;
    case 24000: return 3;
    case 32000: return 4;
    case 40000: return 5;
    default: return 0;
    }
}

// Speech codecs work on 10 ms frames at 8 kHz (G.711, G.726) or 20 ms (AMR-NB).
int speech_frame_samples(int iType)
{
    // The result counts samples, not bytes. Types other than AMR, G.711 included, get 80.
    return iType == AUDIO_ENC_AMR ? 160 : 80;
}

// MSB-first bit writer for the ADTS and ADIF headers.
struct bit_writer {
    uint8_t *p;
    int iBits = 0;
    // Writes the low iCount bits of ulValue, highest first. On an empty writer, put(5, 3) gives
    // the bits 101 and the first byte becomes 0xA0. There is no length check, so the caller's
    // buffer must hold all that is put.
    void put(uint32_t ulValue, int iCount)
    {
        for (int i = iCount - 1; i >= 0; --i) {
            const int iByte = iBits >> 3;
            if ((iBits & 7) == 0) {
                // A byte is cleared when its first bit is reached, because later bits are only
                // ORed in. The buffer needs no clearing beforehand, and bytes past the last bit
                // stay untouched.
                p[iByte] = 0;
            }
            if ((ulValue >> i) & 1) {
                p[iByte] |= static_cast<uint8_t>(0x80 >> (iBits & 7));
            }
            ++iBits;
        }
    }
    void align()
    {
        while (iBits & 7) {
            put(0, 1);
        }
    }
};

// ADTS frame (MPEG-4, protection_absent 0) around the access unit already at pucOut + 9: the
// seven header bytes, then the crc_check over the header and the unit's protected spans
// (aac_adts_crc.h). False when the unit does not parse (nothing the encoder makes).
bool write_adts(uint8_t *pucOut, int iObjectType, int iFreqIndex, int iChannels, int iAuLen)
{
    // The length field counts the header too: a 300-byte unit gives 309. It has 13 bits, so
    // Encoder_AAC::Encode refuses units that would reach 8192 before calling this.
    const int iFrameLen = iAuLen + AUDIO_ENC_ADTS_HEADER;
    bit_writer w{pucOut};
    w.put(0xFFF, 12);          // syncword
    w.put(0, 1);               // ID: MPEG-4
    w.put(0, 2);               // layer
    w.put(0, 1);               // protection_absent: a CRC follows
    // The two-bit field stores the object type less one: 2 becomes 1 and 4 becomes 3.
    w.put(static_cast<uint32_t>(iObjectType - 1), 2);   // profile
    w.put(static_cast<uint32_t>(iFreqIndex), 4);
    w.put(0, 1);               // private_bit
    w.put(static_cast<uint32_t>(iChannels), 3);
    w.put(0, 4);               // original_copy, home, copyright id bit and start
    w.put(static_cast<uint32_t>(iFrameLen), 13);
    w.put(0x7FF, 11);          // buffer fullness: variable rate
    w.put(0, 2);               // one raw data block
    uint16_t usCrc = 0;
    // Must follow the puts above, since the CRC covers the header bits. They add up to 56, so the
    // writer fills bytes 0 to 6 and leaves 7 and 8 for the checksum, high byte first.
    if (iAacAdtsCrc(pucOut, pucOut + AUDIO_ENC_ADTS_HEADER, iAuLen, iFreqIndex, iObjectType, &usCrc) != 0) {
        return false;
    }
    pucOut[7] = static_cast<uint8_t>(usCrc >> 8);
    pucOut[8] = static_cast<uint8_t>(usCrc);
    return true;
}

// ADIF header with one program configuration element (ISO/IEC 14496-3 1.A.2); its length.
int write_adif(uint8_t *pucOut, const AudioEncSettings &s, int iFreqIndex)
{
    // The fields up to the alignment take 122 bits, padded to 128, and the comment length adds 8.
    // The result is therefore 17 bytes for mono and stereo alike.
    bit_writer w{pucOut};
    w.put(0x41444946, 32);     // "ADIF"
    w.put(0, 1);               // copyright_id_present
    w.put(0, 1);               // original_copy
    w.put(0, 1);               // home
    w.put(0, 1);               // bitstream_type: constant rate
    w.put(static_cast<uint32_t>(s.lBitRate) & 0x7FFFFF, 23);
    w.put(0, 4);               // one program config element
    w.put(0, 20);              // adif_buffer_fullness
    w.put(0, 4);               // element_instance_tag
    w.put(static_cast<uint32_t>(s.lObjectType - 1), 2);
    w.put(static_cast<uint32_t>(iFreqIndex), 4);
    w.put(1, 4);               // one front channel element
    w.put(0, 4);               // side
    w.put(0, 4);               // back
    w.put(0, 2);               // lfe
    w.put(0, 3);               // assoc data
    w.put(0, 4);               // valid cc
    w.put(0, 3);               // no mono, stereo or matrix mixdown
    // Stereo is one channel pair element, mono one single channel element, so a single front
    // element is declared in both cases.
    w.put(s.lChannels == 2 ? 1 : 0, 1);   // is_cpe
    w.put(0, 4);               // its tag
    w.align();
    w.put(0, 8);               // comment_field_bytes
    return w.iBits / 8;
}

// Output room that Encode demands for the ADIF header before writing it; it must not be less than
// what write_adif produces.
const int kAdifMax = 20;

// --- speech -------------------------------------------------------------------------------------

class Encoder_Speech final : public Encoder_Audio {
public:
    // Takes ownership of the settings; Close deletes them.
    explicit Encoder_Speech(AudioEncSettings *pstSettings) : m_pstSettings(pstSettings) {}
    ~Encoder_Speech() override { Close(); }

    // A failed init, including a second Init on a ready encoder, closes the object. Close drops
    // the settings, so later calls to Init or Encode get AUDIO_ENC_ERR_STATE and a new encoder has
    // to be created.
    int Init(const AudioEnParams *pstParams) override
    {
        const int iRet = init(pstParams);
        if (iRet != 0) {
            Close();
        }
        return iRet;
    }

    int Encode(const void *pvPcm, int iPcmBytes, void *pvOut, int iOutRoom, int *piConsumed) override;

    // May be called repeatedly and after a partly finished init: the libav free functions accept
    // null and reset the pointers, and the rest is null-checked or nulled here. The destructor
    // relies on this.
    void Close() override
    {
        avcodec_free_context(&m_pAv);
        av_frame_free(&m_pFrame);
        av_packet_free(&m_pPkt);
        if (m_pvAmr != nullptr) {
            Encoder_Interface_exit(m_pvAmr);
            m_pvAmr = nullptr;
        }
        m_bReady = false;
        delete m_pstSettings;
        m_pstSettings = nullptr;
    }

    int GetConfig(const AudioEnParams *, uint8_t *, int) override { return 0; }

private:
    int init(const AudioEnParams *pstParams);
    int init_g726();
    // One frame of iSamples from psPcm into pucOut (room iRoom): its bytes, or -1.
    int encode_frame(const int16_t *psPcm, uint8_t *pucOut, int iRoom);

    AudioEncSettings *m_pstSettings;
    bool m_bReady = false;
    AVCodecContext *m_pAv = nullptr;   // G.726
    AVFrame *m_pFrame = nullptr;
    AVPacket *m_pPkt = nullptr;
    void *m_pvAmr = nullptr;           // AMR
    int m_iAmrMode = 0;
};

int Encoder_Speech::init(const AudioEnParams *pstParams)
{
    if (pstParams == nullptr) {
        return AUDIO_ENC_ERR_ARG;
    }
    if (m_pstSettings == nullptr || m_bReady) {
        return AUDIO_ENC_ERR_STATE;
    }
    AudioEncSettings &s = *m_pstSettings;
    switch (s.lType) {
    case AUDIO_ENC_G726:
        s.lBitRate = pstParams->lBitRate;
        // Stored as 0 whatever the caller asked for, so the settings show that G.726 runs without
        // VAD.
        s.lVad = 0;
        if (init_g726() != 0) {
            return AUDIO_ENC_ERR_CODEC;
        }
        break;
    case AUDIO_ENC_AMR:
        s.lBitRate = pstParams->lBitRate;
        s.lVad = pstParams->lVad;
        // Looked up before the codec is created, so an unlisted bit rate fails without allocating
        // anything.
        m_iAmrMode = amr_mode_of(s.lBitRate);
        if (m_iAmrMode < 0) {
            return AUDIO_ENC_ERR_CODEC;
        }
        m_pvAmr = Encoder_Interface_init(s.lVad != 0 ? 1 : 0);
        if (m_pvAmr == nullptr) {
            return AUDIO_ENC_ERR_NOMEM;
        }
        break;
    case AUDIO_ENC_ALAW:
    case AUDIO_ENC_ULAW:
        // 8000 samples of 8 bits each second. The caller's bit rate is ignored because G.711 has
        // only this one.
        s.lBitRate = 64000;
        s.lVad = pstParams->lVad;   // G.711 has no VAD of its own; kept for the record
        break;
    default:
        return AUDIO_ENC_ERR_STATE;
    }
    // Set only after the codec's own setup succeeded; Encode refuses to run without it.
    m_bReady = true;
    return 0;
}

// Returns -1 at any step without freeing what was already allocated: the failure passes through
// init to Init, whose Close releases it.
int Encoder_Speech::init_g726()
{
    const int iBits = g726_bits_of(m_pstSettings->lBitRate);
    // g726le is the RFC 3551 packing (first code word in the least significant bits); g726
    // would be the AAL2 order.
    const AVCodec *pCodec = avcodec_find_encoder_by_name("g726le");
    // The tests run left to right, so the context is allocated only for a supported rate with the
    // codec present.
    if (iBits == 0 || pCodec == nullptr || (m_pAv = avcodec_alloc_context3(pCodec)) == nullptr) {
        return -1;
    }
    m_pAv->sample_rate = 8000;
    m_pAv->sample_fmt = AV_SAMPLE_FMT_S16;
    m_pAv->bit_rate = m_pstSettings->lBitRate;
    av_channel_layout_default(&m_pAv->ch_layout, 1);
    // The code word size has to be in place before avcodec_open2, which sets the coder up from it.
    av_opt_set_int(m_pAv->priv_data, "code_size", iBits, 0);
    if (avcodec_open2(m_pAv, pCodec, nullptr) < 0) {
        return -1;
    }
    // The encoder picks ~1 KiB frames; it codes any sample count, and 10 ms frames keep the
    // room table's sizes.
    m_pAv->frame_size = speech_frame_samples(AUDIO_ENC_G726);
    m_pFrame = av_frame_alloc();
    m_pPkt = av_packet_alloc();
    if (m_pFrame == nullptr || m_pPkt == nullptr) {
        return -1;
    }
    // Only the description is filled in. The frame owns no sample buffer, because encode_frame
    // points it at the PCM of each call.
    m_pFrame->nb_samples = m_pAv->frame_size;
    m_pFrame->format = AV_SAMPLE_FMT_S16;
    m_pFrame->sample_rate = 8000;
    if (av_channel_layout_copy(&m_pFrame->ch_layout, &m_pAv->ch_layout) < 0) {
        return -1;
    }
    return 0;
}

int Encoder_Speech::encode_frame(const int16_t *psPcm, uint8_t *pucOut, int iRoom)
{
    // Test countdown: a value of 2 lets two frames through, then stays at 0 and fails each later
    // one. -1 skips both branches.
    const int iFail = g_iFailAfter.load(std::memory_order_relaxed);
    if (iFail == 0) {
        return -1;
    }
    if (iFail > 0) {
        g_iFailAfter.fetch_sub(1);
    }
    const int iSamples = speech_frame_samples(m_pstSettings->lType);
    switch (m_pstSettings->lType) {
    case AUDIO_ENC_ULAW:
        // One byte for each sample, so 80 bytes for 80 samples. iRoom is not checked here because
        // Encode continues only with a full frame's room left.
        g711_encode_ulaw(psPcm, static_cast<size_t>(iSamples), pucOut);
        return iSamples;
    case AUDIO_ENC_ALAW:
        g711_encode_alaw(psPcm, static_cast<size_t>(iSamples), pucOut);
        return iSamples;
    case AUDIO_ENC_AMR: {
        // opencore writes the RFC 4867 storage frame: header byte, then the speech bits already
        // in the sorted (TS 26.101) order, so they go out as they are.
        uint8_t aucFrame[64];
        // Encoded into a local buffer first, so the length can be compared with iRoom before the
        // caller's memory is touched. 64 bytes exceed the largest AMR frame, 32.
        const int iLen = Encoder_Interface_Encode(m_pvAmr, static_cast<Mode>(m_iAmrMode), psPcm, aucFrame, 0);
        if (iLen <= 0 || iLen > iRoom) {
            return -1;
        }
        const int iFt = (aucFrame[0] >> 3) & 0x0F;
        if (iFt > 8 && iFt != 15) {
            return -1;   // no frame type the table of contents can carry
        }
        memcpy(pucOut, aucFrame, static_cast<size_t>(iLen));
        // Rebuilds the header from the frame type alone, so the padding bits are zero and the
        // quality bit is set. Type 7 (12200 bit/s) gives 7 * 8 + 4 = 60.
        pucOut[0] = static_cast<uint8_t>(iFt * 8 + 4);   // F 0, FT, Q 1
        return iLen;
    }
    case AUDIO_ENC_G726: {
        // The frame points at the caller's PCM: nothing is copied or allocated for it.
        m_pFrame->data[0] = reinterpret_cast<uint8_t *>(const_cast<int16_t *>(psPcm));
        m_pFrame->linesize[0] = iSamples * 2;
        m_pFrame->extended_data = m_pFrame->data;
        const int iSend = avcodec_send_frame(m_pAv, m_pFrame);
        // The frame is reused, so the borrowed pointer is dropped at once and nothing refers to
        // the caller's PCM after this call.
        m_pFrame->data[0] = nullptr;
        // One frame in must give one packet out. Having no packet ready yet counts as a failure
        // too, unlike in the AAC encoder.
        if (iSend < 0 || avcodec_receive_packet(m_pAv, m_pPkt) < 0) {
            return -1;
        }
        const int iLen = m_pPkt->size;
        if (iLen > iRoom) {
            av_packet_unref(m_pPkt);
            return -1;
        }
        memcpy(pucOut, m_pPkt->data, static_cast<size_t>(iLen));
        av_packet_unref(m_pPkt);
        return iLen;
    }
    default:
        return -1;
    }
}

// Codes as many whole frames as input, output room and the frame cap allow, and packs them back to
// back. PCM short of a frame is neither coded nor buffered, so the caller must offer it again,
// guided by *piConsumed.
int Encoder_Speech::Encode(const void *pvPcm, int iPcmBytes, void *pvOut, int iOutRoom, int *piConsumed)
{
    if (pvPcm == nullptr || pvOut == nullptr || iPcmBytes <= 0 || iOutRoom <= 0) {
        return AUDIO_ENC_ERR_ARG;
    }
    if (!m_bReady || m_pstSettings == nullptr) {
        return AUDIO_ENC_ERR_STATE;
    }
    if (piConsumed != nullptr) {
        *piConsumed = 0;
    }
    const int iType = m_pstSettings->lType;
    const int iFrameBytes = speech_frame_samples(iType) * 2;
    if (iPcmBytes < iFrameBytes) {
        return AUDIO_ENC_ERR_SHORT;
    }
    // Worst-case size of one frame at the current rate. Asking for it before each frame means a
    // frame is not started that might not fit.
    const int iRoomPerFrame = iAudioEncoderFrameRoom(iType, m_pstSettings->lBitRate);
    if (iRoomPerFrame < 0) {
        return AUDIO_ENC_ERR_STATE;
    }
    if (iOutRoom < iRoomPerFrame) {
        return AUDIO_ENC_ERR_ROOM;
    }
    const auto *psPcm = static_cast<const int16_t *>(pvPcm);
    auto *pucOut = static_cast<uint8_t *>(pvOut);
    int iTotal = 0, iFrames = 0, iPcmLeft = iPcmBytes;
    // 500 bytes of G.711 input hold three 160-byte frames. Given room and a cap of at least three,
    // 480 bytes are consumed, 240 written and 20 left over. The cap also bounds the index into
    // m_alFrameSize.
    while (iFrames < AUDIO_ENC_MAX_FRAMES && iPcmLeft >= iFrameBytes && iOutRoom - iTotal >= iRoomPerFrame) {
        const int iLen = encode_frame(psPcm, pucOut + iTotal, iOutRoom - iTotal);
        // A failing frame ends the loop but keeps the earlier ones: their bytes are returned, and
        // the failing frame's PCM is not counted as consumed.
        if (iLen <= 0) {
            break;
        }
        m_alFrameSize[iFrames++] = iLen;
        iTotal += iLen;
        psPcm += iFrameBytes / 2;
        iPcmLeft -= iFrameBytes;
        if (piConsumed != nullptr) {
            *piConsumed += iFrameBytes;
        }
    }
    // Reached only once the checks above have passed; an early error return leaves the previous
    // call's count in place.
    m_iFrames = iFrames;
    return iTotal > 0 ? iTotal : AUDIO_ENC_ERR_CODEC;
}

// --- AAC ----------------------------------------------------------------------------------------

class Encoder_AAC final : public Encoder_Audio {
public:
    // Owns the settings from here on, as Encoder_Speech does.
    explicit Encoder_AAC(AudioEncSettings *pstSettings) : m_pstSettings(pstSettings) {}
    ~Encoder_AAC() override { Close(); }

    int Init(const AudioEnParams *pstParams) override
    {
        const int iRet = init(pstParams);
        if (iRet != 0) {
            Close();
        }
        return iRet;
    }

    int Encode(const void *pvPcm, int iPcmBytes, void *pvOut, int iOutRoom, int *piConsumed) override;

    // There is no ready flag in this class: a null m_pAv or null settings is what makes Encode
    // refuse to run.
    void Close() override
    {
        avcodec_free_context(&m_pAv);
        av_frame_free(&m_pFrame);
        av_packet_free(&m_pPkt);
        delete m_pstSettings;
        m_pstSettings = nullptr;
    }

    // Packs 5 bits of object type, 4 of rate index and 4 of channels, followed by three zero bits.
    // Type 2 at 44100 Hz (index 4) in stereo gives 0x12 0x10. It works from pstParams alone, so it
    // needs no Init before it.
    int GetConfig(const AudioEnParams *pstParams, uint8_t *pucBuf, int iLen) override
    {
        if (pstParams == nullptr || pucBuf == nullptr || iLen != 2) {
            return AUDIO_ENC_ERR_ARG;
        }
        const int iFreq = iAudioAacFreqIndex(pstParams->lSampleRate);
        if (iFreq < 0) {
            return AUDIO_ENC_ERR_ARG;
        }
        pucBuf[0] = static_cast<uint8_t>((pstParams->lObjectType << 3) | (iFreq >> 1));
        pucBuf[1] = static_cast<uint8_t>(((iFreq & 1) << 7) | (pstParams->lChannels << 3));
        return 0;
    }

private:
    int init(const AudioEnParams *pstParams);
    // Largest output of one frame: 768 bytes per channel and the header, for every channel.
    int frame_bound() const { return (768 * m_pstSettings->lChannels + AUDIO_ENC_ADTS_HEADER) * m_pstSettings->lChannels; }

    AudioEncSettings *m_pstSettings;
    AVCodecContext *m_pAv = nullptr;
    AVFrame *m_pFrame = nullptr;
    AVPacket *m_pPkt = nullptr;
    int m_iFreqIndex = 0;
    // Whether this stream's ADIF header has gone out; init resets it.
    bool m_bAdifDone = false;
};

// Each value is stored in the settings before it is checked. That does no harm to a rejected set,
// since Init then closes the encoder and deletes the settings.
int Encoder_AAC::init(const AudioEnParams *pstParams)
{
    if (pstParams == nullptr) {
        return AUDIO_ENC_ERR_ARG;
    }
    if (m_pstSettings == nullptr || m_pAv != nullptr) {
        return AUDIO_ENC_ERR_STATE;
    }
    AudioEncSettings &s = *m_pstSettings;
    s.lSampleRate = pstParams->lSampleRate;
    s.lChannels = pstParams->lChannels;
    if (s.lChannels != 1 && s.lChannels != 2) {
        return AUDIO_ENC_ERR_ARG;
    }
    s.lObjectType = pstParams->lObjectType;
    if (s.lObjectType != 2 && s.lObjectType != 4) {
        return AUDIO_ENC_ERR_ARG;
    }
    s.lAuxObjectType = 0;
    s.lStereoMode = pstParams->lStereoMode;
    if (s.lStereoMode < 0 || s.lStereoMode > 3) {
        return AUDIO_ENC_ERR_ARG;
    }
    s.lLast = 0;
    s.lMode = pstParams->lMode;
    if (s.lMode != 0 && s.lMode != 1) {
        return AUDIO_ENC_ERR_ARG;
    }
    s.lBitRate = pstParams->lBitRate;
    if (s.lBitRate <= 0) {
        return AUDIO_ENC_ERR_ARG;
    }
    if (s.lType != AUDIO_ENC_AAC) {
        return AUDIO_ENC_ERR_STATE;
    }
    // Only the twelve rates with an index are accepted, because the headers carry the index and
    // not the rate.
    m_iFreqIndex = iAudioAacFreqIndex(s.lSampleRate);
    const AVCodec *pCodec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (m_iFreqIndex < 0 || pCodec == nullptr) {
        return AUDIO_ENC_ERR_CODEC;
    }
    // All three are allocated before a single check; whatever did succeed is released by the Close
    // that follows the error.
    m_pAv = avcodec_alloc_context3(pCodec);
    m_pFrame = av_frame_alloc();
    m_pPkt = av_packet_alloc();
    if (m_pAv == nullptr || m_pFrame == nullptr || m_pPkt == nullptr) {
        return AUDIO_ENC_ERR_NOMEM;
    }
    m_pAv->sample_rate = s.lSampleRate;
    // Planar float: each channel has its own plane, which is why Encode separates the interleaved
    // input.
    m_pAv->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m_pAv->bit_rate = s.lBitRate;
    m_pAv->profile = s.lObjectType == 4 ? FF_PROFILE_AAC_LTP : FF_PROFILE_AAC_LOW;
    av_channel_layout_default(&m_pAv->ch_layout, s.lChannels);
    // Mono has no stereo tools to set, and mode 3 keeps the coder's defaults. Modes 0 and 1 both
    // switch mid/side off, and mode 2 forces it on. The options must be set before the codec is
    // opened.
    if (s.lChannels == 2 && s.lStereoMode != 3) {
        // Left/right: neither mid/side nor intensity; mid/side: forced; joint: the coder's choice.
        av_opt_set_int(m_pAv->priv_data, "aac_ms", s.lStereoMode == 2 ? 1 : 0, 0);
        av_opt_set_int(m_pAv->priv_data, "aac_is", 0, 0);
    }
    // Encode has the 1024-sample frame built into its arithmetic, so a codec with another frame
    // size is refused.
    if (avcodec_open2(m_pAv, pCodec, nullptr) < 0 || m_pAv->frame_size != 1024) {
        return AUDIO_ENC_ERR_CODEC;
    }
    m_pFrame->nb_samples = 1024;
    m_pFrame->format = AV_SAMPLE_FMT_FLTP;
    m_pFrame->sample_rate = s.lSampleRate;
    // av_frame_get_buffer sizes the planes from the sample count, format and channel layout, so
    // these must be set first.
    if (av_channel_layout_copy(&m_pFrame->ch_layout, &m_pAv->ch_layout) < 0 || av_frame_get_buffer(m_pFrame, 0) < 0) {
        return AUDIO_ENC_ERR_NOMEM;
    }
    m_pFrame->pts = 0;
    m_bAdifDone = false;
    return 0;
}

// Like the speech version, but the coder may take PCM without returning a packet, so input and
// output are counted apart. A caller has to advance by *piConsumed and can't work out the amount
// from the bytes returned.
int Encoder_AAC::Encode(const void *pvPcm, int iPcmBytes, void *pvOut, int iOutRoom, int *piConsumed)
{
    if (pvPcm == nullptr || pvOut == nullptr || iPcmBytes <= 0 || iOutRoom <= 0) {
        return AUDIO_ENC_ERR_ARG;
    }
    if (m_pstSettings == nullptr || m_pAv == nullptr) {
        return AUDIO_ENC_ERR_STATE;
    }
    if (piConsumed != nullptr) {
        *piConsumed = 0;
    }
    const int iCh = m_pstSettings->lChannels;
    // 1024 samples of 2 bytes for each channel: 2048 bytes for mono, 4096 for stereo.
    const int iFrameBytes = iCh * 2048;
    if (iPcmBytes < iFrameBytes) {
        return AUDIO_ENC_ERR_SHORT;
    }
    // With the 9-byte header this is 777 bytes for mono and (1536 + 9) * 2 = 3090 for stereo. Less
    // room than that is refused before any PCM is taken.
    const int iBound = frame_bound();
    if (iOutRoom < iBound) {
        return AUDIO_ENC_ERR_ROOM;
    }
    const auto *psPcm = static_cast<const int16_t *>(pvPcm);
    auto *pucOut = static_cast<uint8_t *>(pvOut);
    const bool bAdts = m_pstSettings->lMode == 0;
    int iTotal = 0, iFrames = 0, iPcmLeft = iPcmBytes;
    // The header goes out once after an Init, ahead of the frames of this call. It counts in
    // iTotal but has no entry in m_alFrameSize, so the first frame then starts after it and not at
    // pvOut.
    if (!bAdts && !m_bAdifDone && iOutRoom >= iBound + kAdifMax) {
        iTotal = write_adif(pucOut, *m_pstSettings, m_iFreqIndex);
        m_bAdifDone = true;
    }
    const int iHeader = bAdts ? AUDIO_ENC_ADTS_HEADER : 0;
    while (iFrames < AUDIO_ENC_MAX_FRAMES && iPcmLeft >= iFrameBytes && iOutRoom - iTotal >= iBound) {
        // The encoder may still hold a reference to the samples sent last time. This gives the
        // frame a buffer of its own before they are overwritten.
        if (av_frame_make_writable(m_pFrame) < 0) {
            break;
        }
        for (int c = 0; c < iCh; ++c) {
            auto *pf = reinterpret_cast<float *>(m_pFrame->data[c]);
            for (int i = 0; i < 1024; ++i) {
                // Takes channel c out of the interleaved input and scales it to -1.0 up to just
                // below 1.0: -32768 becomes -1.0 and 16384 becomes 0.5. In stereo, sample 5 of the
                // right channel is read from index 11.
                pf[i] = static_cast<float>(psPcm[i * iCh + c]) * (1.0f / 32768.0f);
            }
        }
        if (avcodec_send_frame(m_pAv, m_pFrame) < 0) {
            break;
        }
        // Once the encoder has accepted the frame its PCM counts as consumed, whatever happens to
        // the packet. The timestamp counts samples, so it rises by 1024 a frame and carries on
        // across calls.
        m_pFrame->pts += 1024;
        psPcm += 1024 * iCh;
        iPcmLeft -= iFrameBytes;
        if (piConsumed != nullptr) {
            *piConsumed += iFrameBytes;
        }
        // The encoder holds back its first frame (its look-ahead): that PCM is taken and shows
        // up in the next call's frame.
        const int iRecv = avcodec_receive_packet(m_pAv, m_pPkt);
        // Not an error: the loop feeds the next frame, and no frame size is recorded for this
        // round.
        if (iRecv == AVERROR(EAGAIN)) {
            continue;
        }
        if (iRecv < 0) {
            break;
        }
        const int iAu = m_pPkt->size;
        // The unit must fit the room left, and with the ADTS header it must stay below 8192, the
        // reach of the 13-bit length field. The largest unit accepted is thus 8182 bytes. The
        // limit applies without ADTS as well.
        if (iAu + iHeader > iOutRoom - iTotal || iAu + AUDIO_ENC_ADTS_HEADER >= 1 << 13) {
            av_packet_unref(m_pPkt);
            break;
        }
        // Placed after a gap of iHeader bytes, because write_adts builds the header in front of
        // the unit and computes the CRC over it there.
        memcpy(pucOut + iTotal + iHeader, m_pPkt->data, static_cast<size_t>(iAu));
        av_packet_unref(m_pPkt);
        // On failure the bytes already written are not added to iTotal, so the caller doesn't see
        // them as output.
        if (bAdts && !write_adts(pucOut + iTotal, m_pstSettings->lObjectType, m_iFreqIndex, iCh, iAu)) {
            break;
        }
        m_alFrameSize[iFrames++] = iAu + iHeader;
        iTotal += iAu + iHeader;
    }
    m_iFrames = iFrames;
    return iTotal > 0 ? iTotal : AUDIO_ENC_ERR_CODEC;
}

}  // namespace

// The range test relies on AUDIO_ENC_G726 being the lowest type and AUDIO_ENC_AAC the highest. The
// encoder returned still needs Init before Encode, and the caller owns it. Null means an unknown
// type or no memory.
Encoder_Audio *pCreateAudioEncoder(int iType)
{
    if (iType < AUDIO_ENC_G726 || iType > AUDIO_ENC_AAC) {
        return nullptr;
    }
    auto *pstSettings = new (std::nothrow) AudioEncSettings{};
    if (pstSettings == nullptr) {
        return nullptr;
    }
    pstSettings->lType = iType;
    Encoder_Audio *pEnc = nullptr;
    if (iType == AUDIO_ENC_AAC) {
        pEnc = new (std::nothrow) Encoder_AAC(pstSettings);
    } else {
        pEnc = new (std::nothrow) Encoder_Speech(pstSettings);
    }
    // No encoder was built to take over the settings, so they are freed here.
    if (pEnc == nullptr) {
        delete pstSettings;
    }
    return pEnc;
}

// Room for one speech frame, used by Encode as its step check. AAC has no entry and gets the
// error, since its bound depends on the channels and comes from frame_bound.
int iAudioEncoderFrameRoom(int iType, int iBitRate)
{
    switch (iType) {
    case AUDIO_ENC_G726: {
        const int iBits = g726_bits_of(iBitRate);
        // 80 code words of n bits are 80 * n / 8 = 10 * n bytes, so 24000 bit/s with 3 bits needs
        // 30.
        return iBits ? iBits * 10 : AUDIO_ENC_ERR_STATE;   // 80 code words of 2..5 bits
    }
    case AUDIO_ENC_AMR: {
        const int iMode = amr_mode_of(iBitRate);
        return iMode >= 0 ? kAmrRoom[iMode] : AUDIO_ENC_ERR_STATE;
    }
    case AUDIO_ENC_ALAW:
    case AUDIO_ENC_ULAW:
        return 80;
    default:
        return AUDIO_ENC_ERR_STATE;
    }
}

// The position in the table is the index written into the ADTS and ADIF headers and the two config
// bytes, so the order is fixed. The match is exact: 44100 gives 4, 44000 gives -1.
int iAudioAacFreqIndex(int iSampleRate)
{
    static const int kRates[12] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    for (int i = 0; i < 12; ++i) {
        if (kRates[i] == iSampleRate) {
            return i;
        }
    }
    return -1;
}

// The counter is shared by all speech encoders in the process, and AAC doesn't look at it. 0 makes
// the next frame fail; any negative value is stored as -1 and turns the failures off.
void vAudioEncoderFailAfter(int iFrames)
{
    g_iFailAfter.store(iFrames < 0 ? -1 : iFrames);
}
