// Test helpers for the audio path: a 1 kHz tone, the share of a signal's energy that the tone
// holds, and reference decoders (libavcodec; opencore for AMR-NB) that turn encoded frames back
// into PCM.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <opencore-amrnb/interf_dec.h>
}

namespace audiotest {

// libavcodec's notices (encoder statistics at close) would fill the test logs.
inline const bool g_bQuietAv = [] {
    av_log_set_level(AV_LOG_ERROR);
    return true;
}();

// iSamples frames of a 1 kHz tone at amplitude 10000, every channel the same.
inline std::vector<int16_t> tone(int iRate, int iChannels, int iFrames, int iFirst = 0)
{
    std::vector<int16_t> v(static_cast<size_t>(iFrames * iChannels));
    for (int i = 0; i < iFrames; ++i) {
        const auto s = static_cast<int16_t>(std::lround(10000.0 * std::sin(2 * M_PI * 1000.0 * (i + iFirst) / iRate)));
        for (int c = 0; c < iChannels; ++c) {
            v[static_cast<size_t>(i * iChannels + c)] = s;
        }
    }
    return v;
}

// Share of the energy of channel 0 of [iFrom, iFrom + iCount) held by a 1 kHz sinusoid (any
// phase). iCount should be a whole number of tone periods.
inline double tone_share(const std::vector<float> &v, int iChannels, int iRate, size_t iFrom, size_t iCount)
{
    double a = 0, b = 0, e = 0;
    for (size_t i = 0; i < iCount; ++i) {
        const double x = v[(iFrom + i) * static_cast<size_t>(iChannels)];
        const double w = 2 * M_PI * 1000.0 * static_cast<double>(i) / iRate;
        a += x * std::cos(w);
        b += x * std::sin(w);
        e += x * x;
    }
    if (e <= 0) {
        return 0;
    }
    return 2.0 * (a * a + b * b) / static_cast<double>(iCount) / e;
}

// Whether a player's log tells of a fault in the stream it played: a discontinuity, timestamps
// out of order, dropped or invalid data. Only what the log says before gst-launch takes its
// pipeline down counts: by then the whole stream is written, and GStreamer 1.22's rtspsrc may
// log an invalid event number of its own as it is freed.
inline bool player_log_tells_a_fault(const std::string &strLog)
{
    static const std::regex kFault("discont|non-monoton|backward|dropping|invalid|corrupt", std::regex::icase);
    const std::string strPlayed = strLog.substr(0, strLog.find("Setting pipeline to NULL"));
    return std::regex_search(strPlayed, kFault);
}

// Reference decoder: feed units, collect interleaved float PCM.
class RefDecoder {
public:
    // sName: a libavcodec decoder ("pcm_mulaw", "pcm_alaw", "g726le", "aac") or "amrnb" (opencore).
    RefDecoder(const std::string &sName, int iRate, int iChannels, int iBitsPerCode = 0)
    {
        if (sName == "amrnb") {
            m_pvAmr = Decoder_Interface_init();
            return;
        }
        const AVCodec *pCodec = avcodec_find_decoder_by_name(sName.c_str());
        if (pCodec == nullptr) {
            return;
        }
        m_pAv = avcodec_alloc_context3(pCodec);
        m_pAv->sample_rate = iRate;
        av_channel_layout_default(&m_pAv->ch_layout, iChannels);
        if (iBitsPerCode) {
            m_pAv->bits_per_coded_sample = iBitsPerCode;
        }
        if (avcodec_open2(m_pAv, pCodec, nullptr) < 0) {
            avcodec_free_context(&m_pAv);
        }
        m_pFrame = av_frame_alloc();
        m_pPkt = av_packet_alloc();
    }
    ~RefDecoder()
    {
        avcodec_free_context(&m_pAv);
        av_frame_free(&m_pFrame);
        av_packet_free(&m_pPkt);
        if (m_pvAmr) {
            Decoder_Interface_exit(m_pvAmr);
        }
    }
    bool ok() const { return m_pAv != nullptr || m_pvAmr != nullptr; }

    // One unit (AMR: one storage frame with its header byte). False when the decoder refuses it.
    bool feed(const uint8_t *p, int iLen)
    {
        if (m_pvAmr) {
            int16_t as[160];
            Decoder_Interface_Decode(m_pvAmr, p, as, 0);
            for (int16_t s : as) {
                m_vPcm.push_back(s / 32768.0f);
            }
            return true;
        }
        if (av_new_packet(m_pPkt, iLen) < 0) {
            return false;
        }
        memcpy(m_pPkt->data, p, static_cast<size_t>(iLen));
        const int iRet = avcodec_send_packet(m_pAv, m_pPkt);
        av_packet_unref(m_pPkt);
        if (iRet < 0) {
            return false;
        }
        while (avcodec_receive_frame(m_pAv, m_pFrame) == 0) {
            collect();
        }
        return true;
    }
    const std::vector<float> &pcm() const { return m_vPcm; }

private:
    void collect()
    {
        const int n = m_pFrame->nb_samples;
        const int iCh = m_pFrame->ch_layout.nb_channels;
        const auto eFmt = static_cast<AVSampleFormat>(m_pFrame->format);
        for (int i = 0; i < n; ++i) {
            for (int c = 0; c < iCh; ++c) {
                float f = 0;
                switch (eFmt) {
                case AV_SAMPLE_FMT_S16: f = reinterpret_cast<const int16_t *>(m_pFrame->data[0])[i * iCh + c] / 32768.0f; break;
                case AV_SAMPLE_FMT_FLTP: f = reinterpret_cast<const float *>(m_pFrame->data[c])[i]; break;
                case AV_SAMPLE_FMT_FLT: f = reinterpret_cast<const float *>(m_pFrame->data[0])[i * iCh + c]; break;
                default: break;
                }
                m_vPcm.push_back(f);
            }
        }
    }

    AVCodecContext *m_pAv = nullptr;
    AVFrame *m_pFrame = nullptr;
    AVPacket *m_pPkt = nullptr;
    void *m_pvAmr = nullptr;
    std::vector<float> m_vPcm;
};

}  // namespace audiotest
