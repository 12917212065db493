// A minimal RTSP client for the stream tests that need exact control of timing and order:
// requests written whole (or several at once), replies read with deadlines, UDP receive ports
// for unicast media, and the interleaved frames of a TCP session counted. Test-only; one
// thread; every socket closed by the destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace stream_test {

struct Reply {
    int iStatus = -1;          // -1: none within the deadline
    std::string strHead;       // status line and headers
    std::string strBody;
    double dMs = 0;            // from the request's send to the reply's end
    std::string header(const std::string &name) const
    {
        size_t p = strHead.find("\r\n" + name + ": ");
        if (p == std::string::npos) {
            return "";
        }
        p += name.size() + 4;
        return strHead.substr(p, strHead.find("\r\n", p) - p);
    }
};

class RtspClient {
public:
    // ulAddr: the server's IPv4 address in host order (a namespace's address for benches).
    // pcFrom: the loopback address to connect from (any of 127.0.0.0/8), so that a test can
    // play several peers; NULL lets the system choose.
    explicit RtspClient(int iPort, int iRcvBuf = 0, uint32_t ulAddr = INADDR_LOOPBACK, const char *pcFrom = nullptr)
    {
        m_iSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (iRcvBuf > 0) {
            setsockopt(m_iSock, SOL_SOCKET, SO_RCVBUF, &iRcvBuf, sizeof(iRcvBuf));
        }
        if (pcFrom != nullptr) {
            sockaddr_in stFrom{};
            stFrom.sin_family = AF_INET;
            inet_pton(AF_INET, pcFrom, &stFrom.sin_addr);
            bind(m_iSock, reinterpret_cast<sockaddr *>(&stFrom), sizeof(stFrom));
        }
        sockaddr_in st{};
        st.sin_family = AF_INET;
        st.sin_port = htons(static_cast<uint16_t>(iPort));
        st.sin_addr.s_addr = htonl(ulAddr);
        m_bConnected = connect(m_iSock, reinterpret_cast<sockaddr *>(&st), sizeof(st)) == 0;
    }
    ~RtspClient()
    {
        close_now();
        for (int i : m_vUdp) {
            close(i);
        }
    }
    RtspClient(const RtspClient &) = delete;
    RtspClient &operator=(const RtspClient &) = delete;

    bool connected() const { return m_bConnected; }
    void close_now()
    {
        if (m_iSock >= 0) {
            close(m_iSock);
            m_iSock = -1;
        }
    }

    // The text of one request (CSeq and Session added).
    std::string request(const std::string &method, const std::string &url, const std::string &extra = "")
    {
        std::string s = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++m_iCSeq) + "\r\n";
        if (!m_strSession.empty()) {
            s += "Session: " + m_strSession + "\r\n";
        }
        return s + extra + "\r\n";
    }

    // Sends the text whole; false on failure.
    bool send_text(const std::string &s)
    {
        m_tSent = std::chrono::steady_clock::now();
        size_t ulDone = 0;
        while (ulDone < s.size()) {
            ssize_t l = ::send(m_iSock, s.data() + ulDone, s.size() - ulDone, MSG_NOSIGNAL);
            if (l <= 0) {
                return false;
            }
            ulDone += static_cast<size_t>(l);
        }
        return true;
    }

    // The next reply within iMs; interleaved frames before it are counted and dropped.
    Reply read_reply(int iMs = 5000)
    {
        Reply r;
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
        while (true) {
            // Interleaved frames before the reply go first: their bytes may hold a blank line.
            bool bFramesSkipped = skip_frames();
            size_t ulHead = m_strIn.find("\r\n\r\n");
            if (bFramesSkipped && ulHead != std::string::npos && m_strIn.rfind("RTSP/1.0", 0) == 0) {
                r.strHead = "\r\n" + m_strIn.substr(0, ulHead + 2);
                size_t ulLen = 0;
                std::string cl = r.header("Content-Length");
                if (!cl.empty()) {
                    ulLen = std::stoul(cl);
                }
                if (m_strIn.size() >= ulHead + 4 + ulLen) {
                    r.strBody = m_strIn.substr(ulHead + 4, ulLen);
                    m_strIn.erase(0, ulHead + 4 + ulLen);
                    r.iStatus = std::atoi(r.strHead.c_str() + 2 + 9);
                    r.dMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_tSent).count();
                    std::string sess = r.header("Session");
                    if (!sess.empty()) {
                        m_strSession = sess.substr(0, sess.find(';'));
                    }
                    return r;
                }
            }
            int iLeft = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count());
            if (iLeft <= 0 || !read_some(iLeft)) {
                return r;
            }
        }
    }

    Reply call(const std::string &method, const std::string &url, const std::string &extra = "", int iMs = 5000)
    {
        if (!send_text(request(method, url, extra))) {
            return Reply{};
        }
        return read_reply(iMs);
    }

    // A UDP port pair on 127.0.0.1 for unicast media; the RTP port.
    int udp_pair()
    {
        for (int iTry = 0; iTry < 50; iTry++) {
            int iRtp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in st{};
            st.sin_family = AF_INET;
            st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t iLen = sizeof(st);
            bind(iRtp, reinterpret_cast<sockaddr *>(&st), sizeof(st));
            getsockname(iRtp, reinterpret_cast<sockaddr *>(&st), &iLen);
            int iPort = ntohs(st.sin_port);
            if ((iPort & 1) == 0) {
                int iRtcp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                st.sin_port = htons(static_cast<uint16_t>(iPort + 1));
                if (bind(iRtcp, reinterpret_cast<sockaddr *>(&st), sizeof(st)) == 0) {
                    m_vUdp.push_back(iRtp);
                    m_vUdp.push_back(iRtcp);
                    return iPort;
                }
                close(iRtcp);
            }
            close(iRtp);
        }
        return -1;
    }

    // The RTP socket of the last pair (owned by the client), -1 without one.
    int udp_rtp_socket() const { return m_vUdp.size() >= 2 ? m_vUdp[m_vUdp.size() - 2] : -1; }
    // ... and its RTCP socket.
    int udp_rtcp_socket() const { return m_vUdp.size() >= 2 ? m_vUdp.back() : -1; }

    // Waits up to iMs for a datagram on the RTP socket of the last pair; its bytes, or -1.
    int udp_wait(int iMs)
    {
        if (m_vUdp.size() < 2) {
            return -1;
        }
        pollfd st{m_vUdp[m_vUdp.size() - 2], POLLIN, 0};
        if (poll(&st, 1, iMs) <= 0) {
            return -1;
        }
        char ca[9000];
        return static_cast<int>(recv(st.fd, ca, sizeof(ca), 0));
    }

    // Reads interleaved input for up to iMs, or until iEnough '$' frames were seen; the number
    // seen so far.
    int pump_frames(int iMs, int iEnough = INT_MAX)
    {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
        while (true) {
            skip_frames();
            if (m_iFrames >= iEnough) {
                return m_iFrames;
            }
            int iLeft = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count());
            if (iLeft <= 0 || !read_some(iLeft)) {
                return m_iFrames;
            }
        }
    }

    int frames() const { return m_iFrames; }
    // RTP timestamps of the interleaved access units seen so far (marker set, channel 0).
    const std::vector<uint32_t> &au_timestamps() const { return m_vAuTs; }
    const std::string &session() const { return m_strSession; }

private:
    // Drops whole interleaved frames at the front of the input; false while one is incomplete.
    bool skip_frames()
    {
        while (!m_strIn.empty() && m_strIn[0] == '$') {
            if (m_strIn.size() < 4) {
                return false;
            }
            size_t ulLen = (static_cast<uint8_t>(m_strIn[2]) << 8) | static_cast<uint8_t>(m_strIn[3]);
            if (m_strIn.size() < 4 + ulLen) {
                return false;
            }
            // RTP on channel 0: the timestamp of every packet that ends an access unit.
            if (m_strIn[1] == 0 && ulLen >= 12 && (static_cast<uint8_t>(m_strIn[5]) & 0x80) != 0) {
                const auto *puc = reinterpret_cast<const uint8_t *>(m_strIn.data()) + 4;
                m_vAuTs.push_back(static_cast<uint32_t>(puc[4]) << 24 | puc[5] << 16 | puc[6] << 8 | puc[7]);
            }
            m_strIn.erase(0, 4 + ulLen);
            m_iFrames++;
        }
        return true;
    }
    bool read_some(int iMs)
    {
        pollfd st{m_iSock, POLLIN, 0};
        if (m_iSock < 0 || poll(&st, 1, iMs) <= 0) {
            return false;
        }
        char ca[65536];
        ssize_t l = recv(m_iSock, ca, sizeof(ca), 0);
        if (l <= 0) {
            return false;
        }
        m_strIn.append(ca, static_cast<size_t>(l));
        return true;
    }

    int m_iSock = -1;
    bool m_bConnected = false;
    int m_iCSeq = 0;
    int m_iFrames = 0;
    std::string m_strSession;
    std::string m_strIn;
    std::vector<int> m_vUdp;
    std::vector<uint32_t> m_vAuTs;
    std::chrono::steady_clock::time_point m_tSent;
};

}  // namespace stream_test
