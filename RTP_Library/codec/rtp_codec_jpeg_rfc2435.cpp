// The RFC 2435 JPEG formats without header extension: plain (records in, records out) and from
// JFIF (pictures in, rebuilt JFIF pictures out). Sending on the session's sender thread; check,
// get and get_codec_header with the session's receive lock held.
#include "rtp_codec_jpeg_rfc2435.h"
#include <cstdlib>
#include <cstring>
#include "rtp.h"
#include "rtp_rbuf.h"

// Default property for the JFIF format. Compared with the header-extension default it adds DHT and
// DQT to the analysis, because here no extension carries the picture's own segments and the
// receiver has only the RFC 2435 records to rebuild from. With ucEvery 0, the first good picture
// fills the stored headers and later pictures are sent under those same headers until a failure
// drops them.
const jpeg_onvif_ex_default jpeg_property = {
    .ulFlags = JPEG_ANALYZE_SOF0 | JPEG_ANALYZE_DHT | JPEG_ANALYZE_SOS | JPEG_ANALYZE_DQT | JPEG_ANALYZE_DRI,
    .ucEvery = 0};

// --- send ----------------------------------------------------------------------------------------
int rtp_jpeg_set_codec_header(void *, uint8_t *pucOut, int iRoom, void *pvArg)
{
    // This format has no property to fall back on, so the caller must supply the records with each
    // send.
    if (pvArg == nullptr) {
        return RTPLIB_EINVAL;
    }
    return jpeg_write_headers((const jpeg_headers *)pvArg, pucOut, iRoom);
}

// Sends entropy-coded data under the records, cut at the room (both formats). Data bytes sent or
// a negative code.
static int jpeg_send_entropy(rtp_session *pstSession, const uint8_t *pucData, int iLen, int iMarker, uint32_t ulTs,
                             const jpeg_headers *pstRec, const rtp_ext *pstExt)
{
    // The main header is mandatory, while the restart and quantization records are needed only
    // when the type and Q below call for them.
    if (pstRec == nullptr || pstRec->pstMain == nullptr) {
        return RTPLIB_EINVAL;
    }
    // Works on a copy because the offset advances with each packet. The caller's records, which
    // may be the property's stored headers, must keep their starting offset for the next picture.
    jpeg_main_header stMain = *pstRec->pstMain;
    const jpeg_qt_header *pstQt = pstRec->pstQt;
    // RFC 2435 types 64 to 127 mean that a restart header follows the main header.
    bool bRestart = stMain.ucType >= 64 && stMain.ucType <= 127;
    // Q values from 128 announce in-band tables, which belong only in the packet at fragment
    // offset 0. A caller that starts at a later offset therefore sends none.
    bool bQt = stMain.ucQ >= 128 && stMain.ulOffset == 0;
    // A table length of 0 is legal and needs no table bytes; any other length without a pointer is
    // refused before a packet goes out.
    if ((bRestart && pstRec->pstRestart == nullptr) ||
        (bQt && (pstQt == nullptr || (pstQt->usLength != 0 && pstQt->pucTables == nullptr)))) {
        return RTPLIB_EINVAL;
    }
    jpeg_restart_header stRestart = bRestart ? *pstRec->pstRestart : jpeg_restart_header{};
    // RFC 2435 3.1.7: with a count of 0x3FFF the F and L flags are the same on every packet;
    // otherwise they mark the first and the last packet of the run of restart intervals.
    bool bFlagsPerFrame = bRestart && stRestart.usCount != 0x3FFF;
    // Keeps the caller's flags, since the loop overwrites the ones in stRestart for each packet.
    const uint8_t ucF = stRestart.ucF, ucL = stRestart.ucL;
    // The main header takes 8 bytes and the restart header 4. The quantization header adds 4 plus
    // its tables, so 128 table bytes cost the first packet 132 more.
    int iBase = 8 + (bRestart ? 4 : 0);
    int iRoom = rtp_get_payload_length_max(pstSession, pstExt, iBase + (bQt ? 4 + pstQt->usLength : 0), nullptr,
                                           nullptr);
    // Later packets carry neither the extension nor the tables, so their room is worked out
    // separately from the first packet's.
    int iLaterRoom = rtp_get_payload_length_max(pstSession, nullptr, iBase, nullptr, nullptr);
    // A first packet without room for data is accepted only when there is no data. With data, the
    // loop would send empty packets and never advance.
    if (iRoom < 0 || (iRoom == 0 && iLen > 0) || iLaterRoom <= 0) {
        return RTPLIB_EINVAL;
    }
    // Finds the offset of the last packet before anything is sent, so an oversized picture fails
    // whole. For 3000 bytes at offset 0 with rooms 1000 and 1200, it is 1000 + 1999 / 1200 * 1200
    // = 2200. The -1 keeps an exactly full last packet from counting as one more.
    long lLastOffset = iLen > iRoom ? (long)stMain.ulOffset + iRoom + (long)(iLen - iRoom - 1) / iLaterRoom * iLaterRoom
                                    : (long)stMain.ulOffset;
    if (lLastOffset > 0xFFFFFF) {
        return RTPLIB_EINVAL;   // the fragment offset has 24 bits
    }
    // Points at the local copies, so changes to the offset and flags in the loop show up in the
    // next packet's headers.
    jpeg_headers stHdr = {&stMain, bRestart ? &stRestart : nullptr, nullptr};
    int iSent = 0;
    const rtp_ext *pstFirstExt = pstExt;
    // Runs at least once, so empty data still yields one packet, which is both first and last and
    // carries the marker.
    for (bool bFirst = true;; bFirst = false) {
        bool bLast = iLen - iSent <= iRoom;
        int n = bLast ? iLen - iSent : iRoom;
        // The offset leaves 0 after the first packet, because every packet but the last carries at
        // least one byte. The tables therefore go out once.
        stHdr.pstQt = bQt && stMain.ulOffset == 0 ? pstRec->pstQt : nullptr;
        // The first packet may keep F and the last may keep L, but only if the caller set them; a
        // single packet keeps both.
        if (bFlagsPerFrame) {
            stRestart.ucF = bFirst ? ucF : 0;
            stRestart.ucL = bLast ? ucL : 0;
        }
        // The caller's marker goes on the last packet only. A failure here ends the picture,
        // though earlier fragments have already been passed on.
        int iRet = rtp_data_send(pstSession, pucData + iSent, n, bLast ? iMarker : 0, ulTs, &stHdr, pstFirstExt);
        if (iRet < 0) {
            return iRet;
        }
        iSent += n;
        if (bLast) {
            return iSent;
        }
        // Only the first packet uses the smaller room and the extension; from here on the later
        // values apply.
        stMain.ulOffset += (uint32_t)n;
        iRoom = iLaterRoom;
        pstFirstExt = nullptr;
    }
}

int rtp_jpeg_send_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                         void *pvArg, const rtp_ext *pstExt)
{
    if (pstSession == nullptr || pvArg == nullptr) {
        return RTPLIB_EINVAL;
    }
    int iRet = rtp_codec_send_args(pvData, iLen, pstExt);
    if (iRet < 0) {
        return iRet;
    }
    return jpeg_send_entropy(pstSession, (const uint8_t *)pvData, iLen, iMarker, ulTs, (const jpeg_headers *)pvArg,
                             pstExt);
}

int rtp_jpeg_send(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs, void *pvArg)
{
    return rtp_jpeg_send_rtpext(pstSession, pvData, iLen, iMarker, ulTs, pvArg, nullptr);
}

// Clears the pointer and ucReady together, so that ucReady is never left set without stored
// headers. The next picture then gets a full analysis.
static void jpeg_ex_forget_headers(jpeg_onvif_ex_prop *pstProp)
{
    free(pstProp->pstStored);
    pstProp->pstStored = nullptr;
    pstProp->ucReady = 0;
}

int rtp_jpeg_ex_send_frame_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                                  void *pvArg, const rtp_ext *pstExt)
{
    if (pstSession == nullptr || pvData == nullptr || rtp_codec_send_args(pvData, iLen, pstExt) < 0) {
        return RTPLIB_EINVAL;
    }
    jpeg_onvif_ex_prop *pstProp = (jpeg_onvif_ex_prop *)pstSession->pvProperty;
    if (pstProp == nullptr) {
        return RTPLIB_EINCOMPLETE;
    }
    const uint8_t *pucPic = (const uint8_t *)pvData;
    // Without settings from the caller, both fields are 0.
    jpeg_settings stSettings = pvArg ? *(const jpeg_settings *)pvArg : jpeg_settings{0, 0};
    jpeg_analysis stRec;
    // A full analysis is due for every picture if ucEvery is set, otherwise only while no headers
    // are stored.
    bool bFull = pstProp->ucEvery || !pstProp->ucReady;
    // Runs for every picture even when the stored headers are reused, because the scan start and
    // EOI offset differ from picture to picture.
    int iReached = analyze_jpeg_data(pucPic, iLen, &stRec, bFull, &stSettings);
    if (iReached < 0) {
        return RTPLIB_EINVAL;
    }
    if (bFull) {
        // Built on the stack first, so the stored block is overwritten only by headers that passed
        // the checks.
        jpeg_header_block stBlock;
        // RFC 2435 gives width and height 8 bits of 8-pixel blocks: larger pictures cannot travel.
        if (make_jpeg_codec_header(&stRec, &stBlock) < 0 || stRec.usWidth > 2040 || stRec.usHeight > 2040 ||
            stRec.usWidth == 0 || stRec.usHeight == 0) {
            // Drops the older headers too, so a later picture cannot go out under those of a
            // picture before the refused one.
            jpeg_ex_forget_headers(pstProp);
            return RTPLIB_EINVAL;
        }
        if (pstProp->pstStored == nullptr &&
            (pstProp->pstStored = (jpeg_header_block *)malloc(sizeof(jpeg_header_block))) == nullptr) {
            jpeg_ex_forget_headers(pstProp);
            return RTPLIB_ENOMEM;
        }
        // stRec holds pointers to its records and stBlock ends with this branch, so the stored
        // block needs pointers that do not lead back into stBlock.
        jpeg_header_block_copy(pstProp->pstStored, &stBlock);
        pstProp->ucReady = 1;
    }
    // Sends only the bytes between the SOS segment and EOI. With the scan at 600 and EOI at 20600,
    // 20000 bytes travel; the receiver adds its own EOI.
    int iRet = jpeg_send_entropy(pstSession, pucPic + stRec.iScanStart, stRec.iEoiOffset - stRec.iScanStart, iMarker,
                                 ulTs, &pstProp->pstStored->stRec, pstExt);
    // Success reports the position reached in the caller's buffer, not the number of entropy bytes
    // sent.
    return iRet < 0 ? iRet : iReached;
}

int rtp_jpeg_ex_send_frame(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                           void *pvArg)
{
    return rtp_jpeg_ex_send_frame_rtpext(pstSession, pvData, iLen, iMarker, ulTs, pvArg, nullptr);
}

// --- receive -------------------------------------------------------------------------------------
int rtp_jpeg_get_codec_header(void *, const uint8_t *pucPayload, int iLen, void **ppvHeader)
{
    if (ppvHeader == nullptr) {
        return RTPLIB_EINVAL;
    }
    jpeg_header_block *b = nullptr;
    int iHdr = jpeg_parse_headers(pucPayload, iLen, &b);
    // The caller's pointer is written only on success and stays untouched when parsing fails.
    if (iHdr >= 0) {
        *ppvHeader = b;
    }
    return iHdr;
}

int rtp_jpeg_ex_get_codec_header(void *pvProperty, const uint8_t *pucPayload, int iLen, void **ppvHeader)
{
    if (pvProperty != nullptr && iLen < 8) {
        return RTPLIB_EINVAL;   // every packet of this format carries the main header
    }
    return rtp_jpeg_onvif_ex_get_codec_header(pvProperty, pucPayload, iLen, ppvHeader);
}

int rtp_jpeg_check_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTs)
{
    rtp_source *pstSrc = nullptr;
    rtp_frame *pstFrame = nullptr;
    int iRet = rtp_codec_check_begin(pstSession, ulSsrc, pulTs, &pstSrc, &pstFrame);
    if (iRet < 0) {
        return iRet;
    }
    // Stops at the first failing test and returns its code, so the payload checks below see only
    // frames that passed the order, marker and gap tests.
    if ((iRet = rtp_codec_check_follows(pstSrc, pstFrame)) < 0 || (iRet = rtp_codec_check_marker(pstFrame)) < 0 ||
        (iRet = rtp_codec_check_gaps(pstFrame)) < 0) {
        return iRet;
    }
    // A picture starts at fragment offset 0: a frame that does not has lost its first packets,
    // which nothing else tells after a resync.
    const jpeg_headers *pstHdr = jpeg_pkt_headers((const rtp_pkt *)pstFrame->stPackets.first);
    if (pstHdr == nullptr || pstHdr->pstMain->ulOffset != 0) {
        return RTPLIB_EPAYLOAD;
    }
    return jpeg_restart_flags_match(pstFrame) ? RTPLIB_OK : RTPLIB_EPAYLOAD;
}

int rtp_jpeg_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                              uint32_t *pulTs, void *pvArg, rtp_ext *pstExt)
{
    rtp_source *pstSrc = nullptr;
    rtp_frame *pstFrame = nullptr;
    int iRet = rtp_codec_get_begin(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTs, pvArg, false, &pstSrc,
                                   &pstFrame);
    if (iRet < 0) {
        return iRet;
    }
    // Copies the records into the caller's jpeg_header_block before the hand-out, so a header
    // failure returns with the frame not yet handed out.
    if (pvArg != nullptr && (iRet = jpeg_frame_headers(pstFrame, (jpeg_header_block *)pvArg)) < 0) {
        return iRet;
    }
    return rtp_codec_hand_out(pstSession, pstSrc, pstFrame, pvBuf, piMarker, pulTs, pstExt, false);
}

int rtp_jpeg_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                       uint32_t *pulTs, void *pvArg)
{
    return rtp_jpeg_get_frame_rtpext(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTs, pvArg, nullptr);
}

int rtp_jpeg_ex_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                                 uint32_t *pulTs, void *, rtp_ext *pstExt)
{
    if (pstSession == nullptr || pvBuf == nullptr || piMarker == nullptr || pulTs == nullptr) {
        return RTPLIB_EINVAL;
    }
    jpeg_onvif_ex_prop *pstProp = (jpeg_onvif_ex_prop *)pstSession->pvProperty;
    if (pstProp == nullptr) {
        return RTPLIB_EINCOMPLETE;
    }
    rtp_source *pstSrc = nullptr;
    rtp_frame *pstFrame = nullptr;
    int iRet = rtp_codec_oldest(pstSession, ulSsrc, &pstSrc, &pstFrame);
    if (iRet < 0) {
        return iRet;
    }
    if (pstFrame->stPackets.first == nullptr) {
        return RTPLIB_EINCOMPLETE;
    }
    // pvArg is ignored in this format: the records go into a local block and reach the caller only
    // as the rebuilt JFIF header.
    jpeg_header_block stBlock;
    if ((iRet = jpeg_frame_headers(pstFrame, &stBlock)) < 0) {
        return iRet;
    }
    uint8_t *pucOut = (uint8_t *)pvBuf;
    // Writes the header straight into the caller's buffer; its length decides where the entropy
    // data starts.
    int iHeader = make_jpeg_file_header(&pstProp->stCache, &stBlock.stRec, pucOut, iSize);
    if (iHeader < 0) {
        return iHeader;
    }
    int iEntropy = pstFrame->lPayloadBytes;
    // An empty COM segment, whose length 2 counts only the length field itself, followed by EOI.
    static const uint8_t aucTail[] = {0xFF, 0xFE, 0x00, 0x02, 0xFF, JPEG_EOI};
    // Checks the whole picture before the hand-out. A 600-byte header, 20000 data bytes and the
    // 6-byte tail need 20606 bytes; with less, the call returns before the frame is handed out.
    if ((long)iHeader + iEntropy + (long)sizeof(aucTail) > iSize) {
        return RTPLIB_ESHORTBUF;
    }
    iRet = rtp_codec_hand_out(pstSession, pstSrc, pstFrame, pucOut + iHeader, piMarker, pulTs, pstExt, false);
    if (iRet < 0) {
        return iRet;
    }
    // The tail is placed by the expected byte count, so a differing count would leave a gap or
    // overwrite data.
    if (iRet != iEntropy) {
        return RTPLIB_EINCOMPLETE;
    }
    memcpy(pucOut + iHeader + iEntropy, aucTail, sizeof(aucTail));
    return iHeader + iEntropy + (int)sizeof(aucTail);
}

int rtp_jpeg_ex_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                          uint32_t *pulTs, void *pvArg)
{
    return rtp_jpeg_ex_get_frame_rtpext(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTs, pvArg, nullptr);
}

// The plain format keeps no state between pictures, hence no property functions.
static const _func_tbl jpeg_func_tbl = {
    .send = rtp_jpeg_send,
    .send_rtpext = rtp_jpeg_send_rtpext,
    .check_frame = rtp_jpeg_check_frame,
    .get_frame = rtp_jpeg_get_frame,
    .get_frame_rtpext = rtp_jpeg_get_frame_rtpext,
    .delete_frame = rtp_common_delete_frame,
    .get_codec_header = rtp_jpeg_get_codec_header,
    .set_codec_header = rtp_jpeg_set_codec_header,
    .free_codec_header = rtp_jpeg_free_codec_header,
    .create_codec_property = nullptr,
    .destroy_codec_property = nullptr,
};

// Shares the frame check, deletion and header writing with the plain format, but takes its
// property from the header-extension format. That is why send and get cast pvProperty to
// jpeg_onvif_ex_prop.
static const _func_tbl jpeg_ex_func_tbl = {
    .send = rtp_jpeg_ex_send_frame,
    .send_rtpext = rtp_jpeg_ex_send_frame_rtpext,
    .check_frame = rtp_jpeg_check_frame,
    .get_frame = rtp_jpeg_ex_get_frame,
    .get_frame_rtpext = rtp_jpeg_ex_get_frame_rtpext,
    .delete_frame = rtp_common_delete_frame,
    .get_codec_header = rtp_jpeg_ex_get_codec_header,
    .set_codec_header = rtp_jpeg_set_codec_header,
    .free_codec_header = rtp_jpeg_free_codec_header,
    .create_codec_property = rtp_jpeg_onvif_ex_create_codec_property,
    .destroy_codec_property = rtp_jpeg_onvif_ex_destroy_codec_property,
};

_codec_tbl jpeg_codec_tbl = {
    .pstFunc = &jpeg_func_tbl, .iPayloadType = 26, .iClockRate = 90000, .iMinFrame = 0, .pvProperty = nullptr};
// Payload type and clock rate equal the plain format's, so the choice of table, not the payload
// type, decides whether callers exchange records or whole pictures.
_codec_tbl jpeg_ex_codec_tbl = {
    .pstFunc = &jpeg_ex_func_tbl, .iPayloadType = 26, .iClockRate = 90000, .iMinFrame = 0, .pvProperty = &jpeg_property};
