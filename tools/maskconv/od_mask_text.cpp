// od_mask_text.cpp - see od_mask_text.h.
#include "od_mask_text.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "atomic_file.h"
#include "tq7_param.h"

namespace {

// One signed decimal number as %ld reads it (leading blanks, optional sign, digits), kept
// only when it fits a TQ7_VAL_OD_POINT coordinate: a wider value would be cut silently.
enum class Coord { kOk, kNone, kRange };

Coord parse_coord(const char *&p, int32_t &iOut)
{
    const char *q = p;
    while (std::isspace(static_cast<unsigned char>(*q))) {
        ++q;
    }
    const char *digits = (*q == '+' || *q == '-') ? q + 1 : q;
    if (!std::isdigit(static_cast<unsigned char>(*digits))) {
        return Coord::kNone;
    }
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(q, &end, 10);
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
        return Coord::kRange;
    }
    iOut = static_cast<int32_t>(v);
    p = end;
    return Coord::kOk;
}

// Reads up to 8 "<x,y>" pairs into the area's points in order, like a scanf of eight
// "<%ld,%ld>" groups: stops at the first text that does not match. Returns the count of
// numbers converted, or -1 when a number does not fit in 32 bits.
int parse_pairs(const char *pcText, TQ7_VAL_OD_CTRL_MASK_AREA &stArea)
{
    int iConverted = 0;
    const char *p = pcText;
    for (unsigned i = 0; i < TQ7_VAL_OD_MASK_NODE_MAX; ++i) {
        if (*p != '<') {
            break;
        }
        ++p;
        int32_t x = 0;
        if (const Coord c = parse_coord(p, x); c != Coord::kOk) {
            return c == Coord::kRange ? -1 : iConverted;
        }
        stArea.astMaskNode[i].lX = x;
        ++iConverted;
        if (*p != ',') {
            break;
        }
        ++p;
        int32_t y = 0;
        if (const Coord c = parse_coord(p, y); c != Coord::kOk) {
            return c == Coord::kRange ? -1 : iConverted;
        }
        stArea.astMaskNode[i].lY = y;
        ++iConverted;
        if (*p != '>') {
            break;
        }
        ++p;
    }
    return iConverted;
}

int fail_key(const char *pcName, const std::string &sKey)
{
    std::printf("ERR:#%s %s\n", pcName, sKey.c_str());
    std::fflush(stdout);
    return -1;
}

}  // namespace

extern "C" int jt_para_read_od_mask_text(TQ7_VAL_OD_CTRL_MASK *pstMask, const char *pcName)
{
    if (pstMask == nullptr || pcName == nullptr) {
        return -1;
    }
    uint32_t ulAreas = 0;
    if (jt_para_read_ulong(&ulAreas, "maskAreaNum", pcName) != 1 || ulAreas > TQ7_VAL_OD_MASK_AREA_MAX) {
        return fail_key(pcName, "maskAreaNum");
    }
    pstMask->ulMaskAreaNum = ulAreas;
    for (uint32_t i = 0; i < ulAreas; ++i) {
        TQ7_VAL_OD_CTRL_MASK_AREA &stArea = pstMask->astMaskArea[i];
        const std::string sNodeKey = "maskNodeNum" + std::to_string(i);
        uint32_t ulNodes = 0;
        if (jt_para_read_ulong(&ulNodes, sNodeKey.c_str(), pcName) != 1 || ulNodes > TQ7_VAL_OD_MASK_NODE_MAX) {
            return fail_key(pcName, sNodeKey);
        }
        stArea.ulMaskNodeNum = ulNodes;
        const std::string sAreaKey = "area" + std::to_string(i);
        char acValue[JT_PARA_VALUE_MAX] = {};
        const int iRead = jt_para_read_char_ascii(acValue, sAreaKey.c_str(), pcName);
        // An area without nodes is written with an empty quoted value, which the parameter
        // reader reports as an invalid (empty) value; it reads back as no pairs.
        const bool bEmptyOk = iRead == -1 && ulNodes == 0;
        if (iRead != 1 && !bEmptyOk) {
            return fail_key(pcName, sAreaKey);
        }
        const int iConverted = bEmptyOk ? 0 : parse_pairs(acValue, stArea);
        if (iConverted != static_cast<int>(2 * ulNodes)) {
            return fail_key(pcName, sAreaKey);
        }
    }
    return 0;
}

extern "C" int jt_para_write_od_mask_text(const TQ7_VAL_OD_CTRL_MASK *pstMask, const char *pcName)
{
    if (pstMask == nullptr || pcName == nullptr || pstMask->ulMaskAreaNum > TQ7_VAL_OD_MASK_AREA_MAX) {
        return -1;
    }
    std::string sText = "maskAreaNum=" + std::to_string(pstMask->ulMaskAreaNum) + "\n";
    for (uint32_t i = 0; i < pstMask->ulMaskAreaNum; ++i) {
        const TQ7_VAL_OD_CTRL_MASK_AREA &stArea = pstMask->astMaskArea[i];
        if (stArea.ulMaskNodeNum > TQ7_VAL_OD_MASK_NODE_MAX) {
            return -1;
        }
        sText += "maskNodeNum" + std::to_string(i) + "=" + std::to_string(stArea.ulMaskNodeNum) + "\n";
        sText += "area" + std::to_string(i) + "=\"";
        for (uint32_t n = 0; n < stArea.ulMaskNodeNum; ++n) {
            sText += "<" + std::to_string(stArea.astMaskNode[n].lX) + "," + std::to_string(stArea.astMaskNode[n].lY) + ">";
        }
        sText += "\"\n";
    }
    char acPath[JT_PARA_PATH_MAX];
    const char *pcMsg = nullptr;
    if (jt_para_get_path(pcName, acPath, JT_PARA_CODEC_DIR) != 0) {
        pcMsg = "[ERROR:] failed to open file %s\n";
    } else {
        switch (maskconv::replace_file(acPath, sText)) {
        case maskconv::WriteResult::kOk:
            return 0;
        case maskconv::WriteResult::kOpenFailed:
            pcMsg = "[ERROR:] failed to open file %s\n";
            break;
        case maskconv::WriteResult::kWriteFailed:
            pcMsg = "[ERROR:] failed to write file %s\n";
            break;
        }
    }
    std::printf(pcMsg, pcName);
    std::fflush(stdout);
    return -1;
}
