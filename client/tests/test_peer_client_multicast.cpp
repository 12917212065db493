// The client program on a multicast stream across two network namespaces made by the test (the
// server's and the client's, joined by a veth pair with a route for the groups), from our server
// and from micserver (the PC audio server's host program): the SETUP answer re-opens the session
// on the group, the tone plays, TEARDOWN ends it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client_process.h"
#include "multicast_if.h"
#include "stream_camera.h"

namespace {

class NetnsPair {
public:
    NetnsPair() : m_strCam("qcccam_" + std::to_string(getpid())), m_strView("qccview_" + std::to_string(getpid()))
    {
        const std::string va = "qcca" + std::to_string(getpid()), vb = "qccb" + std::to_string(getpid());
        m_bOk = run("ip netns add " + m_strCam) == 0 && run("ip netns add " + m_strView) == 0 &&
                run("ip link add " + va + " netns " + m_strCam + " type veth peer name " + vb + " netns " + m_strView) == 0 &&
                run("ip -n " + m_strCam + " addr add " + kCamAddr + "/24 dev " + va) == 0 &&
                run("ip -n " + m_strView + " addr add " + kViewAddr + "/24 dev " + vb) == 0 &&
                run("ip -n " + m_strCam + " link set " + va + " up") == 0 &&
                run("ip -n " + m_strView + " link set " + vb + " up") == 0 &&
                run("ip -n " + m_strCam + " link set lo up") == 0 && run("ip -n " + m_strView + " link set lo up") == 0 &&
                run("ip -n " + m_strCam + " route add 224.0.0.0/4 dev " + va) == 0 &&
                run("ip -n " + m_strView + " route add 224.0.0.0/4 dev " + vb) == 0;
    }
    ~NetnsPair()
    {
        run("ip netns del " + m_strCam + " 2>/dev/null");
        run("ip netns del " + m_strView + " 2>/dev/null");
    }
    NetnsPair(const NetnsPair &) = delete;
    NetnsPair &operator=(const NetnsPair &) = delete;
    bool ok() const { return m_bOk; }
    const std::string &camera() const { return m_strCam; }
    const std::string &viewer() const { return m_strView; }
    static constexpr const char *kCamAddr = "10.215.0.1";
    static constexpr const char *kViewAddr = "10.215.0.2";

private:
    static int run(const std::string &cmd) { return stream_test::run(cmd); }
    std::string m_strCam, m_strView;
    bool m_bOk = false;
};

// Plays strUrl from the viewer's namespace for 2 s of sound (with the paths' delay and threshold),
// then SIGTERM: TEARDOWN, exit 0, the tone.
void play_group(const NetnsPair &ns, client_test::ClientTree &tree, const std::string &strUrl, const char *pcGroup)
{
    ServerProcess proc;
    ASSERT_TRUE(client_test::start_client(proc, tree,
                                          {"-df", "ulawd.par", "-ip", NetnsPair::kViewAddr, "-url", strUrl, "-sp", "1",
                                           "-dl", client_test::kPathDelayMs, "-th", client_test::kPathThreshold},
                                          {}, {"/usr/sbin/ip", "netns", "exec", ns.viewer()}));
    ASSERT_TRUE(proc.waitFor("|   Audio play", 15000)) << proc.output();
    EXPECT_NE(proc.output().find(std::string("|   Multicast address = ") + pcGroup + "\n"), std::string::npos)
        << proc.output();
    const bool bPlayed = stream_test::wait_for(
        [&] {
            proc.waitFor(std::string(1, '\x01'), 20);
            int iRate = 0;
            return client_test::read_wav(tree.wav(), &iRate).size() >= 16000;
        },
        15000);
    EXPECT_TRUE(bPlayed) << proc.output();
    proc.signal(SIGTERM);
    EXPECT_EQ(proc.waitExit(3000), 0) << proc.output();
    EXPECT_NE(proc.output().find("TEARDOWN request OK!"), std::string::npos);
    client_test::expect_tone(tree, 1.8, strUrl);
}

TEST(ClientMulticast, PlaysTheGroupInAnotherNamespace)
{
    QC_SKIP_WITHOUT_MULTICAST_IF();
    NetnsPair ns;
    ASSERT_TRUE(ns.ok());
    stream_test::Camera cam({{"SRCIP", NetnsPair::kCamAddr}}, ns.camera());
    ASSERT_TRUE(cam.start()) << cam.output();
    client_test::ClientTree tree(cam.root());
    play_group(ns, tree, std::string("rtsp://") + NetnsPair::kCamAddr + ":" + std::to_string(cam.rtsp_port()) +
                             "/multicast/ulaw:ulaw.par",
               "239.255.42.7");
    EXPECT_EQ(cam.stop(), 0);
}

// micserver in its namespace, opened to other addresses by an explicit mode 0 file (without
// one it serves loopback only and refuses multicast URLs).
TEST(ClientMulticast, PlaysMicserversGroupInAnotherNamespace)
{
    QC_SKIP_WITHOUT_MULTICAST_IF();
    NetnsPair ns;
    ASSERT_TRUE(ns.ok());
    client_test::ClientTree tree;
    const std::string strConf = tree.root() + "/auth.conf", strParams = tree.root() + "/server.params";
    std::ofstream(strConf) << "RTSP_AUTH_MODE=0\n";
    ASSERT_EQ(chmod(strConf.c_str(), 0600), 0);
    std::ofstream(strParams) << "caSdpSessionName=mic\ncaSdpUserName=dev\ncaSdpEmailAddress=dev@example.invalid\n"
                                "caMulticastAddress4=239.215.0.12\ncaMulticastAddress6=ff15::215:12\n"
                                "iUnicastPortMin=40000\niUnicastPortMax=40199\niMulticastPortMin=40200\n"
                                "iMulticastPortMax=40219\niTtl=1\niSessionTimeout=60\ncaRtspServerPort=8554\n"
                                "caHttpServerPort=8080\niRtspSessionMax=16\niMessageBoxLevel=1\ncaConfFile="
                             << strConf << "\n";
    ServerProcess ms;
    ASSERT_TRUE(ms.start("/usr/sbin/ip", {"netns", "exec", ns.camera(), QC_MICSERVER_BIN, "-p", strParams}));
    ASSERT_TRUE(ms.waitFor("serving on", 15000)) << ms.output();
    play_group(ns, tree, std::string("rtsp://") + NetnsPair::kCamAddr + ":8554/multicast/ulaw", "239.215.0.12");
    ms.signal(SIGTERM);
    EXPECT_EQ(ms.waitExit(5000), 0) << ms.output();
}

}  // namespace
