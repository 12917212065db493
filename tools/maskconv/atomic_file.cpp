// atomic_file.cpp - see atomic_file.h.
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace maskconv {

namespace {

// Puts the new bytes in a mkstemp file beside the target and renames it over the target only after
// the mode, the bytes, fsync and close have all succeeded. Until that rename the target is
// untouched. A failure once the temporary file exists ends in the unlink.
mode_t new_file_mode(const std::string &sPath)
{
    struct stat st {};
    if (stat(sPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return st.st_mode & 07777;
    }
    // umask can be read only by setting it, so it is set to 0 and put straight back; with 022 the
    // result is 0644.
    const mode_t old = umask(0);
    umask(old);
    return 0666 & ~old;
}

bool write_all(int iFd, const std::string &sBytes)
{
    size_t done = 0;
    while (done < sBytes.size()) {
        const ssize_t n = write(iFd, sBytes.data() + done, sBytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

WriteResult replace_file(const std::string &sPath, const std::string &sBytes)
{
    // Same directory as the target, so the rename never crosses a file system.
    std::string sTmpl = sPath + ".XXXXXX";
    std::vector<char> acTmp(sTmpl.begin(), sTmpl.end());
    acTmp.push_back('\0');
    const int iFd = mkstemp(acTmp.data());
    if (iFd < 0) {
        return WriteResult::kOpenFailed;
    }
    const mode_t mode = new_file_mode(sPath);
    bool bOk = fchmod(iFd, mode) == 0 && write_all(iFd, sBytes) && fsync(iFd) == 0;
    // close stands left of && so that it runs even after a failed step, and its own error still
    // counts.
    bOk = (close(iFd) == 0) && bOk;
    if (bOk && rename(acTmp.data(), sPath.c_str()) == 0) {
        return WriteResult::kOk;
    }
    unlink(acTmp.data());
    return WriteResult::kWriteFailed;
}

}  // namespace maskconv
