// The live stream viewer's session thread (see viewer_stream.h); the playout is in
// viewer_playout.cpp.
#include "viewer_stream.h"

#include "os_platform.h"
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "jt_common_rtp.h"
#include "rtp_rbuf.h"
#include "rtspi_client.h"
#include "viewer_file.h"

namespace {

constexpr uint32_t kRtpBandwidth = 512000;
// Passed as the receive buffer size of a video track's RTP session: 0x2000000 is 32 MiB, against 1
// MiB for audio and 2 MiB for metadata.
constexpr int kVideoRecvBuf = 0x2000000;
constexpr int kAudioRecvBuf = 0x100000;
constexpr int kMetaRecvBuf = 0x200000;
constexpr int kEventMask = RTP_EVT_OVR_DAT | RTP_EVT_COL_SRC;
// Sleep of the running loop in vSession, so a stop, a due keep-alive or a terminating recording is
// noticed about 100 ms late at worst, request time aside.
constexpr int kKeepAliveStepMs = 100;
// After iStopViewer, a request still waiting on the camera gets this long before the engine
// gives it up, so that the TEARDOWN of a live camera is still answered while a silent camera
// cannot hold the stop beyond two seconds. Before the SDP came there is no session to tear
// down, and the wait ends at once.
constexpr int64_t kStopGraceMs = 1200;

// This table and the two below are indexed by the VIEWER_KIND_ values, so their entries must stay
// in the same order as those constants, and so must kDone in vSession.
const char *const kKindName[VIEWER_KIND_COUNT] = {"video", "audio", "fd", "od", "ta"};
const char *const kKindPrefix[VIEWER_KIND_COUNT] = {"V", "A", "FD", "OD", "TA"};
// Translates a kind index into its bit of m_iTrackBits, the set of tracks that were set up.
const int kKindBit[VIEWER_KIND_COUNT] = {VIEWER_TRACK_VIDEO, VIEWER_TRACK_AUDIO, VIEWER_TRACK_FD, VIEWER_TRACK_OD,
                                         VIEWER_TRACK_TA};

// Monotonic time for the stop grace, the keep-alive and the wait for the pins. It does not go
// through the seams, and a change of the system's date cannot shorten or stretch a deadline.
int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Event callback of every track session: the overrun and collision events need no action.
void vViewerRtpCallBack(rtp_session *, rtp_event *, void *) {}

// The cast folds two tests into one: a negative client error such as -1 becomes 4294967295 and
// fails like a status of 400 or more, while 0 and 399 pass.
bool status_failed(int iRet)
{
    return static_cast<unsigned>(iRet) > 399u;
}

bool is_multicast(const char *pcAddr)
{
    in_addr st4{};
    if (inet_pton(AF_INET, pcAddr, &st4) == 1) {
        return (ntohl(st4.s_addr) >> 28) == 0xE;
    }
    return strncasecmp(pcAddr, "ff", 2) == 0;
}

}   // namespace

// Returns null for an unknown kind and also when the allocation fails, so a caller cannot tell the
// two apart. The seams are copied, and a null pstSeams selects the platform's defaults.
QuarelViewer *pCreateQuarelViewer(int iKind, const ViewerExParam *pstEx, const ViewerCallback *pstCallback,
                                  const ViewerParam *pstParam, void *pvFilter, const ViewerSeams *pstSeams)
{
    const ViewerSeams stSeams = pstSeams != nullptr ? *pstSeams : stViewerDefaultSeams();
    if (iKind == VIEWER_KIND_FILE) {
        return new (std::nothrow) QuarelFileViewer(pstEx, pstCallback, pstParam, pvFilter, stSeams);
    }
    if (iKind != VIEWER_KIND_STREAM) {
        return nullptr;
    }
    return new (std::nothrow) QuarelStreamViewer(pstEx, pstCallback, pstParam, pvFilter, stSeams);
}

QuarelStreamViewer::QuarelStreamViewer(const ViewerExParam *pstEx, const ViewerCallback *pstCallback,
                                       const ViewerParam *pstParam, void *pvFilter, const ViewerSeams &stSeams)
    : ViewerCommon(pstParam, pstCallback, pstEx, stSeams.stSink), m_stSeams(stSeams), m_pvFilter(pvFilter)
{
    m_stRecorder.vSetCallback(stCallback());
    const ViewerSeams stDefault = stViewerDefaultSeams();
    // The three functions are replaced together even if just one is missing, because they share
    // pvUser: clock and sleep must come from the same source. The defaults ignore that pointer, so
    // it is set to null. The sink and the platform and pin hooks stay as the caller gave them.
    if (m_stSeams.pfNow == nullptr || m_stSeams.pfSleepMs == nullptr || m_stSeams.pfLocalSecond == nullptr) {
        m_stSeams.pfNow = stDefault.pfNow;
        m_stSeams.pfSleepMs = stDefault.pfSleepMs;
        m_stSeams.pfLocalSecond = stDefault.pfLocalSecond;
        m_stSeams.pvUser = nullptr;
    }
}

QuarelStreamViewer::~QuarelStreamViewer()
{
    // Must come first: the session thread uses the members freed below. After a normal cleanup
    // those pointers are null already, so nothing is freed twice.
    iStopViewer();
    // A viewer whose thread never ran (or test playout) still owns its decoders and buffers.
    vDeleteVideoDecoder(m_pDecoderVideo);
    vDeleteAudioDecoder(m_pDecoderAudio);
    delete[] m_pucVideoBuf;
    delete[] m_pucAudioBuf;
    delete[] m_pucPcmBuf;
    delete[] m_pucWorkBuf;
    delete[] m_pucMetaBuf;
    vClearViewerConnection(&m_stConn);
}

// Starts the session thread and returns without waiting for the connection; a later failure shows
// up through m_bFailed and iGetMediaConf. A second call with the flag up does nothing and returns
// 0.
int QuarelStreamViewer::iStartViewer()
{
    if (m_bThreadRunning.load()) {
        return 0;
    }
    if (os_task_create_ptr(vThreadEntry, this, &m_task) != 0) {
        // Nobody would ever set the SDP-ready flag: iGetMediaConf must not wait for it.
        m_bFailed.store(true);
        return -1;
    }
    // The flag means that there is a task to join, not that the session is alive: vSession does
    // not lower it when it ends by itself, iStopViewer does so after the join.
    m_bThreadRunning.store(true);
    return 0;
}

int QuarelStreamViewer::iStartRecording()
{
    const ViewerParam &st = stParam();
    char caPath[RECORD_PATH_MAX + 1] = {};
    if (st.iRecordPathState == VIEWER_PARAM_GIVEN) {
        // The precision cuts a longer path at RECORD_PATH_MAX characters, and the extra byte of
        // caPath holds the terminator. When no path was given, the recorder gets the empty string.
        snprintf(caPath, sizeof(caPath), "%.*s", RECORD_PATH_MAX, st.caRecordPath);
    }
    // The tracks and their description are the session thread's until it runs.
    return m_stRecorder.iStartRecording(caPath, m_bSessionRunning.load() ? m_iTrackBits : 0);
}

// Asks the recorder to end; the vPoll calls of the session loop complete it, and vCleanup finishes
// a recording that is still open.
int QuarelStreamViewer::iTermRecording()
{
    return m_stRecorder.iTermRecording();
}

// Lets the session thread go on from DESCRIBE to SETUP and PLAY. The flag stays up, so calling
// this before the SDP has arrived also works.
int QuarelStreamViewer::iStartReceive()
{
    m_bReceiveAllowed.store(true);
    return 0;
}

// The grace of a stop counts from the first stop or stop request.
static void mark_stop_time(std::atomic<int64_t> *pllStopAt)
{
    // Zero means that no stop was marked yet, so just the first exchange succeeds. With a stop
    // request at 5000 ms and iStopViewer at 5900 ms the grace still ends at 6200 ms.
    int64_t llNone = 0;
    pllStopAt->compare_exchange_strong(llNone, steady_ms());
}

// Returns at once and joins nothing; iStopViewer is still needed to end the thread.
void QuarelStreamViewer::vRequestStop()
{
    // Not the stop flag itself: the session thread would then clean up (and free the SDP that
    // iGetMediaConf may be reading); only the start's waits look at this one.
    mark_stop_time(&m_llStopAt);
    m_bStartAbandoned.store(true);
}

int QuarelStreamViewer::iStopViewer()
{
    // The time has to be stored before the flag. If bStopRequested saw the flag with a stop time
    // of 0, the difference would be far beyond kStopGraceMs and the TEARDOWN would get no grace.
    mark_stop_time(&m_llStopAt);
    m_bStop.store(true);
    // Blocks until vSession has run its cleanup, so it must not be called from the session thread
    // itself. A repeated call finds the flag down and just returns 0.
    if (m_bThreadRunning.load()) {
        os_task_wait(m_task);
        os_task_del(m_task);
        m_bThreadRunning.store(false);
    }
    return 0;
}

// Stop hook handed to the RTSP client; true tells it to give up the request in progress.
bool QuarelStreamViewer::bStopRequested(void *pvThis)
{
    auto *p = static_cast<QuarelStreamViewer *>(pvThis);
    if (!p->m_bStop.load() && !p->m_bStartAbandoned.load()) {
        return false;
    }
    // With the SDP there and a stop marked at 10000 ms, a request may go on at 11199 ms and is
    // given up from 11200 ms.
    return !p->m_bSdpReady.load() || steady_ms() - p->m_llStopAt.load() >= kStopGraceMs;
}

// Runs in the caller's thread and blocks until the session thread has published the SDP or the
// start is known to have failed. A null pointer skips that media, and a structure is left
// untouched when the SDP has no such media. With several media of one type the last one wins.
int QuarelStreamViewer::iGetMediaConf(VideoConf *pstVideo, AudioConf *pstAudio)
{
    while (!m_bSdpReady.load()) {
        if (m_bStop.load() || m_bStartAbandoned.load() || m_bFailed.load()) {
            return VIEWER_E_FAIL;
        }
        vSleep(1);
    }
    // The list belongs to the session thread, which frees it in vCleanup. It stays put while that
    // thread is parked waiting for iStartReceive.
    for (sdp_media *pstMedia = sdp_get_media(m_pstSdp, nullptr); pstMedia != nullptr;
         pstMedia = sdp_get_media(m_pstSdp, pstMedia)) {
        if (strcmp(pstMedia->acMedia, "video") == 0 && pstVideo != nullptr) {
            ViewerVideoParam st;
            if (jt_iCommonViewerSetVideoParam(pstMedia, &st) != 0) {
                return VIEWER_E_FAIL;
            }
            *pstVideo = VideoConf{1, st.iWidth, st.iHeight};
        } else if (strcmp(pstMedia->acMedia, "audio") == 0 && pstAudio != nullptr) {
            ViewerAudioParam st;
            if (jt_iCommonViewerSetAudioParam(pstMedia, &st) != 0) {
                vDebug(VIEWER_LEVEL_ERROR, "jt_iCommonViewerSetAudioParam() = error!");
                return VIEWER_E_FAIL;
            }
            // G.711 is taken as 8000 Hz whatever rate the SDP states. iSetupMedia applies the same
            // rule, so the format reported here matches the one set up later.
            const int iHz = st.iCode == DEC_CODE_G711_ALAW || st.iCode == DEC_CODE_G711_ULAW ? 8000 : pstMedia->iClockRate;
            *pstAudio = AudioConf{1, iHz, st.iChannels};
            vDebug(VIEWER_LEVEL_TRACE, "ch = %d, hz = %d", st.iChannels, iHz);
            if (!bViewerAudioClockOk(st.iCode, iHz)) {
                vDebug(VIEWER_LEVEL_ERROR, "!!!Error! Audio Decoder param %d[Hz]", iHz);
                return VIEWER_E_FAIL;
            }
        }
    }
    return 0;
}

// The task holds a bare pointer to the viewer, so the object must outlive it; the destructor sees
// to that by stopping first.
void QuarelStreamViewer::vThreadEntry(void *pvThis)
{
    static_cast<QuarelStreamViewer *>(pvThis)->vSession();
    os_task_exit();
}

void QuarelStreamViewer::vPinStop()
{
    // The exchange disarms the hook in one step, so the repeated calls on the way through vCleanup
    // reach pfPinStop once per arming. The hook gets the filter pointer, not pvUser.
    if (m_bPinStopArmed.exchange(false) && m_stSeams.pfPinStop != nullptr) {
        m_stSeams.pfPinStop(m_pvFilter);
    }
}

// Checks, addresses and buffers: 0, or the stage to clean up from (with the failed flag set).
int QuarelStreamViewer::iCheckAndAllocate()
{
    // The result is a cleanup stage: 0 when the parameters are refused before a buffer exists, 1
    // when a buffer could not be allocated, and -1 when all went well. vSession takes 0 or more as
    // a failure and raises the failed flag itself.
    if (iCheckViewerConnection(this, &m_stConn) != 0) {
        return 0;
    }
    m_dFrameDeleteTime = m_stConn.dFrameDeleteTime;
    m_iPlayMode = m_stConn.iPlayMode;
    static const char *const kProto[] = {"", "UDP", "RTSP", "HTTP"};
    vDebug(VIEWER_LEVEL_TRACE, "Start\nSRC IP address = %s\nDST IP address = %s\nURL = %s\nPROTOCOL = %s",
           m_stConn.caClientAddress, m_stConn.caServerAddress, m_stConn.caUrl, kProto[m_stConn.iProtocol]);
    m_pucVideoBuf = new (std::nothrow) uint8_t[VIEWER_FRAME_BUF];
    m_pucAudioBuf = new (std::nothrow) uint8_t[VIEWER_FRAME_BUF];
    m_pucPcmBuf = new (std::nothrow) uint8_t[VIEWER_PCM_BUF];
    m_pucWorkBuf = new (std::nothrow) uint8_t[VIEWER_FRAME_BUF];
    m_pucMetaBuf = new (std::nothrow) uint8_t[VIEWER_META_BUF];
    // One check serves the five allocations: stage 1 deletes whatever was obtained, and deleting a
    // null pointer does nothing.
    if (m_pucVideoBuf == nullptr || m_pucAudioBuf == nullptr || m_pucPcmBuf == nullptr || m_pucWorkBuf == nullptr ||
        m_pucMetaBuf == nullptr) {
        vDebug(VIEWER_LEVEL_ERROR, "Viewer:Apl error:[memory]");
        return 1;
    }
    return -1;
}

// DESCRIBE and the SDP: 0, or -1 (message shown).
int QuarelStreamViewer::iDescribe()
{
    if (m_stConn.bAuth && rtsp_set_auth(m_pstClient, m_stConn.caAuthId, m_stConn.caAuthPw) != 0) {
        return -1;
    }
    char caBase[RTSP_CLIENT_CONTENT_BASE] = {};
    char caType[RTSP_CLIENT_CONTENT_TYPE] = {};
    // The work buffer is free until frames arrive, so it holds the SDP text here. Clearing one
    // byte beyond VIEWER_SDP_MAX keeps a body of up to that size terminated.
    char *pcBody = reinterpret_cast<char *>(m_pucWorkBuf);
    memset(pcBody, 0, VIEWER_SDP_MAX + 1);
    int iLen = 0;
    const int iRet = rtsp_describe(m_pstClient, m_stConn.caUrl, caBase, caType, &iLen, pcBody);
    if (status_failed(iRet)) {
        vDebug(VIEWER_LEVEL_ERROR, "!!! DESCRIBE request fatal (%d)!!!", iRet);
        return -1;
    }
    vDebug(VIEWER_LEVEL_TRACE, "DESCRIBE request OK!");
    if (strcmp(caType, "application/sdp") != 0) {
        vDebug(VIEWER_LEVEL_ERROR, "!!! SDP fatal !!!");
        return -1;
    }
    // The base that the reply names is used for the SDP if it has 1 to 255 characters; an empty or
    // longer one falls back to the request URL.
    const size_t ulBase = strnlen(caBase, sizeof(caBase));
    m_pstSdp = sdp_analyze_create(ulBase >= 1 && ulBase <= 255 ? caBase : m_stConn.caUrl, iLen, pcBody);
    if (m_pstSdp == nullptr) {
        vDebug(VIEWER_LEVEL_ERROR, "!!! SDP create fatal !!!");
        return -1;
    }
    // Kept as the session-wide URL for PLAY, the keep-alive and TEARDOWN, while SETUP uses the URL
    // of the single media.
    snprintf(m_acSessionUrl, sizeof(m_acSessionUrl), "%s", m_pstSdp->acUrl);
    return 0;
}

// One media of the SDP: decoder, RTP session, SETUP and the track. 0, or -1 (message shown).
int QuarelStreamViewer::iSetupMedia(sdp_media *pstMedia, int iSlot)
{
    int iKind = -1;
    int iRecvBuf = 0;
    int iClock = pstMedia->iClockRate;
    if (strcmp(pstMedia->acMedia, "video") == 0) {
        if (jt_iCommonViewerSetVideoParam(pstMedia, &m_stVideo) != 0) {
            vDebug(VIEWER_LEVEL_ERROR, "!!!Error! Video Decoder param");
            return -1;
        }
        // A second video media in the SDP would replace the decoder, so an earlier one is deleted
        // first. The audio branch does the same.
        vDeleteVideoDecoder(m_pDecoderVideo);
        m_pDecoderVideo = pCreateVideoDecoder(m_stVideo.iCode);
        if (m_pDecoderVideo == nullptr) {
            vDebug(VIEWER_LEVEL_ERROR, "!!!Error! Video Decoder Create");
            return -1;
        }
        const VideoDecoderConf stConf{m_stVideo.iWidth, m_stVideo.iHeight,
                                      m_stVideo.iConfigLen > 0 ? m_stVideo.aucConfig : nullptr, m_stVideo.iConfigLen,
                                      iDecoderThreads(), DEC_COLOR_RGB32};
        const int iRet = m_pDecoderVideo->Init(&stConf);
        if (iRet != 0) {
            vDebug(VIEWER_LEVEL_ERROR, "!!!Error! Video Decoder Init %d", iRet);
            return -1;
        }
        // Payload types below 96 are statically assigned, and the video ones run at 90000 Hz, so
        // JPEG as type 26 needs no rate in the SDP. Dynamic types take the rate the SDP gives.
        iClock = pstMedia->ucPayloadType < 96 ? 90000 : pstMedia->iClockRate;
        // The recorder learns the format now, since iStartRecording later hands it just a path and
        // the track bits.
        m_stRecorder.vSetVideo(m_stVideo.iCode, iClock, m_stVideo.iWidth, m_stVideo.iHeight, m_stVideo.aucConfig,
                               m_stVideo.iConfigLen);
        iRecvBuf = kVideoRecvBuf;
        iKind = VIEWER_KIND_VIDEO;
    } else if (strcmp(pstMedia->acMedia, "audio") == 0) {
        if (jt_iCommonViewerSetAudioParam(pstMedia, &m_stAudio) != 0) {
            vDebug(VIEWER_LEVEL_ERROR, "!!!Error! Audio Decoder param");
            return -1;
        }
        vDeleteAudioDecoder(m_pDecoderAudio);
        m_pDecoderAudio = pCreateAudioDecoder(m_stAudio.iCode);
        if (m_pDecoderAudio == nullptr) {
            vDebug(VIEWER_LEVEL_ERROR, "!!!Error! Audio Decoder Create");
            return -1;
        }
        const bool bG711 = m_stAudio.iCode == DEC_CODE_G711_ALAW || m_stAudio.iCode == DEC_CODE_G711_ULAW;
        iClock = bG711 ? 8000 : pstMedia->iClockRate;
        if (!bViewerAudioClockOk(m_stAudio.iCode, iClock)) {
            vDebug(VIEWER_LEVEL_ERROR, "!!!Error! Audio Decoder param %d[Hz]", iClock);
            return -1;
        }
        // The decoder takes the 2-byte AudioSpecificConfig; what a camera appends behind it (the
        // backward-compatible SBR signalling, ISO/IEC 14496-3 1.6.5) changes nothing for AAC-LC.
        const int iConfigLen = m_stAudio.iCode == DEC_CODE_AAC && m_stAudio.iConfigLen > 2 ? 2 : m_stAudio.iConfigLen;
        const AudioDecoderConf stConf{0, m_stAudio.iBitrate, iConfigLen > 0 ? m_stAudio.aucConfig : nullptr, iConfigLen};
        const int iRet = m_pDecoderAudio->Init(&stConf);
        if (iRet != 0) {
            vDebug(VIEWER_LEVEL_ERROR, "!!!Error! Audio Decoder Init %d", iRet);
            return -1;
        }
        // The recorder gets the whole configuration, not the shortened one: of a 5-byte AAC
        // configuration the decoder sees 2 bytes and the recorder 5.
        m_stRecorder.vSetAudio(m_stAudio.iCode, m_stAudio.iBitrate, iClock, m_stAudio.iChannels, m_stAudio.aucConfig,
                               m_stAudio.iConfigLen);
        iRecvBuf = kAudioRecvBuf;
        iKind = VIEWER_KIND_AUDIO;
    } else if (strcmp(pstMedia->acMedia, "application") == 0) {
        ViewerIntelliParam st;
        // The frame size must be positive for every metadata kind. The raw size and crop values
        // are checked for X-META-OD alone, where zero is allowed and a negative value is refused.
        if (jt_iCommonViewerSetIntelliParam(pstMedia, &st) != 0 || st.stGeometry.sWidth <= 0 ||
            st.stGeometry.sHeight <= 0) {
            vDebug(VIEWER_LEVEL_ERROR, "!!!Error! Intelli stream param");
            return -1;
        }
        if (strcasecmp(pstMedia->acEncoding, "X-META-OD") == 0 &&
            (st.stGeometry.sRawWidth < 0 || st.stGeometry.sRawHeight < 0 || st.stGeometry.sCropLeft < 0 ||
             st.stGeometry.sCropTop < 0 || st.stGeometry.sCropWidth < 0 || st.stGeometry.sCropHeight < 0)) {
            vDebug(VIEWER_LEVEL_ERROR, "!!!Error! Intelli stream param");
            return -1;
        }
        if (iClock <= 0) {
            vDebug(VIEWER_LEVEL_ERROR, "!!!Error! Intelli Stream param %d[Hz]", iClock);
            return -1;
        }
        // The encoding is compared without regard to case, and an application media that is
        // neither X-META-FD nor X-META-OD is taken as TA.
        iKind = strcasecmp(pstMedia->acEncoding, "X-META-FD") == 0   ? VIEWER_KIND_FD
                : strcasecmp(pstMedia->acEncoding, "X-META-OD") == 0 ? VIEWER_KIND_OD
                                                                      : VIEWER_KIND_TA;
        m_astIntelli[iKind - VIEWER_KIND_FD] = st;
        const sdp_intelli_fmtp &g = st.stGeometry;
        // The same offset from the FD kind indexes m_astIntelli, m_aiMetaClock and the recorder's
        // tracks, so the recorder must number its metadata tracks in the order FD, OD, TA.
        m_stRecorder.vSetMetadata(RECORD_FD + (iKind - VIEWER_KIND_FD), g.sRawWidth, g.sRawHeight, g.sCropLeft,
                                  g.sCropTop, g.sCropWidth, g.sCropHeight);
        m_aiMetaClock[iKind - VIEWER_KIND_FD] = iClock;
        iRecvBuf = kMetaRecvBuf;
    } else {
        // An unknown media type fails the whole start; it is not skipped here, although
        // iGetMediaConf passes over it.
        vDebug(VIEWER_LEVEL_ERROR, "!!!Error MEDIA Type [%s]", pstMedia->acMedia);
        return -1;
    }

    // The session layer picks the payload format by "name/clock" (it reads AAC's clock there).
    char caEncoding[48];
    // Uses the corrected clock, not the SDP's: G.711 mu-law gives "PCMU/8000" even if the SDP
    // states another rate.
    snprintf(caEncoding, sizeof(caEncoding), "%s/%d", pstMedia->acEncoding, iClock);
    // Zero leaves the choice of port to the library, which writes the port it took back here for
    // the SETUP offer.
    uint16_t usLocal = 0;
    rtp_session *pstSession =
        jt_pstCommonRtpSessionCreate(m_stConn.caClientAddress, &usLocal, m_stConn.caServerAddress, 0, 1, kRtpBandwidth,
                                     iRecvBuf, vViewerRtpCallBack, caEncoding, pstMedia->ucPayloadType, m_stConn.iRtpMtu,
                                     m_stConn.iSocketRecvBuf);
    if (pstSession == nullptr) {
        vDebug(VIEWER_LEVEL_ERROR, "!!! Session create fatal !!!");
        return -1;
    }
    // Nothing is played before the SETUP reply names the camera's ports.
    jt_vCommonRtpSessionPeerPortsOnly(pstSession, true);
    // Stored before SETUP, so that each error return below leaves the session to vCleanup.
    m_apstSlot[iSlot] = pstSession;
    // iPort and iSecond go in as our offer and come back as the camera's answer. Over UDP iSecond
    // is then the remote port, otherwise the interleaved channel; the third media, slot 2, offers
    // channel 4.
    int iPort = usLocal;
    int iSecond = 2 * iSlot;   // interleaved channel offered (kinds 2 and 3)
    int iTtl = 0;
    char caDest[RTSP_CLIENT_DEST_MAX] = {};
    const int iRet = rtsp_setup(m_pstClient, pstMedia->acUrl, &iPort, caDest, &iSecond, &iTtl, &m_iTimeout);
    if (iRet < 0 || iRet >= 400) {
        vDebug(VIEWER_LEVEL_ERROR, "!!! SETUP request fatal (%d)!!!", iRet);
        return -1;
    }
    if (m_stConn.iProtocol == VIEWER_PROTOCOL_UDP && (is_multicast(caDest) || iPort != usLocal)) {
        // The camera chose the transport: a multicast group, or another port of ours.
        jt_vCommonRtpSessionDestroy(pstSession);
        // Emptied at once: if the new session cannot be created, vCleanup must not find the
        // destroyed one in the slot.
        m_apstSlot[iSlot] = nullptr;
        uint16_t usPort = static_cast<uint16_t>(iPort);
        const bool bMcast = is_multicast(caDest);
        // Bound to any address on the reply's port; a group destination is joined on our interface.
        pstSession = jt_pstCommonRtpSessionCreate(m_stConn.caClientAddress, &usPort, caDest,
                                                  static_cast<uint16_t>(iSecond), iTtl > 0 ? iTtl : 1, kRtpBandwidth,
                                                  iRecvBuf, vViewerRtpCallBack, caEncoding, pstMedia->ucPayloadType,
                                                  m_stConn.iRtpMtu, m_stConn.iSocketRecvBuf);
        if (pstSession == nullptr) {
            vDebug(VIEWER_LEVEL_ERROR, "!!! session create fatal !!!");
            return -1;
        }
        m_apstSlot[iSlot] = pstSession;
        if (bMcast) {
            vDebug(VIEWER_LEVEL_TRACE, "Multicast address = %s", caDest);
        }
    } else {
        // The offer was accepted as it stood, so the session is kept and just learns the far
        // side's port or channel.
        jt_vCommonRtpSessionPortSet(pstSession, usLocal, static_cast<uint16_t>(iSecond));
    }
    vDebug(VIEWER_LEVEL_TRACE, "SETUP request OK!");
    if (m_stConn.iProtocol == VIEWER_PROTOCOL_UDP) {
        // The camera's ports, when its reply named them, are the only senders taken.
        jt_vCommonRtpSessionPeerPortsOnly(pstSession, iSecond != 0);
    } else if (rtspi_client_session_add(m_pstClient, pstSession) < 0) {
        return -1;
    }
    rtp_sdes_set(pstSession, RTP_SDES_CNAME, "hello");
    rtp_event_set(pstSession, kEventMask);
    // The track borrows the session; the slot owns it. If two media are of one kind, the later
    // takes over the track, and both sessions are still destroyed through their slots.
    Track &stTrack = m_astTrack[iKind];
    stTrack.pstSession = pstSession;
    stTrack.ulClock = static_cast<uint32_t>(iClock);
    snprintf(stTrack.acControl, sizeof(stTrack.acControl), "%s", pstMedia->acUrl);
    // Set last, so the bit stands for a track whose SETUP and registration succeeded. iWaitSources
    // relies on this when it uses the session pointer.
    m_iTrackBits |= kKindBit[iKind];
    return 0;
}

// Media beyond VIEWER_TRACKS are ignored. The first failure ends the loop, and the sessions made
// so far are left to vCleanup. An SDP without media succeeds with no tracks.
int QuarelStreamViewer::iSetupTracks()
{
    int iSlot = 0;
    for (sdp_media *pstMedia = sdp_get_media(m_pstSdp, nullptr); pstMedia != nullptr && iSlot < VIEWER_TRACKS;
         pstMedia = sdp_get_media(m_pstSdp, pstMedia), ++iSlot) {
        if (iSetupMedia(pstMedia, iSlot) != 0) {
            return -1;
        }
    }
    return 0;
}

// Sends SET_PARAMETER once the due time has come. A timeout of 60 s gives an interval of 30 s; a
// timeout of 0 or 1 halves to 0 and switches the keep-alive off. The due time advances by the
// interval, not from now: due at 30000 ms and sent at 30080 ms, the next is due at 60000 ms, so
// delays do not add up. A negative result ends the session through m_bFailed.
void QuarelStreamViewer::vKeepAlive(int64_t *pllDue, int iInterval)
{
    if (iInterval == 0 || steady_ms() < *pllDue) {
        return;
    }
    const int iRet = rtsp_set_parameter(m_pstClient, m_acSessionUrl);
    if (iRet < 0) {
        vDebug(VIEWER_LEVEL_ERROR, "!!! SET_PARAMETER request fatal (%d)!!!", iRet);
        m_bFailed.store(true);
        return;
    }
    // A reply of 451 (parameter not understood) still kept the session alive.
    *pllDue += static_cast<int64_t>(iInterval) * 1000;
}

// Waits until each track has heard a sender. There is no time limit of its own: a silent track
// holds it until a stop or a failed keep-alive. Without tracks it returns 0 at once. The
// keep-alive starts here, and the running loop carries on with the same due time.
int QuarelStreamViewer::iWaitSources()
{
    const int iInterval = m_iTimeout / 2;
    m_llKeepAliveDue = steady_ms() + static_cast<int64_t>(iInterval) * 1000;
    int iWaiting = m_iTrackBits;
    while (iWaiting != 0) {
        if (m_bStop.load()) {
            vDebug(VIEWER_LEVEL_TRACE, "m_iStopFlag != 0(Wait for SSRC)");
            return -1;
        }
        for (int k = 0; k < VIEWER_KIND_COUNT; ++k) {
            if ((iWaiting & kKindBit[k]) == 0) {
                continue;
            }
            // A zero timeout makes this a poll, so one silent track delays neither the others nor
            // the stop check.
            const os_timeval stNoWait{0, 0};
            if (rtp_get_ssrc(m_astTrack[k].pstSession, m_astTrack[k].aulSsrc, VIEWER_SSRC_MAX, &stNoWait) > 0) {
                iWaiting &= ~kKindBit[k];
            }
        }
        vKeepAlive(&m_llKeepAliveDue, iInterval);
        if (m_bFailed.load()) {
            return -1;
        }
        if (iWaiting != 0) {
            vDebug(VIEWER_LEVEL_TRACE, "Wait for SSRC NG");
            vSleep(1);
        }
    }
    vDebug(VIEWER_LEVEL_TRACE, "Wait for SSRC OK");
    return 0;
}

int QuarelStreamViewer::iBaseClocks()
{
    if (!bRtpInfoClock()) {
        return 0;   // sender reports time the frames
    }
    // One start time is read for all tracks, so that their differing RTP start stamps are tied to
    // the same instant and sound, picture and metadata stay aligned.
    const double dStart = dNow();
    for (int k = 0; k < VIEWER_KIND_COUNT; ++k) {
        Track &st = m_astTrack[k];
        if (st.pstSession == nullptr) {
            continue;
        }
        // Looked up by the URL the track was set up with. A PLAY reply without an entry for a
        // track fails the start, since that track would have no base stamp.
        const rtsp_rtp_info *pstInfo = rtsp_get_rtp_info(m_pstClient, st.acControl);
        if (pstInfo == nullptr) {
            vDebug(VIEWER_LEVEL_ERROR, "rtsp_get_rtp_info(%s) = error!", kKindName[k]);
            return -1;
        }
        st.ulBaseTs = pstInfo->ulRtpTime;
        st.dBaseTime = dStart;
        st.dBaseNpt = dStart;
    }
    return 0;
}

void QuarelStreamViewer::vSession()
{
    // A failed platform start returns without vCleanup, because that would call pfPlatformStop for
    // a start that did not succeed.
    if (m_stSeams.pfPlatformStart != nullptr && m_stSeams.pfPlatformStart(m_stSeams.pvUser) != 0) {
        m_bFailed.store(true);
        return;
    }
    if (iDebugLevel() >= VIEWER_LEVEL_TRACE) {
        vShowViewerParam();
    }
    const int iChecked = iCheckAndAllocate();
    if (iChecked >= 0) {
        m_bFailed.store(true);
        vCleanup(iChecked);
        return;
    }
    // Lives on this stack frame while the client uses it. That holds because vCleanup destroys the
    // client before vSession returns.
    rtsp_client_stop stStop{bStopRequested, this};
    // UDP uses the plain client; RTSP and HTTP carry the media in the connection and use the
    // interleaved one. Sessions and client must later be released through the matching family of
    // calls.
    if (m_stConn.iProtocol == VIEWER_PROTOCOL_UDP) {
        m_pstClient = rtsp_client_create(m_stConn.caServerAddress, m_stConn.usPort, &stStop);
    } else {
        m_pstClient = rtspi_client_create(m_stConn.caServerAddress, m_stConn.usPort, m_stConn.caUrl, &stStop);
    }
    if (m_pstClient == nullptr) {
        vDebug(VIEWER_LEVEL_ERROR, m_stConn.iProtocol == VIEWER_PROTOCOL_UDP    ? "!!! RTSP CLIENT(UDP) create fatal !!!"
                                   : m_stConn.iProtocol == VIEWER_PROTOCOL_RTSP ? "!!! RTSP CLIENT(RTSP) create fatal !!!"
                                                                                : "!!! RTSP CLIENT(HTTP) create fatal !!!");
        m_bFailed.store(true);
        vCleanup(1);
        return;
    }
    vDebug(VIEWER_LEVEL_TRACE, "RTSP CLIENT create");
    const int iDescribed = iDescribe();
    vClearViewerConnection(&m_stConn);   // the engine keeps what it needs for a later 401
    if (iDescribed != 0) {
        m_bFailed.store(true);
        vCleanup(2);
        return;
    }
    // Raised after m_pstSdp and the session URL are complete, as iGetMediaConf reads the SDP as
    // soon as it sees the flag. From here on a stop also gets its grace time.
    m_bSdpReady.store(true);
    while (!m_bReceiveAllowed.load()) {
        if (m_bStop.load()) {
            vCleanup(3);
            return;
        }
        vSleep(1);
    }
    if (iSetupTracks() != 0) {
        m_bFailed.store(true);
        vCleanup(3);
        return;
    }
    // With no track there is nothing to play, so PLAY is skipped and the session just stays open.
    if (m_iTrackBits != 0) {
        for (int k = 0; k < VIEWER_KIND_COUNT; ++k) {
            static const char *const kDone[VIEWER_KIND_COUNT] = {"Video", "Audio", "Intelli FD", "Intelli OD",
                                                                 "Intelli TA"};
            if (m_astTrack[k].pstSession != nullptr) {
                vDebug(VIEWER_LEVEL_TRACE, "%s%s Session generation completion\n", "", kDone[k]);
            }
        }
        const int iRet = rtsp_play(m_pstClient, m_acSessionUrl);
        if (status_failed(iRet)) {
            vDebug(VIEWER_LEVEL_ERROR, "!!! PLAY request fatal (%d)!!!", iRet);
            m_bFailed.store(true);
            vCleanup(3);
            return;
        }
        vDebug(VIEWER_LEVEL_TRACE, "PLAY request OK!");
    }
    if (iWaitSources() != 0 || iBaseClocks() != 0) {
        // A stop during the wait is a normal end and must not be reported as a failure.
        if (!m_bStop.load()) {
            m_bFailed.store(true);
        }
        vCleanup(3);
        return;
    }
    // Raised when the tracks and their base clocks are final, since iStartRecording reads the
    // track bits once it sees the flag.
    m_bSessionRunning.store(true);
    vDebug(VIEWER_LEVEL_TRACE, "Running!");
    const int iInterval = m_iTimeout / 2;
    while (!m_bStop.load() && !m_bFailed.load()) {
        vKeepAlive(&m_llKeepAliveDue, iInterval);
        m_stRecorder.vPoll();   // a terminating recording ends once the pins let go
        vSleep(kKeepAliveStepMs);
    }
    m_bSessionRunning.store(false);
    vDebug(VIEWER_LEVEL_TRACE, "stoped!(ERR4)");
    // The pins' side is told before vCleanup waits for the pins to leave; the later calls find the
    // hook disarmed.
    vPinStop();
    if (iDebugLevel() >= VIEWER_LEVEL_TRACE) {
        for (int k = 0; k < VIEWER_KIND_COUNT; ++k) {
            Track &st = m_astTrack[k];
            if (st.pstSession == nullptr) {
                continue;
            }
            // The receiving side may change the source and its frame list, so the count is copied
            // under the lock and printed after it is released.
            rtp_session_lock(st.pstSession);
            rtp_source *pstSrc = rtp_member_find(st.pstSession, st.aulSsrc[0]);
            const int iFrames = pstSrc != nullptr ? static_cast<int>(pstSrc->stFrames.count) : 0;
            rtp_session_unlock(st.pstSession);
            vDebug(VIEWER_LEVEL_TRACE, "%s%s:storing frame num = %d\n", "", kKindPrefix[k], iFrames);
        }
    }
    vCleanup(3);
}

// The pins leave their calls once the ending flag is up; the decoders, buffers and sessions
// they use are freed only then.
void QuarelStreamViewer::vWaitPinsOut()
{
    // Raised before the count is read, so that the pins are already being turned away while this
    // waits. The wait is capped at 10000 ms to keep iStopViewer from blocking without end.
    m_bEnding.store(true);
    const int64_t llEnd = steady_ms() + 10000;
    while (m_iPinsInside.load() > 0 && steady_ms() < llEnd) {
        vSleep(1);
    }
}

// Undoes the start from the given stage downwards, in reverse order of creation: 3 is the SDP and
// the tracks, 2 the client, 1 decoders and buffers. Stage 2, used when DESCRIBE fails, thus sends
// no TEARDOWN but still destroys the client and frees the buffers.
void QuarelStreamViewer::vCleanup(int iStage)
{
    vWaitPinsOut();
    m_stRecorder.vFinishRecording();   // the pins are out: nothing writes any more
    if (iStage >= 3) {
        vDebug(VIEWER_LEVEL_TRACE, "stoped!(ERR3)");
        vPinStop();
        // Needs the client, so it comes before stage 2. An error is just logged, as the local side
        // is released either way.
        const int iRet = rtsp_teardown(m_pstClient, m_acSessionUrl);
        if (status_failed(iRet)) {
            vDebug(VIEWER_LEVEL_ERROR, "!!! TEARDOWN request fatal (%d)!!!", iRet);
        }
        for (rtp_session *&pstSession : m_apstSlot) {
            // An interleaved session is taken out of the client before it is destroyed, otherwise
            // the client would still hold a pointer to it.
            if (pstSession != nullptr && m_stConn.iProtocol != VIEWER_PROTOCOL_UDP) {
                rtspi_client_session_del(m_pstClient, pstSession);
            }
            jt_vCommonRtpSessionDestroy(pstSession);
            pstSession = nullptr;
        }
        // These pointers were borrowed from the slots and would now dangle.
        for (Track &st : m_astTrack) {
            st.pstSession = nullptr;
        }
        sdp_analyze_destroy(m_pstSdp);
        m_pstSdp = nullptr;
    }
    if (iStage >= 2) {
        vDebug(VIEWER_LEVEL_TRACE, "stoped!(ERR2)");
        vPinStop();
        if (m_stConn.iProtocol == VIEWER_PROTOCOL_UDP) {
            rtsp_client_destroy(m_pstClient);
        } else {
            rtspi_client_destroy(m_pstClient);
        }
        m_pstClient = nullptr;
    }
    if (iStage >= 1) {
        vDebug(VIEWER_LEVEL_TRACE, "stoped!(ERR1)");
        vPinStop();
        vDeleteVideoDecoder(m_pDecoderVideo);
        m_pDecoderVideo = nullptr;
        vDeleteAudioDecoder(m_pDecoderAudio);
        m_pDecoderAudio = nullptr;
        delete[] m_pucVideoBuf;
        delete[] m_pucAudioBuf;
        delete[] m_pucPcmBuf;
        delete[] m_pucWorkBuf;
        delete[] m_pucMetaBuf;
        // The destructor deletes the same members again, which is harmless once they are null.
        m_pucVideoBuf = m_pucAudioBuf = m_pucPcmBuf = m_pucWorkBuf = m_pucMetaBuf = nullptr;
    }
    vDebug(VIEWER_LEVEL_TRACE, "stopped!(ERR0)");
    vClearViewerConnection(&m_stConn);
    // Comes last because the client and the sessions above still use sockets, and on Windows this
    // ends Winsock.
    if (m_stSeams.pfPlatformStop != nullptr) {
        m_stSeams.pfPlatformStop(m_stSeams.pvUser);
    }
}
