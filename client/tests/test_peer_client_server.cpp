// The client program against two servers, the columns of one table: our own streaming server
// (the same engine and media lines as the PC audio server) and micserver, the PC audio server's
// Linux host program. Every codec over the RTSP port (media over UDP and interleaved) and the
// HTTP port (tunnel), in the PC server's default packets (100 ms; 4 AAC access units); Digest
// modes 2 and 3; SIGTERM with its TEARDOWN. What was played is the real back end's WAV file and
// decoder log.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "base64.h"
#include "client_process.h"
#include "fake_accounts.h"
#include "stream_camera.h"

using client_test::ClientTree;

namespace {

const char *const kUser = "viewer";
const char *const kPassword = "DigPw9zK";

std::string b64(const std::string &s)
{
    std::vector<char> v(BASE64_ENC_LEN(s.size()));
    base64_enc(reinterpret_cast<const unsigned char *>(s.data()), static_cast<int>(s.size()), v.data());
    return v.data();
}

// The PC audio server's default packets: 100 ms of speech, 4 AAC access units.
void pc_server_packets(const stream_test::Camera &cam)
{
    for (const char *pc : {"ulaw", "alaw", "g726_40", "g726_32", "g726_24", "g726_16"}) {
        stream_test::write_file(cam.bin_dir() + "/fnum_" + pc + ".txt", "10\n");
    }
    stream_test::write_file(cam.bin_dir() + "/fnum_amr.txt", "5\n");
    stream_test::write_file(cam.bin_dir() + "/fnum_aac.txt", "4\n");
}

struct CodecCase {
    const char *pcServerPath;   // our server: the URL names the encoder's parameter file
    const char *pcMicPath;      // micserver: the codec and its options
    const char *pcDecFile;
};
const CodecCase kCodecs[] = {
    {"unicast/ulaw:ulaw.par", "unicast/ulaw", "ulawd.par"},
    {"unicast/alaw:alaw.par", "unicast/alaw", "alawd.par"},
    {"unicast/amr:amr.par", "unicast/amr", "amrd.par"},
    {"unicast/g726-32:g726_32.par", "unicast/g726-32", "g726_32d.par"},
    {"unicast/aac:aac.par", "unicast/aac", "aacd.par"},
};

// A TCP port free on loopback now (the system's choice).
int free_tcp_port()
{
    int iSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in st{};
    st.sin_family = AF_INET;
    st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t ulLen = sizeof st;
    const bool bOk = bind(iSock, reinterpret_cast<sockaddr *>(&st), sizeof st) == 0 &&
                     getsockname(iSock, reinterpret_cast<sockaddr *>(&st), &ulLen) == 0;
    close(iSock);
    return bOk ? ntohs(st.sin_port) : 0;
}

// One server of the table, started with no login (mode 0) or Digest (modes 2, 3) for kUser.
class MatrixServer {
public:
    virtual ~MatrixServer() = default;
    virtual bool start(int iAuthMode) = 0;
    // The URL of a codec for the client's -sp (3: the HTTP port).
    virtual std::string url(const CodecCase &c, int iSp) const = 0;
    virtual std::string output() const = 0;
    // Where the client's tree goes (empty: a temporary one of its own).
    virtual std::string tree_root() const { return ""; }
    virtual void after_play() {}
    // Stops the server: its exit and its own checks.
    virtual void finish() = 0;
};

class CameraServer final : public MatrixServer {
public:
    bool start(int iAuthMode) override
    {
        if (iAuthMode != 0) {
            m_pCam = std::make_unique<stream_test::Camera>(stream_test::Camera::Keys{
                {"RTSP_AUTH_MODE", std::to_string(iAuthMode)},
                {"DIGEST_OPT_REALM", "camera"},
                {"DIGEST_OPT_DOMAIN", "/unicast"},
                {"RTSP_AUTH_PW", b64(kPassword)}});
            EXPECT_EQ(chmod((m_pCam->root() + "/conf/server.conf").c_str(), 0600), 0);
        } else {
            m_pCam = std::make_unique<stream_test::Camera>();
        }
        pc_server_packets(*m_pCam);
        return m_pCam->start();
    }
    std::string url(const CodecCase &c, int iSp) const override
    {
        return iSp == 3 ? "http://127.0.0.1:" + std::to_string(m_pCam->http_port()) + "/" + c.pcServerPath
                        : m_pCam->url(c.pcServerPath);
    }
    std::string output() const override { return m_pCam->output(); }
    std::string tree_root() const override { return m_pCam->root(); }
    void after_play() override { m_pCam->drain(); }
    void finish() override
    {
        m_pCam->expect_clean();
        EXPECT_EQ(m_pCam->stop(), 0);
    }

private:
    std::unique_ptr<stream_test::Camera> m_pCam;
};

// micserver with its params file (and, for a login, its owner-only conf file) in a temporary
// directory; its unicast ports lie above the client's RTP ports (12000..23998).
class MicServer final : public MatrixServer {
public:
    MicServer()
    {
        char acTmpl[] = "/tmp/qcmicsrv_XXXXXX";
        const char *pc = mkdtemp(acTmpl);
        EXPECT_NE(pc, nullptr);
        m_strDir = pc != nullptr ? pc : "/tmp";
    }
    ~MicServer() override
    {
        std::error_code ec;
        if (m_strDir != "/tmp") {
            std::filesystem::remove_all(m_strDir, ec);
        }
    }
    bool start(int iAuthMode) override
    {
        m_iRtsp = free_tcp_port();
        m_iHttp = free_tcp_port();
        const int iBase = 30000 + 2 * (getpid() % 2000);
        std::string strParams = "caSdpSessionName=mic\ncaSdpUserName=dev\ncaSdpEmailAddress=dev@example.invalid\n"
                                "caMulticastAddress4=239.215.0.11\ncaMulticastAddress6=ff15::215:11\n"
                                "iUnicastPortMin=" + std::to_string(iBase) + "\niUnicastPortMax=" +
                                std::to_string(iBase + 199) + "\niMulticastPortMin=" + std::to_string(iBase + 200) +
                                "\niMulticastPortMax=" + std::to_string(iBase + 219) +
                                "\niTtl=1\niSessionTimeout=60\ncaRtspServerPort=" + std::to_string(m_iRtsp) +
                                "\ncaHttpServerPort=" + std::to_string(m_iHttp) + "\niRtspSessionMax=16\niMessageBoxLevel=1\n";
        if (iAuthMode != 0) {
            const std::string strConf = m_strDir + "/auth.conf";
            std::ofstream(strConf) << "RTSP_AUTH_MODE=" << iAuthMode << "\nRTSP_AUTH_ID=" << kUser
                                   << "\nRTSP_AUTH_PW=" << kPassword << "\nDIGEST_OPT_REALM=mic\n";
            EXPECT_EQ(chmod(strConf.c_str(), 0600), 0);
            strParams += "caConfFile=" + strConf + "\n";
        }
        const std::string strFile = m_strDir + "/server.params";
        std::ofstream(strFile) << strParams;
        return m_iRtsp > 0 && m_iHttp > 0 && m_proc.start(QC_MICSERVER_BIN, {"-p", strFile}) &&
               m_proc.waitFor("serving on", 15000);
    }
    std::string url(const CodecCase &c, int iSp) const override
    {
        return std::string(iSp == 3 ? "http" : "rtsp") + "://127.0.0.1:" + std::to_string(iSp == 3 ? m_iHttp : m_iRtsp) +
               "/" + c.pcMicPath;
    }
    std::string output() const override { return m_proc.output(); }
    void finish() override
    {
        m_proc.signal(SIGTERM);
        EXPECT_EQ(m_proc.waitExit(5000), 0) << m_proc.output();
        for (const std::string &s : {std::string(kPassword), b64(std::string(kUser) + ":" + kPassword)}) {
            EXPECT_EQ(m_proc.output().find(s), std::string::npos) << s;
        }
    }

private:
    std::string m_strDir;
    ServerProcess m_proc;
    int m_iRtsp = 0, m_iHttp = 0;
};

std::unique_ptr<MatrixServer> make_server(const std::string &strName)
{
    if (strName == "micserver") {
        return std::make_unique<MicServer>();
    }
    return std::make_unique<CameraServer>();
}

const char *const kServers[] = {"server", "micserver"};

class ClientServer : public ::testing::TestWithParam<const char *> {};

TEST_P(ClientServer, EveryCodecOverEveryKind)
{
    std::unique_ptr<MatrixServer> pSrv = make_server(GetParam());
    ASSERT_TRUE(pSrv->start(0)) << pSrv->output();
    ClientTree tree(pSrv->tree_root());
    for (const CodecCase &c : kCodecs) {
        for (int iSp : {1, 2, 3}) {
            const std::string strUrl = pSrv->url(c, iSp);
            SCOPED_TRACE(strUrl + " -sp " + std::to_string(iSp));
            // AAC a little longer: the decoder's priming and last access unit (2 x 64 ms at
            // 16 kHz) stay below 5 % of the play time.
            client_test::play_and_check(tree, strUrl, iSp, c.pcDecFile, strstr(c.pcDecFile, "aac") ? 4.0 : 2.0);
            pSrv->after_play();
        }
    }
    pSrv->finish();
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientServer, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

class ClientServerAuth : public ::testing::TestWithParam<std::tuple<const char *, int>> {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(fake_accounts::bWriteAccounts(std::string(kUser) + ":x:1000:1000::/home/viewer:/bin/sh\n",
                                                  std::string(kUser) + ":*:19000:0:99999:7:::\n"));
    }
};

TEST_P(ClientServerAuth, DigestOverEveryKind)
{
    std::unique_ptr<MatrixServer> pSrv = make_server(std::get<0>(GetParam()));
    ASSERT_TRUE(pSrv->start(std::get<1>(GetParam()))) << pSrv->output();
    ClientTree tree(pSrv->tree_root());
    tree.write_conf({{"RTSP_AUTH_ID", kUser}, {"RTSP_AUTH_PW", kPassword}});
    for (int iSp : {1, 2, 3}) {
        SCOPED_TRACE(iSp);
        client_test::play_and_check(tree, pSrv->url(kCodecs[0], iSp), iSp, "ulawd.par", 1.0);
    }
    // A wrong password: the DESCRIBE fails, the run ends with -1, no line shows the password.
    tree.write_conf({{"RTSP_AUTH_ID", kUser}, {"RTSP_AUTH_PW", "WrongPw1"}});
    ServerProcess proc;
    ASSERT_TRUE(client_test::start_client(
        proc, tree, {"-df", "ulawd.par", "-ip", "127.0.0.1", "-url", pSrv->url(kCodecs[0], 1), "-sp", "1"}));
    EXPECT_EQ(proc.waitExit(10000), 255);
    EXPECT_NE(proc.output().find("[DESCRIBE:401]"), std::string::npos) << proc.output();
    for (const std::string &s : {std::string(kPassword), std::string("WrongPw1"), b64(std::string(kUser) + ":WrongPw1")}) {
        EXPECT_EQ(proc.output().find(s), std::string::npos) << s;
    }
    pSrv->finish();
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientServerAuth, ::testing::Combine(::testing::ValuesIn(kServers), ::testing::Values(2, 3)),
                         [](const ::testing::TestParamInfo<std::tuple<const char *, int>> &i) {
                             return std::string(std::get<0>(i.param)) + "_mode" + std::to_string(std::get<1>(i.param));
                         });

// A -df file that opens no decoder of the stream's codec: the run fails (TEARDOWN, exit 1)
// and says which file and codec.
TEST(ClientDecoder, FileOfNoDecoderOfTheCodecFailsTheRun)
{
    CameraServer srv;
    ASSERT_TRUE(srv.start(0)) << srv.output();
    ClientTree tree(srv.tree_root());
    struct Case {
        const char *pcDecFile;
        const char *pcLine;
    };
    const Case kCases[] = {
        {"nosuch.par", "[Decoder File:nosuch.par(no PCMU decoder opens with it)]"},
        {"amrd.par", "[Decoder File:amrd.par(no PCMU decoder opens with it)]"},   // an AMR decoder's file
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.pcDecFile);
        ServerProcess proc;
        ASSERT_TRUE(client_test::start_client(
            proc, tree, {"-df", c.pcDecFile, "-ip", "127.0.0.1", "-url", srv.url(kCodecs[0], 1), "-sp", "1"}));
        EXPECT_EQ(proc.waitExit(15000), 1) << proc.output();
        EXPECT_NE(proc.output().find(c.pcLine), std::string::npos) << proc.output();
        EXPECT_NE(proc.output().find("TEARDOWN request OK!"), std::string::npos) << proc.output();
        srv.after_play();
    }
    srv.finish();
}

// Options and configuration keys the client does not know are named; it plays on.
TEST(ClientUnknown, OptionsAndKeysAreNamedAndTheClientPlays)
{
    CameraServer srv;
    ASSERT_TRUE(srv.start(0)) << srv.output();
    ClientTree tree(srv.tree_root());
    tree.write_conf({{"RTP_PROT", "554"}});
    const std::string strOut = client_test::play_and_check(tree, srv.url(kCodecs[0], 1), 1, "ulawd.par", 1.0, {"-dly", "20"});
    EXPECT_NE(strOut.find("AudioClient:Argument warning:[-dly(unknown argument, ignored)]\n"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("AudioClient:Argument warning:[20(unknown argument, ignored)]\n"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("AudioClient:Parameter warning:[RTP_PROT(unknown key, ignored)]\n"), std::string::npos) << strOut;
    srv.after_play();
    srv.finish();
}

}  // namespace

namespace {

int run_tests(int iArgc, char **ppcArgv)
{
    ::testing::InitGoogleTest(&iArgc, ppcArgv);
    return RUN_ALL_TESTS();
}

}  // namespace

int main(int iArgc, char **ppcArgv)
{
    return fake_accounts::iRunWithFakeAccounts(iArgc, ppcArgv, run_tests);
}
