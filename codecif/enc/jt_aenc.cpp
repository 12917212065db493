// Audio side of the codec interface: library start and end for a process, the AAC family and
// the common encoder for AMR, G.711 and G.726 with their per-codec forwarders, each instance
// shared between sessions through the session database.
// Threads: opens, starts and closes from the RTSP thread under g_mtxAac or g_amtxCommon[codec-5];
// gets and releases from the sender threads under the resource's mutexes (in the database).
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "jt_enc.h"
#include "jt_enc_common.h"
#include "tq7_param_set.h"

using jt_enc::err;
using jt_enc::lib_fail;

namespace {

// Runs audio encoders that several sessions can share, keyed by parameter file. The first open of
// a file reads it, opens a library encoder and records its parameters under the encoder's rid;
// later opens find that rid and add a sid. Start reaches the library once per encoder, gets and
// releases go through the database with aenc_fetch as the callback, and the encoder is closed once
// the database reports 1 for a closed sid. Each open mutex makes the search-then-create and
// close-then-delete steps atomic within its family, so no two opens can create one file's encoder
// twice.
std::mutex g_mtxAac;
std::mutex g_amtxCommon[3];  // AMR, G.711, G.726

// Indexes into a resource's aulWord record. Word 0 holds the codec and words 1 and 2 the bandwidth
// in both families, but the timestamp is in word 5 for AAC and word 3 for the common encoder, so a
// reader must know the codec first.
constexpr int kWordBandwidth = 1, kWordAacTs = 5, kWordTs = 3;
constexpr int kWordVariant = 4;  // common encoder: the file's law (G.711) or kbit/s (G.726)
// Turns the law or rate check off. It is negative, so it cannot equal a law or rate that
// variant_of reads from a file.
constexpr int kAnyVariant = -1;

// Carries the request through the database's untyped pvUser pointer to aenc_fetch. It lives on the
// caller's stack, so it is valid only while that database call runs.
struct FetchCtx {
    const char* pcFunc;
    uint32_t ulWanted;
    int iCodec;
};

// Database callback that takes one frame from the library into the session record. A return of -1
// reports that no usable frame was stored; the failure line carries the name of the public call
// found in the context.
int aenc_fetch(void* pvUser, uint32_t ulRid, session_db_es_info* pstFrame)
{
    const FetchCtx* pCtx = static_cast<const FetchCtx*>(pvUser);
    TQ7_CL_AENC_FRAME& st = pstFrame->stAenc;
    memset(&st, 0, sizeof(st));
    if (tq7_cl_aenc_copy_frame(ulRid, pCtx->ulWanted, &st) < 0) {
        lib_fail(pCtx->pcFunc, "tq7_cl_aenc_copy_frame");
        return -1;
    }
    // An empty frame may have a null data pointer, but a frame with a length may not. The library
    // may give fewer frames than wanted, never more: with 4 wanted, 3 passes and 5 is refused.
    if ((st.ulLength > 0 && !st.pucData) || st.ulFrameNum > pCtx->ulWanted) {
        err(pCtx->pcFunc, "invalid frame data\n");
        return -1;
    }
    // The newest timestamp for later opens, stored once per frame.
    jt_session_db_set_para_word_from_rid(ulRid, pCtx->iCodec == JT_PARA_CODEC_AAC ? kWordAacTs : kWordTs, st.ulTimestamp);
    return 0;
}

// G.711 law (0 u-law, 1 A-law) or G.726 kbit/s of a block; the number the URL's codec word names.
int variant_of(int iCodec, const jt_para_codec_block& unBlock)
{
    // The result is compared with the variant a caller asks for, so both codecs must come out in
    // the units of the forwarder table: 0 or 1 for G.711, kbit/s for G.726.
    if (iCodec == JT_PARA_CODEC_G711) {
        return unBlock.stG711Enc.usBitType;
    }
    if (iCodec == JT_PARA_CODEC_G726) {
        const uint16_t us = unBlock.stG726Enc.usBitrate;
        // The file's rate comes in two forms. Values up to 5 are multiples of 8 kbit/s, so 4 gives
        // 32; larger ones are taken as bit/s, so 32000 also gives 32.
        return us <= 5 ? us * 8 : us / 1000;
    }
    return kAnyVariant;
}

// Shared get of both families. pulFrameNum is read as the number of frames wanted and overwritten
// with the number delivered, so a caller that loops must set it again before each call. The
// outputs are written only on success.
int audio_get(const char* pcFunc, int iSid, int iCodec, uint8_t** ppucData, uint32_t* pulLength, uint32_t* pulTimestamp,
              uint32_t* pulFrameNum)
{
    if (!ppucData || !pulLength || !pulTimestamp || !pulFrameNum) {
        return -1;
    }
    uint32_t ulRid = 0;
    const int iResCodec = jt_enc::codec_of_sid(iSid, &ulRid);
    // A codec of 0 means the sid has no resource, and the get fails without a line of its own.
    if (iResCodec == 0) {
        return -1;
    }
    // A get through the wrong family is refused before a frame is taken from the library.
    if (iResCodec != iCodec) {
        err(pcFunc, "sid another codec\n");
        return -1;
    }
    // A request for 0 frames is raised to 1, so the library is always asked for at least one.
    FetchCtx stCtx{pcFunc, *pulFrameNum ? *pulFrameNum : 1, iCodec};
    const session_db_frame_ops stOps{aenc_fetch, nullptr, nullptr, &stCtx};
    session_db_es_info stFrame{};
    if (jt_session_db_get_frame(static_cast<uint32_t>(iSid), &stOps, &stFrame) != 0) {
        return -1;
    }
    *ppucData = stFrame.stAenc.pucData;
    *pulLength = stFrame.stAenc.ulLength;
    *pulTimestamp = stFrame.stAenc.ulTimestamp;
    *pulFrameNum = stFrame.stAenc.ulFrameNum;
    return 0;
}

// Needs no codec, because the database finds the resource from the sid alone. It passes the same
// fetch callback as a get, with a request of one frame.
int audio_rel(int iSid)
{
    FetchCtx stCtx{"jt_aenc_rel_frame", 1, 0};
    const session_db_frame_ops stOps{aenc_fetch, nullptr, nullptr, &stCtx};
    return jt_session_db_rel_frame(static_cast<uint32_t>(iSid), &stOps) == 0 ? 0 : -1;
}

// Starts the shared encoder if no session has done so yet, then marks this session started. The
// caller holds the family's open mutex, which keeps two sessions from both seeing the flag at 0
// and starting the library twice.
int audio_start(const char* pcFunc, const char* pcNotOpened, int iSid, int iCodec)
{
    uint32_t ulRid = 0;
    if (jt_enc::codec_of_sid(iSid, &ulRid) != iCodec) {
        err(pcFunc, "%s", pcNotOpened);
        return -1;
    }
    if (jt_session_db_get_start_flag_from_rid(ulRid) == 0) {
        if (tq7_cl_aenc_start(ulRid) < 0) {
            lib_fail(pcFunc, "tq7_cl_aenc_start");
            return -1;
        }
        // Set only after the library call succeeded, so after a failed start the next session's
        // start tries again.
        jt_session_db_set_start_flag_from_rid(ulRid, 1);
    }
    // The start flag belongs to the encoder, this status to the one session; a second session
    // skips the library call but still needs its own status.
    return jt_session_db_set_status_from_sid(static_cast<uint32_t>(iSid), JT_SESSION_DB_STARTED) == 0 ? 0 : -1;
}

// Closes one session and, when the database says so, the encoder behind it. The caller holds the
// family's open mutex, so no open of the family can pick up the rid between the database close and
// the delete.
int audio_close(const char* pcFunc, int iSid, int iCodec)
{
    uint32_t ulRid = 0;
    const int iResCodec = jt_enc::codec_of_sid(iSid, &ulRid);
    // Closing a sid that has no resource counts as done, so a repeated close returns 0 and not an
    // error.
    if (iResCodec == 0) {
        return 0;
    }
    if (iResCodec != iCodec) {
        err(pcFunc, "invalid codec\n");
        return -1;
    }
    FetchCtx stCtx{pcFunc, 1, iCodec};
    const session_db_frame_ops stOps{aenc_fetch, nullptr, nullptr, &stCtx};
    const int iRet = jt_session_db_close_sid(static_cast<uint32_t>(iSid), &stOps);
    // Only a return of 1 leads on to closing the encoder. Other non-negative values end here with
    // success and leave it running, and negative ones become -1.
    if (iRet != 1) {
        return iRet < 0 ? -1 : 0;
    }
    // The rid leaves the database before the library closes it, so a later search by file name
    // cannot return a closed encoder. If the library close then fails, the entry is already gone.
    jt_session_db_del_rid(ulRid);
    if (tq7_cl_aenc_close(ulRid) < 0) {
        lib_fail(pcFunc, "tq7_cl_aenc_close");
        return -1;
    }
    return 0;
}

// Reads the file under its marker lock: 0 with the block and "bandwidth", or -1 (line printed).
int read_audio_file(const char* pcFunc, const char* pcFile, int iCodec, jt_para_codec_block* punBlock, uint32_t* pulBandwidth)
{
    // Held until the function returns, so the codec block and the bandwidth are read under one
    // lock and belong to the same state of the file.
    jt_enc::ParaLock lock(pcFile);
    int iFileCodec = 0;
    if (jt_para_read_codec(&iFileCodec, punBlock, pcFile) != 0) {
        err(pcFunc, "parameter error (open parameter)\n");
        return -1;
    }
    // The block is filled according to the file's codec, so this check must pass before a caller
    // reads its own codec's member of it.
    if (iFileCodec != iCodec) {
        err(pcFunc, "parameter error (invalid codec)\n");
        return -1;
    }
    const int iRet = jt_para_read_ulong(pulBandwidth, "bandwidth", pcFile);
    // Only 1 counts as a value read; 0 is a failure here too, and the line prints the code.
    if (iRet != 1) {
        err(pcFunc, "parameter error (bandwidth) ret=%d\n", iRet);
        return -1;
    }
    return 0;
}

// ---- common encoder --------------------------------------------------------------------------

int aenc_get_codec_para_locked(const char* pcFunc, const char* pcFile, uint32_t* pulBandwidth, uint32_t* pulTimestamp,
                               int iCodec, int iVariant)
{
    // Answers from the stored record of an open encoder and does not read the file, so a file that
    // is not open gives -1. The caller must already hold the codec's mutex; aenc_open calls this
    // with it locked, and std::mutex cannot be locked twice by one thread.
    uint32_t ulRid = 0;
    session_db_para_info stInfo{};
    // The order matters: the null test guards the search, and the search supplies the rid for the
    // record query.
    if (!pcFile || jt_session_db_search_rid_from_pname(&ulRid, pcFile) != 0 || jt_session_db_get_para_info_from_rid(ulRid, &stInfo) != 0) {
        return -1;
    }
    // A file name maps to one encoder, so a file already open under another codec is refused.
    if (static_cast<int>(stInfo.aulWord[0]) != iCodec) {
        err(pcFunc, "already started another codec\n");
        return -1;
    }
    // Compares with the variant stored at open: asking for 32 on a G.726 encoder recorded as 40
    // fails. For G.711 the values are the laws 0 and 1.
    if (iVariant != kAnyVariant && static_cast<int>(stInfo.aulWord[kWordVariant]) != iVariant) {
        err(pcFunc, iCodec == JT_PARA_CODEC_G711 ? "parameter error (bitType)\n" : "parameter error (bitrate)\n");
        return -1;
    }
    if (pulBandwidth) {
        *pulBandwidth = stInfo.aulWord[kWordBandwidth];
    }
    if (pulTimestamp) {
        *pulTimestamp = stInfo.aulWord[kWordTs];
    }
    return 0;
}

// Returns a new sid for the file, creating the encoder only if the database does not know the file
// yet. The timestamp output is the newest one stored for a shared encoder and the library's start
// timestamp for a new one.
int aenc_open(const char* pcFile, uint32_t* pulBandwidth, uint32_t* pulTimestamp, int iCodec, int iVariant)
{
    static const char kFunc[] = "jt_aenc_open";
    // Must come before the lock, since the codec selects the mutex: codecs 5 to 7 map to indexes 0
    // to 2, and any other value would index outside the array.
    if (iCodec < JT_PARA_CODEC_AMR || iCodec > JT_PARA_CODEC_G726) {
        err(kFunc, "invalid codec type\n");
        return -1;
    }
    if (!pcFile || !pulBandwidth || !pulTimestamp) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_amtxCommon[iCodec - JT_PARA_CODEC_AMR]);
    uint32_t ulRid = 0;
    if (jt_session_db_search_rid_from_pname(&ulRid, pcFile) == 0) {
        if (aenc_get_codec_para_locked(kFunc, pcFile, pulBandwidth, pulTimestamp, iCodec, iVariant) != 0) {
            return -1;
        }
        // If no sid can be had here, the encoder stays open, because it was there before this call
        // and may serve other sessions.
        return jt_enc::new_sid(ulRid);
    }
    jt_para_codec_block unBlock;
    memset(&unBlock, 0, sizeof(unBlock));
    uint32_t ulBandwidth = 0;
    if (read_audio_file(kFunc, pcFile, iCodec, &unBlock, &ulBandwidth) != 0) {
        return -1;
    }
    // The URL's codec word must agree with the file's law or rate: a ulaw URL never streams
    // an A-law file under the u-law payload type.
    const int iFileVariant = variant_of(iCodec, unBlock);
    if (iVariant != kAnyVariant && iFileVariant != iVariant) {
        err(kFunc, iCodec == JT_PARA_CODEC_G711 ? "parameter error (bitType)\n" : "parameter error (bitrate)\n");
        return -1;
    }
    // Each branch sets pcCall along with the result, so the one failure check below can name the
    // library call that was made.
    uint32_t ulTs = 0;
    int iRet;
    const char* pcCall;
    if (iCodec == JT_PARA_CODEC_AMR) {
        pcCall = "tq7_cl_aenc_open_amr";
        iRet = tq7_cl_aenc_open_amr(&unBlock.stAmrEnc, &ulRid, &ulTs);
    } else if (iCodec == JT_PARA_CODEC_G711) {
        pcCall = "tq7_cl_aenc_open_g711";
        iRet = tq7_cl_aenc_open_g711(&unBlock.stG711Enc, &ulRid, &ulTs);
    } else {
        pcCall = "tq7_cl_aenc_open_g726";
        iRet = tq7_cl_aenc_open_g726(&unBlock.stG726Enc, &ulRid, &ulTs);
    }
    if (iRet < 0) {
        lib_fail(kFunc, pcCall);
        return -1;
    }
    session_db_para_info stInfo{};
    stInfo.aulWord[0] = static_cast<uint32_t>(iCodec);
    stInfo.aulWord[1] = ulBandwidth;
    stInfo.aulWord[2] = ulBandwidth;
    stInfo.aulWord[kWordTs] = ulTs;
    // For AMR this stores kAnyVariant, converted to unsigned. It is never compared, because the
    // AMR callers in this file pass kAnyVariant themselves.
    stInfo.aulWord[kWordVariant] = static_cast<uint32_t>(iFileVariant);
    // From here on the encoder exists in the library, so each failure must undo what was done so
    // far: close the encoder and, once the rid has been added, delete that entry first.
    if (jt_session_db_add_rid(ulRid, pcFile) != 0) {
        err(kFunc, "session add error\n");
        tq7_cl_aenc_close(ulRid);
        return -1;
    }
    if (jt_session_db_set_para_info_from_rid(ulRid, &stInfo) != 0) {
        err(kFunc, "session add error\n");
        jt_session_db_del_rid(ulRid);
        tq7_cl_aenc_close(ulRid);
        return -1;
    }
    *pulBandwidth = ulBandwidth;
    *pulTimestamp = ulTs;
    const int iSid = jt_enc::new_sid(ulRid);
    // The encoder was created by this call under the mutex and has no session, so it is removed
    // again; otherwise no later close would ever reach it.
    if (iSid < 0) {
        jt_session_db_del_rid(ulRid);
        tq7_cl_aenc_close(ulRid);
    }
    return iSid;
}

// Takes the mutex and asks the locked variant, so a query cannot see an encoder of this family
// half recorded by an open.
int aenc_get_codec_para(const char* pcFile, uint32_t* pulBandwidth, uint32_t* pulTimestamp, int iCodec, int iVariant)
{
    if (iCodec < JT_PARA_CODEC_AMR || iCodec > JT_PARA_CODEC_G726) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_amtxCommon[iCodec - JT_PARA_CODEC_AMR]);
    return aenc_get_codec_para_locked("jt_aenc_get_codec_para", pcFile, pulBandwidth, pulTimestamp, iCodec, iVariant);
}

int aenc_start(int iSid, int iCodec)
{
    if (iCodec < JT_PARA_CODEC_AMR || iCodec > JT_PARA_CODEC_G726) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_amtxCommon[iCodec - JT_PARA_CODEC_AMR]);
    return audio_start("jt_aenc_start", "audio enc is not opened\n", iSid, iCodec);
}

int aenc_close(int iSid, int iCodec)
{
    if (iCodec < JT_PARA_CODEC_AMR || iCodec > JT_PARA_CODEC_G726) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_amtxCommon[iCodec - JT_PARA_CODEC_AMR]);
    return audio_close("jt_aenc_close", iSid, iCodec);
}

}  // namespace

// ---- library start and end -----------------------------------------------------------------

extern "C" int jt_cif_init(void)
{
    static const char kFunc[] = "jt_cif_init";
    // The library comes up first, then the device, and the session database last, so the database
    // is set up only when both library steps have succeeded.
    if (tq7_cl_library_init() != 0) {
        lib_fail(kFunc, "tq7_cl_library_init");
        return -1;
    }
    if (tq7_cl_sys_open_device(0) != 0) {
        lib_fail(kFunc, "tq7_cl_sys_open_device");
        return -1;
    }
    jt_session_db_init();
    return 0;
}

extern "C" int jt_cif_exit(void)
{
    static const char kFunc[] = "jt_cif_exit";
    // The device is closed before the library that drives it. The database is ended last, and only
    // if both library calls succeeded.
    if (tq7_cl_sys_close_device() != 0) {
        lib_fail(kFunc, "tq7_cl_sys_close_device");
        return -1;
    }
    if (tq7_cl_library_exit() != 0) {
        lib_fail(kFunc, "tq7_cl_library_exit");
        return -1;
    }
    jt_session_db_exit();
    return 0;
}

// These four names run the same start or end as jt_cif_init and jt_cif_exit. No count is kept
// here, so a process that calls both the encoder and the decoder start runs the whole sequence
// twice.
extern "C" int jt_enc_init(void) { return jt_cif_init(); }
extern "C" int jt_enc_exit(void) { return jt_cif_exit(); }
extern "C" int jt_dec_init(void) { return jt_cif_init(); }
extern "C" int jt_dec_exit(void) { return jt_cif_exit(); }

// ---- AAC ------------------------------------------------------------------------------------

static int aac_get_codec_para_locked(const char* pcFunc, const char* pcFile, aac_codec_para* pstPara, uint32_t* pulTimestamp)
{
    // Like the common query, it reads the stored record under a mutex the caller holds, but it
    // also copies the AAC config into the caller's buffer and gives the timestamp twice, in the
    // record and through pulTimestamp.
    uint32_t ulRid = 0;
    session_db_para_info stInfo{};
    if (!pcFile || !pstPara || jt_session_db_search_rid_from_pname(&ulRid, pcFile) != 0 ||
        jt_session_db_get_para_info_from_rid(ulRid, &stInfo) != 0) {
        return -1;
    }
    if (stInfo.aulWord[0] != JT_PARA_CODEC_AAC) {
        err(pcFunc, "already started another codec\n");
        return -1;
    }
    const uint32_t ulLen = stInfo.aulWord[JT_SESSION_DB_WORD_CONFIG_LEN];
    // The stored length is held to the size the caller's buffer must have, as the record has no
    // field for its capacity. A length without a config pointer is refused as well.
    if (!pstPara->pucConfig || ulLen > TQ7_CL_AAC_CONFIG_MAX || (ulLen && !stInfo.pucConfig)) {
        return -1;
    }
    memcpy(pstPara->pucConfig, stInfo.pucConfig, ulLen);
    pstPara->ulConfigLen = ulLen;
    pstPara->ulBandwidth = stInfo.aulWord[kWordBandwidth];
    pstPara->ulTimestamp = stInfo.aulWord[kWordAacTs];
    if (pulTimestamp) {
        *pulTimestamp = stInfo.aulWord[kWordAacTs];
    }
    return 0;
}

extern "C" int jt_enc_aac_get_codec_para(const char* pcFile, aac_codec_para* pstPara, uint32_t* pulTimestamp)
{
    std::lock_guard<std::mutex> lk(g_mtxAac);
    return aac_get_codec_para_locked("jt_enc_aac_get_codec_para", pcFile, pstPara, pulTimestamp);
}

// Follows the same steps as aenc_open, with the AAC config added: the library fills it at open,
// and it goes to both the database record and the caller.
extern "C" int jt_enc_aac_open(const char* pcFile, aac_codec_para* pstPara, uint32_t* pulTimestamp)
{
    static const char kFunc[] = "jt_enc_aac_open";
    if (!pcFile || !pstPara || !pstPara->pucConfig || !pulTimestamp) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mtxAac);
    uint32_t ulRid = 0;
    if (jt_session_db_search_rid_from_pname(&ulRid, pcFile) == 0) {
        if (aac_get_codec_para_locked(kFunc, pcFile, pstPara, pulTimestamp) != 0) {
            return -1;
        }
        return jt_enc::new_sid(ulRid);
    }
    // The nothrow form turns a lack of memory into -1, so no exception leaves this C function. The
    // unique_ptr frees the buffer on each return path.
    std::unique_ptr<TQ7_CL_AENC_AAC_CONFIG> pConfig(new (std::nothrow) TQ7_CL_AENC_AAC_CONFIG());
    if (!pConfig) {
        err(kFunc, "MEMALLOC error");
        return -1;
    }
    jt_para_codec_block unBlock;
    memset(&unBlock, 0, sizeof(unBlock));
    uint32_t ulBandwidth = 0;
    if (read_audio_file(kFunc, pcFile, JT_PARA_CODEC_AAC, &unBlock, &ulBandwidth) != 0) {
        return -1;
    }
    uint32_t ulTs = 0;
    if (tq7_cl_aenc_open_aac(&unBlock.stAacEnc, &ulRid, pConfig.get(), &ulTs) < 0) {
        lib_fail(kFunc, "tq7_cl_aenc_open_aac");
        return -1;
    }
    // The library's length is checked against the config buffer before it is copied.
    if (pConfig->ulLength > TQ7_CL_AAC_CONFIG_MAX) {
        err(kFunc, "invalid config length\n");
        // The rid is not in the database yet at this point, so closing the encoder is the whole
        // undo.
        tq7_cl_aenc_close(ulRid);
        return -1;
    }
    if (jt_session_db_add_rid(ulRid, pcFile) != 0) {
        err(kFunc, "session add error\n");
        tq7_cl_aenc_close(ulRid);
        return -1;
    }
    session_db_para_info stInfo{};
    stInfo.aulWord[0] = JT_PARA_CODEC_AAC;
    stInfo.aulWord[1] = ulBandwidth;
    stInfo.aulWord[2] = ulBandwidth;
    stInfo.aulWord[JT_SESSION_DB_WORD_CONFIG_LEN] = pConfig->ulLength;
    stInfo.aulWord[kWordAacTs] = ulTs;
    // Points into pConfig, which is freed when this function returns, so stInfo must not be used
    // beyond it.
    stInfo.pucConfig = pConfig->aucConfig;
    if (jt_session_db_set_para_info_from_rid(ulRid, &stInfo) != 0) {
        err(kFunc, "session add error\n");
        jt_session_db_del_rid(ulRid);
        tq7_cl_aenc_close(ulRid);
        return -1;
    }
    pstPara->ulBandwidth = ulBandwidth;
    memcpy(pstPara->pucConfig, pConfig->aucConfig, pConfig->ulLength);
    pstPara->ulConfigLen = pConfig->ulLength;
    pstPara->ulTimestamp = ulTs;
    *pulTimestamp = ulTs;
    const int iSid = jt_enc::new_sid(ulRid);
    // Same undo as in aenc_open. The caller's record has already been filled by now, so its
    // contents count only when the returned sid is not negative.
    if (iSid < 0) {
        jt_session_db_del_rid(ulRid);
        tq7_cl_aenc_close(ulRid);
    }
    return iSid;
}

extern "C" int jt_enc_aac_start(int iSid)
{
    std::lock_guard<std::mutex> lk(g_mtxAac);
    return audio_start("jt_enc_aac_start", "aac is not opened\n", iSid, JT_PARA_CODEC_AAC);
}

// A sid of the common encoder is refused in audio_get, so its frames cannot be taken through the
// AAC name.
extern "C" int jt_enc_aac_get_frame(int iSid, uint8_t** ppucData, uint32_t* pulLength, uint32_t* pulTimestamp, uint32_t* pulFrameNum)
{
    return audio_get("jt_enc_aac_get_frame", iSid, JT_PARA_CODEC_AAC, ppucData, pulLength, pulTimestamp, pulFrameNum);
}

extern "C" int jt_enc_aac_rel_frame(int iSid)
{
    return audio_rel(iSid);
}

extern "C" int jt_enc_aac_close(int iSid)
{
    std::lock_guard<std::mutex> lk(g_mtxAac);
    return audio_close("jt_enc_aac_close", iSid, JT_PARA_CODEC_AAC);
}

// ---- common encoder and forwarders -----------------------------------------------------------

extern "C" int jt_aenc_open(const char* pcFile, uint32_t* pulBandwidth, uint32_t* pulTimestamp, int iCodec)
{
    return aenc_open(pcFile, pulBandwidth, pulTimestamp, iCodec, kAnyVariant);
}

extern "C" int jt_aenc_get_codec_para(const char* pcFile, uint32_t* pulBandwidth, uint32_t* pulTimestamp, int iCodec)
{
    return aenc_get_codec_para(pcFile, pulBandwidth, pulTimestamp, iCodec, kAnyVariant);
}

extern "C" int jt_aenc_start(int iSid, int iCodec)
{
    return aenc_start(iSid, iCodec);
}

// The codec must be the one the sid was opened with; audio_get checks it against the resource and
// needs no range check, as it indexes nothing with it.
extern "C" int jt_aenc_get_frame(int iSid, uint8_t** ppucData, uint32_t* pulLength, uint32_t* pulTimestamp,
                                 uint32_t* pulFrameNum, int iCodec)
{
    return audio_get("jt_aenc_get_frame", iSid, iCodec, ppucData, pulLength, pulTimestamp, pulFrameNum);
}

extern "C" int jt_aenc_rel_frame(int iSid)
{
    return audio_rel(iSid);
}

extern "C" int jt_aenc_close(int iSid, int iCodec)
{
    return aenc_close(iSid, iCodec);
}

// Each per-codec name calls the common encoder with its codec and, for G.711 and G.726, the
// law or rate its URL word names.
#define JT_ENC_FORWARD(name, codec, variant)                                                                           \
    extern "C" int jt_enc_##name##_open(const char* pcFile, uint32_t* pulBandwidth, uint32_t* pulTimestamp)           \
    {                                                                                                                  \
        return aenc_open(pcFile, pulBandwidth, pulTimestamp, codec, variant);                                         \
    }                                                                                                                  \
    extern "C" int jt_enc_##name##_get_codec_para(const char* pcFile, uint32_t* pulBandwidth, uint32_t* pulTimestamp) \
    {                                                                                                                  \
        return aenc_get_codec_para(pcFile, pulBandwidth, pulTimestamp, codec, variant);                               \
    }                                                                                                                  \
    extern "C" int jt_enc_##name##_start(int iSid) { return aenc_start(iSid, codec); }                                \
    extern "C" int jt_enc_##name##_get_frame(int iSid, uint8_t** ppucData, uint32_t* pulLength, uint32_t* pulTimestamp, \
                                             uint32_t* pulFrameNum)                                                    \
    {                                                                                                                  \
        return audio_get("jt_aenc_get_frame", iSid, codec, ppucData, pulLength, pulTimestamp, pulFrameNum);           \
    }                                                                                                                  \
    extern "C" int jt_enc_##name##_rel_frame(int iSid) { return audio_rel(iSid); }                                    \
    extern "C" int jt_enc_##name##_close(int iSid) { return aenc_close(iSid, codec); }

// The variant is checked at open and in the parameter query only; start, get and close check just
// the codec. So jt_enc_g726_32_open accepts a file whose rate is 4 or 32000 and refuses one with
// 5, which is 40 kbit/s, while a sid from the alaw open also passes the ulaw get.
JT_ENC_FORWARD(amr, JT_PARA_CODEC_AMR, kAnyVariant)
JT_ENC_FORWARD(ulaw, JT_PARA_CODEC_G711, 0)
JT_ENC_FORWARD(alaw, JT_PARA_CODEC_G711, 1)
JT_ENC_FORWARD(g726_40, JT_PARA_CODEC_G726, 40)
JT_ENC_FORWARD(g726_32, JT_PARA_CODEC_G726, 32)
JT_ENC_FORWARD(g726_24, JT_PARA_CODEC_G726, 24)
JT_ENC_FORWARD(g726_16, JT_PARA_CODEC_G726, 16)
