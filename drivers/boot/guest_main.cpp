// The guest's test runner: runs every registered case (or those named on the command line) and
// prints "case <name>: ok" or "case <name>: FAILED ...", then "N passed, N failed".
#include <cstring>
#include <vector>

#include "boot_case.h"

namespace {

struct Case {
    const char *pcName;
    boot::CaseFn pfn;
};

std::vector<Case> &cases()
{
    static std::vector<Case> vec;
    return vec;
}

bool g_bFailed = false;

}  // namespace

namespace boot {

Registrar::Registrar(const char *pcName, CaseFn pfn) { cases().push_back({pcName, pfn}); }

void fail(const char *pcFile, int iLine, const std::string &strWhat)
{
    const char *pcBase = strrchr(pcFile, '/');
    printf("  %s:%d: %s\n", pcBase != nullptr ? pcBase + 1 : pcFile, iLine, strWhat.c_str());
    g_bFailed = true;
}

bool failed() { return g_bFailed; }

void figure(const std::string &strName, double dValue, const char *pcUnit)
{
    printf("figure %s %.3f %s\n", strName.c_str(), dValue, pcUnit);
    fflush(stdout);
}

}  // namespace boot

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int iPassed = 0, iFailed = 0;
    for (const Case &c : cases()) {
        bool bWanted = argc < 2;
        for (int i = 1; i < argc; i++)
            bWanted = bWanted || strcmp(argv[i], c.pcName) == 0;
        if (!bWanted)
            continue;
        g_bFailed = false;
        printf("case %s: start\n", c.pcName);
        c.pfn();
        printf("case %s: %s\n", c.pcName, g_bFailed ? "FAILED" : "ok");
        (g_bFailed ? iFailed : iPassed)++;
    }
    printf("%d passed, %d failed\n", iPassed, iFailed);
    return iFailed == 0 ? 0 : 1;
}
