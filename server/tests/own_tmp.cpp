// own_tmp: runs a command with a /tmp of its own, so that the fixed paths a `server` makes there
// (its status socket /tmp/server_ipc_sockd_msg, the parameter lock /tmp/tq7_avset_flock) belong
// to that command alone: the camera of ./run.sh, and the tests of another ctest run, keep theirs.
//   own_tmp <command> [<argument>...]
// The command runs in a mount namespace of its own (nothing propagates back to the machine) with
// a tmpfs on /tmp. Every directory the machine's /tmp holds when the command starts is bound into
// it by name (a checkout or build folder there, a wine prefix's server folder, the X display
// sockets), so only its top-level files are private; those end with the namespace, when the last
// process in it ends. The working directory is kept. Without the right to make a mount namespace
// (root), the command runs on the shared /tmp after a note; a later step that fails exits 125.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kFailed = 125;   // as env(1) and timeout(1) say that they failed themselves

int iFail(const char *pcStep, const char *pcName)
{
    fprintf(stderr, "own_tmp: %s%s: %s\n", pcStep, pcName, strerror(errno));
    return kFailed;
}

// Binds each directory of the machine's /tmp (iOld, opened before the tmpfs hid it) into the new
// one under the same name, submounts included. A directory removed meanwhile (other programs'
// temporary folders come and go) is left out.
int iBindDirectories(int iOld)
{
    DIR *pDir = fdopendir(iOld);
    if (pDir == nullptr) {
        return iFail("cannot read /tmp", "");
    }
    int iRet = 0;
    for (dirent *p = readdir(pDir); p != nullptr && iRet == 0; p = readdir(pDir)) {
        struct stat st {};
        if (strcmp(p->d_name, ".") == 0 || strcmp(p->d_name, "..") == 0 ||
            fstatat(dirfd(pDir), p->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
            continue;
        }
        char acFrom[64 + NAME_MAX];
        char acTo[8 + NAME_MAX];
        snprintf(acFrom, sizeof(acFrom), "/proc/self/fd/%d/%s", dirfd(pDir), p->d_name);
        snprintf(acTo, sizeof(acTo), "/tmp/%s", p->d_name);
        if (mkdir(acTo, 0700) != 0) {
            iRet = iFail("cannot make ", acTo);
        } else if (mount(acFrom, acTo, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            if (errno == ENOENT) {
                rmdir(acTo);
            } else {
                iRet = iFail("cannot bind ", acTo);
            }
        }
    }
    closedir(pDir);
    return iRet;
}

int iMakeOwnTmp()
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return iFail("cannot make the mounts private", "");
    }
    const int iOld = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (iOld < 0) {
        return iFail("cannot open /tmp", "");
    }
    if (mount("own_tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        close(iOld);
        return iFail("cannot mount a tmpfs on /tmp", "");
    }
    return iBindDirectories(iOld);
}

}  // namespace

int main(int iArgc, char **ppcArgv)
{
    if (iArgc < 2) {
        fprintf(stderr, "usage: own_tmp <command> [<argument>...]\n");
        return 2;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        fprintf(stderr, "own_tmp: no mount namespace of its own (%s; needs root): %s runs with the shared /tmp\n",
                strerror(errno), ppcArgv[1]);
    } else if (const int iRet = iMakeOwnTmp(); iRet != 0) {
        return iRet;
    }
    execvp(ppcArgv[1], ppcArgv + 1);
    fprintf(stderr, "own_tmp: cannot run %s: %s\n", ppcArgv[1], strerror(errno));
    return 127;
}
