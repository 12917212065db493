// RTP session set-up by encoding name for every name the system uses, concurrent opens with
// different G.726 rates and payload types, the AudioSpecificConfig reader and the AMR helpers.
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include "jt_common_codec_aac.h"
#include "jt_common_codec_amr.h"
#include "jt_common_rtp.h"
#include "rtp_codec_aac.h"
#include "rtp_codec_audio.h"
#include "rtp_codec_g726.h"
#include "rtp_codec_h264.h"
#include "rtp_codec_jpeg_onvif_ex.h"
#include "rtp_codec_video.h"
#include "rtp_net.h"

namespace {

// The static local runs the lambda on the first call and skips it afterwards, so the dispatcher is
// created once per process however many tests call this, in whatever order or selection they run.
void init_dispatch()
{
    static bool bDone = [] {
        os_cre_disp();
        return true;
    }();
    (void)bDone;
}

// Does nothing, but a session cannot be opened without a callback: ArgumentsPortsAndClose expects
// a null one to be refused.
void on_event(rtp_session *, rtp_event *, void *) {}

// Opens a loopback session for one encoding name and payload type with a packet limit of 1400. The
// caller owns the result and must hand it to jt_vCommonRtpSessionDestroy; a refused name gives
// nullptr.
rtp_session *open_named(const char *pcName, int iPt, uint16_t *pusPort = nullptr)
{
    // Stands in when the caller does not want the port, because the create call refuses a null
    // port pointer. Zero on input leaves the choice of port to the call.
    uint16_t usPort = 0;
    rtp_session *s = jt_pstCommonRtpSessionCreate("127.0.0.1", pusPort ? pusPort : &usPort, "127.0.0.1", 0, 0, 64000,
                                                  0, on_event, pcName, iPt, 1400);
    return s;
}

// One name and payload type with the values the opened session must show. In rows where pfSend is
// null the clock and rate are not looked at.
struct name_case {
    const char *pcName;
    int iPt;
    rtp_send_func pfSend;     // identifies the payload format; nullptr: the open must fail
    int iClock;
    int iG726Rate;            // 0: not G.726
};

TEST(CommonRtp, EveryNameTheSystemUses)
{
    init_dispatch();
    // The rows cover upper and lower case and names with a "/clock" or "/clock/channels" tail. An
    // unknown name opens with payload type 0 but not with 96. mpeg4-generic has no default clock,
    // so a missing, empty, zero or non-numeric one fails the open.
    const std::vector<name_case> vecCases = {
        {"GENERAL-VCODEC", 96, rtp_video_send, 90000, 0},
        {"X-JPEG", 96, rtp_video_send, 90000, 0},
        {"H264", 96, rtp_h264_send, 90000, 0},
        {"h264/90000", 98, rtp_h264_send, 90000, 0},
        {"GENERAL-ACODEC", 97, rtp_audio_send, 8000, 0},
        {"AMR", 97, rtp_amr_send, 8000, 0},
        {"AMR/8000/1", 97, rtp_amr_send, 8000, 0},
        {"G726-16", 97, rtp_g726_send, 8000, 16},
        {"G726-24", 97, rtp_g726_send, 8000, 24},
        {"g726-32", 100, rtp_g726_send, 8000, 32},
        {"G726-40/8000", 97, rtp_g726_send, 8000, 40},
        {"mpeg4-generic/48000/2", 96, rtp_aac_send, 48000, 0},
        {"MPEG4-GENERIC/44100", 96, rtp_aac_send, 44100, 0},
        {"X-META-FD", 107, rtp_video_send, 90000, 0},
        {"X-META-OD", 108, rtp_video_send, 90000, 0},
        {"X-META-TA", 109, rtp_video_send, 90000, 0},
        {"PCMU", 0, rtp_audio_send, 8000, 0},
        {"PCMA", 8, rtp_audio_send, 8000, 0},
        {"JPEG", 26, rtp_jpeg_onvif_ex_send_frame, 90000, 0},
        {"other", 0, rtp_audio_send, 8000, 0},
        {"other", 96, nullptr, 0, 0},
        {"AAL2-G726-32", 96, nullptr, 0, 0},
        {"mpeg4-generic", 96, nullptr, 0, 0},
        {"mpeg4-generic/", 96, nullptr, 0, 0},
        {"mpeg4-generic/0", 96, nullptr, 0, 0},
        {"mpeg4-generic/x", 96, nullptr, 0, 0},
    };
    for (const name_case &c : vecCases) {
        // The payload type is part of the trace because a name can occur twice: "other" must open
        // with 0 and fail with 96.
        SCOPED_TRACE(std::string(c.pcName) + " pt " + std::to_string(c.iPt));
        rtp_session *s = open_named(c.pcName, c.iPt);
        if (c.pfSend == nullptr) {
            EXPECT_EQ(s, nullptr);
            continue;
        }
        // Ends the test on a null session, since the checks below read through the pointer.
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->pstOps->send, c.pfSend);
        EXPECT_EQ(s->ulClockRate, (uint32_t)c.iClock);
        // An RTP payload type has seven bits; the values in the table all fit, so the mask leaves
        // them as they are.
        EXPECT_EQ(s->ucPayloadType, c.iPt & 0x7F);
        EXPECT_EQ(s->lMaxPacket, 1400);
        // For G.726 the first byte of the property block holds the number from the name, so
        // "G726-24" must give 24. Other formats are not checked here, as their block, if there is
        // one, has another meaning.
        if (c.iG726Rate) {
            ASSERT_NE(s->pvProperty, nullptr);
            EXPECT_EQ(*(uint8_t *)s->pvProperty, c.iG726Rate);
        }
        jt_vCommonRtpSessionDestroy(s);
    }
    // The process-wide descriptors keep their initial values.
    EXPECT_EQ(g726_codec_tbl.iPayloadType, 97);
    // The last G.726 row that opened asked for 40 and the last H264 row for payload type 98. A
    // set-up that wrote its choice into the shared descriptors would show 40 here instead of 32,
    // and 98 instead of 96 below.
    EXPECT_EQ(*(const uint8_t *)g726_codec_tbl.pvProperty, 32);
    EXPECT_EQ(aac_codec_tbl.iClockRate, 44100);
    EXPECT_EQ(h264_codec_tbl.iPayloadType, 96);
}

TEST(CommonRtp, ArgumentsPortsAndClose)
{
    init_dispatch();
    uint16_t usPort = 0;
    // The port variable goes in as 0 and must come back holding the port the session really uses,
    // the same number that its pstNet stores.
    rtp_session *s = open_named("H264", 96, &usPort);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(usPort, 0);
    EXPECT_EQ(s->pstNet->usLocalPort, usPort);
    // The arguments are the local port, then the remote one; the checks look at the stored
    // numbers.
    jt_vCommonRtpSessionPortSet(s, 5000, 5002);
    EXPECT_EQ(s->pstNet->usLocalPort, 5000);
    EXPECT_EQ(s->pstNet->usRemotePort, 5002);
    // A null session must be accepted quietly here and in the destroy call below; returning at all
    // is the result.
    jt_vCommonRtpSessionPortSet(nullptr, 1, 2);
    jt_vCommonRtpSessionDestroy(s);
    jt_vCommonRtpSessionDestroy(nullptr);

    // From here each call spoils one argument of an otherwise equal list: local address, port
    // pointer, the 64000, the 0 after it, callback, name, and last the packet size.
    uint16_t usZero = 0;
    EXPECT_EQ(jt_pstCommonRtpSessionCreate(nullptr, &usZero, "127.0.0.1", 0, 0, 64000, 0, on_event, "H264", 96, 0),
              nullptr);
    EXPECT_EQ(jt_pstCommonRtpSessionCreate("127.0.0.1", nullptr, "127.0.0.1", 0, 0, 64000, 0, on_event, "H264", 96, 0),
              nullptr);
    EXPECT_EQ(jt_pstCommonRtpSessionCreate("127.0.0.1", &usZero, "127.0.0.1", 0, 0, 0, 0, on_event, "H264", 96, 0),
              nullptr);
    EXPECT_EQ(jt_pstCommonRtpSessionCreate("127.0.0.1", &usZero, "127.0.0.1", 0, 0, 64000, -1, on_event, "H264", 96, 0),
              nullptr);
    EXPECT_EQ(jt_pstCommonRtpSessionCreate("127.0.0.1", &usZero, "127.0.0.1", 0, 0, 64000, 0, nullptr, "H264", 96, 0),
              nullptr);
    EXPECT_EQ(jt_pstCommonRtpSessionCreate("127.0.0.1", &usZero, "127.0.0.1", 0, 0, 64000, 0, on_event, nullptr, 96, 0),
              nullptr);
    EXPECT_EQ(jt_pstCommonRtpSessionCreate("127.0.0.1", &usZero, "127.0.0.1", 0, 0, 64000, 0, on_event, "H264", 96,
                                           9000),
              nullptr);   // the library refuses packets above 8192
}

// Opens from eight threads at once, each with its own G.726 rate, payload type or clock: every
// session runs with the values chosen for it.
TEST(CommonRtp, ConcurrentOpensKeepTheirOwnValues)
{
    // Done before the threads start, so that no open can run ahead of the dispatcher.
    init_dispatch();
    // What a thread asks for and must find in its own session; iRate 0 means that there is no
    // G.726 rate to compare.
    struct pick {
        const char *pcName;
        int iPt;
        int iClock;
        int iRate;
    };
    const pick aPicks[] = {{"G726-24", 97, 8000, 24},    {"G726-40", 98, 8000, 40},
                           {"G726-16", 99, 8000, 16},    {"H264", 100, 90000, 0},
                           {"mpeg4-generic/48000/2", 101, 48000, 0}, {"mpeg4-generic/16000", 102, 16000, 0},
                           {"AMR", 103, 8000, 0},        {"G726-32", 104, 8000, 32}};
    std::atomic<int> iBad{0}, iOpened{0};
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop goes on changing t. The rest is
        // captured by reference, which holds because the threads are joined before these locals go
        // away.
        vecThreads.emplace_back([&, t] {
            for (int i = 0; i < 12; ++i) {
                // Each thread starts at a different entry and walks round the table: thread 7 in
                // round 3 takes (7 + 3) % 8 = 2. Different formats are thus being set up side by
                // side.
                const pick &p = aPicks[(t + i) % 8];
                rtp_session *s = open_named(p.pcName, p.iPt);
                // A refused open is counted and the loop goes on, so the total shows how often it
                // happened.
                if (s == nullptr) {
                    ++iBad;
                    continue;
                }
                ++iOpened;
                // The property block is read only when the pick has a rate; the && keeps other
                // formats away from that access.
                if (s->ucPayloadType != p.iPt || s->ulClockRate != (uint32_t)p.iClock ||
                    (p.iRate && *(uint8_t *)s->pvProperty != p.iRate)) {
                    ++iBad;
                }
                jt_vCommonRtpSessionDestroy(s);
            }
        });
    }
    for (auto &th : vecThreads) th.join();
    EXPECT_EQ(iBad.load(), 0);
    // 8 threads times 12 rounds.
    EXPECT_EQ(iOpened.load(), 96);
}

TEST(CommonCodecAac, AudioSpecificConfig)
{
    struct asc_case {
        const char *pcName;
        std::vector<uint8_t> vecConfig;
        int iResult;
        uint32_t ulRate;
        int iChannels;
    };
    // The fields are packed without regard to bytes: 5 bits object type, 4 bits rate index, 4 bits
    // channels. 0x12 0x10 is 00010 0100 0010, so type 2, index 4 (44100 Hz), 2 channels. Index 15
    // puts a 24-bit rate before the channels, and type 31 adds 6 more type bits, which moves
    // everything after it.
    const std::vector<asc_case> vecCases = {
        {"AAC-LC 44.1 kHz stereo", {0x12, 0x10}, 0, 44100, 2},
        {"AAC-LC 48 kHz stereo", {0x11, 0x90}, 0, 48000, 2},
        {"AAC-LC 8 kHz mono", {0x15, 0x88}, 0, 8000, 1},
        {"explicit 22050 Hz", {0x17, 0x80, 0x2B, 0x11, 0x10}, 0, 22050, 2},
        {"escaped object type", {0xF8, 0x2C, 0x20}, 0, 24000, 1},
        {"one byte", {0x12}, -1, 0, 0},
        {"explicit rate cut", {0x17, 0x80, 0x2B}, -1, 0, 0},
        {"reserved index 13", {0x16, 0x90}, -1, 0, 0},
        {"reserved index 14", {0x17, 0x10}, -1, 0, 0},
        {"empty", {}, -1, 0, 0},
    };
    for (const asc_case &c : vecCases) {
        SCOPED_TRACE(c.pcName);
        // 7 matches no expected rate, so a rate still at 7 after a refused config proves that the
        // reader left the output alone.
        uint32_t ulRate = 7;
        uint8_t ucChannels = 7;
        EXPECT_EQ(jt_iCommonCodecAacGetConfigParam(c.vecConfig.data(), (int)c.vecConfig.size(), &ulRate, &ucChannels),
                  c.iResult);
        if (c.iResult == 0) {
            EXPECT_EQ(ulRate, c.ulRate);
            EXPECT_EQ(ucChannels, c.iChannels);
        } else {
            EXPECT_EQ(ulRate, 7u);
        }
    }
    uint32_t ulRate = 0;
    EXPECT_EQ(jt_iCommonCodecAacGetConfigParam(nullptr, 2, &ulRate, nullptr), -1);
}

TEST(CommonCodecAmr, FrameListsAndFmtp)
{
    init_dispatch();
    EXPECT_EQ(jt_pvCommonCodecAmrCreateFrameMng(nullptr), nullptr);
    rtp_session *s = open_named("AMR", 97);
    ASSERT_NE(s, nullptr);
    // The list is made for an open session and given back with that same session, so it has to be
    // destroyed before the session is.
    auto *pstList = (rtp_amr_priv *)jt_pvCommonCodecAmrCreateFrameMng(s);
    ASSERT_NE(pstList, nullptr);
    // In the AMR payload format 15 asks the peer for no particular mode, and the two zeros below
    // mean no interleaving.
    EXPECT_EQ(pstList->ucCmr, 15);
    EXPECT_EQ(pstList->ucIll, 0);
    EXPECT_EQ(pstList->ucIlp, 0);
    jt_vCommonCodecAmrDestroyFrameMng(nullptr, pstList);   // refused, nothing freed
    jt_vCommonCodecAmrDestroyFrameMng(s, nullptr);
    jt_vCommonCodecAmrDestroyFrameMng(s, pstList);
    jt_vCommonRtpSessionDestroy(s);

    struct fmtp_case {
        const char *pcFmtp;
        int iResult;
    };
    // octet-align=1 has to be present; crc, robust-sorting and interleaving may appear only as 0;
    // mode-set is tolerated. Case and blanks around parameters do not matter.
    for (const fmtp_case &c : {fmtp_case{"octet-align=1", 0}, fmtp_case{" mode-set=7; octet-align=1 ", 0},
                               fmtp_case{"OCTET-ALIGN=1;crc=0", 0}, fmtp_case{nullptr, -1}, fmtp_case{"", -1},
                               fmtp_case{"mode-set=7", -1}, fmtp_case{"octet-align=0", -1},
                               fmtp_case{"octet-align=1;crc=1", -1}, fmtp_case{"octet-align=1; interleaving=4", -1},
                               fmtp_case{"octet-align=1;robust-sorting=1", -1},
                               // GStreamer's rtpamrpay names every parameter, interleaving=0 for none.
                               fmtp_case{"octet-align=1;crc=0;robust-sorting=0;interleaving=0", 0}}) {
        EXPECT_EQ(jt_iCommonCodecAmrCheckFmtp(c.pcFmtp), c.iResult) << (c.pcFmtp ? c.pcFmtp : "(null)");
    }
}

}  // namespace
