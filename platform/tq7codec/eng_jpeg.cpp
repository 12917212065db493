// JPEG engine over libjpeg (see eng_jpeg.h). Stateless; every call has its own compressor.
#include "eng_jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <jpeglib.h>
}

namespace tq7 {
namespace {

// Turns one I420 picture into a JPEG held in memory, handing libjpeg the 4:2:0 planes as they are
// so that it does no colour conversion or subsampling. jpeg_eng_encode sets up the compressor,
// copies the planes into padded rows and passes them on 16 luma rows at a time. ErrorMgr carries
// the jump target through libjpeg: on_error leaps back into jpeg_eng_encode, which cleans up and
// returns -1. The output vector is written only once compression has finished.
struct ErrorMgr {
    jpeg_error_mgr stPub;
    jmp_buf stJump;
};

void on_error(j_common_ptr pInfo)
{
    // The cast holds because stPub is the first member of ErrorMgr. error_exit must not return to
    // libjpeg, and its default would end the process.
    longjmp(reinterpret_cast<ErrorMgr*>(pInfo->err)->stJump, 1);
}

void on_message(j_common_ptr) {}

}  // namespace

int jpeg_eng_encode(const JpegSettings& stSet, const uint8_t* pI420, std::vector<uint8_t>* pvOut)
{
    const int iW = stSet.iWidth, iH = stSet.iHeight;
    // Chroma is exactly half size each way, so odd sizes are refused; 65535 is the most a JPEG
    // frame header's 16-bit size fields can hold.
    if (iW <= 0 || iH <= 0 || (iW & 1) || (iH & 1) || iW > 65535 || iH > 65535) {
        return -1;
    }
    jpeg_compress_struct stInfo;
    ErrorMgr stErr;
    unsigned char* pOut = nullptr;
    unsigned long ulOut = 0;
    // Rows padded to whole MCUs for raw input: the last row of each plane is repeated.
    std::vector<JSAMPROW> vRows[3];
    std::vector<uint8_t> vPad[3];  // declared before setjmp so a libjpeg error frees them
    stInfo.err = jpeg_std_error(&stErr.stPub);
    stErr.stPub.error_exit = on_error;
    stErr.stPub.output_message = on_message;
    if (setjmp(stErr.stJump)) {
        jpeg_destroy_compress(&stInfo);
        free(pOut);
        return -1;
    }
    jpeg_create_compress(&stInfo);
    jpeg_mem_dest(&stInfo, &pOut, &ulOut);
    stInfo.image_width = static_cast<JDIMENSION>(iW);
    stInfo.image_height = static_cast<JDIMENSION>(iH);
    stInfo.input_components = 3;
    stInfo.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&stInfo);
    jpeg_set_colorspace(&stInfo, JCS_YCbCr);
    stInfo.raw_data_in = TRUE;
    // Set after the defaults and the colour space, since both of those calls write the sampling
    // factors too.
    stInfo.comp_info[0].h_samp_factor = 2;
    stInfo.comp_info[0].v_samp_factor = 2;
    stInfo.comp_info[1].h_samp_factor = stInfo.comp_info[1].v_samp_factor = 1;
    stInfo.comp_info[2].h_samp_factor = stInfo.comp_info[2].v_samp_factor = 1;
    stInfo.dct_method = JDCT_IFAST;
    stInfo.optimize_coding = FALSE;  // the standard Huffman tables (T.81 K.3)
    stInfo.restart_interval = stSet.uRestart > 65535 ? 65535 : stSet.uRestart;
    stInfo.write_JFIF_header = TRUE;
    if (stSet.bCustomTables) {
        unsigned int auY[64], auC[64];
        for (int i = 0; i < 64; ++i) {
            // A quantiser step divides the coefficients, so 0 becomes 1; scale 100 below then
            // takes the entries unchanged.
            auY[i] = stSet.aucY[i] ? stSet.aucY[i] : 1;
            auC[i] = stSet.aucC[i] ? stSet.aucC[i] : 1;
        }
        jpeg_add_quant_table(&stInfo, 0, auY, 100, TRUE);
        jpeg_add_quant_table(&stInfo, 1, auC, 100, TRUE);
    } else {
        int iQ = stSet.iQuality < 1 ? 1 : (stSet.iQuality > 99 ? 99 : stSet.iQuality);
        jpeg_set_quality(&stInfo, iQ, TRUE);
    }
    jpeg_start_compress(&stInfo, TRUE);

    const uint8_t* apPlane[3] = {pI420, pI420 + static_cast<size_t>(iW) * iH,
                                 pI420 + static_cast<size_t>(iW) * iH + static_cast<size_t>(iW / 2) * (iH / 2)};
    const int aiPitch[3] = {iW, iW / 2, iW / 2};
    const int aiRows[3] = {iH, iH / 2, iH / 2};
    // libjpeg reads whole MCU rows; the chroma plane of an odd-MCU picture needs padding columns.
    for (int c = 0; c < 3; ++c) {
        // width_in_blocks is filled in by jpeg_start_compress, so padding has to come after it. At
        // width 24 a chroma row has 12 samples but needs 2 blocks, 16 bytes: the last sample is
        // repeated 4 times.
        const int iPadW = static_cast<int>(stInfo.comp_info[c].width_in_blocks) * DCTSIZE;
        vPad[c].assign(static_cast<size_t>(iPadW) * aiRows[c], 0);
        for (int y = 0; y < aiRows[c]; ++y) {
            uint8_t* pDst = &vPad[c][static_cast<size_t>(y) * iPadW];
            memcpy(pDst, apPlane[c] + static_cast<size_t>(y) * aiPitch[c], static_cast<size_t>(aiPitch[c]));
            memset(pDst + aiPitch[c], pDst[aiPitch[c] - 1], static_cast<size_t>(iPadW - aiPitch[c]));
        }
        vRows[c].resize(static_cast<size_t>(c == 0 ? 16 : 8));
    }
    while (stInfo.next_scanline < stInfo.image_height) {
        const int iY0 = static_cast<int>(stInfo.next_scanline);
        for (int c = 0; c < 3; ++c) {
            const int iPadW = static_cast<int>(stInfo.comp_info[c].width_in_blocks) * DCTSIZE;
            const int iBase = c == 0 ? iY0 : iY0 / 2;
            for (size_t r = 0; r < vRows[c].size(); ++r) {
                // At height 24 the second pass starts at luma row 16 and chroma row 8; luma rows
                // 24 to 31 then point at row 23, and chroma rows 12 to 15 at row 11.
                int iRow = iBase + static_cast<int>(r);
                if (iRow >= aiRows[c]) {
                    iRow = aiRows[c] - 1;
                }
                vRows[c][r] = &vPad[c][static_cast<size_t>(iRow) * iPadW];
            }
        }
        JSAMPARRAY apData[3] = {vRows[0].data(), vRows[1].data(), vRows[2].data()};
        jpeg_write_raw_data(&stInfo, apData, 16);
    }
    jpeg_finish_compress(&stInfo);
    pvOut->assign(pOut, pOut + ulOut);
    jpeg_destroy_compress(&stInfo);
    // libjpeg allocated this buffer for jpeg_mem_dest, and destroying the compressor does not
    // release it.
    free(pOut);
    return 0;
}

}  // namespace tq7
