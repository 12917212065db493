// Test platform helpers, Windows: no descriptor limit to raise; handles and threads counted
// by the system.
#pragma once
#include <windows.h>
#include <tlhelp32.h>

namespace rtptest {

inline void raise_fd_limit() {}

inline int count_open_handles()
{
    DWORD ulCount = 0;
    GetProcessHandleCount(GetCurrentProcess(), &ulCount);
    return static_cast<int>(ulCount);
}

inline int count_threads()
{
    int n = 0;
    HANDLE hSnap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (hSnap == INVALID_HANDLE_VALUE)
        return -1;
    THREADENTRY32 st{};
    st.dwSize = sizeof(st);
    for (BOOL b = Thread32First(hSnap, &st); b; b = Thread32Next(hSnap, &st))
        n += st.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(hSnap);
    return n;
}

// CPU time (user and system) of this process so far.
inline double process_cpu_seconds()
{
    FILETIME stCreate, stExit, stKernel, stUser;
    if (!GetProcessTimes(GetCurrentProcess(), &stCreate, &stExit, &stKernel, &stUser))
        return 0.0;
    auto sec = [](const FILETIME &st) { return (double)(((uint64_t)st.dwHighDateTime << 32) | st.dwLowDateTime) / 1e7; };
    return sec(stKernel) + sec(stUser);
}

}  // namespace rtptest
