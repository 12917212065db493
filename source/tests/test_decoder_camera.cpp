// Video decoders on the camera's own streams: H.264 and JPEG (with restart markers) from the
// codec stand-in's engines, each picture byte-identical to ffmpeg's decode of the same bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "decoder_fixtures.h"
#include "decoder_video.h"
#include "eng_h264.h"
#include "eng_jpeg.h"
#include "scene.h"

using dectest::Bytes;

namespace {

// Both sizes are multiples of 16 (40 by 23 macroblocks), so the coded picture has no padding to
// crop.
constexpr int kW = 640, kH = 368, kPictures = 5;

std::vector<uint8_t> scene(int iFrame)
{
    // I420 takes 3/2 bytes a pixel: 235520 of luma, then U from 235520 and V from 294400, ending
    // at 353280.
    std::vector<uint8_t> v(kW * kH * 3 / 2);
    tq7::scene_draw_i420(v.data(), v.data() + kW * kH, v.data() + kW * kH * 5 / 4, kW, kH,
                         static_cast<uint32_t>(iFrame * 3000), static_cast<uint32_t>(iFrame));
    return v;
}

// Decodes the pictures one call at a time and compares them with ffmpeg's decode.
void expect_as_ffmpeg(int iCode, const Bytes &vStream, const std::string &strFfmpegIn, const dectest::TempDir &stDir)
{
    const std::string strRef = stDir.file("ref.raw");
    // bgr0 has four bytes a pixel, as the 32-bit output has. The neighbor flag repeats chroma
    // samples; a smoothing filter would give other bytes and break the exact comparison.
    ASSERT_TRUE(dectest::ffmpeg(strFfmpegIn + " -pix_fmt bgr0 -sws_flags neighbor -f rawvideo " + strRef));
    const Bytes vRef = dectest::read_file(strRef);
    const size_t ulPic = static_cast<size_t>(kW) * kH * 4;
    // Makes sure the picture offsets used in memcmp below stay inside vRef.
    ASSERT_EQ(vRef.size(), kPictures * ulPic);
    std::unique_ptr<Decoder_Video, void (*)(Decoder_Video *)> p(pCreateVideoDecoder(iCode), vDeleteVideoDecoder);
    VideoDecoderConf stConf{kW, kH, nullptr, 0, 1, DEC_COLOR_RGB32};
    ASSERT_EQ(p->Init(&stConf), 0);
    // Room for one picture, so a call cannot return two.
    Bytes vOut(ulPic);
    size_t ulPos = 0;
    for (int n = 0; n < kPictures; ++n) {
        int iConsumed = -1;
        // A call is given the whole rest of the stream, and iConsumed must end where the next
        // picture starts; a wrong count would spoil the pictures after it.
        ASSERT_EQ(p->Decode(vStream.data() + ulPos, static_cast<int>(vStream.size() - ulPos), vOut.data(),
                            static_cast<int>(ulPic), &iConsumed),
                  static_cast<int>(ulPic));
        ulPos += static_cast<size_t>(iConsumed);
        EXPECT_EQ(0, memcmp(vOut.data(), vRef.data() + n * ulPic, ulPic)) << "picture " << n;
    }
    // The last picture has come out and no bytes are left, so the decoder needs no further input
    // to release it.
    EXPECT_EQ(ulPos, vStream.size());
}

}   // namespace

TEST(DecoderCamera, H264MatchesFfmpeg)
{
    tq7::H264Settings stSet;
    stSet.iWidth = kW;
    stSet.iHeight = kH;
    tq7::H264Eng *pEng = tq7::h264_eng_open(stSet);
    ASSERT_NE(pEng, nullptr);
    Bytes vStream;
    // One engine encodes the pictures in order, since an H.264 picture can refer to earlier ones.
    for (int n = 0; n < kPictures; ++n) {
        tq7::H264Au stAu;
        ASSERT_EQ(tq7::h264_eng_encode(pEng, scene(n).data(), n * 3000, &stAu), 0);
        vStream.insert(vStream.end(), stAu.vData.begin(), stAu.vData.end());
    }
    // The engine can go now because vStream holds its own copy of the bytes.
    tq7::h264_eng_close(pEng);
    dectest::TempDir stDir;
    dectest::write_file(stDir.file("cam.264"), vStream);
    expect_as_ffmpeg(DEC_CODE_H264, vStream, "-f h264 -i " + stDir.file("cam.264"), stDir);
}

TEST(DecoderCamera, JpegWithRestartMarkersMatchesFfmpeg)
{
    tq7::JpegSettings stSet;
    stSet.iWidth = kW;
    stSet.iHeight = kH;
    stSet.iQuality = 70;
    stSet.uRestart = 4;
    Bytes vStream;
    for (int n = 0; n < kPictures; ++n) {
        Bytes vPicture;
        ASSERT_EQ(tq7::jpeg_eng_encode(stSet, scene(n).data(), &vPicture), 0);
        // The pictures follow one another with no separator, so the decoder has to find where a
        // JPEG ends.
        vStream.insert(vStream.end(), vPicture.begin(), vPicture.end());
    }
    dectest::TempDir stDir;
    dectest::write_file(stDir.file("cam.mjpeg"), vStream);
    expect_as_ffmpeg(DEC_CODE_JPEG, vStream, "-f mjpeg -i " + stDir.file("cam.mjpeg"), stDir);
}
