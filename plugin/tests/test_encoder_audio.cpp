// Audio encoder wrappers: factory, argument and state results, AMR storage frames, ADTS
// headers, AudioSpecificConfig, and a 1 kHz tone through every codec and rate decoded back by
// the reference decoders.
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "audio_test_helpers.h"
#include "encoder_audio.h"

namespace {

using EncPtr = std::unique_ptr<Encoder_Audio>;

// Null stands for two outcomes here, an unknown type from the factory or an Init that did not
// return 0, so a caller that cares which one happened must use the factory directly. The settings
// come by value, so Init gets the address of a copy that is gone once this returns.
EncPtr make(int iType, AudioEnParams st)
{
    EncPtr p(pCreateAudioEncoder(iType));
    if (p && p->Init(&st) != 0) {
        p.reset();
    }
    return p;
}

// Only the bit rate is set and the other fields are zero from the braces; the mu-law and A-law
// cases pass 0 because their output size does not depend on it.
AudioEnParams speech(int iBitRate)
{
    AudioEnParams st{};
    st.lBitRate = iBitRate;
    return st;
}

// Stereo mode is 1 for exactly two channels. Three channels still give a filled record with mode
// 0, which the Init failure test relies on.
AudioEnParams aac(int iRate, int iChannels, int iBitRate = 64000)
{
    AudioEnParams st{};
    st.lBitRate = iBitRate;
    st.lSampleRate = iRate;
    st.lChannels = iChannels;
    st.lObjectType = 2;
    st.lStereoMode = iChannels == 2 ? 1 : 0;
    return st;
}

TEST(EncoderAudio, FactoryMakesTypesOneToFive)
{
    for (int iType : {0, 6, -1}) {
        EXPECT_EQ(pCreateAudioEncoder(iType), nullptr) << iType;
    }
    for (int iType = 1; iType <= 5; ++iType) {
        EncPtr p(pCreateAudioEncoder(iType));
        EXPECT_NE(p, nullptr) << iType;
    }
}

TEST(EncoderAudio, EncodeResults)
{
    // iPcmBytes counts bytes, not samples, and iRoom is the output size told to Encode. iWant is a
    // byte count when positive and an error code otherwise.
    struct Case {
        int iType;
        AudioEnParams st;
        int iPcmBytes, iRoom, iWant;
    };
    // The limits sit one byte under what is needed. For mu-law 160 PCM bytes are 80 samples and 80
    // output bytes, so 79 is refused. G.726 at 16000 makes 2 bits a sample, 80 * 2 / 8 = 20 bytes,
    // so 19 is refused; at 40000, 160 samples * 5 bits / 8 = 100.
    const Case aCases[] = {
        {AUDIO_ENC_ULAW, speech(0), 159, 1600, AUDIO_ENC_ERR_SHORT},
        {AUDIO_ENC_ULAW, speech(0), 160, 79, AUDIO_ENC_ERR_ROOM},
        {AUDIO_ENC_ALAW, speech(0), 320, 1600, 160},
        {AUDIO_ENC_G726, speech(16000), 160, 19, AUDIO_ENC_ERR_ROOM},
        {AUDIO_ENC_G726, speech(40000), 320, 1600, 100},
        {AUDIO_ENC_AMR, speech(12200), 319, 1600, AUDIO_ENC_ERR_SHORT},
        {AUDIO_ENC_AMR, speech(12200), 320, 31, AUDIO_ENC_ERR_ROOM},
        {AUDIO_ENC_AAC, aac(48000, 1), 2047, 4096, AUDIO_ENC_ERR_SHORT},
        {AUDIO_ENC_AAC, aac(48000, 1), 2048, 776, AUDIO_ENC_ERR_ROOM},
        {AUDIO_ENC_AAC, aac(48000, 2), 4096, 3089, AUDIO_ENC_ERR_ROOM},
    };
    // Both buffers are larger than any case needs, so a wrong answer about size shows as a failed
    // check and not as an overrun.
    std::vector<int16_t> vPcm(8192);
    std::vector<uint8_t> vOut(8192);
    for (const Case &c : aCases) {
        SCOPED_TRACE(testing::Message() << "type " << c.iType << " pcm " << c.iPcmBytes << " room " << c.iRoom);
        EncPtr p = make(c.iType, c.st);
        ASSERT_NE(p, nullptr);
        int iUsed = -1;
        EXPECT_EQ(p->Encode(vPcm.data(), c.iPcmBytes, vOut.data(), c.iRoom, &iUsed), c.iWant);
        // A null PCM pointer wins over the short-input and room errors, since every case expects
        // the same result here, including those that failed for size above.
        EXPECT_EQ(p->Encode(nullptr, c.iPcmBytes, vOut.data(), c.iRoom, nullptr), AUDIO_ENC_ERR_ARG);
    }
}

TEST(EncoderAudio, InitFailuresCloseTheWrapper)
{
    // One record is wrong in its channel count and the other in its object type; all else in them
    // matches settings that Init accepts.
    AudioEnParams stThree = aac(48000, 3), stType5 = aac(48000, 1);
    stType5.lObjectType = 5;
    for (AudioEnParams st : {stThree, stType5}) {
        EncPtr p(pCreateAudioEncoder(AUDIO_ENC_AAC));
        EXPECT_EQ(p->Init(&st), AUDIO_ENC_ERR_ARG);
        AudioEnParams stGood = aac(48000, 1);
        // A failed Init is final: correct settings afterwards get the state error, so a caller
        // must create a new encoder to try again.
        EXPECT_EQ(p->Init(&stGood), AUDIO_ENC_ERR_STATE);
    }
    for (int iType : {AUDIO_ENC_G726, AUDIO_ENC_AMR, AUDIO_ENC_ULAW, AUDIO_ENC_AAC}) {
        EncPtr p(pCreateAudioEncoder(iType));
        EXPECT_EQ(p->Init(nullptr), AUDIO_ENC_ERR_ARG);
        // AMR also gets 16000 here, which is not one of its eight rates, and the answer is still
        // the state error, so the closed wrapper is reported ahead of the rate.
        AudioEnParams stGood = iType == AUDIO_ENC_AAC ? aac(48000, 1) : speech(16000);
        EXPECT_EQ(p->Init(&stGood), AUDIO_ENC_ERR_STATE);
    }
    // A rate the codec has no mode for.
    AudioEnParams stBad = speech(12000);
    // The factory does make both types, so a null from make means that Init refused the rate.
    EXPECT_EQ(make(AUDIO_ENC_AMR, stBad), nullptr);
    EXPECT_EQ(make(AUDIO_ENC_G726, stBad), nullptr);
}

TEST(EncoderAudio, InitAfterCloseIsNotReady)
{
    AudioEnParams st = speech(12200);
    for (int iType : {AUDIO_ENC_AMR, AUDIO_ENC_AAC}) {
        AudioEnParams stInit = iType == AUDIO_ENC_AAC ? aac(16000, 1) : st;
        EncPtr p = make(iType, stInit);
        ASSERT_NE(p, nullptr);
        // Close ends the object's life as an encoder; neither Init nor Encode works afterwards.
        p->Close();
        EXPECT_EQ(p->Init(&stInit), AUDIO_ENC_ERR_STATE);
        std::vector<int16_t> vPcm(2048);
        uint8_t aucOut[1600];
        // 4096 bytes hold several AMR frames and two mono AAC frames, so the state error cannot be
        // mistaken for short input.
        EXPECT_EQ(p->Encode(vPcm.data(), 4096, aucOut, sizeof aucOut, nullptr), AUDIO_ENC_ERR_STATE);
        p->Close();
    }
}

TEST(EncoderAudio, AmrFramesPerRate)
{
    const int aiRate[8] = {4750, 5150, 5900, 6700, 7400, 7950, 10200, 12200};
    // Bytes are one header byte plus the 20 ms of speech bits rounded up. 12200 gives 244 bits, 31
    // bytes, 32 in all; 4750 gives 95 bits, 12 bytes, 13 in all.
    const int aiBytes[8] = {13, 14, 16, 18, 20, 21, 27, 32};
    const std::vector<int16_t> vPcm = audiotest::tone(8000, 1, 480);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(aiRate[i]);
        EncPtr p = make(AUDIO_ENC_AMR, speech(aiRate[i]));
        ASSERT_NE(p, nullptr);
        uint8_t aucOut[1600];
        int iUsed = 0;
        // Exactly one frame of PCM.
        ASSERT_EQ(p->Encode(vPcm.data(), 320, aucOut, sizeof aucOut, &iUsed), aiBytes[i]);
        // The header byte holds the mode index in bits 3 to 6 and the quality bit, value 4. Mode 7
        // gives 7 * 8 + 4 = 60.
        EXPECT_EQ(aucOut[0], i * 8 + 4);
        EXPECT_EQ(p->GetFrameCount(), 1);
        EXPECT_EQ(p->GetFrameSize(0), aiBytes[i]);
        EXPECT_EQ(iUsed, 320);
        // Three frames; room for two and a half stops after two.
        ASSERT_EQ(p->Encode(vPcm.data(), 960, aucOut, aiBytes[i] * 2 + aiBytes[i] / 2, &iUsed), aiBytes[i] * 2);
        // The count belongs to the last call and does not add up over calls. At 12200 the room is
        // 64 + 16 = 80, and a third frame would end at 96.
        EXPECT_EQ(p->GetFrameCount(), 2);
        // The used count tells the caller where the PCM left over begins: 2 * 320 bytes are
        // consumed and the last 320 are not.
        EXPECT_EQ(iUsed, 640);
        EXPECT_EQ(aucOut[aiBytes[i]], i * 8 + 4);
    }
}

TEST(EncoderAudio, CodecFailureKeepsFramesMade)
{
    const std::vector<int16_t> vPcm = audiotest::tone(8000, 1, 800);
    for (int iType : {AUDIO_ENC_ULAW, AUDIO_ENC_G726, AUDIO_ENC_AMR}) {
        SCOPED_TRACE(iType);
        EncPtr p = make(iType, speech(iType == AUDIO_ENC_AMR ? 12200 : 32000));
        ASSERT_NE(p, nullptr);
        uint8_t aucOut[1600];
        int iUsed = 0;
        // The third codec call is the one to fail. The setting is not tied to an encoder object,
        // so it is put back to -1 right after Encode, before a check can leave the test.
        vAudioEncoderFailAfter(2);
        const int iRet = p->Encode(vPcm.data(), 1600, aucOut, sizeof aucOut, &iUsed);
        vAudioEncoderFailAfter(-1);
        EXPECT_EQ(p->GetFrameCount(), 2);
        // Frames finished before the failure are returned as a normal length; the error itself is
        // not visible in this call's result.
        EXPECT_EQ(iRet, p->GetFrameSize(0) + p->GetFrameSize(1));
        // Two frames of input are 2 * 320 bytes for AMR and 2 * 160 for the other two, so the
        // failed frame's PCM is not counted as used.
        EXPECT_EQ(iUsed, iType == AUDIO_ENC_AMR ? 640 : 320);
    }
    EncPtr p = make(AUDIO_ENC_ULAW, speech(0));
    uint8_t aucOut[160];
    // With the very first codec call failing there are no frames to hand over, and only then does
    // Encode return the codec error.
    vAudioEncoderFailAfter(0);
    EXPECT_EQ(p->Encode(vPcm.data(), 320, aucOut, sizeof aucOut, nullptr), AUDIO_ENC_ERR_CODEC);
    vAudioEncoderFailAfter(-1);
}

TEST(EncoderAudio, AacConfigAndAdtsHeader)
{
    EncPtr p(pCreateAudioEncoder(AUDIO_ENC_AAC));
    uint8_t auc[2] = {};
    AudioEnParams stStereo = aac(48000, 2), stMono = aac(16000, 1), stOdd = aac(44000, 1);
    // The configuration is asked of an encoder that has had no Init; it comes from the settings
    // passed in.
    ASSERT_EQ(p->GetConfig(&stStereo, auc, 2), 0);
    // 0x11 0x90 is 00010 0011 0010 000 in bits: object type 2, rate index 3 for 48000, two
    // channels. The mono 16000 case below is 00010 1000 0001 000, rate index 8 and one channel.
    EXPECT_EQ(auc[0], 0x11);
    EXPECT_EQ(auc[1], 0x90);
    ASSERT_EQ(p->GetConfig(&stMono, auc, 2), 0);
    EXPECT_EQ(auc[0], 0x14);
    EXPECT_EQ(auc[1], 0x08);
    // 44000 has no entry in the standard's rate index table, unlike 44100.
    EXPECT_EQ(p->GetConfig(&stOdd, auc, 2), AUDIO_ENC_ERR_ARG);
    // The size must be exactly 2; a larger buffer is refused too.
    EXPECT_EQ(p->GetConfig(&stMono, auc, 3), AUDIO_ENC_ERR_ARG);
    EXPECT_EQ(p->GetConfig(nullptr, auc, 2), AUDIO_ENC_ERR_ARG);
    EncPtr pSpeech(pCreateAudioEncoder(AUDIO_ENC_ULAW));
    // Speech codecs have no configuration, so 0 bytes is a success and the null pointers do not
    // matter.
    EXPECT_EQ(pSpeech->GetConfig(nullptr, nullptr, 0), 0);

    for (int iCh : {1, 2}) {
        SCOPED_TRACE(iCh);
        EncPtr pEnc = make(AUDIO_ENC_AAC, aac(48000, iCh));
        ASSERT_NE(pEnc, nullptr);
        const std::vector<int16_t> vPcm = audiotest::tone(48000, iCh, 4096);
        std::vector<uint8_t> vOut(16384);
        int iUsed = 0;
        const int iLen = pEnc->Encode(vPcm.data(), 4096 * iCh * 2, vOut.data(), static_cast<int>(vOut.size()), &iUsed);
        EXPECT_EQ(iUsed, 4096 * iCh * 2);
        ASSERT_GT(iLen, 0);
        // The encoder holds its first frame back: four frames of PCM give three.
        ASSERT_EQ(pEnc->GetFrameCount(), 3);
        int iPos = 0;
        for (int f = 0; f < pEnc->GetFrameCount(); ++f) {
            const uint8_t *h = vOut.data() + iPos;
            EXPECT_EQ(h[0], 0xFF);
            EXPECT_EQ(h[1], 0xF0);                        // sync, MPEG-4, layer 0, CRC present (test_aac_adts_crc)
            EXPECT_EQ(h[2] >> 6, 1);                      // profile: object type 2 - 1
            EXPECT_EQ((h[2] >> 2) & 0x0F, 3);             // 48000 Hz
            // The three channel bits straddle two bytes: the top one ends h[2] and the lower two
            // start h[3].
            EXPECT_EQ(((h[2] & 1) << 2) | (h[3] >> 6), iCh);
            // The 13-bit length includes the header, which is why adding it to iPos lands on the
            // next header. A length of 300 is stored as 0, 37 and 4: 37 * 8 + 4.
            const int iFrameLen = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
            EXPECT_EQ(iFrameLen, pEnc->GetFrameSize(f));
            // A fullness of all ones marks a variable bit rate stream, and the two bits checked
            // next hold the number of raw blocks minus one.
            EXPECT_EQ(((h[5] & 0x1F) << 6) | (h[6] >> 2), 0x7FF);
            EXPECT_EQ(h[6] & 3, 0);
            iPos += iFrameLen;
        }
        EXPECT_EQ(iPos, iLen);
    }
}

TEST(EncoderAudio, AdifHeaderBeforeTheFirstFrameOnly)
{
    AudioEnParams st = aac(16000, 2);
    st.lMode = 1;
    EncPtr p = make(AUDIO_ENC_AAC, st);
    ASSERT_NE(p, nullptr);
    const std::vector<int16_t> vPcm = audiotest::tone(16000, 2, 2048);
    std::vector<uint8_t> vOut(16384);
    // 8192 bytes are 2048 stereo samples, two frames of input; with the first held back, one frame
    // comes out.
    const int iFirst = p->Encode(vPcm.data(), 8192, vOut.data(), static_cast<int>(vOut.size()), nullptr);
    ASSERT_GT(iFirst, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(vOut.data()), 4), "ADIF");
    // The 17 header bytes are part of the returned length but not of the frame's size, so walking
    // this output by frame sizes must start at offset 17.
    EXPECT_EQ(iFirst, 17 + p->GetFrameSize(0));
    const int iNext = p->Encode(vPcm.data(), 8192, vOut.data(), static_cast<int>(vOut.size()), nullptr);
    ASSERT_GT(iNext, 0);
    EXPECT_NE(std::string(reinterpret_cast<char *>(vOut.data()), 4), "ADIF");
}

// One second of a 1 kHz tone through the wrapper and back through the reference decoder: the
// tone keeps more than 90 % of the decoded energy.
TEST(EncoderAudio, ToneRoundTrip)
{
    struct Case {
        int iType, iBitRate, iRate, iChannels;
        const char *pcDecoder;
        int iBitsPerCode;
    };
    std::vector<Case> vCases = {
        {AUDIO_ENC_ULAW, 0, 8000, 1, "pcm_mulaw", 0},
        {AUDIO_ENC_ALAW, 0, 8000, 1, "pcm_alaw", 0},
    };
    for (int iRate : {16000, 24000, 32000, 40000}) {
        // G.726 takes 8000 samples a second, so the bits per code are 16000 / 8000 = 2 up to 40000
        // / 8000 = 5; the decoder needs this number, the other codecs pass 0.
        vCases.push_back({AUDIO_ENC_G726, iRate, 8000, 1, "g726le", iRate / 8000});
    }
    for (int iRate : {4750, 5150, 5900, 6700, 7400, 7950, 10200, 12200}) {
        vCases.push_back({AUDIO_ENC_AMR, iRate, 8000, 1, "amrnb", 0});
    }
    for (int iRate : {16000, 48000}) {
        for (int iCh : {1, 2}) {
            for (int iBits : {8000, 64000, 128000}) {
                vCases.push_back({AUDIO_ENC_AAC, iBits, iRate, iCh, "aac", 0});
            }
        }
    }
    for (const Case &c : vCases) {
        SCOPED_TRACE(testing::Message() << c.pcDecoder << " " << c.iBitRate << " " << c.iRate << "x" << c.iChannels);
        AudioEnParams st = c.iType == AUDIO_ENC_AAC ? aac(c.iRate, c.iChannels, c.iBitRate) : speech(c.iBitRate);
        EncPtr p = make(c.iType, st);
        ASSERT_NE(p, nullptr);
        audiotest::RefDecoder dec(c.pcDecoder, c.iRate, c.iChannels, c.iBitsPerCode);
        ASSERT_TRUE(dec.ok());
        const int iBlock = c.iType == AUDIO_ENC_AAC ? 1024 : 160;   // the send loops' blocks
        const std::vector<int16_t> vPcm = audiotest::tone(c.iRate, c.iChannels, c.iRate);
        std::vector<uint8_t> vOut(8192);
        // i counts samples per channel, and an incomplete last block is left out: 48000 gives 46
        // blocks of 1024 and drops 896.
        for (int i = 0; i + iBlock <= c.iRate; i += iBlock) {
            const int iLen = p->Encode(vPcm.data() + i * c.iChannels, iBlock * c.iChannels * 2, vOut.data(),
                                       static_cast<int>(vOut.size()), nullptr);
            int iPos = 0;
            // AAC returns nothing for its first block. Errors are passed over here as well; a
            // codec that kept failing would leave too little PCM for the length check after the
            // loop.
            for (int f = 0; iLen > 0 && f < p->GetFrameCount(); ++f) {
                ASSERT_TRUE(dec.feed(vOut.data() + iPos, p->GetFrameSize(f)));
                iPos += p->GetFrameSize(f);
            }
        }
        const size_t ulFrames = dec.pcm().size() / static_cast<size_t>(c.iChannels);
        ASSERT_GT(ulFrames, static_cast<size_t>(c.iRate / 2));
        // The middle half second, past the codecs' start-up.
        const size_t ulFrom = ulFrames / 4, ulCount = static_cast<size_t>(c.iRate / 2);
        EXPECT_GT(audiotest::tone_share(dec.pcm(), c.iChannels, c.iRate, ulFrom, ulCount), 0.9);
    }
}

}  // namespace
