// Sender threads: the common frame of every sender (slot's RTP session, mailbox wait, encoder
// start, frames-per-packet, loop until the end flag, encoder close) and one loop body per
// stream kind: H.264 access units cut into single NAL units and STAP-A packets with the e-zoom
// extension on the first packet, JPEG pictures whole, G.711 and G.726 blocks of N frames, AMR
// packets of N frames with their TOC, AAC packets of AUs with one AU carried over.
//
// Threads: the table lookups run on the engine's task; each loop on its own sender thread,
// sharing with the task only its slot's end flag (atomic) and mailbox, and with the status
// report the atomic counters of its encoder id entry. The UDP video senders of one encoder
// also share a fan-out group (see below), guarded by g_mtxFan, the only lock of this module.
#include "jt_server_send.h"

#include <endian.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "jt_common_debug.h"
#include "jt_common_codec_amr.h"
#include "jt_common_mbx.h"
#include "jt_enc.h"
#include "jt_vuza.h"
#include "jt_server.h"
#include "jt_server_enc_id.h"
#include "jt_server_meta.h"
#include "jt_server_session.h"
#include "rtp.h"
#include "rtp_codec_aac.h"
#include "rtp_codec_amr.h"
#include "rtp_codec_jpeg.h"
#include "rtp_net.h"

namespace {

// ---- encoder families as the senders reach them ---------------------------------------------

// Start, get, release and close of one audio family (frames-per-packet gets).
struct AudioFamily {
    int (*pfStart)(int iSid);
    int (*pfGet)(int iSid, uint8_t **ppucData, uint32_t *pulLength, uint32_t *pulTimestamp, uint32_t *pulFrameNum);
    int (*pfRel)(int iSid);
    int (*pfClose)(int iSid);
    int (*pfPara)(const char *pcFile, uint32_t *pulBandwidth, uint32_t *pulTimestamp);
};

#define JT_AUDIO_FAMILY(name)                                                                                   \
    const AudioFamily k_##name = {.pfStart = jt_enc_##name##_start,                                             \
                                  .pfGet = jt_enc_##name##_get_frame,                                           \
                                  .pfRel = jt_enc_##name##_rel_frame,                                           \
                                  .pfClose = jt_enc_##name##_close,                                             \
                                  .pfPara = jt_enc_##name##_get_codec_para};
JT_AUDIO_FAMILY(ulaw)
JT_AUDIO_FAMILY(alaw)
JT_AUDIO_FAMILY(amr)
JT_AUDIO_FAMILY(g726_40)
JT_AUDIO_FAMILY(g726_32)
JT_AUDIO_FAMILY(g726_24)
JT_AUDIO_FAMILY(g726_16)
#undef JT_AUDIO_FAMILY

int iAacStart(int iSid) { return jt_enc_aac_start(iSid); }
const AudioFamily k_aac = {.pfStart = iAacStart,
                           .pfGet = jt_enc_aac_get_frame,
                           .pfRel = jt_enc_aac_rel_frame,
                           .pfClose = jt_enc_aac_close,
                           .pfPara = nullptr};

// Video families (gets with frame information).
struct VideoFamily {
    int (*pfStart)(int iSid);
    int (*pfGet)(int iSid, uint8_t **ppucData, uint32_t *pulLength, uint32_t *pulTimestamp, venc_frame_info *pstInfo);
    int (*pfRel)(int iSid);
    int (*pfRelNowait)(int iSid);   // a release made by another sender on this one's behalf
    int (*pfClose)(int iSid);
    // A group's gets of the leader's frame and their releases, each in one database pass.
    int (*pfTakeGroup)(int iLeadSid, const int *piSids, int iCount, int *piTaken);
    int (*pfRelGroupNowait)(const int *piSids, int iCount);
};
const VideoFamily k_h264 = {.pfStart = jt_enc_h264_start,
                            .pfGet = jt_enc_h264_get_frame_and_info,
                            .pfRel = jt_enc_h264_rel_frame,
                            .pfRelNowait = jt_enc_h264_rel_frame_nowait,
                            .pfClose = jt_enc_h264_close,
                            .pfTakeGroup = jt_venc_take_frame_group,
                            .pfRelGroupNowait = jt_venc_rel_frame_group_nowait};
const VideoFamily k_jpeg = {.pfStart = jt_enc_jpeg_start,
                            .pfGet = jt_enc_jpeg_get_frame_and_info,
                            .pfRel = jt_enc_jpeg_rel_frame,
                            .pfRelNowait = jt_enc_jpeg_rel_frame_nowait,
                            .pfClose = jt_enc_jpeg_close,
                            .pfTakeGroup = jt_venc_take_frame_group,
                            .pfRelGroupNowait = jt_venc_rel_frame_group_nowait};

// ---- bandwidth queries at SETUP -------------------------------------------------------------

int iH264Bandwidth(const char *pcConfig, uint32_t *pulBandwidth) { return jt_enc_h264_get_bandwidth(pcConfig, pulBandwidth); }

int iJpegBandwidth(const char *pcConfig, uint32_t *pulBandwidth)
{
    jpeg_codec_para stPara{};
    int iRet = jt_enc_jpeg_get_codec_para(pcConfig, &stPara);
    *pulBandwidth = stPara.ulBandwidth;
    return iRet;
}

int iAacBandwidth(const char *pcConfig, uint32_t *pulBandwidth)
{
    uint8_t aucConfig[256] = {};
    aac_codec_para stPara{};
    stPara.pucConfig = aucConfig;
    uint32_t ulTimestamp = 0;
    int iRet = jt_enc_aac_get_codec_para(pcConfig, &stPara, &ulTimestamp);
    *pulBandwidth = stPara.ulBandwidth;
    return iRet;
}

#define JT_AUDIO_BANDWIDTH(name)                                                   \
    int iBandwidth_##name(const char *pcConfig, uint32_t *pulBandwidth)            \
    {                                                                              \
        uint32_t ulTimestamp = 0;                                                  \
        return jt_enc_##name##_get_codec_para(pcConfig, pulBandwidth, &ulTimestamp); \
    }
JT_AUDIO_BANDWIDTH(ulaw)
JT_AUDIO_BANDWIDTH(alaw)
JT_AUDIO_BANDWIDTH(amr)
JT_AUDIO_BANDWIDTH(g726_40)
JT_AUDIO_BANDWIDTH(g726_32)
JT_AUDIO_BANDWIDTH(g726_24)
JT_AUDIO_BANDWIDTH(g726_16)
#undef JT_AUDIO_BANDWIDTH

// ---- the sender table -------------------------------------------------------------------------

struct SendEntry {
    const char *pcName;        // encoding name of a dynamic type, nullptr for a static one
    int iPayloadType;          // static payload type, -1 for dynamic
    os_task_ptr_func pfSend;
    int iKind;
    const char *pcFnumFile;    // frames-per-packet file of the audio kinds
    int (*pfBandwidth)(const char *pcConfig, uint32_t *pulBandwidth);
};

const SendEntry kSendTbl[] = {
    {.pcName = nullptr, .iPayloadType = 0, .pfSend = iSendLoopUlaw, .iKind = JT_SEND_KIND_AUDIO,
     .pcFnumFile = "./fnum_ulaw.txt", .pfBandwidth = iBandwidth_ulaw},
    {.pcName = nullptr, .iPayloadType = 8, .pfSend = iSendLoopAlaw, .iKind = JT_SEND_KIND_AUDIO,
     .pcFnumFile = "./fnum_alaw.txt", .pfBandwidth = iBandwidth_alaw},
    {.pcName = nullptr, .iPayloadType = 26, .pfSend = vSendLoopMjpeg, .iKind = JT_SEND_KIND_VIDEO,
     .pcFnumFile = nullptr, .pfBandwidth = iJpegBandwidth},
    {.pcName = "X-JPEG", .iPayloadType = -1, .pfSend = iSendLoopXjpeg, .iKind = JT_SEND_KIND_VIDEO,
     .pcFnumFile = nullptr, .pfBandwidth = iJpegBandwidth},
    {.pcName = "H264", .iPayloadType = -1, .pfSend = vSendLoopH264, .iKind = JT_SEND_KIND_VIDEO,
     .pcFnumFile = nullptr, .pfBandwidth = iH264Bandwidth},
    {.pcName = "AMR", .iPayloadType = -1, .pfSend = iSendLoopAmr, .iKind = JT_SEND_KIND_AUDIO,
     .pcFnumFile = "./fnum_amr.txt", .pfBandwidth = iBandwidth_amr},
    {.pcName = "G726-16", .iPayloadType = -1, .pfSend = iSendLoopG726_16, .iKind = JT_SEND_KIND_AUDIO,
     .pcFnumFile = "./fnum_g726_16.txt", .pfBandwidth = iBandwidth_g726_16},
    {.pcName = "G726-24", .iPayloadType = -1, .pfSend = iSendLoopG726_24, .iKind = JT_SEND_KIND_AUDIO,
     .pcFnumFile = "./fnum_g726_24.txt", .pfBandwidth = iBandwidth_g726_24},
    {.pcName = "G726-32", .iPayloadType = -1, .pfSend = iSendLoopG726_32, .iKind = JT_SEND_KIND_AUDIO,
     .pcFnumFile = "./fnum_g726_32.txt", .pfBandwidth = iBandwidth_g726_32},
    {.pcName = "G726-40", .iPayloadType = -1, .pfSend = iSendLoopG726_40, .iKind = JT_SEND_KIND_AUDIO,
     .pcFnumFile = "./fnum_g726_40.txt", .pfBandwidth = iBandwidth_g726_40},
    {.pcName = "X-META-FD", .iPayloadType = -1, .pfSend = iSendLoopFd, .iKind = JT_SEND_KIND_FD,
     .pcFnumFile = nullptr, .pfBandwidth = jt_enc_fd_get_bandwidth},
    {.pcName = "X-META-OD", .iPayloadType = -1, .pfSend = iSendLoopOd, .iKind = JT_SEND_KIND_OD,
     .pcFnumFile = nullptr, .pfBandwidth = jt_enc_od_get_bandwidth},
    {.pcName = "X-META-TA", .iPayloadType = -1, .pfSend = iSendLoopTa, .iKind = JT_SEND_KIND_TA,
     .pcFnumFile = nullptr, .pfBandwidth = jt_enc_ta_get_bandwidth},
    {.pcName = "mpeg4-generic", .iPayloadType = -1, .pfSend = iSendLoopAac, .iKind = JT_SEND_KIND_AUDIO,
     .pcFnumFile = "./fnum_aac.txt", .pfBandwidth = iAacBandwidth},
};

const SendEntry *pstFindEntry(const char *pcName, uint8_t ucPayloadType)
{
    for (const SendEntry &stEntry : kSendTbl) {
        if (ucPayloadType < 96) {
            if (stEntry.iPayloadType == ucPayloadType) {
                return &stEntry;
            }
        } else if (stEntry.pcName != nullptr && pcName != nullptr && strcmp(stEntry.pcName, pcName) == 0) {
            return &stEntry;
        }
    }
    return nullptr;
}

// ---- the common frame of every sender ---------------------------------------------------------

// What one sender thread works with after its start.
struct SendCtx {
    int iSlot = -1;
    int iSid = -1;
    rtp_session *pstRtp = nullptr;
    ServerEncoderId *pstEntry = nullptr;
    int iFrameNum = 1;
    char caConfig[sizeof(ServerSendStart::caConfig)] = {};   // the encoder's parameter file
};

bool bEnded(const SendCtx &stCtx) { return iEnd[stCtx.iSlot].load() != 0; }

// Steps before the loop: the slot's session, the mailbox wait, the id entry. false: the thread
// ends now (the start record is freed on every path). A "stop" (or the end flag) that arrives
// before "play" ends the thread without starting the encoder.
bool bSendPrologue(void *pvArg, int iKindIndex, const char *pcFunc, SendCtx *pstCtx)
{
    std::unique_ptr<ServerSendStart, void (*)(void *)> pstStart(static_cast<ServerSendStart *>(pvArg), jt_vFree);
    if (pstStart == nullptr) {
        JT_ERR_FN(pcFunc, "[no start record]");
        return false;
    }
    pstCtx->iSlot = pstStart->iSlot;
    pstCtx->pstRtp = jt_stServerSessionGet(pstCtx->iSlot);
    if (pstCtx->pstRtp == nullptr) {
        JT_ERR_FN(pcFunc, "[slot:%d no session]", pstCtx->iSlot);
        return false;
    }
    char caMsg[JT_SERVER_MBOX_MSG_SIZE + 1] = {};
    int iGot = jt_iCommonMbxRecv(iMboxId[pstCtx->iSlot], caMsg, JT_SERVER_MBOX_MSG_SIZE);
    pstCtx->iSid = pstStart->iEncoderId;
    snprintf(pstCtx->caConfig, sizeof(pstCtx->caConfig), "%s", pstStart->caConfig);
    if (iGot <= 0 || strcmp(caMsg, JT_SERVER_MBOX_PLAY) != 0 || bEnded(*pstCtx)) {
        // TEARDOWN before PLAY: nothing was started, so there is nothing to stop.
        iEnd[pstCtx->iSlot].store(0);
        return false;
    }
    // The engine's task writes other entries of the table under the dispatch lock meanwhile.
    os_loc_disp();
    int iIndex = jt_iServerEncoderIdIndexGet(iKindIndex, pstCtx->iSid);
    os_unl_disp();
    if (iIndex < 0) {
        JT_ERR_FN(pcFunc, "[no id entry for encoder %d]", pstCtx->iSid);
        return false;
    }
    pstCtx->pstEntry = &jt_pstServerEncoderIdTable(iKindIndex)[iIndex];
    return true;
}

// Encoder start, counted in the entry. false on failure (the connection's end closes it).
bool bStartCounted(SendCtx *pstCtx, int (*pfStart)(int), const char *pcFunc)
{
    pstCtx->pstEntry->ulStartBegin++;
    int iRet = pfStart(pstCtx->iSid);
    pstCtx->pstEntry->ulStartEnd++;
    if (iRet < 0) {
        JT_ERR_FN(pcFunc, "[start(%d)=%d]", pstCtx->iSid, iRet);
        return false;
    }
    return true;
}

void vCloseCounted(SendCtx *pstCtx, int (*pfClose)(int))
{
    gulEncCloseStart++;
    pfClose(pstCtx->iSid);
    gulEncCloseEnd++;
    iEnd[pstCtx->iSlot].store(0);
}

void vBackOff(const SendCtx &stCtx)
{
    if (!bEnded(stCtx)) {
        os_delay(JT_SERVER_GET_BACKOFF_MS);
    }
}

// ---- H.264 ------------------------------------------------------------------------------------

// Length of the start code at pucUnit (unit of iLen bytes): 3 or 4, 0 when none.
int iStartCodeLen(const uint8_t *pucUnit, int iLen)
{
    if (iLen > 4 && pucUnit[0] == 0 && pucUnit[1] == 0 && pucUnit[2] == 0 && pucUnit[3] == 1) {
        return 4;
    }
    if (iLen >= 4 && pucUnit[0] == 0 && pucUnit[1] == 0 && pucUnit[2] == 1) {
        return 3;
    }
    return 0;
}

struct H264Unit {
    const uint8_t *pucNal;   // after the start code
    int iLen;                // without the start code
};

// ---- thread bodies --------------------------------------------------------------------------

enum VideoMode { kH264 = 0, kMjpeg = 1, kXjpeg = 2 };

// One video frame as the get hands it out.
struct VideoFrame {
    uint8_t *pucData = nullptr;
    uint32_t ulLength = 0;
    uint32_t ulTimestamp = 0;
    venc_frame_info stInfo{};
};

// The get of one sender's frame, counted in its entry; false (with an [ERR] line) on failure.
bool bVideoGet(SendCtx *pstCtx, const VideoFamily &stFam, const char *pcFunc, VideoFrame *pstFrame)
{
    *pstFrame = VideoFrame{};
    pstCtx->pstEntry->ulGetFrameBegin++;
    int iRet = stFam.pfGet(pstCtx->iSid, &pstFrame->pucData, &pstFrame->ulLength, &pstFrame->ulTimestamp,
                           &pstFrame->stInfo);
    pstCtx->pstEntry->ulGetFrameEnd++;
    if (iRet < 0) {
        JT_ERR_FN(pcFunc, "[get_frame(%d)=%d]", pstCtx->iSid, iRet);
        return false;
    }
    return true;
}

// One more call in a sender's counter. A sender's calls are made by one thread at a time (its
// own, or its group's leader, handed over under g_mtxFan), so a plain add does, without the
// locked instruction an increment of an atomic is: the leader adds to hundreds of members'
// counters per frame.
void vCountCall(std::atomic<uint32_t> &ulCounter)
{
    ulCounter.store(ulCounter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void vVideoRel(SendCtx *pstCtx, int (*pfRel)(int))
{
    pstCtx->pstEntry->ulRelBegin++;
    pfRel(pstCtx->iSid);
    pstCtx->pstEntry->ulRelEnd++;
}

// The packets of one H.264 access unit, cut once however many sessions it is sent into. Single
// NAL units point into the frame; aggregation packets, built on the cutter's stack, are copied.
// Kept by its sender loop and emptied for every frame, so that a frame allocates nothing once
// the first ones have grown the vectors.
struct H264Packets {
    struct Packet {
        const uint8_t *pucPayload;
        int iLen;
        int iMarker;
        bool bExt;
    };
    std::vector<Packet> vPacket;
    // The aggregation packets back to back. An access unit has at most 5 units, so at most 5
    // packets are copied, each at most JT_SERVER_SEND_BUF bytes: reserved so, the bytes never move.
    std::vector<uint8_t> vCopy;
};

constexpr size_t kH264CopyRoom = 5 * JT_SERVER_SEND_BUF;

void vH264Cut(const VideoFrame &stFrame, int iRoom, H264Packets *pstPackets)
{
    pstPackets->vPacket.clear();
    pstPackets->vCopy.clear();
    pstPackets->vCopy.reserve(kH264CopyRoom);
    struct Cut {
        const VideoFrame *pstFrame;
        H264Packets *pstPackets;
    } stCut{&stFrame, pstPackets};
    iCreateH264RtpData(
        stFrame.pucData, stFrame.ulLength, &stFrame.stInfo, iRoom,
        [](void *pvCtx, const uint8_t *pucPayload, int iLen, int iMarker, bool bExt) {
            auto *pst = static_cast<Cut *>(pvCtx);
            const uint8_t *pucFrame = pst->pstFrame->pucData;
            std::vector<uint8_t> &vCopy = pst->pstPackets->vCopy;
            if (pucPayload < pucFrame || pucPayload + iLen > pucFrame + pst->pstFrame->ulLength) {
                if (vCopy.size() + static_cast<size_t>(iLen) > vCopy.capacity()) {
                    return -1;   // cannot happen (see kH264CopyRoom); never moves the bytes kept
                }
                const size_t ulAt = vCopy.size();
                vCopy.insert(vCopy.end(), pucPayload, pucPayload + iLen);
                pucPayload = vCopy.data() + ulAt;
            }
            pst->pstPackets->vPacket.push_back({pucPayload, iLen, iMarker, bExt});
            return iLen;
        },
        &stCut);
}

// Keeps one frame (for H.264 its packets, cut by vH264Cut) in a referencing batch of a sender's
// RTP session, unless its end flag is set: the batch points into the frame (and into
// stPackets) rather than copying, which holds because every flush returns before the frame is
// released and before stPackets goes. True when the whole frame was kept, so that other
// sessions can send its packets from this batch (rtp_batch_send_as).
bool bVideoKeep(const SendCtx &stCtx, int iMode, const VideoFrame &stFrame, const H264Packets &stPackets,
                const EzoomExtension &stEzoom)
{
    if (bEnded(stCtx)) {
        return false;
    }
    rtp_session *pstRtp = stCtx.pstRtp;
    rtp_batch_begin_ref(pstRtp);
    const uint16_t usFirst = pstRtp->usSeq.load();
    bool bWhole = true;
    if (iMode == kH264) {
        for (const H264Packets::Packet &stPacket : stPackets.vPacket) {
            if (bEnded(stCtx)) {
                bWhole = false;
                break;
            }
            bWhole = rtp_send_rtpext(pstRtp, stPacket.pucPayload, stPacket.iLen, stPacket.iMarker, stFrame.ulTimestamp,
                                     nullptr, stPacket.bExt ? &stEzoom.stExt : nullptr) >= 0 && bWhole;
        }
    } else if (stFrame.pucData != nullptr && stFrame.ulLength >= 4) {
        jpeg_settings stSettings{static_cast<uint8_t>(stFrame.stInfo.aulInfo[1] & 0xFF),
                                 static_cast<int>(stFrame.ulLength) - 2};
        bWhole = rtp_send_rtpext(pstRtp, stFrame.pucData, static_cast<int>(stFrame.ulLength), 1, stFrame.ulTimestamp,
                                 iMode == kMjpeg ? &stSettings : nullptr, &stEzoom.stExt) >= 0;
    }
    // A batch that went out early (at its cap) no longer holds the whole frame.
    return bWhole && pstRtp->lBatchCount == static_cast<uint16_t>(pstRtp->usSeq.load() - usFirst);
}

// Sends one frame into a sender's RTP session, unless its end flag is set. The packets of the
// frame leave together (one batch), so that a UDP viewer costs few system calls per frame.
void vVideoSend(const SendCtx &stCtx, int iMode, const VideoFrame &stFrame, const H264Packets &stPackets,
                const EzoomExtension &stEzoom)
{
    bVideoKeep(stCtx, iMode, stFrame, stPackets, stEzoom);
    rtp_batch_flush(stCtx.pstRtp);
}

// What every session of a frame shares: its e-zoom extension and, for H.264, its packets.
void vVideoPrepare(const VideoFrame &stFrame, int iMode, int iRoom, H264Packets *pstPackets, EzoomExtension *pstEzoom)
{
    jt_vServerEzoomExtensionSet(&stFrame.stInfo, pstEzoom);
    if (iMode == kH264) {
        vH264Cut(stFrame, iRoom, pstPackets);
    }
}

// One frame of a sender on its own: get, send, release. pstPackets: the loop's, reused.
void vVideoOwnFrame(SendCtx *pstCtx, const VideoFamily &stFam, const char *pcFunc, int iMode, int iRoom,
                    H264Packets *pstPackets)
{
    VideoFrame stFrame;
    if (!bVideoGet(pstCtx, stFam, pcFunc, &stFrame)) {
        vBackOff(*pstCtx);
        return;
    }
    EzoomExtension stEzoom{};
    vVideoPrepare(stFrame, iMode, iRoom, pstPackets, &stEzoom);
    vVideoSend(*pstCtx, iMode, stFrame, *pstPackets, stEzoom);
    vVideoRel(pstCtx, stFam.pfRel);
}

// ---- fan-out of one encoder to its UDP viewers --------------------------------------------------
//
// With tens of viewers of one encoder, a thread per viewer that wakes for every frame costs
// more than sending the frame: two futex wake-ups and context switches per viewer and frame.
// So the UDP video senders of one encoder (same parameter file, stream kind and payload room)
// form a group: one of them, the leader, takes every frame for itself and for the others (their
// gets and releases, counted in their own entries, in the encoder's lock-step as before, each
// made for the whole group in one pass of the session database), sends
// it into each one's RTP session, and releases it; the others wait on their mailbox until their
// TEARDOWN, or until the leader leaves and hands the group to one of them. Interleaved and
// tunnelled viewers keep sending on their own thread, since their sends can block.
//
// Joining: a new sender first sends on its own, frame by frame; after a frame it joins as a
// waiting member when the leader has not yet taken this round's members (the leader then takes
// its next frame for it), else it sends one more frame itself. So every started sender's frame
// is always got and released by exactly one thread. A sender's release returns once its frame
// is complete, so never before the leader's own release of it: the leader ends its round before
// that release, so that a sender on its own finds the round of the frame it has just sent over.
// (Ended after it, the round was still open whenever the sender woke before the leader, at every
// frame alike, and the sender stayed on its own: a wake-up per frame, and a wait in the leader's
// release.)
//
// A round walks its members' state in one array (FanRound), made again only when the members
// change: with hundreds of viewers, reaching each one's thread stack and send context for
// every frame costs more cache misses than the send itself.
//
// Reports: a member's RTCP is lent to the group while it is a member (rtp_ctrl_lend), so the
// leader makes each member's report when due, as it sends the member its frame, and the
// member's session thread sleeps until a packet comes: with hundreds of viewers, a wake-up per
// report costs more than the report.
//
// Lock: g_mtxFan guards the group list and every field of a group and of its seats, except the
// round's working state (FanRound), which only the leader of the moment uses.

enum FanRole { kFanAlone = 0, kFanLeader = 1, kFanMember = 2 };

struct FanGroup;

// A sender's place in a group; lives on the sender thread's stack while it is in the group.
struct FanSeat {
    SendCtx *pstCtx;
    FanRole eRole = kFanAlone;
    bool bLeaving = false;   // its end came while the leader was in a round with it
};

// What a round needs of one member, copied from its seat when the members change.
struct FanMember {
    FanSeat *pstSeat;
    SendCtx *pstCtx;
    rtp_session *pstRtp;
    ServerEncoderId *pstEntry;
    int iSlot;
    bool bGot;   // this round: the member has the frame (got for it, or by its own get)
};

// The leader's working state, kept from round to round so that a frame allocates nothing.
struct FanRound {
    std::vector<FanMember> vMember;
    std::vector<int> vSids;     // the members' encoder sessions, in vMember's order
    std::vector<int> vTaken;
    H264Packets stPackets;
};

struct FanGroup {
    char caConfig[sizeof(ServerSendStart::caConfig)] = {};
    int iMode = 0;
    int iRoom = 0;
    FanSeat *pstLeader = nullptr;
    std::vector<FanSeat *> vMembers;   // the leader serves these
    std::vector<FanSeat *> vJoining;   // served from the leader's next round on
    bool bInRound = false;             // the leader has taken this round's members
    bool bChanged = true;              // vMembers changed since stRound was made from it
    bool bLeaving = false;             // a seat of the current round set its bLeaving
    int iSeats = 0;                    // senders in the group, alone ones included
    FanRound stRound;                  // the leader's (see FanRound)
};

std::mutex g_mtxFan;
std::vector<FanGroup *> g_vFanGroups;   // g_mtxFan
std::condition_variable g_cvFan;        // g_mtxFan: a seat was taken out of a round

constexpr char kMboxLead[JT_SERVER_MBOX_MSG_SIZE] = "lead";   // mailbox: you lead the group now
constexpr int kFanMemberWaitMs = 30000;

FanGroup *pstFanGroupFind(const char *pcConfig, int iMode, int iRoom)
{
    for (FanGroup *pstGroup : g_vFanGroups) {
        if (pstGroup->iMode == iMode && pstGroup->iRoom == iRoom && strcmp(pstGroup->caConfig, pcConfig) == 0) {
            return pstGroup;
        }
    }
    return nullptr;
}

// Hands the group to one of its members (g_mtxFan held): it leaves its mailbox wait.
void vFanPromote(FanGroup *pstGroup)
{
    std::vector<FanSeat *> &vFrom = !pstGroup->vMembers.empty() ? pstGroup->vMembers : pstGroup->vJoining;
    if (vFrom.empty()) {
        return;
    }
    FanSeat *pstNext = vFrom.front();
    vFrom.erase(vFrom.begin());
    rtp_ctrl_lend(pstNext->pstCtx->pstRtp, 0);
    pstGroup->bChanged = true;
    pstNext->eRole = kFanLeader;
    pstGroup->pstLeader = pstNext;
    if (jt_iCommonMbxSend(iMboxId[pstNext->pstCtx->iSlot], kMboxLead, sizeof(kMboxLead)) < 0) {
        JT_ERR("[slot:%d not told to lead]", pstNext->pstCtx->iSlot);
    }
}

void vFanErase(std::vector<FanSeat *> &v, FanSeat *pstSeat)
{
    v.erase(std::remove(v.begin(), v.end(), pstSeat), v.end());
}

// Makes the round's member array from the group's members (g_mtxFan held).
void vFanRoundMake(FanGroup *pstGroup)
{
    FanRound &stRound = pstGroup->stRound;
    stRound.vMember.clear();
    stRound.vSids.clear();
    for (FanSeat *pstSeat : pstGroup->vMembers) {
        SendCtx *pstCtx = pstSeat->pstCtx;
        stRound.vMember.push_back({pstSeat, pstCtx, pstCtx->pstRtp, pstCtx->pstEntry, pstCtx->iSlot, false});
        stRound.vSids.push_back(pstCtx->iSid);
    }
    stRound.vTaken.resize(stRound.vMember.size());
    pstGroup->bChanged = false;
}

// The members' due reports while the leader has no frame to send them (g_mtxFan keeps each one
// in the group, and so its session open, meanwhile).
void vFanServeReports(FanGroup *pstGroup)
{
    std::lock_guard<std::mutex> lk(g_mtxFan);
    const int64_t llNow = rtp_now_us();
    for (FanSeat *pstSeat : pstGroup->vMembers) {
        rtp_ctrl_serve(pstSeat->pstCtx->pstRtp, llNow);
    }
}

// One round of the leader: its own frame, then the members' gets, the sends and the releases.
void vFanLeadRound(FanGroup *pstGroup, FanSeat *pstSelf, const VideoFamily &stFam, const char *pcFunc)
{
    SendCtx *pstCtx = pstSelf->pstCtx;
    VideoFrame stFrame;
    if (!bVideoGet(pstCtx, stFam, pcFunc, &stFrame)) {
        vFanServeReports(pstGroup);
        vBackOff(*pstCtx);
        return;
    }
    FanRound &stRound = pstGroup->stRound;
    {
        std::lock_guard<std::mutex> lk(g_mtxFan);
        if (!pstGroup->vJoining.empty()) {
            for (FanSeat *pstSeat : pstGroup->vJoining) {
                rtp_ctrl_lend(pstSeat->pstCtx->pstRtp, 1);
            }
            pstGroup->vMembers.insert(pstGroup->vMembers.end(), pstGroup->vJoining.begin(), pstGroup->vJoining.end());
            pstGroup->vJoining.clear();
            pstGroup->bChanged = true;
        }
        if (pstGroup->bChanged) {
            vFanRoundMake(pstGroup);
        }
        pstGroup->bInRound = true;
    }
    // The frame in progress is the leader's: the members' gets take that same frame, all in
    // one pass of the database; a member it could not serve so makes its own get.
    // The group's calls never wait, so each member's get and release is counted, begun and
    // returned, once the pass is over: one look at its entry each.
    const int iRound = static_cast<int>(stRound.vMember.size());
    if (iRound > 0) {
        stFam.pfTakeGroup(pstCtx->iSid, stRound.vSids.data(), iRound, stRound.vTaken.data());
    }
    for (int i = 0; i < iRound; i++) {
        FanMember &stMember = stRound.vMember[i];
        if (stRound.vTaken[i] != 0) {
            stMember.bGot = true;
        } else {
            VideoFrame stTheirs;
            stMember.bGot = bVideoGet(stMember.pstCtx, stFam, pcFunc, &stTheirs);
        }
    }
    EzoomExtension stEzoom{};
    vVideoPrepare(stFrame, pstGroup->iMode, pstGroup->iRoom, &stRound.stPackets, &stEzoom);
    // The payload format runs once, into the leader's batch; each member's session sends those
    // packets with its own RTP header (a member whose packets would differ, or all of them when
    // the leader's batch does not hold the whole frame, runs the format itself).
    // The members' reports are the leader's to make too (lent while they are members), each
    // when due, right behind its frame.
    bool bSource = bVideoKeep(*pstCtx, pstGroup->iMode, stFrame, stRound.stPackets, stEzoom);
    const int64_t llNow = rtp_now_us();
    for (int i = 0; i < iRound; i++) {
        const FanMember &stMember = stRound.vMember[i];
        // The next members' sessions come into the cache while the kernel sends this one's.
        rtp_batch_send_as_prefetch(i + 1 < iRound ? stRound.vMember[i + 1].pstRtp : nullptr,
                                   i + 2 < iRound ? stRound.vMember[i + 2].pstRtp : nullptr);
        if (iEnd[stMember.iSlot].load() != 0) {
            continue;
        }
        if (stMember.bGot && (!bSource || rtp_batch_send_as(stMember.pstRtp, pstCtx->pstRtp) == RTPLIB_EINVAL)) {
            vVideoSend(*stMember.pstCtx, pstGroup->iMode, stFrame, stRound.stPackets, stEzoom);
        }
        rtp_ctrl_serve(stMember.pstRtp, llNow);
    }
    rtp_batch_flush(pstCtx->pstRtp);
    // The members' releases in one pass, while the leader still holds the frame.
    if (iRound > 0) {
        stFam.pfRelGroupNowait(stRound.vSids.data(), iRound);
    }
    // The gets and releases made for the members, counted in one pass over their entries once
    // both are over.
    for (int i = 0; i < iRound; i++) {
        ServerEncoderId *pstEntry = stRound.vMember[i].pstEntry;
        if (stRound.vTaken[i] != 0) {
            vCountCall(pstEntry->ulGetFrameBegin);
            vCountCall(pstEntry->ulGetFrameEnd);
        }
        vCountCall(pstEntry->ulRelBegin);
        vCountCall(pstEntry->ulRelEnd);
    }
    // The round ends before the leader's own release, which lets the frame complete (see Joining).
    {
        std::lock_guard<std::mutex> lk(g_mtxFan);
        pstGroup->bInRound = false;
        // The seats live on their threads' stacks, out of the cache: read only when one is leaving.
        if (pstGroup->bLeaving) {
            pstGroup->bLeaving = false;
            for (const FanMember &stMember : stRound.vMember) {
                FanSeat *pstSeat = stMember.pstSeat;
                if (pstSeat->bLeaving) {
                    vFanErase(pstGroup->vMembers, pstSeat);
                    rtp_ctrl_lend(stMember.pstRtp, 0);
                    pstSeat->eRole = kFanAlone;
                    pstGroup->bChanged = true;
                }
            }
            g_cvFan.notify_all();
        }
    }
    vVideoRel(pstCtx, stFam.pfRel);   // returns when the frame is complete for every sender
}

// Takes the sender out of its group (g_mtxFan held by lk); a member in the leader's current
// round waits for the round's end, since the leader still uses its session and its sid.
void vFanLeave(FanGroup *pstGroup, FanSeat *pstSelf, std::unique_lock<std::mutex> &lk)
{
    if (pstSelf->eRole == kFanLeader) {
        pstGroup->pstLeader = nullptr;
        vFanPromote(pstGroup);
    } else if (pstSelf->eRole == kFanMember) {
        bool bInRound = pstGroup->bInRound &&
                        std::find(pstGroup->vMembers.begin(), pstGroup->vMembers.end(), pstSelf) != pstGroup->vMembers.end();
        if (bInRound) {
            pstSelf->bLeaving = true;
            pstGroup->bLeaving = true;
            g_cvFan.wait(lk, [&] { return pstSelf->eRole == kFanAlone; });
        } else {
            vFanErase(pstGroup->vMembers, pstSelf);
            vFanErase(pstGroup->vJoining, pstSelf);
            rtp_ctrl_lend(pstSelf->pstCtx->pstRtp, 0);
            pstGroup->bChanged = true;
        }
    }
    pstSelf->eRole = kFanAlone;
    if (--pstGroup->iSeats == 0) {
        g_vFanGroups.erase(std::remove(g_vFanGroups.begin(), g_vFanGroups.end(), pstGroup), g_vFanGroups.end());
        delete pstGroup;
    }
}

// The loop of a UDP video sender: in its group until its end flag is set.
void vFanLoop(SendCtx *pstCtx, const VideoFamily &stFam, const char *pcFunc, int iMode, int iRoom)
{
    FanSeat stSelf{pstCtx};
    FanGroup *pstGroup = nullptr;
    H264Packets stPackets;   // its own frames' (alone)
    {
        std::lock_guard<std::mutex> lk(g_mtxFan);
        pstGroup = pstFanGroupFind(pstCtx->caConfig, iMode, iRoom);
        if (pstGroup == nullptr) {
            pstGroup = new FanGroup;
            snprintf(pstGroup->caConfig, sizeof(pstGroup->caConfig), "%s", pstCtx->caConfig);
            pstGroup->iMode = iMode;
            pstGroup->iRoom = iRoom;
            g_vFanGroups.push_back(pstGroup);
        }
        pstGroup->iSeats++;
        if (pstGroup->pstLeader == nullptr) {
            pstGroup->pstLeader = &stSelf;
            stSelf.eRole = kFanLeader;
        }
    }
    while (!bEnded(*pstCtx)) {
        FanRole eRole;
        {
            std::lock_guard<std::mutex> lk(g_mtxFan);
            eRole = stSelf.eRole;
        }
        if (eRole == kFanLeader) {
            vFanLeadRound(pstGroup, &stSelf, stFam, pcFunc);
        } else if (eRole == kFanAlone) {
            vVideoOwnFrame(pstCtx, stFam, pcFunc, iMode, iRoom, &stPackets);
            std::lock_guard<std::mutex> lk(g_mtxFan);
            if (pstGroup->pstLeader == nullptr) {
                pstGroup->pstLeader = &stSelf;
                stSelf.eRole = kFanLeader;
            } else if (!pstGroup->bInRound) {
                pstGroup->vJoining.push_back(&stSelf);
                stSelf.eRole = kFanMember;
            }
        } else {
            // Woken by "stop" (the end flag is set first) or by "lead" (the role has changed).
            // The role is looked at every kFanMemberWaitMs anyway, so that a lost "lead" cannot
            // stall the group for good; seldom, since an idle viewer's every wake-up counts
            // with hundreds of them.
            pollfd stMbox{iMboxId[pstCtx->iSlot], POLLIN, 0};
            int iReady = poll(&stMbox, 1, kFanMemberWaitMs);
            char caMsg[JT_SERVER_MBOX_MSG_SIZE + 1] = {};
            if (iReady < 0 || (iReady > 0 && jt_iCommonMbxRecv(iMboxId[pstCtx->iSlot], caMsg, JT_SERVER_MBOX_MSG_SIZE) < 0)) {
                vBackOff(*pstCtx);
            }
        }
    }
    std::unique_lock<std::mutex> lk(g_mtxFan);
    vFanLeave(pstGroup, &stSelf, lk);
}

void vVideoLoop(void *pvArg, const VideoFamily &stFam, const char *pcFunc, int iMode)
{
    SendCtx stCtx;
    int iRoom = 0;
    if (!bSendPrologue(pvArg, JT_ENC_KIND_VIDEO, pcFunc, &stCtx)) {
        return;
    }
    if (iMode == kH264) {
        iRoom = rtp_get_payload_length_max(stCtx.pstRtp, nullptr, 0, nullptr, nullptr);
        if (iRoom < 1) {
            JT_ERR_FN(pcFunc, "[payload room %d]", iRoom);
            return;
        }
    }
    if (!bStartCounted(&stCtx, stFam.pfStart, pcFunc)) {
        return;
    }
    if (!rtp_net_interleaved(stCtx.pstRtp->pstNet)) {
        vFanLoop(&stCtx, stFam, pcFunc, iMode, iRoom);
    } else {
        H264Packets stPackets;
        while (!bEnded(stCtx)) {
            vVideoOwnFrame(&stCtx, stFam, pcFunc, iMode, iRoom, &stPackets);
        }
    }
    vCloseCounted(&stCtx, stFam.pfClose);
}

// G.711 and G.726: one block of N frames per get, sent as it is.
void vBlockAudioLoop(void *pvArg, const AudioFamily &stFam, const char *pcFnum, const char *pcFunc)
{
    SendCtx stCtx;
    if (!bSendPrologue(pvArg, JT_ENC_KIND_AUDIO, pcFunc, &stCtx) || !bStartCounted(&stCtx, stFam.pfStart, pcFunc)) {
        return;
    }
    stCtx.iFrameNum = iGetAudioFrameNum(pcFnum);
    if (stCtx.iFrameNum < 0) {
        JT_ERR_FN(pcFunc, "[%s missing]", pcFnum);
        vCloseCounted(&stCtx, stFam.pfClose);
        return;
    }
    while (!bEnded(stCtx)) {
        uint8_t *pucData = nullptr;
        uint32_t ulLength = 0;
        uint32_t ulTimestamp = 0;
        uint32_t ulFrames = static_cast<uint32_t>(stCtx.iFrameNum);
        stCtx.pstEntry->ulGetFrameBegin++;
        int iRet = stFam.pfGet(stCtx.iSid, &pucData, &ulLength, &ulTimestamp, &ulFrames);
        stCtx.pstEntry->ulGetFrameEnd++;
        if (iRet < 0) {
            vBackOff(stCtx);
            continue;
        }
        if (!bEnded(stCtx) && pucData != nullptr && ulLength > 0) {
            rtp_send(stCtx.pstRtp, pucData, static_cast<int>(ulLength), 0, ulTimestamp, nullptr);
        }
        stCtx.pstEntry->ulRelBegin++;
        stFam.pfRel(stCtx.iSid);
        stCtx.pstEntry->ulRelEnd++;
    }
    vCloseCounted(&stCtx, stFam.pfClose);
}

}  // namespace

// ---- table lookups (engine's task) ------------------------------------------------------------

os_task_ptr_func jt_pvServerGetSendFunc(const char *pcName, uint8_t ucPayloadType, int *piKind)
{
    const SendEntry *pstEntry = pstFindEntry(pcName, ucPayloadType);
    if (piKind != nullptr) {
        *piKind = pstEntry != nullptr ? pstEntry->iKind : JT_SEND_KIND_NONE;
    }
    return pstEntry != nullptr ? pstEntry->pfSend : nullptr;
}

int jt_iServerSendBandwidth(const char *pcName, uint8_t ucPayloadType, const char *pcConfig, uint32_t *pulBandwidth)
{
    const SendEntry *pstEntry = pstFindEntry(pcName, ucPayloadType);
    if (pstEntry == nullptr || pstEntry->pfBandwidth == nullptr || pcConfig == nullptr || pulBandwidth == nullptr) {
        return -1;
    }
    *pulBandwidth = 0;
    gulEncGetParaStart++;
    int iRet = pstEntry->pfBandwidth(pcConfig, pulBandwidth);
    gulEncGetParaEnd++;
    return iRet < 0 ? -1 : 0;
}

int jt_iServerSendReady(const char *pcName, uint8_t ucPayloadType)
{
    const SendEntry *pstEntry = pstFindEntry(pcName, ucPayloadType);
    if (pstEntry == nullptr) {
        return -1;
    }
    if (pstEntry->pcFnumFile != nullptr && iGetAudioFrameNum(pstEntry->pcFnumFile) < 0) {
        JT_ERR("[%s missing or empty]", pstEntry->pcFnumFile);
        return -1;
    }
    return 0;
}

int iGetAudioFrameNum(const char *pcFile)
{
    if (pcFile == nullptr) {
        return -1;
    }
    int iFd = open(pcFile, O_RDONLY | O_CLOEXEC);
    if (iFd < 0) {
        return -1;
    }
    char caText[5] = {};
    ssize_t lGot = read(iFd, caText, 4);
    close(iFd);
    if (lGot <= 0) {
        return -1;
    }
    int iValue = atoi(caText);
    return iValue <= 0 ? 1 : iValue;
}

int iCreateH264RtpData(const uint8_t *pucData, uint32_t ulLength, const venc_frame_info *pstInfo, int iRoom,
                       jt_server_h264_emit pfSend, void *pvCtx)
{
    if (pucData == nullptr || ulLength == 0 || pstInfo == nullptr || pfSend == nullptr) {
        JT_ERR("[no frame data]");
        return -1;
    }
    // The present units in order, each cut from its offset to the next present unit's.
    H264Unit astUnit[5];
    int iUnits = 0;
    int aiPresent[5];
    int iPresent = 0;
    for (int i = 0; i < 5; i++) {
        if (pstInfo->aucNalType[i] != 0) {
            aiPresent[iPresent++] = i;
        }
    }
    for (int k = 0; k < iPresent; k++) {
        uint32_t ulBegin = pstInfo->aulNalOffset[aiPresent[k]];
        uint32_t ulEnd = k + 1 < iPresent ? pstInfo->aulNalOffset[aiPresent[k + 1]] : ulLength;
        if (ulEnd > ulLength) {
            ulEnd = ulLength;
        }
        if (ulBegin >= ulLength || ulEnd < ulBegin || ulEnd - ulBegin < 4) {
            break;
        }
        int iSpan = static_cast<int>(ulEnd - ulBegin);
        int iCode = iStartCodeLen(pucData + ulBegin, iSpan);
        if (iCode == 0 || iSpan - iCode < 1) {
            break;
        }
        astUnit[iUnits++] = {pucData + ulBegin + iCode, iSpan - iCode};
    }
    if (iUnits == 0) {
        JT_ERR("[first unit cannot be taken]");
        return -1;
    }
    int iPackets = 0;
    int k = 0;
    uint8_t aucStap[JT_SERVER_SEND_BUF];
    while (k < iUnits) {
        bool bFirst = k == 0;
        int iPacketRoom = bFirst ? iRoom - 36 : iRoom;
        int iSize = 1;
        int iEndUnit = k;
        while (iEndUnit < iUnits) {
            int iGrow = astUnit[iEndUnit].iLen + 2;
            if (iEndUnit > k && (iSize + iGrow > iPacketRoom || iSize + iGrow > JT_SERVER_SEND_BUF)) {
                break;
            }
            if (iEndUnit == k && iSize + iGrow > iPacketRoom) {
                iEndUnit++;   // the first unit always goes, alone (the format fragments it)
                break;
            }
            iSize += iGrow;
            iEndUnit++;
        }
        int iMarker = iEndUnit >= iUnits ? 1 : 0;
        int iRet;
        if (iEndUnit - k == 1) {
            iRet = pfSend(pvCtx, astUnit[k].pucNal, astUnit[k].iLen, iMarker, bFirst);
        } else {
            uint8_t ucF = 0;
            uint8_t ucNri = 0;
            int iPos = 1;
            for (int i = k; i < iEndUnit; i++) {
                ucF = static_cast<uint8_t>(ucF | (astUnit[i].pucNal[0] & 0x80));
                uint8_t ucThisNri = astUnit[i].pucNal[0] & 0x60;
                ucNri = ucThisNri > ucNri ? ucThisNri : ucNri;
                aucStap[iPos] = static_cast<uint8_t>(astUnit[i].iLen >> 8);
                aucStap[iPos + 1] = static_cast<uint8_t>(astUnit[i].iLen);
                memcpy(aucStap + iPos + 2, astUnit[i].pucNal, static_cast<size_t>(astUnit[i].iLen));
                iPos += astUnit[i].iLen + 2;
            }
            aucStap[0] = static_cast<uint8_t>(ucF | ucNri | 24);
            iRet = pfSend(pvCtx, aucStap, iPos, iMarker, bFirst);
        }
        (void)iRet;   // a failed send (a viewer gone) does not stop the rest of the unit
        iPackets++;
        k = iEndUnit;
    }
    return iPackets;
}

// ---- sender thread functions ----------------------------------------------------------------

void vSendLoopH264(void *pvArg) { vVideoLoop(pvArg, k_h264, "vSendLoopH264", 0); }
void vSendLoopMjpeg(void *pvArg) { vVideoLoop(pvArg, k_jpeg, "vSendLoopMjpeg", 1); }
void iSendLoopXjpeg(void *pvArg) { vVideoLoop(pvArg, k_jpeg, "iSendLoopXjpeg", 2); }
void iSendLoopUlaw(void *pvArg) { vBlockAudioLoop(pvArg, k_ulaw, "./fnum_ulaw.txt", "iSendLoopUlaw"); }
void iSendLoopAlaw(void *pvArg) { vBlockAudioLoop(pvArg, k_alaw, "./fnum_alaw.txt", "iSendLoopAlaw"); }
void iSendLoopG726_40(void *pvArg) { vBlockAudioLoop(pvArg, k_g726_40, "./fnum_g726_40.txt", "iSendLoopG726_40"); }
void iSendLoopG726_32(void *pvArg) { vBlockAudioLoop(pvArg, k_g726_32, "./fnum_g726_32.txt", "iSendLoopG726_32"); }
void iSendLoopG726_24(void *pvArg) { vBlockAudioLoop(pvArg, k_g726_24, "./fnum_g726_24.txt", "iSendLoopG726_24"); }
void iSendLoopG726_16(void *pvArg) { vBlockAudioLoop(pvArg, k_g726_16, "./fnum_g726_16.txt", "iSendLoopG726_16"); }

// AAC (RFC 3640 AU-hbr): up to N AUs per packet; an AU that no longer fits, or that does not
// follow the previous one in time, is carried into the next packet, which then takes that AU's
// own timestamp. AAC-LC access units hold 1024 samples, the RTP clock being the sample rate.
constexpr uint32_t kAacAuSamples = 1024;

void iSendLoopAac(void *pvArg)
{
    static const char kFunc[] = "iSendLoopAac";
    SendCtx stCtx;
    if (!bSendPrologue(pvArg, JT_ENC_KIND_AUDIO, kFunc, &stCtx)) {
        return;
    }
    int iRoom = rtp_get_payload_length_max(stCtx.pstRtp, nullptr, 2, nullptr, nullptr);
    if (iRoom < 1) {
        JT_ERR_FN(kFunc, "[payload room %d]", iRoom);
        return;
    }
    if (!bStartCounted(&stCtx, k_aac.pfStart, kFunc)) {
        return;
    }
    stCtx.iFrameNum = iGetAudioFrameNum("./fnum_aac.txt");
    if (stCtx.iFrameNum < 0) {
        JT_ERR_FN(kFunc, "[./fnum_aac.txt missing]");
        vCloseCounted(&stCtx, k_aac.pfClose);
        return;
    }
    std::unique_ptr<uint8_t[]> pucPacket(new (std::nothrow) uint8_t[JT_SERVER_SEND_BUF]);
    std::unique_ptr<uint8_t[]> pucCarry(new (std::nothrow) uint8_t[JT_SERVER_SEND_BUF]);
    if (!pucPacket || !pucCarry) {
        JT_ERR_FN(kFunc, "[no memory]");
        vCloseCounted(&stCtx, k_aac.pfClose);
        return;
    }
    int iCarryLen = 0;            // 0: nothing carried
    uint32_t ulCarryTs = 0;
    uint32_t ulNextTs = 0;        // timestamp the next AU has when it follows the last one
    while (!bEnded(stCtx)) {
        rtp_aac_priv *pstList = rtp_aac_create_priv();
        if (pstList == nullptr) {
            vBackOff(stCtx);
            continue;
        }
        int iLen = 0;
        int iAus = 0;
        bool bHaveTs = false;
        uint32_t ulTs = 0;
        auto vList = [&](const uint8_t *pucAu, int iAuLen, uint32_t ulAuTs) {
            rtp_aac_au stAu{iAuLen, 0};
            rtp_aac_set_priv_detail(stCtx.pstRtp, pstList, &stAu);
            memcpy(pucPacket.get() + iLen, pucAu, static_cast<size_t>(iAuLen));
            iLen += iAuLen;
            iAus++;
            if (!bHaveTs) {
                ulTs = ulAuTs;
                bHaveTs = true;
            }
        };
        if (iCarryLen > 0) {
            vList(pucCarry.get(), iCarryLen, ulCarryTs);
            ulNextTs = ulCarryTs + kAacAuSamples;
            iCarryLen = 0;
        }
        for (int n = 0; n < stCtx.iFrameNum && !bEnded(stCtx); n++) {
            uint8_t *pucData = nullptr;
            uint32_t ulLength = 0;
            uint32_t ulAuTs = 0;
            uint32_t ulFrames = 1;
            stCtx.pstEntry->ulGetFrameBegin++;
            int iRet = k_aac.pfGet(stCtx.iSid, &pucData, &ulLength, &ulAuTs, &ulFrames);
            stCtx.pstEntry->ulGetFrameEnd++;
            if (iRet < 0) {
                printf("[ERR][file:%s][func:%s][line:%d] [iRet=%d]\n", jt_pcBaseName(__FILE__), kFunc, __LINE__, iRet);
                vBackOff(stCtx);
                continue;
            }
            int iAuLen = pucData != nullptr ? static_cast<int>(ulLength) : 0;
            bool bStop = false;
            // The AUs of one packet must follow each other without a gap (RFC 3640 3.2.3.1: the
            // receiver derives every AU's time from the first); an AU after a gap starts the
            // next packet like one that does not fit.
            bool bGap = iAus > 0 && ulAuTs != ulNextTs;
            if (iAuLen > 0 && iAuLen <= JT_SERVER_SEND_BUF) {
                ulNextTs = ulAuTs + kAacAuSamples;
                if (bGap || iLen + iAuLen + 2 * (iAus + 1) > iRoom) {
                    if (iAus > 0) {
                        memcpy(pucCarry.get(), pucData, static_cast<size_t>(iAuLen));
                        iCarryLen = iAuLen;
                        ulCarryTs = ulAuTs;
                    } else {
                        vList(pucData, iAuLen, ulAuTs);   // alone: the format fragments it
                    }
                    bStop = true;
                } else if (iLen + iAuLen <= JT_SERVER_SEND_BUF) {
                    vList(pucData, iAuLen, ulAuTs);
                }
            } else if (iAuLen > JT_SERVER_SEND_BUF) {
                JT_ERR_FN(kFunc, "[AU of %d bytes dropped]", iAuLen);
            }
            stCtx.pstEntry->ulRelBegin++;
            k_aac.pfRel(stCtx.iSid);
            stCtx.pstEntry->ulRelEnd++;
            if (bStop) {
                break;
            }
        }
        if (iAus > 0 && !bEnded(stCtx)) {
            rtp_send(stCtx.pstRtp, pucPacket.get(), iLen, 1, ulTs, pstList);
        }
        rtp_aac_destroy_priv(stCtx.pstRtp, pstList);
    }
    vCloseCounted(&stCtx, k_aac.pfClose);
}

// ---- metadata -----------------------------------------------------------------------------

namespace {

// One metadata result, taken and written into a payload by a kind's function: the payload
// length (0: skip, nothing to send), or -1 for a failed get (nothing to release).
typedef int (*MetaTake)(int iSid, uint8_t *pucOut, int iSize, uint32_t *pulTs);

struct MetaFamily {
    int iKindIndex;
    int (*pfStart)(int iSid);
    MetaTake pfTake;
    int (*pfRel)(int iSid);
    int (*pfClose)(int iSid);
};

int iFdTake(int iSid, uint8_t *pucOut, int iSize, uint32_t *pulTs)
{
    uint8_t *pucData = nullptr;
    uint32_t ulLen = 0;
    uint32_t aulW[3] = {};
    int iRet = jt_enc_fd_get_frame(iSid, &pucData, &ulLen, pulTs, &aulW[0], &aulW[1], &aulW[2]);
    if (iRet < 0) {
        printf("[ERR][file:%s][func:%s][line:%d][jt_enc_fd_get_frame()=%d]\n", jt_pcBaseName(__FILE__), "iSendLoopFd",
               __LINE__, iRet);
        return -1;
    }
    if (ulLen > JT_META_FD_DATA_MAX || (pucData == nullptr && ulLen > 0)) {
        printf("[ERR][file:%s][func:%s][line:%d][ulDataLen=%lu, pcaData=0x%08X]\n", jt_pcBaseName(__FILE__), "iSendLoopFd",
               __LINE__, static_cast<unsigned long>(ulLen), static_cast<unsigned>(reinterpret_cast<uintptr_t>(pucData)));
        return 0;
    }
    IntelliFdFrame stFrame{aulW[2], aulW[0], aulW[1], pucData, ulLen};
    int iLen = jt_iServerMetaFdWrite(&stFrame, pucOut, iSize);
    return iLen < 0 ? 0 : iLen;
}

int iOdTake(int iSid, uint8_t *pucOut, int iSize, uint32_t *pulTs)
{
    uint8_t *pucData = nullptr;
    uint32_t ulLen = 0;
    uint32_t aulW[7] = {};
    uint16_t usWidth = 0;
    uint16_t usHeight = 0;
    int iRet = jt_enc_od_get_frame(iSid, &pucData, &ulLen, pulTs, &aulW[0], &aulW[1], &aulW[2], &aulW[3], &aulW[4],
                                   &aulW[5], &aulW[6], &usWidth, &usHeight);
    if (iRet < 0) {
        printf("[ERR][file:%s][func:%s][line:%d][jt_enc_od_get_frame()=%d]\n", jt_pcBaseName(__FILE__), "iSendLoopOd",
               __LINE__, iRet);
        return -1;
    }
    int iLen = jt_iServerMetaOdFromResult(pucData, ulLen, aulW, usWidth, usHeight, pucOut, iSize);
    if (iLen < 0) {
        printf("[ERR][file:%s][func:%s][line:%d][length=%d]\n", jt_pcBaseName(__FILE__), "iSendLoopOd", __LINE__,
               static_cast<int>(ulLen) + JT_META_OD_HEADER);
        return 0;
    }
    return iLen;
}

int iTaTake(int iSid, uint8_t *pucOut, int iSize, uint32_t *pulTs)
{
    uint32_t aulW[4] = {};
    int iRet = jt_enc_ta_get_frame(iSid, &aulW[0], &aulW[1], &aulW[2], &aulW[3]);
    if (iRet < 0) {
        printf("[ERR][file:%s][func:%s][line:%d][jt_enc_ta_get_frame()=%d]\n", jt_pcBaseName(__FILE__), "iSendLoopTa",
               __LINE__, iRet);
        return -1;
    }
    *pulTs = aulW[0];
    IntelliTaFrame stFrame{aulW[3], aulW[1], aulW[2]};
    int iLen = jt_iServerMetaTaWrite(&stFrame, pucOut, iSize);
    return iLen < 0 ? 0 : iLen;
}

const MetaFamily k_fd = {.iKindIndex = JT_ENC_KIND_FD, .pfStart = jt_enc_fd_start, .pfTake = iFdTake,
                         .pfRel = jt_enc_fd_rel_frame, .pfClose = jt_enc_fd_close};
const MetaFamily k_od = {.iKindIndex = JT_ENC_KIND_OD, .pfStart = jt_enc_od_start, .pfTake = iOdTake,
                         .pfRel = jt_enc_od_rel_frame, .pfClose = jt_enc_od_close};
const MetaFamily k_ta = {.iKindIndex = JT_ENC_KIND_TA, .pfStart = jt_enc_ta_start, .pfTake = iTaTake,
                         .pfRel = jt_enc_ta_rel_frame, .pfClose = jt_enc_ta_close};

void vMetaLoop(void *pvArg, const MetaFamily &stFam, const char *pcFunc)
{
    SendCtx stCtx;
    if (!bSendPrologue(pvArg, stFam.iKindIndex, pcFunc, &stCtx) || !bStartCounted(&stCtx, stFam.pfStart, pcFunc)) {
        return;
    }
    uint8_t aucPayload[JT_META_PAYLOAD_MAX];
    while (!bEnded(stCtx)) {
        uint32_t ulTs = 0;
        stCtx.pstEntry->ulGetFrameBegin++;
        int iLen = stFam.pfTake(stCtx.iSid, aucPayload, sizeof(aucPayload), &ulTs);
        stCtx.pstEntry->ulGetFrameEnd++;
        if (iLen < 0) {
            vBackOff(stCtx);
            continue;
        }
        if (iLen > 0 && !bEnded(stCtx)) {
            rtp_send(stCtx.pstRtp, aucPayload, iLen, 1, ulTs, nullptr);
        }
        stCtx.pstEntry->ulRelBegin++;
        stFam.pfRel(stCtx.iSid);
        stCtx.pstEntry->ulRelEnd++;
    }
    vCloseCounted(&stCtx, stFam.pfClose);
}

}  // namespace

void iSendLoopFd(void *pvArg) { vMetaLoop(pvArg, k_fd, "iSendLoopFd"); }
void iSendLoopOd(void *pvArg) { vMetaLoop(pvArg, k_od, "iSendLoopOd"); }
void iSendLoopTa(void *pvArg) { vMetaLoop(pvArg, k_ta, "iSendLoopTa"); }

// ---- AMR ----------------------------------------------------------------------------------

// One packet per round: N storage-format frames, their TOC in the frame list and their speech
// bytes behind each other. The packet takes the timestamp of its first frame actually got.
void iSendLoopAmr(void *pvArg)
{
    static const char kFunc[] = "iSendLoopAmr";
    SendCtx stCtx;
    if (!bSendPrologue(pvArg, JT_ENC_KIND_AUDIO, kFunc, &stCtx) || !bStartCounted(&stCtx, k_amr.pfStart, kFunc)) {
        return;
    }
    stCtx.iFrameNum = iGetAudioFrameNum("./fnum_amr.txt");
    if (stCtx.iFrameNum < 0) {
        vCloseCounted(&stCtx, k_amr.pfClose);
        return;
    }
    uint8_t aucPayload[JT_SERVER_SEND_BUF];
    while (!bEnded(stCtx)) {
        auto *pstList = static_cast<rtp_amr_priv *>(jt_pvCommonCodecAmrCreateFrameMng(stCtx.pstRtp));
        if (pstList == nullptr) {
            vBackOff(stCtx);
            continue;
        }
        int iLen = 0;
        bool bHaveTs = false;
        uint32_t ulTs = 0;
        rtp_amr_toc *pstLast = nullptr;
        for (int n = 0; n < stCtx.iFrameNum && !bEnded(stCtx); n++) {
            uint8_t *pucData = nullptr;
            uint32_t ulLength = 0;
            uint32_t ulFrameTs = 0;
            uint32_t ulFrames = 1;
            stCtx.pstEntry->ulGetFrameBegin++;
            int iRet = k_amr.pfGet(stCtx.iSid, &pucData, &ulLength, &ulFrameTs, &ulFrames);
            stCtx.pstEntry->ulGetFrameEnd++;
            if (iRet < 0) {
                vBackOff(stCtx);
                continue;
            }
            if (!bHaveTs) {
                ulTs = ulFrameTs;
                bHaveTs = true;
            }
            if (pucData == nullptr || ulLength == 0) {
                JT_ERR_FN("iCodecAmrSetTocInf", "[frame without data]");
            } else {
                unsigned uFt = (pucData[0] >> 3) & 0x0F;
                if (uFt > 8 && uFt != 15) {
                    printf("[ERR][file:%s][func:%s][line:%d][ft=%u]\n", jt_pcBaseName(__FILE__), "iCodecAmrSetTocInf",
                           __LINE__, uFt);
                } else {
                    int iSpeech = static_cast<int>(ulLength) - 1;
                    rtp_amr_toc stToc{static_cast<uint8_t>(uFt << 3 | (pucData[0] & 0x04)), 0};
                    if (iLen + iSpeech <= JT_SERVER_SEND_BUF &&
                        rtp_amr_set_priv_detail(stCtx.pstRtp, pstList, &stToc) == 0) {
                        if (pstLast != nullptr) {
                            pstLast->ucToc |= 0x80;   // another frame follows
                        }
                        for (pstLast = rtp_amr_get_priv_detail(stCtx.pstRtp, pstList, nullptr); pstLast != nullptr;) {
                            rtp_amr_toc *pstNext = rtp_amr_get_priv_detail(stCtx.pstRtp, pstList, pstLast);
                            if (pstNext == nullptr) {
                                break;
                            }
                            pstLast = pstNext;
                        }
                        memcpy(aucPayload + iLen, pucData + 1, static_cast<size_t>(iSpeech));
                        iLen += iSpeech;
                    }
                }
            }
            stCtx.pstEntry->ulRelBegin++;
            k_amr.pfRel(stCtx.iSid);
            stCtx.pstEntry->ulRelEnd++;
        }
        if (iLen > 0 && !bEnded(stCtx)) {
            rtp_send(stCtx.pstRtp, aucPayload, iLen, 0, ulTs, pstList);
        }
        jt_vCommonCodecAmrDestroyFrameMng(stCtx.pstRtp, pstList);
    }
    vCloseCounted(&stCtx, k_amr.pfClose);
}
