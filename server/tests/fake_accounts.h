// Fake system account files for the authentication tests. The test program's main forks; the
// child enters a mount namespace of its own (unshare(CLONE_NEWNS)), makes every mount private
// so nothing propagates back to the host, and bind-mounts two temporary files over
// "/etc/passwd" and "/etc/shadow"; it then runs the tests (any server they start inherits the
// namespace). /tmp stays shared: the checkout and build may live there, and the tests that start
// a server hold CTest's "server_ipc" lock for the fixed status-socket path. The parent waits for it and removes the temporary
// files. The machine's real account files are never opened for writing: tests write the
// temporary files by their own paths, and every step is checked before a test runs (any
// failure fails the program).
#pragma once

#include <crypt.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fake_accounts {

inline std::string g_strPasswd;   // temporary file seen as /etc/passwd inside the namespace
inline std::string g_strShadow;   // temporary file seen as /etc/shadow

// Rewrites one temporary file in place (same inode, so the bind mount keeps showing it).
inline bool bWriteFile(const std::string &strPath, const std::string &strText)
{
    int iFd = open(strPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (iFd < 0) {
        return false;
    }
    bool bOk = write(iFd, strText.data(), strText.size()) == static_cast<ssize_t>(strText.size());
    close(iFd);
    return bOk;
}

inline bool bWriteAccounts(const std::string &strPasswd, const std::string &strShadow)
{
    return bWriteFile(g_strPasswd, strPasswd) && bWriteFile(g_strShadow, strShadow);
}

// A stored hash of pcPassword made with a fresh salt of the method pcPrefix ("$6$", "$y$", ...)
// and, when ulRounds is not 0, that cost. Empty when the system's crypt lacks the method.
inline std::string strHash(const char *pcPrefix, const char *pcPassword, unsigned long ulRounds = 0)
{
    char acSetting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(pcPrefix, ulRounds, nullptr, 0, acSetting, sizeof(acSetting)) == nullptr) {
        return "";
    }
    crypt_data stData{};
    const char *pc = crypt_r(pcPassword, acSetting, &stData);
    return (pc != nullptr && pc[0] == '$') ? std::string(pc) : std::string();
}

inline bool bSameFile(const char *pcA, const char *pcB)
{
    struct stat stA {};
    struct stat stB {};
    return stat(pcA, &stA) == 0 && stat(pcB, &stB) == 0 && stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino;
}

// A new empty file, private to its owner. The account files are made in /var/tmp before the
// namespace exists (its own /tmp would hide them); files made inside it may use /tmp.
inline std::string strTempFile(const char *pcTag, const char *pcDir = "/var/tmp")
{
    std::string str = std::string(pcDir) + "/qcauth_" + pcTag + "_XXXXXX";
    int iFd = mkstemp(str.data());
    if (iFd < 0) {
        return "";
    }
    fchmod(iFd, 0600);
    close(iFd);
    return str;
}

// Runs pfRun(argc, argv) in a forked child inside the namespace; returns its exit status (1 when
// the namespace could not be made: the tests need it and must not run against the real files).
inline int iRunWithFakeAccounts(int iArgc, char **ppcArgv, int (*pfRun)(int, char **))
{
    // Listing the tests (CTest's discovery after each build) touches no account file and
    // needs no namespace, so a build by a user without root still succeeds.
    for (int i = 1; i < iArgc; ++i) {
        if (strncmp(ppcArgv[i], "--gtest_list_tests", 18) == 0) {
            return pfRun(iArgc, ppcArgv);
        }
    }
    g_strPasswd = strTempFile("passwd");
    g_strShadow = strTempFile("shadow");
    if (g_strPasswd.empty() || g_strShadow.empty()) {
        fprintf(stderr, "fake_accounts: no temporary files\n");
        return 1;
    }
    fflush(nullptr);
    pid_t pidParent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // The tests end with the program CTest started, even when it is killed on a time-out.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != pidParent) {
            _exit(1);
        }
        const char *pcStep = nullptr;
        if (unshare(CLONE_NEWNS) != 0) {
            pcStep = "unshare(CLONE_NEWNS)";
        } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            pcStep = "mount --make-rprivate /";
        } else if (mount(g_strPasswd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
            pcStep = "bind /etc/passwd";
        } else if (mount(g_strShadow.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0) {
            pcStep = "bind /etc/shadow";
        } else if (!bSameFile("/etc/passwd", g_strPasswd.c_str()) || !bSameFile("/etc/shadow", g_strShadow.c_str())) {
            pcStep = "check of the bind mounts";
        }
        if (pcStep != nullptr) {
            fprintf(stderr, "fake_accounts: %s failed (%s); these tests need root and mount namespaces\n", pcStep,
                    strerror(errno));
            _exit(1);
        }
        int iRet = pfRun(iArgc, ppcArgv);
        fflush(nullptr);
        _exit(iRet);
    }
    int iStatus = 0;
    int iRet = 1;
    if (pid > 0 && waitpid(pid, &iStatus, 0) == pid) {
        iRet = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 1;
    }
    unlink(g_strPasswd.c_str());
    unlink(g_strShadow.c_str());
    return iRet;
}

}  // namespace fake_accounts
