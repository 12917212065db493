// Intrusive singly linked FIFO. Never allocates; the owner of the queue guards it.
#include "queue.h"

#include <cstddef>

// Links caller-owned records in arrival order, adding at the tail and taking from the head, and
// keeps the count in step. An empty queue is recognised by first alone, so last may be out of date
// then and is set again by the next attach or insert. A queue must be initialised before any other
// call, and a node can be in only one queue at a time, as it has a single link.
void queue_init(queue *pstQueue)
{
    pstQueue->first = nullptr;
    pstQueue->last = nullptr;
    pstQueue->count = 0;
}

void queue_attach(void *pvNode, queue *pstQueue)
{
    queue_node *pstNode = static_cast<queue_node *>(pvNode);
    pstNode->next = nullptr;
    if (pstQueue->first == nullptr)
        pstQueue->first = pstNode;
    else
        pstQueue->last->next = pstNode;
    pstQueue->last = pstNode;
    pstQueue->count++;
}

void *queue_detach(queue *pstQueue)
{
    queue_node *pstNode = pstQueue->first;
    if (pstNode == nullptr)
        return nullptr;
    pstQueue->first = pstNode->next;   // last goes stale when the queue empties
    pstQueue->count--;
    return pstNode;
}

void *queue_insert(void *pvAfter, void *pvNode, queue *pstQueue)
{
    queue_node *pstAfter = static_cast<queue_node *>(pvAfter);
    queue_node *pstNode = static_cast<queue_node *>(pvNode);
    // In an empty queue pvAfter is ignored; otherwise a non-null one must already be in this
    // queue, which is not checked.
    if (pstQueue->first == nullptr) {
        pstNode->next = nullptr;
        pstQueue->first = pstNode;
        pstQueue->last = pstNode;
    } else if (pstAfter == nullptr) {
        pstNode->next = pstQueue->first;
        pstQueue->first = pstNode;
    } else {
        pstNode->next = pstAfter->next;
        pstAfter->next = pstNode;
        if (pstAfter == pstQueue->last)
            pstQueue->last = pstNode;
    }
    pstQueue->count++;
    return pstNode;
}

void *queue_delete(void *pvNode, queue *pstQueue)
{
    queue_node *pstNode = static_cast<queue_node *>(pvNode);
    queue_node *pstPrev = nullptr;
    for (queue_node *pst = pstQueue->first; pst != nullptr; pstPrev = pst, pst = pst->next) {
        if (pst != pstNode)
            continue;
        if (pstPrev == nullptr)
            pstQueue->first = pst->next;
        else
            pstPrev->next = pst->next;
        // Removing the tail moves last back to the previous node, or to null if it was the only
        // one.
        if (pstQueue->last == pst)
            pstQueue->last = pstPrev;
        pstQueue->count--;
        return pstNode;
    }
    return nullptr;
}

int queue_size(const queue *pstQueue)
{
    return pstQueue->count;
}
