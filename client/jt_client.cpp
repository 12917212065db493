// The camera's audio client: main program and playout loop (see jt_client.h).
#include "jt_client.h"

#include <strings.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "jt_client_param.h"
#include "jt_common_codec_aac.h"
#include "jt_common_codec_amr.h"
#include "jt_common_debug.h"
#include "jt_common_net.h"
#include "jt_common_param.h"
#include "jt_common_rtp.h"
#include "jt_common_signal.h"
#include "jt_enc.h"
#include "net_common.h"
#include "rtp_net.h"
#include "rtp_codec_aac.h"
#include "rtp_codec_amr.h"
#include "rtp_rbuf.h"
#include "rtsp_server.h"
#include "rtspi_client.h"
#include "sdp.h"
#include "tq7_codecif_adec.h"
#include "wrapper_sys.h"

namespace {

constexpr char kFrameLine[] = "/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/";
constexpr int kConfBuckets = 30;
constexpr uint32_t kBandwidth = 512000;       // bit/s of the RTP session (RTCP share)
constexpr int kRecvBudget = 1048576;          // bytes of media the session may buffer
constexpr int64_t kTeardownWaitUs = 2000000;  // the closing TEARDOWN after a stop
constexpr int64_t kWaitCapUs = 100000;        // longest sleep of the loop (stop flag latency)
constexpr int64_t kSsrcSliceMs = 100;         // the wait for a sender, in slices
constexpr int kSsrcWaitMs = 10000;
constexpr double kReanchorSec = 3600.0;
// Timestamp mode: a shift of the time line for a late sender is kept while a frame of the last
// window needed it, so late bursts that recur within that time cost no further drops.
constexpr double kShiftWindowSec = 2.0;

// --- stop flag of the engine -------------------------------------------------------------------
// Before the closing TEARDOWN a deadline is set: its reply is waited for at most 2 s, stop
// flag or not; until then the stop flag ends any connect or reply wait at once.
std::atomic<int64_t> g_llTeardownDeadlineUs{0};

bool bStopped(void *)
{
    const int64_t llDeadline = g_llTeardownDeadlineUs.load();
    if (llDeadline != 0) {
        return rtp_now_us() > llDeadline;
    }
    return iServerEndFlg != 0;
}
const rtsp_client_stop kStop{bStopped, nullptr};

// --- codecs --------------------------------------------------------------------------------------
typedef int (*dec_fn)(int, const uint8_t *, uint32_t, uint16_t, uint16_t);
typedef int (*close_fn)(int);
typedef int (*open_fn)(const char *);

struct CodecEntry {
    int iCodec;
    int iUnit;          // bytes of 20 ms; 0: whole frames (AMR, AAC)
    int iBits;          // bits per sample (G.711, G.726)
    open_fn pfOpen;     // NULL for AAC (jt_dec_aac_open)
    dec_fn pfDecode;
    close_fn pfClose;
};

const CodecEntry kCodecs[] = {
    {JT_CLIENT_CODEC_ULAW, 160, 8, jt_dec_ulaw_open, jt_dec_ulaw_decode, jt_dec_ulaw_close},
    {JT_CLIENT_CODEC_ALAW, 160, 8, jt_dec_alaw_open, jt_dec_alaw_decode, jt_dec_alaw_close},
    {JT_CLIENT_CODEC_AMR, 0, 0, jt_dec_amr_open, jt_dec_amr_decode, jt_dec_amr_close},
    {JT_CLIENT_CODEC_G726_40, 100, 5, jt_dec_g726_40_open, jt_dec_g726_40_decode, jt_dec_g726_40_close},
    {JT_CLIENT_CODEC_G726_32, 80, 4, jt_dec_g726_32_open, jt_dec_g726_32_decode, jt_dec_g726_32_close},
    {JT_CLIENT_CODEC_G726_24, 60, 3, jt_dec_g726_24_open, jt_dec_g726_24_decode, jt_dec_g726_24_close},
    {JT_CLIENT_CODEC_G726_16, 40, 2, jt_dec_g726_16_open, jt_dec_g726_16_decode, jt_dec_g726_16_close},
    {JT_CLIENT_CODEC_AAC, 0, 0, nullptr, jt_dec_aac_decode, jt_dec_aac_close},
};

const CodecEntry *codec_entry(int iCodec)
{
    for (const CodecEntry &st : kCodecs) {
        if (st.iCodec == iCodec) {
            return &st;
        }
    }
    return nullptr;
}

// Speech bytes of one AMR frame by frame type (RFC 4867 section 5 storage sizes without the
// header byte); 0 for the types that carry no speech.
const uint8_t uiAmrLenTbl[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 0, 0, 0, 0, 0, 0, 0};

// ---- time ---------------------------------------------------------------------------------------
double mono_sec(int64_t llUs) { return static_cast<double>(llUs) / 1e6; }

void sleep_us(int64_t llUs)
{
    if (llUs <= 0) {
        return;
    }
    timespec st{static_cast<time_t>(llUs / 1000000), static_cast<long>(llUs % 1000000) * 1000};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &st, nullptr);
}

}  // namespace

// ---- codec number -------------------------------------------------------------------------------

int jt_iGetCodecNumber(int iPayloadType, const char *pcEncoding, const char *pcFmtp)
{
    // The static payload types need no rtpmap (RFC 3551 table 4; our server and FFmpeg send
    // none for them), so they are known before the name is asked for.
    if (iPayloadType == 0) {
        return JT_CLIENT_CODEC_ULAW;
    }
    if (iPayloadType == 8) {
        return JT_CLIENT_CODEC_ALAW;
    }
    if (pcEncoding == nullptr || pcEncoding[0] == '\0') {
        return -1;
    }
    // GStreamer and FFmpeg write "MPEG4-GENERIC"; RFC 4566 names are case-insensitive.
    if (strcasecmp(pcEncoding, "AMR") == 0) {
        // Without octet-align=1 the payload is bandwidth-efficient, which is not carried here.
        return jt_iCommonCodecAmrCheckFmtp(pcFmtp) == 0 ? JT_CLIENT_CODEC_AMR : -1;
    }
    static const struct {
        const char *pcName;
        int iCodec;
    } kNames[] = {{"G726-40", JT_CLIENT_CODEC_G726_40},
                  {"G726-32", JT_CLIENT_CODEC_G726_32},
                  {"G726-24", JT_CLIENT_CODEC_G726_24},
                  {"G726-16", JT_CLIENT_CODEC_G726_16},
                  {"mpeg4-generic", JT_CLIENT_CODEC_AAC}};
    for (const auto &st : kNames) {
        if (strcasecmp(pcEncoding, st.pcName) == 0) {
            return st.iCodec;
        }
    }
    return -1;
}

void vCallBack(rtp_session *, rtp_event *pstEvent, void *)
{
    if (pstEvent == nullptr) {
        return;
    }
    switch (pstEvent->ulEvent) {
    case RTP_EVT_REC_DAT: os_printf("[RTP callback][event:REC_DAT]\n"); break;
    case RTP_EVT_OVR_DAT: os_printf("[RTP callback][event:OVR_DAT]\n"); break;
    case RTP_EVT_ADD_SRC: os_printf("[RTP callback][event:ADD_SRC]\n"); break;
    case RTP_EVT_DEL_SRC: os_printf("[RTP callback][event:DEL_SRC]\n"); break;
    case RTP_EVT_COL_SRC: os_printf("[RTP callback][event:COL_SRC]\n"); break;
    default: break;
    }
}

// ---- decoders -----------------------------------------------------------------------------------

int jt_iClientDecoderOpen(int iCodec, const char *pcFile, int iAacRate, int iAacChannels)
{
    const CodecEntry *pst = codec_entry(iCodec);
    if (pst == nullptr) {
        return -1;
    }
    if (iCodec == JT_CLIENT_CODEC_AAC) {
        return jt_dec_aac_open(pcFile, static_cast<uint32_t>(iAacRate / 1000), static_cast<uint32_t>(iAacChannels));
    }
    return pst->pfOpen(pcFile);
}

void jt_vClientDecoderClose(int iCodec, int iSid)
{
    const CodecEntry *pst = codec_entry(iCodec);
    if (pst != nullptr && iSid >= 0) {
        pst->pfClose(iSid);
    }
}

bool jt_bClientTsMode(int iPlayMode, int iProtocol)
{
    return iPlayMode == 2 || (iPlayMode == 0 && iProtocol != JT_CLIENT_SP_UDP);
}

double jt_dClientThreshold(int iCodec, int iFrames, int iAacRate)
{
    if (iCodec == JT_CLIENT_CODEC_AAC) {
        return iAacRate > 0 ? iFrames * 1024.0 / iAacRate : 0.0;
    }
    return iFrames * 0.02;
}

int jt_iClientAmrStorage(const uint8_t *pucSpeech, int iLen, const uint8_t *pucToc, int iEntries, uint8_t *pucOut,
                         int iOutSize)
{
    int iSrc = 0, iDst = 0;
    for (int i = 0; i < iEntries; ++i) {
        const int iType = (pucToc[i] >> 3) & 0x0F;
        const int iBytes = uiAmrLenTbl[iType];
        // rtp_get_frame does not hold the list against the payload: a list that promises more
        // speech than was taken, or more than the buffer holds, ends the rebuild here.
        if (iSrc + iBytes > iLen || iDst + 1 + iBytes > iOutSize) {
            break;
        }
        pucOut[iDst++] = static_cast<uint8_t>(pucToc[i] & 0x7C);   // FT and Q only
        memcpy(pucOut + iDst, pucSpeech + iSrc, static_cast<size_t>(iBytes));
        iDst += iBytes;
        iSrc += iBytes;
    }
    return iDst;
}

// ---- playout ------------------------------------------------------------------------------------

namespace {

double play_now(const jt_client_play *pst)
{
    if (pst->bTsMode) {
        return mono_sec(rtp_now_us() - pst->llOriginUs);
    }
    return rtp_session_time(pst->pstSession);
}

// Hands one unit to the decoder with the current flag; a refused unit flags the next one.
void decode_unit(jt_client_play *pst, const CodecEntry &stCodec, const uint8_t *puc, int iLen)
{
    if (stCodec.pfDecode(pst->iSid, puc, static_cast<uint32_t>(iLen), pst->usFlag, static_cast<uint16_t>(iLen)) == 0) {
        pst->usFlag = 0;
        pst->ullPlayed++;
    } else {
        pst->usFlag = 1;
    }
}

// G.711 and G.726: whole 20 ms units are decoded; the bytes beyond lead the next frame when its
// timestamp follows on (GStreamer's and FFmpeg's 1024-byte packets are no whole number of
// units), else they are lost and the next unit is flagged.
void cut_units(jt_client_play *pst, const CodecEntry &stCodec, uint8_t *pucData, int n, uint32_t ulTs)
{
    uint8_t *puc = pucData;
    int iTotal = n;
    if (pst->iCarry > 0) {
        if (ulTs == pst->ulCarryTs) {
            puc -= pst->iCarry;
            memcpy(puc, pst->aucCarry, static_cast<size_t>(pst->iCarry));
            iTotal += pst->iCarry;
        } else {
            pst->ullLost += static_cast<uint64_t>(pst->iCarry);
            pst->usFlag = 1;
        }
        pst->iCarry = 0;
    }
    const int iWhole = iTotal / stCodec.iUnit * stCodec.iUnit;
    if (iWhole > 0) {
        decode_unit(pst, stCodec, puc, iWhole);
    }
    pst->iCarry = iTotal - iWhole;
    memcpy(pst->aucCarry, puc + iWhole, static_cast<size_t>(pst->iCarry));
    pst->ulCarryTs = ulTs + static_cast<uint32_t>(static_cast<uint64_t>(n) * 8 / static_cast<uint64_t>(stCodec.iBits));
}

void drop_frame(jt_client_play *pst)
{
    pst->usFlag = 1;
    pst->ullDropped++;
    pst->ullLost += static_cast<uint64_t>(pst->iCarry);
    pst->iCarry = 0;
}

// Timestamp mode, session lock held. The newest buffered frame arrived at the latest now: the
// shift it needs to be on time (its arrival past its anchored play time plus the delay) joins
// the window's largest. When a window ends in which every frame needed less than the present
// shift, the time line comes back to what they needed (the configured delay once the sender is
// on time again), and the backlog that the earlier line leaves late is dropped here, as one skip:
// handing it over in a burst would only move the same latency into the decoder's queue.
void follow_sender(jt_client_play *pst, double dNow)
{
    const rtp_source *pstSrc = rtp_member_find(pst->pstSession, pst->ulSsrc);
    if (pstSrc != nullptr && pstSrc->stFrames.first != nullptr) {
        const rtp_frame *pstNewest = reinterpret_cast<const rtp_frame *>(pstSrc->stFrames.last);
        const double dAnchored = static_cast<double>(static_cast<int32_t>(pstNewest->ulTimestamp - pst->ulBaseTs)) /
                                     pst->pstSession->ulClockRate +
                                 pst->dBaseNpt;
        const double dNeed = dNow - (dAnchored + pst->dDelay);
        pst->dShiftNeed = std::max(pst->dShiftNeed, std::max(dNeed, 0.0));
    }
    if (dNow - pst->dShiftFrom < kShiftWindowSec) {
        return;
    }
    if (pst->dShiftNeed >= 0 && pst->dShiftNeed < pst->dShift) {
        pst->dShift = pst->dShiftNeed;
        double dPlay = 0;
        while (rtpi_ready_frame(pst->pstSession, pst->ulSsrc, pst->ulBaseTs, pst->dBaseNpt + pst->dShift, &dPlay) ==
                   RTPLIB_OK &&
               dNow > dPlay + pst->dDelay + pst->dThreshold && rtp_delete_frame(pst->pstSession, pst->ulSsrc) >= 0) {
            drop_frame(pst);
        }
    }
    pst->dShiftFrom = dNow;
    pst->dShiftNeed = -1;
}

// AMR: speech bytes and the table of contents; the storage frames go to the decoder whole.
void amr_units(jt_client_play *pst, const CodecEntry &stCodec, rtp_amr_priv *pstList, int n)
{
    std::vector<uint8_t> vToc;
    for (rtp_amr_toc *p = rtp_amr_get_priv_detail(pst->pstSession, pstList, nullptr); p != nullptr;
         p = rtp_amr_get_priv_detail(pst->pstSession, pstList, p)) {
        vToc.push_back(p->ucToc);
    }
    const int iEntries = static_cast<int>(vToc.size());
    const int iWritten =
        jt_iClientAmrStorage(pst->pucFrame, n, vToc.data(), iEntries, pst->pucAmr, JT_CLIENT_FRAME_BUF);
    if (iWritten > 0) {
        decode_unit(pst, stCodec, pst->pucAmr, iWritten);
    }
    if (iWritten < n + iEntries) {
        pst->usFlag = 1;
        pst->ullLost += static_cast<uint64_t>(n + iEntries - iWritten);
    }
}

// Takes the head frame under the session lock: the byte count (or a negative code) and its
// timestamp. A frame that cannot be taken is removed so the loop moves on.
int take_frame(jt_client_play *pst, uint8_t *pucInto, int iRoom, void *pvArg, uint32_t *pulTs)
{
    int iMarker = 0;
    rtp_session_lock(pst->pstSession);
    int n = rtp_get_frame(pst->pstSession, pst->ulSsrc, pucInto, iRoom, &iMarker, pulTs, pvArg);
    if (n < 0 && n != RTPLIB_ENOFRAME && n != RTPLIB_ENOSSRC) {
        rtp_delete_frame(pst->pstSession, pst->ulSsrc);
    }
    rtp_session_unlock(pst->pstSession);
    return n;
}

// Due, late test and codec step of the head frame. True when a frame was taken.
bool play_head(jt_client_play *pst, const CodecEntry &stCodec, double dNow, double dPlay, double dMargin)
{
    const double dDue = dPlay + dMargin + pst->dDelay;
    uint32_t ulTs = 0;
    int n;
    void *pvArg = nullptr;
    if (stCodec.iCodec == JT_CLIENT_CODEC_AMR) {
        pvArg = jt_pvCommonCodecAmrCreateFrameMng(pst->pstSession);
        if (pvArg == nullptr) {
            return false;   // left for the next iteration
        }
        n = take_frame(pst, pst->pucFrame, JT_CLIENT_FRAME_BUF, pvArg, &ulTs);
    } else if (stCodec.iCodec == JT_CLIENT_CODEC_AAC) {
        pvArg = rtp_aac_create_priv();
        if (pvArg == nullptr) {
            return false;
        }
        n = take_frame(pst, pst->pucFrame, JT_CLIENT_FRAME_BUF, pvArg, &ulTs);
    } else {
        n = take_frame(pst, pst->pucFrame + JT_CLIENT_CARRY_MAX, JT_CLIENT_FRAME_BUF - JT_CLIENT_CARRY_MAX, nullptr,
                       &ulTs);
    }
    if (pst->bTsMode && n > 0) {
        // Past an hour of stream time the anchor moves to this frame; the time line stays where
        // it is (the signed difference of two timestamps is good for 12 h at 48 kHz only). A
        // frame a little older than the RTP-Info base (the server's first packet) is no hour.
        const int32_t lSpan = static_cast<int32_t>(ulTs - pst->ulBaseTs);
        const double dSpan = static_cast<double>(lSpan) / pst->pstSession->ulClockRate;
        if (dSpan >= kReanchorSec) {
            pst->ulBaseTs = ulTs;
            pst->dBaseNpt += dSpan;
        }
    }
    const bool bPlay = n > 0 && dNow <= dDue + pst->dThreshold;
    if (!bPlay) {
        drop_frame(pst);
        if (pst->bTsMode && n > 0) {
            // The time line of this mode is anchored where the RTP-Info frame was taken; a sender
            // whose packets arrive later than that (the first one was sent at once, the next ones
            // a packet's length later, as GStreamer does) would otherwise have every frame late
            // for good. The late frame is dropped; the time line moves so the next ones are due,
            // and follow_sender brings it back once the sender is on time again.
            pst->dShift += dNow - dDue;
            pst->dShiftFrom = dNow;
            pst->dShiftNeed = -1;
        }
    } else if (stCodec.iCodec == JT_CLIENT_CODEC_AMR) {
        amr_units(pst, stCodec, static_cast<rtp_amr_priv *>(pvArg), n);
    } else if (stCodec.iCodec == JT_CLIENT_CODEC_AAC) {
        decode_unit(pst, stCodec, pst->pucFrame, n);
    } else {
        cut_units(pst, stCodec, pst->pucFrame + JT_CLIENT_CARRY_MAX, n, ulTs);
    }
    if (stCodec.iCodec == JT_CLIENT_CODEC_AMR) {
        jt_vCommonCodecAmrDestroyFrameMng(pst->pstSession, pvArg);
    } else if (pvArg != nullptr) {
        rtp_aac_destroy_priv(pst->pstSession, static_cast<rtp_aac_priv *>(pvArg));
    }
    pst->dLastDue = dDue;
    if (n > 0 && stCodec.iBits > 0) {
        pst->dLastSpan = static_cast<double>(n) * 8 / stCodec.iBits / pst->pstSession->ulClockRate;
    } else if (n > 0 && stCodec.iCodec == JT_CLIENT_CODEC_AAC) {
        pst->dLastSpan = 1024.0 / pst->pstSession->ulClockRate;
    } else {
        pst->dLastSpan = 0.02;
    }
    return true;
}

// Sends SET_PARAMETER once the keep-alive is due (none when llEveryUs is 0) and moves the due
// time on a period; after a stall, one and not a burst. False when SET_PARAMETER failed: a stop
// that cuts the wait for its reply short ends the run as any stop does.
bool keep_alive(rtsp_client *pstClient, const char *pcUrl, int64_t llEveryUs, int64_t *pllDueUs)
{
    const int64_t llNow = rtp_now_us();
    if (llEveryUs <= 0 || llNow < *pllDueUs) {
        return true;
    }
    *pllDueUs += llEveryUs;
    if (*pllDueUs <= llNow) {
        *pllDueUs = llNow + llEveryUs;
    }
    const int iRet = rtsp_set_parameter(pstClient, pcUrl);
    if (iRet < 0 && iServerEndFlg == 0) {
        JT_ERR("[SET_PARAMETER:%d]", iRet);
        return false;
    }
    return true;
}

}  // namespace

void jt_vClientPlayAnchor(jt_client_play *pstPlay, uint32_t ulRtpTime)
{
    pstPlay->ulBaseTs = ulRtpTime;
    pstPlay->dBaseNpt = 0;
    pstPlay->llOriginUs = rtp_now_us();
    pstPlay->dShift = 0;
    pstPlay->dShiftFrom = 0;
    pstPlay->dShiftNeed = -1;
}

int jt_iClientPlayStep(jt_client_play *pst, int64_t *pllWaitUs)
{
    const CodecEntry *pstCodec = codec_entry(pst->iCodec);
    int64_t llWait = kWaitCapUs;
    int iResult = 0;
    if (pstCodec != nullptr) {
        double dPlay = 0, dMargin = 0;
        int iReady;
        const double dNow = play_now(pst);
        rtp_session_lock(pst->pstSession);
        if (pst->bTsMode) {
            follow_sender(pst, dNow);
            iReady = rtpi_ready_frame(pst->pstSession, pst->ulSsrc, pst->ulBaseTs, pst->dBaseNpt + pst->dShift, &dPlay);
        } else {
            iReady = rtp_ready_frame(pst->pstSession, pst->ulSsrc, &dPlay, &dMargin);
        }
        rtp_session_unlock(pst->pstSession);
        const bool bHead = iReady == RTPLIB_OK || iReady == RTPLIB_ENOTREADY;
        if (bHead && dNow >= dPlay + dMargin + pst->dDelay) {
            // A frame was taken: look at the next one at once (a backlog drains without sleeping).
            llWait = play_head(pst, *pstCodec, dNow, dPlay, dMargin) ? 0 : 1000;
        } else if (bHead) {
            llWait = static_cast<int64_t>((dPlay + dMargin + pst->dDelay - dNow) * 1e6) + 1;
        } else if (pst->dLastDue > 0) {
            // Nothing buffered: the next frame is not due before the last one's due time plus its
            // span; from then on look every millisecond for one span, then every 5 ms.
            const double dNext = pst->dLastDue + pst->dLastSpan;
            if (dNow < dNext) {
                llWait = static_cast<int64_t>((dNext - dNow) * 1e6) + 1;
            } else {
                llWait = dNow < dNext + pst->dLastSpan ? 1000 : 5000;
            }
        } else {
            llWait = 1000;
        }
    }
    if (pst->llKeepUs > 0 && pst->pstClient != nullptr) {
        if (!keep_alive(pst->pstClient, pst->pcSessionUrl, pst->llKeepUs, &pst->llKeepDueUs)) {
            iResult = 1;
        }
        const int64_t llToKeep = pst->llKeepDueUs - rtp_now_us();
        if (llToKeep < llWait) {
            llWait = llToKeep < 0 ? 0 : llToKeep;
        }
    }
    if (llWait > kWaitCapUs) {
        llWait = kWaitCapUs;
    }
    if (pllWaitUs != nullptr) {
        *pllWaitUs = llWait < 0 ? 0 : llWait;
    }
    return iResult;
}

int jt_iClientPlayLoop(jt_client_play *pst)
{
    for (;;) {
        int64_t llWait = 0;
        const int iRet = jt_iClientPlayStep(pst, &llWait);
        if (iRet != 0) {
            return iRet;
        }
        if (iServerEndFlg) {
            return 0;
        }
        sleep_us(llWait);
        if (iServerEndFlg) {
            return 0;
        }
    }
}

// ---- main program ---------------------------------------------------------------------------------

namespace {

struct Run {
    jt_client_opt stOpt{};
    conf_hash_tbl *pstConf = nullptr;
    char acSrc[65] = "";
    char acDst[65] = "";
    int iSrcFamily = 0, iDstFamily = 0;
    int iServerPort = 0;
    int iRtpPort = 0;
    rtsp_client *pstClient = nullptr;
    sdp_analyze *pstSdp = nullptr;
    char acSetupUrl[256] = "";
    int iCodec = -1;
    char acCodecText[64] = "";
    int iPayloadType = 0;
    uint32_t ulAacRate = 0;
    uint8_t ucAacChannels = 0;
    rtp_session *pstSession = nullptr;
    int iTtl = 1;
    int iTimeout = 0;
    int64_t llKeepUs = 0, llKeepDueUs = 0;
    uint8_t *pucFrame = nullptr, *pucAmr = nullptr;
    int iResult = 0;
};

void print_help()
{
    for (int i = 0; i < jt_client_help_lines; ++i) {
        os_printf("%s\n", jt_client_help[i]);
    }
}

void print_version()
{
    os_printf("client 1.0.0\n");
    os_printf("The camera's talk-back audio client.\n");
    os_printf("This program comes with NO WARRANTY, to the extent permitted by law.\n");
}

bool is_help(const char *pc)
{
    return strncmp(pc, "--help", 6) == 0 || strncmp(pc, "help", 4) == 0 || strncmp(pc, "-h", 2) == 0;
}

void destroy_client(Run &r)
{
    if (r.pstClient == nullptr) {
        return;
    }
    if (r.stOpt.iProtocol == JT_CLIENT_SP_UDP) {
        rtsp_client_destroy(r.pstClient);
    } else {
        rtspi_client_destroy(r.pstClient);
    }
    r.pstClient = nullptr;
}

// Configuration, options and addresses. 0, or -1 after its line.
int set_up_addresses(Run &r)
{
    const jt_client_opt &o = r.stOpt;
    if (jt_iCommonNetGetIpAddressAndFamily(o.acSrcIp, o.iFamily, 0, r.acSrc, sizeof(r.acSrc), &r.iSrcFamily) != 0) {
        JT_ERR("[SrcAddr:%s]", o.acSrcIp);
        return -1;
    }
    if (jt_iCommonNetCheckServerAddress(r.acSrc) != 0) {
        JT_ERR("[SrcAddr:%s]", r.acSrc);
        return -1;
    }
    char acHost[256] = "";
    uint16_t usPort = 0;
    if (jt_iCommonNetGetHostUrl(o.acUrl, acHost, sizeof(acHost), &usPort) != 0 || acHost[0] == '\0') {
        JT_ERR("[url:%s]", o.acUrl);
        return -1;
    }
    r.iServerPort = usPort;
    if (r.iServerPort == 0) {
        const bool bHttp = o.iProtocol == JT_CLIENT_SP_HTTP;
        int iPort = jt_iCommonFindHashInt(bHttp ? "HTTP_PORT" : "RTSP_PORT", r.pstConf);
        r.iServerPort = iPort >= 1 && iPort <= 65535 ? iPort : (bHttp ? 80 : 554);
    }
    if (jt_iCommonNetGetIpAddressAndFamily(acHost, o.iFamily, 0, r.acDst, sizeof(r.acDst), &r.iDstFamily) != 0) {
        JT_ERR("[DstAddr:%s]", acHost);
        return -1;
    }
    if (r.iDstFamily != r.iSrcFamily) {
        JT_ERR("[family:%d/%d]", r.iSrcFamily, r.iDstFamily);
        return -1;
    }
    if (r.iDstFamily == AF_INET6) {
        if (strncasecmp(r.acDst, "fe80:", 5) == 0 && strncasecmp(r.acSrc, "fe80:", 5) == 0 &&
            strchr(r.acDst, '%') == nullptr) {
            char acZone[JT_ZONE_MAX + 1] = "";
            if (strlen(r.acDst) > 62 ||
                jt_iCommonNetGetInterfaceNumber(r.acSrc, static_cast<int>(strlen(r.acSrc)), acZone) != 0) {
                JT_ERR("[DstAddr:%s]", r.acDst);
                return -1;
            }
            if (acZone[0] != '\0') {
                strcat(r.acDst, "%");
                strncat(r.acDst, acZone, sizeof(r.acDst) - strlen(r.acDst) - 1);
            }
        }
        memset(ipv6_mcast_interface, 0, sizeof(ipv6_mcast_interface));
        const char *pcPct = strrchr(r.acSrc, '%');
        if (pcPct != nullptr) {
            snprintf(ipv6_mcast_interface, sizeof(ipv6_mcast_interface), "%s", pcPct + 1);
        }
        ipv6_mcast_hoplimit = jt_iClientHopLimit(r.pstConf);
    }
    return 0;
}

void print_banner(const Run &r)
{
    const jt_client_opt &o = r.stOpt;
    os_printf("%s\n", kFrameLine);
    os_printf("|  Client Start      .......................................|\n");
    os_printf("|  Setting Parameter .......................................|\n");
    os_printf("%s\n", kFrameLine);
    os_printf("|  Decoder File  = %s\n", o.acDecFile);
    os_printf("|  SRC IP address= %s\n", r.acSrc);
    os_printf("|  DST IP address= %s\n", r.acDst);
    os_printf("|  URL           = %s\n", o.acUrl);
    os_printf("|  Protocol port = %d\n", r.iServerPort);
    os_printf("|  Buffer size   = %d\n", o.iBuffKb * 1024);
    os_printf("|  Address family= %d\n", o.iFamily);
    os_printf("|  Play mode     = %d\n", o.iPlayMode);
    os_printf("|  Play threshold= %d frames\n", o.iThreshold);
    os_printf("|  Fixed delay   = %.3lf sec\n", o.iDelayMs / 1000.0);
}

// SDP is line-based (RFC 4566 section 5): a type letter counts only at the start of a line, so
// session text that holds "m=" ("s=Cam=1", a control URL ".../stream=0") opens no media.
size_t line_find(const std::string &strText, const std::string &strKey, size_t ulFrom, size_t ulTo)
{
    for (size_t ul = strText.find(strKey, ulFrom); ul != std::string::npos && ul < ulTo;
         ul = strText.find(strKey, ul + 1)) {
        if (ul == 0 || strText[ul - 1] == '\n' || strText[ul - 1] == '\r') {
            return ul;
        }
    }
    return std::string::npos;
}

}  // namespace

std::string jt_strClientFirstMediaFmtp(const char *pcBody, int iPayloadType)
{
    if (pcBody == nullptr) {
        return "";
    }
    const std::string strBody(pcBody);
    const size_t ulMedia = line_find(strBody, "m=", 0, strBody.size());
    if (ulMedia == std::string::npos) {
        return "";
    }
    size_t ulEnd = line_find(strBody, "m=", ulMedia + 1, strBody.size());
    if (ulEnd == std::string::npos) {
        ulEnd = strBody.size();
    }
    const std::string strKey = "a=fmtp:" + std::to_string(iPayloadType) + " ";
    const size_t ul = line_find(strBody, strKey, ulMedia, ulEnd);
    if (ul == std::string::npos) {
        return "";
    }
    const size_t ulValue = ul + strKey.size();
    const size_t ulLine = std::min(strBody.find_first_of("\r\n", ulValue), ulEnd);
    return strBody.substr(ulValue, ulLine - ulValue);
}

namespace {

// Client, credentials, DESCRIBE, SDP and codec. 0, or -1 (everything made here undone).
int describe(Run &r)
{
    const jt_client_opt &o = r.stOpt;
    if (o.iProtocol == JT_CLIENT_SP_UDP) {
        os_printf("|  Client UDP\n");
        r.pstClient = rtsp_client_create(r.acDst, r.iServerPort, &kStop);
    } else {
        os_printf(o.iProtocol == JT_CLIENT_SP_RTSP ? "|  Client OverRTSP\n" : "|  Client OverHTTP\n");
        r.pstClient = rtspi_client_create(r.acDst, r.iServerPort, o.acUrl, &kStop);
    }
    if (r.pstClient == nullptr) {
        if (o.iProtocol == JT_CLIENT_SP_UDP) {
            os_printf("[ERR][file:%s][func:%s][line:%d][DstAddr:%s][DstPort:%d]\n", jt_pcBaseName(__FILE__), __func__,
                      __LINE__, r.acDst, r.iServerPort);
        } else {
            os_printf("[ERR][file:%s][func:%s][line:%d][DstAddr:%s][DstPort:%d][url:%s]\n", jt_pcBaseName(__FILE__),
                      __func__, __LINE__, r.acDst, r.iServerPort, o.acUrl);
        }
        return -1;
    }
    os_printf("RTSP CLIENT create\n");
    const char *pcUser = jt_pcCommonFindHashStr("RTSP_AUTH_ID", r.pstConf);
    const char *pcPass = jt_pcCommonFindHashStr("RTSP_AUTH_PW", r.pstConf);
    if ((pcUser != nullptr && strlen(pcUser) > JT_CLIENT_AUTH_MAX) ||
        (pcPass != nullptr && strlen(pcPass) > JT_CLIENT_AUTH_MAX)) {
        JT_ERR("[auth:too long]");
        destroy_client(r);
        return -1;
    }
    rtsp_set_auth(r.pstClient, pcUser != nullptr ? pcUser : "", pcPass != nullptr ? pcPass : "");
    std::vector<char> vBody(RTSP_CLIENT_BODY_MAX + 1, '\0');
    char acBase[RTSP_CLIENT_CONTENT_BASE] = "";
    char acType[RTSP_CLIENT_CONTENT_TYPE] = "";
    int iLength = 0;
    const int iStatus = rtsp_describe(r.pstClient, o.acUrl, acBase, acType, &iLength, vBody.data());
    if (iStatus < 0 || iStatus >= 400) {
        JT_ERR("[DESCRIBE:%d]", iStatus);
        destroy_client(r);
        return -1;
    }
    os_printf("DESCRIBE request OK!\n");
    if (strcasecmp(acType, "application/sdp") != 0) {
        JT_ERR("[Content-Type:%s]", acType);
        destroy_client(r);
        return -1;
    }
    if (iLength < 0 || iLength > RTSP_CLIENT_BODY_MAX) {
        iLength = 0;
    }
    vBody[static_cast<size_t>(iLength)] = '\0';
    r.pstSdp = sdp_analyze_create(acBase[0] != '\0' ? acBase : o.acUrl, iLength, vBody.data());
    sdp_media *pstMedia = sdp_get_media(r.pstSdp, nullptr);
    if (pstMedia == nullptr) {
        JT_ERR("[SDP:no media]");
        sdp_analyze_destroy(r.pstSdp);
        r.pstSdp = nullptr;
        destroy_client(r);
        return -1;
    }
    snprintf(r.acSetupUrl, sizeof(r.acSetupUrl), "%s", pstMedia->acUrl);
    r.iPayloadType = pstMedia->ucPayloadType;
    const std::string strFmtp = jt_strClientFirstMediaFmtp(vBody.data(), r.iPayloadType);
    r.iCodec = jt_iGetCodecNumber(r.iPayloadType, pstMedia->acEncoding, strFmtp.empty() ? nullptr : strFmtp.c_str());
    snprintf(r.acCodecText, sizeof(r.acCodecText), "%s", pstMedia->acEncoding);
    if (r.acCodecText[0] == '\0' && (r.iCodec == JT_CLIENT_CODEC_ULAW || r.iCodec == JT_CLIENT_CODEC_ALAW)) {
        snprintf(r.acCodecText, sizeof(r.acCodecText), "%s", r.iCodec == JT_CLIENT_CODEC_ULAW ? "PCMU" : "PCMA");
    }
    int iRate = 0;
    if (r.iCodec == JT_CLIENT_CODEC_AAC) {
        const sdp_aac_fmtp *pstAac =
            pstMedia->iCodecKind == SDP_CODEC_AAC ? static_cast<const sdp_aac_fmtp *>(pstMedia->pvCodec) : nullptr;
        if (pstAac == nullptr || pstAac->iConfigLength <= 0 ||
            jt_iCommonCodecAacGetConfigParam(pstAac->aucConfig, pstAac->iConfigLength, &r.ulAacRate,
                                             &r.ucAacChannels) != 0) {
            iRate = -1;
        } else {
            iRate = static_cast<int>(r.ulAacRate);
            snprintf(r.acCodecText, sizeof(r.acCodecText), "%s/%d", "mpeg4-generic", iRate);
        }
    }
    if (r.iCodec < 0 || iRate < 0 || (r.iCodec == JT_CLIENT_CODEC_AAC && iRate == 0)) {
        JT_ERR("[codec:%s][pt:%d]", pstMedia->acEncoding, r.iPayloadType);
        sdp_analyze_destroy(r.pstSdp);
        r.pstSdp = nullptr;
        destroy_client(r);
        return -1;
    }
    os_printf("|  <Environment variable>\n");
    os_printf("|  *Codec   Type: %s \n", r.acCodecText);
    os_printf("|  *Payload Type: %d \n", r.iPayloadType);
    if (r.iCodec == JT_CLIENT_CODEC_AAC) {
        os_printf("|  *Hz          : %d \n", iRate);
        os_printf("|  *Ch          : %d \n", r.ucAacChannels);
    }
    return 0;
}

rtp_session *open_session(Run &r, const char *pcDest, int iDestPort, int iTtl)
{
    uint16_t usPort = static_cast<uint16_t>(r.iRtpPort);
    rtp_session *pst = jt_pstCommonRtpSessionCreate(r.acSrc, &usPort, pcDest, static_cast<uint16_t>(iDestPort), iTtl,
                                                    kBandwidth, kRecvBudget, vCallBack, r.acCodecText,
                                                    r.iPayloadType, r.stOpt.iMtu);
    if (pst != nullptr) {
        r.iRtpPort = usPort;
        jt_vCommonRtpSessionPeerPortsOnly(pst, true);   // its sender is known once SETUP is answered
    } else if (errno == EADDRINUSE) {
        JT_ERR("[RTP port %d:%s]", r.iRtpPort, strerror(EADDRINUSE));   // another program holds it
    }
    return pst;
}

// RTP session, SETUP, attach and PLAY; r.iResult tells what failed.
void set_up_session(Run &r)
{
    const bool bInterleaved = r.stOpt.iProtocol != JT_CLIENT_SP_UDP;
    r.pstSession = open_session(r, r.acDst, r.iServerPort, r.iTtl);
    if (r.pstSession == nullptr) {
        os_printf("!!! Session create fatal !!!\n");
        r.iResult = -2;
    }
    int iPort = r.iRtpPort;
    const int iAsked = iPort;
    char acDest[RTSP_CLIENT_DEST_MAX] = "";
    int iSecond = 0, iTtl = 0, iTimeout = 0;
    const int iStatus = rtsp_setup(r.pstClient, r.acSetupUrl, &iPort, acDest, &iSecond, &iTtl, &iTimeout);
    if (iStatus < 0 || iStatus >= 400) {
        os_printf("!!! setup request fatal !!!\n");
        r.iResult = -2;
    } else if (r.pstSession != nullptr) {
        r.iTimeout = iTimeout;
        const bool bMulticast = r.pstClient->stWork.ucMulticast != 0;
        if (bMulticast || iPort != iAsked || bInterleaved) {
            jt_vCommonRtpSessionDestroy(r.pstSession);
            r.iRtpPort = iPort;
            r.iTtl = iTtl;
            r.pstSession = open_session(r, acDest, iSecond, iTtl > 0 ? iTtl : 1);
            if (r.pstSession == nullptr) {
                os_printf("!!! session create fatal !!!\n");
                r.iResult = -2;
            } else if (bMulticast) {
                os_printf("|   Multicast address = %s\n", acDest);
            }
        } else {
            jt_vCommonRtpSessionPortSet(r.pstSession, static_cast<uint16_t>(iPort), static_cast<uint16_t>(iSecond));
        }
        if (!bInterleaved) {
            // The camera's ports, when its reply named them, are the only senders taken.
            jt_vCommonRtpSessionPeerPortsOnly(r.pstSession, iSecond != 0);
        }
    }
    if (r.iResult == 0) {
        os_printf("SETUP request OK!\n");
        os_printf("%s\n", kFrameLine);
        os_printf("|   Audio Session generation completion                     |\n");
        rtp_sdes_set(r.pstSession, RTP_SDES_CNAME, "hello");
        rtp_event_set(r.pstSession, 0);
    }
    if (bInterleaved && r.pstSession != nullptr && rtspi_client_session_add(r.pstClient, r.pstSession) < 0) {
        JT_ERR("[session add]");
        r.iResult = -2;
    }
    if (r.iResult != 0) {
        return;
    }
    const int iPlay = rtsp_play(r.pstClient, r.pstSdp->acUrl);
    if (iPlay < 0 || iPlay >= 400) {
        os_printf("!!! play request fatal !!!\n");
        r.iResult = -2;
        return;
    }
    os_printf("PLAY request OK!\n");
    r.llKeepUs = static_cast<int64_t>(r.iTimeout / 2) * 1000000;
    r.llKeepDueUs = rtp_now_us() + r.llKeepUs;
    r.pucFrame = static_cast<uint8_t *>(jt_pvMalloc(JT_CLIENT_FRAME_BUF));
    r.pucAmr = static_cast<uint8_t *>(jt_pvMalloc(JT_CLIENT_FRAME_BUF));
    if (r.pucFrame == nullptr || r.pucAmr == nullptr) {
        JT_ERR("[frame buffer]");
        r.iResult = 1;
    }
}

// Waits for the first sender, then plays. Sets r.iResult.
void play(Run &r)
{
    uint32_t ulSsrc = 0;
    bool bFound = false;
    int64_t llWaited = 0;
    while (!bFound) {
        if (!keep_alive(r.pstClient, r.pstSdp->acUrl, r.llKeepUs, &r.llKeepDueUs)) {
            r.iResult = 1;
            return;
        }
        if (iServerEndFlg) {
            r.iResult = 0;
            return;
        }
        // The 10 s wait for a sender runs in slices, so that the stop flag and the keep-alives
        // are seen while a server stays silent.
        os_timeval stTo{0, static_cast<int32_t>(kSsrcSliceMs * 1000)};
        bFound = rtp_get_ssrc(r.pstSession, &ulSsrc, 1, &stTo) == 1;
        llWaited += kSsrcSliceMs;
        if (!bFound && llWaited >= kSsrcWaitMs) {
            llWaited = 0;
            sleep_us(1000);
        }
    }
    if (iServerEndFlg) {
        return;
    }
    int iCodec = r.iCodec;
    if (jt_dec_init() != 0) {
        JT_ERR("[jt_dec_init:the codec library did not start]");
        iCodec = -1;
    } else {
        os_printf("%s\n", kFrameLine);
        os_printf("|   Audio play       .......................................|\n");
        os_printf("%s\n", kFrameLine);
    }
    jt_client_play stPlay{};
    stPlay.pstSession = r.pstSession;
    stPlay.ulSsrc = ulSsrc;
    stPlay.iCodec = iCodec;
    stPlay.bTsMode = jt_bClientTsMode(r.stOpt.iPlayMode, r.stOpt.iProtocol);
    stPlay.dDelay = r.stOpt.iDelayMs / 1000.0;
    stPlay.dThreshold = jt_dClientThreshold(r.iCodec, r.stOpt.iThreshold, static_cast<int>(r.ulAacRate));
    stPlay.pucFrame = r.pucFrame;
    stPlay.pucAmr = r.pucAmr;
    stPlay.pstClient = r.pstClient;
    stPlay.pcSessionUrl = r.pstSdp->acUrl;
    stPlay.llKeepUs = r.llKeepUs;
    stPlay.llKeepDueUs = r.llKeepDueUs;
    stPlay.iSid = iCodec < 0 ? -1 : jt_iClientDecoderOpen(iCodec, r.stOpt.acDecFile, static_cast<int>(r.ulAacRate),
                                                            r.ucAacChannels);
    if (stPlay.iSid < 0) {
        // Nothing can be played: a failure of the run, not an orderly stop.
        if (iCodec >= 0) {
            JT_ERR("[Decoder File:%s(no %s decoder opens with it)]", r.stOpt.acDecFile, r.acCodecText);
            jt_dec_exit();
        }
        r.iResult = 1;
        return;
    }
    bool bAnchored = true;
    if (stPlay.bTsMode) {
        const rtsp_rtp_info *pstInfo = rtsp_get_rtp_info(r.pstClient, r.acSetupUrl);
        if (pstInfo == nullptr) {
            JT_ERR("[RTP-Info:none]");
            r.iResult = 1;
            bAnchored = false;
        } else {
            jt_vClientPlayAnchor(&stPlay, pstInfo->ulRtpTime);
        }
    }
    if (bAnchored && !iServerEndFlg) {
        r.iResult = jt_iClientPlayLoop(&stPlay);
    }
    jt_vClientDecoderClose(iCodec, stPlay.iSid);
    jt_dec_exit();
}

void end_run(Run &r)
{
    g_llTeardownDeadlineUs = rtp_now_us() + kTeardownWaitUs;
    const int iStatus = rtsp_teardown(r.pstClient, r.pstSdp->acUrl);
    os_printf(iStatus >= 0 && iStatus < 400 ? "TEARDOWN request OK!\n" : "TEARDOWN request NG!\n");
    if (r.pstSession != nullptr) {
        if (r.stOpt.iProtocol != JT_CLIENT_SP_UDP) {
            rtspi_client_session_del(r.pstClient, r.pstSession);
        }
        jt_vCommonRtpSessionDestroy(r.pstSession);
        r.pstSession = nullptr;
    }
    sdp_analyze_destroy(r.pstSdp);
    r.pstSdp = nullptr;
    jt_vFree(r.pucFrame);
    jt_vFree(r.pucAmr);
    r.pucFrame = r.pucAmr = nullptr;
    destroy_client(r);
}

int run_client(Run &r, int iArgc, char **ppcArgv)
{
    jt_iClientWarnUnknownArgs(iArgc, ppcArgv);
    if (jt_iClientCheckArg(iArgc, ppcArgv, &r.stOpt) != 0) {
        return -1;
    }
    r.pstConf = jt_pvCommonCreateHash(r.stOpt.acConfFile, kConfBuckets);
    if (r.pstConf == nullptr) {
        JT_ERR("[file:%s]", r.stOpt.acConfFile);
        return -1;
    }
    jt_iClientWarnUnknownKeys(r.pstConf);
    if (jt_iClientChkParam(r.pstConf) != 0 || jt_iClientChkConfFile(r.stOpt.acConfFile, r.pstConf) != 0) {
        return -1;
    }
    r.iRtpPort = jt_iCommonFindHashInt("RTP_PORT", r.pstConf);
    if (r.stOpt.iBuffKb > 0) {
        rtp_net_set_default_rcvbuf(r.stOpt.iBuffKb * 1024);
    }
    if (set_up_addresses(r) != 0) {
        return -1;
    }
    print_banner(r);
    if (describe(r) != 0) {
        return -1;
    }
    set_up_session(r);
    if (r.iResult == 0) {
        play(r);
    }
    end_run(r);
    return r.iResult;
}

}  // namespace

int jt_iClientMain(int iArgc, char **ppcArgv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (ppcArgv == nullptr || iArgc < 1) {
        os_printf("AudioClient:Argument error[iArgc,pcaArgv]\n");
        return -1;
    }
    if (iArgc == 1) {
        os_printf("Try `./client --help' for more information.\n");
        return -1;
    }
    if (iArgc == 2 && ppcArgv[1] != nullptr) {
        if (strcmp(ppcArgv[1], "--version") == 0) {
            print_version();
            return 0;
        }
        if (is_help(ppcArgv[1])) {
            print_help();
            return -1;
        }
    }
    g_llTeardownDeadlineUs = 0;
    if (os_cre_disp() != 0) {
        JT_ERR("[os_cre_disp]");
        return -1;
    }
    if (jt_iCommonSetSignalHandler() != 0) {
        os_del_disp();
        return -1;
    }
    Run r;
    const int iResult = run_client(r, iArgc, ppcArgv);
    jt_vCommonDestroyHash(r.pstConf);
    if (iResult != -1) {
        os_printf("%s\n", kFrameLine);
        os_printf("|  Client Stop       .......................................|\n");
        os_printf("%s\n", kFrameLine);
    }
    os_del_disp();
    return iResult;
}
