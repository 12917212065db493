// Send batches: a batched access unit, its payloads copied or gathered from the caller's memory,
// reaches a loopback receiver as the same datagrams as unbatched sends (GSO, forced per-packet
// fallback, GSO refused by the kernel), sequence and counts carry on across batches, kept
// packets count only once sent and the first report follows its packet, interleaved sessions
// ignore the batch, a full batch goes out early without loss, and the edge results.
#include <memory>

#include "payload_jpeg_helpers.h"
#include "rtp_codec_h264.h"
#include "rtp_codec_jpeg_onvif_ex.h"
#include "rtp_codec_video.h"
#include "rtp_test_helpers.h"

using namespace rtptest;

namespace {

enum class gso_mode { on, forced_off, refused };
void PrintTo(gso_mode e, std::ostream *pos)
{
    *pos << (e == gso_mode::on ? "GSO on" : e == gso_mode::forced_off ? "GSO forced off" : "GSO refused by the kernel");
}

// Puts the process-wide GSO switch back on, whatever a test did to it.
struct gso_scope {
    explicit gso_scope(bool bOn) { rtp_net_set_gso(bOn); }
    ~gso_scope() { rtp_net_set_gso(true); }
};

// A session sending to a port pair we hold; the RTP side has room for a large batch.
struct wire {
    port_pair stPeer;
    rtp_session *s = nullptr;
    explicit wire(_codec_tbl *pstCodec, uint32_t ulMaxPacket = 0, bool bDest = true)
    {
        init_dispatch();
        int iBuf = 8 << 20;
        if (stPeer.pstRtp != nullptr &&
            setsockopt(stPeer.pstRtp->iFd, SOL_SOCKET, SO_RCVBUFFORCE, &iBuf, sizeof(iBuf)) != 0) {
            setsockopt(stPeer.pstRtp->iFd, SOL_SOCKET, SO_RCVBUF, &iBuf, sizeof(iBuf));
        }
        rtp_session_opt stOpt{};
        stOpt.ulMaxPacket = ulMaxPacket;
        s = rtp_session_open_opt("127.0.0.1", 0, "127.0.0.1", bDest ? stPeer.usPort : 0, 0, 64000, 0, nullptr, pstCodec,
                                 &stOpt);
    }
    ~wire() { rtp_session_close(s); }
    // Exactly iCount datagrams, each within a bounded wait; fewer when one does not come.
    std::vector<std::vector<uint8_t>> take(int iCount) const
    {
        std::vector<std::vector<uint8_t>> vec;
        std::vector<uint8_t> v;
        while ((int)vec.size() < iCount && stPeer.pstRtp->recv(v, 2000) > 0) vec.push_back(v);
        return vec;
    }
    bool rtp_waiting() const
    {
        pollfd st{stPeer.pstRtp->iFd, POLLIN, 0};
        return poll(&st, 1, 0) > 0;
    }
};

std::vector<uint8_t> pattern(size_t ulLen, uint8_t ucFirst, uint8_t ucSeed)
{
    std::vector<uint8_t> v(ulLen);
    for (size_t i = 0; i < ulLen; ++i) v[i] = (uint8_t)(ucSeed + i * 7);
    v[0] = ucFirst;
    return v;
}

struct au_case {
    const char *pcName;
    _codec_tbl *pstCodec;
    uint32_t ulMaxPacket;
    int iBody;   // H.264: the IDR slice, fragmented; generic video: the whole frame; JPEG: quality
};

// One access unit as the server's sender makes it. H.264: an aggregation packet with the
// header extension, a large IDR slice in FU-A fragments (equal sizes, a shorter last one), and
// a small slice with the marker. Generic video: one frame, the extension on its first packet.
// The payloads stay in stAu until the caller drops it (a referencing batch needs them).
struct au_payloads {
    std::vector<uint8_t> vecBody, vecStap, vecSlice;
};
int send_au(rtp_session *s, const au_case &c, uint32_t ulTs, au_payloads &stAu)
{
    static uint32_t aulWords[2] = {0x01020304, 0x05060708};
    rtp_ext stExt{0xABCD, 2, aulWords};
    if (c.pstCodec == &video_codec_tbl) {
        stAu.vecBody = pattern((size_t)c.iBody, 0x11, 3);
        return rtp_send_rtpext(s, stAu.vecBody.data(), (int)stAu.vecBody.size(), 1, ulTs, nullptr, &stExt);
    }
    if (c.pstCodec == &jpeg_onvif_ex_codec_tbl) {
        paytest::jpeg_spec stSpec;
        stSpec.iWidth = 640;
        stSpec.iHeight = 480;
        stSpec.iQuality = c.iBody;
        stAu.vecBody = paytest::make_jpeg(stSpec);
        jpeg_settings stSet{(uint8_t)c.iBody, (int)stAu.vecBody.size() - 2};
        return rtp_send_rtpext(s, stAu.vecBody.data(), (int)stAu.vecBody.size(), 1, ulTs, &stSet, &stExt);
    }
    auto vecSps = pattern(10, 0x67, 1), vecPps = pattern(4, 0x68, 2);
    std::vector<uint8_t> &vecStap = stAu.vecStap;
    vecStap = {0x18, 0, (uint8_t)vecSps.size()};
    vecStap.insert(vecStap.end(), vecSps.begin(), vecSps.end());
    vecStap.insert(vecStap.end(), {0, (uint8_t)vecPps.size()});
    vecStap.insert(vecStap.end(), vecPps.begin(), vecPps.end());
    std::vector<uint8_t> &vecIdr = stAu.vecBody, &vecSlice = stAu.vecSlice;
    vecIdr = pattern((size_t)c.iBody, 0x65, 5);
    vecSlice = pattern(50, 0x41, 9);
    int iRet = rtp_send_rtpext(s, vecStap.data(), (int)vecStap.size(), 0, ulTs, nullptr, &stExt);
    if (iRet >= 0) iRet = rtp_send_rtpext(s, vecIdr.data(), (int)vecIdr.size(), 0, ulTs, nullptr, nullptr);
    if (iRet >= 0) iRet = rtp_send_rtpext(s, vecSlice.data(), (int)vecSlice.size(), 1, ulTs, nullptr, nullptr);
    return iRet;
}

class Batch : public ::testing::TestWithParam<gso_mode> {
protected:
    void SetUp() override { init_dispatch(); }
};

// Unbatched, batched with copied payloads, batched with referenced payloads, unbatched again,
// and sent from another session's batch (rtp_batch_send_as, after a third session took the
// same batch): every access unit's datagrams equal the unbatched ones byte for byte but for the
// sequence number, which runs on across all five; the packet and octet counts grow by the same
// amounts, the batched ones only at the flush. The third session's datagrams are its own, and
// so are those of the session whose batch it was, flushed after the others took it.
TEST_P(Batch, AccessUnitArrivesAsTheSameDatagrams)
{
    const au_case astCases[] = {
        {"h264-1500", &h264_codec_tbl, 1500, 15000},
        {"h264-byte-cap", &h264_codec_tbl, 1500, 100000},   // 70 fragments: runs end at 65000 bytes
        {"video-1500", &video_codec_tbl, 1500, 20000},
        {"video-8192", &video_codec_tbl, 0, 70000},         // 8164-byte packets: 7 to a run
        {"jpeg-1500", &jpeg_onvif_ex_codec_tbl, 1500, 80},
        {"jpeg-8192", &jpeg_onvif_ex_codec_tbl, 0, 97},
    };
    gso_mode eMode = GetParam();
    for (const au_case &c : astCases) {
        SCOPED_TRACE(c.pcName);
        gso_scope stGso(eMode != gso_mode::forced_off);
        wire w(c.pstCodec, c.ulMaxPacket);
        ASSERT_NE(w.s, nullptr);
        if (eMode == gso_mode::refused) {
            // A socket without UDP checksums: the kernel turns every GSO datagram down (EINVAL).
            int iOn = 1;
            ASSERT_EQ(setsockopt(w.s->pstNet->iRtpSock, SOL_SOCKET, SO_NO_CHECK, &iOn, sizeof(iOn)), 0);
        }
        wire wLead(c.pstCodec, c.ulMaxPacket);   // the session whose batch round 4 takes
        wire wOther(c.pstCodec, c.ulMaxPacket);  // takes it too, before w
        ASSERT_NE(wLead.s, nullptr);
        ASSERT_NE(wOther.s, nullptr);
        std::vector<std::vector<uint8_t>> vecOther, vecLead;
        constexpr int kRounds = 5;
        std::vector<std::vector<uint8_t>> avecAu[kRounds];
        uint32_t aulPackets[kRounds], aulOctets[kRounds];
        for (int k = 0; k < kRounds; ++k) {
            uint32_t ulPackets = w.s->ulPacketsSent.load(), ulOctets = w.s->ulOctetsSent.load();
            bool bBatch = k == 1 || k == 2;
            if (bBatch) {
                ASSERT_EQ(k == 1 ? rtp_batch_begin(w.s) : rtp_batch_begin_ref(w.s), RTPLIB_OK);
            }
            uint16_t usSeq0 = w.s->usSeq.load();
            au_payloads stAu;
            if (k == 4) {
                ASSERT_EQ(rtp_batch_begin_ref(wLead.s), RTPLIB_OK);
                ASSERT_GE(send_au(wLead.s, c, 90000, stAu), 0);
                const int iKept = wLead.s->lBatchCount;
                EXPECT_EQ(rtp_batch_send_as(wOther.s, wLead.s), iKept);
                vecOther = wOther.take(iKept);
                EXPECT_EQ(rtp_batch_send_as(w.s, wLead.s), iKept);
                EXPECT_EQ(wLead.s->lBatchCount, iKept);   // the batch is left as it was
            } else {
                ASSERT_GE(send_au(w.s, c, 90000, stAu), 0);
            }
            if (bBatch) {
                EXPECT_FALSE(w.rtp_waiting());   // kept until the flush, and not counted yet
                EXPECT_EQ(w.s->ulPacketsSent.load(), ulPackets);
                EXPECT_EQ(rtp_batch_flush(w.s), (int)(uint16_t)(w.s->usSeq.load() - usSeq0));
            }
            if (k == 4) {
                int iLead = rtp_batch_flush(wLead.s);
                EXPECT_EQ(iLead, (int)wLead.s->ulPacketsSent.load());
                vecLead = wLead.take(iLead);
            }
            stAu = au_payloads{};   // the flushes have returned: the payloads are free to go
            aulPackets[k] = w.s->ulPacketsSent.load() - ulPackets;
            aulOctets[k] = w.s->ulOctetsSent.load() - ulOctets;
            avecAu[k] = w.take((int)aulPackets[k]);
            ASSERT_EQ(avecAu[k].size(), aulPackets[k]) << k;
        }
        ASSERT_GE(aulPackets[0], 4u);
        for (int k = 1; k < kRounds; ++k) {
            EXPECT_EQ(aulPackets[k], aulPackets[0]) << k;
            EXPECT_EQ(aulOctets[k], aulOctets[0]) << k;
        }
        uint16_t usSeq = rd16(&avecAu[0][0][2]);
        for (int k = 0; k < kRounds; ++k) {
            for (size_t i = 0; i < avecAu[k].size(); ++i) {
                std::vector<uint8_t> vecGot = avecAu[k][i], vecWant = avecAu[0][i];
                EXPECT_EQ(rd16(&vecGot[2]), usSeq++) << k << " " << i;
                vecGot[2] = vecGot[3] = vecWant[2] = vecWant[3] = 0;
                EXPECT_EQ(vecGot, vecWant) << k << " " << i;
            }
        }
        EXPECT_EQ(w.s->usSeq.load(), usSeq);
        for (const auto &[pstWire, pvecGot] : {std::pair{&wOther, &vecOther}, std::pair{&wLead, &vecLead}}) {
            SCOPED_TRACE(pstWire == &wLead ? "lead" : "other");
            ASSERT_EQ(pvecGot->size(), avecAu[4].size());
            for (size_t i = 0; i < pvecGot->size(); ++i) {
                std::vector<uint8_t> vecGot = (*pvecGot)[i], vecWant = avecAu[4][i];
                EXPECT_EQ(rd16(&vecGot[2]), (uint16_t)(pstWire->s->usSeq.load() - pvecGot->size() + i)) << i;
                EXPECT_EQ(rd32(&vecGot[8]), pstWire->s->pstOwn->ulSsrc) << i;
                for (int b : {2, 3, 8, 9, 10, 11}) vecGot[b] = vecWant[b] = 0;
                EXPECT_EQ(vecGot, vecWant) << i;
            }
        }
        EXPECT_EQ(rtp_net_gso(), eMode == gso_mode::on);   // GSO taken here, given up when refused
    }
}

INSTANTIATE_TEST_SUITE_P(Gso, Batch, ::testing::Values(gso_mode::on, gso_mode::forced_off, gso_mode::refused),
                         [](const ::testing::TestParamInfo<gso_mode> &i) {
                             return i.param == gso_mode::on ? "on" : i.param == gso_mode::forced_off ? "fallback"
                                                                                                     : "refused";
                         });

class BatchSession : public ::testing::Test {
protected:
    void SetUp() override { init_dispatch(); }
};

// A session already connected by an earlier batch takes the batch laid out once for all with
// GSO; when its socket then turns GSO down, the whole access unit still arrives, the same
// datagrams as those of a session that had nothing to fall back from.
TEST_F(BatchSession, SendAsFallsBackWhenTheLaidBatchIsRefused)
{
    gso_scope stGso(true);
    const au_case c{"h264-1500", &h264_codec_tbl, 1500, 15000};
    wire wLead(c.pstCodec, c.ulMaxPacket), wPlain(c.pstCodec, c.ulMaxPacket), w(c.pstCodec, c.ulMaxPacket);
    ASSERT_NE(wLead.s, nullptr);
    ASSERT_NE(wPlain.s, nullptr);
    ASSERT_NE(w.s, nullptr);
    // One packet in a batch: sent as it is (no segmentation), and it connects the socket.
    uint8_t auc[100] = {};
    ASSERT_EQ(rtp_batch_begin(w.s), RTPLIB_OK);
    ASSERT_EQ(rtp_send(w.s, auc, sizeof(auc), 1, 1, nullptr), (int)sizeof(auc));
    ASSERT_EQ(rtp_batch_flush(w.s), 1);
    ASSERT_EQ(w.take(1).size(), 1u);
    int iOn = 1;   // no UDP checksums: the kernel turns every GSO datagram down (EINVAL)
    ASSERT_EQ(setsockopt(w.s->pstNet->iRtpSock, SOL_SOCKET, SO_NO_CHECK, &iOn, sizeof(iOn)), 0);
    au_payloads stAu;
    ASSERT_EQ(rtp_batch_begin_ref(wLead.s), RTPLIB_OK);
    ASSERT_GE(send_au(wLead.s, c, 90000, stAu), 0);
    const int iKept = wLead.s->lBatchCount;
    ASSERT_GE(iKept, 4);
    EXPECT_EQ(rtp_batch_send_as(wPlain.s, wLead.s), iKept);   // laid out here, with GSO
    ASSERT_TRUE(rtp_net_gso());
    const uint32_t ulPackets = w.s->ulPacketsSent.load();
    EXPECT_EQ(rtp_batch_send_as(w.s, wLead.s), iKept);
    EXPECT_FALSE(rtp_net_gso());
    EXPECT_EQ(w.s->ulPacketsSent.load() - ulPackets, (uint32_t)iKept);
    EXPECT_EQ(rtp_batch_flush(wLead.s), iKept);
    std::vector<std::vector<uint8_t>> vecPlain = wPlain.take(iKept), vecGot = w.take(iKept);
    ASSERT_EQ(vecPlain.size(), (size_t)iKept);
    ASSERT_EQ(vecGot.size(), (size_t)iKept);
    for (int i = 0; i < iKept; ++i) {
        EXPECT_EQ(rd16(&vecGot[i][2]), (uint16_t)(w.s->usSeq.load() - iKept + i)) << i;
        EXPECT_EQ(rd32(&vecGot[i][8]), w.s->pstOwn->ulSsrc) << i;
        for (int b : {2, 3, 8, 9, 10, 11}) vecGot[i][b] = vecPlain[i][b] = 0;
        EXPECT_EQ(vecGot[i], vecPlain[i]) << i;
    }
}

// The first packet anchors the sender-report clock and reports at once, but only once it is
// with the kernel: nothing (neither the packet nor a report) before the flush, then the packet
// and a sender report that counts it.
TEST_F(BatchSession, FirstReportFollowsTheFlushedPacket)
{
    for (bool bRef : {false, true}) {
        SCOPED_TRACE(bRef ? "referenced" : "copied");
        wire w(&video_codec_tbl);
        ASSERT_NE(w.s, nullptr);
        ASSERT_EQ(bRef ? rtp_batch_begin_ref(w.s) : rtp_batch_begin(w.s), RTPLIB_OK);
        uint8_t auc[100] = {};
        ASSERT_EQ(rtp_send(w.s, auc, sizeof(auc), 1, 4242, nullptr), (int)sizeof(auc));
        // Loopback delivers within the send call, so an early report would be waiting now.
        pollfd st{w.stPeer.pstRtcp->iFd, POLLIN, 0};
        EXPECT_EQ(poll(&st, 1, 0), 0);
        EXPECT_FALSE(w.rtp_waiting());
        EXPECT_EQ(rtp_batch_flush(w.s), 1);
        std::vector<uint8_t> v;
        ASSERT_EQ(w.stPeer.pstRtp->recv(v, 2000), 112);
        EXPECT_EQ(rd32(&v[4]), 4242u);
        ASSERT_GT(w.stPeer.pstRtcp->recv(v, 2000), 0);
        ASSERT_GE(v.size(), 28u);
        EXPECT_EQ(v[1], 200);
        EXPECT_EQ(rd32(&v[20]), 1u);
        EXPECT_EQ(rd32(&v[24]), 100u);
        EXPECT_EQ(w.s->ulFirstTs, 4242u);
    }
}

// Kept packets that never reach the kernel are not counted and make no report: a flush whose
// send fails, and a session closed with packets still kept.
TEST_F(BatchSession, KeptPacketsCountOnlyOnceSent)
{
    for (bool bRef : {false, true}) {
        SCOPED_TRACE(bRef ? "referenced" : "copied");
        wire w(&video_codec_tbl);
        ASSERT_NE(w.s, nullptr);
        ASSERT_EQ(bRef ? rtp_batch_begin_ref(w.s) : rtp_batch_begin(w.s), RTPLIB_OK);
        std::vector<uint8_t> v(3000, 0x5A);
        ASSERT_EQ(rtp_send(w.s, v.data(), (int)v.size(), 1, 1000, nullptr), (int)v.size());
        uint32_t ulDestLen = w.s->pstNet->ulDestLen;
        w.s->pstNet->ulDestLen = 0;   // no address: the kernel refuses the send (EDESTADDRREQ)
        EXPECT_EQ(rtp_batch_flush(w.s), RTPLIB_ERR);
        w.s->pstNet->ulDestLen = ulDestLen;
        EXPECT_EQ(w.s->ulPacketsSent.load(), 0u);
        EXPECT_EQ(w.s->ulOctetsSent.load(), 0u);
        EXPECT_EQ(w.s->ucSent.load(), 0);
        pollfd st{w.stPeer.pstRtcp->iFd, POLLIN, 0};
        EXPECT_EQ(poll(&st, 1, 0), 0);

        wire wClosed(&video_codec_tbl);
        ASSERT_NE(wClosed.s, nullptr);
        ASSERT_EQ(bRef ? rtp_batch_begin_ref(wClosed.s) : rtp_batch_begin(wClosed.s), RTPLIB_OK);
        ASSERT_EQ(rtp_send(wClosed.s, v.data(), (int)v.size(), 1, 1000, nullptr), (int)v.size());
        EXPECT_EQ(wClosed.s->ulPacketsSent.load(), 0u);
        rtp_session_close(wClosed.s);   // kept packets go with the session, unsent
        wClosed.s = nullptr;
        EXPECT_FALSE(wClosed.rtp_waiting());
    }
}

// On an interleaved session the batch is ignored: every frame is on the connection before the
// flush, which has nothing left to send.
TEST_F(BatchSession, InterleavedSessionSendsAtOnce)
{
    int aiPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiPair), 0);
    int iBuf = 1 << 20;
    setsockopt(aiPair[1], SOL_SOCKET, SO_RCVBUF, &iBuf, sizeof(iBuf));
    os_lock_t stMutex;
    os_cre_lock(&stMutex);
    rtp_session_opt stOpt{};
    stOpt.ulMaxPacket = 1500;
    rtp_session *s = rtp_session_open_opt("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 0, nullptr, &video_codec_tbl, &stOpt);
    ASSERT_NE(s, nullptr);
    s->pstNet->pstConnMutex = &stMutex;
    s->pstNet->usRemotePort = 0;   // channels 0 (RTP) and 1 (RTCP)
    s->pstNet->iConnSock = aiPair[0];

    ASSERT_EQ(rtp_batch_begin(s), RTPLIB_OK);
    std::vector<uint8_t> vecFrame = pattern(10000, 0x11, 3);
    ASSERT_EQ(rtp_send(s, vecFrame.data(), (int)vecFrame.size(), 1, 9000, nullptr), (int)vecFrame.size());
    int iWant = (int)s->ulPacketsSent.load();
    ASSERT_GT(iWant, 1);
    // Read '$' frames until every RTP one is there (RTCP frames may come between them).
    std::vector<uint8_t> buf;
    size_t ulAt = 0, ulPayload = 0;
    int iRtp = 0;
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (iRtp < iWant && std::chrono::steady_clock::now() < tEnd) {
        pollfd st{aiPair[1], POLLIN, 0};
        if (poll(&st, 1, 100) <= 0) continue;
        uint8_t auc[65536];
        ssize_t l = recv(aiPair[1], auc, sizeof(auc), 0);
        if (l <= 0) break;
        buf.insert(buf.end(), auc, auc + l);
        while (buf.size() - ulAt >= 4 && buf.size() - ulAt >= 4u + rd16(&buf[ulAt + 2])) {
            ASSERT_EQ(buf[ulAt], '$');
            size_t n = rd16(&buf[ulAt + 2]);
            if (buf[ulAt + 1] == 0) {
                ++iRtp;
                ulPayload += n - 12;
            }
            ulAt += 4 + n;
        }
    }
    EXPECT_EQ(iRtp, iWant);
    EXPECT_EQ(ulPayload, vecFrame.size());
    EXPECT_EQ(rtp_batch_flush(s), 0);
    rtp_session_close(s);
    close(aiPair[0]);
    close(aiPair[1]);
    os_del_lock(&stMutex);
}

// A report that falls due while the viewer's connection is full waits for room without the
// session thread spinning: the report time moves ahead, and the report follows once the
// viewer reads.
TEST_F(BatchSession, ReportHeldByAFullConnectionDoesNotSpinTheThread)
{
    int aiPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiPair), 0);
    std::vector<uint8_t> vecFill(4096, 0);
    while (send(aiPair[0], vecFill.data(), vecFill.size(), MSG_DONTWAIT) > 0) {
    }
    os_lock_t stMutex;
    os_cre_lock(&stMutex);
    rtp_session *s = rtp_session_open_opt("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 0, nullptr, &video_codec_tbl, nullptr);
    ASSERT_NE(s, nullptr);
    s->pstNet->pstConnMutex = &stMutex;
    s->pstNet->usRemotePort = 0;   // channels 0 (RTP) and 1 (RTCP)
    s->pstNet->iConnSock = aiPair[0];
    s->llNextRtcpUs = rtp_now_us() - 1;
    // A datagram on the RTCP port ends the thread's wait, so it finds the report due at once.
    udp_sock stPoke;
    const uint8_t ucPoke = 0;
    stPoke.send_to((uint16_t)(s->pstNet->usLocalPort + 1), &ucPoke, 1);
    EXPECT_TRUE(wait_until([&] { return s->llNextRtcpUs.load() > rtp_now_us(); }, 2000));
    // The viewer reads: the filling bytes are zeros, so a '$' among them starts a frame.
    std::string strIn;
    auto reported = [&] {
        char ac[65536];
        ssize_t l;
        while ((l = recv(aiPair[1], ac, sizeof(ac), MSG_DONTWAIT)) > 0) {
            strIn.append(ac, (size_t)l);
        }
        return strIn.find("$\x01") != std::string::npos;
    };
    EXPECT_TRUE(wait_until(reported, 3000)) << "no report after the viewer read";
    rtp_session_close(s);
    close(aiPair[0]);
    close(aiPair[1]);
    os_del_lock(&stMutex);
}

// A batch past its packet or byte cap goes out early and goes on batching: the flush hands
// over only the rest, and the receiver still gets every packet, in order.
TEST_F(BatchSession, FullBatchGoesOutEarlyWithoutLoss)
{
    struct row {
        int iPayload, iPackets;
        bool bGso;
        bool bRef;
    } astRows[] = {{1, RTP_BATCH_PACKETS + 6, true, false},  {7000, 300, true, false}, {1, RTP_BATCH_PACKETS + 6, false, false},
                   {1, RTP_BATCH_PACKETS + 6, true, true}};   // referenced: headers alone never reach the byte cap
    for (const row &r : astRows) {
        SCOPED_TRACE(std::to_string(r.iPayload) + (r.bGso ? " gso" : " fallback") + (r.bRef ? " referenced" : ""));
        gso_scope stGso(r.bGso);
        wire w(&video_codec_tbl);
        ASSERT_NE(w.s, nullptr);
        std::vector<uint8_t> v(r.iPayload, 0x5A);
        uint16_t usFirst = w.s->usSeq.load();
        ASSERT_EQ(r.bRef ? rtp_batch_begin_ref(w.s) : rtp_batch_begin(w.s), RTPLIB_OK);
        for (int i = 0; i < r.iPackets; ++i) {
            ASSERT_EQ(rtp_send(w.s, v.data(), r.iPayload, 1, 3000u * (uint32_t)i, nullptr), r.iPayload) << i;
        }
        int iFlushed = rtp_batch_flush(w.s);
        EXPECT_GT(iFlushed, 0);
        EXPECT_LT(iFlushed, r.iPackets);
        auto vec = w.take(r.iPackets);
        ASSERT_EQ((int)vec.size(), r.iPackets);
        for (int i = 0; i < r.iPackets; ++i) {
            ASSERT_EQ((int)vec[i].size(), 12 + r.iPayload);
            EXPECT_EQ(rd16(&vec[i][2]), (uint16_t)(usFirst + i));
            EXPECT_EQ(rd32(&vec[i][4]), 3000u * (uint32_t)i);
        }
    }
}

// A session sends another's packets only when that one is in a referencing batch and both
// would make the same packets; otherwise nothing is sent and its sequence stays put.
TEST_F(BatchSession, SendAsRefusesSessionsWhosePacketsDiffer)
{
    wire wLead(&video_codec_tbl, 1500), wSame(&video_codec_tbl, 1500), wLarger(&video_codec_tbl, 0);
    wire wNone(&video_codec_tbl, 1500, false);
    ASSERT_TRUE(wLead.s != nullptr && wSame.s != nullptr && wLarger.s != nullptr && wNone.s != nullptr);
    std::vector<uint8_t> v(4000, 0x22);
    uint16_t usSeq = wSame.s->usSeq.load();
    ASSERT_EQ(rtp_batch_begin(wLead.s), RTPLIB_OK);
    ASSERT_EQ(rtp_send(wLead.s, v.data(), (int)v.size(), 1, 7, nullptr), (int)v.size());
    EXPECT_EQ(rtp_batch_send_as(wSame.s, wLead.s), RTPLIB_EINVAL);   // a copying batch
    ASSERT_EQ(rtp_batch_flush(wLead.s), 3);
    EXPECT_EQ(rtp_batch_send_as(wSame.s, wLead.s), RTPLIB_EINVAL);   // not in a batch
    ASSERT_EQ(rtp_batch_begin_ref(wLead.s), RTPLIB_OK);
    ASSERT_EQ(rtp_send(wLead.s, v.data(), (int)v.size(), 1, 7, nullptr), (int)v.size());
    EXPECT_EQ(rtp_batch_send_as(wLarger.s, wLead.s), RTPLIB_EINVAL);   // another maximum packet
    EXPECT_EQ(rtp_batch_send_as(nullptr, wLead.s), RTPLIB_EINVAL);
    EXPECT_EQ(rtp_batch_send_as(wSame.s, nullptr), RTPLIB_EINVAL);
    EXPECT_EQ(rtp_batch_send_as(wLead.s, wLead.s), RTPLIB_EINVAL);
    EXPECT_EQ(rtp_batch_send_as(wNone.s, wLead.s), RTPLIB_ENOSEND);
    EXPECT_EQ(wSame.s->usSeq.load(), usSeq);
    EXPECT_EQ(wNone.s->ulPacketsSent.load(), 0u);
    EXPECT_EQ(wLarger.s->ulPacketsSent.load(), 0u);
    EXPECT_EQ(rtp_batch_send_as(wSame.s, wLead.s), 3);
    EXPECT_EQ(wSame.s->usSeq.load(), (uint16_t)(usSeq + 3));
    EXPECT_EQ(rtp_batch_flush(wLead.s), 3);
}

// A session that sends batches leaves only its RTP socket out of its thread's wait: its
// receivers' reports still reach it, also once the thread has waited again after the batch.
TEST_F(BatchSession, ReportsStillHeardAfterBatches)
{
    wire w(&video_codec_tbl);
    ASSERT_NE(w.s, nullptr);
    std::vector<uint8_t> v(3000, 0x33);
    ASSERT_EQ(rtp_batch_begin_ref(w.s), RTPLIB_OK);
    ASSERT_EQ(rtp_send(w.s, v.data(), (int)v.size(), 1, 90, nullptr), (int)v.size());
    ASSERT_EQ(rtp_batch_flush(w.s), 1);
    const uint16_t usRtcp = (uint16_t)(w.s->pstNet->usLocalPort + 1);
    for (uint32_t ulSsrc : {0x51515151u, 0x52525252u}) {
        const uint8_t aucRr[8] = {0x80, 201, 0, 1, (uint8_t)(ulSsrc >> 24), (uint8_t)(ulSsrc >> 16),
                                  (uint8_t)(ulSsrc >> 8), (uint8_t)ulSsrc};
        const int iWant = rtp_get_session_participants(w.s) + 1;
        ASSERT_EQ(w.stPeer.pstRtcp->send_to(usRtcp, aucRr, sizeof(aucRr)), (int)sizeof(aucRr));
        EXPECT_TRUE(wait_until([&] { return rtp_get_session_participants(w.s) == iWant; })) << std::hex << ulSsrc;
    }
}

TEST_F(BatchSession, EmptyUnbegunNullAndNoDestination)
{
    EXPECT_EQ(rtp_batch_begin(nullptr), RTPLIB_EINVAL);
    EXPECT_EQ(rtp_batch_flush(nullptr), RTPLIB_EINVAL);
    wire w(&video_codec_tbl);
    ASSERT_NE(w.s, nullptr);
    EXPECT_EQ(rtp_batch_flush(w.s), 0);   // never begun
    ASSERT_EQ(rtp_batch_begin(w.s), RTPLIB_OK);
    EXPECT_EQ(rtp_batch_flush(w.s), 0);   // begun, nothing kept

    // No destination yet: as without a batch, nothing is kept and the sequence stays put.
    wire wNone(&video_codec_tbl, 0, false);
    ASSERT_NE(wNone.s, nullptr);
    uint16_t usSeq = wNone.s->usSeq.load();
    ASSERT_EQ(rtp_batch_begin(wNone.s), RTPLIB_OK);
    EXPECT_EQ(rtp_send(wNone.s, "abc", 3, 1, 0, nullptr), RTPLIB_ENOSEND);
    EXPECT_EQ(wNone.s->usSeq.load(), usSeq);
    EXPECT_EQ(wNone.s->ulPacketsSent.load(), 0u);
    EXPECT_EQ(rtp_batch_flush(wNone.s), 0);
}

// The OS layer connects a batch's socket to its unicast destination (its sends then skip the
// route lookup), again when the destination changes. A connected socket is told of an ICMP
// error on its next send: the batch after a viewer's port was closed for a moment still
// arrives whole, as it would on an unconnected socket.
TEST(BatchSocket, ConnectsToItsDestinationAndPassesOverIcmpErrors)
{
    gso_scope stGso(true);
    udp_sock stSender;
    auto pstViewer = std::make_unique<udp_sock>();
    ASSERT_GE(stSender.iFd, 0);
    ASSERT_GE(pstViewer->iFd, 0);
    uint8_t aucHdr[12] = {0x80, 96};
    std::vector<uint8_t> vecPayload = pattern(1000, 0x41, 5);
    os_iovec astIov[4] = {{aucHdr, sizeof(aucHdr)}, {vecPayload.data(), vecPayload.size()},
                          {aucHdr, sizeof(aucHdr)}, {vecPayload.data(), vecPayload.size()}};
    os_sock_batch *pstScratch = nullptr;
    auto send_to = [&](uint16_t usPort) {
        sockaddr_in stTo{};
        stTo.sin_family = AF_INET;
        stTo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        stTo.sin_port = htons(usPort);
        return os_sock_send_batch(stSender.iFd, (sockaddr *)&stTo, sizeof(stTo), astIov, 2, 2, &pstScratch);
    };
    auto peer_port = [&]() {
        sockaddr_in stPeer{};
        socklen_t iLen = sizeof(stPeer);
        return getpeername(stSender.iFd, (sockaddr *)&stPeer, &iLen) == 0 ? ntohs(stPeer.sin_port) : 0;
    };
    auto arrived = [](const udp_sock &stAt) {
        int iGot = 0;
        std::vector<uint8_t> v;
        while (iGot < 2 && stAt.recv(v, 2000) == 1012) iGot++;
        return iGot;
    };
    const uint16_t usPort = pstViewer->usPort;
    ASSERT_EQ(send_to(usPort), 2);
    EXPECT_EQ(arrived(*pstViewer), 2);
    EXPECT_EQ(peer_port(), usPort);

    pstViewer.reset();   // the port closes: the next batch draws a port-unreachable error
    ASSERT_EQ(send_to(usPort), 2);
    pollfd stErr{stSender.iFd, 0, 0};
    ASSERT_EQ(poll(&stErr, 1, 2000), 1);
    ASSERT_TRUE(stErr.revents & POLLERR);   // pending: the next send would report it
    udp_sock stAgain(usPort);
    ASSERT_GE(stAgain.iFd, 0) << "port " << usPort << " taken meanwhile";
    EXPECT_EQ(send_to(usPort), 2);
    EXPECT_EQ(arrived(stAgain), 2);

    udp_sock stOther;
    ASSERT_GE(stOther.iFd, 0);
    EXPECT_EQ(send_to(stOther.usPort), 2);
    EXPECT_EQ(arrived(stOther), 2);
    EXPECT_EQ(peer_port(), stOther.usPort);
    os_sock_batch_free(pstScratch);
}

}  // namespace
