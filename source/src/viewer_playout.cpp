// Frame playout of the live viewer (see viewer_stream.h): due times, taking frames out of the
// receive buffers, decoding into the pins' buffers, the metadata of a shown picture and the
// statistics line. Runs on the pins' threads.
#include <cstdio>
#include <cstring>
#include <new>

#include "rtp_codec_aac.h"
#include "rtp_codec_amr.h"
#include "rtp_codec_h264.h"
#include "rtp_rbuf.h"
#include "viewer_stream.h"

namespace {

constexpr double kVideoWrapSeconds = 47721.85884444445;   // 2^32 / 90000
constexpr double kWrapGuard = 47700.0;
constexpr uint32_t kRebaseSeconds = 3600;
constexpr int kAacUnitsMax = 32;
constexpr int kAacUnitMax = 8191;
constexpr int kMetaTakesMax = 4096;   // per track and refresh: the loop ends even on a flood
// A picture is taken this much before its due time at most, whatever the decoder's record.
constexpr double kDecodeLeadMax = 0.020;
// Added to the lead: the polling step the take may lag its time by, and room for the decode
// being preempted on a busy machine (a picture held longer costs nothing but its buffer).
constexpr double kLeadSpare = 0.003;
// A picture ready this close to its due time is handed out rather than held another sleep.
constexpr double kHoldSlack = 0.0005;
// Longest sleep while the oldest frame is not due: a stop is still seen within it.
constexpr int kPollMaxMs = 10;
// Speech bytes of an AMR storage frame by frame type 0..8 (the others carry none).
constexpr int kAmrSpeechBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 0, 0, 0, 0, 0, 0, 0};

// Counts a pin call as inside the viewer for its whole run.
class PinCall {
public:
    explicit PinCall(std::atomic<int> &riInside) : m_riInside(riInside) { m_riInside.fetch_add(1); }
    ~PinCall() { m_riInside.fetch_sub(1); }
    PinCall(const PinCall &) = delete;
    PinCall &operator=(const PinCall &) = delete;

private:
    std::atomic<int> &m_riInside;
};

// The recorder's bits a pin lets go of when its frame call ends (and on each pass).
constexpr int kVideoPinBits = RECORD_BIT_VIDEO | RECORD_BIT_FD | RECORD_BIT_OD | RECORD_BIT_TA;
class PinRecordRelease {
public:
    PinRecordRelease(Recorder &rRecorder, int iBits) : m_rRecorder(rRecorder), m_iBits(iBits) {}
    ~PinRecordRelease() { m_rRecorder.vPinRelease(m_iBits); }
    PinRecordRelease(const PinRecordRelease &) = delete;
    PinRecordRelease &operator=(const PinRecordRelease &) = delete;

private:
    Recorder &m_rRecorder;
    int m_iBits;
};

void scale(uint32_t ulValue, double *pdOut, char *pcUnit)
{
    if (ulValue < 1000u) {
        *pdOut = ulValue;
        *pcUnit = ' ';
    } else if (ulValue < 1000000u) {
        *pdOut = ulValue / 1000.0;
        *pcUnit = 'k';
    } else {
        *pdOut = ulValue / 1000000.0;
        *pcUnit = 'M';
    }
}

}   // namespace

int iFormatPlayInfo(char *pcOut, size_t ulSize, uint32_t ulShown, uint32_t ulAll, uint32_t ulBytesShown,
                    uint32_t ulBytesRecv, uint32_t ulRecvErr, uint32_t ulDecErr)
{
    double dShown = 0, dRecv = 0;
    char cShown = ' ', cRecv = ' ';
    scale(ulBytesShown * 8u, &dShown, &cShown);   // unsigned 32-bit, as the line has always shown it
    scale(ulBytesRecv * 8u, &dRecv, &cRecv);
    return snprintf(pcOut, ulSize, "[fr]%3ufps (%3ufps) [bps]%6.2lf%cbps (%6.2lf%cbps) [err]recv=%4u dec=%4u", ulShown,
                    ulAll, dShown, cShown, dRecv, cRecv, ulRecvErr, ulDecErr);
}

int jt_iCommonCodecH264GetByteStream(rtp_session *pstSession, void *pvList, uint8_t *pucBuf, int *piLength,
                                     int iCapacity)
{
    if (pvList == nullptr || pucBuf == nullptr || piLength == nullptr || *piLength < 0) {
        return -1;
    }
    const int iIn = *piLength;
    uint8_t *pucCopy = new (std::nothrow) uint8_t[iIn > 0 ? iIn : 1];
    if (pucCopy == nullptr) {
        return -1;
    }
    memcpy(pucCopy, pucBuf, static_cast<size_t>(iIn));
    auto *pstList = static_cast<rtp_h264_priv *>(pvList);
    int iRead = 0, iOut = 0;
    for (rtp_h264_nal *pst = rtp_h264_get_priv_detail(pstSession, pstList, nullptr); pst != nullptr;
         pst = rtp_h264_get_priv_detail(pstSession, pstList, pst)) {
        if (pst->iSize < 0 || pst->iSize > iIn - iRead || iOut + pst->iSize + 3 >= iCapacity) {
            break;
        }
        pucBuf[iOut] = 0;
        pucBuf[iOut + 1] = 0;
        pucBuf[iOut + 2] = 1;
        memcpy(pucBuf + iOut + 3, pucCopy + iRead, static_cast<size_t>(pst->iSize));
        iOut += pst->iSize + 3;
        iRead += pst->iSize;
    }
    int iRet = 0;
    if (iRead == iIn) {
        *piLength = iOut;
    } else {
        memcpy(pucBuf, pucCopy, static_cast<size_t>(iIn));
        iRet = -1;
    }
    delete[] pucCopy;
    return iRet;
}

bool QuarelStreamViewer::bRtpInfoClock() const
{
    const int iKind = m_pstClient != nullptr ? m_pstClient->iKind : m_iTestProtocol;
    return m_iPlayMode == 2 || (m_iPlayMode == 0 && iKind != RTSP_CLIENT_KIND_UDP);
}

// The frame is due at t; it is taken dLead earlier (the video decode ahead of its hand-out).
QuarelStreamViewer::Due QuarelStreamViewer::stFrameDue(int iKind, double dLead)
{
    Track &st = m_astTrack[iKind];
    Due stDue;
    const double dNowAbs = dNow();
    double dT0 = 0, dMargin = 0;
    int iRet;
    rtp_session_lock(st.pstSession);
    if (bRtpInfoClock()) {
        stDue.dNow = dNowAbs - st.dBaseTime + st.dBaseNpt;
        iRet = rtpi_ready_frame(st.pstSession, st.aulSsrc[0], st.ulBaseTs, st.dBaseNpt, &dT0);
        if (iRet == 0 && dT0 - stDue.dNow > kWrapGuard) {
            // The timestamp wrapped below the base: one turn of the 32-bit clock earlier.
            const double dTurn = iKind == VIEWER_KIND_VIDEO ? kVideoWrapSeconds : 4294967296.0 / st.ulClock;
            iRet = rtpi_ready_frame(st.pstSession, st.aulSsrc[0], st.ulBaseTs, st.dBaseNpt - dTurn, &dT0);
        }
    } else {
        stDue.dNow = dNowAbs;
        iRet = rtp_ready_frame(st.pstSession, st.aulSsrc[0], &dT0, &dMargin);
    }
    rtp_session_unlock(st.pstSession);
    stDue.dTime = dT0 + dMargin + dFixedDelay();
    stDue.bFrame = iRet == RTPLIB_OK || iRet == RTPLIB_ENOTREADY;
    stDue.bDue = stDue.bFrame && stDue.dTime - dLead <= stDue.dNow;
    return stDue;
}

// How long a pass that found nothing due sleeps: until the oldest frame's take when its time
// is known (frames behind it are not due earlier), else one step; never long enough to miss
// a stop by much.
int QuarelStreamViewer::iPollMs(const Due &stDue, double dLead) const
{
    if (!stDue.bFrame) {
        return 1;
    }
    const double dMs = (stDue.dTime - dLead - stDue.dNow) * 1000.0;
    return dMs < 2.0 ? 1 : (dMs > kPollMaxMs ? kPollMaxMs : static_cast<int>(dMs));
}

// How far ahead of its due time a picture is taken: the slowest take-to-decoded time of the
// last pictures plus a spare, so that it is ready when due (a keyframe or a busy moment
// set the figure for about a second).
double QuarelStreamViewer::dDecodeLead() const
{
    double dMax = 0;
    for (double d : m_adDecodeTime) {
        dMax = d > dMax ? d : dMax;
    }
    const double dLead = dMax + kLeadSpare;
    return dMax <= 0 ? 0 : (dLead > kDecodeLeadMax ? kDecodeLeadMax : dLead);
}

void QuarelStreamViewer::vRebase(int iKind, uint32_t ulTimestamp)
{
    Track &st = m_astTrack[iKind];
    if (!bRtpInfoClock() || st.ulClock == 0 || (ulTimestamp - st.ulBaseTs) / st.ulClock < kRebaseSeconds) {
        return;
    }
    st.ulBaseTs = ulTimestamp;
    st.dBaseNpt = st.dBaseTime = dNow() - dFixedDelay();
}

int QuarelStreamViewer::iUpdateVideoPlayInfo()
{
    const int iSecond = m_stSeams.pfLocalSecond(m_stSeams.pvUser);
    if (iSecond == m_iPlayInfoSecond) {
        return 0;
    }
    m_iPlayInfoSecond = iSecond;
    iFormatPlayInfo(m_caPlayInfo, sizeof(m_caPlayInfo), m_ulShown, m_ulShown + m_ulSkipped, m_ulBytesShown,
                    m_ulBytesRecv, m_ulRecvErr + m_ulAudioRecvErr.load(), m_ulDecErr);
    m_ulShown = m_ulSkipped = m_ulBytesShown = m_ulBytesRecv = 0;
    return 1;
}

// Takes the oldest video frame when it is complete; a broken one waits until its deadline.
// Bytes taken (> 0), or 0 when nothing was taken.
int QuarelStreamViewer::iTakeVideo(int *piLen, uint32_t *pulTs, rtp_ext *pstExt, void *pvList, const Due &stDue)
{
    Track &st = m_astTrack[VIEWER_KIND_VIDEO];
    bool bDropped = false;
    int iLen = 0;
    rtp_session_lock(st.pstSession);
    if (rtp_check_frame(st.pstSession, st.aulSsrc[0], pulTs) != 0) {
        if (m_dBrokenDeadline == 0) {
            m_dBrokenDeadline = stDue.dTime + m_dFrameDeleteTime;
        }
        if (stDue.dNow >= m_dBrokenDeadline) {
            rtp_delete_frame(st.pstSession, st.aulSsrc[0]);
            m_dBrokenDeadline = 0;
            bDropped = true;
        }
    } else {
        // JPEG rebuilds the end-of-image marker behind the frame.
        const int iCap = m_stVideo.iCode == DEC_CODE_JPEG ? VIEWER_FRAME_BUF - 6 : VIEWER_FRAME_BUF;
        int iMarker = 0;
        iLen = rtp_get_frame_rtpext(st.pstSession, st.aulSsrc[0], m_pucVideoBuf, iCap, &iMarker, pulTs, pvList, pstExt);
        if (iLen < 0) {
            rtp_delete_frame(st.pstSession, st.aulSsrc[0]);
            bDropped = true;
        }
        if (m_dBrokenDeadline != 0) {
            m_dBrokenDeadline = 0;
            vDebug(VIEWER_LEVEL_TRACE, " -> CHECK OK");
        }
    }
    rtp_session_unlock(st.pstSession);
    if (bDropped) {
        m_ulRecvErr++;
        return 0;
    }
    *piLen = iLen;
    return iLen > 0 ? iLen : 0;
}

// Records a video frame with the words of its RTP header extension (little-endian; the
// profile is not kept).
void QuarelStreamViewer::vRecordVideo(int iLen, double dTime, uint32_t ulTs, const rtp_ext &stExt)
{
    uint8_t aucExt[4 * 8];
    const int iWords = stExt.usLength < 8 ? stExt.usLength : 8;
    for (int i = 0; i < iWords; ++i) {
        for (int b = 0; b < 4; ++b) {
            aucExt[4 * i + b] = static_cast<uint8_t>(stExt.pulData[i] >> (8 * b));
        }
    }
    m_stRecorder.iRecordFrame(RECORD_VIDEO, m_pucVideoBuf, iLen, dTime, ulTs, aucExt, 4 * iWords);
}

// The metadata frames up to the shown picture, for FD, OD and TA in turn.
void QuarelStreamViewer::vRefreshMetadata(uint32_t ulVideoTs)
{
    for (int iKind = VIEWER_KIND_FD; iKind <= VIEWER_KIND_TA; ++iKind) {
        Track &st = m_astTrack[iKind];
        if (st.pstSession == nullptr) {
            continue;
        }
        int iFirst = 1;
        for (int i = 0; i < kMetaTakesMax; ++i) {
            uint32_t ulTs = 0;
            int iLen = -1;
            bool bStop = false;
            rtp_session_lock(st.pstSession);
            const int iCheck = rtp_check_frame(st.pstSession, st.aulSsrc[0], &ulTs);
            if (iCheck == 0 || iCheck == RTPLIB_ENOTNEXT) {
                if (static_cast<int32_t>(ulTs - ulVideoTs) > 0) {
                    bStop = true;   // belongs to a later picture: stays buffered
                } else {
                    int iMarker = 0;
                    iLen = rtp_get_frame(st.pstSession, st.aulSsrc[0], m_pucMetaBuf, VIEWER_META_BUF, &iMarker, &ulTs,
                                         nullptr);
                    if (iLen < 0) {
                        // Larger than the fetch buffer: taking it again would fail again.
                        rtp_delete_frame(st.pstSession, st.aulSsrc[0]);
                        m_ulRecvErr++;
                    }
                }
            } else if (iCheck == RTPLIB_ENOSSRC || iCheck == RTPLIB_ENOFRAME) {
                bStop = true;
            } else {
                rtp_delete_frame(st.pstSession, st.aulSsrc[0]);
            }
            rtp_session_unlock(st.pstSession);
            if (bStop) {
                break;
            }
            if (iLen >= 0) {
                // Recorded with the time of the picture it was taken with.
                m_stRecorder.iRecordFrame(RECORD_FD + (iKind - VIEWER_KIND_FD), m_pucMetaBuf, iLen, m_dRecordTime, ulTs,
                                          nullptr, 0);
                m_stIntelli.vTakeMetadata(iKind - VIEWER_KIND_FD, m_pucMetaBuf, iLen, ulTs, iFirst);
                if (m_stSeams.stHooks.pfMetadata != nullptr) {
                    m_stSeams.stHooks.pfMetadata(m_stSeams.stHooks.pvUser, iKind - VIEWER_KIND_FD, m_pucMetaBuf, iLen,
                                                 ulTs, iFirst);
                }
                iFirst = 0;
            }
        }
        m_stIntelli.vAge(iKind - VIEWER_KIND_FD, ulVideoTs, m_aiMetaClock[iKind - VIEWER_KIND_FD],
                         dIntelliDisplayThreshold());
    }
}

// The overlay lists of the shown picture from the metadata states: 1 when they changed.
int QuarelStreamViewer::iComposeOverlay(OverlayInfo *pstOverlay)
{
    const sdp_intelli_fmtp &g = m_astIntelli[VIEWER_KIND_OD - VIEWER_KIND_FD].stGeometry;
    m_stIntelli.vSetGeometry(ViewerIntelliGeometry{static_cast<int16_t>(m_stVideo.iWidth),
                                                   static_cast<int16_t>(m_stVideo.iHeight), g.sRawWidth, g.sRawHeight,
                                                   g.sCropLeft, g.sCropTop, g.sCropWidth, g.sCropHeight});
    return m_stIntelli.iCompose(pstOverlay, stDrawSettings());
}

int QuarelStreamViewer::iGetVideoFrame(uint8_t *pucBuffer, int iSize, int iPitch, OverlayInfo *pstOverlay)
{
    if (pucBuffer == nullptr || pstOverlay == nullptr || iSize < 1) {
        return -1;
    }
    if (iPitch > 0) {
        m_iPitch = iPitch;
    }
    if (m_iFirstCall == 0) {
        m_iFirstCall++;
        return iBufferingPicture(pucBuffer, iSize, pstOverlay, m_caPlayInfo, sizeof(m_caPlayInfo));
    }
    PinCall stCall(m_iPinsInside);
    PinRecordRelease stRelease(m_stRecorder, kVideoPinBits);
    while (!bEnded()) {
        m_stRecorder.vPinRelease(kVideoPinBits);
        if (!m_bSessionRunning.load() || m_astTrack[VIEWER_KIND_VIDEO].pstSession == nullptr) {
            vSleep(1);
            continue;
        }
        const double dLead = dDecodeLead();
        const Due stDue = stFrameDue(VIEWER_KIND_VIDEO, dLead);
        if (!stDue.bDue) {
            vSleep(iPollMs(stDue, dLead));
            continue;
        }
        const double dTakeStart = dNow();
        const bool bH264 = m_stVideo.iCode == DEC_CODE_H264;
        rtp_h264_priv *pstList = bH264 ? rtp_h264_create_priv() : nullptr;
        if (bH264 && pstList == nullptr) {
            vSleep(1);
            continue;
        }
        uint32_t aulExt[8] = {};
        rtp_ext stExt{0, 8, aulExt};
        uint32_t ulTs = 0;
        int iLen = 0;
        const int iTaken = iTakeVideo(&iLen, &ulTs, &stExt, pstList, stDue);
        if (iTaken <= 0) {
            rtp_h264_destroy_priv(m_astTrack[VIEWER_KIND_VIDEO].pstSession, pstList);
            vSleep(1);
            continue;
        }
        vRebase(VIEWER_KIND_VIDEO, ulTs);
        m_stIntelli.vTakeExtension(stExt.usProfile, stExt.pulData, stExt.usLength);
        int iDecoded = 0;
        int iUnit = iLen;
        bool bRebuilt = !bH264 || jt_iCommonCodecH264GetByteStream(m_astTrack[VIEWER_KIND_VIDEO].pstSession, pstList,
                                                                   m_pucVideoBuf, &iUnit, VIEWER_FRAME_BUF) == 0;
        rtp_h264_destroy_priv(m_astTrack[VIEWER_KIND_VIDEO].pstSession, pstList);
        m_ulBytesRecv += static_cast<uint32_t>(iLen);
        if (!bRebuilt) {
            m_ulDecErr++;   // NAL units without start codes would only confuse the decoder
            continue;
        }
        vRecordVideo(iUnit, stDue.dTime, ulTs, stExt);
        if (m_iPitch > 0) {
            const int iRet = m_pDecoderVideo->iSetOutputPitch(m_iPitch);
            m_iPitch = 0;
            if (iRet != 0) {
                return -1;
            }
        }
        iDecoded = m_pDecoderVideo->Decode(m_pucVideoBuf, iUnit, pucBuffer, iSize, nullptr);
        if (iDecoded < 1) {
            m_ulDecErr++;
            continue;
        }
        m_adDecodeTime[m_iDecodeNext] = dNow() - dTakeStart;
        m_iDecodeNext = (m_iDecodeNext + 1) % kDecodeRing;
        // Decoded ahead: the picture goes out at its due time, not before.
        while (!bEnded() && stDue.dTime - stFrameDueNow(VIEWER_KIND_VIDEO) > kHoldSlack) {
            vSleep(1);
        }
        if (bEnded()) {
            break;
        }
        const double dAfter = stFrameDueNow(VIEWER_KIND_VIDEO);
        if (stDue.dTime + dVideoPlayThreshold() < dAfter) {
            m_ulSkipped++;
            m_iPlayInfoRenewed |= iUpdateVideoPlayInfo();   // drawn with the next shown picture
            continue;
        }
        m_ulBytesShown += static_cast<uint32_t>(iLen);
        m_ulShown++;
        const int iRenewed = iUpdateVideoPlayInfo();
        m_dRecordTime = stDue.dTime;   // read only by the metadata refresh below
        vRefreshOverlay(m_stSeams, pstOverlay, ulTs, stDue.dTime, dAfter, iDecoded, iRenewed, m_caPlayInfo);
        return iDecoded;
    }
    return -1;
}

double QuarelStreamViewer::stFrameDueNow(int iKind)
{
    const Track &st = m_astTrack[iKind];
    const double dNowAbs = dNow();
    return bRtpInfoClock() ? dNowAbs - st.dBaseTime + st.dBaseNpt : dNowAbs;
}

// Takes and decodes one due audio frame: PCM bytes kept (> 0), or 0.
int QuarelStreamViewer::iDecodeAudio(const Due &stDue)
{
    Track &st = m_astTrack[VIEWER_KIND_AUDIO];
    const int iCode = m_stAudio.iCode;
    rtp_aac_priv *pstAac = iCode == DEC_CODE_AAC ? rtp_aac_create_priv() : nullptr;
    rtp_amr_priv *pstAmr = iCode == DEC_CODE_AMR ? rtp_amr_create_priv() : nullptr;
    if ((iCode == DEC_CODE_AAC && pstAac == nullptr) || (iCode == DEC_CODE_AMR && pstAmr == nullptr)) {
        return 0;
    }
    if (pstAmr != nullptr) {
        pstAmr->ucCmr = 15;   // no mode request
    }
    void *pvList = pstAac != nullptr ? static_cast<void *>(pstAac) : static_cast<void *>(pstAmr);
    uint32_t ulTs = 0;
    int iLen = 0;
    rtp_session_lock(st.pstSession);
    if (rtp_check_frame(st.pstSession, st.aulSsrc[0], &ulTs) != 0) {
        rtp_delete_frame(st.pstSession, st.aulSsrc[0]);   // a broken audio frame is not waited for
    } else {
        int iMarker = 0;
        iLen = rtp_get_frame(st.pstSession, st.aulSsrc[0], m_pucAudioBuf, VIEWER_FRAME_BUF, &iMarker, &ulTs, pvList);
        if (iLen < 0) {
            // Larger than the audio buffer: it would fail the same way on every later pass.
            rtp_delete_frame(st.pstSession, st.aulSsrc[0]);
            m_ulAudioRecvErr.fetch_add(1);
        }
    }
    rtp_session_unlock(st.pstSession);
    int iKept = 0;
    if (iLen > 0) {
        vRebase(VIEWER_KIND_AUDIO, ulTs);
        const uint8_t *pucIn = m_pucAudioBuf;
        int iIn = iLen;
        int aiSizes[kAacUnitsMax];
        int iCount = 0;
        if (pstAac != nullptr) {
            int iSum = 0;
            for (rtp_aac_au *pst = rtp_aac_get_priv_detail(st.pstSession, pstAac, nullptr);
                 pst != nullptr && iCount < kAacUnitsMax; pst = rtp_aac_get_priv_detail(st.pstSession, pstAac, pst)) {
                if (pst->iSize < 1 || pst->iSize > kAacUnitMax) {
                    break;
                }
                aiSizes[iCount++] = pst->iSize;
                iSum += pst->iSize;
            }
            if (iSum > 0 && iSum <= iLen) {
                iIn = iSum;
            } else {
                aiSizes[0] = iLen;
                iCount = 1;
            }
        } else if (pstAmr != nullptr) {
            // RFC 4867 storage frames: a header byte (frame type and quality bits) per frame.
            int iRead = 0, iOut = 0;
            for (rtp_amr_toc *pst = rtp_amr_get_priv_detail(st.pstSession, pstAmr, nullptr); pst != nullptr;
                 pst = rtp_amr_get_priv_detail(st.pstSession, pstAmr, pst)) {
                const int iSpeech = kAmrSpeechBytes[(pst->ucToc >> 3) & 0x0F];
                if (iSpeech > iLen - iRead || iOut + 1 + iSpeech > VIEWER_FRAME_BUF) {
                    break;
                }
                m_pucWorkBuf[iOut++] = static_cast<uint8_t>(pst->ucToc & 0x7C);
                memcpy(m_pucWorkBuf + iOut, m_pucAudioBuf + iRead, static_cast<size_t>(iSpeech));
                iOut += iSpeech;
                iRead += iSpeech;
            }
            pucIn = m_pucWorkBuf;
            iIn = iOut;
        }
        // AAC: the access-unit sizes go beside the units as little-endian 32-bit words.
        uint8_t aucSizes[4 * kAacUnitsMax];
        for (int i = 0; pstAac != nullptr && i < iCount; ++i) {
            for (int b = 0; b < 4; ++b) {
                aucSizes[4 * i + b] = static_cast<uint8_t>(static_cast<uint32_t>(aiSizes[i]) >> (8 * b));
            }
        }
        m_stRecorder.iRecordFrame(RECORD_AUDIO, pucIn, iIn, stDue.dTime, ulTs, aucSizes, pstAac != nullptr ? 4 * iCount : 0);
        const int iRet = iIn > 0 ? m_pDecoderAudio->Decode(pucIn, iIn, m_pucPcmBuf + m_iPcmLevel, VIEWER_PCM_BUF - m_iPcmLevel,
                                                           iCount > 0 ? aiSizes : nullptr, iCount, nullptr)
                                 : -1;
        if (iRet > 0) {
            const double dAfter = stFrameDueNow(VIEWER_KIND_AUDIO);
            if (stDue.dTime + dAudioPlayThreshold() >= dAfter) {
                uint8_t *pucPcm = m_pucPcmBuf + m_iPcmLevel;
                if (iCode == DEC_CODE_G726) {
                    // The G.726 decoder's samples are 14-bit; the sound card wants 16.
                    for (int i = 0; i + 1 < iRet; i += 2) {
                        int16_t s;
                        memcpy(&s, pucPcm + i, 2);
                        s = static_cast<int16_t>(static_cast<uint16_t>(s) * 4u);
                        memcpy(pucPcm + i, &s, 2);
                    }
                }
                if (m_stSeams.stObserver.pfAudio != nullptr) {
                    m_stSeams.stObserver.pfAudio(m_stSeams.stObserver.pvUser, pucPcm, iRet, ulTs, stDue.dTime, dAfter);
                }
                m_iPcmLevel += iRet;
                iKept = iRet;
            }
        } else {
            vDebug(4, "m_pDecoderAudio->Decode() = error!");
        }
    }
    rtp_aac_destroy_priv(st.pstSession, pstAac);
    rtp_amr_destroy_priv(st.pstSession, pstAmr);
    return iKept > 0 ? iKept : (iLen > 0 ? 1 : 0);
}

int QuarelStreamViewer::iGetAudioFrame(uint8_t *pucBuffer, int iSize)
{
    if (pucBuffer == nullptr || iSize < 1 || iSize > VIEWER_PCM_BUF) {
        return -1;
    }
    PinCall stCall(m_iPinsInside);
    PinRecordRelease stRelease(m_stRecorder, RECORD_BIT_AUDIO);
    while (!bEnded()) {
        m_stRecorder.vPinRelease(RECORD_BIT_AUDIO);
        bool bDecoded = false;
        int iSleepMs = 1;
        if (m_bSessionRunning.load()) {
            if (m_iPcmLevel >= iSize) {
                memcpy(pucBuffer, m_pucPcmBuf, static_cast<size_t>(iSize));
                memmove(m_pucPcmBuf, m_pucPcmBuf + iSize, static_cast<size_t>(m_iPcmLevel - iSize));
                m_iPcmLevel -= iSize;
                return iSize;
            }
            if (m_astTrack[VIEWER_KIND_AUDIO].pstSession != nullptr) {
                const Due stDue = stFrameDue(VIEWER_KIND_AUDIO);
                bDecoded = stDue.bDue && iDecodeAudio(stDue) > 0;
                iSleepMs = iPollMs(stDue, 0);
            }
        }
        if (!bDecoded) {
            vSleep(iSleepMs);
        }
    }
    return -1;
}

int QuarelStreamViewer::iAttachTrackForTest(int iKind, rtp_session *pstSession, uint32_t ulSsrc, uint32_t ulBaseTs,
                                            double dBase, const ViewerVideoParam *pstVideo,
                                            const ViewerAudioParam *pstAudio)
{
    if (iKind < 0 || iKind >= VIEWER_KIND_COUNT || pstSession == nullptr) {
        return -1;
    }
    if (m_pucVideoBuf == nullptr) {
        m_pucVideoBuf = new uint8_t[VIEWER_FRAME_BUF];
        m_pucAudioBuf = new uint8_t[VIEWER_FRAME_BUF];
        m_pucPcmBuf = new uint8_t[VIEWER_PCM_BUF];
        m_pucWorkBuf = new uint8_t[VIEWER_FRAME_BUF];
        m_pucMetaBuf = new uint8_t[VIEWER_META_BUF];
    }
    if (iKind == VIEWER_KIND_VIDEO && pstVideo != nullptr) {
        m_stVideo = *pstVideo;
        m_pDecoderVideo = pCreateVideoDecoder(m_stVideo.iCode);
        const VideoDecoderConf stConf{m_stVideo.iWidth, m_stVideo.iHeight,
                                      m_stVideo.iConfigLen > 0 ? m_stVideo.aucConfig : nullptr, m_stVideo.iConfigLen, 1,
                                      DEC_COLOR_RGB32};
        if (m_pDecoderVideo == nullptr || m_pDecoderVideo->Init(&stConf) != 0) {
            return -1;
        }
    }
    if (iKind == VIEWER_KIND_AUDIO && pstAudio != nullptr) {
        m_stAudio = *pstAudio;
        m_pDecoderAudio = pCreateAudioDecoder(m_stAudio.iCode);
        const AudioDecoderConf stConf{0, m_stAudio.iBitrate, m_stAudio.iConfigLen > 0 ? m_stAudio.aucConfig : nullptr,
                                      m_stAudio.iConfigLen};
        if (m_pDecoderAudio == nullptr || m_pDecoderAudio->Init(&stConf) != 0) {
            return -1;
        }
    }
    Track &st = m_astTrack[iKind];
    st.pstSession = pstSession;
    st.aulSsrc[0] = ulSsrc;
    st.ulBaseTs = ulBaseTs;
    st.dBaseTime = st.dBaseNpt = dBase;
    st.ulClock = pstSession->ulClockRate;
    return 0;
}

void QuarelStreamViewer::vRunForTest(int iPlayMode, int iProtocol)
{
    m_iPlayMode = iPlayMode;
    m_iTestProtocol = iProtocol;
    m_bSessionRunning.store(true);
}
