// Test host of the RTSP server engine: the seven callbacks of a small streaming program that
// serves, through real RTP sessions, a 1 kHz PCMU tone ("/tone", one track; "/two", two;
// "/seven", seven) and an H.264 clip ("/video", loaded with load_h264 from an Annex B file,
// looped, 30 frames per second) with optional Basic or Digest authentication, and counters the
// tests check. Plus a raw RTSP client over loopback sockets for the request tests.
//
// Threads: the callbacks run on the engine's task; each played stream has one sender thread
// (paced at 20 ms per tone packet, 1/30 s per access unit); counters are atomics read by the
// test thread; the clip is loaded before any server starts and only read afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "os_socket.h"
#include "rtp.h"
#include "rtp_codec.h"
#include "rtp_codec_h264.h"
#include "rtsp_auth.h"
#include "rtsp_server.h"
#include "wrapper_sys.h"

namespace engine_host {

enum AuthMode { AUTH_NONE, AUTH_BASIC, AUTH_DIGEST };

struct Stream {
    rtp_session *pstRtp = nullptr;
    std::thread thSender;
    std::atomic<bool> bRun{false};
    uint32_t ulTs0 = 0;
    bool bFast = false;
    bool bVideo = false;
};

// An H.264 clip cut into access units, each a list of NAL units without start codes.
typedef std::vector<uint8_t> Nal;
struct H264Clip {
    std::vector<std::vector<Nal>> aus;
    std::string sSps64, sPps64, sProfile;   // for the SDP's fmtp line
};

struct Host {
    std::atomic<int> iOpens{0}, iCloses{0}, iEnds{0}, iStarts{0}, iAuthRefused{0};
    std::atomic<int> iAuthMode{AUTH_NONE};
    std::atomic<int> iSessionTimeout{50};
    std::atomic<int> iOptionsPad{0};   // bytes of an extra "X-Pad" reply header added by OPTIONS
    std::mutex mtx;
    std::map<rtp_session *, Stream *> streams;
    uint32_t ulNonceSeq = 0;
    H264Clip stClip;
};

inline Host &host()
{
    static Host stHost;
    return stHost;
}

// Reads an Annex B file into access units. An access unit ends with its slice (the encoder makes
// one slice per picture), so parameter sets and SEI travel with the picture that follows them.
// False when the file holds no picture or no parameter sets.
inline bool load_h264(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    H264Clip &c = host().stClip;
    c = H264Clip{};
    std::vector<size_t> starts;   // offsets of the NAL headers
    for (size_t i = 0; i + 3 <= data.size(); i++) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<Nal> au;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t ulEnd = k + 1 < starts.size() ? starts[k + 1] - 3 : data.size();
        while (ulEnd > starts[k] && data[ulEnd - 1] == 0) {
            ulEnd--;   // the zero byte of a 4-byte start code belongs to no unit
        }
        if (ulEnd <= starts[k]) {
            continue;
        }
        Nal nal(data.begin() + static_cast<long>(starts[k]), data.begin() + static_cast<long>(ulEnd));
        int iType = nal[0] & 0x1F;
        char ac[BASE64_ENC_LEN(512)];
        if (iType == 7 && c.sSps64.empty() && nal.size() >= 4 && nal.size() <= 512) {
            base64_enc(nal.data(), static_cast<int>(nal.size()), ac);
            c.sSps64 = ac;
            char acProfile[8];
            std::snprintf(acProfile, sizeof(acProfile), "%02X%02X%02X", nal[1], nal[2], nal[3]);
            c.sProfile = acProfile;
        } else if (iType == 8 && c.sPps64.empty() && nal.size() <= 512) {
            base64_enc(nal.data(), static_cast<int>(nal.size()), ac);
            c.sPps64 = ac;
        }
        if (iType == 9) {
            continue;   // access unit delimiters carry nothing the receiver needs
        }
        au.push_back(std::move(nal));
        if (iType == 1 || iType == 5) {
            c.aus.push_back(std::move(au));
            au.clear();
        }
    }
    return !c.aus.empty() && !c.sSps64.empty() && !c.sPps64.empty();
}

// Sends one access unit as the camera's server cuts it: consecutive small NAL units share a
// STAP-A packet, a NAL unit too large for one packet goes alone (the payload format fragments
// it into FU-A), and the last packet of the unit carries the marker.
inline void send_access_unit(rtp_session *pstRtp, const std::vector<Nal> &au, uint32_t ulTs)
{
    int iRoom = rtp_get_payload_length_max(pstRtp, nullptr, 0, nullptr, nullptr);
    std::vector<uint8_t> stap;
    size_t k = 0;
    while (k < au.size()) {
        size_t ulEnd = k + 1;
        int iSize = 1 + 2 + static_cast<int>(au[k].size());
        while (ulEnd < au.size() && iSize + 2 + static_cast<int>(au[ulEnd].size()) <= iRoom) {
            iSize += 2 + static_cast<int>(au[ulEnd].size());
            ulEnd++;
        }
        int iMarker = ulEnd == au.size() ? 1 : 0;
        if (ulEnd - k == 1) {
            rtp_send(pstRtp, au[k].data(), static_cast<int>(au[k].size()), iMarker, ulTs, nullptr);
        } else {
            stap.assign(1, 0);
            uint8_t ucF = 0, ucNri = 0;
            for (size_t i = k; i < ulEnd; i++) {
                ucF |= au[i][0] & 0x80;
                ucNri = std::max<uint8_t>(ucNri, au[i][0] & 0x60);
                stap.push_back(static_cast<uint8_t>(au[i].size() >> 8));
                stap.push_back(static_cast<uint8_t>(au[i].size()));
                stap.insert(stap.end(), au[i].begin(), au[i].end());
            }
            stap[0] = static_cast<uint8_t>(ucF | ucNri | H264_NAL_STAP_A);
            rtp_send(pstRtp, stap.data(), static_cast<int>(stap.size()), iMarker, ulTs, nullptr);
        }
        k = ulEnd;
    }
}

inline void reset()
{
    Host &h = host();
    h.iOpens = h.iCloses = h.iEnds = h.iStarts = h.iAuthRefused = 0;
    h.iAuthMode = AUTH_NONE;
    h.iSessionTimeout = 50;
    h.iOptionsPad = 0;
}

// 160 PCMU bytes (20 ms at 8 kHz) of a 1 kHz tone.
inline void tone_packet(uint8_t *pucOut, uint32_t ulSample0)
{
    for (int i = 0; i < 160; i++) {
        double d = std::sin(2.0 * std::numbers::pi * 1000.0 * (ulSample0 + i) / 8000.0) * 8000.0;
        int iPcm = static_cast<int>(d);
        // G.711 mu-law encode.
        int iSign = iPcm < 0 ? 0x80 : 0;
        int iMag = iPcm < 0 ? -iPcm : iPcm;
        iMag = std::min(iMag + 132, 32635);
        int iExp = 7;
        for (int iMask = 0x4000; (iMag & iMask) == 0 && iExp > 0; iMask >>= 1) {
            iExp--;
        }
        int iMant = (iMag >> (iExp + 3)) & 0x0F;
        pucOut[i] = static_cast<uint8_t>(~(iSign | (iExp << 4) | iMant));
    }
}

inline void sender(Stream *pst)
{
    if (pst->bVideo) {
        // The clip from its first access unit on every PLAY, looped; the first picture leaves one
        // frame period after PLAY, as an encoder's would.
        const std::vector<std::vector<Nal>> &aus = host().stClip.aus;
        auto t0 = std::chrono::steady_clock::now();
        for (uint32_t ulFrame = 0; pst->bRun.load(); ulFrame++) {
            std::this_thread::sleep_until(t0 + std::chrono::microseconds(33333) * (ulFrame + 1));   // media pacing
            if (!pst->bRun.load()) {
                break;
            }
            send_access_unit(pst->pstRtp, aus[ulFrame % aus.size()], pst->ulTs0 + ulFrame * 3000);
        }
        return;
    }
    if (pst->bFast) {
        uint8_t aucBig[1000];
        std::memset(aucBig, 0x55, sizeof(aucBig));
        auto tNext = std::chrono::steady_clock::now();
        for (uint32_t ulTs = pst->ulTs0; pst->bRun.load(); ulTs += 8) {
            rtp_send(pst->pstRtp, aucBig, sizeof(aucBig), 1, ulTs, nullptr);
            tNext += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(tNext);
        }
        return;
    }
    uint8_t aucPkt[160];
    uint32_t ulSample = 0;
    auto tNext = std::chrono::steady_clock::now();
    while (pst->bRun.load()) {
        tone_packet(aucPkt, ulSample);
        rtp_send(pst->pstRtp, aucPkt, 160, 0, pst->ulTs0 + ulSample, nullptr);
        ulSample += 160;
        tNext += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(tNext);   // media pacing, not synchronisation
    }
}

inline int cb_auth(rtsp_workarea *, const char *pcUrl, int *piKind, rtsp_auth_info *pstAuth, const char *pcUser)
{
    Host &h = host();
    int iMode = h.iAuthMode.load();
    if (iMode == AUTH_NONE) {
        return 0;
    }
    if (*piKind == RTSP_AUTH_BASIC && iMode == AUTH_BASIC && std::strcmp(pcUser, "user") == 0 &&
        rtsp_auth_check(pstAuth, "secret") == 0) {
        return 0;
    }
    if (*piKind == RTSP_AUTH_DIGEST && iMode == AUTH_DIGEST && std::strcmp(pcUser, "user") == 0 &&
        rtsp_auth_digest_info_check(pstAuth, pcUrl) == 0 && rtsp_auth_check(pstAuth, "secret") == 0) {
        return 0;
    }
    h.iAuthRefused++;
    if (iMode == AUTH_BASIC) {
        *piKind = RTSP_AUTH_BASIC;
    } else {
        *piKind = RTSP_AUTH_DIGEST;
        std::snprintf(pstAuth->acRealm, sizeof(pstAuth->acRealm), "engine-test");
        std::snprintf(pstAuth->acNonce, sizeof(pstAuth->acNonce), "%08x%08x", ++h.ulNonceSeq,
                      static_cast<unsigned>(os_drand() * 4e9));
        pstAuth->iAlgorithm = RTSP_AUTH_ALG_NONE;
        pstAuth->ucQop = 0;
    }
    return -1;
}

inline int cb_options(rtsp_workarea *pstWork, const char *)
{
    int iPad = host().iOptionsPad.load();
    if (iPad > 0) {
        rtsp_header_set(&pstWork->stExtraHeaders, "X-Pad", std::string(static_cast<size_t>(iPad), 'p').c_str());
    }
    return 0;
}

inline int cb_start(rtsp_workarea *, const char *pcUrl, uint8_t *, int *piTimeout, char *pcSdp, int iSize)
{
    Host &h = host();
    h.iStarts++;
    *piTimeout = h.iSessionTimeout.load();
    const char *pcPath = std::strrchr(pcUrl, '/');
    int iTracks = 0;
    if (pcPath != nullptr && std::strcmp(pcPath, "/tone") == 0) {
        iTracks = 1;
    } else if (pcPath != nullptr && std::strcmp(pcPath, "/fast") == 0) {
        iTracks = 1;   // 1000-byte packets every millisecond: 8 Mbit/s
    } else if (pcPath != nullptr && std::strcmp(pcPath, "/seven") == 0) {
        iTracks = 7;
    } else if (pcPath != nullptr && std::strcmp(pcPath, "/two") == 0) {
        iTracks = 2;
    } else if (pcPath != nullptr && std::strcmp(pcPath, "/video") == 0 && !h.stClip.aus.empty()) {
        const H264Clip &c = h.stClip;
        std::snprintf(pcSdp, static_cast<size_t>(iSize),
                      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=clip\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n"
                      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                      "a=fmtp:96 packetization-mode=1;profile-level-id=%s;sprop-parameter-sets=%s,%s\r\n"
                      "a=control:trackID=1\r\n",
                      c.sProfile.c_str(), c.sSps64.c_str(), c.sPps64.c_str());
        return 0;
    } else {
        return -1;
    }
    int iLen = std::snprintf(pcSdp, static_cast<size_t>(iSize),
                             "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=tone\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n");
    for (int i = 1; i <= iTracks; i++) {
        iLen += std::snprintf(pcSdp + iLen, static_cast<size_t>(iSize - iLen),
                              "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=%d\r\n", i);
    }
    return 0;
}

inline void cb_end(rtsp_workarea *, const char *, uint8_t) { host().iEnds++; }

inline rtp_session *cb_open(rtsp_workarea *, const char *pcUrl, rtsp_workarea *, uint8_t, const char *pcLocal, uint16_t,
                            const char *pcDest, uint16_t usPort, int iTtl, uint8_t, int, const char *pcEncoding)
{
    Host &h = host();
    bool bVideo = pcEncoding != nullptr && std::strcmp(pcEncoding, "H264") == 0;
    rtp_session *pstRtp = bVideo ? rtp_session_open_opt(pcLocal, 0, pcDest, usPort, iTtl, 1000000, 0, nullptr,
                                                        &h264_codec_tbl, nullptr)
                                 : rtp_session_open_opt(pcLocal, 0, pcDest, usPort, iTtl, 8000, 0, nullptr,
                                                        &ulaw_codec_tbl, nullptr);
    if (pstRtp == nullptr) {
        return nullptr;
    }
    Stream *pst = new Stream;
    pst->pstRtp = pstRtp;
    pst->ulTs0 = 12345;
    pst->bVideo = bVideo;
    pst->bFast = std::strstr(pcUrl, "/fast/") != nullptr;
    pstRtp->ulLastTs.store(pst->ulTs0);
    {
        std::lock_guard<std::mutex> lk(h.mtx);
        h.streams[pstRtp] = pst;
    }
    h.iOpens++;
    return pstRtp;
}

inline int cb_send(rtsp_workarea *, rtsp_workarea *, rtp_session *pstRtp)
{
    Host &h = host();
    std::lock_guard<std::mutex> lk(h.mtx);
    Stream *pst = h.streams[pstRtp];
    if (pst == nullptr) {
        return -1;
    }
    if (!pst->bRun.exchange(true)) {
        pst->thSender = std::thread(sender, pst);
    }
    return 0;
}

inline int cb_close(rtsp_workarea *, rtsp_workarea *, rtp_session *pstRtp)
{
    Host &h = host();
    Stream *pst = nullptr;
    {
        std::lock_guard<std::mutex> lk(h.mtx);
        pst = h.streams[pstRtp];
        h.streams.erase(pstRtp);
    }
    if (pst != nullptr) {
        pst->bRun = false;
        if (pst->thSender.joinable()) {
            pst->thSender.join();
        }
        delete pst;
    }
    rtp_session_close(pstRtp);
    h.iCloses++;
    return 0;
}

inline const rtsp_server_callbacks *callbacks()
{
    static const rtsp_server_callbacks stCb = {cb_auth, cb_options, cb_start, cb_end, cb_open, cb_send, cb_close};
    return &stCb;
}

// A TCP port that was free a moment ago (the OS picks it).
inline uint16_t free_port()
{
    int iSock = os_sock_open(AF_INET, SOCK_STREAM, 0);
    sockaddr_in stAddr{};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    os_sock_bind(iSock, reinterpret_cast<sockaddr *>(&stAddr), sizeof(stAddr));
    socklen_t iLen = sizeof(stAddr);
    os_sock_name(iSock, reinterpret_cast<sockaddr *>(&stAddr), &iLen);
    os_sock_close(iSock);
    return ntohs(stAddr.sin_port);
}

// Starts one instance on two fresh ports; stops it on destruction.
struct Server {
    int iIndex = -1;
    uint16_t usRtsp = 0, usHttp = 0;
    explicit Server(const char *pcAddr = "127.0.0.1")
    {
        static std::once_flag once;
        std::call_once(once, [] {
            os_cre_disp();
            rtsp_server_init();
        });
        for (int iTry = 0; iTry < 5 && iIndex < 0; iTry++) {
            rtsp_server_ports stPorts{};
            stPorts.usRtspPort = usRtsp = free_port();
            stPorts.usHttpPort = usHttp = free_port();
            iIndex = rtsp_server_start(pcAddr, stPorts, callbacks());
        }
    }
    ~Server() { rtsp_server_stop(iIndex); }
};

// --- raw client ----------------------------------------------------------------------------------

inline int connect_to(uint16_t usPort)
{
    int iSock = os_sock_open(AF_INET, SOCK_STREAM, 0);
    sockaddr_in stAddr{};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stAddr.sin_port = htons(usPort);
    if (os_sock_connect(iSock, reinterpret_cast<sockaddr *>(&stAddr), sizeof(stAddr)) != 0) {
        os_sock_close(iSock);
        return -1;
    }
    os_sock_set_int(iSock, IPPROTO_TCP, TCP_NODELAY, 1);
    return iSock;
}

inline bool send_all(int iSock, const std::string &s)
{
    size_t ulOff = 0;
    while (ulOff < s.size()) {
        ssize_t l = os_sock_send(iSock, s.data() + ulOff, s.size() - ulOff, 0);
        if (l <= 0) {
            return false;
        }
        ulOff += static_cast<size_t>(l);
    }
    return true;
}

// Reads bytes until pred(buffer) or the deadline; false on time-out or close.
struct Reader {
    int iSock;
    std::string buf{};
    bool bClosed = false;
    bool fill(int iMs)
    {
        os_pollfd p{iSock, POLLIN, 0};
        if (os_sock_poll(&p, 1, iMs) <= 0) {
            return false;
        }
        char ac[65536];
        ssize_t l = os_sock_recv(iSock, ac, sizeof(ac), 0);
        if (l <= 0) {
            bClosed = true;
            return false;
        }
        buf.append(ac, static_cast<size_t>(l));
        return true;
    }
    // Drops '$' frames at the front; returns the next whole message (head and body), or "".
    std::string message(int iTimeoutMs = 3000, int *piFrames = nullptr)
    {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
        for (;;) {
            while (!buf.empty() && buf[0] == '$' && buf.size() >= 4) {
                size_t ulLen = 4 + (static_cast<uint8_t>(buf[2]) << 8 | static_cast<uint8_t>(buf[3]));
                if (buf.size() < ulLen) {
                    break;
                }
                buf.erase(0, ulLen);
                if (piFrames != nullptr) {
                    (*piFrames)++;
                }
            }
            size_t ulHead = buf.find("\r\n\r\n");
            if (!buf.empty() && buf[0] != '$' && ulHead != std::string::npos) {
                size_t ulBody = 0;
                size_t ulCl = buf.find("Content-Length: ");
                if (ulCl != std::string::npos && ulCl < ulHead) {
                    ulBody = std::strtoul(buf.c_str() + ulCl + 16, nullptr, 10);
                }
                if (buf.size() >= ulHead + 4 + ulBody) {
                    std::string m = buf.substr(0, ulHead + 4 + ulBody);
                    buf.erase(0, ulHead + 4 + ulBody);
                    return m;
                }
            }
            int iLeft = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count());
            if (iLeft <= 0 || !fill(iLeft)) {
                return "";
            }
        }
    }
    // True when the peer closes within the time.
    bool closed(int iTimeoutMs = 3000)
    {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
        while (!bClosed && std::chrono::steady_clock::now() < tEnd) {
            fill(50);
        }
        return bClosed;
    }
};

inline int status_of(const std::string &m)
{
    if (m.size() < 12) {
        return -1;
    }
    return std::atoi(m.c_str() + 9);
}

inline std::string header_of(const std::string &m, const std::string &name)
{
    size_t ul = m.find("\r\n" + name + ": ");
    if (ul == std::string::npos) {
        return "";
    }
    ul += name.size() + 4;
    return m.substr(ul, m.find("\r\n", ul) - ul);
}

// Waits until pred() holds or the time passes.
template <class F> bool wait_for(F pred, int iMs = 3000)
{
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= tEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace engine_host
