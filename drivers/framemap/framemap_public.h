/* Public interface of the memory-map driver (built as framemap and as tracemap): the records and
 * commands of its ioctl. Plain C, shared by the module and user programs. */
#ifndef FRAMEMAP_PUBLIC_H
#define FRAMEMAP_PUBLIC_H

#ifdef __KERNEL__
#include <linux/build_bug.h>
#include <linux/stddef.h>
#include <linux/types.h>
typedef __u32 arm9_map_u32;
#else
#include <assert.h>
#include <stddef.h>
#include <stdint.h>
typedef uint32_t arm9_map_u32;
#endif

/* The region as loaded (reply of the info command). */
typedef struct {
    arm9_map_u32 map_def_phyadr;
    arm9_map_u32 map_def_size;
    arm9_map_u32 map_def_cache_on;   /* 1 user mappings cached, 0 not */
} arm9_map_def_info;

/* Argument of the cache commands: a byte range of the region; one running past the region's
 * end is cut at the end. */
typedef struct {
    arm9_map_u32 offset;
    arm9_map_u32 size;
} arm9_map_cache_op;

/* The same bytes on every processor, as the commands' size fields say (12 and 8). */
static_assert(sizeof(arm9_map_def_info) == 12 && offsetof(arm9_map_def_info, map_def_size) == 4 &&
                  offsetof(arm9_map_def_info, map_def_cache_on) == 8,
              "arm9_map_def_info: three words");
static_assert(sizeof(arm9_map_cache_op) == 8 && offsetof(arm9_map_cache_op, size) == 4, "arm9_map_cache_op: two words");

/* Type 'p'. The values are the ones deployed programs already use; kept as literals. */
#define ARM9_MAP_IOCTL_INFO 0x800C7000u         /* arm9_map_def_info out */
#define ARM9_MAP_IOCTL_INVALIDATE 0x40087001u   /* arm9_map_cache_op in: device to memory */
#define ARM9_MAP_IOCTL_CLEAN 0x40087002u        /* arm9_map_cache_op in: memory to device */
#define ARM9_MAP_IOCTL_FLUSH 0x40087003u        /* arm9_map_cache_op in: both */

#endif
