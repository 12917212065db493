// Test peer of the client engine: a loopback TCP listener whose connections the test drives
// by hand (read one message head, send canned bytes, possibly in two pieces), with every
// byte received kept per connection. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base64.h"
#include "wrapper_sys.h"

namespace client_test {

inline int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads what is there within iMs (at least one byte unless the time runs out); false on EOF.
inline bool read_some(int iSock, std::string *pstr, int iMs)
{
    pollfd st{iSock, POLLIN, 0};
    if (poll(&st, 1, iMs) <= 0) {
        return true;
    }
    char ac[4096];
    ssize_t l = recv(iSock, ac, sizeof(ac), 0);
    if (l <= 0) {
        return false;
    }
    pstr->append(ac, static_cast<size_t>(l));
    return true;
}

inline void send_all(int iSock, const std::string &str)
{
    size_t ul = 0;
    while (ul < str.size()) {
        ssize_t l = send(iSock, str.data() + ul, str.size() - ul, MSG_NOSIGNAL);
        if (l <= 0) {
            return;
        }
        ul += static_cast<size_t>(l);
    }
}

inline std::string b64_decode(const std::string &str)
{
    std::vector<unsigned char> v(str.size() + 4);
    int i = base64_dec(str.data(), static_cast<int>(str.size()), v.data(), v.size());
    return i > 0 ? std::string(reinterpret_cast<char *>(v.data()), static_cast<size_t>(i)) : std::string();
}

class ScriptedPeer {
public:
    // bAny: listen on every address of the family (a link-local address, say), not loopback.
    explicit ScriptedPeer(int iFamily = AF_INET, bool bAny = false) : m_iFamily(iFamily)
    {
        m_iListen = socket(iFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage st{};
        socklen_t iLen;
        if (iFamily == AF_INET6) {
            auto *p = reinterpret_cast<sockaddr_in6 *>(&st);
            p->sin6_family = AF_INET6;
            p->sin6_addr = bAny ? in6addr_any : in6addr_loopback;
            iLen = sizeof(*p);
        } else {
            auto *p = reinterpret_cast<sockaddr_in *>(&st);
            p->sin_family = AF_INET;
            p->sin_addr.s_addr = htonl(bAny ? INADDR_ANY : INADDR_LOOPBACK);
            iLen = sizeof(*p);
        }
        EXPECT_EQ(bind(m_iListen, reinterpret_cast<sockaddr *>(&st), iLen), 0);
        EXPECT_EQ(listen(m_iListen, 128), 0);
        EXPECT_EQ(getsockname(m_iListen, reinterpret_cast<sockaddr *>(&st), &iLen), 0);
        m_iPort = ntohs(iFamily == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&st)->sin6_port
                                            : reinterpret_cast<sockaddr_in *>(&st)->sin_port);
    }
    ~ScriptedPeer()
    {
        for (auto &c : m_vConn) {
            close(c.iSock);
        }
        close(m_iListen);
    }
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    int port() const { return m_iPort; }
    int listen_sock() const { return m_iListen; }
    int conns() const { return static_cast<int>(m_vConn.size()); }

    // Accepts the next connection within iMs: its index, -1 on time-out.
    int accept_conn(int iMs = 5000)
    {
        pollfd st{m_iListen, POLLIN, 0};
        if (poll(&st, 1, iMs) <= 0) {
            return -1;
        }
        int iSock = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (iSock < 0) {
            return -1;
        }
        int iOne = 1;
        setsockopt(iSock, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
        m_vConn.push_back({iSock, "", 0});
        return conns() - 1;
    }

    // The next message head (up to and including the empty line) of connection i; "" when none
    // came within iMs. With bBase64 the connection carries Base64 text (the tunnel's POST).
    std::string read_message(int i, int iMs = 5000, bool bBase64 = false)
    {
        Conn &c = m_vConn[static_cast<size_t>(i)];
        const int64_t llEnd = now_ms() + iMs;
        for (;;) {
            std::string strText = bBase64 ? b64_decode(c.strLog.substr(c.ulUsed)) : c.strLog.substr(c.ulUsed);
            size_t ul = strText.find("\r\n\r\n");
            if (ul != std::string::npos) {
                std::string strMsg = strText.substr(0, ul + 4);
                // A Base64 message is whole groups of 4 characters (the sender encodes each one alone).
                c.ulUsed += bBase64 ? BASE64_ENC_LEN(strMsg.size()) - 1 : strMsg.size();
                return strMsg;
            }
            int64_t llLeft = llEnd - now_ms();
            if (llLeft <= 0 || !read_some(c.iSock, &c.strLog, static_cast<int>(llLeft))) {
                return "";
            }
        }
    }
    // Everything connection i sent within iMs beyond what was read so far (at least iMin bytes
    // when they come in time).
    std::string read_raw(int i, size_t ulMin, int iMs = 5000)
    {
        Conn &c = m_vConn[static_cast<size_t>(i)];
        const int64_t llEnd = now_ms() + iMs;
        while (c.strLog.size() - c.ulUsed < ulMin) {
            int64_t llLeft = llEnd - now_ms();
            if (llLeft <= 0 || !read_some(c.iSock, &c.strLog, static_cast<int>(llLeft))) {
                break;
            }
        }
        std::string str = c.strLog.substr(c.ulUsed);
        c.ulUsed = c.strLog.size();
        return str;
    }
    // True when connection i was closed by the client within iMs.
    bool closed(int i, int iMs = 5000)
    {
        Conn &c = m_vConn[static_cast<size_t>(i)];
        const int64_t llEnd = now_ms() + iMs;
        for (;;) {
            int64_t llLeft = llEnd - now_ms();
            if (llLeft <= 0) {
                return false;
            }
            if (!read_some(c.iSock, &c.strLog, static_cast<int>(llLeft))) {
                return true;
            }
        }
    }
    // Sends the bytes, in two pieces cut at ulSplit when it lies inside them.
    void send(int i, const std::string &str, size_t ulSplit = std::string::npos)
    {
        int iSock = m_vConn[static_cast<size_t>(i)].iSock;
        if (ulSplit > 0 && ulSplit < str.size()) {
            send_all(iSock, str.substr(0, ulSplit));
            send_all(iSock, str.substr(ulSplit));
        } else {
            send_all(iSock, str);
        }
    }
    // Ends connection i's sending side (the client sees the connection closed).
    void shut(int i) { shutdown(m_vConn[static_cast<size_t>(i)].iSock, SHUT_WR); }
    const std::string &log(int i) const { return m_vConn[static_cast<size_t>(i)].strLog; }
    int sock(int i) const { return m_vConn[static_cast<size_t>(i)].iSock; }

private:
    struct Conn {
        int iSock;
        std::string strLog;   // every byte received
        size_t ulUsed;        // bytes handed out by read_message / read_raw
    };
    int m_iFamily;
    int m_iListen = -1;
    int m_iPort = 0;
    std::vector<Conn> m_vConn;
};

// Makes the dispatch lock once per test program.
inline void dispatch_lock()
{
    static const bool b = os_cre_disp() == 0;
    (void)b;
}

}  // namespace client_test
