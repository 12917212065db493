// Codec codes of the viewer's tracks (see viewer_codec.h).
#include "viewer_codec.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "decoder_video.h"

namespace {

#define VIEWER_ERR() printf("[ERR][file:%s][func:%s][line:%d]\n", __FILE__, __func__, __LINE__)

// Encoding names are compared without regard to case: peers write "H264" and "h264" alike.
bool same_name(const char *pcA, const char *pcB)
{
    return strcasecmp(pcA, pcB) == 0;
}

// Width and height are each checked on their own. 1920 and 1080 pass (1080 is 135 * 8), while 1084
// leaves a remainder of 4 and is refused.
bool frame_side_ok(int iSide)
{
    return iSide > 0 && iSide <= DEC_VIDEO_SIZE_MAX && iSide % 8 == 0;
}

struct SpeechCode {
    const char *pcName;
    int iCode;
    int iBitrate;
};
// The G726 rows share one decoder code, so the bit rate is what tells the variants apart in
// ViewerAudioParam.
const SpeechCode kSpeech[] = {
    {"AMR", DEC_CODE_AMR, 12200},       {"G726-16", DEC_CODE_G726, 16000}, {"G726-24", DEC_CODE_G726, 24000},
    {"G726-32", DEC_CODE_G726, 32000}, {"G726-40", DEC_CODE_G726, 40000},
};

}   // namespace

// The record is cleared before the checks and filled as they pass, so after -1 it may hold a code
// or configuration without a size. Use it only after 0.
int jt_iCommonViewerSetVideoParam(const sdp_media *pstMedia, ViewerVideoParam *pstOut)
{
    if (pstMedia == nullptr || pstOut == nullptr) {
        VIEWER_ERR();
        return -1;
    }
    *pstOut = ViewerVideoParam{};
    // pvCodec is untyped and iCodecKind says what it points to, so the cast is made only for the
    // matching kind. Otherwise the pointer is null, which both later uses test for.
    const sdp_video_fmtp *pstFmtp =
        pstMedia->iCodecKind == SDP_CODEC_VIDEO ? static_cast<const sdp_video_fmtp *>(pstMedia->pvCodec) : nullptr;
    printf("|   <Environment variable>\n");
    // 26 is the static RTP payload type of JPEG, so it is decided by number before the encoding
    // name is looked at.
    if (pstMedia->ucPayloadType == 26) {
        pstOut->iCode = DEC_CODE_JPEG;
        printf("|     * Codec Type          : JPEG \n");
    } else if (same_name(pstMedia->acEncoding, "H264")) {
        // The upper bound keeps the copy below within aucConfig, which holds SDP_PARAM_BYTES. The
        // lower one refuses H.264 without parameter sets.
        if (pstFmtp == nullptr || pstFmtp->iLength < 1 || pstFmtp->iLength > SDP_PARAM_BYTES) {
            VIEWER_ERR();
            return -1;
        }
        pstOut->iCode = DEC_CODE_H264;
        memcpy(pstOut->aucConfig, pstFmtp->aucBytes, static_cast<size_t>(pstFmtp->iLength));
        pstOut->iConfigLen = pstFmtp->iLength;
        printf("|     * Codec Type          : H264 \n");
    } else if (same_name(pstMedia->acEncoding, "X-JPEG")) {
        pstOut->iCode = DEC_CODE_JPEG;
        printf("|     * Codec Type          : X-JPEG \n");
    } else {
        VIEWER_ERR();
        return -1;
    }
    // The size comes from the format parameters for every codec, so JPEG without them fails here
    // too, although its codec line has already been printed.
    if (pstFmtp == nullptr || !frame_side_ok(pstFmtp->usWidth) || !frame_side_ok(pstFmtp->usHeight)) {
        VIEWER_ERR();
        return -1;
    }
    pstOut->iWidth = pstFmtp->usWidth;
    pstOut->iHeight = pstFmtp->usHeight;
    printf("|     * Width               : %d \n", pstOut->iWidth);
    printf("|     * Height              : %d \n", pstOut->iHeight);
    return 0;
}

int jt_iCommonViewerSetAudioParam(const sdp_media *pstMedia, ViewerAudioParam *pstOut)
{
    if (pstMedia == nullptr || pstOut == nullptr) {
        VIEWER_ERR();
        return -1;
    }
    *pstOut = ViewerAudioParam{};
    // Mono holds for G.711 and the speech codecs; the AAC branch replaces it with the count from
    // its configuration.
    pstOut->iChannels = 1;
    printf("|   <Environment variable>\n");
    // Static payload types 0 and 8 need no encoding name. The rate is 8000 samples a second of 8
    // bits, which makes 64000.
    if (pstMedia->ucPayloadType == 0 || pstMedia->ucPayloadType == 8) {
        pstOut->iCode = pstMedia->ucPayloadType == 0 ? DEC_CODE_G711_ULAW : DEC_CODE_G711_ALAW;
        pstOut->iBitrate = 64000;
        printf("|     * Codec Type          : %s \n", pstMedia->ucPayloadType == 0 ? "PCMU" : "PCMA");
    } else if (same_name(pstMedia->acEncoding, "mpeg4-generic")) {
        const sdp_aac_fmtp *pstAac =
            pstMedia->iCodecKind == SDP_CODEC_AAC ? static_cast<const sdp_aac_fmtp *>(pstMedia->pvCodec) : nullptr;
        // The channel configuration sits in the second byte, so one byte is not a configuration.
        if (pstAac == nullptr || pstAac->iConfigLength < 2 || pstAac->iConfigLength > SDP_PARAM_BYTES) {
            printf("!!! mpeg4-generic config length error!!!\n");
            VIEWER_ERR();
            return -1;
        }
        // No bit rate is set for AAC, so iBitrate stays 0 from the clearing above and is printed
        // as 0.
        pstOut->iCode = DEC_CODE_AAC;
        memcpy(pstOut->aucConfig, pstAac->aucConfig, static_cast<size_t>(pstAac->iConfigLength));
        pstOut->iConfigLen = pstAac->iConfigLength;
        // After 5 bits of object type and 4 of frequency index, the channel configuration is bits
        // 6 to 3 of the second byte. With the bytes 12 10 (hex), 0x10 >> 3 gives 2, stereo.
        pstOut->iChannels = (pstAac->aucConfig[1] >> 3) & 0x0F;
        printf("|     * Codec Type          : mpeg4-generic \n");
        printf("|     * Specific Config     : %02x%02x\n", pstAac->aucConfig[0], pstAac->aucConfig[1]);
    } else {
        const SpeechCode *pstFound = nullptr;
        // The names in the table differ from one another, so at most one row matches and running
        // on to the end changes nothing.
        for (const SpeechCode &st : kSpeech) {
            if (same_name(pstMedia->acEncoding, st.pcName)) {
                pstFound = &st;
            }
        }
        if (pstFound == nullptr) {
            VIEWER_ERR();
            return -1;
        }
        pstOut->iCode = pstFound->iCode;
        pstOut->iBitrate = pstFound->iBitrate;
        printf("|     * Codec Type          : %s \n", pstFound->pcName);
    }
    printf("|     * Sampling frequency  : %d[Hz ] \n", pstMedia->iClockRate);
    printf("|     * Channel             : %d[ch ] \n", pstOut->iChannels);
    printf("|     * Bitrate             : %d[bps] \n", pstOut->iBitrate);
    return 0;
}

// The audio parameter function prints the clock rate without judging it; this is the separate
// test. AAC at 44100 passes and at 44000 fails, and G.711 passes at 8000 alone.
bool bViewerAudioClockOk(int iCode, int iClockRate)
{
    // ISO/IEC 14496-3, Table 1.18 (samplingFrequencyIndex 0..12).
    static const int kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
    if (iCode != DEC_CODE_AAC) {
        return iClockRate == 8000;
    }
    for (int iRate : kAacRates) {
        if (iRate == iClockRate) {
            return true;
        }
    }
    return false;
}

int jt_iCommonViewerSetIntelliParam(const sdp_media *pstMedia, ViewerIntelliParam *pstOut)
{
    if (pstMedia == nullptr || pstOut == nullptr) {
        VIEWER_ERR();
        return -1;
    }
    *pstOut = ViewerIntelliParam{};
    printf("|   <Environment variable>\n");
    if (!same_name(pstMedia->acEncoding, "X-META-FD") && !same_name(pstMedia->acEncoding, "X-META-OD") &&
        !same_name(pstMedia->acEncoding, "X-META-TA")) {
        VIEWER_ERR();
        return -1;
    }
    // A matching name does not prove what pvCodec points to, so the kind is checked as well before
    // the cast below.
    if (pstMedia->iCodecKind != SDP_CODEC_INTELLI || pstMedia->pvCodec == nullptr) {
        VIEWER_ERR();
        return -1;
    }
    pstOut->stGeometry = *static_cast<const sdp_intelli_fmtp *>(pstMedia->pvCodec);
    pstOut->iPayloadType = pstMedia->ucPayloadType;
    printf("|     * Codec Type          : %s \n", pstMedia->acEncoding);
    printf("|     * Width               : %d \n", pstOut->stGeometry.sWidth);
    printf("|     * Height              : %d \n", pstOut->stGeometry.sHeight);
    return 0;
}
