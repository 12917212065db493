// AAC (RFC 3640 mpeg4-generic): AU-header sections in modes 3 and 4, several AUs per packet,
// fragmented AUs, the AU list, and the receive checks.
#include "rtp_codec_aac.h"
#include "rtp_test_helpers.h"

using namespace rtptest;

namespace {

// Owns one AU list for the length of a test. The destructor frees whatever p points to at that
// moment, so a test may free the list made here and put a parsed one in its place.
struct au_list {
    rtp_aac_priv *p = rtp_aac_create_priv();
    // Numbers the AUs from 0 and keeps three bits, the width of the index field in a mode-4
    // header, so a ninth AU would get index 0 again. st is gone after each pass, so the list has
    // to keep its own copy.
    explicit au_list(std::vector<int> vecSizes = {})
    {
        int i = 0;
        for (int n : vecSizes) {
            rtp_aac_au st{n, i++ & 7};
            rtp_aac_set_priv_detail(nullptr, p, &st);
        }
    }
    ~au_list() { rtp_aac_destroy_priv(nullptr, p); }
    // Passing nullptr yields the first entry and passing an entry yields the one after it; nullptr
    // back ends the walk.
    std::vector<std::pair<int, int>> entries() const
    {
        std::vector<std::pair<int, int>> v;
        for (rtp_aac_au *a = rtp_aac_get_priv_detail(nullptr, p, nullptr); a; a = rtp_aac_get_priv_detail(nullptr, p, a))
            v.push_back({a->iSize, a->iIndex});
        return v;
    }
};

TEST(CodecAac, HeaderSectionsOfBothModes)
{
    uint8_t ucMode3 = 3, ucMode4 = 4, ucMode5 = 5;
    au_list l({10, 63});
    uint8_t auc[16];
    EXPECT_EQ(rtp_aac_set_codec_header(&ucMode3, auc, sizeof(auc), l.p), 4);
    // Mode 3 packs a 6-bit size and a 2-bit index into one byte. Two headers make 16 bits, hence
    // {0, 16}, then 10 << 2 = 40 and 63 << 2 | 1 = 253.
    EXPECT_EQ(std::vector<uint8_t>(auc, auc + 4), (std::vector<uint8_t>{0, 16, 10 << 2, 63 << 2 | 1}));
    EXPECT_EQ(rtp_aac_set_codec_header(&ucMode4, auc, sizeof(auc), l.p), 6);
    // Mode 4 has a 13-bit size and a 3-bit index, so two headers take 32 bits. 63 << 3 | 1 = 505
    // is split into the bytes 1 and 249.
    EXPECT_EQ(std::vector<uint8_t>(auc, auc + 6), (std::vector<uint8_t>{0, 32, 0, 10 << 3, 1, 31 << 3 | 1}));
    EXPECT_EQ(rtp_aac_set_codec_header(&ucMode4, auc, 5, l.p), RTPLIB_ESHORTBUF);
    EXPECT_EQ(rtp_aac_set_codec_header(&ucMode5, auc, sizeof(auc), l.p), RTPLIB_EINCOMPLETE);
    EXPECT_EQ(rtp_aac_set_codec_header(nullptr, auc, sizeof(auc), l.p), RTPLIB_EINCOMPLETE);
    // Six bits hold sizes up to 63, so 64 is refused instead of being cut to 0.
    au_list lBig({64});
    EXPECT_EQ(rtp_aac_set_codec_header(&ucMode3, auc, sizeof(auc), lBig.p), RTPLIB_EINVAL);
    au_list lEmpty;
    EXPECT_EQ(rtp_aac_set_codec_header(&ucMode4, auc, sizeof(auc), lEmpty.p), RTPLIB_EINVAL);

    // Parsing back; 12 bits in mode 3 is not a whole number of headers.
    void *pv = nullptr;
    // Reads the six bytes of the mode-4 write above, so the refused calls in between must not have
    // touched them. The result is the length of the header section, not of the 16 bytes given.
    EXPECT_EQ(rtp_aac_get_codec_header(&ucMode4, auc, 16, &pv), 6);
    au_list lOut;
    rtp_aac_destroy_priv(nullptr, lOut.p);
    lOut.p = (rtp_aac_priv *)pv;
    EXPECT_EQ(lOut.entries(), (std::vector<std::pair<int, int>>{{10, 0}, {63, 1}}));
    uint8_t auc12[4] = {0, 12, 0, 0};
    EXPECT_EQ(rtp_aac_get_codec_header(&ucMode3, auc12, 4, &pv), RTPLIB_EINCOMPLETE);
    uint8_t aucPast[4] = {0, 64, 0, 0};   // four headers announced, one present
    EXPECT_EQ(rtp_aac_get_codec_header(&ucMode4, aucPast, 4, &pv), RTPLIB_EINCOMPLETE);
    EXPECT_EQ(rtp_aac_get_codec_header(&ucMode4, aucPast, 0, &pv), RTPLIB_EINVAL);

    void *pvProp = nullptr;
    EXPECT_EQ(rtp_aac_create_codec_property(&ucMode5, &pvProp), RTPLIB_EINCOMPLETE);
    EXPECT_EQ(rtp_aac_create_codec_property(&ucMode3, &pvProp), 0);
    rtp_aac_destroy_codec_property(pvProp);
    EXPECT_EQ(rtp_aac_set_priv_detail(nullptr, nullptr, nullptr), RTPLIB_EINVAL);
    EXPECT_EQ(rtp_aac_get_priv_detail(nullptr, nullptr, nullptr), nullptr);
}

TEST(CodecAac, SendRefusesInconsistentLists)
{
    session_pair sp(&aac_codec_tbl);
    ASSERT_NE(sp.pstTx, nullptr);
    std::vector<uint8_t> v(9000, 1);
    au_list l({100, 200});
    // The AU sizes must add up to the payload length: 100 + 200 = 300, so one byte either way is
    // refused, as is a missing list.
    EXPECT_EQ(rtp_send(sp.pstTx, v.data(), 301, 1, 0, l.p), RTPLIB_EINVAL);
    EXPECT_EQ(rtp_send(sp.pstTx, v.data(), 299, 1, 0, l.p), RTPLIB_EINVAL);
    EXPECT_EQ(rtp_send(sp.pstTx, v.data(), 300, 1, 0, nullptr), RTPLIB_EINVAL);
    // 8191 is 2^13 - 1, the largest size a 13-bit field can state.
    au_list lMax({8191}), lOver({8192});
    EXPECT_EQ(rtp_send(sp.pstTx, v.data(), 8191, 1, 0, lMax.p), 8191);   // fragmented
    EXPECT_EQ(rtp_send(sp.pstTx, v.data(), 8192, 1, 0, lOver.p), RTPLIB_EINVAL);
    au_list lTwoBig({5000, 5000});   // more than one AU cannot be fragmented
    EXPECT_EQ(rtp_send(sp.pstTx, v.data(), 10000 > 9000 ? 9000 : 0, 1, 0, lTwoBig.p), RTPLIB_EINVAL);
}

TEST(CodecAac, SeveralAusPerPacketRoundTrip)
{
    session_pair sp(&aac_codec_tbl);
    ASSERT_NE(sp.pstTx, nullptr);
    std::vector<uint8_t> v(600);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (uint8_t)i;
    au_list l({100, 200, 300});
    ASSERT_EQ(rtp_send(sp.pstTx, v.data(), 600, 1, 1024, l.p), 600);
    ASSERT_TRUE(sp.wait_frames(1));
    au_list lOut({7});   // emptied by get_frame
    std::vector<uint8_t> vecOut(1000);
    int iMarker = 0;
    uint32_t ulTs = 0;
    rtp_session_lock(sp.pstRx);
    EXPECT_EQ(rtp_check_frame(sp.pstRx, sp.ssrc(), &ulTs), 0);
    // Without a list the AU sizes would have nowhere to go. The refusal must leave the frame
    // queued, since the next call takes it.
    EXPECT_EQ(rtp_get_frame(sp.pstRx, sp.ssrc(), vecOut.data(), 1000, &iMarker, &ulTs, nullptr), RTPLIB_EINVAL);
    ASSERT_EQ(rtp_get_frame(sp.pstRx, sp.ssrc(), vecOut.data(), 1000, &iMarker, &ulTs, lOut.p), 600);
    rtp_session_unlock(sp.pstRx);
    vecOut.resize(600);
    EXPECT_EQ(vecOut, v);
    EXPECT_EQ(lOut.entries(), (std::vector<std::pair<int, int>>{{100, 0}, {200, 1}, {300, 2}}));
    EXPECT_EQ(ulTs, 1024u);
}

TEST(CodecAac, FragmentedAuCarriesTheWholeSizeInEveryFragment)
{
    port_pair stPeer;
    init_dispatch();
    rtp_session_opt stOpt{};
    stOpt.ulMaxPacket = 400;
    rtp_session *s = rtp_session_open_opt("127.0.0.1", 0, "127.0.0.1", stPeer.usPort, 0, 64000, 0, nullptr,
                                          &aac_codec_tbl, &stOpt);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> v(1000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (uint8_t)(i * 3);
    au_list l({1000});
    ASSERT_EQ(rtp_send(s, v.data(), 1000, 1, 2048, l.p), 1000);
    int iRoom = rtp_get_payload_length_max(s, nullptr, 4, nullptr, nullptr);
    std::vector<uint8_t> vecJoined;
    int iPackets = 0;
    std::vector<std::vector<uint8_t>> vecWire;
    for (;;) {
        std::vector<uint8_t> vecIn;
        if (stPeer.pstRtp->recv(vecIn, 500) <= 0) break;
        ASSERT_GE(vecIn.size(), 16u);
        // 1000 >> 5 = 31 and (1000 & 31) << 3 = 64: size 1000, index 0, the same in each fragment
        // whatever it carries itself.
        EXPECT_EQ(std::vector<uint8_t>(vecIn.begin() + 12, vecIn.begin() + 16),
                  (std::vector<uint8_t>{0, 16, 1000 >> 5, (1000 & 31) << 3}));
        vecJoined.insert(vecJoined.end(), vecIn.begin() + 16, vecIn.end());
        bool bLast = vecJoined.size() == 1000;
        EXPECT_EQ(vecIn[1] >> 7, bLast ? 1 : 0);
        EXPECT_LE((int)vecIn.size() - 16, iRoom);
        vecWire.push_back(vecIn);
        if (++iPackets > 10 || bLast) break;
    }
    EXPECT_EQ(vecJoined, v);
    // Division rounded up: a room of 356, for example, gives 1355 / 356 = 3 packets.
    EXPECT_EQ(iPackets, (1000 + iRoom - 1) / iRoom);
    rtp_session_close(s);

    // The fragments received: the check sums only the marker packet's AU size.
    rtp_session *r = rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 1 << 20, nullptr, &aac_codec_tbl);
    ASSERT_NE(r, nullptr);
    for (auto &w : vecWire) rtp_data_input(r, w.data(), (int)w.size());
    // The sender chose its own SSRC, so it is read from bytes 8 to 11 of the first packet.
    uint32_t ulSsrc = rd32(&vecWire[0][8]), ulTs = 0;
    au_list lOut;
    std::vector<uint8_t> vecOut(2000);
    int iMarker = 0;
    rtp_session_lock(r);
    EXPECT_EQ(rtp_check_frame(r, ulSsrc, &ulTs), 0);
    ASSERT_EQ(rtp_get_frame(r, ulSsrc, vecOut.data(), 2000, &iMarker, &ulTs, lOut.p), 1000);
    rtp_session_unlock(r);
    EXPECT_EQ(lOut.entries(), (std::vector<std::pair<int, int>>{{1000, 0}}));
    vecOut.resize(1000);
    EXPECT_EQ(vecOut, v);

    // A frame whose marker AU size disagrees with its payload fails the consistency check.
    vecWire[0][14] = 0;   // first fragment claims another size: irrelevant (not the marker packet)
    // 999 >> 5 is still 31, so changing the low byte alone makes the marker packet claim 999
    // against a payload of 1000.
    vecWire.back()[15] = (uint8_t)((999 & 31) << 3);
    for (auto &w : vecWire) {
        // With n packets, S to S + n - 1 become S + n to S + 2n - 1, so nothing looks lost; the
        // cast wraps past 65535.
        uint16_t usSeq = (uint16_t)(rd16(&w[2]) + vecWire.size());   // the next packets in order
        w[2] = (uint8_t)(usSeq >> 8);
        w[3] = (uint8_t)usSeq;
        w[7] += 1;    // new timestamp
        rtp_data_input(r, w.data(), (int)w.size());
    }
    rtp_session_lock(r);
    EXPECT_EQ(rtp_check_frame(r, ulSsrc, &ulTs), RTPLIB_EPAYLOAD);
    rtp_session_unlock(r);
    rtp_session_close(r);
}

TEST(CodecAac, MalformedHeaderDropsThePacket)
{
    init_dispatch();
    rtp_session *r = rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 1 << 20, nullptr, &aac_codec_tbl);
    ASSERT_NE(r, nullptr);
    pkt_spec p;
    p.bMarker = true;
    p.vecPayload = {0, 12, 0x40, 0, 1, 2};   // 12 bits: not whole mode-4 headers
    auto v = build_pkt(p);
    rtp_data_input(r, v.data(), (int)v.size());
    rtp_session_lock(r);
    // The packet still makes its sender known; just its payload is thrown away.
    ASSERT_NE(rtp_member_find(r, p.ulSsrc), nullptr);
    EXPECT_EQ(rtp_member_find(r, p.ulSsrc)->stFrames.count, 0);
    rtp_session_unlock(r);
    // A dropped packet must not stay charged against the session's buffer budget.
    EXPECT_EQ(r->lBuffered, 0);
    rtp_session_close(r);
}

}  // namespace
