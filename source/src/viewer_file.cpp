// The recording player (see viewer_file.h).
#include "viewer_file.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "viewer_stream.h"

namespace {

// Plays a recording by letting the video and audio pins pull from it. iGetMediaConf runs
// iPreparePlayback once to open the tracks, create the decoders and allocate the buffers;
// iStartReceive then sets the wall-clock start and lets the pins run. iGetVideoFrame and
// iGetAudioFrame read and decode a record, hold it until its distance from m_dStart equals the
// time passed since m_dWallStart, and drop it when it is too late. Sharing these two origins keeps
// sound and picture in step. A pin that ends clears its bits in m_iTrackBits, and iStopViewer
// waits for the calls inside before it frees what they use.
constexpr int kFrameBuf = 2 * 1024 * 1024;
constexpr int kPcmBuf = 6019200;
constexpr int kVideoExtra = 32;
constexpr uint16_t kEzoomProfile = 0xABCD;
constexpr int kAudioExtra = 128;
constexpr int kAacUnitMax = 8191;
// Each access-unit size takes 4 bytes of the extra data, so 128 bytes describe at most 32 units.
constexpr int kAacUnitsMax = kAudioExtra / 4;
// Seconds between iStartReceive and the moment the first record is due, so that the pins can read
// and decode it before it counts as late.
constexpr double kStartDelay = 0.1;
constexpr int kMetaReadsMax = 4096;   // per track and refresh: the loop ends even on a flood
constexpr int kBit[RECORD_STREAMS] = {RECORD_BIT_VIDEO, RECORD_BIT_AUDIO, RECORD_BIT_FD, RECORD_BIT_OD, RECORD_BIT_TA};
// The metadata tracks are read on behalf of the shown pictures, so their bits end together with
// the video bit.
constexpr int kVideoPinBits = RECORD_BIT_VIDEO | RECORD_BIT_FD | RECORD_BIT_OD | RECORD_BIT_TA;

// Counts a pin call as inside the player for its whole run.
class PinCall {
public:
    // Counted up here and down in the destructor, so each way out of a pin call, early returns
    // included, restores the count that iStopViewer waits for.
    explicit PinCall(std::atomic<int> &riInside) : m_riInside(riInside) { m_riInside.fetch_add(1); }
    ~PinCall() { m_riInside.fetch_sub(1); }
    PinCall(const PinCall &) = delete;
    PinCall &operator=(const PinCall &) = delete;

private:
    std::atomic<int> &m_riInside;
};

// Seconds and microseconds as one number: 10 and 500000 give 10.5.
double seconds(uint32_t ulSec, uint32_t ulUsec)
{
    return ulSec + ulUsec / 1e6;
}

double first_time(const RecordStream &st)
{
    return seconds(st.stHeader.ulFirstSec, st.stHeader.ulFirstUsec);
}

}   // namespace

QuarelFileViewer::QuarelFileViewer(const ViewerExParam *pstEx, const ViewerCallback *pstCallback,
                                   const ViewerParam *pstParam, void *pvFilter, const ViewerSeams &stSeams)
    : ViewerCommon(pstParam, pstCallback, pstEx, stSeams.stSink), m_stSeams(stSeams), m_pvFilter(pvFilter)
{
    const ViewerSeams stDefault = stViewerDefaultSeams();
    // The three time functions are used as a set: if one is missing, all three come from the
    // defaults, and pvUser becomes null along with them. A partly filled set is therefore never
    // mixed with default clocks.
    if (m_stSeams.pfNow == nullptr || m_stSeams.pfSleepMs == nullptr || m_stSeams.pfLocalSecond == nullptr) {
        m_stSeams.pfNow = stDefault.pfNow;
        m_stSeams.pfSleepMs = stDefault.pfSleepMs;
        m_stSeams.pfLocalSecond = stDefault.pfLocalSecond;
        m_stSeams.pvUser = nullptr;
    }
    // Tracks that are never opened still get their header read for the start time and are still
    // passed to iCloseRecordFiles, so each slot needs a defined empty state.
    for (RecordStream &st : m_astStream) {
        st = stRecordStreamEmpty();
    }
    // The pins poll with 1 ms sleeps: the timer resolution is raised for the player's life.
    m_bPlatformStarted = m_stSeams.pfPlatformStart == nullptr || m_stSeams.pfPlatformStart(m_stSeams.pvUser) == 0;
}

QuarelFileViewer::~QuarelFileViewer()
{
    // May follow an explicit stop: iStopViewer nulls the pointers and clears the flags it acts on,
    // so a second run has nothing left to release.
    iStopViewer();
}

int QuarelFileViewer::iStartReceive()
{
    // The start time is stored before the playing flag, because a pin that sees the flag computes
    // with the start time at once.
    m_dWallStart.store(dNow() + kStartDelay);
    m_bPlaying.store(true);
    return 0;
}

void QuarelFileViewer::vPinStop()
{
    // The exchange disarms and tests in one step, so the filter's stop function runs once per
    // arming even if two threads get here together.
    if (m_bPinStopArmed.exchange(false) && m_stSeams.pfPinStop != nullptr) {
        m_stSeams.pfPinStop(m_pvFilter);
    }
}

int QuarelFileViewer::iStopViewer()
{
    // The stop flag goes up before the wait below: the pin loops test it on each pass and would
    // otherwise not leave.
    m_bStop.store(true);
    m_bPlaying.store(false);
    vPinStop();
    // The filter stops its pins first; a call still inside leaves at its next pass.
    for (int i = 0; i < 10000 && m_iPinsInside.load() > 0; ++i) {
        vSleep(1);
    }
    for (RecordStream &st : m_astStream) {
        iCloseRecordFiles(&st);
    }
    vDeleteVideoDecoder(m_pDecoderVideo);
    m_pDecoderVideo = nullptr;
    vDeleteAudioDecoder(m_pDecoderAudio);
    m_pDecoderAudio = nullptr;
    // Deleting a null pointer does nothing, so this also cleans up after a preparation that failed
    // halfway.
    delete[] m_pucVideoBuf;
    delete[] m_pucAudioBuf;
    delete[] m_pucPcmBuf;
    m_pucVideoBuf = m_pucAudioBuf = m_pucPcmBuf = nullptr;
    // Taken by reference so that the null lands in the member and not in a copy.
    for (uint8_t *&puc : m_apucMetaBuf) {
        delete[] puc;
        puc = nullptr;
    }
    // Pairs with the start in the constructor and runs only if that one succeeded; the flag is
    // cleared afterwards so the pair stays balanced.
    if (m_bPlatformStarted && m_stSeams.pfPlatformStop != nullptr) {
        m_stSeams.pfPlatformStop(m_stSeams.pvUser);   // the timer resolution raised at construction
    }
    m_bPlatformStarted = false;
    return 0;
}

// Opens one track: 1 when it has frames (played), 0 when it has none, -1 (message shown).
int QuarelFileViewer::iOpenTrack(const char *pcDir, int iStream, const char *pcMessage)
{
    if (iOpenRecordStream(pcDir, m_stInfo.caFile[iStream], &m_astStream[iStream]) != 0) {
        vDebug(VIEWER_LEVEL_ERROR, "%s(%s%s)", pcMessage, pcDir, m_stInfo.caFile[iStream]);
        return -1;
    }
    // A track without frames is no failure: its bit stays clear, and for video and audio no
    // decoder is created.
    return m_astStream[iStream].stHeader.ulFrames > 0 ? 1 : 0;
}

// Works in the order of dependence: settings, description, tracks with their decoders, start time,
// buffers. A failure returns at once and leaves whatever is already open in the members for
// iStopViewer to release.
int QuarelFileViewer::iPreparePlayback()
{
    if (iDebugLevel() >= VIEWER_LEVEL_TRACE) {
        vShowViewerParam();
    }
    const ViewerParam &stP = stParam();
    if (stP.iRecordFileState == VIEWER_PARAM_TOO_LONG) {
        vDebug(VIEWER_LEVEL_ERROR, "Viewer:Argument error:[Record file name(length over)]");
        return -1;
    }
    if (iCheckViewerTiming() != 0 || iCheckViewerDrawing() != 0) {
        return -1;
    }
    char caDir[RECORD_PATH_MAX + 2];
    char caPath[RECORD_PATH_MAX + 1] = {};
    if (stP.iRecordPathState == VIEWER_PARAM_GIVEN) {
        // The precision caps the copy at RECORD_PATH_MAX characters, and caPath has one more byte
        // for the terminator.
        snprintf(caPath, sizeof(caPath), "%.*s", RECORD_PATH_MAX, stP.caRecordPath);
    }
    const char *pcFile = stP.iRecordFileState == VIEWER_PARAM_GIVEN ? stP.caRecordFile : "";
    if (iRecordDirectory(caPath, caDir, sizeof(caDir)) != 0 || iReadRecordInfo(caDir, pcFile, &m_stInfo) != 0) {
        vDebug(VIEWER_LEVEL_ERROR, "Record file open error.(%s%s)", caDir, pcFile);
        return -1;
    }
    // Collected locally and published only at the end, so m_iTrackBits never shows a track of a
    // preparation that failed.
    int iBits = 0;
    if (m_stInfo.iVideoKind != 0) {
        const int iPlayed = iOpenTrack(caDir, RECORD_VIDEO, "Video Record file open error.");
        if (iPlayed < 0) {
            return -1;
        }
        if (iPlayed > 0) {
            iBits |= RECORD_BIT_VIDEO;
            // H.264 is the only kind tested for; any other nonzero kind is decoded as JPEG.
            m_iVideoCode = m_stInfo.iVideoKind == RECORD_KIND_H264 ? DEC_CODE_H264 : DEC_CODE_JPEG;
            m_pDecoderVideo = pCreateVideoDecoder(m_iVideoCode);
            if (m_pDecoderVideo == nullptr) {
                vDebug(VIEWER_LEVEL_ERROR, "Video decoder create error.");
                return -1;
            }
            // A null configuration pointer goes with length 0 when the description carries no
            // decoder configuration.
            const VideoDecoderConf stConf{m_stInfo.iVideoWidth, m_stInfo.iVideoHeight,
                                          m_stInfo.iVideoConfigLen > 0 ? m_stInfo.aucVideoConfig : nullptr,
                                          m_stInfo.iVideoConfigLen, iDecoderThreads(), DEC_COLOR_RGB32};
            const int iRet = m_pDecoderVideo->Init(&stConf);
            if (iRet < 0) {
                vDebug(VIEWER_LEVEL_ERROR, "Video decoder initialize error.(%d)", iRet);
                return -1;
            }
        }
        // Inside the video branch because metadata is shown only with pictures. These tracks are
        // opened whenever the description names a video kind, even if the video track itself has
        // no frames.
        static const struct {
            int iStream, iKind;
            const char *pcMessage;
        } kMeta[] = {{RECORD_FD, RECORD_KIND_FD, "FD record file open error."},
                     {RECORD_OD, RECORD_KIND_OD, "OD record file open error."},
                     {RECORD_TA, RECORD_KIND_TA, "TA record file open error."}};
        const int aiKind[3] = {m_stInfo.iFdKind, m_stInfo.iOdKind, m_stInfo.iTaKind};
        for (int i = 0; i < 3; ++i) {
            // A kind other than the expected one, 0 included, means the track is skipped without a
            // message.
            if (aiKind[i] != kMeta[i].iKind) {
                continue;
            }
            const int iPlayed = iOpenTrack(caDir, kMeta[i].iStream, kMeta[i].pcMessage);
            if (iPlayed < 0) {
                return -1;
            }
            if (iPlayed > 0) {
                iBits |= kBit[kMeta[i].iStream];
            }
        }
    }
    if (m_stInfo.iAudioKind != 0) {
        const int iPlayed = iOpenTrack(caDir, RECORD_AUDIO, "Audio record file open error.");
        if (iPlayed < 0) {
            return -1;
        }
        if (iPlayed > 0) {
            iBits |= RECORD_BIT_AUDIO;
            static const int kBitrate[] = {64000, 64000, 16000, 24000, 32000, 40000, 12200, 0};
            static const int kCode[] = {DEC_CODE_G711_ULAW, DEC_CODE_G711_ALAW, DEC_CODE_G726, DEC_CODE_G726,
                                        DEC_CODE_G726,      DEC_CODE_G726,      DEC_CODE_AMR,  DEC_CODE_AAC};
            // Both tables are indexed by the distance from RECORD_KIND_ULAW, so the audio kinds
            // must be consecutive and in table order. Index 2 gives G.726 at 16000 bit/s and index
            // 5 the same codec at 40000; the bitrate alone tells the four G.726 entries apart.
            const int iIndex = m_stInfo.iAudioKind - RECORD_KIND_ULAW;
            m_iAudioCode = kCode[iIndex];
            m_iAudioBitrate = kBitrate[iIndex];
            m_pDecoderAudio = pCreateAudioDecoder(m_iAudioCode);
            if (m_pDecoderAudio == nullptr) {
                vDebug(VIEWER_LEVEL_ERROR, "Audio decoder create error.");
                return -1;
            }
            // The decoder takes the 2-byte AudioSpecificConfig (anything behind it is SBR signalling).
            const int iConfigLen = m_stInfo.iAudioConfigLen > 2 ? 2 : m_stInfo.iAudioConfigLen;
            const AudioDecoderConf stConf{0, m_iAudioBitrate, iConfigLen > 0 ? m_stInfo.aucAudioConfig : nullptr,
                                          iConfigLen};
            const int iRet = m_pDecoderAudio->Init(&stConf);
            if (iRet < 0) {
                vDebug(VIEWER_LEVEL_ERROR, "Audio decoder initialize error.(%d)", iRet);
                return -1;
            }
        }
    }
    // The OD geometry of the description (a raw size of 0 x 0: each mask payload carries it).
    m_stIntelli.vSetGeometry(ViewerIntelliGeometry{
        static_cast<int16_t>(m_stInfo.iVideoWidth), static_cast<int16_t>(m_stInfo.iVideoHeight), m_stInfo.sOdRawWidth,
        m_stInfo.sOdRawHeight, m_stInfo.sOdCropLeft, m_stInfo.sOdCropTop, m_stInfo.sOdCropWidth, m_stInfo.sOdCropHeight});
    const bool bVideo = (iBits & RECORD_BIT_VIDEO) != 0, bAudio = (iBits & RECORD_BIT_AUDIO) != 0;
    const double dVideo = first_time(m_astStream[RECORD_VIDEO]), dAudio = first_time(m_astStream[RECORD_AUDIO]);
    // The earlier first record is the zero point for both tracks. With video from 100.2 and audio
    // from 100.0 the start is 100.0, and the first picture is due 0.2 s after the first sound.
    // Metadata has no say in it; without video and audio the start is 0.
    m_dStart = bVideo && bAudio ? (dVideo < dAudio ? dVideo : dAudio) : bVideo ? dVideo : bAudio ? dAudio : 0;

    // The nothrow form returns null instead of throwing, so the failures are gathered in bMemory
    // and reported once.
    m_pucVideoBuf = new (std::nothrow) uint8_t[kFrameBuf];
    m_pucAudioBuf = new (std::nothrow) uint8_t[kFrameBuf];
    m_pucPcmBuf = new (std::nothrow) uint8_t[kPcmBuf];
    bool bMemory = m_pucVideoBuf != nullptr && m_pucAudioBuf != nullptr && m_pucPcmBuf != nullptr;
    for (uint8_t *&puc : m_apucMetaBuf) {
        puc = new (std::nothrow) uint8_t[kFrameBuf];
        bMemory = bMemory && puc != nullptr;
    }
    if (!bMemory) {
        vDebug(VIEWER_LEVEL_ERROR, "Memory allocate open error.");
        return -1;   // iStopViewer frees what was allocated
    }
    // Published after the buffers exist.
    m_iTrackBits.store(iBits);
    m_bPrepared = true;
    return 0;
}

int QuarelFileViewer::iGetMediaConf(VideoConf *pstVideo, AudioConf *pstAudio)
{
    const int iRet = m_bPrepared ? 0 : iPreparePlayback();
    if (iDebugLevel() >= VIEWER_LEVEL_TRACE) {
        static const char *const kName[RECORD_STREAMS] = {"Video", "Audio", "FD", "OD", "TA"};
        const int aiKind[RECORD_STREAMS] = {m_stInfo.iVideoKind, m_stInfo.iAudioKind, m_stInfo.iFdKind,
                                            m_stInfo.iOdKind, m_stInfo.iTaKind};
        char caText[1024];
        int iAt = snprintf(caText, sizeof(caText), " iPreparePlayback = %d", iRet);
        // snprintf returns the length it would have needed, so iAt can run past the buffer. The
        // loop condition stops before the next pass would write outside it or let the remaining
        // size wrap around.
        for (int i = 0; i < RECORD_STREAMS && iAt > 0 && iAt < static_cast<int>(sizeof(caText)); ++i) {
            const RecordIdxHeader &h = m_astStream[i].stHeader;
            iAt += snprintf(caText + iAt, sizeof(caText) - static_cast<size_t>(iAt),
                            "\n %s=%d (%u.%06u - %u.%06u) %dfr %llubyte", kName[i], aiKind[i], h.ulFirstSec,
                            h.ulFirstUsec, h.ulLastSec, h.ulLastUsec, static_cast<int>(h.ulFrames),
                            static_cast<unsigned long long>(h.ullTotal));
        }
        vDebug(VIEWER_LEVEL_TRACE, "%s", caText);
    }
    if (iRet < 0) {
        vDebug(VIEWER_LEVEL_ERROR, "iPreparePlayback()=%d", iRet);
        return VIEWER_E_FAIL;
    }
    const int iBits = m_iTrackBits.load();
    // A track that isn't played leaves the caller's structure untouched, so its iActive keeps
    // whatever the caller put there.
    if ((iBits & RECORD_BIT_VIDEO) != 0 && pstVideo != nullptr) {
        *pstVideo = VideoConf{1, m_stInfo.iVideoWidth, m_stInfo.iVideoHeight};
    }
    if ((iBits & RECORD_BIT_AUDIO) != 0 && pstAudio != nullptr) {
        *pstAudio = AudioConf{1, m_stInfo.iAudioHz, m_stInfo.iAudioCh};
    }
    if (pstVideo != nullptr && pstAudio != nullptr) {
        vDebug(VIEWER_LEVEL_TRACE, " <<<Video>>>\n iActive=%d\n iWidth=%d\n iHeight=%d\n <<<Audio>>>\n iActive=%d\n iCh=%d\n iHz=%d",
               pstVideo->iActive, pstVideo->iWidth, pstVideo->iHeight, pstAudio->iActive, pstAudio->iCh, pstAudio->iHz);
    }
    return 0;
}

// Renews the play-info text when the local second changes and tells with 1 that it did. Calls
// within the same second return 0 and leave text and counters alone, so it can be called for each
// picture.
int QuarelFileViewer::iUpdateVideoPlayInfo()
{
    const int iSecond = m_stSeams.pfLocalSecond(m_stSeams.pvUser);
    if (iSecond == m_iPlayInfoSecond) {
        return 0;
    }
    m_iPlayInfoSecond = iSecond;
    // The second count is the pictures that came due, shown plus skipped: 28 shown and 2 skipped
    // give 28 and 30.
    iFormatPlayInfo(m_caPlayInfo, sizeof(m_caPlayInfo), m_ulShown, m_ulShown + m_ulSkipped, m_ulBytesShown,
                    m_ulBytesRecv, 0, m_ulDecErr);
    // These restart with each renewal and so cover one interval only; m_ulDecErr is left out and
    // keeps counting over the whole playback.
    m_ulShown = m_ulSkipped = m_ulBytesShown = m_ulBytesRecv = 0;
    return 1;
}

int QuarelFileViewer::iComposeOverlay(OverlayInfo *pstOverlay)
{
    return m_stIntelli.iCompose(pstOverlay, stDrawSettings());
}

// The recorded metadata up to the shown picture, for FD, OD and TA in turn.
void QuarelFileViewer::vRefreshMetadata(uint32_t ulVideoTs)
{
    // k numbers the metadata kinds from 0, and RECORD_FD + k picks the track, so FD, OD and TA
    // must follow each other in the stream order.
    for (int k = 0; k < 3; ++k) {
        const int iStream = RECORD_FD + k;
        if ((m_iTrackBits.load() & kBit[iStream]) == 0) {
            continue;
        }
        // One record read ahead per track. A negative iLen marks the slot empty; otherwise the
        // payload waits in m_apucMetaBuf[k], which nothing else writes to, until a picture reaches
        // its timestamp.
        Pending &p = m_astPending[k];
        // Set for the first record taken for this picture and cleared for those that follow, so
        // the receiver can tell a new group from its continuation.
        int iFirst = 1;
        for (int i = 0; i < kMetaReadsMax; ++i) {
            if (p.iLen < 0) {
                uint32_t ulSec = 0, ulUsec = 0;
                p.iLen = iReadRecordFrame(&m_astStream[iStream], m_apucMetaBuf[k], kFrameBuf, &ulSec, &ulUsec, &p.ulTs,
                                          nullptr, nullptr);
                if (p.iLen < 0) {
                    break;   // the end of the track
                }
            }
            // The signed difference keeps the order right across the wrap of the 32-bit clock: 5
            // against 4294967290 gives 11 and counts as later, though 5 is the smaller number.
            if (static_cast<int32_t>(p.ulTs - ulVideoTs) > 0) {
                break;   // belongs to a later picture: stays pending
            }
            m_stIntelli.vTakeMetadata(k, m_apucMetaBuf[k], p.iLen, p.ulTs, iFirst);
            if (m_stSeams.stHooks.pfMetadata != nullptr) {
                m_stSeams.stHooks.pfMetadata(m_stSeams.stHooks.pvUser, k, m_apucMetaBuf[k], p.iLen, p.ulTs, iFirst);
            }
            iFirst = 0;
            // Empties the slot so the next pass reads a new record.
            p.iLen = -1;
        }
        // The metadata clock is the video clock.
        m_stIntelli.vAge(k, ulVideoTs, m_stInfo.iVideoHz, dIntelliDisplayThreshold());
    }
}

int QuarelFileViewer::iGetVideoFrame(uint8_t *pucBuffer, int iSize, int iPitch, OverlayInfo *pstOverlay)
{
    // A call with unusable arguments ends the video pin's part of the playback: its bits go, those
    // of the metadata included, while audio plays on.
    if (pucBuffer == nullptr || pstOverlay == nullptr || iSize < 1) {
        m_iTrackBits.fetch_and(~kVideoPinBits);
        return -1;
    }
    // Only noted here. It takes effect before the next decode, since a picture already decoded has
    // the old pitch.
    if (iPitch > 0) {
        m_iPitch = iPitch;
    }
    // The first call delivers a buffering picture at once, without touching the track or waiting
    // for playback to start.
    if (m_iFirstCall == 0) {
        m_iFirstCall++;
        return iBufferingPicture(pucBuffer, iSize, pstOverlay, m_caPlayInfo, sizeof(m_caPlayInfo));
    }
    PinCall stCall(m_iPinsInside);
    bool bWaiting = false;   // a decoded picture in pucBuffer waits for its time
    int iDecoded = 0, iLen = 0;
    double dT = 0;
    uint32_t ulTs = 0;
    // Each pass either fetches and decodes a record or, with a picture waiting, only looks at the
    // clock again. It ends with a picture shown, the end of the track or a stop.
    while (!m_bStop.load()) {
        if (m_pDecoderVideo == nullptr) {
            break;   // no video track, or it ended
        }
        if (!m_bPlaying.load()) {
            vSleep(1);
            continue;
        }
        if (!bWaiting) {
            uint8_t aucExtra[kVideoExtra];
            // Goes in as the capacity of aucExtra and comes back as the length stored with the
            // frame.
            int iExtra = kVideoExtra;
            uint32_t ulSec = 0, ulUsec = 0;
            iLen = iReadRecordFrame(&m_astStream[RECORD_VIDEO], m_pucVideoBuf, kFrameBuf, &ulSec, &ulUsec, &ulTs, aucExtra,
                                    &iExtra);
            if (iLen < 1) {
                break;   // the end of the track ends the video pin's stream
            }
            // Needs at least one whole word and no more than the buffer holds. The bytes are
            // copied into an array of words because aucExtra has no alignment guarantee for them.
            if (iExtra >= 4 && iExtra <= kVideoExtra) {
                // The words of the frame's header extension as they came; its profile is not
                // recorded, so they are read as the e-zoom words (anything else is refused).
                uint32_t aulWords[kVideoExtra / 4];
                memcpy(aulWords, aucExtra, static_cast<size_t>(iExtra));
                m_stIntelli.vTakeExtension(kEzoomProfile, aulWords, iExtra / 4);
            }
            if (m_iPitch > 0) {
                const int iRet = m_pDecoderVideo->iSetOutputPitch(m_iPitch);
                // Cleared so the pitch is handed over once per change and not before each decode.
                m_iPitch = 0;
                if (iRet != 0) {
                    break;
                }
            }
            iDecoded = m_pDecoderVideo->Decode(m_pucVideoBuf, iLen, pucBuffer, iSize, nullptr);
            m_ulBytesRecv += static_cast<uint32_t>(iLen);
            // A failed decode is counted and the next record follows at once, without waiting for
            // this one's time. Its bytes already count as received.
            if (iDecoded < 1) {
                m_ulDecErr++;
                continue;
            }
            dT = seconds(ulSec, ulUsec);
            bWaiting = true;
        }
        const double dNowAbs = dNow();
        const double dWall = m_dWallStart.load();
        // Seconds past the due time, negative while it is still to come. With the wall start at
        // 1000.1, the record start at 50.0 and a picture at 50.5, the due time is 1000.6; at
        // 1000.7 it is 0.1 late.
        const double dLate = (dNowAbs - dWall) - (dT - m_dStart);
        // The picture is dropped only after decoding, because later H.264 pictures may refer to
        // it. From 0 up to the threshold it is still shown.
        if (dLate > dVideoPlayThreshold()) {
            m_ulSkipped++;
            m_iPlayInfoRenewed |= iUpdateVideoPlayInfo();   // drawn with the next shown picture
            bWaiting = false;
            continue;
        }
        if (dLate < 0) {
            vSleep(1);
            continue;
        }
        // Counted before the text is renewed below, so the figures include the picture they are
        // drawn on.
        m_ulBytesShown += static_cast<uint32_t>(iLen);
        m_ulShown++;
        const int iRenewed = iUpdateVideoPlayInfo();
        vRefreshOverlay(m_stSeams, pstOverlay, ulTs, dWall + (dT - m_dStart), dNowAbs, iDecoded, iRenewed, m_caPlayInfo);
        return iDecoded;
    }
    // After a stop the decoder is left to iStopViewer. At the end of the track, or when the pitch
    // is refused, it goes here, and the null pointer makes later calls leave on their first pass.
    if (!m_bStop.load()) {
        vDeleteVideoDecoder(m_pDecoderVideo);   // the video pin alone uses it
        m_pDecoderVideo = nullptr;
    }
    m_iTrackBits.fetch_and(~kVideoPinBits);
    return -1;
}

// Reads and decodes the next audio record after the level: 1 with a block waiting, 0 when the
// record gave no sound, -1 at the end of the track or at a bad access-unit list.
int QuarelFileViewer::iNextAudioBlock()
{
    uint8_t aucExtra[kAudioExtra];
    int iExtra = kAudioExtra;
    uint32_t ulSec = 0, ulUsec = 0;
    const int iLen = iReadRecordFrame(&m_astStream[RECORD_AUDIO], m_pucAudioBuf, kFrameBuf, &ulSec, &ulUsec, &m_ulBlockTs,
                                      aucExtra, &iExtra);
    if (iLen < 1) {
        return -1;
    }
    int aiSizes[kAacUnitsMax];
    int iCount = 0;
    if (m_iAudioCode == DEC_CODE_AAC) {
        // The sizes must describe the record exactly: each unit 1..8191 bytes, their sum the length.
        if (iExtra <= 0 || iExtra % 4 != 0) {
            return -1;
        }
        int iSum = 0;
        for (int i = 0; i < iExtra / 4; ++i) {
            // Sizes are stored low byte first: 44, 1, 0, 0 gives 300. The top byte is widened to
            // unsigned before its shift so that it can't overflow an int; a result with the top
            // bit set turns negative and fails the test below.
            const int iUnit = static_cast<int>(aucExtra[4 * i] | aucExtra[4 * i + 1] << 8 | aucExtra[4 * i + 2] << 16 |
                                               static_cast<uint32_t>(aucExtra[4 * i + 3]) << 24);
            if (iUnit < 1 || iUnit > kAacUnitMax) {
                return -1;
            }
            aiSizes[iCount++] = iUnit;
            iSum += iUnit;
        }
        if (iSum != iLen) {
            return -1;
        }
    }
    // Decoded behind the sound already accepted, with the rest of the buffer as the limit. Until
    // the caller raises the level, the block is not part of what goes out.
    uint8_t *pucOut = m_pucPcmBuf + m_iPcmLevel;
    const int iRet = m_pDecoderAudio->Decode(m_pucAudioBuf, iLen, pucOut, kPcmBuf - m_iPcmLevel,
                                             iCount > 0 ? aiSizes : nullptr, iCount, nullptr);
    // m_iBlock stays 0 here, so the caller simply moves on to the next record.
    if (iRet <= 0) {
        vDebug(4, "m_pDecoderAudio->Decode() = error!");
        return 0;
    }
    if (m_iAudioCode == DEC_CODE_G726) {
        // The G.726 decoder's samples are 14-bit; the sound card wants 16.
        for (int i = 0; i + 1 < iRet; i += 2) {
            int16_t s;
            memcpy(&s, pucOut + i, 2);
            // Two bits up: 8191 becomes 32764 and -8192 becomes -32768. The unsigned detour avoids
            // shifting or overflowing a negative value: -1 is 65535, times 4 is 262140, and its
            // low 16 bits are -4 again.
            s = static_cast<int16_t>(static_cast<uint16_t>(s) * 4u);
            memcpy(pucOut + i, &s, 2);
        }
    }
    // A nonzero m_iBlock is what marks a block as waiting, so it is set only for a successful
    // decode, together with the time it is due.
    m_iBlock = iRet;
    m_dBlockTime = seconds(ulSec, ulUsec);
    return 1;
}

int QuarelFileViewer::iGetAudioFrame(uint8_t *pucBuffer, int iSize)
{
    // A request larger than the PCM buffer could never be met: the level would not reach iSize.
    if (pucBuffer == nullptr || iSize < 1 || iSize > kPcmBuf) {
        return -1;
    }
    // m_pucPcmBuf holds accepted sound up to m_iPcmLevel and, right behind it, m_iBlock bytes of a
    // block waiting for its time. The loop accepts blocks as they come due until iSize bytes are
    // ready, so one call may take several records and one record may serve several calls.
    PinCall stCall(m_iPinsInside);
    while (!m_bStop.load()) {
        if (m_pDecoderAudio == nullptr) {
            break;   // no audio track, or it ended
        }
        if (!m_bPlaying.load()) {
            vSleep(1);
            continue;
        }
        if (m_iPcmLevel >= iSize) {
            memcpy(pucBuffer, m_pucPcmBuf, static_cast<size_t>(iSize));
            // Closes the gap at the front; the ranges can overlap, hence memmove. With a level of
            // 5000 and 4096 bytes taken, 904 stay. The block length is included so that a waiting
            // block would remain directly behind the level.
            memmove(m_pucPcmBuf, m_pucPcmBuf + iSize, static_cast<size_t>(m_iPcmLevel + m_iBlock - iSize));
            m_iPcmLevel -= iSize;
            return iSize;
        }
        if (m_iBlock == 0) {
            const int iRet = iNextAudioBlock();
            if (iRet < 0) {
                // The end of the track and a bad access-unit list are treated alike: the null
                // decoder makes each later call return -1.
                vDeleteAudioDecoder(m_pDecoderAudio);   // the audio pin alone uses it
                m_pDecoderAudio = nullptr;
                break;
            }
            if (iRet == 0) {
                continue;
            }
        }
        const double dNowAbs = dNow();
        const double dWall = m_dWallStart.load();
        // The same reckoning as for pictures, from the same two origins.
        const double dLate = (dNowAbs - dWall) - (m_dBlockTime - m_dStart);
        if (dLate > dAudioPlayThreshold()) {
            // Clearing the length is enough to drop the block: the level hasn't moved, so the next
            // decode writes over it.
            m_iBlock = 0;   // too late: dropped
            continue;
        }
        if (dLate < 0) {
            vSleep(1);
            continue;
        }
        // Called before the level moves, while m_iPcmLevel still points at the start of this
        // block. The observer sees accepted blocks only, with the wall time at which each was due.
        if (m_stSeams.stObserver.pfAudio != nullptr) {
            m_stSeams.stObserver.pfAudio(m_stSeams.stObserver.pvUser, m_pucPcmBuf + m_iPcmLevel, m_iBlock, m_ulBlockTs,
                                         dWall + (m_dBlockTime - m_dStart), dNowAbs);
        }
        m_iPcmLevel += m_iBlock;
        m_iBlock = 0;
    }
    // Tells the rest of the player that no more sound will come, after a stop as well as at the
    // end of the track.
    m_iTrackBits.fetch_and(~RECORD_BIT_AUDIO);
    return -1;
}
