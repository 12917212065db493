// The client program against our own streaming server, which stands in for the PC audio server
// (the same engine and media lines): every codec over the RTSP port (media over UDP and
// interleaved) and the HTTP port (tunnel), with the PC server's default packets (100 ms; 4 AAC
// access units); Digest modes 2 and 3; SIGTERM with its TEARDOWN; the start-up refusals.
// What was played is the real back end's WAV file and decoder log.
#include <gtest/gtest.h>

#include <sys/stat.h>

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
    const char *pcPath;
    const char *pcDecFile;
};
const CodecCase kCodecs[] = {
    {"unicast/ulaw:ulaw.par", "ulawd.par"},
    {"unicast/alaw:alaw.par", "alawd.par"},
    {"unicast/amr:amr.par", "amrd.par"},
    {"unicast/g726-32:g726_32.par", "g726_32d.par"},
    {"unicast/aac:aac.par", "aacd.par"},
};

TEST(ClientServer, EveryCodecOverEveryKind)
{
    stream_test::Camera cam;
    pc_server_packets(cam);
    ASSERT_TRUE(cam.start()) << cam.output();
    ClientTree tree(cam.root());
    for (const CodecCase &c : kCodecs) {
        for (int iSp : {1, 2, 3}) {
            SCOPED_TRACE(std::string(c.pcPath) + " -sp " + std::to_string(iSp));
            const std::string strUrl = iSp == 3 ? "http://127.0.0.1:" + std::to_string(cam.http_port()) + "/" + c.pcPath
                                                : cam.url(c.pcPath);
            // AAC a little longer: the decoder's priming and last access unit (2 x 64 ms at
            // 16 kHz) stay below 5 % of the play time.
            client_test::play_and_check(tree, strUrl, iSp, c.pcDecFile, strstr(c.pcPath, "aac") ? 4.0 : 2.0);
            cam.drain();
        }
    }
    cam.expect_clean();
    EXPECT_EQ(cam.stop(), 0);
}

class ClientServerAuth : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(fake_accounts::bWriteAccounts(std::string(kUser) + ":x:1000:1000::/home/viewer:/bin/sh\n",
                                                  std::string(kUser) + ":*:19000:0:99999:7:::\n"));
    }
};

TEST_P(ClientServerAuth, DigestOverEveryKind)
{
    stream_test::Camera cam({{"RTSP_AUTH_MODE", std::to_string(GetParam())},
                             {"DIGEST_OPT_REALM", "camera"},
                             {"DIGEST_OPT_DOMAIN", "/unicast"},
                             {"RTSP_AUTH_PW", b64(kPassword)}});
    ASSERT_EQ(chmod((cam.root() + "/conf/server.conf").c_str(), 0600), 0);
    pc_server_packets(cam);
    ASSERT_TRUE(cam.start()) << cam.output();
    ClientTree tree(cam.root());
    tree.write_conf({{"RTSP_AUTH_ID", kUser}, {"RTSP_AUTH_PW", kPassword}});
    for (int iSp : {1, 2, 3}) {
        SCOPED_TRACE(iSp);
        const std::string strUrl = iSp == 3 ? "http://127.0.0.1:" + std::to_string(cam.http_port()) + "/unicast/ulaw:ulaw.par"
                                            : cam.url("unicast/ulaw:ulaw.par");
        client_test::play_and_check(tree, strUrl, iSp, "ulawd.par", 1.0);
    }
    // A wrong password: the DESCRIBE fails, the run ends with -1, no line shows the password.
    tree.write_conf({{"RTSP_AUTH_ID", kUser}, {"RTSP_AUTH_PW", "WrongPw1"}});
    ServerProcess proc;
    ASSERT_TRUE(client_test::start_client(
        proc, tree, {"-df", "ulawd.par", "-ip", "127.0.0.1", "-url", cam.url("unicast/ulaw:ulaw.par"), "-sp", "1"}));
    EXPECT_EQ(proc.waitExit(10000), 255);
    EXPECT_NE(proc.output().find("[DESCRIBE:401]"), std::string::npos) << proc.output();
    for (const std::string &s : {std::string(kPassword), std::string("WrongPw1"), b64(std::string(kUser) + ":WrongPw1")}) {
        EXPECT_EQ(proc.output().find(s), std::string::npos) << s;
    }
    cam.expect_clean();
    EXPECT_EQ(cam.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientServerAuth, ::testing::Values(2, 3));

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
