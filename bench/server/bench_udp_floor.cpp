// What the kernel alone charges a fan-out sender on loopback, without any RTP or server code:
// one thread sends, 30 times a second, an access unit of P equal datagrams to each of N
// receivers in another process, first the way GStreamer's multiudpsink does (every datagram to
// every receiver from one socket in sendmmsg calls), then as one UDP GSO datagram per receiver
// from one socket, then the same from one socket per receiver (what our server does: every RTP
// session sends from its own server port). On loopback the receivers' side of the stack runs in
// the sender's context, so it is part of the sender's CPU time: the ratios are the lowest
// per-viewer CPU ratios a server built on GSO can reach against GStreamer on this machine.
// A fourth mode sends the same from one socket per viewer connected to that viewer (no
// address per message, so no route lookup per send), as our server's batches do, each
// datagram whole as the viewers of a shared frame get it; a fifth gathers each segment from
// two pieces, a 14-byte header and the rest, as a referencing batch (a sender on its own, or
// the one that cuts a shared frame) lays them out.
//
// Usage: bench_udp_floor [--pin] [--mode M] [--repeat N] [viewers, default 64]
//                        [seconds per mode, default 10] [packets per AU, default 12]
//                        [viewers' IPv4 address]
// --repeat: each mode is measured N times (the modes taking turns); the CPU is the median.
// --pin: the sender runs on the first of this process's CPUs, the receivers on the others
// (bench_common.h).
// Packets per AU may have a fraction (12.95): the access units then have whole numbers of
// datagrams around it, as many in all as that average gives (a stream's access units differ).
// --mode: only mode M (0..4, in the order above) is measured.
// With an address, nothing is received here: the datagrams go to that address (ports 20000,
// 20002, ...) for a sink to drop (bench_server --sink drop runs it so, in the server's network
// namespace with the viewers' filter in place); the CPU is then the sender's own.
//
// Threads: the main thread sends; a child process receives every socket in one epoll loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

constexpr int kPacket = 1472;   // the fan-out bench's RTP packet size

double cpu_seconds()
{
    rusage st{};
    getrusage(RUSAGE_SELF, &st);
    return static_cast<double>(st.ru_utime.tv_sec + st.ru_stime.tv_sec) +
           static_cast<double>(st.ru_utime.tv_usec + st.ru_stime.tv_usec) / 1e6;
}

struct Receivers {
    std::vector<int> vSock;
    std::vector<sockaddr_in> vAddr;
    pid_t pid = -1;
    ~Receivers()
    {
        for (int i : vSock) {
            close(i);
        }
    }
};

bool open_receivers(int iViewers, Receivers *pst)
{
    for (int i = 0; i < iViewers; i++) {
        int iSock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (iSock < 0) {
            return false;
        }
        pst->vSock.push_back(iSock);
        sockaddr_in st{};
        st.sin_family = AF_INET;
        st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof(st);
        int iBuf = 1 << 20;
        setsockopt(iSock, SOL_SOCKET, SO_RCVBUF, &iBuf, sizeof(iBuf));
        if (bind(iSock, reinterpret_cast<sockaddr *>(&st), sizeof(st)) != 0 ||
            getsockname(iSock, reinterpret_cast<sockaddr *>(&st), &l) != 0) {
            return false;
        }
        pst->vAddr.push_back(st);
    }
    return true;
}

// The child: reads until no datagram came for 300 ms; prints what it got.
// Addresses with nobody behind them (a dropping sink): ports 20000, 20002, ...
bool sink_receivers(int iViewers, const char *pcAddr, Receivers *pst)
{
    sockaddr_in st{};
    st.sin_family = AF_INET;
    if (inet_pton(AF_INET, pcAddr, &st.sin_addr) != 1) {
        return false;
    }
    for (int i = 0; i < iViewers; i++) {
        st.sin_port = htons(static_cast<uint16_t>(20000 + 2 * i));
        pst->vAddr.push_back(st);
    }
    return true;
}

void receive(const Receivers &st, long lExpected)
{
    int iEp = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < st.vSock.size(); i++) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(iEp, EPOLL_CTL_ADD, st.vSock[i], &ev);
    }
    std::vector<epoll_event> vEv(512);
    char ac[2048];
    long lGot = 0;
    for (int iQuiet = 0; iQuiet < 2;) {
        int n = epoll_wait(iEp, vEv.data(), static_cast<int>(vEv.size()), 300);
        iQuiet = n == 0 && lGot > 0 ? iQuiet + 1 : 0;
        for (int k = 0; k < n; k++) {
            while (recv(st.vSock[vEv[k].data.u64], ac, sizeof(ac), 0) > 0) {
                lGot++;
            }
        }
    }
    close(iEp);
    if (lGot != lExpected) {
        fprintf(stderr, "receivers: %ld of %ld datagrams\n", lGot, lExpected);
    }
}

constexpr size_t kHeader = 14;   // RTP header and FU-A indicator and header

// The datagrams of the first f access units when an access unit has dPackets of them on
// average: dPackets * f, rounded down (a hair above, so that 12.1 * 10 is 121).
long packets_before(double dPackets, int f)
{
    return static_cast<long>(std::floor(dPackets * f + 1e-9));
}

// The datagrams of access unit f: whole numbers around the average.
int packets_of(double dPackets, int f)
{
    return static_cast<int>(packets_before(dPackets, f + 1) - packets_before(dPackets, f));
}

// Sends the frames of one mode, dPackets datagrams per access unit on average; the sender's CPU
// seconds, -1 on a failed send.
double send_frames(int iMode, const Receivers &st, double dPackets, int iFrames)
{
    const size_t ulViewers = st.vAddr.size();
    const int iPackets = static_cast<int>(std::ceil(dPackets - 1e-9));   // the most in one access unit
    const bool bPerViewer = iMode >= 2;
    const bool bConnected = iMode >= 3;
    const bool bSplit = iMode == 4;
    std::vector<int> vSock(bPerViewer ? ulViewers : 1);
    for (size_t v = 0; v < vSock.size(); v++) {
        vSock[v] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (bConnected && connect(vSock[v], reinterpret_cast<const sockaddr *>(&st.vAddr[v]), sizeof(sockaddr_in)) != 0) {
            perror("connect");
            for (int i : vSock) {
                close(i);
            }
            return -1;
        }
    }
    const int iSock = vSock[0];
    std::vector<char> vData(static_cast<size_t>(kPacket) * iPackets, 'x');
    // sendmmsg: a message per datagram, datagram by datagram (each to every viewer in turn), so
    // that an access unit's are the first ones.
    std::vector<mmsghdr> vMsg(ulViewers * iPackets);
    std::vector<iovec> vIov(iPackets);
    iovec stWhole{vData.data(), vData.size()};   // one piece over the whole access unit
    std::vector<char> vHeaders(kHeader * iPackets, 'h');
    std::vector<iovec> vSplit(2 * static_cast<size_t>(iPackets));
    for (int p = 0; p < iPackets; p++) {
        vSplit[2 * p] = {vHeaders.data() + kHeader * p, kHeader};
        vSplit[2 * p + 1] = {vData.data() + static_cast<size_t>(p) * kPacket + kHeader, kPacket - kHeader};
        vIov[p] = {vData.data() + static_cast<size_t>(p) * kPacket, static_cast<size_t>(kPacket)};
    }
    std::vector<char> vCtl(ulViewers * CMSG_SPACE(sizeof(uint16_t)));
    const int iMessages = iMode == 0 ? static_cast<int>(ulViewers) * iPackets : static_cast<int>(ulViewers);
    for (int k = 0; k < iMessages; k++) {
        msghdr &h = vMsg[k].msg_hdr;
        h = msghdr{};
        size_t v = iMode == 0 ? k % ulViewers : k;
        if (!bConnected) {
            h.msg_name = const_cast<sockaddr_in *>(&st.vAddr[v]);
            h.msg_namelen = sizeof(sockaddr_in);
        }
        if (iMode == 0) {
            h.msg_iov = &vIov[k / ulViewers];
            h.msg_iovlen = 1;
        } else {
            // Two iovecs per segment, each pair exactly one segment (the headers apart), or one
            // iovec over the whole access unit, which the kernel cuts every kPacket bytes.
            h.msg_iov = bSplit ? vSplit.data() : &stWhole;
            char *pcCtl = &vCtl[v * CMSG_SPACE(sizeof(uint16_t))];
            h.msg_control = pcCtl;
            h.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
            cmsghdr *pstC = CMSG_FIRSTHDR(&h);
            pstC->cmsg_level = SOL_UDP;
            pstC->cmsg_type = UDP_SEGMENT;
            pstC->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            uint16_t usSeg = kPacket;
            memcpy(CMSG_DATA(pstC), &usSeg, sizeof(usSeg));
        }
    }
    timespec stNext{};
    clock_gettime(CLOCK_MONOTONIC, &stNext);
    double dCpu0 = cpu_seconds();
    int iLaid = 0;   // the datagrams the messages are laid out for
    for (int f = 0; f < iFrames; f++) {
        stNext.tv_nsec += 1000000000 / 30;
        if (stNext.tv_nsec >= 1000000000) {
            stNext.tv_nsec -= 1000000000;
            stNext.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &stNext, nullptr);
        const int iThis = packets_of(dPackets, f);
        if (iMode == 0) {
            const int iSend = iThis * static_cast<int>(ulViewers);
            for (int o = 0; o < iSend;) {
                int r = sendmmsg(iSock, vMsg.data() + o, static_cast<unsigned>(iSend - o), 0);
                if (r <= 0) {
                    break;
                }
                o += r;
            }
            continue;
        }
        if (iThis != iLaid) {
            stWhole.iov_len = static_cast<size_t>(kPacket) * iThis;
            for (int k = 0; k < iMessages; k++) {
                vMsg[k].msg_hdr.msg_iovlen = bSplit ? 2 * iThis : 1;
            }
            iLaid = iThis;
        }
        for (int k = 0; k < iMessages; k++) {
            if (sendmsg(vSock[bPerViewer ? k : 0], &vMsg[k].msg_hdr, 0) < 0) {
                perror("sendmsg with UDP_SEGMENT");
                dCpu0 = -1;
                break;
            }
        }
        if (dCpu0 < 0) {
            break;
        }
    }
    double dCpu = dCpu0 < 0 ? -1 : cpu_seconds() - dCpu0;
    for (int i : vSock) {
        close(i);
    }
    return dCpu;
}

}  // namespace

int main(int argc, char **argv)
{
    cpu_set_t stSend, stRecv;
    bool bPin = false;
    int iRepeats = 1;
    int iOnly = -1;
    for (bool bFlag = true; bFlag && argc > 1;) {
        bFlag = false;
        if (strcmp(argv[1], "--pin") == 0) {
            if (!bench_split_cpus(&stSend, &stRecv) || sched_setaffinity(0, sizeof(stSend), &stSend) != 0) {
                fprintf(stderr, "bench_udp_floor: --pin needs at least two CPUs\n");
                return 2;
            }
            bPin = bFlag = true;
            argc--;
            argv++;
            continue;
        }
        int *piValue = strcmp(argv[1], "--repeat") == 0 ? &iRepeats
                       : strcmp(argv[1], "--mode") == 0 ? &iOnly
                                                        : nullptr;
        if (argc > 2 && piValue != nullptr) {
            *piValue = std::atoi(argv[2]);
            bFlag = true;
            argc -= 2;
            argv += 2;
        }
    }
    int iViewers = argc > 1 ? std::atoi(argv[1]) : 64;
    double dSeconds = argc > 2 ? std::atof(argv[2]) : 10;
    const double dPackets = argc > 3 ? std::atof(argv[3]) : 12;
    const char *pcSink = argc > 4 ? argv[4] : nullptr;
    in_addr stSinkAddr{};
    if (pcSink != nullptr && inet_pton(AF_INET, pcSink, &stSinkAddr) != 1) {
        fprintf(stderr, "bench_udp_floor: \"%s\" is not an IPv4 address (options go first)\n", pcSink);
        return 2;
    }
    if (iViewers < 1 || iViewers > 1024 || dSeconds <= 0 || !(dPackets >= 1 && dPackets <= 44) || iRepeats < 1 || iRepeats > 99 ||
        iOnly < -1 || iOnly >= kBenchFloorModes) {
        fprintf(stderr, "usage: bench_udp_floor [--pin] [--mode 0..%d] [--repeat 1..99] [viewers 1..1024] [seconds] "
                        "[packets per AU 1..44, a fraction allowed] [viewers' IPv4 address]\n", kBenchFloorModes - 1);
        return 2;
    }
    int iFrames = static_cast<int>(dSeconds * 30);
    // The modes take turns, so that a slow stretch of the machine falls on all of them alike.
    std::vector<double> avPct[kBenchFloorModes];
    for (int r = 0; r < iRepeats; r++) {
        for (int iMode = 0; iMode < kBenchFloorModes; iMode++) {
            if (iOnly >= 0 && iMode != iOnly) {
                continue;
            }
            Receivers st;
            if (pcSink != nullptr ? !sink_receivers(iViewers, pcSink, &st) : !open_receivers(iViewers, &st)) {
                perror("receivers");
                return 1;
            }
            pid_t pid = pcSink != nullptr ? -1 : fork();
            if (pid == 0) {
                if (bPin) {
                    sched_setaffinity(0, sizeof(stRecv), &stRecv);
                }
                receive(st, packets_before(dPackets, iFrames) * iViewers);
                _exit(0);
            }
            double dCpu = send_frames(iMode, st, dPackets, iFrames);
            int iStatus = 0;
            if (pid > 0) {
                waitpid(pid, &iStatus, 0);
            }
            if (dCpu < 0) {
                return 1;
            }
            avPct[iMode].push_back(dCpu * 100 / dSeconds);
        }
    }
    fputs(bench_floor_report(avPct, iViewers, 30.0 * iViewers * dPackets).c_str(), stdout);
    return 0;
}
