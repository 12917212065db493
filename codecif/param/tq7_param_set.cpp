// Codec and analytics parameter sets: reads the key "codec" and then the set's keys, in a
// fixed order, into the open block handed to the codec or analytics library; the video
// user-data record; the analytics reader's forwarders.
//
// Called from the RTSP thread of server (encoder and analytics opens) and from client (decoder
// opens), with the file's marker lock held; each set read takes the set lock inside it.
// Stateless apart from libtq7param's settings.
#include "tq7_param_set.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns the text values of a parameter file into the binary block that a codec or analytics
// library is opened with. Constant tables pair a key with a value type and a byte offset. The
// codec word picks a table, read_set walks it from top to bottom, read_key converts one value and
// target_of finds where it goes. Both set readers hold the set lock from before the codec word is
// read until the walk has ended. A read that fails partway leaves the earlier keys in the caller's
// block: nothing is rolled back.
enum class KeyType { U8, U16, U32, I32, Hex64, Zero16 };

// Where a key's value goes: a block offset, or an offset inside an OD sub-record that the
// block's control record points to.
enum class Base { Block, OdDo, OdDoTh, OdSo, OdSoTh };

// The compiler does not check eType against the field at ulOffset. A U32 row on a two-byte field
// would also overwrite the two bytes behind it, so row type and field width must change together.
struct KeyDesc {
    const char *pcKey;       // null for Zero16 (a word the reader clears)
    KeyType eType;
    size_t ulOffset;
    Base eBase;
    bool bHasDefault;
    uint32_t ulDefault;
};

constexpr KeyDesc K(const char *key, KeyType type, size_t off) { return {key, type, off, Base::Block, false, 0}; }
constexpr KeyDesc KD(const char *key, KeyType type, size_t off, uint32_t def) { return {key, type, off, Base::Block, true, def}; }
// Row for a required key whose offset counts from an OD sub-record, so base must name the record
// that offsetof was taken from.
constexpr KeyDesc KS(const char *key, KeyType type, Base base, size_t off) { return {key, type, off, base, false, 0}; }

// Dotted names work too: stChange.ulMinQp gives the distance from the start of the whole record.
// The offset is added to the address of the caller's block, so the record has to begin at the
// block's first byte.
#define H264_OFF(m) offsetof(TQ7_CL_VENC_H264_PARAM, m)
// targetBitrate, frameRate and refreshRate have two rows, so one line in the file fills the open
// value and its stChange counterpart: targetBitrate=800000 lands in both. Without the second row
// the stChange field would keep what the caller had there. No row has a default, so the ROI keys
// must be present even with roiControl=0.
const KeyDesc kH264Keys[] = {
    K("threadNum", KeyType::U32, H264_OFF(ulThreadNum)),
    K("width", KeyType::U16, H264_OFF(usWidth)),
    K("height", KeyType::U16, H264_OFF(usHeight)),
    K("targetBitrate", KeyType::U32, H264_OFF(ulTargetBitrate)),
    K("frameRate", KeyType::U16, H264_OFF(usFrameRate)),
    K("profileAndLevel", KeyType::U16, H264_OFF(usProfileAndLevel)),
    K("refreshRate", KeyType::U16, H264_OFF(usRefreshRate)),
    K("option", KeyType::U16, H264_OFF(usOption)),
    K("bufferFrameNum", KeyType::U32, H264_OFF(ulBufferFrameNum)),
    K("targetBitrate", KeyType::U32, H264_OFF(stChange.ulTargetBitrate)),
    K("frameRate", KeyType::U16, H264_OFF(stChange.usFrameRate)),
    K("refreshRate", KeyType::U16, H264_OFF(stChange.usRefreshRate)),
    K("initialQp", KeyType::U32, H264_OFF(stChange.ulInitialQp)),
    K("minQp", KeyType::U32, H264_OFF(stChange.ulMinQp)),
    K("maxQp", KeyType::U32, H264_OFF(stChange.ulMaxQp)),
    K("intraDeltaQp", KeyType::I32, H264_OFF(stChange.lIntraDeltaQp)),
    K("mbAdjustedQp", KeyType::I32, H264_OFF(stChange.lMbAdjustedQp)),
    K("roiControl", KeyType::U32, H264_OFF(stRoi.ulRoiControl)),
    K("roiX1", KeyType::U16, H264_OFF(stRoi.usRoiX1)),
    K("roiY1", KeyType::U16, H264_OFF(stRoi.usRoiY1)),
    K("roiWidth1", KeyType::U16, H264_OFF(stRoi.usRoiWidth1)),
    K("roiHeight1", KeyType::U16, H264_OFF(stRoi.usRoiHeight1)),
    K("roiDeltaQp1", KeyType::I32, H264_OFF(stRoi.lRoiDeltaQp1)),
    K("roiX2", KeyType::U16, H264_OFF(stRoi.usRoiX2)),
    K("roiY2", KeyType::U16, H264_OFF(stRoi.usRoiY2)),
    K("roiWidth2", KeyType::U16, H264_OFF(stRoi.usRoiWidth2)),
    K("roiHeight2", KeyType::U16, H264_OFF(stRoi.usRoiHeight2)),
    K("roiDeltaQp2", KeyType::I32, H264_OFF(stRoi.lRoiDeltaQp2)),
};

#define JPEG_OFF(m) offsetof(TQ7_CL_VENC_JPEG_PARAM, m)
// Serves both the mjpeg and the xjpeg word. No row has a default, so a file needs its yQTable and
// cQTable lines even with changeQTable=0.
const KeyDesc kJpegKeys[] = {
    K("threadNum", KeyType::U32, JPEG_OFF(ulThreadNum)),
    K("width", KeyType::U16, JPEG_OFF(usWidth)),
    K("height", KeyType::U16, JPEG_OFF(usHeight)),
    K("frameRate", KeyType::U16, JPEG_OFF(usFrameRate)),
    K("option", KeyType::U16, JPEG_OFF(usOption)),
    K("qScale", KeyType::U32, JPEG_OFF(ulQScale)),
    K("trackingRate", KeyType::U32, JPEG_OFF(ulTrackingRate)),
    K("trackingUnderLimit", KeyType::U32, JPEG_OFF(ulTrackingUnderLimit)),
    K("driNum", KeyType::U32, JPEG_OFF(ulDriNum)),
    K("bufferFrameNum", KeyType::U32, JPEG_OFF(ulBufferFrameNum)),
    K("changeQTable", KeyType::U32, JPEG_OFF(stQp.ulChangeQTable)),
    K("changeQScale", KeyType::U32, JPEG_OFF(stQp.ulChangeQScale)),
    K("yQTable", KeyType::Hex64, JPEG_OFF(stQp.aucYQTable)),
    K("cQTable", KeyType::Hex64, JPEG_OFF(stQp.aucCQTable)),
};

#define AACE_OFF(m) offsetof(TQ7_CL_AENC_AAC_PARAM, m)
const KeyDesc kAacEncKeys[] = {
    K("samplingRate", KeyType::U32, AACE_OFF(ulSamplingRate)),
    K("outputChNum", KeyType::U32, AACE_OFF(ulOutputChNum)),
    K("bitrate", KeyType::U16, AACE_OFF(usBitrate)),
    K("outputFormat", KeyType::U16, AACE_OFF(usOutputFormat)),
    K("dcCutFilter", KeyType::U32, AACE_OFF(ulDcCutFilter)),
    K("bufferFrameNum", KeyType::U32, AACE_OFF(ulBufferFrameNum)),
    K("inputChNum", KeyType::U32, AACE_OFF(ulInputChNum)),
    K("tns", KeyType::U32, AACE_OFF(ulTns)),
    K("stereoPreprocessing", KeyType::U32, AACE_OFF(ulStereoPreprocessing)),
    K("bandWidthMode", KeyType::U32, AACE_OFF(ulBandWidthMode)),
};

const KeyDesc kAmrEncKeys[] = {
    K("bitrate", KeyType::U16, offsetof(TQ7_CL_AENC_AMR_PARAM, usBitrate)),
    K("outputFormat", KeyType::U16, offsetof(TQ7_CL_AENC_AMR_PARAM, usOutputFormat)),
    K("dcCutFilter", KeyType::U32, offsetof(TQ7_CL_AENC_AMR_PARAM, ulDcCutFilter)),
    K("comfortNoise", KeyType::U32, offsetof(TQ7_CL_AENC_AMR_PARAM, ulComfortNoise)),
    K("bufferFrameNum", KeyType::U32, offsetof(TQ7_CL_AENC_AMR_PARAM, ulBufferFrameNum)),
};

const KeyDesc kG711EncKeys[] = {
    K("bitType", KeyType::U16, offsetof(TQ7_CL_AENC_G711_PARAM, usBitType)),
    K("outputFormat", KeyType::U16, offsetof(TQ7_CL_AENC_G711_PARAM, usOutputFormat)),
    K("dcCutFilter", KeyType::U32, offsetof(TQ7_CL_AENC_G711_PARAM, ulDcCutFilter)),
    K("bufferFrameNum", KeyType::U32, offsetof(TQ7_CL_AENC_G711_PARAM, ulBufferFrameNum)),
};

const KeyDesc kG726EncKeys[] = {
    K("bitrate", KeyType::U16, offsetof(TQ7_CL_AENC_G726_PARAM, usBitrate)),
    K("outputFormat", KeyType::U16, offsetof(TQ7_CL_AENC_G726_PARAM, usOutputFormat)),
    K("dcCutFilter", KeyType::U32, offsetof(TQ7_CL_AENC_G726_PARAM, ulDcCutFilter)),
    K("bufferFrameNum", KeyType::U32, offsetof(TQ7_CL_AENC_G726_PARAM, ulBufferFrameNum)),
};

#define AACD_OFF(m) offsetof(TQ7_CL_ADEC_AAC_PARAM, m)
const KeyDesc kAacDecKeys[] = {
    K("samplingRate", KeyType::U32, AACD_OFF(ulSamplingRate)),
    K("inputChNum", KeyType::U32, AACD_OFF(ulInputChNum)),
    K("inputFormat", KeyType::U16, AACD_OFF(usInputFormat)),
    K("bufferFrameNum", KeyType::U32, AACD_OFF(ulBufferFrameNum)),
    K("startFrameNum", KeyType::U32, AACD_OFF(ulStartFrameNum)),
    K("howlingSwitch", KeyType::U32, AACD_OFF(ulHowlingSwitch)),
    K("priorityMode", KeyType::U32, AACD_OFF(ulPriorityMode)),
    K("gainLimitSp", KeyType::U16, AACD_OFF(usGainLimitSp)),
    K("thresholdSpToMic", KeyType::U16, AACD_OFF(usThresholdSpToMic)),
    K("thresholdMicToSp", KeyType::U16, AACD_OFF(usThresholdMicToSp)),
    K("thresholdIncline", KeyType::U16, AACD_OFF(usThresholdIncline)),
    K("outputChNum", KeyType::U32, AACD_OFF(ulOutputChNum)),
};

#define SPD_OFF(m) offsetof(TQ7_CL_ADEC_SPEECH_PARAM, m)
// Rows common to the speech decoders, as a macro because an array initialiser cannot take in the
// rows of another array. The offsets hold for TQ7_CL_ADEC_SPEECH_PARAM alone.
#define SPEECH_DEC_TAIL                                                         \
    K("inputFormat", KeyType::U16, SPD_OFF(usInputFormat)),                     \
        K("bufferFrameNum", KeyType::U32, SPD_OFF(ulBufferFrameNum)),           \
        K("startFrameNum", KeyType::U32, SPD_OFF(ulStartFrameNum)),             \
        K("howlingSwitch", KeyType::U32, SPD_OFF(ulHowlingSwitch)),             \
        K("priorityMode", KeyType::U32, SPD_OFF(ulPriorityMode)),               \
        K("gainLimitSp", KeyType::U16, SPD_OFF(usGainLimitSp)),                 \
        K("thresholdSpToMic", KeyType::U16, SPD_OFF(usThresholdSpToMic)),       \
        K("thresholdMicToSp", KeyType::U16, SPD_OFF(usThresholdMicToSp)),       \
        K("thresholdIncline", KeyType::U16, SPD_OFF(usThresholdIncline)),       \
        K("outputChNum", KeyType::U32, SPD_OFF(ulOutputChNum))
const KeyDesc kAmrDecKeys[] = {K("bitrate", KeyType::U16, SPD_OFF(usBitrate)), SPEECH_DEC_TAIL};
// The value of bitType goes to usBitrate, the field that holds the bitrate for AMR and G726
// decoding: bitType=1 is found there as 1.
const KeyDesc kG711DecKeys[] = {K("bitType", KeyType::U16, SPD_OFF(usBitrate)), SPEECH_DEC_TAIL};

#define OD_OFF(m) offsetof(TQ7_VAL_OD_PARAM, m)
const KeyDesc kOdIniKeys[] = {
    K("notifyDetectNum", KeyType::U32, OD_OFF(ulNotifyDetectNum)),
    K("notifyCtrl", KeyType::U32, OD_OFF(ulNotifyCtrl)),
    K("dataMode", KeyType::U16, OD_OFF(usDataMode)),
    K("scalingMode", KeyType::U16, OD_OFF(usScalingMode)),
};
// The first four rows write to the block, the rest through pstDo, pstDoTh, pstSo and pstSoTh,
// which the caller must set before the read. With pstDo null, flags to diffImgNum are already
// stored when doMaxObjNum fails with ret=-1.
const KeyDesc kOdCtrlKeys[] = {
    K("flags", KeyType::U16, OD_OFF(stCtrl.usFlags)),
    K("resolution", KeyType::U8, OD_OFF(stCtrl.ucResolution)),
    K("interval", KeyType::U8, OD_OFF(stCtrl.ucInterval)),
    K("diffImgNum", KeyType::U32, OD_OFF(stCtrl.ulDiffImgNum)),
    KS("doMaxObjNum", KeyType::U32, Base::OdDo, offsetof(TQ7_VAL_OD_CTRL_DO, ulMaxObjNum)),
    KS("doSubTh", KeyType::U32, Base::OdDoTh, offsetof(TQ7_VAL_OD_CTRL_DO_TH, ulSubTh)),
    KS("doMaxSizeX", KeyType::U16, Base::OdDoTh, offsetof(TQ7_VAL_OD_CTRL_DO_TH, usMaxSizeX)),
    KS("doMaxSizeY", KeyType::U16, Base::OdDoTh, offsetof(TQ7_VAL_OD_CTRL_DO_TH, usMaxSizeY)),
    KS("doMinSizeX", KeyType::U16, Base::OdDoTh, offsetof(TQ7_VAL_OD_CTRL_DO_TH, usMinSizeX)),
    KS("doMinSizeY", KeyType::U16, Base::OdDoTh, offsetof(TQ7_VAL_OD_CTRL_DO_TH, usMinSizeY)),
    KS("soMaxObjNum", KeyType::U32, Base::OdSo, offsetof(TQ7_VAL_OD_CTRL_SO, ulMaxObjNum)),
    KS("soThTime", KeyType::U32, Base::OdSoTh, offsetof(TQ7_VAL_OD_CTRL_SO_TH, ulThTime)),
    KS("soMaxSizeX", KeyType::U16, Base::OdSoTh, offsetof(TQ7_VAL_OD_CTRL_SO_TH, usMaxSizeX)),
    KS("soMaxSizeY", KeyType::U16, Base::OdSoTh, offsetof(TQ7_VAL_OD_CTRL_SO_TH, usMaxSizeY)),
    KS("soMinSizeX", KeyType::U16, Base::OdSoTh, offsetof(TQ7_VAL_OD_CTRL_SO_TH, usMinSizeX)),
    KS("soMinSizeY", KeyType::U16, Base::OdSoTh, offsetof(TQ7_VAL_OD_CTRL_SO_TH, usMinSizeY)),
};

#define FD_OFF(m) offsetof(TQ7_VAL_FD_PARAM, m)
const KeyDesc kFdIniKeys[] = {
    K("notifyDetectNum", KeyType::U16, FD_OFF(usNotifyDetectNum)),
    K("notifyCtrl", KeyType::U16, FD_OFF(usNotifyCtrl)),
};
const KeyDesc kFdCtrlKeys[] = {
    K("vFlipOn", KeyType::U8, FD_OFF(stCtrl.ucVFlipOn)),
    K("deadBandOn", KeyType::U8, FD_OFF(stCtrl.ucDeadBandOn)),
    K("almMtd", KeyType::U8, FD_OFF(stCtrl.ucAlmMtd)),
    K("sizeChkMtd", KeyType::U8, FD_OFF(stCtrl.ucSizeChkMtd)),
    K("faceTotal", KeyType::U8, FD_OFF(stCtrl.ucFaceTotal)),
    K("threshRatio", KeyType::U8, FD_OFF(stCtrl.ucThreshRatio)),
    K("angle", KeyType::U8, FD_OFF(stCtrl.ucAngle)),
    K("angleMtd", KeyType::U8, FD_OFF(stCtrl.ucAngleMtd)),
    K("minSize", KeyType::U16, FD_OFF(stCtrl.usMinSize)),
    K("maxSize", KeyType::U16, FD_OFF(stCtrl.usMaxSize)),
};

#define TA_OFF(m) offsetof(TQ7_VAL_TA_PARAM, m)
const KeyDesc kTaIniKeys[] = {
    K("notifyDetectNum", KeyType::U16, TA_OFF(usNotifyDetectNum)),
    K("notifyCtrl", KeyType::U16, TA_OFF(usNotifyCtrl)),
};
// dfAlarmMtd and dfAlarmTime must be in the file; the other keys fall back to the values given
// here, so those two lines after the codec line are enough. The Zero16 row has no key: it clears
// usReserved18 whatever the file says.
const KeyDesc kTaCtrlKeys[] = {
    K("dfAlarmMtd", KeyType::U16, TA_OFF(stCtrl.usDfAlarmMtd)),
    K("dfAlarmTime", KeyType::U16, TA_OFF(stCtrl.usDfAlarmTime)),
    KD("gcRegionSens", KeyType::U8, TA_OFF(stCtrl.ucGcRegionSens), 50),
    KD("gcAreaRate", KeyType::U8, TA_OFF(stCtrl.ucGcAreaRate), 30),
    KD("gcWaitTime", KeyType::U16, TA_OFF(stCtrl.usGcWaitTime), 10),
    KD("gcAlarmShape", KeyType::U16, TA_OFF(stCtrl.usGcAlarmShape), 10),
    {nullptr, KeyType::Zero16, TA_OFF(stCtrl.usReserved18), Base::Block, false, 0},
    KD("dfThresh", KeyType::U16, TA_OFF(stCtrl.usDfThresh), 40),
    KD("dfPixelRate", KeyType::U8, TA_OFF(stCtrl.ucDfPixelRate), 5),
    KD("dfAreaRate", KeyType::U8, TA_OFF(stCtrl.ucDfAreaRate), 50),
    KD("dfRepeatTh", KeyType::U16, TA_OFF(stCtrl.usDfRepeatTh), 5),
    KD("dfAlarmShape", KeyType::U16, TA_OFF(stCtrl.usDfAlarmShape), 100),
};

struct KeySet {
    const char *pcSetName;
    const KeyDesc *pstKeys;
    size_t ulCount;
};
// The count comes from sizeof, so table must be the array itself: a pointer would compile and give
// a wrong count. The four rows of kOdIniKeys give 4.
#define KEYSET(name, table) KeySet{name, table, sizeof(table) / sizeof(table[0])}

// Codec words in the order they are compared; the index is looked up for the set.
struct CodecWord {
    const char *pcWord;
    int iCodec;
    KeySet stSet;
};
// Words are compared whole, so "aac" does not catch "aacd" and the order of the rows does not
// change the result while the words differ. g726d borrows the AMR decoder's keys but keeps its own
// set name for error lines.
const CodecWord kCodecWords[] = {
    {"h264", JT_PARA_CODEC_H264, KEYSET("H264", kH264Keys)},
    {"mjpeg", JT_PARA_CODEC_MJPEG, KEYSET("JPEG", kJpegKeys)},
    {"xjpeg", JT_PARA_CODEC_XJPEG, KEYSET("JPEG", kJpegKeys)},
    {"aac", JT_PARA_CODEC_AAC, KEYSET("AAC-ENC", kAacEncKeys)},
    {"amr", JT_PARA_CODEC_AMR, KEYSET("AMR-ENC", kAmrEncKeys)},
    {"g711", JT_PARA_CODEC_G711, KEYSET("G711-ENC", kG711EncKeys)},
    {"g726", JT_PARA_CODEC_G726, KEYSET("G726-ENC", kG726EncKeys)},
    {"aacd", JT_PARA_CODEC_AACD, KEYSET("AAC-DEC", kAacDecKeys)},
    {"amrd", JT_PARA_CODEC_AMRD, KEYSET("AMR-DEC", kAmrDecKeys)},
    {"g711d", JT_PARA_CODEC_G711D, KEYSET("G711-DEC", kG711DecKeys)},
    {"g726d", JT_PARA_CODEC_G726D, KEYSET("G726-DEC", kAmrDecKeys)},
};

struct VuzaWord {
    const char *pcWord;
    int iCodec;
    KeySet stIni;
    KeySet stCtrl;
};
const VuzaWord kVuzaWords[] = {
    {"od", JT_PARA_CODEC_OD, KEYSET("OD", kOdIniKeys), KEYSET("OD", kOdCtrlKeys)},
    {"fd", JT_PARA_CODEC_FD, KEYSET("FD", kFdIniKeys), KEYSET("FD", kFdCtrlKeys)},
    {"ta", JT_PARA_CODEC_TA, KEYSET("TA", kTaIniKeys), KEYSET("TA", kTaCtrlKeys)},
};

// Where key desc writes in this block; null when the OD sub-record pointer is not set.
uint8_t *target_of(const KeyDesc &desc, void *block)
{
    void *base = block;
    if (desc.eBase != Base::Block) {
        // The cast holds because the rows with a base other than Block are all in the OD control
        // table. Such a row in another codec's table would have that block read as an OD record.
        const TQ7_VAL_OD_CTRL &ctrl = static_cast<TQ7_VAL_OD_PARAM *>(block)->stCtrl;
        switch (desc.eBase) {
        case Base::OdDo: base = ctrl.pstDo; break;
        case Base::OdDoTh: base = ctrl.pstDoTh; break;
        case Base::OdSo: base = ctrl.pstSo; break;
        case Base::OdSoTh: base = ctrl.pstSoTh; break;
        case Base::Block: break;
        }
    }
    // The null test has to come before the offset is added: a null pointer moved on by a field
    // offset would no longer compare as null, and read_key would write through it.
    return base != nullptr ? static_cast<uint8_t *>(base) + desc.ulOffset : nullptr;
}

// Reads one key into its place: 1 stored, 0 absent (no default), -1 invalid.
int read_key(const KeyDesc &desc, void *block, const char *name)
{
    uint8_t *dst = target_of(desc, block);
    if (dst == nullptr)
        return -1;
    int rc = -1;
    switch (desc.eType) {
    case KeyType::U8: {
        uint8_t v = (uint8_t)desc.ulDefault;
        rc = jt_para_read_uchar(&v, desc.pcKey, name);
        // An absent key stores v only if the row has a default: without gcRegionSens, rc is 0 and
        // 50 is stored. A row without one leaves the field as the caller had it.
        if (rc == 1 || (rc == 0 && desc.bHasDefault))
            std::memcpy(dst, &v, sizeof(v));
        break;
    }
    case KeyType::U16: {
        uint16_t v = (uint16_t)desc.ulDefault;
        rc = jt_para_read_ushort(&v, desc.pcKey, name);
        if (rc == 1 || (rc == 0 && desc.bHasDefault))
            std::memcpy(dst, &v, sizeof(v));
        break;
    }
    case KeyType::U32: {
        uint32_t v = desc.ulDefault;
        rc = jt_para_read_ulong(&v, desc.pcKey, name);
        if (rc == 1)
            std::memcpy(dst, &v, sizeof(v));
        break;
    }
    case KeyType::I32: {
        int32_t v = 0;
        rc = jt_para_read_long(&v, desc.pcKey, name);
        if (rc == 1)
            std::memcpy(dst, &v, sizeof(v));
        break;
    }
    case KeyType::Hex64: {
        // 64 is the room offered to the reader, so the target must be an array of at least 64
        // bytes. The bytes go straight into the block, and the length is not looked at afterwards,
        // so a shorter table is not told apart from a full one.
        uint32_t len = 64;
        rc = jt_para_read_char_bin(dst, desc.pcKey, name, &len);
        break;
    }
    // The key is null here and must not reach a reader. Returning 1 directly also keeps read_set
    // from printing it.
    case KeyType::Zero16:
        std::memset(dst, 0, sizeof(uint16_t));
        return 1;
    }
    // A key filled from its default counts as read, so 0 becomes 1: an absent dfThresh stores 40
    // and read_set goes on to the next row.
    if (rc == 0 && desc.bHasDefault)
        return 1;
    return rc;
}

// Reads every key of the set; the first absent or invalid key stops it with its line.
int read_set(const char *prefix, const KeySet &set, void *block, const char *name)
{
    for (size_t i = 0; i < set.ulCount; ++i) {
        const KeyDesc &desc = set.pstKeys[i];
        int rc = read_key(desc, block, name);
        // Both 0 and -1 stop the set, and the printed ret tells them apart. An H264 file without
        // height prints "ERR:#libtq7param:[read]=H264 height ret=0", with threadNum and width
        // already in the block.
        if (rc != 1) {
            std::printf("ERR:#%s:[read]=%s %s ret=%d\n", prefix, set.pcSetName, desc.pcKey, rc);
            std::fflush(stdout);
            return -1;
        }
    }
    return 0;
}

void print_line(const char *prefix, const char *text)
{
    std::printf("ERR:#%s:[read]=%s\n", prefix, text);
    std::fflush(stdout);
}

// Takes the set lock, printing the busy or flock-error line on failure.
int take_set_lock(const char *prefix)
{
    // A result of -1 is reported as busy and any other negative one as a flock error. The value is
    // passed on either way, so the caller must test it and unlock only what was taken.
    int fd = jt_para_set_lock();
    if (fd < 0) {
        std::printf("ERR:#%s:[read] %s is %s. please try again.\n", prefix, jt_para_set_lock_path(),
                    fd == -1 ? "busy" : "flock error");
        std::fflush(stdout);
    }
    return fd;
}

constexpr const char *kParam = "libtq7param";
constexpr const char *kVuza = "libtq7vuzaParam";

}  // namespace

extern "C" {

// Returns 0 when the whole set was stored, otherwise -1. *piCodec is no sign of success: it is set
// as soon as the word is known, so a bad key after that gives -1 with, for example,
// JT_PARA_CODEC_H264 still in it. With a null argument nothing is written and no lock is taken.
int jt_para_read_codec(int *piCodec, jt_para_codec_block *punBlock, const char *pcName)
{
    if (piCodec == nullptr || punBlock == nullptr || pcName == nullptr)
        return -1;
    *piCodec = JT_PARA_CODEC_NONE;
    int fd = take_set_lock(kParam);
    if (fd < 0)
        return -1;
    // Collects the outcome so that each path from here on runs through the one unlock at the end;
    // an early return would leave the set lock held.
    int result = -1;
    char word[JT_PARA_VALUE_MAX];
    if (jt_para_read_char_ascii(word, "codec", pcName) != 1) {
        print_line(kParam, "codec not found");
    } else {
        const CodecWord *found = nullptr;
        for (const CodecWord &cw : kCodecWords)
            if (std::strcmp(word, cw.pcWord) == 0) {
                found = &cw;
                break;
            }
        if (found == nullptr) {
            print_line(kParam, "unknown codec");
        } else {
            *piCodec = found->iCodec;
            result = read_set(kParam, found->stSet, punBlock, pcName);
        }
    }
    jt_para_set_unlock(fd);
    return result;
}

// piExpected is an input: the caller names the codec its block is meant for, and a file for
// another one is refused before a key is written, since its offsets would not fit. An OD caller
// given a file with codec=fd gets -1. iKind picks the ini rows, the control rows or both.
int jt_para_read_vuza(const int *piExpected, jt_para_vuza_block *punBlock, const char *pcName, int iKind)
{
    if (piExpected == nullptr || punBlock == nullptr || pcName == nullptr)
        return -1;
    int fd = take_set_lock(kVuza);
    if (fd < 0)
        return -1;
    int result = -1;
    char word[JT_PARA_VALUE_MAX];
    const VuzaWord *found = nullptr;
    if (jt_para_read_char_ascii(word, "codec", pcName) != 1) {
        print_line(kVuza, "codec not found");
    } else {
        for (const VuzaWord &vw : kVuzaWords)
            if (std::strcmp(word, vw.pcWord) == 0) {
                found = &vw;
                break;
            }
        if (found == nullptr)
            print_line(kVuza, "unknown codec");
        else if (found->iCodec != *piExpected)
            print_line(kVuza, "invalid cpdec parameter");
        else if (iKind == JT_PARA_VUZA_INI)
            result = read_set(kVuza, found->stIni, punBlock, pcName);
        else if (iKind == JT_PARA_VUZA_CTRL)
            result = read_set(kVuza, found->stCtrl, punBlock, pcName);
        else if (iKind == JT_PARA_VUZA_ALL) {
            (void)read_set(kVuza, found->stIni, punBlock, pcName);   // its line is enough
            // The result is that of the control read alone: after a failed ini read the call still
            // returns 0 if the control keys are all good.
            result = read_set(kVuza, found->stCtrl, punBlock, pcName);
        } else
            print_line(kVuza, "kind is invalid parameter");
    }
    jt_para_set_unlock(fd);
    return result;
}

// Hands the caller a malloc'd buffer that goes back through jt_para_free_userdata. It takes no
// lock itself. Old contents are overwritten without being freed, so a record that still owns bytes
// must be freed before it is passed in.
int jt_para_get_userdata(TQ7_CL_VENC_USER_DATA *pstUserData, const char *pcName)
{
    if (pstUserData == nullptr || pcName == nullptr)
        return -1;
    // Cleared before the first read so that a failure leaves a null pointer and size 0, which
    // jt_para_free_userdata can take.
    pstUserData->ulUserDataId = 0;
    pstUserData->ulUserDataSize = 0;
    pstUserData->pucUserData = nullptr;
    int rc = jt_para_read_ulong(&pstUserData->ulUserDataId, "userDataId", pcName);
    if (rc != 1) {
        std::printf("ERR:#libtq7param:[read]=USER-DATA userDataId ret=%d\n", rc);
        std::fflush(stdout);
        return -1;
    }
    // Kept local: the record's size is set together with its pointer at the end, so it does not
    // announce bytes that are not there.
    uint32_t size = 0;
    rc = jt_para_read_ulong(&size, "userDataSize", pcName);
    if (rc != 1) {
        std::printf("ERR:#libtq7param:[read]=USER-DATA userDataSize ret=%d\n", rc);
        std::fflush(stdout);
        return -1;
    }
    // A size of 0 is a valid file: the userData line is not looked for and the pointer stays null.
    if (size == 0)
        return 0;
    // A line holds at most 511 byte pairs: a larger size only reserves memory nothing can fill.
    uint32_t capacity = size < JT_PARA_BIN_MAX ? size : JT_PARA_BIN_MAX;
    uint8_t *bytes = static_cast<uint8_t *>(std::malloc(capacity));
    if (bytes == nullptr) {
        print_line(kParam, "USER-DATA insufficient memory");
        return -1;
    }
    // len goes in as the room and is used afterwards as the byte count, so the reported size comes
    // from the reader and not from userDataSize. With userDataSize=2 and userData=abcd, the room
    // is 2 and the bytes are ab and cd.
    uint32_t len = capacity;
    rc = jt_para_read_char_bin(bytes, "userData", pcName, &len);
    if (rc != 1) {
        std::free(bytes);
        std::printf("ERR:#libtq7param:[read]=USER-DATA userData ret=%d\n", rc);
        std::fflush(stdout);
        return -1;
    }
    pstUserData->pucUserData = bytes;
    pstUserData->ulUserDataSize = len;
    return 0;
}

// A null record is ignored. Clearing the pointer makes a second call free null, which does
// nothing. ulUserDataId is left as it is.
void jt_para_free_userdata(TQ7_CL_VENC_USER_DATA *pstUserData)
{
    if (pstUserData == nullptr)
        return;
    std::free(pstUserData->pucUserData);
    pstUserData->pucUserData = nullptr;
    pstUserData->ulUserDataSize = 0;
}

// The five functions from here on pass their arguments and result through unchanged. None of them
// takes the set lock itself, unlike jt_para_read_vuza.
int jt_para_vuza_lock(const char *pcName) { return jt_para_lock(pcName); }
int jt_para_vuza_unlock(const char *pcName) { return jt_para_unlock(pcName); }
int jt_para_read_vuza_ascii(char *pcValue, const char *pcKey, const char *pcName)
{
    return jt_para_read_char_ascii(pcValue, pcKey, pcName);
}
int jt_para_read_vuza_ulong(uint32_t *pulValue, const char *pcKey, const char *pcName)
{
    return jt_para_read_ulong(pulValue, pcKey, pcName);
}
int jt_para_vuza_get_path(const char *pcName, char *pcPath, const char *pcSubdir)
{
    return jt_para_get_path(pcName, pcPath, pcSubdir);
}

}  // extern "C"
