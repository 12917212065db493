// Test pictures for the JPEG payload tests, made and decoded with libjpeg-turbo (IJG tables for
// the requested quality, standard Huffman tables), with optional restart markers and an APP1
// segment whose body holds marker-like bytes (as an EXIF thumbnail does).
#pragma once
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <jpeglib.h>
#include <gtest/gtest.h>

namespace paytest {

struct jpeg_spec {
    int iWidth = 320, iHeight = 240;
    int iQuality = 75;
    bool b420 = true;            // luminance 2x2 (4:2:0), else 2x1 (4:2:2)
    int iRestart = 0;            // restart interval in MCUs, 0 none
    int iAppBytes = 0;           // size of an APP1 body with embedded 0xFF 0xD8 / 0xFF 0xC4 pairs
    uint32_t ulSeed = 1;
};

inline std::vector<uint8_t> make_jpeg(const jpeg_spec &s)
{
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char *pucOut = nullptr;
    unsigned long ulOut = 0;
    jpeg_mem_dest(&c, &pucOut, &ulOut);
    c.image_width = (JDIMENSION)s.iWidth;
    c.image_height = (JDIMENSION)s.iHeight;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, s.iQuality, TRUE);
    c.optimize_coding = FALSE;
    c.comp_info[0].h_samp_factor = 2;
    c.comp_info[0].v_samp_factor = s.b420 ? 2 : 1;
    c.restart_interval = (unsigned)s.iRestart;
    jpeg_start_compress(&c, TRUE);
    if (s.iAppBytes > 0) {
        std::vector<uint8_t> v((size_t)s.iAppBytes, 0x11);
        for (size_t i = 0; i + 4 < v.size(); i += 97) {
            v[i] = 0xFF;
            v[i + 1] = (i / 97) % 2 ? 0xD8 : 0xC4;
        }
        jpeg_write_marker(&c, JPEG_APP0 + 1, v.data(), (unsigned)v.size());
    }
    std::vector<uint8_t> vecRow((size_t)s.iWidth * 3);
    uint32_t ulSeed = s.ulSeed;
    while (c.next_scanline < c.image_height) {
        int y = (int)c.next_scanline;
        for (int x = 0; x < s.iWidth; ++x) {
            ulSeed = ulSeed * 1103515245u + 12345u;
            int n = (int)(ulSeed >> 27);
            vecRow[3 * x] = (uint8_t)((x * 255 / s.iWidth + n) & 0xFF);
            vecRow[3 * x + 1] = (uint8_t)((y * 255 / s.iHeight) ^ (x & 0x3F));
            vecRow[3 * x + 2] = (uint8_t)(((x + y) / 4 + n * 3) & 0xFF);
        }
        JSAMPROW pRow = vecRow.data();
        jpeg_write_scanlines(&c, &pRow, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> v(pucOut, pucOut + ulOut);
    free(pucOut);
    return v;
}

// Decoded RGB pixels, empty when libjpeg reports an error (warnings such as a corrupt-data
// notice also count as failure, so that a damaged picture never passes as equal).
struct jpeg_err {
    jpeg_error_mgr stMgr;
    bool bFailed = false;
    jmp_buf stJmp;
};
inline void jpeg_err_exit(j_common_ptr p)
{
    ((jpeg_err *)p->err)->bFailed = true;
    longjmp(((jpeg_err *)p->err)->stJmp, 1);
}
inline void jpeg_err_emit(j_common_ptr p, int iLevel)
{
    if (iLevel < 0) ((jpeg_err *)p->err)->bFailed = true;
}
inline std::vector<uint8_t> decode_jpeg(const std::vector<uint8_t> &vecJpeg, int *piW = nullptr, int *piH = nullptr)
{
    jpeg_decompress_struct d;
    jpeg_err e;
    d.err = jpeg_std_error(&e.stMgr);
    e.stMgr.error_exit = jpeg_err_exit;
    e.stMgr.emit_message = jpeg_err_emit;
    std::vector<uint8_t> vecPix;
    jpeg_create_decompress(&d);
    if (setjmp(e.stJmp) == 0) {
        jpeg_mem_src(&d, vecJpeg.data(), (unsigned long)vecJpeg.size());
        jpeg_read_header(&d, TRUE);
        d.out_color_space = JCS_RGB;
        jpeg_start_decompress(&d);
        vecPix.resize((size_t)d.output_width * d.output_height * 3);
        while (d.output_scanline < d.output_height) {
            JSAMPROW pRow = vecPix.data() + (size_t)d.output_scanline * d.output_width * 3;
            jpeg_read_scanlines(&d, &pRow, 1);
        }
        if (piW) *piW = (int)d.output_width;
        if (piH) *piH = (int)d.output_height;
        jpeg_finish_decompress(&d);
    }
    jpeg_destroy_decompress(&d);
    if (e.bFailed) vecPix.clear();
    return vecPix;
}

// Offset of the first marker with that code, walking segments by their lengths (test side).
inline int find_segment(const std::vector<uint8_t> &v, int iCode)
{
    size_t i = 2;
    while (i + 4 <= v.size() && v[i] == 0xFF) {
        if (v[i + 1] == iCode) return (int)i;
        if (v[i + 1] == 0xDA) return -1;
        i += 2 + (size_t)(v[i + 2] << 8 | v[i + 3]);
    }
    return -1;
}

// Every picture of vecGot decodes to the size and pixels of the same picture of vecSrc.
inline void expect_same_pixels(const std::vector<std::vector<uint8_t>> &vecSrc,
                               const std::vector<std::vector<uint8_t>> &vecGot)
{
    ASSERT_EQ(vecGot.size(), vecSrc.size());
    for (size_t i = 0; i < vecSrc.size(); ++i) {
        int iW = 0, iH = 0, iW2 = 0, iH2 = 0;
        std::vector<uint8_t> a = decode_jpeg(vecSrc[i], &iW, &iH), b = decode_jpeg(vecGot[i], &iW2, &iH2);
        ASSERT_FALSE(a.empty()) << i;
        ASSERT_FALSE(b.empty()) << "picture " << i << " does not decode";
        EXPECT_EQ(iW, iW2);
        EXPECT_EQ(iH, iH2);
        EXPECT_TRUE(a == b) << "picture " << i << " differs";
    }
}

// Pictures of a concatenation of JPEG files (each from SOI to its EOI): the segments are walked
// to SOS, then the entropy data to EOI.
inline std::vector<std::vector<uint8_t>> split_jpegs(const std::vector<uint8_t> &v)
{
    std::vector<std::vector<uint8_t>> vec;
    size_t i = 0;
    while (i + 1 < v.size()) {
        if (v[i] != 0xFF || v[i + 1] != 0xD8) {
            ++i;
            continue;
        }
        size_t j = i + 2;
        while (j + 4 <= v.size() && v[j] == 0xFF && v[j + 1] != 0xDA) {
            if (v[j + 1] == 0xFF) {
                ++j;
                continue;
            }
            j += 2 + (size_t)(v[j + 2] << 8 | v[j + 3]);
        }
        while (j + 1 < v.size() && !(v[j] == 0xFF && v[j + 1] == 0xD9)) ++j;
        if (j + 1 >= v.size()) break;
        vec.emplace_back(v.begin() + (long)i, v.begin() + (long)j + 2);
        i = j + 2;
    }
    return vec;
}

}  // namespace paytest
