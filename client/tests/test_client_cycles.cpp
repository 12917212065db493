// 1,000 create/destroy cycles of each kind of client (the relay thread and the tunnel's two
// connections included) against a peer that accepts everything: descriptors, threads and heap
// end where they started.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "rtspi_client.h"
#include "scripted_peer.h"

namespace {

int entries(const char *pcDir)
{
    int n = 0;
    if (DIR *d = opendir(pcDir)) {
        while (dirent *e = readdir(d)) {
            n += e->d_name[0] != '.';
        }
        closedir(d);
    }
    return n;
}

// Accepts every connection, answers a tunnel GET with 200 and closes each connection when
// the client does.
class AutoPeer {
public:
    AutoPeer() : m_thread([this] { run(); }) {}
    ~AutoPeer()
    {
        m_bStop = true;
        m_thread.join();
    }
    int port() const { return m_peer.port(); }
    // True while connections wait in the listen backlog, not yet taken by the peer thread.
    bool backlog() const
    {
        pollfd st = {m_iListen, POLLIN, 0};
        return poll(&st, 1, 0) > 0;
    }

private:
    void run()
    {
        std::vector<std::pair<int, std::string>> vConns;
        while (!m_bStop) {
            std::vector<pollfd> v = {{m_iListen, POLLIN, 0}};
            for (auto &c : vConns) {
                v.push_back({c.first, POLLIN, 0});
            }
            if (poll(v.data(), v.size(), 20) <= 0) {
                continue;
            }
            for (size_t i = v.size() - 1; i >= 1; i--) {
                if (v[i].revents == 0) {
                    continue;
                }
                auto &c = vConns[i - 1];
                char ac[4096];
                ssize_t l = recv(c.first, ac, sizeof(ac), 0);
                if (l <= 0) {
                    close(c.first);
                    vConns.erase(vConns.begin() + static_cast<long>(i - 1));
                    continue;
                }
                bool bWasHead = c.second.find("\r\n\r\n") != std::string::npos;
                c.second.append(ac, static_cast<size_t>(l));
                if (!bWasHead && c.second.rfind("GET ", 0) == 0 && c.second.find("\r\n\r\n") != std::string::npos) {
                    client_test::send_all(c.first, "HTTP/1.0 200 OK\r\n\r\n");
                }
                if (c.second.size() > 65536) {
                    c.second.clear();
                    c.second = "x\r\n\r\n";
                }
            }
            if (v[0].revents != 0) {
                int iSock;
                while ((iSock = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
                    vConns.emplace_back(iSock, "");
                }
            }
        }
        for (auto &c : vConns) {
            close(c.first);
        }
    }
    client_test::ScriptedPeer m_peer;
    int m_iListen = listener_of(m_peer);
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    static int listener_of(const client_test::ScriptedPeer &peer)
    {
        fcntl(peer.listen_sock(), F_SETFL, O_NONBLOCK);
        return peer.listen_sock();
    }
};

TEST(Cycles, ThousandPerKindLeaveNothing)
{
    client_test::dispatch_lock();
    AutoPeer peer;
    const int iFds = entries("/proc/self/fd");
    const int iTasks = entries("/proc/self/task");
    for (int iKind : {1, 2, 3}) {
        SCOPED_TRACE("kind " + std::to_string(iKind));
        const std::string strUrl = std::string(iKind == 3 ? "http://" : "rtsp://") + "127.0.0.1/a";
        // One round first: lazily made process state (the relay table, resolver) is not a leak.
        for (int iRound = 0; iRound < 2; iRound++) {
            const size_t ulHeap = mallinfo2().uordblks;
            const int iCycles = iRound == 0 ? 10 : 1000;
            const int64_t llStart = client_test::now_ms();
            for (int i = 0; i < iCycles; i++) {
                rtsp_client *c = iKind == 1 ? rtsp_client_create("127.0.0.1", peer.port())
                                            : rtspi_client_create("127.0.0.1", peer.port(), strUrl.c_str());
                ASSERT_NE(c, nullptr) << i;
                iKind == 1 ? rtsp_client_destroy(c) : rtspi_client_destroy(c);
            }
            if (iRound == 1) {
                std::printf("kind %d: %d cycles in %lld ms\n", iKind, iCycles,
                            static_cast<long long>(client_test::now_ms() - llStart));
                // The peer thread takes the client's connections from its backlog and closes its
                // ends as it sees the client's go, so the counts are read only once the backlog is
                // empty (under qemu-user it lags far behind). There, too, a joined thread stays in
                // /proc/self/task for a moment after its join.
                const int64_t llEnd = client_test::now_ms() + 5000;
                while ((peer.backlog() || entries("/proc/self/fd") != iFds || entries("/proc/self/task") != iTasks) &&
                       client_test::now_ms() < llEnd) {
                    std::this_thread::yield();
                }
                EXPECT_EQ(entries("/proc/self/fd"), iFds);
                EXPECT_EQ(entries("/proc/self/task"), iTasks);
                EXPECT_LT(mallinfo2().uordblks, ulHeap + 64 * 1024);
                EXPECT_EQ(rtspi_client_count(), 0);
            }
        }
    }
}

}  // namespace
