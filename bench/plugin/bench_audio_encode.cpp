// Encoding cost per second of audio: each wrapper (the blocks the send loops hand it) against
// the codec library encoding the same PCM alone, in the same run. AAC 48 kHz mono 64 kbit/s
// (libavcodec), AMR-NB 12.2 (opencore), G.726-32 (libavcodec g726le).
//
// BM_BareAac48kFloat encodes the tone as GStreamer's audiotestsrc makes it in F32 (no 16-bit
// rounding) with the same encoder set-up. libavcodec's AAC coder spends markedly more on the
// 16-bit tone: the rounding error of a 1 kHz tone at 48 kHz repeats every 48 samples, so it is
// a comb of harmonics at every kHz up to the cutoff, some 110 dB down, yet above the
// psychoacoustic model's threshold in quiet, and each band that holds one is searched and coded.
// A microphone's 16-bit PCM (or any real noise floor) gives the coder at least that much work;
// the float tone is the easy case. The kbit/s counters show both paths at the asked rate.
#include <cmath>
#include <cstring>
#include <vector>
#include <benchmark/benchmark.h>

#include "encoder_audio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <opencore-amrnb/interf_enc.h>
}

namespace {

// The tone runs on without a seam: a second of it (a whole number of periods) and one frame more,
// so that a frame starting anywhere in the second is contiguous (see Feed). A tone that jumped
// back to phase 0 every iteration would click once a second, and the click's wide spectrum and
// short windows cost the AAC coder about a tenth more on the 16-bit tone and some 70 % more on
// the float one.
const int kToneTail = 1024;

std::vector<int16_t> tone(int iRate)
{
    std::vector<int16_t> v(static_cast<size_t>(iRate + kToneTail));
    for (int i = 0; i < iRate + kToneTail; ++i) {
        v[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(10000.0 * std::sin(2 * M_PI * 1000.0 * i / iRate)));
    }
    return v;
}

// The same tone as planar float: from the 16-bit samples, or computed in double and rounded to
// float only (GStreamer's F32 tone).
std::vector<float> tone_float(int iRate, bool bFromInt16)
{
    const std::vector<int16_t> v16 = tone(iRate);
    std::vector<float> v(v16.size());
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = bFromInt16 ? v16[i] * (1.0f / 32768.0f)
                          : static_cast<float>(10000.0 / 32768.0 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / iRate));
    }
    return v;
}

// Blocks of one iteration: those that end within its second of audio (the rest go into the
// next), so an iteration is one second on average, and the offset of each into the tone.
class Feed {
public:
    Feed(int iRate, int iBlock) : m_iRate(iRate), m_iBlock(iBlock) {}
    void next_second() { m_llEnd += m_iRate; }
    bool more() const { return m_llPos + m_iBlock <= m_llEnd; }
    int take()
    {
        const int iOffset = static_cast<int>(m_llPos % m_iRate);
        m_llPos += m_iBlock;
        return iOffset;
    }

private:
    int m_iRate, m_iBlock;
    int64_t m_llPos = 0, m_llEnd = 0;
};

// One second of audio through the wrapper per iteration, in the send loops' blocks.
void wrapper(benchmark::State &state, int iType, int iBitRate, int iRate, int iBlock)
{
    av_log_set_level(AV_LOG_ERROR);
    AudioEnParams st{};
    st.lBitRate = iBitRate;
    st.lSampleRate = iRate;
    st.lChannels = 1;
    st.lObjectType = 2;
    Encoder_Audio *p = pCreateAudioEncoder(iType);
    if (p == nullptr || p->Init(&st) != 0) {
        state.SkipWithError("init");
        delete p;
        return;
    }
    const std::vector<int16_t> v = tone(iRate);
    std::vector<uint8_t> vOut(4096);
    int64_t llBytes = 0, llFrames = 0;
    Feed stFeed(iRate, iBlock);
    for (auto _ : state) {
        for (stFeed.next_second(); stFeed.more();) {
            const int iLen = p->Encode(v.data() + stFeed.take(), iBlock * 2, vOut.data(), 4096, nullptr);
            benchmark::DoNotOptimize(iLen);
            if (iType == AUDIO_ENC_AAC && iLen > AUDIO_ENC_ADTS_HEADER) {
                llBytes += iLen - AUDIO_ENC_ADTS_HEADER;   // the access unit the send loop keeps
                ++llFrames;
            }
        }
    }
    if (llFrames > 0) {
        state.counters["kbit/s"] = static_cast<double>(llBytes) * 8 * iRate / (static_cast<double>(llFrames) * iBlock * 1000);
    }
    delete p;
}

void BM_WrapperAac48k(benchmark::State &s) { wrapper(s, AUDIO_ENC_AAC, 64000, 48000, 1024); }
void BM_WrapperAmr122(benchmark::State &s) { wrapper(s, AUDIO_ENC_AMR, 12200, 8000, 160); }
void BM_WrapperG726To32(benchmark::State &s) { wrapper(s, AUDIO_ENC_G726, 32000, 8000, 160); }

// libavcodec alone: the same frames, copied in ready (AAC takes planar float: converted once
// beforehand, so the difference to the wrapper includes its 16-bit to float step).
void bare_av(benchmark::State &state, const char *pcName, int iRate, int iBitRate, int iFrame, int iCodeSize,
             bool bFloatTone = false)
{
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec *pCodec = avcodec_find_encoder_by_name(pcName);
    AVCodecContext *pAv = avcodec_alloc_context3(pCodec);
    pAv->sample_rate = iRate;
    pAv->bit_rate = iBitRate;
    pAv->sample_fmt = iCodeSize ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&pAv->ch_layout, 1);
    if (iCodeSize) {
        av_opt_set_int(pAv->priv_data, "code_size", iCodeSize, 0);
    }
    if (avcodec_open2(pAv, pCodec, nullptr) < 0) {
        state.SkipWithError("open");
        avcodec_free_context(&pAv);
        return;
    }
    if (iCodeSize) {
        pAv->frame_size = iFrame;
    }
    AVFrame *pFrame = av_frame_alloc();
    AVPacket *pPkt = av_packet_alloc();
    pFrame->nb_samples = iFrame;
    pFrame->format = pAv->sample_fmt;
    pFrame->sample_rate = iRate;
    av_channel_layout_copy(&pFrame->ch_layout, &pAv->ch_layout);
    av_frame_get_buffer(pFrame, 0);
    const std::vector<int16_t> v = tone(iRate);
    const std::vector<float> vf = tone_float(iRate, !bFloatTone);
    int64_t llPts = 0, llBytes = 0, llPackets = 0;
    Feed stFeed(iRate, iFrame);
    for (auto _ : state) {
        for (stFeed.next_second(); stFeed.more();) {
            const int i = stFeed.take();
            av_frame_make_writable(pFrame);
            if (iCodeSize) {
                memcpy(pFrame->data[0], v.data() + i, static_cast<size_t>(iFrame) * 2);
            } else {
                memcpy(pFrame->data[0], vf.data() + i, static_cast<size_t>(iFrame) * sizeof(float));
            }
            pFrame->pts = llPts;
            llPts += iFrame;
            avcodec_send_frame(pAv, pFrame);
            while (avcodec_receive_packet(pAv, pPkt) == 0) {
                benchmark::DoNotOptimize(pPkt->data[0]);
                llBytes += pPkt->size;
                ++llPackets;
                av_packet_unref(pPkt);
            }
        }
    }
    if (!iCodeSize && llPackets > 0) {
        state.counters["kbit/s"] = static_cast<double>(llBytes) * 8 * iRate / (static_cast<double>(llPackets) * iFrame * 1000);
    }
    av_packet_free(&pPkt);
    av_frame_free(&pFrame);
    avcodec_free_context(&pAv);
}

void BM_BareAac48k(benchmark::State &s) { bare_av(s, "aac", 48000, 64000, 1024, 0); }
void BM_BareAac48kFloat(benchmark::State &s) { bare_av(s, "aac", 48000, 64000, 1024, 0, true); }
void BM_BareG726To32(benchmark::State &s) { bare_av(s, "g726le", 8000, 32000, 80, 4); }

void BM_BareAmr122(benchmark::State &state)
{
    void *pv = Encoder_Interface_init(0);
    const std::vector<int16_t> v = tone(8000);
    uint8_t auc[64];
    for (auto _ : state) {
        for (int i = 0; i + 160 <= 8000; i += 160) {
            benchmark::DoNotOptimize(Encoder_Interface_Encode(pv, MR122, v.data() + i, auc, 0));
        }
    }
    Encoder_Interface_exit(pv);
}

}  // namespace

BENCHMARK(BM_WrapperAac48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareAac48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareAac48kFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrapperAmr122)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareAmr122)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrapperG726To32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareG726To32)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
