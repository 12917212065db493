// win_micserver: the browser control's audio server on Windows as a control in mode 2 runs it
// (the params' exchange, the mutex "PlugInServer", the server thread with its stop pipe, the
// DirectSound microphone), outside a browser, for the tests under wine.
//
//   win_micserver -p PARAMS [-o LOG]   serve until the stop pipe is written or opened
//   win_micserver --stop               write "stop" into the stop pipe (exit 0, or 1: no pipe)
//
// The params file holds the page's server params as name=value lines (iMode is taken as 2).
// The debug texts the control would show in message boxes go to LOG (or standard output), one
// a line after the tick count in ms, flushed at once; "serving" is written once the server
// answers, after a line naming a missing capture device when there is none.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "audio_server_win.h"
#include "control_param.h"
#include "param_file.h"

namespace {

FILE *g_pfLog = nullptr;

void vLog(const char *pcText, void *)
{
    fprintf(g_pfLog, "%llu %s\n", static_cast<unsigned long long>(GetTickCount64()), pcText);
    fflush(g_pfLog);
}

// Whether the default capture device opens as the send loops open it (8 kHz mono, 20 ms
// blocks): without one every session would stay silent with nothing said.
bool bMicrophone()
{
    AudioCapture *pstDev = pstAudioCaptureDSoundCreate(nullptr);
    const bool bOpen = pstDev != nullptr && pstDev->Open(8000, 1, 320, 20) == 0;
    delete pstDev;
    return bOpen;
}

int iUsage()
{
    fputs("usage: win_micserver -p PARAMS_FILE [-o LOG_FILE] | win_micserver --stop\n", stderr);
    return 2;
}

}  // namespace

int main(int iArgc, char **ppcArgv)
{
    const char *pcParams = nullptr;
    const char *pcLog = nullptr;
    for (int i = 1; i < iArgc; ++i) {
        if (strcmp(ppcArgv[i], "--stop") == 0 && iArgc == 2) {
            return iWriteStopPipe() == 0 ? 0 : 1;
        }
        if (strcmp(ppcArgv[i], "-p") == 0 && i + 1 < iArgc) {
            pcParams = ppcArgv[++i];
        } else if (strcmp(ppcArgv[i], "-o") == 0 && i + 1 < iArgc) {
            pcLog = ppcArgv[++i];
        } else {
            return iUsage();
        }
    }
    if (pcParams == nullptr) {
        return iUsage();
    }
    ParamMap mapParams;
    if (iParamFileRead(pcParams, &mapParams) < 0) {
        fprintf(stderr, "win_micserver: cannot read %s\n", pcParams);
        return 1;
    }
    mapParams["iMode"].assign(1, '2');   // a control in mode 2
    g_pfLog = pcLog != nullptr ? fopen(pcLog, "w") : stdout;
    if (g_pfLog == nullptr) {
        fprintf(stderr, "win_micserver: cannot write %s\n", pcLog);
        return 1;
    }
    iControlCountUp();
    int iRet = 1;
    {
        ControlParams stCtl;
        iControlParamExchange(&stCtl, pcParamMapLookup, &mapParams, vLog, nullptr);
        PluginServer stServer(&stCtl, vLog, nullptr);
        if (stServer.Create() == 0) {
            if (iAudioServerWaitServing(30000) == 1) {
                if (!bMicrophone()) {
                    vLog("no capture device: the microphone cannot be opened, sessions will send no audio", nullptr);
                }
                vLog("serving", nullptr);
                // Until another process writes to (or opens) the pipe.
                while (iAudioServerWaitEnded(1000) == 0) {
                }
                iRet = 0;
            } else {
                vLog("the server did not start", nullptr);
            }
        }
        stServer.Destroy();
    }
    iControlCountDown();
    vLog("ended", nullptr);
    if (g_pfLog != stdout) {
        fclose(g_pfLog);
    }
    return iRet;
}
