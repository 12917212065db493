// test - TCP throughput between two hosts on port 18888 (IPv4). "test r" receives and counts,
// "test s <IPv4 address>" connects (retrying every 100 ms until a receiver listens), sends
// 100 MiB of 0xA5 as fast as the link takes it and prints the bit rate. Exit 0 when the side
// completed, 1 when it failed or the address is no IPv4 address or the first argument an
// unknown option; the usage line (no argument, "s" alone, --help) exits 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint16_t kPort = 18888;
constexpr size_t kBufSize = 262144;       // 256 KiB per write and read
constexpr int kSockBuf = 65536;
constexpr long long kSendTotal = 104857600;   // 100 MiB
constexpr uint8_t kPattern = 0xA5;

void line(const char *pcText)
{
    std::printf("%s\n", pcText);
    std::fflush(stdout);
}

void errno_line(const char *pcFmt, int iErr)
{
    std::printf(pcFmt, iErr, std::strerror(iErr));
    std::fflush(stdout);
}

int64_t now_us()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void sleep_ms(long lMs)
{
    struct timespec ts {lMs / 1000, (lMs % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Owns one descriptor; closes it on every path.
class Fd {
public:
    explicit Fd(int iFd) : m_iFd(iFd) {}
    ~Fd()
    {
        if (m_iFd >= 0) {
            close(m_iFd);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_iFd; }

private:
    int m_iFd;
};

bool set_nonblocking(int iFd)
{
    const int iFlags = fcntl(iFd, F_GETFL, 0);
    if (iFlags < 0) {
        errno_line("[1]error[%d, %s]\n", errno);
        return false;
    }
    if (fcntl(iFd, F_SETFL, iFlags | O_NONBLOCK) < 0) {
        errno_line("[3]error[%d, %s]\n", errno);
        return false;
    }
    return true;
}

void set_int_opt(int iFd, int iOpt, int iValue)
{
    setsockopt(iFd, SOL_SOCKET, iOpt, &iValue, sizeof(iValue));
}

// Waits until the socket takes more bytes. The link is the limit here: retrying the write at
// once would hold a core and halve what loopback carries. Progress lines are flushed only
// when the wait lasts (a stalled receiver), not on every full buffer.
void wait_writable(int iFd)
{
    struct pollfd stPfd {iFd, POLLOUT, 0};
    int iTimeoutMs = 100;
    for (;;) {
        const int iRet = poll(&stPfd, 1, iTimeoutMs);
        if (iRet > 0 || (iRet < 0 && errno != EINTR)) {
            return;
        }
        if (iRet == 0) {
            std::fflush(stdout);
            iTimeoutMs = -1;
        }
    }
}

bool sendData(const struct in_addr &stAddr)
{
    Fd sock(socket(AF_INET, SOCK_STREAM, 0));
    if (sock.get() < 0) {
        line("--- open fail");
        return false;
    }
    if (!set_nonblocking(sock.get())) {
        return false;
    }
    set_int_opt(sock.get(), SO_REUSEADDR, 1);
    set_int_opt(sock.get(), SO_SNDBUF, kSockBuf);

    struct sockaddr_in stPeer {};
    stPeer.sin_family = AF_INET;
    stPeer.sin_port = htons(kPort);
    stPeer.sin_addr = stAddr;
    line("try connect");
    for (;;) {
        const int iRet = connect(sock.get(), reinterpret_cast<struct sockaddr *>(&stPeer), sizeof(stPeer));
        std::printf("connect -->> %d\n", iRet);
        std::fflush(stdout);
        // A non-blocking connect answers EINPROGRESS first; a later call returns 0 once the
        // handshake is done (EISCONN would say the same).
        if (iRet == 0 || errno == EISCONN) {
            break;
        }
        sleep_ms(100);
    }

    std::vector<uint8_t> vBuf(kBufSize, kPattern);
    long long llTotal = 0;
    int64_t llStart = 0;
    bool bOk = true;
    while (llTotal < kSendTotal) {
        const ssize_t n = write(sock.get(), vBuf.data(), vBuf.size());
        if (n > 0) {
            if (llTotal == 0) {
                llStart = now_us();
            }
            llTotal += n;
            std::printf("--- sendSize %dKBytes\n", static_cast<int>(llTotal / 1024));
            // A short write means the send buffer is full: wait for room instead of
            // spending a call on the EAGAIN that the next write would give.
            if (static_cast<size_t>(n) < vBuf.size() && llTotal < kSendTotal) {
                wait_writable(sock.get());
            }
            continue;
        }
        if (n == 0) {
            line("--- write fail");
            bOk = false;
            break;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_writable(sock.get());
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        // The receiver is gone (reset, broken pipe): retrying would spin forever.
        errno_line("w---[%d, %s]\n", errno);
        bOk = false;
        break;
    }
    const int64_t llElapsed = now_us() - llStart;
    std::fflush(stdout);
    if (!bOk) {
        return false;
    }
    const long long llRate = llElapsed > 0 ? static_cast<long long>(llTotal * 8.0 * 1e6 / static_cast<double>(llElapsed))
                                           : llTotal * 8;
    std::printf("------ bitrate ::: %lld bps\n", llRate);
    std::fflush(stdout);
    return true;
}

// Waits for readability in 1 s steps; calls pfIdle after each idle second. false on a poll
// failure.
template <typename F>
bool wait_readable(int iFd, F pfIdle)
{
    for (;;) {
        struct pollfd stPfd {iFd, POLLIN, 0};
        const int iRet = poll(&stPfd, 1, 1000);
        if (iRet > 0) {
            return true;
        }
        if (iRet < 0 && errno != EINTR) {
            return false;
        }
        if (iRet == 0) {
            pfIdle();
        }
    }
}

bool rcvData()
{
    Fd listener(socket(AF_INET, SOCK_STREAM, 0));
    if (listener.get() < 0) {
        line("--- fail");
        return false;
    }
    if (!set_nonblocking(listener.get())) {
        return false;
    }
    set_int_opt(listener.get(), SO_REUSEADDR, 1);
    set_int_opt(listener.get(), SO_RCVBUF, kSockBuf);
    struct sockaddr_in stAny {};
    stAny.sin_family = AF_INET;
    stAny.sin_port = htons(kPort);
    stAny.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listener.get(), reinterpret_cast<struct sockaddr *>(&stAny), sizeof(stAny)) != 0) {
        line("--- bind error");
        return false;
    }
    if (listen(listener.get(), 16) != 0) {
        errno_line("error[%d, %s]\n", errno);
        return false;
    }
    std::vector<uint8_t> vBuf(kBufSize);

    int iConn = -1;
    while (iConn < 0) {
        if (!wait_readable(listener.get(), [] { line("--- wait :: "); })) {
            errno_line("error[%d, %s]\n", errno);
            return false;
        }
        iConn = accept(listener.get(), nullptr, nullptr);
        // A peer that connected and reset before the accept is gone; wait for the next.
        if (iConn < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
            errno_line("error[%d, %s]\n", errno);
            return false;
        }
    }
    Fd conn(iConn);
    line("connected ::");
    if (!set_nonblocking(conn.get())) {
        return false;
    }
    set_int_opt(conn.get(), SO_REUSEADDR, 1);
    set_int_opt(conn.get(), SO_RCVBUF, kSockBuf);

    bool bOk = true;
    int iLastErr = 0;
    for (;;) {
        if (!wait_readable(conn.get(), [] {})) {
            iLastErr = errno;
            bOk = false;
            break;
        }
        const ssize_t n = read(conn.get(), vBuf.data(), vBuf.size());
        if (n > 0) {
            std::printf("--- read size %d\n", static_cast<int>(n));
            continue;
        }
        if (n == 0) {
            break;   // the sender closed
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            continue;
        }
        iLastErr = errno;
        errno_line("---[%d, %s]\n", errno);
        bOk = false;
        break;
    }
    errno_line("error[%d, %s]\n", iLastErr);
    return bOk;
}

void usage()
{
    line("USAGE : test s/r ip");
}

bool is_help(const char *pcArg)
{
    return std::strcmp(pcArg, "--help") == 0 || std::strcmp(pcArg, "-h") == 0 || std::strcmp(pcArg, "help") == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // A receiver that goes away must fail the write with EPIPE, not end the process.
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2 || is_help(argv[1]) || (std::strcmp(argv[1], "s") == 0 && argc < 3)) {
        usage();
        return 0;
    }
    // Any word receives ("r" as a rule), but an option is a typing slip, not a wish to wait for
    // a sender for ever.
    if (argv[1][0] == '-') {
        std::printf("test: unknown option %s\n", argv[1]);
        usage();
        return 1;
    }
    bool bOk = false;
    if (std::strcmp(argv[1], "s") == 0) {
        struct in_addr stAddr {};
        if (inet_pton(AF_INET, argv[2], &stAddr) != 1) {
            std::printf("test: %s is not an IPv4 address (dotted numbers, e.g. 192.168.0.10)\n", argv[2]);
            usage();
            return 1;
        }
        bOk = sendData(stAddr);
    } else {
        bOk = rcvData();
    }
    line("------------- test end");
    return bOk ? 0 : 1;
}
