// Video side of the codec interface: the H.264 and JPEG (X-JPEG) encoder families over the codec
// library, shared between RTSP sessions through the session database, with the per-frame
// information, the SPS/PPS copies for the SDP builder and the electronic-zoom state.
// Threads: opens, starts and closes from the RTSP thread under g_mtxH264 (H.264), xmutex
// (JPEG and X-JPEG names) or mmutex (MJPEG names); gets and releases from the sender threads under the resource's
// encoder and release mutexes (taken inside the database). g_mtxZoom guards the zoom states and
// is taken inside a fetch (encoder mutex held), never the other way round.
#include "jt_enc.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "jt_enc_common.h"
#include "jt_venc_seq.h"
#include "tq7_param_set.h"

using jt_enc::err;
using jt_enc::lib_fail;

// The MJPEG names hand out a picture's scan data without its header segments (see
// jt_venc_seq.h).
int jt_enc_mjpeg_remove_sos(const uint8_t* pucPic, uint32_t ulLen)
{
    // Walks the marker segments from the start of the picture and returns the offset of the first
    // byte after the SOS header. SOI moves i to 2, a DQT segment of length 67 then moves it to 71,
    // and an SOS of length 12 right behind it gives 85.
    uint32_t i = 0;
    // The walk also stops at a byte pair that does not begin with 0xFF or when fewer than two
    // bytes are left. No SOS was passed in these cases, so the result is -1.
    while (i + 2 <= ulLen && pucPic[i] == 0xFF) {
        const uint8_t ucMarker = pucPic[i + 1];
        if (ucMarker >= 0xD0 && ucMarker <= 0xD9) {
            i += 2;   // RSTn, SOI and EOI carry no length
            continue;
        }
        // The two length bytes follow the marker, so a picture cut off there must not be read past
        // its end.
        if (i + 4 > ulLen) {
            break;
        }
        // The length is big-endian and counts its own two bytes but not the marker's, hence the
        // extra 2. A length that points past the picture ends the loop at the next test.
        i += 2 + (static_cast<uint32_t>(pucPic[i + 2]) << 8 | pucPic[i + 3]);
        if (ucMarker == 0xDA) {
            // An offset equal to ulLen is accepted and means an empty scan. A larger one must not
            // get out, because mjpeg_strip subtracts the result from the unsigned picture length.
            return i <= ulLen ? static_cast<int>(i) : -1;
        }
    }
    return -1;
}

namespace {

// Held over a whole open, start or close, so that the search for a file name and the adding of its
// resource are one step for the callers of the family.
std::mutex g_mtxH264;
std::mutex xmutex;   // the JPEG and X-JPEG names
std::mutex mmutex;   // the MJPEG names
std::mutex g_mtxZoom;

// Word numbers in the aulWord array of the database's parameter record. Word 0 holds the codec
// number, and the place of the timestamp depends on it, so a reader must know the codec before it
// picks kWordH264Ts or kWordJpegTs.
constexpr int kWordBandwidth = 1, kWordSize = 3, kWordZoom = 4;
constexpr int kWordH264Ts = 9, kWordSpsPpsHeader = 10, kWordJpegTs = 5;

// ---- sequence header ------------------------------------------------------------------------

// Finds the next start code (00 00 01) at or after i within n bytes; n when none.
size_t next_start_code(const uint8_t* p, size_t i, size_t n)
{
    // The bound keeps the read of p[i + 2] inside n. A four-byte start code 00 00 00 01 at offset
    // 0 is found at offset 1, so its leading zero counts as the end of whatever stands before it.
    for (; i + 3 <= n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            return i;
        }
    }
    return n;
}

// ---- electronic zoom ------------------------------------------------------------------------

struct EzoomState {
    // The zoom state of one resource. The functions below copy it out of the database record,
    // change the copy and write it back whole, all under g_mtxZoom; a change that is not written
    // back is lost.
    uint32_t ulRid;
    // The sid that asked for the latest move and is named in its result; -1 until the first move.
    int32_t lOwnerSid;
    uint32_t ulState;  // 0 idle, 1 moving, 3 ended
    // The ratio the encoder was opened with. Moves to a smaller ratio are refused.
    uint32_t ulSmallest;
    uint16_t usWidth, usHeight, usFrameRateIndex, usPad;
    // The position the library last reported as applied. It is signed and 64 bits wide because the
    // step formula needs negative distances and products larger than 32 bits.
    int64_t allCur[3];   // x, y, ratio
    uint32_t aulWord[3];
    int64_t allTarget[3];
    // Pictures left for x, y and ratio. The three count down independently, and the move is over
    // when all are 0.
    uint32_t aulSteps[3];
    jt_ezoom_callback pfCallback;
};
// The state goes to the database as an address and a size, so it has to stay plain data within
// that size.
static_assert(sizeof(EzoomState) <= JT_SESSION_DB_EZOOM_SIZE, "zoom state must fit the database record");

const uint8_t kPicturesPerSecond[] = {60, 60, 50, 30, 30, 25, 20, 20, 15, 15, 13, 12, 12, 10, 10,
                                      8,  7,  6,  6,  6,  5,  5,  4,  4,  3,  3,  3,  2,  2,  1,
                                      1,  1,  16, 16, 8,  8,  23, 11, 8,  6,  2,  1,  50, 25};

// Frame-rate index of a frame rate: the first entry of the table with that many pictures.
uint16_t frame_rate_index(uint16_t usFps)
{
    // The table holds some rates more than once and the lowest index wins: 25 gives 5, not the
    // last entry. All entries are above 0, so the rate read back through the index is never 0.
    for (size_t i = 0; i < sizeof(kPicturesPerSecond); ++i) {
        if (kPicturesPerSecond[i] == usFps) {
            return static_cast<uint16_t>(i);
        }
    }
    return 3;  // 30 pictures per second
}

// Reports the end of a move to its owner and sets the copy in pst back to idle; the caller still
// has to store it. The callback runs while the caller holds g_mtxZoom, which is not recursive, so
// it must not call the zoom functions here.
void ezoom_end(EzoomState* pst, int32_t lStatus)
{
    // The status values passed in are 0 for target reached, -1 for steps used up elsewhere, -3 for
    // a zoom parameter or state error of the library, -4 for a move stopped or replaced, and -5
    // for other library errors.
    jt_ezoom_result stRes{};
    stRes.lSid = pst->lOwnerSid;
    stRes.lStatus = lStatus;
    stRes.ulX = static_cast<uint32_t>(pst->allCur[0]);
    stRes.ulY = static_cast<uint32_t>(pst->allCur[1]);
    stRes.ulRatio = static_cast<uint32_t>(pst->allCur[2]);
    memcpy(stRes.aulWord, pst->aulWord, sizeof(stRes.aulWord));
    pst->ulState = 0;
    if (pst->pfCallback) {
        pst->pfCallback(&stRes);
    }
}

// ---- frame hand-over with the database ------------------------------------------------------

// MJPEG parameter record bytes 8..15: {type, Q, width, height, restart interval}.
constexpr size_t kMjpegHeaderAt = 8, kMjpegHeaderLen = 8;

// The per-picture MJPEG step of a fetch: the scan data as the MJPEG frame record and the
// picture's Q (information word 1) into the parameter record.
int mjpeg_strip(const char* pcFunc, uint32_t ulRid, const TQ7_CL_VENC_STREAM& st)
{
    // A missing picture takes the same way out as one without an SOS header.
    const int iScan = st.pucData ? jt_enc_mjpeg_remove_sos(st.pucData, st.ulLength) : -1;
    if (iScan < 0) {
        err(pcFunc, "jt_enc_mjpeg_remove_sos ret=%d\n", iScan);
        return -1;
    }
    session_db_es_info stFrame{};
    // The record points into the library's picture and is not a copy, so it can be used only as
    // long as the picture has not been handed back.
    stFrame.stMjpeg.pucData = st.pucData + iScan;
    stFrame.stMjpeg.ulLength = st.ulLength - static_cast<uint32_t>(iScan);
    stFrame.stMjpeg.ulTimestamp = st.ulTimestamp;
    session_db_para_info_mjpeg stPara{};
    if (jt_session_db_set_es_info_mjpeg_from_rid(ulRid, &stFrame) != 0 ||
        jt_session_db_get_para_info_mjpeg_from_rid(ulRid, &stPara) != 0) {
        return -1;
    }
    // Only the Q byte is changed. The record is read first so that type, size and restart interval
    // from the open survive the write.
    reinterpret_cast<uint8_t*>(stPara.aulWord)[kMjpegHeaderAt + 1] = static_cast<uint8_t>(st.aulInfo[1]);
    return jt_session_db_set_para_info_mjpeg_from_rid(ulRid, &stPara);
}

// The MJPEG parameter record of a new resource: type 64 with restart markers, else 0; the
// file's Q until the first picture reports its own.
int mjpeg_para_set(uint32_t ulRid, const TQ7_CL_VENC_JPEG_PARAM& stP)
{
    session_db_para_info_mjpeg stPara{};
    // The eight header bytes lie inside the word array and are filled bytewise; width, height and
    // restart interval follow type and Q as three 16-bit values in the machine's byte order.
    uint8_t* pucHdr = reinterpret_cast<uint8_t*>(stPara.aulWord) + kMjpegHeaderAt;
    const uint16_t ausWords[3] = {stP.usWidth, stP.usHeight, static_cast<uint16_t>(stP.ulDriNum)};
    pucHdr[0] = stP.ulDriNum != 0 ? 64 : 0;
    pucHdr[1] = static_cast<uint8_t>(stP.ulQScale);
    memcpy(pucHdr + 2, ausWords, sizeof(ausWords));
    return jt_session_db_set_para_info_mjpeg_from_rid(ulRid, &stPara);
}

// Travels through the database as the user pointer of the frame operations. It lives on the
// caller's stack, which is enough because it is used within that one database call.
struct FetchCtx {
    const char* pcFunc;
    int iCodec;
};

// The database calls this to take the next picture of a resource from the library. It checks the
// picture, moves a running zoom by one step, and brings the stored MJPEG, timestamp and SPS/PPS
// records up to date before a session sees the frame. A nonzero result makes the get fail.
int venc_fetch(void* pvUser, uint32_t ulRid, session_db_es_info* pstFrame)
{
    const FetchCtx* pCtx = static_cast<const FetchCtx*>(pvUser);
    TQ7_CL_VENC_STREAM& st = pstFrame->stVenc;
    memset(&st, 0, sizeof(st));
    if (tq7_cl_venc_get_stream_data(ulRid, 0, &st) < 0) {
        lib_fail(pCtx->pcFunc, "tq7_cl_venc_get_stream_data");
        return -1;
    }
    // The library's lengths and offsets are checked before anybody reads the frame with them.
    if ((st.ulLength > 0 && !st.pucData) || st.ulLength > 0x00FFFFFFu) {
        err(pCtx->pcFunc, "invalid stream data\n");
        return -1;
    }
    // A used entry must leave room for its 4-byte start code within the picture. Entries of type 0
    // are unused and their offsets are not looked at. The parameter-set search below relies on
    // this when it adds 4 to an offset.
    for (int i = 0; i < TQ7_CL_VENC_NAL_NUM; ++i) {
        if (TQ7_CL_NAL_TYPE(st.aulNal[i]) != 0 && TQ7_CL_NAL_OFFSET(st.aulNal[i]) + 4 > st.ulLength) {
            err(pCtx->pcFunc, "invalid stream data\n");
            return -1;
        }
    }
    // A zoom moves one step per fetched picture, so it stands still while nobody fetches. The
    // result is ignored because a failed zoom step must not cost the picture.
    codecif_post_ezoom_exe(ulRid);
    if (pCtx->iCodec == JT_PARA_CODEC_MJPEG && mjpeg_strip(pCtx->pcFunc, ulRid, st) != 0) {
        return -1;
    }
    // The newest timestamp for later opens and parameter queries; stored once per frame (every
    // session's get would store the same value).
    jt_session_db_set_para_word_from_rid(ulRid, pCtx->iCodec == JT_PARA_CODEC_H264 ? kWordH264Ts : kWordJpegTs, st.ulTimestamp);
    // The rest concerns parameter sets, which JPEG pictures do not have.
    if (pCtx->iCodec != JT_PARA_CODEC_H264) {
        return 0;
    }
    // A new SPS/PPS pair in the stream replaces the stored copies (the SDP builder reads them).
    const uint8_t* pSps = nullptr;
    const uint8_t* pPps = nullptr;
    uint32_t ulSpsLen = 0, ulPpsLen = 0;
    // The last entry is looked at only as the possible end of an earlier one, which is why the
    // loop stops one short.
    for (int i = 0; i < TQ7_CL_VENC_NAL_NUM - 1; ++i) {
        const int iType = TQ7_CL_NAL_TYPE(st.aulNal[i]);
        if (iType != 7 && iType != 8) {
            continue;
        }
        // A set runs from behind its start code to the next used entry, or to the end of the
        // picture. With an SPS at offset 6, a PPS at 20 and a slice at 30, the SPS is bytes 10 to
        // 19 and the PPS bytes 24 to 29.
        const uint32_t ulBegin = TQ7_CL_NAL_OFFSET(st.aulNal[i]) + 4;
        uint32_t ulEnd = st.ulLength;
        for (int k = i + 1; k < TQ7_CL_VENC_NAL_NUM; ++k) {
            if (TQ7_CL_NAL_TYPE(st.aulNal[k]) != 0) {
                ulEnd = TQ7_CL_NAL_OFFSET(st.aulNal[k]);
                break;
            }
        }
        // The first test catches entries whose offsets are not in rising order; without it the
        // unsigned difference would wrap to a huge length.
        if (ulEnd < ulBegin || ulEnd - ulBegin > JT_ENC_SPSPPS_MAX) {
            continue;  // not a usable parameter set; the stored one stays
        }
        (iType == 7 ? pSps : pPps) = st.pucData + ulBegin;
        (iType == 7 ? ulSpsLen : ulPpsLen) = ulEnd - ulBegin;
    }
    // The sets are replaced only as a pair, so the stored SPS and PPS belong to the same picture.
    // A lone one leaves both stored copies as they are.
    if (pSps && pPps) {
        const int iRet = jt_session_db_set_spspps_info_from_rid(pSps, ulSpsLen, pPps, ulPpsLen, ulRid);
        if (iRet < 0) {
            return iRet;
        }
    }
    return 0;
}

// Gives a picture back to the library. It is the hand-back operation for the releases as well as
// for the close.
int venc_close_hand_back(void* pvUser, uint32_t ulRid, const session_db_es_info* pstFrame)
{
    if (tq7_cl_venc_release_stream_data(ulRid, &pstFrame->stVenc) < 0) {
        lib_fail(static_cast<const FetchCtx*>(pvUser)->pcFunc, "tq7_cl_venc_release_stream_data");
        return -1;
    }
    return 0;
}

// Copies the per-picture values into the caller's structure and splits the packed NAL entries into
// type and offset. As these are copies, they stay readable after the picture has been released.
void fill_info(const TQ7_CL_VENC_STREAM& st, venc_frame_info* pstInfo)
{
    memset(pstInfo, 0, sizeof(*pstInfo));
    memcpy(pstInfo->aulInfo, st.aulInfo, sizeof(pstInfo->aulInfo));
    for (int i = 0; i < 5; ++i) {
        pstInfo->aucNalType[i] = TQ7_CL_NAL_TYPE(st.aulNal[i]);
        pstInfo->aulNalOffset[i] = TQ7_CL_NAL_OFFSET(st.aulNal[i]);
    }
    memcpy(pstInfo->aulExtra, st.aulExtra, sizeof(pstInfo->aulExtra));
}

// Removes a resource that failed half-way through its open and closes the library instance.
void undo_open(uint32_t ulRid, bool bInDb)
{
    // bInDb is true once jt_session_db_add_rid has succeeded. The database entry goes first, so a
    // search by file name cannot find a resource whose library instance is already closed.
    if (bInDb) {
        jt_session_db_del_rid(ulRid);
    }
    tq7_cl_venc_close(ulRid);
}

}  // namespace

// ---- sequence header ------------------------------------------------------------------------

// SPS and PPS of a sequence header: each set runs from after its start code to the next start
// code, without the zero bytes in front of that code (a 4-byte start code's leading zero), and
// never past the header's size. 0, or -1 with the lines printed.
int jt_enc_h264_parse_pps_sps(const uint8_t* pHdr, uint32_t ulSize, uint8_t* pSps, uint32_t* pulSpsLen, uint8_t* pPps,
                  uint32_t* pulPpsLen)
{
    static const char kFunc[] = "jt_enc_h264_parse_pps_sps";
    // Limits the scan to the size of the header array, whatever size the library reported.
    const size_t n = ulSize > TQ7_CL_H264_SEQ_HEADER_MAX ? TQ7_CL_H264_SEQ_HEADER_MAX : ulSize;
    bool bSps = false, bPps = false;
    // Goes from start code to start code until both sets are found. The strict bound makes sure
    // that at least one byte follows the start code, because its type is read below.
    for (size_t i = next_start_code(pHdr, 0, n); i + 3 < n && !(bSps && bPps);) {
        const size_t ulBegin = i + 3;
        size_t ulEnd = next_start_code(pHdr, ulBegin, n);
        const size_t ulNext = ulEnd;
        // This also drops zero padding behind the last set, where the end is n and not a start
        // code. In 00 00 00 01 67 42 00 00 00 01 68 the SPS is the two bytes 67 42.
        while (ulEnd > ulBegin && pHdr[ulEnd - 1] == 0) {
            --ulEnd;
        }
        // The NAL type is in the low five bits: 0x67 gives 7 for an SPS and 0x68 gives 8 for a
        // PPS.
        const int iType = pHdr[ulBegin] & 0x1F;
        const uint32_t ulLen = static_cast<uint32_t>(ulEnd - ulBegin);
        // The first SPS wins and a PPS counts only after it. A set above JT_ENC_SPSPPS_MAX is
        // passed over, which keeps the copies within the caller's buffers and ends in the
        // not-found lines unless a fitting one follows.
        if (iType == 7 && !bSps && ulLen <= JT_ENC_SPSPPS_MAX) {
            memcpy(pSps, pHdr + ulBegin, ulLen);
            *pulSpsLen = ulLen;
            bSps = true;
        } else if (iType == 8 && bSps && !bPps && ulLen <= JT_ENC_SPSPPS_MAX) {
            memcpy(pPps, pHdr + ulBegin, ulLen);
            *pulPpsLen = ulLen;
            bPps = true;
        }
        i = ulNext;
    }
    if (!bSps || !bPps) {
        err(kFunc, bSps ? "pps not found\n" : "sps not found\n");
        err(kFunc, "sequence header error\n");
        return -1;
    }
    return 0;
}

// ---- electronic zoom ------------------------------------------------------------------------

extern "C" int codecif_post_ezoom_init(uint32_t ulRid, uint32_t ulX, uint32_t ulY, uint16_t usWidth, uint16_t usHeight,
                                       uint32_t ulZoom, uint16_t usFrameRate)
{
    std::lock_guard<std::mutex> lk(g_mtxZoom);
    // A new resource is idle at the given position. The start ratio becomes the lower limit for
    // moves, and the frame rate is kept as a table index for turning speeds into picture counts.
    EzoomState st{};
    st.ulRid = ulRid;
    st.lOwnerSid = -1;
    st.ulSmallest = ulZoom;
    st.usWidth = usWidth;
    st.usHeight = usHeight;
    st.usFrameRateIndex = frame_rate_index(usFrameRate);
    st.allCur[0] = ulX;
    st.allCur[1] = ulY;
    st.allCur[2] = ulZoom;
    return jt_session_db_set_para_ezoom_from_rid(ulRid, &st, sizeof(st)) == 0 ? 0 : -1;
}

// Marks the zoom of a resource as ended before the resource is removed. codecif_post_ezoom_exe
// acts only on state 1, so no further step goes to the library.
extern "C" int codecif_post_ezoom_fin(uint32_t ulRid)
{
    std::lock_guard<std::mutex> lk(g_mtxZoom);
    EzoomState st{};
    if (jt_session_db_get_para_ezoom_from_rid(ulRid, &st, sizeof(st)) != 0) {
        return -1;
    }
    st.ulState = 3;
    return jt_session_db_set_para_ezoom_from_rid(ulRid, &st, sizeof(st)) == 0 ? 0 : -1;
}

// Does one picture's step of a running move. It is called from venc_fetch with the encoder mutex
// held, so nothing in here may wait for that mutex. No state or no running move is the normal case
// and returns 0.
extern "C" int codecif_post_ezoom_exe(uint32_t ulRid)
{
    std::lock_guard<std::mutex> lk(g_mtxZoom);
    EzoomState st{};
    if (jt_session_db_get_para_ezoom_from_rid(ulRid, &st, sizeof(st)) != 0 || st.ulState != 1) {
        return 0;
    }
    bool bStepped = false;
    int64_t allNext[3];
    for (int i = 0; i < 3; ++i) {
        allNext[i] = st.allCur[i];
        if (st.aulSteps[i] > 0) {
            const int64_t n = st.aulSteps[i];
            // Covers one n-th of the remaining distance, so the last step (n = 1) lands exactly on
            // the target. From 0 to 100 in 4 steps the positions are 25, 50, 75 and 100.
            allNext[i] = st.allTarget[i] + (n - 1) * (st.allCur[i] - st.allTarget[i]) / n;
            --st.aulSteps[i];
            bStepped = true;
        }
    }
    // The three values go to the library in one call; a value without steps left is passed
    // unchanged.
    if (bStepped) {
        TQ7_CL_EZOOM_POS stApplied{};
        const int iRet = tq7_cl_post_set_move_ezoom(ulRid, static_cast<uint32_t>(allNext[0]), static_cast<uint32_t>(allNext[1]),
                                                    static_cast<uint32_t>(allNext[2]), &stApplied);
        if (iRet != 0) {
            // The result carries the position applied before this step, since allCur has not been
            // changed yet.
            ezoom_end(&st, iRet == TQ7_CL_ERR_EZOOM_PARAM || iRet == TQ7_CL_ERR_EZOOM_STATE ? -3 : -5);
            return jt_session_db_set_para_ezoom_from_rid(ulRid, &st, sizeof(st)) == 0 ? 0 : -1;
        }
        // The next step starts from what the library really applied, so its rounding or limiting
        // is evened out over the steps that are left.
        st.allCur[0] = stApplied.ulX;
        st.allCur[1] = stApplied.ulY;
        st.allCur[2] = stApplied.ulRatio;
    }
    // This can be true on the first call, when all distances came out as 0 steps; the move then
    // ends without a library call.
    if (st.aulSteps[0] == 0 && st.aulSteps[1] == 0 && st.aulSteps[2] == 0) {
        const bool bReached = st.allCur[0] == st.allTarget[0] && st.allCur[1] == st.allTarget[1] && st.allCur[2] == st.allTarget[2];
        ezoom_end(&st, bReached ? 0 : -1);
    }
    return jt_session_db_set_para_ezoom_from_rid(ulRid, &st, sizeof(st)) == 0 ? 0 : -1;
}

// Starts a move for the resource of a sid and returns at once; the fetches carry it out and the
// callback reports its end. X and Y have no range check here, so a position the library refuses
// shows up only as the status of the callback.
extern "C" int jt_post_ezoom_set_move(int iSid, const jt_ezoom_move* pstMove, jt_ezoom_callback pfCallback)
{
    uint32_t ulRid = 0;
    if (!pstMove || jt_enc::codec_of_sid(iSid, &ulRid) == 0) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mtxZoom);
    EzoomState st{};
    if (jt_session_db_get_para_ezoom_from_rid(ulRid, &st, sizeof(st)) != 0) {
        return -1;
    }
    // Ratio and speeds are checked before a running move is touched, so a refused request leaves
    // that move going.
    if (pstMove->ulRatio < st.ulSmallest || pstMove->ulRatio > 65536) {
        return -3;
    }
    const uint32_t aulSpeed[3] = {pstMove->ulSpeedX, pstMove->ulSpeedY, pstMove->ulSpeedRatio};
    for (uint32_t ulSpeed : aulSpeed) {
        if (ulSpeed < 1 || ulSpeed > 5) {
            return -4;
        }
    }
    // A resource has one move at a time, even with several sessions. The old owner is told before
    // its sid and callback are overwritten below.
    if (st.ulState == 1) {
        ezoom_end(&st, -4);
    }
    const int64_t llPps = kPicturesPerSecond[st.usFrameRateIndex];
    const int64_t allTarget[3] = {pstMove->ulX, pstMove->ulY, pstMove->ulRatio};
    // The distance that counts as the full range for each value. A size of 0 is taken as 1 to keep
    // the division below defined.
    const int64_t allScale[3] = {static_cast<int64_t>(st.usWidth ? st.usWidth : 1) * 4096,
                                 static_cast<int64_t>(st.usHeight ? st.usHeight : 1) * 4096, 65536};
    for (int i = 0; i < 3; ++i) {
        const int64_t llDist = allTarget[i] > st.allCur[i] ? allTarget[i] - st.allCur[i] : st.allCur[i] - allTarget[i];
        st.allTarget[i] = allTarget[i];
        // A higher speed number means a slower move: 1 jumps in one picture, and 2 to 5 take 1 to
        // 4 seconds for the full range. At 30 pictures per second, speed 3 over half the range
        // gives 2 * 30 / 2 = 30 steps.
        st.aulSteps[i] = aulSpeed[i] == 1 ? 1u : static_cast<uint32_t>((aulSpeed[i] - 1) * llPps * llDist / allScale[i]);
    }
    st.lOwnerSid = iSid;
    st.pfCallback = pfCallback;
    st.ulState = 1;
    return jt_session_db_set_para_ezoom_from_rid(ulRid, &st, sizeof(st)) == 0 ? 0 : -1;
}

// Ends a running move where its last step left it and reports -4 to the owner, which need not be
// the sid that stops it. Without a running move it succeeds and changes nothing.
extern "C" int jt_post_ezoom_stop(int iSid)
{
    uint32_t ulRid = 0;
    if (jt_enc::codec_of_sid(iSid, &ulRid) == 0) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mtxZoom);
    EzoomState st{};
    if (jt_session_db_get_para_ezoom_from_rid(ulRid, &st, sizeof(st)) != 0) {
        return -1;
    }
    if (st.ulState == 1) {
        ezoom_end(&st, -4);
    }
    return jt_session_db_set_para_ezoom_from_rid(ulRid, &st, sizeof(st)) == 0 ? 0 : -1;
}

extern "C" int jt_post_ezoom_get_position(int iSid, jt_ezoom_result* pstPosition)
{
    uint32_t ulRid = 0;
    if (!pstPosition || jt_enc::codec_of_sid(iSid, &ulRid) == 0) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mtxZoom);
    EzoomState st{};
    if (jt_session_db_get_para_ezoom_from_rid(ulRid, &st, sizeof(st)) != 0) {
        return -1;
    }
    // The position is that of the last applied step, so during a move it lies between start and
    // target. The status field stays 0.
    memset(pstPosition, 0, sizeof(*pstPosition));
    pstPosition->lSid = st.lOwnerSid;
    pstPosition->ulX = static_cast<uint32_t>(st.allCur[0]);
    pstPosition->ulY = static_cast<uint32_t>(st.allCur[1]);
    pstPosition->ulRatio = static_cast<uint32_t>(st.allCur[2]);
    memcpy(pstPosition->aulWord, st.aulWord, sizeof(st.aulWord));
    return 0;
}

// ---- common video calls ---------------------------------------------------------------------

extern "C" int jt_venc_get_bandwidth(const char* pcFile, uint32_t* pulBandwidth)
{
    static const char kFunc[] = "jt_venc_get_bandwidth";
    if (!pcFile || !pulBandwidth) {
        return -1;
    }
    uint32_t ulRid = 0;
    session_db_para_info stInfo{};
    // An open resource answers from the database, so the file is read only when there is no usable
    // record.
    if (jt_session_db_search_rid_from_pname(&ulRid, pcFile) == 0 && jt_session_db_get_para_info_from_rid(ulRid, &stInfo) == 0) {
        *pulBandwidth = stInfo.aulWord[kWordBandwidth];
        return 0;
    }
    jt_enc::ParaLock lock(pcFile);
    uint32_t ulBw = 0;
    const int iRet = jt_para_read_ulong(&ulBw, "targetBitrate", pcFile);
    // The reader returns 1 when the value was found; other results are errors here.
    if (iRet != 1) {
        err(kFunc, "parameter error (targetBitrate) ret=%d\n", iRet);
        return -1;
    }
    *pulBandwidth = ulBw;
    return 0;
}

// Gets the sid's next picture. The data pointer is the one the library delivered, not a copy, so
// the caller has to finish reading before it releases the frame through one of the release calls.
// pstInfo may be null.
extern "C" int jt_venc_get_frame(int iSid, uint8_t** ppucData, uint32_t* pulLength, uint32_t* pulTimestamp,
                                 venc_frame_info* pstInfo, int iCodec)
{
    static const char kFunc[] = "jt_venc_get_frame";
    if (!ppucData || !pulLength || !pulTimestamp) {
        return -1;
    }
    uint32_t ulRid = 0;
    const int iResCodec = jt_enc::codec_of_sid(iSid, &ulRid);
    if (iResCodec == 0) {
        return -1;
    }
    // A get through the wrong family is refused before a frame is taken from the library.
    const bool bMatch = iCodec == JT_PARA_CODEC_H264 ? iResCodec == JT_PARA_CODEC_H264
                                                     : (iResCodec == JT_PARA_CODEC_MJPEG || iResCodec == JT_PARA_CODEC_XJPEG);
    if (!bMatch) {
        err(kFunc, "sid another codec\n");
        return -1;
    }
    // The context carries the codec of the resource, not the one the caller named. An MJPEG
    // resource therefore gets its scan record updated even when the get comes through a JPEG name.
    FetchCtx stCtx{kFunc, iResCodec};
    const session_db_frame_ops stOps{venc_fetch, nullptr, venc_close_hand_back, &stCtx};
    session_db_es_info stFrame{};
    if (jt_session_db_get_frame(static_cast<uint32_t>(iSid), &stOps, &stFrame) != 0) {
        return -1;
    }
    const TQ7_CL_VENC_STREAM& st = stFrame.stVenc;
    *ppucData = st.pucData;
    *pulLength = st.ulLength;
    *pulTimestamp = st.ulTimestamp;
    if (pstInfo) {
        fill_info(st, pstInfo);
    }
    return 0;
}

extern "C" int jt_venc_rel_frame(int iSid)
{
    // The hand-back reads only the function name from the context, so the codec is left at 0.
    FetchCtx stCtx{"jt_venc_rel_frame", 0};
    const session_db_frame_ops stOps{venc_fetch, nullptr, venc_close_hand_back, &stCtx};
    return jt_session_db_rel_frame(static_cast<uint32_t>(iSid), &stOps) == 0 ? 0 : -1;
}

extern "C" int jt_venc_rel_frame_nowait(int iSid)
{
    FetchCtx stCtx{"jt_venc_rel_frame_nowait", 0};
    const session_db_frame_ops stOps{venc_fetch, nullptr, venc_close_hand_back, &stCtx};
    return jt_session_db_rel_frame_nowait(static_cast<uint32_t>(iSid), &stOps) == 0 ? 0 : -1;
}

extern "C" int jt_venc_take_frame_group(int iLeadSid, const int* piSids, int iCount, int* piTaken)
{
    static_assert(sizeof(int) == sizeof(uint32_t), "sids are handed to the database as they are");
    // No frame operations are passed, so this call can neither take a picture from the library nor
    // hand one back. The database's result goes out unchanged, unlike in the release calls.
    return jt_session_db_take_frame_group(static_cast<uint32_t>(iLeadSid), reinterpret_cast<const uint32_t*>(piSids),
                                          iCount, piTaken);
}

extern "C" int jt_venc_rel_frame_group_nowait(const int* piSids, int iCount)
{
    FetchCtx stCtx{"jt_venc_rel_frame_nowait", 0};
    const session_db_frame_ops stOps{venc_fetch, nullptr, venc_close_hand_back, &stCtx};
    // There is one result for the whole group: any database error becomes -1, without telling
    // which sid it concerns.
    return jt_session_db_rel_frame_group_nowait(reinterpret_cast<const uint32_t*>(piSids), iCount, &stOps) == 0 ? 0 : -1;
}

// Closes a sid and, with the last one, the encoder. The caller holds the mutex of the family.
static int venc_close_locked(int iSid, int iCodec)
{
    static const char kFunc[] = "jt_venc_close";
    uint32_t ulRid = 0;
    const int iResCodec = jt_enc::codec_of_sid(iSid, &ulRid);
    if (iResCodec == 0) {
        // An unknown sid counts as closed already, so a second close does no harm.
        return 0;
    }
    const bool bMatch = iCodec == JT_PARA_CODEC_H264 ? iResCodec == JT_PARA_CODEC_H264
                                                     : (iResCodec == JT_PARA_CODEC_MJPEG || iResCodec == JT_PARA_CODEC_XJPEG);
    if (!bMatch) {
        err(kFunc, "invalid codec\n");
        return -1;
    }
    // The operations go along so that the database can give a picture still held back to the
    // library before the encoder is closed.
    FetchCtx stCtx{kFunc, iResCodec};
    const session_db_frame_ops stOps{venc_fetch, nullptr, venc_close_hand_back, &stCtx};
    const int iRet = jt_session_db_close_sid(static_cast<uint32_t>(iSid), &stOps);
    // Only 1 means that no session is left on the resource; with 0 others still use it and the
    // encoder keeps running.
    if (iRet != 1) {
        return iRet < 0 ? -1 : 0;
    }
    // The order matters: first no more zoom steps, then no more finding the resource in the
    // database, and only then the library instance goes. If the library close fails, the database
    // entry is already gone.
    codecif_post_ezoom_fin(ulRid);
    jt_session_db_del_rid(ulRid);
    if (tq7_cl_venc_close(ulRid) < 0) {
        lib_fail(kFunc, "tq7_cl_venc_close");
        return -1;
    }
    return 0;
}

extern "C" int jt_venc_close(int iSid, int iCodec)
{
    // The mutex has to be chosen from the caller's codec, because the resource may be looked up
    // only after it is locked.
    std::lock_guard<std::mutex> lk(iCodec == JT_PARA_CODEC_H264 ? g_mtxH264 : (iCodec == JT_PARA_CODEC_MJPEG ? mmutex : xmutex));
    return venc_close_locked(iSid, iCodec);
}

// Starts the encoder for the first session and lets later ones join. The caller holds the family's
// mutex, which makes the test and the setting of the start flag one step. An unknown sid has codec
// 0, matches neither family and gets the not-opened line.
static int venc_start_locked(int iSid, bool bH264)
{
    const char* pcFunc = bH264 ? "jt_venc_start_h264" : "jt_venc_start_jpeg";
    uint32_t ulRid = 0;
    const int iResCodec = jt_enc::codec_of_sid(iSid, &ulRid);
    const bool bMatch = bH264 ? iResCodec == JT_PARA_CODEC_H264 : (iResCodec == JT_PARA_CODEC_MJPEG || iResCodec == JT_PARA_CODEC_XJPEG);
    if (!bMatch) {
        err(pcFunc, bH264 ? "h264 is not opened\n" : "jpeg is not opened\n");
        return -1;
    }
    if (jt_session_db_get_start_flag_from_rid(ulRid) == 0) {
        if (tq7_cl_venc_start(ulRid) < 0) {
            lib_fail(pcFunc, "tq7_cl_venc_start");
            return -1;
        }
        // The flag belongs to the resource and is set only after the library has started, so a
        // failed start can be tried again.
        jt_session_db_set_start_flag_from_rid(ulRid, 1);
    } else if (bH264) {
        // A session joining a running encoder gets an I picture first (with SPS and PPS when
        // the file asks for them).
        session_db_para_info stInfo{};
        jt_session_db_get_para_info_from_rid(ulRid, &stInfo);
        if (tq7_cl_venc_insert_ipicture(ulRid, stInfo.aulWord[kWordSpsPpsHeader]) < 0) {
            lib_fail(pcFunc, "tq7_cl_venc_insert_ipicture");
            return -1;
        }
    }
    // This is the state of the one session, set last so that a session counts as started only when
    // its encoder runs.
    return jt_session_db_set_status_from_sid(static_cast<uint32_t>(iSid), JT_SESSION_DB_STARTED) == 0 ? 0 : -1;
}

extern "C" int jt_venc_start_h264(int iSid)
{
    std::lock_guard<std::mutex> lk(g_mtxH264);
    return venc_start_locked(iSid, true);
}

extern "C" int jt_venc_start_jpeg(int iSid)
{
    std::lock_guard<std::mutex> lk(xmutex);
    return venc_start_locked(iSid, false);
}

// ---- H.264 ----------------------------------------------------------------------------------

static int h264_get_codec_para(const char* pcFunc, const char* pcFile, h264_codec_para* pstPara)
{
    // Answers from the database alone, so it fails for a file that nobody has open. It takes no
    // lock of its own: jt_enc_h264_open calls it with g_mtxH264 held, and locking that again would
    // block.
    uint32_t ulRid = 0;
    session_db_para_info stInfo{};
    if (!pcFile || !pstPara || jt_session_db_search_rid_from_pname(&ulRid, pcFile) != 0 ||
        jt_session_db_get_para_info_from_rid(ulRid, &stInfo) != 0) {
        return -1;
    }
    if (stInfo.aulWord[0] != JT_PARA_CODEC_H264) {
        err(pcFunc, "already started another codec\n");
        return -1;
    }
    // The caller supplies both buffers. The copies can change while the encoder runs, since
    // venc_fetch replaces them with newer sets from the stream.
    if (!pstPara->pucSps || !pstPara->pucPps ||
        jt_session_db_get_spspps_info_from_rid(pstPara->pucSps, &pstPara->ulSpsLen, pstPara->pucPps, &pstPara->ulPpsLen, ulRid) != 1) {
        return -1;
    }
    pstPara->ulBandwidth = stInfo.aulWord[kWordBandwidth];
    // One word holds both sizes, width in the low half and height in the high half: 1280 x 720 is
    // stored as 0x02D00500.
    pstPara->usWidth = static_cast<uint16_t>(stInfo.aulWord[kWordSize]);
    pstPara->usHeight = static_cast<uint16_t>(stInfo.aulWord[kWordSize] >> 16);
    pstPara->ulZoom = stInfo.aulWord[kWordZoom];
    pstPara->ulTimestamp = stInfo.aulWord[kWordH264Ts];
    return 0;
}

extern "C" int jt_enc_h264_get_codec_para(const char* pcFile, h264_codec_para* pstPara)
{
    return h264_get_codec_para("jt_enc_h264_get_codec_para", pcFile, pstPara);
}

// Opens the encoder described by a parameter file, or joins it when the file is already open, and
// returns a new sid. The SPS and PPS buffers must each hold JT_ENC_SPSPPS_MAX bytes, because sets
// up to that size are copied without a further check.
extern "C" int jt_enc_h264_open(const char* pcFile, h264_codec_para* pstPara)
{
    static const char kFunc[] = "jt_enc_h264_open";
    if (!pcFile || !pstPara || !pstPara->pucSps || !pstPara->pucPps) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mtxH264);
    uint32_t ulRid = 0;
    // A joining session gets the values of the running encoder; the file is not read again, so
    // later edits to it have no effect here.
    if (jt_session_db_search_rid_from_pname(&ulRid, pcFile) == 0) {
        if (h264_get_codec_para(kFunc, pcFile, pstPara) != 0) {
            return -1;
        }
        return jt_enc::new_sid(ulRid);
    }
    // The sets are collected in own buffers, so the caller's stay untouched if one of the many
    // steps below fails.
    std::unique_ptr<uint8_t[]> pSps(new (std::nothrow) uint8_t[JT_ENC_SPSPPS_MAX]);
    std::unique_ptr<uint8_t[]> pPps(new (std::nothrow) uint8_t[JT_ENC_SPSPPS_MAX]);
    if (!pSps || !pPps) {
        err(kFunc, "MEMALLOC error");
        return -1;
    }
    jt_para_codec_block unBlock;
    memset(&unBlock, 0, sizeof(unBlock));
    TQ7_CL_VENC_USER_DATA stUser{};
    uint32_t ulSpsPpsHeader = 0, ulPrmControl = 0;
    {
        // The file lock covers all reads, so the values belong together. It ends with the block,
        // before the library calls.
        jt_enc::ParaLock lock(pcFile);
        int iCodec = 0;
        if (jt_para_read_codec(&iCodec, &unBlock, pcFile) != 0) {
            err(kFunc, "parameter error (open parameter)\n");
            return -1;
        }
        if (iCodec != JT_PARA_CODEC_H264) {
            err(kFunc, "parameter error (invalid codec)\n");
            return -1;
        }
        // From here on stUser must be freed on every way out, until the library has been given the
        // data.
        if (jt_para_get_userdata(&stUser, pcFile) != 0) {
            err(kFunc, "parameter error (userdata parameter)\n");
            return -1;
        }
        int iRet = jt_para_read_ulong(&ulSpsPpsHeader, "spsPpsHeader", pcFile);
        if (iRet != 1) {
            err(kFunc, "parameter error (spsPpsHeader) ret=%d\n", iRet);
            jt_para_free_userdata(&stUser);
            return -1;
        }
        iRet = jt_para_read_ulong(&ulPrmControl, "h264PrmControl", pcFile);
        if (iRet != 1) {
            err(kFunc, "parameter error (h264PrmControl) ret=%d\n", iRet);
            jt_para_free_userdata(&stUser);
            return -1;
        }
    }
    TQ7_CL_VENC_H264_OPEN_INFO stOpen{};
    if (tq7_cl_venc_open_h264(&unBlock.stH264, &ulRid, &stOpen) < 0) {
        lib_fail(kFunc, "tq7_cl_venc_open_h264");
        jt_para_free_userdata(&stUser);
        return -1;
    }
    const int iUser = tq7_cl_venc_set_user_data(ulRid, &stUser);
    // Freed before the result is looked at, so success and failure share one call.
    jt_para_free_userdata(&stUser);
    if (iUser < 0) {
        lib_fail(kFunc, "tq7_cl_venc_set_user_data");
        undo_open(ulRid, false);
        return -1;
    }
    if (ulPrmControl == 1) {
        if (tq7_cl_venc_change_h264_param(ulRid, &unBlock.stH264.stChange) < 0) {
            lib_fail(kFunc, "tq7_cl_venc_change_h264_param");
            undo_open(ulRid, false);
            return -1;
        }
        // The changed parameters can alter the SPS and PPS, so the header is fetched again into
        // stOpen, and the parse below works on the new one.
        if (tq7_cl_venc_get_seq_header(ulRid, &stOpen) < 0) {
            lib_fail(kFunc, "tq7_cl_venc_get_seq_header");
            undo_open(ulRid, false);
            return -1;
        }
    }
    if (tq7_cl_venc_set_h264_roi(ulRid, &unBlock.stH264.stRoi) < 0) {
        lib_fail(kFunc, "tq7_cl_venc_set_h264_roi");
        undo_open(ulRid, false);
        return -1;
    }
    uint32_t ulSpsLen = 0, ulPpsLen = 0;
    if (jt_enc_h264_parse_pps_sps(stOpen.aucHeader, stOpen.ulHeaderSize, pSps.get(), &ulSpsLen, pPps.get(), &ulPpsLen) != 0) {
        undo_open(ulRid, false);
        return -1;
    }
    // This is the dividing line for undo_open: failures up to here pass false, later ones pass
    // true so that the database entry is removed too.
    if (jt_session_db_add_rid(ulRid, pcFile) != 0) {
        err(kFunc, "session add error\n");
        undo_open(ulRid, false);
        return -1;
    }
    const TQ7_CL_VENC_H264_PARAM& stP = unBlock.stH264;
    session_db_para_info stInfo{};
    stInfo.aulWord[0] = JT_PARA_CODEC_H264;
    stInfo.aulWord[1] = stP.ulTargetBitrate;
    stInfo.aulWord[2] = stP.ulTargetBitrate;
    stInfo.aulWord[kWordSize] = static_cast<uint32_t>(stP.usWidth) | static_cast<uint32_t>(stP.usHeight) << 16;
    stInfo.aulWord[kWordZoom] = stOpen.ulZoom;
    stInfo.aulWord[JT_SESSION_DB_WORD_SPS_LEN] = ulSpsLen;
    stInfo.aulWord[JT_SESSION_DB_WORD_PPS_LEN] = ulPpsLen;
    stInfo.aulWord[kWordH264Ts] = stOpen.ulTimestamp;
    stInfo.aulWord[kWordSpsPpsHeader] = ulSpsPpsHeader;
    stInfo.pucSps = pSps.get();
    stInfo.pucPps = pPps.get();
    if (jt_session_db_set_para_info_from_rid(ulRid, &stInfo) != 0) {
        err(kFunc, "session add error\n");
        undo_open(ulRid, true);
        return -1;
    }
    // Needs the database entry made above, because the zoom state is stored in it. The zoom starts
    // at position 0, 0 with the ratio the library reported.
    if (codecif_post_ezoom_init(ulRid, 0, 0, stP.usWidth, stP.usHeight, stOpen.ulZoom, stP.usFrameRate) != 0) {
        fprintf(stderr, "codecif_post_ezoom_init() failed for %d.\n", static_cast<int>(ulRid));
        undo_open(ulRid, true);
        return -1;
    }
    // The caller's structure is filled only when the resource is complete; after this only the sid
    // can still fail.
    pstPara->ulBandwidth = stP.ulTargetBitrate;
    pstPara->usWidth = stP.usWidth;
    pstPara->usHeight = stP.usHeight;
    pstPara->ulZoom = stOpen.ulZoom;
    memcpy(pstPara->pucSps, pSps.get(), ulSpsLen);
    pstPara->ulSpsLen = ulSpsLen;
    memcpy(pstPara->pucPps, pPps.get(), ulPpsLen);
    pstPara->ulPpsLen = ulPpsLen;
    pstPara->ulTimestamp = stOpen.ulTimestamp;
    const int iSid = jt_enc::new_sid(ulRid);
    // Without a sid nobody could ever close the resource, so it is taken down again at once.
    if (iSid < 0) {
        codecif_post_ezoom_fin(ulRid);
        undo_open(ulRid, true);
    }
    return iSid;
}

extern "C" int jt_enc_h264_get_bandwidth(const char* pcFile, uint32_t* pulBandwidth)
{
    return jt_venc_get_bandwidth(pcFile, pulBandwidth);
}

extern "C" int jt_enc_h264_start(int iSid)
{
    return jt_venc_start_h264(iSid);
}

extern "C" int jt_enc_h264_insert_ipicture(int iSid, uint32_t ulSpsPpsHeader)
{
    static const char kFunc[] = "jt_enc_h264_insert_ipicture";
    std::lock_guard<std::mutex> lk(g_mtxH264);
    uint32_t ulRid = 0;
    if (jt_enc::codec_of_sid(iSid, &ulRid) != JT_PARA_CODEC_H264) {
        err(kFunc, "h264 is not opened\n");
        return -1;
    }
    if (tq7_cl_venc_insert_ipicture(ulRid, ulSpsPpsHeader) < 0) {
        lib_fail(kFunc, "tq7_cl_venc_insert_ipicture");
        return -1;
    }
    return jt_session_db_set_para_word_from_rid(ulRid, kWordSpsPpsHeader, ulSpsPpsHeader) == 0 ? 0 : -1;
}

extern "C" int jt_enc_h264_get_frame(int iSid, uint8_t** ppucData, uint32_t* pulLength, uint32_t* pulTimestamp)
{
    return jt_venc_get_frame(iSid, ppucData, pulLength, pulTimestamp, nullptr, JT_PARA_CODEC_H264);
}

extern "C" int jt_enc_h264_get_frame_and_info(int iSid, uint8_t** ppucData, uint32_t* pulLength, uint32_t* pulTimestamp,
                                              venc_frame_info* pstInfo)
{
    return jt_venc_get_frame(iSid, ppucData, pulLength, pulTimestamp, pstInfo, JT_PARA_CODEC_H264);
}

extern "C" int jt_enc_h264_rel_frame(int iSid)
{
    return jt_venc_rel_frame(iSid);
}

extern "C" int jt_enc_h264_rel_frame_nowait(int iSid)
{
    return jt_venc_rel_frame_nowait(iSid);
}

extern "C" int jt_enc_h264_close(int iSid)
{
    return jt_venc_close(iSid, JT_PARA_CODEC_H264);
}

// ---- JPEG and X-JPEG ------------------------------------------------------------------------

static int jpeg_get_codec_para(const char* pcFunc, const char* pcFile, jpeg_codec_para* pstPara, int iCodec)
{
    uint32_t ulRid = 0;
    session_db_para_info stInfo{};
    if (!pcFile || !pstPara || jt_session_db_search_rid_from_pname(&ulRid, pcFile) != 0 ||
        jt_session_db_get_para_info_from_rid(ulRid, &stInfo) != 0) {
        return -1;
    }
    // The codec must match exactly: a resource opened through the MJPEG names is refused for
    // X-JPEG and the other way round, although jt_venc_get_frame lets either family read it.
    if (stInfo.aulWord[0] != static_cast<uint32_t>(iCodec)) {
        err(pcFunc, "already started another codec\n");
        return -1;
    }
    pstPara->ulBandwidth = stInfo.aulWord[kWordBandwidth];
    pstPara->usWidth = static_cast<uint16_t>(stInfo.aulWord[kWordSize]);
    pstPara->usHeight = static_cast<uint16_t>(stInfo.aulWord[kWordSize] >> 16);
    pstPara->ulZoom = stInfo.aulWord[kWordZoom];
    pstPara->ulTimestamp = stInfo.aulWord[kWordJpegTs];
    return 0;
}

extern "C" int jt_enc_jpeg_get_codec_para(const char* pcFile, jpeg_codec_para* pstPara)
{
    return jpeg_get_codec_para("enc_jpeg_get_codec_para", pcFile, pstPara, JT_PARA_CODEC_XJPEG);
}

// The JPEG open under the family's mutex (xmutex for codec 3, mmutex for codec 2).
static int jpeg_open_locked(const char* pcFile, jpeg_codec_para* pstPara, int iCodec)
{
    // Works like the H.264 open, without parameter sets: join if the file is open, otherwise read
    // the file, open and set up the encoder, add it to the database, start the zoom state and give
    // out the first sid.
    static const char kFunc[] = "enc_jpeg_open";
    if (!pcFile || !pstPara) {
        return -1;
    }
    uint32_t ulRid = 0;
    if (jt_session_db_search_rid_from_pname(&ulRid, pcFile) == 0) {
        if (jpeg_get_codec_para("enc_jpeg_get_codec_para", pcFile, pstPara, iCodec) != 0) {
            return -1;
        }
        return jt_enc::new_sid(ulRid);
    }
    jt_para_codec_block unBlock;
    memset(&unBlock, 0, sizeof(unBlock));
    TQ7_CL_VENC_USER_DATA stUser{};
    uint32_t ulBandwidth = 0;
    {
        jt_enc::ParaLock lock(pcFile);
        // This is the file's codec and hides the parameter of the same name inside the block. It
        // is only checked to be one of the two JPEG codecs; the record below gets the parameter,
        // the family the caller asked for.
        int iCodec = 0;
        if (jt_para_read_codec(&iCodec, &unBlock, pcFile) != 0) {
            err(kFunc, "parameter error (open parameter)\n");
            return -1;
        }
        if (iCodec != JT_PARA_CODEC_MJPEG && iCodec != JT_PARA_CODEC_XJPEG) {
            err(kFunc, "parameter error (invalid codec)\n");
            return -1;
        }
        const int iRet = jt_para_read_ulong(&ulBandwidth, "targetBitrate", pcFile);
        if (iRet != 1) {
            err(kFunc, "parameter error (targetBitrate) ret=%d\n", iRet);
            return -1;
        }
        // Read last in the block, so the earlier error returns have no user data to free.
        if (jt_para_get_userdata(&stUser, pcFile) != 0) {
            err(kFunc, "parameter error (userdata parameter)\n");
            return -1;
        }
    }
    TQ7_CL_VENC_JPEG_OPEN_INFO stOpen{};
    if (tq7_cl_venc_open_jpeg(&unBlock.stJpeg, &ulRid, &stOpen) < 0) {
        lib_fail(kFunc, "tq7_cl_venc_open_jpeg");
        jt_para_free_userdata(&stUser);
        return -1;
    }
    // The QP values of the file are applied only with a tracking rate of 0; otherwise the call is
    // skipped. The user data has not been given to the library yet, so a failure here has to free
    // it.
    if (unBlock.stJpeg.ulTrackingRate == 0 && tq7_cl_venc_change_jpeg_qp(ulRid, &unBlock.stJpeg.stQp) < 0) {
        lib_fail(kFunc, "tq7_cl_venc_change_jpeg_qp");
        jt_para_free_userdata(&stUser);
        undo_open(ulRid, false);
        return -1;
    }
    const int iUser = tq7_cl_venc_set_user_data(ulRid, &stUser);
    jt_para_free_userdata(&stUser);
    if (iUser < 0) {
        lib_fail(kFunc, "tq7_cl_venc_set_user_data");
        undo_open(ulRid, false);
        return -1;
    }
    if (jt_session_db_add_rid(ulRid, pcFile) != 0) {
        err(kFunc, "session add error\n");
        undo_open(ulRid, false);
        return -1;
    }
    const TQ7_CL_VENC_JPEG_PARAM& stP = unBlock.stJpeg;
    session_db_para_info stInfo{};
    stInfo.aulWord[0] = static_cast<uint32_t>(iCodec);
    stInfo.aulWord[1] = ulBandwidth;
    stInfo.aulWord[2] = ulBandwidth;
    stInfo.aulWord[kWordSize] = static_cast<uint32_t>(stP.usWidth) | static_cast<uint32_t>(stP.usHeight) << 16;
    stInfo.aulWord[kWordZoom] = stOpen.ulZoom;
    stInfo.aulWord[kWordJpegTs] = stOpen.ulTimestamp;
    // Only MJPEG resources get the extra header record. It has to exist before the first fetch,
    // because mjpeg_strip reads it and changes just the Q byte.
    if (jt_session_db_set_para_info_from_rid(ulRid, &stInfo) != 0 ||
        (iCodec == JT_PARA_CODEC_MJPEG && mjpeg_para_set(ulRid, stP) != 0)) {
        err(kFunc, "session add error\n");
        undo_open(ulRid, true);
        return -1;
    }
    if (codecif_post_ezoom_init(ulRid, 0, 0, stP.usWidth, stP.usHeight, stOpen.ulZoom, stP.usFrameRate) != 0) {
        err(kFunc, "codecif_post_ezoom_init failed for %d.\n", static_cast<int>(ulRid));
        undo_open(ulRid, true);
        return -1;
    }
    // Bandwidth is the targetBitrate value read from the file by name, not a member of the JPEG
    // parameter block as in the H.264 open.
    pstPara->ulBandwidth = ulBandwidth;
    pstPara->usWidth = stP.usWidth;
    pstPara->usHeight = stP.usHeight;
    pstPara->ulZoom = stOpen.ulZoom;
    pstPara->ulTimestamp = stOpen.ulTimestamp;
    const int iSid = jt_enc::new_sid(ulRid);
    // As in the H.264 open, a resource without a sid could not be closed by anybody.
    if (iSid < 0) {
        codecif_post_ezoom_fin(ulRid);
        undo_open(ulRid, true);
    }
    return iSid;
}

extern "C" int jt_enc_jpeg_open(const char* pcFile, jpeg_codec_para* pstPara)
{
    std::lock_guard<std::mutex> lk(xmutex);
    return jpeg_open_locked(pcFile, pstPara, JT_PARA_CODEC_XJPEG);
}

extern "C" int jt_enc_jpeg_start(int iSid)
{
    return jt_venc_start_jpeg(iSid);
}

extern "C" int jt_enc_jpeg_get_frame(int iSid, uint8_t** ppucData, uint32_t* pulLength, uint32_t* pulTimestamp)
{
    return jt_venc_get_frame(iSid, ppucData, pulLength, pulTimestamp, nullptr, JT_PARA_CODEC_XJPEG);
}

extern "C" int jt_enc_jpeg_get_frame_and_info(int iSid, uint8_t** ppucData, uint32_t* pulLength, uint32_t* pulTimestamp,
                                              venc_frame_info* pstInfo)
{
    return jt_venc_get_frame(iSid, ppucData, pulLength, pulTimestamp, pstInfo, JT_PARA_CODEC_XJPEG);
}

extern "C" int jt_enc_jpeg_rel_frame(int iSid)
{
    return jt_venc_rel_frame(iSid);
}

extern "C" int jt_enc_jpeg_rel_frame_nowait(int iSid)
{
    return jt_venc_rel_frame_nowait(iSid);
}

extern "C" int jt_enc_jpeg_close(int iSid)
{
    return jt_venc_close(iSid, JT_PARA_CODEC_XJPEG);
}

// The X-JPEG names are second names for the JPEG calls, with the same codec number and mutex, so a
// sid from one set works with the other.
extern "C" int jt_enc_xjpeg_open(const char* pcFile, jpeg_codec_para* pstPara)
{
    return jt_enc_jpeg_open(pcFile, pstPara);
}

extern "C" int jt_enc_xjpeg_get_codec_para(const char* pcFile, jpeg_codec_para* pstPara)
{
    return jt_enc_jpeg_get_codec_para(pcFile, pstPara);
}

extern "C" int jt_enc_xjpeg_start(int iSid)
{
    return jt_enc_jpeg_start(iSid);
}

extern "C" int jt_enc_xjpeg_get_frame(int iSid, uint8_t** ppucData, uint32_t* pulLength, uint32_t* pulTimestamp)
{
    return jt_enc_jpeg_get_frame(iSid, ppucData, pulLength, pulTimestamp);
}

extern "C" int jt_enc_xjpeg_get_frame_and_info(int iSid, uint8_t** ppucData, uint32_t* pulLength, uint32_t* pulTimestamp,
                                               venc_frame_info* pstInfo)
{
    return jt_enc_jpeg_get_frame_and_info(iSid, ppucData, pulLength, pulTimestamp, pstInfo);
}

extern "C" int jt_enc_xjpeg_rel_frame(int iSid)
{
    return jt_enc_jpeg_rel_frame(iSid);
}

extern "C" int jt_enc_xjpeg_close(int iSid)
{
    return jt_enc_jpeg_close(iSid);
}

// ---- MJPEG ----------------------------------------------------------------------------------

extern "C" int jt_enc_mjpeg_open(const char* pcFile, jpeg_codec_para* pstPara)
{
    std::lock_guard<std::mutex> lk(mmutex);
    return jpeg_open_locked(pcFile, pstPara, JT_PARA_CODEC_MJPEG);
}

extern "C" int jt_enc_mjpeg_get_codec_para(const char* pcFile, jpeg_codec_para* pstPara)
{
    return jpeg_get_codec_para("enc_mjpeg_get_codec_para", pcFile, pstPara, JT_PARA_CODEC_MJPEG);
}

extern "C" int jt_enc_mjpeg_start(int iSid)
{
    // Locks mmutex itself instead of going through jt_venc_start_jpeg, which takes xmutex and
    // would not keep out the MJPEG opens and closes.
    std::lock_guard<std::mutex> lk(mmutex);
    return venc_start_locked(iSid, false);
}

// Gets a picture and hands out only its scan data, plus the 8-byte header pucHeader must have room
// for: type, Q, width, height and restart interval. pstInfo may be null; if given, it describes
// the whole picture, not the shortened data.
extern "C" int jt_enc_mjpeg_get_frame_and_info(int iSid, uint8_t** ppucData, uint32_t* pulLength, uint32_t* pulTimestamp,
                                               uint8_t* pucHeader, venc_frame_info* pstInfo)
{
    static const char kFunc[] = "jt_enc_mjpeg_get_frame";
    if (!ppucData || !pulLength || !pulTimestamp || !pucHeader) {
        return -1;
    }
    uint32_t ulRid = 0;
    const int iResCodec = jt_enc::codec_of_sid(iSid, &ulRid);
    if (iResCodec == 0) {
        return -1;
    }
    // Stricter than jt_venc_get_frame, which accepts X-JPEG too: only resources opened as MJPEG
    // have the two records read below.
    if (iResCodec != JT_PARA_CODEC_MJPEG) {
        err(kFunc, "sid another codec\n");
        return -1;
    }
    // These take the whole picture with its header segments and serve only for the call; the
    // caller gets the values of the stripped record.
    uint8_t* pucPic = nullptr;
    uint32_t ulPicLen = 0, ulTs = 0;
    if (jt_venc_get_frame(iSid, &pucPic, &ulPicLen, &ulTs, pstInfo, JT_PARA_CODEC_MJPEG) != 0) {
        return -1;
    }
    // The record of the picture this sid now holds: it stays until every sid has released it.
    session_db_es_info stFrame{};
    session_db_para_info_mjpeg stPara{};
    // Read after the get, because the fetch behind it writes both records. Before that they could
    // still describe the previous picture.
    if (jt_session_db_get_es_info_mjpeg_from_rid(ulRid, &stFrame) != 0 ||
        jt_session_db_get_para_info_mjpeg_from_rid(ulRid, &stPara) != 0) {
        return -1;
    }
    *ppucData = stFrame.stMjpeg.pucData;
    *pulLength = stFrame.stMjpeg.ulLength;
    *pulTimestamp = stFrame.stMjpeg.ulTimestamp;
    // The Q byte is the one of this picture; the other header bytes date from the open.
    memcpy(pucHeader, reinterpret_cast<const uint8_t*>(stPara.aulWord) + kMjpegHeaderAt, kMjpegHeaderLen);
    return 0;
}

extern "C" int jt_enc_mjpeg_get_frame(int iSid, uint8_t** ppucData, uint32_t* pulLength, uint32_t* pulTimestamp,
                                      uint8_t* pucHeader)
{
    return jt_enc_mjpeg_get_frame_and_info(iSid, ppucData, pulLength, pulTimestamp, pucHeader, nullptr);
}

extern "C" int jt_enc_mjpeg_rel_frame(int iSid)
{
    return jt_venc_rel_frame(iSid);
}

extern "C" int jt_enc_mjpeg_close(int iSid)
{
    return jt_venc_close(iSid, JT_PARA_CODEC_MJPEG);
}
