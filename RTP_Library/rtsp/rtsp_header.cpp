// Header lists of RTSP and HTTP messages (see rtsp_header.h). Owned by one connection's thread.
#include "rtsp_header.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "wrapper_sys.h"

// Nodes still linked are dropped without being freed, so a list in use has to go through
// rtsp_header_destroy instead.
void rtsp_header_init(rtsp_header_list *pstList)
{
    if (pstList != nullptr) {
        queue_init(&pstList->stQueue);
    }
}

// Copy of the text up to CR, LF or its end; NULL on no memory.
static char *copy_to_eol(const char *pcText, size_t *pulLen)
{
    // For "abc\r\nX" this gives 3, so 4 bytes are allocated and the copy is "abc"; text without CR
    // or LF is taken whole.
    size_t ulLen = std::strcspn(pcText, "\r\n");
    char *pcCopy = static_cast<char *>(os_malloc(ulLen + 1));
    if (pcCopy != nullptr) {
        std::memcpy(pcCopy, pcText, ulLen);
        pcCopy[ulLen] = '\0';
    }
    *pulLen = ulLen;
    return pcCopy;
}

int rtsp_header_set(rtsp_header_list *pstList, const char *pcName, const char *pcValue)
{
    if (pstList == nullptr || pcName == nullptr) {
        return -1;
    }
    // Tests the length after cutting, so a name that starts with CR or LF is refused just like an
    // empty one.
    if (std::strcspn(pcName, "\r\n") == 0) {
        return -1;
    }
    auto *pstNode = static_cast<rtsp_header_node *>(os_malloc(sizeof(rtsp_header_node)));
    if (pstNode == nullptr) {
        return -1;
    }
    size_t ulLen = 0;
    pstNode->pcName = copy_to_eol(pcName, &ulLen);
    if (pstNode->pcName == nullptr) {
        os_free(pstNode);
        return -1;
    }
    // A value is cut at CR or LF as well, so no value can smuggle a header line of its own.
    if (pcValue != nullptr && std::strcspn(pcValue, "\r\n") > 0) {
        pstNode->pcValue = copy_to_eol(pcValue, &ulLen);
        if (pstNode->pcValue == nullptr) {
            os_free(pstNode->pcName);
            os_free(pstNode);
            return -1;
        }
    }
    // Linked only once the copies have succeeded, so a failed call leaves the list as it was. No
    // search for an equal name is made: setting a name twice gives two nodes, and
    // rtsp_header_delete removes one per call.
    queue_attach(pstNode, &pstList->stQueue);
    return 0;
}

int rtsp_header_delete(rtsp_header_list *pstList, const char *pcName)
{
    if (pstList == nullptr || pcName == nullptr) {
        return -1;
    }
    for (rtsp_header_node *pstNode = rtsp_header_get_next(pstList, nullptr); pstNode != nullptr;
         pstNode = rtsp_header_get_next(pstList, pstNode)) {
        if (strcasecmp(pstNode->pcName, pcName) == 0) {
            queue_delete(pstNode, &pstList->stQueue);
            os_free(pstNode->pcName);
            os_free(pstNode->pcValue);
            os_free(pstNode);
            // Must leave the loop here, since its step would read the link of the node just freed.
            return 0;
        }
    }
    return -1;
}

rtsp_header_node *rtsp_header_get_next(rtsp_header_list *pstList, rtsp_header_node *pstNode)
{
    if (pstList == nullptr) {
        return nullptr;
    }
    if (pstNode == nullptr) {
        // The cast from queue link to header node relies on stLink being the first member of
        // rtsp_header_node.
        return pstList->stQueue.count > 0 ? reinterpret_cast<rtsp_header_node *>(pstList->stQueue.first) : nullptr;
    }
    return reinterpret_cast<rtsp_header_node *>(pstNode->stLink.next);
}

int rtsp_header_make_lines(rtsp_header_list *pstList, char *pcBuf, int iSize)
{
    if (pstList == nullptr || pcBuf == nullptr || iSize <= 0) {
        return -1;
    }
    int iTotal = 0;
    pcBuf[0] = '\0';
    for (rtsp_header_node *pstNode = rtsp_header_get_next(pstList, nullptr); pstNode != nullptr;
         pstNode = rtsp_header_get_next(pstList, pstNode)) {
        int iRoom = iSize - iTotal;
        int iLen = pstNode->pcValue != nullptr
                       ? snprintf(pcBuf + iTotal, static_cast<size_t>(iRoom), "%s: %s\r\n", pstNode->pcName,
                                  pstNode->pcValue)
                       : snprintf(pcBuf + iTotal, static_cast<size_t>(iRoom), "%s:\r\n", pstNode->pcName);
        // snprintf returns the length the full line needs, so a result equal to the room already
        // means a cut line. With iSize 10 and two nodes "A: b", the first takes 6 and leaves room
        // for 4; the second needs 6, so the text is ended at offset 6 and the call fails with the
        // first line intact.
        if (iLen < 0 || iLen >= iRoom) {
            pcBuf[iTotal] = '\0';
            return -1;
        }
        // Since iLen is below iRoom, at least one byte remains for the next pass and its NUL.
        iTotal += iLen;
    }
    return iTotal;
}

void rtsp_header_destroy(rtsp_header_list *pstList)
{
    if (pstList == nullptr) {
        return;
    }
    // Each node is unlinked before its memory is released, so the walk never follows a freed link.
    while (auto *pstNode = static_cast<rtsp_header_node *>(queue_detach(&pstList->stQueue))) {
        os_free(pstNode->pcName);
        os_free(pstNode->pcValue);
        os_free(pstNode);
    }
    queue_init(&pstList->stQueue);
}
