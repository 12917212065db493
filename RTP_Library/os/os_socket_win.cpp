// Sockets of the OS layer, Windows build: Winsock 2.2 with int descriptors (socket handles are
// kernel handles, which fit in 32 bits), WSAPoll, and batches sent one datagram at a time.
// Every failure converts WSAGetLastError() into errno here, once, so the callers test the same
// POSIX codes on both platforms.
//
// Threads: any. Winsock is started once per process by the first socket call.
#include "os_socket.h"
#include "wrapper_sys.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Runs WSAStartup once however many threads arrive together, and later calls return at once. The
// once-flag lives inside the function, so a static initializer in another file that opens a socket
// before g_stStarter is constructed still gets Winsock started first.
void winsock_start(void)
{
    static std::once_flag s_stOnce;
    std::call_once(s_stOnce, [] {
        WSADATA stData;
        WSAStartup(MAKEWORD(2, 2), &stData);
    });
}

// Starts Winsock before main, so that the resolver (getaddrinfo) works before the first socket.
const struct winsock_starter {
    winsock_starter() { winsock_start(); }
} g_stStarter;

// Several Winsock codes fold into one errno, so callers cannot tell them apart afterwards. Codes
// not listed come out as EIO.
int posix_error(int iWsa)
{
    switch (iWsa) {
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
    // A blocking call that runs into SO_SNDTIMEO or SO_RCVTIMEO ends with WSAETIMEDOUT here, where
    // POSIX reports EAGAIN. Mapping it this way lets one test cover both an expired timeout and a
    // non-blocking socket with nothing to do.
    case WSAETIMEDOUT:
        return EAGAIN;
    case WSAEINTR:
        return EINTR;
    case WSAEMFILE:
        return EMFILE;
    case WSAENOBUFS:
        return ENOBUFS;
    case WSAEMSGSIZE:
        return EMSGSIZE;
    case WSAEINVAL:
    case WSAEFAULT:
        return EINVAL;
    case WSAENOTSOCK:
        return EBADF;
    case WSAEADDRINUSE:
        return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
        return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
        return EAFNOSUPPORT;
    // A reset, an abort and a send after shutdown all mean the connection is gone, hence one code.
    // Winsock can also report WSAECONNRESET on a UDP receive after an earlier datagram met a
    // closed port, so EPIPE may come from a datagram socket too.
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN:
        return EPIPE;
    case WSAECONNREFUSED:
        return ECONNREFUSED;
    case WSAENOTCONN:
        return ENOTCONN;
    case WSAENOPROTOOPT:
        return ENOPROTOOPT;
    case WSAEOPNOTSUPP:
        return EOPNOTSUPP;
    default:
        return EIO;
    }
}

// -1 with errno from the last Winsock error.
int fail(void)
{
    // The last error is per thread and a later Winsock call may overwrite it, so fail() has to
    // come directly after the call that failed, before any cleanup such as closesocket.
    errno = posix_error(WSAGetLastError());
    return -1;
}

// A negative descriptor becomes INVALID_SOCKET, which Winsock turns down with WSAENOTSOCK, so the
// caller sees EBADF as it would on POSIX.
SOCKET handle(int iSock)
{
    return iSock < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<unsigned int>(iSock));
}

// Narrows without a range check. Callers compare the handle with 0x7FFFFFFF themselves before they
// let the result out.
int descriptor(SOCKET hSock)
{
    return hSock == INVALID_SOCKET ? -1 : static_cast<int>(hSock);
}

// A wait of 0 for readability: the flag OS_SOCK_DONTWAIT on a socket that may be blocking.
bool ready_now(int iSock, short sEvents)
{
    // An error or hang-up also makes the count positive. The send or receive that follows then
    // runs and reports the real error instead of EAGAIN.
    WSAPOLLFD stFd{handle(iSock), sEvents, 0};
    return WSAPoll(&stFd, 1, 0) > 0;
}

}  // namespace

int os_sock_open(int iFamily, int iType, int iProtocol)
{
    winsock_start();
    // The no-inherit flag plays the part of SOCK_CLOEXEC: child processes do not get the socket.
    // The overlapped attribute is what plain socket() sets as well, and the send and receive
    // timeouts depend on it.
    const SOCKET hSock = WSASocketW(iFamily, iType, iProtocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (hSock == INVALID_SOCKET)
        return fail();
    // A handle of 0x80000000, for instance, would turn negative as an int and be taken for "no
    // socket" everywhere else, so it is closed and reported as if descriptors had run out.
    if (hSock > 0x7FFFFFFF) {   // cannot be an int descriptor
        closesocket(hSock);
        errno = EMFILE;
        return -1;
    }
    return descriptor(hSock);
}

int os_sock_close(int iSock)
{
    // Closing a descriptor that was never opened succeeds, so cleanup code need not test for -1.
    if (iSock < 0)
        return 0;
    return closesocket(handle(iSock)) == 0 ? 0 : fail();
}

int os_sock_bind(int iSock, const struct sockaddr *pstAddr, socklen_t iLen)
{
    return bind(handle(iSock), pstAddr, iLen) == 0 ? 0 : fail();
}

int os_sock_listen(int iSock, int iBacklog)
{
    return listen(handle(iSock), iBacklog) == 0 ? 0 : fail();
}

int os_sock_accept(int iSock, struct sockaddr *pstPeer, socklen_t *piLen)
{
    const SOCKET hNew = accept(handle(iSock), pstPeer, piLen);
    if (hNew == INVALID_SOCKET)
        return fail();
    // accept() takes no flags on Windows, so inheritance and blocking mode are set in separate
    // steps to give the same kind of socket as accept4 on Linux.
    SetHandleInformation(reinterpret_cast<HANDLE>(hNew), HANDLE_FLAG_INHERIT, 0);
    const int iNew = descriptor(hNew);
    // If the new socket cannot be used, the connection is dropped here and the caller gets EMFILE,
    // whatever the underlying error was.
    if (hNew > 0x7FFFFFFF || os_sock_set_nonblock(iNew) != 0) {
        closesocket(hNew);
        errno = EMFILE;
        return -1;
    }
    return iNew;
}

int os_sock_connect(int iSock, const struct sockaddr *pstAddr, socklen_t iLen)
{
    if (connect(handle(iSock), pstAddr, iLen) == 0)
        return 0;
    // Winsock says would-block where POSIX says the connection goes on in the background.
    const int iWsa = WSAGetLastError();
    // This is why fail() is not used: posix_error would turn WSAEWOULDBLOCK into EAGAIN, and a
    // caller waiting for EINPROGRESS would give up on a connection still being made.
    errno = iWsa == WSAEWOULDBLOCK ? EINPROGRESS : posix_error(iWsa);
    return -1;
}

ssize_t os_sock_send(int iSock, const void *pvBuf, size_t ulLen, int iFlags)
{
    if ((iFlags & OS_SOCK_DONTWAIT) && !ready_now(iSock, POLLOUT)) {
        errno = EAGAIN;
        return -1;
    }
    // Winsock lengths are int. A larger buffer is cut to INT_MAX, so the return value can be less
    // than ulLen and a stream caller must send the rest.
    const int iLen = ulLen > INT_MAX ? INT_MAX : static_cast<int>(ulLen);
    const int iRet = send(handle(iSock), static_cast<const char *>(pvBuf), iLen, 0);
    return iRet == SOCKET_ERROR ? fail() : iRet;
}

ssize_t os_sock_sendto(int iSock, const void *pvBuf, size_t ulLen, int iFlags, const struct sockaddr *pstTo,
                       socklen_t iToLen)
{
    if ((iFlags & OS_SOCK_DONTWAIT) && !ready_now(iSock, POLLOUT)) {
        errno = EAGAIN;
        return -1;
    }
    const int iLen = ulLen > INT_MAX ? INT_MAX : static_cast<int>(ulLen);
    const int iRet = sendto(handle(iSock), static_cast<const char *>(pvBuf), iLen, 0, pstTo, iToLen);
    return iRet == SOCKET_ERROR ? fail() : iRet;
}

ssize_t os_sock_recv(int iSock, void *pvBuf, size_t ulLen, int iFlags)
{
    if ((iFlags & OS_SOCK_DONTWAIT) && !ready_now(iSock, POLLIN)) {
        errno = EAGAIN;
        return -1;
    }
    const int iLen = ulLen > INT_MAX ? INT_MAX : static_cast<int>(ulLen);
    const int iRet = recv(handle(iSock), static_cast<char *>(pvBuf), iLen, (iFlags & OS_SOCK_PEEK) ? MSG_PEEK : 0);
    return iRet == SOCKET_ERROR ? fail() : iRet;
}

ssize_t os_sock_recvfrom(int iSock, void *pvBuf, size_t ulLen, int iFlags, struct sockaddr *pstFrom,
                         socklen_t *piFromLen)
{
    if ((iFlags & OS_SOCK_DONTWAIT) && !ready_now(iSock, POLLIN)) {
        errno = EAGAIN;
        return -1;
    }
    const int iLen = ulLen > INT_MAX ? INT_MAX : static_cast<int>(ulLen);
    const int iRet = recvfrom(handle(iSock), static_cast<char *>(pvBuf), iLen, 0, pstFrom, piFromLen);
    // With a 1500-byte buffer and a 2000-byte datagram, OS_SOCK_TRUNC yields 1501. The result
    // shows only that the datagram was too long, not its true length. Without the flag the same
    // datagram gives -1 with EMSGSIZE.
    if (iRet == SOCKET_ERROR) {
        // Winsock cuts a longer datagram and says so by error; the caller asked to learn that
        // by a length beyond its buffer.
        if ((iFlags & OS_SOCK_TRUNC) && WSAGetLastError() == WSAEMSGSIZE)
            return static_cast<ssize_t>(iLen) + 1;
        return fail();
    }
    return iRet;
}

// Level, name and value pass through unconverted, so the value must have the type Winsock expects.
// The timeouts differ from POSIX in exactly this and have functions of their own.
int os_sock_setopt(int iSock, int iLevel, int iName, const void *pvValue, socklen_t iLen)
{
    return setsockopt(handle(iSock), iLevel, iName, static_cast<const char *>(pvValue), iLen) == 0 ? 0 : fail();
}

int os_sock_set_int(int iSock, int iLevel, int iName, int iValue)
{
    return os_sock_setopt(iSock, iLevel, iName, &iValue, sizeof(iValue));
}

int os_sock_getopt(int iSock, int iLevel, int iName, void *pvValue, socklen_t *piLen)
{
    return getsockopt(handle(iSock), iLevel, iName, static_cast<char *>(pvValue), piLen) == 0 ? 0 : fail();
}

int os_sock_name(int iSock, struct sockaddr *pstAddr, socklen_t *piLen)
{
    return getsockname(handle(iSock), pstAddr, piLen) == 0 ? 0 : fail();
}

int os_sock_peer(int iSock, struct sockaddr *pstAddr, socklen_t *piLen)
{
    return getpeername(handle(iSock), pstAddr, piLen) == 0 ? 0 : fail();
}

// Ends both directions but keeps the descriptor, which still has to go to os_sock_close.
int os_sock_shutdown(int iSock)
{
    return shutdown(handle(iSock), SD_BOTH) == 0 ? 0 : fail();
}

// The peer reads end of stream after the data already queued, while this side can go on receiving.
int os_sock_shutdown_send(int iSock)
{
    return shutdown(handle(iSock), SD_SEND) == 0 ? 0 : fail();
}

int os_sock_set_nonblock(int iSock)
{
    u_long ulOn = 1;
    return ioctlsocket(handle(iSock), FIONBIO, &ulOn) == 0 ? 0 : fail();
}

int os_sock_set_block(int iSock)
{
    u_long ulOn = 0;
    return ioctlsocket(handle(iSock), FIONBIO, &ulOn) == 0 ? 0 : fail();
}

int os_sock_set_send_timeout(int iSock, int iMilliSeconds)
{
    // Winsock takes the timeout as a DWORD of milliseconds, not a timeval. Zero means wait without
    // limit, and negative values are folded into it rather than wrapping to a huge number.
    const DWORD ulMs = iMilliSeconds < 0 ? 0 : static_cast<DWORD>(iMilliSeconds);
    return os_sock_setopt(iSock, SOL_SOCKET, SO_SNDTIMEO, &ulMs, sizeof(ulMs));
}

int os_sock_set_recv_timeout(int iSock, int iMilliSeconds)
{
    const DWORD ulMs = iMilliSeconds < 0 ? 0 : static_cast<DWORD>(iMilliSeconds);
    return os_sock_setopt(iSock, SOL_SOCKET, SO_RCVTIMEO, &ulMs, sizeof(ulMs));
}

int os_sock_poll(struct os_pollfd *pstFds, int iCount, int iTimeoutMs)
{
    if (iCount < 0 || (iCount > 0 && pstFds == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    // WSAPoll takes SOCKET handles, refuses an empty set and reports an entry with no events
    // as an error; such entries (and negative ones) are left out and only reported as quiet.
    WSAPOLLFD astSmall[8];
    // Up to 8 entries stay on the stack. The frees below compare with astSmall so that only a heap
    // array is released.
    WSAPOLLFD *pstWin = iCount <= 8 ? astSmall : static_cast<WSAPOLLFD *>(std::malloc(sizeof(WSAPOLLFD) * iCount));
    // Maps each packed entry back to its place in pstFds. At least one element is requested,
    // because malloc(0) may return null and would look like lack of memory.
    int *piMap = static_cast<int *>(std::malloc(sizeof(int) * (iCount > 0 ? iCount : 1)));
    if (pstWin == nullptr || piMap == nullptr) {
        if (pstWin != astSmall)
            std::free(pstWin);
        std::free(piMap);
        errno = ENOMEM;
        return -1;
    }
    int n = 0;
    for (int i = 0; i < iCount; i++) {
        pstFds[i].revents = 0;
        if (pstFds[i].fd < 0)
            continue;
        // For descriptors {5, -1, 9} pstWin holds 5 and 9 and piMap is {0, 2}, so the result of
        // pstWin[1] lands in pstFds[2]. Only POLLIN and POLLOUT are passed on as requests; errors
        // and hang-ups come back unasked.
        pstWin[n] = WSAPOLLFD{handle(pstFds[i].fd), static_cast<short>(pstFds[i].events & (POLLIN | POLLOUT)), 0};
        piMap[n++] = i;
    }
    int iRet;
    // With nothing to poll the call still takes its full timeout, so a caller's loop does not
    // spin. A negative timeout sleeps forever.
    if (n == 0) {
        if (iTimeoutMs != 0)
            Sleep(iTimeoutMs < 0 ? INFINITE : static_cast<DWORD>(iTimeoutMs));
        iRet = 0;
    } else {
        // Results are copied back only for a positive count. After a timeout or a failure every
        // revents stays at the 0 set above.
        iRet = WSAPoll(pstWin, static_cast<ULONG>(n), iTimeoutMs);
        if (iRet == SOCKET_ERROR)
            iRet = fail();
        for (int k = 0; iRet > 0 && k < n; k++)
            pstFds[piMap[k]].revents = pstWin[k].revents;
    }
    if (pstWin != astSmall)
        std::free(pstWin);
    std::free(piMap);
    return iRet;
}

// --- wait sets -------------------------------------------------------------------------------

// A short list of sockets polled with os_sock_poll. WSAPoll cannot be woken, so the callers
// keep their waits short (OS_RTP_WAIT_MAX_MS) and os_waitset_wake does nothing.
#define OS_WAITSET_MAX 8

// Three parallel arrays whose first iCount slots are in use, without gaps and in no particular
// order. Tags are bit masks, since a wait ORs them together.
struct os_waitset {
    os_lock_t stLock;   // guards the list against adds and deletes during a wait
    int iCount;
    int aiSock[OS_WAITSET_MAX];
    int aiTag[OS_WAITSET_MAX];
    bool abRead[OS_WAITSET_MAX];
};

os_waitset *os_waitset_open(void)
{
    os_waitset *pstSet = static_cast<os_waitset *>(os_malloc(sizeof(os_waitset)));
    // A set is handed out only with its lock created; otherwise the memory goes back and the
    // caller gets null.
    if (pstSet != nullptr && os_cre_lock(&pstSet->stLock) != 0) {
        os_free(pstSet);
        pstSet = nullptr;
    }
    return pstSet;
}

// The sockets in the set stay open and belong to the caller. No other thread may still be using
// the set, because its lock goes away with it.
void os_waitset_close(os_waitset *pstSet)
{
    if (pstSet != nullptr) {
        os_del_lock(&pstSet->stLock);
        os_free(pstSet);
    }
}

// The caller holds stLock, and the index is good only until it is released, since a delete moves
// entries.
static int waitset_find(const os_waitset *pstSet, int iSock)
{
    for (int i = 0; i < pstSet->iCount; i++) {
        if (pstSet->aiSock[i] == iSock)
            return i;
    }
    return -1;
}

int os_waitset_add(os_waitset *pstSet, int iSock, int iTag)
{
    if (pstSet == nullptr || iSock < 0) {
        errno = EINVAL;
        return -1;
    }
    os_lock_proc(&pstSet->stLock);
    int iRet = -1;
    // A full list and a socket that is already in it both give -1 and leave the list as it was. A
    // new entry starts out watched for reading.
    if (pstSet->iCount < OS_WAITSET_MAX && waitset_find(pstSet, iSock) < 0) {
        pstSet->aiSock[pstSet->iCount] = iSock;
        pstSet->aiTag[pstSet->iCount] = iTag;
        // The count goes up only in this last store, so all three arrays are written at the same
        // index.
        pstSet->abRead[pstSet->iCount++] = true;
        iRet = 0;
    }
    os_unlock_proc(&pstSet->stLock);
    return iRet;
}

// Replaces the tag as well as the read interest, so the caller has to pass the tag again each
// time. A wait already under way keeps the old values.
int os_waitset_read(os_waitset *pstSet, int iSock, int iTag, bool bRead)
{
    if (pstSet == nullptr) {
        errno = EINVAL;
        return -1;
    }
    os_lock_proc(&pstSet->stLock);
    int i = waitset_find(pstSet, iSock);
    if (i >= 0) {
        pstSet->aiTag[i] = iTag;
        pstSet->abRead[i] = bRead;
    }
    os_unlock_proc(&pstSet->stLock);
    return i >= 0 ? 0 : -1;
}

int os_waitset_del(os_waitset *pstSet, int iSock)
{
    if (pstSet == nullptr) {
        errno = EINVAL;
        return -1;
    }
    os_lock_proc(&pstSet->stLock);
    int i = waitset_find(pstSet, iSock);
    if (i >= 0) {
        // The last entry fills the gap: deleting 5 from {5, 7, 9} leaves {9, 7}. Lowering the
        // count first makes it the index of that last entry; if the deleted one is last, it is
        // merely copied onto itself.
        pstSet->iCount--;
        pstSet->aiSock[i] = pstSet->aiSock[pstSet->iCount];
        pstSet->aiTag[i] = pstSet->aiTag[pstSet->iCount];
        pstSet->abRead[i] = pstSet->abRead[pstSet->iCount];
    }
    os_unlock_proc(&pstSet->stLock);
    return i >= 0 ? 0 : -1;
}

int os_waitset_wait(os_waitset *pstSet, int iTimeoutMs)
{
    if (pstSet == nullptr) {
        errno = EINVAL;
        return -1;
    }
    os_pollfd astFd[OS_WAITSET_MAX];
    int aiTag[OS_WAITSET_MAX];
    // The list is copied under the lock and polled without it, so adds and deletes need not sit
    // out the timeout. A socket added meanwhile is first watched by the next wait, and one deleted
    // meanwhile can still have its tag returned by this one.
    os_lock_proc(&pstSet->stLock);
    int n = pstSet->iCount;
    for (int i = 0; i < n; i++) {
        astFd[i] = os_pollfd{pstSet->aiSock[i], static_cast<short>(pstSet->abRead[i] ? POLLIN : 0), 0};
        aiTag[i] = pstSet->aiTag[i];
    }
    os_unlock_proc(&pstSet->stLock);
    // An empty set sleeps for the whole timeout inside os_sock_poll.
    int iRet = os_sock_poll(astFd, n, iTimeoutMs);
    if (iRet <= 0)
        return iRet;
    // Ready sockets with tags 1 and 4 give 5. Errors and hang-ups count as well as data, so that
    // the caller goes to the socket and finds out what happened.
    int iTags = 0;
    for (int i = 0; i < n; i++) {
        if (astFd[i].revents & (POLLIN | POLLERR | POLLHUP))
            iTags |= aiTag[i];
    }
    return iTags;
}

void os_waitset_wake(os_waitset *)
{
}

unsigned int os_sock_ifindex(const char *pcName)
{
    // Windows names IPv6 interfaces by number.
    if (pcName == nullptr || pcName[0] == '\0')
        return 0;
    // "12" gives 12, while text without a leading number and negative values give 0, which stands
    // for no interface.
    const int iIndex = std::atoi(pcName);
    return iIndex > 0 ? static_cast<unsigned int>(iIndex) : 0;
}

int os_sock_spare_open(void)
{
    return -1;   // no descriptor limit to shed connections at
}

void os_sock_spare_close(int)
{
}

// --- batches ---------------------------------------------------------------------------------

int os_sock_send_batch(int iSock, const struct sockaddr *pstTo, socklen_t iToLen, const os_iovec *pstIov, int iCount,
                       int iPieces, struct os_sock_batch **)
{
    // The pieces lie in one flat array: with two per datagram, datagram 3 uses entries 6 and 7.
    if (iPieces != 1 && iPieces != 2)
        return -1;
    // One datagram per send, its pieces gathered by WSASendTo (no copy).
    for (int i = 0; i < iCount; i++) {
        WSABUF astBuf[2];
        DWORD ulBufs = 0;
        for (int k = 0; k < iPieces; k++) {
            const os_iovec &stPiece = pstIov[iPieces * i + k];
            // An empty piece takes no buffer, so a header with an empty payload goes out as a
            // single one.
            if (stPiece.iov_len == 0)
                continue;
            astBuf[ulBufs].buf = static_cast<CHAR *>(stPiece.iov_base);
            astBuf[ulBufs].len = static_cast<ULONG>(stPiece.iov_len);
            ulBufs++;
        }
        // Winsock requires somewhere to store the byte count when no overlapped structure is
        // given; the value itself is not used.
        DWORD ulSent = 0;
        // The first failure ends the batch with -1. Datagrams before it have already gone out, and
        // the caller does not learn how many.
        if (WSASendTo(handle(iSock), astBuf, ulBufs, &ulSent, 0, pstTo, iToLen, nullptr, nullptr) == SOCKET_ERROR)
            return fail();
    }
    return iCount;
}

// Sending a batch allocates nothing in this build and leaves the scratch pointer alone, so there
// is nothing to release.
void os_sock_batch_free(struct os_sock_batch *)
{
}

bool os_sock_batch_connected(const struct os_sock_batch *)
{
    // Each datagram carries its address, and the batch code does not connect the socket.
    return false;
}

// No laid sends: every datagram goes one by one through os_sock_send_batch.
int os_sock_batch_lay(struct os_sock_batch **, const os_iovec *, int, int)
{
    // Zero messages laid, the same answer the Linux build gives for an empty batch. The caller's
    // pointer is not touched.
    return 0;
}

int os_sock_send_laid(int, struct os_sock_batch *, int *piSent)
{
    *piSent = 0;
    // The Linux build returns the same code when a laid batch can no longer go out as laid. With
    // *piSent at 0, all datagrams are still to be sent.
    return -3;
}

void os_sock_set_gso(bool)
{
}

bool os_sock_gso(void)
{
    // Stays false whatever os_sock_set_gso was given, as that call is ignored here.
    return false;
}
