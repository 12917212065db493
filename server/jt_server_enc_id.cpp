// Encoder id tables of the server (five kinds x 1280 entries) and the encoder access by codec
// number. Written only by the engine's task, or by main while the engine is not running; the
// sender threads touch only the atomic counters of their own entry. No lock.
#include "jt_server_enc_id.h"

#include <cstring>

#include "jt_common_debug.h"
#include "jt_enc.h"
#include "jt_server.h"
#include "jt_vuza.h"

// These five tables map a session's key to the encoder it uses, one table per kind, so one key can
// hold a video, an audio and a metadata entry at once. A codec number first becomes a kind, the
// kind picks the table, and a linear scan finds the key, the id or the port. An entry counts as
// used when its iId is 0 or more. jt_vServerEncoderIDInit therefore has to run before the first
// lookup, because a free slot is marked by -1 and not by zero.
ServerEncoderId stVideoIdTbl[JT_SERVER_ENC_ID_MAX];
ServerEncoderId stAudioIdTbl[JT_SERVER_ENC_ID_MAX];
ServerEncoderId stFdIdTbl[JT_SERVER_ENC_ID_MAX];
ServerEncoderId stOdIdTbl[JT_SERVER_ENC_ID_MAX];
ServerEncoderId stTaIdTbl[JT_SERVER_ENC_ID_MAX];

namespace {

// Puts an entry in the free state. The iId of -1 is what the scans test; the other fields are
// reset so that the next owner of the slot inherits no port, timestamp or counts.
void vClearEntry(ServerEncoderId *pstEntry)
{
    pstEntry->caKey[0] = '\0';
    pstEntry->iCodec = -1;
    pstEntry->iId = -1;
    pstEntry->usPort = 0;
    pstEntry->iTimestamp = 0;
    // The counters are atomics that other threads may touch, so each is reset by its own store.
    // Relaxed order is enough because no other field is published through them.
    for (std::atomic<uint32_t> *pulCounter : {&pstEntry->ulStartBegin, &pstEntry->ulStartEnd, &pstEntry->ulGetFrameBegin,
                                              &pstEntry->ulGetFrameEnd, &pstEntry->ulRelBegin, &pstEntry->ulRelEnd}) {
        pulCounter->store(0, std::memory_order_relaxed);
    }
}

// Indexed by kind, so the order must follow the JT_ENC_KIND_ numbers. The names are used in log
// lines only.
const char *const kKindNames[JT_ENC_KIND_COUNT] = {"Video", "Audio", "FD", "OD", "TA"};

// The comparison is strict to leave room for the terminating NUL, which jt_iServerEncoderIdSet
// copies along with the key.
bool bKeyFits(const char *pcKey)
{
    return pcKey != nullptr && std::strlen(pcKey) < JT_SERVER_ENC_KEY_SIZE;
}

// ---- the codec interface as the default encoder access ----------------------------------

int iAudioGetPara(int iCodec, const char *pcConfig, ServerEncoderPara *pstPara, bool bOpen)
{
    // The codec calls need somewhere to put a bandwidth, but ServerEncoderPara gets only the
    // timestamp. Both start at 0, so a call that fails without writing them yields a timestamp of
    // 0.
    uint32_t ulBandwidth = 0;
    uint32_t ulTimestamp = 0;
    int iRet = -1;
    switch (iCodec) {
    case JT_CODEC_ULAW:
        iRet = bOpen ? jt_enc_ulaw_open(pcConfig, &ulBandwidth, &ulTimestamp)
                     : jt_enc_ulaw_get_codec_para(pcConfig, &ulBandwidth, &ulTimestamp);
        break;
    case JT_CODEC_ALAW:
        iRet = bOpen ? jt_enc_alaw_open(pcConfig, &ulBandwidth, &ulTimestamp)
                     : jt_enc_alaw_get_codec_para(pcConfig, &ulBandwidth, &ulTimestamp);
        break;
    case JT_CODEC_AMR:
        iRet = bOpen ? jt_enc_amr_open(pcConfig, &ulBandwidth, &ulTimestamp)
                     : jt_enc_amr_get_codec_para(pcConfig, &ulBandwidth, &ulTimestamp);
        break;
    case JT_CODEC_G726_40:
        iRet = bOpen ? jt_enc_g726_40_open(pcConfig, &ulBandwidth, &ulTimestamp)
                     : jt_enc_g726_40_get_codec_para(pcConfig, &ulBandwidth, &ulTimestamp);
        break;
    case JT_CODEC_G726_32:
        iRet = bOpen ? jt_enc_g726_32_open(pcConfig, &ulBandwidth, &ulTimestamp)
                     : jt_enc_g726_32_get_codec_para(pcConfig, &ulBandwidth, &ulTimestamp);
        break;
    case JT_CODEC_G726_24:
        iRet = bOpen ? jt_enc_g726_24_open(pcConfig, &ulBandwidth, &ulTimestamp)
                     : jt_enc_g726_24_get_codec_para(pcConfig, &ulBandwidth, &ulTimestamp);
        break;
    case JT_CODEC_G726_16:
        iRet = bOpen ? jt_enc_g726_16_open(pcConfig, &ulBandwidth, &ulTimestamp)
                     : jt_enc_g726_16_get_codec_para(pcConfig, &ulBandwidth, &ulTimestamp);
        break;
    // A number that is no known audio codec ends here, before pstPara is touched.
    default:
        return -1;
    }
    pstPara->ulTimestamp = ulTimestamp;
    return iRet;
}

// Serves both the query and the open, so that the two fill ServerEncoderPara in the same way;
// bOpen picks the codec function. The codec's return value is passed on unchanged, and the fields
// are copied even when it reports a failure, so callers must look at the result first. Fields that
// a codec does not have, such as the crop area for H.264, keep what the caller had in them.
int iCodecifAccess(int iCodec, const char *pcConfig, ServerEncoderPara *pstPara, bool bOpen)
{
    // This check also covers iAudioGetPara, which writes through pstPara without testing it.
    if (pcConfig == nullptr || pstPara == nullptr) {
        return -1;
    }
    switch (iCodec) {
    case JT_CODEC_MJPEG:
    case JT_CODEC_XJPEG: {
        jpeg_codec_para stJpeg{};
        const int iRet = bOpen ? jt_enc_jpeg_open(pcConfig, &stJpeg) : jt_enc_jpeg_get_codec_para(pcConfig, &stJpeg);
        pstPara->ulWidth = stJpeg.usWidth;
        pstPara->ulHeight = stJpeg.usHeight;
        pstPara->ulTimestamp = stJpeg.ulTimestamp;
        return iRet;
    }
    case JT_CODEC_H264: {
        // The codec writes the parameter sets straight into the caller's arrays through the two
        // pointers below, so those arrays must hold the codec's largest set. A smaller
        // JT_SERVER_SPSPPS_MAX stops the build here.
        static_assert(JT_SERVER_SPSPPS_MAX >= JT_ENC_SPSPPS_MAX, "parameter-set buffers too small");
        h264_codec_para stH264{};
        stH264.pucSps = pstPara->aucSps;
        stH264.pucPps = pstPara->aucPps;
        const int iRet = bOpen ? jt_enc_h264_open(pcConfig, &stH264) : jt_enc_h264_get_codec_para(pcConfig, &stH264);
        pstPara->ulWidth = stH264.usWidth;
        pstPara->ulHeight = stH264.usHeight;
        // A length above the codec's own limit is reported as 0, meaning no parameter set, so that
        // a reader who trusts the length cannot run past the buffer. A length equal to the limit
        // is kept.
        pstPara->ulSpsLen = stH264.ulSpsLen > JT_ENC_SPSPPS_MAX ? 0 : stH264.ulSpsLen;
        pstPara->ulPpsLen = stH264.ulPpsLen > JT_ENC_SPSPPS_MAX ? 0 : stH264.ulPpsLen;
        pstPara->ulTimestamp = stH264.ulTimestamp;
        return iRet;
    }
    case JT_CODEC_AAC: {
        // Same arrangement as for H.264: the codec fills aucConfig in place, and a length over the
        // limit becomes 0.
        static_assert(JT_SERVER_AAC_CONFIG_MAX >= TQ7_CL_AAC_CONFIG_MAX, "config buffer too small");
        aac_codec_para stAac{};
        stAac.pucConfig = pstPara->aucConfig;
        uint32_t ulTimestamp = 0;
        const int iRet = bOpen ? jt_enc_aac_open(pcConfig, &stAac, &ulTimestamp)
                               : jt_enc_aac_get_codec_para(pcConfig, &stAac, &ulTimestamp);
        pstPara->ulConfigLen = stAac.ulConfigLen > TQ7_CL_AAC_CONFIG_MAX ? 0 : stAac.ulConfigLen;
        pstPara->ulTimestamp = ulTimestamp;
        return iRet;
    }
    // Both kinds report a plain width and height in the same structure and have no timestamp, so
    // pstPara->ulTimestamp is left alone.
    case JT_CODEC_FD:
    case JT_CODEC_TA: {
        vuza_codec_para stSize{};
        int iRet = -1;
        if (iCodec == JT_CODEC_FD) {
            iRet = bOpen ? jt_enc_fd_open(pcConfig, &stSize) : jt_enc_fd_get_codec_para(pcConfig, &stSize);
        } else {
            iRet = bOpen ? jt_enc_ta_open(pcConfig, &stSize) : jt_enc_ta_get_codec_para(pcConfig, &stSize);
        }
        pstPara->ulWidth = stSize.ulWidth;
        pstPara->ulHeight = stSize.ulHeight;
        return iRet;
    }
    // Unlike the two kinds above, this one also reports a crop area within the picture.
    case JT_CODEC_OD: {
        od_codec_para stOd{};
        const int iRet = bOpen ? jt_enc_od_open(pcConfig, &stOd) : jt_enc_od_get_codec_para(pcConfig, &stOd);
        pstPara->ulWidth = stOd.ulWidth;
        pstPara->ulHeight = stOd.ulHeight;
        pstPara->ulCropLeft = stOd.ulCropLeft;
        pstPara->ulCropTop = stOd.ulCropTop;
        pstPara->ulCropWidth = stOd.ulCropWidth;
        pstPara->ulCropHeight = stOd.ulCropHeight;
        return iRet;
    }
    default:
        return iAudioGetPara(iCodec, pcConfig, pstPara, bOpen);
    }
}

int iCodecifGetPara(int iCodec, const char *pcConfig, ServerEncoderPara *pstPara)
{
    return iCodecifAccess(iCodec, pcConfig, pstPara, false);
}

int iCodecifOpen(int iCodec, const char *pcConfig, ServerEncoderPara *pstPara)
{
    return iCodecifAccess(iCodec, pcConfig, pstPara, true);
}

// The codec number must be the one the encoder was opened with, since it alone selects the close
// function that receives iId. An unknown number closes nothing and returns 0.
int iCodecifClose(int iCodec, int iId)
{
    switch (iCodec) {
    case JT_CODEC_MJPEG:
    case JT_CODEC_XJPEG:
        return jt_enc_jpeg_close(iId);
    case JT_CODEC_H264:
        return jt_enc_h264_close(iId);
    case JT_CODEC_ULAW:
        return jt_enc_ulaw_close(iId);
    case JT_CODEC_ALAW:
        return jt_enc_alaw_close(iId);
    case JT_CODEC_AMR:
        return jt_enc_amr_close(iId);
    case JT_CODEC_G726_40:
        return jt_enc_g726_40_close(iId);
    case JT_CODEC_G726_32:
        return jt_enc_g726_32_close(iId);
    case JT_CODEC_G726_24:
        return jt_enc_g726_24_close(iId);
    case JT_CODEC_G726_16:
        return jt_enc_g726_16_close(iId);
    case JT_CODEC_AAC:
        return jt_enc_aac_close(iId);
    case JT_CODEC_FD:
        return jt_enc_fd_close(iId);
    case JT_CODEC_OD:
        return jt_enc_od_close(iId);
    case JT_CODEC_TA:
        return jt_enc_ta_close(iId);
    default:
        return 0;
    }
}

constexpr ServerEncoderOps kCodecifOps = {
    .pfGetPara = iCodecifGetPara,
    .pfOpen = iCodecifOpen,
    .pfClose = iCodecifClose,
};

// The set of functions in use. jt_vServerEncoderClose calls through this pointer, so an encoder is
// closed by whichever set is installed at that moment, not by the one that opened it.
const ServerEncoderOps *pstEncoderOps = &kCodecifOps;

}  // namespace

const ServerEncoderOps *jt_pstServerEncoderOps(void)
{
    return pstEncoderOps;
}

// NULL brings back the codec interface. Only the pointer is kept, so the caller's structure must
// stay alive for as long as it is installed.
void jt_vServerEncoderOpsSet(const ServerEncoderOps *pstOps)
{
    pstEncoderOps = pstOps != nullptr ? pstOps : &kCodecifOps;
}

int jt_iServerCodecKind(int iCodec)
{
    switch (iCodec) {
    case JT_CODEC_MJPEG:
    case JT_CODEC_XJPEG:
    case JT_CODEC_H264:
        return JT_ENC_KIND_VIDEO;
    case JT_CODEC_FD:
        return JT_ENC_KIND_FD;
    case JT_CODEC_OD:
        return JT_ENC_KIND_OD;
    case JT_CODEC_TA:
        return JT_ENC_KIND_TA;
    default:
        // The audio codecs are recognised by range, which holds only while their numbers lie
        // together from JT_CODEC_ULAW to JT_CODEC_AAC. A new audio codec outside that range would
        // get -1 and could not be recorded.
        return (iCodec >= JT_CODEC_ULAW && iCodec <= JT_CODEC_AAC) ? JT_ENC_KIND_AUDIO : -1;
    }
}

// Returns NULL for a kind out of range, including the -1 of an unknown codec. Callers can thus
// chain it with jt_iServerCodecKind and test only the pointer.
ServerEncoderId *jt_pstServerEncoderIdTable(int iKind)
{
    switch (iKind) {
    case JT_ENC_KIND_VIDEO:
        return stVideoIdTbl;
    case JT_ENC_KIND_AUDIO:
        return stAudioIdTbl;
    case JT_ENC_KIND_FD:
        return stFdIdTbl;
    case JT_ENC_KIND_OD:
        return stOdIdTbl;
    case JT_ENC_KIND_TA:
        return stTaIdTbl;
    default:
        return nullptr;
    }
}

void jt_vServerEncoderIDInit(void)
{
    for (int iKind = 0; iKind < JT_ENC_KIND_COUNT; ++iKind) {
        ServerEncoderId *pstTbl = jt_pstServerEncoderIdTable(iKind);
        for (int i = 0; i < JT_SERVER_ENC_ID_MAX; ++i) {
            vClearEntry(&pstTbl[i]);
        }
    }
}

// Records an encoder under a key in the first free slot of the table for its codec. Returns -1 and
// changes nothing when the key is NULL or too long, the id is negative, the codec is unknown, the
// key is already in that table, or the table is full. The same key in another kind's table is no
// conflict.
int jt_iServerEncoderIdSet(const char *pcKey, int iId, int iCodec, uint16_t usPort, int iTimestamp)
{
    ServerEncoderId *pstTbl = jt_pstServerEncoderIdTable(jt_iServerCodecKind(iCodec));
    if (!bKeyFits(pcKey) || iId < 0 || pstTbl == nullptr) {
        JT_ERR("[codec:%d][id:%d]", iCodec, iId);
        return -1;
    }
    // The whole table is scanned for the key: an entry of this session may sit behind a hole
    // that an earlier free left.
    int iFree = -1;
    for (int i = 0; i < JT_SERVER_ENC_ID_MAX; ++i) {
        if (pstTbl[i].iId < 0) {
            // Only the first hole is kept. With slots 0 and 2 used, iFree becomes 1 and stays 1,
            // while the scan goes on to compare the key in slot 2.
            if (iFree < 0) {
                iFree = i;
            }
        } else if (std::strcmp(pstTbl[i].caKey, pcKey) == 0) {
            JT_ERR("[key already recorded:%s][Tbl:%d]", pcKey, i);
            return -1;
        }
    }
    if (iFree < 0) {
        JT_ERR("[table full][codec:%d]", iCodec);
        return -1;
    }
    ServerEncoderId *pstEntry = &pstTbl[iFree];
    vClearEntry(pstEntry);
    std::memcpy(pstEntry->caKey, pcKey, std::strlen(pcKey) + 1);
    pstEntry->iCodec = iCodec;
    pstEntry->usPort = usPort;
    pstEntry->iTimestamp = iTimestamp;
    // The id goes in after the other fields because it is what turns the slot into a used one.
    pstEntry->iId = iId;
    return 0;
}

// Lets a further session share the encoder that already feeds a multicast port. If the port's
// entry holds id 7, pcKey is recorded with id 7 too, in a slot of its own and with the caller's
// codec and timestamp. The result is 0 both when that worked and when no entry has the port; in
// the second case nothing is recorded.
int jt_iServerEncoderIdSetMulticast(uint16_t usPort, const char *pcKey, int iCodec, int iTimestamp)
{
    const ServerEncoderId *pstTbl = jt_pstServerEncoderIdTable(jt_iServerCodecKind(iCodec));
    if (pstTbl == nullptr || pcKey == nullptr) {
        JT_ERR("[codec:%d]", iCodec);
        return -1;
    }
    for (int i = 0; i < JT_SERVER_ENC_ID_MAX; ++i) {
        if (pstTbl[i].iId >= 0 && pstTbl[i].usPort == usPort) {
            os_printf("[Server]%s HIT MulticastPort! Tbl[%d] %s %d %d\n", __func__, i, pstTbl[i].caKey,
                      static_cast<int>(pstTbl[i].usPort), pstTbl[i].iId);
            return jt_iServerEncoderIdSet(pcKey, pstTbl[i].iId, iCodec, usPort, iTimestamp);
        }
    }
    return 0;
}

// Looks a key up within one kind. Each output pointer may be NULL if the value is not wanted, and
// on -1 the outputs keep their old values.
int jt_iServerEncoderIdGet(int iKind, const char *pcKey, int *piId, int *piCodec, int *piTimestamp)
{
    const ServerEncoderId *pstTbl = jt_pstServerEncoderIdTable(iKind);
    if (pstTbl == nullptr || pcKey == nullptr) {
        return -1;
    }
    for (int i = 0; i < JT_SERVER_ENC_ID_MAX; ++i) {
        if (pstTbl[i].iId >= 0 && std::strcmp(pstTbl[i].caKey, pcKey) == 0) {
            if (piId != nullptr) {
                *piId = pstTbl[i].iId;
            }
            if (piCodec != nullptr) {
                *piCodec = pstTbl[i].iCodec;
            }
            if (piTimestamp != nullptr) {
                *piTimestamp = pstTbl[i].iTimestamp;
            }
            return 0;
        }
    }
    return -1;
}

int jt_iServerEncoderIdIndexGet(int iKind, int iId)
{
    const ServerEncoderId *pstTbl = jt_pstServerEncoderIdTable(iKind);
    // A negative id must be turned away here: free slots hold -1, so searching for -1 would return
    // the first free slot as a match.
    if (pstTbl == nullptr || iId < 0) {
        return -1;
    }
    // Sessions that share a multicast encoder have the same id in several slots; the lowest index
    // is returned.
    for (int i = 0; i < JT_SERVER_ENC_ID_MAX; ++i) {
        if (pstTbl[i].iId == iId) {
            return i;
        }
    }
    return -1;
}

// Empties the slot only; the encoder itself keeps running. The first match is enough because
// jt_iServerEncoderIdSet refuses a second entry with the same key in a table.
void jt_vSeverEncoderIdFree(int iKind, const char *pcKey)
{
    ServerEncoderId *pstTbl = jt_pstServerEncoderIdTable(iKind);
    if (pstTbl == nullptr || pcKey == nullptr) {
        return;
    }
    for (int i = 0; i < JT_SERVER_ENC_ID_MAX; ++i) {
        if (pstTbl[i].iId >= 0 && std::strcmp(pstTbl[i].caKey, pcKey) == 0) {
            os_printf("[Server]%s %s ID Tbl[%d]\n", __func__, kKindNames[iKind], i);
            vClearEntry(&pstTbl[i]);
            return;
        }
    }
}

// Drops the key's entries in all kinds and returns how many there were, for example 2 for a
// session with video and audio. With bClose false only the records go and the encoders stay open,
// as is needed when another session still uses the same id. pcPrintFunc names the caller in the
// log line and may be NULL for none.
int jt_iServerEncoderIdRelease(const char *pcKey, bool bClose, const char *pcPrintFunc)
{
    if (pcKey == nullptr) {
        return 0;
    }
    int iFreed = 0;
    for (int iKind = 0; iKind < JT_ENC_KIND_COUNT; ++iKind) {
        int iId = -1;
        int iCodec = -1;
        // The loop ends because each pass frees the entry it has just found. The id and codec are
        // copied out first, since the close and the log line need them and the free wipes the
        // slot.
        while (jt_iServerEncoderIdGet(iKind, pcKey, &iId, &iCodec, nullptr) == 0) {
            if (bClose) {
                jt_vServerEncoderClose(iCodec, iId);
            }
            // Under the dispatch lock: the sender threads look their entry up and the status
            // report reads the tables from other threads.
            os_loc_disp();
            jt_vSeverEncoderIdFree(iKind, pcKey);
            os_unl_disp();
            ++iFreed;
            if (bClose && pcPrintFunc != nullptr) {
                // Relies on video and audio being the lowest kinds. Video with id 3 prints "Close
                // Video Encoder[ID=3]", while FD prints "Close FD[ID=3]".
                if (iKind <= JT_ENC_KIND_AUDIO) {
                    printf("[Server]%s Close %s Encoder[ID=%d] \n", pcPrintFunc, kKindNames[iKind], iId);
                } else {
                    printf("[Server]%s Close %s[ID=%d] \n", pcPrintFunc, kKindNames[iKind], iId);
                }
            }
        }
    }
    return iFreed;
}

void jt_vServerEncoderClose(int iCodec, int iId)
{
    if (iCodec < 0 || iId < 0) {
        JT_ERR("[codec:%d][id:%d]", iCodec, iId);
        return;
    }
    // The two counters bracket the call, so the start count runs ahead of the end count while a
    // close is in progress or stuck. The result of the close is not used.
    gulEncCloseStart++;
    pstEncoderOps->pfClose(iCodec, iId);
    gulEncCloseEnd++;
}

// Closes the encoder of every used entry but leaves the entries recorded; jt_vServerEncoderIDInit
// is what empties the tables.
void jt_vServerEncoderCloseAll(void)
{
    for (int iKind = 0; iKind < JT_ENC_KIND_COUNT; ++iKind) {
        const ServerEncoderId *pstTbl = jt_pstServerEncoderIdTable(iKind);
        for (int i = 0; i < JT_SERVER_ENC_ID_MAX; ++i) {
            if (pstTbl[i].iId >= 0) {
                jt_vServerEncoderClose(pstTbl[i].iCodec, pstTbl[i].iId);
            }
        }
    }
}
