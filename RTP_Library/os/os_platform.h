// Platform types of the OS layer for the camera (POSIX) build.
#pragma once
#include <pthread.h>

typedef pthread_t os_task_t;
typedef pthread_mutex_t os_lock_t;
