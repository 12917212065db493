// Audio engines of the codec stand-in (see eng_audio.h). Not thread-safe per engine.
#include "eng_audio.h"

#include "g711.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <spandsp.h>
}

namespace tq7 {
namespace {

// Encodes and decodes speech and audio behind one interface, with libavcodec for AAC,
// opencore-amrnb for AMR, spandsp for G.726 and the G.711 functions for A-law and u-law. An engine
// is opened from AudioSettings, whose codec selects the branch taken in later calls, and must be
// closed by its matching close function. Encoders take one fixed-size PCM frame per call, so the
// caller asks audio_enc_frame_samples first. Decoders take a whole payload, and both append to the
// caller's vector without clearing it.
int g726_bits(uint32_t ulBitrate)
{
    if (ulBitrate >= 2 && ulBitrate <= 5) {
        return static_cast<int>(ulBitrate);
    }
    switch (ulBitrate) {
    case 16000: return 2;
    case 24000: return 3;
    case 32000: return 4;
    case 40000: return 5;
    default: return 0;
    }
}

// AMR-NB mode from bit/s or a mode index.
int amr_mode(uint32_t ulBitrate)
{
    // The position is the mode number: 12200 gives 7, and so does a plain 7. A rate not listed,
    // such as 5000, gives -1, while 0 is read as mode 0.
    static const uint32_t kRates[8] = {4750, 5150, 5900, 6700, 7400, 7950, 10200, 12200};
    if (ulBitrate < 8) {
        return static_cast<int>(ulBitrate);
    }
    for (int i = 0; i < 8; ++i) {
        if (ulBitrate == kRates[i]) {
            return i;
        }
    }
    return -1;
}

// MPEG-4 sampling frequency index.
int aac_freq_index(int iRate)
{
    // The position is the index written into the AAC configuration, so the order must not change:
    // 16000 gives 8.
    static const int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    for (int i = 0; i < 13; ++i) {
        if (kRates[i] == iRate) {
            return i;
        }
    }
    return -1;
}

}  // namespace

// Speech bytes after the one-byte header, by frame type. Type 7 has 31, making 32 with the header;
// type 15 carries no data and is the header alone; -1 marks types that cannot be decoded.
int amr_frame_bytes(int iFrameType)
{
    static const int kBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, -1, -1, -1, -1, -1, -1, 0};
    return iFrameType >= 0 && iFrameType < 16 ? kBytes[iFrameType] : -1;
}

// Only the members for the chosen codec are set and the others stay null; A-law and u-law need
// none. The engine owns all the pointers.
struct AudioEnc {
    AudioSettings stSet;
    AVCodecContext* pAv = nullptr;
    AVFrame* pFrame = nullptr;
    AVPacket* pPkt = nullptr;
    void* pAmr = nullptr;
    int iAmrMode = 7;
    g726_state_t* pG726 = nullptr;
    std::vector<uint8_t> vConfig;
};

// A branch that succeeds returns the engine, and one that fails breaks out to the shared cleanup,
// which copes with a half-built engine.
AudioEnc* audio_enc_open(const AudioSettings& stSet)
{
    auto* p = new AudioEnc;
    p->stSet = stSet;
    switch (stSet.eCodec) {
    case AudioCodec::Aac: {
        if (stSet.iRate != 8000 && stSet.iRate != 16000 && stSet.iRate != 48000) {
            break;
        }
        const AVCodec* pCodec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!pCodec || !(p->pAv = avcodec_alloc_context3(pCodec))) {
            break;
        }
        p->pAv->sample_rate = stSet.iRate;
        // Any channel count other than 2 is encoded as mono.
        av_channel_layout_default(&p->pAv->ch_layout, stSet.iChannels == 2 ? 2 : 1);
        p->pAv->sample_fmt = AV_SAMPLE_FMT_FLTP;
        p->pAv->bit_rate = stSet.ulBitrate ? stSet.ulBitrate : 64000;
        p->pAv->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // AudioSpecificConfig in extradata, raw AUs
        // The frame size is checked because audio_enc_frame_samples promises 1024 to the caller,
        // and the frame buffer below is built for it.
        if (avcodec_open2(p->pAv, pCodec, nullptr) < 0 || p->pAv->frame_size != 1024 || !p->pAv->extradata) {
            break;
        }
        p->vConfig.assign(p->pAv->extradata, p->pAv->extradata + p->pAv->extradata_size);
        p->pFrame = av_frame_alloc();
        p->pPkt = av_packet_alloc();
        if (!p->pFrame || !p->pPkt) {
            break;
        }
        // av_frame_get_buffer works out its allocation from these fields, so they must be set
        // first.
        p->pFrame->nb_samples = 1024;
        p->pFrame->format = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_copy(&p->pFrame->ch_layout, &p->pAv->ch_layout);
        p->pFrame->sample_rate = stSet.iRate;
        if (av_frame_get_buffer(p->pFrame, 0) < 0) {
            break;
        }
        p->pFrame->pts = 0;
        return p;
    }
    case AudioCodec::Amr:
        p->iAmrMode = amr_mode(stSet.ulBitrate);
        if (p->iAmrMode < 0 || stSet.iRate != 8000 || !(p->pAmr = Encoder_Interface_init(0))) {
            break;
        }
        return p;
    case AudioCodec::Alaw:
    case AudioCodec::Ulaw:
        if (stSet.iRate != 8000) {
            break;
        }
        return p;
    case AudioCodec::G726: {
        // The bit rate may be given as such or as bits per sample: 32000 and 4 both yield 4, and
        // the codec is opened at 4 * 8000 = 32000 bit/s.
        const int iBits = g726_bits(stSet.ulBitrate);
        // RFC 3551 packing: the first code word in the least significant bits.
        if (!iBits || stSet.iRate != 8000 || !(p->pG726 = g726_init(nullptr, iBits * 8000, G726_ENCODING_LINEAR, G726_PACKING_RIGHT))) {
            break;
        }
        return p;
    }
    }
    audio_enc_close(p);
    return nullptr;
}

// Members that were never set are null. The libav free functions accept that, and the other two
// are guarded.
void audio_enc_close(AudioEnc* p)
{
    if (!p) {
        return;
    }
    av_packet_free(&p->pPkt);
    av_frame_free(&p->pFrame);
    avcodec_free_context(&p->pAv);
    if (p->pAmr) {
        Encoder_Interface_exit(p->pAmr);
    }
    if (p->pG726) {
        g726_free(p->pG726);
    }
    delete p;
}

// At 8000 Hz, 160 samples last 20 ms, which is one AMR frame, and 80 last 10 ms.
int audio_enc_frame_samples(const AudioEnc* p)
{
    switch (p->stSet.eCodec) {
    case AudioCodec::Aac: return 1024;
    case AudioCodec::Amr: return 160;
    default: return 80;
    }
}

const std::vector<uint8_t>& audio_enc_config(const AudioEnc* p)
{
    // Filled for AAC only. The reference is valid until the encoder is closed.
    return p->vConfig;
}

// psPcm must hold as many samples as audio_enc_frame_samples tells. Returns 1 when data was
// appended, 0 when the encoder has nothing to give yet and -1 on failure.
int audio_enc_encode(AudioEnc* p, const int16_t* psPcm, std::vector<uint8_t>* pvOut)
{
    const int n = audio_enc_frame_samples(p);
    switch (p->stSet.eCodec) {
    case AudioCodec::Aac: {
        // The encoder may still hold the buffer of the previous call. This gives the frame a fresh
        // one in that case, so the samples in use are not overwritten.
        if (av_frame_make_writable(p->pFrame) < 0) {
            return -1;
        }
        const int iCh = p->pAv->ch_layout.nb_channels;
        // The input is mono and is repeated in each channel, one plane per channel.
        for (int c = 0; c < iCh; ++c) {
            float* pf = reinterpret_cast<float*>(p->pFrame->data[c]);
            for (int i = 0; i < n; ++i) {
                // Scales to the encoder's range: 16384 becomes 0.5 and -32768 becomes -1.0.
                pf[i] = static_cast<float>(psPcm[i]) / 32768.0f;
            }
        }
        if (avcodec_send_frame(p->pAv, p->pFrame) < 0) {
            return -1;
        }
        // The timestamp counts samples, so successive frames start at 0, 1024, 2048.
        p->pFrame->pts += n;
        // The encoder's priming delay means the first calls may give nothing yet; an empty
        // access unit is not possible in RTP, so the caller keeps feeding until one comes.
        const int iRet = avcodec_receive_packet(p->pAv, p->pPkt);
        if (iRet == AVERROR(EAGAIN)) {
            return 0;
        }
        if (iRet < 0) {
            return -1;
        }
        pvOut->insert(pvOut->end(), p->pPkt->data, p->pPkt->data + p->pPkt->size);
        av_packet_unref(p->pPkt);
        return 1;
    }
    case AudioCodec::Amr: {
        // The longest frame, mode 7, takes 1 + 31 = 32 bytes.
        uint8_t aucOut[64];
        const int iLen = Encoder_Interface_Encode(p->pAmr, static_cast<Mode>(p->iAmrMode), psPcm, aucOut, 0);
        if (iLen <= 0) {
            return -1;
        }
        pvOut->insert(pvOut->end(), aucOut, aucOut + iLen);
        return 1;
    }
    case AudioCodec::Alaw:
    case AudioCodec::Ulaw:
        for (int i = 0; i < n; ++i) {
            pvOut->push_back(p->stSet.eCodec == AudioCodec::Alaw ? g711_linear_to_alaw(psPcm[i]) : g711_linear_to_ulaw(psPcm[i]));
        }
        return 1;
    case AudioCodec::G726: {
        // 80 samples at 5 bits make 50 bytes, the largest case; at 2 bits they make 20.
        uint8_t aucOut[80];
        const int iLen = g726_encode(p->pG726, aucOut, psPcm, n);
        if (iLen <= 0) {
            return -1;
        }
        pvOut->insert(pvOut->end(), aucOut, aucOut + iLen);
        return 1;
    }
    }
    return -1;
}

struct AudioDec {
    AudioSettings stSet;
    AVCodecContext* pAv = nullptr;
    AVFrame* pFrame = nullptr;
    AVPacket* pPkt = nullptr;
    void* pAmr = nullptr;
    g726_state_t* pG726 = nullptr;
};

// Follows the same return or break pattern as audio_enc_open. Only the AAC branch looks at the
// sampling rate, and it accepts any of the 13 in the table, more than the encoder does.
AudioDec* audio_dec_open(const AudioSettings& stSet)
{
    auto* p = new AudioDec;
    p->stSet = stSet;
    switch (stSet.eCodec) {
    case AudioCodec::Aac: {
        const int iFreq = aac_freq_index(stSet.iRate);
        const AVCodec* pCodec = avcodec_find_decoder(AV_CODEC_ID_AAC);
        if (iFreq < 0 || !pCodec || !(p->pAv = avcodec_alloc_context3(pCodec))) {
            break;
        }
        // AAC-LC AudioSpecificConfig from the rate and channels the open gives.
        const int iCh = stSet.iChannels == 2 ? 2 : 1;
        // Taken from libav's allocator because avcodec_free_context frees it. The zeroed padding
        // is required, as the bit reader may read past the end.
        p->pAv->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!p->pAv->extradata) {
            break;
        }
        // Five bits of object type 2, four of rate index, four of channels. For 16000 Hz mono,
        // index 8 gives 16 | 4 = 0x14 and then 0 | 8 = 0x08.
        p->pAv->extradata[0] = static_cast<uint8_t>(2 << 3 | iFreq >> 1);
        p->pAv->extradata[1] = static_cast<uint8_t>((iFreq & 1) << 7 | iCh << 3);
        p->pAv->extradata_size = 2;
        if (avcodec_open2(p->pAv, pCodec, nullptr) < 0 || !(p->pFrame = av_frame_alloc()) || !(p->pPkt = av_packet_alloc())) {
            break;
        }
        return p;
    }
    case AudioCodec::Amr:
        if (!(p->pAmr = Decoder_Interface_init())) {
            break;
        }
        return p;
    case AudioCodec::Alaw:
    case AudioCodec::Ulaw:
        return p;
    case AudioCodec::G726: {
        const int iBits = g726_bits(stSet.ulBitrate);
        if (!iBits || !(p->pG726 = g726_init(nullptr, iBits * 8000, G726_ENCODING_LINEAR, G726_PACKING_RIGHT))) {
            break;
        }
        return p;
    }
    }
    audio_dec_close(p);
    return nullptr;
}

void audio_dec_close(AudioDec* p)
{
    if (!p) {
        return;
    }
    av_packet_free(&p->pPkt);
    av_frame_free(&p->pFrame);
    avcodec_free_context(&p->pAv);
    if (p->pAmr) {
        Decoder_Interface_exit(p->pAmr);
    }
    if (p->pG726) {
        g726_free(p->pG726);
    }
    delete p;
}

// Returns 0 on success, even if no samples came out, and -1 on failure. Samples appended before a
// failure stay in pvPcm.
int audio_dec_decode(AudioDec* p, const uint8_t* pData, size_t ulLen, std::vector<int16_t>* pvPcm)
{
    switch (p->stSet.eCodec) {
    case AudioCodec::Aac: {
        if (ulLen == 0 || ulLen > 8192 || av_new_packet(p->pPkt, static_cast<int>(ulLen)) < 0) {
            return -1;
        }
        // Copied into a packet of libav's own, which has the padding behind the data that pData
        // need not have.
        memcpy(p->pPkt->data, pData, ulLen);
        const int iSend = avcodec_send_packet(p->pAv, p->pPkt);
        av_packet_unref(p->pPkt);
        if (iSend < 0) {
            return -1;
        }
        // Drained completely, since the decoder may refuse the next packet while frames are
        // waiting.
        while (avcodec_receive_frame(p->pAv, p->pFrame) == 0) {
            const float* pf = reinterpret_cast<const float*>(p->pFrame->data[0]);  // first channel
            for (int i = 0; i < p->pFrame->nb_samples; ++i) {
                float f = pf[i] * 32768.0f;
                // A full-scale 1.0 becomes 32768, one more than int16_t holds, and converting that
                // without the clamp would be undefined.
                f = f > 32767.0f ? 32767.0f : (f < -32768.0f ? -32768.0f : f);
                pvPcm->push_back(static_cast<int16_t>(f));
            }
            av_frame_unref(p->pFrame);
        }
        return 0;
    }
    case AudioCodec::Amr: {
        // Storage frames back to back: header byte (FT in bits 3..6), then the speech bytes.
        size_t i = 0;
        while (i < ulLen) {
            // A header of 0x3C shifted right by 3 is 7, so 31 speech bytes follow.
            const int iBytes = amr_frame_bytes((pData[i] >> 3) & 0x0F);
            // Refuses unknown types and frames that run past the payload before anything is
            // copied. This also caps the copy at 1 + 31 bytes, the size of aucFrame.
            if (iBytes < 0 || i + 1 + static_cast<size_t>(iBytes) > ulLen) {
                return -1;
            }
            uint8_t aucFrame[32] = {};
            memcpy(aucFrame, pData + i, 1 + static_cast<size_t>(iBytes));
            int16_t asPcm[160];
            Decoder_Interface_Decode(p->pAmr, aucFrame, asPcm, 0);
            // Each frame yields 160 samples, even a type 15 frame of one byte, so the timing is
            // kept.
            pvPcm->insert(pvPcm->end(), asPcm, asPcm + 160);
            i += 1 + static_cast<size_t>(iBytes);
        }
        return 0;
    }
    case AudioCodec::Alaw:
    case AudioCodec::Ulaw:
        for (size_t i = 0; i < ulLen; ++i) {
            pvPcm->push_back(p->stSet.eCodec == AudioCodec::Alaw ? g711_alaw_to_linear(pData[i]) : g711_ulaw_to_linear(pData[i]));
        }
        return 0;
    case AudioCodec::G726: {
        // The smallest code is 2 bits, or 4 samples per byte, so 8 per byte is ample. The extra 8
        // keep the buffer non-empty for an empty payload.
        std::vector<int16_t> vOut(ulLen * 8 + 8);
        const int n = g726_decode(p->pG726, vOut.data(), pData, static_cast<int>(ulLen));
        if (n < 0) {
            return -1;
        }
        pvPcm->insert(pvPcm->end(), vOut.begin(), vOut.begin() + n);
        return 0;
    }
    }
    return -1;
}

}  // namespace tq7
