// Pre-encoded H.264 source (see eng_h264file.h): file reading, access unit splitting and the
// SPS picture size. Not thread-safe: one caller at a time per source.
#include "eng_h264file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

namespace tq7 {

// Plays a recorded H.264 stream as a source of ready access units. Opening does all the work: it
// reads the file, splits it at start codes, groups the units into pictures, compares the size in
// each SPS with the encoder's and copies the result into this state. A file that does not fit is
// refused as a whole, with a text and errno. Afterwards the units do not change; only the read
// position moves, and it wraps at the end so the stream loops.
struct H264File {
    std::vector<H264Au> vAu;
    std::vector<uint8_t> vHeader;
    size_t ulNext = 0;
};

namespace {

// The nal_unit_type values the splitter acts on. Units of other types simply join the access unit
// being gathered and count towards kMaxNal.
enum NalType { kSlice = 1, kIdr = 5, kSei = 6, kSps = 7, kPps = 8, kAud = 9 };

// A view into the file buffer, not a copy: that vector must outlive it and must not grow
// meanwhile.
struct Nal {
    const uint8_t* p;  // first byte of the unit (its header), start code excluded
    size_t n;
};

// The units of an Annex B stream; the zero bytes in front of a start code (its long form or
// trailing_zero_8bits) belong to no unit.
std::vector<Nal> split_units(const std::vector<uint8_t>& v)
{
    std::vector<Nal> vNal;
    const size_t n = v.size();
    // SIZE_MAX means that no start code has been seen yet; bytes in front of the first one are
    // dropped.
    size_t ulBegin = SIZE_MAX;
    for (size_t i = 0; i + 2 < n; ++i) {
        if (v[i] != 0 || v[i + 1] != 0 || v[i + 2] != 1) {
            continue;
        }
        if (ulBegin != SIZE_MAX) {
            size_t ulEnd = i;
            // In 00 00 00 01 67 00 00 00 01 68 the match for the second code is at its second
            // zero, so the zero before it is taken off here and the first unit is just 67. A
            // unit's own last byte is not zero, so nothing of it is lost.
            while (ulEnd > ulBegin && v[ulEnd - 1] == 0) {
                --ulEnd;
            }
            vNal.push_back({v.data() + ulBegin, ulEnd - ulBegin});
        }
        ulBegin = i + 3;
        i += 2;
    }
    if (ulBegin != SIZE_MAX) {
        size_t ulEnd = n;
        while (ulEnd > ulBegin && v[ulEnd - 1] == 0) {
            --ulEnd;
        }
        vNal.push_back({v.data() + ulBegin, ulEnd - ulBegin});
    }
    // type_of() reads the first byte unchecked, so units without one, as between two adjacent
    // start codes, must not get through.
    std::erase_if(vNal, [](const Nal& u) { return u.n == 0; });
    return vNal;
}

int type_of(const Nal& u)
{
    return u.p[0] & 0x1F;
}

bool is_slice(int iType)
{
    return iType == kSlice || iType == kIdr;
}

// first_mb_in_slice is the slice header's first ue(v): 0 is the single bit 1.
bool starts_picture(const Nal& u)
{
    // A further slice of the same picture starts at a later macroblock, and its code begins with a
    // 0 bit: 3 is 00100.
    return u.n > 1 && (u.p[1] & 0x80) != 0;
}

// Exp-Golomb reader over an RBSP (emulation prevention removed); reading past the end fails.
struct Bits {
    std::vector<uint8_t> v;
    size_t ulPos = 0;
    bool bOver = false;

    // Most significant bit first. Once the data runs out, bOver is set and never cleared, so a
    // parser can read on and check it once at the end.
    uint32_t u(int iCount)
    {
        uint32_t x = 0;
        for (int i = 0; i < iCount; ++i) {
            if (ulPos >= v.size() * 8) {
                bOver = true;
                return 0;
            }
            x = x << 1 | ((v[ulPos / 8] >> (7 - ulPos % 8)) & 1);
            ++ulPos;
        }
        return x;
    }
    uint32_t ue()
    {
        int iZeros = 0;
        while (u(1) == 0 && !bOver) {
            // More than 31 leading zeros would need a shift beyond 32 bits, so such a code counts
            // as unreadable.
            if (++iZeros > 31) {
                bOver = true;
                return 0;
            }
        }
        // For 00101 there are two zeros, then the 1 that ends the loop, then the bits 01: 3 + 1 =
        // 4.
        return iZeros == 0 ? 0 : ((1u << iZeros) - 1 + u(iZeros));
    }
    int32_t se()
    {
        const uint32_t k = ue();
        // Odd codes are positive, even ones zero or negative: 1, 2, 3, 4 give 1, -1, 2, -2.
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
};

Bits rbsp_of(const Nal& u)
{
    Bits st;
    int iZeros = 0;
    // Starts behind the header byte. 00 00 03 01 becomes 00 00 01; with the 3 left in, every field
    // after it would be read from the wrong bits.
    for (size_t i = 1; i < u.n; ++i) {
        if (iZeros >= 2 && u.p[i] == 3) {
            iZeros = 0;
            continue;
        }
        st.v.push_back(u.p[i]);
        iZeros = u.p[i] == 0 ? iZeros + 1 : 0;
    }
    return st;
}

void skip_scaling_list(Bits& b, int iSize)
{
    int iLast = 8, iNext = 8;
    for (int j = 0; j < iSize && !b.bOver; ++j) {
        // The values do not matter here, only how many bits they take. Once iNext is 0 the rest of
        // the list repeats the last value and has no bits in the stream: a first delta of -8 gives
        // (8 - 8 + 256) % 256 = 0 and ends the reading at once.
        if (iNext != 0) {
            iNext = (iLast + b.se() + 256) % 256;
        }
        iLast = iNext == 0 ? iLast : iNext;
    }
}

// Picture size (after cropping) of a sequence parameter set; false when it cannot be read.
bool sps_size(const Nal& u, int* piWidth, int* piHeight)
{
    Bits b = rbsp_of(u);
    const uint32_t ulProfile = b.u(8);
    b.u(16);  // constraint flags, level_idc
    b.ue();   // seq_parameter_set_id
    uint32_t ulChroma = 1;
    bool bSeparate = false;
    static const uint32_t kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    // Only these profiles carry the chroma and scaling fields. For the others 4:2:0 is implied,
    // hence the default of 1 above.
    if (std::find(std::begin(kHigh), std::end(kHigh), ulProfile) != std::end(kHigh)) {
        ulChroma = b.ue();
        if (ulChroma == 3) {
            bSeparate = b.u(1) != 0;
        }
        b.ue();  // bit_depth_luma_minus8
        b.ue();  // bit_depth_chroma_minus8
        b.u(1);  // qpprime_y_zero_transform_bypass_flag
        if (b.u(1)) {
            for (int i = 0; i < (ulChroma != 3 ? 8 : 12) && !b.bOver; ++i) {
                if (b.u(1)) {
                    skip_scaling_list(b, i < 6 ? 16 : 64);
                }
            }
        }
    }
    b.ue();  // log2_max_frame_num_minus4
    const uint32_t ulPocType = b.ue();
    if (ulPocType == 0) {
        b.ue();
    } else if (ulPocType == 1) {
        b.u(1);
        b.se();
        b.se();
        const uint32_t ulCycle = b.ue();
        // The count comes from the file, so the loop also ends when the bits do.
        for (uint32_t i = 0; i < ulCycle && !b.bOver; ++i) {
            b.se();
        }
    }
    b.ue();  // max_num_ref_frames
    b.u(1);  // gaps_in_frame_num_value_allowed_flag
    const uint32_t ulMbW = b.ue() + 1, ulMapH = b.ue() + 1;
    const uint32_t ulFrameMbsOnly = b.u(1);
    if (!ulFrameMbsOnly) {
        b.u(1);  // mb_adaptive_frame_field_flag
    }
    b.u(1);  // direct_8x8_inference_flag
    uint32_t ulL = 0, ulR = 0, ulT = 0, ulB = 0;
    if (b.u(1)) {
        ulL = b.ue();
        ulR = b.ue();
        ulT = b.ue();
        ulB = b.ue();
    }
    // The single check for all reads above. The limit of 1024 macroblocks, or 16384 pixels, also
    // keeps the products below small.
    if (b.bOver || ulChroma > 3 || ulMbW > 1024 || ulMapH > 1024) {
        return false;
    }
    // Crop units by ChromaArrayType: monochrome and separate planes crop in luma samples.
    const uint32_t ulArray = bSeparate ? 0 : ulChroma;
    const uint32_t ulUnitX = ulArray == 1 || ulArray == 2 ? 2 : 1;
    const uint32_t ulUnitY = (ulArray == 1 ? 2 : 1) * (2 - ulFrameMbsOnly);
    // 1920x1080 is coded as 120 x 68 macroblocks, 1920x1088; a bottom crop of 4 units of 2 lines
    // gives 1080. With field coding the map height is 34 and counts twice, and each vertical crop
    // unit doubles to 4 lines. The 64-bit signed type lets a crop larger than the picture show up
    // as a negative size.
    const int64_t llW = static_cast<int64_t>(ulMbW) * 16 - static_cast<int64_t>(ulUnitX) * (ulL + ulR);
    const int64_t llH = static_cast<int64_t>(ulMapH) * 16 * (2 - ulFrameMbsOnly) - static_cast<int64_t>(ulUnitY) * (ulT + ulB);
    *piWidth = static_cast<int>(llW);
    *piHeight = static_cast<int>(llH);
    return llW > 0 && llH > 0;
}

// Does not check the room in aulNal: the caller must have made sure that there are at most kMaxNal
// units.
void append_nal(H264Au* pstAu, const Nal& u)
{
    // Callers find each unit at its offset + 4, as in the encoded stream: the long start code
    // whatever the file used.
    pstAu->aulNal[pstAu->iNalCount++] = static_cast<uint32_t>(type_of(u)) << 24 | static_cast<uint32_t>(pstAu->vData.size() & 0xFFFFFF);
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    pstAu->vData.insert(pstAu->vData.end(), kStart, kStart + 4);
    pstAu->vData.insert(pstAu->vData.end(), u.p, u.p + u.n);
    pstAu->bIdr = pstAu->bIdr || type_of(u) == kIdr;
}

bool read_all(const char* pcPath, std::vector<uint8_t>* pv)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pF(fopen(pcPath, "rb"), fclose);
    if (!pF) {
        return false;
    }
    uint8_t auc[65536];
    size_t n;
    while ((n = fread(auc, 1, sizeof(auc), pF.get())) > 0) {
        pv->insert(pv->end(), auc, auc + n);
    }
    // fread() returns 0 both at the end and on an error; only ferror() tells them apart. errno is
    // set because the caller builds its message from it.
    if (ferror(pF.get())) {
        errno = EIO;
        return false;
    }
    return true;
}

H264File* refuse(const char* pcPath, const std::string& sWhy, std::string* psErr)
{
    *psErr = std::string("TQ7_H264_FILE ") + pcPath + ": " + sWhy;
    // Set last, as building the text could change it. The null result lets callers refuse in one
    // return statement.
    errno = EINVAL;
    return nullptr;
}

}  // namespace

H264File* h264_file_open(const char* pcPath, int iWidth, int iHeight, std::string* psErr)
{
    std::vector<uint8_t> vFile;
    if (!read_all(pcPath, &vFile)) {
        // Saved at once, since the string work below may overwrite errno before the caller sees
        // it.
        const int iErr = errno;
        *psErr = std::string("TQ7_H264_FILE ") + pcPath + ": " + strerror(iErr);
        errno = iErr;
        return nullptr;
    }
    auto p = std::make_unique<H264File>();
    std::vector<Nal> vPending;  // units of the access unit being gathered
    bool bSlice = false;
    std::vector<uint8_t> vSps, vPps;
    // Closes the access unit being gathered: an empty string means success, other text is the
    // reason for refusal. Nothing pending is no error, so a delimiter at the very start of the
    // file passes. Numbers in the messages count from 1.
    auto flush = [&]() -> std::string {
        if (vPending.empty()) {
            return "";
        }
        if (!bSlice) {
            return "access unit " + std::to_string(p->vAu.size() + 1) + " holds no slice";
        }
        if (vPending.size() > static_cast<size_t>(kMaxNal)) {
            return "access unit " + std::to_string(p->vAu.size() + 1) + " has " + std::to_string(vPending.size()) +
                   " NAL units, at most " + std::to_string(kMaxNal) + " can be described";
        }
        H264Au& stAu = p->vAu.emplace_back();
        for (const Nal& u : vPending) {
            // Copies the bytes, which is why the result can outlive vFile while vPending cannot.
            append_nal(&stAu, u);
        }
        vPending.clear();
        bSlice = false;
        return "";
    };
    for (const Nal& u : split_units(vFile)) {
        const int iType = type_of(u);
        // Parameter sets and SEI belong to the picture after them, so they open a new access unit
        // only once a slice has been gathered. SPS, PPS, IDR, P, P thus gives three: the first
        // with the two sets and the IDR slice, then one for each P slice that starts at macroblock
        // 0.
        const bool bNew = iType == kAud || (bSlice && (iType == kSps || iType == kPps || iType == kSei ||
                                                       (is_slice(iType) && starts_picture(u))));
        if (bNew) {
            if (const std::string sWhy = flush(); !sWhy.empty()) {
                return refuse(pcPath, sWhy, psErr);
            }
        }
        // The delimiter has done its work as a boundary and is left out of the output, like in the
        // encoder's own stream.
        if (iType == kAud) {
            continue;
        }
        if (iType == kSps) {
            int iW = 0, iH = 0;
            // Every SPS is checked, not just the first, so a change of size in mid-stream refuses
            // the file too.
            if (!sps_size(u, &iW, &iH)) {
                return refuse(pcPath, "SPS cannot be read", psErr);
            }
            if (iW != iWidth || iH != iHeight) {
                return refuse(pcPath, "picture " + std::to_string(iW) + "x" + std::to_string(iH) + " in its SPS, the encoder is " +
                                          std::to_string(iWidth) + "x" + std::to_string(iHeight),
                              psErr);
            }
            // The header is made from the first SPS and the first PPS; later ones stay in their
            // access units only.
            if (vSps.empty()) {
                vSps.assign(u.p, u.p + u.n);
            }
        } else if (iType == kPps && vPps.empty()) {
            vPps.assign(u.p, u.p + u.n);
        }
        bSlice = bSlice || is_slice(iType);
        vPending.push_back(u);
    }
    // No unit follows the last picture to close it, so that happens here.
    if (const std::string sWhy = flush(); !sWhy.empty()) {
        return refuse(pcPath, sWhy, psErr);
    }
    // h264_file_next() divides by the number of access units and relies on this check.
    if (p->vAu.empty()) {
        return refuse(pcPath, "no access unit", psErr);
    }
    if (vSps.empty() || vPps.empty()) {
        return refuse(pcPath, "no SPS/PPS", psErr);
    }
    for (const auto* pv : {&vSps, &vPps}) {
        static const uint8_t kStart[4] = {0, 0, 0, 1};
        p->vHeader.insert(p->vHeader.end(), kStart, kStart + 4);
        p->vHeader.insert(p->vHeader.end(), pv->begin(), pv->end());
    }
    // Until here the unique_ptr frees the object on each early return; now the caller owns it and
    // gives it back through h264_file_close().
    return p.release();
}

void h264_file_close(H264File* p)
{
    delete p;
}

void h264_file_header(const H264File* p, std::vector<uint8_t>* pvOut)
{
    *pvOut = p->vHeader;
}

size_t h264_file_count(const H264File* p)
{
    return p->vAu.size();
}

const H264Au& h264_file_next(H264File* p)
{
    const H264Au& stAu = p->vAu[p->ulNext];
    // With three access units the order is 0, 1, 2, 0. The reference stays valid until the source
    // is closed, as the vector no longer changes after opening.
    p->ulNext = (p->ulNext + 1) % p->vAu.size();
    return stAu;
}

}  // namespace tq7
