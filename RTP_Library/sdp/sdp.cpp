// SDP parser (RFC 4566) with the codec parameter readers for H.264 (RFC 3984
// sprop-parameter-sets and the sequence parameter set), MPEG-4 Visual (the video object layer
// header of its config), AMR, mpeg4-generic (RFC 3640) and the metadata tracks. Reentrant: all
// state lives in the records of one call; the caller owns the result.
#include "sdp.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base64.h"
#include "rtsp_text.h"
#include "wrapper_sys.h"

// Turns SDP text into one heap-allocated session record with a list of media records.
// sdp_analyze_create walks the text line by line and tracks a level: 0 before v=, 1 in the session
// part, 2 after an m= line. Attribute lines go through parse_attribute to the rtpmap, framesize
// and fmtp readers, and the fmtp reader is picked by the encoding name that an earlier rtpmap
// stored. The binary readers share a bit reader with a sticky error flag. Out of memory aborts the
// parse and frees the session, while an unusable attribute is just passed over. Control URLs are
// made absolute after the last line.
#define SDP_FMTP_PARAMS 32
// Two digits for each of the SDP_PARAM_BYTES bytes, 2 x 512 = 1024, plus the one odd digit that
// sdp_hex_decode drops.
#define SDP_HEX_MAX 1025           // longest config text read
// The longest length that passes is 683 characters: 683 x 3 = 2049, and 2049 / 4 = 512 bytes,
// which is SDP_PARAM_BYTES.
#define SPS_B64_LIMIT 2052         // each parameter set's Base64 length x 3 stays below this
// SDP_PARAM_BYTES less two 3-byte start codes: 512 - 6 = 506.
#define SPS_BYTES_LIMIT 506        // both parameter sets decoded, without their start codes
#define SPS_MAX_POC_CYCLE 255      // num_ref_frames_in_pic_order_cnt_cycle is 0..255 (H.264 7.4.2.1.1)

// --- bit reader --------------------------------------------------------------------------------

void sdp_bit_stream_init(sdp_bit_stream *pstBits, const unsigned char *pucBuf, int iBytes)
{
    pstBits->pucBuf = pucBuf;
    pstBits->iBitPos = 0;
    // The upper limit keeps iBytes * 8, and later iBitPos + iCount, inside an int. A length
    // outside the range gives an empty stream, so the first read of a bit sets the error flag.
    pstBits->iBitCount = iBytes > 0 && iBytes < (1 << 27) ? iBytes * 8 : 0;
    pstBits->iError = 0;
}

uint32_t read_bit_stream(int iCount, sdp_bit_stream *pstBits)
{
    if (pstBits == nullptr) {
        return 0;
    }
    // The flag is sticky: after one failed read the later ones return 0 too, so a caller can read
    // a run of fields and test iError once at the end. A read that would pass the end consumes
    // nothing.
    if (pstBits->iError != 0 || iCount < 0 || iCount > 32 || pstBits->iBitPos + iCount > pstBits->iBitCount) {
        pstBits->iError = 1;
        return 0;
    }
    uint32_t ulValue = 0;
    for (int i = 0; i < iCount; i++) {
        int iPos = pstBits->iBitPos++;
        // Bits are taken from the top of each byte. Position 10 is byte 10 >> 3 = 1, shifted right
        // by 7 - 2 = 5.
        ulValue = (ulValue << 1) | ((pstBits->pucBuf[iPos >> 3] >> (7 - (iPos & 7))) & 1u);
    }
    return ulValue;
}

// Counts the zero bits before the first 1, then reads that many more bits. The output is written
// only on success, which ue() relies on for its default of 0.
int get_h264_ueCode(uint32_t *pulValue, sdp_bit_stream *pstBits)
{
    if (pulValue == nullptr || pstBits == nullptr) {
        return -1;
    }
    int iZeros = 0;
    while (read_bit_stream(1, pstBits) == 0) {
        // A failed read also returns 0 and would look like another leading zero, so the flag has
        // to be tested inside the loop. The 32nd zero is refused because its value would not fit
        // 32 bits.
        if (pstBits->iError != 0 || ++iZeros > 31) {
            pstBits->iError = 1;
            return -1;
        }
    }
    // Bits 00101 have two leading zeros and the rest 01, giving (1 << 2) - 1 + 1 = 4. With 31
    // zeros the largest result is 2^32 - 2, which still fits.
    uint32_t ulRest = read_bit_stream(iZeros, pstBits);
    if (pstBits->iError != 0) {
        return -1;
    }
    *pulValue = static_cast<uint32_t>((1ull << iZeros) - 1 + ulRest);
    return 0;
}

int get_h264_seCode(int32_t *plValue, sdp_bit_stream *pstBits)
{
    uint32_t ulCode = 0;
    if (plValue == nullptr || get_h264_ueCode(&ulCode, pstBits) != 0) {
        return -1;
    }
    // Odd codes are positive and even ones negative: 1, 2, 3, 4 become 1, -1, 2, -2. The sum is
    // done in 64 bits because ulCode + 1 can be beyond the int32_t range.
    int64_t llMagnitude = (static_cast<int64_t>(ulCode) + 1) / 2;
    *plValue = static_cast<int32_t>((ulCode & 1) ? llMagnitude : -llMagnitude);
    return 0;
}

// --- H.264 sequence parameter set ---------------------------------------------------------------

static uint32_t ue(sdp_bit_stream *pstBits)
{
    uint32_t ulValue = 0;
    get_h264_ueCode(&ulValue, pstBits);   // an error leaves the flag set; callers check it
    return ulValue;
}

static int32_t se(sdp_bit_stream *pstBits)
{
    int32_t lValue = 0;
    get_h264_seCode(&lValue, pstBits);
    return lValue;
}

// Consumes the delta codes of one list and drops the scales. They must still be decoded, because a
// list ends early when the next scale becomes 0, and the position of all later fields depends on
// how many codes were present.
static void skip_scaling_list(sdp_bit_stream *pstBits, int iSize)
{
    int64_t llLast = 8;
    int64_t llNext = 8;
    for (int j = 0; j < iSize && pstBits->iError == 0; j++) {
        if (llNext != 0) {
            // The second + 256 and % 256 bring a negative remainder back to 0..255. With a last
            // scale of 8, a delta of -8 gives 0 and ends the list, and a delta of -10 gives 254.
            llNext = (((llLast + se(pstBits) + 256) % 256) + 256) % 256;
        }
        if (llNext == 0) {
            break;   // the rest of the list repeats the last scale
        }
        llLast = llNext;
    }
}

// Walks the fields in stream order, since most have a variable length and the size can only be
// reached by decoding what precedes it. The outputs are written only when the whole walk succeeds.
int sdp_h264_sps_size(const unsigned char *pucSps, int iLen, uint16_t *pusWidth, uint16_t *pusHeight)
{
    // The low five bits of the NAL header are its type, and 7 is a sequence parameter set: a
    // header of 0x67 gives 0x67 & 0x1f = 7.
    if (pucSps == nullptr || iLen < 2 || pusWidth == nullptr || pusHeight == nullptr || (pucSps[0] & 0x1f) != 7) {
        return -1;
    }
    sdp_bit_stream stBits;
    sdp_bit_stream_init(&stBits, pucSps + 1, iLen - 1);
    uint32_t ulProfile = read_bit_stream(8, &stBits);
    read_bit_stream(8, &stBits);   // constraint flags
    read_bit_stream(8, &stBits);   // level_idc
    ue(&stBits);                   // seq_parameter_set_id
    // Profiles outside the list below do not carry chroma_format_idc, and 4:2:0 (value 1) is
    // implied for them.
    uint32_t ulChroma = 1;
    // Profiles whose parameter set has the chroma, bit depth and scaling matrix fields. Reading
    // these fields for another profile, or missing them for one of these, would shift all that
    // follows.
    static const uint32_t aulHighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128};
    bool bHigh = false;
    for (uint32_t ulP : aulHighProfiles) {
        bHigh |= ulP == ulProfile;
    }
    if (bHigh) {
        ulChroma = ue(&stBits);
        if (ulChroma > 3) {
            return -1;
        }
        if (ulChroma == 3) {
            read_bit_stream(1, &stBits);   // separate_colour_plane_flag
        }
        ue(&stBits);                       // bit_depth_luma_minus8
        ue(&stBits);                       // bit_depth_chroma_minus8
        read_bit_stream(1, &stBits);       // qpprime_y_zero_transform_bypass_flag
        if (read_bit_stream(1, &stBits) != 0) {   // seq_scaling_matrix_present_flag
            // The first six lists are 4x4 with 16 entries and the others 8x8 with 64. 4:4:4 has
            // six 8x8 lists instead of two, hence 12 against 8.
            int iLists = ulChroma == 3 ? 12 : 8;
            for (int i = 0; i < iLists && stBits.iError == 0; i++) {
                if (read_bit_stream(1, &stBits) != 0) {
                    skip_scaling_list(&stBits, i < 6 ? 16 : 64);
                }
            }
        }
    }
    ue(&stBits);                           // log2_max_frame_num_minus4
    uint32_t ulPocType = ue(&stBits);
    if (ulPocType == 0) {
        ue(&stBits);                       // log2_max_pic_order_cnt_lsb_minus4
    } else if (ulPocType == 1) {
        read_bit_stream(1, &stBits);       // delta_pic_order_always_zero_flag
        se(&stBits);                       // offset_for_non_ref_pic
        se(&stBits);                       // offset_for_top_to_bottom_field
        uint32_t ulCycle = ue(&stBits);
        // Bounds the loop below, as a ue code could otherwise ask for billions of rounds.
        if (ulCycle > SPS_MAX_POC_CYCLE) {
            return -1;
        }
        for (uint32_t i = 0; i < ulCycle && stBits.iError == 0; i++) {
            se(&stBits);                   // offset_for_ref_frame
        }
    }
    ue(&stBits);                           // max_num_ref_frames
    read_bit_stream(1, &stBits);           // gaps_in_frame_num_value_allowed_flag
    // The stream holds the sizes minus 1. They are widened to 64 bits first because a ue code goes
    // up to 2^32 - 2 and is multiplied below.
    int64_t llWidthMbs = static_cast<int64_t>(ue(&stBits)) + 1;
    int64_t llHeightMaps = static_cast<int64_t>(ue(&stBits)) + 1;
    int64_t llFrameMbsOnly = read_bit_stream(1, &stBits);
    if (llFrameMbsOnly == 0) {
        read_bit_stream(1, &stBits);       // mb_adaptive_frame_field_flag
    }
    read_bit_stream(1, &stBits);           // direct_8x8_inference_flag
    int64_t llLeft = 0, llRight = 0, llTop = 0, llBottom = 0;
    if (read_bit_stream(1, &stBits) != 0) {   // frame_cropping_flag
        llLeft = ue(&stBits);
        llRight = ue(&stBits);
        llTop = ue(&stBits);
        llBottom = ue(&stBits);
    }
    // One test covers all the reads above, thanks to the sticky flag. The zeros returned by failed
    // reads must not reach the size computation as if they were fields.
    if (stBits.iError != 0) {
        return -1;
    }
    // Crop offsets count chroma samples, so they are scaled by the subsampling: 2 across for 4:2:0
    // and 4:2:2, 2 down for 4:2:0 only.
    int64_t llCropX = (ulChroma == 1 || ulChroma == 2) ? 2 : 1;
    int64_t llCropY = ulChroma == 1 ? 2 : 1;
    // When frame_mbs_only_flag is 0 the height counts field units, so both height and vertical
    // crop double. For 4:2:0 with 68 map units, flag 1 and bottom crop 4, the height is 68 x 16 -
    // 2 x 4 = 1080. With 34 units, flag 0 and crop 2 it is 2 x 34 x 16 - 2 x 2 x 2 = 1080 too.
    int64_t llFields = 2 - llFrameMbsOnly;
    int64_t llWidth = llWidthMbs * 16 - llCropX * (llLeft + llRight);
    int64_t llHeight = llFields * llHeightMaps * 16 - llCropY * llFields * (llTop + llBottom);
    // Cropping can exceed the coded size and go to zero or below. The upper limit also keeps the
    // casts to uint16_t exact.
    if (llWidth <= 0 || llHeight <= 0 || llWidth > SDP_MAX_DIMENSION || llHeight > SDP_MAX_DIMENSION) {
        return -1;
    }
    *pusWidth = static_cast<uint16_t>(llWidth);
    *pusHeight = static_cast<uint16_t>(llHeight);
    return 0;
}

// --- fmtp readers --------------------------------------------------------------------------------

// Splits an fmtp parameter text (copied) at ';' into name/value pairs; names trimmed.
struct fmtp_params {
    // Private copy that the split may write into, so the caller's const text stays as it was. The
    // names and values are taken from it and are good only while this struct lives.
    char acText[SDP_LINE_MAX];
    char *apcName[SDP_FMTP_PARAMS];
    char *apcValue[SDP_FMTP_PARAMS];
    int iCount;
};

static int fmtp_split(const char *pcText, int iLen, fmtp_params *pstParams)
{
    // A length equal to SDP_LINE_MAX is refused because the copy needs one more byte for its NUL.
    if (pcText == nullptr || iLen < 0 || iLen >= SDP_LINE_MAX) {
        return -1;
    }
    std::memcpy(pstParams->acText, pcText, static_cast<size_t>(iLen));
    pstParams->acText[iLen] = '\0';
    char *apcPart[SDP_FMTP_PARAMS];
    int iParts = rtsp_text_split(pstParams->acText, ';', apcPart, SDP_FMTP_PARAMS);
    pstParams->iCount = 0;
    for (int i = 0; i < iParts; i++) {
        // A part without '=' is left out, so iCount may be lower than iParts: "a=1;b;c=2" yields
        // two pairs. It cannot exceed SDP_FMTP_PARAMS, the limit given to the split.
        char *pcValue = rtsp_text_cut(apcPart[i], '=');
        if (pcValue == nullptr) {
            continue;
        }
        pstParams->apcName[pstParams->iCount] = rtsp_text_trim(apcPart[i]);
        pstParams->apcValue[pstParams->iCount] = pcValue;
        pstParams->iCount++;
    }
    return 0;
}

// Names compare without regard to case, and the first of several equal names wins. NULL means the
// parameter is absent.
static const char *fmtp_get(const fmtp_params *pstParams, const char *pcName)
{
    for (int i = 0; i < pstParams->iCount; i++) {
        if (strcasecmp(pstParams->apcName[i], pcName) == 0) {
            return pstParams->apcValue[i];
        }
    }
    return nullptr;
}

int sdp_hex_decode(const char *pcText, unsigned char *pucOut)
{
    if (pcText == nullptr || pucOut == nullptr) {
        return -1;
    }
    int iBytes = 0;
    // Both characters of a pair must exist, so an odd last digit ends the loop: "01b" gives the
    // single byte 0x01. Empty text gives 0 bytes.
    for (size_t i = 0; pcText[i] != '\0' && pcText[i + 1] != '\0'; i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(pcText[i])) ||
            !std::isxdigit(static_cast<unsigned char>(pcText[i + 1]))) {
            return -1;
        }
        // Longer text is cut at the buffer size and still counts as success. pucOut must therefore
        // have room for SDP_PARAM_BYTES bytes.
        if (iBytes == SDP_PARAM_BYTES) {
            break;
        }
        char acPair[3] = {pcText[i], pcText[i + 1], '\0'};
        pucOut[iBytes++] = static_cast<unsigned char>(std::strtoul(acPair, nullptr, 16));
    }
    size_t ulLen = std::strlen(pcText);
    // The dropped odd character must still be a hexadecimal digit, unless the buffer is already
    // full.
    if ((ulLen & 1) && iBytes < SDP_PARAM_BYTES && !std::isxdigit(static_cast<unsigned char>(pcText[ulLen - 1]))) {
        return -1;
    }
    return iBytes;
}

int sdp_analyze_fmtp_intelli(const char *pcText, int iLen, sdp_intelli_fmtp **ppstOut)
{
    if (ppstOut == nullptr) {
        return -1;
    }
    fmtp_params stParams;
    if (fmtp_split(pcText, iLen, &stParams) != 0) {
        return -1;
    }
    // The order here is the order in which asValue is copied into the record below, so a new name
    // needs its index changed in both places.
    const char *apcNames[] = {"width", "height", "raw_width", "raw_height",
                              "crop_left", "crop_top", "crop_width", "crop_height"};
    int16_t asValue[8] = {};
    bool abFound[8] = {};
    for (int i = 0; i < 8; i++) {
        const char *pcValue = fmtp_get(&stParams, apcNames[i]);
        if (pcValue != nullptr) {
            asValue[i] = static_cast<int16_t>(std::strtol(pcValue, nullptr, 10));
            abFound[i] = true;
        }
    }
    // Only width and height are required. The other six stay 0 when absent, and a value that does
    // not start with a number reads as 0 but counts as found.
    if (!abFound[0] || !abFound[1]) {
        return -3;
    }
    auto *pstRec = static_cast<sdp_intelli_fmtp *>(os_malloc(sizeof(sdp_intelli_fmtp)));
    if (pstRec == nullptr) {
        return -2;
    }
    pstRec->sWidth = asValue[0];
    pstRec->sHeight = asValue[1];
    pstRec->sRawWidth = asValue[2];
    pstRec->sRawHeight = asValue[3];
    pstRec->sCropLeft = asValue[4];
    pstRec->sCropTop = asValue[5];
    pstRec->sCropWidth = asValue[6];
    pstRec->sCropHeight = asValue[7];
    *ppstOut = pstRec;
    return 0;
}

// Reads the video object layer header that follows a VOL start code (ISO/IEC 14496-2 6.2.3).
static int mpeg4_vol_size(const unsigned char *pucBuf, int iLen, uint16_t *pusWidth, uint16_t *pusHeight)
{
    // pucBuf starts right after the four bytes of the start code. Fields are read in stream order,
    // and those not needed are read only to move the position on.
    sdp_bit_stream stBits;
    sdp_bit_stream_init(&stBits, pucBuf, iLen);
    read_bit_stream(1, &stBits);                      // random_accessible_vol
    read_bit_stream(8, &stBits);                      // video_object_type_indication
    if (read_bit_stream(1, &stBits) != 0) {           // is_object_layer_identifier
        read_bit_stream(4, &stBits);                  // video_object_layer_verid
        read_bit_stream(3, &stBits);                  // video_object_layer_priority
    }
    if (read_bit_stream(4, &stBits) == 15) {          // aspect_ratio_info: extended PAR
        read_bit_stream(8, &stBits);
        read_bit_stream(8, &stBits);
    }
    if (read_bit_stream(1, &stBits) != 0) {           // vol_control_parameters
        read_bit_stream(2, &stBits);                  // chroma_format
        read_bit_stream(1, &stBits);                  // low_delay
        if (read_bit_stream(1, &stBits) != 0) {       // vbv_parameters
            // The vbv parameters with their markers take 79 bits. They are read one at a time
            // because a single read of more than 32 bits sets the error flag.
            for (int i = 0; i < 79; i++) {
                read_bit_stream(1, &stBits);
            }
        }
    }
    if (read_bit_stream(2, &stBits) != 0) {           // video_object_layer_shape: rectangular only
        return -1;
    }
    read_bit_stream(1, &stBits);                      // marker
    uint32_t ulResolution = read_bit_stream(16, &stBits);
    read_bit_stream(1, &stBits);                      // marker
    if (read_bit_stream(1, &stBits) != 0) {           // fixed_vop_rate
        int iBits = 1;
        // Finds the number of bits that can hold ulResolution - 1, at least 1. For 30, 29 >> 4 is
        // 1 and 29 >> 5 is 0, so 5 bits are skipped. For 0 the subtraction wraps and the limit of
        // 16 stops the loop.
        while (iBits < 16 && ((ulResolution - 1) >> iBits) != 0) {
            iBits++;
        }
        read_bit_stream(iBits, &stBits);              // fixed_vop_time_increment
    }
    read_bit_stream(1, &stBits);                      // marker
    uint32_t ulWidth = read_bit_stream(13, &stBits);
    read_bit_stream(1, &stBits);                      // marker
    uint32_t ulHeight = read_bit_stream(13, &stBits);
    // Covers all reads above, including a stream that ended early and returned zeros. The 13-bit
    // fields reach at most 8191, so the casts below lose nothing.
    if (stBits.iError != 0 || ulWidth == 0 || ulHeight == 0) {
        return -1;
    }
    *pusWidth = static_cast<uint16_t>(ulWidth);
    *pusHeight = static_cast<uint16_t>(ulHeight);
    return 0;
}

// Decodes the config to bytes, searches them for a video object layer header to get the size, and
// keeps the whole config, not just that header. The record is allocated last, so the earlier
// returns have nothing to free.
int sdp_analyze_fmtp_mpeg4(const char *pcText, int iLen, sdp_video_fmtp **ppstOut)
{
    if (ppstOut == nullptr) {
        return -1;
    }
    fmtp_params stParams;
    if (fmtp_split(pcText, iLen, &stParams) != 0) {
        return -1;
    }
    const char *pcConfig = fmtp_get(&stParams, "config");
    if (pcConfig == nullptr || std::strlen(pcConfig) > SDP_HEX_MAX) {
        return -3;
    }
    unsigned char aucConfig[SDP_PARAM_BYTES];
    int iBytes = sdp_hex_decode(pcConfig, aucConfig);
    if (iBytes <= 0) {
        return -3;
    }
    uint16_t usWidth = 0;
    uint16_t usHeight = 0;
    bool bFound = false;
    // Looks for 00 00 01 followed by 20 to 2F, the video object layer start codes. A header that
    // cannot be read does not end the search, and a later one may still supply the size.
    for (int i = 0; i + 4 <= iBytes && !bFound; i++) {
        if (aucConfig[i] == 0 && aucConfig[i + 1] == 0 && aucConfig[i + 2] == 1 && (aucConfig[i + 3] & 0xf0) == 0x20) {
            bFound = mpeg4_vol_size(aucConfig + i + 4, iBytes - i - 4, &usWidth, &usHeight) == 0;
        }
    }
    if (!bFound) {
        return -3;
    }
    auto *pstRec = static_cast<sdp_video_fmtp *>(os_malloc(sizeof(sdp_video_fmtp)));
    if (pstRec == nullptr) {
        return -2;
    }
    pstRec->usWidth = usWidth;
    pstRec->usHeight = usHeight;
    std::memcpy(pstRec->aucBytes, aucConfig, static_cast<size_t>(iBytes));
    pstRec->iLength = iBytes;
    *ppstOut = pstRec;
    return 0;
}

// H.264 sprop-parameter-sets: 0 with a record, 1 when nothing usable, -2 no memory.
static int fmtp_h264(const fmtp_params *pstParams, sdp_video_fmtp **ppstOut)
{
    const char *pcSets = fmtp_get(pstParams, "sprop-parameter-sets");
    if (pcSets == nullptr) {
        return 1;
    }
    // Both sets are needed, so a value with no comma is treated as unusable.
    const char *pcComma = std::strchr(pcSets, ',');
    if (pcComma == nullptr) {
        return 1;
    }
    int iSpsLen = static_cast<int>(pcComma - pcSets);
    const char *pcPps = pcComma + 1;
    // Stops at a second comma, so further parameter sets are ignored.
    int iPpsLen = static_cast<int>(std::strcspn(pcPps, ","));
    // Checked before decoding, so that both sets and their two start codes fit aucBytes. Sets of
    // 24 and 8 characters count as 18 + 6 = 24 bytes.
    if (iSpsLen * 3 >= SPS_B64_LIMIT || iPpsLen * 3 >= SPS_B64_LIMIT ||
        iSpsLen * 3 / 4 + iPpsLen * 3 / 4 > SPS_BYTES_LIMIT) {
        return 1;
    }
    sdp_video_fmtp stRec{};
    static const unsigned char aucStart[3] = {0, 0, 1};
    std::memcpy(stRec.aucBytes, aucStart, 3);
    int iSps = base64_dec(pcSets, iSpsLen, stRec.aucBytes + 3, sizeof(stRec.aucBytes) - 3);
    if (iSps <= 0) {
        return 1;
    }
    // Working copy without trailing zeros and emulation-prevention bytes (H.264 7.4.1).
    int iEnd = iSps;
    // Only the end of the working copy moves. iSps keeps the full decoded length, which places the
    // second set.
    while (iEnd > 0 && stRec.aucBytes[3 + iEnd - 1] == 0) {
        iEnd--;
    }
    unsigned char aucRbsp[SDP_PARAM_BYTES];
    int iRbsp = 0;
    int iZeros = 0;
    for (int i = 0; i < iEnd; i++) {
        unsigned char uc = stRec.aucBytes[3 + i];
        // A 3 after two zeros is an escape byte and is dropped: 00 00 03 01 becomes 00 00 01. The
        // zero count restarts, so a following 00 00 03 is handled as well. The size reader needs
        // this form, while the record keeps the escaped bytes.
        if (iZeros >= 2 && uc == 3) {
            iZeros = 0;
            continue;
        }
        iZeros = uc == 0 ? iZeros + 1 : 0;
        aucRbsp[iRbsp++] = uc;
    }
    if (sdp_h264_sps_size(aucRbsp, iRbsp, &stRec.usWidth, &stRec.usHeight) != 0) {
        return 1;
    }
    // The second start code goes right behind the decoded SPS, giving the layout 00 00 01 SPS 00
    // 00 01 PPS.
    int iPos = 3 + iSps;
    std::memcpy(stRec.aucBytes + iPos, aucStart, 3);
    iPos += 3;
    int iPps = base64_dec(pcPps, iPpsLen, stRec.aucBytes + iPos, sizeof(stRec.aucBytes) - static_cast<size_t>(iPos));
    if (iPps < 0) {
        return 1;
    }
    stRec.iLength = iPos + iPps;
    auto *pstRec = static_cast<sdp_video_fmtp *>(os_malloc(sizeof(sdp_video_fmtp)));
    if (pstRec == nullptr) {
        return -2;
    }
    *pstRec = stRec;
    *ppstOut = pstRec;
    return 0;
}

// Returns as fmtp_h264 does: 0 with a record, 1 when none of the three parameters is present, -2
// on no memory. One parameter is enough for a record, and the absent ones get defaults.
static int fmtp_amr(const fmtp_params *pstParams, sdp_amr_fmtp **ppstOut)
{
    const char *pcOctet = fmtp_get(pstParams, "octet-align");
    const char *pcCrc = fmtp_get(pstParams, "crc");
    const char *pcInter = fmtp_get(pstParams, "interleaving");
    if (pcOctet == nullptr && pcCrc == nullptr && pcInter == nullptr) {
        return 1;
    }
    auto *pstRec = static_cast<sdp_amr_fmtp *>(os_malloc(sizeof(sdp_amr_fmtp)));
    if (pstRec == nullptr) {
        return -2;
    }
    pstRec->ucOctetAlign = pcOctet != nullptr ? static_cast<uint8_t>(std::strtol(pcOctet, nullptr, 10)) : 1;
    pstRec->ucCrc = pcCrc != nullptr ? static_cast<uint8_t>(std::strtol(pcCrc, nullptr, 10)) : 0;
    pstRec->ucInterleaving = pcInter != nullptr ? static_cast<uint8_t>(std::strtol(pcInter, nullptr, 10)) : 0;
    *ppstOut = pstRec;
    return 0;
}

// Fills a local record first and allocates only when the mode or the config was usable. Either
// alone is enough, and the return codes are those of fmtp_h264.
static int fmtp_aac(const fmtp_params *pstParams, sdp_aac_fmtp **ppstOut)
{
    sdp_aac_fmtp stRec{};
    bool bAny = false;
    const char *pcMode = fmtp_get(pstParams, "mode");
    if (pcMode != nullptr && rtsp_text_store(stRec.acMode, sizeof(stRec.acMode), pcMode) == 0) {
        bAny = true;
    }
    const char *pcConfig = fmtp_get(pstParams, "config");
    if (pcConfig != nullptr && std::strlen(pcConfig) <= SDP_HEX_MAX) {
        int iBytes = sdp_hex_decode(pcConfig, stRec.aucConfig);
        // A failed decode may already have written some bytes. iConfigLength then stays 0, so that
        // length, not the buffer content, tells whether a config is present.
        if (iBytes >= 0) {
            stRec.iConfigLength = iBytes;
            bAny = true;
        }
    }
    if (!bAny) {
        return 1;
    }
    auto *pstRec = static_cast<sdp_aac_fmtp *>(os_malloc(sizeof(sdp_aac_fmtp)));
    if (pstRec == nullptr) {
        return -2;
    }
    *pstRec = stRec;
    *ppstOut = pstRec;
    return 0;
}

// --- lines ---------------------------------------------------------------------------------------

static void media_set_codec(sdp_media *pstMedia, void *pvCodec, int iKind)
{
    // The media takes ownership of the new record and the previous one is freed, so the last
    // usable fmtp wins. Pointer and kind change together because readers pick the record type by
    // iCodecKind.
    os_free(pstMedia->pvCodec);
    pstMedia->pvCodec = pvCodec;
    pstMedia->iCodecKind = iKind;
}

// The payload-type word at the start of an rtpmap/fmtp/framesize value must be the media's.
static char *match_payload(const sdp_media *pstMedia, char *pcValue)
{
    // Cuts the value in place at the first blank: for payload type 96, "96 H264/90000" returns
    // "H264/90000". NULL means the line is for another payload type or does not start with a
    // number.
    char *pcRest = pcValue + std::strcspn(pcValue, " \t");
    if (*pcRest != '\0') {
        *pcRest++ = '\0';
    }
    // At most three digits are accepted, which also keeps strtol far from overflow.
    if (*pcValue == '\0' || pcValue[std::strspn(pcValue, "0123456789")] != '\0' || std::strlen(pcValue) > 3 ||
        std::strtol(pcValue, nullptr, 10) != pstMedia->ucPayloadType) {
        return nullptr;
    }
    return rtsp_text_trim(pcRest);
}

// fmtp of the media's encoding: 0 handled, -1 no memory (fails the parse).
static int media_fmtp(sdp_media *pstMedia, char *pcParams)
{
    int iLen = static_cast<int>(std::strlen(pcParams));
    // The encoding name comes from parse_rtpmap, so the rtpmap line has to precede the fmtp line
    // for the right reader to be chosen.
    const char *pcEnc = pstMedia->acEncoding;
    if (strcasecmp(pcEnc, "MP4V-ES") == 0) {
        sdp_video_fmtp *pstRec = nullptr;
        int iRet = sdp_analyze_fmtp_mpeg4(pcParams, iLen, &pstRec);
        if (iRet == 0) {
            media_set_codec(pstMedia, pstRec, SDP_CODEC_VIDEO);
        }
        // Only -2, no memory, is passed on as a failure. Bad parameters leave the media with the
        // codec record it had, and the parse goes on.
        return iRet == -2 ? -1 : 0;
    }
    if (strcasecmp(pcEnc, "X-META-FD") == 0 || strcasecmp(pcEnc, "X-META-OD") == 0 ||
        strcasecmp(pcEnc, "X-META-TA") == 0) {
        sdp_intelli_fmtp *pstRec = nullptr;
        int iRet = sdp_analyze_fmtp_intelli(pcParams, iLen, &pstRec);
        if (iRet == 0) {
            media_set_codec(pstMedia, pstRec, SDP_CODEC_INTELLI);
        }
        return iRet == -2 ? -1 : 0;
    }
    bool bH264 = strcasecmp(pcEnc, "H264") == 0;
    bool bAmr = strcasecmp(pcEnc, "AMR") == 0;
    bool bAac = strcasecmp(pcEnc, "mpeg4-generic") == 0;
    if (!bH264 && !bAmr && !bAac) {
        return 0;
    }
    fmtp_params stParams;
    if (fmtp_split(pcParams, iLen, &stParams) != 0) {
        return 0;
    }
    int iRet = 1;
    if (bH264) {
        sdp_video_fmtp *pstRec = nullptr;
        iRet = fmtp_h264(&stParams, &pstRec);
        if (iRet == 0) {
            media_set_codec(pstMedia, pstRec, SDP_CODEC_VIDEO);
        }
    } else if (bAmr) {
        sdp_amr_fmtp *pstRec = nullptr;
        iRet = fmtp_amr(&stParams, &pstRec);
        if (iRet == 0) {
            media_set_codec(pstMedia, pstRec, SDP_CODEC_AMR);
        }
    } else {
        sdp_aac_fmtp *pstRec = nullptr;
        iRet = fmtp_aac(&stParams, &pstRec);
        if (iRet == 0) {
            media_set_codec(pstMedia, pstRec, SDP_CODEC_AAC);
        }
    }
    return iRet == -2 ? -1 : 0;
}

static void parse_rtpmap(sdp_media *pstMedia, char *pcValue)
{
    char *pcRest = match_payload(pstMedia, pcValue);
    if (pcRest == nullptr) {
        return;
    }
    char *apcPart[3];
    int iCount = rtsp_text_split(pcRest, '/', apcPart, 3);
    // Name and clock rate are both required, and the name is stored first: if it does not fit,
    // rate and channels are left alone. "mpeg4-generic/16000/1" has three parts and sets one
    // channel.
    if (iCount < 2 || rtsp_text_store(pstMedia->acEncoding, sizeof(pstMedia->acEncoding), apcPart[0]) != 0) {
        return;
    }
    pstMedia->iClockRate = static_cast<int>(std::strtol(apcPart[1], nullptr, 10));
    pstMedia->iChannels = iCount == 3 ? static_cast<int>(std::strtol(apcPart[2], nullptr, 10)) : 0;
}

static int parse_framesize(sdp_media *pstMedia, char *pcValue)
{
    // A size from framesize never replaces an existing record, whereas a usable fmtp replaces one
    // made here. The fmtp therefore wins in either order.
    if (pstMedia->pvCodec != nullptr) {
        return 0;
    }
    char *pcRest = match_payload(pstMedia, pcValue);
    if (pcRest == nullptr) {
        return 0;
    }
    char *apcPart[2];
    // Expects width and height joined by a dash: "1280-720" gives 1280 and 720.
    if (rtsp_text_split(pcRest, '-', apcPart, 2) != 2) {
        return 0;
    }
    auto *pstRec = static_cast<sdp_video_fmtp *>(os_malloc(sizeof(sdp_video_fmtp)));
    if (pstRec == nullptr) {
        return -1;
    }
    pstRec->usWidth = static_cast<uint16_t>(std::strtol(apcPart[0], nullptr, 10));
    pstRec->usHeight = static_cast<uint16_t>(std::strtol(apcPart[1], nullptr, 10));
    media_set_codec(pstMedia, pstRec, SDP_CODEC_VIDEO);
    return 0;
}

// a= line at the given level: 0 done, -1 no memory.
static int parse_attribute(sdp_analyze *pstSdp, sdp_media *pstMedia, int iLevel, char *pcText)
{
    char *pcValue = rtsp_text_cut(pcText, ':');
    char *pcName = rtsp_text_trim(pcText);
    // Attributes without a colon are flags. Only the three directions of a media are used; the
    // same flags at session level are ignored.
    if (pcValue == nullptr) {
        if (iLevel == 2) {
            if (std::strcmp(pcName, "recvonly") == 0) {
                pstMedia->iDirection = SDP_DIR_RECVONLY;
            } else if (std::strcmp(pcName, "sendonly") == 0) {
                pstMedia->iDirection = SDP_DIR_SENDONLY;
            } else if (std::strcmp(pcName, "sendrecv") == 0) {
                pstMedia->iDirection = SDP_DIR_SENDRECV;
            }
        }
        return 0;
    }
    if (iLevel == 1) {
        if (std::strcmp(pcName, "control") == 0) {
            rtsp_text_store(pstSdp->acControl, sizeof(pstSdp->acControl), pcValue);
        }
        return 0;
    }
    // Drops attributes seen before v=. Past this point the level is 2, which is set only after
    // parse_media succeeded, so pstMedia is not NULL.
    if (iLevel != 2) {
        return 0;
    }
    if (std::strcmp(pcName, "rtpmap") == 0) {
        parse_rtpmap(pstMedia, pcValue);
    } else if (std::strcmp(pcName, "control") == 0) {
        rtsp_text_store(pstMedia->acControl, sizeof(pstMedia->acControl), pcValue);
    } else if (std::strcmp(pcName, "framesize") == 0) {
        // framesize and fmtp are the only attributes that allocate, so they alone can return a
        // failure.
        return parse_framesize(pstMedia, pcValue);
    } else if (std::strcmp(pcName, "fmtp") == 0) {
        char *pcParams = match_payload(pstMedia, pcValue);
        if (pcParams != nullptr) {
            return media_fmtp(pstMedia, pcParams);
        }
    } else if (std::strcmp(pcName, "x-onvif-track") == 0) {
        if (*pcValue != '\0') {
            rtsp_text_store(pstMedia->acOnvifTrack, sizeof(pstMedia->acOnvifTrack), pcValue);
        }
    }
    return 0;
}

// Takes network type, address type and address. With fewer words, or an address too long, the
// outputs stay as they were, so a media keeps the connection inherited from the session.
static void parse_connection(char *pcValue, char *pcAddr, int *piTtl)
{
    char *apcPart[3];
    char *pcSave = nullptr;
    int iCount = 0;
    for (char *pc = strtok_r(pcValue, " \t", &pcSave); pc != nullptr && iCount < 3; pc = strtok_r(nullptr, " \t", &pcSave)) {
        apcPart[iCount++] = pc;
    }
    if (iCount < 3) {
        return;
    }
    // The suffix is a TTL only for IP4: "/127" gives 127. For IP6 it is a count of addresses, so
    // the TTL is set to 0.
    char *pcTtl = rtsp_text_cut(apcPart[2], '/');
    if (std::strlen(apcPart[2]) > SDP_ADDR_MAX - 1) {
        return;
    }
    std::strcpy(pcAddr, apcPart[2]);
    *piTtl = (pcTtl != nullptr && std::strcmp(apcPart[1], "IP4") == 0) ? static_cast<int>(std::strtol(pcTtl, nullptr, 10)) : 0;
}

// m= line: a new media; NULL on no memory.
static sdp_media *parse_media(sdp_analyze *pstSdp, char *pcValue)
{
    auto *pstMedia = static_cast<sdp_media *>(os_malloc(sizeof(sdp_media)));
    if (pstMedia == nullptr) {
        return nullptr;
    }
    // Copies the session's connection as it stands now. A c= line later in this media section
    // overwrites it.
    std::memcpy(pstMedia->acAddress, pstSdp->acAddress, sizeof(pstMedia->acAddress));
    pstMedia->iTtl = pstSdp->iTtl;
    // Attached before the line is parsed, so the session owns the media at once and destroying it
    // on a later failure frees both. A malformed m= line also keeps its entry, and the attributes
    // after it do not land on the previous media.
    queue_attach(pstMedia, &pstSdp->stMedia);
    char *apcPart[16];
    char *pcSave = nullptr;
    int iCount = 0;
    for (char *pc = strtok_r(pcValue, " \t", &pcSave); pc != nullptr && iCount < 16; pc = strtok_r(nullptr, " \t", &pcSave)) {
        apcPart[iCount++] = pc;
    }
    if (iCount < 4 || rtsp_text_store(pstMedia->acMedia, sizeof(pstMedia->acMedia), apcPart[0]) != 0) {
        return pstMedia;
    }
    // strtol stops at a slash, so "5000/2" gives port 5000. Out-of-range ports become 0.
    long lPort = std::strtol(apcPart[1], nullptr, 10);
    pstMedia->usPort = (lPort < 0 || lPort > 65535) ? 0 : static_cast<uint16_t>(lPort);
    if (rtsp_text_store(pstMedia->acProtocol, sizeof(pstMedia->acProtocol), apcPart[2]) != 0) {
        return pstMedia;
    }
    // Only the first listed format is kept. match_payload then skips rtpmap, fmtp and framesize
    // lines for the others.
    long lType = std::strtol(apcPart[3], nullptr, 10);
    pstMedia->ucPayloadType = static_cast<uint8_t>(lType & 0xff);
    return pstMedia;
}

// Absolute URL of a control: the control itself when it holds "://", the base for "*", else
// the base, '/', the control; one trailing '/' removed. -1 when longer than 255 characters.
static int resolve_url(char *pcOut, const char *pcBase, const char *pcControl)
{
    // Large enough for the longest join: a base of 255, a slash and a control of 127 characters
    // make 383, below the 640 bytes here.
    char acUrl[2 * SDP_URL_MAX + SDP_CONTROL_MAX];
    if (std::strstr(pcControl, "://") != nullptr) {
        snprintf(acUrl, sizeof(acUrl), "%s", pcControl);
    } else if (std::strcmp(pcControl, "*") == 0) {
        snprintf(acUrl, sizeof(acUrl), "%s", pcBase);
    } else {
        size_t ulBase = std::strlen(pcBase);
        // Avoids a double slash. An empty control gives the base plus '/', and the trailing slash
        // removal below turns that back into the base.
        const char *pcSep = (ulBase > 0 && pcBase[ulBase - 1] == '/') ? "" : "/";
        snprintf(acUrl, sizeof(acUrl), "%s%s%s", pcBase, pcSep, pcControl);
    }
    size_t ulLen = std::strlen(acUrl);
    if (ulLen > 0 && acUrl[ulLen - 1] == '/') {
        acUrl[--ulLen] = '\0';
    }
    if (ulLen > SDP_URL_MAX - 1) {
        return -1;
    }
    std::memcpy(pcOut, acUrl, ulLen + 1);
    return 0;
}

// Copies each line into a local buffer that the helpers may cut up in place, since the caller's
// text is const. Failures after the allocation go through sdp_analyze_destroy, which frees the
// media attached so far.
sdp_analyze *sdp_analyze_create(const char *pcBaseUrl, int iLen, const char *pcText)
{
    if (pcBaseUrl == nullptr) {
        pcBaseUrl = "";
    }
    if (std::strlen(pcBaseUrl) >= SDP_URL_MAX) {
        return nullptr;
    }
    auto *pstSdp = static_cast<sdp_analyze *>(os_malloc(sizeof(sdp_analyze)));
    if (pstSdp == nullptr) {
        return nullptr;
    }
    // Has to come before the first possible sdp_analyze_destroy, which empties this queue.
    queue_init(&pstSdp->stMedia);
    if (pcText == nullptr || iLen < 0) {
        iLen = 0;
    }
    // Level 0 ignores c= and a= lines until v= is seen, 1 sends them to the session, 2 to the
    // media of the latest m= line.
    int iLevel = 0;
    sdp_media *pstMedia = nullptr;
    int iPos = 0;
    char acLine[SDP_LINE_MAX];
    while (iPos < iLen && pcText[iPos] != '\0') {
        int iStart = iPos;
        while (iPos < iLen && pcText[iPos] != '\0' && pcText[iPos] != '\n') {
            iPos++;
        }
        int iLineLen = iPos - iStart;
        if (iPos < iLen && pcText[iPos] == '\n') {
            iPos++;
        }
        // Dropping the carriage return lets lines end in CR LF or LF alone. It is done before the
        // length check, so it does not count towards the limit.
        if (iLineLen > 0 && pcText[iStart + iLineLen - 1] == '\r') {
            iLineLen--;
        }
        if (iLineLen >= SDP_LINE_MAX) {
            sdp_analyze_destroy(pstSdp);
            return nullptr;
        }
        std::memcpy(acLine, pcText + iStart, static_cast<size_t>(iLineLen));
        acLine[iLineLen] = '\0';
        if (iLineLen < 2 || acLine[1] != '=') {
            continue;   // not "x=": the type is not one character or there is no '='
        }
        char cType = acLine[0];
        char *pcValue = acLine + 2;
        int iRet = 0;
        switch (cType) {
        case 'v':
            iLevel = 1;
            break;
        case 'c':
            if (iLevel == 1) {
                parse_connection(pcValue, pstSdp->acAddress, &pstSdp->iTtl);
            } else if (iLevel == 2) {
                parse_connection(pcValue, pstMedia->acAddress, &pstMedia->iTtl);
            }
            break;
        case 'm':
            pstMedia = parse_media(pstSdp, pcValue);
            iRet = pstMedia == nullptr ? -1 : 0;
            iLevel = 2;
            break;
        case 'a':
            iRet = parse_attribute(pstSdp, pstMedia, iLevel, pcValue);
            break;
        default:
            break;
        }
        if (iRet != 0) {
            sdp_analyze_destroy(pstSdp);
            return nullptr;
        }
    }
    // Done after the loop because a control attribute may come anywhere in its section. Media
    // controls are joined to pcBaseUrl, not to the session's own control URL.
    if (resolve_url(pstSdp->acUrl, pcBaseUrl, pstSdp->acControl) != 0) {
        sdp_analyze_destroy(pstSdp);
        return nullptr;
    }
    for (sdp_media *pst = sdp_get_media(pstSdp, nullptr); pst != nullptr; pst = sdp_get_media(pstSdp, pst)) {
        if (resolve_url(pst->acUrl, pcBaseUrl, pst->acControl) != 0) {
            sdp_analyze_destroy(pstSdp);
            return nullptr;
        }
    }
    return pstSdp;
}

// Nodes are cast straight to sdp_media, which works because stLink is its first member. Moving
// that field would break the walk here and in sdp_analyze_destroy.
sdp_media *sdp_get_media(sdp_analyze *pstSdp, sdp_media *pstPrev)
{
    if (pstSdp == nullptr) {
        return nullptr;
    }
    if (pstPrev == nullptr) {
        return pstSdp->stMedia.count > 0 ? reinterpret_cast<sdp_media *>(pstSdp->stMedia.first) : nullptr;
    }
    return reinterpret_cast<sdp_media *>(pstPrev->stLink.next);
}

void sdp_analyze_destroy(sdp_analyze *pstSdp)
{
    if (pstSdp == nullptr) {
        return;
    }
    // The codec record is freed before the media that holds its only pointer. The record kinds are
    // plain structs without pointers of their own, so one os_free is enough whatever iCodecKind
    // says.
    while (auto *pstMedia = static_cast<sdp_media *>(queue_detach(&pstSdp->stMedia))) {
        os_free(pstMedia->pvCodec);
        os_free(pstMedia);
    }
    os_free(pstSdp);
}
