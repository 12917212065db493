// Intrusive singly linked FIFO. A node is any record whose first member is the link; the
// queue never allocates. Not thread-safe: the owner of the queue guards it.
#pragma once

struct queue_node {
    queue_node *next;
};

struct queue {
    queue_node *first;   // NULL when empty
    queue_node *last;    // trusted only while first is not NULL
    int count;
};

void queue_init(queue *pstQueue);
void queue_attach(void *pvNode, queue *pstQueue);                   // append at the tail
void *queue_detach(queue *pstQueue);                                // head or NULL
void *queue_insert(void *pvAfter, void *pvNode, queue *pstQueue);   // after NULL: at the head
void *queue_delete(void *pvNode, queue *pstQueue);                  // NULL when not in the queue
int queue_size(const queue *pstQueue);
