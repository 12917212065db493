// Viewer working settings: timing and drawing checks with their messages, the colour list,
// the parameter dump and the live parameter change.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "viewer_common.h"
#include "viewer_fixtures.h"

using viewtest::Shown;

namespace {

// One row of a check table: fnSet spoils or sets a single field of otherwise good parameters, and
// iExpect is the check's return value, 0 or -1. The name is printed when an expectation fails.
struct CheckCase {
    const char *pcName;
    std::function<void(ViewerParam &, ViewerExParam &)> fnSet;
    int iExpect;
    const char *pcMessage;   // shown at level 1 when the check fails
};

// Runs one check at level 1 and at level 0 and compares the result and the shown text.
void run_cases(const std::vector<CheckCase> &vecCases, int (ViewerCommon::*pfnCheck)())
{
    for (const CheckCase &c : vecCases) {
        // Level 0 must give the same result as level 1 but show nothing: the level silences the
        // message, not the check.
        for (int iLevel : {1, 0}) {
            // Both structures are made anew for each run, so a field changed by one case cannot
            // leak into the next.
            ViewerParam p = viewtest::good_param(iLevel);
            ViewerExParam x{};
            c.fnSet(p, x);
            Shown stShown;
            ViewerCommon v(&p, nullptr, &x, stShown.stSink());
            EXPECT_EQ((v.*pfnCheck)(), c.iExpect) << c.pcName;
            std::vector<std::string> vecWant;
            if (c.pcMessage != nullptr && iLevel == 1) {
                vecWant.emplace_back(c.pcMessage);
            }
            // The whole list is compared, so a second message, or one shown by a passing check,
            // fails the case as well.
            EXPECT_EQ(stShown.vecTexts, vecWant) << c.pcName << " at level " << iLevel;
        }
    }
}

}   // namespace

// Walks the limits of iCheckViewerTiming. Each row changes one field, so the message expected can
// only come from that field.
TEST(ViewerParam, TimingChecks)
{
    using P = ViewerParam;
    using X = ViewerExParam;
    // Rows sit on both sides of a limit: times are accepted from 0 to 10000, decoder threads up to
    // 16, the buttons as 0 or 1, the play information size up to 64. A value assigned without
    // VT_INT stays marked absent, so the -1 in "min update absent -1" is not checked. A state of
    // -1 marks a text that was too long for its field, and is refused whatever the field holds.
    const std::vector<CheckCase> vecCases = {
        {"delay 0", [](P &p, X &) { VT_INT(p, iFixedDelayTime, 0); }, 0, nullptr},
        {"delay 10000", [](P &p, X &) { VT_INT(p, iFixedDelayTime, 10000); }, 0, nullptr},
        {"delay 10001", [](P &p, X &) { VT_INT(p, iFixedDelayTime, 10001); }, -1, "Viewer:Argument error:[DELAY(time 10001)]"},
        {"video -1", [](P &p, X &) { VT_INT(p, iVideoPlayThreshold, -1); }, -1, "Viewer:Argument error:[VIDEO_PLAY(time -1)]"},
        {"audio 10001", [](P &p, X &) { VT_INT(p, iAudioPlayThreshold, 10001); }, -1, "Viewer:Argument error:[AUDIO_PLAY(time 10001)]"},
        {"disp -1", [](P &p, X &) { VT_INT(p, iIntelliDisplayThreshold, -1); }, -1, "Viewer:Argument error:[INTELLI_DISP(time -1)]"},
        {"min update 10001", [](P &, X &x) { VT_INT(x, iIntelliMinUpdateInterval, 10001); }, -1,
         "Viewer:Argument error:[INTELLI_MIN_UPDATE(time 10001)]"},
        {"min update absent -1", [](P &, X &x) { x.iIntelliMinUpdateInterval = -1; }, 0, nullptr},
        {"threads 0", [](P &p, X &) { VT_INT(p, iVideoDecoderThread, 0); }, 0, nullptr},
        {"threads 16", [](P &p, X &) { VT_INT(p, iVideoDecoderThread, 16); }, 0, nullptr},
        {"threads 17", [](P &p, X &) { VT_INT(p, iVideoDecoderThread, 17); }, -1, "Viewer:Argument error:[VIDEO DECODER THREAD(17)]"},
        {"snapshot 1", [](P &p, X &) { VT_INT(p, iSnapShotButton, 1); }, 0, nullptr},
        {"snapshot 2", [](P &p, X &) { VT_INT(p, iSnapShotButton, 2); }, -1, "Viewer:Argument error:[SnapShot Button(invalid)]"},
        {"record 0", [](P &p, X &) { VT_INT(p, iRecordButton, 0); }, 0, nullptr},
        {"record 2", [](P &p, X &) { VT_INT(p, iRecordButton, 2); }, -1, "Viewer:Argument error:[Record Button(invalid)]"},
        {"snapshot path long", [](P &p, X &) { p.iSnapShotPathState = -1; }, -1,
         "Viewer:Argument error:[SnapShot file path(length over)]"},
        {"record path long", [](P &p, X &) { p.iRecordPathState = -1; }, -1, "Viewer:Argument error:[Record file path(length over)]"},
        {"play info 64", [](P &p, X &) { VT_INT(p, iVideoPlayInfoStringSize, 64); }, 0, nullptr},
        {"play info 65", [](P &p, X &) { VT_INT(p, iVideoPlayInfoStringSize, 65); }, -1,
         "Viewer:Argument error:[VideoPlayInfo String Size(invalid)]"},
    };
    run_cases(vecCases, &ViewerCommon::iCheckViewerTiming);
}

// The settings are given in milliseconds and read back in seconds: 250 becomes 0.25 and 1500
// becomes 1.5.
TEST(ViewerParam, TimingSettingsFromDefaults)
{
    ViewerParam p = viewtest::good_param();
    ViewerExParam x{};
    VT_INT(p, iVideoPlayThreshold, 10000);
    VT_INT(p, iFixedDelayTime, 250);
    VT_INT(x, iIntelliMinUpdateInterval, 1500);
    VT_INT(p, iVideoDecoderThread, 0);
    ViewerCommon v(&p, nullptr, &x, ViewerDebugSink{});
    // Until the check has run the getter returns the default, although 10000 is already in the
    // parameters. Callers must run iCheckViewerTiming before they use the derived values.
    EXPECT_DOUBLE_EQ(v.dVideoPlayThreshold(), 0.1);
    ASSERT_EQ(v.iCheckViewerTiming(), 0);
    EXPECT_DOUBLE_EQ(v.dVideoPlayThreshold(), 10.0);
    EXPECT_DOUBLE_EQ(v.dFixedDelay(), 0.25);
    EXPECT_DOUBLE_EQ(v.dIntelliMinUpdateInterval(), 1.5);
    // This test sets neither of these two thresholds, so they show the defaults of 0.1 and 1.0
    // seconds.
    EXPECT_DOUBLE_EQ(v.dAudioPlayThreshold(), 0.1);
    EXPECT_DOUBLE_EQ(v.dIntelliDisplayThreshold(), 1.0);
    EXPECT_EQ(v.iDecoderThreads(), 0);
    // A second check starts again from the defaults: a field no longer given is default again.
    ViewerParam stChange{};
    // 20000 is over the limit of 10000, yet iChangeParam stores it; the range is judged only by
    // the next check.
    VT_INT(stChange, iVideoPlayThreshold, 20000);
    v.iChangeParam(&stChange);
    EXPECT_EQ(v.iCheckViewerTiming(), -1);
    EXPECT_DOUBLE_EQ(v.dFixedDelay(), 0.25);   // checked before the bad field
    // The refused field falls back to its default and not to the 10.0 of the first check, which
    // shows that the defaults are restored before the fields are read.
    EXPECT_DOUBLE_EQ(v.dVideoPlayThreshold(), 0.1);
}

// Walks the limits of iCheckViewerDrawing in the same way, one changed field per row.
TEST(ViewerParam, DrawingChecks)
{
    using P = ViewerParam;
    using X = ViewerExParam;
    // OD and FD lines must be 1 to 32 wide, while the OD arrow may also be 0. The colour check is
    // stricter than iParseColorText: for "#FF0000#12" the parser returns 1 and drops the cut tail,
    // but here the same text is a format error. So a positive count from the parser is not enough
    // to accept a list.
    const std::vector<CheckCase> vecCases = {
        {"string 64", [](P &p, X &) { VT_INT(p, iIntelliStringSize, 64); }, 0, nullptr},
        {"string 65", [](P &p, X &) { VT_INT(p, iIntelliStringSize, 65); }, -1, "Viewer:Argument error:[INTELLI_STR_SIZE(65)]"},
        {"od 0", [](P &p, X &) { VT_INT(p, iOdLineWidth, 0); }, -1, "Viewer:Argument error:[OD_LINE_WIDTH(0)]"},
        {"od 1", [](P &p, X &) { VT_INT(p, iOdLineWidth, 1); }, 0, nullptr},
        {"od 32", [](P &p, X &) { VT_INT(p, iOdLineWidth, 32); }, 0, nullptr},
        {"od 33", [](P &p, X &) { VT_INT(p, iOdLineWidth, 33); }, -1, "Viewer:Argument error:[OD_LINE_WIDTH(33)]"},
        {"fd 0", [](P &p, X &) { VT_INT(p, iFdLineWidth, 0); }, -1, "Viewer:Argument error:[FD_LINE_WIDTH(0)]"},
        {"fd 33", [](P &p, X &) { VT_INT(p, iFdLineWidth, 33); }, -1, "Viewer:Argument error:[FD_LINE_WIDTH(33)]"},
        {"arrow 0", [](P &p, X &) { VT_INT(p, iOdArrowLineWidth, 0); }, 0, nullptr},
        {"arrow 33", [](P &p, X &) { VT_INT(p, iOdArrowLineWidth, 33); }, -1, "Viewer:Argument error:[OD_ARROW_LINE_WIDTH(33)]"},
        {"od colour bad", [](P &p, X &) { VT_TEXT(p, OdColor, "FF0000"); }, -1, "Viewer:Argument error:[OD_COLOR(format error)]"},
        {"od colour cut", [](P &p, X &) { VT_TEXT(p, OdColor, "#FF0000#12"); }, -1, "Viewer:Argument error:[OD_COLOR(format error)]"},
        {"od colour long", [](P &p, X &) { p.iOdColorState = -1; }, -1, "Viewer:Argument error:[OD_COLOR(length over)]"},
        {"fd colour bad", [](P &p, X &) { VT_TEXT(p, FdColor, "#1234"); }, -1, "Viewer:Argument error:[FD_COLOR(format error)]"},
        {"fd colour long", [](P &p, X &) { p.iFdColorState = -1; }, -1, "Viewer:Argument error:[FD_COLOR(length over)]"},
        {"ta colour bad", [](P &p, X &) { VT_TEXT(p, TaColor, "#12345G"); }, -1, "Viewer:Argument error:[TA_COLOR(format error)]"},
        {"ta colour long", [](P &p, X &) { p.iTaColorState = -1; }, -1, "Viewer:Argument error:[TA_COLOR(length over)]"},
    };
    run_cases(vecCases, &ViewerCommon::iCheckViewerDrawing);
}

// Covers the three outcomes of a drawing check: all defaults, all fields given, and a check that
// stops half way.
TEST(ViewerParam, DrawingSettings)
{
    ViewerParam p = viewtest::good_param();
    ViewerCommon vDefault(&p, nullptr, nullptr, ViewerDebugSink{});
    ASSERT_EQ(vDefault.iCheckViewerDrawing(), 0);
    const IntelliDrawSettings &d = vDefault.stDrawSettings();
    EXPECT_EQ(d.iLabelFontHeight, 16);
    EXPECT_EQ(d.iOdLineWidth, 1);
    EXPECT_EQ(d.iFdLineWidth, 3);
    EXPECT_EQ(d.iOdArrowLineWidth, 1);
    // Without a given list the OD palette has ten entries; the first, the fourth and the last are
    // sampled to catch a shifted or shortened table.
    ASSERT_EQ(d.iOdColorCount, 10);
    EXPECT_EQ(d.astOdColor[0].ulColor, 0x0000FFu);
    EXPECT_EQ(d.astOdColor[3].ulColor, 0x9900FFu);
    EXPECT_EQ(d.astOdColor[9].ulColor, 0xFFFFFFu);
    EXPECT_EQ(d.stFdColor.ulColor, 0xFFFF00u);
    EXPECT_EQ(d.stTaColor.ulColor, 0xFF0000u);

    VT_INT(p, iIntelliStringSize, 24);
    VT_INT(p, iOdArrowLineWidth, 0);
    VT_TEXT(p, OdColor, "#FF0000#00ff00");
    // FD has a single colour, so of a longer list only the first entry is used, here 0x123456.
    VT_TEXT(p, FdColor, "#123456#654321");
    VT_TEXT(p, TaColor, "#abcdef");
    ViewerCommon v(&p, nullptr, nullptr, ViewerDebugSink{});
    ASSERT_EQ(v.iCheckViewerDrawing(), 0);
    // Two colours replace the ten defaults as a whole: the count falls to 2 and the rest of the
    // palette no longer applies. Hex digits are taken in either case.
    const IntelliDrawSettings &s = v.stDrawSettings();
    EXPECT_EQ(s.iLabelFontHeight, 24);
    EXPECT_EQ(s.iOdArrowLineWidth, 0);
    ASSERT_EQ(s.iOdColorCount, 2);
    EXPECT_EQ(s.astOdColor[0].ulColor, 0xFF0000u);
    EXPECT_EQ(s.astOdColor[1].ulColor, 0x00FF00u);
    EXPECT_EQ(s.stFdColor.ulColor, 0x123456u);
    EXPECT_EQ(s.stTaColor.ulColor, 0xABCDEFu);

    // A failed check keeps what was set before the bad field; the rest stays default.
    VT_INT(p, iFdLineWidth, 40);
    ViewerCommon vBad(&p, nullptr, nullptr, ViewerDebugSink{});
    EXPECT_EQ(vBad.iCheckViewerDrawing(), -1);
    // The parameters still hold the size 24 and the two OD colours given above. The size is
    // checked before the bad FD width and is kept; the colours come after it, so the count is
    // still the default 10. The width itself stays at 3 and does not become 40.
    EXPECT_EQ(vBad.stDrawSettings().iLabelFontHeight, 24);
    EXPECT_EQ(vBad.stDrawSettings().iFdLineWidth, 3);
    EXPECT_EQ(vBad.stDrawSettings().iOdColorCount, 10);
}

// iParseColorText returns the number of colours written, at most iMax, or -2 for a malformed text
// and -1 for unusable arguments.
TEST(ViewerParam, ColourTextParser)
{
    std::string str144, str145;
    for (int i = 0; i < 145; ++i) {
        // Eight bytes hold exactly the #, six hex digits and the terminator.
        char ac[8];
        // The colours count up from 0, so the expected first values are simply 0, 1, 2 and a
        // skipped or repeated entry would show.
        snprintf(ac, sizeof(ac), "#%06X", i);
        (i < 144 ? str144 : str145) += ac;
    }
    // Until here str145 holds only the last entry, #000090; with the 144 others in front it is one
    // colour longer than the limit used below.
    str145 = str144 + str145;
    struct {
        std::string strText;
        int iMax, iExpect;
        std::vector<uint32_t> vecFirst;
    } astCases[] = {
        {"", 144, 0, {}},
        {"#FF0000#00ff00", 144, 2, {0xFF0000, 0x00FF00}},
        {"FF0000", 144, -2, {}},
        {"#1234", 144, 0, {}},
        {"#FF0000#12", 144, 1, {0xFF0000}},
        {"#12#456", 144, -2, {}},
        {"#FF0000 ", 144, -2, {}},
        {"#+12345", 144, -2, {}},
        {"# 12345", 144, -2, {}},
        {"#0x1234", 144, -2, {}},
        {"#1234567", 144, -2, {}},
        {"#123456#654321", 1, 1, {0x123456}},
        {"#123456xyz", 1, -2, {}},
        {str144, 144, 144, {0, 1, 2}},
        {str145, 144, 144, {0, 1, 2}},
    };
    for (const auto &c : astCases) {
        uint32_t aul[145] = {};
        EXPECT_EQ(iParseColorText(c.strText.c_str(), aul, c.iMax), c.iExpect) << c.strText;
        for (size_t i = 0; i < c.vecFirst.size(); ++i) {
            EXPECT_EQ(aul[i], c.vecFirst[i]) << c.strText;
        }
    }
    uint32_t aul[1];
    // A null text, a null array and a capacity of 0 give -1, which keeps them apart from an empty
    // text, a valid list of 0 colours.
    EXPECT_EQ(iParseColorText(nullptr, aul, 1), -1);
    EXPECT_EQ(iParseColorText("#123456", nullptr, 1), -1);
    EXPECT_EQ(iParseColorText("#123456", aul, 0), -1);
}

// Compares the dump with a literal text, so the names, their order and the line ends are all fixed
// by this test.
TEST(ViewerParam, DumpGolden)
{
    // Every field given, with a full colour list and long paths: well over 2048 characters.
    ViewerParam p{};
    ViewerExParam x{};
    std::string strColors;
    // 144 colours of 7 characters make 1008, and the two paths below add 440.
    for (int i = 0; i < 144; ++i) {
        strColors += "#00FF00";
    }
    const std::string strLong(220, 'p');
    VT_TEXT(p, SourceAddress, "192.0.2.10");
    VT_TEXT(p, Url, "rtsp://192.0.2.20/h264+aac");
    VT_INT(p, iProtocol, 2);
    VT_INT(p, iRtpRecvBufSize, 512);
    VT_INT(p, iFrameDeleteTime, 3000);
    VT_INT(p, iFixedDelayTime, 100);
    VT_INT(p, iVideoPlayThreshold, 200);
    VT_INT(p, iAudioPlayThreshold, 300);
    VT_INT(p, iIntelliDisplayThreshold, 400);
    VT_INT(x, iIntelliMinUpdateInterval, 500);
    VT_INT(p, iPlayMode, 1);
    VT_INT(p, iVideoDecoderThread, 4);
    VT_INT(p, iIpv6McastHopLimit, 5);
    VT_INT(p, iRtpMtu, 1500);
    VT_INT(p, iIpAddressFamily, 6);
    VT_INT(p, iNicNumber, 7);
    VT_TEXT(p, ConfFile, "C:\\conf\\auth.txt");
    VT_INT(p, iIntelliStringSize, 20);
    VT_INT(p, iOdLineWidth, 2);
    VT_INT(p, iFdLineWidth, 4);
    VT_INT(p, iOdArrowLineWidth, 0);
    VT_TEXT(p, OdColor, strColors.c_str());
    VT_TEXT(p, FdColor, "#FFFF00");
    VT_TEXT(p, TaColor, "#FF0000");
    VT_INT(p, iSnapShotButton, 1);
    VT_TEXT(p, SnapShotPath, strLong.c_str());
    VT_INT(p, iRecordButton, 0);
    VT_TEXT(p, RecordPath, strLong.c_str());
    VT_TEXT(p, RecordFile, "rec.idx");
    VT_INT(p, iVideoPlayInfoStringSize, 24);
    VT_INT(x, iDummyAudioOutput, 1);
    // The dump is shown at level 5. The level itself is given here too but is not among the lines
    // expected.
    VT_INT(p, iMessageBoxLevel, 5);
    // Fields of both structures are merged into one list: iIntelliMinUpdateInterval, from the
    // extra parameters, stands between two ordinary ones, and iDummyAudioOutput closes it.
    const std::string strGolden =
        "Viewer start parameters\ncaSourceAddress=192.0.2.10\ncaUrl=rtsp://192.0.2.20/h264+aac\niProtocol=2\n"
        "iRtpRecvBufSize=512\niFrameDeleteTime=3000\niFixedDelayTime=100\niVideoPlayThreshold=200\n"
        "iAudioPlayThreshold=300\niIntelliDisplayThreshold=400\niIntelliMinUpdateInterval=500\niPlayMode=1\n"
        "iVideoDecoderThread=4\niIpv6McastHopLimit=5\niRtpMtu=1500\niIpAddressFamily=6\niNicNumber=7\n"
        "caConfFile=C:\\conf\\auth.txt\niIntelliStringSize=20\niOdLineWidth=2\niFdLineWidth=4\niOdArrowLineWidth=0\n"
        "caOdColor=" + strColors + "\ncaFdColor=#FFFF00\ncaTaColor=#FF0000\niSnapShotButton=1\ncaSnapShotPath=" + strLong +
        "\niRecordButton=0\ncaRecordPath=" + strLong + "\ncaRecordFile=rec.idx\niVideoPlayInfoStringSize=24\niDummyAudioOutput=1\n";
    Shown stShown;
    ViewerCommon v(&p, nullptr, &x, stShown.stSink());
    v.vShowViewerParam();
    ASSERT_EQ(stShown.vecTexts.size(), 1u);
    // Keeps the test meaningful if fields are removed: the text must stay longer than 2048
    // characters to prove that the dump is not cut there.
    EXPECT_GT(strGolden.size(), 2048u);
    EXPECT_EQ(stShown.vecTexts[0], strGolden);

    // Mixed states: only the given fields; nothing below the trace level.
    ViewerParam q{};
    VT_TEXT(q, Url, "rtsp://cam/x");
    // A text that was too long is left out just like an absent one; the dump does not mention the
    // error.
    q.iSourceAddressState = -1;
    q.iProtocol = 3;   // absent: not listed
    // The state decides and not the value, so a given 0 is listed.
    VT_INT(q, iPlayMode, 0);
    q.iOdColorState = -1;
    VT_INT(q, iMessageBoxLevel, 5);
    ViewerExParam y{};
    VT_INT(y, iDummyAudioOutput, 0);
    Shown stMixed;
    ViewerCommon vMixed(&q, nullptr, &y, stMixed.stSink());
    vMixed.vShowViewerParam();
    ASSERT_EQ(stMixed.vecTexts.size(), 1u);
    EXPECT_EQ(stMixed.vecTexts[0], "Viewer start parameters\ncaUrl=rtsp://cam/x\niPlayMode=0\niDummyAudioOutput=0\n");
    // One level lower, the same parameters must show nothing at all.
    q.iMessageBoxLevel = 4;
    Shown stQuiet;
    ViewerCommon vQuiet(&q, nullptr, &y, stQuiet.stSink());
    vQuiet.vShowViewerParam();
    EXPECT_TRUE(stQuiet.vecTexts.empty());
}

// iChangeParam merges into the running settings only the fields marked as given, and a few of
// those are deliberately not taken over or not applied at once.
TEST(ViewerParam, LiveChange)
{
    ViewerParam p = viewtest::good_param(3);
    VT_INT(p, iFixedDelayTime, 100);
    VT_TEXT(p, RecordPath, "C:\\old");
    ViewerCommon v(&p, nullptr, nullptr, ViewerDebugSink{});
    ASSERT_EQ(v.iCheckViewerTiming(), 0);
    EXPECT_TRUE(v.bTakeIntelliRefresh());   // set at start
    // Taking the flag also clears it, so one request leads to one refresh.
    EXPECT_FALSE(v.bTakeIntelliRefresh());
    EXPECT_EQ(v.iChangeParam(nullptr), -1);

    ViewerParam n{};
    VT_INT(n, iFixedDelayTime, 500);
    VT_TEXT(n, RecordPath, "D:\\new");
    // The message level is fixed at start: this 0 is given properly and still the level stays 3
    // below.
    VT_INT(n, iMessageBoxLevel, 0);
    n.iProtocol = 3;                  // state 0: ignored
    n.iUrlState = -1;                 // state -1: ignored
    n.iRtpMtu = 9999;
    n.iRtpMtuState = -1;
    // Fields that are ignored do not make the change fail; in this test only the null pointer
    // returns -1.
    EXPECT_EQ(v.iChangeParam(&n), 0);
    const ViewerParam &c = v.stParam();
    EXPECT_EQ(c.iFixedDelayTime, 500);
    EXPECT_STREQ(c.caRecordPath, "D:\\new");
    EXPECT_EQ(c.iProtocol, 1);
    EXPECT_STREQ(c.caUrl, "rtsp://127.0.0.1/stream");
    // The error state is not copied either. The URL remains marked as given with its old text, and
    // iRtpMtu, never given, remains absent.
    EXPECT_EQ(c.iUrlState, 1);
    EXPECT_EQ(c.iRtpMtuState, 0);
    EXPECT_EQ(c.iMessageBoxLevel, 3);
    EXPECT_EQ(v.iDebugLevel(), 3);
    EXPECT_DOUBLE_EQ(v.dFixedDelay(), 0.1);   // derived at start, not again
    // Neither the delay nor the record path asks for a refresh, so the flag taken above stays
    // down.
    EXPECT_FALSE(v.bTakeIntelliRefresh());

    // The play-information size is taken at once and raises the refresh flag.
    ViewerParam s{};
    VT_INT(s, iVideoPlayInfoStringSize, 24);
    EXPECT_EQ(v.iChangeParam(&s), 0);
    EXPECT_EQ(v.iPlayInfoStringSize(), 24);
    EXPECT_TRUE(v.bTakeIntelliRefresh());

    // A text without its terminator is cut to its field, terminated.
    ViewerParam t{};
    // Fills the whole array and leaves no terminator, so a plain string copy would read past the
    // field.
    memset(t.caRecordPath, 'x', sizeof(t.caRecordPath));
    t.iRecordPathState = 1;
    EXPECT_EQ(v.iChangeParam(&t), 0);
    EXPECT_EQ(strlen(v.stParam().caRecordPath), sizeof(t.caRecordPath) - 1);
    EXPECT_EQ(v.stParam().iRecordPathState, 1);
}

// Changes from one thread while another reads as the video pin does (ThreadSanitizer run).
TEST(ViewerParam, LiveChangeWhilePinReads)
{
    ViewerParam p = viewtest::good_param();
    ViewerCommon v(&p, nullptr, nullptr, ViewerDebugSink{});
    std::atomic<bool> bStop{false};
    // Counts the refreshes taken, not the changes made: several changes between two reads raise
    // the same flag and count once.
    std::atomic<long> lSeen{0};
    // The pin reads once more after the stop, so it sees the last change even when the changes
    // all ran before it was first scheduled.
    std::thread stPin([&] {
        bool bLast = false;
        do {
            // Read before the settings, so when the stop is seen here the body still runs once
            // more with all changes already made.
            bLast = bStop.load();
            const int iSize = v.iPlayInfoStringSize();
            if (v.bTakeIntelliRefresh() && iSize >= 0) {
                lSeen.fetch_add(1);
            }
        } while (!bLast);
    });
    // The deadline bounds the test on a slow, instrumented run, where fewer than 20000 changes are
    // enough.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < tEnd; ++i) {
        ViewerParam n{};
        // i % 65 runs through 0 to 64, the sizes that the timing check accepts.
        VT_INT(n, iVideoPlayInfoStringSize, i % 65);
        // The delay climbs up to 19999, past the limit of 10000, and iChangeParam must still
        // return 0, because it stores the value without judging its range.
        VT_INT(n, iFixedDelayTime, i);
        ASSERT_EQ(v.iChangeParam(&n), 0);
    }
    // Set only after the last change; the join then ensures that the count is final before it is
    // read.
    bStop.store(true);
    stPin.join();
    EXPECT_GT(lSeen.load(), 0);
}
