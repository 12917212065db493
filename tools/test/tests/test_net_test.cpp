// test (the throughput tool) as a user runs it, against socat as sink and source and against
// itself; every case runs in its own network namespace, since the port 18888 is fixed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "netns.h"
#include "server_process.h"

namespace {

// Runs the program at NET_TEST_BIN as sender, as receiver or as both, and checks its exit code and
// printed text. SetUp moves the test process into a fresh network namespace before a case starts
// its children, which inherit it and so share the fixed port. ServerProcess runs the tool, while
// SocatSink or a socat process takes the other end where the tool is not talking to itself. Byte
// counts come either from what the sink drained or from the receiver's "read size" lines, and are
// compared with the expected totals.
constexpr long long kTotal = 104857600;
// A transfer may pass kTotal by less than one kBuf, so the accepted totals run from 104857600 to
// 105119743.
constexpr long long kBuf = 262144;
// An upper limit for waits in milliseconds, not an expected duration.
constexpr int kLongMs = 60000;

class NetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string sErr = enter_own_netns();
        // A fatal assertion in SetUp makes gtest skip the test body, so no case runs on the host's
        // port.
        ASSERT_EQ(sErr, "") << "a network namespace is needed for the fixed port";
    }
    static bool start(ServerProcess &proc, const std::vector<std::string> &vArgs)
    {
        return proc.start(NET_TEST_BIN, vArgs);
    }
};

// Adds up the numbers of complete "read size" lines: lines with 10 and 5 give 15, and text without
// such a line gives 0. The newline in the pattern keeps a number cut off at the end from counting.
long long sum_read_sizes(const std::string &sOut)
{
    long long llSum = 0;
    const std::regex re("--- read size ([0-9]+)\n");
    for (auto it = std::sregex_iterator(sOut.begin(), sOut.end(), re); it != std::sregex_iterator(); ++it) {
        llSum += std::stoll((*it)[1]);
    }
    return llSum;
}

// socat as a TCP sink on 18888 writing what it receives into a pipe that the test reads.
class SocatSink {
public:
    bool start()
    {
        int aiPipe[2];
        if (pipe2(aiPipe, O_CLOEXEC) != 0) {
            return false;
        }
        m_pid = fork();
        if (m_pid == 0) {
            // The copy made by dup2 does not carry O_CLOEXEC, so only socat's standard output
            // survives the exec.
            dup2(aiPipe[1], STDOUT_FILENO);
            execlp("socat", "socat", "-u", "TCP-LISTEN:18888,reuseaddr", "STDOUT", static_cast<char *>(nullptr));
            // Reached only when exec fails; _exit avoids running the test process's exit handlers
            // and flushing its buffers a second time.
            _exit(127);
        }
        // The parent must drop its write end, or the pipe would never report its end after socat
        // exits.
        close(aiPipe[1]);
        m_iOut = aiPipe[0];
        // After a failed fork the read end is already stored, so the destructor still closes it.
        return m_pid > 0;
    }
    // Reads to the end of socat's output: counts the bytes, notes any that is not 0xA5.
    bool drain(int iTimeoutMs)
    {
        // One deadline covers the whole drain, not each read, so a slow trickle of data cannot
        // extend it.
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
        std::vector<uint8_t> vBuf(1 << 16);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now());
            struct pollfd stPfd {m_iOut, POLLIN, 0};
            // The remaining time is tested first because a negative timeout would make poll wait
            // without limit.
            if (left.count() <= 0 || poll(&stPfd, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            const ssize_t n = read(m_iOut, vBuf.data(), vBuf.size());
            if (n <= 0) {
                // Only a read of 0, the end of the pipe, is success; a read error returns false.
                return n == 0;
            }
            for (ssize_t i = 0; i < n; ++i) {
                m_llOther += vBuf[i] != 0xA5;
            }
            m_llBytes += n;
        }
    }
    ~SocatSink()
    {
        // Killing and reaping here also covers a case that stopped at a failed assertion. A socat
        // that has already exited keeps its pid until waitpid, so the signal cannot reach another
        // process.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_iOut >= 0) {
            close(m_iOut);
        }
    }
    long long m_llBytes = 0;
    long long m_llOther = 0;

private:
    pid_t m_pid = -1;
    int m_iOut = -1;
};

// Too few arguments or a help option print just the usage and exit 0; a refused option or address
// puts a reason before it and exits 1. The whole output is compared, so extra text fails too.
TEST_F(NetTest, UsageLineAndRefusedArguments)
{
    const std::string kUsage = "USAGE : test s/r ip\n";
    const struct {
        std::vector<std::string> vArgs;
        int iExit;
        std::string strOut;
    } kCases[] = {
        {{}, 0, kUsage},
        {{"s"}, 0, kUsage},
        {{"--help"}, 0, kUsage},
        {{"-h"}, 0, kUsage},
        {{"-r"}, 1, "test: unknown option -r\n" + kUsage},
        {{"s", "::1"}, 1, "test: ::1 is not an IPv4 address (dotted numbers, e.g. 192.168.0.10)\n" + kUsage},
        {{"s", "localhost"}, 1, "test: localhost is not an IPv4 address (dotted numbers, e.g. 192.168.0.10)\n" + kUsage},
        {{"s", "10.0.0"}, 1, "test: 10.0.0 is not an IPv4 address (dotted numbers, e.g. 192.168.0.10)\n" + kUsage},
    };
    for (const auto &c : kCases) {
        ServerProcess proc;
        ASSERT_TRUE(start(proc, c.vArgs));
        EXPECT_EQ(proc.waitExit(kLongMs), c.iExit) << proc.output();
        EXPECT_EQ(proc.output(), c.strOut);
    }
}

TEST_F(NetTest, SenderStartedFirstRetriesThenFillsSocat)
{
    ServerProcess sender;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(start(sender, {"s", "127.0.0.1"}));
    ASSERT_TRUE(sender.waitFor("connect -->> -1\nconnect -->> -1\nconnect -->> -1\nconnect -->> -1\n", kLongMs));
    // Four refused attempts take at least three 100 ms pauses.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(sender.output().rfind("try connect\n", 0), 0u);

    SocatSink sink;
    ASSERT_TRUE(sink.start());
    // Drain before waiting for the sender: an unread pipe would fill, socat would stop reading and
    // the sender could not finish.
    ASSERT_TRUE(sink.drain(kLongMs));
    EXPECT_EQ(sender.waitExit(kLongMs), 0);
    EXPECT_GE(sink.m_llBytes, kTotal);
    EXPECT_LT(sink.m_llBytes, kTotal + kBuf);
    EXPECT_EQ(sink.m_llOther, 0);
    const std::string &sOut = sender.output();
    EXPECT_NE(sOut.find("connect -->> 0\n"), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sOut, m, std::regex("--- sendSize ([0-9]+)KBytes\n------ bitrate ::: ([0-9]+) bps\n------------- test end\n$")));
    // The tool reports whole KBytes, so the byte count is divided the same way; exactly 104857600
    // bytes would give 102400.
    EXPECT_EQ(std::stoll(m[1]), sink.m_llBytes / 1024);
    EXPECT_GT(std::stoll(m[2]), 0);
}

TEST_F(NetTest, ReceiverEndsWhenSocatCloses)
{
    const struct {
        const char *pcSource;
        long long llBytes;
    } cases[] = {
        {"GOPEN:/dev/zero,readbytes=4194304", 4194304},
        {"GOPEN:/dev/null", 0},   // connects and closes at once
    };
    for (const auto &c : cases) {
        ServerProcess receiver;
        ASSERT_TRUE(start(receiver, {"r"}));
        ServerProcess socat;
        // The receiver may not be listening yet, so socat retries up to 200 times at 0.05 s, about
        // 10 seconds.
        ASSERT_TRUE(socat.start("/usr/bin/socat", {"-u", c.pcSource, "TCP:127.0.0.1:18888,retry=200,interval=0.05"}));
        EXPECT_EQ(socat.waitExit(kLongMs), 0) << socat.output();
        EXPECT_EQ(receiver.waitExit(kLongMs), 0);
        const std::string &sOut = receiver.output();
        EXPECT_NE(sOut.find("connected ::\n"), std::string::npos);
        EXPECT_EQ(sum_read_sizes(sOut), c.llBytes);
        EXPECT_TRUE(std::regex_search(sOut, std::regex("error\\[[0-9]+, [^\n]*\\]\n------------- test end\n$"))) << sOut;
    }
}

// No wait for the receiver is needed, since the sender keeps retrying until it can connect.
TEST_F(NetTest, SenderToReceiver)
{
    ServerProcess receiver;
    ASSERT_TRUE(start(receiver, {"r"}));
    ServerProcess sender;
    ASSERT_TRUE(start(sender, {"s", "127.0.0.1"}));
    EXPECT_EQ(sender.waitExit(kLongMs), 0);
    EXPECT_EQ(receiver.waitExit(kLongMs), 0);
    const long long llGot = sum_read_sizes(receiver.output());
    EXPECT_GE(llGot, kTotal);
    EXPECT_LT(llGot, kTotal + kBuf);
    EXPECT_NE(sender.output().find("------ bitrate ::: "), std::string::npos);
}

TEST_F(NetTest, ReceiverKilledMidSend)
{
    ServerProcess receiver;
    ASSERT_TRUE(start(receiver, {"r"}));
    // Listening once it reports its first idle second; stopped, it takes the connection only
    // in the kernel and reads nothing, so the sender fills the buffers and waits.
    ASSERT_TRUE(receiver.waitFor("--- wait :: \n", kLongMs));
    receiver.signal(SIGSTOP);
    ServerProcess sender;
    ASSERT_TRUE(start(sender, {"s", "127.0.0.1"}));
    // A reported size shows that data was under way before the receiver is killed.
    ASSERT_TRUE(sender.waitFor("--- sendSize ", kLongMs));
    receiver.signal(SIGKILL);
    EXPECT_EQ(sender.waitExit(kLongMs), 1);
    const std::string &sOut = sender.output();
    // On Linux 104 is ECONNRESET and 32 is EPIPE; which one the sender meets depends on when it
    // notices the closed connection.
    EXPECT_TRUE(std::regex_search(sOut, std::regex("w---\\[(104|32), [^\n]+\\]\n------------- test end\n$"))) << sOut;
    EXPECT_EQ(sOut.find("bitrate"), std::string::npos);
}

TEST_F(NetTest, PortTaken)
{
    const int iFd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(iFd, 0);
    struct sockaddr_in stAddr {};
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(18888);
    ASSERT_EQ(bind(iFd, reinterpret_cast<struct sockaddr *>(&stAddr), sizeof(stAddr)), 0);
    // The zeroed address means all local interfaces, and a listening socket holds the port even
    // against a bind that uses SO_REUSEADDR.
    ASSERT_EQ(listen(iFd, 1), 0);
    ServerProcess receiver;
    ASSERT_TRUE(start(receiver, {"r"}));
    EXPECT_EQ(receiver.waitExit(kLongMs), 1);
    EXPECT_EQ(receiver.output(), "--- bind error\n------------- test end\n");
    close(iFd);
}

}  // namespace
