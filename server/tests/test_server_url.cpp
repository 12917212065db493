// Request URL grammar: every accepted and refused form, as one table.
#include <gtest/gtest.h>

#include <string>

#include "jt_server_enc_id.h"
#include "jt_server_url.h"

namespace {

// Feeds a table of request URLs to jt_iServerUrlAnalyze and checks the return code, the multicast
// flag and five codec slots for each row. The parameterised test fills the slots with stale values
// first, so a row also proves that the call resets them, whether it accepts or refuses. Slot order
// is the same in the rows, in the local array and in the call, and has to stay so. The separate
// tests cover null arguments, the printed refusal line and the mapping from codec words to numbers
// and kinds.
struct UrlCase {
    // Becomes the test name once each character that is not a letter or digit is turned into an
    // underscore, so two rows must still differ after that change.
    const char *pcName;
    std::string sUrl;
    int iRet;
    // Compared only when iRet is 0; the 0 in refused rows is filler.
    int iMulticast;
    // Expected slots (codec, config) for video, audio, FD, OD, TA; -1 = absent.
    int aiCodec[5];
    const char *apcConfig[5];
};

// Defined above kCases because the table stores k127.c_str() and builds URLs from both strings,
// and dynamic initialisation within one source file runs from top to bottom.
const std::string k127(127, 'c');
const std::string k128(128, 'c');

#define NONE -1, -1, -1, -1, -1
#define NO_CONF "", "", "", "", ""

// The text before the first name is 24 characters, so the 127-character name makes a URL of 151
// and the 128-character one 152: both are well under 255 and only the name limit separates them.
// The last row is the reverse: names of 100 and 127 are allowed, but 24 + 100 + 5 + 127 + 10 gives
// 266. A repeated detector is refused among the first five parts, yet a sixth part that repeats od
// is ignored.
const UrlCase kCases[] = {
    // accepted
    {"lone video", "rtsp://cam/unicast/h264:v.conf", 0, 0, {3, -1, -1, -1, -1}, {"v.conf", "", "", "", ""}},
    {"lone audio", "rtsp://cam/unicast/ulaw:g.conf", 0, 0, {-1, 129, -1, -1, -1}, {"", "g.conf", "", "", ""}},
    {"lone mjpeg multicast", "rtsp://cam:554/multicast/mjpeg:j.conf", 0, 1, {1, -1, -1, -1, -1}, {"j.conf", "", "", "", ""}},
    {"five parts", "rtsp://cam/multicast/h264:a.conf+aac:b.conf+fd:c.conf+od:d.conf+ta:e.conf", 0, 1,
     {3, 136, 257, 258, 259}, {"a.conf", "b.conf", "c.conf", "d.conf", "e.conf"}},
    {"detector second", "rtsp://cam/unicast/mjpeg:j.conf+od:o.conf", 0, 0, {1, -1, -1, 258, -1}, {"j.conf", "", "", "o.conf", ""}},
    {"detectors any order", "rtsp://cam/unicast/xjpeg:x.conf+ta:t.conf+fd:f.conf", 0, 0, {2, -1, 257, -1, 259},
     {"x.conf", "", "f.conf", "", "t.conf"}},
    {"sixth part ignored", "rtsp://cam/multicast/h264:a.conf+aac:b.conf+fd:c.conf+od:d.conf+ta:e.conf+od:f.conf", 0, 1,
     {3, 136, 257, 258, 259}, {"a.conf", "b.conf", "c.conf", "d.conf", "e.conf"}},
    {"trackID field", "rtsp://cam/unicast/h264:a.conf/trackID=1", 0, 0, {3, -1, -1, -1, -1}, {"a.conf", "", "", "", ""}},
    {"rest after trackID", "rtsp://cam/unicast/h264:a.conf+amr:m.conf/trackID=2/x/y", 0, 0, {3, 131, -1, -1, -1},
     {"a.conf", "m.conf", "", "", ""}},
    {"IPv6 host", "rtsp://[2001:db8::1]:8554/unicast/h264:v.conf", 0, 0, {3, -1, -1, -1, -1}, {"v.conf", "", "", "", ""}},
    {"IPv6 host with zone", "rtsp://[fe80::1%25eth0]/multicast/g726-16:g.conf", 0, 1, {-1, 135, -1, -1, -1},
     {"", "g.conf", "", "", ""}},
    {"http scheme (tunnel)", "http://cam/unicast/alaw:a.conf", 0, 0, {-1, 130, -1, -1, -1}, {"", "a.conf", "", "", ""}},
    {"text after second colon", "rtsp://cam/unicast/g726-40:a.conf:junk", 0, 0, {-1, 132, -1, -1, -1},
     {"", "a.conf", "", "", ""}},
    {"each G.726 word", "rtsp://cam/unicast/h264:v+g726-24:g", 0, 0, {3, 134, -1, -1, -1}, {"v", "g", "", "", ""}},
    {"g726-32", "rtsp://cam/unicast/g726-32:g", 0, 0, {-1, 133, -1, -1, -1}, {"", "g", "", "", ""}},
    {"127-character name", "rtsp://cam/unicast/h264:" + k127, 0, 0, {3, -1, -1, -1, -1}, {k127.c_str(), "", "", "", ""}},
    // refused
    {"path only unicast", "rtsp://cam/unicast", -1, 0, {NONE}, {NO_CONF}},
    {"empty codec list", "rtsp://cam/unicast/", -1, 0, {NONE}, {NO_CONF}},
    {"mode word case", "rtsp://cam/Unicast/h264:a.conf", -1, 0, {NONE}, {NO_CONF}},
    {"codec word case", "rtsp://cam/unicast/H264:a.conf", -1, 0, {NONE}, {NO_CONF}},
    {"unknown mode", "rtsp://cam/broadcast/h264:a.conf", -1, 0, {NONE}, {NO_CONF}},
    {"unknown codec", "rtsp://cam/unicast/mpeg4:a.conf", -1, 0, {NONE}, {NO_CONF}},
    {"prefix of a word", "rtsp://cam/unicast/h26:a.conf", -1, 0, {NONE}, {NO_CONF}},
    {"missing colon", "rtsp://cam/unicast/h264", -1, 0, {NONE}, {NO_CONF}},
    {"empty config", "rtsp://cam/unicast/h264:", -1, 0, {NONE}, {NO_CONF}},
    {"audio first of two", "rtsp://cam/unicast/aac:a.conf+h264:v.conf", -1, 0, {NONE}, {NO_CONF}},
    {"detector first", "rtsp://cam/unicast/fd:f.conf+h264:v.conf", -1, 0, {NONE}, {NO_CONF}},
    {"lone detector", "rtsp://cam/unicast/fd:f.conf", -1, 0, {NONE}, {NO_CONF}},
    {"audio third", "rtsp://cam/unicast/h264:v.conf+fd:f.conf+aac:a.conf", -1, 0, {NONE}, {NO_CONF}},
    {"two videos", "rtsp://cam/unicast/h264:v.conf+mjpeg:j.conf", -1, 0, {NONE}, {NO_CONF}},
    {"duplicate detector", "rtsp://cam/unicast/h264:a.conf+fd:f.conf+fd:g.conf", -1, 0, {NONE}, {NO_CONF}},
    {"empty part", "rtsp://cam/unicast/h264:a.conf++fd:f.conf", -1, 0, {NONE}, {NO_CONF}},
    {"128-character name", "rtsp://cam/unicast/h264:" + k128, -1, 0, {NONE}, {NO_CONF}},
    {"path in name", "rtsp://cam/unicast/h264:..%2F..%2Fetc%2Fpasswd", -1, 0, {NONE}, {NO_CONF}},
    {"leading dot", "rtsp://cam/unicast/h264:.hidden", -1, 0, {NONE}, {NO_CONF}},
    {"percent not decoded", "rtsp://cam/unicast/h264:v%2Econf", -1, 0, {NONE}, {NO_CONF}},
    {"other scheme", "rtspu://cam/unicast/h264:a.conf", -1, 0, {NONE}, {NO_CONF}},
    {"scheme case", "RTSP://cam/unicast/h264:a.conf", -1, 0, {NONE}, {NO_CONF}},
    {"scheme not at start", " rtsp://cam/unicast/h264:a.conf", -1, 0, {NONE}, {NO_CONF}},
    {"longer than 255", "rtsp://cam/unicast/h264:" + std::string(100, 'a') + "+aac:" + std::string(127, 'b') + "/trackID=2",
     -1, 0, {NONE}, {NO_CONF}},
};

class UrlTable : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlTable, Analyses)
{
    const UrlCase &c = GetParam();
    ServerUrlCodec ast[5];
    for (ServerUrlCodec &st : ast) {
        st.iCodec = 77;   // every slot is reset, also on refusal
        // Neither 77 nor this text is expected by any row, so a slot the call leaves alone fails
        // both comparisons.
        std::snprintf(st.caConfig, sizeof(st.caConfig), "stale");
    }
    // Neither 0 nor 1, so an accepted URL has to write the flag in both modes.
    uint8_t ucMulticast = 9;
    ASSERT_EQ(jt_iServerUrlAnalyze(c.sUrl.c_str(), &ucMulticast, &ast[0], &ast[1], &ast[2], &ast[3], &ast[4]), c.iRet);
    if (c.iRet == 0) {
        EXPECT_EQ(ucMulticast, c.iMulticast);
    }
    // Runs for refusals too: they must leave -1 and an empty config in all five slots.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ast[i].iCodec, c.aiCodec[i]) << "slot " << i;
        EXPECT_STREQ(ast[i].caConfig, c.apcConfig[i]) << "slot " << i;
    }
}

// GoogleTest allows only ASCII letters, digits and underscores in these names, so "g726-32" is
// registered as g726_32.
INSTANTIATE_TEST_SUITE_P(Grammar, UrlTable, ::testing::ValuesIn(kCases), [](const auto &info) {
    std::string s = info.param.pcName;
    for (char &ch : s) {
        // isalnum is undefined for negative values other than EOF, and a plain char can be
        // negative, hence the cast.
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return s;
});

TEST(UrlAnalyze, EveryArgumentRequired)
{
    ServerUrlCodec a, b, c, d, e;
    uint8_t uc = 0;
    const char *pcUrl = "rtsp://cam/unicast/h264:v.conf";
    EXPECT_EQ(jt_iServerUrlAnalyze(nullptr, &uc, &a, &b, &c, &d, &e), -1);
    EXPECT_EQ(jt_iServerUrlAnalyze(pcUrl, nullptr, &a, &b, &c, &d, &e), -1);
    EXPECT_EQ(jt_iServerUrlAnalyze(pcUrl, &uc, &a, &b, &c, &d, nullptr), -1);
    EXPECT_EQ(jt_iServerUrlAnalyze(pcUrl, &uc, &a, &b, &c, &d, &e), 0);
}

TEST(UrlAnalyze, RefusalLineShowsTheUrl)
{
    ServerUrlCodec a, b, c, d, e;
    uint8_t uc = 0;
    // Capture has to start before the call, because the line is printed while the URL is analysed.
    testing::internal::CaptureStdout();
    EXPECT_EQ(jt_iServerUrlAnalyze("rtsp://cam/unicast/aac:a.conf+h264:v.conf", &uc, &a, &b, &c, &d, &e), -1);
    const std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(sOut.find("[ERR][file:jt_server_url.cpp]"), std::string::npos) << sOut;
    EXPECT_NE(sOut.find("rtsp://cam/unicast/aac:a.conf+h264:v.conf"), std::string::npos) << sOut;
}

TEST(UrlAnalyze, CodecWordsMapToNumbersAndKinds)
{
    // The kind numbers 0 to 4 follow the slot order of the URL table. Codec numbers lie in three
    // blocks: 1 to 3 for video, 129 to 136 for audio and 257 to 259 for the detectors, which take
    // one kind each.
    const struct {
        const char *pcWord;
        int iCodec;
        int iKind;
    } kWords[] = {{"mjpeg", 1, 0},   {"xjpeg", 2, 0},   {"h264", 3, 0},    {"ulaw", 129, 1}, {"alaw", 130, 1},
                  {"amr", 131, 1},   {"g726-40", 132, 1}, {"g726-32", 133, 1}, {"g726-24", 134, 1},
                  {"g726-16", 135, 1}, {"aac", 136, 1},   {"fd", 257, 2},    {"od", 258, 3},   {"ta", 259, 4}};
    for (const auto &w : kWords) {
        EXPECT_EQ(jt_iServerCodecFromWord(w.pcWord), w.iCodec) << w.pcWord;
        EXPECT_EQ(jt_iServerCodecKind(w.iCodec), w.iKind) << w.pcWord;
    }
    // Values just outside both ends of the three blocks, plus -1, the number an absent slot
    // carries.
    for (int iNotCodec : {-1, 0, 4, 128, 137, 256, 260}) {
        EXPECT_EQ(jt_iServerCodecKind(iNotCodec), -1) << iNotCodec;
    }
}

}  // namespace
