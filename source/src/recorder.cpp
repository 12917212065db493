// The recorder's state machine and its three file writers (see recorder.h).
#include "recorder.h"

#include <cstring>
#include <string>

#include "decoder_video.h"
#include "timestamp.h"

namespace {

// Moves a recording through idle, starting, recording and terminating and writes its files. A
// start writes the description and the replay page and prepares the track paths; a track's own
// files are created with its first frame. Frames then go to the data file with an index entry
// each, while totals kept in memory fill the index header at the close. A stop or a failed write
// leads to terminating: the pins give up their track bits, and the poll closes the streams once no
// bit is left. State and bits are shared by the threads, so the order of changes to them matters.
constexpr int kBit[RECORD_STREAMS] = {RECORD_BIT_VIDEO, RECORD_BIT_AUDIO, RECORD_BIT_FD, RECORD_BIT_OD, RECORD_BIT_TA};
// Both tables follow the stream indexes, not the bit values: RECORD_VIDEO is index 0 but its bit
// is 0x02, so 1 << index would pick the wrong track.
constexpr const char *kSuffix[RECORD_STREAMS] = {"_v", "_a", "_fd", "_od", "_ta"};
constexpr size_t kEntry = sizeof(RecordIdxEntry);
constexpr size_t kHeader = sizeof(RecordIdxHeader);
constexpr size_t kExtraOnStack = 512;

void put32(uint8_t *puc, uint32_t ul)
{
    for (int i = 0; i < 4; ++i) {
        puc[i] = static_cast<uint8_t>(ul >> (8 * i));
    }
}

void put64(uint8_t *puc, uint64_t ull)
{
    put32(puc, static_cast<uint32_t>(ull));
    put32(puc + 4, static_cast<uint32_t>(ull >> 32));
}

void header_bytes(const RecordIdxHeader &st, uint8_t *puc)
{
    put32(puc, 0);
    put32(puc + 4, st.ulFirstSec);
    put32(puc + 8, st.ulFirstUsec);
    put32(puc + 12, st.ulLastSec);
    put32(puc + 16, st.ulLastUsec);
    put32(puc + 20, st.ulFrames);
    put64(puc + 24, st.ullTotal);
}

// Joins folder and name into pcOut when the whole, with iReserve more characters, stays below
// RECORD_PATH_MAX characters.
bool join_path(char *pcOut, const char *pcDir, const char *pcName, size_t ulReserve = 0)
{
    const size_t ulDir = strlen(pcDir), ulName = strlen(pcName);
    // With a reserve of 4 for ".dat" or ".idx", 251 characters pass (255 with the extension) and
    // 252 are refused. The limit leaves room for the terminator copied with the name.
    if (ulDir + ulName + ulReserve >= RECORD_PATH_MAX) {
        return false;
    }
    memcpy(pcOut, pcDir, ulDir);
    memcpy(pcOut + ulDir, pcName, ulName + 1);
    return true;
}

// Creates pcPath new with the text: a failure removes what was created.
int write_new_file(const char *pcPath, const std::string &str)
{
    const int iFd = iRecordFileCreate(pcPath);
    if (iFd < 0) {
        return -1;
    }
    const bool bWritten = lRecordFileWrite(iFd, str.data(), str.size()) == static_cast<long>(str.size());
    // The close stands first in the condition so that the descriptor is released after a short
    // write too. A failed close also counts as a failed file, since its data could not be written.
    if (iRecordFileClose(iFd) != 0 || !bWritten) {
        remove(pcPath);
        return -1;
    }
    return 0;
}

void add_line(std::string *pstr, const char *pcKey, const char *pcValue)
{
    *pstr += pcKey;
    *pstr += " = ";
    *pstr += pcValue;
    *pstr += '\n';
}

void add_line(std::string *pstr, const char *pcKey, int iValue)
{
    add_line(pstr, pcKey, std::to_string(iValue).c_str());
}

std::string hex(const uint8_t *puc, int iLen)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string str;
    // Two digits per byte, high half first: 0x4d, 0x0a gives "4d0a". A length of 0 or less gives
    // an empty value, and bytes past RECORD_CONFIG_MAX are not read.
    for (int i = 0; i < iLen && i < RECORD_CONFIG_MAX; ++i) {
        str += kDigits[puc[i] >> 4];
        str += kDigits[puc[i] & 15];
    }
    return str;
}

const char *video_name(int iKind)
{
    return iKind == RECORD_KIND_H264 ? "H264" : iKind == RECORD_KIND_JPEG ? "JPEG" : nullptr;
}

const char *audio_name(int iKind)
{
    static const char *const kNames[] = {"ULAW", "ALAW", "G726-16", "G726-24", "G726-32", "G726-40", "AMR", "AAC"};
    // The names stand in the order of the kind numbers: 205 - 201 = 4 gives "G726-32". A kind
    // outside 201 to 208, such as the 0 of a rejected track, gives null.
    return iKind >= RECORD_KIND_ULAW && iKind <= RECORD_KIND_AAC ? kNames[iKind - RECORD_KIND_ULAW] : nullptr;
}

}   // namespace

RecordStream stRecordStreamEmpty()
{
    RecordStream st{};
    // Zero is a valid descriptor, so zeroing alone would make the stream look open.
    st.iDat = -1;
    st.iIdx = -1;
    return st;
}

int iRecordDirectory(const char *pcPath, char *pcOut, size_t ulSize)
{
    const char cSep = cRecordPathSeparator();
    // Reading stops at 256 characters. A folder cut there is still too long for join_path, which
    // refuses it, so no file lands in a shortened folder.
    const size_t ulLen = pcPath != nullptr ? strnlen(pcPath, RECORD_PATH_MAX) : 0;
    std::string str(pcPath != nullptr ? pcPath : "", ulLen);
    if (str.empty()) {
        str = std::string(".") + cSep;
    } else if (str.back() != cSep) {
        str += cSep;
    }
    if (str.size() >= ulSize) {
        return -1;
    }
    memcpy(pcOut, str.c_str(), str.size() + 1);
    return 0;
}

// Appends the data first and the entry second, and advances the totals only when both are
// complete. With frames of 100 and 50 bytes and no extra data, the entries hold offsets 0 and 100,
// ullTotal ends at 150 and ullIdxLen at 32 + 2 * 32 = 96. An empty frame writes no data but still
// gets an entry.
int iWriteRecordFrame(RecordStream *pst, const uint8_t *pucFrame, int iLen, uint32_t ulSec, uint32_t ulUsec,
                      uint32_t ulRtpTs, const uint8_t *pucExtra, int iExtraLen)
{
    if (pst == nullptr || iLen < 0 || (iLen > 0 && pucFrame == nullptr) || iExtraLen < 0 || iExtraLen > 0xFFFF ||
        (iExtraLen > 0 && pucExtra == nullptr) || pst->caPathBase[0] == '\0') {
        return -1;
    }
    if (pst->iDat < 0 || pst->iIdx < 0) {
        if (pst->iOpenings > 0) {
            return -2;   // the first opening failed: the track is not written
        }
        // Counted before the attempt, so a stream tries to open its files once: after a failed
        // opening, or after the close, later frames get -2 until the record is emptied.
        pst->iOpenings++;
        char caDat[RECORD_PATH_MAX + 8], caIdx[RECORD_PATH_MAX + 8];
        snprintf(caDat, sizeof(caDat), "%s.dat", pst->caPathBase);
        snprintf(caIdx, sizeof(caIdx), "%s.idx", pst->caPathBase);
        pst->iDat = iRecordFileCreate(caDat);
        pst->iIdx = pst->iDat >= 0 ? iRecordFileCreate(caIdx) : -1;
        if (pst->iIdx < 0) {
            // Another recording owns one of the names: leave its files alone, keep none of ours.
            if (pst->iDat >= 0) {
                iRecordFileClose(pst->iDat);
                remove(caDat);
            }
            pst->iDat = -1;
            return -2;
        }
        // Zeros hold the header's place, because entries are appended behind it;
        // iCloseRecordStream later writes the real values over them.
        uint8_t aucHeader[kHeader] = {};
        if (lRecordFileWrite(pst->iIdx, aucHeader, kHeader) != static_cast<long>(kHeader)) {
            return -2;
        }
        pst->ullIdxLen = kHeader;
    }
    RecordIdxHeader &stHead = pst->stHeader;
    const long lWritten = iLen > 0 ? lRecordFileWrite(pst->iDat, pucFrame, static_cast<size_t>(iLen)) : 0;
    if (lWritten != iLen) {
        iRecordFileTruncate(pst->iDat, stHead.ullTotal);   // no entry counts these bytes
        return -2;
    }
    // The entry and its extra bytes go out in one write: either both are in the index or neither.
    uint8_t aucStack[kEntry + kExtraOnStack];
    std::string strHeap;
    uint8_t *puc = aucStack;
    if (static_cast<size_t>(iExtraLen) > kExtraOnStack) {
        strHeap.resize(kEntry + static_cast<size_t>(iExtraLen));
        puc = reinterpret_cast<uint8_t *>(strHeap.data());
    }
    put64(puc, stHead.ullTotal);
    put64(puc + 8, static_cast<uint64_t>(iLen));
    put32(puc + 16, ulSec);
    put32(puc + 20, ulUsec);
    put32(puc + 24, ulRtpTs);
    // Stored low byte first, the shifted value gives two zero bytes and then the length: 5 extra
    // bytes become 00 00 05 00. The 16-bit field is why iExtraLen may not exceed 0xFFFF.
    put32(puc + 28, static_cast<uint32_t>(iExtraLen) << 16);   // uint16 0, then the extra length
    if (iExtraLen > 0) {
        memcpy(puc + kEntry, pucExtra, static_cast<size_t>(iExtraLen));
    }
    const size_t ulEntry = kEntry + static_cast<size_t>(iExtraLen);
    if (lRecordFileWrite(pst->iIdx, puc, ulEntry) != static_cast<long>(ulEntry)) {
        // Without this cut the frame's bytes would stay in ".dat" although ullTotal does not count
        // them, and the next entry's offset would point at them instead of its own frame.
        iRecordFileTruncate(pst->iDat, stHead.ullTotal);
        iRecordFileTruncate(pst->iIdx, pst->ullIdxLen);
        return -2;
    }
    // The frame count, not the time, marks the first frame, so a start time of 0 is kept as well.
    if (stHead.ulFrames == 0) {
        stHead.ulFirstSec = ulSec;
        stHead.ulFirstUsec = ulUsec;
    }
    stHead.ulLastSec = ulSec;
    stHead.ulLastUsec = ulUsec;
    stHead.ullTotal += static_cast<uint64_t>(iLen);
    stHead.ulFrames++;
    pst->ullIdxLen += ulEntry;
    return 0;
}

int iCloseRecordStream(RecordStream *pst)
{
    if (pst == nullptr) {
        return -2;
    }
    const bool bBoth = pst->iDat >= 0 && pst->iIdx >= 0;
    int iRet = bBoth ? 0 : -2;
    if (iRecordFileClose(pst->iDat) != 0) {
        iRet = -2;
    }
    if (pst->iIdx >= 0) {
        uint8_t auc[kHeader];
        header_bytes(pst->stHeader, auc);
        // Overwrites the zeros at offset 0. Until this has run, the index on disk reports 0
        // frames, however many entries follow.
        if (iRecordFileWriteStart(pst->iIdx, auc, kHeader) != 0) {
            iRet = -2;
        }
        if (iRecordFileClose(pst->iIdx) != 0) {
            iRet = -2;
        }
    }
    pst->iDat = pst->iIdx = -1;
    return iRet;
}

int iWriteRecordInfo(const char *pcDir, const char *pcName, const RecordInfo *pstInfo)
{
    char caPath[RECORD_PATH_MAX];
    if (pcDir == nullptr || pcName == nullptr || pstInfo == nullptr || !join_path(caPath, pcDir, pcName)) {
        return -1;
    }
    const RecordInfo &st = *pstInfo;
    std::string str;
    // A track is described only when its file name is set; a named track whose kind is 0 gets a
    // NONE line and no details.
    if (st.caFile[RECORD_VIDEO][0] != '\0') {
        const char *pcCodec = video_name(st.iVideoKind);
        add_line(&str, "VIDEO_CODEC", pcCodec != nullptr ? pcCodec : "NONE");
        if (pcCodec != nullptr) {
            add_line(&str, "VIDEO_TS_HZ", st.iVideoHz);
            add_line(&str, "VIDEO_WIDTH", st.iVideoWidth);
            add_line(&str, "VIDEO_HEIGHT", st.iVideoHeight);
            add_line(&str, "VIDEO_CONFIG", hex(st.aucVideoConfig, st.iVideoConfigLen).c_str());
            add_line(&str, "VIDEO_REC_FILE", st.caFile[RECORD_VIDEO]);
        }
    }
    if (st.caFile[RECORD_AUDIO][0] != '\0') {
        const char *pcCodec = audio_name(st.iAudioKind);
        add_line(&str, "AUDIO_CODEC", pcCodec != nullptr ? pcCodec : "NONE");
        if (pcCodec != nullptr) {
            add_line(&str, "AUDIO_TS_HZ", st.iAudioHz);
            add_line(&str, "AUDIO_CH", st.iAudioCh);
            add_line(&str, "AUDIO_CONFIG", hex(st.aucAudioConfig, st.iAudioConfigLen).c_str());
            add_line(&str, "AUDIO_REC_FILE", st.caFile[RECORD_AUDIO]);
        }
    }
    if (st.caFile[RECORD_FD][0] != '\0') {
        add_line(&str, "FD_CODEC", st.iFdKind == RECORD_KIND_FD ? "FD" : "NONE");
        if (st.iFdKind == RECORD_KIND_FD) {
            add_line(&str, "FD_REC_FILE", st.caFile[RECORD_FD]);
        }
    }
    if (st.caFile[RECORD_OD][0] != '\0') {
        add_line(&str, "OD_CODEC", st.iOdKind == RECORD_KIND_OD ? "OD" : "NONE");
        if (st.iOdKind == RECORD_KIND_OD) {
            add_line(&str, "RAW_WIDTH", st.sOdRawWidth);
            add_line(&str, "RAW_HEIGHT", st.sOdRawHeight);
            add_line(&str, "CROP_LEFT", st.sOdCropLeft);
            add_line(&str, "CROP_TOP", st.sOdCropTop);
            add_line(&str, "CROP_WIDTH", st.sOdCropWidth);
            add_line(&str, "CROP_HEIGHT", st.sOdCropHeight);
            add_line(&str, "OD_REC_FILE", st.caFile[RECORD_OD]);
        }
    }
    if (st.caFile[RECORD_TA][0] != '\0') {
        add_line(&str, "TA_CODEC", st.iTaKind == RECORD_KIND_TA ? "TA" : "NONE");
        if (st.iTaKind == RECORD_KIND_TA) {
            add_line(&str, "TA_REC_FILE", st.caFile[RECORD_TA]);
        }
    }
    return write_new_file(caPath, str);
}

// The page's script rebuilds its folder with backslashes: the location path /C:/rec/a.html splits
// into an empty part, C:, rec and a.html; the empty part is skipped, the file name is dropped, and
// C:\rec remains. pcInfoName goes unescaped into a script string, which is why a quote or a
// backslash in it is refused.
int iWriteReplayPage(const char *pcDir, const char *pcPage, const char *pcInfoName, const RecordInfo *pstInfo)
{
    char caPath[RECORD_PATH_MAX];
    if (pcDir == nullptr || pcPage == nullptr || pcInfoName == nullptr || pstInfo == nullptr ||
        !join_path(caPath, pcDir, pcPage) || strchr(pcInfoName, '"') != nullptr || strchr(pcInfoName, '\\') != nullptr) {
        return -1;
    }
    // The kind decides, not the size: a rejected vSetVideo leaves the earlier width and height in
    // place.
    const bool bVideo = video_name(pstInfo->iVideoKind) != nullptr;
    const std::string strWidth = std::to_string(bVideo ? pstInfo->iVideoWidth : 0);
    const std::string strHeight = std::to_string(bVideo ? pstInfo->iVideoHeight : 0);
    // The folder comes from the page's own location; the escape keeps a quote or an angle
    // bracket in a folder name from ending the attribute it is written into.
    std::string str =
        "<html>\n"
        "<head>\n"
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=us-ascii\">\n"
        "<title>File Viewer</title>\n"
        "<script type=\"text/javascript\">\n"
        "<!--\n"
        "var ParamArray = new Array(\n"
        "    \"iMode\", \"1\",\n"
        "    \"caRecordPath\", GetFilePath(),\n"
        "    \"caRecordFile\", \"" +
        std::string(pcInfoName) +
        "\",\n"
        "    null);\n"
        "\n"
        "function GetFilePath()\n"
        "{\n"
        "    var aParts = location.pathname.split(\"/\");\n"
        "    var sPath = \"\";\n"
        "    for (var i = 0; i < aParts.length - 2; i++) {\n"
        "        if (aParts[i] != \"\") {\n"
        "            sPath += decodeURI(aParts[i]) + \"\\\\\";\n"
        "        }\n"
        "    }\n"
        "    if (aParts.length >= 2) {\n"
        "        sPath += decodeURI(aParts[aParts.length - 2]);\n"
        "    }\n"
        "    return sPath;\n"
        "}\n"
        "\n"
        "function Escape(s)\n"
        "{\n"
        "    return s.replace(/&/g, \"&amp;\").replace(/\"/g, \"&quot;\").replace(/</g, \"&lt;\").replace(/>/g, \"&gt;\");\n"
        "}\n"
        "\n"
        "function PutViewer()\n"
        "{\n"
        "    document.write('<object name=\"viewer\" width=\"" +
        strWidth + "\" height=\"" + strHeight +
        "\" ID=\"velmar Control\" CLASSID=\"CLSID:E6593C73-D3E1-4735-81FA-C1212BE9AD81\">');\n"
        "    for (var i = 0; ParamArray[i] != null; i += 2) {\n"
        "        document.write('<param name=\"' + ParamArray[i] + '\" value=\"' + Escape(ParamArray[i + 1]) + '\">');\n"
        "    }\n"
        "    document.write('</object>');\n"
        "}\n"
        "//-->\n"
        "</script>\n"
        "</head>\n"
        "<body>\n"
        "<script type=\"text/javascript\">\n"
        "<!--\n"
        "PutViewer();\n"
        "//-->\n"
        "</script>\n"
        "</body>\n"
        "</html>\n";
    return write_new_file(caPath, str);
}

Recorder::Recorder()
{
    for (RecordStream &st : m_astStream) {
        st = stRecordStreamEmpty();
    }
}

Recorder::~Recorder()
{
    // A recording still open here gets its index headers, but no state change and no callback. The
    // pins must have stopped writing.
    for (RecordStream &st : m_astStream) {
        if (st.iDat >= 0 || st.iIdx >= 0) {
            iCloseRecordStream(&st);
        }
    }
}

void Recorder::vSetVideo(int iCode, int iClock, int iWidth, int iHeight, const uint8_t *pucConfig, int iConfigLen)
{
    // Cleared first, so a rejected format leaves the track described as NONE; the other fields may
    // then be stale, but iWriteRecordInfo skips them.
    m_stInfo.iVideoKind = 0;
    const int iKind = iCode == DEC_CODE_H264 ? RECORD_KIND_H264 : iCode == DEC_CODE_JPEG ? RECORD_KIND_JPEG : 0;
    if (iKind == 0 || iClock <= 0 || iWidth <= 0 || iHeight <= 0) {
        return;
    }
    if (iKind == RECORD_KIND_H264 && (pucConfig == nullptr || iConfigLen < 1 || iConfigLen > RECORD_CONFIG_MAX)) {
        return;
    }
    m_stInfo.iVideoKind = iKind;
    m_stInfo.iVideoHz = iClock;
    m_stInfo.iVideoWidth = iWidth;
    m_stInfo.iVideoHeight = iHeight;
    m_stInfo.iVideoConfigLen = iKind == RECORD_KIND_H264 ? iConfigLen : 0;
    if (m_stInfo.iVideoConfigLen > 0) {
        memcpy(m_stInfo.aucVideoConfig, pucConfig, static_cast<size_t>(iConfigLen));
    }
}

void Recorder::vSetAudio(int iCode, int iBitrate, int iClock, int iChannels, const uint8_t *pucConfig, int iConfigLen)
{
    m_stInfo.iAudioKind = 0;
    int iKind = 0;
    switch (iCode) {
    case DEC_CODE_G726:
        // Only these four exact rates have a kind; with another one iKind stays 0 and the track is
        // rejected below.
        iKind = iBitrate == 16000   ? RECORD_KIND_G726_16
                : iBitrate == 24000 ? RECORD_KIND_G726_24
                : iBitrate == 32000 ? RECORD_KIND_G726_32
                : iBitrate == 40000 ? RECORD_KIND_G726_40
                                    : 0;
        break;
    case DEC_CODE_AMR: iKind = RECORD_KIND_AMR; break;
    case DEC_CODE_G711_ALAW: iKind = RECORD_KIND_ALAW; break;
    case DEC_CODE_G711_ULAW: iKind = RECORD_KIND_ULAW; break;
    case DEC_CODE_AAC:
        iKind = pucConfig != nullptr && iConfigLen >= 1 && iConfigLen <= RECORD_CONFIG_MAX ? RECORD_KIND_AAC : 0;
        break;
    default: break;
    }
    if (iKind == 0 || iClock <= 0 || iChannels <= 0) {
        return;
    }
    m_stInfo.iAudioKind = iKind;
    m_stInfo.iAudioHz = iClock;
    m_stInfo.iAudioCh = iChannels;
    m_stInfo.iAudioConfigLen = iKind == RECORD_KIND_AAC ? iConfigLen : 0;
    if (m_stInfo.iAudioConfigLen > 0) {
        memcpy(m_stInfo.aucAudioConfig, pucConfig, static_cast<size_t>(iConfigLen));
    }
}

void Recorder::vSetMetadata(int iStream, int16_t sRawWidth, int16_t sRawHeight, int16_t sCropLeft, int16_t sCropTop,
                            int16_t sCropWidth, int16_t sCropHeight)
{
    if (iStream == RECORD_FD) {
        m_stInfo.iFdKind = RECORD_KIND_FD;
    } else if (iStream == RECORD_TA) {
        m_stInfo.iTaKind = RECORD_KIND_TA;
    } else if (iStream == RECORD_OD) {
        m_stInfo.iOdKind = RECORD_KIND_OD;
        m_stInfo.sOdRawWidth = sRawWidth;
        m_stInfo.sOdRawHeight = sRawHeight;
        m_stInfo.sOdCropLeft = sCropLeft;
        m_stInfo.sOdCropTop = sCropTop;
        m_stInfo.sOdCropWidth = sCropWidth;
        m_stInfo.sOdCropHeight = sCropHeight;
    }
}

// A change is checked against the state it actually replaces: when another thread gets in between,
// the exchange fails, iCur is reloaded and the rule is tested again. Staying in the same state is
// not allowed, so when two pins fail together one move to terminating succeeds, and only that one
// calls back.
int Recorder::iSetRecordState(int iNew)
{
    int iCur = m_iState.load();
    do {
        const bool bAllowed = (iCur == RECORD_STATE_IDLE && iNew == RECORD_STATE_STARTING) ||
                              (iCur == RECORD_STATE_STARTING && (iNew == RECORD_STATE_RECORDING || iNew == RECORD_STATE_IDLE)) ||
                              (iCur == RECORD_STATE_RECORDING && (iNew == RECORD_STATE_TERMINATING || iNew == RECORD_STATE_IDLE)) ||
                              (iCur == RECORD_STATE_TERMINATING && iNew == RECORD_STATE_IDLE);
        if (!bAllowed) {
            return -1;
        }
    } while (!m_iState.compare_exchange_weak(iCur, iNew));
    if (m_stCallback.pfnCallback != nullptr) {
        // The callback gets a pointer to this local copy, which lives only for the call and holds
        // the state set here even if another thread has moved on.
        int32_t iState = iNew;
        m_stCallback.pfnCallback(VIEWER_CALLBACK_RECORD, m_stCallback.pvUserData, &iState);
    }
    return 0;
}

// Keeps the kinds, clocks and configuration, so a later recording can use the same description;
// only the file names go. Open descriptors must be closed before, since they are overwritten with
// -1.
void Recorder::vClearStreams()
{
    for (RecordStream &st : m_astStream) {
        st = stRecordStreamEmpty();
    }
    for (char *pc : m_stInfo.caFile) {
        pc[0] = '\0';
    }
}

int Recorder::iStartRecording(const char *pcPath, int iTrackBits)
{
    if (iSetRecordState(RECORD_STATE_STARTING) != 0) {
        return -1;
    }
    char caDir[RECORD_PATH_MAX + 2];
    char caBase[64], caTxt[80], caHtml[80];
    RecordLocalTime stTime{};
    m_pfLocalTime(&stTime);
    snprintf(caBase, sizeof(caBase), "%04u%02u%02u_%02u%02u%02u_%03u", stTime.uYear, stTime.uMonth, stTime.uDay,
             stTime.uHour, stTime.uMinute, stTime.uSecond, stTime.uMilli);
    snprintf(caTxt, sizeof(caTxt), "%s.txt", caBase);
    snprintf(caHtml, sizeof(caHtml), "%s.html", caBase);
    bool bOk = iRecordDirectory(pcPath, caDir, sizeof(caDir)) == 0;
    const int iBits = iTrackBits & (RECORD_BIT_AUDIO | RECORD_BIT_VIDEO | RECORD_BIT_FD | RECORD_BIT_OD | RECORD_BIT_TA);
    for (int i = 0; i < RECORD_STREAMS; ++i) {
        if ((iBits & kBit[i]) != 0) {
            // The names must be set before iWriteRecordInfo runs, because it leaves out tracks
            // without one.
            snprintf(m_stInfo.caFile[i], RECORD_PATH_MAX, "%s%s", caBase, kSuffix[i]);
        }
    }
    char caTxtPath[RECORD_PATH_MAX];
    bool bTxt = false;
    if (bOk) {
        // bTxt records that this start created the ".txt". After a failure with bTxt false, the
        // name may belong to another recording, so it is left alone.
        bOk = bTxt = iWriteRecordInfo(caDir, caTxt, &m_stInfo) == 0;
    }
    if (bOk) {
        bOk = iWriteReplayPage(caDir, caHtml, caTxt, &m_stInfo) == 0;
    }
    for (int i = 0; bOk && i < RECORD_STREAMS; ++i) {
        if ((iBits & kBit[i]) != 0) {
            // Only the path is prepared here. A track that gets no frame therefore leaves no
            // ".dat" or ".idx", although the ".txt" names it.
            bOk = join_path(m_astStream[i].caPathBase, caDir, m_stInfo.caFile[i], 4);
        }
    }
    if (!bOk) {
        if (bTxt && join_path(caTxtPath, caDir, caTxt)) {
            remove(caTxtPath);
        }
        vClearStreams();
        iSetRecordState(RECORD_STATE_IDLE);
        return -1;
    }
    // The bits have to be in place before the state: a pin drops frames whose bit is missing, and
    // vPoll takes terminating with no bits as the sign that every pin is done.
    m_iBits.store(iBits);
    iSetRecordState(RECORD_STATE_RECORDING);
    return 0;
}

int Recorder::iTermRecording()
{
    return iSetRecordState(RECORD_STATE_TERMINATING);
}

int Recorder::iRecordFrame(int iStream, const uint8_t *pucFrame, int iLen, double dTime, uint32_t ulRtpTs,
                           const uint8_t *pucExtra, int iExtraLen)
{
    if (iStream < 0 || iStream >= RECORD_STREAMS || m_iState.load() != RECORD_STATE_RECORDING ||
        (m_iBits.load() & kBit[iStream]) == 0) {
        return 0;
    }
    os_timeval stTv{};
    makeTIM2TV(dTime, &stTv);
    if (iWriteRecordFrame(&m_astStream[iStream], pucFrame, iLen, static_cast<uint32_t>(stTv.tv_sec),
                          static_cast<uint32_t>(stTv.tv_usec), ulRtpTs, pucExtra, iExtraLen) != 0) {
        // The files stay open, because this pin's bit is still set and the session thread closes
        // them after the release. If another pin failed first, the change is refused and nothing
        // more is needed.
        iSetRecordState(RECORD_STATE_TERMINATING);
        return -1;
    }
    return 0;
}

// To be called after the pin's last iRecordFrame, because the cleared bits let vPoll close the
// files. Other pins' bits stay: 0x03 with iBits 0x02 leaves 0x01.
void Recorder::vPinRelease(int iBits)
{
    if (m_iState.load() == RECORD_STATE_TERMINATING && (m_iBits.load() & iBits) != 0) {
        m_iBits.fetch_and(~iBits);
    }
}

void Recorder::vPoll()
{
    // Having no bits is also normal when idle, so the state is tested as well. A pin that does not
    // release its bits keeps the recording in terminating.
    if (m_iState.load() == RECORD_STATE_TERMINATING && m_iBits.load() == 0) {
        vFinishRecording();
    }
}

// From recording it closes the streams without looking at the bits, so a direct caller must make
// sure that no pin is still writing.
void Recorder::vFinishRecording()
{
    const int iState = m_iState.load();
    if (iState != RECORD_STATE_RECORDING && iState != RECORD_STATE_TERMINATING) {
        return;
    }
    for (RecordStream &st : m_astStream) {
        if (st.iDat >= 0 || st.iIdx >= 0) {
            iCloseRecordStream(&st);
        }
    }
    // Everything is reset before the state turns idle, since from then on iStartRecording may fill
    // the same records on another thread; a later reset would wipe the new recording.
    vClearStreams();
    m_iBits.store(0);
    iSetRecordState(RECORD_STATE_IDLE);
}
