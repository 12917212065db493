// Encoding cost per second of audio: each wrapper (the blocks the send loops hand it) against
// the codec library encoding the same PCM alone, in the same run. AAC 48 kHz mono 64 kbit/s
// (libavcodec), AMR-NB 12.2 (opencore), G.726-32 (libavcodec g726le).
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

std::vector<int16_t> tone(int iRate)
{
    std::vector<int16_t> v(static_cast<size_t>(iRate));
    for (int i = 0; i < iRate; ++i) {
        v[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(10000.0 * std::sin(2 * M_PI * 1000.0 * i / iRate)));
    }
    return v;
}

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
    for (auto _ : state) {
        for (int i = 0; i + iBlock <= iRate; i += iBlock) {
            benchmark::DoNotOptimize(p->Encode(v.data() + i, iBlock * 2, vOut.data(), 4096, nullptr));
        }
    }
    delete p;
}

void BM_WrapperAac48k(benchmark::State &s) { wrapper(s, AUDIO_ENC_AAC, 64000, 48000, 1024); }
void BM_WrapperAmr122(benchmark::State &s) { wrapper(s, AUDIO_ENC_AMR, 12200, 8000, 160); }
void BM_WrapperG726To32(benchmark::State &s) { wrapper(s, AUDIO_ENC_G726, 32000, 8000, 160); }

// libavcodec alone: the same frames (AAC takes planar float, so the conversion is the caller's
// either way).
void bare_av(benchmark::State &state, const char *pcName, int iRate, int iBitRate, int iFrame, int iCodeSize)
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
    int64_t llPts = 0;
    for (auto _ : state) {
        for (int i = 0; i + iFrame <= iRate; i += iFrame) {
            av_frame_make_writable(pFrame);
            if (iCodeSize) {
                memcpy(pFrame->data[0], v.data() + i, static_cast<size_t>(iFrame) * 2);
            } else {
                auto *pf = reinterpret_cast<float *>(pFrame->data[0]);
                for (int k = 0; k < iFrame; ++k) {
                    pf[k] = v[static_cast<size_t>(i + k)] * (1.0f / 32768.0f);
                }
            }
            pFrame->pts = llPts;
            llPts += iFrame;
            avcodec_send_frame(pAv, pFrame);
            while (avcodec_receive_packet(pAv, pPkt) == 0) {
                benchmark::DoNotOptimize(pPkt->data[0]);
                av_packet_unref(pPkt);
            }
        }
    }
    av_packet_free(&pPkt);
    av_frame_free(&pFrame);
    avcodec_free_context(&pAv);
}

void BM_BareAac48k(benchmark::State &s) { bare_av(s, "aac", 48000, 64000, 1024, 0); }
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
BENCHMARK(BM_WrapperAmr122)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareAmr122)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrapperG726To32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareG726To32)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
