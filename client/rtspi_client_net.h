// Relay, sockets: the loopback wake-up socket, the loopback TCP pair between the relay and
// the engine, the non-blocking reads and writes of the relay, and the datagrams it injects
// into RTP sessions. Waits use poll, never select, so descriptors above 1023 work.
//
// Threads: the creator of a relay opens and connects; the relay thread reads and writes.
#pragma once

#include <cstdint>

#define RTSPI_CLOSE_MSG "close"     // wake-up datagram, sent with its NUL (6 bytes)
#define RTSPI_CLOSE_LEN 6

// UDP socket on 127.0.0.1 and a system port (*pusPort): the socket, or -1.
int rtspi_client_endsock_open(uint16_t *pusPort);
// Sends "close" from the socket to its own address: 0, -1.
int rtspi_client_endsock_send(int iSock, uint16_t usPort);
// Reads one datagram: 1 when it is "close" from the socket's own address, 0 for anything
// else (read and dropped, like the project's mailboxes), -1 on a failure.
int rtspi_client_endsock_recv(int iSock, uint16_t usPort);
// TCP listener on 127.0.0.1, system port (*pusPort), backlog 5: the socket, or -1.
int rtspi_client_open(uint16_t *pusPort);
// The engine's end: a TCP connection to 127.0.0.1:usPort with the 60 s receive time-out;
// its own port goes to *pusLocalPort. The socket, or -1.
int rtspi_client_connect(uint16_t usPort, uint16_t *pusLocalPort);
// Accepts from the listener until the connection from 127.0.0.1:usPeerPort arrives (others
// are closed at once), waiting at most iTimeoutMs in all: the socket, or -1.
int rtspi_client_accept(int iListen, uint16_t usPeerPort, int iTimeoutMs);
// Closes a socket; negative ignored.
void rtspi_client_close(int iSock);
// Non-blocking mode: 0, -1.
int rtspi_client_set_nonblock(int iSock);
// Waits for events. apiSock/asEvents: iCount sockets (negative ones ignored) and the events
// wanted; on return pbReady[i] tells which showed them (or an error or hang-up).
// 1 something ready, 0 time-out, -1 failure.
int rtspi_client_select(const int *piSock, const short *psEvents, bool *pbReady, int iCount, int iTimeoutMs);
#define RTSPI_EV_READ 1
#define RTSPI_EV_WRITE 2
// One non-blocking read: bytes, 0 nothing to read now, -1 closed or failed.
int rtspi_client_recv_data(int iSock, void *pvBuf, int iLen);
// One non-blocking write: bytes written, 0 no room now, -1 failed.
int rtspi_client_tcp_send(int iSock, const void *pvBuf, int iLen);
// One datagram from iSock to its own port on the loopback address of the family
// ("127.0.0.1" or "::1"). 0, -1.
int rtspi_client_udp_send(int iSock, int iFamily, uint16_t usPort, const void *pvBuf, int iLen);
