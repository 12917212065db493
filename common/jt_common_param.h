// Configuration file reader (key=value lines into a string hash), command-line option fetch
// and comma-list splitting, shared by server and client.
//
// Threads: the table is built by the main thread before any other thread starts and is only
// read afterwards, so it has no lock. The other functions keep no state.
#pragma once

#include "queue.h"
#include "wrapper_sys.h"

#define JT_CONF_LINE_SIZE 512      // one read of a configuration line, terminator included
#define JT_CONF_BUCKETS_MAX OS_CONF_BUCKETS_MAX   // 128 (Windows: no bound)

// One key=value pair; key and value are the table's own copies.
struct conf_hash_entry {
    queue_node stLink;
    char *pcKey;
    char *pcValue;
};

// The table: buckets of conf_hash_entry queues, entries appended at the tail so that the
// first occurrence of a key in the file is the one found.
struct conf_hash_tbl {
    queue *pstBuckets;
    int iBucketCount;   // 1..JT_CONF_BUCKETS_MAX
    int iEntryCount;
};

// Reads the file at pcPath into a new table of iBuckets buckets (1..128). NULL on a NULL path,
// a bucket count out of range, no memory, an unreadable file or a failed insertion.
conf_hash_tbl *jt_pvCommonCreateHash(const char *pcPath, int iBuckets);
// The stored value of the first entry with that key (the table's text: do not free);
// NULL when absent or an argument is NULL.
const char *jt_pcCommonFindHashStr(const char *pcKey, const conf_hash_tbl *pstTbl);
// The value read as a base-10 integer from its leading digits (no digits: 0; beyond the int
// range: saturated at INT_MIN / INT_MAX); -1 when absent or an argument is NULL.
int jt_iCommonFindHashInt(const char *pcKey, const conf_hash_tbl *pstTbl);
// Strict integer read for key checks: 1 and *piValue set when the value is a whole base-10
// number within the int range (optional sign, nothing else); 0 when the key is absent;
// -1 when it is present but empty, not a number, or out of range (or on NULL arguments).
int jt_iCommonFindHashIntStrict(const char *pcKey, const conf_hash_tbl *pstTbl, int *piValue);
// Calls pfUnknown (when not NULL) once for each key of the table that is none of the iKnown
// texts of ppcKnown (a key given twice is named once), in the table's order. The number of such
// keys; -1 on a NULL table, a negative count or a NULL list with a positive count.
int jt_iCommonHashUnknownKeys(const conf_hash_tbl *pstTbl, const char *const *ppcKnown, int iKnown,
                              void (*pfUnknown)(const char *pcKey, void *pvUser), void *pvUser);
// Frees every entry and the table; NULL ignored.
void jt_vCommonDestroyHash(conf_hash_tbl *pstTbl);
// Appends a copy of (key, value); 1, -1 on NULL arguments or no memory.
int iCommonHashStrInsert(const char *pcKey, const char *pcValue, conf_hash_tbl *pstTbl);
// Cleans one line in place: drops everything from the first '#', CR or LF on and removes
// every blank and tab before it. NULL ignored.
void jt_vCommonCommentDelete(char *pcText);
// Replaces the value of the first entry with that key; an empty value deletes that entry; an
// absent key with a non-empty value is inserted. 0 or the insertion's result; -1 on NULL
// arguments or no memory.
int jt_iCommonUpdateHashStr(const char *pcKey, const char *pcValue, conf_hash_tbl *pstTbl);

// Copies the argument that follows the first argv[1..argc-1] equal to pcOption into pcOut
// (iOutSize > 0). The copied length, or -1 when argc <= 1, an argument is NULL, the option is
// absent or last, or the value does not fit (iOutSize characters or more).
int jt_iCommonGetArg(int iArgc, char *const *ppcArgv, const char *pcOption, char *pcOut, int iOutSize);
// Calls pfUnknown (when not NULL) for each of argv[1..argc-1] that jt_iCommonGetArg takes for
// none of the iKnown options (neither the first occurrence of an option nor the value after
// it), in argv order. The number of such arguments; -1 on NULL arguments or a negative count.
int jt_iCommonUnknownArgs(int iArgc, char *const *ppcArgv, const char *const *ppcKnown, int iKnown,
                          void (*pfUnknown)(const char *pcArg, void *pvUser), void *pvUser);

// Splits the first iLen (1..2048) characters of pcText at cDelim into at most iMaxCount
// (1..512) fields and stores each non-empty field as a base-10 integer (saturated at the int
// range). The number of values stored, -1 on bad arguments or no memory.
int jt_iCommonGetDelimitedInt(const char *pcText, int iLen, char cDelim, int *piValues, int iMaxCount);
