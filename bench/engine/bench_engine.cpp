// RTSP engine benchmark driver: OPTIONS requests per second over 16 loopback connections, and
// whole DESCRIBE/SETUP/PLAY/TEARDOWN cycles per second (a new connection per cycle, 16 clients),
// with p50/p99 latencies, for the engine and for GStreamer's RTSP server (gst_rtsp_reference.py)
// serving the same shared PCMU tone, measured in alternation in one run.
//
// Usage: bench_engine [seconds per measurement, default 3] [rounds, default 3] [clients, default 16]
//
// Threads: the engine's task runs the host callbacks below; one tone thread sends each 20 ms
// packet to every playing session (a shared stream, as the reference serves it); the client
// threads each own their connection and their UDP ports.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <set>
#include <vector>

#include "engine_test_host.h"

using namespace engine_host;

namespace {

// --- the engine's host: a shared tone ------------------------------------------------------------

struct ToneHost {
    // tone_thread holds this for a whole round of sends and lets go of it only while waiting on
    // cv, so a session cannot leave the set in mid-round.
    std::mutex mtx;
    // Notified once, by main after it sets bStop, to end the tone thread's wait before the next
    // packet is due.
    std::condition_variable cv;
    std::set<rtp_session *> playing;   // guarded by mtx
    bool bStop = false;                // guarded by mtx
};

// Shared by the engine's callbacks, the tone thread and main's shutdown.
ToneHost g_host;

int bh_auth(rtsp_workarea *, const char *, int *, rtsp_auth_info *, const char *) { return 0; }
int bh_options(rtsp_workarea *, const char *) { return 0; }

int bh_start(rtsp_workarea *, const char *pcUrl, uint8_t *, int *, char *pcSdp, int iSize)
{
    const char *pcPath = std::strrchr(pcUrl, '/');
    if (pcPath == nullptr || std::strcmp(pcPath, "/tone") != 0) {
        return -1;
    }
    std::snprintf(pcSdp, static_cast<size_t>(iSize),
                  "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=tone\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n"
                  "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=1\r\n");
    return 0;
}

void bh_end(rtsp_workarea *, const char *, uint8_t) {}

// Only creates the RTP session. It gets no packets until bh_send puts it into the playing set.
rtp_session *bh_open(rtsp_workarea *, const char *, rtsp_workarea *, uint8_t, const char *pcLocal, uint16_t,
                     const char *pcDest, uint16_t usPort, int iTtl, uint8_t, int, const char *)
{
    return rtp_session_open_opt(pcLocal, 0, pcDest, usPort, iTtl, 64000, 0, nullptr, &ulaw_codec_tbl, nullptr);
}

// Sends nothing itself: the session joins the set and gets its first packet in the tone thread's
// next round. Inserting a session that is already there changes nothing.
int bh_send(rtsp_workarea *, rtsp_workarea *, rtp_session *pstRtp)
{
    std::lock_guard<std::mutex> lk(g_host.mtx);
    g_host.playing.insert(pstRtp);
    return 0;
}

int bh_close(rtsp_workarea *, rtsp_workarea *, rtp_session *pstRtp)
{
    {
        // The session must leave the set before it is closed, or the tone thread would send
        // through a closed pointer. Once the erase has the lock, no round is under way, and later
        // rounds no longer find the session. Erasing one that never played does nothing.
        std::lock_guard<std::mutex> lk(g_host.mtx);
        g_host.playing.erase(pstRtp);
    }
    rtp_session_close(pstRtp);
    return 0;
}

const rtsp_server_callbacks g_callbacks = {bh_auth, bh_options, bh_start, bh_end, bh_open, bh_send, bh_close};

// Takes the lock once and gives it up only inside wait_until, which is when the callbacks can
// change the set. One packet is built per round and goes to all playing sessions with the same
// timestamp. 160 samples at 8000 Hz last 20 ms, which is the step of the deadline.
void tone_thread()
{
    uint8_t aucPkt[160];
    uint32_t ulSample = 0;
    auto tNext = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lk(g_host.mtx);
    while (!g_host.bStop) {
        tone_packet(aucPkt, ulSample);
        for (rtp_session *pst : g_host.playing) {
            rtp_send(pst, aucPkt, 160, 0, ulSample, nullptr);
        }
        ulSample += 160;
        // Advanced from the previous deadline and not from the current time, so the time spent
        // sending does not add up to drift. After a late round the next deadline is nearer, or
        // already past, and the thread catches up.
        tNext += std::chrono::milliseconds(20);
        // The predicate ends the wait early once bStop is set and ignores spurious wake-ups;
        // otherwise the deadline ends it.
        g_host.cv.wait_until(lk, tNext, [] { return g_host.bStop; });
    }
}

// --- clients -------------------------------------------------------------------------------------

struct Sample {
    std::vector<double> lat;      // per OPTIONS or per whole cycle, milliseconds
    std::vector<double> reqLat;   // cycles: each request of the cycle, milliseconds
    // At most 1 per client and measurement, since both client functions stop at their first error.
    long lErrors = 0;
};

// The zero defaults are what a measurement without samples reports, because percentiles leaves its
// outputs alone for an empty vector.
struct Figures {
    double dRate = 0, dP50 = 0, dP99 = 0;
    double dReqP50 = 0, dReqP99 = 0;
    long lCount = 0, lErrors = 0;
};

// Sorts the caller's vector in place, so its time order is lost. With 200 samples p50 is element
// 100 and p99 element 198; a single sample serves as both.
void percentiles(std::vector<double> &v, double *pdP50, double *pdP99)
{
    std::sort(v.begin(), v.end());
    if (!v.empty()) {
        *pdP50 = v[v.size() / 2];
        *pdP99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    }
}

// Pools the samples of all clients before taking percentiles, as percentiles of separate clients
// cannot be averaged into one. The rate divides by the elapsed time passed in: 48000 samples in
// 3.2 s give 15000 per second.
Figures summarise(std::vector<Sample> &samples, double dSeconds)
{
    std::vector<double> all, req;
    Figures f;
    for (Sample &s : samples) {
        all.insert(all.end(), s.lat.begin(), s.lat.end());
        req.insert(req.end(), s.reqLat.begin(), s.reqLat.end());
        f.lErrors += s.lErrors;
    }
    f.lCount = static_cast<long>(all.size());
    f.dRate = static_cast<double>(all.size()) / dSeconds;
    percentiles(all, &f.dP50, &f.dP99);
    // The OPTIONS clients fill only lat, where a sample is already a single request, so the
    // request columns repeat the same figures.
    if (req.empty()) {
        f.dReqP50 = f.dP50;
        f.dReqP99 = f.dP99;
    } else {
        percentiles(req, &f.dReqP50, &f.dReqP99);
    }
    return f;
}

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Two UDP sockets on consecutive ports (RTP even, RTCP odd) for a client; false when none found.
bool udp_pair(int *piRtp, int *piRtcp, uint16_t *pusPort)
{
    // Several tries are needed because the kernel may hand out an odd port, or the port above an
    // even one may be taken.
    for (int iTry = 0; iTry < 50; iTry++) {
        int iA = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in st{};
        st.sin_family = AF_INET;
        st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t iLen = sizeof(st);
        // Port 0 in the zeroed address lets the kernel choose, and getsockname tells which port it
        // chose. 40001 is given back for being odd; 40002 is kept and 40003 is tried for RTCP.
        if (bind(iA, reinterpret_cast<sockaddr *>(&st), sizeof(st)) != 0 ||
            getsockname(iA, reinterpret_cast<sockaddr *>(&st), &iLen) != 0 || (ntohs(st.sin_port) & 1) != 0) {
            close(iA);
            continue;
        }
        int iB = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        st.sin_port = htons(static_cast<uint16_t>(ntohs(st.sin_port) + 1));
        if (bind(iB, reinterpret_cast<sockaddr *>(&st), sizeof(st)) != 0) {
            close(iA);
            close(iB);
            continue;
        }
        *piRtp = iA;
        *piRtcp = iB;
        *pusPort = static_cast<uint16_t>(ntohs(st.sin_port) - 1);
        return true;
    }
    return false;
}

// extra must be empty or whole header lines that each end in CRLF, because the CRLF added after it
// is the blank line that ends the request.
std::string request(const char *pcMethod, const std::string &url, int iCSeq, const std::string &extra)
{
    return std::string(pcMethod) + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(iCSeq) +
           "\r\nUser-Agent: bench_engine\r\n" + extra + "\r\n";
}

// The SETUP URL of the SDP's first media: its control made absolute against Content-Base.
std::string media_url(const std::string &reply, const std::string &url)
{
    // The search for the control starts at the first media line, since the session part of an SDP
    // may have its own "a=control:*", which would otherwise be found first.
    size_t ulMedia = reply.find("\r\nm=");
    size_t ulCtl = ulMedia == std::string::npos ? ulMedia : reply.find("a=control:", ulMedia);
    if (ulCtl == std::string::npos) {
        return "";
    }
    // Steps over the 10 characters of "a=control:", so that the value runs from here to the end of
    // the line.
    ulCtl += 10;
    std::string ctl = reply.substr(ulCtl, reply.find_first_of("\r\n", ulCtl) - ulCtl);
    if (ctl.compare(0, 7, "rtsp://") == 0) {
        return ctl;
    }
    // A relative control is appended as it stands, so the base has to end in a slash. For .../tone
    // without a Content-Base, "trackID=1" becomes .../tone/trackID=1.
    std::string base = header_of(reply, "Content-Base");
    if (base.empty()) {
        base = url + "/";
    }
    return base + ctl;
}

// One request and its reply; the reply's latency goes to pReqLat when given.
std::string exchange(Reader &rd, const std::string &req, std::vector<double> *pReqLat)
{
    // Taken before the send, so the latency covers writing the request and waiting for the whole
    // reply. It is recorded whatever the reply's status is.
    auto t0 = std::chrono::steady_clock::now();
    send_all(rd.iSock, req);
    std::string m = rd.message(5000);
    if (pReqLat != nullptr) {
        pReqLat->push_back(ms_since(t0));
    }
    return m;
}

// DESCRIBE, SETUP (UDP to usClient), PLAY on the reader's connection; the session id, "" on failure.
std::string play(Reader &rd, const std::string &url, uint16_t usClient, int *piCSeq, std::vector<double> *pReqLat)
{
    // The counter is raised before use and left at the last number sent. Starting from 0, the
    // three requests carry 1, 2 and 3, and cycle_client's TEARDOWN goes on with 4.
    std::string m = exchange(rd, request("DESCRIBE", url, ++*piCSeq, "Accept: application/sdp\r\n"), pReqLat);
    std::string media = media_url(m, url);
    if (status_of(m) != 200 || media.empty()) {
        return "";
    }
    m = exchange(rd,
                 request("SETUP", media, ++*piCSeq,
                         "Transport: RTP/AVP;unicast;client_port=" + std::to_string(usClient) + "-" +
                             std::to_string(usClient + 1) + "\r\n"),
                 pReqLat);
    std::string session = header_of(m, "Session");
    // Cuts parameters such as ";timeout=60" off the id, which later requests must send back bare.
    // Without a semicolon find returns npos and the whole value stays.
    session = session.substr(0, session.find(';'));
    if (status_of(m) != 200 || session.empty()) {
        return "";
    }
    m = exchange(rd, request("PLAY", url, ++*piCSeq, "Session: " + session + "\r\nRange: npt=0-\r\n"), pReqLat);
    return status_of(m) == 200 ? session : "";
}

// Keeps one connection and one outstanding request, so the rate is bounded by the round trip and
// the number of clients. The deadline is tested only between requests, so the last one may end
// after it; measure therefore divides by the real elapsed time.
void options_client(uint16_t usPort, double dSeconds, Sample *pstOut)
{
    int iSock = connect_to(usPort);
    if (iSock < 0) {
        pstOut->lErrors++;
        return;
    }
    Reader rd{iSock};
    std::string url = "rtsp://127.0.0.1:" + std::to_string(usPort) + "/tone";
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::duration<double>(dSeconds);
    for (int iCSeq = 1; std::chrono::steady_clock::now() < tEnd; iCSeq++) {
        auto t0 = std::chrono::steady_clock::now();
        send_all(iSock, request("OPTIONS", url, iCSeq, ""));
        // The client gives up here, since a reply that came late would be taken for the answer to
        // the next request.
        if (status_of(rd.message(5000)) != 200) {
            pstOut->lErrors++;
            break;
        }
        pstOut->lat.push_back(ms_since(t0));
    }
    close(iSock);
}

// Runs full sessions one after another, each on a new TCP connection but all on one UDP port pair,
// so finding ports is not part of the timing. The UDP sockets are never read: they only hold the
// ports that the servers send to.
void cycle_client(uint16_t usPort, double dSeconds, Sample *pstOut)
{
    int iRtp = -1, iRtcp = -1;
    uint16_t usClient = 0;
    if (!udp_pair(&iRtp, &iRtcp, &usClient)) {
        pstOut->lErrors++;
        return;
    }
    std::string url = "rtsp://127.0.0.1:" + std::to_string(usPort) + "/tone";
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::duration<double>(dSeconds);
    while (std::chrono::steady_clock::now() < tEnd) {
        // Taken before the connect, and read again after the close, so a cycle's latency includes
        // setting up and closing the connection.
        auto t0 = std::chrono::steady_clock::now();
        int iSock = connect_to(usPort);
        if (iSock < 0) {
            pstOut->lErrors++;
            break;
        }
        Reader rd{iSock};
        int iCSeq = 0;
        std::string session = play(rd, url, usClient, &iCSeq, &pstOut->reqLat);
        bool bOk = !session.empty();
        if (bOk) {
            std::string m = exchange(rd, request("TEARDOWN", url, ++iCSeq, "Session: " + session + "\r\n"), &pstOut->reqLat);
            bOk = status_of(m) == 200;
        }
        // Closed before the result is looked at, so a failed cycle frees its socket too. Such a
        // cycle adds nothing to lat, but the requests it made stay in reqLat.
        close(iSock);
        if (!bOk) {
            pstOut->lErrors++;
            break;
        }
        pstOut->lat.push_back(ms_since(t0));
    }
    close(iRtp);
    close(iRtcp);
}

Figures measure(void (*pfClient)(uint16_t, double, Sample *), uint16_t usPort, double dSeconds, int iClients)
{
    // One element per thread, sized before any thread starts: the pointers stay valid and the
    // clients need no lock. The samples are read only after the joins.
    std::vector<Sample> samples(static_cast<size_t>(iClients));
    std::vector<std::thread> threads;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < iClients; i++) {
        threads.emplace_back(pfClient, usPort, dSeconds, &samples[static_cast<size_t>(i)]);
    }
    for (std::thread &th : threads) {
        th.join();
    }
    return summarise(samples, ms_since(t0) / 1000.0);
}

// --- the reference server ------------------------------------------------------------------------

pid_t start_reference(uint16_t usPort)
{
    // Both strings are built before the fork. The engine is already running in this process, and a
    // child forked from a threaded process should not allocate before its exec, as another thread
    // may have held the heap lock.
    std::string script = std::string(BENCH_ENGINE_DIR) + "/gst_rtsp_reference.py";
    std::string port = std::to_string(usPort);
    pid_t pid = fork();
    if (pid == 0) {
        // Keeps the server's standard output out of the result table; its error output still
        // shows.
        int iNull = open("/dev/null", O_WRONLY);
        dup2(iNull, STDOUT_FILENO);
        execl("/usr/bin/python3", "python3", script.c_str(), port.c_str(), static_cast<char *>(nullptr));
        // Reached only if the exec fails. _exit skips the exit handlers and stdio buffers that the
        // child has copied from the parent.
        _exit(127);
    }
    return pid;
}

// A complete probe on its own connection, so main can repeat it until the reference server is up.
bool answers_options(uint16_t usPort)
{
    int iSock = connect_to(usPort);
    if (iSock < 0) {
        return false;
    }
    Reader rd{iSock};
    send_all(iSock, request("OPTIONS", "rtsp://127.0.0.1:" + std::to_string(usPort) + "/tone", 1, ""));
    bool bOk = status_of(rd.message(2000)) == 200;
    close(iSock);
    return bOk;
}

void stop_reference(pid_t pid)
{
    // kill with 0 or -1 would signal the whole process group or every process it may reach, and -1
    // is what a failed fork returns.
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    int iStatus = 0;
    // Polls without blocking, so a server that ignores SIGTERM cannot hang the benchmark. Either
    // this waitpid or the one after SIGKILL reaps the child.
    if (!wait_for([&] { return waitpid(pid, &iStatus, WNOHANG) == pid; }, 5000)) {
        kill(pid, SIGKILL);
        waitpid(pid, &iStatus, 0);
    }
}

// Works on a copy, so the caller's order of rounds is kept. An even count gives the upper middle
// value: 1, 2, 3, 4 yields 3. No rounds yield 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    double dSeconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    int iRounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int iClients = argc > 3 ? std::max(1, std::atoi(argv[3])) : 16;
    // A write to a connection that the peer has closed would otherwise end the process by signal
    // instead of returning an error.
    signal(SIGPIPE, SIG_IGN);
    os_cre_disp();
    rtsp_server_init();

    rtsp_server_ports stPorts{};
    int iIndex = -1;
    // A port that was free when looked up can be taken before the server binds it, so a failed
    // start is repeated with a new port.
    for (int iTry = 0; iTry < 5 && iIndex < 0; iTry++) {
        stPorts.usRtspPort = free_port();
        iIndex = rtsp_server_start("127.0.0.1", stPorts, &g_callbacks);
    }
    uint16_t usRef = free_port();
    pid_t pidRef = start_reference(usRef);
    bool bRefUp = wait_for([&] { return answers_options(usRef); }, 15000);
    if (iIndex < 0 || !bRefUp) {
        std::fprintf(stderr, "start failed: engine %d, reference %s\n", iIndex, bRefUp ? "up" : "down");
        stop_reference(pidRef);
        rtsp_server_stop(iIndex);
        return 1;
    }
    // Started only after the early return above: destroying a std::thread that has not been joined
    // terminates the program.
    std::thread thTone(tone_thread);

    struct Target {
        const char *pcName;
        uint16_t usPort;
        // -1 marks a descriptor that was never opened, which the clean-up at the end skips.
        int iRtp = -1, iRtcp = -1, iAnchor = -1;
    } aTargets[2] = {{"engine", stPorts.usRtspPort}, {"gst-rtsp-server", usRef}};
    // One client plays throughout on each server, so that neither prepares its media anew for
    // each cycle when the cycling clients happen to be all gone at once.
    for (Target &t : aTargets) {
        uint16_t usClient = 0;
        int iCSeq = 0;
        if (udp_pair(&t.iRtp, &t.iRtcp, &usClient)) {
            t.iAnchor = connect_to(t.usPort);
            Reader rd{t.iAnchor};
            if (t.iAnchor < 0 || play(rd, "rtsp://127.0.0.1:" + std::to_string(t.usPort) + "/tone", usClient, &iCSeq, nullptr).empty()) {
                std::fprintf(stderr, "%s: the anchor client could not play\n", t.pcName);
            }
        }
    }

    std::ifstream fLoad("/proc/loadavg");
    std::string load;
    std::getline(fLoad, load);
    std::printf("%d clients on loopback, %.1f s per measurement, %d rounds; load average %s\n", iClients, dSeconds,
                iRounds, load.c_str());
    std::printf("(cycle: a new connection, DESCRIBE, SETUP, PLAY, TEARDOWN; req: each request of a cycle)\n");
    std::printf("%-6s %-16s %-8s %12s %9s %9s %9s %9s %7s\n", "round", "server", "test", "rate/s", "p50 ms", "p99 ms",
                "req p50", "req p99", "errors");
    // Indexed by server first (0 engine, 1 reference), then by test (0 OPTIONS, 1 cycle).
    std::vector<double> aRates[2][2], aP50[2][2], aP99[2][2], aReqP50[2][2], aReqP99[2][2];
    const char *apcTest[2] = {"OPTIONS", "cycle"};
    for (int r = 0; r < iRounds; r++) {
        for (int k = 0; k < 2; k++) {
            // The server is the innermost loop, so both run the same test back to back and a slow
            // change in machine load weighs on both alike.
            for (int s = 0; s < 2; s++) {
                Figures f = measure(k == 0 ? options_client : cycle_client, aTargets[s].usPort, dSeconds, iClients);
                std::printf("%-6d %-16s %-8s %12.0f %9.3f %9.3f %9.3f %9.3f %7ld\n", r + 1, aTargets[s].pcName,
                            apcTest[k], f.dRate, f.dP50, f.dP99, f.dReqP50, f.dReqP99, f.lErrors);
                std::fflush(stdout);
                aRates[s][k].push_back(f.dRate);
                aP50[s][k].push_back(f.dP50);
                aP99[s][k].push_back(f.dP99);
                aReqP50[s][k].push_back(f.dReqP50);
                aReqP99[s][k].push_back(f.dReqP99);
            }
        }
    }
    std::printf("\nmedian of %d rounds\n", iRounds);
    std::printf("%-16s %-8s %12s %9s %9s %9s %9s\n", "server", "test", "rate/s", "p50 ms", "p99 ms", "req p50",
                "req p99");
    for (int k = 0; k < 2; k++) {
        for (int s = 0; s < 2; s++) {
            std::printf("%-16s %-8s %12.0f %9.3f %9.3f %9.3f %9.3f\n", aTargets[s].pcName, apcTest[k],
                        median(aRates[s][k]), median(aP50[s][k]), median(aP99[s][k]), median(aReqP50[s][k]),
                        median(aReqP99[s][k]));
        }
        // Above 1 means the engine did more per second: 30000 against 20000 prints 1.50x. A
        // reference rate of 0 prints 0.00x instead of dividing by zero.
        double dRef = median(aRates[1][k]);
        std::printf("%-16s %-8s %11.2fx\n", "engine/reference", apcTest[k], dRef > 0 ? median(aRates[0][k]) / dRef : 0.0);
    }

    for (Target &t : aTargets) {
        for (int i : {t.iAnchor, t.iRtp, t.iRtcp}) {
            if (i >= 0) {
                close(i);
            }
        }
    }
    stop_reference(pidRef);
    rtsp_server_stop(iIndex);
    {
        // Setting the flag under the lock keeps it from falling between the tone thread's test of
        // the predicate and its wait, where the notification would be lost until the next
        // deadline.
        std::lock_guard<std::mutex> lk(g_host.mtx);
        g_host.bStop = true;
    }
    g_host.cv.notify_all();
    thTone.join();
    return 0;
}
