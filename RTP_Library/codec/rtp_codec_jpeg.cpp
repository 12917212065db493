// JPEG toolkit under the RTP JPEG formats: markers and segments, picture analysis, RFC 2435 header
// records and their wire form, the quality tables of RFC 2435 Appendix A, the standard Huffman
// tables of ITU-T T.81 Annex K.3 and the JFIF rebuild. Pure functions over caller-owned records;
// the table cache handed in is guarded by its owner (the session's receive lock).
#include "rtp_codec_jpeg.h"
#include <cstdlib>
#include <cstring>
#include "rtp.h"
#include "rtplib_result.h"
#include "wrapper_sys.h"

// --- tables --------------------------------------------------------------------------------------
namespace {

// Natural index of the i-th coefficient in zigzag order.
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// ITU-T T.81 Annex K tables K.1 and K.2, natural order.
constexpr uint8_t kLumaBase[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                   14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                   18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                   49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint8_t kChromaBase[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                     24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// One row per quality value, indexed by Q itself, so 100 rows serve Q 1 to 99. Row 0 is never
// computed and stays zero, which is why callers keep the index in 1..99.
struct quality_tables {
    uint8_t aaucLum[100][64];
    uint8_t aaucChr[100][64];
};

// RFC 2435 Appendix A (MakeTables): the scale factor of quality q applied to the base tables,
// each value clamped to 1..255, written in zigzag order.
constexpr quality_tables make_quality_tables()
{
    // Value-initialised because a constant expression may not read indeterminate bytes, and
    // because row 0 is skipped by the loop.
    quality_tables st{};
    for (int q = 1; q <= 99; ++q) {
        // Integer scale in percent: q 25 gives 200, q 50 gives 100 (the base tables unchanged), q
        // 75 gives 50. The first luminance value 16 becomes (16 * 50 + 50) / 100 = 8 at q 75.
        int iFactor = q < 50 ? 5000 / q : 200 - q * 2;
        for (int i = 0; i < 64; ++i) {
            int l = (kLumaBase[kZigzag[i]] * iFactor + 50) / 100;
            int c = (kChromaBase[kZigzag[i]] * iFactor + 50) / 100;
            // Both clamps are reached in practice: at q 99 the factor is 2, so 16 gives 82 / 100 =
            // 0 and is raised to 1; at q 1 the factor is 5000 and every value ends at 255. A zero
            // divisor would be unusable in a quantization table.
            st.aaucLum[q][i] = (uint8_t)(l < 1 ? 1 : l > 255 ? 255 : l);
            st.aaucChr[q][i] = (uint8_t)(c < 1 ? 1 : c > 255 ? 255 : c);
        }
    }
    return st;
}
// Evaluated at compile time, so the tables are ready before any constructor or thread runs and
// need no lock.
constexpr quality_tables kQuality = make_quality_tables();

}  // namespace

// References to the private tables above. Rows are in zigzag order, the order of a DQT segment and
// of the RTP table header, so they can be compared and copied without reordering.
const uint8_t (&q_luminance08)[100][64] = kQuality.aaucLum;
const uint8_t (&q_chrominance08)[100][64] = kQuality.aaucChr;

// ITU-T T.81 K.3: 16 code counts, then the values.
const uint8_t h_luminance_dc[28] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0,
                                    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The 16 counts add up to 12 codes, hence 16 + 12 = 28 bytes. analyze_jpeg_segment_DHT compares
// length and content with these arrays, so a changed byte here would make standard pictures fail
// the analysis.
const uint8_t h_chrominance_dc[28] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0,
                                      0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The counts add up to 162 codes, hence 16 + 162 = 178 bytes, in the same layout as the DC tables.
const uint8_t h_luminance_ac[178] = {
    0,    2,    1,    3,    3,    2,    4,    3,    5,    5,    4,    4,    0,    0,    1,    0x7d,
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5,
    0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};
const uint8_t h_chrominance_ac[178] = {
    0,    2,    1,    2,    4,    4,    3,    4,    7,    5,    4,    4,    0,    1,    2,    0x77,
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0,
    0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26,
    0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};

// Out-of-range qualities are clamped, not refused: 0 uses row 1 and 150 uses row 99. Either output
// may be NULL when just one table is wanted; a given one needs 64 bytes.
void MakeTables08bit(int iQ, uint8_t *pucLum, uint8_t *pucChr)
{
    iQ = iQ < 1 ? 1 : iQ > 99 ? 99 : iQ;
    if (pucLum != nullptr) {
        memcpy(pucLum, q_luminance08[iQ], 64);
    }
    if (pucChr != nullptr) {
        memcpy(pucChr, q_chrominance08[iQ], 64);
    }
}

// Writes one complete DHT segment and returns the position after it, so calls can be chained. It
// takes iTableLen + 5 bytes and has no room check: the caller must have reserved them. The length
// field counts itself and the class/id byte, so a 28 byte table is announced as 31 and occupies
// 33.
uint8_t *MakeHuffmanHeader(uint8_t *pucOut, const uint8_t *pucTable, int iTableLen, int iId, int iClass)
{
    *pucOut++ = 0xFF;
    *pucOut++ = JPEG_DHT;
    *pucOut++ = (uint8_t)((iTableLen + 3) >> 8);
    *pucOut++ = (uint8_t)(iTableLen + 3);
    *pucOut++ = (uint8_t)((iClass << 4) | iId);
    memcpy(pucOut, pucTable, (size_t)iTableLen);
    return pucOut + iTableLen;
}

// --- markers and segments -----------------------------------------------------------------------
int search_jpeg_marker(const uint8_t *pucData, int iLen, int *piCode)
{
    if (pucData == nullptr || piCode == nullptr) {
        return RTPLIB_EINVAL;
    }
    // Stops one byte early because a marker needs two; a lone FF at the end of the data is not
    // reported.
    for (int i = 0; i + 1 < iLen; ++i) {
        if (pucData[i] == 0xFF && pucData[i + 1] != 0x00 && pucData[i + 1] != 0xFF) {
            *piCode = pucData[i + 1];
            return i + 2;
        }
    }
    return -1;
}

// Expects a pointer to the length field, not to the marker. The big-endian value includes its own
// two bytes, and -1 means the segment runs past the available data. Values 0 and 1 are passed
// through, so a caller that advances by the result has to refuse anything below 2.
int get_jpeg_segment_len(const uint8_t *pucData, int iAvail)
{
    if (pucData == nullptr || iAvail < 2) {
        return -1;
    }
    int iLen = pucData[0] << 8 | pucData[1];
    return iLen > iAvail ? -1 : iLen;
}

// Markers without a length field: TEM, RST0..7, SOI, EOI.
static bool jpeg_standalone(int iCode)
{
    // The codes from RST0 to EOI are contiguous (D0 to D9), so one range test covers the restarts,
    // SOI and EOI.
    return iCode == 0x01 || (iCode >= JPEG_RST0 && iCode <= JPEG_EOI);
}

static bool jpeg_is_sof(int iCode)
{
    // DHT is C4 and so lies inside the C0..CF range; without the exclusion a Huffman table segment
    // would match a search for any frame header.
    return (iCode >= 0xC0 && iCode <= 0xCF && iCode != JPEG_DHT) ||
           iCode == JPEG_ANY_SOF;
}

// Returns the offset of the segment's FF byte from pucData, or -1 when it is absent or the walk
// meets a truncated segment. JPEG_ANY_SOF matches any frame header. Past an SOS segment the walk
// goes on through the entropy-coded data, where stuffed bytes and restart markers are stepped
// over.
int search_jpeg_segment(const uint8_t *pucData, int iLen, int iCode)
{
    if (pucData == nullptr || iLen <= 0) {
        return -1;
    }
    int iOff = 0;
    while (iOff < iLen) {
        int iFound = 0;
        int r = search_jpeg_marker(pucData + iOff, iLen - iOff, &iFound);
        if (r < 0) {
            return -1;
        }
        int iAt = iOff + r;   // just past the code byte
        // Tested before the standalone check, so SOI, EOI and restart markers can be searched for
        // too.
        if (iFound == iCode || (iCode == JPEG_ANY_SOF && jpeg_is_sof(iFound))) {
            return iAt - 2;
        }
        if (jpeg_standalone(iFound)) {
            iOff = iAt;
            continue;
        }
        // Segment bodies (APP payloads such as an EXIF thumbnail, tables) are jumped over by
        // their length, so marker-like byte pairs inside them are never taken for segments.
        int iSeg = get_jpeg_segment_len(pucData + iAt, iLen - iAt);
        // Covers both a truncated segment (-1) and a length too small to hold its own field, which
        // would leave the walk inside the field or in place.
        if (iSeg < 2) {
            return -1;
        }
        iOff = iAt + iSeg;
    }
    return -1;
}

// --- segment analysers --------------------------------------------------------------------------
static jpeg_component *jpeg_component_get(jpeg_analysis *pstRec, uint8_t ucId)
{
    for (int i = 0; i < pstRec->iComponents; ++i) {
        if (pstRec->astComp[i].ucId == ucId) {
            return &pstRec->astComp[i];
        }
    }
    if (pstRec->iComponents >= JPEG_MAX_ITEMS) {
        return nullptr;
    }
    jpeg_component *pst = &pstRec->astComp[pstRec->iComponents++];
    pst->ucId = ucId;
    return pst;
}

// Here p points at the length field, as in the other segment analysers. Layout: length 0-1,
// precision 2, height 3-4, width 5-6, component count 7, then three bytes per component. Returns
// the bytes read, 17 for three components, or -1.
int analyze_jpeg_segment_SOF0(const uint8_t *p, int iAvail, jpeg_analysis *pstRec)
{
    int L = get_jpeg_segment_len(p, iAvail);
    if (L < 8) {
        return -1;
    }
    int iNf = p[7];
    // Checked against the segment length before the loop, so no component is read from beyond the
    // segment.
    if (L < 8 + 3 * iNf) {
        return -1;
    }
    pstRec->ucPrecision = p[2];
    pstRec->usHeight = (uint16_t)(p[3] << 8 | p[4]);
    pstRec->usWidth = (uint16_t)(p[5] << 8 | p[6]);
    // Components may already be known from an earlier segment; a different count means that the
    // headers do not describe the same picture.
    if (pstRec->iComponents != 0 && pstRec->iComponents != iNf) {
        return -1;
    }
    for (int i = 0; i < iNf; ++i) {
        const uint8_t *c = p + 8 + 3 * i;
        // A repeated id reuses its record, so three entries with two distinct ids leave
        // iComponents at 2, which jpeg_check_record then refuses.
        jpeg_component *pst = jpeg_component_get(pstRec, c[0]);
        if (pst == nullptr) {
            return -1;
        }
        // The high nibble is the horizontal and the low nibble the vertical sampling factor: 0x21
        // gives H 2 and V 1.
        pst->ucH = c[1] >> 4;
        pst->ucV = c[1] & 0x0F;
        pst->ucTq = c[2];
    }
    return 8 + 3 * iNf;
}

// Adds the Huffman table selectors to the component records. The scan must name as many components
// as are already known, so a picture whose components come in separate scans is refused after its
// frame header was read.
int analyze_jpeg_segment_SOS(const uint8_t *p, int iAvail, jpeg_analysis *pstRec)
{
    int L = get_jpeg_segment_len(p, iAvail);
    if (L <= 2) {
        return -1;
    }
    int iNs = p[2];
    // The needed length is 2 for the length field, 1 for the count, 2 per component and 3 for the
    // spectral and approximation bytes: 12 for three components.
    if ((pstRec->iComponents != 0 && pstRec->iComponents != iNs) || L < 2 * iNs + 6) {
        return -1;
    }
    for (int i = 0; i < iNs; ++i) {
        const uint8_t *c = p + 3 + 2 * i;
        jpeg_component *pst = jpeg_component_get(pstRec, c[0]);
        if (pst == nullptr) {
            return -1;
        }
        // High nibble selects the DC table, low nibble the AC table; jpeg_check_record looks them
        // up as class 0 and class 1.
        pst->ucTd = c[1] >> 4;
        pst->ucTa = c[1] & 0x0F;
    }
    return 2 * iNs + 6;
}

int analyze_jpeg_segment_DRI(const uint8_t *p, int iAvail, jpeg_analysis *pstRec)
{
    int L = get_jpeg_segment_len(p, iAvail);
    if (L < 4) {
        return -1;
    }
    // An interval of 0 is stored as it is and later means the same as no DRI segment:
    // make_jpeg_codec_header adds no restart header for it.
    pstRec->usRestart = (uint16_t)(p[2] << 8 | p[3]);
    return 4;
}

// Appends every table of the segment to the record and tries to recognise it as a standard table
// of quality 1 to 99. Returns the offset reached or -1. A segment too short for any table is
// accepted as empty and gives 2.
int analyze_jpeg_segment_DQT(const uint8_t *p, int iAvail, jpeg_analysis *pstRec)
{
    int L = get_jpeg_segment_len(p, iAvail);
    if (L < 0) {
        return -1;
    }
    if (L <= 3) {
        return 2;
    }
    int iOff = 2;
    while (iOff < L) {
        int iPrec = p[iOff] >> 4;
        int iSize = iPrec == 0 ? 64 : 128;
        // Must precede the copy: it refuses unknown precisions, a table that passes the end of the
        // segment, and a table beyond the record's capacity. An 8-bit table takes 64 bytes and a
        // 16-bit one 128, each after one byte of precision and id.
        if (iPrec > 1 || iOff + 1 + iSize > L || pstRec->iQTables >= JPEG_MAX_ITEMS) {
            return -1;
        }
        jpeg_qtable *pst = &pstRec->astQ[pstRec->iQTables++];
        pst->ucId = p[iOff] & 0x0F;
        pst->ucPrecision = (uint8_t)iPrec;
        memcpy(pst->aucValues, p + iOff + 1, (size_t)iSize);
        // 255 marks a table that no quality value reproduces, so its values have to travel in the
        // packets. 16-bit tables keep this setting because the standard rows hold 8-bit values.
        pst->ucQ = 255;
        pst->ucKind = 0;
        if (iPrec == 0) {
            // The luminance rows are tried first and the first match ends both loops through
            // ucKind. An 8-bit table starting 16, 11, 12, 14 that equals the scaled luminance base
            // at factor 100 is recorded as Q 50, kind 1.
            for (int q = 1; q <= 99 && pst->ucKind == 0; ++q) {
                if (memcmp(pst->aucValues, q_luminance08[q], 64) == 0) {
                    pst->ucQ = (uint8_t)q;
                    pst->ucKind = 1;
                }
            }
            for (int q = 1; q <= 99 && pst->ucKind == 0; ++q) {
                if (memcmp(pst->aucValues, q_chrominance08[q], 64) == 0) {
                    pst->ucQ = (uint8_t)q;
                    pst->ucKind = 2;
                }
            }
        }
        iOff += 1 + iSize;
    }
    return iOff;
}

// Accepts a table only if it equals one of the four standard ones byte for byte, and records its
// class, id and kind (1 luminance, 2 chrominance). Several tables may share a segment. Returns the
// offset reached or -1.
int analyze_jpeg_segment_DHT(const uint8_t *p, int iAvail, jpeg_analysis *pstRec)
{
    int L = get_jpeg_segment_len(p, iAvail);
    if (L < 0) {
        return -1;
    }
    // The smallest segment with a table has 2 length bytes, 1 class/id byte, 16 counts and 1
    // value, 20 in all; anything shorter is treated as empty.
    if (L < 20) {
        return 2;
    }
    int iOff = 2;
    // 18 bytes are the least a further table can take, so the class/id byte and the 16 counts can
    // be read before the full size is known. A shorter remainder is ignored.
    while (L - iOff >= 18) {
        if (pstRec->iHTables >= JPEG_MAX_ITEMS) {
            return -1;
        }
        int iClass = p[iOff] >> 4;
        int iId = p[iOff] & 0x0F;
        int iValues = 0;
        for (int i = 0; i < 16; ++i) {
            // The counts give the number of values that follow. The luminance DC counts sum to 12,
            // so iTable is 28 and the next table starts 29 bytes on.
            iValues += p[iOff + 1 + i];
        }
        int iTable = 16 + iValues;
        // Has to come before the comparisons below, which read the whole table.
        if (iClass > 1 || iOff + 1 + iTable > L) {
            return -1;
        }
        const uint8_t *t = p + iOff + 1;
        int iKind = 0;
        if (iClass == 1 && iTable == 178) {
            iKind = memcmp(t, h_chrominance_ac, 178) == 0 ? 2 : memcmp(t, h_luminance_ac, 178) == 0 ? 1 : 0;
        } else if (iClass == 0 && iTable == 28) {
            iKind = memcmp(t, h_chrominance_dc, 28) == 0 ? 2 : memcmp(t, h_luminance_dc, 28) == 0 ? 1 : 0;
        }
        if (iKind == 0) {
            return -1;   // only the standard tables of Annex K can travel as RFC 2435 types 0/1
        }
        pstRec->astH[pstRec->iHTables++] = {(uint8_t)iClass, (uint8_t)iId, (uint8_t)iKind};
        iOff += 1 + iTable;
    }
    return iOff;
}

// --- picture analysis ---------------------------------------------------------------------------
static const jpeg_htable *jpeg_htable_find(const jpeg_analysis *pstRec, int iClass, int iId)
{
    for (int i = 0; i < pstRec->iHTables; ++i) {
        if (pstRec->astH[i].ucClass == iClass && pstRec->astH[i].ucId == iId) {
            return &pstRec->astH[i];
        }
    }
    return nullptr;
}

// Returns a writable entry because jpeg_check_record settles the kind of ambiguous tables through
// it.
static jpeg_qtable *jpeg_qtable_find(jpeg_analysis *pstRec, int iId)
{
    for (int i = 0; i < pstRec->iQTables; ++i) {
        if (pstRec->astQ[i].ucId == iId) {
            return &pstRec->astQ[i];
        }
    }
    return nullptr;
}

// Type from the sampling factors of the first luminance and the two chrominance components:
// 1 for 4:2:0, 0 for 4:2:2, -1 otherwise.
static int jpeg_type_of(const jpeg_component *pstLum, const jpeg_component *pstCb, const jpeg_component *pstCr)
{
    // The NULL tests also catch pictures in which fewer than one luminance or two chrominance
    // components were found.
    if (pstLum == nullptr || pstCb == nullptr || pstCr == nullptr || pstCb->ucH != 1 || pstCb->ucV != 1 ||
        pstCr->ucH != 1 || pstCr->ucV != 1 || pstLum->ucH != 2) {
        return -1;
    }
    return pstLum->ucV == 2 ? 1 : pstLum->ucV == 1 ? 0 : -1;
}

// Decides whether the analysed picture can be sent as RTP type 0 or 1 and stores that type. With
// frame, scan, Huffman and quantization segments all requested it identifies the components
// through their tables; otherwise it judges by the sampling factors alone. Returns 0 or -1.
static int jpeg_check_record(jpeg_analysis *pstRec, uint32_t ulFlags)
{
    bool bSof = ulFlags & JPEG_ANALYZE_SOF0, bDht = ulFlags & JPEG_ANALYZE_DHT;
    bool bSos = ulFlags & JPEG_ANALYZE_SOS, bDqt = ulFlags & JPEG_ANALYZE_DQT;
    if (bSof) {
        // The payload header carries width and height in units of 8 pixels, so other sizes could
        // not be expressed: 1080 is 135 units, 1084 would lose 4 lines.
        if (pstRec->ucPrecision != 8 || pstRec->usHeight % 8 != 0 || pstRec->usWidth % 8 != 0 ||
            pstRec->iComponents != 3) {
            return -1;
        }
        const jpeg_component *c = pstRec->astComp;
        if (c[0].ucId == c[1].ucId || c[0].ucId == c[2].ucId || c[1].ucId == c[2].ucId) {
            return -1;
        }
    }
    // One luminance and one chrominance table are expected, and equal ids would make the lookup by
    // id ambiguous.
    if (bDqt && (pstRec->iQTables != 2 || pstRec->astQ[0].ucId == pstRec->astQ[1].ucId)) {
        return -1;
    }
    if (bDht) {
        if (pstRec->iHTables != 4) {
            return -1;
        }
        for (int i = 0; i < 4; ++i) {
            // Four tables with no repeated class and id pair make each lookup below unique.
            for (int j = i + 1; j < 4; ++j) {
                if (pstRec->astH[i].ucClass == pstRec->astH[j].ucClass && pstRec->astH[i].ucId == pstRec->astH[j].ucId) {
                    return -1;
                }
            }
        }
    }
    if (bSof && bDht && bSos && bDqt) {
        const jpeg_component *pstLum = nullptr, *pstChr[2] = {nullptr, nullptr};
        for (int i = 0; i < pstRec->iComponents; ++i) {
            jpeg_component *c = &pstRec->astComp[i];
            const jpeg_htable *pstDc = jpeg_htable_find(pstRec, 0, c->ucTd);
            const jpeg_htable *pstAc = jpeg_htable_find(pstRec, 1, c->ucTa);
            jpeg_qtable *pstQ = jpeg_qtable_find(pstRec, c->ucTq);
            // DC and AC tables of a component must be of the same kind, since that kind is what
            // tells luminance from chrominance here; the component ids are not used for it.
            if (pstDc == nullptr || pstAc == nullptr || pstAc->ucKind != pstDc->ucKind || pstQ == nullptr) {
                return -1;
            }
            c->ucKind = pstDc->ucKind;
            // Q 1 tables are all 255 in both kinds and cannot be told apart.
            if (pstQ->ucQ == 1 || pstQ->ucQ == 255) {
                pstQ->ucKind = c->ucKind;
            } else if (pstQ->ucKind != c->ucKind || pstQ->ucQ < 2 || pstQ->ucQ > 99) {
                return -1;
            }
            // Sorts the components by kind. A second luminance component is not stored, so a
            // chrominance slot stays empty and jpeg_type_of reports -1.
            if (c->ucKind == 1 && pstLum == nullptr) {
                pstLum = c;
            } else if (c->ucKind == 2 && (pstChr[0] == nullptr || pstChr[1] == nullptr)) {
                pstChr[pstChr[0] == nullptr ? 0 : 1] = c;
            }
        }
        int iType = jpeg_type_of(pstLum, pstChr[0], pstChr[1]);
        if (iType < 0) {
            return -1;
        }
        pstRec->ucType = (uint8_t)iType;
        return 0;
    }
    // The type follows from the sampling factors, which come from the frame header alone.
    if (!bSof) {
        return -1;
    }
    // Without the full set of tables the components cannot be identified, so the factors are
    // merely counted. H must be 2, 1, 1 in any order; V 2, 1, 1 then gives type 1 and V 1, 1, 1
    // gives type 0.
    int iH2 = 0, iH1 = 0, iV2 = 0, iV1 = 0;
    for (int i = 0; i < pstRec->iComponents; ++i) {
        iH2 += pstRec->astComp[i].ucH == 2;
        iH1 += pstRec->astComp[i].ucH == 1;
        iV2 += pstRec->astComp[i].ucV == 2;
        iV1 += pstRec->astComp[i].ucV == 1;
    }
    if (iH2 != 1 || iH1 != 2) {
        return -1;
    }
    if (iV2 == 1 && iV1 == 2) {
        pstRec->ucType = 1;
    } else if (iV1 == 3) {
        pstRec->ucType = 0;
    } else {
        return -1;
    }
    return 0;
}

// Walks the picture once: header segments up to SOS, then the entropy-coded data up to the first
// marker that is not a restart. Returns the offset reached, -1 for an unusable picture, or
// RTPLIB_EINVAL for bad arguments. ulFlags chooses which segments are analysed; the others are
// just stepped over.
int analyze_jpeg_onvif_ex_data(const uint8_t *pucPic, int iLen, jpeg_analysis *pstRec, uint32_t ulFlags,
                               const jpeg_settings *pstSettings)
{
    if (pucPic == nullptr || pstRec == nullptr || pstSettings == nullptr || iLen < 0) {
        return RTPLIB_EINVAL;
    }
    // The analysers append to the counters in the record, so leftovers from an earlier picture
    // would be taken for tables and components of this one.
    memset(pstRec, 0, sizeof(*pstRec));
    enum { HEADER, ENTROPY, DONE } eState = HEADER;
    int iOff = 0;
    int iReached = iLen;
    while (iOff < iLen && eState != DONE) {
        int iCode = 0;
        int r = search_jpeg_marker(pucPic + iOff, iLen - iOff, &iCode);
        if (r < 0) {
            break;
        }
        int iAt = iOff + r;   // just past the code byte
        // Applies in both states and whatever the flags are, because the RTP types handled here
        // describe baseline pictures.
        if (iCode >= 0xC1 && iCode <= 0xCF && iCode != JPEG_DHT) {
            return -1;        // not a baseline frame
        }
        if (eState == ENTROPY) {
            // Restart markers are part of the entropy-coded data and are sent with it, so they do
            // not end the scan.
            if (iCode >= JPEG_RST0 && iCode <= JPEG_RST7) {
                iOff = iAt;
                continue;
            }
            // The end offset is that of the marker's FF byte, while the result lies behind an EOI:
            // with EOI at 5000 the record holds 5000 and the function returns 5002. Another marker
            // is left unread, so both values are then equal.
            pstRec->iEoiOffset = iAt - 2;
            iReached = iCode == JPEG_EOI ? iAt : iAt - 2;
            eState = DONE;
            break;
        }
        if (jpeg_standalone(iCode)) {
            iOff = iAt;
            continue;
        }
        int iSeg = get_jpeg_segment_len(pucPic + iAt, iLen - iAt);
        if (iSeg < 2) {
            return -1;
        }
        // Stays NULL for segments that were not asked for; they are still measured and skipped
        // below.
        int (*pfAnalyze)(const uint8_t *, int, jpeg_analysis *) = nullptr;
        switch (iCode) {
        case JPEG_SOF0: pfAnalyze = (ulFlags & JPEG_ANALYZE_SOF0) ? analyze_jpeg_segment_SOF0 : nullptr; break;
        case JPEG_DHT: pfAnalyze = (ulFlags & JPEG_ANALYZE_DHT) ? analyze_jpeg_segment_DHT : nullptr; break;
        case JPEG_DQT: pfAnalyze = (ulFlags & JPEG_ANALYZE_DQT) ? analyze_jpeg_segment_DQT : nullptr; break;
        case JPEG_DRI: pfAnalyze = (ulFlags & JPEG_ANALYZE_DRI) ? analyze_jpeg_segment_DRI : nullptr; break;
        case JPEG_SOS: pfAnalyze = (ulFlags & JPEG_ANALYZE_SOS) ? analyze_jpeg_segment_SOS : nullptr; break;
        default: break;
        }
        if (pfAnalyze != nullptr && pfAnalyze(pucPic + iAt, iLen - iAt, pstRec) < 0) {
            return -1;
        }
        // Segments are walked by their own length whatever the analyser read.
        iOff = iAt + iSeg;
        // Recorded even if the SOS analysis was not requested, since the scan limits are needed in
        // every mode. Data starts right after the scan header.
        if (iCode == JPEG_SOS) {
            pstRec->iScanStart = iOff;
            eState = ENTROPY;
            // The sender knows where the entropy-coded data ends: jump there instead of scanning.
            if (pstSettings->iEntropyEnd > iOff && pstSettings->iEntropyEnd < iLen) {
                iOff = pstSettings->iEntropyEnd;
            }
        }
    }
    // No marker followed the data, as in a picture without EOI: everything up to the end of the
    // buffer counts as scan data.
    if (eState == ENTROPY) {
        pstRec->iEoiOffset = iLen;
        iReached = iLen;
    }
    // Supplies a single luminance entry with the configured Q, so make_jpeg_codec_header finds a
    // quality value even though no table was read.
    if (!(ulFlags & JPEG_ANALYZE_DQT)) {
        pstRec->iQTables = 1;
        pstRec->astQ[0] = {};
        pstRec->astQ[0].ucQ = pstSettings->ucQ;
        pstRec->astQ[0].ucKind = 1;
    }
    // Zero in either field means that no SOS or no end was found; equal offsets mean an empty
    // scan.
    if (pstRec->iScanStart == 0 || pstRec->iEoiOffset == 0 || pstRec->iEoiOffset <= pstRec->iScanStart) {
        return -1;
    }
    // With no flags the caller wants the scan limits alone. Type and dimensions stay zero in the
    // record.
    if (ulFlags == 0) {
        return iReached;
    }
    return jpeg_check_record(pstRec, ulFlags) < 0 ? -1 : iReached;
}

int analyze_jpeg_data(const uint8_t *pucPic, int iLen, jpeg_analysis *pstRec, bool bFull,
                      const jpeg_settings *pstSettings)
{
    const uint32_t ulAll = JPEG_ANALYZE_SOF0 | JPEG_ANALYZE_DHT | JPEG_ANALYZE_SOS | JPEG_ANALYZE_DQT | JPEG_ANALYZE_DRI;
    // Without bFull the header segments are not judged at all: the scan limits are found and Q
    // comes from the settings.
    return analyze_jpeg_onvif_ex_data(pucPic, iLen, pstRec, bFull ? ulAll : 0, pstSettings);
}

// --- RFC 2435 headers ----------------------------------------------------------------------------
int make_jpeg_codec_header(const jpeg_analysis *pstRec, jpeg_header_block *pstBlock)
{
    if (pstRec == nullptr || pstBlock == nullptr) {
        return -1;
    }
    memset(pstBlock, 0, sizeof(*pstBlock));
    pstBlock->stRec.pstMain = &pstBlock->stMain;
    jpeg_main_header *m = &pstBlock->stMain;
    m->ucType = pstRec->ucType;
    if (pstRec->usRestart != 0) {
        // Types 64 and 65 are types 0 and 1 with a restart header. F and L set with the count
        // 0x3FFF say that the packet is not aligned to restart intervals and the frame has to be
        // reassembled before decoding.
        m->ucType = (uint8_t)(pstRec->ucType + 64);
        pstBlock->stRestart = {pstRec->usRestart, 1, 1, 0x3FFF};
        pstBlock->stRec.pstRestart = &pstBlock->stRestart;
    }
    const jpeg_qtable *pstLum = nullptr, *pstChr = nullptr;
    for (int i = 0; i < pstRec->iQTables; ++i) {
        if (pstRec->astQ[i].ucKind == 1 && pstLum == nullptr) {
            pstLum = &pstRec->astQ[i];
        } else if (pstRec->astQ[i].ucKind == 2 && pstChr == nullptr) {
            pstChr = &pstRec->astQ[i];
        }
    }
    // The header has a single Q byte, taken from the luminance table; if no table has that kind,
    // the first one serves.
    const jpeg_qtable *pstFirst = pstLum ? pstLum : (pstRec->iQTables > 0 ? &pstRec->astQ[0] : nullptr);
    m->ucQ = pstFirst ? pstFirst->ucQ : 0;
    // 1920 by 1080 becomes 240 by 135. One byte reaches 255 units, that is 2040 pixels.
    m->ucWidth = (uint8_t)(pstRec->usWidth / 8);
    m->ucHeight = (uint8_t)(pstRec->usHeight / 8);
    // Below 128 the receiver derives the tables from Q itself, so no table header is built.
    if (m->ucQ < 128) {
        return 0;
    }
    // From 128 up both tables must be present. The single entry made when DQT was not analysed
    // therefore fails here if the configured Q is 128 or more.
    if (pstLum == nullptr || pstChr == nullptr) {
        return -1;
    }
    int iLumSize = pstLum->ucPrecision ? 128 : 64;
    int iChrSize = pstChr->ucPrecision ? 128 : 64;
    memcpy(pstBlock->aucTables, pstLum->aucValues, (size_t)iLumSize);
    memcpy(pstBlock->aucTables + iLumSize, pstChr->aucValues, (size_t)iChrSize);
    // Precision bit 0 stands for the first table and bit 1 for the second: 16-bit luminance with
    // 8-bit chrominance gives precision 1 and length 192.
    pstBlock->stQt = {0, (uint8_t)((pstLum->ucPrecision ? 1 : 0) | (pstChr->ucPrecision ? 2 : 0)),
                      (uint16_t)(iLumSize + iChrSize), pstBlock->aucTables};
    pstBlock->stRec.pstQt = &pstBlock->stQt;
    return 0;
}

// A plain assignment would leave the copy's pointers aimed at the source block and dangling once
// that is gone. Each is redirected to the copy's own member, and a NULL stays NULL because it
// tells that the optional header is absent.
void jpeg_header_block_copy(jpeg_header_block *pstDst, const jpeg_header_block *pstSrc)
{
    *pstDst = *pstSrc;
    pstDst->stRec.pstMain = &pstDst->stMain;
    pstDst->stRec.pstRestart = pstSrc->stRec.pstRestart ? &pstDst->stRestart : nullptr;
    pstDst->stRec.pstQt = pstSrc->stRec.pstQt ? &pstDst->stQt : nullptr;
    if (pstDst->stRec.pstQt != nullptr && pstSrc->stQt.pucTables != nullptr) {
        pstDst->stQt.pucTables = pstDst->aucTables;
    }
}

// Whether a packet with these records carries a quantization table header (Q 128+ at offset 0).
static bool jpeg_has_qt(const jpeg_main_header *m)
{
    return m->ucQ >= 128 && m->ulOffset == 0;
}

// Writes main, restart and table header in wire order and returns their length. Which of the
// optional ones are written follows from type, Q and offset, not from which pointers are set; a
// required record that is missing gives RTPLIB_EINVAL.
int jpeg_write_headers(const jpeg_headers *pstRec, uint8_t *pucOut, int iRoom)
{
    if (pstRec == nullptr || pstRec->pstMain == nullptr) {
        return RTPLIB_EINVAL;
    }
    const jpeg_main_header *m = pstRec->pstMain;
    bool bRestart = m->ucType >= 64;
    bool bQt = jpeg_has_qt(m);
    if ((bRestart && pstRec->pstRestart == nullptr) || (bQt && pstRec->pstQt == nullptr)) {
        return RTPLIB_EINVAL;
    }
    // Type 65 with Q 255, offset 0 and two 8-bit tables needs 8 + 4 + 4 + 128 = 144 bytes; the
    // later fragments of that frame need 12.
    int iNeed = 8 + (bRestart ? 4 : 0) + (bQt ? 4 + pstRec->pstQt->usLength : 0);
    if (pucOut == nullptr || iRoom < iNeed) {
        return RTPLIB_ESHORTBUF;
    }
    uint8_t *p = pucOut;
    *p++ = m->ucTypeSpecific;
    *p++ = (uint8_t)(m->ulOffset >> 16);
    *p++ = (uint8_t)(m->ulOffset >> 8);
    *p++ = (uint8_t)m->ulOffset;
    *p++ = m->ucType;
    *p++ = m->ucQ;
    *p++ = m->ucWidth;
    *p++ = m->ucHeight;
    // F and L share the third byte with the top six bits of the 14-bit count, so F 1, L 1 and
    // count 0x3FFF are written as FF FF.
    if (bRestart) {
        const jpeg_restart_header *r = pstRec->pstRestart;
        *p++ = (uint8_t)(r->usInterval >> 8);
        *p++ = (uint8_t)r->usInterval;
        *p++ = (uint8_t)((r->ucF ? 0x80 : 0) | (r->ucL ? 0x40 : 0) | ((r->usCount >> 8) & 0x3F));
        *p++ = (uint8_t)r->usCount;
    }
    if (bQt) {
        const jpeg_qt_header *q = pstRec->pstQt;
        *p++ = q->ucMbz;
        *p++ = q->ucPrecision;
        *p++ = (uint8_t)(q->usLength >> 8);
        *p++ = (uint8_t)q->usLength;
        // A zero length is valid: it announces tables that were sent earlier under the same Q. A
        // missing pointer with a nonzero length is found after the preceding bytes were written,
        // so the buffer content is not usable on failure.
        if (q->usLength != 0) {
            if (q->pucTables == nullptr) {
                return RTPLIB_EINVAL;
            }
            memcpy(p, q->pucTables, q->usLength);
            p += q->usLength;
        }
    }
    return (int)(p - pucOut);
}

// Parses the headers into one allocated block and returns their total length, which is where the
// scan data starts. The caller owns the block and releases it with rtp_jpeg_free_codec_header. On
// failure *ppstOut is not touched.
int jpeg_parse_headers(const uint8_t *pucPayload, int iLen, jpeg_header_block **ppstOut)
{
    if (pucPayload == nullptr || ppstOut == nullptr || iLen < 8) {
        return RTPLIB_EINVAL;
    }
    int iType = pucPayload[4];
    int iQ = pucPayload[5];
    uint32_t ulOffset = (uint32_t)pucPayload[1] << 16 | (uint32_t)pucPayload[2] << 8 | pucPayload[3];
    int iHdr = 8;
    // Only types 64 to 127 have the four restart bytes between the main header and what follows.
    bool bRestart = iType >= 64 && iType <= 127;
    if (bRestart) {
        if (iLen < 12) {
            return RTPLIB_EINVAL;
        }
        iHdr = 12;
    }
    // Tables travel in the first fragment alone, the one with offset 0. In later fragments the
    // same position already holds scan data.
    bool bQt = iQ >= 128 && ulOffset == 0;
    int iTableLen = 0;
    if (bQt) {
        // The four fixed bytes must be there before the length in them can be read.
        if (iLen < iHdr + 4) {
            return RTPLIB_EINVAL;
        }
        iTableLen = pucPayload[iHdr + 2] << 8 | pucPayload[iHdr + 3];
        // Two tables of at most 128 bytes each; anything longer is not a table header.
        if (iTableLen > 256 || iLen < iHdr + 4 + iTableLen) {
            return RTPLIB_EINVAL;
        }
    }
    // From malloc, so it has to go back through free, not os_free. The block is not cleared:
    // stRestart and stQt hold valid data only when the matching pointer in stRec is set.
    jpeg_header_block *b = (jpeg_header_block *)malloc(sizeof(jpeg_header_block));
    if (b == nullptr) {
        return RTPLIB_ENOMEM;
    }
    b->stRec = {&b->stMain, nullptr, nullptr};
    b->stMain = {pucPayload[0], ulOffset, (uint8_t)iType, (uint8_t)iQ, pucPayload[6], pucPayload[7]};
    if (bRestart) {
        const uint8_t *r = pucPayload + 8;
        b->stRestart = {(uint16_t)(r[0] << 8 | r[1]), (uint8_t)(r[2] >> 7), (uint8_t)((r[2] >> 6) & 1),
                        (uint16_t)((r[2] & 0x3F) << 8 | r[3])};
        b->stRec.pstRestart = &b->stRestart;
    }
    if (bQt) {
        const uint8_t *q = pucPayload + iHdr;
        // The tables are copied into the block, so the parsed header does not depend on the
        // payload buffer.
        memcpy(b->aucTables, q + 4, (size_t)iTableLen);
        b->stQt = {q[0], q[1], (uint16_t)iTableLen, iTableLen ? b->aucTables : nullptr};
        b->stRec.pstQt = &b->stQt;
        iHdr += 4 + iTableLen;
    }
    *ppstOut = b;
    return iHdr;
}

void rtp_jpeg_free_codec_header(void *, void *pvHeader)
{
    free(pvHeader);
}

// --- received frames -----------------------------------------------------------------------------
const jpeg_headers *jpeg_pkt_headers(const rtp_pkt *pstPkt)
{
    // The result points into the packet's own header block and lives no longer than that; NULL
    // when the packet has none.
    return pstPkt->pvCodecHeader ? &((const jpeg_header_block *)pstPkt->pvCodecHeader)->stRec : nullptr;
}

// Adds up the F and L flags of all packets. Equal sums mean that as many restart interval chunks
// were finished as were begun: flags F, none, L give 1 and 1, while losing the last packet gives 1
// and 0. Without restart headers both are 0 and the frame passes.
bool jpeg_restart_flags_match(const rtp_frame *pstFrame)
{
    int iF = 0, iL = 0;
    for (const rtp_pkt *pstPkt = (const rtp_pkt *)pstFrame->stPackets.first; pstPkt != nullptr;
         pstPkt = (const rtp_pkt *)pstPkt->stLink.next) {
        const jpeg_headers *h = jpeg_pkt_headers(pstPkt);
        if (h != nullptr && h->pstRestart != nullptr) {
            iF += h->pstRestart->ucF;
            iL += h->pstRestart->ucL;
        }
    }
    return iF == iL;
}

// Builds one header for the whole frame from its first packet, plus the L flag of the last. The
// result is self-contained and may outlive the packets. Missing headers are reported as
// RTPLIB_EPAYLOAD or RTPLIB_EINCOMPLETE.
int jpeg_frame_headers(const rtp_frame *pstFrame, jpeg_header_block *pstBlock)
{
    const rtp_pkt *pstFirst = (const rtp_pkt *)pstFrame->stPackets.first;
    const rtp_pkt *pstLast = (const rtp_pkt *)pstFrame->stPackets.last;
    const jpeg_headers *h = pstFirst ? jpeg_pkt_headers(pstFirst) : nullptr;
    if (h == nullptr) {
        return RTPLIB_EPAYLOAD;
    }
    memset(pstBlock, 0, sizeof(*pstBlock));
    pstBlock->stMain = *h->pstMain;
    pstBlock->stRec.pstMain = &pstBlock->stMain;
    int iType = h->pstMain->ucType;
    if (iType >= 64 && iType <= 127) {
        const jpeg_headers *hl = jpeg_pkt_headers(pstLast);
        if (h->pstRestart == nullptr || hl == nullptr || hl->pstRestart == nullptr) {
            return RTPLIB_EINCOMPLETE;
        }
        pstBlock->stRestart = *h->pstRestart;
        // Together with F from the first packet this describes the reassembled frame: it starts
        // with the first packet and ends with the last.
        pstBlock->stRestart.ucL = hl->pstRestart->ucL;
        pstBlock->stRec.pstRestart = &pstBlock->stRestart;
    }
    if (h->pstMain->ucQ >= 128 && h->pstMain->ulOffset == 0) {
        if (h->pstQt == nullptr) {
            return RTPLIB_EINCOMPLETE;
        }
        // The destination has a fixed size, so the length is checked before the copy.
        if (h->pstQt->usLength > sizeof(pstBlock->aucTables)) {
            return RTPLIB_EINVAL;
        }
        pstBlock->stQt = *h->pstQt;
        // The copied record still points at the packet's tables; it is cleared and then set to
        // this block's copy if there is one.
        pstBlock->stQt.pucTables = nullptr;
        if (h->pstQt->usLength != 0 && h->pstQt->pucTables != nullptr) {
            memcpy(pstBlock->aucTables, h->pstQt->pucTables, h->pstQt->usLength);
            pstBlock->stQt.pucTables = pstBlock->aucTables;
        }
        pstBlock->stRec.pstQt = &pstBlock->stQt;
    }
    return RTPLIB_OK;
}

// --- table cache ---------------------------------------------------------------------------------
const jpeg_qcache_entry *jpeg_qcache_find(const queue *pstCache, int iQ)
{
    for (const queue_node *n = pstCache ? pstCache->first : nullptr; n != nullptr; n = n->next) {
        if (((const jpeg_qcache_entry *)n)->ucQ == iQ) {
            return (const jpeg_qcache_entry *)n;
        }
    }
    return nullptr;
}

// Stores the tables for a Q of 128 to 254. Q 255 is refused because its tables may differ from
// frame to frame and cannot be looked up later.
int jpeg_qcache_add(queue *pstCache, const jpeg_qt_header *pstQt, int iQ)
{
    if (pstCache == nullptr || pstQt == nullptr || pstQt->usLength > 256 || iQ < 128 || iQ > 254) {
        return RTPLIB_EINVAL;
    }
    // The first tables seen for a Q are kept; adding the same Q again succeeds without changing
    // them.
    if (jpeg_qcache_find(pstCache, iQ) != nullptr) {
        return RTPLIB_OK;
    }
    jpeg_qcache_entry *e = (jpeg_qcache_entry *)os_malloc(sizeof(jpeg_qcache_entry));
    if (e == nullptr) {
        return RTPLIB_ENOMEM;
    }
    e->ucQ = (uint8_t)iQ;
    e->ucMbz = pstQt->ucMbz;
    e->ucPrecision = pstQt->ucPrecision;
    e->usLength = pstQt->usLength;
    if (pstQt->usLength != 0 && pstQt->pucTables != nullptr) {
        memcpy(e->aucTables, pstQt->pucTables, pstQt->usLength);
    }
    // The queue owns the entry from here on; jpeg_qcache_clear frees it with os_free, the
    // counterpart of os_malloc above.
    queue_attach(e, pstCache);
    return RTPLIB_OK;
}

void jpeg_qcache_clear(queue *pstCache)
{
    void *pv;
    // Detaches each entry before freeing it, so the queue never links to released memory. The
    // queue object itself is not freed.
    while (pstCache != nullptr && (pv = queue_detach(pstCache)) != nullptr) {
        os_free(pv);
    }
}

// --- JFIF rebuild --------------------------------------------------------------------------------
int jpeg_frame_tables(const queue *pstCache, const jpeg_headers *pstRec, uint8_t *pucTables, int *piPrecision,
                      int *piLength)
{
    int iQ = pstRec->pstMain->ucQ;
    // Standard qualities are computed, so neither a table header nor the cache is consulted. Two
    // 8-bit tables give precision 0 and length 128.
    if (iQ >= 1 && iQ <= 99) {
        MakeTables08bit(iQ, pucTables, pucTables + 64);
        *piPrecision = 0;
        *piLength = 128;
        return RTPLIB_OK;
    }
    // Q 0 and 100 to 127 have no tables defined here; from 128 up the table header must be
    // present, even if it is empty.
    if (iQ < 128 || pstRec->pstQt == nullptr) {
        return RTPLIB_EINVAL;
    }
    const jpeg_qt_header *q = pstRec->pstQt;
    int iPrec = q->ucPrecision;
    int iLen = q->usLength;
    const uint8_t *pucSrc = q->pucTables;
    // An empty header refers to tables received before, so jpeg_qcache_add must have stored this Q
    // earlier. Until then the frame cannot be rebuilt and RTPLIB_ENOSEND is returned.
    if (iLen == 0) {
        const jpeg_qcache_entry *e = jpeg_qcache_find(pstCache, iQ);
        if (e == nullptr) {
            return RTPLIB_ENOSEND;
        }
        iPrec = e->ucPrecision;
        iLen = e->usLength;
        pucSrc = e->aucTables;
    }
    // Precision 2 means 64 bytes for the first table and 128 for the second, 192 in all. The
    // largest case, precision 3, needs 256 bytes in pucTables.
    int iFirst = (iPrec & 1) ? 128 : 64;
    int iNeed = iFirst + ((iPrec & 2) ? 128 : 64);
    if (pucSrc == nullptr || iLen < iFirst) {
        return RTPLIB_EINVAL;
    }
    if (iLen < iNeed) {
        // One table for all components, as FFmpeg sends when its luminance and chrominance
        // matrices are equal: the chrominance table repeats it.
        memcpy(pucTables, pucSrc, (size_t)iFirst);
        // Callers thus get two tables in every case. Both have the first one's precision, so the
        // result is 0 with 128 bytes or 3 with 256, whatever bit 1 said.
        memcpy(pucTables + iFirst, pucSrc, (size_t)iFirst);
        *piPrecision = (iPrec & 1) ? 3 : 0;
        *piLength = 2 * iFirst;
        return RTPLIB_OK;
    }
    memcpy(pucTables, pucSrc, (size_t)iNeed);
    *piPrecision = iPrec;
    *piLength = iNeed;
    return RTPLIB_OK;
}

// Writes one DQT segment per table, with id 0 for luminance and 1 for chrominance; the frame
// header in make_jpeg_file_header refers to these ids. Each takes 5 bytes plus the table, and the
// caller provides the room.
uint8_t *jpeg_write_dqt(uint8_t *p, const uint8_t *pucTables, int iPrecision)
{
    int iOff = 0;
    for (int iId = 0; iId < 2; ++iId) {
        int iSize = (iPrecision >> iId) & 1 ? 128 : 64;
        *p++ = 0xFF;
        *p++ = JPEG_DQT;
        *p++ = (uint8_t)((iSize + 3) >> 8);
        *p++ = (uint8_t)(iSize + 3);
        *p++ = (uint8_t)((iSize == 128 ? 0x10 : 0) | iId);
        memcpy(p, pucTables + iOff, (size_t)iSize);
        p += iSize;
        iOff += iSize;
    }
    return p;
}

// Writes everything that precedes the scan data in a JFIF file and returns its length; the frame's
// entropy-coded bytes belong directly behind it. Fails without writing if the tables are
// unavailable, the type is not 0, 1, 64 or 65, or the buffer is too small.
int make_jpeg_file_header(const queue *pstCache, const jpeg_headers *pstRec, uint8_t *pucOut, int iOutSize)
{
    if (pstRec == nullptr || pstRec->pstMain == nullptr || pucOut == nullptr) {
        return RTPLIB_EINVAL;
    }
    uint8_t aucTables[256];
    int iPrec = 0, iTableLen = 0;
    int iRet = jpeg_frame_tables(pstCache, pstRec, aucTables, &iPrec, &iTableLen);
    if (iRet < 0) {
        return iRet;
    }
    const jpeg_main_header *m = pstRec->pstMain;
    int iType = m->ucType;
    bool bDri = iType == 64 || iType == 65;
    if (!(iType == 0 || iType == 1 || (bDri && pstRec->pstRestart != nullptr))) {
        return RTPLIB_EINVAL;
    }
    // 495 is the fixed part: 20 for SOI and APP0, 10 for two DQT heads, 19 for SOF0, 432 for four
    // Huffman segments and 14 for SOS. With 128 table bytes and a restart interval the total is
    // 629. The writers below do not check room, so this sum must follow any change to them.
    if (iOutSize < 495 + iTableLen + (bDri ? 6 : 0)) {
        return RTPLIB_ESHORTBUF;
    }
    uint8_t *p = pucOut;
    // SOI and a JFIF 1.02 APP0 segment with a 1:1 pixel ratio and no thumbnail.
    static const uint8_t aucHead[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0};
    memcpy(p, aucHead, sizeof(aucHead));
    p += sizeof(aucHead);
    p = jpeg_write_dqt(p, aucTables, iPrec);
    // The scan data contains restart markers, and a decoder expects them only when the interval
    // has been declared.
    if (bDri) {
        uint16_t usInterval = pstRec->pstRestart->usInterval;
        const uint8_t aucDri[] = {0xFF, JPEG_DRI, 0, 4, (uint8_t)(usInterval >> 8), (uint8_t)usInterval};
        memcpy(p, aucDri, sizeof(aucDri));
        p += sizeof(aucDri);
    }
    int iW = m->ucWidth * 8, iH = m->ucHeight * 8;
    // The mask drops the restart bit, so types 0 and 64 get luminance sampling 0x21 and types 1
    // and 65 get 0x22. Component 1 uses quantization table 0, components 2 and 3 use table 1.
    const uint8_t aucSof[] = {0xFF, JPEG_SOF0, 0, 17, 8, (uint8_t)(iH >> 8), (uint8_t)iH, (uint8_t)(iW >> 8), (uint8_t)iW,
                              3, 1, (uint8_t)((iType & 63) == 0 ? 0x21 : 0x22), 0, 2, 0x11, 1, 3, 0x11, 1};
    memcpy(p, aucSof, sizeof(aucSof));
    p += sizeof(aucSof);
    // Id 0 holds the luminance and id 1 the chrominance tables, matching the selectors 0x00 and
    // 0x11 in the scan header below.
    p = MakeHuffmanHeader(p, h_luminance_dc, 28, 0, 0);
    p = MakeHuffmanHeader(p, h_luminance_ac, 178, 0, 1);
    p = MakeHuffmanHeader(p, h_chrominance_dc, 28, 1, 0);
    p = MakeHuffmanHeader(p, h_chrominance_ac, 178, 1, 1);
    // One scan over all three components with coefficients 0 to 63, as a baseline picture
    // requires. It comes last because the data follows it immediately.
    static const uint8_t aucSos[] = {0xFF, JPEG_SOS, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
    memcpy(p, aucSos, sizeof(aucSos));
    p += sizeof(aucSos);
    return (int)(p - pucOut);
}
