// RTP receive buffer: validation of incoming RTP packets, per-member reception statistics
// (RFC 3550 A.1, A.8) and a reorder/reassembly buffer per member that groups packets into
// frames by timestamp, orders them by sequence number and gives each frame a play time.
//
// rtp_data_recv runs on the session thread; it takes the receive lock around every member and
// buffer change. Everything else here is called with the receive lock held (readers through
// rtp_session_lock; the payload formats' check/get/delete operations).
#pragma once
#include "rtp.h"

// Receives and files one RTP packet. 0 filed or quietly dropped, -1 collision or no member,
// -2 no memory, or the receive error.
int rtp_data_recv(rtp_session *pstSession);
// Validates and files one datagram as if it had just arrived (the receive path after the socket
// read; also the entry point of the fuzz and replay tests). Same results.
int rtp_data_input(rtp_session *pstSession, const uint8_t *pucData, int iLen);
// Files one packet into the source's frames. 0, -1 dropped (format or window), -2 no budget/memory.
int rtp_rbuf_add_packet(rtp_session *pstSession, rtp_source *pstSrc, const rtp_packet *pstPkt);
// Inserts a packet record into the source's frames. 0, -1 outside the window, -2 no memory.
int rtp_lower_add_packet(rtp_source *pstSrc, rtp_pkt *pstPkt, rtp_frame **ppstNew);
// Removes the oldest frame, copying its payloads into pvBuf (may be NULL: nothing copied) and
// its extension words into pstExt up to its room; pstExt->usLength becomes the frame's total
// extension words. Returns the payload bytes, 0 when there is no frame.
int rtp_lower_get_frame(rtp_session *pstSession, rtp_source *pstSrc, void *pvBuf, rtp_ext *pstExt);
// Drops the oldest frame and sets the resync flag: bytes dropped, -101, -102.
int rtp_common_delete_frame(rtp_session *pstSession, uint32_t ulSsrc);
// Play time and margin of the oldest frame: 0 mapped by a sender report, -104 estimated,
// -102 no frame/no play time, -101, -105.
int rtp_ready_frame(rtp_session *pstSession, uint32_t ulSsrc, double *pdPlayTime, double *pdMargin);
// (frame timestamp - base, signed) / clock rate + base NPT. 0, -101, -102, -105.
int rtpi_ready_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t ulBaseTs, double dBaseNpt,
                     double *pdPlayTime);
// SSRCs of remote members whose state is not 0, at most iMax and 62, waiting (100 ms steps)
// up to the time-out (NULL: forever). Count, -1 at the time-out, -105. Takes the lock itself.
int rtp_get_ssrc(rtp_session *pstSession, uint32_t *pulSsrc, int iMax, const os_timeval *pstTimeout);

// Members (receive lock held). rtp_member_get finds or makes one: NULL when out of memory or the
// member cap is reached; *pbNew tells whether it was made.
rtp_source *rtp_member_find(rtp_session *pstSession, uint32_t ulSsrc);
rtp_source *rtp_member_get(rtp_session *pstSession, uint32_t ulSsrc, bool *pbNew);
// Frees a member with its SDES texts, last SR and frames (buffered bytes given back).
void del_src(rtp_source *pstSrc);
// Frees one packet record, releasing its parsed header through the session's format.
void rtp_pkt_free(rtp_session *pstSession, rtp_pkt *pstPkt);
