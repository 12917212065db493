// RTP session engine: one RTP/RTCP endpoint (RFC 3550) with its transport, own SSRC, member
// table, receive buffers, RTCP state and a copy of its payload format's operation table.
//
// Threads: the caller's sender thread (rtp_send*, rtp_data_send), the session's rtp_thread
// (receive, member ageing, RTCP; a thread kept in a pool and handed the session at open), the
// closer (BYE) and the caller's reader (frames, between rtp_session_lock and rtp_session_unlock).
// Locks, in order: the session thread's own lock (held while it works on the session, so the
// event callback runs under it), the dispatch lock (session table slots; never held while taking another),
// the session's ageing lock (stAgeLock: member removal, so a member stays valid during DEL_SRC),
// then the session's receive lock (stRecvLock: member table, every rtp_source and its frames,
// report blocks, RTCP build state), then an interleaved connection's send mutex. The receive
// lock is never held while calling the event callback.
// The send batch (rtp_batch_begin .. rtp_batch_flush) belongs to the one sender thread of a
// session, like rtp_send itself, so no lock guards it.
#pragma once
#include <atomic>
#include <cstdint>
#include "hash.h"
#include "hash2.h"
#include "queue.h"
#include "rtp_codec.h"
#include "rtplib_result.h"
#include "wrapper_sys.h"

struct rtp_net;
struct rtp_worker;
struct os_sock_batch;

#define RTP_SESSION_MAX OS_RTP_SESSION_SLOTS   // process-wide session table slots (1280; 256 on Windows)
#define RTP_PACKET_MAX 8192         // largest RTP packet and receive datagram
#define RTP_IFNAME_LEN 32
#define RTP_SDES_ITEMS 8            // CNAME .. PRIV
#define RTP_SDES_TEXT_MAX 255
#define RTP_TRANSIT_RING 64
#define RTP_MEMBER_MAX 4096         // members kept per session; later SSRCs are ignored
#define RTP_BATCH_BYTES (1 << 20)   // a send batch holds at most this many bytes of packets ...
#define RTP_BATCH_PACKETS 1024      // ... and this many packets; a packet beyond either sends it early

// Events handed to the callback when their bit is set in the mask (rtp_event_set).
#define RTP_EVT_REC_DAT 1   // info: the rtp_packet descriptor
#define RTP_EVT_OVR_DAT 2   // receive budget exceeded, info NULL
#define RTP_EVT_ADD_SRC 4   // a new member, info NULL
#define RTP_EVT_DEL_SRC 8   // a member is about to be removed, info: its rtp_source
#define RTP_EVT_COL_SRC 16  // a packet carried the own SSRC, info NULL

// SDES item codes.
enum { RTP_SDES_CNAME = 1, RTP_SDES_NAME, RTP_SDES_EMAIL, RTP_SDES_PHONE, RTP_SDES_LOC, RTP_SDES_TOOL,
       RTP_SDES_NOTE, RTP_SDES_PRIV };

// An RTP header extension: profile, length in 32-bit words, the words (host memory, copied as
// they are, i.e. already in the byte order they have on the wire).
struct rtp_ext {
    uint16_t usProfile;
    uint16_t usLength;
    uint32_t *pulData;
};

// Descriptor of one received RTP packet (given to the receive buffer and as REC_DAT info).
struct rtp_packet {
    const uint8_t *pucHeader;   // fixed header, CSRCs and extension as received
    int iHeaderLen;             // 12 + 4 x CC (+ 4 + 4 x extension words)
    const uint8_t *pucPayload;
    int iPayloadLen;            // to the end of the datagram, padding removed
    rtp_ext *pstExt;            // host-order profile/length, words as received; NULL when none
};

// One packet kept inside a frame (owned by the frame).
struct rtp_pkt {
    queue_node stLink;
    uint16_t usSeq;
    int32_t lPayloadLen;        // payload bytes after the payload-format header
    uint8_t *pucHeader;         // copy of the RTP header as received
    int32_t lHeaderLen;
    uint8_t *pucPayload;        // copy of the payload after the payload-format header, NULL when empty
    void *pvCodecHeader;        // what get_codec_header produced; released through free_codec_header
    rtp_ext *pstExt;            // own copy of the header extension, or NULL
};
inline bool rtp_pkt_marker(const rtp_pkt *pstPkt) { return (pstPkt->pucHeader[1] & 0x80) != 0; }
inline uint32_t rtp_pkt_timestamp(const rtp_pkt *pstPkt)
{
    const uint8_t *p = pstPkt->pucHeader + 4;
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// One frame: the packets of one RTP timestamp, in sequence order.
struct rtp_frame {
    queue_node stLink;
    uint32_t ulTimestamp;
    double dPlayTime;           // wall-clock seconds, 0 = none yet
    double dMargin;             // delay margin, seconds
    int32_t lPayloadBytes;
    int32_t lExtBytes;
    queue stPackets;            // rtp_pkt, by sequence number
    uint8_t ucMapped;           // play time mapped through a sender report
};

// Last sender report of a member, host order.
struct rtp_sr_info {
    uint32_t ulNtpSec, ulNtpFrac, ulRtpTs, ulPackets, ulOctets;
};

// One member (SSRC) of a session, the own source included. Guarded by the receive lock, except
// the atomics, which the sender thread touches on the own source.
struct rtp_source {
    uint16_t usMaxSeq;          // highest sequence
    uint32_t ulCycles;          // wraps x 65536
    uint32_t ulBaseSeq;
    uint32_t ulBadSeq;          // 65537 = none
    uint32_t ulReceived;
    uint32_t ulExpectedPrior, ulReceivedPrior;
    int32_t lTransit;
    uint32_t ulJitter;          // x 16
    uint32_t ulSsrc;
    std::atomic<uint8_t> ucState;   // 0 not a sender, 1 reported, 2 sent since the last report
    uint8_t ucLeft;             // sent a BYE
    int64_t llLeftUs;           // monotonic time of that BYE
    std::atomic<int64_t> llLastHeardUs;   // monotonic
    double dSrArrival;          // wall-clock seconds of the last SR (for play times)
    int64_t llSrArrivalUs;      // monotonic, for DLSR
    rtp_sr_info *pstLastSr;     // NULL until one arrives
    uint8_t ucSeqState;         // 0 nothing, 1 sequence initialised, 2 transit initialised
    char *apcSdes[RTP_SDES_ITEMS];
    int32_t lBuffered;
    uint16_t usLastSeq;         // last packet of the last frame handed out
    uint8_t ucDiscont;          // resync: 1 at creation and after a deletion
    queue stFrames;             // rtp_frame, oldest first
    int32_t alTransit[RTP_TRANSIT_RING];
    uint32_t ulTransitCount;
    double dOffset, dMeanOffset, dOffsetJitter, dSpread, dMeanSpread, dSpreadJitter;
    uint8_t ucStatStarted;
    int32_t lFirstTransit, lLatestTransit;
    uint32_t ulNewestTs;
    rtp_session *pstSession;
    rtp_source *pstPrevMember, *pstNextMember;   // the session's member list (iteration)
};

// Open options, copied at open.
struct rtp_session_opt {
    uint32_t ulMaxPacket;               // 0 = 8192; above 8192 refused
    char acIfName[RTP_IFNAME_LEN];      // IPv6 multicast interface, "" = none
    uint32_t ulRcvBuf;                  // SO_RCVBUF of the RTP socket, read as signed: -1 library default, 0 system
};

struct rtp_event {
    uint32_t ulEvent;
    void *pvInfo;
};
// Runs on the session thread without the receive lock (a lent session's DEL_SRC, on the sender
// making its reports: rtp_ctrl_serve). The third argument is always NULL.
typedef void (*rtp_event_func)(rtp_session *pstSession, rtp_event *pstEvent, void *pvArg);

// One session. Callers read only ucPayloadType, usSeq and ulLastTs (RTP-Info).
// The fields that every send of a batch reads or writes come first, in one cache line: a frame
// fanned out to hundreds of sessions (rtp_batch_send_as) touches only this line of each, and
// so does the check whether a lent session's report is due (rtp_ctrl_serve).
struct alignas(64) rtp_session {
    rtp_worker *pstWorker;              // the session thread serving it (rtp_thread)
    rtp_net *pstNet;
    rtp_source *pstOwn;
    std::atomic<uint16_t> usSeq;
    std::atomic<uint32_t> ulPacketsSent, ulOctetsSent;
    std::atomic<uint32_t> ulLastTs;
    std::atomic<uint8_t> ucSent;
    uint8_t ucPayloadType;
    uint8_t ucBatching;                 // send batch (below): between rtp_batch_begin(_ref) and rtp_batch_flush
    uint8_t ucBatchRef;                 // payloads are the caller's, referenced until the flush
    std::atomic<uint8_t> ucActive;
    int32_t lMaxPacket;
    int32_t lBatchCount;                // packets kept
    std::atomic<int64_t> llNextRtcpUs;  // monotonic; moved on by whoever makes the report (tests may push it back)
    std::atomic<uint8_t> ucCtrlLent;    // reports made by the sender (rtp_ctrl_lend), not the session thread
    uint32_t ulRtcpBw;                  // bytes/s, at least 1
    std::atomic<double> dRtcpInterval;  // current deterministic interval T, seconds
    double dAvgRtcpSize;                // -1 until the first report (receive lock)
    uint32_t ulClockRate;
    hash_tbl stSources;                 // SSRC -> rtp_source (receive lock)
    hash2_tbl stReports;                // reporter, reported -> rtcp_rr_block (receive lock)
    double dStartTime;                  // wall clock at open
    int32_t lArrivalWrap;
    os_lock_t stRecvLock;
    uint32_t ulSdesCount;               // receive lock
    int32_t lSenders, lMembers;         // receive lock
    std::atomic<int32_t> lLeaving;      // members that said BYE and are not removed yet (ageing, ctrl input)
    uint32_t ulFirstTs;
    uint32_t ulClockOffset;
    os_timeval stFirstSentWall;         // wall clock of the first packet (builds without a hardware clock)
    uint32_t ulHwLast;                  // iGetHwTimestamp state (receive lock when called for an SR)
    int32_t lHwWraps;
    rtp_event_func pfCallback;
    std::atomic<uint32_t> ulEventMask;
    _func_tbl *pstOps;                  // own copy of the format's table
    int32_t lBuffered, lBudget;         // receive lock
    uint32_t ulExtra;                   // the descriptor's minimum frame length
    void *pvProperty;
    char acIfName[RTP_IFNAME_LEN];
    int32_t lRcvBuf;
    int iSlot;                          // session table slot
    uint32_t ulMembersRefused;          // SSRCs ignored because the member cap was reached
    int64_t llStartUs;                  // monotonic time at open (arrival times, session-relative clock)
    rtp_source *pstMembers;             // every member, the own source included (receive lock)
    int iMemberCount;                   // entries in pstMembers (receive lock)
    uint32_t ulPendingEvents;           // events raised under the receive lock, fired after it
    os_lock_t stAgeLock;                // serialises member removal (held around DEL_SRC, before the receive lock)
    // Send batch, sender thread only (no lock): the kept packets' headers (whole packets when
    // payloads are copied) back to back in pucBatch, allocated on first use (its state in the
    // first line: ucBatching, ucBatchRef, lBatchCount).
    uint8_t *pucBatch;
    int32_t lBatchRoom;                 // bytes allocated (grows up to RTP_BATCH_BYTES)
    int32_t lBatchUsed;                 // bytes kept
    os_iovec *pstBatchIov;              // two per kept packet: its bytes in pucBatch (base = offset
                                        // until the send), its referenced payload (or empty)
    uint32_t *pulBatchOctets;           // per kept packet: what the sender report counts for it
    // The referencing batch laid out for rtp_batch_send_as, once per batch; sender thread only.
    // The kept packets copied whole, back to back, into pucWire (each further session writes
    // its own header fields there before its send, and the flush puts this session's back and
    // sends it from there too), one iovec per packet in pstWireIov, and the messages made of
    // them for every session's socket in pstWireLaid: a run of segments is one contiguous
    // piece, which the kernel imports and copies as one. Valid for the first lWireCount packets
    // of the batch (emptied with it).
    uint8_t *pucWire;
    int32_t lWireRoom;                  // bytes allocated
    int32_t lWireCount;                 // packets laid out
    os_iovec *pstWireIov;
    os_sock_batch *pstWireLaid;
    uint32_t ulWireOctets;              // what the sender report counts for all lWireCount packets
    uint32_t ulWireLastTs;              // the last packet's timestamp
    int64_t llWireUs;                   // when the batch was laid out (the sessions' last-sent time)
};

// --- lifecycle -----------------------------------------------------------------------------
// Opens a session: transport, own SSRC, table slot and rtp_thread. NULL on any failure, with
// nothing left open (errno EADDRINUSE when the transport's port pair was taken). pstCodec NULL uses dummy_codec_tbl. The dispatch lock must exist.
rtp_session *rtp_session_open_opt(const char *pcLocal, uint16_t usLocalPort, const char *pcDest, uint16_t usDestPort,
                                  int iTtl, uint32_t ulBandwidth, int iBudget, rtp_event_func pfCallback,
                                  _codec_tbl *pstCodec, const rtp_session_opt *pstOpt);
rtp_session *rtp_session_open(const char *pcLocal, uint16_t usLocalPort, const char *pcDest, uint16_t usDestPort,
                              int iTtl, uint32_t ulBandwidth, int iBudget, rtp_event_func pfCallback,
                              _codec_tbl *pstCodec);

// --- operations ----------------------------------------------------------------------------
// Dispatch to the session's table: -105 NULL session, -103 empty slot, else the slot's result.
int rtp_send(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTimestamp, void *pvArg);
int rtp_send_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTimestamp,
                    void *pvArg, const rtp_ext *pstExt);
int rtp_check_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTimestamp);
int rtp_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                  uint32_t *pulTimestamp, void *pvArg);
int rtp_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                         uint32_t *pulTimestamp, void *pvArg, rtp_ext *pstExt);
int rtp_delete_frame(rtp_session *pstSession, uint32_t ulSsrc);

int rtp_event_set(rtp_session *pstSession, uint32_t ulMask);   // 0, -105
// Stores an SDES item (1..8) of the own source, cut to 255 characters. 0, -105, -2.
int rtp_sdes_set(rtp_session *pstSession, int iItem, const char *pcText);
// Room for payload in one packet; the network header and the RTP overhead go to the outputs
// when given. -10 when the headers alone exceed the maximum packet, -105 bad arguments.
int rtp_get_payload_length_max(rtp_session *pstSession, const rtp_ext *pstExt, int iCodecHeaderLen,
                               int *piNetHeaderLen, int *piRtpOverhead);
void rtp_session_lock(rtp_session *pstSession);     // NULL ignored
void rtp_session_unlock(rtp_session *pstSession);   // NULL ignored
// Builds and sends one RTP packet (payload formats' send path). Bytes sent; -105 when the
// packet would exceed the session's maximum packet, the format's negative code, -5 nothing
// sent (no destination yet), -1 send failure. In a batch on a UDP session the packet is built
// into the batch and kept (its bytes are the result); a full batch is sent first, and -1 then
// means that send failed, -2 that the batch could not grow.
int rtp_data_send(rtp_session *pstSession, const void *pvPayload, int iLen, int iMarker, uint32_t ulTimestamp,
                  void *pvArg, const rtp_ext *pstExt);
// Starts a send batch: until rtp_batch_flush, the packets that rtp_data_send builds for this
// session are kept in the session (sequence numbers advance at once) and go out together at the
// flush. The packet and octet counts grow, and the first packet's sender report goes out, only
// once a packet has been handed to the kernel: kept packets that are never sent (a session
// closed without a flush) are not counted. UDP sessions only: on an interleaved session packets
// are still written at once. Call it from the session's sender thread (the batch has no lock).
// RTPLIB_OK; RTPLIB_EINVAL for a NULL session.
int rtp_batch_begin(rtp_session *pstSession);
// As rtp_batch_begin, but the payloads are not copied: only each packet's headers are kept,
// and the kernel gathers the payload from the caller's memory at the flush. The caller keeps
// every payload it passes valid and unchanged until rtp_batch_flush has returned (or the
// session is closed). Costs one copy of every payload less.
int rtp_batch_begin_ref(rtp_session *pstSession);
// Sends the packets kept so far in pstFrom's referencing batch as pstSession's own: its
// sequence numbers, SSRC and payload type, the rest of each header (timestamp, marker,
// extension, payload-format header) and the payload as pstFrom's. So a frame's payload format
// runs once for many sessions of one stream, and each further session costs its header fields
// and one system call. pstFrom lays its batch out once, at the first call after the batch
// changed: a copy of the whole packets back to back, an iovec per packet and the messages with
// their segment sizes; each call writes pstSession's fields into the headers in that copy and
// hands the same messages to pstSession's socket, so the kernel gathers each run of segments
// from one piece. Calls for one pstFrom come from its sender thread, one after another. Both sessions
// must make the same packets of a payload (the same maximum packet and network header length),
// else nothing is sent and RTPLIB_EINVAL returned, as for a NULL session or a pstFrom that is
// not in a referencing batch on UDP, or an interleaved pstSession. Anything pstSession's own
// batch kept goes first. Result as rtp_batch_flush: the packets handed to the kernel;
// RTPLIB_ENOSEND without a destination (nothing sent, its sequence unchanged); RTPLIB_ENOMEM;
// RTPLIB_ERR when a send failed. pstFrom's batch is left as it was.
int rtp_batch_send_as(rtp_session *pstSession, rtp_session *pstFrom);
// Asks the CPU to bring what rtp_batch_send_as reads of sessions it is called for later into
// the cache, while the kernel sends the current session's datagrams: the first line of
// pstAfter (two calls ahead) and the transport and own source of pstNext (the next call, whose
// first line an earlier call brought). Either may be NULL. Changes nothing.
void rtp_batch_send_as_prefetch(const rtp_session *pstNext, const rtp_session *pstAfter);

// Lends the session's RTCP to its sender (iLent 1) or gives it back to the session thread (0).
// A lent session's thread no longer wakes for its reports: the sender calls rtp_ctrl_serve for
// it often (every frame), and the report goes out from there when due. So a sender that serves
// many sessions (a fan-out of one encoder to its UDP viewers) spares their threads a wake-up
// per report. The thread still receives, and makes a report that falls due while it runs.
// NULL ignored.
void rtp_ctrl_lend(rtp_session *pstSession, int iLent);
// Ages the members and sends the report when it is due at llNow (rtp_now_us), on the caller's
// thread; a report is made once, whichever thread finds it due. The bytes sent, 0 when none was
// due, or a negative code.
int rtp_ctrl_serve(rtp_session *pstSession, int64_t llNow);
// Sends the kept packets and ends the batch: equal-size runs as UDP GSO datagrams, all in one
// sendmmsg call, one message per packet once GSO has been refused in this process. Result: the
// packets handed to the kernel (0 for an empty or unbegun batch); RTPLIB_ERR when a send failed
// (what was not sent is dropped, as a lost datagram would be); RTPLIB_EINVAL for a NULL session.
int rtp_batch_flush(rtp_session *pstSession);
// The current 90 kHz counter in the session's clock. 0, -1.
int iGetHwTimestamp(rtp_session *pstSession, uint32_t *pulTimestamp);
int rtp_get_session_participants(rtp_session *pstSession);   // members - 1, -105

// --- close ---------------------------------------------------------------------------------
// Takes the session from its thread (on return nothing of it runs there any more), sends the
// BYE, closes the sockets and frees everything. NULL or an inactive session ignored. Must not
// be called from the session's own event callback.
void rtp_session_close(rtp_session *pstSession);

// --- library-internal ----------------------------------------------------------------------
int rtp_session_set(rtp_session *pstSession);   // takes the first free slot: index, -1 full
rtp_session *rtp_session_get(int iSlot);
void rtp_session_free(int iSlot);
void rtp_session_init(void);                     // clears the table (no session may be open)
int rtp_session_count(void);                     // sessions in the table
int setSDESitem(rtp_source *pstSrc, int iItem, const char *pcText, int iLen);
// Monotonic clock of the engine in microseconds; tests may substitute it (NULL restores).
typedef int64_t (*rtp_clock_func)(void);
int64_t rtp_now_us(void);
void rtp_set_clock(rtp_clock_func pfClock);
// Wall-clock seconds of the session derived from the monotonic clock (start time + elapsed), so
// that play times and sender-report arrivals share one steady time base.
double rtp_session_time(const rtp_session *pstSession);
// Hands an event to the callback when its bit is set in the mask. Never under the receive lock.
void rtp_event_fire(rtp_session *pstSession, uint32_t ulEvent, void *pvInfo);
