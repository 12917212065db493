// The recorder's platform layer on POSIX systems: local time, the '/' separator and files that
// are created new and written with plain system calls (a short write is seen at once, not at a
// later flush).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "recorder.h"

void vRecordLocalTime(RecordLocalTime *pst)
{
    timespec stNow{};
    clock_gettime(CLOCK_REALTIME, &stNow);
    tm stTm{};
    localtime_r(&stNow.tv_sec, &stTm);
    *pst = RecordLocalTime{static_cast<unsigned>(stTm.tm_year + 1900), static_cast<unsigned>(stTm.tm_mon + 1),
                           static_cast<unsigned>(stTm.tm_mday),        static_cast<unsigned>(stTm.tm_hour),
                           static_cast<unsigned>(stTm.tm_min),         static_cast<unsigned>(stTm.tm_sec),
                           static_cast<unsigned>(stNow.tv_nsec / 1000000)};
}

char cRecordPathSeparator()
{
    return '/';
}

int iRecordFileCreate(const char *pcPath)
{
    return open(pcPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

long lRecordFileWrite(int iFd, const void *pv, size_t ulLen)
{
    const auto *puc = static_cast<const uint8_t *>(pv);
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        const ssize_t l = write(iFd, puc + ulDone, ulLen - ulDone);
        if (l < 0 && errno == EINTR) {
            continue;
        }
        if (l <= 0) {
            break;   // a full disk: what was written so far
        }
        ulDone += static_cast<size_t>(l);
    }
    return static_cast<long>(ulDone);
}

int iRecordFileWriteStart(int iFd, const void *pv, size_t ulLen)
{
    const auto *puc = static_cast<const uint8_t *>(pv);
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        const ssize_t l = pwrite(iFd, puc + ulDone, ulLen - ulDone, static_cast<off_t>(ulDone));
        if (l < 0 && errno == EINTR) {
            continue;
        }
        if (l <= 0) {
            return -1;
        }
        ulDone += static_cast<size_t>(l);
    }
    return 0;
}

int iRecordFileTruncate(int iFd, uint64_t ullLen)
{
    if (ftruncate(iFd, static_cast<off_t>(ullLen)) != 0) {
        return -1;
    }
    return lseek(iFd, 0, SEEK_END) < 0 ? -1 : 0;
}

int iRecordFileClose(int iFd)
{
    return iFd < 0 ? 0 : close(iFd);
}
