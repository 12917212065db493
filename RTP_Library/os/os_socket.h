// Sockets of the OS layer: the only way the protocol library and the common modules reach the
// platform's sockets. Descriptors are ints on every platform (Windows socket handles are kernel
// handles, which fit in 32 bits); -1 is no socket. On failure a call returns -1 with errno set
// to the POSIX code: the platform's own error is converted here, once (would-block is EAGAIN).
// One implementation file per platform. Thread safety: as the platform's sockets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_platform.h"   // sockaddr types, socklen_t, AF_*, IPPROTO_*, POLLIN and friends

// Flags of the send and receive calls.
#define OS_SOCK_DONTWAIT 1   // this call only: never wait (EAGAIN when it would)
#define OS_SOCK_TRUNC 2      // recvfrom: a datagram longer than the buffer returns its real length
#define OS_SOCK_PEEK 4       // recv: the bytes stay queued for the next receive

// One entry of os_sock_poll (the layout of POSIX pollfd); a negative fd is skipped.
struct os_pollfd {
    int fd;
    short events;
    short revents;
};

// Opens a socket that child processes do not inherit. Starts the platform's socket library
// first where it needs starting.
int os_sock_open(int iFamily, int iType, int iProtocol);
int os_sock_close(int iSock);   // -1 ignored
int os_sock_bind(int iSock, const struct sockaddr *pstAddr, socklen_t iLen);
int os_sock_listen(int iSock, int iBacklog);
// Accepts one connection, non-blocking and not inherited.
int os_sock_accept(int iSock, struct sockaddr *pstPeer, socklen_t *piLen);
// A non-blocking socket whose connection goes on in the background fails with EINPROGRESS.
int os_sock_connect(int iSock, const struct sockaddr *pstAddr, socklen_t iLen);
// Sends never raise a signal when the peer is gone (EPIPE instead).
ssize_t os_sock_send(int iSock, const void *pvBuf, size_t ulLen, int iFlags);
ssize_t os_sock_sendto(int iSock, const void *pvBuf, size_t ulLen, int iFlags, const struct sockaddr *pstTo,
                       socklen_t iToLen);
ssize_t os_sock_recv(int iSock, void *pvBuf, size_t ulLen, int iFlags);
ssize_t os_sock_recvfrom(int iSock, void *pvBuf, size_t ulLen, int iFlags, struct sockaddr *pstFrom,
                         socklen_t *piFromLen);
int os_sock_setopt(int iSock, int iLevel, int iName, const void *pvValue, socklen_t iLen);
int os_sock_set_int(int iSock, int iLevel, int iName, int iValue);
int os_sock_getopt(int iSock, int iLevel, int iName, void *pvValue, socklen_t *piLen);
int os_sock_name(int iSock, struct sockaddr *pstAddr, socklen_t *piLen);
int os_sock_peer(int iSock, struct sockaddr *pstAddr, socklen_t *piLen);
int os_sock_shutdown(int iSock);                          // both directions
int os_sock_shutdown_send(int iSock);                     // sending only (the peer reads its end)
int os_sock_set_nonblock(int iSock);
int os_sock_set_block(int iSock);                         // back to blocking mode
int os_sock_set_send_timeout(int iSock, int iMilliSeconds);
int os_sock_set_recv_timeout(int iSock, int iMilliSeconds);
// Waits up to iTimeoutMs (-1 for ever) for the entries' events; count of entries with events,
// 0 on time-out, -1 on failure.
int os_sock_poll(struct os_pollfd *pstFds, int iCount, int iTimeoutMs);
// Interface number of an interface text (a name, or a number where the platform uses numbers);
// 0 when unknown.
unsigned int os_sock_ifindex(const char *pcName);

// A descriptor kept in reserve so that a process out of descriptors can still accept and
// drop a connection (where the platform has a descriptor limit); -1 when none could be made.
int os_sock_spare_open(void);
void os_sock_spare_close(int iSpare);

// --- wait sets -------------------------------------------------------------------------------
// A set of sockets that one thread waits on while other threads add and remove them. Each
// socket carries a tag bit that the wait reports when the socket is readable (or failed, or
// shut down). One thread waits at a time; the other calls may come from any thread.
// Where OS_WAITSET_DETACHES is 1, a socket taken out with os_waitset_del may be closed at once,
// also while a thread waits on the set: the waiter holds nothing of it, so the socket is
// closed for good (its port free) when os_sock_close returns. Where it is 0, the waiter may
// still be inside the platform's wait on that socket until its wait ends.
struct os_waitset;
os_waitset *os_waitset_open(void);                                  // NULL on failure
void os_waitset_close(os_waitset *pstSet);                          // NULL ignored; no waiter may remain
int os_waitset_add(os_waitset *pstSet, int iSock, int iTag);       // watched for reading; 0, -1
int os_waitset_read(os_waitset *pstSet, int iSock, int iTag, bool bRead);   // reading watched or not; 0, -1
int os_waitset_del(os_waitset *pstSet, int iSock);                  // 0, -1 when not in the set
// Waits up to iTimeoutMs (-1 for ever): the tags of the sockets that are ready, 0 on time-out
// or wake-up, -1 on failure.
int os_waitset_wait(os_waitset *pstSet, int iTimeoutMs);
// Ends the current wait of the set, or the next one when none is going on, early (where the
// platform's waits are short anyway, it may do nothing).
void os_waitset_wake(os_waitset *pstSet);

// --- batches of datagrams --------------------------------------------------------------------
// Sends iCount datagrams to one destination, datagram i gathered from iPieces (1 or 2) iovecs
// from pstIov[iPieces x i] on (the whole datagram, or a header and a payload, either of which
// may be empty). Where the platform can, they go
// in one call, a run of equal lengths as one segmented (GSO) datagram whose pieces the kernel
// gathers in place; elsewhere one send each. Result: datagrams sent (iCount), or -1 when a send
// failed (the rest are dropped), -2 out of memory. The pieces' memory may be reused on return.
// ppstScratch keeps the per-socket message room between calls (one caller thread); free it with
// os_sock_batch_free. Where it saves a route lookup per send (Linux), the socket is connected
// to a unicast destination at its first batch (again when the destination changes), so it then
// receives datagrams from that address and port only; an ICMP error that the connection
// reports on a send is passed over, and the send made again, so what goes out is unchanged.
struct os_sock_batch;
// The length of datagram i of a batch gathered from iPieces (1 or 2) iovecs each.
inline size_t os_sock_batch_len(const os_iovec *pstIov, int iPieces, int i)
{
    return iPieces == 1 ? pstIov[i].iov_len : pstIov[2 * i].iov_len + pstIov[2 * i + 1].iov_len;
}
int os_sock_send_batch(int iSock, const struct sockaddr *pstTo, socklen_t iToLen, const os_iovec *pstIov, int iCount,
                       int iPieces, struct os_sock_batch **ppstScratch);
void os_sock_batch_free(struct os_sock_batch *pstScratch);   // NULL ignored
// The socket whose scratch this is was connected by its last batch (to that batch's destination).
bool os_sock_batch_connected(const struct os_sock_batch *pstScratch);
// One batch for many connected sockets (a stream fanned out to many viewers): the messages,
// their segment sizes and iovec lists are laid out once into *ppstLaid (freed with
// os_sock_batch_free), as os_sock_send_batch lays them out, and os_sock_send_laid then sends
// them from each socket, reading the iovecs' bytes anew at every send (so headers may change
// in between; the iovec array itself must stay as it was laid). Result of the lay-out: the
// number of messages, -2 out of memory, 0 where the platform has no laid sends.
int os_sock_batch_lay(struct os_sock_batch **ppstLaid, const os_iovec *pstIov, int iCount, int iPieces);
// Sends a laid batch from a socket connected to its destination. Datagrams sent; -1 when a send
// failed (the rest dropped); -3 when the rest cannot go as laid (segmentation refused, now or
// earlier, or no laid sends here): *piSent datagrams went, the others are for os_sock_send_batch.
int os_sock_send_laid(int iSock, struct os_sock_batch *pstLaid, int *piSent);
#define OS_SOCK_GSO_SEGMENTS 64   // datagrams in one segmented datagram at most
#define OS_SOCK_GSO_BYTES 65000   // payload of one segmented datagram at most (below the 64 KiB IP limit)
// The process-wide segmentation switch: on at start, off for good once a send was refused.
void os_sock_set_gso(bool bOn);
bool os_sock_gso(void);
