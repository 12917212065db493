// The audio server's URL grammar and codec options, its SDP per codec, family and cast, the
// param rules, and the checks of the params and of the authentication file at their bounds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

#include "audio_server.h"
#include "audio_server_stream.h"
#include "server_param.h"

namespace {

// One row of the URL table: the address and IP family given to iAudioServerUrlAnalyze and what
// must come back. The test reads stDesc and ucMulticast only when iResult is 0, so the refused
// rows leave them empty.
struct UrlCase {
    const char *pcUrl;
    int iFamily;
    int iResult;
    AudioStreamDesc stDesc;   // codec, bps, frames, rate, channels
    uint8_t ucMulticast;
};

// Each row runs through the same call, so a new grammar rule needs only a new row here.
TEST(AudioServerUrl, GrammarOptionsAndLimits)
{
    // A frame count that is too large falls back to the default (5, or 4 for aac) and is not cut
    // to the limit: ulaw:10fr gives 5, not 9. The limits fit a 1500-byte IP packet, which is why
    // the family matters. AMR at 12200 bps takes 32 bytes a frame with its table-of-contents byte,
    // so 45 frames plus 1 payload header byte, 12 of RTP, 8 of UDP and 20 of IPv4 make 1481, while
    // the 40-byte IPv6 header makes 1501. The count 4294967298 is 2^32 + 2 and would pass as 2 if
    // it wrapped.
    const UrlCase kCases[] = {
        {"rtsp://h/unicast/ulaw", 4, 0, {129, 64000, 5, 8000, 1}, 0},
        {"rtsp://h/unicast/ulaw:10fr", 4, 0, {129, 64000, 5, 8000, 1}, 0},
        {"rtsp://h/unicast/ulaw:9fr", 4, 0, {129, 64000, 9, 8000, 1}, 0},
        {"http://h/multicast/alaw:1fr_16000hz_2ch", 4, 0, {130, 64000, 1, 8000, 1}, 1},
        {"rtsp://h/unicast/amr:4750bps_200fr", 4, 0, {131, 4750, 5, 8000, 1}, 0},
        {"rtsp://h/unicast/amr:4750bps_112fr", 4, 0, {131, 4750, 112, 8000, 1}, 0},
        {"rtsp://h/unicast/amr:4750bps_112fr", 6, 0, {131, 4750, 5, 8000, 1}, 0},
        {"rtsp://h/unicast/amr:4750bps_110fr", 6, 0, {131, 4750, 110, 8000, 1}, 0},
        {"rtsp://h/unicast/amr:12200bps_45fr", 4, 0, {131, 12200, 45, 8000, 1}, 0},
        {"rtsp://h/unicast/amr:12200bps_45fr", 6, 0, {131, 12200, 5, 8000, 1}, 0},
        {"rtsp://h/unicast/amr:9999bps", 4, 0, {131, 12200, 5, 8000, 1}, 0},
        {"rtsp://h/unicast/g726-40:14fr", 4, 0, {132, 40000, 14, 8000, 1}, 0},
        {"rtsp://h/unicast/g726-40:15fr", 4, 0, {132, 40000, 5, 8000, 1}, 0},
        {"rtsp://h/unicast/g726-16:36fr_99bps", 4, 0, {135, 16000, 36, 8000, 1}, 0},
        {"rtsp://h/unicast/aac:96000bps_2ch_16000hz_3fr", 4, 0, {136, 96000, 3, 16000, 2}, 0},
        {"rtsp://h/unicast/aac:44100hz", 4, 0, {136, 64000, 4, 48000, 1}, 0},
        {"rtsp://h/unicast/aac:5fr_3ch_12345bps", 4, 0, {136, 64000, 4, 48000, 1}, 0},
        // A later option of one unit wins; another unit is ignored; huge digits do not wrap.
        {"rtsp://h/unicast/ulaw:2fr_3fr", 4, 0, {129, 64000, 3, 8000, 1}, 0},
        {"rtsp://h/unicast/ulaw:5xyz_2fr", 4, 0, {129, 64000, 2, 8000, 1}, 0},
        {"rtsp://h/unicast/ulaw:4294967298fr", 4, 0, {129, 64000, 5, 8000, 1}, 0},
        {"rtsp://h/unicast/aac:99999999999999999999bps", 4, 0, {136, 64000, 4, 48000, 1}, 0},
        {"rtsp://h/unicast/AAC", 4, -1, {}, 0},
        {"rtsp://h/broadcast/ulaw", 4, -1, {}, 0},
        {"rtsp://h/unicast/aac:1ch:2ch", 4, -1, {}, 0},
        {"rtsp://h/unicast", 4, -1, {}, 0},
        {"rtsp://h", 4, -1, {}, 0},
        {"rtsp://h/unicast/", 4, -1, {}, 0},
        {"ftp://h/unicast/ulaw", 4, -1, {}, 0},
        {"rtsp://h/unicast/ulaw", 5, -1, {}, 0},
    };
    for (const UrlCase &c : kCases) {
        AudioStreamDesc st{};
        // Starts at 9, neither cast value, so a successful call that forgets to set the flag is
        // caught.
        uint8_t ucMc = 9;
        // ASSERT ends the whole test at the first wrong result, since the values compared below
        // mean nothing after one.
        ASSERT_EQ(iAudioServerUrlAnalyze(c.pcUrl, c.iFamily, &ucMc, &st), c.iResult) << c.pcUrl;
        if (c.iResult == 0) {
            EXPECT_EQ(ucMc, c.ucMulticast) << c.pcUrl;
            // Compares the whole struct at once, so a field added to AudioStreamDesc is checked
            // too, but the failure message must be extended by hand to show it.
            EXPECT_EQ(memcmp(&st, &c.stDesc, sizeof(st)), 0)
                << c.pcUrl << ": " << st.lCodecId << " " << st.lBitRate << " " << st.lFrames << " " << st.lSampleRate
                << " " << st.lChannels;
        }
    }
}

// The base params of both the SDP test and stGoodParam. The state flags of the user and session
// names stay 0 here: the SDP must carry both names all the same, while stGoodParam sets the flags
// for the param check.
ServerParam stSdpParam(bool bPhone)
{
    ServerParam p{};
    snprintf(p.caSdpUserName, sizeof(p.caSdpUserName), "dev");
    snprintf(p.caSdpSessionName, sizeof(p.caSdpSessionName), "mic");
    snprintf(p.caSdpEmailAddress, sizeof(p.caSdpEmailAddress), "a@b.invalid");
    p.iSdpEmailAddressState = 1;
    if (bPhone) {
        snprintf(p.caSdpPhoneNumber, sizeof(p.caSdpPhoneNumber), "+1 555");
        p.iSdpPhoneNumberState = 1;
    }
    // The SDP test expects this value as the "/7" after the IPv4 group; the IPv6 group is written
    // without a TTL.
    p.iTtl = 7;
    return p;
}

// One row of the SDP table. The family is not a field of its own: a colon in pcLocal makes the row
// IPv6.
struct SdpCase {
    const char *pcName;
    const char *pcLocal;
    uint8_t ucMulticast;
    AudioStreamDesc stDesc;
    int iPort;
    const char *pcConn;     // the c= line
    const char *pcMedia;    // the media section
};

TEST(AudioServerSdp, GoldenPerCodecFamilyAndCast)
{
    // Unicast rows expect the unspecified address and port 0, multicast rows the group and the
    // real port. Payload types 0 and 8 are static and go without an rtpmap line; the other codecs
    // share the dynamic type 97. The aac config is the AudioSpecificConfig in hex: object type 2
    // in 5 bits, rate index 3 for 48 kHz in 4, 1 channel in 4 and three zero bits give 00010 0011
    // 0001 000, or 1188. Rate index 8 with 2 channels gives 1410.
    const SdpCase kCases[] = {
        {"ulaw v4 unicast", "127.0.0.1", 0, {129, 64000, 5, 8000, 1}, 0, "c=IN IP4 0.0.0.0",
         "m=audio 0 RTP/AVP 0\r\na=control:trackID=2\r\n"},
        {"alaw v4 multicast", "127.0.0.1", 1, {130, 64000, 5, 8000, 1}, 42000, "c=IN IP4 239.1.2.3/7",
         "m=audio 42000 RTP/AVP 8\r\na=control:trackID=2\r\n"},
        {"amr v6 unicast", "::1", 0, {131, 12200, 5, 8000, 1}, 0, "c=IN IP6 ::0",
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR/8000/1\r\na=control:trackID=2\r\na=fmtp:97 octet-align=1\r\n"},
        {"g726-24 v6 multicast", "::1", 1, {134, 24000, 5, 8000, 1}, 42002, "c=IN IP6 ff15::1:2",
         "m=audio 42002 RTP/AVP 97\r\na=rtpmap:97 G726-24/8000\r\na=control:trackID=2\r\n"},
        {"aac 48 kHz mono", "127.0.0.1", 0, {136, 64000, 4, 48000, 1}, 0, "c=IN IP4 0.0.0.0",
         "m=audio 0 RTP/AVP 97\r\na=control:trackID=2\r\na=rtpmap:97 mpeg4-generic/48000/1\r\na=fmtp:97 streamtype=5; "
         "profile-level-id=41; mode=AAC-hbr; config=1188; SizeLength=13; IndexLength=3; IndexDeltaLength=3;\r\n"},
        {"aac 16 kHz stereo", "127.0.0.1", 0, {136, 32000, 4, 16000, 2}, 0, "c=IN IP4 0.0.0.0",
         "m=audio 0 RTP/AVP 97\r\na=control:trackID=2\r\na=rtpmap:97 mpeg4-generic/16000/2\r\na=fmtp:97 streamtype=5; "
         "profile-level-id=40; mode=AAC-hbr; config=1410; SizeLength=13; IndexLength=3; IndexDeltaLength=3;\r\n"},
    };
    for (const SdpCase &c : kCases) {
        const bool bV6 = strchr(c.pcLocal, ':') != nullptr;
        // Only the IPv6 rows get a phone number, so the IPv4 rows also prove that the p= line is
        // left out when its state is 0.
        const ServerParam p = stSdpParam(bV6);
        // The group address is passed for unicast rows as well, and must not show up in their c=
        // line.
        AudioSdpHeader h{1234, 5678, c.ucMulticast, c.pcLocal, bV6 ? "ff15::1:2" : "239.1.2.3"};
        AudioSdpMedia m{c.stDesc, c.iPort};
        char acSdp[AUDIO_SDP_MAX];
        const int iLen = iAudioServerSdpCreate(&h, &m, acSdp, sizeof(acSdp), &p);
        // The lines are compared as one string, so their order and the CRLF endings are checked
        // along with the text.
        const std::string strExpect = std::string("v=0\r\no=dev 1234 5678 IN ") + (bV6 ? "IP6 ::1" : "IP4 127.0.0.1") +
                                      "\r\ns=mic\r\ne=a@b.invalid\r\n" + (bV6 ? "p=+1 555\r\n" : "") + c.pcConn +
                                      "\r\nt=0 0\r\na=control:*\r\na=range:npt=0-\r\n" + c.pcMedia;
        EXPECT_EQ(std::string(acSdp), strExpect) << c.pcName;
        // The returned length leaves out the terminating zero. The next call relies on this:
        // passing iLen as the size leaves room for the text but not for the zero.
        EXPECT_EQ(iLen, static_cast<int>(strExpect.size())) << c.pcName;
        // No room for the terminator: refused, never cut.
        EXPECT_EQ(iAudioServerSdpCreate(&h, &m, acSdp, iLen, &p), -1) << c.pcName;
    }
}

// Both rules return 1 for a value taken, 0 for one that is absent or not usable, and -1 for text
// that is too long. vServerParamRead keeps such results in the State fields.
TEST(AudioServerParam, IntegerAndTextRules)
{
    int32_t l = 7;
    EXPECT_EQ(lParamIntRule("-1234567890", &l), 1);   // 11 characters
    EXPECT_EQ(l, -1234567890);
    // Twelve characters are refused for length alone. The value must also be cleared, which shows
    // because l still held -1234567890 from the call before.
    EXPECT_EQ(lParamIntRule("123456789012", &l), -1);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(lParamIntRule("", &l), 0);
    EXPECT_EQ(lParamIntRule(nullptr, &l), 0);
    EXPECT_EQ(lParamIntRule("12ab", &l), 0);
    // Ten characters pass the length rule, so this counts as an unusable number (0), not as text
    // too long (-1).
    EXPECT_EQ(lParamIntRule("9999999999", &l), 0);   // beyond 32 bits
    char acField[2 * SERVER_ADDRESS_LIMIT] = {};
    EXPECT_EQ(lParamTextRule(std::string(64, 'a').c_str(), acField, SERVER_ADDRESS_LIMIT), 1);
    EXPECT_EQ(strlen(acField), 64u);
    // A fresh, empty field, so that the check after the refused call shows nothing was copied, not
    // even the first 64 characters.
    char acLong[2 * SERVER_ADDRESS_LIMIT] = {};
    EXPECT_EQ(lParamTextRule(std::string(65, 'a').c_str(), acLong, SERVER_ADDRESS_LIMIT), -1);
    EXPECT_EQ(acLong[0], '\0');
    // The read: every param by name, the level defaulted.
    std::map<std::string, std::string> mapParams{{"caSdpUserName", "dev"}, {"iTtl", "9"}, {"iRtpMtu", "x"}};
    ServerParam p;
    // The callback has to be a lambda without captures to serve as a plain function pointer, so
    // the map travels through the void pointer. It returns null for a name the map lacks, as for
    // the level, which must still end up as 0 with state 1.
    vServerParamRead(&p, [](const char *pcName, void *pv) -> const char * {
        auto *pm = static_cast<std::map<std::string, std::string> *>(pv);
        auto it = pm->find(pcName);
        return it != pm->end() ? it->second.c_str() : nullptr;
    }, &mapParams);
    EXPECT_STREQ(p.caSdpUserName, "dev");
    EXPECT_EQ(p.iTtl, 9);
    EXPECT_EQ(p.iTtlState, 1);
    EXPECT_EQ(p.iRtpMtuState, 0);
    EXPECT_EQ(p.iMessageBoxLevel, 0);
    EXPECT_EQ(p.iMessageBoxLevelState, 1);
}

// A param set that passes the check, which the table below spoils one rule at a time. It already
// sits on some edges: 256 sessions is the most allowed, and the empty entry in "8554,,8555" must
// be tolerated. The address family is left unset.
ServerParam stGoodParam()
{
    ServerParam p = stSdpParam(false);
    p.iSdpUserNameState = p.iSdpSessionNameState = 1;
    snprintf(p.caMulticastAddress4, sizeof(p.caMulticastAddress4), "239.1.2.3");
    snprintf(p.caMulticastAddress6, sizeof(p.caMulticastAddress6), "ff15::1");
    p.iMulticastAddress4State = p.iMulticastAddress6State = 1;
    p.iUnicastPortMin = 41000, p.iUnicastPortMax = 41100, p.iUnicastPortMinState = p.iUnicastPortMaxState = 1;
    p.iMulticastPortMin = 42000, p.iMulticastPortMax = 42100, p.iMulticastPortMinState = p.iMulticastPortMaxState = 1;
    p.iTtlState = 1;
    snprintf(p.caRtspServerPort, sizeof(p.caRtspServerPort), "8554,,8555");
    snprintf(p.caHttpServerPort, sizeof(p.caHttpServerPort), "8080");
    p.iRtspServerPortState = p.iHttpServerPortState = 1;
    p.iRtspSessionMax = 256, p.iRtspSessionMaxState = 1;
    return p;
}

TEST(AudioServerCheck, ParamsAtTheirBounds)
{
    const ServerParam stGood = stGoodParam();
    // Without this, the rows that expect -1 could pass because of a fault in the base set and not
    // because of their own edit.
    ASSERT_EQ(iAudioServerChkParam(&stGood), 0);
    struct Case {
        const char *pcName;
        void (*pfEdit)(ServerParam &);
        int iResult;
    };
    // For the timeout and the MTU, 0 is accepted although it lies below the smallest other value,
    // 2 and 1500. A state of -1, the mark of text too long, is refused even for params that may be
    // left out.
    const Case kCases[] = {
        {"timeout 1", [](ServerParam &p) { p.iSessionTimeout = 1, p.iSessionTimeoutState = 1; }, -1},
        {"timeout 3601", [](ServerParam &p) { p.iSessionTimeout = 3601, p.iSessionTimeoutState = 1; }, -1},
        {"timeout 0", [](ServerParam &p) { p.iSessionTimeout = 0, p.iSessionTimeoutState = 1; }, 0},
        {"timeout 2", [](ServerParam &p) { p.iSessionTimeout = 2, p.iSessionTimeoutState = 1; }, 0},
        {"timeout too long", [](ServerParam &p) { p.iSessionTimeoutState = -1; }, -1},
        {"mtu 1499", [](ServerParam &p) { p.iRtpMtu = 1499, p.iRtpMtuState = 1; }, -1},
        {"mtu 1500", [](ServerParam &p) { p.iRtpMtu = 1500, p.iRtpMtuState = 1; }, 0},
        {"mtu 0", [](ServerParam &p) { p.iRtpMtu = 0, p.iRtpMtuState = 1; }, 0},
        {"mtu 8193", [](ServerParam &p) { p.iRtpMtu = 8193, p.iRtpMtuState = 1; }, -1},
        {"sessions 257", [](ServerParam &p) { p.iRtspSessionMax = 257; }, -1},
        {"sessions 0", [](ServerParam &p) { p.iRtspSessionMax = 0; }, 0},
        {"ttl 0", [](ServerParam &p) { p.iTtl = 0; }, -1},
        {"ttl 256", [](ServerParam &p) { p.iTtl = 256; }, -1},
        {"min = max", [](ServerParam &p) { p.iUnicastPortMax = p.iUnicastPortMin; }, -1},
        {"port 65536", [](ServerParam &p) { snprintf(p.caRtspServerPort, 16, "8554,65536"); }, -1},
        {"no http port", [](ServerParam &p) { p.iHttpServerPortState = 0; }, -1},
        {"no e-mail nor phone", [](ServerParam &p) { p.iSdpEmailAddressState = 0; }, -1},
        {"family 5", [](ServerParam &p) { p.iIpAddressFamily = 5, p.iIpAddressFamilyState = 1; }, -1},
        {"family 4 without source", [](ServerParam &p) { p.iIpAddressFamily = 4, p.iIpAddressFamilyState = 1; }, -1},
        {"family 6 needs no IPv4 group",
         [](ServerParam &p) {
             // Drops the IPv4 group on purpose and adds the IPv6 source, because a chosen family
             // must have a source address, as the row before shows for family 4.
             p.iIpAddressFamily = 6, p.iIpAddressFamilyState = 1, p.iMulticastAddress4State = 0;
             snprintf(p.caSourceAddress6, 8, "::1"), p.iSourceAddress6State = 1;
         },
         0},
        {"nic 256", [](ServerParam &p) { p.iNicNumber = 256, p.iNicNumberState = 1; }, -1},
        {"conf file too long", [](ServerParam &p) { p.iConfFileState = -1; }, -1},
    };
    for (const Case &c : kCases) {
        // A new copy for each row, so no edit carries over into the next.
        ServerParam p = stGoodParam();
        c.pfEdit(p);
        EXPECT_EQ(iAudioServerChkParam(&p), c.iResult) << c.pcName;
    }
}

TEST(AudioServerCheck, AuthenticationFileKeys)
{
    struct Case {
        std::string strText;
        int iResult;
    };
    const std::string strRealm63(63, 'r'), strRealm64(64, 'r');
    // Mode 0 needs no other key, mode 1 needs a user and a password, and mode 2 a realm as well.
    // The realm may have 63 characters but not 64, and a password of 33 is refused.
    const Case kCases[] = {
        {"RTSP_AUTH_MODE=0\n", 0},
        {"RTSP_AUTH_ID=u\nRTSP_AUTH_PW=p\n", -1},                              // no mode
        {"RTSP_AUTH_MODE=4\nRTSP_AUTH_ID=u\nRTSP_AUTH_PW=p\n", -1},
        {"RTSP_AUTH_MODE=1\nRTSP_AUTH_ID=u\nRTSP_AUTH_PW=p\n", 0},
        {"RTSP_AUTH_MODE=1\nRTSP_AUTH_ID=u\n", -1},                             // an empty password
        {"RTSP_AUTH_MODE=1\nRTSP_AUTH_PW=p\n", -1},                             // an empty user
        {"RTSP_AUTH_MODE=2\nRTSP_AUTH_ID=u\nRTSP_AUTH_PW=p\n", -1},             // no realm
        {("RTSP_AUTH_MODE=2\nRTSP_AUTH_ID=u\nRTSP_AUTH_PW=p\nDIGEST_OPT_REALM=" + strRealm63 + "\n"), 0},
        {("RTSP_AUTH_MODE=3\nRTSP_AUTH_ID=u\nRTSP_AUTH_PW=p\nDIGEST_OPT_REALM=" + strRealm64 + "\n"), -1},
        {("RTSP_AUTH_MODE=1\nRTSP_AUTH_ID=u\nRTSP_AUTH_PW=" + std::string(33, 'p') + "\n"), -1},
    };
    char acPath[] = "/tmp/audio_conf_XXXXXX";
    const int iFd = mkstemp(acPath);
    ASSERT_GE(iFd, 0);
    // mkstemp is used only to reserve a unique name; each row opens the path again by name.
    close(iFd);
    for (const Case &c : kCases) {
        // Mode "w" empties the file first, so keys of the row before cannot satisfy this one.
        FILE *pf = fopen(acPath, "w");
        ASSERT_NE(pf, nullptr);
        fputs(c.strText.c_str(), pf);
        // Closing flushes the text to disk, which must happen before the table is built from the
        // path.
        fclose(pf);
        conf_hash_tbl *pstConf = jt_pvCommonCreateHash(acPath, AUDIO_SERVER_CONF_BUCKETS);
        ASSERT_NE(pstConf, nullptr);
        EXPECT_EQ(iAudioServerChkConf(pstConf), c.iResult) << c.strText;
        jt_vCommonDestroyHash(pstConf);
    }
    unlink(acPath);
}

}  // namespace
