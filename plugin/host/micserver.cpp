// micserver: runs the browser control's audio server on Linux, with a paced tone or a WAV file
// as its microphone. A developer tool for running and testing the portable core.
//
//   micserver -p server.params [--tone HZ | --wav FILE]
//
// The params file holds the page's server params as name=value lines ('#' starts a comment).
// SIGINT and SIGTERM stop the server through its stop channel.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio_capture.h"
#include "audio_server.h"
#include "audio_server_posix.h"
#include "param_file.h"
#include "server_param.h"
#include "wrapper_sys.h"

namespace {

AudioStopPipe *g_pstStop = nullptr;

void vOnSignal(int)
{
    if (g_pstStop != nullptr) {
        g_pstStop->Send();
    }
}

struct MicSource {
    int iToneHz = 1000;
    const char *pcWav = nullptr;
};

AudioCapture *pstCreateCapture(void *pvUser)
{
    const auto *pstSrc = static_cast<const MicSource *>(pvUser);
    auto *pstDev = new AudioCapturePaced(pstAudioClockSteady());
    if (pstSrc->pcWav != nullptr) {
        if (pstDev->LoadWav(pstSrc->pcWav) < 0) {
            delete pstDev;
            return nullptr;
        }
    } else {
        pstDev->SetToneHz(pstSrc->iToneHz);
    }
    return pstDev;
}

int iUsage()
{
    fputs("usage: micserver -p PARAMS_FILE [--tone HZ | --wav FILE.wav]\n", stderr);
    return 2;
}

}  // namespace

int main(int iArgc, char **ppcArgv)
{
    const char *pcParams = nullptr;
    MicSource stSrc;
    for (int i = 1; i < iArgc; ++i) {
        const bool bHasValue = i + 1 < iArgc;
        if (strcmp(ppcArgv[i], "-p") == 0 && bHasValue) {
            pcParams = ppcArgv[++i];
        } else if (strcmp(ppcArgv[i], "--tone") == 0 && bHasValue) {
            char *pcEnd = nullptr;
            errno = 0;
            const long lHz = strtol(ppcArgv[++i], &pcEnd, 10);
            if (errno != 0 || *pcEnd != '\0' || lHz < 1 || lHz > 8000) {
                fputs("micserver: --tone takes 1 to 8000 (Hz)\n", stderr);
                return 2;
            }
            stSrc.iToneHz = static_cast<int>(lHz);
        } else if (strcmp(ppcArgv[i], "--wav") == 0 && bHasValue) {
            stSrc.pcWav = ppcArgv[++i];
        } else {
            return iUsage();
        }
    }
    if (pcParams == nullptr) {
        return iUsage();
    }
    ParamMap mapParams;
    if (iParamFileRead(pcParams, &mapParams) < 0) {
        fprintf(stderr, "micserver: cannot read %s\n", pcParams);
        return 1;
    }
    ServerParam stParam;
    vServerParamRead(&stParam, pcParamMapLookup, &mapParams);
    if (stSrc.pcWav != nullptr) {
        // A file that cannot be opened is not a format question: say why it cannot.
        FILE *pfWav = fopen(stSrc.pcWav, "rb");
        if (pfWav == nullptr) {
            fprintf(stderr, "micserver: cannot read %s: %s\n", stSrc.pcWav, strerror(errno));
            return 1;
        }
        fclose(pfWav);
        AudioCapturePaced stProbe(pstAudioClockSteady());
        if (stProbe.LoadWav(stSrc.pcWav) < 0) {
            fprintf(stderr, "micserver: %s is not a 16-bit PCM WAV file\n", stSrc.pcWav);
            return 1;
        }
    }
    // An authentication file with a password holds it in clear: nobody but its owner may read it.
    struct stat stConf {};
    if (stParam.iConfFileState == VIEWER_PARAM_GIVEN && stat(stParam.caConfFile, &stConf) == 0 &&
        (stConf.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        conf_hash_tbl *pstConf = jt_pvCommonCreateHash(stParam.caConfFile, AUDIO_SERVER_CONF_BUCKETS);
        const bool bPassword = pstConf != nullptr && jt_pcCommonFindHashStr("RTSP_AUTH_PW", pstConf) != nullptr;
        jt_vCommonDestroyHash(pstConf);
        if (bPassword) {
            fputs("micserver: the caConfFile is readable by group or others; chmod 600 it\n", stderr);
            return 1;
        }
    }
    os_cre_disp();
    AudioStopPipe stStop;
    AudioServerPlatformPosix stPlatform;
    g_pstStop = &stStop;
    struct sigaction stAction {};
    stAction.sa_handler = vOnSignal;
    sigemptyset(&stAction.sa_mask);
    sigaction(SIGINT, &stAction, nullptr);
    sigaction(SIGTERM, &stAction, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const AudioServerHost stHost{&stPlatform, &stStop, pstCreateCapture, &stSrc, nullptr};
    if (iStartServer(&stParam, &stHost) < 0) {
        fputs("micserver: the server thread did not start\n", stderr);
        return 1;
    }
    const int iServing = iAudioServerWaitServing(30000);
    if (iServing == 1) {
        printf("micserver: serving on RTSP %s, HTTP %s\n", stParam.caRtspServerPort, stParam.caHttpServerPort);
        fflush(stdout);
        stStop.Wait();   // the server thread wakes on the same stop
    } else {
        fputs("micserver: the server did not start (the [micserver] lines name the cause when iMessageBoxLevel is 1 "
              "or more)\n",
              stderr);
    }
    iStopServer();
    g_pstStop = nullptr;
    os_del_disp();
    return iServing == 1 ? 0 : 1;
}
