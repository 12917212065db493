// JPEG payload with header extension (payload type 26). Sending: the picture is analysed, its
// RFC 2435 headers kept in the session property, and its header segments sent in the RTP header
// extension of the first packets (after the caller's words and a 0xFFD8 sub-header when the caller
// gives words), the entropy-coded data in the payload. Receiving: the header is rebuilt from the
// extension (the picture's own DQT/DHT/SOF kept when present) or, for plain RFC 2435 streams,
// from the RFC 2435 headers. Send on the sender thread; the rest under the receive lock.
#include "rtp_codec_jpeg_onvif_ex.h"
#include <cstdlib>
#include <cstring>
#include <vector>
#include "rtp.h"
#include "rtp_rbuf.h"

// Sends and receives JPEG pictures whose header segments travel in RTP header extensions, with the
// entropy-coded data as RFC 2435 payload. The send path analyses a picture, stores its RFC 2435
// headers in the session property, then spreads the extension and data over packets in one loop.
// On the receive path each packet's headers are parsed on arrival, the frame is checked for
// completeness, and the JFIF header is rebuilt in front of the joined payloads. The property ties
// pictures together: it keeps the sender's stored headers, the quantization-table cache and the
// last rebuilt DQT, DHT and SOF segments.
const jpeg_onvif_ex_default jpeg_onvif_ex_property = {
    .ulFlags = JPEG_ANALYZE_SOF0 | JPEG_ANALYZE_SOS | JPEG_ANALYZE_DRI | 0x30000, .ucEvery = 1};

// --- property --------------------------------------------------------------------------------------
static void clear_jpeg_onvif_ex_codec_property(jpeg_onvif_ex_prop *pstProp)
{
    // Records and ready flag are dropped together, because the send path takes a set ucReady as
    // proof that pstStored is filled. After this call the next picture goes through full analysis
    // again, whatever ucEvery says.
    free(pstProp->pstStored);
    pstProp->pstStored = nullptr;
    pstProp->ucReady = 0;
}

// The defaults are copied in, so the property does not refer to pvDefault afterwards. The caller
// receives ownership through *ppvProperty and gives it back to the destroy function; on failure
// *ppvProperty is left untouched.
int rtp_jpeg_onvif_ex_create_codec_property(const void *pvDefault, void **ppvProperty)
{
    if (pvDefault == nullptr || ppvProperty == nullptr) {
        return RTPLIB_EINVAL;
    }
    const jpeg_onvif_ex_default *pstDef = (const jpeg_onvif_ex_default *)pvDefault;
    jpeg_onvif_ex_prop *pstProp = (jpeg_onvif_ex_prop *)os_malloc(sizeof(jpeg_onvif_ex_prop));
    if (pstProp == nullptr) {
        return RTPLIB_ENOMEM;
    }
    pstProp->ulFlags = pstDef->ulFlags;
    pstProp->ucEvery = pstDef->ucEvery;
    queue_init(&pstProp->stCache);
    *ppvProperty = pstProp;
    return RTPLIB_OK;
}

// Accepts NULL. What the property owns goes first and the property itself last. The property comes
// from os_malloc and returns through os_free, while the stored header block and kept segments come
// from malloc and return through free, so the two pairs must not be mixed.
void rtp_jpeg_onvif_ex_destroy_codec_property(void *pvProperty)
{
    jpeg_onvif_ex_prop *pstProp = (jpeg_onvif_ex_prop *)pvProperty;
    if (pstProp == nullptr) {
        return;
    }
    clear_jpeg_onvif_ex_codec_property(pstProp);
    jpeg_qcache_clear(&pstProp->stCache);
    free(pstProp->pucDqt);
    free(pstProp->pucDht);
    free(pstProp->pucSof);
    os_free(pstProp);
}

// --- send ------------------------------------------------------------------------------------------
int rtp_jpeg_onvif_ex_set_codec_header(void *, uint8_t *pucOut, int iRoom, void *pvArg)
{
    if (pvArg == nullptr) {
        return 0;   // a packet that carries only extension bytes
    }
    return jpeg_write_headers((const jpeg_headers *)pvArg, pucOut, iRoom);
}

// Analyses the picture fully and stores its RFC 2435 headers in the property. The offset the
// analysis reached, or -105, -2.
static int jpeg_store_headers(jpeg_onvif_ex_prop *pstProp, const uint8_t *pucPic, int iLen,
                              const jpeg_settings *pstSettings, jpeg_analysis *pstRec)
{
    // Without DQT analysis the RFC 2435 Q is the encoder's quality, which must name a table.
    if (!(pstProp->ulFlags & JPEG_ANALYZE_DQT) && (pstSettings->ucQ < 1 || pstSettings->ucQ > 99)) {
        return RTPLIB_EINVAL;
    }
    // ulFlags selects the segments examined here, so the record holds values only for those; the
    // picture size is therefore read separately below.
    int iReached = analyze_jpeg_onvif_ex_data(pucPic, iLen, pstRec, pstProp->ulFlags, pstSettings);
    if (iReached < 0) {
        return RTPLIB_EINVAL;
    }
    jpeg_header_block stBlock;
    if (make_jpeg_codec_header(pstRec, &stBlock) < 0) {
        return RTPLIB_EINVAL;
    }
    // Any start-of-frame marker will do here. The 9 bytes needed are the marker (2), length (2),
    // precision (1), height (2) and width (2), which puts height at offset 5 and width at offset
    // 7.
    int iSof = search_jpeg_segment(pucPic, iLen, JPEG_ANY_SOF);
    if (iSof < 0 || iSof + 9 > iLen) {
        return RTPLIB_EINVAL;
    }
    int iH = pucPic[iSof + 5] << 8 | pucPic[iSof + 6];
    int iW = pucPic[iSof + 7] << 8 | pucPic[iSof + 8];
    // RFC 2435 carries at most 2040 pixels; larger pictures send 0 and rely on the extension's SOF.
    bool bFits = iW <= 2040 && iH <= 2040;
    // The size is sent in units of 8 pixels: 1920x1080 becomes 240 and 135, and 2040 gives 255,
    // the largest value a byte holds. One oversized side clears both: 2560x1440 sends 0 and 0,
    // which the receiver takes as "no size given".
    stBlock.stMain.ucWidth = bFits ? (uint8_t)(iW / 8) : 0;
    stBlock.stMain.ucHeight = bFits ? (uint8_t)(iH / 8) : 0;
    // The block is allocated for the first picture and reused for later ones.
    if (pstProp->pstStored == nullptr) {
        pstProp->pstStored = (jpeg_header_block *)malloc(sizeof(jpeg_header_block));
        if (pstProp->pstStored == nullptr) {
            clear_jpeg_onvif_ex_codec_property(pstProp);
            return RTPLIB_ENOMEM;
        }
    }
    // A plain struct assignment would leave the stored records pointing into the local stBlock;
    // this copy points them at the stored block's own fields.
    jpeg_header_block_copy(pstProp->pstStored, &stBlock);
    // Set last, after pstStored holds a complete set. With ucEvery at 0, later pictures then skip
    // the full analysis and reuse these headers.
    pstProp->ucReady = 1;
    return iReached;
}

// Sends one picture as a run of packets with the same timestamp and returns the offset the
// analysis reached, or a negative code. pstExt may be NULL; otherwise its words precede the JPEG
// part in the first packet's extension. A failure inside the packet loop leaves the earlier
// packets already sent.
int rtp_jpeg_onvif_ex_send_frame_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker,
                                        uint32_t ulTs, void *pvArg, const rtp_ext *pstExt)
{
    if (pstSession == nullptr || pvData == nullptr || iLen < 0 ||
        (pstExt != nullptr && pstExt->usLength != 0 && pstExt->pulData == nullptr)) {
        return RTPLIB_EINVAL;
    }
    jpeg_onvif_ex_prop *pstProp = (jpeg_onvif_ex_prop *)pstSession->pvProperty;
    if (pstProp == nullptr) {
        return RTPLIB_EINCOMPLETE;
    }
    const uint8_t *pucPic = (const uint8_t *)pvData;
    // Without settings the quality is 0, which jpeg_store_headers refuses unless DQT analysis is
    // enabled. With the default flags the caller therefore has to pass a quality from 1 to 99 for
    // each picture that is fully analysed.
    jpeg_settings stSettings = pvArg ? *(const jpeg_settings *)pvArg : jpeg_settings{0, 0};
    jpeg_analysis stRec;
    int iRet;
    int iReached;
    if (pstProp->ucEvery || !pstProp->ucReady) {
        iReached = jpeg_store_headers(pstProp, pucPic, iLen, &stSettings, &stRec);
    } else {
        // Flags 0 skip the segment contents but still yield iScanStart and iEoiOffset, which
        // differ from picture to picture and cannot be taken from the stored headers.
        iReached = analyze_jpeg_onvif_ex_data(pucPic, iLen, &stRec, 0, &stSettings);   // positions only
        iReached = iReached < 0 ? RTPLIB_EINVAL : iReached;
    }
    if (iReached < 0) {
        return iReached;
    }
    // The SOS marker must lie after the 2-byte SOI and before the scan data, because the copies
    // below use iSos - 2 and iScanStart - iSos as lengths.
    int iSos = search_jpeg_segment(pucPic, iLen, JPEG_SOS);
    if (iSos < 2 || iSos >= stRec.iScanStart) {
        return RTPLIB_EINCOMPLETE;
    }
    // Headers, with a copy of the main header whose fragment offset moves per packet.
    const jpeg_header_block *b = pstProp->pstStored;
    jpeg_main_header stMain = b->stMain;
    // In RFC 2435, types 64 to 127 carry a restart header and Q values from 128 up carry a
    // quantization table header. Stored records that lack a part their own type or Q asks for are
    // discarded, so that the next picture rebuilds them.
    bool bRestart = stMain.ucType >= 64 && stMain.ucType <= 127;
    bool bQt = stMain.ucQ >= 128;
    if ((bRestart && b->stRec.pstRestart == nullptr) ||
        (bQt && (b->stRec.pstQt == nullptr || (b->stQt.usLength != 0 && b->stQt.pucTables == nullptr)))) {
        clear_jpeg_onvif_ex_codec_property(pstProp);
        return RTPLIB_EINVAL;
    }
    // The record points at the local stMain, so changing the offset per packet leaves the stored
    // headers unchanged.
    jpeg_headers stHdr = {&stMain, bRestart ? b->stRec.pstRestart : nullptr, bQt ? b->stRec.pstQt : nullptr};

    // Extension buffer: caller words, sub-header, header segments, 0xFF fill, SOS segment.
    int iWords = pstExt != nullptr ? pstExt->usLength : 0;
    // The prefix is the caller's words plus one 4-byte sub-header, and is empty when the caller
    // gives none. The extension's own profile field then plays the sub-header's part.
    int iPrefix = iWords > 0 ? 4 * iWords + 4 : 0;
    int iD = stRec.iScanStart;
    // An RTP extension is counted in 32-bit words, so the total is rounded up to 4. With 2 caller
    // words and iScanStart 623, the prefix is 12 and the JPEG part 621 bytes: 633 becomes 636 with
    // 3 fill bytes.
    int iX = (iPrefix + iD - 2 + 3) & ~3;
    int iFill = iX - (iPrefix + iD - 2);
    uint8_t *pucExt = (uint8_t *)malloc((size_t)iX);
    if (pucExt == nullptr) {
        return RTPLIB_ENOMEM;
    }
    uint8_t *p = pucExt;
    if (iWords > 0) {
        memcpy(p, pstExt->pulData, 4u * iWords);
        p += 4 * iWords;
        // This count covers the case where the whole extension fits one packet: (636 - 12) / 4 =
        // 156 words. If the first packet has to split the extension, the loop overwrites it.
        int iCount = (iX - iPrefix) / 4;
        *p++ = 0xFF;
        *p++ = 0xD8;
        *p++ = (uint8_t)(iCount >> 8);
        *p++ = (uint8_t)iCount;
    }
    // The picture's SOI is left out: profile or sub-header 0xFFD8 stands for it, and the receiver
    // writes its own.
    memcpy(p, pucPic + 2, (size_t)(iSos - 2));
    p += iSos - 2;
    // The padding has to sit before SOS. Anything after the SOS segment would be read as
    // entropy-coded data, since the receiver puts the payload directly behind it.
    memset(p, 0xFF, (size_t)iFill);   // JPEG allows fill bytes before a marker (T.81 B.1.1.2)
    p += iFill;
    memcpy(p, pucPic + iSos, (size_t)(iD - iSos));

    // The main header takes 8 bytes and the restart header 4; the table header adds 4 plus its
    // tables, for example 4 + 128 = 132 for two 8-bit tables.
    int iP0 = 8 + (bRestart ? 4 : 0);
    int iPq = bQt ? 4 + b->stQt.usLength : 0;
    rtp_ext stProbe = {0xFFD8, (uint16_t)(iWords > 0 ? iWords + 1 : 0), nullptr};
    // The caller's words, the sub-header and the RFC 2435 headers must fit in the first packet
    // together, because the receiver looks for the sub-header in the first packet's extension
    // only. With caller words a remaining room of 0 is accepted: JPEG data can begin in the next
    // packet.
    int iProbe = rtp_get_payload_length_max(pstSession, &stProbe, iP0 + iPq, nullptr, nullptr);
    if (iProbe < 0 || (iWords == 0 && iProbe == 0)) {
        free(pucExt);
        return RTPLIB_EINVAL;
    }
    const uint8_t *pucEntropy = pucPic + iD;
    // The data stops before the marker at iEoiOffset, so EOI is not transmitted; the receiver
    // appends one.
    int iTotal = stRec.iEoiOffset - iD;
    int iSentExt = 0, iSentData = 0;
    uint16_t usProfile = iWords > 0 ? pstExt->usProfile : 0xFFD8;
    iRet = RTPLIB_OK;
    // Each round first chooses how many extension and data bytes fit, then sends them. The
    // extension always goes out completely before the first entropy byte, which lets the receiver
    // treat everything up to the first payload as header.
    for (bool bFirst = true;; bFirst = false) {
        bool bOffset0 = iSentData == 0;
        stMain.ulOffset = (uint32_t)iSentData;
        // The table header goes along while no entropy byte has been sent. A picture with a long
        // extension therefore carries it in its first packet and again in the packet where the
        // data starts, both at fragment offset 0.
        stHdr.pstQt = bQt && bOffset0 ? b->stRec.pstQt : nullptr;
        int iR = rtp_get_payload_length_max(pstSession, nullptr, iP0 + (bQt && bOffset0 ? iPq : 0), nullptr, nullptr);
        int iE = iX - iSentExt;
        int iLeft = iTotal - iSentData;
        int iExtBytes, iData;
        bool bHeaders = true, bLast = false;
        // Everything left fits. The 4 is the extension's own header (profile and length), which is
        // sent even when no extension words remain.
        if (iR >= 0 && iR >= iLeft + iE + 4) {
            iExtBytes = iE;
            iData = iLeft;
            bLast = true;
        } else if (iR >= 0 && iE + 4 <= iR) {
            // The rest of the extension fits but not all the data, so the data fills the packet.
            // With room 1400 and 100 extension bytes left, 1296 data bytes go out.
            iExtBytes = iE;
            iData = iR - iE - 4;
        } else if (bFirst) {
            // The extension alone overfills the first packet, so it takes whole words only: room
            // 1400 gives (350 - 1) * 4 = 1396 bytes. The RFC 2435 headers still go along, as the
            // receiver requires them in the first packet.
            iExtBytes = iR < 0 ? -1 : (iR / 4 - 1) * 4;
            iData = 0;
        } else {
            // A middle piece of a long extension needs no RFC 2435 headers, so the room is
            // measured without them. A bare room of 1450 gives 362 * 4 - 4 = 1444 bytes, capped at
            // what is left. This packet has no payload at all, which the receiver's header parser
            // accepts as length 0.
            int iBare = rtp_get_payload_length_max(pstSession, nullptr, 0, nullptr, nullptr);
            iExtBytes = (iBare / 4) * 4 - 4;
            iExtBytes = iExtBytes > iE ? iE : iExtBytes;
            iData = 0;
            bHeaders = false;
        }
        // A packet that moves neither extension nor data would make the loop run forever. The last
        // packet is exempt, since it ends the loop.
        if (iExtBytes < 0 || (!bLast && iExtBytes <= 0 && iData <= 0)) {
            iRet = RTPLIB_EINVAL;   // the room cannot make progress
            break;
        }
        // When the extension is split, the sub-header must count only the words in this packet, or
        // the receiver would not recognise it. With prefix 12 and 1396 bytes sent, the count is
        // 346; the receiver sees 349 words and finds 349 - 2 - 1 = 346 at word 2.
        if (iWords > 0 && iSentExt == 0 && iExtBytes >= iPrefix && iExtBytes < iX) {
            int iCount = (iExtBytes - iPrefix) / 4;   // words of JPEG data in this packet
            pucExt[4 * iWords + 2] = (uint8_t)(iCount >> 8);
            pucExt[4 * iWords + 3] = (uint8_t)iCount;
        }
        rtp_ext stExt = {usProfile, (uint16_t)(iExtBytes / 4), (uint32_t *)(pucExt + iSentExt)};
        // The marker is passed on only with the last packet, so the receiver can tell where the
        // picture ends.
        int r = rtp_data_send(pstSession, pucEntropy + iSentData, iData, bLast ? iMarker : 0, ulTs,
                              bHeaders ? &stHdr : nullptr, &stExt);
        if (r < 0) {
            iRet = r;
            break;
        }
        iSentExt += iExtBytes;
        iSentData += iData;
        // Later packets carry profile 0xFFFF for a continuation. The frame check relies on it to
        // notice that a picture's first packet is lost.
        usProfile = 0xFFFF;
        if (bLast) {
            break;
        }
    }
    free(pucExt);
    return iRet < 0 ? iRet : iReached;
}

int rtp_jpeg_onvif_ex_send_frame(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                                 void *pvArg)
{
    return rtp_jpeg_onvif_ex_send_frame_rtpext(pstSession, pvData, iLen, iMarker, ulTs, pvArg, nullptr);
}

// --- receive ---------------------------------------------------------------------------------------
int rtp_jpeg_onvif_ex_get_codec_header(void *pvProperty, const uint8_t *pucPayload, int iLen, void **ppvHeader)
{
    jpeg_onvif_ex_prop *pstProp = (jpeg_onvif_ex_prop *)pvProperty;
    if (pstProp == nullptr) {
        return RTPLIB_EINCOMPLETE;
    }
    // Packets that carry only extension bytes have no RFC 2435 headers. *ppvHeader is not written
    // for them.
    if (iLen == 0) {
        return 0;
    }
    if (iLen < 8 || pucPayload == nullptr || ppvHeader == nullptr) {
        return RTPLIB_EINVAL;
    }
    jpeg_header_block *b = nullptr;
    int iHdr = jpeg_parse_headers(pucPayload, iLen, &b);
    if (iHdr < 0) {
        return iHdr;
    }
    int iQ = b->stMain.ucQ;
    // Tables sent in-band are remembered by Q, so later frames with the same Q may leave them out.
    // Q 255 is not cached, because in RFC 2435 its tables may change with every frame.
    if (b->stRec.pstQt != nullptr && iQ <= 254 && b->stQt.usLength != 0 &&
        jpeg_qcache_add(&pstProp->stCache, &b->stQt, iQ) < 0) {
        free(b);
        return RTPLIB_ENOMEM;
    }
    *ppvHeader = b;
    // The block now belongs to the receiver of *ppvHeader and is released through the table's
    // free_codec_header entry. The return value tells how many payload bytes the headers took.
    return iHdr;
}

// Decides whether the oldest frame can be handed out. The tests run from its place in the stream,
// through its marker and first packet, to sequence gaps and restart flags, and the first failure
// is returned. The frame itself is not changed here.
int rtp_jpeg_onvif_ex_check_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTs)
{
    rtp_source *pstSrc = nullptr;
    rtp_frame *pstFrame = nullptr;
    int iRet = rtp_codec_check_begin(pstSession, ulSsrc, pulTs, &pstSrc, &pstFrame);
    if (iRet < 0) {
        return iRet;
    }
    if ((iRet = rtp_codec_check_follows(pstSrc, pstFrame)) < 0 || (iRet = rtp_codec_check_marker(pstFrame)) < 0) {
        return iRet;
    }
    // A picture starts at fragment offset 0 and never with a continuation extension (0xFFFF):
    // either means its first packets were lost, which no other test would notice.
    const rtp_pkt *pstFirst = (const rtp_pkt *)pstFrame->stPackets.first;
    const jpeg_headers *pstHdr = jpeg_pkt_headers(pstFirst);
    if (pstHdr == nullptr || pstHdr->pstMain->ulOffset != 0 ||
        (pstFirst->pstExt != nullptr && pstFirst->pstExt->usProfile == 0xFFFF)) {
        return RTPLIB_EPAYLOAD;
    }
    // A gap inside the frame is looked for only after its two ends have been confirmed.
    if ((iRet = rtp_codec_check_gaps(pstFrame)) < 0) {
        return iRet;
    }
    return jpeg_restart_flags_match(pstFrame) ? RTPLIB_OK : RTPLIB_EPAYLOAD;
}

// An extension part: profile, words (pointing into the packet's copy).
struct jpeg_ext_part {
    // Profile 0 with no words stands for "this part is absent". The words are not copied, so a
    // part must not be used after its frame has been freed.
    uint16_t usProfile;
    int iWords;
    const uint8_t *pucWords;
};

// Splits the first packet's extension into the sender's own words and the JPEG part.
static void analyze_compatible_jpeg_onvif_ex_header(const rtp_frame *pstFrame, jpeg_ext_part *pstJpeg,
                                                    jpeg_ext_part *pstApp)
{
    *pstJpeg = {0, 0, nullptr};
    *pstApp = {0, 0, nullptr};
    const rtp_ext *e = ((const rtp_pkt *)pstFrame->stPackets.first)->pstExt;
    if (e == nullptr) {
        return;
    }
    const uint8_t *w = (const uint8_t *)e->pulData;
    // No caller words are present, so the whole extension is JPEG data and the caller's part stays
    // empty.
    if (e->usProfile == 0xFFD8 || e->usProfile == 0xFFFF) {
        *pstJpeg = {e->usProfile, e->usLength, w};
        return;
    }
    // The sub-header's position is not transmitted, so each word is tried in turn and the first
    // match wins.
    for (int k = 0; k < e->usLength; ++k) {
        const uint8_t *s = w + 4 * k;
        // The marker bytes alone could also occur in the caller's own words, so the count must
        // equal the words that follow as well. With 349 words and a sub-header at word 2, it has
        // to read 346. Without a match the whole extension is the caller's, and the picture is
        // rebuilt from its RFC 2435 headers.
        if (s[0] == 0xFF && (s[1] == 0xD8 || s[1] == 0xFF) && (s[2] << 8 | s[3]) == e->usLength - k - 1) {
            *pstApp = {e->usProfile, k, w};
            *pstJpeg = {(uint16_t)(s[0] << 8 | s[1]), e->usLength - k - 1, s + 4};
            return;
        }
    }
    *pstApp = {e->usProfile, e->usLength, w};
}

static bool jpeg_pkt_has_payload(const rtp_pkt *pstPkt)
{
    return pstPkt->lPayloadLen > 0;
}

// Collects the frame's RFC 2435 headers into pstOut (copies in pstBlock) and the number of
// entropy bytes the hand-out will write. -8, -10, -105.
static int get_jpeg_onvif_ex_codec_header(const rtp_frame *pstFrame, bool bJpegPart, jpeg_header_block *pstBlock,
                                          int *piEntropy)
{
    int iRet = jpeg_frame_headers(pstFrame, pstBlock);
    if (iRet < 0) {
        return iRet;
    }
    const rtp_pkt *pstFirst = (const rtp_pkt *)pstFrame->stPackets.first;
    if (!bJpegPart) {
        *piEntropy = pstFrame->lPayloadBytes;
        return RTPLIB_OK;
    }
    // Only payload-carrying packets contribute; the extension of the first of them ends the JPEG
    // header, later ones' words precede their payload.
    long lSum = 0;
    bool bSeen = false;
    for (const rtp_pkt *pstPkt = pstFirst; pstPkt != nullptr; pstPkt = (const rtp_pkt *)pstPkt->stLink.next) {
        if (!jpeg_pkt_has_payload(pstPkt)) {
            continue;
        }
        // This sum must follow the same rule as rtp_jpeg_onvif_ex_lower_get_frame, since the
        // caller compares the two. A packet without payload, then one with 1000 bytes, then one
        // with 1200 bytes and 3 extension words give 1000 + 1200 + 12 = 2212.
        lSum += pstPkt->lPayloadLen + (bSeen && pstPkt->pstExt ? 4L * pstPkt->pstExt->usLength : 0);
        bSeen = true;
    }
    *piEntropy = (int)lSum;
    return RTPLIB_OK;
}

// The header bytes of the extension: the JPEG part of the first packet and the whole extension
// of each following packet up to and including the first packet that carries payload.
static std::vector<uint8_t> jpeg_collect_header(const rtp_frame *pstFrame, const jpeg_ext_part *pstJpeg)
{
    const rtp_pkt *pstFirst = (const rtp_pkt *)pstFrame->stPackets.first;
    std::vector<uint8_t> vecH(pstJpeg->pucWords, pstJpeg->pucWords + 4 * pstJpeg->iWords);
    // Payload in the first packet means the sender had already finished the header there.
    if (jpeg_pkt_has_payload(pstFirst)) {
        return vecH;
    }
    for (const rtp_pkt *pstPkt = (const rtp_pkt *)pstFirst->stLink.next; pstPkt != nullptr;
         pstPkt = (const rtp_pkt *)pstPkt->stLink.next) {
        if (pstPkt->pstExt != nullptr && pstPkt->pstExt->usLength > 0) {
            const uint8_t *w = (const uint8_t *)pstPkt->pstExt->pulData;
            vecH.insert(vecH.end(), w, w + 4 * pstPkt->pstExt->usLength);
        }
        // The packet that starts the data may still bring the last header words, so its extension
        // is added before the loop stops.
        if (jpeg_pkt_has_payload(pstPkt)) {
            break;
        }
    }
    return vecH;
}

// Where the header bytes hold which segments. Walks by segment lengths.
struct jpeg_header_map {
    // Each flag means the picture brought that kind itself, so the rebuild must not add another.
    bool bDqt = false, bDht = false, bDri = false, bSof = false;
    int iSos = -1;   // offset of the SOS marker
    int iCut = -1;   // where the fill bytes before SOS begin (== iSos without fill)
};

static jpeg_header_map jpeg_map_header(const uint8_t *pucH, int iLen)
{
    jpeg_header_map m;
    int iOff = 0;
    int iFill = -1;
    // The walk starts at a marker, as the sender has removed SOI. It ends at SOS, at a byte that
    // is not 0xFF, or at a length that does not fit; in the latter two cases iSos stays -1 and the
    // rebuild supplies a standard SOS.
    while (iOff + 1 < iLen && pucH[iOff] == 0xFF) {
        int iCode = pucH[iOff + 1];
        if (iCode == 0xFF) {
            // Only the start of a run of fill bytes is remembered. In FF FF FF FF DA at offset
            // 600, iFill is 600, the last FF belongs to the marker, and iSos becomes 603.
            iFill = iFill < 0 ? iOff : iFill;
            ++iOff;
            continue;
        }
        if (iCode == JPEG_SOS) {
            m.iSos = iOff;
            m.iCut = iFill >= 0 ? iFill : iOff;
            break;
        }
        // Fill before any other marker is forgotten, so iCut can only point at the run directly in
        // front of SOS.
        iFill = -1;
        // These codes have no length field, so only their two bytes are skipped.
        if (iCode == 0x00 || (iCode >= JPEG_RST0 && iCode <= JPEG_EOI) || iCode == 0x01) {
            iOff += 2;
            continue;
        }
        int iSeg = get_jpeg_segment_len(pucH + iOff + 2, iLen - iOff - 2);
        if (iSeg < 2) {
            break;
        }
        m.bDqt |= iCode == JPEG_DQT;
        m.bDht |= iCode == JPEG_DHT;
        m.bDri |= iCode == JPEG_DRI;
        m.bSof |= iCode >= 0xC0 && iCode <= 0xCF && iCode != JPEG_DHT;
        // The segment length includes its own two bytes but not the marker: a DRI segment with
        // length 4 advances by 6.
        iOff += 2 + iSeg;
    }
    return m;
}

// Bounded writer into the caller's buffer.
struct jpeg_out {
    uint8_t *pucOut;
    int iSize;
    int iPos = 0;
    // Once set, it stays set and later writes are ignored, so a smaller piece cannot slip in after
    // a missing one. Callers can therefore make many writes and test it once at the end.
    bool bShort = false;
    void put(const uint8_t *p, int n)
    {
        if (n <= 0) {
            return;
        }
        // Comparing with the space left avoids adding n to iPos, which could overflow for a large
        // n.
        if (bShort || n > iSize - iPos) {
            bShort = true;
            return;
        }
        memcpy(pucOut + iPos, p, (size_t)n);
        iPos += n;
    }
};

// Builds the header as SOI, the extension's segments up to SOS, the DQT, DHT, DRI and SOF that the
// extension lacks, and finally SOS. Added segments must stand before SOS, because the entropy data
// follows it directly. Returns the length written or a negative code; pstProp is only read here.
int make_jpeg_onvif_ex_header_from(jpeg_onvif_ex_prop *pstProp, const jpeg_headers *pstRec, const uint8_t *pucH,
                                   int iHLen, uint8_t *pucOut, int iOutSize)
{
    if (pstProp == nullptr || pstRec == nullptr || pstRec->pstMain == nullptr || pucOut == nullptr || iHLen < 0 ||
        (pucH == nullptr && iHLen > 0)) {
        return RTPLIB_EINVAL;
    }
    jpeg_out o{pucOut, iOutSize};
    static const uint8_t aucSoi[] = {0xFF, JPEG_SOI};
    o.put(aucSoi, 2);
    if (o.bShort) {
        return RTPLIB_ESHORTBUF;
    }
    jpeg_header_map m = jpeg_map_header(pucH, iHLen);
    const jpeg_main_header *pstMain = pstRec->pstMain;
    int iQ = pstMain->ucQ;

    // DQT: the picture's own tables when the extension carries them; else those the Q names.
    uint8_t aucDqt[2 * (5 + 128)];
    // The local buffer holds two segments, each a 2-byte marker, 2-byte length and 1-byte table id
    // followed by up to 128 table bytes. A length of 0 makes the writer skip the segment.
    int iDqtLen = 0;
    const uint8_t *pucDqt = aucDqt;
    if (!m.bDqt) {
        // Q 0 names no table, so the segments kept from an earlier picture are used; if there are
        // none, no DQT is written.
        if (iQ == 0) {
            pucDqt = pstProp->pucDqt;
            iDqtLen = pstProp->pucDqt ? pstProp->iDqtLen : 0;
        } else {
            uint8_t aucTables[256];
            int iPrec = 0, iTableLen = 0;
            int iRet = jpeg_frame_tables(&pstProp->stCache, pstRec, aucTables, &iPrec, &iTableLen);
            if (iRet < 0) {
                return iRet;
            }
            iDqtLen = (int)(jpeg_write_dqt(aucDqt, aucTables, iPrec) - aucDqt);
        }
    }
    // DHT: the picture's own, else the last picture's, else the four standard tables.
    uint8_t aucDht[432];
    // The standard tables fill the 432-byte buffer exactly: 28 + 178 + 28 + 178 = 412 table bytes
    // plus four 5-byte segment headers.
    int iDhtLen = 0;
    const uint8_t *pucDht = aucDht;
    if (!m.bDht) {
        if (pstProp->pucDht != nullptr) {
            pucDht = pstProp->pucDht;
            iDhtLen = pstProp->iDhtLen;
        } else {
            uint8_t *p = MakeHuffmanHeader(aucDht, h_luminance_dc, 28, 0, 0);
            p = MakeHuffmanHeader(p, h_luminance_ac, 178, 0, 1);
            p = MakeHuffmanHeader(p, h_chrominance_dc, 28, 1, 0);
            p = MakeHuffmanHeader(p, h_chrominance_ac, 178, 1, 1);
            iDhtLen = (int)(p - aucDht);
        }
    }
    uint8_t aucDri[6];
    int iDriLen = 0;
    // The interval comes from the restart header. Type 64 is type 0 with restart markers and type
    // 65 is type 1 with them.
    if (!m.bDri && (pstMain->ucType == 64 || pstMain->ucType == 65) && pstRec->pstRestart != nullptr) {
        uint16_t usI = pstRec->pstRestart->usInterval;
        const uint8_t a[] = {0xFF, JPEG_DRI, 0, 4, (uint8_t)(usI >> 8), (uint8_t)usI};
        memcpy(aucDri, a, sizeof(a));
        iDriLen = 6;
    }
    uint8_t aucSof[19];
    int iSofLen = 0;
    const uint8_t *pucSof = aucSof;
    if (!m.bSof) {
        // Both being 0 is the sender's sign that the size did not fit, so the SOF kept from an
        // earlier picture is used if there is one.
        if (pstMain->ucWidth != 0 || pstMain->ucHeight != 0) {
            int iW = pstMain->ucWidth * 8, iH = pstMain->ucHeight * 8;
            int iType = pstMain->ucType;
            // Rebuilds a baseline SOF0: 240 and 135 give 1920 (07 80) and 1080 (04 38). Length 17
            // is 8 plus 3 bytes for each of 3 components. Luminance sampling 0x21 means 4:2:2 and
            // 0x22 means 4:2:0; luminance uses table 0 and chrominance table 1.
            const uint8_t a[] = {0xFF, JPEG_SOF0, 0, 17, 8, (uint8_t)(iH >> 8), (uint8_t)iH, (uint8_t)(iW >> 8),
                                 (uint8_t)iW, 3, 1, (uint8_t)((iType == 0 || iType == 64) ? 0x21 : 0x22), 0, 2,
                                 0x11, 1, 3, 0x11, 1};
            memcpy(aucSof, a, sizeof(a));
            iSofLen = 19;
        } else if (pstProp->pucSof != nullptr) {
            pucSof = pstProp->pucSof;
            iSofLen = pstProp->iSofLen;
        }
    }
    if (m.iSos >= 0) {
        o.put(pucH, m.iCut);   // the fill bytes before SOS are dropped
    } else {
        o.put(pucH, iHLen);
    }
    o.put(pucDqt, iDqtLen);
    o.put(pucDht, iDhtLen);
    o.put(aucDri, iDriLen);
    o.put(pucSof, iSofLen);
    if (m.iSos >= 0) {
        // The SOS segment ends the collected bytes, so the entropy data can follow without a gap.
        o.put(pucH + m.iSos, iHLen - m.iSos);
    } else {
        // Component ids 1 to 3 match the SOF built above. Luminance uses Huffman tables 0 and
        // chrominance tables 1, the ids given to the standard DHT segments.
        static const uint8_t aucSos[] = {0xFF, JPEG_SOS, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
        o.put(aucSos, sizeof(aucSos));
    }
    return o.bShort ? RTPLIB_ESHORTBUF : o.iPos;
}

// Keeps the DQT, DHT and start-of-frame segments found before SOS, so that a later picture without
// them can be rebuilt. Returns -1 without changing the property when a length is bad or SOS is
// missing.
int save_jpeg_segment(const uint8_t *pucPic, int iLen, jpeg_onvif_ex_prop *pstProp)
{
    if (pucPic == nullptr || pstProp == nullptr) {
        return RTPLIB_EINVAL;
    }
    std::vector<uint8_t> vecDqt, vecDht, vecSof;
    int iOff = 0;
    bool bSos = false;
    while (iOff < iLen) {
        int iCode = 0;
        int r = search_jpeg_marker(pucPic + iOff, iLen - iOff, &iCode);
        if (r < 0) {
            break;
        }
        // The marker search returns the offset just past the code byte, so iAt is the length field
        // and iAt - 2 the marker's 0xFF.
        int iAt = iOff + r;
        if (iCode == JPEG_SOS) {
            bSos = true;
            break;
        }
        if (iCode == 0x01 || (iCode >= JPEG_RST0 && iCode <= JPEG_EOI)) {
            iOff = iAt;
            continue;
        }
        int iSeg = get_jpeg_segment_len(pucPic + iAt, iLen - iAt);
        if (iSeg < 2) {
            return -1;
        }
        // DHT has to be tested before the start-of-frame range, because 0xC4 lies inside 0xC0 to
        // 0xCF.
        std::vector<uint8_t> *pvec = iCode == JPEG_DQT ? &vecDqt
                                   : iCode == JPEG_DHT ? &vecDht
                                   : (iCode >= 0xC0 && iCode <= 0xCF) ? &vecSof
                                                                       : nullptr;
        if (pvec != nullptr) {
            // Segments of one kind are joined with their markers, so two DQT segments are kept as
            // one run that can later be written out unchanged.
            pvec->insert(pvec->end(), pucPic + iAt - 2, pucPic + iAt + iSeg);
        }
        iOff = iAt + iSeg;
    }
    if (!bSos) {
        return -1;
    }
    struct kept {
        std::vector<uint8_t> *pvec;
        uint8_t **ppuc;
        int *piLen;
    } aKept[] = {{&vecDqt, &pstProp->pucDqt, &pstProp->iDqtLen},
                 {&vecDht, &pstProp->pucDht, &pstProp->iDhtLen},
                 {&vecSof, &pstProp->pucSof, &pstProp->iSofLen}};
    for (const kept &k : aKept) {
        if (k.pvec->empty()) {
            continue;   // a kind the picture lacks keeps the earlier picture's segments
        }
        // The new copy is made before the old one is freed, so on lack of memory this kind keeps
        // its earlier segments. Kinds already handled in the loop keep their new ones.
        uint8_t *puc = (uint8_t *)malloc(k.pvec->size());
        if (puc == nullptr) {
            return RTPLIB_ENOMEM;
        }
        memcpy(puc, k.pvec->data(), k.pvec->size());
        free(*k.ppuc);
        *k.ppuc = puc;
        *k.piLen = (int)k.pvec->size();
    }
    return RTPLIB_OK;
}

// Rebuilds a frame's JPEG header into pucOut. Length or a negative code.
static int make_jpeg_onvif_ex_file_header(const rtp_frame *pstFrame, jpeg_onvif_ex_prop *pstProp,
                                          const jpeg_headers *pstRec, uint8_t *pucOut, int iOutSize,
                                          const jpeg_ext_part *pstJpeg)
{
    // Without a JPEG part in the extension, this is a plain RFC 2435 picture and its headers alone
    // describe it.
    if (pstJpeg->usProfile != 0xFFD8) {
        return make_jpeg_file_header(&pstProp->stCache, pstRec, pucOut, iOutSize);
    }
    std::vector<uint8_t> vecH = jpeg_collect_header(pstFrame, pstJpeg);
    return make_jpeg_onvif_ex_header_from(pstProp, pstRec, vecH.data(), (int)vecH.size(), pucOut, iOutSize);
}

// Writes the entropy data of the payload-carrying packets; the words of later packets' extensions
// go in front of their payload when the frame carries a JPEG part. Returns the bytes written.
static int rtp_jpeg_onvif_ex_lower_get_frame(const rtp_frame *pstFrame, bool bJpegPart, uint8_t *pucOut)
{
    int iOff = 0;
    bool bSeen = false;
    for (const rtp_pkt *pstPkt = (const rtp_pkt *)pstFrame->stPackets.first; pstPkt != nullptr;
         pstPkt = (const rtp_pkt *)pstPkt->stLink.next) {
        // The words of packets without payload are already in the rebuilt header. There is no
        // bounds check in this function; the caller compares the space with iEntropy first.
        if (!jpeg_pkt_has_payload(pstPkt)) {
            continue;
        }
        if (bJpegPart && bSeen && pstPkt->pstExt != nullptr && pstPkt->pstExt->usLength > 0) {
            memcpy(pucOut + iOff, pstPkt->pstExt->pulData, 4u * pstPkt->pstExt->usLength);
            iOff += 4 * pstPkt->pstExt->usLength;
        }
        memcpy(pucOut + iOff, pstPkt->pucPayload, (size_t)pstPkt->lPayloadLen);
        iOff += pstPkt->lPayloadLen;
        bSeen = true;
    }
    return iOff;
}

// Writes the oldest frame as a complete JPEG into pvBuf and returns its length. pstExt works both
// ways: on entry usLength is its capacity in words, on return the number of caller words
// delivered. Errors found before the hand-out leave the frame queued, so the call can be repeated,
// for example with a larger buffer.
int rtp_jpeg_onvif_ex_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize,
                                       int *piMarker, uint32_t *pulTs, void *, rtp_ext *pstExt)
{
    if (pstSession == nullptr || pvBuf == nullptr || piMarker == nullptr || pulTs == nullptr ||
        (pstExt != nullptr && pstExt->usLength != 0 && pstExt->pulData == nullptr)) {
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
    jpeg_ext_part stJpeg, stApp;
    analyze_compatible_jpeg_onvif_ex_header(pstFrame, &stJpeg, &stApp);
    if (pstExt != nullptr) {
        // Checked before anything is copied or consumed, so a caller with too little extension
        // room does not lose the picture.
        if (pstExt->usLength < stApp.iWords) {
            return RTPLIB_EEXTROOM;
        }
        if (stApp.iWords > 0) {
            memcpy(pstExt->pulData, stApp.pucWords, 4u * stApp.iWords);
        }
        pstExt->usProfile = stApp.usProfile;
        pstExt->usLength = (uint16_t)stApp.iWords;
    }
    bool bJpegPart = stJpeg.usProfile == 0xFFD8;
    jpeg_header_block stBlock;
    int iEntropy = 0;
    if ((iRet = get_jpeg_onvif_ex_codec_header(pstFrame, bJpegPart, &stBlock, &iEntropy)) < 0) {
        return iRet;
    }
    uint8_t *pucOut = (uint8_t *)pvBuf;
    int iHeader = make_jpeg_onvif_ex_file_header(pstFrame, pstProp, &stBlock.stRec, pucOut, iSize, &stJpeg);
    if (iHeader < 0) {
        return iHeader;
    }
    // The 6 bytes are the tail added at the end. The sum is formed as long and must be checked
    // before the payload copy, which does not check the size itself.
    if ((long)iEntropy + iHeader + 6 > iSize) {
        return RTPLIB_ESHORTBUF;
    }
    int iWritten = rtp_jpeg_onvif_ex_lower_get_frame(pstFrame, bJpegPart, pucOut + iHeader);
    // The bytes are in place; the shared hand-out keeps the sequence state and frees the frame.
    iRet = rtp_codec_hand_out(pstSession, pstSrc, pstFrame, nullptr, piMarker, pulTs, nullptr, false);
    if (iRet < 0) {
        return iRet;
    }
    if (iWritten != iEntropy) {
        return RTPLIB_EINCOMPLETE;
    }
    // Must come after the header is complete, since it also keeps segments that were generated,
    // such as tables derived from Q. A result of -1 is ignored: the picture is still delivered and
    // the earlier segments stay.
    if (save_jpeg_segment(pucOut, iHeader, pstProp) == RTPLIB_ENOMEM) {
        return RTPLIB_ENOMEM;
    }
    // An empty comment segment (length 2 covers only the length field itself) followed by EOI,
    // which the sender leaves out.
    static const uint8_t aucTail[] = {0xFF, 0xFE, 0x00, 0x02, 0xFF, JPEG_EOI};
    memcpy(pucOut + iHeader + iEntropy, aucTail, sizeof(aucTail));
    return iHeader + iEntropy + 6;
}

// The same hand-out for callers that do not want the sender's own extension words; these are
// dropped.
int rtp_jpeg_onvif_ex_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                                uint32_t *pulTs, void *pvArg)
{
    return rtp_jpeg_onvif_ex_get_frame_rtpext(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTs, pvArg, nullptr);
}

// Drops the oldest frame without delivering it. The rebuild before that is done only for its
// effect on the property, and its failure does not prevent the deletion.
int rtp_jpeg_onvif_ex_delete_frame(rtp_session *pstSession, uint32_t ulSsrc)
{
    if (pstSession == nullptr) {
        return RTPLIB_EINVAL;
    }
    rtp_source *pstSrc = nullptr;
    rtp_frame *pstFrame = nullptr;
    int iRet = rtp_codec_oldest(pstSession, ulSsrc, &pstSrc, &pstFrame);
    if (iRet < 0) {
        return iRet;
    }
    jpeg_onvif_ex_prop *pstProp = (jpeg_onvif_ex_prop *)pstSession->pvProperty;
    if (pstProp != nullptr && pstFrame->stPackets.first != nullptr) {
        // The dropped picture's segments are kept as if it had been rebuilt, so that the next
        // picture's rebuild (Q 0, no tables in its extension) uses the same tables.
        jpeg_ext_part stJpeg, stApp;
        analyze_compatible_jpeg_onvif_ex_header(pstFrame, &stJpeg, &stApp);
        jpeg_header_block stBlock;
        int iEntropy = 0;
        if (get_jpeg_onvif_ex_codec_header(pstFrame, stJpeg.usProfile == 0xFFD8, &stBlock, &iEntropy) == 0) {
            // The scratch buffer covers the frame's extension bytes plus room for added segments;
            // those built locally need well under 1 KB (DQT 266, DHT 432, DRI 6, SOF 19, SOS 14).
            // If it still proves too small, the rebuild fails and nothing is saved.
            std::vector<uint8_t> vecOut((size_t)pstFrame->lExtBytes + 4096);
            int iHeader = make_jpeg_onvif_ex_file_header(pstFrame, pstProp, &stBlock.stRec, vecOut.data(),
                                                         (int)vecOut.size(), &stJpeg);
            if (iHeader > 0) {
                save_jpeg_segment(vecOut.data(), iHeader, pstProp);
            }
        }
    }
    // Comes last, because the rebuild above still reads the frame's packets.
    return rtp_common_delete_frame(pstSession, ulSsrc);
}

static const _func_tbl jpeg_onvif_ex_func_tbl = {
    .send = rtp_jpeg_onvif_ex_send_frame,
    .send_rtpext = rtp_jpeg_onvif_ex_send_frame_rtpext,
    .check_frame = rtp_jpeg_onvif_ex_check_frame,
    .get_frame = rtp_jpeg_onvif_ex_get_frame,
    .get_frame_rtpext = rtp_jpeg_onvif_ex_get_frame_rtpext,
    .delete_frame = rtp_jpeg_onvif_ex_delete_frame,
    .get_codec_header = rtp_jpeg_onvif_ex_get_codec_header,
    .set_codec_header = rtp_jpeg_onvif_ex_set_codec_header,
    .free_codec_header = rtp_jpeg_free_codec_header,
    .create_codec_property = rtp_jpeg_onvif_ex_create_codec_property,
    .destroy_codec_property = rtp_jpeg_onvif_ex_destroy_codec_property,
};

// 26 is the static RTP payload type for JPEG and 90000 Hz its clock rate. pvProperty must point at
// a jpeg_onvif_ex_default, the type the create function casts its pvDefault argument to.
_codec_tbl jpeg_onvif_ex_codec_tbl = {.pstFunc = &jpeg_onvif_ex_func_tbl,
                                      .iPayloadType = 26,
                                      .iClockRate = 90000,
                                      .iMinFrame = 0,
                                      .pvProperty = &jpeg_onvif_ex_property};
