// A client engine of kind 1, 2 or 3 connected to a scripted peer, and the exchange helper
// that runs one engine call on its own thread while the test plays the server.
#pragma once

#include <future>
#include <string>
#include <vector>

#include "rtspi_client.h"
#include "scripted_peer.h"

namespace client_test {

struct Rig {
    ScriptedPeer peer;
    rtsp_client *pstClient = nullptr;
    int iKind = 0;
    int iReq = 0;   // peer connection that carries requests
    int iRep = 0;   // peer connection that replies go on

    // bAny: the peer listens on every address of the family (see ScriptedPeer).
    explicit Rig(int iFamily = AF_INET, bool bAny = false) : peer(iFamily, bAny), iFamily(iFamily) { dispatch_lock(); }
    ~Rig() { destroy(); }

    std::string host() const { return (iFamily == AF_INET6 ? "[::1]:" : "127.0.0.1:") + std::to_string(peer.port()); }
    std::string url(const std::string &strPath) const
    {
        return std::string(iKind == 3 ? "http://" : "rtsp://") + host() + "/" + strPath;
    }

    // Creates the client and plays the tunnel's GET/POST opening for kind 3.
    bool open(int iKindWanted, const char *pcHost = "127.0.0.1")
    {
        iKind = iKindWanted;
        if (iKind == 1) {
            pstClient = rtsp_client_create(pcHost, peer.port());
            return pstClient != nullptr && (iReq = iRep = peer.accept_conn()) == 0;
        }
        if (iKind == 2) {
            pstClient = rtspi_client_create(pcHost, peer.port(), url("a").c_str());
            return pstClient != nullptr && (iReq = iRep = peer.accept_conn()) == 0;
        }
        std::string strUrl = url("a");
        auto fut = std::async(std::launch::async, [&] { return rtspi_client_create(pcHost, peer.port(), strUrl.c_str()); });
        if (peer.accept_conn() != 0) {
            pstClient = fut.get();
            return false;
        }
        strGet = peer.read_message(0);
        peer.send(0, strGetReply);
        bool bPost = peer.accept_conn() == 1;
        strPost = bPost ? peer.read_message(1) : "";
        pstClient = fut.get();
        iRep = 0;
        iReq = 1;
        return pstClient != nullptr && bPost;
    }
    void destroy()
    {
        if (pstClient != nullptr) {
            if (iKind == 1) {
                rtsp_client_destroy(pstClient);
            } else {
                rtspi_client_destroy(pstClient);
            }
            pstClient = nullptr;
        }
    }

    // Runs op on its own thread; for each reply, reads one request (kept in *pvReqs) and
    // answers it (cut at ulSplit). Returns op's result (-999 when it did not return in time).
    template <class F>
    int exchange(F op, const std::vector<std::string> &vReplies, std::vector<std::string> *pvReqs = nullptr,
                 size_t ulSplit = std::string::npos)
    {
        auto fut = std::async(std::launch::async, op);
        for (const std::string &strReply : vReplies) {
            std::string strReq;
            const int64_t llEnd = now_ms() + 5000;
            // Until the request comes, or the call returned without sending one more.
            while (strReq.empty() && now_ms() < llEnd &&
                   fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                strReq = peer.read_message(iReq, 20, iKind == 3);
            }
            if (strReq.empty()) {
                strReq = peer.read_message(iReq, 0, iKind == 3);
            }
            if (strReq.empty()) {
                break;
            }
            if (pvReqs != nullptr) {
                pvReqs->push_back(strReq);
            }
            peer.send(iRep, strReply, ulSplit);
        }
        if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            return -999;
        }
        return fut.get();
    }
    // The request bytes that arrived after the last one read (waits at most iMs for them).
    std::string extra_request(int iMs = 100) { return peer.read_raw(iReq, 1, iMs); }

    int iFamily;
    std::string strGetReply = "HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\n\r\n";   // kind 3's GET
    std::string strGet, strPost;
};

}  // namespace client_test
