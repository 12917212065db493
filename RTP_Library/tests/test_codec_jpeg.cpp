// JPEG toolkit and the JPEG payload with header extension: quality tables against libjpeg, the
// standard Huffman tables, segment analysis, the JFIF rebuild, and send/receive at the packet
// boundaries (extension across packets, sender words, large pictures, lost packets, buffers).
#include "payload_jpeg_helpers.h"
#include "payload_test_helpers.h"
#include "rtp_codec_jpeg_onvif_ex.h"

using namespace paytest;

namespace {

// Maps a zigzag position to its row-major index, since libjpeg keeps quantval in row order while
// MakeTables08bit writes in zigzag order. For example kZz[2] is 8: the third zigzag value is row
// 1, column 0.
constexpr uint8_t kZz[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

TEST(JpegTables, QualityTablesEqualLibjpegAndHuffmanTablesEqualItsOutput)
{
    // libjpeg serves as the reference for each quality from 1 to 99, with a fresh compress object
    // per round so that no table is carried over from the quality before.
    for (int q = 1; q <= 99; ++q) {
        jpeg_compress_struct c;
        jpeg_error_mgr e;
        c.err = jpeg_std_error(&e);
        jpeg_create_compress(&c);
        c.in_color_space = JCS_RGB;
        c.input_components = 3;
        jpeg_set_defaults(&c);
        // TRUE forces baseline tables, which clamps entries to 255. At quality 1 the scale is 5000
        // percent, so a base value of 16 would become 800 and could not equal an 8-bit entry.
        jpeg_set_quality(&c, q, TRUE);
        uint8_t aucLum[64], aucChr[64];
        MakeTables08bit(q, aucLum, aucChr);
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(aucLum[i], c.quant_tbl_ptrs[0]->quantval[kZz[i]]) << "Q " << q << " index " << i;
            ASSERT_EQ(aucChr[i], c.quant_tbl_ptrs[1]->quantval[kZz[i]]) << "Q " << q << " index " << i;
        }
        jpeg_destroy_compress(&c);
    }
    uint8_t aucA[64], aucB[64];
    // Qualities outside the range are clamped to its ends: 0 must give the tables of 1, and 120
    // those of 99. The chrominance pointer may be null when just the luminance table is wanted.
    MakeTables08bit(0, aucA, nullptr);
    MakeTables08bit(1, aucB, nullptr);
    EXPECT_EQ(memcmp(aucA, aucB, 64), 0);
    MakeTables08bit(120, aucA, nullptr);
    MakeTables08bit(99, aucB, nullptr);
    EXPECT_EQ(memcmp(aucA, aucB, 64), 0);

    // libjpeg writes the four standard tables as four DHT segments just before SOS.
    std::vector<uint8_t> vecPic = make_jpeg({});
    int iDht = find_segment(vecPic, 0xC4);
    ASSERT_GT(iDht, 0);
    uint8_t aucDht[432];
    // Each call returns the position behind the segment it wrote, so the four calls chain. A
    // segment is 5 bytes (marker, length, class and id) plus 16 code counts and the values: 2 * (5
    // + 28) + 2 * (5 + 178) = 432.
    uint8_t *p = MakeHuffmanHeader(aucDht, h_luminance_dc, 28, 0, 0);
    p = MakeHuffmanHeader(p, h_luminance_ac, 178, 0, 1);
    p = MakeHuffmanHeader(p, h_chrominance_dc, 28, 1, 0);
    p = MakeHuffmanHeader(p, h_chrominance_ac, 178, 1, 1);
    ASSERT_EQ(p - aucDht, 432);
    EXPECT_EQ(memcmp(vecPic.data() + iDht, aucDht, 432), 0);
}

TEST(JpegAnalysis, SegmentsTablesAndTypes)
{
    jpeg_spec s;
    s.iQuality = 50;
    std::vector<uint8_t> v = make_jpeg(s);
    // Q 70 differs on purpose from the picture's quality 50, so the results below show whether Q
    // came from the picture's own tables or from the settings.
    jpeg_settings stSet{70, 0};
    jpeg_analysis a;
    const uint32_t ulAll = JPEG_ANALYZE_SOF0 | JPEG_ANALYZE_DHT | JPEG_ANALYZE_SOS | JPEG_ANALYZE_DQT | JPEG_ANALYZE_DRI;
    // On success the analysis returns the length of the whole picture.
    ASSERT_EQ(analyze_jpeg_onvif_ex_data(v.data(), (int)v.size(), &a, ulAll, &stSet), (int)v.size());
    EXPECT_EQ(a.ucType, 1);
    EXPECT_EQ(a.usWidth, 320);
    EXPECT_EQ(a.usHeight, 240);
    ASSERT_EQ(a.iQTables, 2);
    EXPECT_EQ(a.astQ[0].ucQ, 50);
    // ucKind tells which standard table matched: 1 luminance, 2 chrominance, and 0 when none did.
    EXPECT_EQ(a.astQ[0].ucKind, 1);
    EXPECT_EQ(a.astQ[1].ucKind, 2);
    EXPECT_EQ(a.iEoiOffset, (int)v.size() - 2);
    jpeg_header_block b;
    ASSERT_EQ(make_jpeg_codec_header(&a, &b), 0);
    EXPECT_EQ(b.stMain.ucQ, 50);
    // Q 50 alone lets a receiver compute both tables, so no quantization header is made.
    EXPECT_EQ(b.stRec.pstQt, nullptr);

    // One luminance value off: no RFC 2435 quality matches.
    std::vector<uint8_t> w = v;
    int iDqt = find_segment(w, 0xDB);
    // Skips marker (2), length (2) and the precision/id byte (1) to reach the table, then changes
    // its value at index 10 by one.
    w[(size_t)iDqt + 5 + 10] ^= 1;
    // An unknown table is no error: the analysis still succeeds and reports Q 255, which stands
    // for tables that must travel with the frame.
    ASSERT_GT(analyze_jpeg_onvif_ex_data(w.data(), (int)w.size(), &a, JPEG_ANALYZE_DQT | JPEG_ANALYZE_SOF0, &stSet), 0);
    EXPECT_EQ(a.astQ[0].ucQ, 255);
    EXPECT_EQ(a.astQ[0].ucKind, 0);

    // A non-standard AC table fails only when DHT is analysed.
    w = v;
    int iDht = find_segment(w, 0xC4);
    // The luminance DC segment takes 33 bytes, and 4 more skip the marker and length of the AC
    // segment. Offset 20 there lies behind the class/id byte and the 16 counts, so a value changes
    // while the code counts, and with them the segment length, stay valid.
    w[(size_t)iDht + 4 + 33 + 20] ^= 0x01;   // a value byte of the luminance AC table
    EXPECT_EQ(analyze_jpeg_onvif_ex_data(w.data(), (int)w.size(), &a, ulAll, &stSet), -1);
    EXPECT_GT(analyze_jpeg_onvif_ex_data(w.data(), (int)w.size(), &a, jpeg_onvif_ex_property.ulFlags, &stSet), 0);

    // DQT not analysed: one luminance table with the settings' Q, no quantization header.
    ASSERT_GT(analyze_jpeg_onvif_ex_data(v.data(), (int)v.size(), &a, jpeg_onvif_ex_property.ulFlags, &stSet), 0);
    ASSERT_EQ(make_jpeg_codec_header(&a, &b), 0);
    EXPECT_EQ(b.stMain.ucQ, 70);
    EXPECT_EQ(b.stRec.pstQt, nullptr);

    // Restart interval 16 with 4:2:0: type 65 and a restart header F 1, L 1, count 0x3FFF; 4:2:2: type 64.
    s.iRestart = 16;
    v = make_jpeg(s);
    ASSERT_EQ(analyze_jpeg_onvif_ex_data(v.data(), (int)v.size(), &a, ulAll, &stSet), (int)v.size());
    ASSERT_EQ(make_jpeg_codec_header(&a, &b), 0);
    EXPECT_EQ(b.stMain.ucType, 65);
    ASSERT_NE(b.stRec.pstRestart, nullptr);
    EXPECT_EQ(b.stRestart.usInterval, 16);
    // F and L are one-bit flags, so a sum of 2 means that both are set.
    EXPECT_EQ(b.stRestart.ucF + b.stRestart.ucL, 2);
    EXPECT_EQ(b.stRestart.usCount, 0x3FFF);
    s.b420 = false;
    v = make_jpeg(s);
    ASSERT_GT(analyze_jpeg_onvif_ex_data(v.data(), (int)v.size(), &a, ulAll, &stSet), 0);
    // The restart interval is still on, yet the type is 0: the analysis reports the sampling
    // alone, and make_jpeg_codec_header adds the 64 for restart markers, as with 65 above.
    EXPECT_EQ(a.ucType, 0);

    // Marker-like bytes inside an APP segment are not segments; the entropy end is jumped to.
    s = jpeg_spec{};
    s.iAppBytes = 3000;
    v = make_jpeg(s);
    EXPECT_EQ(search_jpeg_segment(v.data(), (int)v.size(), 0xC4), find_segment(v, 0xC4));
    EXPECT_EQ(search_jpeg_segment(v.data(), (int)v.size(), JPEG_ANY_SOF), find_segment(v, 0xC0));
    // The entropy end is the offset of the EOI marker, the picture's last two bytes. Giving it
    // must not change the result.
    stSet.iEntropyEnd = (int)v.size() - 2;
    EXPECT_EQ(analyze_jpeg_onvif_ex_data(v.data(), (int)v.size(), &a, ulAll, &stSet), (int)v.size());

    // Hostile pictures: progressive frame, truncated segment, no SOS, missing arguments.
    w = v;
    // The byte after 0xFF is the marker code; 0xC2 turns the baseline frame header into a
    // progressive one and leaves the segment's content as it was.
    w[(size_t)find_segment(w, 0xC0) + 1] = 0xC2;
    EXPECT_EQ(analyze_jpeg_onvif_ex_data(w.data(), (int)w.size(), &a, ulAll, &stSet), -1);
    EXPECT_EQ(analyze_jpeg_onvif_ex_data(v.data(), 40, &a, ulAll, &stSet), -1);
    // Even with no analysis flags set, a picture that stops before its SOS segment is refused.
    EXPECT_EQ(analyze_jpeg_onvif_ex_data(v.data(), find_segment(v, 0xDA), &a, 0, &stSet), -1);
    EXPECT_EQ(analyze_jpeg_onvif_ex_data(v.data(), (int)v.size(), &a, ulAll, nullptr), RTPLIB_EINVAL);
}

TEST(JpegRebuild, JfifFromRfc2435Headers)
{
    // Width and height are in units of 8 pixels: 80 * 8 = 640 and 60 * 8 = 480, as read back from
    // SOF0 below.
    jpeg_main_header m{0, 0, 1, 75, 80, 60};
    jpeg_headers h{&m, nullptr, nullptr};
    std::vector<uint8_t> vecOut(1024);
    // The rebuilt header is 495 bytes plus two 64-byte quantization tables, 623 in all. A buffer
    // of 622 must be refused and one of 623 must do.
    EXPECT_EQ(make_jpeg_file_header(nullptr, &h, vecOut.data(), 495 + 128 - 1), RTPLIB_ESHORTBUF);
    ASSERT_EQ(make_jpeg_file_header(nullptr, &h, vecOut.data(), 495 + 128), 495 + 128);
    int iSof = find_segment(vecOut, 0xC0);
    ASSERT_GT(iSof, 0);
    // Offsets from the SOF0 marker: height at 5, width at 7, and the first component's sampling
    // factors at 11. 0x22 is 2 x 2 luminance sampling, the 4:2:0 of type 1.
    EXPECT_EQ(rtptest::rd16(&vecOut[(size_t)iSof + 5]), 480);
    EXPECT_EQ(rtptest::rd16(&vecOut[(size_t)iSof + 7]), 640);
    EXPECT_EQ(vecOut[(size_t)iSof + 11], 0x22);

    struct bad_case {
        int iType, iQ;
        bool bRestart;
        int iResult;
    };
    jpeg_restart_header r{16, 1, 1, 0x3FFF};
    // Type 65 needs a restart header; with one, the output grows by a 6-byte DRI segment to 629.
    // Type 2 and the Q values 0 and 100 are refused, and so is Q 200 when no table header comes
    // with it.
    for (const bad_case &c : {bad_case{2, 75, false, RTPLIB_EINVAL}, bad_case{65, 75, false, RTPLIB_EINVAL},
                              bad_case{65, 75, true, 495 + 128 + 6}, bad_case{1, 100, false, RTPLIB_EINVAL},
                              bad_case{1, 0, false, RTPLIB_EINVAL}, bad_case{1, 200, false, RTPLIB_EINVAL}}) {
        m.ucType = (uint8_t)c.iType;
        m.ucQ = (uint8_t)c.iQ;
        h.pstRestart = c.bRestart ? &r : nullptr;
        EXPECT_EQ(make_jpeg_file_header(nullptr, &h, vecOut.data(), (int)vecOut.size()), c.iResult)
            << c.iType << " " << c.iQ;
    }
    // Q 200 with a zero-length table header: -5 until a frame brought the tables in-band.
    queue stCache;
    queue_init(&stCache);
    m = {0, 0, 1, 200, 80, 60};
    jpeg_qt_header q{0, 0, 0, nullptr};
    h = {&m, nullptr, &q};
    EXPECT_EQ(make_jpeg_file_header(&stCache, &h, vecOut.data(), (int)vecOut.size()), RTPLIB_ENOSEND);
    uint8_t aucTables[128];
    MakeTables08bit(30, aucTables, aucTables + 64);
    // Both tables lie back to back in 128 bytes, luminance first. They are cached under Q 200, so
    // the same zero-length header that failed before now finds them.
    jpeg_qt_header qIn{0, 0, 128, aucTables};
    ASSERT_EQ(jpeg_qcache_add(&stCache, &qIn, 200), 0);
    EXPECT_EQ(make_jpeg_file_header(&stCache, &h, vecOut.data(), (int)vecOut.size()), 495 + 128);
    // The queue object is on the stack, so its entries are cleared before it goes out of scope.
    jpeg_qcache_clear(&stCache);

    // One in-band table (FFmpeg sends one when both matrices are equal) serves both DQT ids;
    // fewer bytes than one table is refused.
    jpeg_qt_header qOne{0, 0, 64, aucTables};
    m = {0, 0, 1, 255, 80, 60};
    h = {&m, nullptr, &qOne};
    ASSERT_EQ(make_jpeg_file_header(nullptr, &h, vecOut.data(), (int)vecOut.size()), 495 + 128);
    int iDqt = find_segment(vecOut, 0xDB);
    EXPECT_EQ(memcmp(&vecOut[(size_t)iDqt + 5], aucTables, 64), 0);
    // A DQT segment with one table is 69 bytes (2 marker, 2 length, 1 precision/id, 64 values), so
    // the second table starts 69 bytes after the first.
    EXPECT_EQ(memcmp(&vecOut[(size_t)iDqt + 69 + 5], aucTables, 64), 0);
    qOne.usLength = 63;
    EXPECT_EQ(make_jpeg_file_header(nullptr, &h, vecOut.data(), (int)vecOut.size()), RTPLIB_EINVAL);
}

// --- send / receive ------------------------------------------------------------------------------
constexpr int kMaxPacket = 1440;   // room 1400 bytes before payload headers

// What take() got from one check and one fetch. iCheck and iMarker start at values that differ
// from those of a good frame (0 and 1), so a call that leaves them untouched cannot pass for
// success.
struct jpeg_frame {
    int iRet = 0, iCheck = 1, iMarker = -1;
    uint32_t ulTs = 0;
    std::vector<uint8_t> vecData;
};

// Checks and fetches the sender's next frame. The session lock is held over both calls, so that
// they see the same queue state. The fetch is made even when the check fails, which leaves both
// results for the caller to compare; vecData stays empty unless the fetch returned bytes.
jpeg_frame take(loop &l, int iSize = 4 << 20, rtp_ext *pstExt = nullptr)
{
    jpeg_frame o;
    std::vector<uint8_t> vecBuf((size_t)iSize + 16);
    rtp_session_lock(l.pstRx);
    o.iCheck = rtp_check_frame(l.pstRx, l.tx_ssrc(), &o.ulTs);
    o.iRet = rtp_get_frame_rtpext(l.pstRx, l.tx_ssrc(), vecBuf.data(), iSize, &o.iMarker, &o.ulTs, nullptr, pstExt);
    rtp_session_unlock(l.pstRx);
    if (o.iRet > 0) o.vecData.assign(vecBuf.begin(), vecBuf.begin() + o.iRet);
    return o;
}

// The picture as the receiver hands it out: everything up to EOI, then COM and EOI.
std::vector<uint8_t> expected_output(const std::vector<uint8_t> &v)
{
    // The input must end with EOI. Two bytes go and six come, so the output is 4 bytes longer than
    // the picture sent; buffer sizes in the tests below rest on that.
    std::vector<uint8_t> w(v.begin(), v.end() - 2);
    w.insert(w.end(), {0xFF, 0xFE, 0x00, 0x02, 0xFF, 0xD9});
    return w;
}

struct send_case {
    const char *pcName;
    jpeg_spec stPic;
    int iMaxPacket;
    int iWords;                 // sender's own extension words (0: none)
};

// Sends each picture, checks the layout of the captured packets, then feeds them to the receiver
// and compares the rebuilt picture. The picture's own header segments travel in the RTP header
// extension, behind the sender's words if there are some, and the payload carries the JPEG headers
// and the entropy data.
TEST(JpegSend, PicturesTravelWholeAndAreRebuiltExactly)
{
    jpeg_spec s1080;
    s1080.iWidth = 1920;
    s1080.iHeight = 1080;
    s1080.iQuality = 80;
    jpeg_spec sBig = s1080;
    sBig.iWidth = 2560;
    sBig.iHeight = 1920;
    jpeg_spec sLongHeader;
    sLongHeader.iAppBytes = 3000;
    jpeg_spec sRestart;
    sRestart.iRestart = 8;
    sRestart.b420 = false;
    jpeg_spec sSmall;
    sSmall.iWidth = 16;
    sSmall.iHeight = 16;
    const std::vector<send_case> vecCases = {
        {"1080p, room 1400", s1080, kMaxPacket, 0},
        {"2560x1920", sBig, kMaxPacket, 0},
        {"header of 3000+ bytes", sLongHeader, kMaxPacket, 0},
        {"header of 3000+ bytes with e-zoom words", sLongHeader, kMaxPacket, 8},
        {"restart markers 4:2:2", sRestart, kMaxPacket, 0},
        {"one packet with e-zoom words", sSmall, 8192, 8},
        {"small room", s1080, 200, 8},
    };
    for (const send_case &c : vecCases) {
        SCOPED_TRACE(c.pcName);
        loop l(&jpeg_onvif_ex_codec_tbl, c.iMaxPacket);
        ASSERT_NE(l.pstTx, nullptr);
        std::vector<uint8_t> v = make_jpeg(c.stPic);
        jpeg_settings stSet{(uint8_t)c.stPic.iQuality, (int)v.size() - 2};
        uint32_t aulWords[8] = {0x01020304, 2, 3, 4, 5, 6, 7, 8};
        rtp_ext stExt{0xABCD, (uint16_t)c.iWords, aulWords};
        // The return value is the size of the picture handed in, not the number of bytes put on
        // the wire.
        ASSERT_EQ(rtp_send_rtpext(l.pstTx, v.data(), (int)v.size(), 1, 4500, &stSet, c.iWords ? &stExt : nullptr),
                  (int)v.size());
        auto vecPkts = l.capture(1);
        ASSERT_FALSE(vecPkts.empty());
        int iSos = find_segment(v, 0xDA);
        // iD is where the entropy data starts: the SOS marker plus the segment length, which
        // counts its own two bytes. With a length of 12, iD is iSos + 14.
        int iD = iSos + 2 + rtptest::rd16(&v[(size_t)iSos + 2]);
        // The expected extension size: the header without SOI (iD - 2), plus the sender's words
        // and a 4-byte inner header, rounded up to whole words. With iD 625 and no words, 623
        // becomes 624; with 8 words, 36 + 623 = 659 becomes 660.
        int iX = ((c.iWords ? 4 * c.iWords + 4 : 0) + iD - 2 + 3) & ~3;
        // Every packet has an extension; the first keeps the sender's profile, later ones 0xFFFF.
        int iExtTotal = 0;
        for (size_t i = 0; i < vecPkts.size(); ++i) {
            ASSERT_TRUE(has_ext(vecPkts[i])) << i;
            // With no CSRC entries the extension follows the 12-byte RTP header: profile at 12,
            // length in 32-bit words at 14, data from 16.
            uint16_t usProfile = rtptest::rd16(&vecPkts[i][12]);
            EXPECT_EQ(usProfile, i == 0 ? (c.iWords ? 0xABCD : 0xFFD8) : 0xFFFF) << i;
            iExtTotal += 4 * rtptest::rd16(&vecPkts[i][14]);
            EXPECT_EQ(marker_of(vecPkts[i]), i + 1 == vecPkts.size()) << i;
            // The packet limit includes 28 bytes of IPv4 and UDP headers, which a captured packet
            // does not hold: with 1440, at most 1412 bytes may be seen here.
            EXPECT_LE((int)vecPkts[i].size(), c.iMaxPacket - 28) << i;
        }
        EXPECT_EQ(iExtTotal, iX);
        const uint8_t *pucExt0 = &vecPkts[0][16];
        if (c.iWords) {
            EXPECT_EQ(memcmp(pucExt0, aulWords, 32), 0);
            // Behind the sender's 32 bytes comes an inner extension header, 0xFFD8 and a word
            // count. The count covers just the JPEG header bytes in this packet: an extension of
            // 660 bytes gives (660 - 36) / 4 = 156.
            EXPECT_EQ(pucExt0[32], 0xFF);
            EXPECT_EQ(pucExt0[33], 0xD8);
            EXPECT_EQ(rtptest::rd16(pucExt0 + 34), (std::min(4 * rtptest::rd16(&vecPkts[0][14]), iX) - 36) / 4);
        } else if (iX + 4 + 8 < room_for(c.iMaxPacket)) {
            // The whole extension in the first packet, 0xFF fill just before the SOS marker.
            EXPECT_EQ(memcmp(pucExt0, v.data() + 2, (size_t)(iSos - 2)), 0);
            // Rounding adds 0 to 3 bytes, for example 624 - 623 = 1. JPEG allows 0xFF fill bytes
            // before a marker, so the SOS segment just moves back by that many. The receiver must
            // drop them again, as the exact comparison below shows.
            int iFill = iX - (iD - 2);
            for (int i = 0; i < iFill; ++i) EXPECT_EQ(pucExt0[iSos - 2 + i], 0xFF);
            EXPECT_EQ(memcmp(pucExt0 + iSos - 2 + iFill, v.data() + iSos, (size_t)(iD - iSos)), 0);
        }
        // The payload header holds sizes in units of 8 pixels in one byte each, so 2040 is the
        // limit. 2560 / 8 = 320 does not fit, and then both fields are sent as 0, even though the
        // height, 1920 / 8 = 240, would fit.
        if (c.stPic.iWidth > 2040) {
            auto p = payload_of(vecPkts.back());
            EXPECT_EQ(p[6], 0);
            EXPECT_EQ(p[7], 0);
        }
        l.feed(vecPkts);
        uint32_t aulOut[8] = {};
        // On input usLength is the room in words; after the fetch it is the number of words the
        // sender supplied, 0 if none.
        rtp_ext stOut{0, 8, aulOut};
        jpeg_frame o = take(l, 4 << 20, &stOut);
        EXPECT_EQ(o.iCheck, 0);
        ASSERT_EQ(o.iRet, (int)v.size() + 4);
        EXPECT_EQ(o.vecData, expected_output(v));
        EXPECT_EQ(o.iMarker, 1);
        EXPECT_EQ(o.ulTs, 4500u);
        EXPECT_EQ(stOut.usLength, c.iWords);
        if (c.iWords) {
            EXPECT_EQ(stOut.usProfile, 0xABCD);
            EXPECT_EQ(memcmp(aulOut, aulWords, 32), 0);
        }
    }
}

TEST(JpegSend, ExtensionLongerThanThePacketSpreadsOverPackets)
{
    loop l(&jpeg_onvif_ex_codec_tbl, kMaxPacket);
    jpeg_spec s;
    s.iAppBytes = 3000;
    std::vector<uint8_t> v = make_jpeg(s);
    jpeg_settings stSet{75, 0};
    ASSERT_EQ(rtp_send(l.pstTx, v.data(), (int)v.size(), 1, 0, &stSet), (int)v.size());
    auto vecPkts = l.capture(3);
    ASSERT_GE(vecPkts.size(), 3u);
    // First: 1396 extension bytes, JPEG headers, no entropy data. Second: extension only.
    EXPECT_EQ(4 * rtptest::rd16(&vecPkts[0][14]), (room_for(kMaxPacket) - 8) / 4 * 4 - 4);
    // Just the 8-byte main header: the extension has used up the room that entropy data would
    // take.
    EXPECT_EQ(payload_of(vecPkts[0]).size(), 8u);
    // While header bytes are still left over, a packet carries no payload, not even the main
    // header.
    EXPECT_EQ(payload_of(vecPkts[1]).size(), 0u);
    // More than 8 bytes means that the entropy data starts here, behind the main header.
    EXPECT_GT(payload_of(vecPkts[2]).size(), 8u);
    EXPECT_EQ(rtptest::rd16(&vecPkts[3][14]), 0);
}

TEST(JpegReceive, LostPacketsBuffersAndSettings)
{
    jpeg_spec s;
    s.iWidth = 640;
    s.iHeight = 480;
    std::vector<uint8_t> v = make_jpeg(s);
    jpeg_settings stSet{75, 0};
    struct lost_case {
        const char *pcName;
        int iDrop;   // 0 first, 1 middle, 2 last, -1 none
        int iCheck;
    };
    // Each position shows in its own way. Without the first packet the rest has no gap and ends
    // with the marker, so only the payload gives the loss away; without the last there is no gap
    // either, but no marker.
    for (const lost_case &c : {lost_case{"first", 0, RTPLIB_EPAYLOAD}, lost_case{"middle", 1, RTPLIB_ESEQGAP},
                               lost_case{"last", 2, RTPLIB_ENOMARKER}, lost_case{"none", -1, 0}}) {
        SCOPED_TRACE(c.pcName);
        loop l(&jpeg_onvif_ex_codec_tbl, kMaxPacket);
        ASSERT_EQ(rtp_send(l.pstTx, v.data(), (int)v.size(), 1, 0, &stSet), (int)v.size());
        auto vecPkts = l.capture(3);
        ASSERT_GE(vecPkts.size(), 3u);
        // 999 means that nothing is dropped. With at least three packets, size / 2 is neither the
        // first nor the last: 3 / 2 = 1.
        size_t ulDrop = c.iDrop == 0 ? 0 : c.iDrop == 1 ? vecPkts.size() / 2 : c.iDrop == 2 ? vecPkts.size() - 1 : 999;
        for (size_t i = 0; i < vecPkts.size(); ++i)
            if (i != ulDrop) l.feed(vecPkts[i]);
        if (c.iDrop >= 0) {
            EXPECT_EQ(take(l).iCheck, c.iCheck);
            continue;
        }
        // Exactly the size needed, then one byte short (checked first: the frame stays).
        EXPECT_EQ(take(l, (int)v.size() + 3).iRet, RTPLIB_ESHORTBUF);
        jpeg_frame o = take(l, (int)v.size() + 4);
        EXPECT_EQ(o.vecData, expected_output(v));
        // The short buffer above left the frame queued, while the successful fetch consumed it, so
        // nothing remains.
        EXPECT_EQ(take(l).iRet, RTPLIB_ENOFRAME);
    }

    loop l(&jpeg_onvif_ex_codec_tbl, kMaxPacket);
    // Q values that the sender must refuse in its settings.
    for (int iQ : {0, 100, 255}) {
        jpeg_settings stBad{(uint8_t)iQ, 0};
        EXPECT_EQ(rtp_send(l.pstTx, v.data(), (int)v.size(), 1, 0, &stBad), RTPLIB_EINVAL) << iQ;
    }
    EXPECT_EQ(rtp_send(l.pstTx, v.data(), (int)v.size(), 1, 0, nullptr), RTPLIB_EINVAL);
    std::vector<uint8_t> vecNoSos(v.begin(), v.begin() + find_segment(v, 0xDA));
    EXPECT_EQ(rtp_send(l.pstTx, vecNoSos.data(), (int)vecNoSos.size(), 1, 0, &stSet), RTPLIB_EINVAL);
    // None of the refused sends may have put a packet on the wire, and the session must still work
    // for the send below.
    EXPECT_TRUE(l.capture().empty());
    uint32_t aulOut[7];
    // Room for 7 words while the sender supplies 8: the fetch must fail rather than cut the words
    // short.
    rtp_ext stShort{0, 7, aulOut};
    uint32_t aulWords[8] = {};
    rtp_ext stExt{0xABCD, 8, aulWords};
    ASSERT_EQ(rtp_send_rtpext(l.pstTx, v.data(), (int)v.size(), 1, 0, &stSet, &stExt), (int)v.size());
    l.feed(l.capture(3));
    EXPECT_EQ(take(l, 4 << 20, &stShort).iRet, RTPLIB_EEXTROOM);
}

TEST(JpegReceive, PlainRfc2435PacketsAndHeaderParsing)
{
    loop l(&jpeg_onvif_ex_codec_tbl, kMaxPacket);
    // A plain RFC 2435 frame (type 1, Q 75, 64 x 48, no extension) with made-up entropy bytes.
    rtptest::pkt_spec p;
    p.iPt = 26;
    // This SSRC is not the loop's own sender, so the frame is fetched by hand here: take() asks
    // for tx_ssrc().
    p.ulSsrc = 0x2435;
    p.bMarker = true;
    // Type-specific byte 0, three bytes of fragment offset 0, type 1, Q 75, 8 * 8 = 64 wide, 6 * 8
    // = 48 high, then three entropy bytes.
    p.vecPayload = {0, 0, 0, 0, 1, 75, 8, 6, 0x11, 0x22, 0x33};
    l.feed(rtptest::build_pkt(p));
    std::vector<uint8_t> vecBuf(4096);
    int iMarker = 0;
    uint32_t ulTs = 0;
    rtp_session_lock(l.pstRx);
    EXPECT_EQ(rtp_check_frame(l.pstRx, 0x2435, &ulTs), 0);
    int iRet = rtp_get_frame(l.pstRx, 0x2435, vecBuf.data(), (int)vecBuf.size(), &iMarker, &ulTs, nullptr);
    rtp_session_unlock(l.pstRx);
    // 623 bytes of rebuilt header, 3 of entropy data and 6 for the closing COM and EOI make 632.
    // The assertion also guards the resize below against a negative result.
    ASSERT_EQ(iRet, 495 + 128 + 3 + 6);
    jpeg_main_header m{0, 0, 1, 75, 8, 6};
    jpeg_headers h{&m, nullptr, nullptr};
    std::vector<uint8_t> vecWant(623);
    ASSERT_EQ(make_jpeg_file_header(nullptr, &h, vecWant.data(), 623), 623);
    vecWant.insert(vecWant.end(), {0x11, 0x22, 0x33, 0xFF, 0xFE, 0x00, 0x02, 0xFF, 0xD9});
    vecBuf.resize((size_t)iRet);
    EXPECT_EQ(vecBuf, vecWant);

    struct hdr_case {
        const char *pcName;
        std::vector<uint8_t> vecPayload;
        int iResult;
    };
    // The result is the number of header bytes in front of the entropy data. The main header takes
    // 8, and a restart or table header adds 4, hence 12. A table header is present only at
    // fragment offset 0 with Q of 128 or more, so at offset 1 the result stays 8 in spite of Q
    // 255.
    const std::vector<hdr_case> vecCases = {
        {"extension only", {}, 0},
        {"seven bytes", {0, 0, 0, 0, 1, 75, 8}, RTPLIB_EINVAL},
        {"main header", {0, 0, 0, 0, 1, 75, 8, 6, 9}, 8},
        {"restart header cut", {0, 0, 0, 0, 65, 75, 8, 6, 0, 16, 0xFF}, RTPLIB_EINVAL},
        {"restart header", {0, 0, 0, 0, 65, 75, 8, 6, 0, 16, 0xFF, 0xFF}, 12},
        {"table header cut", {0, 0, 0, 0, 1, 255, 8, 6, 0, 0, 0}, RTPLIB_EINVAL},
        {"tables past the end", {0, 0, 0, 0, 1, 255, 8, 6, 0, 0, 0, 128, 1, 2}, RTPLIB_EINVAL},
        {"zero-length tables", {0, 0, 0, 0, 1, 200, 8, 6, 0, 0, 0, 0}, 12},
        {"tables at a later offset", {0, 0, 0, 1, 1, 255, 8, 6, 0}, 8},
    };
    void *pvProp = nullptr;
    ASSERT_EQ(rtp_jpeg_onvif_ex_create_codec_property(&jpeg_onvif_ex_property, &pvProp), 0);
    for (const hdr_case &c : vecCases) {
        SCOPED_TRACE(c.pcName);
        void *pv = nullptr;
        EXPECT_EQ(rtp_jpeg_onvif_ex_get_codec_header(pvProp, c.vecPayload.data(), (int)c.vecPayload.size(), &pv),
                  c.iResult);
        // A header object is handed out exactly when header bytes were parsed; for an empty
        // payload or an error the pointer stays null, and the free call below gets that null.
        EXPECT_EQ(pv != nullptr, c.iResult > 0);
        rtp_jpeg_free_codec_header(pvProp, pv);
    }
    void *pv = nullptr;
    // Without a codec property the parser refuses the call before any header is handed out.
    EXPECT_EQ(rtp_jpeg_onvif_ex_get_codec_header(nullptr, vecBuf.data(), 8, &pv), RTPLIB_EINCOMPLETE);
    rtp_jpeg_onvif_ex_destroy_codec_property(pvProp);
}

}  // namespace
