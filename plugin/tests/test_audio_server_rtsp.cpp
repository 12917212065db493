// The audio server in this process against RTSP clients on loopback: the safe default without
// an authentication file, the three login modes with libcurl, the IPv6 zone of multicast, the
// DESCRIBE count limit, a used-up unicast range, multicast sharing, the PLAY reply's RTP-Info
// time, a stop with sessions running, and long mixed cycles that must leave descriptors and
// threads where they were.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audio_server_rig.h"
#include "jt_server_table.h"
#include "net_common.h"
#include "stream_rtsp_client.h"

using audiorig::Rig;
using stream_test::Reply;
using stream_test::RtspClient;

namespace {

// This is the start of a whole header line, name included, because the RTSP client takes extra
// headers as ready text. libcurl wants the value alone, so curl_play writes its own transport
// string.
constexpr char kUdp[] = "Transport: RTP/AVP;unicast;client_port=";

std::string udp_transport(RtspClient &c)
{
    // The client holds two neighbouring ports and reports the lower one, so the second is derived:
    // 40000 gives "client_port=40000-40001". The line end belongs to the text, as the caller
    // passes it on unchanged.
    const int iPort = c.udp_pair();
    return std::string(kUdp) + std::to_string(iPort) + "-" + std::to_string(iPort + 1) + "\r\n";
}

// DESCRIBE, SETUP over UDP and PLAY on one connection; the PLAY status (or the first failure).
int play_udp(RtspClient &c, const std::string &strUrl)
{
    // A status other than 200 ends the sequence and is returned as it came, so a 404 from DESCRIBE
    // can't be told from a later one. After a 200 the session is left running, and ending it is up
    // to the caller.
    Reply r = c.call("DESCRIBE", strUrl);
    if (r.iStatus != 200) {
        return r.iStatus;
    }
    // SETUP names the track below the presentation URL, while PLAY below goes to the presentation
    // itself.
    r = c.call("SETUP", strUrl + "/trackID=2", udp_transport(c));
    if (r.iStatus != 200) {
        return r.iStatus;
    }
    return c.call("PLAY", strUrl).iStatus;
}

std::string write_conf(const std::string &strText)
{
    // mkstemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal. The caller gets the name as a string and has to unlink the
    // file.
    char acPath[] = "/tmp/audio_auth_XXXXXX";
    const int iFd = mkstemp(acPath);
    EXPECT_GE(iFd, 0);
    EXPECT_EQ(write(iFd, strText.data(), strText.size()), static_cast<ssize_t>(strText.size()));
    close(iFd);
    return acPath;
}

TEST(AudioServerDefault, LoopbackOnlyNoMulticastAndSaysSo)
{
    // No caConfFile is set, and this alone selects the default being tested. start() gives 1 for a
    // running server; the next test shows 0 for a refused start.
    Rig rig;
    ASSERT_EQ(rig.start(), 1);
    RtspClient c(rig.iRtspPort);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(play_udp(c, rig.url("unicast/ulaw")), 200);
    EXPECT_GT(c.udp_wait(3000), 0) << "no RTP from the tone";
    // A second connection asks for multicast while the first still plays. The refusal comes at
    // DESCRIBE already, so no SETUP is needed to see it.
    RtspClient m(rig.iRtspPort);
    EXPECT_EQ(m.call("DESCRIBE", rig.url("multicast/ulaw")).iStatus, 404);
    EXPECT_NE(rig.stDebug.text().find("127.0.0.1"), std::string::npos) << rig.stDebug.text();
    EXPECT_NE(rig.stDebug.text().find("camera's client cannot reach it"), std::string::npos) << rig.stDebug.text();
}

TEST(AudioServerStart, ConfFileNamingNoFileOpensNoPort)
{
    Rig rig;
    // A file that is named but can't be opened is not treated like no file at all: the server must
    // refuse to start instead of falling back to the loopback default. The failed connect below
    // proves that no listener was left behind.
    rig.mapParams["caConfFile"] = "/nonexistent/audio.conf";
    EXPECT_EQ(rig.start(), 0);
    RtspClient c(rig.iRtspPort);
    EXPECT_FALSE(c.connected());
}

// An IPv6 source with a zone names the interface of IPv6 multicast sessions, as the camera's
// server does. The source is a link-local address on a veth of a network namespace that a
// forked child makes for itself (needs root, as CI has); the child's exit status tells.
int zone_in_namespace()
{
    // Gives 0 when the command succeeds. Its output is dropped so that it doesn't mix with the
    // test's own.
    auto run = [](const char *pcCmd) { return std::system((std::string(pcCmd) + " >/dev/null 2>&1").c_str()); };
    // From here on the process sees a new network stack, which is why this runs in a forked child.
    // The results tell the steps apart: 10 for no namespace, 11 for the interfaces, 12 for a
    // server that didn't start, 13 for the wrong interface name.
    if (unshare(CLONE_NEWNET) != 0) {
        return 10;
    }
    // A new namespace starts with even its loopback down. Both ends of the veth must be up before
    // the link carries anything, and nodad skips duplicate address detection, during which the
    // address could not be bound yet.
    if (run("ip link set lo up") != 0 || run("ip link add qczone0 type veth peer name qczone1") != 0 ||
        run("ip link set qczone0 up") != 0 || run("ip link set qczone1 up") != 0 ||
        run("ip -6 addr add fe80::5:1/64 dev qczone0 nodad") != 0) {
        return 11;
    }
    // The name is a global that the child inherits through the fork, so it is emptied first.
    // Otherwise an old value could pass the check at the end.
    ipv6_mcast_interface[0] = '\0';
    Rig rig;
    rig.mapParams["iIpAddressFamily"] = "6";
    rig.mapParams["caSourceAddress6"] = "fe80::5:1%qczone0";
    rig.mapParams["caMulticastAddress6"] = "ff12::9:8";
    if (rig.start() != 1) {
        return 12;
    }
    // The part after the percent sign of the source address must arrive here without the address:
    // "fe80::5:1%qczone0" gives "qczone0".
    return std::string(ipv6_mcast_interface) == "qczone0" ? 0 : 13;
}

TEST(AudioServerStart, SourceZoneNamesTheIpv6MulticastInterface)
{
    // Empties the stdio buffers before the fork. The child would otherwise inherit pending text,
    // and it could be written twice.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // _exit leaves the child at once, without the exit handlers and static destructors that
        // belong to the parent, and keeps it from returning into the test runner.
        _exit(zone_in_namespace());
    }
    ASSERT_GT(pid, 0);
    int iStatus = 0;
    pid_t r = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs, so any other result ends the wait,
    // an error included. The exit status is stored by the same call.
    const bool bEnded = audiorig::wait_until([&] { return (r = waitpid(pid, &iStatus, WNOHANG)) != 0; }, 30000);
    if (!bEnded) {
        // A hung child is killed and then reaped, so no zombie stays. Its status then says "ended
        // by a signal", which fails the WIFEXITED check below instead of blocking the run.
        kill(pid, SIGKILL);
        waitpid(pid, &iStatus, 0);
    }
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 0);
}

TEST(AudioServerLimits, SessionMaxCountsConnectionsNotDescribes)
{
    {
        // The inner scope ends this rig before the second one starts, so the two limits are tested
        // on separate servers.
        Rig rig;
        // Zero is a real limit here and does not mean "unlimited": even the first DESCRIBE gets
        // 404.
        rig.mapParams["iRtspSessionMax"] = "0";
        ASSERT_EQ(rig.start(), 1);
        RtspClient c(rig.iRtspPort);
        EXPECT_EQ(c.call("DESCRIBE", rig.url("unicast/ulaw")).iStatus, 404);
        EXPECT_EQ(c.call("DESCRIBE", rig.url("unicast/ulaw")).iStatus, 404);
    }
    Rig rig;
    rig.mapParams["iRtspSessionMax"] = "2";
    ASSERT_EQ(rig.start(), 1);
    // Held by pointer so that this one connection can be closed in the middle of the test while b
    // and c stay open.
    auto a = std::make_unique<RtspClient>(rig.iRtspPort);
    RtspClient b(rig.iRtspPort), c(rig.iRtspPort);
    for (int i = 0; i < 5; ++i) {
        // A connection takes its place with the first DESCRIBE that succeeds, and repeats take no
        // more. With a limit of 2, five requests on a and one on b fill both places, so c is
        // refused although it has been connected all along.
        ASSERT_EQ(a->call("DESCRIBE", rig.url("unicast/alaw")).iStatus, 200) << "repeat " << i;
    }
    EXPECT_EQ(b.call("DESCRIBE", rig.url("unicast/ulaw")).iStatus, 200);
    EXPECT_EQ(c.call("DESCRIBE", rig.url("unicast/ulaw")).iStatus, 404);
    EXPECT_EQ(c.call("DESCRIBE", rig.url("unicast/ulaw")).iStatus, 404);
    // Still 2 after both refusals, so a refused DESCRIBE takes no place either.
    EXPECT_EQ(iAudioServerSessionCount(), 2);
    a.reset();   // its end gives its place back
    Reply r;
    // The request itself is the probe: r is assigned in the condition and keeps the last reply for
    // the check below. Up to 100 tries with 20 ms between them allow about two seconds, on the
    // same connection that was refused before.
    for (int i = 0; i < 100 && (r = c.call("DESCRIBE", rig.url("unicast/ulaw"))).iStatus != 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));   // polls the connection's end
    }
    EXPECT_EQ(r.iStatus, 200);
}

TEST(AudioServerLimits, UsedUpUnicastRangeGives503ThenRecovers)
{
    // Three ports: the first session's RTP pair and its mailbox fill them.
    Rig rig(3);
    ASSERT_EQ(rig.start(), 1);
    RtspClient a(rig.iRtspPort), b(rig.iRtspPort);
    ASSERT_EQ(play_udp(a, rig.url("unicast/ulaw")), 200);
    // DESCRIBE still succeeds with the range used up, because ports are taken at SETUP.
    ASSERT_EQ(b.call("DESCRIBE", rig.url("unicast/ulaw")).iStatus, 200);
    EXPECT_EQ(b.call("SETUP", rig.url("unicast/ulaw") + "/trackID=2", udp_transport(b)).iStatus, 503);
    // The TEARDOWN must have returned the ports by the time its reply arrives, since the next
    // SETUP follows without a wait. It goes over b's connection, which the 503 has left usable.
    EXPECT_EQ(a.call("TEARDOWN", rig.url("unicast/ulaw")).iStatus, 200);
    EXPECT_EQ(b.call("SETUP", rig.url("unicast/ulaw") + "/trackID=2", udp_transport(b)).iStatus, 200);
    EXPECT_EQ(b.call("PLAY", rig.url("unicast/ulaw")).iStatus, 200);
    // Received RTP shows that the returned ports carry a stream again, beyond the status codes.
    EXPECT_GT(b.udp_wait(3000), 0);
}

TEST(AudioServerMulticast, ReadersShareOneSessionAndTheFirstTeardownKeepsIt)
{
    Rig rig;
    // Multicast needs a configuration file: without one, the default test above gets 404 for such
    // a URL. Mode 0 then lets both readers in without a login.
    rig.mapParams["caConfFile"] = write_conf("RTSP_AUTH_MODE=0\n");
    ASSERT_EQ(rig.start(), 1);
    RtspClient a(rig.iRtspPort), b(rig.iRtspPort);
    const std::string strUrl = rig.url("multicast/g726-32");
    Reply ra = a.call("DESCRIBE", strUrl), rb = b.call("DESCRIBE", strUrl);
    ASSERT_EQ(ra.iStatus, 200);
    ASSERT_EQ(rb.iStatus, 200);
    // Compares the SDP up to its session name, which is where the origin line stands. If "s=" were
    // missing, substr would take the whole body and the comparison would still hold for equal
    // texts.
    EXPECT_EQ(ra.strBody.substr(0, ra.strBody.find("s=")), rb.strBody.substr(0, rb.strBody.find("s=")))
        << "one o= id and version for one multicast URL";
    // In an SDP connection line the number after the slash is the TTL, so this checks the group
    // address and a TTL of 1 together.
    EXPECT_NE(ra.strBody.find("c=IN IP4 239.9.8.7/1"), std::string::npos) << ra.strBody;
    for (RtspClient *p : {&a, &b}) {
        // The request names no ports, because in multicast both readers have to use those of the
        // shared stream.
        ASSERT_EQ(p->call("SETUP", strUrl + "/trackID=2", "Transport: RTP/AVP;multicast\r\n").iStatus, 200);
        ASSERT_EQ(p->call("PLAY", strUrl).iStatus, 200);
    }
    // Two readers are playing, yet there is one session and one sending thread. Unicast differs:
    // eight clients in the stop test below need eight threads.
    EXPECT_EQ(jt_iServerSessionInUseCount(), 1);
    EXPECT_EQ(iAudioServerSendThreads(), 1);
    EXPECT_EQ(a.call("TEARDOWN", strUrl).iStatus, 200);
    EXPECT_EQ(iAudioServerSendThreads(), 1) << "the second reader keeps the stream";
    EXPECT_EQ(b.call("TEARDOWN", strUrl).iStatus, 200);
    // Read right after the reply, without polling, so the last TEARDOWN has to take the sender out
    // of the count before it answers.
    EXPECT_EQ(iAudioServerSendThreads(), 0);
    unlink(rig.mapParams["caConfFile"].c_str());
}

// The PLAY reply's RTP-Info rtptime is where the stream's timestamps start (a client in
// timestamp mode anchors its time line on it): the first packet carries it, AAC's one block of
// encoder look-ahead later.
TEST(AudioServerPlay, RtpInfoTimeIsTheFirstPacketsTimestamp)
{
    Rig rig;
    ASSERT_EQ(rig.start(), 1);
    // ulLater is the expected distance from rtptime to the first packet, in timestamp units. With
    // an rtptime of 5000, ulaw must start at 5000 and aac at 6024.
    const struct {
        const char *pcCodec;
        uint32_t ulLater;
    } aCases[] = {{"ulaw", 0}, {"g726-32", 0}, {"aac", 1024}};
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.pcCodec);
        RtspClient cl(rig.iRtspPort);
        const std::string strUrl = rig.url(std::string("unicast/") + c.pcCodec);
        ASSERT_EQ(cl.call("DESCRIBE", strUrl).iStatus, 200);
        ASSERT_EQ(cl.call("SETUP", strUrl + "/trackID=2", udp_transport(cl)).iStatus, 200);
        const Reply r = cl.call("PLAY", strUrl);
        ASSERT_EQ(r.iStatus, 200);
        const std::string strInfo = r.header("RTP-Info");
        const size_t ulAt = strInfo.find("rtptime=");
        // Has to stop the test here: adding 8 to npos would wrap round to 7 and read a number from
        // the wrong place.
        ASSERT_NE(ulAt, std::string::npos) << strInfo;
        // Skips the eight characters of "rtptime=". stoul stops at the first character that is no
        // digit, so further fields behind the number do no harm.
        const auto ulRtpTime = static_cast<uint32_t>(std::stoul(strInfo.substr(ulAt + 8)));
        pollfd stFd{cl.udp_rtp_socket(), POLLIN, 0};
        // The wait is bounded at five seconds, so a silent stream fails the test instead of
        // blocking it in recv.
        ASSERT_EQ(poll(&stFd, 1, 5000), 1);
        uint8_t auc[2048];
        // Twelve bytes are the fixed RTP header; a shorter datagram would leave the timestamp
        // bytes below unset.
        ASSERT_GE(recv(stFd.fd, auc, sizeof auc, 0), 12);
        // The timestamp is in bytes 4 to 7, highest byte first: 00 01 02 03 gives 66051. The first
        // byte is widened to unsigned before the shift, because as an int a value of 128 or more
        // would reach the sign bit.
        const uint32_t ulTs = static_cast<uint32_t>(auc[4]) << 24 | auc[5] << 16 | auc[6] << 8 | auc[7];
        // The unsigned subtraction stays right when the timestamp wraps: 0x00000200 minus
        // 0xFFFFFE00 is 1024.
        EXPECT_EQ(ulTs - ulRtpTime, c.ulLater);
        EXPECT_EQ(cl.call("TEARDOWN", strUrl).iStatus, 200);
    }
}

TEST(AudioServerStop, EightSessionsEndWithinOneSecond)
{
    Rig rig;
    ASSERT_EQ(rig.start(), 1);
    // The clients must outlive the stop, as a closed connection would end its session early and
    // leave the server less to do. None of them sends a TEARDOWN.
    std::vector<std::unique_ptr<RtspClient>> vClients;
    static const char *const kCodecs[] = {"ulaw", "alaw", "amr", "g726-16", "g726-24", "g726-32", "g726-40", "aac"};
    for (const char *pc : kCodecs) {
        vClients.push_back(std::make_unique<RtspClient>(rig.iRtspPort));
        ASSERT_EQ(play_udp(*vClients.back(), rig.url(std::string("unicast/") + pc)), 200) << pc;
    }
    EXPECT_EQ(iAudioServerSendThreads(), 8);
    const auto t0 = std::chrono::steady_clock::now();
    rig.stop();
    const double dMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // One second is for all eight together, about 125 ms each if they end one after another, so a
    // long wait per session would show.
    EXPECT_LT(dMs, 1000.0);
    // The three counts are read without polling, so stop() may return only when threads, sessions
    // and connections are really gone.
    EXPECT_EQ(iAudioServerSendThreads(), 0);
    EXPECT_EQ(jt_iServerSessionInUseCount(), 0);
    EXPECT_EQ(iAudioServerSessionCount(), 0);
}

TEST(AudioServerSoak, MixedCyclesLeaveDescriptorsAndThreadsAtBaseline)
{
    Rig rig;
    rig.mapParams["iRtspSessionMax"] = "4";
    ASSERT_EQ(rig.start(), 1);
    {
        RtspClient warm(rig.iRtspPort);   // first-use allocations (resolver, engine) out of the count
        ASSERT_EQ(play_udp(warm, rig.url("unicast/ulaw")), 200);
    }
    // A sender of the warm-up still running would be counted in the baseline and could hide one
    // leaked thread later.
    ASSERT_TRUE(audiorig::wait_until([] { return iAudioServerSendThreads() == 0; }, 5000));
    // Server and clients share this process, so these counts cover both sides, and a descriptor
    // left open by either would show.
    const int iFds = audiorig::count_dir("/proc/self/fd");
    const int iThreads = audiorig::count_dir("/proc/self/task");
    // Five URLs against four endings repeat after 20 rounds, so 500 rounds run each pair 25 times.
    // Round 7, for example, is aac with repeated DESCRIBEs. The multicast URL is refused, as this
    // rig has no configuration file.
    static const char *const kUrls[] = {"unicast/ulaw", "unicast/amr:2fr", "unicast/aac:16000hz", "unicast/nothing",
                                        "multicast/alaw"};
    for (int i = 0; i < 500; ++i) {
        RtspClient c(rig.iRtspPort);
        ASSERT_TRUE(c.connected());
        const std::string strUrl = rig.url(kUrls[i % 5]);
        switch (i % 4) {
        case 0:   // the whole session, torn down
            // The statuses steer the cycle and are not asserted, because some URLs are meant to be
            // refused.
            if (play_udp(c, strUrl) == 200) {
                c.call("TEARDOWN", strUrl);
            }
            break;
        case 1:   // playing, then the connection just goes
            play_udp(c, strUrl);
            break;
        case 2:   // set up, never played
            if (c.call("DESCRIBE", strUrl).iStatus == 200) {
                // Interleaved transport sends RTP over the RTSP connection itself, so this path
                // uses no UDP ports of the client.
                c.call("SETUP", strUrl + "/trackID=2", "Transport: RTP/AVP/TCP;interleaved=0-1\r\n");
            }
            break;
        default:   // repeated DESCRIBEs
            c.call("DESCRIBE", strUrl);
            c.call("DESCRIBE", strUrl);
            break;
        }
    }
    // The last connections close without a TEARDOWN, and the server notices this in its own time,
    // hence the wait.
    EXPECT_TRUE(audiorig::wait_until([] { return iAudioServerSendThreads() == 0 && iAudioServerSessionCount() == 0; },
                                     5000));
    // At or below the counts before: sessions of the warm-up may still have been closing then.
    EXPECT_TRUE(audiorig::wait_until([&] { return audiorig::count_dir("/proc/self/task") <= iThreads; }, 5000));
    EXPECT_TRUE(audiorig::wait_until([&] { return audiorig::count_dir("/proc/self/fd") <= iFds; }, 5000))
        << audiorig::count_dir("/proc/self/fd") << " descriptors, " << iFds << " before";
    EXPECT_EQ(jt_iServerSessionInUseCount(), 0);
}

// ---- authentication with libcurl ----------------------------------------------------------

size_t discard(char *, size_t s, size_t n, void *) { return s * n; }

// DESCRIBE, SETUP (UDP to our own port pair), PLAY and TEARDOWN through libcurl. The DESCRIBE
// status, and whether RTP arrived.
struct CurlResult {
    // Stays 0 when libcurl gets no reply at all, which matches neither 200 nor 401 in the tests.
    long lDescribe = 0;
    bool bRtp = false;
};

CurlResult curl_play(const std::string &strUrl, const std::string &strUserPw, long lAuth, int iRtspPort)
{
    CurlResult res;
    // One handle makes all the requests, so libcurl keeps the connection, the session id, the
    // sequence number and the login from one to the next.
    CURL *pc = curl_easy_init();
    RtspClient ports(iRtspPort);   // only for its UDP pair
    const int iRtp = ports.udp_pair();
    curl_easy_setopt(pc, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(pc, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(pc, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(pc, CURLOPT_USERPWD, strUserPw.c_str());
    // With digest, libcurl takes the first 401 as the challenge and repeats the request within the
    // same perform. The status read below is therefore the one after the login attempt.
    curl_easy_setopt(pc, CURLOPT_HTTPAUTH, lAuth);
    // CURLOPT_URL says where to connect, while this is the URI in the request itself. It must
    // change to the track for SETUP and back again for PLAY.
    curl_easy_setopt(pc, CURLOPT_RTSP_STREAM_URI, strUrl.c_str());
    curl_easy_setopt(pc, CURLOPT_RTSP_REQUEST, static_cast<long>(CURL_RTSPREQ_DESCRIBE));
    if (curl_easy_perform(pc) == CURLE_OK) {
        curl_easy_getinfo(pc, CURLINFO_RESPONSE_CODE, &res.lDescribe);
    }
    if (res.lDescribe == 200) {
        const std::string strTrack = strUrl + "/trackID=2";
        const std::string strTransport =
            "RTP/AVP;unicast;client_port=" + std::to_string(iRtp) + "-" + std::to_string(iRtp + 1);
        curl_easy_setopt(pc, CURLOPT_RTSP_STREAM_URI, strTrack.c_str());
        curl_easy_setopt(pc, CURLOPT_RTSP_TRANSPORT, strTransport.c_str());
        curl_easy_setopt(pc, CURLOPT_RTSP_REQUEST, static_cast<long>(CURL_RTSPREQ_SETUP));
        long lSetup = 0, lPlay = 0;
        if (curl_easy_perform(pc) == CURLE_OK) {
            curl_easy_getinfo(pc, CURLINFO_RESPONSE_CODE, &lSetup);
        }
        curl_easy_setopt(pc, CURLOPT_RTSP_STREAM_URI, strUrl.c_str());
        curl_easy_setopt(pc, CURLOPT_RTSP_REQUEST, static_cast<long>(CURL_RTSPREQ_PLAY));
        // PLAY is sent after a successful SETUP only; otherwise lPlay stays 0 and bRtp false.
        if (lSetup == 200 && curl_easy_perform(pc) == CURLE_OK) {
            curl_easy_getinfo(pc, CURLINFO_RESPONSE_CODE, &lPlay);
        }
        // The wait comes before the TEARDOWN, which would end the stream.
        res.bRtp = lPlay == 200 && ports.udp_wait(3000) > 0;
        curl_easy_setopt(pc, CURLOPT_RTSP_REQUEST, static_cast<long>(CURL_RTSPREQ_TEARDOWN));
        curl_easy_perform(pc);
    }
    curl_easy_cleanup(pc);
    return res;
}

// One login mode: pcName becomes the last part of the test's name, iMode goes into the
// configuration file, and lCurlAuth is the scheme libcurl may use. Modes 2 and 3 are both digest
// for the client.
struct AuthCase {
    const char *pcName;
    int iMode;
    long lCurlAuth;
};

// Adds nothing of its own; TEST_P needs a fixture type that carries the parameter.
class AudioServerAuth : public testing::TestWithParam<AuthCase> {};

TEST_P(AudioServerAuth, RightPasswordPlaysWrongOrAnotherUserGets401)
{
    const AuthCase &c = GetParam();
    Rig rig;
    const std::string strConf = write_conf("RTSP_AUTH_MODE=" + std::to_string(c.iMode) +
                                           "\nRTSP_AUTH_ID=talker\nRTSP_AUTH_PW=s3cret-Pw\nDIGEST_OPT_REALM=mic"
                                           "\nDIGEST_OPT_DOMAIN=/unicast\n");
    rig.mapParams["caConfFile"] = strConf;
    // Asks for debug texts, as the search for the password at the end would prove little without
    // them.
    rig.mapParams["iMessageBoxLevel"] = "9";
    ASSERT_EQ(rig.start(), 1);
    const std::string strUrl = rig.url("unicast/ulaw");
    CurlResult r = curl_play(strUrl, "talker:s3cret-Pw", c.lCurlAuth, rig.iRtspPort);
    EXPECT_EQ(r.lDescribe, 200);
    EXPECT_TRUE(r.bRtp);
    // Each entry breaks a different part: the password, the user, an empty password, and both
    // empty. The right password under another name must fail just like a wrong one.
    for (const char *pcBad : {"talker:wrong", "other:s3cret-Pw", "talker:", ":"}) {
        r = curl_play(strUrl, pcBad, c.lCurlAuth, rig.iRtspPort);
        EXPECT_EQ(r.lDescribe, 401) << pcBad;
        EXPECT_FALSE(r.bRtp) << pcBad;
    }
    // Stopping first brings the texts written during shutdown into the search. Looking for
    // "s3cret" alone also finds a password that is shown cut off.
    rig.stop();
    EXPECT_EQ(rig.stDebug.text().find("s3cret"), std::string::npos) << "a debug text shows the password";
    unlink(strConf.c_str());
}

INSTANTIATE_TEST_SUITE_P(Modes, AudioServerAuth,
                         testing::Values(AuthCase{"Basic", 1, CURLAUTH_BASIC}, AuthCase{"Digest", 2, CURLAUTH_DIGEST},
                                         AuthCase{"DigestOpaque", 3, CURLAUTH_DIGEST}),
                         [](const testing::TestParamInfo<AuthCase> &i) { return std::string(i.param.pcName); });

// The value of one parameter of a WWW-Authenticate header ("" when absent).
std::string auth_param(const std::string &strHeader, const std::string &strName)
{
    size_t p = strHeader.find(strName + "=");
    if (p == std::string::npos) {
        return "";
    }
    // Moves past the name and its equals sign. A quoted value then runs to the closing quote, so
    // realm="mic" gives mic; a bare one like stale=false runs to the next comma or space, or to
    // the end of the header.
    p += strName.size() + 1;
    if (strHeader[p] == '"') {
        return strHeader.substr(p + 1, strHeader.find('"', p + 1) - p - 1);
    }
    return strHeader.substr(p, strHeader.find_first_of(", ", p) - p);
}

TEST(AudioServerAuthChallenge, Mode3SaysStaleOnlyForAnOldNonce)
{
    Rig rig;
    const std::string strConf =
        write_conf("RTSP_AUTH_MODE=3\nRTSP_AUTH_ID=talker\nRTSP_AUTH_PW=s3cret-Pw\nDIGEST_OPT_REALM=mic\n");
    rig.mapParams["caConfFile"] = strConf;
    ASSERT_EQ(rig.start(), 1);
    const std::string strUrl = rig.url("unicast/ulaw");
    RtspClient c(rig.iRtspPort);
    // Sent without a login, so that the 401 hands out the first nonce.
    Reply r = c.call("DESCRIBE", strUrl);
    ASSERT_EQ(r.iStatus, 401);
    std::string strChallenge = r.header("WWW-Authenticate");
    EXPECT_EQ(strChallenge.rfind("Digest ", 0), 0u) << strChallenge;
    EXPECT_EQ(auth_param(strChallenge, "realm"), "mic");
    EXPECT_EQ(auth_param(strChallenge, "algorithm"), "MD5");
    EXPECT_EQ(auth_param(strChallenge, "qop"), "auth");
    EXPECT_EQ(auth_param(strChallenge, "stale"), "false") << strChallenge;
    EXPECT_FALSE(auth_param(strChallenge, "opaque").empty()) << strChallenge;
    const std::string strOld = auth_param(strChallenge, "nonce");
    // The nonce is passed in, but the opaque value comes from strChallenge by reference, so it is
    // that of the latest challenge at the time of the call. The response has the length of an MD5
    // text but is not computed from the password.
    auto answer = [&](const std::string &strNonce) {
        return "Authorization: Digest username=\"talker\", realm=\"mic\", nonce=\"" + strNonce + "\", uri=\"" + strUrl +
               "\", response=\"00000000000000000000000000000000\", qop=auth, nc=00000001, cnonce=\"ab\", opaque=\"" +
               auth_param(strChallenge, "opaque") + "\"\r\n";
    };
    // A wrong answer to the current nonce: a new nonce, not stale.
    r = c.call("DESCRIBE", strUrl, answer(strOld));
    ASSERT_EQ(r.iStatus, 401);
    strChallenge = r.header("WWW-Authenticate");
    EXPECT_EQ(auth_param(strChallenge, "stale"), "false") << strChallenge;
    EXPECT_NE(auth_param(strChallenge, "nonce"), strOld);
    // An answer to the older nonce: stale.
    r = c.call("DESCRIBE", strUrl, answer(strOld));
    ASSERT_EQ(r.iStatus, 401);
    EXPECT_EQ(auth_param(r.header("WWW-Authenticate"), "stale"), "true") << r.header("WWW-Authenticate");
    unlink(strConf.c_str());
}

}  // namespace
