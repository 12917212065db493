// MPEG audio and video of RFC 2250: the payload headers on the wire, frames cut at the room with
// the fragment offsets (audio) and the slice flags (video) where they belong, the reassembled
// frame with its headers, and the receive checks.
#include <array>
#include "payload_test_helpers.h"
#include "rtp_codec_mpa.h"
#include "rtp_codec_mpv.h"

using namespace paytest;

namespace {

// Sends frames through a small packet size, checks the cut packets and then feeds the same packets
// to a receiver to check the reassembly. Other tests feed hand-built packets straight to the
// receiver to reach cases our sender would not produce. The expected sizes come from the room a
// packet leaves after its payload header, 4 bytes for audio and 8 for video with the extension.
// Frames are told apart by timestamp and taken oldest first, so the rows of a table and the
// received frames stay in step.
constexpr int kMaxPacket = 400;

struct sent_pkt {
    int iData;        // payload bytes after the format header
    uint32_t ulHdr;   // the first header word
    bool bMarker;
};

// Reduces captured packets to the values the tables list. iHdrLen only affects the data size; the
// word is always the first four payload bytes, so each payload must have at least four.
std::vector<sent_pkt> summary(const std::vector<std::vector<uint8_t>> &vec, int iHdrLen)
{
    std::vector<sent_pkt> v;
    for (const auto &p : vec) {
        auto pl = payload_of(p);
        v.push_back({(int)pl.size() - iHdrLen, rtptest::rd32(pl.data()), marker_of(p)});
    }
    return v;
}

TEST(CodecMpa, FragmentsCarryTheirOffsetsAndTheMarkerGoesFirst)
{
    loop l(&mpa_codec_tbl, kMaxPacket);
    ASSERT_NE(l.pstTx, nullptr);
    // R is the most frame data one packet can carry next to the 4-byte audio header.
    const int R = room_for(kMaxPacket) - 4;
    std::vector<uint8_t> v = pattern(2 * R + 10);
    // Each row gives a frame length, the offset the caller passes in and the packets expected. The
    // offset sits in the low 16 bits of the header word, so base 7 gives 7, 7 + R and 7 + 2R. A
    // frame of length 0 still sends one packet, with nothing but its header.
    struct row {
        int iLen;
        uint16_t usBase;
        std::vector<sent_pkt> vecWant;
    } astRows[] = {
        {R, 0, {{R, 0, true}}},
        {R + 1, 0, {{R, 0, true}, {1, (uint32_t)R, false}}},
        {2 * R + 10, 7, {{R, 7, true}, {R, (uint32_t)(7 + R), false}, {10, (uint32_t)(7 + 2 * R), false}}},
        {0, 0, {{0, 0, true}}},
    };
    uint32_t ulTs = 1000;
    for (const row &r : astRows) {
        SCOPED_TRACE(r.iLen);
        rtp_mpa_header stHdr{0, r.usBase};
        ASSERT_EQ(rtp_send(l.pstTx, v.data(), r.iLen, 1, ulTs, &stHdr), r.iLen);
        auto vecPkts = l.capture(r.vecWant.size());
        auto vecGot = summary(vecPkts, 4);
        // Fatal, because the loop below indexes both lists by the same i.
        ASSERT_EQ(vecGot.size(), r.vecWant.size());
        for (size_t i = 0; i < vecGot.size(); ++i) {
            EXPECT_EQ(vecGot[i].iData, r.vecWant[i].iData) << i;
            EXPECT_EQ(vecGot[i].ulHdr, r.vecWant[i].ulHdr) << i;
            EXPECT_EQ(vecGot[i].bMarker, r.vecWant[i].bMarker) << i;
        }
        // Reassembled: the data, the first packet's header and its marker.
        l.feed(vecPkts);
        std::vector<uint8_t> vecOut(v.size());
        // Starts with values no row uses, so a header the receiver failed to fill in would be
        // noticed.
        rtp_mpa_header stOut{9, 9};
        int iMarker = 0;
        uint32_t ulOutTs = 0;
        // The lock spans check and get, so both see the same frame.
        rtp_session_lock(l.pstRx);
        EXPECT_EQ(rtp_check_frame(l.pstRx, l.tx_ssrc(), &ulOutTs), 0);
        EXPECT_EQ(rtp_get_frame(l.pstRx, l.tx_ssrc(), vecOut.data(), (int)vecOut.size(), &iMarker, &ulOutTs, &stOut),
                  r.iLen);
        rtp_session_unlock(l.pstRx);
        // vecOut is sized for the longest row, so only the first iLen bytes count.
        EXPECT_TRUE(std::equal(v.begin(), v.begin() + r.iLen, vecOut.begin()));
        EXPECT_EQ(stOut.usOffset, r.usBase);
        EXPECT_EQ(stOut.usMbz, 0);
        EXPECT_EQ(iMarker, 1);
        EXPECT_EQ(ulOutTs, ulTs);
        ulTs += 2160;
    }
    // No header record; a last fragment whose offset would pass 16 bits.
    rtp_mpa_header stHigh{0, (uint16_t)(0x10000 - R)};
    EXPECT_EQ(rtp_send(l.pstTx, v.data(), 10, 0, ulTs, nullptr), RTPLIB_EINVAL);
    // The second fragment would start at 0x10000 - R + R = 0x10000, one more than 16 bits hold.
    EXPECT_EQ(rtp_send(l.pstTx, v.data(), R + 1, 0, ulTs, &stHigh), RTPLIB_EINVAL);
    // With one byte less there is a single packet at offset 0x10000 - R, which fits. The limit
    // applies to where a fragment starts, not to where its data ends.
    EXPECT_EQ(rtp_send(l.pstTx, v.data(), R, 0, ulTs, &stHigh), R);
    l.capture(1);
}

TEST(CodecMpa, PayloadShorterThanItsHeaderIsDropped)
{
    loop l(&mpa_codec_tbl, kMaxPacket);
    rtptest::pkt_spec p;
    p.iPt = 14;
    p.usSeq = 5;
    p.vecPayload = {0, 0, 0};
    l.feed(rtptest::build_pkt(p));
    p.usSeq = 6;
    p.ulTs = 3000;
    p.vecPayload = {0, 0, 0, 0};   // header only: an empty frame
    l.feed(rtptest::build_pkt(p));
    uint32_t ulTs = 0;
    uint8_t auc[16];
    int iMarker = 0;
    rtp_session_lock(l.pstRx);
    EXPECT_EQ(rtp_check_frame(l.pstRx, p.ulSsrc, &ulTs), 0);
    // The oldest frame is the one at 3000, which shows that the three-byte payload before it left
    // nothing behind.
    EXPECT_EQ(ulTs, 3000u);
    // Here 0 is a length, not a failure: the empty frame is delivered and removed, so the next
    // check finds none.
    EXPECT_EQ(rtp_get_frame(l.pstRx, p.ulSsrc, auc, sizeof(auc), &iMarker, &ulTs, nullptr), 0);
    EXPECT_EQ(rtp_check_frame(l.pstRx, p.ulSsrc, &ulTs), RTPLIB_ENOFRAME);
    rtp_session_unlock(l.pstRx);
}

// Values worked out by hand from the bit layout of RFC 2250 3.4 and 3.4.1.
rtp_mpv_headers sample_headers()
{
    rtp_mpv_headers h{};
    // From the top bit: T gives 0x04000000 and usTr 0x02AB0000, together 0x06AB. Then AN, N, S, B
    // = 1011, E and P = 1 010, FBV and BFC = 0 101, FFV and FFC = 1 011, which makes 0xBA5B.
    h.stMain = {.ucMbz = 0, .ucT = 1, .usTr = 0x2AB, .ucAn = 1, .ucN = 0, .ucS = 1, .ucB = 1, .ucE = 1, .ucP = 2,
                .ucFbv = 0, .ucBfc = 5, .ucFfv = 1, .ucFfc = 3};
    // X and E are 01, the four f codes 0001 0010 0011 0100, DC 10 and PS 11; the ten flags from T
    // to D alternate 1 and 0. Regrouped in fours this is 0x448D2EAA.
    h.stExt = {.ucX = 0, .ucE = 1, .aucFCode = {1, 2, 3, 4}, .ucDc = 2, .ucPs = 3, .ucT = 1, .ucP = 0, .ucC = 1,
               .ucQ = 0, .ucV = 1, .ucA = 0, .ucR = 1, .ucH = 0, .ucG = 1, .ucD = 0};
    return h;
}

TEST(CodecMpv, HeadersOnTheWire)
{
    rtp_mpv_headers h = sample_headers();
    uint8_t auc[8];
    ASSERT_EQ(rtp_mpv_set_codec_header(nullptr, auc, 8, &h), 8);
    EXPECT_EQ(std::vector<uint8_t>(auc, auc + 8), (std::vector<uint8_t>{0x06, 0xAB, 0xBA, 0x5B, 0x44, 0x8D, 0x2E, 0xAA}));
    EXPECT_EQ(rtp_mpv_set_codec_header(nullptr, auc, 7, &h), RTPLIB_ESHORTBUF);
    EXPECT_EQ(rtp_mpv_set_codec_header(nullptr, auc, 8, nullptr), RTPLIB_EINVAL);
    void *pv = nullptr;
    EXPECT_EQ(rtp_mpv_get_codec_header(nullptr, auc, 7, &pv), RTPLIB_EINVAL);   // T set: 8 bytes needed
    ASSERT_EQ(rtp_mpv_get_codec_header(nullptr, auc, 8, &pv), 8);
    uint8_t aucBack[8];
    EXPECT_EQ(rtp_mpv_set_codec_header(nullptr, aucBack, 8, pv), 8);
    // The parsed record is compared by writing it out again, so a field lost in either direction
    // changes the bytes.
    EXPECT_EQ(memcmp(auc, aucBack, 8), 0);
    // The parser hands its record to the caller, who has to release it through the codec.
    rtp_mpv_free_codec_header(nullptr, pv);
    h.stMain.ucT = 0;
    // Without T the extension is left out and four bytes are enough. The word differs from the one
    // above only in bit 26: 0x06 becomes 0x02 in the top byte.
    ASSERT_EQ(rtp_mpv_set_codec_header(nullptr, auc, 4, &h), 4);
    EXPECT_EQ(rtptest::rd32(auc), 0x02ABBA5Bu);
    EXPECT_EQ(rtp_mpv_get_codec_header(nullptr, auc, 3, &pv), RTPLIB_EINVAL);
    // The encoding names of RFC 3551 find both formats.
    EXPECT_EQ(rtp_codec_find("MPV"), &mpv_codec_tbl);
    EXPECT_EQ(rtp_codec_find("mpa"), &mpa_codec_tbl);
}

TEST(CodecMpv, SliceFlagsStayAtTheFrameEnds)
{
    loop l(&mpv_codec_tbl, kMaxPacket);
    ASSERT_NE(l.pstTx, nullptr);
    const int R = room_for(kMaxPacket) - 8;
    std::vector<uint8_t> v = pattern(2 * R + 1, 7);
    rtp_mpv_headers h = sample_headers();
    // The sample header has B and E set; clearing both turns 0x06ABBA5B into 0x06ABA25B, to which
    // each expected packet adds its own flags.
    const uint32_t B = 1u << 12, E = 1u << 11, ulBase = 0x06ABBA5Bu & ~(B | E);
    // A frame that fits one packet keeps both flags. One of 2R + 1 bytes is cut in three: B stays
    // on the first, the middle has neither, and E goes with the marker on the last. Audio differs,
    // with its marker on the first packet.
    struct row {
        int iLen;
        std::vector<sent_pkt> vecWant;
    } astRows[] = {
        {R, {{R, ulBase | B | E, true}}},
        {2 * R + 1, {{R, ulBase | B, false}, {R, ulBase, false}, {1, ulBase | E, true}}},
    };
    uint32_t ulTs = 0;
    for (const row &r : astRows) {
        SCOPED_TRACE(r.iLen);
        ASSERT_EQ(rtp_send(l.pstTx, v.data(), r.iLen, 1, ulTs, &h), r.iLen);
        auto vecPkts = l.capture(r.vecWant.size());
        auto vecGot = summary(vecPkts, 8);
        ASSERT_EQ(vecGot.size(), r.vecWant.size());
        for (size_t i = 0; i < vecGot.size(); ++i) {
            EXPECT_EQ(vecGot[i].iData, r.vecWant[i].iData) << i;
            EXPECT_EQ(vecGot[i].ulHdr, r.vecWant[i].ulHdr) << i;
            EXPECT_EQ(vecGot[i].bMarker, r.vecWant[i].bMarker) << i;
            // The extension word is repeated unchanged in every packet; only B and E of the first
            // word vary.
            EXPECT_EQ(rtptest::rd32(payload_of(vecPkts[i]).data() + 4), 0x448D2EAAu) << i;
        }
        l.feed(vecPkts);
        std::vector<uint8_t> vecOut(v.size());
        rtp_mpv_headers stOut{};
        int iMarker = 0;
        uint32_t ulOutTs = 0;
        rtp_session_lock(l.pstRx);
        EXPECT_EQ(rtp_check_frame(l.pstRx, l.tx_ssrc(), &ulOutTs), 0);
        EXPECT_EQ(rtp_get_frame(l.pstRx, l.tx_ssrc(), vecOut.data(), (int)vecOut.size(), &iMarker, &ulOutTs, &stOut),
                  r.iLen);
        rtp_session_unlock(l.pstRx);
        EXPECT_TRUE(std::equal(v.begin(), v.begin() + r.iLen, vecOut.begin()));
        uint8_t aucA[8], aucB[8];
        rtp_mpv_set_codec_header(nullptr, aucA, 8, &h);
        rtp_mpv_set_codec_header(nullptr, aucB, 8, &stOut);
        EXPECT_EQ(memcmp(aucA, aucB, 8), 0);   // the first packet's headers with the last one's E
        EXPECT_EQ(iMarker, 1);
        ulTs += 3000;
    }
    EXPECT_EQ(rtp_send(l.pstTx, v.data(), 10, 1, ulTs, nullptr), RTPLIB_EINVAL);
}

TEST(CodecMpv, ChecksWantMarkerAndMatchingSliceFlags)
{
    loop l(&mpv_codec_tbl, kMaxPacket);
    uint16_t usSeq = 1;
    uint32_t ulFrameTs = 0;
    // One frame per row: the (B, E, marker) of its packets and the check's result.
    struct row {
        std::vector<std::array<int, 3>> vecPkts;
        int iWant;
    } astRows[] = {
        {{{1, 0, 0}, {0, 1, 1}}, 0},
        {{{1, 0, 0}, {0, 0, 1}}, RTPLIB_EPAYLOAD},   // the slice never ends
        {{{0, 1, 1}}, RTPLIB_EPAYLOAD},              // its beginning was lost
        {{{0, 0, 1}}, RTPLIB_EPAYLOAD},              // no slice at all
        {{{1, 1, 0}}, RTPLIB_ENOMARKER},
        {{{1, 1, 0}, {1, 1, 1}}, 0},
    };
    for (const row &r : astRows) {
        // A new timestamp separates the frames, while usSeq runs on across the rows so that no gap
        // looks like a lost packet.
        ulFrameTs += 3000;
        for (auto [b, e, m] : r.vecPkts) {
            rtptest::pkt_spec p;
            p.iPt = 32;
            p.usSeq = usSeq++;
            p.ulTs = ulFrameTs;
            p.bMarker = m != 0;
            // T stays 0, so the header is only four bytes. For B without E the word is 0x1000 |
            // 0x100 = 0x1100.
            uint32_t ulHdr = (uint32_t)b << 12 | (uint32_t)e << 11 | 1u << 8;
            p.vecPayload = {(uint8_t)(ulHdr >> 24), (uint8_t)(ulHdr >> 16), (uint8_t)(ulHdr >> 8), (uint8_t)ulHdr, 0xAA};
            l.feed(rtptest::build_pkt(p));
        }
    }
    // Used only for its default SSRC, the one the packets above were built with.
    rtptest::pkt_spec p;
    uint32_t ulTs = 0;
    rtp_session_lock(l.pstRx);
    for (const row &r : astRows) {
        EXPECT_EQ(rtp_check_frame(l.pstRx, p.ulSsrc, &ulTs), r.iWant) << ulTs;
        // The check leaves the frame in place, whatever its result. Deleting it moves on to the
        // next row's frame, including after a refusal.
        rtp_delete_frame(l.pstRx, p.ulSsrc);
    }
    rtp_session_unlock(l.pstRx);
}

}  // namespace
