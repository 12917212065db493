// Shared fixtures of the RTP core tests: dispatch lock set-up, loopback UDP sockets, an RTP
// packet builder, bounded waits and a settable clock.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "os_socket.h"
#include "rtp.h"
#include "rtp_net.h"
#include "test_platform.h"
#include "rtp_rbuf.h"

namespace rtptest {

// The program creates the dispatch lock before any session; tests do it once per binary.
inline void init_dispatch()
{
    static bool bDone = [] {
        os_cre_disp();
        return true;
    }();
    (void)bDone;
}

// A UDP socket bound to 127.0.0.1 on a free port (0 = any). Closed by the destructor.
struct udp_sock {
    int iFd = -1;
    uint16_t usPort = 0;
    explicit udp_sock(uint16_t usWant = 0)
    {
        iFd = os_sock_open(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in st{};
        st.sin_family = AF_INET;
        st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        st.sin_port = htons(usWant);
        if (os_sock_bind(iFd, (sockaddr *)&st, sizeof(st)) != 0) {
            os_sock_close(iFd);
            iFd = -1;
            return;
        }
        socklen_t iLen = sizeof(st);
        os_sock_name(iFd, (sockaddr *)&st, &iLen);
        usPort = ntohs(st.sin_port);
    }
    ~udp_sock()
    {
        os_sock_close(iFd);
    }
    udp_sock(const udp_sock &) = delete;
    udp_sock &operator=(const udp_sock &) = delete;
    // One datagram within iMs, or -1.
    int recv(std::vector<uint8_t> &vec, int iMs = 2000) const
    {
        os_pollfd st{iFd, POLLIN, 0};
        if (os_sock_poll(&st, 1, iMs) <= 0) {
            return -1;
        }
        vec.resize(65536);
        ssize_t l = os_sock_recv(iFd, vec.data(), vec.size(), 0);
        vec.resize(l > 0 ? (size_t)l : 0);
        return (int)l;
    }
    int send_to(uint16_t usTo, const void *pv, size_t ul) const
    {
        sockaddr_in st{};
        st.sin_family = AF_INET;
        st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        st.sin_port = htons(usTo);
        return (int)os_sock_sendto(iFd, pv, ul, 0, (sockaddr *)&st, sizeof(st));
    }
};

// Two consecutive free even/odd ports on 127.0.0.1, held until released.
struct port_pair {
    udp_sock *pstRtp = nullptr, *pstRtcp = nullptr;
    uint16_t usPort = 0;
    port_pair()
    {
        for (uint16_t p = 40000; p < 60000 && usPort == 0; p += 2) {
            pstRtp = new udp_sock(p);
            pstRtcp = new udp_sock((uint16_t)(p + 1));
            if (pstRtp->iFd >= 0 && pstRtcp->iFd >= 0) {
                usPort = p;
            } else {
                release();
            }
        }
    }
    void release()
    {
        delete pstRtp;
        delete pstRtcp;
        pstRtp = pstRtcp = nullptr;
    }
    ~port_pair() { release(); }
};

// Builds one RTP packet.
struct pkt_spec {
    uint16_t usSeq = 0;
    uint32_t ulTs = 0;
    uint32_t ulSsrc = 0x11223344;
    int iPt = 96;
    bool bMarker = false;
    std::vector<uint8_t> vecPayload;
    std::vector<uint32_t> vecCsrc;
    int iExtWords = -1;          // -1: no extension
    uint16_t usProfile = 0xABCD;
    int iPad = 0;                // padding bytes (P bit set when > 0)
    int iVersion = 2;
};
inline std::vector<uint8_t> build_pkt(const pkt_spec &s)
{
    std::vector<uint8_t> v;
    v.push_back((uint8_t)(s.iVersion << 6 | (s.iPad ? 0x20 : 0) | (s.iExtWords >= 0 ? 0x10 : 0) | s.vecCsrc.size()));
    v.push_back((uint8_t)((s.bMarker ? 0x80 : 0) | s.iPt));
    v.push_back((uint8_t)(s.usSeq >> 8));
    v.push_back((uint8_t)s.usSeq);
    for (int i = 0; i < 4; ++i) v.push_back((uint8_t)(s.ulTs >> (24 - 8 * i)));
    for (int i = 0; i < 4; ++i) v.push_back((uint8_t)(s.ulSsrc >> (24 - 8 * i)));
    for (uint32_t c : s.vecCsrc)
        for (int i = 0; i < 4; ++i) v.push_back((uint8_t)(c >> (24 - 8 * i)));
    if (s.iExtWords >= 0) {
        v.push_back((uint8_t)(s.usProfile >> 8));
        v.push_back((uint8_t)s.usProfile);
        v.push_back((uint8_t)(s.iExtWords >> 8));
        v.push_back((uint8_t)s.iExtWords);
        for (int i = 0; i < 4 * s.iExtWords; ++i) v.push_back((uint8_t)(0xE0 + i));
    }
    v.insert(v.end(), s.vecPayload.begin(), s.vecPayload.end());
    for (int i = 0; i < s.iPad; ++i) v.push_back(i == s.iPad - 1 ? (uint8_t)s.iPad : 0);
    return v;
}

inline uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
inline uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

// Polls a condition every millisecond until it holds or iMs pass.
inline bool wait_until(const std::function<bool()> &f, int iMs = 3000)
{
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
    while (std::chrono::steady_clock::now() < tEnd) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

// A settable engine clock (microseconds) for RTCP timing and arrival times.
inline std::atomic<int64_t> &fake_now()
{
    static std::atomic<int64_t> ll{1000000000};
    return ll;
}
inline int64_t fake_clock() { return fake_now().load(); }
struct fake_clock_scope {
    fake_clock_scope() { rtp_set_clock(fake_clock); }
    ~fake_clock_scope() { rtp_set_clock(nullptr); }
};


}  // namespace rtptest

namespace rtptest {

// A receiving session and a sending session pointed at it over loopback.
struct session_pair {
    rtp_session *pstRx = nullptr, *pstTx = nullptr;
    session_pair(_codec_tbl *pstCodec, uint32_t ulMaxPacket = 0, int iBudget = 1 << 22)
    {
        init_dispatch();
        rtp_session_opt stOpt{};
        stOpt.ulMaxPacket = ulMaxPacket;
        pstRx = rtp_session_open_opt("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, iBudget, nullptr, pstCodec, &stOpt);
        if (pstRx != nullptr)
            pstTx = rtp_session_open_opt("127.0.0.1", 0, "127.0.0.1", pstRx->pstNet->usLocalPort, 0, 64000, 0, nullptr,
                                         pstCodec, &stOpt);
    }
    ~session_pair()
    {
        rtp_session_close(pstTx);
        rtp_session_close(pstRx);
    }
    uint32_t ssrc() const { return pstTx->pstOwn->ulSsrc; }
    // Waits until the receiver holds at least iFrames frames of the sender (bounded).
    bool wait_frames(int iFrames, int iMs = 3000)
    {
        return wait_until(
            [&] {
                rtp_session_lock(pstRx);
                rtp_source *pst = rtp_member_find(pstRx, ssrc());
                int n = pst ? pst->stFrames.count : 0;
                rtp_session_unlock(pstRx);
                return n >= iFrames;
            },
            iMs);
    }
};

}  // namespace rtptest
