// The browser control's param intake over a param table: mode choice, the rules at their
// bounds, the one-time exchange, the level-5 dumps (and their cut at 2048 bytes), the control
// count that owns the dispatch lock, and the registry table.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "control_param.h"
#include "control_reg.h"
#include "wrapper_sys.h"

namespace {

using Params = std::map<std::string, std::string>;

// Null means that the name is absent, which differs from a parameter given as empty text. The
// returned pointer belongs to the map, so the map must outlive its use and stay unchanged
// meanwhile.
const char *pcLookup(const char *pcName, void *pvUser)
{
    const auto *pMap = static_cast<const Params *>(pvUser);
    auto it = pMap->find(pcName);
    return it != pMap->end() ? it->second.c_str() : nullptr;
}

void vCollect(const char *pcText, void *pvUser)
{
    // Copies the text into the vector, so the sender's buffer may be reused after the call.
    static_cast<std::vector<std::string> *>(pvUser)->push_back(pcText);
}

TEST(ControlParam, ModeChoice)
{
    // The text is read as a number, not compared with "2": eleven characters with leading zeros
    // still choose the server. Twelve are too long for a number, and like absent, empty or
    // unreadable text they fall back to the viewer.
    const struct {
        const char *pcMode;   // null: absent
        int iMode;
    } kCases[] = {
        {"2", CONTROL_MODE_SERVER}, {"1", CONTROL_MODE_VIEWER}, {"3", CONTROL_MODE_VIEWER},
        {"", CONTROL_MODE_VIEWER},  {"two", CONTROL_MODE_VIEWER}, {"000000000002", CONTROL_MODE_VIEWER},
        {"00000000002", CONTROL_MODE_SERVER}, {nullptr, CONTROL_MODE_VIEWER},
    };
    for (const auto &c : kCases) {
        Params m;
        if (c.pcMode != nullptr) {
            m["iMode"] = c.pcMode;
        }
        EXPECT_EQ(iControlModeRead(pcLookup, &m), c.iMode) << (c.pcMode ? c.pcMode : "(absent)");
    }
}

TEST(ControlParam, ViewerRulesAtTheirBounds)
{
    // Each row gives one parameter alone. The limits lie between neighbouring rows: 11 characters
    // for a number, the length of "-2147483648", 64 for the source address and 7 for a colour.
    // Text that is no number counts as absent, not as too long.
    const struct {
        const char *pcName;
        std::string strText;
        int32_t lState;
    } kCases[] = {
        {"iProtocol", "-2147483648", VIEWER_PARAM_GIVEN},    // 11 characters
        {"iProtocol", "000000000001", VIEWER_PARAM_TOO_LONG}, // 12
        {"iProtocol", "", VIEWER_PARAM_ABSENT},
        {"iProtocol", "1x", VIEWER_PARAM_ABSENT},
        {"caSourceAddress", std::string(64, 'a'), VIEWER_PARAM_GIVEN},
        {"caSourceAddress", std::string(65, 'a'), VIEWER_PARAM_TOO_LONG},
        {"caSourceAddress", "", VIEWER_PARAM_ABSENT},
        {"caFdColor", "#FF00FF", VIEWER_PARAM_GIVEN},
        {"caFdColor", "#FF00FF0", VIEWER_PARAM_TOO_LONG},
        {"iIntelliMinUpdateInterval", "250", VIEWER_PARAM_GIVEN},
        {"iDummyAudioOutput", "0", VIEWER_PARAM_GIVEN},
    };
    for (const auto &c : kCases) {
        Params m{{c.pcName, c.strText}};
        ViewerParam p;
        ViewerExParam x;
        memset(&p, 0x5A, sizeof(p));   // the read zeroes both records first
        memset(&x, 0x5A, sizeof(x));
        vViewerParamRead(&p, &x, pcLookup, &m);
        const std::string strName = c.pcName;
        int32_t lState = 0;
        if (strName == "iProtocol") {
            lState = p.iProtocolState;
            // The only row that gives iProtocol holds the smallest 32-bit value. In the other rows
            // the field must be 0, so a refused text leaves no part of itself behind.
            EXPECT_EQ(p.iProtocol, c.lState == VIEWER_PARAM_GIVEN ? INT32_MIN : 0) << c.strText;
        } else if (strName == "caSourceAddress") {
            lState = p.iSourceAddressState;
            EXPECT_EQ(std::string(p.caSourceAddress), c.lState == VIEWER_PARAM_GIVEN ? c.strText : "") << c.strText;
        } else if (strName == "caFdColor") {
            lState = p.iFdColorState;
            EXPECT_EQ(std::string(p.caFdColor), c.lState == VIEWER_PARAM_GIVEN ? c.strText : "");
        } else if (strName == "iIntelliMinUpdateInterval") {
            lState = x.iIntelliMinUpdateIntervalState;
            EXPECT_EQ(x.iIntelliMinUpdateInterval, 250);
        } else {
            // The last two names are kept in the second record, x, so their checks read from
            // there.
            lState = x.iDummyAudioOutputState;
            EXPECT_EQ(x.iDummyAudioOutput, 0);
        }
        EXPECT_EQ(lState, c.lState) << c.pcName << "=" << c.strText;
        // Everything else is absent, and the level defaults to 0 given.
        EXPECT_EQ(p.iUrlState, 0);
        EXPECT_EQ(p.iMessageBoxLevel, 0);
        // The level is marked as given although no row supplies it, unlike the URL above, whose
        // state stays 0.
        EXPECT_EQ(p.iMessageBoxLevelState, VIEWER_PARAM_GIVEN);
        // With the 0x5A fill from before, a zero in the last byte shows that the clearing reaches
        // the end of the field.
        EXPECT_EQ(p.caRecordFile[sizeof(p.caRecordFile) - 1], '\0');
    }
}

// The whole exchange in each mode: the record is the one its mode reads, and a second exchange
// with other params changes nothing.
TEST(ControlParam, ExchangeRunsOnceAndFillsTheModesRecord)
{
    Params m{{"iMode", "2"}, {"caSdpSessionName", "mic"}, {"iTtl", "4"}, {"caUrl", "ignored in mode 2"}};
    ControlParams c;
    std::vector<std::string> vShown;
    // The result tells the calls apart: 1 for the exchange that reads the parameters, 0 for a
    // later one that finds it done.
    ASSERT_EQ(iControlParamExchange(&c, pcLookup, &m, vCollect, &vShown), 1);
    EXPECT_EQ(c.iMode, CONTROL_MODE_SERVER);
    EXPECT_STREQ(c.stServer.caSdpSessionName, "mic");
    EXPECT_EQ(c.stServer.iTtl, 4);
    EXPECT_EQ(c.stViewer.iUrlState, 0);
    EXPECT_TRUE(vShown.empty());   // level 0: nothing is ever shown

    const ServerParam stBefore = c.stServer;
    // Each entry would show if it were read: another mode, another name, and a level that would
    // produce a dump.
    Params m2{{"iMode", "1"}, {"caSdpSessionName", "other"}, {"iMessageBoxLevel", "5"}};
    EXPECT_EQ(iControlParamExchange(&c, pcLookup, &m2, vCollect, &vShown), 0);
    EXPECT_EQ(c.iMode, CONTROL_MODE_SERVER);
    EXPECT_EQ(memcmp(&stBefore, &c.stServer, sizeof(stBefore)), 0);
    EXPECT_TRUE(vShown.empty());
}

TEST(ControlParam, LevelFiveShowsTheDumpOnce)
{
    // "toolongvalue" has 12 characters, one too many for a number. The dump therefore prints
    // iRtpMtu as 0, and only the state tells this from a parameter that was never given.
    Params m{{"caUrl", "rtsp://cam/stream1"}, {"iProtocol", "2"}, {"iIntelliMinUpdateInterval", "300"},
             {"caFdColor", "#00FF00"}, {"iMessageBoxLevel", "5"}, {"iRtpMtu", "toolongvalue"}};
    ControlParams c;
    std::vector<std::string> vShown;
    iControlParamExchange(&c, pcLookup, &m, vCollect, &vShown);
    iControlParamExchange(&c, pcLookup, &m, vCollect, &vShown);
    ASSERT_EQ(vShown.size(), 1u);
    // The order is fixed by the dump and not by the map, which sorts its names. Absent values
    // appear as 0 or as empty text, and the last line has no line break.
    const std::string strExpect =
        "caSourceAddress=\ncaUrl=rtsp://cam/stream1\niProtocol=2\niRtpRecvBufSize=0\niFrameDeleteTime=0\n"
        "iFixedDelayTime=0\niVideoPlayThreshold=0\niAudioPlayThreshold=0\niIntelliDisplayThreshold=0\n"
        "iIntelliMinUpdateInterval=300\niPlayMode=0\niVideoDecoderThread=0\niIpv6McastHopLimit=0\niRtpMtu=0\n"
        "iIpAddressFamily=0\niNicNumber=0\ncaConfFile=\niIntelliStringSize=0\niOdLineWidth=0\niFdLineWidth=0\n"
        "iOdArrowLineWidth=0\ncaOdColor=\ncaFdColor=#00FF00\ncaTaColor=\niMessageBoxLevel=5";
    EXPECT_EQ(vShown[0], strExpect);
    EXPECT_EQ(c.stViewer.iRtpMtuState, VIEWER_PARAM_TOO_LONG);

    // Level 4 shows no trace but lets errors through.
    ControlParams c4;
    // Level 4 lies just below the dump's level, so the exchange shows nothing. The two calls below
    // then find the border between the kinds: the error passes and the trace is held back.
    Params m4{{"iMode", "2"}, {"iMessageBoxLevel", "4"}};
    std::vector<std::string> v4;
    iControlParamExchange(&c4, pcLookup, &m4, vCollect, &v4);
    EXPECT_TRUE(v4.empty());
    vControlDebug(&c4, CONTROL_DEBUG_ERROR, "e", vCollect, &v4);
    vControlDebug(&c4, CONTROL_DEBUG_TRACE, "t", vCollect, &v4);
    EXPECT_EQ(v4, std::vector<std::string>{"e"});
}

TEST(ControlParam, ServerDumpOrderAndCut)
{
    // The record is zeroed first, so the fields not set below must print as 0 or as empty text.
    ServerParam p{};
    strcpy(p.caSourceAddress4, "192.0.2.1");
    strcpy(p.caRtspServerPort, "554,8554");
    p.iTtl = 3;
    p.iMessageBoxLevel = 5;
    char ac[CONTROL_DUMP_MAX];
    iServerParamDump(&p, ac, sizeof(ac));
    EXPECT_STREQ(ac, "caSourceAddress4=192.0.2.1\ncaMulticastAddress4=\ncaSourceAddress6=\ncaMulticastAddress6=\n"
                     "caSdpSessionName=\ncaSdpUserName=\ncaSdpEmailAddress=\ncaSdpPhoneNumber=\niUnicastPortMin=0\n"
                     "iUnicastPortMax=0\niMulticastPortMin=0\niMulticastPortMax=0\niTtl=3\niSessionTimeout=0\n"
                     "caRtspServerPort=554,8554\ncaHttpServerPort=\niRtspSessionMax=0\niRtpMtu=0\n"
                     "iIpAddressFamily=0\ncaConfFile=\niMessageBoxLevel=5");

    // Near-maximal texts: the viewer dump is cut at 2047 characters, never overrun.
    ViewerParam v{};
    ViewerExParam x{};
    // Filling one byte less than the limit keeps the zero from the initialisation as the end of
    // the text.
    memset(v.caOdColor, 'c', VIEWER_OD_COLOR_LIMIT - 1);
    memset(v.caUrl, 'u', VIEWER_URL_LIMIT - 1);
    memset(v.caConfFile, 'f', VIEWER_CONF_FILE_LIMIT - 1);
    memset(v.caSourceAddress, 's', VIEWER_SOURCE_ADDRESS_LIMIT - 1);
    // The smallest 32-bit value prints with 11 characters, the longest a number can be, which
    // helps to push the dump over its limit.
    v.iProtocol = v.iRtpRecvBufSize = v.iFrameDeleteTime = v.iFixedDelayTime = v.iPlayMode = INT32_MIN;
    v.iVideoPlayThreshold = v.iAudioPlayThreshold = v.iIntelliDisplayThreshold = v.iRtpMtu = INT32_MIN;
    v.iVideoDecoderThread = v.iIpv6McastHopLimit = v.iIpAddressFamily = v.iNicNumber = INT32_MIN;
    x.iIntelliMinUpdateInterval = INT32_MIN;
    // The buffer is twice the dump's limit, so the cut must come from that limit and not from the
    // size passed in. The X filling shows where writing stopped: index 2047 holds the end of the
    // text and index 2048 is untouched.
    std::vector<char> vBig(4096, 'X');
    const int iLen = iViewerParamDump(&v, &x, vBig.data(), static_cast<int>(vBig.size()));
    EXPECT_EQ(iLen, CONTROL_DUMP_MAX - 1);
    EXPECT_EQ(vBig[CONTROL_DUMP_MAX - 1], '\0');
    EXPECT_EQ(vBig[CONTROL_DUMP_MAX], 'X');
    char acSmall[16];
    // Here the buffer is the smaller bound: 16 bytes hold 15 characters and the end mark, exactly
    // "caSourceAddress" without its equals sign.
    EXPECT_EQ(iViewerParamDump(&v, &x, acSmall, sizeof(acSmall)), 15);
    EXPECT_STREQ(acSmall, "caSourceAddress");
}

// Two controls share one dispatch lock: it exists from the first control's construction to the
// last one's destruction.
TEST(ControlParam, ControlCountOwnsTheDispatchLock)
{
    // The count is shared by the whole process, so the test needs it at 0 and brings it back
    // there. Both calls return the new count.
    ASSERT_EQ(iControlCount(), 0);
    EXPECT_EQ(iControlCountUp(), 1);
    EXPECT_EQ(iControlCountUp(), 2);
    EXPECT_EQ(iControlCountDown(), 1);
    // Taking and releasing the lock after the first control has gone fails if the lock went with
    // it.
    os_loc_disp();   // still there for the second control
    os_unl_disp();
    EXPECT_EQ(iControlCountDown(), 0);
    EXPECT_EQ(iControlCountDown(), 0);   // an extra release does not go below 0
}

TEST(ControlReg, IdentityTable)
{
    std::map<std::string, std::string> mapReg;
    std::set<std::string> setKeys;
    for (size_t i = 0; i < g_ulControlRegCount; ++i) {
        const ControlRegEntry &e = g_astControlReg[i];
        char ac[512];
        // Expansion puts the module path in place of the marker in the entry's data; a negative
        // result means that the text did not fit.
        ASSERT_GE(iControlRegExpand(e.pcData, "C:\\x\\ZuPlugin.dll", ac, sizeof(ac)), 0);
        const std::string strKey = e.pcKey;
        // A subkey comes after its parent's own entry (RegCreateKey makes parents anyway, but
        // the table reads top-down).
        const size_t ulSlash = strKey.rfind('\\');
        // "CLSID\" has six characters, so a class's own key has its last slash at index 5 and
        // needs no parent. With ProgID below it the slash is at 44, and the key before it must
        // have been seen already.
        if (ulSlash != std::string::npos && strKey.compare(0, 6, "CLSID\\") == 0 && ulSlash > 6) {
            EXPECT_TRUE(setKeys.count(strKey.substr(0, ulSlash))) << strKey;
        }
        setKeys.insert(strKey);
        // The value's name follows a bar, and a key's default value has none. This keeps
        // "InprocServer32|" apart from "InprocServer32|ThreadingModel".
        mapReg[strKey + "|" + (e.pcName ? e.pcName : "")] = ac;
    }
    const std::string c = "CLSID\\{E6593C73-D3E1-4735-81FA-C1212BE9AD81}";
    const std::string p = "CLSID\\{44ABE7BA-4D76-4319-A2D2-AFB179823092}";
    const std::map<std::string, std::string> kExpect = {
        {c + "|", "velmar Control"},
        {c + "\\ProgID|", "VELMAR.velmarCtrl.1"},
        {c + "\\InprocServer32|", "C:\\x\\ZuPlugin.dll"},
        {c + "\\InprocServer32|ThreadingModel", "Apartment"},
        {c + "\\Control|", ""},
        {c + "\\ToolboxBitmap32|", "C:\\x\\ZuPlugin.dll, 1"},
        {c + "\\MiscStatus|", "0"},
        {c + "\\MiscStatus\\1|", "131473"},
        {c + "\\TypeLib|", "{231DA0A2-25E6-4536-8DC6-D62D9B7D06DC}"},
        {c + "\\Version|", "1.0"},
        {"VELMAR.velmarCtrl.1|", "velmar Control"},
        {"VELMAR.velmarCtrl.1\\CLSID|", "{E6593C73-D3E1-4735-81FA-C1212BE9AD81}"},
        {p + "|", "velmar Property Page"},
        {p + "\\ProgID|", "VELMAR.velmarPropPage.1"},
        {p + "\\InprocServer32|", "C:\\x\\ZuPlugin.dll"},
        {p + "\\InprocServer32|ThreadingModel", "Apartment"},
        {"VELMAR.velmarPropPage.1|", "velmar Property Page"},
        {"VELMAR.velmarPropPage.1\\CLSID|", "{44ABE7BA-4D76-4319-A2D2-AFB179823092}"},
    };
    // Comparing whole maps makes an extra entry fail just as a missing or changed one does.
    EXPECT_EQ(mapReg, kExpect);
    // Ties the constant to the same number that the table holds as text under MiscStatus\1.
    EXPECT_EQ(CONTROL_MISC_STATUS, 131473);
    // Every key lies below one of the roots that unregistration removes; nothing "Insertable".
    for (const std::string &strKey : setKeys) {
        bool bCovered = false;
        for (size_t i = 0; i < g_ulControlRegRootCount; ++i) {
            // rfind from position 0 matches at the start alone, so this is a prefix test. A key
            // outside the roots would stay in the registry after unregistration.
            bCovered |= strKey.rfind(g_apcControlRegRoots[i], 0) == 0;
        }
        EXPECT_TRUE(bCovered) << strKey;
        EXPECT_EQ(strKey.find("Insertable"), std::string::npos);
    }
    char acSmall[8];
    // The expanded text has 19 characters and the buffer 8 bytes. Unlike the dumps, which are cut
    // to fit, this reports failure, as a shortened path would name another file.
    EXPECT_EQ(iControlRegExpand(CONTROL_REG_MODULE ", 1", "C:\\long\\path.dll", acSmall, sizeof(acSmall)), -1);
}

}  // namespace
