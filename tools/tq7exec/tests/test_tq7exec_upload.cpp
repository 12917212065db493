// A 48 MiB upload fed to the tq7exec program on standard input: stored byte-exact while the
// program's peak resident set stays small (the body streams through a fixed line buffer).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "server_process.h"   // program_command

namespace {

constexpr size_t UPLOAD_BYTES = 48u << 20;
const std::string DELIM = "--------------------------0123456789abcdef";

// One block of the upload: every byte value, line ends of each kind, a line of dashes, and
// pseudo-random bytes; block i is the same every time it is made.
std::string block(size_t i)
{
    std::string str;
    for (int b = 0; b < 256; b++) str.push_back(static_cast<char>(b));
    str += "\r\n" + std::string(40, '-') + "\n\r" + DELIM + "\r\n";
    std::mt19937 stRng(static_cast<unsigned>(i));
    while (str.size() < 65536) str.push_back(static_cast<char>(stRng()));
    return str;
}

TEST(Tq7execUpload, BigUploadStreamsWithSmallResidentSet)
{
    char acDir[] = "/tmp/tq7exec_upload_XXXXXX";
    ASSERT_NE(mkdtemp(acDir), nullptr);
    const std::string strDir = acDir;
    const std::string strBody = strDir + "/body", strReply = strDir + "/reply";
    std::ofstream(strDir + "/ok.set") << ",,,true\nf,,STRING, %s\n";
    {
        std::ofstream f(strBody, std::ios::binary);
        f << DELIM << "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n"
          << "Content-Type: application/octet-stream\r\n\r\n";
        for (size_t i = 0; i < UPLOAD_BYTES / 65536; i++) f << block(i);
        f << "\r\n" << DELIM << "--\r\n";
    }
    const std::string strBinary = QC_BINARY_DIR "/tools/tq7exec/tq7exec";
    std::vector<std::string> vEnv = {"PATH_INFO=/ok.set", "REQUEST_METHOD=POST",
                                     "CONTENT_TYPE=multipart/form-data; boundary=" + DELIM.substr(2),
                                     "BSP_SETTING_DIR=" + strDir, "BSP_UPLOAD_DIR=" + strDir, "BSP_RESULT_MAX=100",
                                     "PATH=/usr/bin:/bin"};
    std::vector<char *> vEnvp;
    for (std::string &str : vEnv) vEnvp.push_back(str.data());
    vEnvp.push_back(nullptr);
    const int iIn = open(strBody.c_str(), O_RDONLY | O_CLOEXEC);
    const int iOut = open(strReply.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(iIn, 0);
    ASSERT_GE(iOut, 0);
    const auto tStart = std::chrono::steady_clock::now();
    // vfork keeps the child's pre-exec footprint (counted in its peak) to what this test touched.
    std::vector<std::string> vCommand = program_command(strBinary);
    std::vector<char *> vArgv;
    for (std::string &str : vCommand) vArgv.push_back(str.data());
    vArgv.push_back(nullptr);
    char **apcArgv = vArgv.data();
    pid_t pid = vfork();
    if (pid == 0) {
        dup2(iIn, STDIN_FILENO);
        dup2(iOut, STDOUT_FILENO);
        execve(apcArgv[0], apcArgv, vEnvp.data());
        _exit(127);
    }
    close(iIn);
    close(iOut);
    ASSERT_GT(pid, 0);
    int iStatus = 0;
    rusage stUsage{};
    ASSERT_EQ(wait4(pid, &iStatus, 0, &stUsage), pid);
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    printf("48 MiB upload: %.2f s, peak RSS %ld KiB\n", dSeconds, stUsage.ru_maxrss);

    std::ifstream fReply(strReply);
    const std::string strText((std::istreambuf_iterator<char>(fReply)), std::istreambuf_iterator<char>());
    EXPECT_NE(strText.find("<command><![CDATA[true " + strDir + "/big.bin]]></command>"), std::string::npos) << strText;
    EXPECT_NE(strText.find("<status>0</status>"), std::string::npos) << strText;

    std::ifstream fStored(strDir + "/big.bin", std::ios::binary);
    std::string strChunk(65536, '\0');
    size_t ulBlocks = 0;
    while (fStored.read(strChunk.data(), 65536), fStored.gcount() == 65536) {
        ASSERT_EQ(strChunk, block(ulBlocks)) << "block " << ulBlocks;
        ulBlocks++;
    }
    EXPECT_EQ(fStored.gcount(), 0);
    EXPECT_EQ(ulBlocks, UPLOAD_BYTES / 65536);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' shadow memory dwarfs the program's own; the bound holds for plain builds.
    EXPECT_LT(stUsage.ru_maxrss, 16 * 1024);
#endif
    std::system(("rm -rf '" + strDir + "'").c_str());
}

}  // namespace
