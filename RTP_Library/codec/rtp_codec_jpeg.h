// JPEG toolkit of the RTP JPEG formats: marker and segment search, analysis of a picture's SOF0,
// SOS, DRI, DQT and DHT segments, the RFC 2435 headers derived from it (type, Q, size, restart and
// quantization-table headers), their wire form, and the JFIF rebuild of a picture from RFC 2435
// headers. Pure functions over caller-owned records; the in-band table cache passed in belongs to
// the caller's session property and is guarded by the session's receive lock.
#pragma once
#include <cstdint>
#include "queue.h"
#include "rtp_codec.h"

// Marker codes.
#define JPEG_SOI 0xD8
#define JPEG_EOI 0xD9
#define JPEG_SOF0 0xC0
#define JPEG_DHT 0xC4
#define JPEG_SOS 0xDA
#define JPEG_DQT 0xDB
#define JPEG_DRI 0xDD
#define JPEG_RST0 0xD0
#define JPEG_RST7 0xD7
#define JPEG_ANY_SOF 0xF0   // search_jpeg_segment: any start-of-frame marker

// Analysis flags: which segments analyze_jpeg_onvif_ex_data examines (the others are skipped).
#define JPEG_ANALYZE_SOF0 0x1
#define JPEG_ANALYZE_DHT 0x10
#define JPEG_ANALYZE_SOS 0x40000
#define JPEG_ANALYZE_DQT 0x80000
#define JPEG_ANALYZE_DRI 0x200000

#define JPEG_MAX_ITEMS 8

struct jpeg_component {
    uint8_t ucId, ucH, ucV, ucTq, ucTd, ucTa, ucKind;   // kind 1 luminance, 2 chrominance
};
struct jpeg_qtable {
    uint8_t ucId;
    uint8_t ucPrecision;        // 0: 8-bit values, 1: 16-bit values
    uint8_t aucValues[128];
    uint8_t ucQ;                // RFC 2435 quality whose table this equals, 255 none
    uint8_t ucKind;             // 1 luminance, 2 chrominance, 0 unknown
};
struct jpeg_htable {
    uint8_t ucClass, ucId, ucKind;
};

// One picture's analysis (zero-filled before each analysis).
struct jpeg_analysis {
    uint8_t ucPrecision;
    uint16_t usHeight, usWidth;
    uint16_t usRestart;
    int iComponents;
    jpeg_component astComp[JPEG_MAX_ITEMS];
    int iQTables;
    jpeg_qtable astQ[JPEG_MAX_ITEMS];
    int iHTables;
    jpeg_htable astH[JPEG_MAX_ITEMS];
    int iScanStart;             // first entropy-coded byte
    int iEoiOffset;             // marker that ends the entropy-coded data (or the data's end)
    uint8_t ucType;             // RFC 2435 type: 0 4:2:2, 1 4:2:0
};

// RFC 2435 headers.
struct jpeg_main_header {
    uint8_t ucTypeSpecific;
    uint32_t ulOffset;          // 24 bits on the wire
    uint8_t ucType, ucQ, ucWidth, ucHeight;   // width and height in 8-pixel units
};
struct jpeg_restart_header {
    uint16_t usInterval;
    uint8_t ucF, ucL;
    uint16_t usCount;           // 14 bits
};
struct jpeg_qt_header {
    uint8_t ucMbz;
    uint8_t ucPrecision;        // bit 0: first table 16-bit, bit 1: second table 16-bit
    uint16_t usLength;
    const uint8_t *pucTables;   // usLength bytes (NULL when 0)
};
// The header records of one packet or picture; absent ones NULL.
struct jpeg_headers {
    jpeg_main_header *pstMain;
    jpeg_restart_header *pstRestart;
    jpeg_qt_header *pstQt;
};
// One allocation holding a set of records and their table bytes (parsed packet headers,
// the sender's stored headers).
struct jpeg_header_block {
    jpeg_headers stRec;
    jpeg_main_header stMain;
    jpeg_restart_header stRestart;
    jpeg_qt_header stQt;
    uint8_t aucTables[256];
};

// Picture settings, the sender's format argument.
struct jpeg_settings {
    uint8_t ucQ;                // encoder quality: the RFC 2435 Q when DQT is not analysed
    int iEntropyEnd;            // offset of the EOI marker, 0 unknown
};

// In-band table cache entry (Q 128 to 254).
struct jpeg_qcache_entry {
    queue_node stLink;
    uint8_t ucQ, ucMbz, ucPrecision;
    uint16_t usLength;
    uint8_t aucTables[256];
};

extern const uint8_t (&q_luminance08)[100][64];   // entry Q (1..99), zigzag order; entry 0 zero
extern const uint8_t (&q_chrominance08)[100][64];
extern const uint8_t h_luminance_dc[28], h_luminance_ac[178], h_chrominance_dc[28], h_chrominance_ac[178];

// Offset just past the code byte of the first marker (0xFF then 0x01..0xFE) and its code; -1
// when there is none, -105 missing pointers.
int search_jpeg_marker(const uint8_t *pucData, int iLen, int *piCode);
// Offset of the 0xFF of the first marker with that code (JPEG_ANY_SOF: any start of frame),
// walking segments by their lengths; -1 when none.
int search_jpeg_segment(const uint8_t *pucData, int iLen, int iCode);
// The 16-bit length at pucData; -1 when fewer than 2 bytes or the length exceeds iAvail.
int get_jpeg_segment_len(const uint8_t *pucData, int iAvail);
// Segment analysers (data at the length field): bytes to skip, or -1.
int analyze_jpeg_segment_SOF0(const uint8_t *pucData, int iAvail, jpeg_analysis *pstRec);
int analyze_jpeg_segment_SOS(const uint8_t *pucData, int iAvail, jpeg_analysis *pstRec);
int analyze_jpeg_segment_DRI(const uint8_t *pucData, int iAvail, jpeg_analysis *pstRec);
int analyze_jpeg_segment_DQT(const uint8_t *pucData, int iAvail, jpeg_analysis *pstRec);
int analyze_jpeg_segment_DHT(const uint8_t *pucData, int iAvail, jpeg_analysis *pstRec);
// Analyses a whole picture: the offset reached (just past EOI on success), -1, -105.
int analyze_jpeg_onvif_ex_data(const uint8_t *pucPic, int iLen, jpeg_analysis *pstRec, uint32_t ulFlags,
                               const jpeg_settings *pstSettings);
// Analyses a picture for the RFC 2435 format from JFIF: every segment (bFull, a session's first
// picture) or marker positions only (later ones). Results as analyze_jpeg_onvif_ex_data.
int analyze_jpeg_data(const uint8_t *pucPic, int iLen, jpeg_analysis *pstRec, bool bFull,
                      const jpeg_settings *pstSettings);
// RFC 2435 headers of an analysed picture into pstBlock (records pointed at from stRec). 0, -1.
int make_jpeg_codec_header(const jpeg_analysis *pstRec, jpeg_header_block *pstBlock);
// The two 64-byte tables (zigzag order) of quality Q; Q below 1 is 1, above 99 is 99.
void MakeTables08bit(int iQ, uint8_t *pucLum, uint8_t *pucChr);
// One DHT segment; returns the position after it.
uint8_t *MakeHuffmanHeader(uint8_t *pucOut, const uint8_t *pucTable, int iTableLen, int iId, int iClass);
// Copies a block and points the copy's records at its own fields (absent records stay NULL).
void jpeg_header_block_copy(jpeg_header_block *pstDst, const jpeg_header_block *pstSrc);
// Wire form of the records: bytes written (8, 12, + 4 + tables) or -3 when iRoom is short, -105.
int jpeg_write_headers(const jpeg_headers *pstRec, uint8_t *pucOut, int iRoom);
// Parses the records of one packet into a new block (freed with free()): header bytes, -105.
int jpeg_parse_headers(const uint8_t *pucPayload, int iLen, jpeg_header_block **ppstOut);
// Cache lookup and insertion (Q 128..254, one entry per Q). Insert: 0, -2.
const jpeg_qcache_entry *jpeg_qcache_find(const queue *pstCache, int iQ);
int jpeg_qcache_add(queue *pstCache, const jpeg_qt_header *pstQt, int iQ);
void jpeg_qcache_clear(queue *pstCache);
// The tables a frame's Q asks for: 8-bit RFC 2435 tables for Q 1..99, the in-band or cached ones
// for Q 128..255. Fills pucTables (256 bytes), *piPrecision and *piLength. 0, -5 no cached
// table, -105 unsupported Q or short tables.
int jpeg_frame_tables(const queue *pstCache, const jpeg_headers *pstRec, uint8_t *pucTables, int *piPrecision,
                      int *piLength);
// Writes the two DQT segments of those tables; returns the position after them.
uint8_t *jpeg_write_dqt(uint8_t *pucOut, const uint8_t *pucTables, int iPrecision);
// Rebuilds the JFIF header of a picture from its RFC 2435 headers: its length, -3 short output,
// -5 missing cached table, -105 unsupported Q or type.
int make_jpeg_file_header(const queue *pstCache, const jpeg_headers *pstRec, uint8_t *pucOut, int iOutSize);
// Frees a parsed packet header (slot 8 of the JPEG formats).
void rtp_jpeg_free_codec_header(void *pvProperty, void *pvHeader);

// Received frames of the RFC 2435 formats (receive lock held).
struct rtp_pkt;
// The packet's parsed records (a jpeg_header_block made by jpeg_parse_headers), NULL when none.
const jpeg_headers *jpeg_pkt_headers(const rtp_pkt *pstPkt);
// Whether the frame's packets carry as many restart F flags as L flags.
bool jpeg_restart_flags_match(const rtp_frame *pstFrame);
// Copies the frame's headers into pstBlock (records pointing inside it): the first packet's main
// header, its restart header with the L flag of the last packet's (types 64 to 127), and its
// quantization table header with the tables (Q 128 or more at offset 0). 0; -8 when the first
// packet has no parsed headers; -10 when a header the type or Q asks for is missing; -105 for
// tables longer than the block holds.
int jpeg_frame_headers(const rtp_frame *pstFrame, jpeg_header_block *pstBlock);
