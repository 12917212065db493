// Analytics families over the real back end: results come paced on the 90 kHz clock the codec
// stand-in paces its pictures on, and a face reported at a timestamp sits on the bright object
// of the JPEG picture taken at that same timestamp.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <chrono>
#include <future>
#include <map>

#include "scene.h"
#include "vuza_fixture.h"

namespace {

class VuzaReal : public VuzaTest {
protected:
    VuzaReal() : VuzaTest("real") {}
};

// Decodes a JPEG picture to its luma plane.
std::vector<uint8_t> decode_luma(const std::vector<uint8_t>& vJpeg, int* piW, int* piH)
{
    jpeg_decompress_struct stInfo{};
    jpeg_error_mgr stErr{};
    stInfo.err = jpeg_std_error(&stErr);
    jpeg_create_decompress(&stInfo);
    jpeg_mem_src(&stInfo, vJpeg.data(), static_cast<unsigned long>(vJpeg.size()));
    jpeg_read_header(&stInfo, TRUE);
    stInfo.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&stInfo);
    *piW = static_cast<int>(stInfo.output_width);
    *piH = static_cast<int>(stInfo.output_height);
    std::vector<uint8_t> v(static_cast<size_t>(*piW) * *piH);
    while (stInfo.output_scanline < stInfo.output_height) {
        JSAMPROW pRow = v.data() + static_cast<size_t>(stInfo.output_scanline) * *piW;
        jpeg_read_scanlines(&stInfo, &pRow, 1);
    }
    jpeg_finish_decompress(&stInfo);
    jpeg_destroy_decompress(&stInfo);
    return v;
}

struct Face {
    uint32_t ulTs;
    uint64_t ullTicks;   // the clock's whole tick count at ulTs (ulTs is its low 32 bits)
    int iLeft, iTop, iRight, iBottom;
};

int16_t le16(const uint8_t* p)
{
    return static_cast<int16_t>(p[0] | p[1] << 8);
}

}  // namespace

TEST_F(VuzaReal, FacesSitOnTheObjectOfThePictureWithTheSameTimestamp)
{
    constexpr int kW = 320, kH = 240, kResults = 15;
    jpeg_codec_para stJ{};
    const int iJpeg = jt_enc_jpeg_open(jpeg_file("j.par", kW, kH, 80).c_str(), &stJ);
    vuza_codec_para stSize{};
    const int iFd = jt_enc_fd_open(fd_file("fd.par").c_str(), &stSize);
    ASSERT_GE(iJpeg, 0);
    ASSERT_GE(iFd, 0);
    ASSERT_EQ(jt_enc_jpeg_start(iJpeg), 0);
    ASSERT_EQ(jt_enc_fd_start(iFd), 0);

    // FD results in a thread of their own, pictures here, both for about 1.5 s.
    auto futFaces = std::async(std::launch::async, [&] {
        std::vector<Face> v;
        for (int i = 0; i < kResults; ++i) {
            uint8_t* pData = nullptr;
            uint32_t ulLen = 0, ulTs = 0, ul3 = 0, ul4 = 0, ul5 = 0;
            if (jt_enc_fd_get_frame(iFd, &pData, &ulLen, &ulTs, &ul3, &ul4, &ul5) != 0 || ulLen != 28) {
                break;
            }
            const uint64_t ullNow = tq7::clock_ticks(90000);
            EXPECT_LE(static_cast<uint32_t>(ullNow) - ulTs, 90000u) << "a result of the current second";
            const uint64_t ullTicks = ullNow - (static_cast<uint32_t>(ullNow) - ulTs);
            v.push_back({ulTs, ullTicks, le16(pData + 8), le16(pData + 10), le16(pData + 12), le16(pData + 14)});
            jt_enc_fd_rel_frame(iFd);
        }
        return v;
    });
    std::map<uint32_t, std::vector<uint8_t>> mPictures;
    for (int i = 0; i < 90 && futFaces.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
        uint8_t* pData = nullptr;
        uint32_t ulLen = 0, ulTs = 0;
        ASSERT_EQ(jt_enc_jpeg_get_frame(iJpeg, &pData, &ulLen, &ulTs), 0);
        mPictures[ulTs].assign(pData, pData + ulLen);
        ASSERT_EQ(jt_enc_jpeg_rel_frame(iJpeg), 0);
    }
    ASSERT_EQ(futFaces.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::vector<Face> vFaces = futFaces.get();
    ASSERT_EQ(vFaces.size(), static_cast<size_t>(kResults));

    int iMatched = 0;
    for (size_t i = 0; i < vFaces.size(); ++i) {
        const Face& f = vFaces[i];
        SCOPED_TRACE(f.ulTs);
        // On the clock's ticks: the 32-bit timestamp alone is not a multiple of the period once
        // the clock has passed 2^32 ticks (13.3 hours after boot at 90 kHz).
        EXPECT_EQ(f.ullTicks % TQ7VUZA_RESULT_PERIOD, 0u) << "results on the ticks of their period";
        if (i > 0) {
            EXPECT_GT(f.ulTs - vFaces[i - 1].ulTs, 0u);
        }
        auto it = mPictures.find(f.ulTs);
        if (it == mPictures.end()) {
            continue;  // the picture of this tick was dropped on a loaded machine
        }
        ++iMatched;
        int iW = 0, iH = 0;
        const std::vector<uint8_t> vY = decode_luma(it->second, &iW, &iH);
        ASSERT_EQ(iW, kW);
        ASSERT_EQ(iH, kH);
        // The face's centre, scaled from the source size to the picture, is on the bright box;
        // half a picture to the side is the darker background.
        const int iCx = (f.iLeft + f.iRight) / 2 * kW / static_cast<int>(stSize.ulWidth);
        const int iCy = (f.iTop + f.iBottom) / 2 * kH / static_cast<int>(stSize.ulHeight);
        EXPECT_GT(vY[static_cast<size_t>(iCy) * kW + iCx], 205);
        EXPECT_LT(vY[static_cast<size_t>(iCy) * kW + (iCx + kW / 2) % kW], 195);
    }
    EXPECT_GE(iMatched, 1) << "no picture shared a tick with a result";
    EXPECT_EQ(jt_enc_fd_close(iFd), 0);
    EXPECT_EQ(jt_enc_jpeg_close(iJpeg), 0);
}
