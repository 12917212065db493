// Audio engines of the codec stand-in: each encoder's output decoded by an independent decoder
// (libavcodec; its g726le is the RFC 3551 packing) and the 1 kHz tone found; the stand-in's own
// decoders give the tone back too.
#include <gtest/gtest.h>

#include "avcheck.h"
#include "eng_audio.h"
#include "scene.h"

using namespace tq7;

namespace {

struct Case {
    const char* pcName;
    AudioSettings stSet;
    AVCodecID eRefDecoder;
    int iRefBits;          // G.726 bits per sample for the reference decoder
    // Derived from the frame length. For 10 ms at 8 kHz, 80 samples, G.711 gives 80 bytes and
    // G.726 at 2 bits gives 80 * 2 / 8 = 20. An AMR frame of 20 ms counts its one-byte storage
    // header, so 12.2 kbit/s gives 1 + 31 = 32.
    size_t ulFrameBytes;   // expected bytes per frame, 0 = variable
};

std::vector<Case> cases()
{
    // The channel count is left at the AudioSettings default. The reference decoder is told 1
    // channel below, so a stereo row would need both places changed.
    auto set = [](AudioCodec e, int iRate, uint32_t ulBitrate) {
        AudioSettings st;
        st.eCodec = e;
        st.iRate = iRate;
        st.ulBitrate = ulBitrate;
        return st;
    };
    return {
        {"aac8k", set(AudioCodec::Aac, 8000, 24000), AV_CODEC_ID_AAC, 0, 0},
        {"aac16k", set(AudioCodec::Aac, 16000, 32000), AV_CODEC_ID_AAC, 0, 0},
        {"aac48k", set(AudioCodec::Aac, 48000, 64000), AV_CODEC_ID_AAC, 0, 0},
        {"amr122", set(AudioCodec::Amr, 8000, 12200), AV_CODEC_ID_AMR_NB, 0, 32},
        {"amr475", set(AudioCodec::Amr, 8000, 4750), AV_CODEC_ID_AMR_NB, 0, 13},
        {"ulaw", set(AudioCodec::Ulaw, 8000, 0), AV_CODEC_ID_PCM_MULAW, 0, 80},
        {"alaw", set(AudioCodec::Alaw, 8000, 0), AV_CODEC_ID_PCM_ALAW, 0, 80},
        {"g726_16", set(AudioCodec::G726, 8000, 16000), AV_CODEC_ID_ADPCM_G726LE, 2, 20},
        {"g726_24", set(AudioCodec::G726, 8000, 24000), AV_CODEC_ID_ADPCM_G726LE, 3, 30},
        {"g726_32", set(AudioCodec::G726, 8000, 32000), AV_CODEC_ID_ADPCM_G726LE, 4, 40},
        {"g726_40", set(AudioCodec::G726, 8000, 40000), AV_CODEC_ID_ADPCM_G726LE, 5, 50},
    };
}

}  // namespace

TEST(AudioEngine, EveryCodecCarriesTheTone)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.pcName);
        AudioEnc* pEnc = audio_enc_open(c.stSet);
        ASSERT_NE(pEnc, nullptr);
        const int n = audio_enc_frame_samples(pEnc);
        std::vector<uint8_t> vExtra;
        // Raw AAC access units do not describe themselves, so the encoder's configuration has to
        // reach the reference decoder as extradata before the first unit.
        if (c.stSet.eCodec == AudioCodec::Aac) {
            vExtra = audio_enc_config(pEnc);
            ASSERT_GE(vExtra.size(), 2u);
            // The top five bits of the configuration are the audio object type: a first byte of
            // 0x15 shifted right by 3 gives 2, which is AAC-LC.
            EXPECT_EQ(vExtra[0] >> 3, 2) << "AAC-LC";
        }
        avcheck::Decoder ref(c.eRefDecoder, vExtra, c.stSet.iRate, 1, c.iRefBits);
        ASSERT_TRUE(ref.ok());
        AudioDec* pDec = audio_dec_open(c.stSet);
        ASSERT_NE(pDec, nullptr);
        std::vector<int16_t> vOwn;
        std::vector<int16_t> vPcm(static_cast<size_t>(n));
        const int iFrames = c.stSet.iRate / n;  // about one second
        int iUnits = 0;
        for (int f = 0; f < iFrames; ++f) {
            // The start index f * n keeps the tone continuous over frame borders; starting each
            // frame at 0 would put phase jumps into the signal that has_tone has to recognise.
            scene_tone(vPcm.data(), vPcm.size(), c.stSet.iRate, static_cast<uint64_t>(f) * n);
            std::vector<uint8_t> vOut;
            const int iRet = audio_enc_encode(pEnc, vPcm.data(), &vOut);
            ASSERT_GE(iRet, 0);
            // An empty result is no failure: the AAC encoder may take input before its first
            // access unit comes out. The count after the loop bounds how often this may happen.
            if (vOut.empty()) {
                continue;
            }
            ++iUnits;
            if (c.ulFrameBytes) {
                EXPECT_EQ(vOut.size(), c.ulFrameBytes);
            }
            if (c.stSet.eCodec == AudioCodec::Amr) {
                // 0x84 picks bit 7 (F) and bit 2 (Q). The 12.2 kbit/s header 0x3C passes, as 0x3C
                // & 0x84 is 0x04; its frame type is (0x3C >> 3) & 0xF = 7.
                EXPECT_EQ(vOut[0] & 0x84, 0x04) << "storage header: F 0, Q 1";
                EXPECT_EQ(static_cast<size_t>(amr_frame_bytes((vOut[0] >> 3) & 0xF) + 1), vOut.size());
            }
            ASSERT_GE(ref.feed(vOut.data(), vOut.size()), 0);
            // vOwn is not cleared between frames: the tone check below needs the samples of the
            // whole run in it.
            ASSERT_EQ(audio_dec_decode(pDec, vOut.data(), vOut.size(), &vOwn), 0);
        }
        // Up to three inputs may yield nothing. With 1024-sample frames at 8 kHz there are 8000 /
        // 1024 = 7 inputs, so at least 4 units must come out.
        EXPECT_GE(iUnits, iFrames - 3);
        // Skip the codecs' start-up (priming, adaptation) before looking for the tone.
        std::vector<double> vRef(ref.pcm().begin() + std::min<size_t>(ref.pcm().size(), c.stSet.iRate / 5), ref.pcm().end());
        EXPECT_TRUE(avcheck::has_tone(vRef, c.stSet.iRate)) << "reference decoder";
        std::vector<double> vMine;
        // Starts a fifth of a second in, at sample 1600 for 8 kHz. The min keeps the start within
        // the vector when a decoder gave less than that, so has_tone is then handed an empty one.
        for (size_t i = std::min<size_t>(vOwn.size(), c.stSet.iRate / 5); i < vOwn.size(); ++i) {
            vMine.push_back(vOwn[i] / 32768.0);
        }
        EXPECT_TRUE(avcheck::has_tone(vMine, c.stSet.iRate)) << "own decoder";
        audio_dec_close(pDec);
        audio_enc_close(pEnc);
    }
}

// The same settings object is changed step by step, so each refusal must come from the value just
// set: the rate goes back to 8000 before the bit rates are tried.
TEST(AudioEngine, RefusesWhatItCannotDo)
{
    AudioSettings st;
    st.eCodec = AudioCodec::Aac;
    st.iRate = 44100;  // the camera offers 8, 16 and 48 kHz
    EXPECT_EQ(audio_enc_open(st), nullptr);
    st.eCodec = AudioCodec::G726;
    st.iRate = 8000;
    // 20000 bit/s would be 2.5 bits per sample at 8 kHz; G.726 has 2, 3, 4 or 5.
    st.ulBitrate = 20000;
    EXPECT_EQ(audio_enc_open(st), nullptr);
    st.eCodec = AudioCodec::Amr;
    st.ulBitrate = 9999;
    EXPECT_EQ(audio_enc_open(st), nullptr);
    // A truncated AMR storage frame is rejected, not read past its end.
    st.ulBitrate = 12200;
    AudioDec* pDec = audio_dec_open(st);
    ASSERT_NE(pDec, nullptr);
    // 0x3C announces a 12.2 kbit/s frame, which takes 32 bytes with its header, while only 5 are
    // given.
    const uint8_t aucShort[5] = {0x3C, 1, 2, 3, 4};
    std::vector<int16_t> v;
    EXPECT_EQ(audio_dec_decode(pDec, aucShort, sizeof(aucShort), &v), -1);
    audio_dec_close(pDec);
}
