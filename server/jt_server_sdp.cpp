// SDP builder. Runs in the engine's task only.
#include "jt_server_sdp.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "base64.h"
#include "jt_common_debug.h"
#include "jt_common_net.h"
#include "jt_server.h"
#include "jt_server_enc_id.h"
#include "queue.h"

namespace {

// Dynamic payload types of the sections.
constexpr int kPtVideo = 96;
// Shared by the AMR, G.726 and AAC sections, whose rtpmap line tells the viewer which codec the
// number means. Motion JPEG and G.711 have static numbers (26, 0 and 8) and need no such line.
constexpr int kPtAudio = 97;
constexpr int kPtFd = 98;
constexpr int kPtOd = 99;
constexpr int kPtTa = 100;


// ---- encoder opening rule -------------------------------------------------------------

// Query the instance already open for the file; open when none is, or when this viewer needs
// its own session on a running one. A multicast viewer of a URL already streaming shares the
// running stream and opens nothing. 0 with the parameters (iEncoderId -1 when nothing was
// opened), -1 when the open failed.
int iGetParaAndOpen(ServerSdpStream *pstStream, ServerEncoderPara *pstPara, uint8_t ucMulticast, int iPortKnown)
{
    const ServerEncoderOps *pstOps = jt_pstServerEncoderOps();
    pstStream->iEncoderId = -1;
    // Each encoder call is bracketed by a start and an end counter; a start count ahead of its end
    // count means that a call has not come back.
    gulEncGetParaStart++;
    const int iQuery = pstOps->pfGetPara(pstStream->iCodec, pstStream->caConfig, pstPara);
    gulEncGetParaEnd++;
    // The query's parameters are kept only for this shared case. Otherwise they are cleared before
    // the open, so that no value of another session is taken for one the open reported.
    if (iQuery == 0 && ucMulticast != 0 && iPortKnown == 1) {
        return 0;
    }
    *pstPara = ServerEncoderPara{};
    gulEncOpenStart++;
    const int iId = pstOps->pfOpen(pstStream->iCodec, pstStream->caConfig, pstPara);
    gulEncOpenEnd++;
    if (iId < 0) {
        return -1;
    }
    // Set only after a successful open, so that vCloseOpened closes what this viewer opened and
    // leaves a shared stream running.
    pstStream->iEncoderId = iId;
    return 0;
}

// Undoes the open of a section that cannot be written.
void vCloseOpened(ServerSdpStream *pstStream)
{
    // -1 means that a shared stream is used or nothing was opened. Putting it back to -1 after the
    // close makes a second call harmless to the encoder.
    if (pstStream->iEncoderId >= 0) {
        jt_vServerEncoderClose(pstStream->iCodec, pstStream->iEncoderId);
        pstStream->iEncoderId = -1;
    }
}

// Formats into the room left; the length when the whole text and its terminator fit, else -1
// (the buffer keeps its old terminator so the text written before stays whole).
__attribute__((format(printf, 3, 4))) int iPutText(char *pcPos, int iRoom, const char *pcFormat, ...)
{
    if (iRoom <= 0) {
        return -1;
    }
    // The text is formatted here first because vsnprintf straight into pcPos would leave a cut
    // line behind the earlier sections. One piece is therefore limited to JT_SERVER_SDP_MAX - 1
    // characters, however much room there is.
    char caText[JT_SERVER_SDP_MAX];
    va_list ap;
    va_start(ap, pcFormat);
    const int iLen = vsnprintf(caText, sizeof(caText), pcFormat, ap);
    va_end(ap);
    // The terminator needs a byte too: with a room of 48, a text of 47 characters fits and one of
    // 48 does not.
    if (iLen < 0 || iLen >= static_cast<int>(sizeof(caText)) || iLen >= iRoom) {
        return -1;
    }
    std::memcpy(pcPos, caText, static_cast<size_t>(iLen) + 1);
    return iLen;
}

// Common prologue of a section: the least room, then the opening rule. 0, -1.
int iPrepare(const char *pcFunc, ServerSdpStream *pstStream, ServerEncoderPara *pstPara, int iRoom, int iLeast,
             uint8_t ucMulticast, int iPortKnown)
{
    // Tested before the encoder is touched, so a buffer that is plainly too small costs no open
    // and leaves nothing to undo. The exact test comes later in iPutText.
    if (iRoom < iLeast) {
        JT_ERR_FN(pcFunc, "[room:%d][need:%d]", iRoom, iLeast);
        return -1;
    }
    if (iGetParaAndOpen(pstStream, pstPara, ucMulticast, iPortKnown) != 0) {
        JT_ERR_FN(pcFunc, "[open:%s]", pstStream->caConfig);
        return -1;
    }
    return 0;
}

// Section text written, or the encoder opened for it closed again.
int iFinish(const char *pcFunc, ServerSdpStream *pstStream, int iLen)
{
    // The encoder may be running by now, so a section that failed to fit has to give it back. For
    // a multicast viewer on a shared stream vCloseOpened finds -1 and does nothing.
    if (iLen < 0) {
        JT_ERR_FN(pcFunc, "[section does not fit]");
        vCloseOpened(pstStream);
        return -1;
    }
    return iLen;
}

int iCreateMjpegDesc(ServerSdpStream *pstStream, char *pcPos, int iRoom, uint8_t ucMc, int iKnown)
{
    ServerEncoderPara stPara{};
    if (iPrepare(__func__, pstStream, &stPara, iRoom, 79, ucMc, iKnown) != 0) {
        return -1;
    }
    pstStream->iTimestamp = static_cast<int>(stPara.ulTimestamp);
    // Payload type 26 is the static number of JPEG, so the section has no rtpmap line. Port 5002
    // and a picture of 640 by 480 give "m=video 5002 RTP/AVP 26" and "a=framesize:26 640-480".
    const int iLen = iPutText(pcPos, iRoom, "m=video %d RTP/AVP 26\r\na=control:trackID=1\r\na=framesize:26 %u-%u\r\n",
                              pstStream->usPort, stPara.ulWidth, stPara.ulHeight);
    return iFinish(__func__, pstStream, iLen);
}

int iCreateXjpegDesc(ServerSdpStream *pstStream, char *pcPos, int iRoom, uint8_t ucMc, int iKnown)
{
    ServerEncoderPara stPara{};
    if (iPrepare(__func__, pstStream, &stPara, iRoom, 105, ucMc, iKnown) != 0) {
        return -1;
    }
    pstStream->iTimestamp = static_cast<int>(stPara.ulTimestamp);
    // The type is a dynamic one, so the rtpmap line has to name the format and its 90000 Hz clock;
    // the same number must appear in the m=, rtpmap and framesize lines.
    const int iLen = iPutText(pcPos, iRoom,
                              "m=video %d RTP/AVP %d\r\na=rtpmap:%d X-JPEG/90000\r\na=control:trackID=1\r\n"
                              "a=framesize:%d %u-%u\r\n",
                              pstStream->usPort, kPtVideo, kPtVideo, kPtVideo, stPara.ulWidth, stPara.ulHeight);
    return iFinish(__func__, pstStream, iLen);
}

}  // namespace

int iCreateH264Desc(ServerSdpStream *pstStream, char *pcPos, int iRoom, uint8_t ucMc, int iKnown)
{
    ServerEncoderPara stPara{};
    // The least room grows with the parameter sets, which only the query or open reports.
    if (iPrepare(__func__, pstStream, &stPara, iRoom, 188, ucMc, iKnown) != 0) {
        return -1;
    }
    // At least 4 SPS bytes are needed because bytes 1 to 3 are read below, and the upper limits
    // keep both sets within the base64 buffers. Sets of 20 and 4 bytes ask for a room of 188 + 24
    // + 6 = 218; in base64 they take 28 and 8 characters, so the last word on the fit stays with
    // iPutText.
    if (iRoom < 188 + static_cast<int>(stPara.ulSpsLen + stPara.ulPpsLen) + 6 || stPara.ulSpsLen < 4 ||
        stPara.ulSpsLen > JT_SERVER_SPSPPS_MAX || stPara.ulPpsLen == 0 || stPara.ulPpsLen > JT_SERVER_SPSPPS_MAX) {
        JT_ERR("[room:%d][sps:%u][pps:%u]", iRoom, stPara.ulSpsLen, stPara.ulPpsLen);
        // iPrepare has succeeded by here, so an encoder opened for this viewer must be closed on
        // the way out.
        vCloseOpened(pstStream);
        return -1;
    }
    pstStream->iTimestamp = static_cast<int>(stPara.ulTimestamp);
    // profile_idc, constraint flags, level_idc: the bytes after the NAL header.
    char caProfile[7];
    // An SPS that begins 67 42 00 1F gives "42001F": six digits, with the seventh byte for the
    // terminator.
    std::snprintf(caProfile, sizeof(caProfile), "%02X%02X%02X", stPara.aucSps[1], stPara.aucSps[2], stPara.aucSps[3]);
    char caSps[BASE64_ENC_LEN(JT_SERVER_SPSPPS_MAX)];
    char caPps[BASE64_ENC_LEN(JT_SERVER_SPSPPS_MAX)];
    // The value base64_enc returns serves as the index of the terminator, which the %s conversions
    // below depend on.
    caSps[base64_enc(stPara.aucSps, static_cast<int>(stPara.ulSpsLen), caSps)] = '\0';
    caPps[base64_enc(stPara.aucPps, static_cast<int>(stPara.ulPpsLen), caPps)] = '\0';
    // Packetization mode 1 announces the non-interleaved form, in which a large NAL unit may be
    // split into fragments. The parameter sets travel in the description so that a viewer can set
    // up its decoder before any arrive in the stream.
    const int iLen = iPutText(pcPos, iRoom,
                              "m=video %d RTP/AVP %d\r\na=rtpmap:%d H264/90000\r\na=control:trackID=1\r\n"
                              "a=framesize:%d %u-%u\r\n"
                              "a=fmtp:%d packetization-mode=1;profile-level-id=%s; sprop-parameter-sets=%s,%s\r\n",
                              pstStream->usPort, kPtVideo, kPtVideo, kPtVideo, stPara.ulWidth, stPara.ulHeight, kPtVideo,
                              caProfile, caSps, caPps);
    return iFinish(__func__, pstStream, iLen);
}

namespace {

// G.711 sections differ only in their static payload type; pcFunc names the caller in the
// error lines, as each section builder does.
int iCreateG711Desc(const char *pcFunc, int iPt, ServerSdpStream *pstStream, char *pcPos, int iRoom, uint8_t ucMc,
                    int iKnown)
{
    ServerEncoderPara stPara{};
    if (iPrepare(pcFunc, pstStream, &stPara, iRoom, 48, ucMc, iKnown) != 0) {
        return -1;
    }
    pstStream->iTimestamp = static_cast<int>(stPara.ulTimestamp);
    // Both G.711 types are static, so the viewer knows the codec and the 8000 Hz clock from the
    // number alone and no rtpmap line is written.
    const int iLen = iPutText(pcPos, iRoom, "m=audio %d RTP/AVP %d\r\na=control:trackID=2\r\n", pstStream->usPort, iPt);
    return iFinish(pcFunc, pstStream, iLen);
}

int iCreateUlawDesc(ServerSdpStream *pstStream, char *pcPos, int iRoom, uint8_t ucMc, int iKnown)
{
    // 0 is the static payload type of PCMU.
    return iCreateG711Desc(__func__, 0, pstStream, pcPos, iRoom, ucMc, iKnown);
}

int iCreateAlawDesc(ServerSdpStream *pstStream, char *pcPos, int iRoom, uint8_t ucMc, int iKnown)
{
    // 8 is the static payload type of PCMA.
    return iCreateG711Desc(__func__, 8, pstStream, pcPos, iRoom, ucMc, iKnown);
}

int iCreateAmrDesc(ServerSdpStream *pstStream, char *pcPos, int iRoom, uint8_t ucMc, int iKnown)
{
    ServerEncoderPara stPara{};
    if (iPrepare(__func__, pstStream, &stPara, iRoom, 98, ucMc, iKnown) != 0) {
        return -1;
    }
    // A unicast viewer has always opened its own session at this point, so the id printed is a
    // real one; a multicast viewer may hold -1.
    if (ucMc == 0) {
        os_printf("[Server]jt_enc_amr_open call(unicast) ID =%d\n", pstStream->iEncoderId);
    }
    pstStream->iTimestamp = static_cast<int>(stPara.ulTimestamp);
    // octet-align=1 tells the viewer that the payload fields are padded to whole bytes; a viewer
    // that assumed the bandwidth-efficient form would misread the frames.
    const int iLen = iPutText(pcPos, iRoom,
                              "m=audio %d RTP/AVP %d\r\na=rtpmap:%d AMR/8000/1\r\na=control:trackID=2\r\n"
                              "a=fmtp:%d octet-align=1\r\n",
                              pstStream->usPort, kPtAudio, kPtAudio, kPtAudio);
    return iFinish(__func__, pstStream, iLen);
}

int iCreateG726Desc(ServerSdpStream *pstStream, char *pcPos, int iRoom, uint8_t ucMc, int iKnown)
{
    // Indexed by the distance from JT_CODEC_G726_40, so the four codec numbers must stay
    // consecutive and in this order of falling rate. The second one gives index 1 and
    // "G726-32/8000". iCreateMediaDesc lets only these four through, which keeps the index in
    // range.
    static constexpr int kRates[] = {40, 32, 24, 16};   // codecs 132..135
    ServerEncoderPara stPara{};
    if (iPrepare(__func__, pstStream, &stPara, iRoom, 76, ucMc, iKnown) != 0) {
        return -1;
    }
    pstStream->iTimestamp = static_cast<int>(stPara.ulTimestamp);
    const int iLen = iPutText(pcPos, iRoom, "m=audio %d RTP/AVP %d\r\na=rtpmap:%d G726-%2d/8000\r\na=control:trackID=2\r\n",
                              pstStream->usPort, kPtAudio, kPtAudio, kRates[pstStream->iCodec - JT_CODEC_G726_40]);
    return iFinish(__func__, pstStream, iLen);
}

// Sampling rate and channel count of an AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1).
// 0; -1 when the bytes run out or the rate index is reserved.
int iAacConfigParam(const uint8_t *pucConfig, uint32_t ulLen, unsigned long *pulRate, int *piChannels)
{
    // Rates by the 4-bit index; 13 and 14 have no entry and are refused, 15 means that the rate
    // itself follows.
    static constexpr unsigned long kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                 22050, 16000, 12000, 11025, 8000,  7350};
    uint32_t ulBit = 0;
    // Takes the next bits, highest bit of each byte first, and moves the shared position on. The
    // length is checked for every bit, so an empty or short configuration fails without a read
    // past its end.
    auto read = [&](int iBits, uint32_t *pulOut) {
        uint32_t ulValue = 0;
        for (int i = 0; i < iBits; ++i, ++ulBit) {
            if (ulBit / 8 >= ulLen) {
                return false;
            }
            ulValue = (ulValue << 1) | ((pucConfig[ulBit / 8] >> (7 - ulBit % 8)) & 1u);
        }
        *pulOut = ulValue;
        return true;
    };
    uint32_t ulType = 0;
    uint32_t ulIndex = 0;
    uint32_t ulChannels = 0;
    // The bytes 11 90 (hex) read as 00010 0011 0010: object type 2, rate index 3 for 48000 Hz,
    // channels 2. This plain form needs 13 bits, so two bytes are the least that pass.
    if (!read(5, &ulType)) {
        return -1;
    }
    // Type 31 is an escape followed by 6 more bits. The type is not used afterwards; the bits are
    // read to bring the position to the rate index.
    if (ulType == 31 && !read(6, &ulType)) {
        return -1;
    }
    if (!read(4, &ulIndex)) {
        return -1;
    }
    // With an explicit rate the configuration grows to 5 + 4 + 24 + 4 = 37 bits, five bytes.
    if (ulIndex == 15) {
        uint32_t ulRate = 0;
        if (!read(24, &ulRate)) {
            return -1;
        }
        *pulRate = ulRate;
    } else if (ulIndex < 13) {
        *pulRate = kRates[ulIndex];
    } else {
        return -1;
    }
    // The rate may already be stored when this read fails, so both results count only when 0 is
    // returned.
    if (!read(4, &ulChannels)) {
        return -1;
    }
    *piChannels = static_cast<int>(ulChannels);
    return 0;
}

}  // namespace

int iCreateAacDesc(ServerSdpStream *pstStream, char *pcPos, int iRoom, uint8_t ucMc, int iKnown)
{
    ServerEncoderPara stPara{};
    if (iPrepare(__func__, pstStream, &stPara, iRoom, 2 * 111, ucMc, iKnown) != 0) {
        return -1;
    }
    unsigned long ulRate = 0;
    int iChannels = 0;
    // The length limit comes first: it keeps the parser within aucConfig and the hex text within
    // caConfig. The room is tested again now that the length is known, as each configuration byte
    // takes two hex digits; 2 bytes ask for 2 * (2 + 111) = 226.
    if (stPara.ulConfigLen > JT_SERVER_AAC_CONFIG_MAX || iRoom < 2 * (static_cast<int>(stPara.ulConfigLen) + 111) ||
        iAacConfigParam(stPara.aucConfig, stPara.ulConfigLen, &ulRate, &iChannels) != 0) {
        JT_ERR("[room:%d][config:%u]", iRoom, stPara.ulConfigLen);
        vCloseOpened(pstStream);
        return -1;
    }
    // Turns away 64000, 88200 and 96000 from the table as well as any higher explicit rate; 48000
    // itself passes.
    if (ulRate > 48000) {
        JT_ERR("[HZ=%lu]", ulRate);
        vCloseOpened(pstStream);
        return -1;
    }
    pstStream->iTimestamp = static_cast<int>(stPara.ulTimestamp);
    char caConfig[2 * JT_SERVER_AAC_CONFIG_MAX + 1] = "";
    for (uint32_t i = 0; i < stPara.ulConfigLen; ++i) {
        // Size 3 is two digits and a terminator; each round overwrites the terminator of the one
        // before, so 11 90 (hex) ends as "1190". With no bytes the text would stay empty.
        std::snprintf(&caConfig[2 * i], 3, "%02X", stPara.aucConfig[i]);
    }
    // The level depends on the rate alone, not on the channels: 16000 gives 40, 22050 gives 41.
    const unsigned long ulProfileLevel = ulRate <= 16000 ? 40 : 41;
    // Stream type 5 is audio. In AAC-hbr mode each access unit has a 16-bit header, 13 bits of
    // size and 3 of index, so one unit can be at most 8191 bytes; the packets sent must follow the
    // lengths promised here.
    const int iLen = iPutText(pcPos, iRoom,
                              "m=audio %d RTP/AVP %d\r\na=control:trackID=2\r\na=rtpmap:%d mpeg4-generic/%ld/%d\r\n"
                              "a=fmtp:%d streamtype=%lu; profile-level-id=%lu; mode=AAC-hbr; config=%s; SizeLength=13; "
                              "IndexLength=3; IndexDeltaLength=3;\r\n",
                              pstStream->usPort, kPtAudio, kPtAudio, static_cast<long>(ulRate), iChannels, kPtAudio, 5UL,
                              ulProfileLevel, caConfig);
    return iFinish(__func__, pstStream, iLen);
}

namespace {

int iCreateFdDesc(ServerSdpStream *pstStream, char *pcPos, int iRoom, uint8_t ucMc, int iKnown)
{
    ServerEncoderPara stPara{};
    if (iPrepare(__func__, pstStream, &stPara, iRoom, 131, ucMc, iKnown) != 0) {
        return -1;
    }
    // The three metadata sections set 0 here and do not use the timestamp the encoder reported,
    // unlike video and audio.
    pstStream->iTimestamp = 0;
    const int iLen = iPutText(pcPos, iRoom,
                              "m=application %d RTP/AVP %d\r\na=rtpmap:%d X-META-FD/90000\r\na=control:trackID=3\r\n"
                              "a=fmtp:%d width=%u; height=%u\r\n",
                              pstStream->usPort, kPtFd, kPtFd, kPtFd, stPara.ulWidth, stPara.ulHeight);
    return iFinish(__func__, pstStream, iLen);
}

}  // namespace

// The picture size and the crop both come from the encoder's parameters, so they are known only
// after iPrepare has queried or opened it.
int iCreateOdDesc(ServerSdpStream *pstStream, char *pcPos, int iRoom, uint8_t ucMc, int iKnown)
{
    ServerEncoderPara stPara{};
    if (iPrepare(__func__, pstStream, &stPara, iRoom, 218, ucMc, iKnown) != 0) {
        return -1;
    }
    pstStream->iTimestamp = 0;
    // raw_width and raw_height are always 0: viewers take the raw size from the crop.
    const int iLen = iPutText(pcPos, iRoom,
                              "m=application %d RTP/AVP %d\r\na=rtpmap:%d X-META-OD/90000\r\na=control:trackID=4\r\n"
                              "a=fmtp:%d width=%u; height=%u; raw_width=%u; raw_height=%u; crop_left=%u; crop_top=%u; "
                              "crop_width=%u; crop_height=%u\r\n",
                              pstStream->usPort, kPtOd, kPtOd, kPtOd, stPara.ulWidth, stPara.ulHeight, 0u, 0u,
                              stPara.ulCropLeft, stPara.ulCropTop, stPara.ulCropWidth, stPara.ulCropHeight);
    return iFinish(__func__, pstStream, iLen);
}

int iCreateTaDesc(ServerSdpStream *pstStream, char *pcPos, int iRoom, uint8_t ucMc, int iKnown)
{
    ServerEncoderPara stPara{};
    if (iPrepare(__func__, pstStream, &stPara, iRoom, 115, ucMc, iKnown) != 0) {
        return -1;
    }
    pstStream->iTimestamp = 0;
    // Track 5 completes the numbering: video is 1, audio 2, FD 3, OD 4. Viewers name a track by
    // this control text, so the numbers must stay distinct and agree with the code that handles
    // the requests.
    const int iLen = iPutText(pcPos, iRoom,
                              "m=application %d RTP/AVP %d\r\na=rtpmap:%d X-META-TA/90000\r\na=control:trackID=5\r\n"
                              "a=fmtp:%d width=%u; height=%u\r\n",
                              pstStream->usPort, kPtTa, kPtTa, kPtTa, stPara.ulWidth, stPara.ulHeight);
    return iFinish(__func__, pstStream, iLen);
}

int iCreateMediaDesc(ServerSdpStream *pstStream, char *pcPos, int iRoom, uint8_t ucMulticast, int iPortKnown)
{
    if (pstStream == nullptr || pcPos == nullptr) {
        JT_ERR("[null argument]");
        return -1;
    }
    // Done before anything can fail: iPrepare may refuse the room before the opening rule has set
    // the id, and an unknown codec never reaches it. An id left from earlier would then look like
    // an encoder opened here.
    pstStream->iEncoderId = -1;
    switch (pstStream->iCodec) {
    case JT_CODEC_MJPEG:
        return iCreateMjpegDesc(pstStream, pcPos, iRoom, ucMulticast, iPortKnown);
    case JT_CODEC_XJPEG:
        return iCreateXjpegDesc(pstStream, pcPos, iRoom, ucMulticast, iPortKnown);
    case JT_CODEC_H264:
        return iCreateH264Desc(pstStream, pcPos, iRoom, ucMulticast, iPortKnown);
    case JT_CODEC_ULAW:
        return iCreateUlawDesc(pstStream, pcPos, iRoom, ucMulticast, iPortKnown);
    case JT_CODEC_ALAW:
        return iCreateAlawDesc(pstStream, pcPos, iRoom, ucMulticast, iPortKnown);
    case JT_CODEC_AMR:
        return iCreateAmrDesc(pstStream, pcPos, iRoom, ucMulticast, iPortKnown);
    // One builder serves the four rates and picks the number out of the codec value itself.
    case JT_CODEC_G726_40:
    case JT_CODEC_G726_32:
    case JT_CODEC_G726_24:
    case JT_CODEC_G726_16:
        return iCreateG726Desc(pstStream, pcPos, iRoom, ucMulticast, iPortKnown);
    case JT_CODEC_AAC:
        return iCreateAacDesc(pstStream, pcPos, iRoom, ucMulticast, iPortKnown);
    case JT_CODEC_FD:
        return iCreateFdDesc(pstStream, pcPos, iRoom, ucMulticast, iPortKnown);
    case JT_CODEC_OD:
        return iCreateOdDesc(pstStream, pcPos, iRoom, ucMulticast, iPortKnown);
    case JT_CODEC_TA:
        return iCreateTaDesc(pstStream, pcPos, iRoom, ucMulticast, iPortKnown);
    default:
        // Nothing has been opened for an unknown codec, so there is nothing to close.
        JT_ERR("[codec:%d]", pstStream->iCodec);
        return -1;
    }
}

// Writes the session part, then one media section per wanted kind, opening encoders on the way;
// returns the text length without the terminator. When a later section fails, the encoders of the
// earlier ones stay open and their ids remain in pstStreams, so the caller can still find them.
int jt_iServerSdpCreate(const ServerSdpSession *pstSession, ServerSdpStream *pstStreams, char *pcBuf, int iSize,
                        const conf_hash_tbl *pstConf, int iPortKnown)
{
    if (pstSession == nullptr || pstStreams == nullptr || pcBuf == nullptr || iSize <= 0 || pstConf == nullptr) {
        JT_ERR("[null argument]");
        return -1;
    }
    // Emptied first, so that a failure before the session part is written leaves a valid empty
    // text.
    pcBuf[0] = '\0';
    const char *pcUser = jt_pcCommonFindHashStr("USER_NAME", pstConf);
    const char *pcName = jt_pcCommonFindHashStr("SESSION_NAME", pstConf);
    if (pcUser == nullptr || pcName == nullptr) {
        JT_ERR("[USER_NAME or SESSION_NAME missing]");
        return -1;
    }

    int iFamily = 0;
    char caLocal[JT_SERVER_SDP_ADDR_SIZE];
    if (jt_iCommonNetGetAddrInfo(pstSession->caLocalAddr, &iFamily, caLocal, sizeof(caLocal)) != 0) {
        JT_ERR("[local address:%s]", pstSession->caLocalAddr);
        return -1;
    }
    // The family of the local address decides the address type of both the o= and the c= line, so
    // the multicast address has to be of the same family.
    const bool bIpv4 = iFamily == AF_INET;
    const char *pcAddrType = bIpv4 ? "IP4" : "IP6";
    char caConn[JT_SERVER_SDP_ADDR_SIZE];
    int iConnLen = 0;
    if (pstSession->ucMulticast != 0) {
        // SDP wants the TTL after an IPv4 multicast address, as "address/ttl"; IPv6 multicast has
        // no such part.
        iConnLen = bIpv4 ? std::snprintf(caConn, sizeof(caConn), "%s/%d", pstSession->caMcAddr,
                                         jt_iCommonFindHashInt("TTL", pstConf))
                         : std::snprintf(caConn, sizeof(caConn), "%s", pstSession->caMcAddr);
    } else {
        // The unspecified address names no destination: a unicast viewer's transport is agreed
        // later, during set-up.
        iConnLen = std::snprintf(caConn, sizeof(caConn), "%s", bIpv4 ? "0.0.0.0" : "::0");
    }
    // snprintf returns the length it wanted to write, so a value equal to the size already means a
    // cut address.
    if (iConnLen < 0 || iConnLen >= static_cast<int>(sizeof(caConn))) {
        JT_ERR("[connection address:%s]", pstSession->caMcAddr);
        return -1;
    }

    // Each optional line is at most 2 + 63 + 2 = 67 characters, together 134 of the 144 bytes, so
    // iOptLen cannot pass the end and the size left for the second line cannot wrap.
    char caOptional[2 * 72] = "";
    const char *pcEmail = jt_pcCommonFindHashStr("EMAIL_ADDR", pstConf);
    const char *pcPhone = jt_pcCommonFindHashStr("PHONE_NUMBER", pstConf);
    int iOptLen = 0;
    if (pcEmail != nullptr) {
        iOptLen += std::snprintf(caOptional, sizeof(caOptional), "e=%.63s\r\n", pcEmail);
    }
    if (pcPhone != nullptr) {
        // SDP fixes the order e= before p=. Without an e-mail address iOptLen is still 0 and the
        // phone line starts the buffer.
        iOptLen += std::snprintf(caOptional + iOptLen, sizeof(caOptional) - static_cast<size_t>(iOptLen), "p=%.63s\r\n",
                                 pcPhone);
    }

    // An estimate made before the first write, so a short buffer is reported with the size it
    // needs while no encoder is open yet. The address type counts twice because it stands in both
    // the o= and the c= line.
    const size_t ulNeed = 104 + std::strlen(pcUser) + 2 * std::strlen(pcAddrType) + std::strlen(caLocal) +
                          std::strlen(pcName) + static_cast<size_t>(iOptLen) + static_cast<size_t>(iConnLen);
    if (static_cast<size_t>(iSize) < ulNeed) {
        JT_ERR("[buffer:%d][need:%zu]", iSize, ulNeed);
        return -1;
    }
    // caOptional brings its own line ends, so it leaves no blank line when both entries are
    // missing. The session-level control "*" stands for the URL of the request itself, against
    // which the trackID texts of the sections are resolved.
    int iLen = iPutText(pcBuf, iSize,
                        "v=0\r\no=%s %ld %ld IN %s %s\r\ns=%s\r\n%sc=IN %s %s\r\nt=0 0\r\na=control:*\r\na=range:npt=0-\r\n",
                        pcUser, pstSession->lSessionId, pstSession->lVersion, pcAddrType, caLocal, pcName, caOptional,
                        pcAddrType, caConn);
    if (iLen < 0) {
        JT_ERR("[session part does not fit:%d]", iSize);
        return -1;
    }

    for (int iKind = 0; iKind < JT_ENC_KIND_COUNT; ++iKind) {
        ServerSdpStream *pstStream = &pstStreams[iKind];
        // A kind without a codec is left out and its entry is not touched, its encoder id
        // included.
        if (pstStream->iCodec <= 0) {
            continue;
        }
        // iLen leaves the terminator out, so the next section starts on it and overwrites it. With
        // a buffer of 1000 and 200 characters written, the room is 800, the new terminator
        // included.
        const int iRoom = iSize - iLen;
        const int iSection = iRoom > 1 ? iCreateMediaDesc(pstStream, pcBuf + iLen, iRoom, pstSession->ucMulticast,
                                                          iPortKnown)
                                       : -1;
        // One failed section fails the whole description; viewers are not given a text with a
        // wanted kind missing.
        if (iSection < 0) {
            JT_ERR("[kind:%d][codec:%d]", iKind, pstStream->iCodec);
            return -1;
        }
        iLen += iSection;
    }
    return iLen;
}
