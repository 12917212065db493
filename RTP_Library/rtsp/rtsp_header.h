// Header lists of RTSP and HTTP messages: the received headers of a message (names as
// received) and the extra headers a client adds to its requests or a server to its replies.
// A list belongs to the work area of one connection and is touched only by the thread that
// serves it; no lock.
#pragma once

#include <cstddef>

#include "queue.h"

struct rtsp_header_node {
    queue_node stLink;
    char *pcName;    // own copy, never empty
    char *pcValue;   // own copy, or NULL for a header without value
};

struct rtsp_header_list {
    queue stQueue;   // of rtsp_header_node
};

// Empties the list without freeing (for a zero-filled or freshly declared list).
void rtsp_header_init(rtsp_header_list *pstList);
// Appends copies of the name (taken up to CR, LF or its end; must not be empty) and the value
// (up to CR or LF; empty is stored as none). 0; -1 on NULL arguments, an empty name or no memory.
int rtsp_header_set(rtsp_header_list *pstList, const char *pcName, const char *pcValue);
// Removes and frees the first node whose name equals pcName (case-insensitive). 0; -1 when absent.
int rtsp_header_delete(rtsp_header_list *pstList, const char *pcName);
// The first node for NULL, else the node after pstNode; NULL at the end.
rtsp_header_node *rtsp_header_get_next(rtsp_header_list *pstList, rtsp_header_node *pstNode);
// Writes every node as "name: value\r\n" ("name:\r\n" without value) with a NUL after the last.
// Returns the total length (0 for an empty list); -1 on NULL arguments or when a line would
// reach iSize.
int rtsp_header_make_lines(rtsp_header_list *pstList, char *pcBuf, int iSize);
// Frees every node and empties the list. NULL ignored.
void rtsp_header_destroy(rtsp_header_list *pstList);
