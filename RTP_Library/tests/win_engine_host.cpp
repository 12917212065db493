// The engine's test host as a Windows program, for clients on the Linux side of wine: serves
// the host's streams ("/tone" and the others) on two free ports, writes "<rtsp> <http>" into
// the ports file, and stops once the stop file exists (or after 120 s).
//   win_engine_host <ports file> <stop file>      (Windows paths, e.g. Z:/tmp/x/ports)
#include <cstdio>
#include <string>

#include "engine_test_host.h"

using namespace engine_host;

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <ports file> <stop file>\n", argv[0]);
        return 2;
    }
    reset();
    Server srv;
    if (srv.iIndex < 0) {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
    }
    const std::string strTmp = std::string(argv[1]) + ".tmp";
    FILE *pFile = std::fopen(strTmp.c_str(), "wb");   // no CR before the newline
    if (pFile == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", strTmp.c_str());
        return 1;
    }
    std::fprintf(pFile, "%u %u\n", srv.usRtsp, srv.usHttp);
    std::fclose(pFile);
    std::rename(strTmp.c_str(), argv[1]);   // the ports appear whole
    const bool bStopped = wait_for(
        [&] {
            FILE *pStop = std::fopen(argv[2], "r");
            if (pStop != nullptr)
                std::fclose(pStop);
            return pStop != nullptr;
        },
        120000);
    std::printf("opens %d ends %d\n", host().iOpens.load(), host().iEnds.load());
    return bStopped ? 0 : 1;
}
