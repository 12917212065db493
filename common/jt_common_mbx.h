// Loopback mailboxes between the RTSP callbacks and the sender threads: a UDP socket bound to
// 127.0.0.1 on a port the caller chooses; a message is one datagram the mailbox sends to its
// own address. Any thread may post; one reader receives. No state, no lock.
#pragma once

// A UDP socket bound to 127.0.0.1:usPort; -1 when no socket can be made or the port is taken
// (callers try the next port).
int jt_iCommonMbxCreate(unsigned short usPort);
// One datagram of iLen (> 0) bytes to the mailbox's own address: bytes sent, -1 on failure.
int jt_iCommonMbxSend(int iMbx, const void *pvData, int iLen);
// Blocks for one datagram (at most iSize bytes) sent from the mailbox's own address;
// datagrams from any other sender are dropped. Bytes received, -1 on failure.
int jt_iCommonMbxRecv(int iMbx, void *pvBuf, int iSize);
// Closes the socket; the close result.
int jt_iCommonMbxDestroy(int iMbx);
