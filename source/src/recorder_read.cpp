// The readers of the recorder's files, for the recording player (see recorder.h). Every length
// and count read from a file is checked against the caller's buffer before it is used.
#include <cstring>
#include <string>

#include "jt_common_param.h"
#include "recorder.h"

namespace {

constexpr int kConfBuckets = 30;

// Little-endian on any host: the bytes 78 56 34 12 give 0x12345678. Each byte is widened to
// unsigned before its shift, as a plain int could overflow into its sign bit at 24.
uint32_t get32(const uint8_t *puc)
{
    return static_cast<uint32_t>(puc[0]) | static_cast<uint32_t>(puc[1]) << 8 | static_cast<uint32_t>(puc[2]) << 16 |
           static_cast<uint32_t>(puc[3]) << 24;
}

uint64_t get64(const uint8_t *puc)
{
    return get32(puc) | static_cast<uint64_t>(get32(puc + 4)) << 32;
}

// Owns the hash table while iReadRecordInfo runs, so each return after its construction destroys
// the table. A copy would destroy the same table twice, hence the deleted operations.
class Conf {
public:
    explicit Conf(conf_hash_tbl *p) : m_p(p) {}
    ~Conf() { jt_vCommonDestroyHash(m_p); }
    Conf(const Conf &) = delete;
    Conf &operator=(const Conf &) = delete;
    const char *str(const char *pcKey) const { return jt_pcCommonFindHashStr(pcKey, m_p); }
    // A number from 0 to iMax; false when missing, negative, above iMax or not a number.
    bool number(const char *pcKey, int iMax, int *piOut) const
    {
        int i = 0;
        // Any result but 1 from the strict lookup counts as a failure, and *piOut then keeps its
        // old value.
        if (jt_iCommonFindHashIntStrict(pcKey, m_p, &i) != 1 || i < 0 || i > iMax) {
            return false;
        }
        *piOut = i;
        return true;
    }
    bool ok() const { return m_p != nullptr; }

private:
    conf_hash_tbl *m_p;
};

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// An optional hexadecimal configuration: true with the bytes (none when absent).
bool config(const Conf &c, const char *pcKey, uint8_t *puc, int *piLen)
{
    *piLen = 0;
    const char *pc = c.str(pcKey);
    if (pc == nullptr) {
        return true;
    }
    const size_t ul = strlen(pc);
    // Two digits make one byte, so the text must have an even length of at most twice the buffer:
    // "0A1f" has 4 digits and gives the 2 bytes 0A and 1F. A bad digit further on leaves *piLen at
    // 0, even if bytes before it were already stored.
    if (ul % 2 != 0 || ul > 2 * RECORD_CONFIG_MAX) {
        return false;
    }
    for (size_t i = 0; i < ul; i += 2) {
        const int iHi = hex_digit(pc[i]), iLo = hex_digit(pc[i + 1]);
        if (iHi < 0 || iLo < 0) {
            return false;
        }
        puc[i / 2] = static_cast<uint8_t>(iHi << 4 | iLo);
    }
    *piLen = static_cast<int>(ul / 2);
    return true;
}

// An optional file name of fewer than 256 characters.
bool file_name(const Conf &c, const char *pcKey, char *pcOut)
{
    const char *pc = c.str(pcKey);
    if (pc == nullptr) {
        return true;
    }
    // A length equal to the limit is refused too, because strcpy adds a terminator; pcOut must
    // hold RECORD_PATH_MAX characters.
    if (strlen(pc) >= RECORD_PATH_MAX) {
        return false;
    }
    strcpy(pcOut, pc);
    return true;
}

bool int16_number(const Conf &c, const char *pcKey, int16_t *ps)
{
    int i = 0;
    // The bound makes the narrowing cast exact: 32767 passes, 32768 is refused.
    if (!c.number(pcKey, INT16_MAX, &i)) {
        return false;
    }
    *ps = static_cast<int16_t>(i);
    return true;
}

// No codec, or NONE, is a success that leaves the video fields alone, so a recording without video
// is valid. Once a codec is named, the clock rate, width and height must be present, while the
// configuration and the file name may be missing.
bool read_video(const Conf &c, RecordInfo *pst)
{
    const char *pc = c.str("VIDEO_CODEC");
    if (pc == nullptr || strcmp(pc, "NONE") == 0) {
        return true;
    }
    if (strcmp(pc, "H264") == 0) {
        pst->iVideoKind = RECORD_KIND_H264;
    } else if (strcmp(pc, "JPEG") == 0) {
        pst->iVideoKind = RECORD_KIND_JPEG;
    } else {
        return false;
    }
    // Sides as in an SDP: width x height x 4 bytes of picture stay within an int.
    return c.number("VIDEO_TS_HZ", INT32_MAX, &pst->iVideoHz) &&
           c.number("VIDEO_WIDTH", RECORD_SIZE_MAX, &pst->iVideoWidth) &&
           c.number("VIDEO_HEIGHT", RECORD_SIZE_MAX, &pst->iVideoHeight) &&
           config(c, "VIDEO_CONFIG", pst->aucVideoConfig, &pst->iVideoConfigLen) &&
           file_name(c, "VIDEO_REC_FILE", pst->caFile[RECORD_VIDEO]);
}

bool read_audio(const Conf &c, RecordInfo *pst)
{
    static const char *const kNames[] = {"ULAW", "ALAW", "G726-16", "G726-24", "G726-32", "G726-40", "AMR", "AAC"};
    const char *pc = c.str("AUDIO_CODEC");
    if (pc == nullptr || strcmp(pc, "NONE") == 0) {
        return true;
    }
    // The position in kNames is added to RECORD_KIND_ULAW, so the kinds must be numbered in this
    // order without gaps: G726-32 at index 4 gives RECORD_KIND_ULAW + 4. An unknown name leaves
    // the kind at 0, which the test below refuses.
    for (int i = 0; i < 8; ++i) {
        if (strcmp(pc, kNames[i]) == 0) {
            pst->iAudioKind = RECORD_KIND_ULAW + i;
        }
    }
    return pst->iAudioKind != 0 && c.number("AUDIO_TS_HZ", INT32_MAX, &pst->iAudioHz) &&
           c.number("AUDIO_CH", INT32_MAX, &pst->iAudioCh) &&
           config(c, "AUDIO_CONFIG", pst->aucAudioConfig, &pst->iAudioConfigLen) &&
           file_name(c, "AUDIO_REC_FILE", pst->caFile[RECORD_AUDIO]);
}

// FD and TA: the codec name and the file.
bool read_meta(const Conf &c, const char *pcKey, const char *pcName, int iKind, int *piKind, const char *pcFileKey,
               char *pcFile)
{
    const char *pc = c.str(pcKey);
    if (pc == nullptr || strcmp(pc, "NONE") == 0) {
        return true;
    }
    if (strcmp(pc, pcName) != 0) {
        return false;
    }
    *piKind = iKind;
    return file_name(c, pcFileKey, pcFile);
}

bool read_od(const Conf &c, RecordInfo *pst)
{
    const char *pc = c.str("OD_CODEC");
    if (pc == nullptr || strcmp(pc, "NONE") == 0) {
        return true;
    }
    if (strcmp(pc, "OD") != 0) {
        return false;
    }
    pst->iOdKind = RECORD_KIND_OD;
    // Once OD is named, all six numbers are required; zero passes, a negative one does not.
    return int16_number(c, "RAW_WIDTH", &pst->sOdRawWidth) && int16_number(c, "RAW_HEIGHT", &pst->sOdRawHeight) &&
           int16_number(c, "CROP_LEFT", &pst->sOdCropLeft) && int16_number(c, "CROP_TOP", &pst->sOdCropTop) &&
           int16_number(c, "CROP_WIDTH", &pst->sOdCropWidth) && int16_number(c, "CROP_HEIGHT", &pst->sOdCropHeight) &&
           file_name(c, "OD_REC_FILE", pst->caFile[RECORD_OD]);
}

// Reads exactly ul bytes: true, or false on a short read.
bool read_all(FILE *pf, void *pv, size_t ul)
{
    return ul == 0 || fread(pv, 1, ul, pf) == ul;
}

}   // namespace

// The two names are joined as they are, so pcDir must end with its separator: "rec/" and "a.conf"
// give "rec/a.conf". *pstOut is reset before the table is checked, so nothing from an earlier call
// survives. The first reader that fails ends the chain with -1, and the fields filled before it
// stay.
int iReadRecordInfo(const char *pcDir, const char *pcName, RecordInfo *pstOut)
{
    if (pcDir == nullptr || pcName == nullptr || pstOut == nullptr ||
        strlen(pcDir) + strlen(pcName) >= RECORD_PATH_MAX) {
        return -1;
    }
    const std::string strPath = std::string(pcDir) + pcName;
    const Conf c(jt_pvCommonCreateHash(strPath.c_str(), kConfBuckets));
    *pstOut = RecordInfo{};
    if (!c.ok()) {
        return -1;
    }
    const bool bOk = read_video(c, pstOut) && read_audio(c, pstOut) &&
                     read_meta(c, "FD_CODEC", "FD", RECORD_KIND_FD, &pstOut->iFdKind, "FD_REC_FILE",
                               pstOut->caFile[RECORD_FD]) &&
                     read_od(c, pstOut) &&
                     read_meta(c, "TA_CODEC", "TA", RECORD_KIND_TA, &pstOut->iTaKind, "TA_REC_FILE",
                               pstOut->caFile[RECORD_TA]);
    return bOk ? 0 : -1;
}

// pst is overwritten without being closed, so it must not hold open files on entry. A file that
// cannot be opened gives -1 and a short header -3; in both cases whatever did open stays in pst
// for iCloseRecordFiles.
int iOpenRecordStream(const char *pcDir, const char *pcName, RecordStream *pst)
{
    if (pcDir == nullptr || pcName == nullptr || pst == nullptr) {
        return -1;
    }
    *pst = stRecordStreamEmpty();
    const size_t ulDir = strlen(pcDir), ulName = strlen(pcName);
    // The 4 is the length of ".dat" or ".idx": with a limit of 256, 251 characters pass and 252 do
    // not. The second test keeps room for the terminator in caPathBase.
    if (ulDir + ulName + 4 >= RECORD_PATH_MAX || ulDir + ulName >= sizeof(pst->caPathBase)) {
        return -1;
    }
    memcpy(pst->caPathBase, pcDir, ulDir);
    memcpy(pst->caPathBase + ulDir, pcName, ulName + 1);
    const std::string strBase(pst->caPathBase);
    pst->pfDat = fopen((strBase + ".dat").c_str(), "rb");
    pst->pfIdx = fopen((strBase + ".idx").c_str(), "rb");
    pst->iOpenings++;
    if (pst->pfDat == nullptr || pst->pfIdx == nullptr) {
        return -1;
    }
    uint8_t auc[sizeof(RecordIdxHeader)];
    if (!read_all(pst->pfIdx, auc, sizeof(auc))) {
        return -3;
    }
    pst->stHeader = RecordIdxHeader{get32(auc),      get32(auc + 4),  get32(auc + 8), get32(auc + 12),
                                    get32(auc + 16), get32(auc + 20), get64(auc + 24)};
    return 0;
}

// Returns the frame length, where 0 is a valid empty frame, or -1. *piExtra is the room in
// pucExtra on entry; on return it is the number of bytes stored, 0 when the entry has none, or -1
// when they were skipped. A failed read sets ulFlag, since the two files may no longer stand at
// matching places.
int iReadRecordFrame(RecordStream *pst, uint8_t *pucBuf, int iCapacity, uint32_t *pulSec, uint32_t *pulUsec,
                     uint32_t *pulRtpTs, uint8_t *pucExtra, int *piExtra)
{
    if (pst == nullptr || pst->ulFlag != 0 || pst->pfIdx == nullptr || pst->pfDat == nullptr || pucBuf == nullptr ||
        iCapacity < 0) {
        return -1;
    }
    uint8_t auc[sizeof(RecordIdxEntry)];
    if (!read_all(pst->pfIdx, auc, sizeof(auc))) {
        pst->ulFlag = 1;
        return -1;
    }
    const int64_t llLength = static_cast<int64_t>(get64(auc + 8));
    // The upper 16 bits are the extra length: 0x00140001 gives 20 bytes.
    const uint32_t ulExtra = get32(auc + 28) >> 16;
    if (ulExtra != 0) {
        if (pucExtra != nullptr && piExtra != nullptr && *piExtra >= static_cast<int>(ulExtra)) {
            if (!read_all(pst->pfIdx, pucExtra, ulExtra)) {
                pst->ulFlag = 1;
                return -1;
            }
            *piExtra = static_cast<int>(ulExtra);
        } else {
            // The extra bytes lie between this entry and the next, so they must be read past even
            // when they are not wanted: 600 bytes go in steps of 256, 256 and 88.
            uint8_t aucSkip[256];
            for (uint32_t ulLeft = ulExtra; ulLeft > 0;) {
                const uint32_t ul = ulLeft < sizeof(aucSkip) ? ulLeft : sizeof(aucSkip);
                if (!read_all(pst->pfIdx, aucSkip, ul)) {
                    pst->ulFlag = 1;
                    return -1;
                }
                ulLeft -= ul;
            }
            if (piExtra != nullptr) {
                *piExtra = -1;
            }
        }
    } else if (piExtra != nullptr) {
        *piExtra = 0;
    }
    // The whole 64-bit length must fit the buffer: its low half alone could pass for a small one.
    if (llLength < 0 || llLength > iCapacity || !read_all(pst->pfDat, pucBuf, static_cast<size_t>(llLength))) {
        pst->ulFlag = 1;
        return -1;
    }
    // The times are handed out only after the frame was read, so a failed call leaves the caller's
    // times untouched.
    if (pulSec != nullptr) {
        *pulSec = get32(auc + 16);
    }
    if (pulUsec != nullptr) {
        *pulUsec = get32(auc + 20);
    }
    if (pulRtpTs != nullptr) {
        *pulRtpTs = get32(auc + 24);
    }
    return static_cast<int>(llLength);
}

// Also serves a stream that iOpenRecordStream opened only in part, as each file is tested by
// itself. The reset drops the closed pointers.
int iCloseRecordFiles(RecordStream *pst)
{
    if (pst == nullptr) {
        return 0;
    }
    if (pst->pfDat != nullptr) {
        fclose(pst->pfDat);
    }
    if (pst->pfIdx != nullptr) {
        fclose(pst->pfIdx);
    }
    *pst = stRecordStreamEmpty();
    return 0;
}
