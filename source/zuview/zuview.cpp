// zuview: a developer's stand-in for the stream-source filter on Linux. It runs the live
// viewer core as the filter would (media configuration, then one video and one audio "pin"
// thread pulling pictures at the video pin's sample size and PCM at the audio pin's buffer size
// and pace), prints the frames per track and the statistics line each second, and saves the
// last picture.
//
//   zuview caSourceAddress=127.0.0.1 caUrl=rtsp://127.0.0.1:8554/unicast/h264:h264.par iProtocol=1
//          [any other viewer param=value] [seconds=N] [picture=last.ppm] [pcm=out.pcm] [log=frames.txt]
//          [hashes=1] [record_at=S record_for=T]   (records from second S for T seconds into caRecordPath)
//   zuview caRecordPath=DIR caRecordFile=NAME.txt [seconds=N] ...   (plays a recording)
//          [overlay=last.png]
//
// The log has one line per shown picture ("V") and kept audio frame ("A"): RTP timestamp, due
// time and hand-out time on the viewer's clock, bytes, and the hand-out on CLOCK_MONOTONIC;
// with hashes=1 beside them the picture's and the frame's PCM hash ("H", "S": RTP timestamp,
// FNV-1a 64);
// and one line per audio buffer the simulated sound card plays ("P"): the RTP timestamp of its
// first sample and when the card starts playing it, on CLOCK_MONOTONIC. With overlay=, each
// metadata payload taken for a picture ("M": kind 0 FD, 1 OD, 2 TA, RTP timestamp, bytes) and
// each picture's overlay lists ("O": changed flag, FD boxes, the OD cells' bounding box and
// count, TA indicators) are logged too, and the overlay layer is drawn (the RGB32 software
// layer) and blended over the saved last picture, written as a PNG.
//
// Exit status: 0 when the session ran and was stopped here, 1 when it failed or ended early,
// 2 for a bad command line.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <png.h>

#include "overlay_soft.h"
#include "viewer.h"
#include "wrapper_sys.h"

namespace {

std::atomic<bool> g_bInterrupted{false};

void on_signal(int)
{
    g_bInterrupted.store(true);
}

struct ParamField {
    const char *pcName;
    size_t ulValue;
    size_t ulState;
    size_t ulSize;   // 0: an integer
};
#define ZU_TEXT(f) {"ca" #f, offsetof(ViewerParam, ca##f), offsetof(ViewerParam, i##f##State), sizeof(ViewerParam::ca##f)}
#define ZU_INT(f) {#f, offsetof(ViewerParam, f), offsetof(ViewerParam, f##State), 0}
const ParamField kFields[] = {
    ZU_TEXT(SourceAddress), ZU_TEXT(Url), ZU_INT(iProtocol), ZU_INT(iRtpRecvBufSize), ZU_INT(iFrameDeleteTime),
    ZU_INT(iFixedDelayTime), ZU_INT(iVideoPlayThreshold), ZU_INT(iAudioPlayThreshold),
    ZU_INT(iIntelliDisplayThreshold), ZU_INT(iPlayMode), ZU_INT(iVideoDecoderThread), ZU_INT(iIpv6McastHopLimit),
    ZU_INT(iRtpMtu), ZU_INT(iIpAddressFamily), ZU_INT(iNicNumber), ZU_TEXT(ConfFile), ZU_INT(iIntelliStringSize),
    ZU_INT(iOdLineWidth), ZU_INT(iFdLineWidth), ZU_INT(iOdArrowLineWidth), ZU_INT(iVideoPlayInfoStringSize),
    ZU_INT(iMessageBoxLevel), ZU_TEXT(RecordPath), ZU_TEXT(RecordFile),
};

// Fills one field; the text limit of the page (half the field) gives state -1 like the control.
bool set_field(ViewerParam *pst, const std::string &strKey, const std::string &strValue)
{
    for (const ParamField &f : kFields) {
        if (strKey != f.pcName) {
            continue;
        }
        auto *pucBase = reinterpret_cast<unsigned char *>(pst);
        int32_t iState = VIEWER_PARAM_GIVEN;
        if (f.ulSize > 0) {
            char *pc = reinterpret_cast<char *>(pucBase + f.ulValue);
            memset(pc, 0, f.ulSize);
            if (strValue.size() >= f.ulSize / 2) {
                iState = VIEWER_PARAM_TOO_LONG;
            } else {
                memcpy(pc, strValue.data(), strValue.size());
            }
        } else {
            char *pcEnd = nullptr;
            const long l = strtol(strValue.c_str(), &pcEnd, 10);
            if (strValue.empty() || *pcEnd != '\0') {
                return false;
            }
            const int32_t iValue = static_cast<int32_t>(l);
            memcpy(pucBase + f.ulValue, &iValue, sizeof(iValue));
        }
        memcpy(pucBase + f.ulState, &iState, sizeof(iState));
        return true;
    }
    return false;
}

struct Run {
    QuarelViewer *pViewer = nullptr;
    VideoConf stVideo{};
    AudioConf stAudio{};
    std::atomic<bool> bPinStop{false};
    std::atomic<bool> bVideoEnded{false}, bAudioEnded{false};
    std::atomic<long> lPictures{0}, lAudioBytes{0};
    std::mutex mLast;
    std::vector<uint8_t> vecLast;
    bool bHaveLast = false;
    std::string strPlayInfo;
    FILE *pfPcm = nullptr;
    // Audio pin thread: where each kept frame's samples start in the PCM handed out so far.
    std::deque<std::pair<long, uint32_t>> dqAudioFrames;
    long lAudioKept = 0;
    uint32_t ulPictureTs = 0;   // video pin thread: the last shown picture's
    bool bHashes = false;
    FILE *pfLog = nullptr;
    std::mutex mLog;
    // Video pin thread: the overlay layer (null without overlay=).
    OverlaySoftLayer *pstLayer = nullptr;
    std::vector<uint8_t> vecLayerLast;   // the last picture with the layer blended over it
};

// The camera stamps its frames on this clock, so on one machine it gives each picture's age.
double monotonic_seconds()
{
    timespec st{};
    clock_gettime(CLOCK_MONOTONIC, &st);
    return static_cast<double>(st.tv_sec) + st.tv_nsec / 1e9;
}

// The control's callback: the recorder's states as the record button would see them.
int on_callback(int iType, void *, void *pvData)
{
    if (iType == VIEWER_CALLBACK_RECORD) {
        printf("zuview: record state %d\n", *static_cast<int32_t *>(pvData));
        fflush(stdout);
    }
    return 0;
}

uint64_t fnv1a(const uint8_t *puc, size_t ulLen)
{
    uint64_t ull = 14695981039346656037ull;
    for (size_t i = 0; i < ulLen; ++i) {
        ull = (ull ^ puc[i]) * 1099511628211ull;
    }
    return ull;
}

void pin_stop(void *pv)
{
    static_cast<Run *>(pv)->bPinStop.store(true);
}

void on_picture(void *pv, uint32_t ulTs, double dDue, double dNow, int iBytes)
{
    Run *p = static_cast<Run *>(pv);
    if (p->pfLog != nullptr) {
        std::lock_guard<std::mutex> g(p->mLog);
        fprintf(p->pfLog, "V %u %.6f %.6f %d %.6f\n", ulTs, dDue, dNow, iBytes, monotonic_seconds());
    }
    p->ulPictureTs = ulTs;   // the video pin's own thread
}

void on_audio(void *pv, const uint8_t *pucPcm, int iBytes, uint32_t ulTs, double dDue, double dNow)
{
    Run *p = static_cast<Run *>(pv);
    p->dqAudioFrames.emplace_back(p->lAudioKept, ulTs);   // runs on the audio pin's thread
    p->lAudioKept += iBytes;
    if (p->pfLog != nullptr) {
        std::lock_guard<std::mutex> g(p->mLog);
        fprintf(p->pfLog, "A %u %.6f %.6f %d %.6f\n", ulTs, dDue, dNow, iBytes, monotonic_seconds());
        if (p->bHashes) {
            fprintf(p->pfLog, "S %u %016llx\n", ulTs,
                    static_cast<unsigned long long>(fnv1a(pucPcm, static_cast<size_t>(iBytes))));
        }
    }
}

void on_metadata(void *pv, int iKind, const uint8_t *, int iLen, uint32_t ulTs, int)
{
    Run *p = static_cast<Run *>(pv);
    if (p->pfLog != nullptr) {
        std::lock_guard<std::mutex> g(p->mLog);
        fprintf(p->pfLog, "M %d %u %d\n", iKind, ulTs, iLen);
    }
}

// One "O" line: what the overlay shows over the picture just handed out.
void log_overlay(Run *p, const OverlayInfo &st)
{
    if (p->pfLog == nullptr) {
        return;
    }
    std::string str = "O " + std::to_string(st.iChanged) + " fd " + std::to_string(st.stFd.iBoxCount);
    for (int i = 0; i < st.stFd.iBoxCount; ++i) {
        const OverlayBox &b = st.stFd.astBox[i];
        str += " " + std::to_string(b.sLeft) + " " + std::to_string(b.sTop) + " " + std::to_string(b.sRight) + " " +
               std::to_string(b.sBottom);
    }
    int l = 1 << 30, t = 1 << 30, r = -1, b = -1;
    for (int i = 0; i < st.stOd.iCellCount; ++i) {
        const OverlayCell &c = st.stOd.astCell[i];
        l = std::min(l, static_cast<int>(c.sLeft));
        t = std::min(t, static_cast<int>(c.sTop));
        r = std::max(r, static_cast<int>(c.sRight));
        b = std::max(b, static_cast<int>(c.sBottom));
    }
    if (st.stOd.iCellCount == 0) {
        l = t = r = b = -1;
    }
    str += " cells " + std::to_string(st.stOd.iCellCount) + " " + std::to_string(l) + " " + std::to_string(t) + " " +
           std::to_string(r) + " " + std::to_string(b) + " ta " + std::to_string(st.stTa.iIndicatorCount);
    std::lock_guard<std::mutex> g(p->mLog);
    fprintf(p->pfLog, "%s\n", str.c_str());
}

void video_pin(Run *p)
{
    // Two samples in turn, like a renderer's allocator: the shown one is kept as the last
    // picture without a copy (a 720p copy per picture would cost a fifth of the CPU measured).
    std::vector<uint8_t> vec(static_cast<size_t>(p->stVideo.iWidth) * p->stVideo.iHeight * 4);
    {
        std::lock_guard<std::mutex> g(p->mLast);
        p->vecLast.assign(vec.size(), 0);
    }
    OverlayInfo stOverlay{};
    bool bFirst = true;
    while (!p->bPinStop.load()) {
        const int iRet = p->pViewer->iGetVideoFrame(vec.data(), static_cast<int>(vec.size()), 0, &stOverlay);
        if (iRet <= 0) {
            break;
        }
        if (bFirst) {
            bFirst = false;   // the black "buffering" picture
            continue;
        }
        p->lPictures.fetch_add(1);
        if (p->pfLog != nullptr && p->bHashes) {
            std::lock_guard<std::mutex> g(p->mLog);
            fprintf(p->pfLog, "H %u %016llx\n", p->ulPictureTs,
                    static_cast<unsigned long long>(fnv1a(vec.data(), static_cast<size_t>(iRet))));
        }
        if (p->pstLayer != nullptr) {
            log_overlay(p, stOverlay);
            if (stOverlay.iChanged != 0) {
                iDrawSoftLayer(p->pstLayer, &stOverlay);
            }
        }
        std::lock_guard<std::mutex> g(p->mLast);
        p->vecLast.swap(vec);
        p->bHaveLast = true;
        if (p->pstLayer != nullptr && iRet == p->stVideo.iWidth * p->stVideo.iHeight * 4) {
            p->vecLayerLast = p->vecLast;
            vBlendSoftLayer(p->pstLayer, p->vecLayerLast.data(), p->stVideo.iWidth * 4);
        }
        if (stOverlay.pcPlayInfo != nullptr) {
            p->strPlayInfo = stOverlay.pcPlayInfo;
        }
    }
    p->bVideoEnded.store(true);
}

// A sound card that plays the pin's buffers back to back at the nominal rate.
void audio_pin(Run *p)
{
    const int iCh = p->stAudio.iCh > 0 ? p->stAudio.iCh : 1;
    const int iHz = p->stAudio.iHz > 0 ? p->stAudio.iHz : 8000;
    std::vector<uint8_t> vec(static_cast<size_t>(2 * iCh * 1024));
    const auto tBuffer = std::chrono::microseconds(1024LL * 1000000 / iHz);
    auto tNext = std::chrono::steady_clock::now();
    while (!p->bPinStop.load()) {
        const int iRet = p->pViewer->iGetAudioFrame(vec.data(), static_cast<int>(vec.size()));
        if (iRet <= 0) {
            break;
        }
        // The RTP timestamp of the buffer's first sample and when the card starts playing it.
        const long lStart = p->lAudioBytes.fetch_add(iRet);
        while (p->dqAudioFrames.size() > 1 && p->dqAudioFrames[1].first <= lStart) {
            p->dqAudioFrames.pop_front();
        }
        const auto tStart = std::max(tNext, std::chrono::steady_clock::now());
        if (p->pfLog != nullptr && !p->dqAudioFrames.empty()) {
            const uint32_t ulTs = p->dqAudioFrames.front().second +
                                  static_cast<uint32_t>((lStart - p->dqAudioFrames.front().first) / (2 * iCh));
            const double dStart = monotonic_seconds() +
                                  std::chrono::duration<double>(tStart - std::chrono::steady_clock::now()).count();
            std::lock_guard<std::mutex> g(p->mLog);
            fprintf(p->pfLog, "P %u %.6f\n", ulTs, dStart);
        }
        if (p->pfPcm != nullptr) {
            fwrite(vec.data(), 1, static_cast<size_t>(iRet), p->pfPcm);
        }
        // The card's playback pace; after an underrun it starts again from now. The wait is
        // cut into short steps so that a stop ends it whatever the buffer's length.
        tNext += tBuffer;
        if (tNext < std::chrono::steady_clock::now()) {
            tNext = std::chrono::steady_clock::now();
        }
        while (!p->bPinStop.load() && std::chrono::steady_clock::now() < tNext) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                tNext - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
        }
    }
    p->bAudioEnded.store(true);
}

bool save_picture(const std::string &strPath, const std::vector<uint8_t> &vec, int iWidth, int iHeight)
{
    if (vec.size() < static_cast<size_t>(iWidth) * iHeight * 4) {
        return false;
    }
    errno = 0;
    FILE *pf = fopen(strPath.c_str(), "wb");
    if (pf == nullptr) {
        return false;
    }
    fprintf(pf, "P6\n%d %d\n255\n", iWidth, iHeight);
    for (size_t i = 0; i < static_cast<size_t>(iWidth) * iHeight; ++i) {
        const uint8_t auc[3] = {vec[4 * i + 2], vec[4 * i + 1], vec[4 * i]};   // B, G, R, 0 in memory
        fwrite(auc, 1, 3, pf);
    }
    return fclose(pf) == 0;
}

const char *const kUsage =
    "usage: zuview caSourceAddress=<this host's address> caUrl=rtsp://<camera>:<port>/<mode>/<codec>:<file>[+...]\n"
    "              iProtocol=<1|2|3> [<viewer param>=<value> ...] [seconds=N] [picture=last.ppm] [pcm=out.pcm]\n"
    "              [log=frames.txt] [overlay=last.png] [hashes=1] [record_at=S record_for=T caRecordPath=DIR]\n"
    "       zuview caRecordPath=DIR caRecordFile=YYYYMMDD_hhmmss_mmm.txt [seconds=N] [picture=...] [log=...]\n"
    "Plays a camera's stream (or a recording) through the PC viewer's core and prints the frames per\n"
    "track and the statistics line each second.\n"
    "  iProtocol      1 RTP over UDP (also a multicast URL), 2 interleaved in RTSP, 3 the HTTP tunnel\n"
    "                 (an http:// URL on the camera's HTTP port)\n"
    "  viewer params  the page's params by name: iRtpRecvBufSize, iFrameDeleteTime, iFixedDelayTime,\n"
    "                 iVideoPlayThreshold, iAudioPlayThreshold, iIntelliDisplayThreshold, iPlayMode,\n"
    "                 iVideoDecoderThread, iIpv6McastHopLimit, iRtpMtu, iIpAddressFamily, iNicNumber,\n"
    "                 caConfFile, iIntelliStringSize, iOdLineWidth, iFdLineWidth, iOdArrowLineWidth,\n"
    "                 iVideoPlayInfoStringSize, iMessageBoxLevel (default 1)\n"
    "  seconds=N      stop after N seconds (default: at Ctrl-C)\n"
    "  picture=FILE   the last picture as PPM (default zuview_last.ppm)\n"
    "  pcm=FILE       the audio handed out, 16-bit PCM\n"
    "  log=FILE       one line per picture and audio frame shown\n"
    "  overlay=FILE   draw the FD/OD/TA metadata overlay; the last picture with it as PNG\n"
    "  hashes=1       log each picture's and audio frame's hash\n"
    "  record_at=S record_for=T   record from second S for T seconds into caRecordPath\n"
    "Exit status: 0 stopped by time or Ctrl-C (or at a recording's end), 1 the session failed or\n"
    "ended, 2 a bad command line.\n";

// An RGB32 picture (B, G, R, 0 in memory) as an 8-bit RGB PNG.
bool save_png(const std::string &strPath, const std::vector<uint8_t> &vec, int iWidth, int iHeight)
{
    if (vec.size() < static_cast<size_t>(iWidth) * iHeight * 4) {
        return false;
    }
    png_image st{};
    st.version = PNG_IMAGE_VERSION;
    st.width = static_cast<png_uint_32>(iWidth);
    st.height = static_cast<png_uint_32>(iHeight);
    st.format = PNG_FORMAT_BGRA;
    std::vector<uint8_t> vecOpaque(vec.begin(), vec.begin() + static_cast<ptrdiff_t>(iWidth) * iHeight * 4);
    for (size_t i = 3; i < vecOpaque.size(); i += 4) {
        vecOpaque[i] = 0xFF;
    }
    errno = 0;
    return png_image_write_to_file(&st, strPath.c_str(), 0, vecOpaque.data(), iWidth * 4, nullptr) != 0;
}

// Reports a save: the file's name, or why it could not be written (errno of the failed call).
bool saved(bool bSaved, const char *pcWhat, const std::string &strPath)
{
    if (bSaved) {
        printf("zuview: %s %s\n", pcWhat, strPath.c_str());
        return true;
    }
    fprintf(stderr, "zuview: cannot write the %s to %s: %s\n", pcWhat, strPath.c_str(),
            errno != 0 ? strerror(errno) : "write failed");
    return false;
}

}   // namespace

int main(int argc, char **argv)
{
    ViewerParam stParam{};
    int iSeconds = 0, iRecordAt = -1, iRecordFor = 0;
    bool bHashes = false;
    std::string strPicture = "zuview_last.ppm", strPcm, strLog, strOverlay;
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        const char *pcEq = strchr(argv[i], '=');
        if (pcEq == nullptr) {
            fprintf(stderr, "zuview: argument without '=': %s\n%s", argv[i], kUsage);
            return 2;
        }
        const std::string strKey(argv[i], static_cast<size_t>(pcEq - argv[i])), strValue(pcEq + 1);
        if (strKey == "seconds") {
            iSeconds = atoi(strValue.c_str());
        } else if (strKey == "picture") {
            strPicture = strValue;
        } else if (strKey == "pcm") {
            strPcm = strValue;
        } else if (strKey == "log") {
            strLog = strValue;
        } else if (strKey == "hashes") {
            bHashes = strValue == "1";
        } else if (strKey == "record_at") {
            iRecordAt = atoi(strValue.c_str());
        } else if (strKey == "record_for") {
            iRecordFor = atoi(strValue.c_str());
        } else if (strKey == "overlay") {
            strOverlay = strValue;
        } else if (!set_field(&stParam, strKey, strValue)) {
            fprintf(stderr, "zuview: unknown parameter or bad value: %s\n", argv[i]);
            return 2;
        }
    }
    if (stParam.iMessageBoxLevelState == VIEWER_PARAM_ABSENT) {
        stParam.iMessageBoxLevel = 1;   // a developer wants to see the errors
        stParam.iMessageBoxLevelState = VIEWER_PARAM_GIVEN;
    }
    if (stParam.iVideoPlayInfoStringSizeState == VIEWER_PARAM_ABSENT) {
        stParam.iVideoPlayInfoStringSize = 16;
        stParam.iVideoPlayInfoStringSizeState = VIEWER_PARAM_GIVEN;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);

    Run stRun;
    stRun.bHashes = bHashes;
    if (!strPcm.empty() && (stRun.pfPcm = fopen(strPcm.c_str(), "wb")) == nullptr) {
        fprintf(stderr, "zuview: cannot write %s\n", strPcm.c_str());
        return 2;
    }
    if (!strLog.empty() && (stRun.pfLog = fopen(strLog.c_str(), "w")) == nullptr) {
        fprintf(stderr, "zuview: cannot write %s\n", strLog.c_str());
        return 2;
    }
    ViewerSeams stSeams = stViewerDefaultSeams();
    stSeams.pfPinStop = pin_stop;
    stSeams.stObserver = ViewerPlayoutObserver{on_picture, on_audio, &stRun};
    if (!strOverlay.empty()) {
        stSeams.stHooks.pfMetadata = on_metadata;
        stSeams.stHooks.pvUser = &stRun;
    }
    const ViewerCallback stCallback{nullptr, on_callback};
    const bool bFile = stParam.iRecordFileState != VIEWER_PARAM_ABSENT;
    // The live viewer's RTP sessions and relays share the process's dispatch lock.
    const bool bDispatchLock = os_cre_disp() == 0;
    if (bDispatchLock) {
        stRun.pViewer = pCreateQuarelViewer(bFile ? VIEWER_KIND_FILE : VIEWER_KIND_STREAM, nullptr, &stCallback,
                                            &stParam, &stRun, &stSeams);
    }
    int iExit = 1;
    bool bConf = false;
    if (stRun.pViewer != nullptr && stRun.pViewer->iStartViewer() == 0) {
        // A camera that keeps its SDP back holds iGetMediaConf: Ctrl-C asks the start to give up,
        // as the filter's stop does from the control's thread.
        std::atomic<bool> bConfDone{false};
        std::thread thInterrupt([&stRun, &bConfDone] {
            while (!bConfDone.load()) {
                if (g_bInterrupted.load()) {
                    stRun.pViewer->vRequestStop();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        bConf = stRun.pViewer->iGetMediaConf(&stRun.stVideo, &stRun.stAudio) == 0;
        bConfDone.store(true);
        thInterrupt.join();
    }
    if (bConf && stRun.stVideo.iActive == 0 && stRun.stAudio.iActive == 0) {
        fprintf(stderr, "zuview: the stream has no video or audio track to play\n");
    } else if (bConf) {
        printf("zuview: video %d (%dx%d), audio %d (%d Hz, %d ch)\n", stRun.stVideo.iActive, stRun.stVideo.iWidth,
               stRun.stVideo.iHeight, stRun.stAudio.iActive, stRun.stAudio.iHz, stRun.stAudio.iCh);
        fflush(stdout);
        std::thread thVideo, thAudio;
        if (!strOverlay.empty() && stRun.stVideo.iActive != 0 &&
            (stRun.pstLayer = pCreateSoftLayer(stRun.stVideo.iWidth, stRun.stVideo.iHeight, nullptr)) == nullptr) {
            fprintf(stderr, "zuview: no overlay layer (fonts missing?)\n");
        }
        if (stRun.stVideo.iActive != 0) {
            thVideo = std::thread(video_pin, &stRun);
        } else {
            stRun.bVideoEnded.store(true);
        }
        if (stRun.stAudio.iActive != 0) {
            thAudio = std::thread(audio_pin, &stRun);
        } else {
            stRun.bAudioEnded.store(true);
        }
        stRun.pViewer->iStartReceive();
        long lLastPictures = 0, lLastAudio = 0;
        auto tTick = std::chrono::steady_clock::now();
        int iElapsed = 0;
        bool bEndedEarly = false;
        while (!g_bInterrupted.load() && (iSeconds == 0 || iElapsed < iSeconds)) {
            if (stRun.bPinStop.load() || (stRun.bVideoEnded.load() && stRun.bAudioEnded.load())) {
                bEndedEarly = true;
                break;
            }
            tTick += std::chrono::seconds(1);
            while (std::chrono::steady_clock::now() < tTick && !g_bInterrupted.load() && !stRun.bPinStop.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));   // the once-a-second report's pace
            }
            if (std::chrono::steady_clock::now() < tTick) {
                continue;
            }
            ++iElapsed;
            if (iElapsed == iRecordAt && stRun.pViewer->iStartRecording() != 0) {
                printf("zuview: the recording did not start\n");
            }
            if (iRecordAt >= 0 && iElapsed == iRecordAt + iRecordFor) {
                stRun.pViewer->iTermRecording();
            }
            const long lPictures = stRun.lPictures.load(), lAudio = stRun.lAudioBytes.load();
            std::string strInfo;
            {
                std::lock_guard<std::mutex> g(stRun.mLast);
                strInfo = stRun.strPlayInfo;
            }
            printf("zuview: %ds video %ld frames/s, audio %ld bytes/s | %s\n", iElapsed, lPictures - lLastPictures,
                   lAudio - lLastAudio, strInfo.c_str());
            fflush(stdout);
            lLastPictures = lPictures;
            lLastAudio = lAudio;
        }
        stRun.pViewer->iStopViewer();
        stRun.bPinStop.store(true);
        if (thVideo.joinable()) {
            thVideo.join();
        }
        if (thAudio.joinable()) {
            thAudio.join();
        }
        iExit = bEndedEarly && !bFile ? 1 : 0;   // a recording ends by itself
        printf("zuview: total video %ld frames, audio %ld bytes\n", stRun.lPictures.load(), stRun.lAudioBytes.load());
        std::lock_guard<std::mutex> g(stRun.mLast);
        // A picture asked for and not written is a failure of the run, said with its reason.
        if (stRun.bHaveLast &&
            !saved(save_picture(strPicture, stRun.vecLast, stRun.stVideo.iWidth, stRun.stVideo.iHeight),
                   "last picture", strPicture)) {
            iExit = 1;
        }
        if (!strOverlay.empty() && !stRun.vecLayerLast.empty() &&
            !saved(save_png(strOverlay, stRun.vecLayerLast, stRun.stVideo.iWidth, stRun.stVideo.iHeight),
                   "last picture with its overlay", strOverlay)) {
            iExit = 1;
        }
    } else {
        fprintf(stderr, g_bInterrupted.load() ? "zuview: stopped before the stream started\n"
                                              : "zuview: the viewer did not start\n");
    }
    if (stRun.pViewer != nullptr) {
        stRun.pViewer->iStopViewer();
    }
    delete stRun.pViewer;
    if (bDispatchLock) {
        os_del_disp();
    }
    vDestroySoftLayer(stRun.pstLayer);
    if (stRun.pfPcm != nullptr) {
        fclose(stRun.pfPcm);
    }
    if (stRun.pfLog != nullptr) {
        fclose(stRun.pfLog);
    }
    return iExit;
}
