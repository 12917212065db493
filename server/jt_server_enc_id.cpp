// Encoder id tables of the server (five kinds x 1280 entries). Written only by the engine's
// task, or by main while the engine is not running; the sender threads touch only the atomic
// counters of their own entry. No lock.
#include "jt_server_enc_id.h"

#include "standin_codecif.h"

ServerEncoderId stVideoIdTbl[JT_SERVER_ENC_ID_MAX];
ServerEncoderId stAudioIdTbl[JT_SERVER_ENC_ID_MAX];
ServerEncoderId stFdIdTbl[JT_SERVER_ENC_ID_MAX];
ServerEncoderId stOdIdTbl[JT_SERVER_ENC_ID_MAX];
ServerEncoderId stTaIdTbl[JT_SERVER_ENC_ID_MAX];

namespace {

void vClearEntry(ServerEncoderId *pstEntry)
{
    pstEntry->caKey[0] = '\0';
    pstEntry->iCodec = -1;
    pstEntry->iId = -1;
    pstEntry->usPort = 0;
    pstEntry->iTimestamp = 0;
    for (std::atomic<uint32_t> *pulCounter : {&pstEntry->ulStartBegin, &pstEntry->ulStartEnd, &pstEntry->ulGetFrameBegin,
                                              &pstEntry->ulGetFrameEnd, &pstEntry->ulRelBegin, &pstEntry->ulRelEnd}) {
        pulCounter->store(0, std::memory_order_relaxed);
    }
}

}  // namespace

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
