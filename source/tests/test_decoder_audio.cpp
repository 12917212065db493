// Audio decoder wrappers: result codes and frame cutting, PCM equal to ffmpeg's decode of the
// same AAC, G.711 and G.726 streams, and AMR within a signal-to-difference bound of ffmpeg's
// own AMR decoder (a different implementation of the same codec).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

extern "C" {
#include <opencore-amrnb/interf_enc.h>
}

#include "decoder_audio.h"
#include "decoder_fixtures.h"

using dectest::Bytes;

namespace {

// Lets AudioPtr end a decoder through vDeleteAudioDecoder, also when a failed ASSERT leaves the
// test early.
struct AudioDeleter {
    void operator()(Decoder_Audio *p) const { vDeleteAudioDecoder(p); }
};
using AudioPtr = std::unique_ptr<Decoder_Audio, AudioDeleter>;

// Uses ADD_FAILURE and EXPECT because the ASSERT macros return without a value and so cannot stand
// in a function that returns one.
AudioPtr make(int iCode, int iBitrate, const uint8_t *pucConfig = nullptr, int iConfigLen = 0)
{
    AudioPtr p(pCreateAudioDecoder(iCode));
    if (!p) {
        ADD_FAILURE() << "no decoder for " << iCode;
        return p;
    }
    AudioDecoderConf stConf{0, iBitrate, pucConfig, iConfigLen};
    EXPECT_EQ(p->Init(&stConf), 0) << iCode;
    return p;
}

// One second at 8000 Hz is 8000 samples, or 100 frames of 80, so the G.711 and G.726 streams end
// on a frame boundary. The trailing space is there because the encoder options are appended
// directly.
const char *kTone = "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 ";

// AMR-NB storage frames (RFC 4867 section 5) of a speech-like sound (a few partials under a
// slow envelope; a pure tone shows mostly the two decoders' post-filter differences) in one mode, from opencore's encoder,
// followed, with DTX on, by the SID and NO_DATA frames of a stretch of silence.
std::vector<Bytes> amr_frames(Mode eMode, bool bSilenceTail)
{
    std::vector<Bytes> vecFrames;
    void *pvEnc = Encoder_Interface_init(bSilenceTail ? 1 : 0);
    short asPcm[160];
    // 50 frames of 20 ms give one second of sound; the silent tail adds 30 more, or 600 ms.
    for (int n = 0; n < 50 + (bSilenceTail ? 30 : 0); ++n) {
        for (int i = 0; i < 160; ++i) {
            // Time runs on across frames, so the sines have no jump at a frame border: frame 1
            // starts at 160 / 8000 = 0.02 s.
            const double t = (n * 160 + i) / 8000.0;
            // The envelope stays between 0.2 and 1.0 and the partials add up to 2.0 at most, so
            // the peak is below 6000 * 1.0 * 2.0 = 12000 and fits a short.
            const double d = n < 50 ? 6000.0 * (0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t)) *
                                          (std::sin(2 * M_PI * 220.0 * t) + 0.5 * std::sin(2 * M_PI * 660.0 * t) +
                                           0.3 * std::sin(2 * M_PI * 1250.0 * t) + 0.2 * std::sin(2 * M_PI * 2300.0 * t))
                                    : 0.0;
            asPcm[i] = static_cast<short>(d);
        }
        unsigned char aucOut[64];
        const int iLen = Encoder_Interface_Encode(pvEnc, eMode, asPcm, aucOut, 0);
        vecFrames.emplace_back(aucOut, aucOut + iLen);
    }
    Encoder_Interface_exit(pvEnc);
    return vecFrames;
}

// Ratio of signal energy to difference energy in decibels; 20 dB means the difference holds a
// hundredth of the signal's energy. Equal buffers give 200, which avoids a division by zero.
double snr_db(const int16_t *psRef, const int16_t *psOut, size_t ulCount)
{
    double dSig = 0, dDiff = 0;
    for (size_t i = 0; i < ulCount; ++i) {
        dSig += static_cast<double>(psRef[i]) * psRef[i];
        // The cast comes before the product because a difference can reach 65535, and its square
        // does not fit in an int.
        dDiff += static_cast<double>(psRef[i] - psOut[i]) * (psRef[i] - psOut[i]);
    }
    return dDiff == 0 ? 200.0 : 10.0 * std::log10(dSig / dDiff);
}

}   // namespace

TEST(DecoderAudio, FactoryInitAndState)
{
    // 5 and 11 are the neighbours of the accepted range, 6 to 10.
    for (int iCode : {5, 11, 0, -1}) {
        EXPECT_EQ(pCreateAudioDecoder(iCode), nullptr) << iCode;
    }
    const AudioDecoderConf stG711{0, 0, nullptr, 0};
    for (int iCode = DEC_CODE_G726; iCode <= DEC_CODE_AAC; ++iCode) {
        AudioPtr p(pCreateAudioDecoder(iCode));
        ASSERT_TRUE(p) << iCode;
        // The null configuration is the failure that spends the wrapper for the two checks after
        // it.
        EXPECT_EQ(p->Init(nullptr), DEC_ERR_ARG);
        // A failed Init, like Close, leaves no code block behind: the wrapper is done.
        EXPECT_EQ(p->Init(&stG711), iCode == DEC_CODE_AAC ? DEC_ERR_ARG : DEC_ERR_INIT);
        // 8192 bytes hold even a stereo AAC frame (1024 * 2 * 2 = 4096), so a short output cannot
        // be the cause of the error.
        uint8_t aucIn[4] = {}, aucOut[8192];
        EXPECT_EQ(p->Decode(aucIn, 4, aucOut, 8192, nullptr, 0, nullptr), DEC_ERR_INIT);
    }
    AudioPtr p = make(DEC_CODE_G711_ULAW, 0);
    uint8_t aucIn[160] = {}, aucOut[320];
    EXPECT_EQ(p->Decode(nullptr, 80, aucOut, 320, nullptr, 0, nullptr), DEC_ERR_ARG);
    EXPECT_EQ(p->Decode(aucIn, 0, aucOut, 320, nullptr, 0, nullptr), DEC_ERR_ARG);
    EXPECT_EQ(p->Decode(aucIn, 80, nullptr, 320, nullptr, 0, nullptr), DEC_ERR_ARG);
    // 80 G.711 bytes become 80 samples of 2 bytes, so 159 is one byte short of a frame. Getting
    // DEC_ERR_OUTPUT here also shows that the three argument errors before it left the decoder
    // initialised.
    EXPECT_EQ(p->Decode(aucIn, 80, aucOut, 159, nullptr, 0, nullptr), DEC_ERR_OUTPUT);
    EXPECT_EQ(p->Close(), 0);
    // make passed the same values and succeeded, so the refusal comes from Close and not from the
    // configuration.
    EXPECT_EQ(p->Init(&stG711), DEC_ERR_INIT);
    EXPECT_EQ(p->Decode(aucIn, 80, aucOut, 320, nullptr, 0, nullptr), DEC_ERR_INIT);
}

TEST(DecoderAudio, AacConfigurations)
{
    struct {
        int iType, iFreq, iCh, iLen, iExpect;
    } astCases[] = {
        {2, 11, 1, 2, 0}, {4, 3, 2, 2, 0},   // LC at 8 kHz mono, LTP at 48 kHz stereo
        {5, 3, 2, 2, -2}, {1, 3, 2, 2, -2},  // SBR, Main
        {2, 12, 1, 2, -2}, {2, 3, 0, 2, -2}, {2, 3, 3, 2, -2},
        {2, 3, 2, 1, -2}, {2, 3, 2, 3, -2},
    };
    for (const auto &c : astCases) {
        // Packs the AudioSpecificConfig fields from the top bit down: 5 bits of object type, 4 of
        // frequency index, 4 of channels. The first case gives 2 << 11 | 11 << 7 | 1 << 3 =
        // 0x1588.
        const unsigned u = static_cast<unsigned>(c.iType << 11 | c.iFreq << 7 | c.iCh << 3);
        // The third byte backs the case with a length of 3, so that Init is given a real buffer of
        // that size.
        const uint8_t aucConfig[3] = {static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u), 0};
        // A new decoder for each case, since one failed Init would make the following cases fail
        // as well.
        AudioPtr p(pCreateAudioDecoder(DEC_CODE_AAC));
        AudioDecoderConf stConf{0, 0, aucConfig, c.iLen};
        EXPECT_EQ(p->Init(&stConf), c.iExpect) << c.iType << " " << c.iFreq << " " << c.iCh << " " << c.iLen;
    }
    AudioPtr p(pCreateAudioDecoder(DEC_CODE_AAC));
    AudioDecoderConf stNoBytes{0, 0, nullptr, 2};
    EXPECT_EQ(p->Init(&stNoBytes), DEC_ERR_ARG);
}

TEST(DecoderAudio, SpeechFrameCutting)
{
    uint8_t aucIn[256] = {}, aucOut[4096];
    // Starts at -1, a value no check expects, so a Decode that does not write it is noticed.
    int iConsumed = -1;
    // G.726 at 24 kbit/s: 30-byte frames of 80 samples each.
    AudioPtr p = make(DEC_CODE_G726, 24000);
    // 24 kbit/s at 8 kHz is 3 bits a sample, so 30 bytes are 240 bits or 80 samples, which come
    // out as 160 bytes. 90 bytes hold three such frames.
    EXPECT_EQ(p->Decode(aucIn, 90, aucOut, sizeof(aucOut), nullptr, 0, &iConsumed), 3 * 160);
    EXPECT_EQ(iConsumed, 90);
    // One byte short of a frame: nothing is decoded, and the input stays unread for a later call
    // with more bytes.
    EXPECT_EQ(p->Decode(aucIn, 29, aucOut, sizeof(aucOut), nullptr, 0, &iConsumed), DEC_ERR_NONE);
    EXPECT_EQ(iConsumed, 0);
    // A rate that is none of the four decodes nothing.
    p = make(DEC_CODE_G726, 20000);
    // make has already expected Init to return 0, so an unsupported rate shows up here and not at
    // Init.
    EXPECT_EQ(p->Decode(aucIn, 90, aucOut, sizeof(aucOut), nullptr, 0, &iConsumed), DEC_ERR_NONE);
    // G.711: 80-byte frames; the 40 bytes left over stay unread. The output bounds the frames.
    p = make(DEC_CODE_G711_ALAW, 0);
    EXPECT_EQ(p->Decode(aucIn, 200, aucOut, sizeof(aucOut), nullptr, 0, &iConsumed), 320);
    EXPECT_EQ(iConsumed, 160);
    // 319 bytes have room for one frame of 160 but not for two, so the second frame stays in the
    // input.
    EXPECT_EQ(p->Decode(aucIn, 200, aucOut, 319, nullptr, 0, &iConsumed), 160);
    EXPECT_EQ(iConsumed, 80);
    // G.711 with a list: 80 speech, 2 a silence descriptor, anything else a frame not sent; the
    // listed bytes are consumed in each case, and each gives 10 ms.
    const int aiSizes[] = {80, 2, 7, 80};
    // The sizes add up to 80 + 2 + 7 + 80 = 169, exactly the input given.
    EXPECT_EQ(p->Decode(aucIn, 169, aucOut, sizeof(aucOut), aiSizes, 4, &iConsumed), 4 * 160);
    EXPECT_EQ(iConsumed, 169);
    // With one byte less, the last entry no longer fits in the input. Decoding stops before it and
    // keeps the three frames done, 80 + 2 + 7 = 89 bytes.
    EXPECT_EQ(p->Decode(aucIn, 168, aucOut, sizeof(aucOut), aiSizes, 4, &iConsumed), 3 * 160);
    EXPECT_EQ(iConsumed, 89);

    // AMR: a frame type of 9 to 14 ends decoding; 12.2 kbit/s takes 32 bytes, SID 6, NO_DATA 1.
    p = make(DEC_CODE_AMR, 12200);
    // The frame type sits in bits 3 to 6 of the header byte and the quality bit is bit 2, so this
    // is type 12 with good quality.
    aucIn[0] = 12 << 3 | 4;
    EXPECT_EQ(p->Decode(aucIn, 64, aucOut, sizeof(aucOut), nullptr, 0, &iConsumed), DEC_ERR_NONE);
    EXPECT_EQ(iConsumed, 0);
    const std::vector<Bytes> vecSpeech = amr_frames(MR122, false);
    const std::vector<Bytes> vecDtx = amr_frames(MR122, true);
    Bytes vSid, vNoData;
    // Keeps the first SID (type 8) and the first NO_DATA (type 15) frame. If the encoder gave
    // none, the size checks below end the test.
    for (const Bytes &f : vecDtx) {
        const int iType = (f[0] >> 3) & 0x0F;
        if (iType == 8 && vSid.empty()) vSid = f;
        if (iType == 15 && vNoData.empty()) vNoData = f;
    }
    ASSERT_EQ(vSid.size(), 6u);
    ASSERT_EQ(vNoData.size(), 1u);
    // vecSpeech is const and the other two are not; the casts give the braced list one element
    // type, which the loop needs to deduce it.
    for (const Bytes *pv : {static_cast<const Bytes *>(&vecSpeech[0]), static_cast<const Bytes *>(&vSid), static_cast<const Bytes *>(&vNoData)}) {
        Bytes vTwo = *pv;
        vTwo.push_back(12 << 3 | 4);   // a following frame that ends decoding
        // One frame of 160 samples is 320 bytes. The appended header stops the decoder, so
        // iConsumed must equal the length of the first frame alone, which checks the size taken
        // for its type.
        EXPECT_EQ(p->Decode(vTwo.data(), static_cast<int>(vTwo.size()), aucOut, sizeof(aucOut), nullptr, 0, &iConsumed), 320);
        EXPECT_EQ(iConsumed, static_cast<int>(pv->size()));
    }
    EXPECT_EQ(vecSpeech[0].size(), 32u);
    // One byte less than the 320 a frame needs gives an error, not a count of 0.
    EXPECT_EQ(p->Decode(vecSpeech[0].data(), 32, aucOut, 319, nullptr, 0, &iConsumed), DEC_ERR_OUTPUT);
}

TEST(DecoderAudio, AacOutputAndListResults)
{
    dectest::TempDir stDir;
    ASSERT_TRUE(dectest::ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=16000:duration=0.3 -ac 2 -c:a aac -b:a 64k -f adts " +
                                stDir.file("s.aac")));
    uint8_t aucConfig[2] = {};
    const std::vector<Bytes> vecUnits = dectest::adts_units(dectest::read_file(stDir.file("s.aac")), aucConfig);
    // 0.3 s at 16 kHz is 4800 samples, more than four units of 1024.
    ASSERT_GE(vecUnits.size(), 3u);
    AudioPtr p = make(DEC_CODE_AAC, 0, aucConfig, 2);
    Bytes vIn;
    int aiSizes[2];
    for (int i = 0; i < 2; ++i) {
        // The two units lie back to back with nothing between them; aiSizes is what tells Decode
        // where the first one ends.
        vIn.insert(vIn.end(), vecUnits[static_cast<size_t>(i)].begin(), vecUnits[static_cast<size_t>(i)].end());
        aiSizes[i] = static_cast<int>(vecUnits[static_cast<size_t>(i)].size());
    }
    Bytes vOut(3 * 4096);
    int iConsumed = -1;
    // 4095 is one byte short of a stereo frame, so not even the first unit can be written.
    EXPECT_EQ(p->Decode(vIn.data(), static_cast<int>(vIn.size()), vOut.data(), 4095, aiSizes, 2, &iConsumed), DEC_ERR_OUTPUT);
    const int aiTooLong[1] = {static_cast<int>(vIn.size()) + 1};
    // The first listed size runs past the input. Here that is an error, unlike G.711, where an
    // entry that does not fit ends the decoding after the frames already done.
    EXPECT_EQ(p->Decode(vIn.data(), static_cast<int>(vIn.size()), vOut.data(), 8192, aiTooLong, 1, &iConsumed), DEC_ERR_AAC_FRAME);
    // Room for one unit of two: one frame of 1024 stereo samples, the second unit unread.
    EXPECT_EQ(p->Decode(vIn.data(), static_cast<int>(vIn.size()), vOut.data(), 8191, aiSizes, 2, &iConsumed), 4096);
    EXPECT_EQ(iConsumed, aiSizes[0]);
    // The first unit has been decoded before, so this call checks the byte counts and not the
    // sound. It also shows that the errors above left the decoder usable.
    EXPECT_EQ(p->Decode(vIn.data(), static_cast<int>(vIn.size()), vOut.data(), 8192, aiSizes, 2, &iConsumed), 8192);
    EXPECT_EQ(iConsumed, static_cast<int>(vIn.size()));
}

// Decodes every unit through the wrapper (one call each, a list of one size) and compares the
// PCM with ffmpeg's decode of the same file.
TEST(DecoderAudio, AacMatchesFfmpeg)
{
    dectest::TempDir stDir;
    for (int iRate : {8000, 16000, 48000}) {
        for (int iCh : {1, 2}) {
            const std::string strIn = stDir.file("t.aac"), strRef = stDir.file("t.pcm");
            ASSERT_TRUE(dectest::ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(iRate) +
                                        ":duration=0.5 -ac " + std::to_string(iCh) + " -c:a aac -f adts " + strIn));
            ASSERT_TRUE(dectest::ffmpeg("-i " + strIn + " -f s16le " + strRef));
            uint8_t aucConfig[2] = {};
            const std::vector<Bytes> vecUnits = dectest::adts_units(dectest::read_file(strIn), aucConfig);
            const Bytes vRef = dectest::read_file(strRef);
            AudioPtr p = make(DEC_CODE_AAC, 0, aucConfig, 2);
            Bytes vPcm;
            Bytes vOut(8192);
            // The units go in stream order through one decoder, because AAC overlaps a frame with
            // the one before it.
            for (const Bytes &u : vecUnits) {
                const int iSize = static_cast<int>(u.size());
                int iConsumed = -1;
                const int iGot = p->Decode(u.data(), iSize, vOut.data(), 8192, &iSize, 1, &iConsumed);
                // 1024 samples of 2 bytes per channel, from the first unit on: 2048 for mono, 4096
                // for stereo.
                ASSERT_EQ(iGot, 2048 * iCh);
                ASSERT_EQ(iConsumed, iSize);
                vPcm.insert(vPcm.end(), vOut.begin(), vOut.begin() + iGot);
            }
            // Comparing the vectors checks their length too, so a lost or extra frame fails as
            // well as a wrong sample.
            EXPECT_EQ(vPcm, vRef) << iRate << " Hz, " << iCh << " ch";
        }
    }
}

TEST(DecoderAudio, G711AndG726MatchFfmpeg)
{
    dectest::TempDir stDir;
    struct {
        int iCode, iBitrate;
        const char *pcEncode, *pcDecode;
        int iScale;
    } astCases[] = {
        {DEC_CODE_G711_ALAW, 0, "-c:a pcm_alaw -f alaw", "-f alaw -ar 8000 -ac 1", 1},
        {DEC_CODE_G711_ULAW, 0, "-c:a pcm_mulaw -f mulaw", "-f mulaw -ar 8000 -ac 1", 1},
        {DEC_CODE_G726, 16000, "-c:a g726le -b:a 16k -f g726le", "-f g726le -code_size 2 -sample_rate 8000", 4},
        {DEC_CODE_G726, 24000, "-c:a g726le -b:a 24k -f g726le", "-f g726le -code_size 3 -sample_rate 8000", 4},
        {DEC_CODE_G726, 32000, "-c:a g726le -b:a 32k -f g726le", "-f g726le -code_size 4 -sample_rate 8000", 4},
        {DEC_CODE_G726, 40000, "-c:a g726le -b:a 40k -f g726le", "-f g726le -code_size 5 -sample_rate 8000", 4},
    };
    for (const auto &c : astCases) {
        const std::string strIn = stDir.file("s.bin"), strRef = stDir.file("r.pcm");
        ASSERT_TRUE(dectest::ffmpeg(std::string(kTone) + c.pcEncode + " " + strIn));
        ASSERT_TRUE(dectest::ffmpeg(std::string(c.pcDecode) + " -i " + strIn + " -f s16le " + strRef));
        const Bytes vIn = dectest::read_file(strIn), vRef = dectest::read_file(strRef);
        AudioPtr p = make(c.iCode, c.iBitrate);
        // Several frames per call, and an output that bounds the count.
        std::vector<int16_t> vecPcm;
        // 1600 bytes, of which the call below offers 1598. That is room for nine frames of 160, so
        // the output ends the call while more input waits.
        int16_t asOut[800];
        size_t ulPos = 0;
        while (ulPos < vIn.size()) {
            int iConsumed = -1;
            const int iGot = p->Decode(vIn.data() + ulPos, static_cast<int>(vIn.size() - ulPos), reinterpret_cast<uint8_t *>(asOut),
                                       static_cast<int>(sizeof(asOut)) - 2, nullptr, 0, &iConsumed);
            // Also keeps the loop from running forever: a call that decodes nothing would not move
            // ulPos.
            ASSERT_GT(iGot, 0);
            ASSERT_EQ(iGot % 160, 0);
            ulPos += static_cast<size_t>(iConsumed);
            for (int i = 0; i < iGot / 2; ++i) {
                if (c.iScale == 4) {
                    // Also keeps the scaled value in range: 8191 * 4 = 32764 fits an int16_t.
                    ASSERT_LT(std::abs(asOut[i]), 8192);   // 14-bit values
                }
                // The wrapper gives G.726 as 14-bit values and ffmpeg as 16-bit ones, so a factor
                // of 4 brings them to the same scale.
                vecPcm.push_back(static_cast<int16_t>(asOut[i] * c.iScale));
            }
        }
        // An ASSERT, because memcmp reads vRef.size() bytes from both buffers.
        ASSERT_EQ(vecPcm.size() * 2, vRef.size()) << c.pcEncode;
        EXPECT_EQ(0, memcmp(vecPcm.data(), vRef.data(), vRef.size())) << c.pcEncode;
    }
}

TEST(DecoderAudio, AmrAllModesAgainstFfmpeg)
{
    dectest::TempDir stDir;
    for (int iMode = MR475; iMode <= MR122; ++iMode) {
        const std::vector<Bytes> vecSpeech = amr_frames(static_cast<Mode>(iMode), false);
        const std::vector<Bytes> vecDtx = amr_frames(static_cast<Mode>(iMode), true);
        // ffmpeg's decoder skips SID and NO_DATA frames, so the comparison takes speech alone.
        Bytes vFile = {'#', '!', 'A', 'M', 'R', '\n'}, vIn;
        for (const Bytes &f : vecSpeech) {
            // The file header goes to ffmpeg alone; the wrapper gets bare frames in vIn.
            vFile.insert(vFile.end(), f.begin(), f.end());
            vIn.insert(vIn.end(), f.begin(), f.end());
        }
        dectest::write_file(stDir.file("s.amr"), vFile);
        ASSERT_TRUE(dectest::ffmpeg("-i " + stDir.file("s.amr") + " -f s16le " + stDir.file("r.pcm")));
        const Bytes vRef = dectest::read_file(stDir.file("r.pcm"));
        // The rate stays at 12200 for every mode, since the header of a frame names its own mode.
        AudioPtr p = make(DEC_CODE_AMR, 12200);
        // Exactly 320 bytes a frame, so the one call must fill the buffer to its end.
        Bytes vOut(vecSpeech.size() * 320);
        int iConsumed = -1;
        ASSERT_EQ(p->Decode(vIn.data(), static_cast<int>(vIn.size()), vOut.data(), static_cast<int>(vOut.size()), nullptr, 0,
                            &iConsumed),
                  static_cast<int>(vOut.size()));
        EXPECT_EQ(iConsumed, static_cast<int>(vIn.size()));
        // snr_db reads the same number of samples from both buffers, so their sizes must agree
        // first.
        ASSERT_EQ(vRef.size(), vOut.size());
        const double dSnr = snr_db(reinterpret_cast<const int16_t *>(vRef.data()), reinterpret_cast<const int16_t *>(vOut.data()),
                                   vOut.size() / 2);
        EXPECT_GE(dSnr, 20.0) << "mode " << iMode;
        // Writes the measured ratio to the test report, where a slow drift towards the bound can
        // be seen.
        RecordProperty("snr_mode_" + std::to_string(iMode), std::to_string(dSnr));

        // The DTX stream: every frame, SID and NO_DATA included, gives 160 samples.
        Bytes vDtx;
        int iSid = 0, iNoData = 0;
        for (const Bytes &f : vecDtx) {
            vDtx.insert(vDtx.end(), f.begin(), f.end());
            iSid += ((f[0] >> 3) & 0x0F) == 8;
            iNoData += ((f[0] >> 3) & 0x0F) == 15;
        }
        // Without these two checks the length test below could pass on a stream that holds speech
        // frames alone.
        EXPECT_GT(iSid, 0);
        EXPECT_GT(iNoData, 0);
        Bytes vDtxOut(vecDtx.size() * 320);
        // The same decoder goes on from the speech above, so its state carries over; that is
        // harmless here because the checks are on lengths and not on samples.
        EXPECT_EQ(p->Decode(vDtx.data(), static_cast<int>(vDtx.size()), vDtxOut.data(), static_cast<int>(vDtxOut.size()), nullptr, 0,
                            &iConsumed),
                  static_cast<int>(vDtxOut.size()));
        EXPECT_EQ(iConsumed, static_cast<int>(vDtx.size()));
    }
}

TEST(DecoderAudio, NoLeakOverManyCycles)
{
    uint8_t aucIn[256] = {}, aucOut[8192];
    // The header of a 12.2 kbit/s frame (type 7), so that the AMR decoder gets a frame it accepts.
    aucIn[0] = 7 << 3 | 4;
    const uint8_t aucAac[2] = {0x14, 0x08};   // LC, 48 kHz, mono
    for (int i = 0; i < 1000; ++i) {
        for (int iCode = DEC_CODE_G726; iCode <= DEC_CODE_AAC; ++iCode) {
            // p goes out of scope on each pass, which makes 5000 create, decode and delete cycles.
            // The AAC bytes are passed to the other codecs too, and their Init still has to return
            // 0.
            AudioPtr p = make(iCode, iCode == DEC_CODE_G726 ? 32000 : 12200, aucAac, 2);
            // The result is ignored because the bytes are not a real stream for each codec; the
            // cycle is what counts.
            p->Decode(aucIn, 160, aucOut, sizeof(aucOut), nullptr, 0, nullptr);
        }
    }
}
