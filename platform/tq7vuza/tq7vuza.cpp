// Stand-in for the camera's analytics library (tq7_val_* of tq7_vuza.h): face detection (FD),
// object detection (OD) and the third detector (TA), one instance of each per process. The
// detectors "see" the synthetic scene of platform/tq7codec: each result reports the moving
// object where the codec stand-in draws it at the same 90 kHz timestamp. Fake back end
// (TQ7_BACKEND=fake): deterministic timestamps, no waiting; real back end: paced on the clock.
// Threads: any. g_mtx guards every detector's state. A get holds its detector's mtxGet (gets
// of one kind are serialised, and the pacer is touched only under it) and waits for its tick
// without g_mtx; lock order mtxGet, then g_mtx.
#include "tq7_vuza.h"
#include "tq7vuza_fake.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "fakectl.h"
#include "scene.h"

#define TQ7_EXPORT extern "C" __attribute__((visibility("default")))

namespace tq7 {
namespace {

constexpr int kRing = 4;  // results kept valid behind the newest

// Result buffers handed out by get_data; a slot stays readable until it is reused kRing
// results later, whether or not it was released (as a camera's ring buffer would).
struct Detector {
    bool bOpen = false;
    bool bStarted = false;
    bool bFake = false;
    uint64_t ullSeq = 0;
    std::vector<uint8_t> avData[kRing];
    bool abOut[kRing] = {};
    uint64_t aullOrder[kRing] = {};  // sequence number of each slot's result (TA releases oldest)
    int iNext = 0;
    bool bForceLength = false;
    uint32_t ulForcedLength = 0;
    std::mutex mtxGet;  // serialises gets of this kind; guards stPacer
    Pacer stPacer;
};

struct FdState {
    Detector det;
    TQ7_VAL_FD_PARAM stParam{};
    uint8_t aucDeadBandArea[TQ7VUZA_DEAD_BAND_SIZE] = {};
    uint8_t aucWindArea[TQ7_VAL_FD_WIND_AREA_SIZE] = {};
    TQ7_VAL_FD_CTRL stApplied{};
    uint8_t aucDeadBand[TQ7VUZA_DEAD_BAND_SIZE] = {};
    uint8_t aucWind[TQ7_VAL_FD_WIND_AREA_SIZE] = {};
};

struct OdSubRecords {
    TQ7_VAL_OD_CTRL_MASK stMask;
    TQ7_VAL_OD_CTRL_DO stDo;
    TQ7_VAL_OD_CTRL_DO_TH stDoTh;
    TQ7_VAL_OD_CTRL_SO stSo;
    TQ7_VAL_OD_CTRL_SO_TH stSoTh;
    TQ7_VAL_OD_CTRL_VMF stVmf;
    TQ7_VAL_OD_CTRL_MASK stDet;
};

struct OdState {
    Detector det;
    TQ7_VAL_OD_PARAM stParam{};
    OdSubRecords stArea{};  // where the caller writes (the area table)
    OdSubRecords stCur{};   // what the detector runs with
    TQ7_VAL_OD_CTRL stCtrl{};
};

struct TaState {
    Detector det;
    TQ7_VAL_TA_PARAM stParam{};
};

struct AreaOverride {
    bool bSet = false;
    uint32_t ulSize = 0;
};

std::mutex g_mtx;
FdState g_fd;
OdState g_od;
TaState g_ta;
AreaOverride g_aFdArea[1], g_aOdArea[TQ7_VAL_OD_AREA_NUM];
FakeCtl g_ctl;

int fail_errno(int iErr, int iRet = -1)
{
    errno = iErr;
    return iRet;
}

Detector* detector(int iKind)
{
    switch (iKind) {
    case TQ7VUZA_FD: return &g_fd.det;
    case TQ7VUZA_OD: return &g_od.det;
    case TQ7VUZA_TA: return &g_ta.det;
    default: return nullptr;
    }
}

bool backend_fake()
{
    const char* pc = getenv("TQ7_BACKEND");
    return pc && strcmp(pc, "fake") == 0;
}

// Opens a detector's state (g_mtx held).
void det_open(Detector& d)
{
    d.bOpen = true;
    d.bStarted = false;
    d.bFake = backend_fake();
    d.ullSeq = 0;
    for (int i = 0; i < kRing; ++i) {
        d.avData[i].clear();
        d.abOut[i] = false;
    }
    d.iNext = 0;
    // No get runs before the start; the pacer's first wait begins at the next tick.
    pacer_init(&d.stPacer, 90000, TQ7VUZA_RESULT_PERIOD, 1);
}

void det_close(Detector& d)
{
    d.bOpen = false;
    d.bStarted = false;
    for (int i = 0; i < kRing; ++i) {
        std::vector<uint8_t>().swap(d.avData[i]);
        d.abOut[i] = false;
    }
}

// Timestamp of the next result: fake n-th step, or the next tick of the clock (blocks; called
// with mtxGet held and g_mtx free).
uint32_t next_ts(Detector& d, bool bFake, uint64_t ullSeq)
{
    if (bFake) {
        return static_cast<uint32_t>(TQ7VUZA_FAKE_FIRST_TS + ullSeq * TQ7VUZA_RESULT_PERIOD);
    }
    // Never more than two periods behind the clock: older results are skipped.
    return static_cast<uint32_t>(pacer_wait(&d.stPacer, false, 2 * TQ7VUZA_RESULT_PERIOD, nullptr));
}

// Takes the next ring slot for a result (g_mtx held).
std::vector<uint8_t>& take_slot(Detector& d, uint8_t** ppucData)
{
    const int i = d.iNext;
    d.iNext = (d.iNext + 1) % kRing;
    d.abOut[i] = true;
    d.aullOrder[i] = d.ullSeq;
    std::vector<uint8_t>& v = d.avData[i];
    v.clear();
    *ppucData = nullptr;
    return v;
}

// Releases the slot holding pucData, or the oldest outstanding one when pucData is null.
int release_slot(Detector& d, const uint8_t* pucData, bool bOldest)
{
    int iFound = -1;
    for (int i = 0; i < kRing; ++i) {
        if (!d.abOut[i]) {
            continue;
        }
        if (bOldest ? (iFound < 0 || d.aullOrder[i] < d.aullOrder[iFound]) : d.avData[i].data() == pucData) {
            iFound = i;
        }
    }
    if (iFound < 0) {
        return fail_errno(EINVAL);
    }
    d.abOut[iFound] = false;
    return 0;
}

void put16(std::vector<uint8_t>& v, size_t ulAt, int iValue)
{
    v[ulAt] = static_cast<uint8_t>(iValue);
    v[ulAt + 1] = static_cast<uint8_t>(static_cast<unsigned>(iValue) >> 8);
}

void put32(std::vector<uint8_t>& v, size_t ulAt, uint32_t ulValue)
{
    for (int i = 0; i < 4; ++i) {
        v[ulAt + i] = static_cast<uint8_t>(ulValue >> (8 * i));
    }
}

// Face records (28 bytes, little-endian): one face, the scene's object, in source pixels.
void fd_result(uint32_t ulTs, std::vector<uint8_t>& v, TQ7_VAL_FD_RESULT* pst)
{
    const Box b = scene_object(ulTs, kSourceWidth, kSourceHeight);
    v.assign(28, 0);
    put16(v, 0, 1);
    put32(v, 4, 1);  // face id
    put16(v, 8, b.iLeft);
    put16(v, 10, b.iTop);
    put16(v, 12, b.iLeft + b.iWidth - 1);
    put16(v, 14, b.iTop + b.iHeight - 1);
    v[16] = 90;  // score
    pst->ulTimestamp = ulTs;
    pst->aulInfo[0] = 0x1;  // indicator mask
    pst->aulInfo[1] = 1;    // face count
    pst->aulInfo[2] = 5;    // record type of a face list
}

// OD: a mask record (kind 19) of the cells the object covers every TQ7VUZA_OD_MASK_EVERY
// results, otherwise an object list (kind 3) with the object in grid cells.
void od_result(uint32_t ulTs, uint64_t ullSeq, std::vector<uint8_t>& v, TQ7_VAL_OD_RESULT* pst)
{
    const Box b = scene_object(ulTs, kSourceWidth, kSourceHeight);
    const int iL = b.iLeft / 16, iT = b.iTop / 16;
    const int iR = std::min((b.iLeft + b.iWidth - 1) / 16, TQ7VUZA_OD_GRID_W - 1);
    const int iB = std::min((b.iTop + b.iHeight - 1) / 16, TQ7VUZA_OD_GRID_H - 1);
    pst->ulTimestamp = ulTs;
    if (ullSeq % TQ7VUZA_OD_MASK_EVERY == 0) {
        constexpr int kWords = (TQ7VUZA_OD_GRID_W + 31) / 32;
        v.assign(2 * TQ7VUZA_OD_GRID_H * kWords * 4, 0);  // plane 0, then plane 1 (left empty)
        uint32_t ulCells = 0;
        for (int r = iT; r <= iB; ++r) {
            for (int c = iL; c <= iR; ++c) {
                v[(static_cast<size_t>(r) * kWords + c / 32) * 4 + (c % 32) / 8] |= static_cast<uint8_t>(1u << (c % 8));
                ++ulCells;
            }
        }
        pst->aulInfo[2] = TQ7_VAL_OD_KIND_MASK;
        pst->aulInfo[5] = 1;        // word 8: header word 1
        pst->aulInfo[6] = ulCells;  // word 9: header word 2
        pst->ausInfo[0] = TQ7VUZA_OD_GRID_W;
        pst->ausInfo[1] = TQ7VUZA_OD_GRID_H;
        return;
    }
    v.assign(40, 0);
    put16(v, 0, 1);  // kind
    put32(v, 4, 1);  // object id
    put16(v, 8, iL);
    put16(v, 10, iT);
    put16(v, 12, iR);
    put16(v, 14, iB);
    pst->aulInfo[0] = 0x2;  // word 3: indicator mask
    pst->aulInfo[1] = 1;    // word 4: object count
    pst->aulInfo[2] = 3;    // word 5: object list
    pst->aulInfo[4] = 0;    // word 7: membership lists
}

// TA: alarm word 1 is set while the object is in the left half of the picture.
void ta_result(uint32_t ulTs, TQ7_VAL_TA_RESULT* pst)
{
    const Box b = scene_object(ulTs, kSourceWidth, kSourceHeight);
    pst->ulTimestamp = ulTs;
    pst->aulInfo[0] = b.iLeft + b.iWidth / 2 < kSourceWidth / 2 ? 1u : 0u;
    pst->aulInfo[1] = 0;
    pst->aulInfo[2] = 4;  // record type
}

// Common part of every get_data: waits for the next result's timestamp and fills the record
// through pfMake under g_mtx. pfMake gets the slot (null for TA, which has no data).
template <typename Rec, typename Make>
int get_data(int iKind, uint32_t ulFlags, Rec* pst, bool bHasData, Make make)
{
    Detector& d = *detector(iKind);
    if (!pst || ulFlags != 0) {
        return fail_errno(EINVAL);
    }
    std::lock_guard<std::mutex> lkGet(d.mtxGet);
    bool bFake;
    uint64_t ullSeq;
    {
        std::lock_guard<std::mutex> lk(g_mtx);
        if (!d.bStarted) {
            return fail_errno(EPERM);
        }
        bFake = d.bFake;
        ullSeq = d.ullSeq;
    }
    const uint32_t ulTs = next_ts(d, bFake, ullSeq);
    std::lock_guard<std::mutex> lk(g_mtx);
    if (!d.bStarted) {
        return fail_errno(EPERM);  // stopped while waiting
    }
    memset(pst, 0, sizeof(*pst));
    uint8_t* pucData = nullptr;
    std::vector<uint8_t>* pv = nullptr;
    if (bHasData) {
        pv = &take_slot(d, &pucData);
    } else {
        take_slot(d, &pucData);
    }
    make(ulTs, d.ullSeq, pv, pst);
    ++d.ullSeq;
    return 0;
}

void det_start(Detector& d)
{
    d.bStarted = true;
}

bool mask_valid(const TQ7_VAL_OD_CTRL_MASK& st)
{
    if (st.ulMaskAreaNum > TQ7_VAL_OD_MASK_AREA_MAX) {
        return false;
    }
    for (uint32_t i = 0; i < st.ulMaskAreaNum; ++i) {
        if (st.astMaskArea[i].ulMaskNodeNum > TQ7_VAL_OD_MASK_NODE_MAX) {
            return false;
        }
    }
    return true;
}

void od_defaults(OdSubRecords* p)
{
    memset(p, 0, sizeof(*p));
    p->stDo.ulMaxObjNum = 16;
    p->stDoTh.ulSubTh = 8;
    p->stDoTh.usMaxSizeX = kSourceWidth;
    p->stDoTh.usMaxSizeY = kSourceHeight;
    p->stDoTh.usMinSizeX = 16;
    p->stDoTh.usMinSizeY = 16;
    p->stSo.ulMaxObjNum = 4;
    p->stSoTh.ulThTime = 30;
    memset(p->stVmf.aucData, 0x10, sizeof(p->stVmf.aucData));
    // Detection area: the whole picture.
    p->stDet.ulMaskAreaNum = 1;
    p->stDet.astMaskArea[0].ulMaskNodeNum = 4;
    const TQ7_VAL_OD_POINT astCorner[4] = {{0, 0}, {kSourceWidth - 1, 0}, {kSourceWidth - 1, kSourceHeight - 1}, {0, kSourceHeight - 1}};
    memcpy(p->stDet.astMaskArea[0].astMaskNode, astCorner, sizeof(astCorner));
}

uint32_t area_size(AreaOverride& o, uint32_t ulReal)
{
    if (!o.bSet) {
        return ulReal;
    }
    o.bSet = false;
    return o.ulSize;
}

}  // namespace
}  // namespace tq7

using namespace tq7;

// ---- face detection -----------------------------------------------------------------------

TQ7_EXPORT int tq7_val_fd_open(const TQ7_VAL_FD_PARAM* pstParam)
{
    if (g_ctl.call("tq7_val_fd_open")) {
        return -1;
    }
    if (!pstParam) {
        return fail_errno(EINVAL);
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    if (g_fd.det.bOpen) {
        return fail_errno(EBUSY);
    }
    det_open(g_fd.det);
    g_fd.stParam = *pstParam;
    memset(g_fd.aucDeadBandArea, 0, sizeof(g_fd.aucDeadBandArea));
    memset(g_fd.aucWindArea, 0, sizeof(g_fd.aucWindArea));
    g_fd.stApplied = TQ7_VAL_FD_CTRL{};
    return 0;
}

TQ7_EXPORT int tq7_val_fd_get_area_data_mem(uint32_t* pulWord, TQ7_VAL_FD_AREA_DATA* pstArea)
{
    if (g_ctl.call("tq7_val_fd_get_area_data_mem")) {
        return -1;
    }
    if (!pulWord || !pstArea) {
        return fail_errno(EINVAL);
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    if (!g_fd.det.bOpen) {
        return fail_errno(EPERM);
    }
    *pulWord = 0;
    pstArea->stDeadBand.pvAddr = g_fd.aucDeadBandArea;
    pstArea->stDeadBand.ulSize = area_size(g_aFdArea[0], sizeof(g_fd.aucDeadBandArea));
    pstArea->pvWindArea = g_fd.aucWindArea;
    return 0;
}

TQ7_EXPORT int tq7_val_fd_set_ctrl(const TQ7_VAL_FD_CTRL* pstCtrl)
{
    if (g_ctl.call("tq7_val_fd_set_ctrl")) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    if (!g_fd.det.bOpen) {
        return fail_errno(EPERM);
    }
    // The detector reads its tables only from its own areas.
    if (!pstCtrl || pstCtrl->pvDeadBand != g_fd.aucDeadBandArea || pstCtrl->pvWindArea != g_fd.aucWindArea) {
        return fail_errno(EINVAL);
    }
    g_fd.stApplied = *pstCtrl;
    g_fd.stParam.stCtrl = *pstCtrl;
    memcpy(g_fd.aucDeadBand, g_fd.aucDeadBandArea, sizeof(g_fd.aucDeadBand));
    memcpy(g_fd.aucWind, g_fd.aucWindArea, sizeof(g_fd.aucWind));
    return 0;
}

TQ7_EXPORT int tq7_val_fd_start(void)
{
    if (g_ctl.call("tq7_val_fd_start")) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    if (!g_fd.det.bOpen || g_fd.det.bStarted) {
        return fail_errno(EPERM);
    }
    det_start(g_fd.det);
    return 0;
}

TQ7_EXPORT int tq7_val_fd_get_data(uint32_t ulFlags, TQ7_VAL_FD_RESULT* pstResult)
{
    if (g_ctl.call("tq7_val_fd_get_data")) {
        return -1;
    }
    return get_data(TQ7VUZA_FD, ulFlags, pstResult, true, [](uint32_t ulTs, uint64_t, std::vector<uint8_t>* pv, TQ7_VAL_FD_RESULT* pst) {
        fd_result(ulTs, *pv, pst);
        pst->pucData = pv->data();
        pst->ulLength = static_cast<uint32_t>(pv->size());
        if (g_fd.det.bForceLength) {
            pst->ulLength = g_fd.det.ulForcedLength;
            g_fd.det.bForceLength = false;
        }
    });
}

TQ7_EXPORT int tq7_val_fd_release_data(TQ7_VAL_FD_RESULT* pstResult)
{
    if (g_ctl.call("tq7_val_fd_release_data")) {
        return -1;
    }
    if (!pstResult) {
        return fail_errno(EINVAL);
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    if (!g_fd.det.bOpen) {
        return fail_errno(EPERM);
    }
    return release_slot(g_fd.det, pstResult->pucData, false);
}

TQ7_EXPORT int tq7_val_fd_stop(void)
{
    if (g_ctl.call("tq7_val_fd_stop")) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    if (!g_fd.det.bOpen) {
        return fail_errno(EPERM);
    }
    g_fd.det.bStarted = false;  // stopping an unstarted detector changes nothing
    return 0;
}

TQ7_EXPORT int tq7_val_fd_close(void)
{
    if (g_ctl.call("tq7_val_fd_close")) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    if (!g_fd.det.bOpen) {
        return fail_errno(EBADF);
    }
    det_close(g_fd.det);
    return 0;
}

// ---- object detection ---------------------------------------------------------------------

TQ7_EXPORT int tq7_val_od_open_ex(const TQ7_VAL_OD_PARAM* pstParam, uint32_t ulMode)
{
    if (g_ctl.call("tq7_val_od_open_ex")) {
        return -1;
    }
    if (!pstParam || ulMode != 1) {
        return fail_errno(EINVAL);
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    if (g_od.det.bOpen) {
        return fail_errno(EBUSY);
    }
    det_open(g_od.det);
    g_od.stParam = *pstParam;
    od_defaults(&g_od.stCur);
    memset(&g_od.stArea, 0, sizeof(g_od.stArea));
    g_od.stCtrl = pstParam->stCtrl;
    return 0;
}

TQ7_EXPORT int tq7_val_od_get_area_data_mem(uint32_t* pulWord, TQ7_VAL_OD_AREA_DATA* pstArea)
{
    if (g_ctl.call("tq7_val_od_get_area_data_mem")) {
        return -1;
    }
    if (!pulWord || !pstArea) {
        return fail_errno(EINVAL);
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    if (!g_od.det.bOpen) {
        return fail_errno(EPERM);
    }
    *pulWord = 0;
    OdSubRecords& a = g_od.stArea;
    const TQ7_VAL_AREA astReal[TQ7_VAL_OD_AREA_NUM] = {
        {&a.stMask, sizeof(a.stMask)}, {&a.stDo, sizeof(a.stDo)},   {&a.stDoTh, sizeof(a.stDoTh)}, {&a.stSo, sizeof(a.stSo)},
        {&a.stSoTh, sizeof(a.stSoTh)}, {&a.stVmf, sizeof(a.stVmf)}, {&a.stDet, sizeof(a.stDet)},
    };
    for (int i = 0; i < TQ7_VAL_OD_AREA_NUM; ++i) {
        pstArea->astArea[i] = astReal[i];
        pstArea->astArea[i].ulSize = area_size(g_aOdArea[i], astReal[i].ulSize);
    }
    return 0;
}

TQ7_EXPORT int tq7_val_od_get_ctrl(TQ7_VAL_OD_CTRL* pstCtrl)
{
    if (g_ctl.call("tq7_val_od_get_ctrl")) {
        return -1;
    }
    if (!pstCtrl) {
        return fail_errno(EINVAL);
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    if (!g_od.det.bOpen) {
        return fail_errno(EPERM);
    }
    *pstCtrl = g_od.stCtrl;
    OdSubRecords& c = g_od.stCur;
    pstCtrl->pstMask = &c.stMask;
    pstCtrl->pstDo = &c.stDo;
    pstCtrl->pstDoTh = &c.stDoTh;
    pstCtrl->pstSo = &c.stSo;
    pstCtrl->pstSoTh = &c.stSoTh;
    pstCtrl->pstVmf = &c.stVmf;
    pstCtrl->pstDetArea = &c.stDet;
    pstCtrl->usCropLeft = 0;
    pstCtrl->usCropTop = 0;
    pstCtrl->usCropWidth = kSourceWidth;
    pstCtrl->usCropHeight = kSourceHeight;
    pstCtrl->usGeometry0 = TQ7VUZA_OD_GRID_W;
    pstCtrl->usGeometry1 = TQ7VUZA_OD_GRID_H;
    return 0;
}

TQ7_EXPORT int tq7_val_od_set_ctrl_ex(const TQ7_VAL_OD_CTRL* pstCtrl, uint32_t ulMode)
{
    if (g_ctl.call("tq7_val_od_set_ctrl_ex")) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    if (!g_od.det.bOpen) {
        return fail_errno(EPERM);
    }
    OdSubRecords& a = g_od.stArea;
    // The sub-records are read from the detector's own areas only, and masks must be whole.
    if (!pstCtrl || ulMode != 1 || pstCtrl->pstMask != &a.stMask || pstCtrl->pstDo != &a.stDo || pstCtrl->pstDoTh != &a.stDoTh ||
        pstCtrl->pstSo != &a.stSo || pstCtrl->pstSoTh != &a.stSoTh || pstCtrl->pstVmf != &a.stVmf || pstCtrl->pstDetArea != &a.stDet ||
        !mask_valid(a.stMask) || !mask_valid(a.stDet)) {
        return fail_errno(EINVAL);
    }
    g_od.stCur = a;
    g_od.stCtrl = *pstCtrl;
    return 0;
}

TQ7_EXPORT int tq7_val_od_start(void)
{
    if (g_ctl.call("tq7_val_od_start")) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    if (!g_od.det.bOpen || g_od.det.bStarted) {
        return fail_errno(EPERM);
    }
    det_start(g_od.det);
    return 0;
}

TQ7_EXPORT int tq7_val_od_get_data(uint32_t ulFlags, TQ7_VAL_OD_RESULT* pstResult)
{
    if (g_ctl.call("tq7_val_od_get_data")) {
        return -1;
    }
    return get_data(TQ7VUZA_OD, ulFlags, pstResult, true,
                    [](uint32_t ulTs, uint64_t ullSeq, std::vector<uint8_t>* pv, TQ7_VAL_OD_RESULT* pst) {
                        od_result(ulTs, ullSeq, *pv, pst);
                        pst->pucData = pv->data();
                        pst->ulLength = static_cast<uint32_t>(pv->size());
                        if (g_od.det.bForceLength) {
                            pst->ulLength = g_od.det.ulForcedLength;
                            g_od.det.bForceLength = false;
                        }
                    });
}

TQ7_EXPORT int tq7_val_od_release_data(TQ7_VAL_OD_RESULT* pstResult)
{
    if (g_ctl.call("tq7_val_od_release_data")) {
        return -1;
    }
    if (!pstResult) {
        return fail_errno(EINVAL);
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    if (!g_od.det.bOpen) {
        return fail_errno(EPERM);
    }
    return release_slot(g_od.det, pstResult->pucData, false);
}

TQ7_EXPORT int tq7_val_od_stop(void)
{
    if (g_ctl.call("tq7_val_od_stop")) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    if (!g_od.det.bOpen) {
        return fail_errno(EPERM);
    }
    g_od.det.bStarted = false;
    return 0;
}

TQ7_EXPORT int tq7_val_od_close(void)
{
    if (g_ctl.call("tq7_val_od_close")) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    if (!g_od.det.bOpen) {
        return fail_errno(EBADF);
    }
    det_close(g_od.det);
    return 0;
}

// ---- the third detector (control calls report failure as a positive status) -------------------

TQ7_EXPORT int tq7_val_ta_open(const TQ7_VAL_TA_PARAM* pstParam)
{
    if (g_ctl.call("tq7_val_ta_open")) {
        return 1;
    }
    if (!pstParam) {
        return fail_errno(EINVAL, 1);
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    if (g_ta.det.bOpen) {
        return fail_errno(EBUSY, 1);
    }
    det_open(g_ta.det);
    g_ta.stParam = *pstParam;
    return 0;
}

TQ7_EXPORT int tq7_val_ta_set_ctrl_ex(const TQ7_VAL_TA_CTRL* pstCtrl, uint32_t ulMode)
{
    if (g_ctl.call("tq7_val_ta_set_ctrl_ex")) {
        return 1;
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    if (!g_ta.det.bOpen) {
        return fail_errno(EPERM, 1);
    }
    if (!pstCtrl || ulMode != 1) {
        return fail_errno(EINVAL, 1);
    }
    g_ta.stParam.stCtrl = *pstCtrl;
    return 0;
}

TQ7_EXPORT int tq7_val_ta_start(void)
{
    if (g_ctl.call("tq7_val_ta_start")) {
        return 1;
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    if (!g_ta.det.bOpen || g_ta.det.bStarted) {
        return fail_errno(EPERM, 1);
    }
    det_start(g_ta.det);
    return 0;
}

TQ7_EXPORT int tq7_val_ta_get_data(uint32_t ulFlags, TQ7_VAL_TA_RESULT* pstResult)
{
    if (g_ctl.call("tq7_val_ta_get_data")) {
        return -1;
    }
    return get_data(TQ7VUZA_TA, ulFlags, pstResult, false,
                    [](uint32_t ulTs, uint64_t, std::vector<uint8_t>*, TQ7_VAL_TA_RESULT* pst) { ta_result(ulTs, pst); });
}

TQ7_EXPORT int tq7_val_ta_release_data(void* /*pvUnused*/)
{
    if (g_ctl.call("tq7_val_ta_release_data")) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    if (!g_ta.det.bOpen) {
        return fail_errno(EPERM);
    }
    return release_slot(g_ta.det, nullptr, true);
}

TQ7_EXPORT int tq7_val_ta_stop(void)
{
    if (g_ctl.call("tq7_val_ta_stop")) {
        return 1;
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    if (!g_ta.det.bOpen) {
        return fail_errno(EPERM, 1);
    }
    g_ta.det.bStarted = false;
    return 0;
}

TQ7_EXPORT int tq7_val_ta_close(void)
{
    if (g_ctl.call("tq7_val_ta_close")) {
        return 1;
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    if (!g_ta.det.bOpen) {
        return fail_errno(EBADF, 1);
    }
    det_close(g_ta.det);
    return 0;
}

// ---- test control ---------------------------------------------------------------------------

TQ7_EXPORT void tq7vuza_fake_reset(void)
{
    g_ctl.reset();
    std::lock_guard<std::mutex> lk(g_mtx);
    for (AreaOverride& o : g_aFdArea) {
        o = AreaOverride{};
    }
    for (AreaOverride& o : g_aOdArea) {
        o = AreaOverride{};
    }
    g_fd.det.bForceLength = g_od.det.bForceLength = false;
}

TQ7_EXPORT void tq7vuza_fake_fail(const char* pcCall, unsigned uNth, int iErrno)
{
    g_ctl.fail(pcCall, uNth, iErrno);
}

TQ7_EXPORT unsigned tq7vuza_fake_calls(const char* pcCall)
{
    return g_ctl.calls(pcCall);
}

TQ7_EXPORT int tq7vuza_fake_open_instances(void)
{
    std::lock_guard<std::mutex> lk(g_mtx);
    return int(g_fd.det.bOpen) + int(g_od.det.bOpen) + int(g_ta.det.bOpen);
}

TQ7_EXPORT int tq7vuza_fake_outstanding(int iKind)
{
    std::lock_guard<std::mutex> lk(g_mtx);
    const Detector* d = detector(iKind);
    return d ? static_cast<int>(std::count(std::begin(d->abOut), std::end(d->abOut), true)) : 0;
}

TQ7_EXPORT void tq7vuza_fake_set_area_size(int iKind, int iPair, uint32_t ulSize)
{
    std::lock_guard<std::mutex> lk(g_mtx);
    if (iKind == TQ7VUZA_FD && iPair == 0) {
        g_aFdArea[0] = AreaOverride{true, ulSize};
    } else if (iKind == TQ7VUZA_OD && iPair >= 0 && iPair < TQ7_VAL_OD_AREA_NUM) {
        g_aOdArea[iPair] = AreaOverride{true, ulSize};
    }
}

TQ7_EXPORT void tq7vuza_fake_set_result_length(int iKind, uint32_t ulLength)
{
    std::lock_guard<std::mutex> lk(g_mtx);
    if (iKind == TQ7VUZA_FD || iKind == TQ7VUZA_OD) {
        Detector& d = *detector(iKind);
        d.bForceLength = true;
        d.ulForcedLength = ulLength;
    }
}

TQ7_EXPORT int tq7vuza_fake_fd_applied(TQ7_VAL_FD_CTRL* pstCtrl, uint8_t* pucDeadBand, uint32_t ulCap, uint8_t* pucWind)
{
    std::lock_guard<std::mutex> lk(g_mtx);
    if (!g_fd.det.bOpen) {
        return -1;
    }
    if (pstCtrl) {
        *pstCtrl = g_fd.stApplied;
    }
    if (pucDeadBand) {
        memcpy(pucDeadBand, g_fd.aucDeadBand, std::min<size_t>(ulCap, sizeof(g_fd.aucDeadBand)));
    }
    if (pucWind) {
        memcpy(pucWind, g_fd.aucWind, sizeof(g_fd.aucWind));
    }
    return 0;
}

TQ7_EXPORT int tq7vuza_fake_ta_applied(TQ7_VAL_TA_PARAM* pstParam)
{
    std::lock_guard<std::mutex> lk(g_mtx);
    if (!g_ta.det.bOpen || !pstParam) {
        return -1;
    }
    *pstParam = g_ta.stParam;
    return 0;
}
