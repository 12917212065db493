// Pre-encoded H.264 source: access unit boundaries on hand-made unit sequences, a libx264
// stream handed out whole and looping, and the files an open refuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "avcheck.h"
#include "eng_h264.h"
#include "eng_h264file.h"
#include "h264file.h"

using namespace tq7;

namespace {

std::vector<int> types(const H264Au& stAu)
{
    std::vector<int> v;
    for (int i = 0; i < stAu.iNalCount; ++i) {
        v.push_back(static_cast<int>(stAu.aulNal[i] >> 24));
    }
    return v;
}

// SPS and PPS of a real 176x144 sequence (from x264), without start codes.
void real_sets(std::vector<uint8_t>* pvSps, std::vector<uint8_t>* pvPps)
{
    H264Settings stSet;
    stSet.iWidth = 176;
    stSet.iHeight = 144;
    H264Eng* p = h264_eng_open(stSet);
    ASSERT_NE(p, nullptr);
    std::vector<uint8_t> vHdr;
    ASSERT_EQ(h264_eng_header(p, &vHdr), 0);
    h264_eng_close(p);
    const auto vUnits = avcheck::units(vHdr.data(), vHdr.size());
    ASSERT_EQ(vUnits.size(), 2u);
    pvSps->assign(vHdr.begin() + 4, vHdr.begin() + static_cast<std::ptrdiff_t>(vUnits[1].ulStart));
    pvPps->assign(vHdr.begin() + static_cast<std::ptrdiff_t>(vUnits[1].ulStart) + 4, vHdr.end());
}

}  // namespace

// Each case is a unit sequence and the access units it must give: the units' bytes behind
// 4-byte start codes whatever the file used (short start codes, trailing zeros), delimiters gone.
TEST(H264File, SplitsAtEachAccessUnitBoundary)
{
    std::vector<uint8_t> vSps, vPps;
    ASSERT_NO_FATAL_FAILURE(real_sets(&vSps, &vPps));
    // Slices: the second byte's top bit set is first_mb_in_slice 0; 0x41 is first_mb_in_slice 1.
    const std::map<std::string, std::vector<uint8_t>> mUnit = {
        {"SPS", vSps},
        {"PPS", vPps},
        {"AUD", {0x09, 0xF0}},
        {"SEI", {0x06, 0x05, 0x01, 0xAA, 0x80}},
        {"IDR0", {0x65, 0x88, 0x84, 0x00, 0x21}},
        {"IDR1", {0x65, 0x41, 0x9A, 0x00, 0x00, 0x03, 0x01}},
        {"P0", {0x41, 0x9A, 0x22}},
        {"P1", {0x41, 0x41, 0x11}},
        {"P2", {0x41, 0x42, 0x77}},
    };
    struct Case {
        const char* pcName;
        std::vector<std::string> vIn;
        std::vector<std::vector<std::string>> vAus;
    } const aCases[] = {
        {"delimiters split and are dropped",
         {"AUD", "SPS", "PPS", "IDR0", "AUD", "P0", "AUD", "P0"},
         {{"SPS", "PPS", "IDR0"}, {"P0"}, {"P0"}}},
        {"SPS, PPS or SEI after a slice start the next unit",
         {"SPS", "PPS", "SEI", "IDR0", "IDR1", "SPS", "PPS", "IDR0", "P0", "SEI", "P0"},
         {{"SPS", "PPS", "SEI", "IDR0", "IDR1"}, {"SPS", "PPS", "IDR0"}, {"P0"}, {"SEI", "P0"}}},
        {"a slice with first_mb_in_slice 0 after a slice starts the next unit",
         {"SPS", "PPS", "IDR0", "P0", "P1", "P2", "P0", "P2"},
         {{"SPS", "PPS", "IDR0"}, {"P0", "P1", "P2"}, {"P0", "P2"}}},
    };
    h264file::Scratch stDir;
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcName);
        std::vector<uint8_t> vFile;
        for (size_t i = 0; i < c.vIn.size(); ++i) {
            // Short and long start codes in turn, a trailing zero byte after every third unit.
            vFile.insert(vFile.end(), {0, 0});
            if (i % 2 == 0) {
                vFile.push_back(0);
            }
            vFile.push_back(1);
            const auto& vUnit = mUnit.at(c.vIn[i]);
            vFile.insert(vFile.end(), vUnit.begin(), vUnit.end());
            if (i % 3 == 2) {
                vFile.push_back(0);
            }
        }
        const std::string sPath = stDir.path("split.h264");
        ASSERT_TRUE(h264file::write_bytes(sPath, vFile));
        std::string sErr;
        H264File* p = h264_file_open(sPath.c_str(), 176, 144, &sErr);
        ASSERT_NE(p, nullptr) << sErr;
        ASSERT_EQ(h264_file_count(p), c.vAus.size());
        for (const auto& vNames : c.vAus) {
            const H264Au& stAu = h264_file_next(p);
            std::vector<uint8_t> vWant;
            std::vector<int> vWantTypes, vWantOffsets, vOffsets;
            bool bIdr = false;
            for (const std::string& s : vNames) {
                vWantOffsets.push_back(static_cast<int>(vWant.size()));
                vWant.insert(vWant.end(), {0, 0, 0, 1});
                vWant.insert(vWant.end(), mUnit.at(s).begin(), mUnit.at(s).end());
                vWantTypes.push_back(mUnit.at(s)[0] & 0x1F);
                bIdr = bIdr || vWantTypes.back() == 5;
            }
            for (int i = 0; i < stAu.iNalCount; ++i) {
                vOffsets.push_back(static_cast<int>(stAu.aulNal[i] & 0xFFFFFF));
            }
            EXPECT_EQ(stAu.vData, vWant);
            EXPECT_EQ(types(stAu), vWantTypes);
            EXPECT_EQ(vOffsets, vWantOffsets);
            EXPECT_EQ(stAu.bIdr, bIdr);
        }
        std::vector<uint8_t> vHdr, vWantHdr{0, 0, 0, 1};
        vWantHdr.insert(vWantHdr.end(), vSps.begin(), vSps.end());
        vWantHdr.insert(vWantHdr.end(), {0, 0, 0, 1});
        vWantHdr.insert(vWantHdr.end(), vPps.begin(), vPps.end());
        h264_file_header(p, &vHdr);
        EXPECT_EQ(vHdr, vWantHdr);
        h264_file_close(p);
    }
}

// A libx264 stream (IDR every 5 pictures, sets repeated) comes out picture by picture, decodes
// to the same pictures, and starts again with its first access unit after the last.
TEST(H264File, X264StreamDecodesAndLoops)
{
    h264file::Scratch stDir;
    const std::string sPath = h264file::make_stream(stDir, "gop5.h264", 176, 144, 12, 5);
    ASSERT_FALSE(sPath.empty()) << "ffmpeg could not make the stream";
    std::string sErr;
    H264File* p = h264_file_open(sPath.c_str(), 176, 144, &sErr);
    ASSERT_NE(p, nullptr) << sErr;
    ASSERT_EQ(h264_file_count(p), 12u);
    std::vector<uint8_t> vHdr;
    h264_file_header(p, &vHdr);
    avcheck::Decoder dec(AV_CODEC_ID_H264);
    ASSERT_TRUE(dec.ok());
    H264Au stFirst;
    int iDecoded = 0;
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        const H264Au& stAu = h264_file_next(p);
        const auto vUnits = avcheck::units(stAu.vData.data(), stAu.vData.size());
        ASSERT_EQ(static_cast<int>(vUnits.size()), stAu.iNalCount);
        for (int k = 0; k < stAu.iNalCount; ++k) {
            EXPECT_EQ(vUnits[k].iCodeLen, 4);
            EXPECT_EQ(stAu.aulNal[k] & 0xFFFFFF, vUnits[k].ulStart);
        }
        const std::vector<int> vTypes = types(stAu);
        EXPECT_EQ(stAu.bIdr, i % 12 % 5 == 0);
        if (stAu.bIdr) {
            // The sets ride in front of every IDR picture (x264's SEI only in the first).
            ASSERT_GE(vTypes.size(), 3u);
            EXPECT_EQ(vTypes[0], 7);
            EXPECT_EQ(vTypes[1], 8);
            EXPECT_EQ(vTypes.back(), 5);
            EXPECT_TRUE(std::equal(vHdr.begin(), vHdr.end(), stAu.vData.begin())) << "the header is the file's own sets";
        } else {
            EXPECT_EQ(vTypes, std::vector<int>{1});
        }
        if (i == 0) {
            stFirst = stAu;
        } else if (i == 12) {
            EXPECT_EQ(stAu.vData, stFirst.vData) << "after the last access unit comes the first";
        }
        const int n = dec.feed(stAu.vData.data(), stAu.vData.size());
        ASSERT_GE(n, 0);
        iDecoded += n;
    }
    EXPECT_EQ(iDecoded, 24);
    EXPECT_EQ(dec.width(), 176);
    EXPECT_EQ(dec.height(), 144);
    h264_file_close(p);
}

TEST(H264File, RefusedFilesNameTheFile)
{
    h264file::Scratch stDir;
    // 180x100 is coded as 192x112 with cropping: the size compared is the cropped one.
    const std::string sCropped = h264file::make_stream(stDir, "cropped.h264", 180, 100, 3, 30);
    ASSERT_FALSE(sCropped.empty()) << "ffmpeg could not make the stream";
    std::string sErr;
    H264File* pOk = h264_file_open(sCropped.c_str(), 180, 100, &sErr);
    EXPECT_NE(pOk, nullptr) << sErr;
    h264_file_close(pOk);

    // Six units in one access unit: x264's SPS, PPS, SEI and IDR slice, two more SEI before it.
    std::vector<uint8_t> vSix = h264file::read_bytes(sCropped);
    const auto vUnits = avcheck::units(vSix.data(), vSix.size());
    ASSERT_GE(vUnits.size(), 4u);
    ASSERT_EQ(vUnits[3].iType, 5);
    const std::vector<uint8_t> vSei{0, 0, 0, 1, 0x06, 0x05, 0x01, 0xAA, 0x80};
    for (int i = 0; i < 2; ++i) {
        vSix.insert(vSix.begin() + static_cast<std::ptrdiff_t>(vUnits[2].ulStart), vSei.begin(), vSei.end());
    }
    ASSERT_TRUE(h264file::write_bytes(stDir.path("six.h264"), vSix));
    ASSERT_TRUE(h264file::write_bytes(stDir.path("empty.h264"), {}));
    ASSERT_TRUE(h264file::write_bytes(stDir.path("noslice.h264"), {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x06, 0x05, 0x01, 0xAA, 0x80}));

    struct Case {
        const char* pcFile;
        int iWidth, iHeight;
        int iErrno;
        const char* pcWhy;
    } const aCases[] = {
        {"missing.h264", 180, 100, ENOENT, "No such file"},
        {"cropped.h264", 192, 112, EINVAL, "180x100"},
        {"cropped.h264", 176, 144, EINVAL, "180x100"},
        {"six.h264", 180, 100, EINVAL, "6 NAL units"},
        {"empty.h264", 180, 100, EINVAL, "no access unit"},
        {"noslice.h264", 180, 100, EINVAL, "no slice"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcFile);
        const std::string sPath = stDir.path(c.pcFile);
        errno = 0;
        sErr.clear();
        EXPECT_EQ(h264_file_open(sPath.c_str(), c.iWidth, c.iHeight, &sErr), nullptr);
        EXPECT_EQ(errno, c.iErrno);
        EXPECT_NE(sErr.find(sPath), std::string::npos) << sErr;
        EXPECT_NE(sErr.find(c.pcWhy), std::string::npos) << sErr;
        EXPECT_EQ(sErr.find('\n'), std::string::npos) << "one line";
    }
}
