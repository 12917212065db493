// Test helpers: decode with libavcodec, walk annex-B units, find a tone with Goertzel.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace avcheck {

// Gives tests an independent look at encoder output. units splits an Annex B buffer into offsets
// and NAL types without decoding it, while Decoder runs units through libavcodec, keeping the last
// picture's properties and collecting audio samples. Those samples, from pcm(), are what has_tone
// expects: it compares goertzel powers at the wanted frequency and at two others.
struct Unit {
    size_t ulStart;  // offset of the start code
    int iCodeLen;    // 3 or 4
    int iType;
};

// Every start code in the buffer (3- or 4-byte form).
inline std::vector<Unit> units(const uint8_t* p, size_t n)
{
    std::vector<Unit> v;
    // The bound keeps the byte after the start code readable, so a start code ending the buffer is
    // not reported. For 00 00 00 01 67 the match is at i = 1; the zero before it makes the unit
    // start at 0 with length 4, and 0x67 gives type 7.
    for (size_t i = 0; i + 3 < n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            const bool bLong = i > 0 && p[i - 1] == 0;
            v.push_back({bLong ? i - 1 : i, bLong ? 4 : 3, p[i + 3] & 0x1F});
            i += 2;
        }
    }
    return v;
}

// One decoder of the given codec; frames counted and the last picture's key flag kept.
class Decoder {
public:
    explicit Decoder(AVCodecID eId, const std::vector<uint8_t>& vExtra = {}, int iRate = 0, int iChannels = 0, int iBits = 0)
    {
        const AVCodec* pCodec = avcodec_find_decoder(eId);
        m_pCtx = avcodec_alloc_context3(pCodec);
        if (!vExtra.empty()) {
            // Allocated with av_mallocz because avcodec_free_context frees it, and because
            // libavcodec wants zeroed padding behind the data.
            m_pCtx->extradata = static_cast<uint8_t*>(av_mallocz(vExtra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            memcpy(m_pCtx->extradata, vExtra.data(), vExtra.size());
            m_pCtx->extradata_size = static_cast<int>(vExtra.size());
        }
        if (iRate) {
            m_pCtx->sample_rate = iRate;
            av_channel_layout_default(&m_pCtx->ch_layout, iChannels ? iChannels : 1);
        }
        if (iBits) {
            m_pCtx->bits_per_coded_sample = iBits;
        }
        // A failed open is only recorded here, so callers check ok() before feeding.
        m_bOk = avcodec_open2(m_pCtx, pCodec, nullptr) == 0;
        m_pFrame = av_frame_alloc();
        m_pPkt = av_packet_alloc();
    }
    ~Decoder()
    {
        av_packet_free(&m_pPkt);
        av_frame_free(&m_pFrame);
        avcodec_free_context(&m_pCtx);
    }
    bool ok() const { return m_bOk; }
    // Feeds one unit; returns the number of frames that came out, -1 on a decode error.
    int feed(const uint8_t* p, size_t n)
    {
        if (av_new_packet(m_pPkt, static_cast<int>(n)) < 0) {
            return -1;
        }
        memcpy(m_pPkt->data, p, n);
        const int iSend = avcodec_send_packet(m_pCtx, m_pPkt);
        // The decoder holds its own reference to the data after a successful send, so the packet
        // can be emptied and reused at once.
        av_packet_unref(m_pPkt);
        if (iSend < 0) {
            return -1;
        }
        int iOut = 0;
        // Draining until nothing more comes makes room for the next send. No flush packet is sent,
        // so frames a decoder holds back are not counted.
        while (avcodec_receive_frame(m_pCtx, m_pFrame) == 0) {
            ++iOut;
            m_bLastKey = m_pFrame->key_frame != 0;
            m_iWidth = m_pFrame->width;
            m_iHeight = m_pFrame->height;
            // Pixel and sample formats share the format field as plain numbers; nb_samples above 0
            // is what marks the frame as audio.
            if (m_pFrame->nb_samples > 0 && m_pFrame->format == AV_SAMPLE_FMT_FLTP) {
                const float* pf = reinterpret_cast<const float*>(m_pFrame->data[0]);
                for (int i = 0; i < m_pFrame->nb_samples; ++i) {
                    m_vPcm.push_back(pf[i]);
                }
            } else if (m_pFrame->nb_samples > 0 && m_pFrame->format == AV_SAMPLE_FMT_S16) {
                const int16_t* ps = reinterpret_cast<const int16_t*>(m_pFrame->data[0]);
                for (int i = 0; i < m_pFrame->nb_samples; ++i) {
                    // Brings 16-bit samples to the scale of the float ones: 16384 becomes 0.5.
                    m_vPcm.push_back(ps[i] / 32768.0);
                }
            }
            av_frame_unref(m_pFrame);
        }
        return iOut;
    }
    bool last_key() const { return m_bLastKey; }
    int width() const { return m_iWidth; }
    int height() const { return m_iHeight; }
    const std::vector<double>& pcm() const { return m_vPcm; }

private:
    AVCodecContext* m_pCtx = nullptr;
    AVFrame* m_pFrame = nullptr;
    AVPacket* m_pPkt = nullptr;
    bool m_bOk = false;
    bool m_bLastKey = false;
    int m_iWidth = 0, m_iHeight = 0;
    std::vector<double> m_vPcm;
};

// Goertzel power of frequency dHz in the samples.
inline double goertzel(const std::vector<double>& v, double dHz, int iRate)
{
    const double dCoef = 2.0 * std::cos(2.0 * M_PI * dHz / iRate);
    double s1 = 0, s2 = 0;
    for (double x : v) {
        const double s0 = x + dCoef * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Not divided by the sample count, so only powers taken over the same samples compare.
    return s1 * s1 + s2 * s2 - dCoef * s1 * s2;
}

// True when the 1 kHz tone stands out clearly against neighbouring frequencies.
inline bool has_tone(const std::vector<double>& v, int iRate, double dHz = 1000.0)
{
    // Needs a tenth of a second, 800 samples at 8000 Hz, for the frequencies to separate.
    if (v.size() < static_cast<size_t>(iRate / 10)) {
        return false;
    }
    const double dTone = goertzel(v, dHz, iRate);
    // For 1000 Hz the comparison points are 600 and 1700 Hz, neither of them a harmonic; the floor
    // of 1.0 rejects near silence.
    return dTone > 20.0 * goertzel(v, dHz * 0.6, iRate) && dTone > 20.0 * goertzel(v, dHz * 1.7, iRate) && dTone > 1.0;
}

}  // namespace avcheck
