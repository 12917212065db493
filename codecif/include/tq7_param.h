/* tq7_param.h - libtq7param: the tq7_param_file key=value reader and writer, the path rule for
 * codec parameter files, the per-file marker lock and the process-wide set lock.
 *
 * Linked into server, client and the tools. It keeps no state of its own apart from the test
 * settings at the end; every call may come from any thread. Exclusion between processes
 * rests on the two locks: a parameter file's marker lock first, the set lock inside it.
 *
 * Messages go to standard output: "#libtq7param:[read]=file not found" for a missing file,
 * "ERR:#libtq7param:[read]=invalid parameter" for a matching key with an empty value.
 *
 * Results of the readers: 1 key found and converted, 0 key absent (target untouched),
 * -1 error (null argument, bad file name, file missing, empty or out-of-range value).
 */
#ifndef TQ7_PARAM_H
#define TQ7_PARAM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define JT_PARA_PATH_MAX 1024          /* path buffers, terminator included */
#define JT_PARA_VALUE_MAX 1024         /* value buffers of jt_para_read_char_ascii */
#define JT_PARA_NAME_MAX 127           /* longest plain parameter-file name */
#define JT_PARA_BIN_MAX 512            /* most bytes jt_para_read_char_bin converts */
#define JT_PARA_CODEC_DIR "../../conf/codec/"
#define JT_PARA_VUZA_DATA_DIR "../../conf/data/vuza/"
#define JT_PARA_SET_LOCK_PATH "/tmp/tq7_avset_flock"

/* Checks a plain parameter-file name (one that does not start with "/", "./" or "../"):
 * letters, digits, '.', '_', '-', no leading '.', 1..127 characters. 0 valid, -1 not.
 * Callers that take a file name from outside (request URLs) call this before anything else
 * and refuse names that fail it; jt_para_get_path applies it to every plain name. */
int jt_para_check_name(const char *pcName);

/* Resolves a file name into pcPath (JT_PARA_PATH_MAX bytes): a name starting with "/", "./"
 * or "../" as it stands; any other name (which must pass jt_para_check_name) as
 * <program dir>/<pcSubdir><name>, the program directory from /proc/self/exe.
 * 0; -1 on a null argument, a bad name, an unreadable /proc/self/exe or a path that would not
 * fit (never cut). */
int jt_para_get_path(const char *pcName, char *pcPath, const char *pcSubdir);

/* Marker lock <name>.lock in the codec directory. Waits (10 ms polls) while the lock file
 * exists and is at most 10 seconds old; takes it at once when absent, older, or dated in the
 * future. The take is atomic: exclusive creation, and a take-over of a stale file that only
 * one waiter can win. 0, -1 when the lock cannot be made. */
int jt_para_lock(const char *pcName);
/* Deletes the marker lock: 0, -1 when the delete fails (also when it was absent). */
int jt_para_unlock(const char *pcName);

/* Reads the value of pcKey (grammar: first occurrence wins, blanks removed unless the value is
 * in double quotes, a value ends at the next '='). pcValue takes up to 1,023 characters. */
int jt_para_read_char_ascii(char *pcValue, const char *pcKey, const char *pcName);
/* Reads pcKey as hex byte pairs. On entry *pulLength is the capacity of pucBytes; the buffer
 * is zeroed to it and *pulLength set to 0; -1 when the capacity is below half the digit
 * count; otherwise *pulLength returns the bytes converted (an odd last digit is ignored,
 * a non-hex pair gives 0). */
int jt_para_read_char_bin(uint8_t *pucBytes, const char *pcKey, const char *pcName, uint32_t *pulLength);

/* Typed readers: C conversion with base 0 (decimal, 0x hex, leading-0 octal; trailing text
 * ignored), range-checked to the target's width (outside: -1, target untouched). */
int jt_para_read_uchar(uint8_t *pucValue, const char *pcKey, const char *pcName);
int jt_para_read_ushort(uint16_t *pusValue, const char *pcKey, const char *pcName);
int jt_para_read_ulong(uint32_t *pulValue, const char *pcKey, const char *pcName);
int jt_para_read_uint(uint32_t *puiValue, const char *pcKey, const char *pcName);
int jt_para_read_char(int8_t *pcValue, const char *pcKey, const char *pcName);
int jt_para_read_short(int16_t *psValue, const char *pcKey, const char *pcName);
int jt_para_read_long(int32_t *plValue, const char *pcKey, const char *pcName);
int jt_para_read_int(int32_t *piValue, const char *pcKey, const char *pcName);

/* Writers: append one line to the resolved file ("%s=%s", "%s=0x%lx", "%s=%ld", or a comment
 * line with "# " put in front unless the text begins with '#'). 0, -1 (null argument, bad
 * name, not writable). */
int jt_para_write_char(const char *pcValue, const char *pcKey, const char *pcName);
int jt_para_write_hex(unsigned long ulNumber, const char *pcKey, const char *pcName);
int jt_para_write_dec(long lNumber, const char *pcKey, const char *pcName);
int jt_para_write_rem(const char *pcText, const char *pcName);
/* Removes the resolved file: 0 (also when it did not exist), -1. */
int jt_para_delete(const char *pcName);
/* Renames between two resolved names: 0, -1. */
int jt_para_rename(const char *pcOldName, const char *pcNewName);

/* Set lock on JT_PARA_SET_LOCK_PATH (exclusive flock). jt_para_set_lock opens the lock file
 * (no symlink followed, no truncation, mode 0600) and blocks on the flock; it returns the
 * descriptor (>= 0) to give back to jt_para_set_unlock, or -1 when the open failed and -2
 * when the flock failed (the caller prints its busy / flock-error line). */
int jt_para_set_lock(void);
void jt_para_set_unlock(int iFd);
/* The set lock's path (JT_PARA_SET_LOCK_PATH unless a test moved it). */
const char *jt_para_set_lock_path(void);

/* --- Settings for tests and tools (process-wide; call before any other thread uses the
 * library). Each takes null to restore the default. --------------------------------- */
/* Uses pcDir (ending in '/') as the program directory in place of the one read from
 * /proc/self/exe, so tests work in a temporary tree and never touch a camera's files. */
void jt_para_set_program_dir(const char *pcDir);
/* Moves the set lock file (default JT_PARA_SET_LOCK_PATH). */
void jt_para_set_set_lock_path(const char *pcPath);
/* Called once per 10 ms poll while jt_para_lock waits, so a test can see that it waits. */
void jt_para_set_lock_poll_hook(void (*pfHook)(void));

#ifdef __cplusplus
}
#endif

#endif /* TQ7_PARAM_H */
