// The codec libraries cross-built for Windows: each codec the PC libraries use is present and
// a round trip through the speech codecs gives back a frame of the right size.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
}

namespace {

// Uses EXPECT throughout, so one run names each missing codec instead of stopping at the first.
TEST(WinCodecs, EveryCodecOfThePcLibrariesIsThere)
{
    for (AVCodecID eId : {AV_CODEC_ID_H264, AV_CODEC_ID_MJPEG, AV_CODEC_ID_AAC, AV_CODEC_ID_PCM_ALAW,
                          AV_CODEC_ID_PCM_MULAW, AV_CODEC_ID_ADPCM_G726LE})
        EXPECT_NE(avcodec_find_decoder(eId), nullptr) << avcodec_get_name(eId);
    // H.264 and MJPEG are absent here: they are checked for decoding only.
    for (AVCodecID eId : {AV_CODEC_ID_AAC, AV_CODEC_ID_ADPCM_G726LE, AV_CODEC_ID_PCM_ALAW, AV_CODEC_ID_PCM_MULAW})
        EXPECT_NE(avcodec_find_encoder(eId), nullptr) << avcodec_get_name(eId);
    EXPECT_NE(av_parser_init(AV_CODEC_ID_H264), nullptr);
    EXPECT_GT(swscale_version(), 0u);
    EXPECT_GT(swresample_version(), 0u);
}

TEST(WinCodecs, AmrNbRoundTrip)
{
    // The 0 turns discontinuous transmission off, so even silence would be coded as a full speech
    // frame and the length checked below stays fixed.
    void *pvEnc = Encoder_Interface_init(0);
    void *pvDec = Decoder_Interface_init();
    ASSERT_NE(pvEnc, nullptr);
    ASSERT_NE(pvDec, nullptr);
    // AMR-NB works on 20 ms frames: 160 samples at 8 kHz.
    std::vector<int16_t> vIn(160);
    // A sawtooth from -8000 to 7000 that repeats every 16 samples, well inside the int16_t range.
    for (size_t i = 0; i < vIn.size(); i++)
        vIn[i] = static_cast<int16_t>((i % 16) * 1000 - 8000);
    uint8_t aucFrame[64];
    const int iLen = Encoder_Interface_Encode(pvEnc, MR122, vIn.data(), aucFrame, 0);
    EXPECT_EQ(iLen, 32);   // 12.2 kbit/s: one header byte and 31 bytes of bits
    // The filler value shows whether the decoder wrote anything: it must be gone from the first
    // sample.
    std::vector<int16_t> vOut(160, 0x7777);
    Decoder_Interface_Decode(pvDec, aucFrame, vOut.data(), 0);
    EXPECT_NE(vOut[0], 0x7777);
    Encoder_Interface_exit(pvEnc);
    Decoder_Interface_exit(pvDec);
}

TEST(WinCodecs, G711EncodesThroughLibavcodec)
{
    const AVCodec *pstCodec = avcodec_find_encoder(AV_CODEC_ID_PCM_MULAW);
    ASSERT_NE(pstCodec, nullptr);
    AVCodecContext *pstCtx = avcodec_alloc_context3(pstCodec);
    // Rate, sample format and channel layout must be set before avcodec_open2, which rejects an
    // audio encoder without them.
    pstCtx->sample_rate = 8000;
    pstCtx->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&pstCtx->ch_layout, 1);
    ASSERT_EQ(avcodec_open2(pstCtx, pstCodec, nullptr), 0);
    AVFrame *pstFrame = av_frame_alloc();
    // av_frame_get_buffer sizes the buffer from these three fields, so they come first: 160 mono
    // 16-bit samples need 320 bytes.
    pstFrame->nb_samples = 160;
    pstFrame->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_copy(&pstFrame->ch_layout, &pstCtx->ch_layout);
    ASSERT_EQ(av_frame_get_buffer(pstFrame, 0), 0);
    ASSERT_EQ(avcodec_send_frame(pstCtx, pstFrame), 0);
    AVPacket *pstPkt = av_packet_alloc();
    // PCM encoding has no delay, so one frame yields its packet without a flush.
    ASSERT_EQ(avcodec_receive_packet(pstCtx, pstPkt), 0);
    // Mu-law stores each 16-bit sample in one byte, so 160 samples give 160 bytes.
    EXPECT_EQ(pstPkt->size, 160);
    av_packet_free(&pstPkt);
    av_frame_free(&pstFrame);
    avcodec_free_context(&pstCtx);
}

}  // namespace
