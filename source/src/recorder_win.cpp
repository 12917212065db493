// The recorder's platform layer on Windows: GetLocalTime, the '\' separator and files that are
// created new (never overwritten) and written through the C runtime's unbuffered descriptors,
// so that a short write on a full disk is seen at once.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdio>

#include "recorder.h"

void vRecordLocalTime(RecordLocalTime *pst)
{
    SYSTEMTIME st{};
    GetLocalTime(&st);
    *pst = RecordLocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

char cRecordPathSeparator()
{
    return '\\';
}

int iRecordFileCreate(const char *pcPath)
{
    return _open(pcPath, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

long lRecordFileWrite(int iFd, const void *pv, size_t ulLen)
{
    const auto *puc = static_cast<const uint8_t *>(pv);
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        const size_t ulChunk = ulLen - ulDone > 0x40000000u ? 0x40000000u : ulLen - ulDone;
        const int i = _write(iFd, puc + ulDone, static_cast<unsigned>(ulChunk));
        if (i <= 0) {
            break;   // a full disk: what was written so far
        }
        ulDone += static_cast<size_t>(i);
    }
    return static_cast<long>(ulDone);
}

int iRecordFileWriteStart(int iFd, const void *pv, size_t ulLen)
{
    if (_lseeki64(iFd, 0, SEEK_SET) != 0) {
        return -1;
    }
    const bool bOk = lRecordFileWrite(iFd, pv, ulLen) == static_cast<long>(ulLen);
    _lseeki64(iFd, 0, SEEK_END);
    return bOk ? 0 : -1;
}

int iRecordFileTruncate(int iFd, uint64_t ullLen)
{
    if (_chsize_s(iFd, static_cast<__int64>(ullLen)) != 0) {
        return -1;
    }
    return _lseeki64(iFd, 0, SEEK_END) < 0 ? -1 : 0;
}

int iRecordFileClose(int iFd)
{
    return iFd < 0 ? 0 : _close(iFd);
}
