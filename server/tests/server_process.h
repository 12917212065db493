// Test harness: runs the built server binary as a child process, reads its standard output
// (and error) through a pipe with poll deadlines, and waits for its exit with a deadline.
// The child is killed and reaped when the harness goes away, and killed when the test process
// ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// The command that starts the program strBinary (its argv[0]); strFile names the file when
// strBinary is relative to another folder. In the cross build the tests run under qemu-user,
// which does not follow an exec into another program of the target (no binfmt registration):
// such a program is started through the emulator with argv[0] as a direct start gives it, and
// the emulator shows the program its own file as /proc/self/exe.
inline std::vector<std::string> program_command(const std::string &strBinary, const std::string &strFile = "")
{
#ifdef QC_EMULATOR
    // ELF machine of a file (bytes 18, 19 after the magic), empty when it is none.
    auto machine = [](const std::string &strPath) {
        char ac[20] = {};
        std::ifstream in(strPath, std::ios::binary);
        if (!in.read(ac, sizeof(ac)) || std::memcmp(ac, "\177ELF", 4) != 0) {
            return std::string();
        }
        return std::string(ac + 18, 2);
    };
    const std::string strOwn = machine("/proc/self/exe");
    if (!strOwn.empty() && machine(strFile.empty() ? strBinary : strFile) == strOwn) {
        return {QC_EMULATOR, "-0", strBinary, strFile.empty() ? strBinary : strFile};
    }
#else
    (void)strFile;
#endif
    return {strBinary};
}

// Bounds on how quickly a program answers hold for the machine it runs on; under qemu-user the
// camera's code runs several times slower than natively.
#ifdef QC_EMULATOR
constexpr double kSpeedScale = 5.0;
#else
constexpr double kSpeedScale = 1.0;
#endif

class ServerProcess {
public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;
    ~ServerProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        vClose(m_iOut);
        vClose(m_iPidFd);
    }

    // Starts the binary with the arguments (argv[0] is the binary). false when it cannot.
    bool start(const std::string &strBinary, const std::vector<std::string> &vArgs)
    {
        int aiPipe[2];
        if (pipe2(aiPipe, O_CLOEXEC) != 0) {
            return false;
        }
        std::vector<std::string> vCommand = program_command(strBinary);
        vCommand.insert(vCommand.end(), vArgs.begin(), vArgs.end());
        std::vector<char *> vArgv;
        for (const std::string &str : vCommand) {
            vArgv.push_back(const_cast<char *>(str.c_str()));
        }
        vArgv.push_back(nullptr);
        const pid_t pidParent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            // Ends with the test, should the test end without its destructors (a sanitizer's
            // abort, a crash): a server left running holds its ports and a core.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != pidParent) {
                _exit(127);
            }
            sigset_t stNone;
            sigemptyset(&stNone);
            sigprocmask(SIG_SETMASK, &stNone, nullptr);
            dup2(aiPipe[1], STDOUT_FILENO);
            dup2(aiPipe[1], STDERR_FILENO);
            execv(vArgv[0], vArgv.data());
            _exit(127);
        }
        close(aiPipe[1]);
        if (m_pid < 0) {
            close(aiPipe[0]);
            return false;
        }
        m_iOut = aiPipe[0];
        m_iPidFd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));   // -1: fall back to WNOHANG rounds
        return true;
    }

    // Reads until the output holds strNeedle (searched from byte ulFrom on); false when the
    // deadline passes or the output ends first.
    bool waitFor(const std::string &strNeedle, int iTimeoutMs, size_t ulFrom = 0)
    {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
        while (m_strOut.find(strNeedle, ulFrom) == std::string::npos) {
            int iLeft = iMsLeft(tEnd);
            if (iLeft <= 0 || m_iOut < 0 || !bReadSome(iLeft)) {
                return m_strOut.find(strNeedle, ulFrom) != std::string::npos;
            }
        }
        return true;
    }

    // Waits for the exit, reading all output meanwhile: the exit status 0..255, 1000 + the
    // signal number when a signal ended it, or -1 when the deadline passed (still running).
    int waitExit(int iTimeoutMs)
    {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
        while (m_pid > 0) {
            int iStatus = 0;
            pid_t pid = waitpid(m_pid, &iStatus, WNOHANG);
            if (pid == m_pid) {
                m_pid = -1;
                while (m_iOut >= 0 && bReadSome(iMsLeft(tEnd) > 0 ? iMsLeft(tEnd) : 1)) {
                }
                return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 1000 + WTERMSIG(iStatus);
            }
            int iLeft = iMsLeft(tEnd);
            if (iLeft <= 0) {
                return -1;
            }
            pollfd astFds[2] = {{m_iOut, POLLIN, 0}, {m_iPidFd, POLLIN, 0}};
            // Without a pidfd the output pipe (closed at exit) and short rounds end the wait.
            int iRound = m_iPidFd >= 0 ? iLeft : std::min(iLeft, 10);
            if (poll(astFds, 2, iRound) > 0 && (astFds[0].revents & (POLLIN | POLLHUP))) {
                bReadSome(0);
            }
        }
        return -1;
    }

    void signal(int iSignal) const
    {
        if (m_pid > 0) {
            kill(m_pid, iSignal);
        }
    }

    const std::string &output() const { return m_strOut; }
    pid_t pid() const { return m_pid; }   // -1 once reaped

private:
    static int iMsLeft(std::chrono::steady_clock::time_point tEnd)
    {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count());
    }
    static void vClose(int &iFd)
    {
        if (iFd >= 0) {
            close(iFd);
            iFd = -1;
        }
    }
    // One read when data comes within the time-out; false at the end of the output or on
    // time-out.
    bool bReadSome(int iTimeoutMs)
    {
        pollfd stFd{m_iOut, POLLIN, 0};
        if (poll(&stFd, 1, iTimeoutMs) <= 0) {
            return false;
        }
        char caBuf[4096];
        ssize_t lGot = read(m_iOut, caBuf, sizeof(caBuf));
        if (lGot <= 0) {
            vClose(m_iOut);
            return false;
        }
        m_strOut.append(caBuf, static_cast<size_t>(lGot));
        return true;
    }

    pid_t m_pid = -1;
    int m_iOut = -1;
    int m_iPidFd = -1;
    std::string m_strOut;
};
