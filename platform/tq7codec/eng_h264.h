// H.264 engine of the codec stand-in over libx264: one slice, no B-frames, no lookahead, no AUD,
// x264's own SEI removed, every NAL unit behind a 4-byte start code. One engine per encoder
// instance; the caller serialises calls on it.
#pragma once
#include <cstdint>
#include <vector>

namespace tq7 {

struct H264Settings {
    int iWidth = 0, iHeight = 0, iFps = 30;
    uint32_t ulBitrate = 1000000;  // bit/s
    int iKeyint = 0;               // frames between IDR pictures; 0 = only on request
    int iMinQp = 0, iMaxQp = 0;    // 0 = x264's default
};

struct H264RoiArea {
    int iX = 0, iY = 0, iWidth = 0, iHeight = 0, iDeltaQp = 0;
};

constexpr int kMaxNal = 5;

struct H264Au {
    std::vector<uint8_t> vData;
    uint32_t aulNal[kMaxNal] = {};  // NAL type << 24 | offset of the unit's start code
    int iNalCount = 0;
    bool bIdr = false;
};

struct H264Eng;

// Opens an engine; null when x264 refuses the settings.
H264Eng* h264_eng_open(const H264Settings& stSet);
// Closes; accepts null.
void h264_eng_close(H264Eng* p);
// Replaces the settings: a new encoder, so the next picture is an IDR picture with the new
// sequence header. -1 when x264 refuses them (the old encoder stays).
int h264_eng_reconfig(H264Eng* p, const H264Settings& stSet);
// SPS then PPS, each behind 00 00 00 01.
int h264_eng_header(H264Eng* p, std::vector<uint8_t>* pvOut);
// Applies up to two ROI areas (pixels; empty areas ignored) from the next picture on.
void h264_eng_set_roi(H264Eng* p, const H264RoiArea* pstAreas, int iCount);
// User data sent as an SEI user_data_unregistered unit with every IDR picture; empty = none.
void h264_eng_set_user_data(H264Eng* p, uint32_t ulId, const uint8_t* pData, uint32_t ulSize);
// Asks for an IDR picture next; with bHeaders the access unit also carries SPS and PPS.
void h264_eng_force_idr(H264Eng* p, bool bHeaders);
// Encodes one I420 picture (planes contiguous: Y, U, V) into one access unit.
int h264_eng_encode(H264Eng* p, const uint8_t* pI420, int64_t llPts, H264Au* pstAu);

const H264Settings& h264_eng_settings(const H264Eng* p);

}  // namespace tq7
