// H.264 engine over libx264 (see eng_h264.h). Not thread-safe: one caller at a time per engine.
#include "eng_h264.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <x264.h>
}

namespace tq7 {

// Turns I420 pictures into H.264 access units through x264, one output per input. Opening and
// reconfiguring build an x264 encoder from the settings; ROI areas, user data and IDR requests are
// stored in this state and take effect in a later encode call. That call copies x264's slices,
// puts parameter sets and the user SEI in front of them when the picture is IDR, and records the
// type and offset of each unit. An IDR request stays pending until such a picture has been
// delivered whole.
struct H264Eng {
    H264Settings stSet;
    x264_t* pX264 = nullptr;
    std::vector<float> vfQpOffsets;  // per macroblock; kept alive for x264 across calls
    bool bRoi = false;
    bool bForceIdr = true;
    bool bHeaders = true;            // the first picture of an encoder always carries them
    uint32_t ulUserId = 0;
    std::vector<uint8_t> vUserData;
};

namespace {

x264_t* open_x264(const H264Settings& stSet)
{
    x264_param_t stParam;
    // Fills the whole structure, so it has to come before the assignments below; run later it
    // would wipe them.
    if (x264_param_default_preset(&stParam, "ultrafast", "zerolatency") < 0) {
        return nullptr;
    }
    stParam.i_log_level = X264_LOG_NONE;
    stParam.i_width = stSet.iWidth;
    stParam.i_height = stSet.iHeight;
    stParam.i_csp = X264_CSP_I420;
    stParam.i_fps_num = static_cast<uint32_t>(std::max(1, stSet.iFps));
    stParam.i_fps_den = 1;
    // Rate control then works from the frame rate above, not from the timestamps passed to the
    // encode call.
    stParam.b_vfr_input = 0;
    // One core, one slice, no B-frames, no lookahead: one access unit per picture, at once.
    stParam.i_threads = 1;
    stParam.b_sliced_threads = 0;
    stParam.i_slice_count = 1;
    stParam.i_bframe = 0;
    stParam.rc.i_lookahead = 0;
    stParam.i_sync_lookahead = 0;
    stParam.b_aud = 0;
    stParam.b_repeat_headers = 0;  // the engine puts SPS/PPS in front itself
    stParam.b_annexb = 1;
    // Scene cuts would otherwise make x264 insert intra pictures of its own between the requested
    // and periodic ones.
    stParam.i_scenecut_threshold = 0;
    // With 50, x264 starts an IDR picture after at most 50 frames; 0 or less leaves them to
    // h264_eng_force_idr().
    stParam.i_keyint_max = stSet.iKeyint > 0 ? stSet.iKeyint : X264_KEYINT_MAX_INFINITE;
    stParam.i_keyint_min = stSet.iKeyint > 0 ? stSet.iKeyint : 1;
    // ROI offsets reach the quantiser only with adaptive quantisation on; a tiny strength keeps
    // it almost flat elsewhere.
    stParam.rc.i_aq_mode = X264_AQ_VARIANCE;
    stParam.rc.f_aq_strength = 0.01f;
    stParam.rc.i_rc_method = X264_RC_ABR;
    // x264 counts in kbit/s: 1000000 bit/s becomes 1000, and anything below 2000 ends as 1, since
    // a rate of 0 is not usable for ABR. The same number serves as VBV size, which makes the
    // buffer one second long.
    const int iKbps = static_cast<int>(std::max<uint32_t>(1, stSet.ulBitrate / 1000));
    stParam.rc.i_bitrate = iKbps;
    stParam.rc.i_vbv_max_bitrate = iKbps;
    stParam.rc.i_vbv_buffer_size = iKbps;
    if (stSet.iMinQp > 0) {
        stParam.rc.i_qp_min = std::min(stSet.iMinQp, 51);
    }
    if (stSet.iMaxQp > 0) {
        stParam.rc.i_qp_max = std::min(stSet.iMaxQp, 51);
    }
    // Comes after all other fields because it switches off the tools baseline does not allow,
    // CABAC among them, whatever was set before.
    if (x264_param_apply_profile(&stParam, "baseline") < 0) {
        return nullptr;
    }
    return x264_encoder_open(&stParam);
}

// Payload of an annex-B unit from x264 without its start code.
void strip_start_code(const x264_nal_t& stNal, const uint8_t** ppData, size_t* pulLen)
{
    const uint8_t* p = stNal.p_payload;
    size_t n = static_cast<size_t>(stNal.i_payload);
    // Takes both start code forms: 00 00 00 01 67 and 00 00 01 67 each leave 67 in front. The
    // result still points into x264's buffer, so it is valid only until the next call on that
    // encoder.
    while (n > 0 && p[0] == 0) {
        ++p;
        --n;
    }
    if (n > 0 && p[0] == 1) {
        ++p;
        --n;
    }
    *ppData = p;
    *pulLen = n;
}

void append_unit(H264Au* pstAu, const uint8_t* pData, size_t ulLen)
{
    // The entry is made before the bytes go in, so the offset is that of the start code. After a
    // 10-byte SPS at offset 0, a PPS gets 8 << 24 | 14. Beyond kMaxNal the bytes are still
    // appended but no entry describes them, which is why the encode call checks the count first.
    // The unit must hold at least its header byte.
    if (pstAu->iNalCount < kMaxNal) {
        pstAu->aulNal[pstAu->iNalCount++] =
            static_cast<uint32_t>(pData[0] & 0x1F) << 24 | static_cast<uint32_t>(pstAu->vData.size() & 0xFFFFFF);
    }
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    pstAu->vData.insert(pstAu->vData.end(), kStart, kStart + 4);
    pstAu->vData.insert(pstAu->vData.end(), pData, pData + ulLen);
}

// SEI user_data_unregistered (H.264 D.1.6) with emulation prevention.
std::vector<uint8_t> make_user_sei(uint32_t ulId, const std::vector<uint8_t>& vData)
{
    std::vector<uint8_t> vRbsp;
    vRbsp.push_back(5);  // payload type: user_data_unregistered
    // The size is coded as a run of 255 bytes plus a rest below 255. With 300 bytes of user data
    // it is 316, written as 255, 61; a size of exactly 255 becomes 255, 0, so the closing byte is
    // present in each case.
    size_t ulSize = 16 + vData.size();
    while (ulSize >= 255) {
        vRbsp.push_back(255);
        ulSize -= 255;
    }
    vRbsp.push_back(static_cast<uint8_t>(ulSize));
    // uuid_iso_iec_11578: a fixed prefix for this camera, the user-data id in the last word.
    static const uint8_t kUuid[12] = {'t', 'q', '7', '-', 'u', 's', 'e', 'r', 'd', 'a', 't', 'a'};
    vRbsp.insert(vRbsp.end(), kUuid, kUuid + 12);
    // Most significant byte first: id 0x01020304 gives 01 02 03 04.
    for (int i = 3; i >= 0; --i) {
        vRbsp.push_back(static_cast<uint8_t>(ulId >> (8 * i)));
    }
    vRbsp.insert(vRbsp.end(), vData.begin(), vData.end());
    vRbsp.push_back(0x80);  // rbsp_trailing_bits

    // Inside a unit 00 00 followed by 00 to 03 could be taken for a start code, so a 3 goes in
    // between: 00 00 01 becomes 00 00 03 01. The count restarts after the inserted byte. The
    // header byte 0x06 (SEI) is not zero and needs no check.
    std::vector<uint8_t> vNal{0x06};
    int iZeros = 0;
    for (uint8_t b : vRbsp) {
        if (iZeros >= 2 && b <= 3) {
            vNal.push_back(3);
            iZeros = 0;
        }
        vNal.push_back(b);
        iZeros = b == 0 ? iZeros + 1 : 0;
    }
    return vNal;
}

}  // namespace

H264Eng* h264_eng_open(const H264Settings& stSet)
{
    // 4:2:0 chroma has half the luma size in both directions, so odd sizes cannot be split into
    // the planes that h264_eng_encode() lays out.
    if (stSet.iWidth <= 0 || stSet.iHeight <= 0 || (stSet.iWidth & 1) || (stSet.iHeight & 1)) {
        return nullptr;
    }
    x264_t* pX = open_x264(stSet);
    if (!pX) {
        return nullptr;
    }
    auto* p = new H264Eng;
    p->stSet = stSet;
    p->pX264 = pX;
    return p;
}

void h264_eng_close(H264Eng* p)
{
    if (!p) {
        return;
    }
    x264_encoder_close(p->pX264);
    delete p;
}

int h264_eng_reconfig(H264Eng* p, const H264Settings& stSet)
{
    if (stSet.iWidth <= 0 || stSet.iHeight <= 0 || (stSet.iWidth & 1) || (stSet.iHeight & 1)) {
        return -1;
    }
    // The new encoder is opened before the old one is closed, so a refusal leaves the engine
    // working with its former settings.
    x264_t* pX = open_x264(stSet);
    if (!pX) {
        return -1;
    }
    x264_encoder_close(p->pX264);
    p->pX264 = pX;
    const bool bSameSize = stSet.iWidth == p->stSet.iWidth && stSet.iHeight == p->stSet.iHeight;
    p->stSet = stSet;
    // The offset table is laid out for the old macroblock grid and would be misread at another
    // size; the caller has to set the areas again. At the same size they stay in force.
    if (!bSameSize) {
        p->bRoi = false;
    }
    p->bForceIdr = true;
    p->bHeaders = true;
    return 0;
}

int h264_eng_header(H264Eng* p, std::vector<uint8_t>* pvOut)
{
    x264_nal_t* pNals = nullptr;
    int iNal = 0;
    if (x264_encoder_headers(p->pX264, &pNals, &iNal) < 0) {
        return -1;
    }
    // Cleared only after x264 has answered, so a failure leaves the caller's buffer as it was.
    pvOut->clear();
    H264Au stTmp;
    for (int i = 0; i < iNal; ++i) {
        if (pNals[i].i_type != NAL_SPS && pNals[i].i_type != NAL_PPS) {
            continue;  // x264's version SEI stays out
        }
        const uint8_t* pData;
        size_t ulLen;
        strip_start_code(pNals[i], &pData, &ulLen);
        append_unit(&stTmp, pData, ulLen);
    }
    *pvOut = std::move(stTmp.vData);
    return 0;
}

void h264_eng_set_roi(H264Eng* p, const H264RoiArea* pstAreas, int iCount)
{
    // Rounded up to whole macroblocks: 1920x1080 gives 120 x 68. x264 reads one offset for each of
    // them in raster order. Every call starts from zeros, so the areas replace those of earlier
    // calls and a count of 0 switches ROI off.
    const int iMbW = (p->stSet.iWidth + 15) / 16, iMbH = (p->stSet.iHeight + 15) / 16;
    p->vfQpOffsets.assign(static_cast<size_t>(iMbW) * iMbH, 0.0f);
    p->bRoi = false;
    for (int a = 0; a < iCount; ++a) {
        const H264RoiArea& r = pstAreas[a];
        if (r.iWidth <= 0 || r.iHeight <= 0 || r.iDeltaQp == 0) {
            continue;
        }
        // Widens the area to each macroblock it touches: iX 20 with width 30 gives columns 1 to 3,
        // that is pixels 16 to 63. Clamping cuts off what lies outside the picture, and an area
        // wholly outside leaves bRoi unset.
        const int iX0 = std::clamp(r.iX / 16, 0, iMbW), iX1 = std::clamp((r.iX + r.iWidth + 15) / 16, 0, iMbW);
        const int iY0 = std::clamp(r.iY / 16, 0, iMbH), iY1 = std::clamp((r.iY + r.iHeight + 15) / 16, 0, iMbH);
        for (int y = iY0; y < iY1; ++y) {
            for (int x = iX0; x < iX1; ++x) {
                // Where areas overlap, the later one wins; the offsets are not added up.
                p->vfQpOffsets[static_cast<size_t>(y) * iMbW + x] = static_cast<float>(std::clamp(r.iDeltaQp, -51, 51));
                p->bRoi = true;
            }
        }
    }
}

void h264_eng_set_user_data(H264Eng* p, uint32_t ulId, const uint8_t* pData, uint32_t ulSize)
{
    p->ulUserId = ulId;
    // A null pointer gives an empty vector, which turns the SEI off.
    p->vUserData.assign(pData, pData + (pData ? ulSize : 0));
}

void h264_eng_force_idr(H264Eng* p, bool bHeaders)
{
    p->bForceIdr = true;
    // A pending wish for headers survives a second request made without them.
    p->bHeaders = p->bHeaders || bHeaders;
}

int h264_eng_encode(H264Eng* p, const uint8_t* pI420, int64_t llPts, H264Au* pstAu)
{
    const int iW = p->stSet.iWidth, iH = p->stSet.iHeight;
    x264_picture_t stIn;
    x264_picture_init(&stIn);
    stIn.img.i_csp = X264_CSP_I420;
    stIn.img.i_plane = 3;
    stIn.img.plane[0] = const_cast<uint8_t*>(pI420);
    // For 1920x1080 the U plane starts at byte 2073600 and the V plane at 2592000.
    stIn.img.plane[1] = stIn.img.plane[0] + static_cast<size_t>(iW) * iH;
    stIn.img.plane[2] = stIn.img.plane[1] + static_cast<size_t>(iW / 2) * (iH / 2);
    stIn.img.i_stride[0] = iW;
    stIn.img.i_stride[1] = stIn.img.i_stride[2] = iW / 2;
    stIn.i_pts = llPts;
    stIn.i_type = p->bForceIdr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    if (p->bRoi) {
        stIn.prop.quant_offsets = p->vfQpOffsets.data();
    }
    x264_picture_t stOut;
    x264_nal_t* pNals = nullptr;
    int iNal = 0;
    const int iBytes = x264_encoder_encode(p->pX264, &pNals, &iNal, &stIn, &stOut);
    if (iBytes < 0) {
        return -1;
    }
    // The caller may reuse one H264Au for all pictures, so what the previous one left is cleared
    // here.
    pstAu->vData.clear();
    pstAu->iNalCount = 0;
    memset(pstAu->aulNal, 0, sizeof(pstAu->aulNal));
    pstAu->bIdr = stOut.b_keyframe != 0 && stOut.i_type == X264_TYPE_IDR;
    if (iBytes == 0) {
        return -1;  // no lookahead: every input gives a picture, so none is a failure
    }
    // x264 reuses its NAL buffer on the next call (headers included): copy the picture's
    // units out first.
    std::vector<std::vector<uint8_t>> vUnits;
    for (int i = 0; i < iNal; ++i) {
        if (pNals[i].i_type == NAL_SEI || pNals[i].i_type == NAL_AUD) {
            continue;  // x264's version SEI is not part of the camera's stream
        }
        const uint8_t* pData;
        size_t ulLen;
        strip_start_code(pNals[i], &pData, &ulLen);
        vUnits.emplace_back(pData, pData + ulLen);
    }
    if (pstAu->bIdr) {
        // A periodic IDR picture always carries the sets; a requested one only when asked.
        if (!p->bForceIdr || p->bHeaders) {
            x264_nal_t* pHdr = nullptr;
            int iHdr = 0;
            if (x264_encoder_headers(p->pX264, &pHdr, &iHdr) < 0) {
                return -1;
            }
            for (int i = 0; i < iHdr; ++i) {
                if (pHdr[i].i_type == NAL_SPS || pHdr[i].i_type == NAL_PPS) {
                    const uint8_t* pData;
                    size_t ulLen;
                    strip_start_code(pHdr[i], &pData, &ulLen);
                    append_unit(pstAu, pData, ulLen);
                }
            }
        }
        // Placed after the parameter sets and before the slices, as SEI units have to precede the
        // picture they belong to.
        if (!p->vUserData.empty()) {
            const std::vector<uint8_t> vSei = make_user_sei(p->ulUserId, p->vUserData);
            append_unit(pstAu, vSei.data(), vSei.size());
        }
    }
    for (const auto& vUnit : vUnits) {
        if (pstAu->iNalCount >= kMaxNal) {
            return -1;  // cannot be described to the caller
        }
        append_unit(pstAu, vUnit.data(), vUnit.size());
    }
    // Reached only once the access unit is complete. After a failure above, both flags keep their
    // values and the next call asks for the IDR picture again.
    if (pstAu->bIdr) {
        p->bForceIdr = false;
        p->bHeaders = false;
    }
    return 0;
}

const H264Settings& h264_eng_settings(const H264Eng* p)
{
    return p->stSet;
}

}  // namespace tq7
