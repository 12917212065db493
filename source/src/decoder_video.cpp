// Video decoder wrappers (see decoder_video.h): libavcodec decodes, libswscale converts and
// resizes (nearest neighbour) into the caller's buffer.
//
// Input is cut before it reaches libavcodec: H.264 into access units, JPEG into pictures,
// because one libavcodec packet gives at most one picture and the rest of it would be lost.
#include "decoder_video.h"

#include <climits>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace {

// H.264 NAL unit types (ITU-T H.264 table 7-1) that the access-unit cut looks at.
constexpr int kNalSliceNonIdr = 1;
constexpr int kNalSlicePartA = 2;
constexpr int kNalSliceIdr = 5;
constexpr int kNalSei = 6;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kNalAud = 9;
constexpr int kNalEndSeq = 10;
constexpr int kNalEndStream = 11;

// Offset of the next start code (00 00 01, with any further leading zeros) at or after iFrom,
// or iLen; *piPayload gets the offset just after its 01 (iLen when there is none).
int next_start(const uint8_t *pucData, int iLen, int iFrom, int *piPayload)
{
    for (int i = iFrom; i + 2 < iLen; ++i) {
        if (pucData[i + 2] > 1) {
            i += 2;   // no start code can end before i + 3
            continue;
        }
        if (pucData[i] == 0 && pucData[i + 1] == 0 && pucData[i + 2] == 1) {
            int iStart = i;
            while (iStart > iFrom && pucData[iStart - 1] == 0) {
                --iStart;
            }
            *piPayload = i + 3;
            return iStart;
        }
    }
    *piPayload = iLen;
    return iLen;
}

bool is_vcl(int iType)
{
    return iType == kNalSliceNonIdr || iType == kNalSlicePartA || iType == kNalSliceIdr;
}

// NAL types that begin a new access unit once the current one holds a picture (H.264 7.4.1.2.3).
bool opens_unit(int iType)
{
    return iType == kNalSei || iType == kNalSps || iType == kNalPps || iType == kNalAud ||
           (iType >= 14 && iType <= 18) || iType == kNalEndSeq || iType == kNalEndStream;
}

struct AuScan {
    bool bVcl = false;
    bool bSps = false;
    bool bPps = false;
};

// End of the access unit that starts at iPos: the start of the first NAL unit that opens the
// next one (a new picture's first slice has first_mb_in_slice 0, the single ue(v) bit 1), or
// iLen. Bytes before the first start code stay with the unit.
int au_end(const uint8_t *pucData, int iLen, int iPos, AuScan *pstScan)
{
    int iPayload = 0;
    int iStart = next_start(pucData, iLen, iPos, &iPayload);
    while (iStart < iLen) {
        const int iType = iPayload < iLen ? (pucData[iPayload] & 0x1F) : -1;
        if (pstScan->bVcl) {
            const bool bNewPicture = is_vcl(iType) && iPayload + 1 < iLen && (pucData[iPayload + 1] & 0x80);
            if (opens_unit(iType) || bNewPicture) {
                return iStart;
            }
        }
        pstScan->bVcl |= is_vcl(iType);
        pstScan->bSps |= iType == kNalSps;
        pstScan->bPps |= iType == kNalPps;
        iStart = next_start(pucData, iLen, iPayload, &iPayload);
    }
    return iLen;
}

// End of the end-of-sequence / end-of-stream units at iPos (iPos when none starts there).
int skip_end_units(const uint8_t *pucData, int iLen, int iPos)
{
    int iPayload = 0;
    while (next_start(pucData, iLen, iPos, &iPayload) == iPos && iPayload < iLen) {
        const int iType = pucData[iPayload] & 0x1F;
        if (iType != kNalEndSeq && iType != kNalEndStream) {
            break;
        }
        int iNext = 0;
        iPos = next_start(pucData, iLen, iPayload + 1, &iNext);
    }
    return iPos;
}

// End of the JPEG picture at iPos: just after its EOI marker (ITU-T T.81 B.1), walking the
// marker segments and the entropy-coded data; iLen when the picture is cut or broken, so that
// the decoder sees (and refuses) all of it.
int jpeg_end(const uint8_t *pucData, int iLen, int iPos)
{
    if (iPos + 1 >= iLen || pucData[iPos] != 0xFF || pucData[iPos + 1] != 0xD8) {
        return iLen;
    }
    int i = iPos + 2;
    while (i + 1 < iLen) {
        if (pucData[i] != 0xFF) {
            return iLen;
        }
        const int iMarker = pucData[i + 1];
        if (iMarker == 0xFF) {   // fill byte
            ++i;
            continue;
        }
        if (iMarker == 0xD9) {
            return i + 2;
        }
        if (iMarker == 0x01 || (iMarker >= 0xD0 && iMarker <= 0xD7)) {
            i += 2;
            continue;
        }
        if (i + 3 >= iLen) {
            return iLen;
        }
        const int iSegLen = pucData[i + 2] << 8 | pucData[i + 3];
        if (iSegLen < 2) {
            return iLen;
        }
        i += 2 + iSegLen;
        if (iMarker == 0xDA) {   // entropy-coded data runs to the next marker other than RSTn
            while (i + 1 < iLen) {
                const int iNext = pucData[i + 1];
                if (pucData[i] == 0xFF && iNext != 0 && iNext != 0xFF && !(iNext >= 0xD0 && iNext <= 0xD7)) {
                    break;
                }
                ++i;
            }
        }
    }
    return iLen;
}

// The plain format of the deprecated full-range ("J") formats that libavcodec's JPEG decoder
// still gives; the range then travels as a colour detail of the converter.
AVPixelFormat plain_format(int iFormat, bool *pbFullRange)
{
    *pbFullRange = true;
    switch (iFormat) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
    default:
        *pbFullRange = false;
        return static_cast<AVPixelFormat>(iFormat);
    }
}

// The colour matrix libavfilter's scale filter picks for a frame ("auto"): the frame's own,
// BT.601 when it names none that libswscale knows.
const int *frame_coefficients(const AVFrame *pstFrame)
{
    int iSpace = pstFrame->colorspace;
    if (iSpace < 1 || iSpace > 10 || iSpace == 8) {
        iSpace = AVCOL_SPC_BT470BG;
    }
    return sws_getCoefficients(iSpace);
}

}   // namespace

Decoder_Video::~Decoder_Video()
{
    Decoder_Video::Close();
}

int Decoder_Video::Close()
{
    avcodec_free_context(&m_pstCtx);
    av_packet_free(&m_pstPkt);
    av_frame_free(&m_pstFrame);
    av_buffer_unref(&m_pstInBuf);
    sws_freeContext(m_pstSws);
    m_pstSws = nullptr;
    memset(m_iSwsKey, 0, sizeof(m_iSwsKey));
    m_bStreamInfoKnown = m_bSpsSeen = m_bPpsSeen = false;
    m_iColor = -1;
    m_iWidth = m_iHeight = m_iLineBytes = m_iPictureSize = 0;
    return DEC_OK;
}

int Decoder_Video::iInitCodec(const VideoDecoderConf *pstConf, int iCodecId, bool bHeader)
{
    if (pstConf == nullptr || pstConf->iWidth < 1 || pstConf->iHeight < 1 || pstConf->iWidth % 8 != 0 ||
        pstConf->iHeight % 8 != 0 || pstConf->iWidth > DEC_VIDEO_SIZE_MAX || pstConf->iHeight > DEC_VIDEO_SIZE_MAX ||
        pstConf->iThreads < 0 || (pstConf->iHeaderLen > 0 && pstConf->pucHeader == nullptr)) {
        Close();
        return DEC_ERR_ARG;
    }
    Close();
    m_iWidth = pstConf->iWidth;
    m_iHeight = pstConf->iHeight;
    m_iColor = pstConf->iColorMode == DEC_COLOR_RGB32 ? DEC_COLOR_RGB32 : 0;
    m_iLineBytes = m_iWidth * 4;
    m_iPictureSize = m_iColor == DEC_COLOR_RGB32 ? m_iWidth * m_iHeight * 4 : m_iWidth * m_iHeight * 3 / 2;

    const AVCodec *pstCodec = avcodec_find_decoder(static_cast<AVCodecID>(iCodecId));
    if (pstCodec == nullptr) {
        Close();
        return DEC_ERR_NONE;
    }
    m_pstCtx = avcodec_alloc_context3(pstCodec);
    m_pstPkt = av_packet_alloc();
    m_pstFrame = av_frame_alloc();
    if (m_pstCtx == nullptr || m_pstPkt == nullptr || m_pstFrame == nullptr) {
        Close();
        return DEC_ERR_MEMORY;
    }
    // Each Decode must hand back the pictures of its own input: no frame threads (they hold
    // pictures back by one per thread) and no reordering delay.
    m_pstCtx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    m_pstCtx->thread_type = FF_THREAD_SLICE;
    m_pstCtx->thread_count = pstConf->iThreads;
    if (bHeader) {
        // The parameter sets are the decoder's initial data, read when it opens.
        const size_t ulLen = static_cast<size_t>(pstConf->iHeaderLen);
        m_pstCtx->extradata = static_cast<uint8_t *>(av_mallocz(ulLen + AV_INPUT_BUFFER_PADDING_SIZE));
        if (m_pstCtx->extradata == nullptr) {
            Close();
            return DEC_ERR_MEMORY;
        }
        memcpy(m_pstCtx->extradata, pstConf->pucHeader, ulLen);
        m_pstCtx->extradata_size = pstConf->iHeaderLen;
    }
    if (avcodec_open2(m_pstCtx, pstCodec, nullptr) < 0) {
        Close();
        return DEC_ERR_NONE;
    }
    return DEC_OK;
}

int Decoder_Video::iSetOutputPitch(int iPitch)
{
    if (m_pstCtx == nullptr) {
        return DEC_ERR_INIT;
    }
    if (iPitch < 0) {
        return DEC_ERR_ARG;
    }
    if (m_iColor != DEC_COLOR_RGB32 || iPitch == 0) {
        return DEC_OK;
    }
    // A pitch below the width would overlap the lines and run the last one past the picture.
    if (iPitch < m_iWidth) {
        return DEC_ERR_ARG;
    }
    // The picture's bytes are counted in int (the caller's buffer size is an int): a pitch whose
    // picture would not fit one is refused, or the size would wrap and pass the buffer check.
    const int64_t llPicture = static_cast<int64_t>(iPitch) * 4 * m_iHeight;
    if (llPicture > INT_MAX) {
        return DEC_ERR_ARG;
    }
    m_iLineBytes = iPitch * 4;
    m_iPictureSize = static_cast<int>(llPicture);
    return DEC_OK;
}

int Decoder_Video::iCheckDecodeArgs(const uint8_t *pucIn, int iInLen, const uint8_t *pucOut, int iOutSize) const
{
    if (m_pstCtx == nullptr) {
        return DEC_ERR_INIT;
    }
    if (pucIn == nullptr || iInLen <= 0 || pucOut == nullptr || iOutSize < 0) {
        return DEC_ERR_ARG;
    }
    if (iOutSize < m_iPictureSize) {
        return DEC_ERR_OUTPUT;
    }
    return DEC_OK;
}

int Decoder_Video::iSendUnit(const uint8_t *pucData, int iLen)
{
    // libavcodec reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past a packet, so the unit is
    // copied into a padded buffer of our own; it is reused once the decoder has let it go.
    const size_t ulNeed = static_cast<size_t>(iLen) + AV_INPUT_BUFFER_PADDING_SIZE;
    if (m_pstInBuf == nullptr || m_pstInBuf->size < ulNeed || !av_buffer_is_writable(m_pstInBuf)) {
        av_buffer_unref(&m_pstInBuf);
        m_pstInBuf = av_buffer_alloc(ulNeed + ulNeed / 2);
        if (m_pstInBuf == nullptr) {
            return -1;
        }
    }
    memcpy(m_pstInBuf->data, pucData, static_cast<size_t>(iLen));
    memset(m_pstInBuf->data + iLen, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    m_pstPkt->buf = av_buffer_ref(m_pstInBuf);
    if (m_pstPkt->buf == nullptr) {
        return -1;
    }
    m_pstPkt->data = m_pstInBuf->data;
    m_pstPkt->size = iLen;
    const int iRet = avcodec_send_packet(m_pstCtx, m_pstPkt);
    av_packet_unref(m_pstPkt);
    return iRet < 0 ? -1 : 0;
}

int Decoder_Video::iReceivePicture(uint8_t *pucOut)
{
    if (avcodec_receive_frame(m_pstCtx, m_pstFrame) < 0) {
        return 0;
    }
    AVFrame *pstF = m_pstFrame;
    const int aiKey[5] = {pstF->width, pstF->height, pstF->format, pstF->colorspace, pstF->color_range};
    if (m_pstSws == nullptr || memcmp(aiKey, m_iSwsKey, sizeof(aiKey)) != 0) {
        const AVPixelFormat eDst = m_iColor == DEC_COLOR_RGB32 ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_YUV420P;
        bool bFullRange = false;
        const AVPixelFormat eSrc = plain_format(pstF->format, &bFullRange);
        m_pstSws = sws_getCachedContext(m_pstSws, pstF->width, pstF->height, eSrc,
                                        m_iWidth, m_iHeight, eDst, SWS_POINT, nullptr, nullptr, nullptr);
        if (m_pstSws == nullptr) {
            av_frame_unref(pstF);
            return -1;
        }
        // The same colour details as ffmpeg's scale filter, so pictures match its output.
        int *piInv = nullptr, *piTable = nullptr;
        int iSrcRange = 0, iDstRange = 0, iBright = 0, iContrast = 0, iSat = 0;
        sws_getColorspaceDetails(m_pstSws, &piInv, &iSrcRange, &piTable, &iDstRange, &iBright, &iContrast, &iSat);
        if (pstF->color_range != AVCOL_RANGE_UNSPECIFIED) {
            iSrcRange = pstF->color_range == AVCOL_RANGE_JPEG;
        } else if (bFullRange) {
            iSrcRange = 1;
        }
        const int *piCoef = frame_coefficients(pstF);
        sws_setColorspaceDetails(m_pstSws, piCoef, iSrcRange, piCoef, iDstRange, iBright, iContrast, iSat);
        memcpy(m_iSwsKey, aiKey, sizeof(aiKey));
    }
    uint8_t *apucDst[4] = {pucOut, nullptr, nullptr, nullptr};
    int aiStride[4] = {m_iLineBytes, 0, 0, 0};
    if (m_iColor != DEC_COLOR_RGB32) {
        // YV12: the Y plane, then V, then U, each chroma plane half the size both ways.
        const int iLuma = m_iWidth * m_iHeight;
        const int iChroma = iLuma / 4;
        apucDst[2] = pucOut + iLuma;             // V
        apucDst[1] = pucOut + iLuma + iChroma;   // U
        aiStride[0] = m_iWidth;
        aiStride[1] = aiStride[2] = m_iWidth / 2;
    }
    const int iLines = sws_scale(m_pstSws, pstF->data, pstF->linesize, 0, pstF->height, apucDst, aiStride);
    av_frame_unref(pstF);
    return iLines > 0 ? 1 : -1;
}

int Decoder_H264::Init(const VideoDecoderConf *pstConf)
{
    const bool bHeader = pstConf != nullptr && pstConf->pucHeader != nullptr && pstConf->iHeaderLen >= 1;
    int iRet = iInitCodec(pstConf, AV_CODEC_ID_H264, bHeader);
    if (iRet != DEC_OK || !bHeader) {
        return iRet;
    }
    // The stream is known once the header has given an SPS and a PPS.
    AuScan stScan;
    int iPos = 0;
    while (iPos < pstConf->iHeaderLen) {
        iPos = au_end(pstConf->pucHeader, pstConf->iHeaderLen, iPos, &stScan);
        stScan.bVcl = false;
    }
    if (!stScan.bSps || !stScan.bPps) {
        Close();
        return DEC_ERR_NONE;
    }
    m_bSpsSeen = m_bPpsSeen = m_bStreamInfoKnown = true;
    return DEC_OK;
}

int Decoder_H264::Decode(const uint8_t *pucIn, int iInLen, uint8_t *pucOut, int iOutSize, int *piConsumed)
{
    if (piConsumed != nullptr) {
        *piConsumed = 0;
    }
    int iRet = iCheckDecodeArgs(pucIn, iInLen, pucOut, iOutSize);
    if (iRet != DEC_OK) {
        return iRet;
    }
    int iPos = 0;
    int iWritten = 0;
    int iResult = DEC_ERR_NONE;
    while (iPos < iInLen) {
        iPos = skip_end_units(pucIn, iInLen, iPos);
        // Pictures the decoder still holds come first.
        while (iOutSize - iWritten >= m_iPictureSize && iReceivePicture(pucOut + iWritten) == 1) {
            iWritten += m_iPictureSize;
        }
        if (iPos >= iInLen || iOutSize - iWritten < m_iPictureSize) {
            break;
        }
        AuScan stScan;
        const int iEnd = au_end(pucIn, iInLen, iPos, &stScan);
        m_bSpsSeen |= stScan.bSps;
        m_bPpsSeen |= stScan.bPps;
        if (stScan.bVcl && !(m_bSpsSeen && m_bPpsSeen)) {
            iPos = iEnd;
            iResult = DEC_ERR_NO_STREAM;
            break;
        }
        m_bStreamInfoKnown = m_bSpsSeen && m_bPpsSeen;
        iSendUnit(pucIn + iPos, iEnd - iPos);   // a refused unit is a lost picture
        iPos = iEnd;
        while (iOutSize - iWritten >= m_iPictureSize && iReceivePicture(pucOut + iWritten) == 1) {
            iWritten += m_iPictureSize;
        }
    }
    if (iResult != DEC_ERR_NO_STREAM) {
        iPos = skip_end_units(pucIn, iInLen, iPos);
    }
    if (piConsumed != nullptr) {
        *piConsumed = iPos;
    }
    if (iWritten > 0) {
        return iWritten;
    }
    return iResult;
}

int Decoder_JPEG::Init(const VideoDecoderConf *pstConf)
{
    return iInitCodec(pstConf, AV_CODEC_ID_MJPEG, false);
}

int Decoder_JPEG::Decode(const uint8_t *pucIn, int iInLen, uint8_t *pucOut, int iOutSize, int *piConsumed)
{
    if (piConsumed != nullptr) {
        *piConsumed = 0;
    }
    int iRet = iCheckDecodeArgs(pucIn, iInLen, pucOut, iOutSize);
    if (iRet != DEC_OK) {
        return iRet;
    }
    int iPos = 0;
    int iWritten = 0;
    while (iPos < iInLen && iOutSize - iWritten >= m_iPictureSize) {
        const int iEnd = jpeg_end(pucIn, iInLen, iPos);
        const bool bSent = iSendUnit(pucIn + iPos, iEnd - iPos) == 0;
        const int iGot = bSent ? iReceivePicture(pucOut + iWritten) : 0;
        // Each picture starts from a fresh decoder state; nothing of a failed one is kept.
        avcodec_flush_buffers(m_pstCtx);
        if (iGot != 1) {
            iPos = iInLen;   // a failed picture takes the rest of the input with it
            break;
        }
        iWritten += m_iPictureSize;
        iPos = iEnd;
    }
    if (piConsumed != nullptr) {
        *piConsumed = iPos;
    }
    return iWritten > 0 ? iWritten : DEC_ERR_NONE;
}

Decoder_Video *pCreateVideoDecoder(int iCode)
{
    switch (iCode) {
    case DEC_CODE_H264:
        return new (std::nothrow) Decoder_H264();
    case DEC_CODE_JPEG:
        return new (std::nothrow) Decoder_JPEG();
    default:
        return nullptr;
    }
}

void vDeleteVideoDecoder(Decoder_Video *pDecoder)
{
    delete pDecoder;
}
