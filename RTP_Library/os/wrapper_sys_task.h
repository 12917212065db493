// The OS layer's own split between its portable part (wrapper_sys_common.cpp: the task and
// mailbox calls) and each platform's file (the thread start itself). Not for callers of the
// OS layer.
#pragma once

#include <cstddef>

#include "wrapper_sys.h"

// What a new thread needs: the caller's function and its argument. Allocated by the creator,
// freed by the thread before it calls the function (or by the creator when creation fails).
struct os_task_start {
    os_task_int_func pfInt;
    os_task_ptr_func pfPtr;
    void *pvArg;
};

// Starts a thread over the record; ulStackSize 0 means the platform's default. 0, -1; on
// failure the record is freed (its argument is the caller's to free).
int os_task_start_thread(os_task_start *pstStart, os_task_t *pTask, size_t ulStackSize);
