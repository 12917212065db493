/* jt_session_db.h - the session database: every open codec or analytics library instance as a
 * resource (rid, keyed by its parameter-file name, the pname) with its users as sessions
 * (sid), the resource's parameter information and frame records, and the shared-frame
 * protocol that lets many sessions read one encoder in lock-step.
 *
 * Threads: the RTSP thread opens, starts and closes; one sender thread per stream gets and
 * releases. Lock order: the family's open mutex, then a resource's release mutex, then its
 * encoder mutex (only inside a completing release or close), then the database mutex. The
 * database mutex is held only inside each call and never while calling out.
 *
 * Results: as listed per call; "unknown" means no entry or sid matches (nothing changes).
 */
#ifndef JT_SESSION_DB_H
#define JT_SESSION_DB_H

#include <pthread.h>
#include <stdint.h>

#include "tq7_codec.h"
#include "tq7_vuza.h"

#ifdef __cplusplus
extern "C" {
#endif

#define JT_SESSION_DB_PNAME_MAX 1023        /* characters of a pname */
#define JT_SESSION_DB_SPSPPS_SIZE 256       /* owned SPS and PPS buffers, bytes each */
#define JT_SESSION_DB_EZOOM_SIZE 128        /* room for a family's electronic-zoom state */

/* Fixed rids of the analytics kinds. */
#define JT_SESSION_DB_RID_OD 0xC0000001u
#define JT_SESSION_DB_RID_FD 0xC0000002u
#define JT_SESSION_DB_RID_TA 0xC0000003u

/* Sid statuses. */
#define JT_SESSION_DB_OPENED 0     /* opened, not started: ignored by the frame protocol */
#define JT_SESSION_DB_STARTED 1    /* waiting for the next frame */
#define JT_SESSION_DB_TAKEN 2      /* current frame taken */
#define JT_SESSION_DB_RELEASED 3   /* current frame released */

/* Parameter information: 11 words, word 0 the codec number, the rest per family. The words
 * that hold pointers on the camera (codec 1 words 5 and 7, codec 4 word 3) stay 0 here; the
 * pointers are the members after the words. */
#define JT_SESSION_DB_WORD_CODEC 0
#define JT_SESSION_DB_WORD_SPS 5        /* codec 1: pucSps */
#define JT_SESSION_DB_WORD_SPS_LEN 6
#define JT_SESSION_DB_WORD_PPS 7        /* codec 1: pucPps */
#define JT_SESSION_DB_WORD_PPS_LEN 8
#define JT_SESSION_DB_WORD_CONFIG 3     /* codec 4: pucConfig */
#define JT_SESSION_DB_WORD_CONFIG_LEN 4
typedef struct session_db_para_info {
    uint32_t aulWord[11];
    uint8_t *pucSps;       /* codec 1: SPS (the entry's own 256-byte buffer once stored) */
    uint8_t *pucPps;       /* codec 1: PPS (likewise) */
    uint8_t *pucConfig;    /* codec 4: AudioSpecificConfig (the entry's own copy once stored) */
} session_db_para_info;

/* MJPEG parameter record: 11 words. */
typedef struct session_db_para_info_mjpeg {
    uint32_t aulWord[11];
} session_db_para_info_mjpeg;

/* MJPEG frame record: the scan data after the SOS segment. */
typedef struct session_db_mjpeg_frame {
    uint8_t *pucData;
    uint32_t ulLength;
    uint32_t ulTimestamp;
} session_db_mjpeg_frame;

/* Frame record (the camera's 80-byte record): the last record fetched from the library, in
 * the layout of the family that fetched it. Every member starts with the data pointer, the
 * length and the timestamp, except stTa. */
typedef union session_db_es_info {
    TQ7_CL_VENC_STREAM stVenc;
    TQ7_CL_AENC_FRAME stAenc;
    TQ7_VAL_FD_RESULT stFd;
    TQ7_VAL_OD_RESULT stOd;
    TQ7_VAL_TA_RESULT stTa;
    session_db_mjpeg_frame stMjpeg;
} session_db_es_info;

/* A family's part of the shared-frame protocol. */
typedef struct session_db_frame_ops {
    /* Fetches the next frame from the library into *pstFrame and runs the family's per-frame
     * step. Called under the resource's encoder mutex, no database lock held (it may call
     * the database). Negative: the get fails with -1 and nothing is stored. */
    int (*pfFetch)(void *pvUser, uint32_t ulRid, session_db_es_info *pstFrame);
    /* Hands a completed frame back to the library, from a completing release. Null: the
     * family's release hands nothing back. Called under the release and encoder mutexes.
     * Negative: the release still completes and wakes the waiters, and returns -1. */
    int (*pfRelHandBack)(void *pvUser, uint32_t ulRid, const session_db_es_info *pstFrame);
    /* The same from a completing close (the video families hand back only here). */
    int (*pfCloseHandBack)(void *pvUser, uint32_t ulRid, const session_db_es_info *pstFrame);
    void *pvUser;
} session_db_frame_ops;

/* --- lifecycle ------------------------------------------------------------------------- */
/* Clears the list and sets the sid counter to 0 (frees what an earlier init left). 0. */
int jt_session_db_init(void);
/* Frees every entry and sid node. 0. */
int jt_session_db_exit(void);

/* --- resources ------------------------------------------------------------------------- */
/* Appends a resource: 0; -1 pname already present (whatever the rid) or longer than
 * JT_SESSION_DB_PNAME_MAX or null; -2 rid already present; -3 no memory. */
int jt_session_db_add_rid(uint32_t ulRid, const char *pcPname);
/* Removes the resource, its sids and owned copies. Waits for calls still running on it (a
 * get or a release woken by the last close) to leave first. 0, also for an unknown rid. */
int jt_session_db_del_rid(uint32_t ulRid);
int jt_session_db_search_rid_from_pname(uint32_t *pulRid, const char *pcPname);   /* 0, -1 */
/* pcPname gets up to JT_SESSION_DB_PNAME_MAX characters and the terminator. 0, -1. */
int jt_session_db_search_pname_from_rid(char *pcPname, uint32_t ulRid);
int jt_session_db_search_rid_from_sid(uint32_t *pulRid, uint32_t ulSid);          /* 1, -1 */
/* The rid of the sid's resource and its codec number (parameter word 0), in one lookup: the
 * families ask this on every get. 1, -1 (unknown sid or null pulRid, *pulRid untouched). */
int jt_session_db_search_codec_from_sid(uint32_t *pulRid, uint32_t *pulCodec, uint32_t ulSid);

/* --- sessions -------------------------------------------------------------------------- */
/* The next sid (0, 1, 2, ...; never negative). */
int jt_session_db_getsid(void);
/* Appends {sid, status 0}: 0; -1 sid already in any list, unknown rid, or no memory. */
int jt_session_db_add_sid(uint32_t ulSid, uint32_t ulRid);
/* Removes the sid: 1 it was its resource's last, 0 others remain, -1 unknown. */
int jt_session_db_del_sid(uint32_t ulSid);
int jt_session_db_set_status_from_sid(uint32_t ulSid, int iStatus);                /* 0, -1 */
/* 1 when some sid of the resource has a status neither 0 nor iStatus; 0 otherwise; -1. */
int jt_session_db_chk_status_from_rid(uint32_t ulRid, int iStatus);
/* Every sid with status 3 gets status 1: 0, -1. */
int jt_session_db_reset_status_from_rid(uint32_t ulRid);
int jt_session_db_set_start_flag_from_rid(uint32_t ulRid, int iFlag);              /* 0, -1 */
int jt_session_db_get_start_flag_from_rid(uint32_t ulRid);                         /* flag, -1 */

/* --- records (copied in and out under the database mutex) ----------------------------- */
/* Stores the parameter information. Codec 1: copies the SPS and PPS (words 6 and 8 bytes at
 * pucSps, pucPps) into two owned 256-byte buffers; codec 4: copies the config (word 4 bytes
 * at pucConfig). 0; -1 unknown rid, SPS or PPS longer than 256 bytes, a length without its
 * pointer, or no memory (nothing left allocated, the old record kept). */
int jt_session_db_set_para_info_from_rid(uint32_t ulRid, const session_db_para_info *pstInfo);
/* Copies the parameter information out. pucSps and pucPps come back null (the stored copies
 * change with the stream: read them with jt_session_db_get_spspps_info_from_rid); pucConfig
 * points to the entry's copy, which does not change until jt_session_db_del_rid. 0, -1. */
int jt_session_db_get_para_info_from_rid(uint32_t ulRid, session_db_para_info *pstInfo);
/* Stores one word (1..10) of the parameter information, e.g. the newest timestamp. The
 * pointer words of codec 1 and 4 are refused. 0, -1. */
int jt_session_db_set_para_word_from_rid(uint32_t ulRid, int iWord, uint32_t ulValue);
int jt_session_db_set_es_info_from_rid(uint32_t ulRid, const session_db_es_info *pstFrame);   /* 0, -1 */
int jt_session_db_get_es_info_from_rid(uint32_t ulRid, session_db_es_info *pstFrame);         /* 0, -1 */
int jt_session_db_set_es_info_mjpeg_from_rid(uint32_t ulRid, const session_db_es_info *pstFrame);
int jt_session_db_get_es_info_mjpeg_from_rid(uint32_t ulRid, session_db_es_info *pstFrame);
int jt_session_db_set_para_info_mjpeg_from_rid(uint32_t ulRid, const session_db_para_info_mjpeg *pstInfo);
int jt_session_db_get_para_info_mjpeg_from_rid(uint32_t ulRid, session_db_para_info_mjpeg *pstInfo);
/* Electronic-zoom state: up to JT_SESSION_DB_EZOOM_SIZE bytes of the family's record (a copy
 * onto itself is skipped). The get copies ulSize bytes out. 0, -1 (unknown, size too big). */
int jt_session_db_set_para_ezoom_from_rid(uint32_t ulRid, const void *pvState, uint32_t ulSize);
int jt_session_db_get_para_ezoom_from_rid(uint32_t ulRid, void *pvState, uint32_t ulSize);
/* Replaces the stored SPS and PPS: 1; -2 entry has no buffers (not H.264), or a set longer
 * than 256 bytes or a length without its pointer; -1 unknown. */
int jt_session_db_set_spspps_info_from_rid(const uint8_t *pucSps, uint32_t ulSpsLen, const uint8_t *pucPps,
                                           uint32_t ulPpsLen, uint32_t ulRid);
/* Copies the stored SPS and PPS out (buffers of at least 256 bytes each): 1; -2 null output
 * buffer or entry without buffers; -1 unknown. */
int jt_session_db_get_spspps_info_from_rid(uint8_t *pucSps, uint32_t *pulSpsLen, uint8_t *pucPps,
                                           uint32_t *pulPpsLen, uint32_t ulRid);

/* --- the entry's synchronisation objects (valid until jt_session_db_del_rid) ----------- */
pthread_mutex_t *jt_session_db_get_enc_mutex_from_rid(uint32_t ulRid);
pthread_mutex_t *jt_session_db_get_rel_mutex_from_rid(uint32_t ulRid);
pthread_cond_t *jt_session_db_get_rel_cond_from_rid(uint32_t ulRid);

/* --- shared-frame protocol ------------------------------------------------------------- */
/* Get: under the encoder mutex, fetches a new frame (pfFetch) once the current one is
 * complete, else takes the stored one; copies it to *pstFrame. A started sid's status becomes
 * 2. A frame that a started sid has taken stays current until every started sid has released
 * it, even when the sids holding it close first, so no started sid misses a frame. An
 * unstarted sid (status 0) stays out of the lock-step: it reads the current frame while one
 * is in progress, else fetches a new one on every get.
 * 0; -1 unknown sid or failed fetch. */
int jt_session_db_get_frame(uint32_t ulSid, const session_db_frame_ops *pstOps, session_db_es_info *pstFrame);
/* Release: marks the sid's frame released; if another started sid still holds the frame,
 * waits until the frame completes, else completes it (statuses 3 back to 1, pfRelHandBack,
 * wake the waiters). An unstarted sid's release does nothing. 0; -1 unknown sid or a failed
 * hand-back. */
int jt_session_db_rel_frame(uint32_t ulSid, const session_db_frame_ops *pstOps);
/* Release without the wait: marks the sid's frame released and completes it when no other
 * started sid holds it, then returns at once. For a thread that releases other sids' frames
 * on their behalf and makes their next gets itself only after its own (waiting) release, so
 * that none of them can take the frame it has just released again. 0; -1 as above. */
int jt_session_db_rel_frame_nowait(uint32_t ulSid, const session_db_frame_ops *pstOps);
/* The gets of a group in one pass, for a thread that has just got ulLeadSid's frame and gets
 * the same frame for other sids of that resource too: each of pulSids that belongs to
 * ulLeadSid's resource takes the frame in progress as its own get would. piTaken[i] is 1 when
 * sid i took it, 0 when it did not (unknown sid, another resource, no frame in progress): its
 * own get is then to be made. 0; -1 unknown lead sid or null arguments (nothing taken). */
int jt_session_db_take_frame_group(uint32_t ulLeadSid, const uint32_t *pulSids, int iCount, int *piTaken);
/* jt_session_db_rel_frame_nowait for each of pulSids, in one pass while another started sid
 * (the caller's own) still holds the frame; a release that would complete the frame takes the
 * single path. 0; -1 when any of them failed (the others are released all the same). */
int jt_session_db_rel_frame_group_nowait(const uint32_t *pulSids, int iCount, const session_db_frame_ops *pstOps);
/* Close of one sid (call under the family's open mutex, after checking the codec):
 * 1 it was the last sid (the caller closes the library instance and calls
 * jt_session_db_del_rid); 0 others remain - if every remaining started sid has released, the
 * frame is completed for them (pfCloseHandBack, only for a frame not handed back yet);
 * -1 unknown sid. Waiters of the resource are woken either way. */
int jt_session_db_close_sid(uint32_t ulSid, const session_db_frame_ops *pstOps);

#ifdef __cplusplus
}
#endif

#endif /* JT_SESSION_DB_H */
