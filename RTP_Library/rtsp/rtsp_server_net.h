// Sockets of one RTSP server instance: the end socket, the RTSP and HTTP listeners, accepting
// client connections into the socket table with their work areas, reading into a connection's
// input buffer, closing slots, and the loopback re-send of interleaved frames to RTP sessions.
//
// Threads: everything here runs on the instance's task, except rtsp_server_endsock_send, which
// any thread may call (one sendto on the end socket). No lock: the table is the task's.
#pragma once

#include <cstdint>

#include "rtsp_server.h"

// Resets the table and opens the end socket (UDP, 127.0.0.1, port chosen by the system) into
// slot 0. 0; -1 when it cannot be made.
int rtsp_server_endsock_open(rtsp_server *pstServer);
// Sends {type, value} to the end socket from its own address. 0; -1 on failure.
int rtsp_server_endsock_send(rtsp_server *pstServer, int iType, int iValue);
// Reads one message. 1 with *pstMsg filled; 0 when nothing usable was read (short, or from
// any address other than the socket's own).
int rtsp_server_endsock_recv(rtsp_server *pstServer, rtsp_server_endsock *pstMsg);
void rtsp_server_endsock_close(rtsp_server *pstServer);

// Opens every listener (RTSP ports first, then HTTP). 1; -1 an RTSP listener failed, -2 an HTTP
// one (those opened so far are closed again).
int rtsp_server_listen(rtsp_server *pstServer);
void rtsp_server_unlisten(rtsp_server *pstServer);

// Accepts on the listener of iSlot and makes the connection's work area. 1 a connection was
// added (its slot in *piNewSlot); 0 nothing pending; -1 the accepted socket was closed (table
// full, no memory, a failure) or accept failed.
int rtsp_server_accept(rtsp_server *pstServer, int iSlot, int *piNewSlot);
// Makes the work area of the connection just accepted into iSlot from the listener of
// iListenSlot: zero-filled, the slot's owner, local and peer address texts, the callbacks, no
// streams, a new session id, state 1, last activity now, the default session time-out; a
// connection from an HTTP listener also gets its HTTP area (unpaired, kind 0) and transport
// kind HTTP. NULL when out of memory: nothing is kept and the caller closes the connection.
rtsp_workarea *rtsp_server_create(rtsp_server *pstServer, int iSlot, int iListenSlot, const char *pcLocal,
                                  const char *pcPeer);
// Closes a slot: socket, send lock, input buffers; NULL and free slots ignored.
void rtsp_server_close(rtsp_server *pstServer, rtsp_conn *pstConn);
// The next used connection slot after pstConn (the first for NULL); NULL at the end.
rtsp_conn *rtsp_server_get_next(rtsp_server *pstServer, rtsp_conn *pstConn);

// Receives what is there into the slot's input buffer. Bytes added (> 0); 0 the peer closed;
// -1 a read failure; -2 nothing to read now or the buffer is full.
int rtsp_server_fill(rtsp_server *pstServer, int iSlot);

// Re-sends a client's '$' frame (pucFrame: '$', channel, length, payload) as one UDP datagram
// from the matching RTP session's RTP (or RTCP) socket to its own local port on loopback.
// Bytes sent; -1 when the channel is not the connection's or no stream uses it, or the send fails.
int rtsp_server_udp_send(rtsp_server *pstServer, rtsp_workarea *pstWork, int iChannel, const uint8_t *pucData,
                         int iLen);
