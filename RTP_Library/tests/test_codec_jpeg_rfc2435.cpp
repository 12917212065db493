// The RFC 2435 JPEG formats without header extension: plain (header records in and out) with the
// quantization tables and restart flags at the packet ends, the receive checks, and the JFIF
// format whose rebuilt pictures decode to the pixels of the sent ones.
#include "payload_jpeg_helpers.h"
#include <array>
#include "payload_test_helpers.h"
#include "rtp_codec_jpeg_rfc2435.h"

using namespace paytest;

namespace {

constexpr int kMaxPacket = 400;

struct plain_pkt {
    uint32_t ulOffset;
    int iHeaderLen;   // RFC 2435 header bytes in front of the data
    int iF, iL;
    bool bMarker;
};

std::vector<plain_pkt> plain_summary(const std::vector<std::vector<uint8_t>> &vec)
{
    std::vector<plain_pkt> v;
    for (const auto &p : vec) {
        auto pl = payload_of(p);
        jpeg_header_block *b = nullptr;
        int iHdr = jpeg_parse_headers(pl.data(), (int)pl.size(), &b);
        if (iHdr < 0) return {};
        v.push_back({b->stMain.ulOffset, iHdr, b->stRec.pstRestart ? b->stRestart.ucF : -1,
                     b->stRec.pstRestart ? b->stRestart.ucL : -1, marker_of(p)});
        free(b);
    }
    return v;
}

TEST(JpegPlain, TablesAndRestartFlagsAtThePacketEnds)
{
    uint8_t aucTables[128];
    MakeTables08bit(40, aucTables, aucTables + 64);
    struct row {
        uint16_t usCount;
        std::vector<std::array<int, 2>> vecFl;   // F and L of each packet
    } astRows[] = {{5, {{1, 0}, {0, 0}, {0, 1}}}, {0x3FFF, {{1, 1}, {1, 1}, {1, 1}}}};
    for (const row &r : astRows) {
        SCOPED_TRACE(r.usCount);
        loop l(&jpeg_codec_tbl, kMaxPacket);
        ASSERT_NE(l.pstTx, nullptr);
        jpeg_main_header m{0, 0, 65, 200, 40, 30};
        jpeg_restart_header rst{4, 1, 1, r.usCount};
        jpeg_qt_header q{0, 0, 128, aucTables};
        jpeg_headers h{&m, &rst, &q};
        const int R1 = room_for(kMaxPacket) - 12 - 132, R2 = room_for(kMaxPacket) - 12;
        std::vector<uint8_t> v = pattern((size_t)(R1 + R2 + 5));
        ASSERT_EQ(rtp_send(l.pstTx, v.data(), (int)v.size(), 1, 9000, &h), (int)v.size());
        auto vecPkts = l.capture(3);
        auto vecSum = plain_summary(vecPkts);
        ASSERT_EQ(vecSum.size(), 3u);
        const uint32_t aulOffset[3] = {0, (uint32_t)R1, (uint32_t)(R1 + R2)};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(vecSum[i].ulOffset, aulOffset[i]) << i;
            EXPECT_EQ(vecSum[i].iHeaderLen, i == 0 ? 12 + 132 : 12) << i;   // tables only at offset 0
            EXPECT_EQ(vecSum[i].iF, r.vecFl[i][0]) << i;
            EXPECT_EQ(vecSum[i].iL, r.vecFl[i][1]) << i;
            EXPECT_EQ(vecSum[i].bMarker, i == 2) << i;
        }
        // Back: the data and the first packet's records with the last one's L.
        l.feed(vecPkts);
        std::vector<uint8_t> vecOut(v.size());
        jpeg_header_block stBlock;
        int iMarker = 0;
        uint32_t ulTs = 0;
        rtp_session_lock(l.pstRx);
        EXPECT_EQ(rtp_check_frame(l.pstRx, l.tx_ssrc(), &ulTs), 0);
        EXPECT_EQ(rtp_get_frame(l.pstRx, l.tx_ssrc(), vecOut.data(), (int)vecOut.size(), &iMarker, &ulTs, &stBlock),
                  (int)v.size());
        rtp_session_unlock(l.pstRx);
        EXPECT_EQ(vecOut, v);
        EXPECT_EQ(stBlock.stMain.ucType, 65);
        EXPECT_EQ(stBlock.stMain.ucQ, 200);
        ASSERT_NE(stBlock.stRec.pstRestart, nullptr);
        EXPECT_EQ(stBlock.stRestart.ucF, 1);
        EXPECT_EQ(stBlock.stRestart.ucL, 1);
        EXPECT_EQ(stBlock.stRestart.usCount, r.usCount);
        ASSERT_NE(stBlock.stRec.pstQt, nullptr);
        ASSERT_EQ(stBlock.stQt.usLength, 128);
        EXPECT_EQ(memcmp(stBlock.stQt.pucTables, aucTables, 128), 0);

        // Records the type or Q asks for must be there.
        jpeg_headers hNoRst{&m, nullptr, &q}, hNoQt{&m, &rst, nullptr};
        EXPECT_EQ(rtp_send(l.pstTx, v.data(), 10, 1, 0, nullptr), RTPLIB_EINVAL);
        EXPECT_EQ(rtp_send(l.pstTx, v.data(), 10, 1, 0, &hNoRst), RTPLIB_EINVAL);
        EXPECT_EQ(rtp_send(l.pstTx, v.data(), 10, 1, 0, &hNoQt), RTPLIB_EINVAL);
    }
}

TEST(JpegPlain, ChecksOfReceivedFrames)
{
    loop l(&jpeg_codec_tbl, kMaxPacket);
    // One frame per row: (fragment offset, F, L, marker) of its packets, and the check's result.
    struct row {
        std::vector<std::array<int, 4>> vecPkts;
        int iWant;
    } astRows[] = {
        {{{0, 1, 0, 0}, {3, 0, 1, 1}}, 0},
        {{{0, 1, 0, 0}, {3, 0, 0, 1}}, RTPLIB_EPAYLOAD},   // a run of restart intervals that never ends
        {{{300, 1, 1, 1}}, RTPLIB_EPAYLOAD},              // its first packet was lost
        {{{0, 1, 1, 0}}, RTPLIB_ENOMARKER},
    };
    uint16_t usSeq = 1;
    uint32_t ulFrameTs = 0;
    for (const row &r : astRows) {
        ulFrameTs += 3000;
        for (auto [iOff, f, lf, m] : r.vecPkts) {
            rtptest::pkt_spec p;
            p.iPt = 26;
            p.usSeq = usSeq++;
            p.ulTs = ulFrameTs;
            p.bMarker = m != 0;
            p.vecPayload = {0, (uint8_t)(iOff >> 16), (uint8_t)(iOff >> 8), (uint8_t)iOff, 65, 50, 40, 30,
                            0, 4, (uint8_t)(f << 7 | lf << 6), 5, 0xAA, 0xBB, 0xCC};
            l.feed(rtptest::build_pkt(p));
        }
    }
    rtptest::pkt_spec p;
    p.iPt = 26;
    p.usSeq = usSeq;
    p.ulTs = ulFrameTs + 3000;
    p.vecPayload = {0, 0, 0, 0, 65, 50, 40, 30, 0, 4};   // restart header cut short: dropped
    l.feed(rtptest::build_pkt(p));
    uint32_t ulTs = 0;
    rtp_session_lock(l.pstRx);
    for (const row &r : astRows) {
        EXPECT_EQ(rtp_check_frame(l.pstRx, p.ulSsrc, &ulTs), r.iWant) << ulTs;
        rtp_delete_frame(l.pstRx, p.ulSsrc);
    }
    EXPECT_EQ(rtp_check_frame(l.pstRx, p.ulSsrc, &ulTs), RTPLIB_ENOFRAME);
    rtp_session_unlock(l.pstRx);
}

// Pictures of one session must share size, sampling and tables: the session analyses only its
// first picture.
struct ex_case {
    const char *pcName;
    jpeg_spec stSpec;
    bool bOddTable;   // one DQT value off the IJG table: no RFC 2435 Q, the tables travel in-band
};

TEST(JpegEx, RebuiltPicturesDecodeToTheSentPixels)
{
    jpeg_spec s420, s422, sRestart;
    s420.iQuality = 75;
    s422.b420 = false;
    s422.iQuality = 90;
    s422.iWidth = 640;
    s422.iHeight = 480;
    sRestart.iRestart = 3;
    const ex_case astCases[] = {{"q75", s420, false}, {"422", s422, false}, {"restart", sRestart, false},
                                {"in-band", s420, true}};
    for (const ex_case &c : astCases) {
        SCOPED_TRACE(c.pcName);
        loop l(&jpeg_ex_codec_tbl, 1440);
        ASSERT_NE(l.pstTx, nullptr);
        uint32_t ulTs = 0;
        for (uint32_t ulSeed = 1; ulSeed <= 2; ++ulSeed) {
            jpeg_spec sp = c.stSpec;
            sp.ulSeed = ulSeed;
            std::vector<uint8_t> v = make_jpeg(sp);
            if (c.bOddTable) {
                // The sent picture decodes with the changed table too; the receiver must rebuild
                // it from the in-band copy.
                v[(size_t)find_segment(v, 0xDB) + 5 + 20] ^= 1;
            }
            ASSERT_EQ(rtp_send(l.pstTx, v.data(), (int)v.size(), 1, ulTs, nullptr), (int)v.size());
            l.feed(l.capture(1));
            std::vector<uint8_t> vecOut(1 << 20);
            int iMarker = 0;
            uint32_t ulOutTs = 0;
            rtp_session_lock(l.pstRx);
            EXPECT_EQ(rtp_check_frame(l.pstRx, l.tx_ssrc(), &ulOutTs), 0);
            int n = rtp_get_frame(l.pstRx, l.tx_ssrc(), vecOut.data(), (int)vecOut.size(), &iMarker, &ulOutTs, nullptr);
            rtp_session_unlock(l.pstRx);
            ASSERT_GT(n, 0);
            vecOut.resize((size_t)n);
            EXPECT_EQ(std::vector<uint8_t>(vecOut.end() - 6, vecOut.end()),
                      (std::vector<uint8_t>{0xFF, 0xFE, 0x00, 0x02, 0xFF, 0xD9}));
            std::vector<uint8_t> a = decode_jpeg(v), b = decode_jpeg(vecOut);
            ASSERT_FALSE(b.empty()) << "picture " << ulSeed << " does not decode";
            EXPECT_TRUE(a == b) << "picture " << ulSeed << " differs";
            ulTs += 3000;
        }
    }
}

TEST(JpegEx, PicturesThatCannotTravelAreRefused)
{
    loop l(&jpeg_ex_codec_tbl, 1440);
    jpeg_spec sWide;
    sWide.iWidth = 2048;
    sWide.iHeight = 16;
    std::vector<uint8_t> v = make_jpeg(sWide);
    EXPECT_EQ(rtp_send(l.pstTx, v.data(), (int)v.size(), 1, 0, nullptr), RTPLIB_EINVAL);
    v = make_jpeg({});
    std::vector<uint8_t> w = v;
    w[(size_t)find_segment(w, 0xC4) + 4 + 33 + 20] ^= 1;   // a Huffman table the receiver cannot know
    EXPECT_EQ(rtp_send(l.pstTx, w.data(), (int)w.size(), 1, 0, nullptr), RTPLIB_EINVAL);
    EXPECT_EQ(rtp_send(l.pstTx, v.data(), 40, 1, 0, nullptr), RTPLIB_EINVAL);
    EXPECT_EQ(rtp_send(l.pstTx, v.data(), (int)v.size(), 1, 0, nullptr), (int)v.size());
    EXPECT_FALSE(l.capture(1).empty());
}

}  // namespace
