// maskconv - converts object-detection masks between the editable OD mask text and the
// binary "VMSK" analytics data file (128-byte data-file header + 276-byte mask) that the OD
// detector loads. Usage: maskconv txt2msk|msk2txt <input> <output>. Exit 0 on success,
// 255 on failure (a wrong command line included); every input is read and checked before the
// output is replaced.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "atomic_file.h"
#include "jt_vuza.h"
#include "od_mask_text.h"
#include "tq7_param.h"

namespace {

constexpr char kFourCC[] = "VMSK";
constexpr uint32_t kMaskDataAddress = 0x60015000;
constexpr char kMaskInfo[] = "mask data for VUZA-OD";

int error(const char *pcFmt, const char *pcArg)
{
    std::printf(pcFmt, pcArg);
    std::fflush(stdout);
    return -1;
}

// Names without a directory part are read from (or written to) the current directory, not
// from the codec directory that the parameter library would otherwise put in front.
std::string local_name(const char *pcName)
{
    if (std::strncmp(pcName, "/", 1) == 0 || std::strncmp(pcName, "./", 2) == 0 || std::strncmp(pcName, "../", 3) == 0) {
        return pcName;
    }
    return std::string("./") + pcName;
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint32_t get_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void local_time_text(char *pcOut, size_t ulSize)
{
    const time_t now = time(nullptr);
    struct tm stTm {};
    localtime_r(&now, &stTm);
    std::memset(pcOut, 0, ulSize);
    strftime(pcOut, ulSize, "%Y/%m/%d %H:%M", &stTm);
}

// The mask in its little-endian file layout (276 bytes).
std::string mask_bytes(const TQ7_VAL_OD_CTRL_MASK &stMask)
{
    uint8_t aucOut[sizeof(TQ7_VAL_OD_CTRL_MASK)] = {};
    put_le32(aucOut, stMask.ulMaskAreaNum);
    for (unsigned i = 0; i < TQ7_VAL_OD_MASK_AREA_MAX; ++i) {
        uint8_t *pArea = aucOut + 4 + sizeof(TQ7_VAL_OD_CTRL_MASK_AREA) * i;
        put_le32(pArea, stMask.astMaskArea[i].ulMaskNodeNum);
        for (unsigned n = 0; n < TQ7_VAL_OD_MASK_NODE_MAX; ++n) {
            put_le32(pArea + 4 + 8 * n, static_cast<uint32_t>(stMask.astMaskArea[i].astMaskNode[n].lX));
            put_le32(pArea + 8 + 8 * n, static_cast<uint32_t>(stMask.astMaskArea[i].astMaskNode[n].lY));
        }
    }
    return std::string(reinterpret_cast<const char *>(aucOut), sizeof(aucOut));
}

TQ7_VAL_OD_CTRL_MASK mask_from_bytes(const uint8_t *pucIn)
{
    TQ7_VAL_OD_CTRL_MASK stMask {};
    stMask.ulMaskAreaNum = get_le32(pucIn);
    for (unsigned i = 0; i < TQ7_VAL_OD_MASK_AREA_MAX; ++i) {
        const uint8_t *pArea = pucIn + 4 + sizeof(TQ7_VAL_OD_CTRL_MASK_AREA) * i;
        stMask.astMaskArea[i].ulMaskNodeNum = get_le32(pArea);
        for (unsigned n = 0; n < TQ7_VAL_OD_MASK_NODE_MAX; ++n) {
            stMask.astMaskArea[i].astMaskNode[n].lX = static_cast<int32_t>(get_le32(pArea + 4 + 8 * n));
            stMask.astMaskArea[i].astMaskNode[n].lY = static_cast<int32_t>(get_le32(pArea + 8 + 8 * n));
        }
    }
    return stMask;
}

std::string header_bytes()
{
    uint8_t aucHdr[JT_VUZA_DAT_HEADER_SIZE] = {};
    std::memcpy(aucHdr + offsetof(SvanaDataFileHeader, aucFourCC), kFourCC, 4);
    // Date and version each take their own clock reading, as the camera's other writers do.
    local_time_text(reinterpret_cast<char *>(aucHdr + offsetof(SvanaDataFileHeader, acDate)), 32);
    local_time_text(reinterpret_cast<char *>(aucHdr + offsetof(SvanaDataFileHeader, acVersion)), 32);
    put_le32(aucHdr + offsetof(SvanaDataFileHeader, ulDataAddress), kMaskDataAddress);
    put_le32(aucHdr + offsetof(SvanaDataFileHeader, ulDataSize), sizeof(TQ7_VAL_OD_CTRL_MASK));
    std::memcpy(aucHdr + offsetof(SvanaDataFileHeader, acInfo), kMaskInfo, sizeof(kMaskInfo) - 1);
    return std::string(reinterpret_cast<const char *>(aucHdr), sizeof(aucHdr));
}

int txt2msk(const char *pcIn, const char *pcOut)
{
    TQ7_VAL_OD_CTRL_MASK stMask {};
    if (jt_para_read_od_mask_text(&stMask, local_name(pcIn).c_str()) != 0) {
        return error("[ERROR:] failed to read file %s\n", pcIn);
    }
    switch (maskconv::replace_file(pcOut, header_bytes() + mask_bytes(stMask))) {
    case maskconv::WriteResult::kOk:
        return 0;
    case maskconv::WriteResult::kOpenFailed:
        return error("[ERROR:] failed to open file %s\n", pcOut);
    case maskconv::WriteResult::kWriteFailed:
        break;
    }
    return error("[ERROR:] failed to write file %s\n", pcOut);
}

bool mask_in_range(const TQ7_VAL_OD_CTRL_MASK &stMask)
{
    if (stMask.ulMaskAreaNum > TQ7_VAL_OD_MASK_AREA_MAX) {
        return false;
    }
    for (uint32_t i = 0; i < stMask.ulMaskAreaNum; ++i) {
        if (stMask.astMaskArea[i].ulMaskNodeNum > TQ7_VAL_OD_MASK_NODE_MAX) {
            return false;
        }
    }
    return true;
}

int msk2txt(const char *pcIn, const char *pcOut)
{
    FILE *fp = std::fopen(pcIn, "rb");
    if (fp == nullptr) {
        return error("[ERROR:] failed to open file %s\n", pcIn);
    }
    uint8_t aucHdr[JT_VUZA_DAT_HEADER_SIZE];
    uint8_t aucMask[sizeof(TQ7_VAL_OD_CTRL_MASK)];
    const size_t ulHdr = std::fread(aucHdr, 1, sizeof(aucHdr), fp);
    const bool bFourCC = ulHdr == sizeof(aucHdr) && std::memcmp(aucHdr, kFourCC, 4) == 0;
    const size_t ulMask = bFourCC ? std::fread(aucMask, 1, sizeof(aucMask), fp) : 0;
    std::fclose(fp);
    if (ulHdr != sizeof(aucHdr)) {
        return error("[ERROR:] failed to read file %s\n", pcIn);
    }
    if (!bFourCC) {
        return error("[ERROR:] file not start as %s\n", kFourCC);
    }
    if (ulMask != sizeof(aucMask)) {
        return error("[ERROR:] failed to read file %s\n", pcIn);
    }
    const TQ7_VAL_OD_CTRL_MASK stMask = mask_from_bytes(aucMask);
    // Counts beyond the record would make the text list points that are not in the file.
    if (!mask_in_range(stMask)) {
        return error("[ERROR:] failed to read file %s\n", pcIn);
    }
    if (jt_para_write_od_mask_text(&stMask, local_name(pcOut).c_str()) != 0) {
        return error("[ERROR:] failed to write file %s\n", pcOut);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const bool bTxt2Msk = argc == 4 && std::strcmp(argv[1], "txt2msk") == 0;
    const bool bMsk2Txt = argc == 4 && std::strcmp(argv[1], "msk2txt") == 0;
    if (!bTxt2Msk && !bMsk2Txt) {
        // A misused command converted nothing: a script that runs it must see the failure.
        std::printf("usage : %s 'txt2msk'/'msk2txt' <inputfile> <outputfile)>\n", argc > 0 ? argv[0] : "maskconv");
        return 255;
    }
    const int iRet = bTxt2Msk ? txt2msk(argv[2], argv[3]) : msk2txt(argv[2], argv[3]);
    return iRet == 0 ? 0 : 255;
}
