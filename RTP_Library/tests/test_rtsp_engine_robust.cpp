// The RTSP server engine under hostile and heavy load on loopback: slow and silent clients do
// not delay others and do not hold up stop; 256 connections, the 257th shed without spinning;
// a process out of descriptors (accept fails with EMFILE) neither spins nor stops serving;
// connect/close cycles leave descriptors and memory at baseline; descriptors above 1023; the
// idle sweep (short injected period); interleaved '$' frame integrity at 8 Mbit/s per client.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "base64.h"
#include "engine_test_host.h"

using namespace engine_host;

namespace {

int fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr) {
        n++;
    }
    if (d != nullptr) {
        closedir(d);
    }
    return n;
}

double engine_cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string options(int i)
{
    return "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(i) + "\r\n\r\n";
}

// DESCRIBE, SETUP over TCP and PLAY on one connection; returns false on any failure.
bool play_tcp(Reader &rd, uint16_t usPort, const char *pcPath)
{
    std::string url = "rtsp://127.0.0.1:" + std::to_string(usPort) + pcPath;
    send_all(rd.iSock, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    if (status_of(rd.message()) != 200) {
        return false;
    }
    send_all(rd.iSock, "SETUP " + url + "/trackID=1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n");
    std::string m = rd.message();
    std::string s = header_of(m, "Session");
    send_all(rd.iSock, "PLAY " + url + "/ RTSP/1.0\r\nCSeq: 3\r\nSession: " + s.substr(0, s.find(';')) + "\r\n\r\n");
    return status_of(rd.message()) == 200;
}

}  // namespace

TEST(EngineRobust, SlowAndSilentClientsDelayNobody)
{
    reset();
    auto pSrv = std::make_unique<Server>();
    ASSERT_GE(pSrv->iIndex, 0);
    // Half a request, half a '$' frame, a few Base64 characters on a paired tunnel.
    int iHalf = connect_to(pSrv->usRtsp);
    send_all(iHalf, "OPTIONS * RTSP/1.0\r\nCSe");
    int iFrame = connect_to(pSrv->usRtsp);
    send_all(iFrame, std::string("$\x01\x00\x40partial", 11));
    int iGet = connect_to(pSrv->usHttp);
    Reader rdGet{iGet};
    send_all(iGet, "GET /tone HTTP/1.0\r\nx-sessioncookie: slow\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n");
    ASSERT_EQ(status_of(rdGet.message()), 200);
    int iPost = connect_to(pSrv->usHttp);
    send_all(iPost, "POST /tone HTTP/1.0\r\nx-sessioncookie: slow\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\nT1BU");
    // A client that plays interleaved media and floods requests without reading anything.
    int iDeaf = socket(AF_INET, SOCK_STREAM, 0);
    int iSmall = 4096;
    setsockopt(iDeaf, SOL_SOCKET, SO_RCVBUF, &iSmall, sizeof(iSmall));
    close(iDeaf);
    iDeaf = connect_to(pSrv->usRtsp);
    setsockopt(iDeaf, SOL_SOCKET, SO_RCVBUF, &iSmall, sizeof(iSmall));
    {
        Reader rdDeaf{iDeaf};
        ASSERT_TRUE(play_tcp(rdDeaf, pSrv->usRtsp, "/fast"));
    }
    std::string flood;
    for (int i = 0; i < 200; i++) {
        flood += "DESCRIBE rtsp://127.0.0.1/tone RTSP/1.0\r\nCSeq: " + std::to_string(i) + "\r\n\r\n";
    }
    int iFlags = fcntl(iDeaf, F_GETFL);
    fcntl(iDeaf, F_SETFL, iFlags | O_NONBLOCK);
    send(iDeaf, flood.data(), flood.size(), MSG_NOSIGNAL);

    std::vector<double> lat;
    std::vector<std::thread> threads;
    std::mutex mtxLat;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            int iSock = connect_to(pSrv->usRtsp);
            Reader rd{iSock};
            for (int i = 0; i < 100; i++) {
                auto t0 = std::chrono::steady_clock::now();
                send_all(iSock, options(i));
                bool bOk = status_of(rd.message(2000)) == 200;
                double d = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                std::lock_guard<std::mutex> lk(mtxLat);
                lat.push_back(bOk ? d : 1e9);
            }
            close(iSock);
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    std::sort(lat.begin(), lat.end());
    double dP99 = lat[lat.size() * 99 / 100];
    EXPECT_LT(dP99, 100.0) << "p99 " << dP99 << " ms";
    auto t0 = std::chrono::steady_clock::now();
    pSrv.reset();
    double dStop = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(dStop, 2.0);
    EXPECT_EQ(host().iCloses.load(), host().iOpens.load());
    for (int i : {iHalf, iFrame, iGet, iPost, iDeaf}) {
        close(i);
    }
}

TEST(EngineRobust, CapacityAndSheddingWithoutSpin)
{
    reset();
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 2048 && rl.rlim_max >= 2048) {
        rl.rlim_cur = 2048;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    Server srv;
    ASSERT_GE(srv.iIndex, 0);
    std::vector<int> socks;
    for (int i = 0; i < 256; i++) {
        int iSock = connect_to(srv.usRtsp);
        ASSERT_GE(iSock, 0);
        socks.push_back(iSock);
        Reader rd{iSock};
        send_all(iSock, options(i));
        ASSERT_EQ(status_of(rd.message()), 200) << "connection " << i;
    }
    int iExtra = connect_to(srv.usRtsp);
    Reader rdExtra{iExtra};
    double dCpu0 = engine_cpu_seconds();
    EXPECT_TRUE(rdExtra.closed(2000)) << "the 257th is closed at once";
    // Give a spinning loop the chance to show, then measure.
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < tEnd) {
        pollfd p{socks[0], POLLIN, 0};
        poll(&p, 1, 100);
    }
    EXPECT_LT(engine_cpu_seconds() - dCpu0, 0.3);
    close(iExtra);
    // All 256 still served.
    for (size_t i = 0; i < socks.size(); i += 51) {
        Reader rd{socks[i]};
        send_all(socks[i], options(1000));
        EXPECT_EQ(status_of(rd.message()), 200);
    }
    for (int i : socks) {
        close(i);
    }
    EXPECT_TRUE(wait_for([] { return host().iEnds.load() == 256; }, 5000));
}

TEST(EngineRobust, ConnectCloseCyclesLeaveNoResidue)
{
    reset();
    Server srv;
    ASSERT_GE(srv.iIndex, 0);
    int iDone = 0;
    auto cycle = [&](int n) {
        for (int i = 0; i < n; i++) {
            // In batches: a client faster than the accept loop would overflow the listen queue
            // and stall in SYN retransmission, which tests the kernel rather than the engine.
            if (i % 32 == 0) {
                ASSERT_TRUE(wait_for([&] { return host().iEnds.load() >= iDone; }, 5000)) << host().iEnds.load();
            }
            iDone++;
            int iSock = connect_to(srv.usRtsp);
            if (i % 4 == 0) {
                send_all(iSock, options(i));
            }
            // Reset rather than FIN: thousands of client TIME_WAITs on one loopback port pair
            // make the kernel re-use a 4-tuple and stall that connect in SYN retransmission.
            linger stLinger{1, 0};
            setsockopt(iSock, SOL_SOCKET, SO_LINGER, &stLinger, sizeof(stLinger));
            close(iSock);
        }
    };
    cycle(500);
    ASSERT_TRUE(wait_for([] { return host().iEnds.load() == 500; }, 5000));
    int iFds = fd_count();
    size_t ulMem = mallinfo2().uordblks;
    cycle(10000);
    EXPECT_TRUE(wait_for([] { return host().iEnds.load() == 10500; }, 10000)) << host().iEnds.load();
    EXPECT_EQ(fd_count(), iFds);
    EXPECT_LT(mallinfo2().uordblks, ulMem + 256 * 1024);
}

namespace {

// User and system CPU seconds a process has used so far, -1 when it cannot be read.
double process_cpu_seconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t ul = s.rfind(')');
    if (ul == std::string::npos) {
        return -1;
    }
    std::istringstream in(s.substr(ul + 2));
    std::string field;
    unsigned long ulUser = 0, ulSys = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {   // field 3 is the state; 14 utime, 15 stime
        if (i == 14) {
            ulUser = std::stoul(field);
        } else if (i == 15) {
            ulSys = std::stoul(field);
        }
    }
    return static_cast<double>(ulUser + ulSys) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Child side of the descriptor test: an engine whose process has only iSpare descriptors left
// below its limit; with bLoseSpare its shedding descriptor is gone as well, as when another
// thread of the host took it while it was free. Reports the RTSP port on iReport (0 on failure)
// and runs until iStop gives end of file. Never returns.
[[noreturn]] void run_engine_short_of_descriptors(int iReport, int iStop, int iSpare, bool bLoseSpare)
{
    int iResult = 1;
    {
        Server srv;
        uint16_t usPort = 0;
        if (srv.iIndex >= 0) {
            if (bLoseSpare) {
                // The task touches the spare only when accept fails, which cannot happen yet.
                os_loc_disp();
                rtsp_server *pstServer = rtsp_server_list[srv.iIndex];
                close(pstServer->iSpareFd);
                pstServer->iSpareFd = -1;
                os_unl_disp();
            }
            std::vector<bool> used(4096, false);
            DIR *d = opendir("/proc/self/fd");
            int iDirFd = d != nullptr ? dirfd(d) : -1;
            while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
                int i = std::atoi(e->d_name);
                if (e->d_name[0] != '.' && i != iDirFd && i < 4096) {
                    used[static_cast<size_t>(i)] = true;
                }
            }
            if (d != nullptr) {
                closedir(d);
            }
            rlim_t ulLimit = 0;
            for (int iFree = 0; ulLimit < used.size() && iFree < iSpare; ulLimit++) {
                iFree += used[ulLimit] ? 0 : 1;
            }
            rlimit rl{};
            getrlimit(RLIMIT_NOFILE, &rl);
            rl.rlim_cur = ulLimit;
            if (setrlimit(RLIMIT_NOFILE, &rl) == 0) {
                usPort = srv.usRtsp;
            }
        }
        bool bOk = write(iReport, &usPort, sizeof(usPort)) == sizeof(usPort) && usPort != 0;
        char c;
        while (bOk && read(iStop, &c, 1) > 0) {
        }
        iResult = bOk ? 0 : 1;
    }
    _exit(iResult);
}

// Sends OPTIONS on a new connection and waits up to iMs: 200 answered, 0 closed without an
// answer, -1 neither (the connection waits in the backlog).
int options_on_new_connection(uint16_t usPort, int *piSock, int iMs = 3000)
{
    *piSock = connect_to(usPort);
    if (*piSock < 0) {
        return -1;
    }
    Reader rd{*piSock};
    send_all(*piSock, options(1));
    std::string m = rd.message(iMs);
    if (status_of(m) == 200) {
        return 200;
    }
    return rd.bClosed ? 0 : -1;
}

struct DescriptorCase {
    const char *pcName;
    bool bLoseSpare;
};

}  // namespace

class EngineOutOfDescriptors : public ::testing::TestWithParam<DescriptorCase> {};

// The engine runs in a child whose descriptor limit leaves room for 3 connections, so the test's
// own descriptors and the other tests stay out of it. With its spare the engine sheds what it
// cannot take; without it the clients wait in the backlog. Either way it must not spin, and it
// serves again once descriptors are free.
TEST_P(EngineOutOfDescriptors, NeitherSpinsNorStopsServing)
{
    const bool bLoseSpare = GetParam().bLoseSpare;
    const int iSpare = 3;
    int aiReport[2], aiStop[2];
    ASSERT_EQ(pipe2(aiReport, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(aiStop, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(aiReport[0]);
        close(aiStop[1]);
        run_engine_short_of_descriptors(aiReport[1], aiStop[0], iSpare, bLoseSpare);
    }
    close(aiReport[1]);
    close(aiStop[0]);
    uint16_t usPort = 0;
    pollfd p{aiReport[0], POLLIN, 0};
    if (poll(&p, 1, 10000) == 1 && read(aiReport[0], &usPort, sizeof(usPort)) != sizeof(usPort)) {
        usPort = 0;
    }
    close(aiReport[0]);
    std::vector<int> held, waiting;
    auto finish = [&] {
        for (int i : held) {
            close(i);
        }
        for (int i : waiting) {
            close(i);
        }
        held.clear();
        waiting.clear();
        close(aiStop[1]);   // the child stops its engine and exits
        int iStatus = -1;
        bool bExited = wait_for([&] { return waitpid(pid, &iStatus, WNOHANG) == pid; }, 10000);
        if (!bExited) {
            kill(pid, SIGKILL);
            waitpid(pid, &iStatus, 0);
        }
        EXPECT_TRUE(bExited && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "child status " << iStatus;
    };
    if (usPort == 0) {
        finish();
        FAIL() << "the child's engine did not start";
    }

    // As many clients as descriptors are served.
    for (int i = 0; i < iSpare; i++) {
        int iSock = -1;
        int iResult = options_on_new_connection(usPort, &iSock);
        EXPECT_EQ(iResult, 200) << "client " << i;
        if (iSock >= 0) {
            held.push_back(iSock);
        }
    }
    if (held.size() != static_cast<size_t>(iSpare)) {
        finish();
        return;
    }
    // One more client every 300 ms while out of descriptors: shed at once with the spare, left
    // waiting without it (two of them, fewer than the descriptors that free up later). A loop that
    // spins on the readable listener would burn the whole wait.
    double dCpu0 = process_cpu_seconds(pid);
    auto tSlot = std::chrono::steady_clock::now();
    for (int k = 0; k < 5; k++) {
        tSlot += std::chrono::milliseconds(300);
        if (!bLoseSpare || k < 2) {
            int iSock = -1;
            int iResult = options_on_new_connection(usPort, &iSock, 250);
            EXPECT_EQ(iResult, bLoseSpare ? -1 : 0) << "client " << k << " while out of descriptors";
            if (iSock >= 0 && bLoseSpare) {
                waiting.push_back(iSock);
            } else if (iSock >= 0) {
                close(iSock);
            }
        }
        for (auto t = std::chrono::steady_clock::now(); t < tSlot; t = std::chrono::steady_clock::now()) {
            pollfd pIdle{held[0], POLLIN, 0};   // the held clients hear nothing meanwhile
            poll(&pIdle, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(tSlot - t).count()) + 1);
        }
    }
    double dCpu = process_cpu_seconds(pid) - dCpu0;
    EXPECT_GE(dCpu0, 0.0);
    EXPECT_LT(dCpu, 0.1) << "the engine spins while out of descriptors";

    // Descriptors free again: the waiting clients are answered, then as many new clients as before
    // are served at the same time.
    for (int i : held) {
        close(i);
    }
    held.clear();
    for (size_t i = 0; i < waiting.size(); i++) {
        Reader rd{waiting[i]};
        EXPECT_EQ(status_of(rd.message(5000)), 200) << "waiting client " << i;
        close(waiting[i]);
    }
    waiting.clear();
    // Without the spare, the first close gave it back: one connection fewer fits, and the one
    // beyond is shed at once again.
    int iFits = bLoseSpare ? iSpare - 1 : iSpare;
    for (int i = 0; i < iFits; i++) {
        int iSock = -1;
        // A close reaches the engine a moment after this side's close returns.
        bool bServed = wait_for(
            [&] {
                if (iSock >= 0) {
                    close(iSock);
                }
                return options_on_new_connection(usPort, &iSock) == 200;
            },
            5000);
        EXPECT_TRUE(bServed) << "client " << i << " after descriptors were freed";
        if (iSock >= 0) {
            held.push_back(iSock);
        }
    }
    int iBeyond = -1;
    EXPECT_EQ(options_on_new_connection(usPort, &iBeyond), 0) << "the client beyond the descriptors is shed";
    if (iBeyond >= 0) {
        close(iBeyond);
    }
    finish();
}

INSTANTIATE_TEST_SUITE_P(, EngineOutOfDescriptors,
                         ::testing::Values(DescriptorCase{"spare", false}, DescriptorCase{"spare_lost", true}),
                         [](const ::testing::TestParamInfo<DescriptorCase> &i) { return std::string(i.param.pcName); });

TEST(EngineRobust, DescriptorsAbove1023)
{
    reset();
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max < 1200) {
        GTEST_SKIP() << "descriptor limit " << rl.rlim_max;
    }
    rlimit rlOld = rl;
    rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, 1500);
    setrlimit(RLIMIT_NOFILE, &rl);
    std::vector<int> fillers;
    while (fillers.empty() || fillers.back() < 1030) {
        int i = dup(0);
        ASSERT_GE(i, 0);
        fillers.push_back(i);
    }
    {
        Server srv;
        ASSERT_GE(srv.iIndex, 0);
        std::vector<int> socks;
        for (int k = 0; k < 3; k++) {
            int iSock = connect_to(srv.usRtsp);
            ASSERT_GT(iSock, 1023);
            Reader rd{iSock};
            ASSERT_TRUE(play_tcp(rd, srv.usRtsp, "/tone"));
            int iFrames = 0;
            rd.message(300, &iFrames);
            EXPECT_GT(iFrames, 5);
            socks.push_back(iSock);
        }
        for (int i : socks) {
            close(i);
        }
        EXPECT_TRUE(wait_for([] { return host().iEnds.load() == 3 && host().iCloses.load() == 3; }));
    }
    for (int i : fillers) {
        close(i);
    }
    setrlimit(RLIMIT_NOFILE, &rlOld);
}

TEST(EngineRobust, IdleSweep)
{
    reset();
    rtsp_server_sweep_period_set(100);
    host().iSessionTimeout = 1;
    {
        Server srv;
        ASSERT_GE(srv.iIndex, 0);
        std::string url = "rtsp://127.0.0.1:" + std::to_string(srv.usRtsp) + "/tone";
        // Idle after a DESCRIBE (time-out 1 s): closed by the sweep.
        int iIdle = connect_to(srv.usRtsp);
        Reader rdIdle{iIdle};
        // Timed from the request: the idle time runs from when the server read it, and on a
        // loaded machine its reply may come long after that.
        auto t0 = std::chrono::steady_clock::now();
        send_all(iIdle, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        ASSERT_EQ(status_of(rdIdle.message()), 200);
        EXPECT_TRUE(rdIdle.closed(3000));
        double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_GT(d, 0.8);
        close(iIdle);
        // A time-out of 0 means no idle time-out at all.
        host().iSessionTimeout = 0;
        int iKeep = connect_to(srv.usRtsp);
        Reader rdKeep{iKeep};
        send_all(iKeep, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        ASSERT_EQ(status_of(rdKeep.message()), 200);
        EXPECT_FALSE(rdKeep.closed(1500));
        send_all(iKeep, options(2));
        EXPECT_EQ(status_of(rdKeep.message()), 200);
        close(iKeep);
        // A tunnel: closing the GET takes the POST and its stream, with one end callback.
        host().iSessionTimeout = 50;
        ASSERT_TRUE(wait_for([] { return host().iEnds.load() == 2; }));
        int iEnds0 = host().iEnds.load();
        std::string turl = "rtsp://127.0.0.1:" + std::to_string(srv.usHttp) + "/tone";
        int iGet = connect_to(srv.usHttp);
        Reader rdGet{iGet};
        send_all(iGet, "GET /tone HTTP/1.1\r\nx-sessioncookie: sw\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n");
        ASSERT_EQ(status_of(rdGet.message()), 200);
        int iPost = connect_to(srv.usHttp);
        auto enc = [](const std::string &s) {
            std::vector<char> v(BASE64_ENC_LEN(s.size()));
            int n = base64_enc(reinterpret_cast<const unsigned char *>(s.data()), static_cast<int>(s.size()), v.data());
            return std::string(v.data(), static_cast<size_t>(n));
        };
        send_all(iPost, "POST /tone HTTP/1.1\r\nx-sessioncookie: sw\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n" +
                            enc("DESCRIBE " + turl + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
        ASSERT_EQ(status_of(rdGet.message()), 200);
        send_all(iPost, enc("SETUP " + turl + "/trackID=1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n"));
        ASSERT_EQ(status_of(rdGet.message()), 200);
        close(iGet);
        EXPECT_TRUE(wait_for([&] { return host().iEnds.load() == iEnds0 + 1 && host().iCloses.load() == host().iOpens.load(); }));
        Reader rdPost{iPost};
        EXPECT_TRUE(rdPost.closed());
        close(iPost);
    }
    rtsp_server_sweep_period_set(0);
}

TEST(EngineRobust, SweepKeepsGstreamerUdpSessionWithReceiverReports)
{
    reset();
    rtsp_server_sweep_period_set(200);
    host().iSessionTimeout = 4;
    {
        Server srv;
        ASSERT_GE(srv.iIndex, 0);
        std::string wav = std::string(QC_BINARY_DIR) + "/engine_sweep_gst.wav";
        // GStreamer's start (its plugins, the RTSP exchange, the jitter buffer's latency) takes
        // a part of the run that grows with the machine's load: 10 s leave it 5 s.
        std::string cmd = "timeout -s INT 10 gst-launch-1.0 -q -e rtspsrc location=rtsp://127.0.0.1:" +
                          std::to_string(srv.usRtsp) +
                          "/tone protocols=udp ! rtppcmudepay ! mulawdec ! audioconvert ! audio/x-raw,format=S16LE ! "
                          "wavenc ! filesink location=" + wav + " 2>/dev/null";
        int iRet = std::system(cmd.c_str());
        (void)iRet;
        FILE *f = std::fopen(wav.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 0, SEEK_END);
        long lBytes = std::ftell(f);
        std::fclose(f);
        std::remove(wav.c_str());
        // More than the 4 s time-out of audio: the session outlived it through its RTCP.
        EXPECT_GT(lBytes / 16000.0, 5.0);
        EXPECT_TRUE(wait_for([] { return host().iEnds.load() == 1 && host().iCloses.load() == 1; }));
    }
    rtsp_server_sweep_period_set(0);
}

TEST(EngineRobust, InterleavedIntegrityAt8Mbit)
{
    reset();
    Server srv;
    ASSERT_GE(srv.iIndex, 0);
    const int kClients = 16;
    std::atomic<int> iBad{0}, iFramesTotal{0}, iReady{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; c++) {
        threads.emplace_back([&, c] {
            bool bTunnel = c % 2 == 1;
            int iSock = -1, iPost = -1;
            std::string url;
            if (!bTunnel) {
                iSock = connect_to(srv.usRtsp);
                Reader rd{iSock};
                if (!play_tcp(rd, srv.usRtsp, "/fast")) {
                    iBad++;
                    close(iSock);
                    return;
                }
            } else {
                url = "rtsp://127.0.0.1:" + std::to_string(srv.usHttp) + "/fast";
                iSock = connect_to(srv.usHttp);
                Reader rd{iSock};
                std::string cookie = "ck" + std::to_string(c);
                send_all(iSock, "GET /fast HTTP/1.0\r\nx-sessioncookie: " + cookie + "\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n");
                rd.message();
                iPost = connect_to(srv.usHttp);
                auto enc = [](const std::string &s) {
                    std::vector<char> v(BASE64_ENC_LEN(s.size()));
                    int n = base64_enc(reinterpret_cast<const unsigned char *>(s.data()), static_cast<int>(s.size()), v.data());
                    return std::string(v.data(), static_cast<size_t>(n));
                };
                send_all(iPost, "POST /fast HTTP/1.0\r\nx-sessioncookie: " + cookie +
                                    "\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n" +
                                    enc("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
                rd.message();
                send_all(iPost, enc("SETUP " + url + "/trackID=1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n"));
                std::string s = header_of(rd.message(), "Session");
                send_all(iPost, enc("PLAY " + url + "/ RTSP/1.0\r\nCSeq: 3\r\nSession: " + s.substr(0, s.find(';')) + "\r\n\r\n"));
                if (status_of(rd.message()) != 200) {
                    iBad++;
                }
            }
            iReady++;
            // Parse every byte for 2 s: only whole '$' frames on channels 0/1, RTP sequence
            // continuous on channel 0.
            std::string buf;
            int iLastSeq = -1;
            auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            char ac[65536];
            while (std::chrono::steady_clock::now() < tEnd) {
                pollfd p{iSock, POLLIN, 0};
                if (poll(&p, 1, 200) <= 0) {
                    continue;
                }
                ssize_t l = recv(iSock, ac, sizeof(ac), 0);
                if (l <= 0) {
                    iBad++;
                    break;
                }
                buf.append(ac, static_cast<size_t>(l));
                size_t ulPos = 0;
                while (buf.size() - ulPos >= 4) {
                    if (buf[ulPos] != '$' || (buf[ulPos + 1] != 0 && buf[ulPos + 1] != 1)) {
                        iBad++;
                        ulPos = buf.size();
                        break;
                    }
                    size_t ulLen = static_cast<uint8_t>(buf[ulPos + 2]) << 8 | static_cast<uint8_t>(buf[ulPos + 3]);
                    if (buf.size() - ulPos < 4 + ulLen) {
                        break;
                    }
                    if (buf[ulPos + 1] == 0) {
                        int iSeq = static_cast<uint8_t>(buf[ulPos + 6]) << 8 | static_cast<uint8_t>(buf[ulPos + 7]);
                        if ((static_cast<uint8_t>(buf[ulPos + 4]) >> 6) != 2 || (iLastSeq >= 0 && iSeq != ((iLastSeq + 1) & 0xFFFF))) {
                            iBad++;
                        }
                        iLastSeq = iSeq;
                        iFramesTotal++;
                    }
                    ulPos += 4 + ulLen;
                }
                buf.erase(0, ulPos);
            }
            close(iSock);
            if (iPost >= 0) {
                close(iPost);
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(iBad.load(), 0);
    // About 1000 packets per second per client; allow for start-up and a loaded machine.
    EXPECT_GT(iFramesTotal.load(), kClients * 1000);
    EXPECT_TRUE(wait_for([] { return host().iCloses.load() == host().iOpens.load(); }, 5000));
}
