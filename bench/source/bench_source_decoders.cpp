// CPU time (user + system) per decoded 1080p picture, one thread, into a caller's 32-bit RGB
// buffer: the stream source's H.264 and JPEG wrappers, ffmpeg decoding the same stream
// ("-threads 1 ... -pix_fmt bgr0 -sws_flags neighbor -f null -", the child's CPU time), and
// the floor (libavcodec decoding alone plus one sws_scale per picture into the same buffer).
// Every figure is CPU time, reported as the benchmark's (manual) time; "per_frame" divides it
// by the pictures of the clip.
//   bench_source_decoders [--frames=N] [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "decoder_video.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sets both how many pictures ffmpeg is asked to encode and the divisor behind "per_frame". main
// may change it before make_clips runs; after that it must stay fixed, or the figures no longer
// match the clips.
int g_iFrames = 300;
std::string g_strDir;
Bytes g_vH264, g_vJpeg;
// One element is one picture's compressed data, handed over whole in one decode call. Filled by
// make_clips before the benchmarks run and only read by them.
std::vector<Bytes> g_vecH264Units, g_vecJpegUnits;

// RUSAGE_SELF sums all threads of this process; RUSAGE_CHILDREN counts only children that have
// ended and been waited for. The totals are cumulative, so callers take the difference of two
// readings. User 1 s + 200000 us and system 0 s + 300000 us give 1 + 0.5 = 1.5.
double cpu_seconds(int iWho)
{
    rusage st{};
    getrusage(iWho, &st);
    return static_cast<double>(st.ru_utime.tv_sec + st.ru_stime.tv_sec) +
           static_cast<double>(st.ru_utime.tv_usec + st.ru_stime.tv_usec) / 1e6;
}

// A file that cannot be opened gives an empty vector, which the picture count check in make_clips
// then refuses.
Bytes read_file(const std::string &strPath)
{
    std::ifstream f(strPath, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Access units of a libx264 stream written with an AUD in front of each.
std::vector<Bytes> split_aud(const Bytes &v)
{
    std::vector<size_t> vecOff;
    for (size_t i = 0; i + 4 < v.size(); ++i) {
        // The low five bits of the byte after the start code are the NAL unit type, and 9 is the
        // access unit delimiter. Only the four-byte start code is matched.
        if (v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 0 && v[i + 3] == 1 && (v[i + 4] & 0x1F) == 9) {
            vecOff.push_back(i);
        }
    }
    // The end of the data closes the last unit: offsets 0 and 500 in 900 bytes give [0, 500) and
    // [500, 900). Without a delimiter this is the only entry and no unit results.
    vecOff.push_back(v.size());
    std::vector<Bytes> vecUnits;
    for (size_t i = 0; i + 1 < vecOff.size(); ++i) {
        vecUnits.emplace_back(v.begin() + static_cast<long>(vecOff[i]), v.begin() + static_cast<long>(vecOff[i + 1]));
    }
    return vecUnits;
}

// Pictures of an MJPEG stream (each SOI to its EOI; ffmpeg's MJPEG encoder stuffs every 0xFF).
std::vector<Bytes> split_jpeg(const Bytes &v)
{
    std::vector<Bytes> vecUnits;
    size_t ulStart = 0;
    for (size_t i = 0; i + 1 < v.size(); ++i) {
        // FF D9 is the EOI marker and belongs to the picture it ends. Found at i = 98, it gives
        // the unit [0, 100), and the next picture starts at 100. Bytes after the last EOI are left
        // out.
        if (v[i] == 0xFF && v[i + 1] == 0xD9) {
            vecUnits.emplace_back(v.begin() + static_cast<long>(ulStart), v.begin() + static_cast<long>(i + 2));
            ulStart = i + 2;
        }
    }
    return vecUnits;
}

bool make_clips()
{
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char acDir[] = "/tmp/zubench.XXXXXX";
    if (mkdtemp(acDir) == nullptr) {
        return false;
    }
    g_strDir = acDir;
    const std::string strSrc = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
                               std::to_string(g_iFrames);
    // aud=1 writes the delimiters split_aud cuts at. "-bf 0" leaves out B-frames, so pictures need
    // no reordering and each unit can give its picture at once.
    if (std::system((strSrc + " -c:v libx264 -preset veryfast -bf 0 -pix_fmt yuv420p -x264-params aud=1 -f h264 " +
                     g_strDir + "/s.264").c_str()) != 0 ||
        std::system((strSrc + " -c:v mjpeg -q:v 3 -pix_fmt yuvj420p -f mjpeg " + g_strDir + "/s.mjpeg").c_str()) != 0) {
        return false;
    }
    g_vH264 = read_file(g_strDir + "/s.264");
    g_vJpeg = read_file(g_strDir + "/s.mjpeg");
    g_vecH264Units = split_aud(g_vH264);
    g_vecJpegUnits = split_jpeg(g_vJpeg);
    // A wrong split or a short clip would falsify the per-picture division, so both counts must
    // match exactly.
    return static_cast<int>(g_vecH264Units.size()) == g_iFrames && static_cast<int>(g_vecJpegUnits.size()) == g_iFrames;
}

// The rate is pictures times iterations over the total manual time, and kInvert turns it into
// seconds per picture: 300 pictures, 3 iterations and 4.5 s give 900 / 4.5 = 200, reported as
// 0.005.
void set_per_frame(benchmark::State &state)
{
    state.counters["per_frame"] =
        benchmark::Counter(g_iFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Creating, initialising and deleting the decoder lie inside the timed span, as in floor_loop, so
// the two figures cover the same work. A new decoder each iteration carries over no reference
// pictures.
void wrapper(benchmark::State &state, int iCode, const std::vector<Bytes> &vecUnits)
{
    Bytes vOut(1920 * 1080 * 4);
    for (auto _ : state) {
        const double dStart = cpu_seconds(RUSAGE_SELF);
        Decoder_Video *p = pCreateVideoDecoder(iCode);
        VideoDecoderConf stConf{1920, 1080, nullptr, 0, 1, DEC_COLOR_RGB32};
        if (p == nullptr || p->Init(&stConf) != 0) {
            state.SkipWithError("init");
            return;
        }
        for (const Bytes &u : vecUnits) {
            // A result of 0 counts as a failure too: every unit has to deliver its picture in the
            // same call.
            if (p->Decode(u.data(), static_cast<int>(u.size()), vOut.data(), static_cast<int>(vOut.size()), nullptr) <= 0) {
                state.SkipWithError("decode");
            }
        }
        vDeleteVideoDecoder(p);
        state.SetIterationTime(cpu_seconds(RUSAGE_SELF) - dStart);
    }
    set_per_frame(state);
}

void floor_loop(benchmark::State &state, AVCodecID eCodec, const std::vector<Bytes> &vecUnits)
{
    Bytes vOut(1920 * 1080 * 4);
    // libavcodec may read past the end of a packet, so each unit gets zeroed padding. The copies
    // are made before the timed loop and do not count.
    std::vector<Bytes> vecPadded;
    for (const Bytes &u : vecUnits) {
        vecPadded.push_back(u);
        vecPadded.back().resize(u.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    }
    for (auto _ : state) {
        const double dStart = cpu_seconds(RUSAGE_SELF);
        const AVCodec *pstCodec = avcodec_find_decoder(eCodec);
        AVCodecContext *pstCtx = avcodec_alloc_context3(pstCodec);
        pstCtx->thread_count = 1;
        // No flush packet follows the last unit, so the loop depends on pictures coming out
        // without a reordering delay.
        pstCtx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        avcodec_open2(pstCtx, pstCodec, nullptr);
        AVPacket *pstPkt = av_packet_alloc();
        AVFrame *pstFrame = av_frame_alloc();
        SwsContext *pstSws = nullptr;
        for (size_t i = 0; i < vecUnits.size(); ++i) {
            pstPkt->data = vecPadded[i].data();
            // The size without the padding, so the zeros are not decoded as data.
            pstPkt->size = static_cast<int>(vecUnits[i].size());
            avcodec_send_packet(pstCtx, pstPkt);
            while (avcodec_receive_frame(pstCtx, pstFrame) == 0) {
                if (pstSws == nullptr) {   // one converter for the clip (JPEG's full range set once)
                    // YUVJ420P is YUV420P with full-range samples. The plain format goes to the
                    // converter and the range is passed separately below, as bJ.
                    const bool bJ = pstFrame->format == AV_PIX_FMT_YUVJ420P;
                    pstSws = sws_getContext(pstFrame->width, pstFrame->height,
                                            bJ ? AV_PIX_FMT_YUV420P : static_cast<AVPixelFormat>(pstFrame->format), 1920,
                                            1080, AV_PIX_FMT_BGR0, SWS_POINT, nullptr, nullptr, nullptr);
                    const int *piCoef = sws_getCoefficients(SWS_CS_DEFAULT);
                    // Contrast and saturation are 16.16 fixed point, so 1 << 16 is 1.0, and
                    // brightness 0 leaves the picture unchanged.
                    sws_setColorspaceDetails(pstSws, piCoef, bJ, piCoef, 0, 0, 1 << 16, 1 << 16);
                }
                // BGR0 is packed, so only the first plane is used, with rows of 1920 * 4 = 7680
                // bytes.
                uint8_t *apucDst[4] = {vOut.data()};
                int aiStride[4] = {1920 * 4};
                sws_scale(pstSws, pstFrame->data, pstFrame->linesize, 0, pstFrame->height, apucDst, aiStride);
                av_frame_unref(pstFrame);
            }
        }
        sws_freeContext(pstSws);
        av_frame_free(&pstFrame);
        av_packet_free(&pstPkt);
        avcodec_free_context(&pstCtx);
        state.SetIterationTime(cpu_seconds(RUSAGE_SELF) - dStart);
    }
    set_per_frame(state);
}

// The figure also holds the start of the shell and of ffmpeg, and the demuxing. std::system waits
// for the child, so its time is already in RUSAGE_CHILDREN on return.
void ffmpeg_cli(benchmark::State &state, const std::string &strInput)
{
    const std::string strCmd = "ffmpeg -nostdin -v error -threads 1 " + strInput +
                               " -pix_fmt bgr0 -sws_flags neighbor -f null -";
    for (auto _ : state) {
        const double dStart = cpu_seconds(RUSAGE_CHILDREN);
        if (std::system(strCmd.c_str()) != 0) {
            state.SkipWithError("ffmpeg");
            return;
        }
        state.SetIterationTime(cpu_seconds(RUSAGE_CHILDREN) - dStart);
    }
    set_per_frame(state);
}

void BM_H264_Wrapper(benchmark::State &state) { wrapper(state, DEC_CODE_H264, g_vecH264Units); }
void BM_H264_Floor(benchmark::State &state) { floor_loop(state, AV_CODEC_ID_H264, g_vecH264Units); }
// The path is put together when the benchmark runs; at registration g_strDir is still empty.
void BM_H264_Ffmpeg(benchmark::State &state) { ffmpeg_cli(state, "-i " + g_strDir + "/s.264"); }
void BM_Jpeg_Wrapper(benchmark::State &state) { wrapper(state, DEC_CODE_JPEG, g_vecJpegUnits); }
void BM_Jpeg_Floor(benchmark::State &state) { floor_loop(state, AV_CODEC_ID_MJPEG, g_vecJpegUnits); }
void BM_Jpeg_Ffmpeg(benchmark::State &state) { ffmpeg_cli(state, "-f mjpeg -i " + g_strDir + "/s.mjpeg"); }

}   // namespace

BENCHMARK(BM_H264_Ffmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_H264_Wrapper)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_H264_Floor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Jpeg_Ffmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Jpeg_Wrapper)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Jpeg_Floor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char **argv)
{
    // Read before benchmark::Initialize and before the clips are made. Text that is no number
    // becomes 0 and is refused below.
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--frames=", 9) == 0) {
            g_iFrames = atoi(argv[i] + 9);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (g_iFrames < 1 || !make_clips()) {
        fprintf(stderr, "could not make the 1080p clips with ffmpeg\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Only after the runs, since the ffmpeg benchmarks read the clips from this folder.
    std::filesystem::remove_all(g_strDir);
    return 0;
}
