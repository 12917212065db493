// Generic audio decoder functions: the open of a decoder from its parameter file (shared by the
// per-codec modules), the decode of one unit and the close. The session database maps the sid
// to the library handle (the resource id) and the file name to the resource.
// Threads: g_mtxGeneric serialises the generic opens and every close; decodes take no lock here.
#include "tq7_codecif_adec.h"
#include "tq7_codecif_adec_int.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "jt_session_db.h"
#include "tq7_codec.h"
#include "tq7_param.h"
#include "tq7_param_set.h"

namespace {

// AAC opens run under another mutex, so one can overlap a generic open or a close. If both modules
// open one file name at once, jt_session_db_add_rid refuses the later one and register_decoder
// closes its decoder again.
std::mutex g_mtxGeneric;

// Prints errno as it stands on entry, so no call that can change errno may come between the failed
// library call and this one.
void lib_fail(const char *pcFunc, const char *pcCall)
{
    fprintf(stderr, "ERR:#libcodecif:[%s]:%s() is failed : 0x%08X\n", pcFunc, pcCall, static_cast<unsigned>(errno));
}

// The library open of the decoder type: 0 with the handle, or -1 with the call's line.
int lib_open(const char *pcFunc, int iCodec, const jt_para_codec_block &unBlock, TQ7_CL_HANDLE *pulHandle)
{
    // The opens need somewhere to store this word; nothing here reads it.
    uint32_t ulWord = 0;
    int iRet;
    const char *pcCall;
    switch (iCodec) {
    case JT_PARA_CODEC_AACD:
        pcCall = "tq7_cl_adec_open_aac";
        iRet = tq7_cl_adec_open_aac(&unBlock.stAacDec, pulHandle, &ulWord);
        break;
    case JT_PARA_CODEC_AMRD:
        pcCall = "tq7_cl_adec_open_amr";
        iRet = tq7_cl_adec_open_amr(&unBlock.stAmrDec, pulHandle, &ulWord, TQ7_CL_ADEC_TYPE_AMR);
        break;
    case JT_PARA_CODEC_G711D:
        pcCall = "tq7_cl_adec_open_g711";
        iRet = tq7_cl_adec_open_g711(&unBlock.stG711Dec, pulHandle, &ulWord, TQ7_CL_ADEC_TYPE_G711);
        break;
    // Every type without a case above lands here, so a new decoder type needs its own case.
    default:
        pcCall = "tq7_cl_adec_open_g726";
        iRet = tq7_cl_adec_open_g726(&unBlock.stG726Dec, pulHandle, &ulWord, TQ7_CL_ADEC_TYPE_G726);
        break;
    }
    if (iRet < 0) {
        lib_fail(pcFunc, pcCall);
        return -1;
    }
    return 0;
}

// Registers the started decoder: the new sid, or -1 (the decoder is then closed again).
int register_decoder(const char *pcFunc, const char *pcFile, int iCodec, TQ7_CL_HANDLE ulHandle)
{
    // Only the codec type is set. The database copies buffers for codecs 1 and 4 alone, so the
    // null pointers are accepted for the decoder types 8 to 11.
    session_db_para_info stInfo{};
    stInfo.aulWord[0] = static_cast<uint32_t>(iCodec);
    // The resource must be listed first, because the two calls below find it by its rid. On
    // failure nothing was added, and the rid may belong to another entry (result -2), so it must
    // not be deleted here.
    if (jt_session_db_add_rid(ulHandle, pcFile) != 0) {
        fprintf(stderr, "ERR:#libcodecif:[%s]:session add error\n", pcFunc);
        tq7_cl_adec_close(ulHandle);
        return -1;
    }
    const int iSid = jt_session_db_getsid();
    if (jt_session_db_set_para_info_from_rid(ulHandle, &stInfo) != 0 || iSid < 0 ||
        jt_session_db_add_sid(static_cast<uint32_t>(iSid), ulHandle) != 0) {
        fprintf(stderr, "ERR:#libcodecif:[%s]:session add error\n", pcFunc);
        // Takes the entry out before closing the handle, so that no lookup can return a handle
        // that is already closed.
        jt_session_db_del_rid(ulHandle);
        tq7_cl_adec_close(ulHandle);
        return -1;
    }
    return iSid;
}

}  // namespace

int jt_adec::open_locked(std::mutex &mtx, const char *pcFunc, const char *pcFile, int iCodec, const AacStream *pstAac)
{
    if (pcFile == nullptr) {
        return -1;
    }
    // Held until the sid is registered, so two opens through the same mutex cannot both find the
    // name free and start a decoder for it.
    std::lock_guard<std::mutex> lk(mtx);
    uint32_t ulRid = 0;
    if (jt_session_db_search_rid_from_pname(&ulRid, pcFile) == 0) {
        fprintf(stderr, "ERR:#libcodecif:[%s]:already opened\n", pcFunc);
        return -1;
    }
    jt_para_codec_block unBlock;
    memset(&unBlock, 0, sizeof(unBlock));
    int iFileCodec = 0;
    const bool bLocked = jt_para_lock(pcFile) == 0;
    // A failed lock counts as a failed read: both leave iRead at -1 and end in the same error
    // line. The file is unlocked before the result is judged, so no return leaves it locked.
    const int iRead = bLocked ? jt_para_read_codec(&iFileCodec, &unBlock, pcFile) : -1;
    if (bLocked) {
        jt_para_unlock(pcFile);
    }
    if (iRead != 0) {
        fprintf(stderr, "ERR:#libcodecif:[%s]:parameter error (open parameter)\n", pcFunc);
        return -1;
    }
    // lib_open picks the block's member by iCodec, so the type read from the file has to agree
    // before the block is used.
    if (iFileCodec != iCodec) {
        fprintf(stderr, "ERR:#libcodecif:[%s]:parameter error (invalid codec)\n", pcFunc);
        return -1;
    }
    // Must follow the read, which would otherwise overwrite these values. With 48 and 2 passed in,
    // the decoder opens with 48 and 2 whatever the file holds.
    if (pstAac != nullptr) {
        unBlock.stAacDec.ulSamplingRate = pstAac->ulRateKhz;
        unBlock.stAacDec.ulInputChNum = pstAac->ulChannels;
    }
    TQ7_CL_HANDLE ulHandle = 0;
    if (lib_open(pcFunc, iCodec, unBlock, &ulHandle) != 0) {
        return -1;
    }
    if (tq7_cl_adec_start(ulHandle) < 0) {
        // The close may change errno, so the start's value is kept for the error line.
        const int iErr = errno;
        tq7_cl_adec_close(ulHandle);
        errno = iErr;
        lib_fail(pcFunc, "tq7_cl_adec_start");
        return -1;
    }
    // Registration comes last, so a sid only ever names a decoder that has started.
    return register_decoder(pcFunc, pcFile, iCodec, ulHandle);
}

extern "C" int jt_adec_open(const char *pcFile, int iCodec)
{
    return jt_adec::open_locked(g_mtxGeneric, "jt_adec_open", pcFile, iCodec, nullptr);
}

extern "C" int jt_adec_decode(int iSid, const uint8_t *pucData, uint32_t ulLength, uint16_t usValue)
{
    static const char kFunc[] = "jt_adec_decode";
    uint32_t ulRid = 0;
    // This search returns 1 when it finds the sid, whereas the search by name returns 0. The sign
    // is tested first because the cast would turn -1 into 4294967295.
    if (iSid < 0 || jt_session_db_search_rid_from_sid(&ulRid, static_cast<uint32_t>(iSid)) != 1) {
        return -1;
    }
    uint32_t ulSize = ulLength;
    uint8_t *pucBuf = nullptr;
    if (tq7_cl_adec_get_buffer(ulRid, &ulSize, 0, &pucBuf) < 0 || pucBuf == nullptr) {
        lib_fail(kFunc, "tq7_cl_adec_get_buffer");
        return -1;
    }
    // The unit is copied into the library's buffer, so the caller may reuse pucData after the
    // return. A unit of length 0 skips the copy but is still put to the library.
    if (ulLength > 0 && pucData != nullptr) {
        memcpy(pucBuf, pucData, ulLength);
    }
    TQ7_CL_ADEC_STREAM stStream{};
    stStream.pucBuffer = pucBuf;
    stStream.ulLength = ulLength;
    stStream.usValue = usValue;
    if (tq7_cl_adec_put_stream_data(ulRid, &stStream) < 0) {
        lib_fail(kFunc, "tq7_cl_adec_put_stream_data");
        return -1;
    }
    return 0;
}

extern "C" int jt_adec_close(int iSid)
{
    // Makes lookup and removal one step among closes: of two closes of one sid, the second finds
    // nothing and returns 0 instead of closing the handle twice.
    std::lock_guard<std::mutex> lk(g_mtxGeneric);
    uint32_t ulRid = 0;
    if (iSid < 0 || jt_session_db_search_rid_from_sid(&ulRid, static_cast<uint32_t>(iSid)) != 1) {
        return 0;
    }
    // The sid and the file name are given up before the library close, so they stay gone even when
    // that close fails and -1 is returned.
    jt_session_db_del_sid(static_cast<uint32_t>(iSid));
    jt_session_db_del_rid(ulRid);
    if (tq7_cl_adec_close(ulRid) < 0) {
        lib_fail("jt_adec_close", "tq7_cl_adec_close");
        return -1;
    }
    return 0;
}
