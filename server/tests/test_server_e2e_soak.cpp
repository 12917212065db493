// A soak of mixed clients against one server: plays with TEARDOWN, interleaved plays dropped
// mid-stream, DESCRIBE-only visits, SETUPs abandoned without TEARDOWN and pipelined PLAY +
// TEARDOWN, over several URLs. Afterwards the server's descriptors and threads are back at
// their baseline, its memory has not grown beyond allocator slack and the status report is
// clean. QC_SOAK_CYCLES sets the number of cycles (100 by default; 1000 for a local run).
#include <dirent.h>

#include <cstdlib>

#include "stream_camera.h"
#include "stream_rtsp_client.h"

using namespace stream_test;

namespace {

struct Usage {
    int iFds = -1;
    int iThreads = -1;
    long lRssKb = -1;
};

Usage usage(pid_t pid)
{
    Usage u;
    DIR *pst = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (pst != nullptr) {
        u.iFds = 0;
        while (dirent *pe = readdir(pst)) {
            u.iFds += pe->d_name[0] != '.' ? 1 : 0;
        }
        closedir(pst);
    }
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            u.iThreads = std::atoi(line.c_str() + 8);
        } else if (line.rfind("VmRSS:", 0) == 0) {
            u.lRssKb = std::atol(line.c_str() + 6);
        }
    }
    return u;
}

const char *const kPaths[] = {"unicast/h264:h264_320.par", "unicast/ulaw:ulaw.par", "unicast/h264:h264_320.par+aac:aac.par",
                              "unicast/mjpeg:mjpeg_320.par"};

std::string udp_transport(int iPort)
{
    return "Transport: RTP/AVP;unicast;client_port=" + std::to_string(iPort) + "-" + std::to_string(iPort + 1) + "\r\n";
}

// One client visit of the given kind; false when the server answered unexpectedly.
bool visit(Camera &cam, int iKind, const std::string &path)
{
    RtspClient c(cam.rtsp_port());
    if (c.call("DESCRIBE", cam.url(path)).iStatus != 200) {
        return false;
    }
    if (iKind == 2) {
        return true;   // DESCRIBE only
    }
    bool bTcp = iKind == 1;
    std::string transport = bTcp ? "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n" : udp_transport(c.udp_pair());
    if (c.call("SETUP", cam.url(path) + "/trackID=" + (path.find("ulaw") != std::string::npos ? "2" : "1"), transport)
            .iStatus != 200) {
        return false;
    }
    switch (iKind) {
    case 0:   // play, then TEARDOWN
        return c.call("PLAY", cam.url(path)).iStatus == 200 && c.udp_wait(2000) > 0 &&
               c.call("TEARDOWN", cam.url(path)).iStatus == 200;
    case 1:   // interleaved play dropped while streaming (once its first packet is in)
        return c.call("PLAY", cam.url(path)).iStatus == 200 && c.pump_frames(2000, 1) > 0;
    case 3:   // abandoned after SETUP
        return true;
    default:  // pipelined PLAY and TEARDOWN
        if (!c.send_text(c.request("PLAY", cam.url(path)) + c.request("TEARDOWN", cam.url(path)))) {
            return false;
        }
        return c.read_reply().iStatus == 200 && c.read_reply().iStatus == 200;
    }
}

TEST(Soak, MixedClientsLeaveNothingBehind)
{
    const char *pcCycles = getenv("QC_SOAK_CYCLES");
    const int iCycles = pcCycles != nullptr && std::atoi(pcCycles) > 0 ? std::atoi(pcCycles) : 100;
    Camera cam;
    ASSERT_TRUE(cam.start()) << cam.output();
    const pid_t pid = cam.pid();
    ASSERT_GT(pid, 0);
    // Warm-up: every kind and URL once, so that lazily made state (library instances, the
    // allocator's arenas) exists before the baseline.
    for (int i = 0; i < 20; i++) {
        ASSERT_TRUE(visit(cam, i % 5, kPaths[i % 4])) << "warm-up " << i;
        cam.drain();
    }
    cam.expect_clean();
    Usage stBase = usage(pid);
    for (int i = 0; i < iCycles; i++) {
        const int iKind = (i * 7) % 5;
        const char *pcPath = kPaths[(i / 5) % 4];
        EXPECT_TRUE(visit(cam, iKind, pcPath)) << "cycle " << i << ", kind " << iKind << ", " << pcPath;
        cam.drain();
    }
    cam.expect_clean(10000);
    Usage stAfter;
    // Connections closed by the clients are reaped by the server's task right after; allow it
    // a moment to settle before comparing.
    EXPECT_TRUE(wait_for(
        [&] {
            stAfter = usage(pid);
            return stAfter.iFds == stBase.iFds && stAfter.iThreads == stBase.iThreads;
        },
        5000))
        << "fds " << stBase.iFds << " -> " << stAfter.iFds << ", threads " << stBase.iThreads << " -> " << stAfter.iThreads;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed memory in quarantine and shadow it, so RSS says nothing here;
    // leaks are reported by the sanitizer when the server exits (stop() then fails).
#elif defined(QC_EMULATOR)
    // Under qemu-user the resident set is the emulator's too, whose cache of translated code
    // grows with every path the server takes; the native build holds the bound.
#else
    EXPECT_LT(stAfter.lRssKb, stBase.lRssKb + 16 * 1024) << "RSS " << stBase.lRssKb << " -> " << stAfter.lRssKb << " kB";
#endif
    std::cout << "soak " << iCycles << " cycles: fds " << stBase.iFds << " -> " << stAfter.iFds << ", threads "
              << stBase.iThreads << " -> " << stAfter.iThreads << ", RSS " << stBase.lRssKb << " -> " << stAfter.lRssKb
              << " kB" << std::endl;
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

}  // namespace
