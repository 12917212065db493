// dn_camcmd.cpp - see dn_camcmd.h.
#include "dn_camcmd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tq7_codec.h"

namespace {

// Messages name the program with an empty text, as the camera's other command tools do.
constexpr char kProg[] = "";
// The byte limit is reached before this count: 21 commands of 6 bytes use 126 bytes, and add_cmd
// refuses the 22nd.
constexpr unsigned kCmdMax = 64;
constexpr unsigned kBufMax = 128;
constexpr unsigned kCmdLen = 6;

// Command request and reply buffers {command count, bytes used, bytes}.
struct CmdBuf {
    uint32_t ulCount;
    uint32_t ulUsed;
    uint8_t aucBytes[kBufMax];
};

// Request and reply are shared by all calls in this file and nothing here locks them, so only one
// command may run at a time.
CmdBuf g_cmdtoapi;
CmdBuf g_rpyfromapi;
// Keeps the value of the last read that succeeded; a failed read, a write or clear_buffers leaves
// it as it was.
uint8_t guc_Read_value;
bool g_bLibInit = false;
bool g_bDevOpen = false;

void clear_buffers()
{
    std::memset(&g_cmdtoapi, 0, sizeof(g_cmdtoapi));
    std::memset(&g_rpyfromapi, 0, sizeof(g_rpyfromapi));
}

// pcFmt is itself the printf format, so it must hold exactly one %s, which takes kProg.
void out(const char *pcFmt)
{
    std::printf(pcFmt, kProg);
    std::fflush(stdout);
}

bool add_cmd(uint8_t ucOp, uint8_t ucCategory, uint16_t usByte, uint8_t ucValue)
{
    if (g_cmdtoapi.ulCount >= kCmdMax || g_cmdtoapi.ulUsed + kCmdLen >= kBufMax) {
        out("%s: [ERROR] too many commands!\n");
        return false;
    }
    uint8_t *p = g_cmdtoapi.aucBytes + g_cmdtoapi.ulUsed;
    // The length byte counts itself: 6 covers length, operation, category, two bytes of byte
    // number (high first, 0x0123 as 0x01 0x23) and the value.
    p[0] = kCmdLen;
    p[1] = ucOp;
    p[2] = ucCategory;
    p[3] = static_cast<uint8_t>(usByte >> 8);
    p[4] = static_cast<uint8_t>(usByte);
    p[5] = ucValue;
    g_cmdtoapi.ulUsed += kCmdLen;
    ++g_cmdtoapi.ulCount;
    return true;
}

// Packs the request buffer into {N, count, bytes, checksum}, sends it and moves the reply's
// payload into the reply buffer.
bool send_cmds()
{
    TQ7_CL_CAM_CTRL_PKT stReq {};
    TQ7_CL_CAM_CTRL_PKT stRpy {};
    // The 3 extra bytes are N itself, the command count and the checksum. One command gives N = 9:
    // data[0] = 9, data[1] = 1, the command in data[2..7] and the checksum in data[8].
    const uint32_t ulN = g_cmdtoapi.ulUsed + 3;
    stReq.ulLength = ulN;
    stReq.aucData[0] = static_cast<uint8_t>(ulN);
    stReq.aucData[1] = static_cast<uint8_t>(g_cmdtoapi.ulCount);
    std::memcpy(stReq.aucData + 2, g_cmdtoapi.aucBytes, g_cmdtoapi.ulUsed);
    unsigned uSum = 0;
    // Sums the first N - 1 bytes and keeps the low 8 bits. Reading category 30, byte 6 with value
    // 1 gives 9 + 1 + 6 + 30 + 0 + 6 + 1 = 53 plus the operation code.
    for (uint32_t i = 0; i + 1 < ulN; ++i) {
        uSum += stReq.aucData[i];
    }
    stReq.aucData[ulN - 1] = static_cast<uint8_t>(uSum);
    if (tq7_cl_cam_ctrl(&stReq, &stRpy) < 0) {
        out("%s: [ERROR] send\n");
        clear_buffers();
        return false;
    }
    // data[0] counts the payload plus N, count and checksum; anything shorter or longer than
    // the record is no reply.
    const uint32_t ulRpyN = stRpy.aucData[0];
    // Below 3 the unsigned subtraction for ulUsed would wrap. stRpy starts zeroed, so a reply that
    // was never filled in also ends here.
    if (ulRpyN < 3 || ulRpyN > TQ7_CL_CAM_CTRL_DATA_MAX) {
        clear_buffers();
        return false;
    }
    g_rpyfromapi.ulCount = stRpy.aucData[1];
    g_rpyfromapi.ulUsed = ulRpyN - 3;
    std::memcpy(g_rpyfromapi.aucBytes, stRpy.aucData + 2, g_rpyfromapi.ulUsed);
    return true;
}

// One field: a complete C number (base 0) within 0..ulMax.
enum class Field { kOk, kBad, kRange };
// Base 0 makes 30, 0x1E and 036 the same number. ulOut is written only for kOk.
Field parse_field(const std::string &s, unsigned long ulMax, unsigned long &ulOut)
{
    if (s.empty()) {
        return Field::kBad;
    }
    // strtoll sets errno on overflow but never resets it, so an old ERANGE would make a good
    // number look out of range.
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 0);
    if (end == s.c_str() || *end != '\0') {
        return Field::kBad;
    }
    if (errno == ERANGE || v < 0 || static_cast<unsigned long long>(v) > ulMax) {
        return Field::kRange;
    }
    ulOut = static_cast<unsigned long>(v);
    return Field::kOk;
}

// Empty pieces are kept: "30,6;" split at ';' gives "30,6" and "". The caller skips an empty
// command, while an empty field reaches parse_field and is refused.
std::vector<std::string> split(const std::string &s, char c)
{
    std::vector<std::string> v;
    size_t from = 0;
    for (;;) {
        const size_t at = s.find(c, from);
        v.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) {
            return v;
        }
        from = at + 1;
    }
}

// Checks and converts the fields of one command into values[0..3].
bool parse_cmd(int iMode, const std::string &sCmd, unsigned long aulValues[4])
{
    static const struct {
        unsigned long ulMax;
        const char *pcMsg;
    } kFields[4] = {
        {0xFF, "%s: [ERROR] must set category number between 0x00 to 0xff!\n"},
        {0xFFFF, "%s: [ERROR] must set byte number between 0x0000 to 0xffff!\n"},
        {0xFF, "%s: [ERROR] must set bit value between 0x00 to 0xff!\n"},
        {0xFF, "%s: [ERROR] must set data value between 0x00 to 0xff!\n"},
    };
    const std::vector<std::string> vFields = split(sCmd, ',');
    const size_t ulWant = iMode == DN_CAMCMD_READ ? 2 : 4;
    // Fields are checked before their number, so a bad field is reported ahead of a wrong count.
    // Stopping at 4 stays inside kFields and aulValues; a fifth field is caught by the size check
    // below.
    for (size_t i = 0; i < vFields.size() && i < 4; ++i) {
        const Field f = parse_field(vFields[i], kFields[i].ulMax, aulValues[i]);
        if (f == Field::kBad) {
            out("%s: [ERROR] argument error!\n");
            return false;
        }
        if (f == Field::kRange) {
            out(kFields[i].pcMsg);
            return false;
        }
    }
    if (vFields.size() != ulWant) {
        out(iMode == DN_CAMCMD_READ ? "%s: [ERROR] read argument length error!\n" : "%s: [ERROR] write argument length error!\n");
        return false;
    }
    return true;
}

// A write is a read, a merge and a write back, so that bits outside the mask keep their present
// value.
bool run_cmd(int iMode, const unsigned long aulValues[4])
{
    const uint8_t ucCategory = static_cast<uint8_t>(aulValues[0]);
    const uint16_t usByte = static_cast<uint16_t>(aulValues[1]);
    clear_buffers();
    if (!add_cmd(DN_CAMCMD_READ, ucCategory, usByte, 1) || !send_cmds()) {
        return false;
    }
    // The read reply has to be 3, 1, value; the length test comes first so that the value byte is
    // one that was received.
    if (g_rpyfromapi.ulUsed < 3 || g_rpyfromapi.aucBytes[0] != 3 || g_rpyfromapi.aucBytes[1] != 1) {
        return false;
    }
    guc_Read_value = g_rpyfromapi.aucBytes[2];
    if (iMode != DN_CAMCMD_WRITE) {
        return true;
    }
    const uint8_t ucMask = static_cast<uint8_t>(aulValues[2]);
    const uint8_t ucData = static_cast<uint8_t>(aulValues[3]);
    // With mask 0x3C, data 0x0F and a read value of 0xA1, this gives 0x0C | 0x81 = 0x8D.
    const uint8_t ucNew = static_cast<uint8_t>((ucData & ucMask) | (guc_Read_value & ~ucMask));
    // add_cmd appends, so without this the read command would be sent again in front of the write.
    clear_buffers();
    if (!add_cmd(DN_CAMCMD_WRITE, ucCategory, usByte, ucNew) || !send_cmds()) {
        return false;
    }
    return g_rpyfromapi.ulUsed >= 2 && g_rpyfromapi.aucBytes[0] == 2 && g_rpyfromapi.aucBytes[1] == 1;
}

}  // namespace

// Runs the commands in order and stops at the first failure; those before it have already been
// carried out and are not undone. A text with no commands returns 0 and sends nothing.
extern "C" int Tq7_Camset_execute_rw_cmd(int iMode, const char *pcText)
{
    if (pcText == nullptr || (iMode != DN_CAMCMD_READ && iMode != DN_CAMCMD_WRITE)) {
        return -1;
    }
    int iRet = 0;
    for (const std::string &sCmd : split(pcText, ';')) {
        if (sCmd.empty()) {
            continue;
        }
        unsigned long aulValues[4] = {};
        if (!parse_cmd(iMode, sCmd, aulValues) || !run_cmd(iMode, aulValues)) {
            iRet = -1;
            break;
        }
    }
    clear_buffers();
    return iRet;
}

// After a write this still gives the value read just before it, not the one written.
extern "C" uint8_t dn_cam_last_read(void)
{
    return guc_Read_value;
}

extern "C" int cam_get_dn(uint8_t *pucValue)
{
    if (pucValue == nullptr || Tq7_Camset_execute_rw_cmd(DN_CAMCMD_READ, "30,6;") != 0) {
        return -1;
    }
    *pucValue = guc_Read_value;
    return 0;
}

extern "C" int cam_set_dn(uint8_t ucMask, uint8_t ucData)
{
    char acText[32];
    // The longest text, "30,6,255,255;", is 13 characters, so it fits with its terminator.
    std::snprintf(acText, sizeof(acText), "30,6,%d,%d;", ucMask, ucData);
    return Tq7_Camset_execute_rw_cmd(DN_CAMCMD_WRITE, acText);
}

extern "C" int cam_init(void)
{
    int iRet = tq7_cl_library_init();
    if (iRet != 0) {
        std::printf("%s: [ERROR] failed to open camsys! (tq7_cl_library_init) iRet=[%d]\n", kProg, iRet);
        std::fflush(stdout);
        return -1;
    }
    // Each flag is set only once its step has succeeded, so cam_clean undoes just the steps that
    // were reached.
    g_bLibInit = true;
    iRet = tq7_cl_sys_open_device(0);
    if (iRet != 0) {
        std::printf("%s: [ERROR] failed to open camsys! (tq7_cl_sys_open_device) iRet=[%d]\n", kProg, iRet);
        std::fflush(stdout);
        cam_clean();
        return -1;
    }
    g_bDevOpen = true;
    return 0;
}

extern "C" void cam_clean(void)
{
    // The device is closed before the library it was opened through. Each flag is cleared before
    // its call, so a failed close is reported once and a second cam_clean does nothing.
    if (g_bDevOpen) {
        g_bDevOpen = false;
        if (tq7_cl_sys_close_device() != 0) {
            out("%s: [ERROR] failed to close camsys! (tq7_cl_sys_close_device)\n");
        }
    }
    if (g_bLibInit) {
        g_bLibInit = false;
        if (tq7_cl_library_exit() != 0) {
            out("%s: [ERROR] failed to close camsys! (tq7_cl_library_exit)\n");
        }
    }
}
