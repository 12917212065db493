// RTCP of a session (RFC 3550): compound reports (SR/RR, SDES), parsing of received compounds,
// member and sender counts, the randomised interval, member ageing and the BYE.
//
// Runs on the session's rtp_thread, except the immediate report after the first RTP packet,
// and a lent session's ageing and reports (rtp_ctrl_serve), which run on the sender's thread.
// Everything that reads or changes members, report blocks or the RTCP build state takes the
// session's receive lock; the packet is sent after the lock is released.
#pragma once
#include "rtp.h"

#define RTCP_SR 200
#define RTCP_RR 201
#define RTCP_SDES 202
#define RTCP_BYE 203
#define RTCP_APP 204
#define RTCP_MAX_BLOCKS 31
#define RTCP_SDES_MAX 780

// A received report block, host order (value of the report-block table).
struct rtcp_rr_block {
    uint32_t ulSsrc;
    uint8_t ucFractionLost;
    uint32_t ulCumLost;        // 24 bits
    uint32_t ulExtHighSeq;
    uint32_t ulJitter;
    uint32_t ulLsr;
    uint32_t ulDlsr;
};

// 1 when a report is due now (the next time is scheduled, by this call only), else 0.
int rtp_ctrl_passing(rtp_session *pstSession);
// Computes T (stored as the current interval) and returns one randomised interval in seconds.
double rtp_ctrl_interval(rtp_session *pstSession);
// Builds and sends one compound report; the bytes sent or a negative code.
int rtp_ctrl_send(rtp_session *pstSession);
// Builds one compound into pucOut (room iRoom): the bytes. Receive lock held. For tests and send.
int rtp_ctrl_build(rtp_session *pstSession, uint8_t *pucOut, int iRoom);
// Writes one SR, RR, SDES, BYE or empty APP packet. Bytes; 0 too little room; -1 another type.
int rtp_ctrl_setPacket(rtp_session *pstSession, int iType, uint8_t *pucOut, int iRoom);
// Writes report blocks for members that sent since the last report; the number written.
int rtp_ctrl_setRRB(rtp_session *pstSession, uint8_t *pucOut, int iRoom);
// Receives and parses one compound from the RTCP socket. 0, or the receive error.
int rtp_ctrl_recv(rtp_session *pstSession);
// Parses one compound as if it had just arrived (also the fuzz entry point). 0 applied,
// -1 ignored.
int rtp_ctrl_input(rtp_session *pstSession, const uint8_t *pucData, int iLen);
// Stores the report blocks of a received SR or RR (receive lock held).
void rtp_ctrl_getRRB(rtp_session *pstSession, uint32_t ulReporter, const uint8_t *pucBlocks, int iCount);
// Ages the members and recounts senders and members.
void rtp_member_check(rtp_session *pstSession);
// Sends the final RR, SDES and BYE (at most 50 senders); sets the own source's left flag.
int rtp_ctrl_bye(rtp_session *pstSession);
// The SDES item that counter value c rotates in (2 NAME, 6 TOOL, 3 EMAIL, 4 PHONE, 5 LOC, 8 PRIV).
int rtp_ctrl_rotating_item(uint32_t ulCounter);
