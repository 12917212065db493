// Payload-format framework: the descriptor and the eleven-slot operation table that every
// payload format fills, the registry of all formats, and the receive checks and hand-out steps
// that the formats share.
//
// A session copies the descriptor's function table at open and makes its own property through
// slot 9, so a descriptor changed later (the common set-up writes payload type and clock rate
// just before an open) never affects an open session. Function tables are const; descriptors
// are writable globals for that reason, and two opens for one descriptor must not interleave.
//
// Threads and locks: send slots (0, 1) and set_codec_header (7) run on the session's sender
// thread. check/get/delete (2 to 5) run on the caller's reader thread with the session's receive
// lock held (rtp_session_lock); get_codec_header (6) and free_codec_header (8) run under the same
// lock on the session thread or the reader. Property slots (9, 10) run at open and close.
#pragma once
#include <cstdint>

#include <cstddef>

struct rtp_session;
struct rtp_source;
struct rtp_frame;
struct rtp_ext;
struct queue;

// --- the eleven operations, in table order ------------------------------------------------
// 0 send: frame data bytes sent (payload headers excluded) or a negative code.
typedef int (*rtp_send_func)(rtp_session *pstSession, const void *pvData, int iLen, int iMarker,
                             uint32_t ulTimestamp, void *pvArg);
// 1 send_rtpext: as send; the extension goes on the frame's first packet.
typedef int (*rtp_send_rtpext_func)(rtp_session *pstSession, const void *pvData, int iLen, int iMarker,
                                    uint32_t ulTimestamp, void *pvArg, const rtp_ext *pstExt);
// 2 check_frame: 0 when the oldest frame of the source is complete and in order.
typedef int (*rtp_check_frame_func)(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTimestamp);
// 3 get_frame: bytes written into the buffer, or a negative code; the frame leaves the buffer.
typedef int (*rtp_get_frame_func)(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize,
                                  int *piMarker, uint32_t *pulTimestamp, void *pvArg);
// 4 get_frame_rtpext: as get_frame; the frame's extension words go into pstExt (room: usLength words).
typedef int (*rtp_get_frame_rtpext_func)(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize,
                                         int *piMarker, uint32_t *pulTimestamp, void *pvArg, rtp_ext *pstExt);
// 5 delete_frame: bytes dropped, -101 unknown SSRC, -102 no frame.
typedef int (*rtp_delete_frame_func)(rtp_session *pstSession, uint32_t ulSsrc);
// 6 get_codec_header: payload-header bytes at the start of the payload (0 = none) with the parsed
//   header in *ppvHeader, or a negative code (the packet is dropped, nothing kept).
typedef int (*rtp_get_codec_header_func)(void *pvProperty, const uint8_t *pucPayload, int iLen, void **ppvHeader);
// 7 set_codec_header: payload-header bytes written at pucOut (room iRoom), negative aborts the packet.
typedef int (*rtp_set_codec_header_func)(void *pvProperty, uint8_t *pucOut, int iRoom, void *pvArg);
// 8 free_codec_header: frees what get_codec_header made; NULL ignored.
typedef void (*rtp_free_codec_header_func)(void *pvProperty, void *pvHeader);
// 9 create_codec_property: 0 with *ppvProperty set (may stay NULL), or a negative code that fails the open.
typedef int (*rtp_create_codec_property_func)(const void *pvDefault, void **ppvProperty);
// 10 destroy_codec_property: frees the session's property; NULL ignored.
typedef void (*rtp_destroy_codec_property_func)(void *pvProperty);

// The operation table. Fill it with designated initializers; unused slots stay nullptr. The
// dispatchers answer -103 for an empty slot 0 to 5; an empty slot 6 to 10 means nothing to do.
struct _func_tbl {
    rtp_send_func send;
    rtp_send_rtpext_func send_rtpext;
    rtp_check_frame_func check_frame;
    rtp_get_frame_func get_frame;
    rtp_get_frame_rtpext_func get_frame_rtpext;
    rtp_delete_frame_func delete_frame;
    rtp_get_codec_header_func get_codec_header;
    rtp_set_codec_header_func set_codec_header;
    rtp_free_codec_header_func free_codec_header;
    rtp_create_codec_property_func create_codec_property;
    rtp_destroy_codec_property_func destroy_codec_property;
};

// The descriptor of one payload format (five words).
struct _codec_tbl {
    const _func_tbl *pstFunc;   // the operations
    int iPayloadType;           // low byte used: written into sent packets, expected on reception
    int iClockRate;             // RTP clock in Hz
    int iMinFrame;              // shortest complete frame for the generic audio check (0 = none)
    const void *pvProperty;     // default property handed to create_codec_property, or NULL
};

// --- descriptors ---------------------------------------------------------------------------
// Generic audio (rtp_codec_audio.cpp), G.711 (rtp_codec_g711.cpp), generic video
// (rtp_codec_video.cpp), AAC (rtp_codec_aac.cpp), the empty table (rtp_codec.cpp).
extern _codec_tbl audio_codec_tbl;
extern _codec_tbl ulaw_codec_tbl;
extern _codec_tbl alaw_codec_tbl;
extern _codec_tbl g729_codec_tbl;
extern _codec_tbl mp2t_codec_tbl;
extern _codec_tbl video_codec_tbl;
extern _codec_tbl aac_codec_tbl;
extern _codec_tbl dummy_codec_tbl;

// The registry: every descriptor of the library with its encoding name, NULL-terminated
// (rtp_codec_registry.cpp). Each payload format adds its line there.
struct rtp_codec_entry {
    const char *pcName;       // encoding name as SDP gives it, e.g. "PCMU", "mpeg4-generic"
    _codec_tbl *pstCodec;
};
extern const rtp_codec_entry rtp_codec_registry[];
// The descriptor whose name equals pcName (case-insensitive), NULL when none.
_codec_tbl *rtp_codec_find(const char *pcName);

// --- shared receive steps (caller holds the receive lock) -----------------------------------
// Finds the source and its oldest frame. 0, -101 unknown SSRC, -102 no frame.
int rtp_codec_oldest(rtp_session *pstSession, uint32_t ulSsrc, rtp_source **ppstSrc, rtp_frame **ppstFrame);
// Shared start of every check_frame: -105 without pulTimestamp, -101, -102; then writes the
// frame's timestamp; -10 when the frame has no packets.
int rtp_codec_check_begin(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTimestamp,
                          rtp_source **ppstSrc, rtp_frame **ppstFrame);
// -6 when the source's resync flag is clear and the frame's first sequence number is not the
// last delivered plus 1 (16-bit wrap); else 0.
int rtp_codec_check_follows(const rtp_source *pstSrc, const rtp_frame *pstFrame);
// -4 when the last packet of the frame has no marker bit; else 0.
int rtp_codec_check_marker(const rtp_frame *pstFrame);
// -7 when two neighbouring packets of the frame are not consecutive; else 0.
int rtp_codec_check_gaps(const rtp_frame *pstFrame);
// Shared start of every get_frame: -105 for a missing buffer or output (or, with bNeedArg, a
// missing format argument), -101, -102, -3 when iSize is below the frame's payload bytes, -10 when
// the frame has no packets.
int rtp_codec_get_begin(rtp_session *pstSession, uint32_t ulSsrc, const void *pvBuf, int iSize,
                        const int *piMarker, const uint32_t *pulTimestamp, const void *pvArg, bool bNeedArg,
                        rtp_source **ppstSrc, rtp_frame **ppstFrame);
// Shared end of every get_frame: -11 when pstExt cannot hold the frame's extension words; writes
// the first packet's timestamp and the marker (of the first packet when bMarkerOfFirst, else of
// the last), records the last delivered sequence number, clears the resync flag and hands the
// frame out (payloads concatenated into pvBuf, extension words into pstExt). Returns the bytes.
int rtp_codec_hand_out(rtp_session *pstSession, rtp_source *pstSrc, rtp_frame *pstFrame, void *pvBuf,
                       int *piMarker, uint32_t *pulTimestamp, rtp_ext *pstExt, bool bMarkerOfFirst);
// The whole get_frame of a format without payload header: rtp_codec_get_begin (no format
// argument needed), then rtp_codec_hand_out.
int rtp_codec_get_plain(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                        uint32_t *pulTimestamp, const void *pvArg, rtp_ext *pstExt, bool bMarkerOfFirst);
// Shared argument check of every send: data present (unless iLen is 0), length not negative, an
// extension with words has a word pointer. 0 or -105.
int rtp_codec_send_args(const void *pvData, int iLen, const rtp_ext *pstExt);

// --- format argument lists (the AAC AU list, the AMR TOC list, the H.264 NAL list) -----------
// Each list is a queue of heap entries, an entry being the queue link followed by one item at
// nItemOffset. One copy of these steps serves every format, so walking by an item pointer
// (the item sits at a fixed offset behind its link) is written once.
// Appends a copy of the nItemSize-byte item in a new zero-filled entry of nEntrySize bytes:
// 0, or -2 when out of memory.
int rtp_codec_list_add(queue *pstQueue, const void *pvItem, size_t nItemSize, size_t nEntrySize, size_t nItemOffset);
// The item of the first entry (pvPrev NULL) or of the entry after pvPrev's; NULL at the end.
void *rtp_codec_list_next(const queue *pstQueue, const void *pvPrev, size_t nItemOffset);
// Empties the list. With bInline the entries belong to the block that holds the list (a parsed
// header), so they are only forgotten; otherwise each entry is freed.
void rtp_codec_list_clear(queue *pstQueue, bool bInline);
