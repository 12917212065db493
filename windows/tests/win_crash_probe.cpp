// A program that crashes on purpose: the runner must report the crash as a failure (wine's
// debugger, when it runs, ends a crashed program with status 0).
#include <cstdio>

int main()
{
    std::puts("crashing");
    std::fflush(stdout);
    volatile int *piNull = nullptr;
    *piNull = 1;
    return 0;
}
