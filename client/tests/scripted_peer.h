// Test peer of the client engine: a loopback TCP listener whose connections the test drives
// by hand (read one message head, send canned bytes, possibly in two pieces), with every
// byte received kept per connection. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base64.h"
#include "os_socket.h"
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
    os_pollfd st{iSock, POLLIN, 0};
    if (os_sock_poll(&st, 1, iMs) <= 0) {
        return true;
    }
    char ac[4096];
    ssize_t l = os_sock_recv(iSock, ac, sizeof(ac), 0);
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
        ssize_t l = os_sock_send(iSock, str.data() + ul, str.size() - ul, 0);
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
    explicit ScriptedPeer(int iFamily = AF_INET, bool bAny = false)
    {
        m_iListen = os_sock_open(iFamily, SOCK_STREAM, 0);
        sockaddr_storage st{};
        socklen_t iLen;
        if (iFamily == AF_INET6) {
            auto *p = reinterpret_cast<sockaddr_in6 *>(&st);
            p->sin6_family = AF_INET6;
            p->sin6_addr.s6_addr[15] = bAny ? 0 : 1;   // :: or ::1
            iLen = sizeof(*p);
        } else {
            auto *p = reinterpret_cast<sockaddr_in *>(&st);
            p->sin_family = AF_INET;
            p->sin_addr.s_addr = htonl(bAny ? INADDR_ANY : INADDR_LOOPBACK);
            iLen = sizeof(*p);
        }
        EXPECT_EQ(os_sock_bind(m_iListen, reinterpret_cast<sockaddr *>(&st), iLen), 0);
        EXPECT_EQ(os_sock_listen(m_iListen, 128), 0);
        EXPECT_EQ(os_sock_name(m_iListen, reinterpret_cast<sockaddr *>(&st), &iLen), 0);
        m_iPort = ntohs(iFamily == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&st)->sin6_port
                                            : reinterpret_cast<sockaddr_in *>(&st)->sin_port);
    }
    ~ScriptedPeer()
    {
        for (auto &c : m_vConn) {
            os_sock_close(c.iSock);
        }
        os_sock_close(m_iListen);
    }
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    int port() const { return m_iPort; }
    int listen_sock() const { return m_iListen; }
    int conns() const { return static_cast<int>(m_vConn.size()); }

    // Accepts the next connection within iMs: its index, -1 on time-out.
    int accept_conn(int iMs = 5000)
    {
        os_pollfd st{m_iListen, POLLIN, 0};
        if (os_sock_poll(&st, 1, iMs) <= 0) {
            return -1;
        }
        int iSock = os_sock_accept(m_iListen, nullptr, nullptr);
        if (iSock < 0) {
            return -1;
        }
        os_sock_set_block(iSock);   // send_all writes whole replies
        os_sock_set_int(iSock, IPPROTO_TCP, TCP_NODELAY, 1);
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
    // Ends connection i (the client sees it closed; the socket stays for closed() and log()).
    void shut(int i) { os_sock_shutdown_send(m_vConn[static_cast<size_t>(i)].iSock); }
    const std::string &log(int i) const { return m_vConn[static_cast<size_t>(i)].strLog; }
    int sock(int i) const { return m_vConn[static_cast<size_t>(i)].iSock; }

private:
    struct Conn {
        int iSock;
        std::string strLog;   // every byte received
        size_t ulUsed;        // bytes handed out by read_message / read_raw
    };
    int m_iListen = -1;
    int m_iPort = 0;
    std::vector<Conn> m_vConn;
};

// A connected loopback TCP pair with Nagle off on both ends (a stand-in for a socket pair that
// every platform has): aiPair[0] blocking, aiPair[1] non-blocking. False when it failed.
inline bool tcp_pair(int aiPair[2])
{
    aiPair[0] = aiPair[1] = -1;
    sockaddr_in st{};
    st.sin_family = AF_INET;
    st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t iLen = sizeof(st);
    int iListen = os_sock_open(AF_INET, SOCK_STREAM, 0);
    bool bOk = iListen >= 0 && os_sock_bind(iListen, reinterpret_cast<sockaddr *>(&st), iLen) == 0 &&
               os_sock_listen(iListen, 1) == 0 && os_sock_name(iListen, reinterpret_cast<sockaddr *>(&st), &iLen) == 0;
    aiPair[0] = bOk ? os_sock_open(AF_INET, SOCK_STREAM, 0) : -1;
    bOk = bOk && aiPair[0] >= 0 && os_sock_connect(aiPair[0], reinterpret_cast<sockaddr *>(&st), iLen) == 0;
    os_pollfd stPfd{iListen, POLLIN, 0};
    bOk = bOk && os_sock_poll(&stPfd, 1, 5000) == 1;
    aiPair[1] = bOk ? os_sock_accept(iListen, nullptr, nullptr) : -1;
    os_sock_close(iListen);
    bOk = bOk && aiPair[1] >= 0 && os_sock_set_int(aiPair[0], IPPROTO_TCP, TCP_NODELAY, 1) == 0 &&
          os_sock_set_int(aiPair[1], IPPROTO_TCP, TCP_NODELAY, 1) == 0;
    if (!bOk) {
        os_sock_close(aiPair[0]);
        os_sock_close(aiPair[1]);
        aiPair[0] = aiPair[1] = -1;
    }
    return bOk;
}

// Makes the dispatch lock once per test program.
inline void dispatch_lock()
{
    static const bool b = os_cre_disp() == 0;
    (void)b;
}

}  // namespace client_test
