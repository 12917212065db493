// Test platform helpers, Linux: the descriptor limit and /proc/self.
#pragma once
#include <dirent.h>
#include <sys/resource.h>
#include <sys/time.h>

namespace rtptest {

inline void raise_fd_limit()
{
    rlimit st{};
    getrlimit(RLIMIT_NOFILE, &st);
    st.rlim_cur = st.rlim_max;
    setrlimit(RLIMIT_NOFILE, &st);
}

inline int count_dir(const char *pcPath)
{
    int n = 0;
    if (auto *d = opendir(pcPath)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Open descriptors and threads of this process.
inline int count_open_handles() { return count_dir("/proc/self/fd"); }
inline int count_threads() { return count_dir("/proc/self/task"); }

// CPU time (user and system) of this process so far.
inline double process_cpu_seconds()
{
    rusage st{};
    getrusage(RUSAGE_SELF, &st);
    return (double)st.ru_utime.tv_sec + st.ru_utime.tv_usec / 1e6 + (double)st.ru_stime.tv_sec + st.ru_stime.tv_usec / 1e6;
}

}  // namespace rtptest
