// Analytics side of the codec interface: FD, OD and TA detectors of the analytics library
// opened from parameter files (one instance per kind, fixed rid), their data files loaded into
// the library's areas, results shared between sessions by the session database's shared-frame
// protocol, and the geometry the SDP builder needs.
// Threads: opens, starts, closes and parameter queries from the RTSP thread under the kind's
// open mutex (g_mtxFd, g_mtxOd, g_mtxTa); gets and releases from the metadata sender threads
// under the resource's mutexes (in the database). Lock order: the kind's mutex, the parameter
// file's marker lock, then the set lock (inside the readers and the data-file loader).
#include "jt_vuza.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "jt_enc.h"
#include "jt_enc_common.h"
#include "tq7_param_set.h"
#include "tq7_vuza.h"

using jt_enc::err;
using jt_enc::lib_fail;

namespace {

// One mutex per kind, so a slow open of one detector does not hold up the other two. The functions
// named *_locked below expect the caller to hold the mutex of their kind.
std::mutex g_mtxFd, g_mtxOd, g_mtxTa;

// Slots of aulWord in the resource's parameter record. Slot 0 holds the codec, which kind_para
// checks, and slots 4 to 9 hold the OD geometry.
constexpr int kWordBandwidth = 1, kWordWidth = 2, kWordHeight = 3;

// ---- small guards ---------------------------------------------------------------------------

// The analytics reader's marker lock of a parameter file, held for a scope.
class VuzaLock {
public:
    // The file name is kept as a pointer, not copied, so the string must outlive the guard. The
    // lock's result is remembered so that the destructor gives back only a lock that was really
    // taken.
    explicit VuzaLock(const char* pcFile) : m_pcFile(pcFile), m_bHeld(jt_para_vuza_lock(pcFile) == 0) {}
    ~VuzaLock()
    {
        if (m_bHeld) {
            jt_para_vuza_unlock(m_pcFile);
        }
    }
    // A copy would release the same marker lock a second time.
    VuzaLock(const VuzaLock&) = delete;
    VuzaLock& operator=(const VuzaLock&) = delete;

private:
    const char* m_pcFile;
    bool m_bHeld;
};

// Closes a half-opened detector (and removes its resource once recorded) unless dismissed.
class OpenUndo {
public:
    // Armed from the start, so build it only after the library's open has succeeded; before that
    // there is no instance for pfClose to close. From then on a plain return -1 in the open
    // function is enough to roll back.
    OpenUndo(int (*pfClose)(void), uint32_t ulRid) : m_pfClose(pfClose), m_ulRid(ulRid) {}
    ~OpenUndo()
    {
        if (!m_bArmed) {
            return;
        }
        // The record goes before the instance, the same order as in kind_close. No stop call is
        // needed because the open path never starts the detector.
        if (m_bInDb) {
            jt_session_db_del_rid(m_ulRid);
        }
        m_pfClose();
    }
    // Called as soon as jt_session_db_add_rid has succeeded. A failure before that point must not
    // delete a record this open did not make.
    void recorded() { m_bInDb = true; }
    // Called once a sid exists; from then on kind_close ends the instance.
    void dismiss() { m_bArmed = false; }
    OpenUndo(const OpenUndo&) = delete;
    OpenUndo& operator=(const OpenUndo&) = delete;

private:
    int (*m_pfClose)(void);
    uint32_t m_ulRid;
    bool m_bInDb = false;
    bool m_bArmed = true;
};

// ---- the three kinds -------------------------------------------------------------------------

struct FrameCtx {
    // Name of the public call on whose behalf a callback runs. It travels through the database's
    // user pointer, so that a library error met inside a callback is printed under the name the
    // caller knows.
    const char* pcFunc;
};

// Fetch callback that kind_get hands to the session database. On 0 the library's result is held
// and must later go through fd_hand_back; on -1 nothing stays held, since a refused result is
// released here.
int fd_fetch(void* pvUser, uint32_t, session_db_es_info* pstFrame)
{
    const char* pcFunc = static_cast<const FrameCtx*>(pvUser)->pcFunc;
    TQ7_VAL_FD_RESULT& st = pstFrame->stFd;
    memset(&st, 0, sizeof(st));
    if (tq7_val_fd_get_data(0, &st) < 0) {
        lib_fail(pcFunc, "tq7_val_fd_get_data");
        return -1;
    }
    // The senders copy the data into a payload of fixed room: a longer claim is refused and the
    // result handed back, so nobody reads past either buffer.
    if (st.ulLength > JT_VUZA_FD_DATA_MAX || (st.ulLength > 0 && !st.pucData)) {
        err(pcFunc, "invalid result data\n");
        tq7_val_fd_release_data(&st);
        return -1;
    }
    return 0;
}

// Gives the result back from the stored frame, which may have been fetched through another
// session. The library gets a local copy, so the shared frame stays as it is whatever the call
// does to its argument.
int fd_hand_back(void* pvUser, uint32_t, const session_db_es_info* pstFrame)
{
    TQ7_VAL_FD_RESULT st = pstFrame->stFd;
    if (tq7_val_fd_release_data(&st) < 0) {
        lib_fail(static_cast<const FrameCtx*>(pvUser)->pcFunc, "tq7_val_fd_release_data");
        return -1;
    }
    return 0;
}

int od_fetch(void* pvUser, uint32_t, session_db_es_info* pstFrame)
{
    const char* pcFunc = static_cast<const FrameCtx*>(pvUser)->pcFunc;
    TQ7_VAL_OD_RESULT& st = pstFrame->stOd;
    memset(&st, 0, sizeof(st));
    if (tq7_val_od_get_data(0, &st) < 0) {
        lib_fail(pcFunc, "tq7_val_od_get_data");
        return -1;
    }
    // The limit depends on the result itself: the third information word tells a mask result from
    // the others, and the two have different maximum lengths. It therefore has to be picked after
    // the fetch, not before.
    const uint32_t ulMax = st.aulInfo[2] == TQ7_VAL_OD_KIND_MASK ? JT_VUZA_OD_MASK_DATA_MAX : JT_VUZA_OD_DATA_MAX;
    if (st.ulLength > ulMax || (st.ulLength > 0 && !st.pucData)) {
        err(pcFunc, "invalid result data\n");
        // The result was already taken from the library, so it has to be released before the
        // refusal; the -1 tells the database there is no frame to hand back later.
        tq7_val_od_release_data(&st);
        return -1;
    }
    return 0;
}

int od_hand_back(void* pvUser, uint32_t, const session_db_es_info* pstFrame)
{
    TQ7_VAL_OD_RESULT st = pstFrame->stOd;
    if (tq7_val_od_release_data(&st) < 0) {
        lib_fail(static_cast<const FrameCtx*>(pvUser)->pcFunc, "tq7_val_od_release_data");
        return -1;
    }
    return 0;
}

// Unlike FD and OD there is no length or data pointer to check: what jt_enc_ta_get_frame passes on
// is plain words held in the frame itself.
int ta_fetch(void* pvUser, uint32_t, session_db_es_info* pstFrame)
{
    memset(&pstFrame->stTa, 0, sizeof(pstFrame->stTa));
    if (tq7_val_ta_get_data(0, &pstFrame->stTa) < 0) {
        lib_fail(static_cast<const FrameCtx*>(pvUser)->pcFunc, "tq7_val_ta_get_data");
        return -1;
    }
    return 0;
}

// The TA release takes no result, so the stored frame is not used.
int ta_hand_back(void* pvUser, uint32_t, const session_db_es_info*)
{
    if (tq7_val_ta_release_data(nullptr) < 0) {
        lib_fail(static_cast<const FrameCtx*>(pvUser)->pcFunc, "tq7_val_ta_release_data");
        return -1;
    }
    return 0;
}

// What differs between the detectors, gathered so that start, get, release and close are written
// once as kind_start, kind_get, kind_rel and kind_close. The three constants below fill it by
// position: a new field or a changed order must be carried into each of them, and two neighbours
// of the same type would swap without a compile error.
struct Kind {
    uint32_t ulRid;
    // Compared with word 0 of the parameter record and with the codec found for a sid, which is
    // how a sid of another kind is recognised.
    int iCodec;
    // A pointer, because a std::mutex cannot be copied and the public calls lock the same global
    // object directly.
    std::mutex* pMtx;
    const char* pcNotOpened;
    bool bAnyNonZeroFails;  // TA: its control calls report failure with any non-zero status
    int (*pfStart)(void);
    const char* pcStart;
    int (*pfStop)(void);
    const char* pcStop;
    int (*pfClose)(void);
    const char* pcClose;
    int (*pfFetch)(void*, uint32_t, session_db_es_info*);
    // Must undo exactly what pfFetch took, as the session that hands a result back need not be the
    // one that fetched it.
    int (*pfHandBack)(void*, uint32_t, const session_db_es_info*);
};

const Kind kFd = {JT_SESSION_DB_RID_FD, JT_PARA_CODEC_FD, &g_mtxFd, "fd is not opened\n", false, tq7_val_fd_start,
                  "tq7_val_fd_start", tq7_val_fd_stop, "tq7_val_fd_stop", tq7_val_fd_close, "tq7_val_fd_close",
                  fd_fetch, fd_hand_back};
const Kind kOd = {JT_SESSION_DB_RID_OD, JT_PARA_CODEC_OD, &g_mtxOd, "od is not opened\n", false, tq7_val_od_start,
                  "tq7_val_od_start", tq7_val_od_stop, "tq7_val_od_stop", tq7_val_od_close, "tq7_val_od_close",
                  od_fetch, od_hand_back};
const Kind kTa = {JT_SESSION_DB_RID_TA, JT_PARA_CODEC_TA, &g_mtxTa, "ta is not opened\n", true, tq7_val_ta_start,
                  "tq7_val_ta_start", tq7_val_ta_stop, "tq7_val_ta_stop", tq7_val_ta_close, "tq7_val_ta_close",
                  ta_fetch, ta_hand_back};

// Turns a library status into success or failure by the rule of the kind. A status of 1 is a
// success for FD and OD but a failure for TA, so a bare "< 0" test on a TA call would miss it.
bool failed(const Kind& k, int iRet)
{
    return k.bAnyNonZeroFails ? iRet != 0 : iRet < 0;
}

// ---- common steps ----------------------------------------------------------------------------

// Parameter information of the kind's resource for pcFile: 0; -1 when the kind is not open or
// holds another codec. Another file only earns a notice (one instance serves every file).
int kind_para(const Kind& k, const char* pcFunc, const char* pcFile, session_db_para_info* pstInfo)
{
    // The null test comes first because pcFile goes into strcmp below. A kind that is not open
    // gives -1 without a line printed.
    if (!pcFile || jt_session_db_get_para_info_from_rid(k.ulRid, pstInfo) != 0) {
        return -1;
    }
    char acPname[JT_SESSION_DB_PNAME_MAX + 1] = {};
    if (jt_session_db_search_pname_from_rid(acPname, k.ulRid) == 0 && strcmp(acPname, pcFile) != 0) {
        printf("#libcodecif:[%s]:invalid parameter file\n", pcFunc);
        fflush(stdout);
    }
    // Word 0 was written by finish_open from the same Kind, so a mismatch means the resource
    // belongs to another codec and its other words cannot be read as this kind's.
    if (static_cast<int>(pstInfo->aulWord[0]) != k.iCodec) {
        err(pcFunc, "already started another codec\n");
        return -1;
    }
    return 0;
}

// Answers from the record made at open time, without asking the library. It tests pstPara itself
// because the public query calls pass their arguments on unchecked. The output is untouched on -1.
int size_para_locked(const Kind& k, const char* pcFunc, const char* pcFile, vuza_codec_para* pstPara)
{
    session_db_para_info stInfo{};
    if (!pstPara || kind_para(k, pcFunc, pcFile, &stInfo) != 0) {
        return -1;
    }
    pstPara->ulWidth = stInfo.aulWord[kWordWidth];
    pstPara->ulHeight = stInfo.aulWord[kWordHeight];
    return 0;
}

// Step 1 of every open: the kind already open. kNotOpen when it is not; else the new sid, or
// -1 when it runs from another file or the parameters cannot be given.
constexpr int kNotOpen = -2;
// A template because OD fills od_codec_para while FD and TA fill vuza_codec_para. The caller holds
// the kind's mutex from this lookup to the end of the open, so two first opens cannot both see
// kNotOpen and open the library twice.
template <typename Para>
int join_open(const Kind& k, const char* pcFunc, const char* pcFile, int (*pfPara)(const char*, const char*, Para*), Para* pstPara)
{
    char acPname[JT_SESSION_DB_PNAME_MAX + 1] = {};
    if (jt_session_db_search_pname_from_rid(acPname, k.ulRid) != 0) {
        return kNotOpen;
    }
    // One instance runs from one file, so a different name cannot join it. Names are compared as
    // text: two spellings of one path count as different files.
    if (strcmp(acPname, pcFile) != 0) {
        err(pcFunc, "video analytics is already started\n");
        return -1;
    }
    // Parameters come before the sid: if they cannot be given, no session has been created that
    // would need closing.
    if (pfPara(pcFunc, pcFile, pstPara) != 0) {
        return -1;
    }
    return jt_enc::new_sid(k.ulRid);
}

// Reads a data-file name key: 0, or -1 with its line.
int read_name(const char* pcFunc, const char* pcFile, const char* pcKey, char* pcOut)
{
    // The single-key readers report success with 1, unlike jt_para_read_vuza, which reports it
    // with 0. Any other value, 0 included, is an error here. The callers pass buffers of
    // JT_PARA_VALUE_MAX bytes.
    const int iRet = jt_para_read_vuza_ascii(pcOut, pcKey, pcFile);
    if (iRet != 1) {
        err(pcFunc, "parameter error (%s) ret=%d\n", pcKey, iRet);
        return -1;
    }
    return 0;
}

// Reads a part of the analytics set (and targetBitrate when asked) under the marker lock.
int read_set(const char* pcFunc, const char* pcFile, int iCodec, int iPart, jt_para_vuza_block* punBlock, uint32_t* pulBandwidth)
{
    const int iRet = jt_para_read_vuza(&iCodec, punBlock, pcFile, iPart);
    if (iRet != 0) {
        err(pcFunc, "parameter error (jt_para_read_vuza) ret=%d\n", iRet);
        return -1;
    }
    // Null when the bandwidth is not wanted, as in the second read of the OD open, where the first
    // read has already delivered it.
    if (pulBandwidth) {
        const int iBw = jt_para_read_vuza_ulong(pulBandwidth, "targetBitrate", pcFile);
        if (iBw != 1) {
            err(pcFunc, "parameter error (targetBitrate) ret=%d\n", iBw);
            return -1;
        }
    }
    return 0;
}

// Step 4 of every open: records the resource with its parameter information and gives the
// first sid. The picture size comes from the post-processing status. pfMore fills the kind's
// further words (OD geometry); -1 undoes nothing itself (the caller's OpenUndo does).
template <typename More>
int finish_open(const Kind& k, const char* pcFunc, const char* pcFile, uint32_t ulBandwidth, OpenUndo* pUndo, More more)
{
    if (jt_session_db_add_rid(k.ulRid, pcFile) != 0) {
        err(pcFunc, "session add error\n");
        return -1;
    }
    // Placed directly after the successful add, so that each later failure in this function also
    // removes the record when the caller's guard runs.
    pUndo->recorded();
    TQ7_CL_POST_STATUS stStatus{};
    if (tq7_cl_post_get_status(&stStatus) < 0) {
        lib_fail(pcFunc, "tq7_cl_post_get_status");
        return -1;
    }
    session_db_para_info stInfo{};
    stInfo.aulWord[0] = static_cast<uint32_t>(k.iCodec);
    stInfo.aulWord[kWordBandwidth] = ulBandwidth;
    stInfo.aulWord[kWordWidth] = stStatus.usWidth;
    stInfo.aulWord[kWordHeight] = stStatus.usHeight;
    // Runs before the record is stored, so the kind's own words and the common ones go in
    // together. A failure leaves the guard armed.
    if (more(&stInfo) != 0) {
        return -1;
    }
    if (jt_session_db_set_para_info_from_rid(k.ulRid, &stInfo) != 0) {
        err(pcFunc, "session add error\n");
        return -1;
    }
    // The session is created last, when the record is complete. A negative sid is returned with
    // the guard still armed, and the caller's return then removes the record and closes the
    // instance.
    const int iSid = jt_enc::new_sid(k.ulRid);
    if (iSid >= 0) {
        pUndo->dismiss();
    }
    return iSid;
}

// Step 4 for the kinds whose parameters are the picture size alone (FD, TA): finish_open, then
// the recorded size goes to the caller.
int finish_size_open(const Kind& k, const char* pcFunc, const char* pcFile, uint32_t ulBandwidth, OpenUndo* pUndo,
                     vuza_codec_para* pstPara)
{
    // The callback is used here only to take a copy of the finished record. The caller's structure
    // is filled after a sid exists, so a failed open leaves it unchanged.
    session_db_para_info stInfo{};
    const int iSid = finish_open(k, pcFunc, pcFile, ulBandwidth, pUndo, [&](session_db_para_info* pst) {
        stInfo = *pst;
        return 0;
    });
    if (iSid >= 0) {
        pstPara->ulWidth = stInfo.aulWord[kWordWidth];
        pstPara->ulHeight = stInfo.aulWord[kWordHeight];
    }
    return iSid;
}

// Starts the shared instance for the first session that asks and merely marks the later ones. With
// two sessions, the first finds the flag 0, calls pfStart and sets it to 1; the second finds 1 and
// goes straight to the status. The kind's mutex keeps the test and the setting of the flag
// together.
int kind_start(const Kind& k, const char* pcFunc, int iSid)
{
    std::lock_guard<std::mutex> lk(*k.pMtx);
    uint32_t ulRid = 0;
    if (jt_enc::codec_of_sid(iSid, &ulRid) != k.iCodec) {
        err(pcFunc, "%s", k.pcNotOpened);
        return -1;
    }
    if (jt_session_db_get_start_flag_from_rid(ulRid) == 0) {
        if (failed(k, k.pfStart())) {
            lib_fail(pcFunc, k.pcStart);
            return -1;
        }
        // Set only after the library has started, so a failed start can be tried again by this or
        // another session.
        jt_session_db_set_start_flag_from_rid(ulRid, 1);
    }
    return jt_session_db_set_status_from_sid(static_cast<uint32_t>(iSid), JT_SESSION_DB_STARTED) == 0 ? 0 : -1;
}

// Gets a frame for a session through the database, which calls the kind's fetch function when it
// needs a new result. It does not take the kind's mutex, so a waiting get does not block opens and
// closes on that mutex.
int kind_get(const Kind& k, const char* pcFunc, int iSid, session_db_es_info* pstFrame)
{
    uint32_t ulRid = 0;
    const int iCodec = jt_enc::codec_of_sid(iSid, &ulRid);
    // An unknown sid is refused without a line here, while a sid of another kind gets one below.
    if (iCodec == 0) {
        return -1;
    }
    // A get through the wrong kind is refused before a result is taken from the library.
    if (iCodec != k.iCodec) {
        err(pcFunc, "sid another codec\n");
        return -1;
    }
    FrameCtx stCtx{pcFunc};
    // The callbacks and their context live on this stack frame and are valid only until the call
    // returns. The kind's one hand-back function fills both of the last two slots.
    const session_db_frame_ops stOps{k.pfFetch, k.pfHandBack, k.pfHandBack, &stCtx};
    return jt_session_db_get_frame(static_cast<uint32_t>(iSid), &stOps, pstFrame) == 0 ? 0 : -1;
}

// Passes the same callbacks as kind_get, so that a shared result can be handed back from here
// whichever session fetched it.
int kind_rel(const Kind& k, const char* pcFunc, int iSid)
{
    FrameCtx stCtx{pcFunc};
    const session_db_frame_ops stOps{k.pfFetch, k.pfHandBack, k.pfHandBack, &stCtx};
    return jt_session_db_rel_frame(static_cast<uint32_t>(iSid), &stOps) == 0 ? 0 : -1;
}

// Ends a session and, when the database answers 1, takes the instance down as well. The mutex
// covers the whole teardown, so an open of the same kind meets either the complete instance or
// none, never one that is half closed.
int kind_close(const Kind& k, const char* pcFunc, int iSid)
{
    std::lock_guard<std::mutex> lk(*k.pMtx);
    uint32_t ulRid = 0;
    const int iCodec = jt_enc::codec_of_sid(iSid, &ulRid);
    // A sid that is not known has nothing left to close, so a repeated close counts as success.
    if (iCodec == 0) {
        return 0;
    }
    if (iCodec != k.iCodec) {
        err(pcFunc, "invalid codec\n");
        return -1;
    }
    FrameCtx stCtx{pcFunc};
    const session_db_frame_ops stOps{k.pfFetch, k.pfHandBack, k.pfHandBack, &stCtx};
    const int iRet = jt_session_db_close_sid(static_cast<uint32_t>(iSid), &stOps);
    // Anything but 1 leaves the instance running: a negative result becomes -1, and the remaining
    // ones are a normal close of this session alone.
    if (iRet != 1) {
        return iRet < 0 ? -1 : 0;
    }
    jt_session_db_del_rid(ulRid);
    // Collects failures instead of returning at the first, so that a stop that fails cannot keep
    // the close from being tried. One failure of either call makes the result -1.
    int iResult = 0;
    if (failed(k, k.pfStop())) {
        lib_fail(pcFunc, k.pcStop);
        iResult = -1;  // the instance is closed all the same
    }
    if (failed(k, k.pfClose())) {
        lib_fail(pcFunc, k.pcClose);
        iResult = -1;
    }
    return iResult;
}

// ---- FD ---------------------------------------------------------------------------------------

int fd_para_locked(const char* pcFunc, const char* pcFile, vuza_codec_para* pstPara)
{
    // Gives the common size query the three-argument form that join_open expects.
    return size_para_locked(kFd, pcFunc, pcFile, pstPara);
}

// Joins a running instance, or opens one in this order: read the file, open the detector, load the
// data files into its areas, apply the control record, then record the resource. The areas exist
// only after the open, and the control record points into them, so these steps cannot be swapped.
int fd_open_locked(const char* pcFile, vuza_codec_para* pstPara)
{
    static const char kFunc[] = "jt_enc_fd_open";
    const int iJoin = join_open(kFd, kFunc, pcFile, fd_para_locked, pstPara);
    if (iJoin != kNotOpen) {
        return iJoin;
    }
    jt_para_vuza_block unBlock;
    // Cleared first, so that a field the reader does not set reaches the library as zero and not
    // as stack contents.
    memset(&unBlock, 0, sizeof(unBlock));
    uint32_t ulBandwidth = 0;
    char acDeadBand[JT_PARA_VALUE_MAX], acWind[JT_PARA_VALUE_MAX];
    {
        // One lock spans the set, the bandwidth and both names, so they are read under the same
        // hold. It ends with the block, before the library calls and before the data-file loader
        // takes the set lock.
        VuzaLock lock(pcFile);
        if (read_set(kFunc, pcFile, JT_PARA_CODEC_FD, JT_PARA_VUZA_ALL, &unBlock, &ulBandwidth) != 0 ||
            read_name(kFunc, pcFile, "deadbandFile", acDeadBand) != 0 || read_name(kFunc, pcFile, "windFile", acWind) != 0) {
            return -1;
        }
    }
    // A reference into the block, so the control changes made below are made in the record that
    // was read from the file.
    TQ7_VAL_FD_PARAM& st = unBlock.stFd;
    if (tq7_val_fd_open(&st) < 0) {
        lib_fail(kFunc, "tq7_val_fd_open");
        return -1;
    }
    // From here on each early return closes the detector; finish_open dismisses the guard on
    // success.
    OpenUndo undo(tq7_val_fd_close, kFd.ulRid);
    uint32_t ulWord = 0;
    TQ7_VAL_FD_AREA_DATA stArea{};
    if (tq7_val_fd_get_area_data_mem(&ulWord, &stArea) < 0) {
        lib_fail(kFunc, "tq7_val_fd_get_area_data_mem");
        return -1;
    }
    if (!stArea.stDeadBand.pvAddr || !stArea.pvWindArea) {
        err(kFunc, "invalid area data\n");
        return -1;
    }
    // The wind file is loaded into a local record because its contents go to two places: the value
    // into the control record and the table into the library's area. It starts as zeros, so a file
    // shorter than the record leaves the rest zero.
    TQ7_VAL_FD_WIND stWind{};
    if (jt_enc_vuza_set_dat("VDED", acDeadBand, stArea.stDeadBand.pvAddr, stArea.stDeadBand.ulSize) != 0 ||
        jt_enc_vuza_set_dat("VWND", acWind, &stWind, sizeof(stWind)) != 0) {
        err(kFunc, "jt_enc_vuza_set_dat() is failed\n");
        return -1;
    }
    // The control record refers to the library's own areas, not to local buffers, which would be
    // gone once this function returns.
    st.stCtrl.pvDeadBand = stArea.stDeadBand.pvAddr;
    st.stCtrl.ulWind = stWind.ulValue;
    memcpy(stArea.pvWindArea, stWind.aucArea, sizeof(stWind.aucArea));
    st.stCtrl.pvWindArea = stArea.pvWindArea;
    // Applied after both areas are filled, since the record only carries pointers to them.
    if (tq7_val_fd_set_ctrl(&st.stCtrl) < 0) {
        lib_fail(kFunc, "tq7_val_fd_set_ctrl");
        return -1;
    }
    return finish_size_open(kFd, kFunc, pcFile, ulBandwidth, &undo, pstPara);
}

// ---- OD ---------------------------------------------------------------------------------------

// od_codec_para words 4..9 from the detector's current control record.
void od_geometry(const TQ7_VAL_OD_CTRL& st, session_db_para_info* pstInfo)
{
    // The slot numbers are shared with od_para_out and must change in both places together.
    pstInfo->aulWord[4] = st.usGeometry0;
    pstInfo->aulWord[5] = st.usGeometry1;
    pstInfo->aulWord[6] = st.usCropLeft;
    pstInfo->aulWord[7] = st.usCropTop;
    pstInfo->aulWord[8] = st.usCropWidth;
    pstInfo->aulWord[9] = st.usCropHeight;
}

// Spreads a record over the caller's structure. Slots 2 and 3 are kWordWidth and kWordHeight; the
// others were filled by od_geometry.
void od_para_out(const session_db_para_info& stInfo, od_codec_para* pstPara)
{
    pstPara->ulWidth = stInfo.aulWord[2];
    pstPara->ulHeight = stInfo.aulWord[3];
    pstPara->ulGeometry0 = stInfo.aulWord[4];
    pstPara->ulGeometry1 = stInfo.aulWord[5];
    pstPara->ulCropLeft = stInfo.aulWord[6];
    pstPara->ulCropTop = stInfo.aulWord[7];
    pstPara->ulCropWidth = stInfo.aulWord[8];
    pstPara->ulCropHeight = stInfo.aulWord[9];
}

// Differs from the FD and TA query in that the geometry is asked from the running detector on each
// call, while the picture size still comes from the record made at open time. The record is
// refreshed with the new geometry before the caller gets it.
int od_para_locked(const char* pcFunc, const char* pcFile, od_codec_para* pstPara)
{
    session_db_para_info stInfo{};
    if (!pstPara || kind_para(kOd, pcFunc, pcFile, &stInfo) != 0) {
        return -1;
    }
    TQ7_VAL_OD_CTRL stCtrl{};
    if (tq7_val_od_get_ctrl(&stCtrl) < 0) {
        lib_fail(pcFunc, "tq7_val_od_get_ctrl");
        return -1;
    }
    od_geometry(stCtrl, &stInfo);
    jt_session_db_set_para_info_from_rid(kOd.ulRid, &stInfo);
    od_para_out(stInfo, pstPara);
    return 0;
}

// Points the control record at the library's areas, after checking that each area holds its
// record (the sizes are the library's word; nothing is written through a short one).
int od_point_areas(const char* pcFunc, const TQ7_VAL_OD_AREA_DATA& stArea, TQ7_VAL_OD_CTRL* pstCtrl)
{
    // Indexed by the library's area numbers, so the order must follow them. The mask and the
    // detection area, first and last, use the same record type. If the number of areas grew
    // without a new entry here, the language would fill in 0 and the size test for that area would
    // pass for any size.
    static constexpr uint32_t kNeed[TQ7_VAL_OD_AREA_NUM] = {
        sizeof(TQ7_VAL_OD_CTRL_MASK), sizeof(TQ7_VAL_OD_CTRL_DO),  sizeof(TQ7_VAL_OD_CTRL_DO_TH), sizeof(TQ7_VAL_OD_CTRL_SO),
        sizeof(TQ7_VAL_OD_CTRL_SO_TH), sizeof(TQ7_VAL_OD_CTRL_VMF), sizeof(TQ7_VAL_OD_CTRL_MASK),
    };
    for (int i = 0; i < TQ7_VAL_OD_AREA_NUM; ++i) {
        if (!stArea.astArea[i].pvAddr || stArea.astArea[i].ulSize < kNeed[i]) {
            err(pcFunc, "invalid area data\n");
            return -1;
        }
    }
    pstCtrl->pstMask = static_cast<TQ7_VAL_OD_CTRL_MASK*>(stArea.astArea[TQ7_VAL_OD_AREA_MASK].pvAddr);
    pstCtrl->pstDo = static_cast<TQ7_VAL_OD_CTRL_DO*>(stArea.astArea[TQ7_VAL_OD_AREA_DO].pvAddr);
    pstCtrl->pstDoTh = static_cast<TQ7_VAL_OD_CTRL_DO_TH*>(stArea.astArea[TQ7_VAL_OD_AREA_DO_TH].pvAddr);
    pstCtrl->pstSo = static_cast<TQ7_VAL_OD_CTRL_SO*>(stArea.astArea[TQ7_VAL_OD_AREA_SO].pvAddr);
    pstCtrl->pstSoTh = static_cast<TQ7_VAL_OD_CTRL_SO_TH*>(stArea.astArea[TQ7_VAL_OD_AREA_SO_TH].pvAddr);
    pstCtrl->pstVmf = static_cast<TQ7_VAL_OD_CTRL_VMF*>(stArea.astArea[TQ7_VAL_OD_AREA_VMF].pvAddr);
    pstCtrl->pstDetArea = static_cast<TQ7_VAL_OD_CTRL_MASK*>(stArea.astArea[TQ7_VAL_OD_AREA_DET].pvAddr);
    return 0;
}

// Copies the library's current sub-records into the areas (the file's control keys then
// overwrite what they name).
int od_copy_current(const char* pcFunc, TQ7_VAL_OD_CTRL* pstCtrl)
{
    // Needs the pointers that od_point_areas has set, as the assignments below write through them.
    // They copy the records themselves, not the pointers, so the areas receive the contents.
    TQ7_VAL_OD_CTRL stCur{};
    if (tq7_val_od_get_ctrl(&stCur) < 0) {
        lib_fail(pcFunc, "tq7_val_od_get_ctrl");
        return -1;
    }
    // The pointers come from the library, so they are tested together before any is followed; on
    // failure no area has been changed.
    if (!stCur.pstMask || !stCur.pstDo || !stCur.pstDoTh || !stCur.pstSo || !stCur.pstSoTh || !stCur.pstVmf || !stCur.pstDetArea) {
        err(pcFunc, "invalid control data\n");
        return -1;
    }
    *pstCtrl->pstMask = *stCur.pstMask;
    *pstCtrl->pstDo = *stCur.pstDo;
    *pstCtrl->pstDoTh = *stCur.pstDoTh;
    *pstCtrl->pstSo = *stCur.pstSo;
    *pstCtrl->pstSoTh = *stCur.pstSoTh;
    *pstCtrl->pstVmf = *stCur.pstVmf;
    *pstCtrl->pstDetArea = *stCur.pstDetArea;
    return 0;
}

// Reads the parameter file in two passes because the control keys are stored in library areas that
// exist only after the open. The first pass gives what the open needs, then the areas are
// connected and filled with the current values, and the second pass puts the file's control keys
// and data files on top.
int od_open_locked(const char* pcFile, od_codec_para* pstPara)
{
    static const char kFunc[] = "jt_enc_od_open";
    const int iJoin = join_open(kOd, kFunc, pcFile, od_para_locked, pstPara);
    if (iJoin != kNotOpen) {
        return iJoin;
    }
    jt_para_vuza_block unBlock;
    memset(&unBlock, 0, sizeof(unBlock));
    uint32_t ulBandwidth = 0;
    {
        // Held for this read only and taken again for the second pass, so the marker lock is not
        // held across the library calls between them.
        VuzaLock lock(pcFile);
        if (read_set(kFunc, pcFile, JT_PARA_CODEC_OD, JT_PARA_VUZA_INI, &unBlock, &ulBandwidth) != 0) {
            return -1;
        }
    }
    TQ7_VAL_OD_PARAM& st = unBlock.stOd;
    if (tq7_val_od_open_ex(&st, 1) < 0) {
        lib_fail(kFunc, "tq7_val_od_open_ex");
        return -1;
    }
    OpenUndo undo(tq7_val_od_close, kOd.ulRid);
    uint32_t ulWord = 0;
    TQ7_VAL_OD_AREA_DATA stArea{};
    if (tq7_val_od_get_area_data_mem(&ulWord, &stArea) < 0) {
        lib_fail(kFunc, "tq7_val_od_get_area_data_mem");
        return -1;
    }
    // The order matters: the second call writes through the pointers the first one sets, and the
    // || skips it when the first fails.
    if (od_point_areas(kFunc, stArea, &st.stCtrl) != 0 || od_copy_current(kFunc, &st.stCtrl) != 0) {
        return -1;
    }
    char acVmf[JT_PARA_VALUE_MAX], acMask[JT_PARA_VALUE_MAX], acDet[JT_PARA_VALUE_MAX];
    {
        VuzaLock lock(pcFile);
        // The block still holds the area pointers in its control record, so it must not be cleared
        // between the two passes.
        if (read_set(kFunc, pcFile, JT_PARA_CODEC_OD, JT_PARA_VUZA_CTRL, &unBlock, nullptr) != 0 ||
            read_name(kFunc, pcFile, "vmfDataFile", acVmf) != 0 || read_name(kFunc, pcFile, "maskDataFile", acMask) != 0 ||
            read_name(kFunc, pcFile, "detDataFile", acDet) != 0) {
            return -1;
        }
    }
    const TQ7_VAL_AREA* a = stArea.astArea;
    // Data files come after the control keys, so where both cover the same bytes the data file
    // wins. Where a file is shorter than its area, the values already there remain. The mask and
    // the detection area have the same file type and differ only in name and destination.
    if (jt_enc_vuza_set_dat("VVMF", acVmf, a[TQ7_VAL_OD_AREA_VMF].pvAddr, a[TQ7_VAL_OD_AREA_VMF].ulSize) != 0 ||
        jt_enc_vuza_set_dat("VMSK", acMask, a[TQ7_VAL_OD_AREA_MASK].pvAddr, a[TQ7_VAL_OD_AREA_MASK].ulSize) != 0 ||
        jt_enc_vuza_set_dat("VMSK", acDet, a[TQ7_VAL_OD_AREA_DET].pvAddr, a[TQ7_VAL_OD_AREA_DET].ulSize) != 0) {
        err(kFunc, "jt_enc_vuza_set_dat() is failed\n");
        return -1;
    }
    if (tq7_val_od_set_ctrl_ex(&st.stCtrl, 1) < 0) {
        lib_fail(kFunc, "tq7_val_od_set_ctrl_ex");
        return -1;
    }
    session_db_para_info stInfo{};
    const int iSid = finish_open(kOd, kFunc, pcFile, ulBandwidth, &undo, [&](session_db_para_info* pst) {
        TQ7_VAL_OD_CTRL stCtrl{};
        // Read back from the detector after the control record was applied, so what is recorded
        // and returned is the geometry it reports, not the one the file asked for.
        if (tq7_val_od_get_ctrl(&stCtrl) < 0) {
            lib_fail(kFunc, "tq7_val_od_get_ctrl");
            return -1;
        }
        od_geometry(stCtrl, pst);
        stInfo = *pst;
        return 0;
    });
    // The caller's structure is filled only for a successful open; until then the values wait in
    // the local copy.
    if (iSid >= 0) {
        od_para_out(stInfo, pstPara);
    }
    return iSid;
}

// ---- TA ---------------------------------------------------------------------------------------

int ta_para_locked(const char* pcFunc, const char* pcFile, vuza_codec_para* pstPara)
{
    return size_para_locked(kTa, pcFunc, pcFile, pstPara);
}

// The shortest of the opens: there are no data files, so the control record goes to the library as
// read. The library calls are tested with "!= 0", the same rule that bAnyNonZeroFails sets for the
// later TA calls.
int ta_open_locked(const char* pcFile, vuza_codec_para* pstPara)
{
    static const char kFunc[] = "jt_enc_ta_open";
    const int iJoin = join_open(kTa, kFunc, pcFile, ta_para_locked, pstPara);
    if (iJoin != kNotOpen) {
        return iJoin;
    }
    jt_para_vuza_block unBlock;
    memset(&unBlock, 0, sizeof(unBlock));
    uint32_t ulBandwidth = 0;
    {
        VuzaLock lock(pcFile);
        if (read_set(kFunc, pcFile, JT_PARA_CODEC_TA, JT_PARA_VUZA_ALL, &unBlock, &ulBandwidth) != 0) {
            return -1;
        }
    }
    if (tq7_val_ta_open(&unBlock.stTa) != 0) {
        lib_fail(kFunc, "tq7_val_ta_open");
        return -1;
    }
    OpenUndo undo(tq7_val_ta_close, kTa.ulRid);
    if (tq7_val_ta_set_ctrl_ex(&unBlock.stTa.stCtrl, 1) != 0) {
        lib_fail(kFunc, "tq7_val_ta_set_ctrl_ex");
        return -1;
    }
    return finish_size_open(kTa, kFunc, pcFile, ulBandwidth, &undo, pstPara);
}

// ---- data-file loader helpers -------------------------------------------------------------------

// Reads exactly n bytes at ullAt: true, or false on a short read or an error.
bool read_at(int iFd, void* pv, size_t n, off_t llAt)
{
    // Works with explicit offsets, so the descriptor's file position is neither used nor moved. A
    // single pread may return fewer bytes than asked: with 100 wanted and 60 delivered, the next
    // round asks for 40 at an offset 60 higher. A request for 0 bytes is true at once.
    uint8_t* p = static_cast<uint8_t*>(pv);
    while (n > 0) {
        const ssize_t r = pread(iFd, p, n, llAt);
        // A signal arriving before any data is not an error of the file, so the same read is
        // repeated.
        if (r < 0 && errno == EINTR) {
            continue;
        }
        // 0 means the file ended before n bytes were read, which counts as a failure just like an
        // error.
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
        llAt += r;
    }
    return true;
}

// Accepts the negative result of a failed open, so it can be built before that result is tested.
struct FdCloser {
    int iFd;
    ~FdCloser()
    {
        if (iFd >= 0) {
            close(iFd);
        }
    }
};

// Has no test of its own, so it may be built only from a lock that was obtained.
struct SetLockHolder {
    int iFd;
    ~SetLockHolder() { jt_para_set_unlock(iFd); }
};

}  // namespace

// ---- FD calls -----------------------------------------------------------------------------------

extern "C" int jt_enc_fd_open(const char* pcFile, vuza_codec_para* pstPara)
{
    // Tested before the mutex is taken: the name goes into strcmp and the structure is written
    // without further tests on the way.
    if (!pcFile || !pstPara) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mtxFd);
    return fd_open_locked(pcFile, pstPara);
}

extern "C" int jt_enc_fd_get_codec_para(const char* pcFile, vuza_codec_para* pstPara)
{
    // Null arguments are refused further down, by size_para_locked and kind_para.
    std::lock_guard<std::mutex> lk(g_mtxFd);
    return fd_para_locked("jt_enc_fd_get_codec_para", pcFile, pstPara);
}

extern "C" int jt_enc_fd_get_bandwidth(const char* pcFile, uint32_t* pulBandwidth)
{
    return jt_enc_vuza_get_bandwidth(pcFile, pulBandwidth);
}

extern "C" int jt_enc_fd_start(int iSid)
{
    return kind_start(kFd, "jt_enc_fd_start", iSid);
}

extern "C" int jt_enc_fd_get_frame(int iSid, uint8_t** ppucData, uint32_t* pulLength, uint32_t* pulTimestamp, uint32_t* pulWord3,
                                   uint32_t* pulWord4, uint32_t* pulWord5)
{
    // Tested before the frame is taken. A refusal afterwards would return -1 while a result is
    // still held, and the caller would not know to release it.
    if (!ppucData || !pulLength || !pulTimestamp || !pulWord3 || !pulWord4 || !pulWord5) {
        return -1;
    }
    session_db_es_info stFrame{};
    if (kind_get(kFd, "jt_enc_fd_get_frame", iSid, &stFrame) != 0) {
        return -1;
    }
    // The data pointer is passed on without copying the data, which belongs to the library; the
    // caller may use it until it releases the frame. The three words are numbered from 3 but come
    // from aulInfo[0] on.
    const TQ7_VAL_FD_RESULT& st = stFrame.stFd;
    *ppucData = st.pucData;
    *pulLength = st.ulLength;
    *pulTimestamp = st.ulTimestamp;
    *pulWord3 = st.aulInfo[0];
    *pulWord4 = st.aulInfo[1];
    *pulWord5 = st.aulInfo[2];
    return 0;
}

extern "C" int jt_enc_fd_rel_frame(int iSid)
{
    return kind_rel(kFd, "jt_enc_fd_rel_frame", iSid);
}

extern "C" int jt_enc_fd_close(int iSid)
{
    return kind_close(kFd, "jt_enc_fd_close", iSid);
}

// ---- OD calls -----------------------------------------------------------------------------------

extern "C" int jt_enc_od_open(const char* pcFile, od_codec_para* pstPara)
{
    if (!pcFile || !pstPara) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mtxOd);
    return od_open_locked(pcFile, pstPara);
}

extern "C" int jt_enc_od_get_codec_para(const char* pcFile, od_codec_para* pstPara)
{
    std::lock_guard<std::mutex> lk(g_mtxOd);
    return od_para_locked("jt_enc_od_get_codec_para", pcFile, pstPara);
}

extern "C" int jt_enc_od_get_bandwidth(const char* pcFile, uint32_t* pulBandwidth)
{
    return jt_enc_vuza_get_bandwidth(pcFile, pulBandwidth);
}

extern "C" int jt_enc_od_start(int iSid)
{
    return kind_start(kOd, "jt_enc_od_start", iSid);
}

extern "C" int jt_enc_od_get_frame(int iSid, uint8_t** ppucData, uint32_t* pulLength, uint32_t* pulTimestamp, uint32_t* pulWord3,
                                   uint32_t* pulWord4, uint32_t* pulWord5, uint32_t* pulWord6, uint32_t* pulWord7,
                                   uint32_t* pulWord8, uint32_t* pulWord9, uint16_t* pusValue0, uint16_t* pusValue1)
{
    // Gathers the outputs so that they can be tested and filled in loops. The position is the
    // index into aulInfo: position 2 is pulWord5, which receives aulInfo[2], the word by which
    // od_fetch tells mask results apart.
    uint32_t* const apulWord[7] = {pulWord3, pulWord4, pulWord5, pulWord6, pulWord7, pulWord8, pulWord9};
    if (!ppucData || !pulLength || !pulTimestamp || !pusValue0 || !pusValue1) {
        return -1;
    }
    for (uint32_t* p : apulWord) {
        if (!p) {
            return -1;
        }
    }
    // Taken only after all output pointers have passed, as a held frame must be matched by a
    // release.
    session_db_es_info stFrame{};
    if (kind_get(kOd, "jt_enc_od_get_frame", iSid, &stFrame) != 0) {
        return -1;
    }
    const TQ7_VAL_OD_RESULT& st = stFrame.stOd;
    *ppucData = st.pucData;
    *pulLength = st.ulLength;
    *pulTimestamp = st.ulTimestamp;
    for (int i = 0; i < 7; ++i) {
        *apulWord[i] = st.aulInfo[i];
    }
    *pusValue0 = st.ausInfo[0];
    *pusValue1 = st.ausInfo[1];
    return 0;
}

extern "C" int jt_enc_od_rel_frame(int iSid)
{
    return kind_rel(kOd, "jt_enc_od_rel_frame", iSid);
}

extern "C" int jt_enc_od_close(int iSid)
{
    return kind_close(kOd, "jt_enc_od_close", iSid);
}

// ---- TA calls -----------------------------------------------------------------------------------

extern "C" int jt_enc_ta_open(const char* pcFile, vuza_codec_para* pstPara)
{
    if (!pcFile || !pstPara) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mtxTa);
    return ta_open_locked(pcFile, pstPara);
}

extern "C" int jt_enc_ta_get_codec_para(const char* pcFile, vuza_codec_para* pstPara)
{
    std::lock_guard<std::mutex> lk(g_mtxTa);
    return ta_para_locked("jt_enc_ta_get_codec_para", pcFile, pstPara);
}

extern "C" int jt_enc_ta_get_bandwidth(const char* pcFile, uint32_t* pulBandwidth)
{
    return jt_enc_vuza_get_bandwidth(pcFile, pulBandwidth);
}

extern "C" int jt_enc_ta_start(int iSid)
{
    return kind_start(kTa, "jt_enc_ta_start", iSid);
}

extern "C" int jt_enc_ta_get_frame(int iSid, uint32_t* pulWord0, uint32_t* pulWord1, uint32_t* pulWord2, uint32_t* pulWord3)
{
    if (!pulWord0 || !pulWord1 || !pulWord2 || !pulWord3) {
        return -1;
    }
    session_db_es_info stFrame{};
    if (kind_get(kTa, "jt_enc_ta_get_frame", iSid, &stFrame) != 0) {
        return -1;
    }
    // The timestamp is word 0 here and there is no data pointer, so what the caller gets are
    // copies that stay valid after the release.
    const TQ7_VAL_TA_RESULT& st = stFrame.stTa;
    *pulWord0 = st.ulTimestamp;
    *pulWord1 = st.aulInfo[0];
    *pulWord2 = st.aulInfo[1];
    *pulWord3 = st.aulInfo[2];
    return 0;
}

extern "C" int jt_enc_ta_rel_frame(int iSid)
{
    return kind_rel(kTa, "jt_enc_ta_rel_frame", iSid);
}

extern "C" int jt_enc_ta_close(int iSid)
{
    return kind_close(kTa, "jt_enc_ta_close", iSid);
}

// ---- common calls -------------------------------------------------------------------------------

extern "C" int jt_enc_vuza_get_bandwidth(const char* pcFile, uint32_t* pulBandwidth)
{
    return jt_venc_get_bandwidth(pcFile, pulBandwidth);
}

// Copies the payload of a typed data file to pvDest, at most ulCapacity bytes. Each check runs
// before the destination is touched, so on -1 it keeps its old contents. The set lock is taken in
// here, so the caller must not already hold it.
extern "C" int jt_enc_vuza_set_dat(const char* pcFourCC, const char* pcName, void* pvDest, uint32_t ulCapacity)
{
    static const char kFunc[] = "jt_enc_vuza_set_dat";
    // Exactly four characters are needed, because the comparison and the error line below read
    // four. strnlen looks at no more than five bytes, even in a longer string.
    if (!pcFourCC || strnlen(pcFourCC, 5) != 4 || !pcName || !pvDest) {
        return -1;
    }
    // A negative value is a reason, not a lock: -1 is reported as busy and the others as a flock
    // error. The call then fails and leaves trying again to the caller.
    const int iLock = jt_para_set_lock();
    if (iLock < 0) {
        err(kFunc, "%s is %s. please try again.\n", jt_para_set_lock_path(), iLock == -1 ? "busy" : "flock error");
        return -1;
    }
    // Declared before the file, so that on leaving, in reverse order, the file is closed first and
    // the lock released after it.
    SetLockHolder lockHolder{iLock};
    char acPath[JT_PARA_PATH_MAX];
    if (jt_para_vuza_get_path(pcName, acPath, JT_PARA_VUZA_DATA_DIR) != 0) {
        err(kFunc, "dat-file open failed\n");
        return -1;
    }
    // Non-blocking open and a regular-file check: a FIFO or device in the data directory must
    // not hang the RTSP thread.
    FdCloser file{open(acPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    struct stat stSt {};
    // fstat asks about the descriptor already open, so type and size belong to the very file that
    // is read below, even if the name is replaced meanwhile.
    if (file.iFd < 0 || fstat(file.iFd, &stSt) != 0 || !S_ISREG(stSt.st_mode)) {
        err(kFunc, "dat-file open failed\n");
        return -1;
    }
    uint8_t aucHdr[JT_VUZA_DAT_HEADER_SIZE];
    if (!read_at(file.iFd, aucHdr, sizeof(aucHdr), 0)) {
        err(kFunc, "dat-file read failed\n");
        return -1;
    }
    if (memcmp(aucHdr, pcFourCC, 4) != 0) {
        err(kFunc, "dat-file type failed type:[%c%c%c%c] fourCC[%c%c%c%c]\n", pcFourCC[0], pcFourCC[1], pcFourCC[2], pcFourCC[3],
            aucHdr[0], aucHdr[1], aucHdr[2], aucHdr[3]);
        return -1;
    }
    // The payload size is stored with the low byte first: the bytes 0x10 0x27 0x00 0x00 give 16 +
    // 39 * 256 = 10000. The casts come before the shifts because a byte would otherwise be
    // promoted to a signed int, which cannot hold a value of 0x80 or more shifted by 24.
    const uint32_t ulDataSize = static_cast<uint32_t>(aucHdr[84]) | static_cast<uint32_t>(aucHdr[85]) << 8 |
                                static_cast<uint32_t>(aucHdr[86]) << 16 | static_cast<uint32_t>(aucHdr[87]) << 24;
    // The file must hold the payload it announces; only the part that fits the area is read,
    // so a hostile size never decides how much memory is taken.
    if (static_cast<uint64_t>(stSt.st_size) < JT_VUZA_DAT_HEADER_SIZE + static_cast<uint64_t>(ulDataSize)) {
        err(kFunc, "dat-file read failed\n");
        return -1;
    }
    // With room for 1024 bytes, an announced 1500 gives 1024 and the notice below, while 600 gives
    // 600 and leaves the last 424 bytes of the area as they were.
    const uint32_t ulCopy = ulDataSize < ulCapacity ? ulDataSize : ulCapacity;
    // The non-throwing form turns a lack of memory into an error return, so no exception leaves
    // this C function. An empty payload still gets one byte, and the read and the copy then move
    // nothing.
    std::unique_ptr<uint8_t[]> pBuf(new (std::nothrow) uint8_t[ulCopy ? ulCopy : 1]);
    if (!pBuf) {
        err(kFunc, "dat-file allocate failed\n");
        return -1;
    }
    // Read into a buffer and not straight into the area, so a read that fails halfway cannot leave
    // a mixture of old and new data there.
    if (!read_at(file.iFd, pBuf.get(), ulCopy, JT_VUZA_DAT_HEADER_SIZE)) {
        err(kFunc, "dat-file read failed\n");
        return -1;
    }
    // Not an error: the part that fits is used, and the call still returns 0.
    if (ulDataSize > ulCapacity) {
        printf("#libcodecif:[%s]:dat-file is too long\n", kFunc);
        fflush(stdout);
    }
    memcpy(pvDest, pBuf.get(), ulCopy);
    return 0;
}
