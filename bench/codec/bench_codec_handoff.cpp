// Shared-frame hand-off alone: 64 sessions on one H.264 encoder of the fake back end (frames
// cost nothing), each only getting and releasing. Per frame: from the first session's get
// returning (the fetch is done) to the last session entering its release, p50/p99/max.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "jt_enc.h"
#include "tq7_param.h"

// Builds a throw-away directory tree under /tmp, opens and starts 64 sessions on the same
// parameter file, then runs one thread per session that gets and releases frames in a loop. Each
// thread writes only its own row of two timestamp tables, so the failure count is the one value
// they all write, and it is atomic. After the join the tables are read by column: the span of
// frame f is its latest release stamp minus its earliest get stamp. That reading holds only if the
// f-th get of each session returns the same shared frame.
static double now_us()
{
    timespec ts{};
    // The monotonic clock is one time base for all threads and is not set back by a clock change,
    // so stamps of different threads can be subtracted.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

int main(int argc, char** argv)
{
    const int iSessions = 64;
    const int iFrames = argc > 1 ? atoi(argv[1]) : 2000;
    setenv("TQ7_BACKEND", "fake", 1);
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char acTmpl[] = "/tmp/bench_handoff_XXXXXX";
    if (!mkdtemp(acTmpl)) {
        return 1;
    }
    const std::string sRoot = acTmpl;
    std::filesystem::create_directories(sRoot + "/a/b");
    std::filesystem::create_directories(sRoot + "/conf/codec");
    jt_para_set_program_dir((sRoot + "/a/b/").c_str());
    jt_para_set_set_lock_path((sRoot + "/flock").c_str());
    std::ofstream(sRoot + "/conf/codec/h.par")
        << "codec=h264\nthreadNum=1\nwidth=64\nheight=48\ntargetBitrate=1000\nframeRate=30\nprofileAndLevel=0\nrefreshRate=0\n"
           "option=0\nbufferFrameNum=1\ninitialQp=0\nminQp=0\nmaxQp=0\nintraDeltaQp=0\nmbAdjustedQp=0\nroiControl=0\nroiX1=0\n"
           "roiY1=0\nroiWidth1=0\nroiHeight1=0\nroiDeltaQp1=0\nroiX2=0\nroiY2=0\nroiWidth2=0\nroiHeight2=0\nroiDeltaQp2=0\n"
           "userDataId=0\nuserDataSize=0\nspsPpsHeader=1\nh264PrmControl=0\n";
    if (jt_enc_init() != 0) {
        return 1;
    }
    std::vector<int> vSid(iSessions);
    for (int i = 0; i < iSessions; ++i) {
        uint8_t aucSps[JT_ENC_SPSPPS_MAX], aucPps[JT_ENC_SPSPPS_MAX];
        h264_codec_para st{};
        st.pucSps = aucSps;
        st.pucPps = aucPps;
        vSid[i] = jt_enc_h264_open("h.par", &st);
        if (vSid[i] < 0 || jt_enc_h264_start(vSid[i]) != 0) {
            return 1;
        }
    }
    // Sized in full before the threads start, so no write can move a row that another thread is
    // using.
    std::vector<std::vector<double>> vGot(iSessions, std::vector<double>(iFrames)), vRel(iSessions, std::vector<double>(iFrames));
    std::vector<std::thread> vThreads;
    std::atomic<int> iFailed{0};
    for (int s = 0; s < iSessions; ++s) {
        vThreads.emplace_back([&, s] {
            for (int f = 0; f < iFrames; ++f) {
                uint8_t* p = nullptr;
                uint32_t l = 0, t = 0;
                if (jt_enc_h264_get_frame(vSid[s], &p, &l, &t) != 0) {
                    ++iFailed;
                }
                vGot[s][f] = now_us();
                // Stamped before the release call, so the cost of the release itself stays out of
                // the span.
                vRel[s][f] = now_us();
                if (jt_enc_h264_rel_frame(vSid[s]) != 0) {
                    ++iFailed;
                }
            }
        });
    }
    for (auto& t : vThreads) {
        t.join();
    }
    std::vector<double> vSpan;
    for (int f = 0; f < iFrames; ++f) {
        double dFirst = 1e300, dLast = 0;
        for (int s = 0; s < iSessions; ++s) {
            dFirst = std::min(dFirst, vGot[s][f]);
            dLast = std::max(dLast, vRel[s][f]);
        }
        vSpan.push_back(dLast - dFirst);
    }
    std::sort(vSpan.begin(), vSpan.end());
    // The spans are sorted, so a percentile is an index: with 2000 frames p50 is element 1000 and
    // p99 element 1980.
    printf("hand-off, %d sessions, %d frames: fetch to last release p50 %.1f us, p99 %.1f us, max %.1f us, failures %d\n",
           iSessions, iFrames, vSpan[vSpan.size() / 2], vSpan[vSpan.size() * 99 / 100], vSpan.back(), iFailed.load());
    for (int s = 0; s < iSessions; ++s) {
        jt_enc_h264_close(vSid[s]);
    }
    jt_enc_exit();
    std::filesystem::remove_all(sRoot);
    return iFailed.load() == 0 ? 0 : 1;
}
