// Stand-in for the camera's codec library (tq7_cl_* of tq7_codec.h): encoders, decoders,
// post-processing status and camera block over the engines of this folder, with a fake back end
// for unit tests (TQ7_BACKEND=fake) and a real one (default). With TQ7_H264_FILE set, the real
// back end's H.264 encoders hand out that file's access units instead of encoding.
// Audio decoder output: TQ7_PCM_FILE=<path> (real back end) writes the decoded PCM into a WAV
// file whose header is valid after every write; TQ7_ADEC_LOG=<path> (both back ends) appends
// one line per unit handed to a decoder: monotonic microseconds, handle, length, caller value
// and the unit's CRC-32.
// Threads: any. g_mtxLib guards the library state and the handle table; each instance has its
// own mutex around its engine (taken after g_mtxLib is released; never both the other way).
// A get waits for its frame tick without any lock held.
#include "tq7_codec.h"
#include "tq7codec_fake.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "eng_audio.h"
#include "eng_h264.h"
#include "eng_h264file.h"
#include "eng_jpeg.h"
#include "fakectl.h"
#include "scene.h"

// C linkage keeps the names as a C caller expects them, and default visibility exports them even
// when the library is built with hidden symbols. The helpers in the unnamed namespaces stay
// internal.
#define TQ7_EXPORT extern "C" __attribute__((visibility("default")))

namespace tq7 {
namespace {

// Stored with each instance so that a handle of one kind is refused by the calls of another, in
// the same way as an unknown handle.
enum class Kind { H264, Jpeg, Aenc, Adec };

constexpr uint32_t kZoomUnity = 4096;  // ratio 1.0 in Q12
// Number of slots in avRing. The slots are filled in turn, so a frame written to slot 0 lasts
// through the next three gets and is overwritten by the fourth.
constexpr int kRingFrames = 4;         // stream buffers kept valid behind the newest

// State behind one handle, whatever its kind; an instance uses the fields of its kind and leaves
// the others at their defaults. It is held by shared_ptr, so a call that is still running keeps it
// alive after the handle has been closed.
struct Instance {
    Kind eKind;
    bool bFake = false;
    std::mutex mtx;  // guards everything below
    bool bStarted = false;
    // video
    int iWidth = 0, iHeight = 0, iFps = 30;
    H264Eng* pH264 = nullptr;
    H264File* pFile = nullptr;  // instead of pH264 when TQ7_H264_FILE names a pre-encoded stream
    JpegSettings stJpeg;
    // Quality given to the caller in aulInfo[1] of a JPEG frame: 1 to 99, or 255 while the
    // caller's own tables are in use.
    int iReportedQ = 50;
    std::vector<uint8_t> vScene;
    std::vector<uint8_t> avRing[kRingFrames];
    // Slot the next get will write. It is moved on as soon as the slot has been taken, so between
    // gets it points at the oldest frame.
    int iRing = 0;
    uint32_t ulFrameNo = 0;
    // Both start true, so the first fake H.264 picture is an IDR with its sets. Producing a
    // picture clears them; a parameter change or an I-picture request sets them again.
    bool bFakeIdr = true, bFakeHeaders = true;
    // Number of parameter changes so far. fake_header adds it to the last byte of both sets, which
    // is how a fake sequence header comes to differ after a change.
    uint32_t ulGeneration = 0;
    uint32_t ulZoomX = 0, ulZoomY = 0, ulZoomRatio = kZoomUnity;
    uint32_t ulUserId = 0;
    std::vector<uint8_t> vUserData;
    // audio
    AudioSettings stAudio;
    AudioEnc* pAenc = nullptr;
    AudioDec* pAdec = nullptr;
    // Samples per channel frame: set from the encoder when there is one, otherwise from the codec.
    // It sets the pacing, the size of the PCM buffer and the timestamp step of fake frames.
    int iFrameSamples = 80;
    uint32_t ulFakeFrameBytes = 80;
    // Bytes of the last copy call. The caller gets a pointer into this vector, which holds until
    // the next copy on the handle or the release of the instance.
    std::vector<uint8_t> vAudioOut;
    // Input buffer lent out by tq7_cl_adec_get_buffer. The put call compares its pointer and
    // length with this vector.
    std::vector<uint8_t> vDecIn;
    // pacing (touched by the one getting thread only)
    Pacer stPacer;
    uint32_t ulStartTs = 0;
    // Fake frames let through so far; the fake timestamps are computed from it, so they depend on
    // the steps taken and not on the clock.
    uint64_t ullFakeSeq = 0;

    // Runs when the last reference goes, which may be in a get or put that outlived the close.
    // Each close function is called whatever the kind, so it receives nullptr for an engine this
    // instance never had.
    ~Instance()
    {
        h264_eng_close(pH264);
        h264_file_close(pFile);
        audio_enc_close(pAenc);
        audio_dec_close(pAdec);
    }
};

std::mutex g_mtxLib;
bool g_bInit = false, g_bDevice = false, g_bFake = false;
// Handles count upwards and are not reused after a close, so a stale handle fails in find() and
// does not reach a newer instance.
uint32_t g_ulNextHandle = 0x1000;
std::map<TQ7_CL_HANDLE, std::shared_ptr<Instance>> g_mInst;
FakeCtl g_ctl;

// Guards the decoded samples below and the two output files. The put call takes it while holding
// its instance's mutex, so code holding this one must not lock an instance.
std::mutex g_mtxPcm;
std::deque<int16_t> g_dqPcm;
int g_iPcmRate = 0;

// Sets errno and returns -1 in one expression, so a failing path can end with a single return
// statement.
int fail_errno(int iErr)
{
    errno = iErr;
    return -1;
}

// Counts the call and applies an armed failure: true = fail now (errno set).
bool injected(const char* pcName)
{
    return g_ctl.call(pcName);
}

// Looks a handle up under the library lock and returns a reference of its own. The caller can then
// drop that lock and work on the instance even if another thread closes it meanwhile. An unknown
// handle and one of another kind both give nullptr.
std::shared_ptr<Instance> find(TQ7_CL_HANDLE ulHandle, Kind eKind)
{
    std::lock_guard<std::mutex> lk(g_mtxLib);
    auto it = g_mInst.find(ulHandle);
    if (it == g_mInst.end() || it->second->eKind != eKind) {
        return nullptr;
    }
    return it->second;
}

// Publishes a finished instance under a new handle. It comes last in every open call, so other
// threads cannot find a half-built instance; when the library is not initialised, the engine
// opened before is freed with pInst and the call fails with EPERM.
int add_instance(std::shared_ptr<Instance> pInst, TQ7_CL_HANDLE* pulHandle)
{
    std::lock_guard<std::mutex> lk(g_mtxLib);
    if (!g_bInit) {
        return fail_errno(EPERM);
    }
    // The final word on the back end for audio instances, whose open functions ask fake_now()
    // earlier but leave the field unset until here.
    pInst->bFake = g_bFake;
    const TQ7_CL_HANDLE ulHandle = g_ulNextHandle++;
    g_mInst[ulHandle] = std::move(pInst);
    *pulHandle = ulHandle;
    return 0;
}

// Takes the instance out of the table but does not destroy it there. pInst is declared outside the
// locked block, so an engine is closed after g_mtxLib has been released and other handles are not
// held up by it.
int remove_instance(TQ7_CL_HANDLE ulHandle, Kind eKind)
{
    std::shared_ptr<Instance> pInst;
    {
        std::lock_guard<std::mutex> lk(g_mtxLib);
        auto it = g_mInst.find(ulHandle);
        if (it == g_mInst.end() || it->second->eKind != eKind) {
            return fail_errno(EBADF);
        }
        pInst = std::move(it->second);
        g_mInst.erase(it);
    }
    return 0;  // the engine goes with the last reference
}

// Lets an open function choose its engine before add_instance, as the back end is otherwise known
// only under the library lock.
bool fake_now()
{
    std::lock_guard<std::mutex> lk(g_mtxLib);
    return g_bFake;
}

// The 32-bit cast wraps the 90 kHz clock as RTP timestamps do, after 2^32 / 90000 seconds or
// roughly 13 hours. Differences must be taken in unsigned arithmetic.
uint32_t now90k()
{
    return static_cast<uint32_t>(clock_ticks(90000));
}

// --- video ---------------------------------------------------------------------------------

void fake_header(const Instance& inst, std::vector<uint8_t>* pv)
{
    // A syntactically plausible SPS and PPS; the last byte carries the parameter generation so
    // tests can see a new sequence header after a parameter change.
    const uint8_t aucSps[] = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, static_cast<uint8_t>(0x10 + inst.ulGeneration)};
    const uint8_t aucPps[] = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, static_cast<uint8_t>(0x80 + inst.ulGeneration)};
    pv->assign(aucSps, aucSps + sizeof(aucSps));
    pv->insert(pv->end(), aucPps, aucPps + sizeof(aucPps));
}

// Fills the side words that come with each frame. The zoom values are those stored by
// tq7_cl_post_set_move_ezoom, handed back without affecting the picture. The caller must have
// cleared the structure, since the other words are not written here.
void fill_video_words(Instance& inst, TQ7_CL_VENC_STREAM* pst, bool bIdr)
{
    pst->aulInfo[0] = inst.ulFrameNo;
    pst->aulInfo[1] = inst.eKind == Kind::Jpeg ? static_cast<uint32_t>(inst.iReportedQ) : (bIdr ? 1u : 0u);
    pst->aulInfo[4] = inst.ulZoomRatio;  // e-zoom ratio, Q12
    pst->aulExtra[2] = kSourceWidth;
    pst->aulExtra[3] = kSourceHeight;
    pst->aulExtra[4] = inst.ulZoomX;     // e-zoom position, Q12
    pst->aulExtra[5] = inst.ulZoomY;
}

// Fetches one frame in three stages: wait for the tick or a test's permit without a lock, then
// lock and check that the stream is started, then fill the next ring slot and point pst at the
// bytes. The started check comes after the wait, so a get on a stopped stream also waits before it
// fails with EPERM.
int video_get(Instance& inst, TQ7_CL_VENC_STREAM* pst)
{
    uint32_t ulTs;
    if (inst.bFake) {
        if (!g_ctl.take_permit()) {
            return -1;
        }
        // At 30 fps a frame is 90000 / 30 = 3000 ticks, so the third fake frame has the start time
        // plus 6000. The division truncates; max(1, ...) guards it against a zero rate.
        ulTs = inst.ulStartTs + static_cast<uint32_t>(inst.ullFakeSeq * (90000 / std::max(1, inst.iFps)));
        ++inst.ullFakeSeq;
    } else {
        // Never more than two frame periods behind the clock: later frames are dropped.
        ulTs = static_cast<uint32_t>(pacer_wait(&inst.stPacer, false, 2 * 90000 / std::max(1, inst.iFps), nullptr));
    }
    std::lock_guard<std::mutex> lk(inst.mtx);
    if (!inst.bStarted) {
        return fail_errno(EPERM);
    }
    // Clears the words of an earlier frame, as the branches below write just the NAL words their
    // access unit needs.
    memset(pst, 0, sizeof(*pst));
    // Test setting: every earlier frame is overwritten as the next one is fetched (the camera's
    // encoder may reuse any buffer it has handed out once the next fetch comes), so that bytes
    // read from a frame after that show on the wire.
    static const bool bPoison = getenv("TQ7_POISON_RELEASED") != nullptr;
    for (std::vector<uint8_t>& v : inst.avRing) {
        // The slot about to be written is left out since the new frame replaces it anyway. The
        // frame handed out last lies in another slot and is therefore overwritten at once.
        if (bPoison && &v != &inst.avRing[inst.iRing]) {
            std::fill(v.begin(), v.end(), static_cast<uint8_t>(TQ7_POISON_BYTE));
        }
    }
    std::vector<uint8_t>& vOut = inst.avRing[inst.iRing];
    inst.iRing = (inst.iRing + 1) % kRingFrames;
    // Counted before use, so the first frame has number 1.
    ++inst.ulFrameNo;
    const std::vector<uint8_t>* pvOut = &vOut;   // the bytes handed out
    bool bIdr = false;
    if (inst.eKind == Kind::H264) {
        if (inst.bFake) {
            vOut.clear();
            bIdr = inst.bFakeIdr;
            if (bIdr && inst.bFakeHeaders) {
                std::vector<uint8_t> vHdr;
                fake_header(inst, &vHdr);
                pst->aulNal[0] = TQ7_CL_NAL_WORD(7, 0);
                // The fake SPS takes 10 bytes with its start code, so the PPS begins at offset 10.
                // The two offsets here must follow any change in the lengths used by fake_header.
                pst->aulNal[1] = TQ7_CL_NAL_WORD(8, 10);
                vOut = vHdr;
            }
            // The frame number in big-endian order stands where slice data would be, so a test can
            // tell from the bytes which frame arrived.
            const uint8_t aucSlice[] = {0, 0, 0, 1, static_cast<uint8_t>(bIdr ? 0x65 : 0x41),
                                        static_cast<uint8_t>(inst.ulFrameNo >> 24), static_cast<uint8_t>(inst.ulFrameNo >> 16),
                                        static_cast<uint8_t>(inst.ulFrameNo >> 8), static_cast<uint8_t>(inst.ulFrameNo)};
            // Words 0 and 1 are taken when the sets are in the buffer. The slice then gets word 2
            // with offset 18, the 10 bytes of SPS and 8 of PPS; without sets it gets word 0 and
            // offset 0.
            int iNal = vOut.empty() ? 0 : 2;
            pst->aulNal[iNal] = TQ7_CL_NAL_WORD(bIdr ? 5 : 1, vOut.size());
            vOut.insert(vOut.end(), aucSlice, aucSlice + sizeof(aucSlice));
            inst.bFakeIdr = inst.bFakeHeaders = false;
        } else if (inst.pFile) {
            // No picture to draw nor encode: the file's access unit is handed out where it lies,
            // as the encoder hands out its own buffer (it never changes, so only the poisoning
            // test setting needs a copy in the ring).
            const H264Au& stAu = h264_file_next(inst.pFile);
            if (bPoison) {
                vOut = stAu.vData;
            } else {
                pvOut = &stAu.vData;
            }
            bIdr = stAu.bIdr;
            // Copies as many words as the access unit has units. The offsets count from the start
            // of the unit's data, so they hold for the ring copy as well as for the file's own
            // bytes.
            std::copy(stAu.aulNal, stAu.aulNal + stAu.iNalCount, pst->aulNal);
        } else {
            // The slot's buffer takes the access unit: grown by earlier frames, it allocates
            // nothing and is warm in the cache.
            H264Au stAu;
            // From here until the swap back vOut holds the empty vector of stAu. An encoder
            // failure in between leaves the slot empty, and its old buffer goes with stAu.
            stAu.vData.swap(vOut);
            // I420 planes in one buffer: luma, then one chroma plane at width * height and the
            // other at 5/4 of that. For 320x240 these are offsets 0, 76800 and 96000 in vScene.
            scene_draw_i420(inst.vScene.data(), inst.vScene.data() + inst.iWidth * inst.iHeight,
                            inst.vScene.data() + inst.iWidth * inst.iHeight * 5 / 4, inst.iWidth, inst.iHeight, ulTs,
                            inst.ulFrameNo);
            if (h264_eng_encode(inst.pH264, inst.vScene.data(), inst.ulFrameNo, &stAu) < 0) {
                return fail_errno(EIO);
            }
            bIdr = stAu.bIdr;
            vOut.swap(stAu.vData);
            for (int i = 0; i < stAu.iNalCount; ++i) {
                pst->aulNal[i] = stAu.aulNal[i];
            }
        }
    } else if (inst.bFake) {
        // SOI and EOI markers with the frame number between them: enough to identify a frame, but
        // not a picture a decoder could read.
        const uint8_t aucPic[] = {0xFF, 0xD8, static_cast<uint8_t>(inst.ulFrameNo >> 24), static_cast<uint8_t>(inst.ulFrameNo >> 16),
                                  static_cast<uint8_t>(inst.ulFrameNo >> 8), static_cast<uint8_t>(inst.ulFrameNo), 0xFF, 0xD9};
        vOut.assign(aucPic, aucPic + sizeof(aucPic));
    } else {
        scene_draw_i420(inst.vScene.data(), inst.vScene.data() + inst.iWidth * inst.iHeight,
                        inst.vScene.data() + inst.iWidth * inst.iHeight * 5 / 4, inst.iWidth, inst.iHeight, ulTs, inst.ulFrameNo);
        if (jpeg_eng_encode(inst.stJpeg, inst.vScene.data(), &vOut) < 0) {
            return fail_errno(EIO);
        }
    }
    // The structure has a non-const pointer, hence the cast; for a pre-encoded stream it leads
    // into the file's own access unit, which must not be written through it.
    pst->pucData = const_cast<uint8_t*>(pvOut->data());
    pst->ulLength = static_cast<uint32_t>(pvOut->size());
    pst->ulTimestamp = ulTs;
    fill_video_words(inst, pst, bIdr);
    return 0;
}

// --- audio ---------------------------------------------------------------------------------

uint32_t g726_frame_bytes(uint32_t ulBitrate)
{
    const uint32_t ulBits = ulBitrate >= 2 && ulBitrate <= 5 ? ulBitrate : ulBitrate / 8000;
    return ulBits * 80 / 8;  // 10 ms at 8 kHz
}

// Common end of the audio encoder opens. With the real back end it opens the engine, which has the
// last say on the settings; the fake one creates none and does not check them. Any early return
// frees the instance, as no handle exists yet.
int audio_open(const AudioSettings& stSet, uint32_t ulFakeBytes, TQ7_CL_HANDLE* pulHandle, uint32_t* pulTs,
               TQ7_CL_AENC_AAC_CONFIG* pstConfig)
{
    auto pInst = std::make_shared<Instance>();
    pInst->eKind = Kind::Aenc;
    pInst->stAudio = stSet;
    pInst->ulFakeFrameBytes = ulFakeBytes;
    // Asked once and kept, so that the engine, the frame length and the configuration are all
    // chosen for the same back end.
    const bool bFake = fake_now();
    if (!bFake) {
        pInst->pAenc = audio_enc_open(stSet);
        if (!pInst->pAenc) {
            return fail_errno(EINVAL);
        }
        pInst->iFrameSamples = audio_enc_frame_samples(pInst->pAenc);
    } else {
        // The usual frame lengths: 1024 samples for AAC, 160 (20 ms) for AMR and 80 (10 ms) for
        // the G.711 and G.726 codecs, the last two at 8 kHz.
        pInst->iFrameSamples = stSet.eCodec == AudioCodec::Aac ? 1024 : (stSet.eCodec == AudioCodec::Amr ? 160 : 80);
    }
    if (pstConfig) {
        // Stays 0 if the configuration turns out too long, so the caller does not see a length
        // without bytes behind it.
        pstConfig->ulLength = 0;
        if (!bFake) {
            const std::vector<uint8_t>& vCfg = audio_enc_config(pInst->pAenc);
            if (vCfg.size() > TQ7_CL_AAC_CONFIG_MAX) {
                return fail_errno(EOVERFLOW);
            }
            memcpy(pstConfig->aucConfig, vCfg.data(), vCfg.size());
            pstConfig->ulLength = static_cast<uint32_t>(vCfg.size());
        } else {
            pstConfig->aucConfig[0] = 0x14;  // AAC-LC, 8 kHz... a fixed two-byte config
            pstConfig->aucConfig[1] = 0x08;
            pstConfig->ulLength = 2;
        }
    }
    // The tick length is one frame in samples of the stream's own rate. An 80-sample frame at 8
    // kHz comes every 10 ms.
    pacer_init(&pInst->stPacer, static_cast<uint32_t>(stSet.iRate), static_cast<uint64_t>(pInst->iFrameSamples), 1);
    // The audio timestamp runs in the stream's own RTP clock (its sample rate).
    pInst->ulStartTs = static_cast<uint32_t>(clock_ticks(static_cast<uint32_t>(stSet.iRate)));
    if (pulTs) {
        *pulTs = pInst->ulStartTs;
    }
    return add_instance(std::move(pInst), pulHandle);
}

// Builds ulWanted frames back to back in vAudioOut and returns one pointer, the total length and
// the timestamp of the first frame. The frame count is limited to 256, and 0 is refused. Success
// replaces the bytes of the previous call.
int audio_copy(Instance& inst, uint32_t ulWanted, TQ7_CL_AENC_FRAME* pst)
{
    if (ulWanted == 0 || ulWanted > 256) {
        return fail_errno(EINVAL);
    }
    {
        // The lock is held just for this check. Keeping it during the waits below would block a
        // start or close call for as long as the frames take to fall due.
        std::lock_guard<std::mutex> lk(inst.mtx);
        if (!inst.bStarted) {
            return fail_errno(EPERM);
        }
    }
    inst.vAudioOut.clear();
    uint32_t ulTs = 0;
    std::vector<int16_t> vPcm(static_cast<size_t>(inst.iFrameSamples));
    for (uint32_t f = 0; f < ulWanted; ++f) {
        if (inst.bFake) {
            // Without a permit the whole call fails, even when some of the wanted frames have been
            // made. Their sequence numbers stay used, so the next call carries on behind them.
            if (!g_ctl.take_permit()) {
                return -1;
            }
            const uint64_t ullSeq = inst.ullFakeSeq++;
            if (f == 0) {
                // The time of the first frame stands for the block. With 160-sample frames and
                // sequence number 3 it is the start time plus 480.
                ulTs = inst.ulStartTs + static_cast<uint32_t>(ullSeq * static_cast<uint64_t>(inst.iFrameSamples));
            }
            // Each fake frame is filled with the low byte of its sequence number, so a test can
            // tell frames apart and notice a missing one.
            std::vector<uint8_t> vFrame(inst.ulFakeFrameBytes, static_cast<uint8_t>(ullSeq));
            if (inst.stAudio.eCodec == AudioCodec::Amr) {
                // 7 << 3 | 0x04 is 0x3C: frame type 7 with the quality bit set, matching the
                // 32-byte frames the AMR open asks for.
                vFrame[0] = 7 << 3 | 0x04;  // storage header: 12.2 kbit/s, good frame
            }
            inst.vAudioOut.insert(inst.vAudioOut.end(), vFrame.begin(), vFrame.end());
            continue;
        }
        // The AAC encoder's priming delay yields nothing for the first inputs: feed on
        // (bounded) until an access unit comes out.
        for (int iTry = 0; iTry < 4; ++iTry) {
            uint64_t ullIndex = 0;
            const uint64_t ullStart = pacer_wait(&inst.stPacer, true, static_cast<uint64_t>(inst.stAudio.iRate), &ullIndex);
            // Only the first input counts. If the encoder swallows it and needs more, the block
            // still has the time of the first samples that went in.
            if (f == 0 && iTry == 0) {
                ulTs = static_cast<uint32_t>(ullStart);
            }
            // The tone is generated from the sample position the pacer returned, so its phase
            // follows the timeline from one frame to the next.
            scene_tone(vPcm.data(), vPcm.size(), inst.stAudio.iRate, ullStart);
            std::lock_guard<std::mutex> lk(inst.mtx);
            // The encoder appends to vAudioOut, so several frames end up in one block. A result
            // above 0 means that a unit came out, and 0 that the encoder wants more input.
            const int iRet = audio_enc_encode(inst.pAenc, vPcm.data(), &inst.vAudioOut);
            if (iRet < 0) {
                return fail_errno(EIO);
            }
            if (iRet > 0) {
                break;
            }
        }
    }
    pst->pucData = inst.vAudioOut.data();
    pst->ulLength = static_cast<uint32_t>(inst.vAudioOut.size());
    pst->ulFrameNum = ulWanted;
    pst->ulTimestamp = ulTs;
    return 0;
}

// Opens a decoder. The fake back end gets no engine and accepts any settings; its put call makes
// samples from the raw bytes instead. pulWord may be null, in which case nothing is stored there.
int adec_open(const AudioSettings& stSet, TQ7_CL_HANDLE* pulHandle, uint32_t* pulWord)
{
    auto pInst = std::make_shared<Instance>();
    pInst->eKind = Kind::Adec;
    pInst->stAudio = stSet;
    if (!fake_now()) {
        pInst->pAdec = audio_dec_open(stSet);
        if (!pInst->pAdec) {
            return fail_errno(EINVAL);
        }
    }
    if (pulWord) {
        *pulWord = 0;
    }
    return add_instance(std::move(pInst), pulHandle);
}

// ---- decoder output files (g_mtxPcm) ----
FILE* g_pfPcm = nullptr;      // TQ7_PCM_FILE, opened at the first decoded unit
// Sample bytes in the WAV file so far, without the header. It goes back to 0 whenever the file is
// opened afresh.
uint32_t g_ulPcmBytes = 0;
FILE* g_pfAdecLog = nullptr;  // TQ7_ADEC_LOG

// Writes the low iBytes bytes of ul, least significant first, as RIFF wants them, whatever the
// byte order of the machine. put_le(p, 0x1F40, 4) stores 40 1F 00 00.
void put_le(uint8_t* puc, uint32_t ul, int iBytes)
{
    for (int i = 0; i < iBytes; ++i) {
        puc[i] = static_cast<uint8_t>(ul >> (8 * i));
    }
}

// The 44-byte header of 16-bit mono PCM at iRate with ulBytes of samples.
void wav_header(uint8_t* puc, int iRate, uint32_t ulBytes)
{
    memcpy(puc, "RIFF", 4);
    // The RIFF size leaves out its own eight-byte chunk header: 44 - 8 = 36 plus the samples.
    put_le(puc + 4, 36 + ulBytes, 4);
    memcpy(puc + 8, "WAVEfmt ", 8);
    put_le(puc + 16, 16, 4);
    put_le(puc + 20, 1, 2);   // PCM
    put_le(puc + 22, 1, 2);   // mono
    put_le(puc + 24, static_cast<uint32_t>(iRate), 4);
    // Bytes per second, then bytes per sample frame: 16-bit mono takes 2 bytes, so 8000 Hz gives
    // 16000.
    put_le(puc + 28, static_cast<uint32_t>(iRate) * 2, 4);
    put_le(puc + 32, 2, 2);
    put_le(puc + 34, 16, 2);
    memcpy(puc + 36, "data", 4);
    put_le(puc + 40, ulBytes, 4);
}

// Appends the samples and rewrites the sizes, so a reader sees a whole file at any time.
void pcm_file_write(const std::vector<int16_t>& vPcm, int iRate)
{
    const char* pcPath = getenv("TQ7_PCM_FILE");
    // An empty variable counts as unset.
    if (pcPath == nullptr || pcPath[0] == '\0') {
        return;
    }
    uint8_t aucHead[44];
    if (g_pfPcm == nullptr) {
        // Mode "wb" drops what an earlier run left. As close_output_files resets the pointer, a
        // library started again in the same process with the same path also begins an empty file.
        g_pfPcm = fopen(pcPath, "wb");
        if (g_pfPcm == nullptr) {
            return;
        }
        g_ulPcmBytes = 0;
        wav_header(aucHead, iRate, 0);
        fwrite(aucHead, 1, sizeof(aucHead), g_pfPcm);
    }
    const size_t ulBytes = vPcm.size() * 2;
    // The size field in the header is 36 plus the data bytes and must fit 32 bits. Written as a
    // subtraction, the test itself does not overflow. Samples that would pass the limit are left
    // out, and the file keeps its last valid header.
    if (ulBytes > 0xFFFFFFFFu - 36 - g_ulPcmBytes) {
        return;   // a WAV file holds at most 4 GiB
    }
    // The previous call left the position behind the header, so each append has to seek to the end
    // first; otherwise it would overwrite the first samples.
    fseek(g_pfPcm, 0, SEEK_END);
    fwrite(vPcm.data(), 1, ulBytes, g_pfPcm);
    g_ulPcmBytes += static_cast<uint32_t>(ulBytes);
    wav_header(aucHead, iRate, g_ulPcmBytes);
    fseek(g_pfPcm, 0, SEEK_SET);
    fwrite(aucHead, 1, sizeof(aucHead), g_pfPcm);
    // Without the flush the new sizes could stay in the stdio buffer while another process reads
    // the file.
    fflush(g_pfPcm);
}

// The common CRC-32 as used by zlib and PNG: reflected polynomial, all ones at the start and
// inverted at the end, worked out bit by bit without a table. The nine characters 123456789 give
// cbf43926.
uint32_t crc32_of(const uint8_t* puc, size_t ul)
{
    uint32_t ulCrc = 0xFFFFFFFFu;
    for (size_t i = 0; i < ul; ++i) {
        ulCrc ^= puc[i];
        for (int k = 0; k < 8; ++k) {
            // 0 - (low bit) is all ones when the bit is set and 0 otherwise, so the polynomial is
            // applied without a branch.
            ulCrc = (ulCrc >> 1) ^ (0xEDB88320u & (0u - (ulCrc & 1u)));
        }
    }
    return ~ulCrc;
}

// Called before decoding, so a unit that the decoder then rejects still has its line. Failure to
// open the log is ignored, and the next unit tries again.
void adec_log(TQ7_CL_HANDLE ulHandle, const TQ7_CL_ADEC_STREAM* pst)
{
    const char* pcPath = getenv("TQ7_ADEC_LOG");
    if (pcPath == nullptr || pcPath[0] == '\0') {
        return;
    }
    timespec stNow{};
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    // The value is widened before the multiplication, as seconds times 1000000 would not fit a
    // 32-bit time_t.
    const long long llUs = static_cast<long long>(stNow.tv_sec) * 1000000 + stNow.tv_nsec / 1000;
    std::lock_guard<std::mutex> lk(g_mtxPcm);
    // Append mode keeps earlier lines, unlike the WAV file, so several runs can share a log.
    if (g_pfAdecLog == nullptr && (g_pfAdecLog = fopen(pcPath, "a")) == nullptr) {
        return;
    }
    fprintf(g_pfAdecLog, "%lld %u %u %u %08x\n", llUs, static_cast<unsigned>(ulHandle), static_cast<unsigned>(pst->ulLength),
            static_cast<unsigned>(pst->usValue), crc32_of(pst->pucBuffer, pst->ulLength));
    // Flushed line by line, so a test can read the log while the process is still running.
    fflush(g_pfAdecLog);
}

// Resets the pointers as well as closing the files, which lets a later unit open them anew.
void close_output_files()
{
    std::lock_guard<std::mutex> lk(g_mtxPcm);
    if (g_pfPcm != nullptr) {
        fclose(g_pfPcm);
        g_pfPcm = nullptr;
    }
    if (g_pfAdecLog != nullptr) {
        fclose(g_pfAdecLog);
        g_pfAdecLog = nullptr;
    }
}

void pcm_sink(const std::vector<int16_t>& vPcm, int iRate, bool bFake)
{
    // Upper limit of the queue in samples: 30 seconds at 48 kHz, or 180 seconds at 8 kHz. When
    // nobody calls tq7codec_pcm_take, the oldest samples go first.
    constexpr size_t kMax = 30 * 48000;
    std::lock_guard<std::mutex> lk(g_mtxPcm);
    if (!bFake) {
        pcm_file_write(vPcm, iRate);
    }
    g_iPcmRate = iRate;
    g_dqPcm.insert(g_dqPcm.end(), vPcm.begin(), vPcm.end());
    while (g_dqPcm.size() > kMax) {
        g_dqPcm.pop_front();
    }
}

// False means the value is neither law and *pe is untouched; the encoder and decoder opens both
// turn that into EINVAL.
bool to_audio_codec_g711(uint16_t usBitType, AudioCodec* pe)
{
    // bitType: 0 u-law, 1 A-law.
    if (usBitType > 1) {
        return false;
    }
    *pe = usBitType == 1 ? AudioCodec::Alaw : AudioCodec::Ulaw;
    return true;
}

}  // namespace
}  // namespace tq7

using namespace tq7;

// ---- library start and end ------------------------------------------------------------------

TQ7_EXPORT int tq7_cl_library_init(void)
{
    // The injection check stands first in the library calls, before any argument or state is
    // looked at. Every call is thus counted, and an armed failure changes nothing in the library.
    if (injected("tq7_cl_library_init")) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mtxLib);
    if (g_bInit) {
        return fail_errno(EALREADY);
    }
    const char* pcBackend = getenv("TQ7_BACKEND");
    // The back end is chosen here and stays until the next init, so the variable must be set
    // before this call. Any value other than "fake", or none, selects the real one.
    g_bFake = pcBackend && strcmp(pcBackend, "fake") == 0;
    g_bInit = true;
    return 0;
}

// Needs an initialised library, and flags other than 0 are refused. Of the two faults the missing
// init is reported first. Opening the device twice succeeds.
TQ7_EXPORT int tq7_cl_sys_open_device(uint32_t ulFlags)
{
    if (injected("tq7_cl_sys_open_device")) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mtxLib);
    if (!g_bInit || ulFlags != 0) {
        return fail_errno(!g_bInit ? EPERM : EINVAL);
    }
    g_bDevice = true;
    return 0;
}

TQ7_EXPORT int tq7_cl_sys_close_device(void)
{
    if (injected("tq7_cl_sys_close_device")) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mtxLib);
    // The device flag is cleared by a library exit too, so closing the device after that fails
    // with EPERM.
    if (!g_bDevice) {
        return fail_errno(EPERM);
    }
    g_bDevice = false;
    return 0;
}

TQ7_EXPORT int tq7_cl_library_exit(void)
{
    if (injected("tq7_cl_library_exit")) {
        return -1;
    }
    // Declared outside the locked block: the leftover instances are destroyed when the function
    // returns, with g_mtxLib released, since closing their engines may take time.
    std::map<TQ7_CL_HANDLE, std::shared_ptr<Instance>> mLeft;
    {
        std::lock_guard<std::mutex> lk(g_mtxLib);
        if (!g_bInit) {
            return fail_errno(EPERM);
        }
        g_bInit = false;
        g_bDevice = false;
        mLeft.swap(g_mInst);  // instances a caller forgot are freed with the library
    }
    close_output_files();
    return 0;
}

// ---- audio encoders -------------------------------------------------------------------------

TQ7_EXPORT int tq7_cl_aenc_open_aac(const TQ7_CL_AENC_AAC_PARAM* pstParam, TQ7_CL_HANDLE* pulHandle,
                                    TQ7_CL_AENC_AAC_CONFIG* pstConfig, uint32_t* pulTimestamp)
{
    if (injected("tq7_cl_aenc_open_aac")) {
        return -1;
    }
    if (!pstParam || !pulHandle || !pstConfig || !pulTimestamp) {
        return fail_errno(EINVAL);
    }
    AudioSettings stSet;
    stSet.eCodec = AudioCodec::Aac;
    stSet.iRate = static_cast<int>(pstParam->ulSamplingRate);
    // Checked here and not left to the engine, so the fake back end, which opens none, refuses the
    // same rates.
    if (stSet.iRate != 8000 && stSet.iRate != 16000 && stSet.iRate != 48000) {
        return fail_errno(EINVAL);
    }
    // Exactly 2 gives stereo; any other number, 0 included, is taken as mono.
    stSet.iChannels = pstParam->ulOutputChNum == 2 ? 2 : 1;
    // bitrate is in kbit/s in the 16-bit field
    stSet.ulBitrate = pstParam->usBitrate ? static_cast<uint32_t>(pstParam->usBitrate) * (pstParam->usBitrate < 1000 ? 1000u : 1u) : 64000;
    // The 16 is the length of a fake frame; a real encoder decides the length of its own units.
    return audio_open(stSet, 16, pulHandle, pulTimestamp, pstConfig);
}

TQ7_EXPORT int tq7_cl_aenc_open_amr(const TQ7_CL_AENC_AMR_PARAM* pstParam, TQ7_CL_HANDLE* pulHandle, uint32_t* pulTimestamp)
{
    if (injected("tq7_cl_aenc_open_amr")) {
        return -1;
    }
    if (!pstParam || !pulHandle || !pulTimestamp) {
        return fail_errno(EINVAL);
    }
    AudioSettings stSet;
    stSet.eCodec = AudioCodec::Amr;
    // Passed on as given. The real engine checks it when it is opened, while the fake back end
    // takes any value and makes 32-byte frames.
    stSet.ulBitrate = pstParam->usBitrate;
    return audio_open(stSet, 32, pulHandle, pulTimestamp, nullptr);
}

TQ7_EXPORT int tq7_cl_aenc_open_g711(const TQ7_CL_AENC_G711_PARAM* pstParam, TQ7_CL_HANDLE* pulHandle, uint32_t* pulTimestamp)
{
    if (injected("tq7_cl_aenc_open_g711")) {
        return -1;
    }
    AudioSettings stSet;
    if (!pstParam || !pulHandle || !pulTimestamp || !to_audio_codec_g711(pstParam->usBitType, &stSet.eCodec)) {
        return fail_errno(EINVAL);
    }
    return audio_open(stSet, 80, pulHandle, pulTimestamp, nullptr);
}

TQ7_EXPORT int tq7_cl_aenc_open_g726(const TQ7_CL_AENC_G726_PARAM* pstParam, TQ7_CL_HANDLE* pulHandle, uint32_t* pulTimestamp)
{
    if (injected("tq7_cl_aenc_open_g726")) {
        return -1;
    }
    // The length test keeps 2 to 5 bits per sample, 20 to 50 bytes. It would let 20000 through,
    // since 20000 / 8000 rounds down to 2 and gives 20 bytes, so the remainder test refuses rates
    // that are not multiples of 8000.
    if (!pstParam || !pulHandle || !pulTimestamp || g726_frame_bytes(pstParam->usBitrate) < 20 ||
        g726_frame_bytes(pstParam->usBitrate) > 50 || (pstParam->usBitrate > 5 && pstParam->usBitrate % 8000)) {
        return fail_errno(EINVAL);
    }
    AudioSettings stSet;
    stSet.eCodec = AudioCodec::G726;
    stSet.ulBitrate = pstParam->usBitrate;
    return audio_open(stSet, g726_frame_bytes(pstParam->usBitrate), pulHandle, pulTimestamp, nullptr);
}

// Frames are refused until this has run. Starting twice does no harm, and there is no stop call: a
// stream ends with its close.
TQ7_EXPORT int tq7_cl_aenc_start(TQ7_CL_HANDLE ulHandle)
{
    if (injected("tq7_cl_aenc_start")) {
        return -1;
    }
    auto pInst = find(ulHandle, Kind::Aenc);
    if (!pInst) {
        return fail_errno(EBADF);
    }
    std::lock_guard<std::mutex> lk(pInst->mtx);
    pInst->bStarted = true;
    return 0;
}

TQ7_EXPORT int tq7_cl_aenc_copy_frame(TQ7_CL_HANDLE ulHandle, uint32_t ulFrameNum, TQ7_CL_AENC_FRAME* pstFrame)
{
    if (injected("tq7_cl_aenc_copy_frame")) {
        return -1;
    }
    auto pInst = find(ulHandle, Kind::Aenc);
    if (!pInst || !pstFrame) {
        // A bad handle is reported as EBADF and a null output pointer as EINVAL; if both are
        // wrong, the handle wins. The other calls with this expression follow the same rule.
        return fail_errno(pInst ? EINVAL : EBADF);
    }
    return audio_copy(*pInst, ulFrameNum, pstFrame);
}

TQ7_EXPORT int tq7_cl_aenc_close(TQ7_CL_HANDLE ulHandle)
{
    if (injected("tq7_cl_aenc_close")) {
        return -1;
    }
    return remove_instance(ulHandle, Kind::Aenc);
}

// ---- video encoders -------------------------------------------------------------------------

namespace {

// Turns the caller's parameters into engine settings, for open and change alike. A zero frame rate
// becomes 30 and a zero bit rate 1000000. The QP limits are cut to 51, the highest H.264 quantiser
// for 8-bit video.
H264Settings h264_settings(int iW, int iH, const TQ7_CL_VENC_H264_CHANGE_PARAM& stC)
{
    H264Settings stSet;
    stSet.iWidth = iW;
    stSet.iHeight = iH;
    stSet.iFps = stC.usFrameRate ? stC.usFrameRate : 30;
    stSet.ulBitrate = stC.ulTargetBitrate ? stC.ulTargetBitrate : 1000000;
    stSet.iKeyint = stC.usRefreshRate;
    stSet.iMinQp = static_cast<int>(std::min<uint32_t>(stC.ulMinQp, 51));
    stSet.iMaxQp = static_cast<int>(std::min<uint32_t>(stC.ulMaxQp, 51));
    return stSet;
}

// Copies SPS and PPS into the caller's fixed array from whichever source the instance has. It
// reads instance state without locking: the open call uses it before the handle exists, and the
// later getter holds the mutex around it.
int video_header(Instance& inst, TQ7_CL_VENC_H264_OPEN_INFO* pstInfo)
{
    std::vector<uint8_t> vHdr;
    if (inst.bFake) {
        fake_header(inst, &vHdr);
    } else if (inst.pFile) {
        h264_file_header(inst.pFile, &vHdr);
    } else if (h264_eng_header(inst.pH264, &vHdr) < 0) {
        return fail_errno(EIO);
    }
    // A header that does not fit is refused whole, as a truncated parameter set would be useless
    // to a decoder.
    if (vHdr.size() > TQ7_CL_H264_SEQ_HEADER_MAX) {
        return fail_errno(EOVERFLOW);
    }
    memset(pstInfo->aucHeader, 0, sizeof(pstInfo->aucHeader));
    memcpy(pstInfo->aucHeader, vHdr.data(), vHdr.size());
    pstInfo->ulHeaderSize = static_cast<uint32_t>(vHdr.size());
    return 0;
}

}  // namespace

TQ7_EXPORT int tq7_cl_venc_open_h264(const TQ7_CL_VENC_H264_PARAM* pstParam, TQ7_CL_HANDLE* pulHandle,
                                     TQ7_CL_VENC_H264_OPEN_INFO* pstInfo)
{
    if (injected("tq7_cl_venc_open_h264")) {
        return -1;
    }
    // Odd sizes are refused because 4:2:0 chroma has half the width and height of luma.
    if (!pstParam || !pulHandle || !pstInfo || pstParam->usWidth < 16 || pstParam->usHeight < 16 ||
        (pstParam->usWidth & 1) || (pstParam->usHeight & 1)) {
        return fail_errno(EINVAL);
    }
    auto pInst = std::make_shared<Instance>();
    pInst->eKind = Kind::H264;
    // Set here already and not just in add_instance, because the choice of engine and video_header
    // below depend on it.
    pInst->bFake = fake_now();
    pInst->iWidth = pstParam->usWidth;
    pInst->iHeight = pstParam->usHeight;
    // The open structure's values go through the same conversion as a later change. The QP limits
    // are not taken from it and stay 0.
    TQ7_CL_VENC_H264_CHANGE_PARAM stC{};
    stC.ulTargetBitrate = pstParam->ulTargetBitrate;
    stC.usFrameRate = pstParam->usFrameRate;
    stC.usRefreshRate = pstParam->usRefreshRate;
    const H264Settings stSet = h264_settings(pInst->iWidth, pInst->iHeight, stC);
    pInst->iFps = stSet.iFps;
    const char* pcFile = getenv("TQ7_H264_FILE");
    if (!pInst->bFake && pcFile && *pcFile) {
        // Read once here, never per frame. Rate, ROI and user data settings do not reach a
        // pre-encoded stream; only the frame rate paces it.
        std::string sErr;
        pInst->pFile = h264_file_open(pcFile, pInst->iWidth, pInst->iHeight, &sErr);
        if (!pInst->pFile) {
            // Saved before the message is printed, as fprintf may change errno and the caller
            // should see why the file was refused.
            const int iErr = errno;
            fprintf(stderr, "tq7codec: %s\n", sErr.c_str());
            return fail_errno(iErr);
        }
    } else if (!pInst->bFake) {
        pInst->pH264 = h264_eng_open(stSet);
        if (!pInst->pH264) {
            return fail_errno(EINVAL);
        }
        // One I420 picture, 3/2 bytes per pixel, reused for every frame. Fake and pre-encoded
        // streams draw nothing and leave it empty.
        pInst->vScene.resize(static_cast<size_t>(pInst->iWidth) * pInst->iHeight * 3 / 2);
    }
    if (video_header(*pInst, pstInfo) < 0) {
        return -1;
    }
    // The tick is 90000 / iFps on a 90 kHz clock, passed as numerator and denominator so a rate
    // that does not divide 90000 needs no rounding here.
    pacer_init(&pInst->stPacer, 90000, 90000, static_cast<uint64_t>(pInst->iFps));
    pInst->ulStartTs = now90k();
    pstInfo->ulZoom = kZoomUnity;
    pstInfo->ulTimestamp = pInst->ulStartTs;
    return add_instance(std::move(pInst), pulHandle);
}

TQ7_EXPORT int tq7_cl_venc_open_jpeg(const TQ7_CL_VENC_JPEG_PARAM* pstParam, TQ7_CL_HANDLE* pulHandle,
                                     TQ7_CL_VENC_JPEG_OPEN_INFO* pstInfo)
{
    if (injected("tq7_cl_venc_open_jpeg")) {
        return -1;
    }
    if (!pstParam || !pulHandle || !pstInfo || pstParam->usWidth < 16 || pstParam->usHeight < 16 ||
        (pstParam->usWidth & 1) || (pstParam->usHeight & 1)) {
        return fail_errno(EINVAL);
    }
    auto pInst = std::make_shared<Instance>();
    pInst->eKind = Kind::Jpeg;
    pInst->bFake = fake_now();
    pInst->iWidth = pstParam->usWidth;
    pInst->iHeight = pstParam->usHeight;
    pInst->iFps = pstParam->usFrameRate ? pstParam->usFrameRate : 30;
    pInst->stJpeg.iWidth = pInst->iWidth;
    pInst->stJpeg.iHeight = pInst->iHeight;
    // Quality is forced into 1 to 99, so 0 becomes 1 and 200 becomes 99. The reported Q is taken
    // from the clamped value.
    pInst->stJpeg.iQuality = static_cast<int>(std::clamp<uint32_t>(pstParam->ulQScale, 1, 99));
    pInst->stJpeg.uRestart = pstParam->ulDriNum;
    pInst->iReportedQ = pInst->stJpeg.iQuality;
    // No JPEG engine is kept between frames: each get passes stJpeg and the drawn picture to
    // jpeg_eng_encode, so a quality change applies from the next frame.
    if (!pInst->bFake) {
        pInst->vScene.resize(static_cast<size_t>(pInst->iWidth) * pInst->iHeight * 3 / 2);
    }
    pacer_init(&pInst->stPacer, 90000, 90000, static_cast<uint64_t>(pInst->iFps));
    pInst->ulStartTs = now90k();
    pstInfo->ulZoom = kZoomUnity;
    pstInfo->ulTimestamp = pInst->ulStartTs;
    return add_instance(std::move(pInst), pulHandle);
}

TQ7_EXPORT int tq7_cl_venc_set_user_data(TQ7_CL_HANDLE ulHandle, const TQ7_CL_VENC_USER_DATA* pstUserData)
{
    if (injected("tq7_cl_venc_set_user_data")) {
        return -1;
    }
    // A video handle may be of either kind while find() wants exactly one, so both are tried. The
    // two lookups lock separately, but a handle never changes its kind.
    std::shared_ptr<Instance> pInst = find(ulHandle, Kind::H264);
    if (!pInst) {
        pInst = find(ulHandle, Kind::Jpeg);
    }
    // A null data pointer is allowed when the size is 0, which leaves empty user data. The limit
    // is 65535 bytes.
    if (!pInst || !pstUserData || (pstUserData->ulUserDataSize && !pstUserData->pucUserData) || pstUserData->ulUserDataSize > 65535) {
        return fail_errno(pInst ? EINVAL : EBADF);
    }
    std::lock_guard<std::mutex> lk(pInst->mtx);
    pInst->ulUserId = pstUserData->ulUserDataId;
    // The instance keeps its own copy, so the caller's buffer need not outlive the call. For JPEG
    // and fake instances the data is stored and goes no further.
    pInst->vUserData.assign(pstUserData->pucUserData, pstUserData->pucUserData + pstUserData->ulUserDataSize);
    if (pInst->pH264) {
        h264_eng_set_user_data(pInst->pH264, pInst->ulUserId, pInst->vUserData.data(), static_cast<uint32_t>(pInst->vUserData.size()));
    }
    return 0;
}

TQ7_EXPORT int tq7_cl_venc_change_h264_param(TQ7_CL_HANDLE ulHandle, const TQ7_CL_VENC_H264_CHANGE_PARAM* pstChange)
{
    if (injected("tq7_cl_venc_change_h264_param")) {
        return -1;
    }
    auto pInst = find(ulHandle, Kind::H264);
    if (!pInst || !pstChange) {
        return fail_errno(pInst ? EINVAL : EBADF);
    }
    std::lock_guard<std::mutex> lk(pInst->mtx);
    // The picture size comes from the open call and cannot be changed here. All other settings are
    // replaced, so a field the caller leaves at 0 gets its default and not its former value.
    const H264Settings stSet = h264_settings(pInst->iWidth, pInst->iHeight, *pstChange);
    // A refusal by the engine returns before the frame rate, the generation or the IDR flags are
    // touched.
    if (pInst->pH264 && h264_eng_reconfig(pInst->pH264, stSet) < 0) {
        return fail_errno(EINVAL);
    }
    // The pacer is restarted only for a new rate, so a change of bit rate alone does not disturb
    // the frame timing.
    if (pInst->iFps != stSet.iFps) {
        pInst->iFps = stSet.iFps;
        pacer_init(&pInst->stPacer, 90000, 90000, static_cast<uint64_t>(pInst->iFps));
    }
    ++pInst->ulGeneration;
    pInst->bFakeIdr = pInst->bFakeHeaders = true;
    return 0;
}

TQ7_EXPORT int tq7_cl_venc_set_h264_roi(TQ7_CL_HANDLE ulHandle, const TQ7_CL_VENC_H264_ROI* pstRoi)
{
    if (injected("tq7_cl_venc_set_h264_roi")) {
        return -1;
    }
    auto pInst = find(ulHandle, Kind::H264);
    if (!pInst || !pstRoi) {
        return fail_errno(pInst ? EINVAL : EBADF);
    }
    std::lock_guard<std::mutex> lk(pInst->mtx);
    if (pInst->pH264) {
        H264RoiArea astArea[2];
        int iCount = 0;
        // A control value of 0 passes a count of 0 and leaves the array unset. Otherwise both
        // areas are passed on, including one the caller left at zero size.
        if (pstRoi->ulRoiControl != 0) {
            astArea[0] = {pstRoi->usRoiX1, pstRoi->usRoiY1, pstRoi->usRoiWidth1, pstRoi->usRoiHeight1, pstRoi->lRoiDeltaQp1};
            astArea[1] = {pstRoi->usRoiX2, pstRoi->usRoiY2, pstRoi->usRoiWidth2, pstRoi->usRoiHeight2, pstRoi->lRoiDeltaQp2};
            iCount = 2;
        }
        h264_eng_set_roi(pInst->pH264, astArea, iCount);
    }
    return 0;
}

TQ7_EXPORT int tq7_cl_venc_change_jpeg_qp(TQ7_CL_HANDLE ulHandle, const TQ7_CL_VENC_JPEG_QP* pstQp)
{
    if (injected("tq7_cl_venc_change_jpeg_qp")) {
        return -1;
    }
    auto pInst = find(ulHandle, Kind::Jpeg);
    if (!pInst || !pstQp) {
        return fail_errno(pInst ? EINVAL : EBADF);
    }
    std::lock_guard<std::mutex> lk(pInst->mtx);
    // New tables win over a new scale when both are given. With neither set the call succeeds and
    // changes nothing.
    if (pstQp->ulChangeQTable) {
        // Caller tables: RFC 2435 reports such pictures with Q 255 (tables sent in-band).
        pInst->stJpeg.bCustomTables = true;
        memcpy(pInst->stJpeg.aucY, pstQp->aucYQTable, 64);
        memcpy(pInst->stJpeg.aucC, pstQp->aucCQTable, 64);
        pInst->iReportedQ = 255;
    } else if (pstQp->ulChangeQScale) {
        // Goes back to the tables derived from the quality; the caller's tables remain stored but
        // are no longer used.
        pInst->stJpeg.bCustomTables = false;
        pInst->stJpeg.iQuality = static_cast<int>(std::clamp<uint32_t>(pstQp->ulChangeQScale, 1, 99));
        pInst->iReportedQ = pInst->stJpeg.iQuality;
    }
    return 0;
}

TQ7_EXPORT int tq7_cl_venc_get_seq_header(TQ7_CL_HANDLE ulHandle, TQ7_CL_VENC_H264_OPEN_INFO* pstInfo)
{
    if (injected("tq7_cl_venc_get_seq_header")) {
        return -1;
    }
    auto pInst = find(ulHandle, Kind::H264);
    if (!pInst || !pstInfo) {
        return fail_errno(pInst ? EINVAL : EBADF);
    }
    // Locked because a change call on another thread may replace the sets while they are being
    // read.
    std::lock_guard<std::mutex> lk(pInst->mtx);
    return video_header(*pInst, pstInfo);
}

TQ7_EXPORT int tq7_cl_venc_start(TQ7_CL_HANDLE ulHandle)
{
    if (injected("tq7_cl_venc_start")) {
        return -1;
    }
    std::shared_ptr<Instance> pInst = find(ulHandle, Kind::H264);
    if (!pInst) {
        pInst = find(ulHandle, Kind::Jpeg);
    }
    if (!pInst) {
        return fail_errno(EBADF);
    }
    std::lock_guard<std::mutex> lk(pInst->mtx);
    pInst->bStarted = true;
    return 0;
}

TQ7_EXPORT int tq7_cl_venc_insert_ipicture(TQ7_CL_HANDLE ulHandle, uint32_t ulSpsPpsHeader)
{
    if (injected("tq7_cl_venc_insert_ipicture")) {
        return -1;
    }
    auto pInst = find(ulHandle, Kind::H264);
    if (!pInst) {
        return fail_errno(EBADF);
    }
    std::lock_guard<std::mutex> lk(pInst->mtx);
    // A pre-encoded stream cannot make an IDR picture on request: the file's own IDR pictures
    // come every GOP, and a joining viewer waits for the next one.
    if (pInst->pH264) {
        h264_eng_force_idr(pInst->pH264, ulSpsPpsHeader != 0);
    }
    pInst->bFakeIdr = true;
    // Or-ed with the former value, so a request without sets does not cancel an earlier one, or a
    // parameter change, that is still waiting for the next picture.
    pInst->bFakeHeaders = pInst->bFakeHeaders || ulSpsPpsHeader != 0;
    return 0;
}

TQ7_EXPORT int tq7_cl_venc_get_stream_data(TQ7_CL_HANDLE ulHandle, uint32_t ulFlags, TQ7_CL_VENC_STREAM* pstStream)
{
    if (injected("tq7_cl_venc_get_stream_data")) {
        return -1;
    }
    std::shared_ptr<Instance> pInst = find(ulHandle, Kind::H264);
    if (!pInst) {
        pInst = find(ulHandle, Kind::Jpeg);
    }
    if (!pInst || !pstStream || ulFlags != 0) {
        return fail_errno(pInst ? EINVAL : EBADF);
    }
    // Called without the instance's mutex: video_get takes it itself after waiting for the tick,
    // and std::mutex must not be locked twice by one thread.
    return video_get(*pInst, pstStream);
}

TQ7_EXPORT int tq7_cl_venc_release_stream_data(TQ7_CL_HANDLE ulHandle, const TQ7_CL_VENC_STREAM* pstStream)
{
    if (injected("tq7_cl_venc_release_stream_data")) {
        return -1;
    }
    std::shared_ptr<Instance> pInst = find(ulHandle, Kind::H264);
    if (!pInst) {
        pInst = find(ulHandle, Kind::Jpeg);
    }
    if (!pInst || !pstStream) {
        return fail_errno(pInst ? EINVAL : EBADF);
    }
    return 0;  // the ring keeps the buffers; nothing to hand back
}

TQ7_EXPORT int tq7_cl_venc_close(TQ7_CL_HANDLE ulHandle)
{
    if (injected("tq7_cl_venc_close")) {
        return -1;
    }
    // The first attempt fails for a JPEG handle and changes nothing but errno. For an unknown
    // handle the second attempt fails too and gives EBADF.
    if (remove_instance(ulHandle, Kind::H264) == 0) {
        return 0;
    }
    return remove_instance(ulHandle, Kind::Jpeg);
}

// ---- post-processing ------------------------------------------------------------------------

TQ7_EXPORT int tq7_cl_post_get_status(TQ7_CL_POST_STATUS* pstStatus)
{
    if (injected("tq7_cl_post_get_status")) {
        return -1;
    }
    if (!pstStatus) {
        return fail_errno(EINVAL);
    }
    // Everything but the source size is reported as 0. The size is the same constant pair that
    // each video frame carries in aulExtra.
    memset(pstStatus, 0, sizeof(*pstStatus));
    pstStatus->usWidth = kSourceWidth;
    pstStatus->usHeight = kSourceHeight;
    return 0;
}

TQ7_EXPORT int tq7_cl_post_set_move_ezoom(TQ7_CL_HANDLE ulHandle, uint32_t ulX, uint32_t ulY, uint32_t ulRatio,
                                          TQ7_CL_EZOOM_POS* pstApplied)
{
    if (injected("tq7_cl_post_set_move_ezoom")) {
        return -1;
    }
    std::shared_ptr<Instance> pInst = find(ulHandle, Kind::H264);
    if (!pInst) {
        pInst = find(ulHandle, Kind::Jpeg);
    }
    if (!pInst) {
        errno = EBADF;
        // This call has its own error codes in place of -1, with errno set as well. An injected
        // failure still returns -1.
        return TQ7_CL_ERR_EZOOM_STATE;
    }
    // The ratio is Q12, so 4096 is 1.0 and the limit of 65536 is 16 times. The position is not
    // checked against the picture.
    if (ulRatio < kZoomUnity || ulRatio > 65536 || !pstApplied) {
        errno = EINVAL;
        return TQ7_CL_ERR_EZOOM_PARAM;
    }
    std::lock_guard<std::mutex> lk(pInst->mtx);
    // Recorded for the frame words alone: the scene is drawn without regard to the zoom. The
    // values show from the next frame fetched.
    pInst->ulZoomX = ulX;
    pInst->ulZoomY = ulY;
    pInst->ulZoomRatio = ulRatio;
    *pstApplied = TQ7_CL_EZOOM_POS{ulX, ulY, ulRatio};
    return 0;
}

// ---- audio decoders -------------------------------------------------------------------------

TQ7_EXPORT int tq7_cl_adec_open_aac(const TQ7_CL_ADEC_AAC_PARAM* pstParam, TQ7_CL_HANDLE* pulHandle, uint32_t* pulWord)
{
    if (injected("tq7_cl_adec_open_aac")) {
        return -1;
    }
    if (!pstParam || !pulHandle) {
        return fail_errno(EINVAL);
    }
    AudioSettings stSet;
    stSet.eCodec = AudioCodec::Aac;
    // The rate may come in Hz or kHz.
    stSet.iRate = static_cast<int>(pstParam->ulSamplingRate < 1000 ? pstParam->ulSamplingRate * 1000 : pstParam->ulSamplingRate);
    stSet.iChannels = pstParam->ulInputChNum == 2 ? 2 : 1;
    return adec_open(stSet, pulHandle, pulWord);
}

namespace {

// Shared body of the three speech decoder opens. Each passes its own name, so failure injection
// and call counts stay separate, and the type it stands for; a caller's type that differs is
// refused with EINVAL.
int speech_dec_open(const char* pcName, const TQ7_CL_ADEC_SPEECH_PARAM* pstParam, TQ7_CL_HANDLE* pulHandle,
                    uint32_t* pulWord, uint32_t ulType, uint32_t ulWant)
{
    if (injected(pcName)) {
        return -1;
    }
    if (!pstParam || !pulHandle || ulType != ulWant) {
        return fail_errno(EINVAL);
    }
    AudioSettings stSet;
    if (ulType == TQ7_CL_ADEC_TYPE_AMR) {
        stSet.eCodec = AudioCodec::Amr;
    } else if (ulType == TQ7_CL_ADEC_TYPE_G711) {
        // For G.711 the usBitrate field does not hold a rate but the law, 0 or 1. For G.726 the
        // same field is passed on unchanged as the bit rate.
        if (!to_audio_codec_g711(pstParam->usBitrate, &stSet.eCodec)) {
            return fail_errno(EINVAL);
        }
    } else {
        stSet.eCodec = AudioCodec::G726;
        stSet.ulBitrate = pstParam->usBitrate;
    }
    return adec_open(stSet, pulHandle, pulWord);
}

}  // namespace

TQ7_EXPORT int tq7_cl_adec_open_amr(const TQ7_CL_ADEC_AMR_PARAM* pstParam, TQ7_CL_HANDLE* pulHandle, uint32_t* pulWord, uint32_t ulType)
{
    return speech_dec_open("tq7_cl_adec_open_amr", pstParam, pulHandle, pulWord, ulType, TQ7_CL_ADEC_TYPE_AMR);
}

TQ7_EXPORT int tq7_cl_adec_open_g711(const TQ7_CL_ADEC_G711_PARAM* pstParam, TQ7_CL_HANDLE* pulHandle, uint32_t* pulWord, uint32_t ulType)
{
    return speech_dec_open("tq7_cl_adec_open_g711", pstParam, pulHandle, pulWord, ulType, TQ7_CL_ADEC_TYPE_G711);
}

TQ7_EXPORT int tq7_cl_adec_open_g726(const TQ7_CL_ADEC_G726_PARAM* pstParam, TQ7_CL_HANDLE* pulHandle, uint32_t* pulWord, uint32_t ulType)
{
    return speech_dec_open("tq7_cl_adec_open_g726", pstParam, pulHandle, pulWord, ulType, TQ7_CL_ADEC_TYPE_G726);
}

TQ7_EXPORT int tq7_cl_adec_start(TQ7_CL_HANDLE ulHandle)
{
    if (injected("tq7_cl_adec_start")) {
        return -1;
    }
    auto pInst = find(ulHandle, Kind::Adec);
    if (!pInst) {
        return fail_errno(EBADF);
    }
    std::lock_guard<std::mutex> lk(pInst->mtx);
    pInst->bStarted = true;
    return 0;
}

TQ7_EXPORT int tq7_cl_adec_get_buffer(TQ7_CL_HANDLE ulHandle, uint32_t* pulSize, uint32_t ulFlags, uint8_t** ppucBuffer)
{
    if (injected("tq7_cl_adec_get_buffer")) {
        return -1;
    }
    auto pInst = find(ulHandle, Kind::Adec);
    if (!pInst || !pulSize || !ppucBuffer || ulFlags != 0 || *pulSize == 0 || *pulSize > 65536) {
        return fail_errno(pInst ? EINVAL : EBADF);
    }
    std::lock_guard<std::mutex> lk(pInst->mtx);
    // Makes a zeroed buffer of the wanted size. There is one per decoder, and asking again may
    // move it, so the pointer from an earlier call must not be used any more.
    pInst->vDecIn.assign(*pulSize, 0);
    *ppucBuffer = pInst->vDecIn.data();
    return 0;
}

TQ7_EXPORT int tq7_cl_adec_put_stream_data(TQ7_CL_HANDLE ulHandle, const TQ7_CL_ADEC_STREAM* pstStream)
{
    if (injected("tq7_cl_adec_put_stream_data")) {
        return -1;
    }
    auto pInst = find(ulHandle, Kind::Adec);
    if (!pInst || !pstStream) {
        return fail_errno(pInst ? EINVAL : EBADF);
    }
    std::lock_guard<std::mutex> lk(pInst->mtx);
    // Only the buffer this decoder handed out, and only within its size.
    if (!pInst->bStarted || pstStream->pucBuffer != pInst->vDecIn.data() || pstStream->ulLength > pInst->vDecIn.size()) {
        return fail_errno(EINVAL);
    }
    adec_log(ulHandle, pstStream);
    std::vector<int16_t> vPcm;
    if (pInst->bFake) {
        // The fake decoder turns every input byte into one sample of 0 to 255, so a test can
        // compare the samples taken with the bytes it put in. A unit of 80 bytes gives 80 samples.
        vPcm.assign(pstStream->pucBuffer, pstStream->pucBuffer + pstStream->ulLength);
    } else if (audio_dec_decode(pInst->pAdec, pstStream->pucBuffer, pstStream->ulLength, &vPcm) < 0) {
        return fail_errno(EIO);
    }
    // The instance's mutex is still held here, so the units of one decoder reach the queue in the
    // order they were put. All decoders share that queue.
    pcm_sink(vPcm, pInst->stAudio.iRate, pInst->bFake);
    return 0;
}

TQ7_EXPORT int tq7_cl_adec_close(TQ7_CL_HANDLE ulHandle)
{
    if (injected("tq7_cl_adec_close")) {
        return -1;
    }
    return remove_instance(ulHandle, Kind::Adec);
}

// ---- camera block ---------------------------------------------------------------------------

namespace {

// Camera block: one byte per (category, byte number), all zero at start. Commands are
// {6, operation, category, byte high, byte low, value}; operation 1 reads, 2 writes.
std::mutex g_mtxCam;
// Bytes that were never written are missing from the map and read as 0, so clearing it restores
// the start state.
std::map<uint32_t, uint8_t> g_mCamBytes;
// Counts down per command and not per request: with 2 set, a request of three commands gets status
// 0 twice and is then carried out once.
unsigned g_uCamStatus0 = 0;   // commands still to answer with status 0
TQ7_CL_CAM_CTRL_PKT g_stCamLastRequest {};

constexpr unsigned kCamCmdLen = 6;

// Category in bits 16 to 23 and byte number below, so no two pairs share a key: category 1, byte 2
// gives 0x00010002.
uint32_t cam_key(uint8_t ucCategory, uint16_t usByte)
{
    return static_cast<uint32_t>(ucCategory) << 16 | usByte;
}

// Sum of the bytes modulo 256, used to check requests and to close replies.
uint8_t cam_sum(const uint8_t* pucData, size_t ulLen)
{
    unsigned uSum = 0;
    for (size_t i = 0; i < ulLen; ++i) {
        uSum += pucData[i];
    }
    return static_cast<uint8_t>(uSum);
}

// The request packet {N, count, count commands, checksum} with N = 6 count + 3.
bool cam_request_ok(const TQ7_CL_CAM_CTRL_PKT& stReq)
{
    const uint8_t* d = stReq.aucData;
    const uint32_t ulN = d[0];
    // The order matters: N is compared with the real length and with the count before it serves as
    // an index. One command gives N = 6 + 3 = 9. A count of 0 with N = 3 is a valid empty request.
    if (stReq.ulLength != ulN || ulN < 3 || ulN != kCamCmdLen * d[1] + 3 || ulN > TQ7_CL_CAM_CTRL_DATA_MAX) {
        return false;
    }
    if (cam_sum(d, ulN - 1) != d[ulN - 1]) {
        return false;
    }
    for (unsigned i = 0; i < d[1]; ++i) {
        const uint8_t* c = d + 2 + kCamCmdLen * i;
        // All commands are checked before the first is carried out, so a faulty packet changes no
        // byte of the camera block.
        if (c[0] != kCamCmdLen || (c[1] != 1 && c[1] != 2)) {
            return false;
        }
    }
    return true;
}

}  // namespace

TQ7_EXPORT int tq7_cl_cam_ctrl(const TQ7_CL_CAM_CTRL_PKT* pstRequest, TQ7_CL_CAM_CTRL_PKT* pstReply)
{
    if (injected("tq7_cl_cam_ctrl")) {
        return -1;
    }
    if (!pstRequest || !pstReply || pstRequest->ulLength > TQ7_CL_CAM_CTRL_DATA_MAX) {
        return fail_errno(EINVAL);
    }
    std::lock_guard<std::mutex> lk(g_mtxCam);
    // Stored before the check, so a test can also look at a packet that was refused as malformed.
    // Null pointers and excessive lengths return earlier and leave the previous one in place.
    g_stCamLastRequest = *pstRequest;
    if (!cam_request_ok(*pstRequest)) {
        return fail_errno(EINVAL);
    }
    // Reply {N, count, items, checksum}: {3, status, value} per read, {2, status} per write.
    TQ7_CL_CAM_CTRL_PKT stReply {};
    const uint8_t* d = pstRequest->aucData;
    // Bytes 0 and 1 are left free for the length and the count; the length is known only after the
    // items have been written.
    size_t ulAt = 2;
    for (unsigned i = 0; i < d[1]; ++i) {
        const uint8_t* c = d + 2 + kCamCmdLen * i;
        const uint32_t ulKey = cam_key(c[2], static_cast<uint16_t>(c[3] << 8 | c[4]));
        const bool bOk = g_uCamStatus0 == 0;
        if (!bOk) {
            --g_uCamStatus0;
        }
        if (c[1] == 1) {
            stReply.aucData[ulAt++] = 3;
            stReply.aucData[ulAt++] = bOk ? 1 : 0;
            // A command answered with status 0 has no effect: a read gives the value 0 and a write
            // stores nothing.
            stReply.aucData[ulAt++] = bOk ? g_mCamBytes[ulKey] : 0;
        } else {
            if (bOk) {
                g_mCamBytes[ulKey] = c[5];
            }
            stReply.aucData[ulAt++] = 2;
            stReply.aucData[ulAt++] = bOk ? 1 : 0;
        }
    }
    // ulAt is now the place of the checksum, so the total is one more. A single successful write
    // gives {5, 1, 2, 1, 9}, where 9 is the sum of the first four bytes. The sum must come after
    // both header bytes are set.
    stReply.aucData[0] = static_cast<uint8_t>(ulAt + 1);
    stReply.aucData[1] = d[1];
    stReply.aucData[ulAt] = cam_sum(stReply.aucData, ulAt);
    stReply.ulLength = static_cast<uint32_t>(ulAt + 1);
    *pstReply = stReply;
    return 0;
}

// ---- test control ---------------------------------------------------------------------------

TQ7_EXPORT void tq7codec_fake_reset(void)
{
    g_ctl.reset();
    {
        std::lock_guard<std::mutex> lkCam(g_mtxCam);
        g_mCamBytes.clear();
        g_uCamStatus0 = 0;
        g_stCamLastRequest = TQ7_CL_CAM_CTRL_PKT {};
    }
    std::lock_guard<std::mutex> lk(g_mtxPcm);
    g_dqPcm.clear();
    g_iPcmRate = 0;
}

TQ7_EXPORT void tq7codec_fake_cam_set(uint8_t ucCategory, uint16_t usByte, uint8_t ucValue)
{
    std::lock_guard<std::mutex> lk(g_mtxCam);
    g_mCamBytes[cam_key(ucCategory, usByte)] = ucValue;
}

TQ7_EXPORT uint8_t tq7codec_fake_cam_get(uint8_t ucCategory, uint16_t usByte)
{
    std::lock_guard<std::mutex> lk(g_mtxCam);
    auto it = g_mCamBytes.find(cam_key(ucCategory, usByte));
    // Looked up with find so that asking for a byte adds no entry to the map.
    return it == g_mCamBytes.end() ? 0 : it->second;
}

TQ7_EXPORT void tq7codec_fake_cam_status0(unsigned uCommands)
{
    std::lock_guard<std::mutex> lk(g_mtxCam);
    g_uCamStatus0 = uCommands;
}

TQ7_EXPORT void tq7codec_fake_cam_last_request(TQ7_CL_CAM_CTRL_PKT* pstOut)
{
    std::lock_guard<std::mutex> lk(g_mtxCam);
    *pstOut = g_stCamLastRequest;
}

TQ7_EXPORT void tq7codec_fake_fail(const char* pcCall, unsigned uNth, int iErrno)
{
    g_ctl.fail(pcCall, uNth, iErrno);
}

TQ7_EXPORT unsigned tq7codec_fake_calls(const char* pcCall)
{
    return g_ctl.calls(pcCall);
}

// Counts handles not yet closed, of every kind, which lets a test notice one left behind. An
// instance closed while a call still uses it no longer counts.
TQ7_EXPORT int tq7codec_fake_open_instances(void)
{
    std::lock_guard<std::mutex> lk(g_mtxLib);
    return static_cast<int>(g_mInst.size());
}

TQ7_EXPORT void tq7codec_fake_set_manual(int iOn)
{
    g_ctl.set_manual(iOn != 0);
}

TQ7_EXPORT void tq7codec_fake_step(unsigned uFrames)
{
    g_ctl.step(uFrames);
}

// Moves up to ulMax of the oldest samples to the caller and removes them, so repeated calls read
// the decoded audio in order. Returns how many were copied, 0 when the queue is empty.
TQ7_EXPORT size_t tq7codec_pcm_take(int16_t* psOut, size_t ulMax)
{
    std::lock_guard<std::mutex> lk(g_mtxPcm);
    const size_t n = std::min(ulMax, g_dqPcm.size());
    std::copy(g_dqPcm.begin(), g_dqPcm.begin() + static_cast<std::ptrdiff_t>(n), psOut);
    g_dqPcm.erase(g_dqPcm.begin(), g_dqPcm.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

// Rate of the unit decoded last, or 0 before the first one and after a reset. The queue holds no
// rate per sample, so samples of decoders with different rates cannot be told apart in it.
TQ7_EXPORT int tq7codec_pcm_rate(void)
{
    std::lock_guard<std::mutex> lk(g_mtxPcm);
    return g_iPcmRate;
}
