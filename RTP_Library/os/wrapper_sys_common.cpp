// OS layer, the part that is the same on every platform: the task calls over the platform's
// thread start (wrapper_sys_task.h) and the loopback UDP mailboxes over the socket seam. No
// shared state.
#include "wrapper_sys.h"

#include <cstring>

#include "net_common.h"
#include "os_socket.h"
#include "wrapper_sys_task.h"

namespace {

// The int travels in its own heap cell because the new thread may run after this call has
// returned. Once the thread starts, that cell belongs to it; until then each failure path here
// must free it.
int task_create_int(os_task_int_func pfFunc, int iValue, os_task_t *pTask, size_t ulStackSize)
{
    if (pfFunc == nullptr)
        return -1;
    int *piArg = static_cast<int *>(os_malloc(sizeof(int)));
    os_task_start *pstStart = static_cast<os_task_start *>(os_malloc(sizeof(os_task_start)));
    // One test covers both allocations: os_free ignores NULL, so whichever one succeeded is
    // released.
    if (piArg == nullptr || pstStart == nullptr) {
        os_free(piArg);
        os_free(pstStart);
        return -1;
    }
    *piArg = iValue;
    // pfPtr needs no assignment, since os_malloc zero-fills the record and leaves it null.
    pstStart->pfInt = pfFunc;
    pstStart->pvArg = piArg;
    // A failed start has already freed pstStart, so only the int cell is left to release; freeing
    // the record here too would be a double free.
    if (os_task_start_thread(pstStart, pTask, ulStackSize) != 0) {
        os_free(piArg);
        return -1;
    }
    return 0;
}

int mbx_own_address(int iMbx, sockaddr_in *pstOwn)
{
    socklen_t iLen = sizeof(*pstOwn);
    std::memset(pstOwn, 0, sizeof(*pstOwn));
    if (os_sock_name(iMbx, reinterpret_cast<sockaddr *>(pstOwn), &iLen) != 0 || pstOwn->sin_family != AF_INET)
        return -1;
    return 0;
}

}  // namespace

// --- tasks -------------------------------------------------------------------------------

int os_task_create(os_task_int_func pfFunc, int iValue, os_task_t *pTask)
{
    return task_create_int(pfFunc, iValue, pTask, 0);
}

int os_task_create_stack(os_task_int_func pfFunc, int iValue, os_task_t *pTask, size_t ulStackSize)
{
    return task_create_int(pfFunc, iValue, pTask, ulStackSize);
}

// pvArg is handed over as it is, without a copy, so it must stay valid for as long as the thread
// uses it. On failure it still belongs to the caller.
int os_task_create_ptr_stack(os_task_ptr_func pfFunc, void *pvArg, os_task_t *pTask, size_t ulStackSize)
{
    if (pfFunc == nullptr)
        return -1;
    os_task_start *pstStart = static_cast<os_task_start *>(os_malloc(sizeof(os_task_start)));
    if (pstStart == nullptr)
        return -1;
    pstStart->pfPtr = pfFunc;
    pstStart->pvArg = pvArg;
    return os_task_start_thread(pstStart, pTask, ulStackSize);
}

int os_task_create_ptr(os_task_ptr_func pfFunc, void *pvArg, os_task_t *pTask)
{
    return os_task_create_ptr_stack(pfFunc, pvArg, pTask, 0);
}

// --- mailboxes ---------------------------------------------------------------------------

int os_snd_mbx(int iMbx, const void *pvData, int iLen)
{
    sockaddr_in stOwn{};
    if (iLen < 0 || mbx_own_address(iMbx, &stOwn) != 0)
        return -1;
    sockaddr_in stTo{};
    stTo.sin_family = AF_INET;
    // Both ports are in network byte order, so the value is copied without conversion.
    stTo.sin_port = stOwn.sin_port;
    stTo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const ssize_t lSent = os_sock_sendto(iMbx, pvData, static_cast<size_t>(iLen), 0,
                                         reinterpret_cast<const sockaddr *>(&stTo), sizeof(stTo));
    return lSent < 0 ? -1 : static_cast<int>(lSent);
}

// Blocks on a blocking socket until a datagram from the mailbox itself arrives. A dropped datagram
// has already been written to pvBuf, so the buffer means something only when the result is not
// negative; 0 is an empty datagram.
int os_rcv_mbx(int iMbx, void *pvBuf, int iSize)
{
    sockaddr_in stOwn{};
    if (iSize < 0 || mbx_own_address(iMbx, &stOwn) != 0)
        return -1;
    // Only the owner posts to a mailbox, always from the mailbox socket itself; a datagram from
    // anywhere else (another local process aiming at the port) is dropped.
    for (;;) {
        sockaddr_in stFrom{};
        // Set again on each pass because the receive call overwrites it with the sender's address
        // length.
        socklen_t iFromLen = sizeof(stFrom);
        const ssize_t lGot = os_sock_recvfrom(iMbx, pvBuf, static_cast<size_t>(iSize), 0,
                                              reinterpret_cast<sockaddr *>(&stFrom), &iFromLen);
        if (lGot < 0)
            return -1;
        if (iFromLen >= static_cast<socklen_t>(sizeof(stFrom)) && stFrom.sin_family == AF_INET &&
            stFrom.sin_port == stOwn.sin_port && net_is_loopback(reinterpret_cast<const sockaddr *>(&stFrom)))
            return static_cast<int>(lGot);
    }
}

int os_acre_mbx(void)
{
    const int iSock = os_sock_open(AF_INET, SOCK_DGRAM, 0);
    if (iSock < 0)
        return -1;
    sockaddr_in stAddr{};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stAddr.sin_port = 0;   // the system picks a free port
    // Binding fixes the port that mbx_own_address later reads back for sending and filtering.
    if (os_sock_bind(iSock, reinterpret_cast<const sockaddr *>(&stAddr), sizeof(stAddr)) != 0) {
        os_sock_close(iSock);
        return -1;
    }
    return iSock;
}

int os_del_mbx(int iMbx)
{
    return os_sock_close(iMbx);
}
