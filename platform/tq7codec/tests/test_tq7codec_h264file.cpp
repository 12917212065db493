// TQ7_H264_FILE through the library calls on the real back end: the encoder hands out the
// file's access units on the 90 kHz frame ticks, with the file's sets as its sequence header,
// looping; a file that does not fit fails the open with one error line naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "avcheck.h"
#include "h264file.h"
#include "tq7_codec.h"
#include "tq7codec_fake.h"

namespace {

// Checks, through the public library calls, that an encoder opened with TQ7_H264_FILE set serves
// that file. Each test makes a small stream with ffmpeg, sets the variable and then opens the
// encoder, as the file is chosen and read at open. One test follows the stream past its end and
// compares it with the file's own units; the other expects the open to fail cleanly. SetUp and
// TearDown bracket each test with library init and exit.
class H264FileLib : public ::testing::Test {
protected:
    void SetUp() override
    {
        // In the environment before the first library call of the test.
        setenv("TQ7_BACKEND", "real", 1);
        tq7codec_fake_reset();
        ASSERT_EQ(tq7_cl_library_init(), 0);
    }
    void TearDown() override
    {
        // Runs after a failed ASSERT as well, so the file choice does not leak into the next test.
        unsetenv("TQ7_H264_FILE");
        tq7_cl_library_exit();
    }

    static TQ7_CL_VENC_H264_PARAM param(int iWidth, int iHeight)
    {
        TQ7_CL_VENC_H264_PARAM st{};
        st.usWidth = static_cast<uint16_t>(iWidth);
        st.usHeight = static_cast<uint16_t>(iHeight);
        st.ulTargetBitrate = 500000;
        // The 3000-tick spacing checked below follows from this rate: 90000 / 30.
        st.usFrameRate = 30;
        st.usRefreshRate = 30;
        return st;
    }
};

}  // namespace

TEST_F(H264FileLib, HandsOutTheFileOnFrameTicksAndLoops)
{
    h264file::Scratch stDir;
    const std::string sPath = h264file::make_stream(stDir, "gop5.h264", 176, 144, 12, 5);
    ASSERT_FALSE(sPath.empty()) << "ffmpeg could not make the stream";
    const std::vector<uint8_t> vFile = h264file::read_bytes(sPath);
    const auto vFileUnits = avcheck::units(vFile.data(), vFile.size());
    // The header check below runs from the first unit to the start of the third, so three are
    // needed.
    ASSERT_GE(vFileUnits.size(), 3u);
    setenv("TQ7_H264_FILE", sPath.c_str(), 1);

    const TQ7_CL_VENC_H264_PARAM stParam = param(176, 144);
    TQ7_CL_HANDLE ulHandle = 0;
    TQ7_CL_VENC_H264_OPEN_INFO stInfo{};
    ASSERT_EQ(tq7_cl_venc_open_h264(&stParam, &ulHandle, &stInfo), 0);
    // The header is the file's first SPS and PPS (the file uses 4-byte start codes for them).
    const std::vector<uint8_t> vHdr(stInfo.aucHeader, stInfo.aucHeader + stInfo.ulHeaderSize);
    EXPECT_EQ(vHdr, std::vector<uint8_t>(vFile.begin() + static_cast<std::ptrdiff_t>(vFileUnits[0].ulStart),
                                          vFile.begin() + static_cast<std::ptrdiff_t>(vFileUnits[2].ulStart)));
    ASSERT_EQ(tq7_cl_venc_start(ulHandle), 0);

    std::vector<uint8_t> vFirst;
    uint32_t ulLastTs = 0;
    // Fourteen fetches from a 12-picture file go two past the loop.
    for (int i = 0; i < 14; ++i) {
        SCOPED_TRACE(i);
        if (i == 2) {
            // Not honoured by a file: its IDR pictures come where it has them.
            ASSERT_EQ(tq7_cl_venc_insert_ipicture(ulHandle, 1), 0);
        }
        TQ7_CL_VENC_STREAM st{};
        ASSERT_EQ(tq7_cl_venc_get_stream_data(ulHandle, 0, &st), 0);
        // IDR pictures sit at 0, 5 and 10 in the file. The % 12 restarts the pattern: i = 12 gives
        // 0, an IDR picture, only two after the previous one.
        const bool bIdr = i % 12 % 5 == 0;
        EXPECT_EQ(st.aulInfo[1], bIdr ? 1u : 0u);
        // The number starts at 1 and runs on across the loop: i = 12 is frame 13.
        EXPECT_EQ(st.aulInfo[0], static_cast<uint32_t>(i + 1)) << "frame number";
        const auto vUnits = avcheck::units(st.pucData, st.ulLength);
        ASSERT_LE(vUnits.size(), 5u);
        for (size_t k = 0; k < 5; ++k) {
            if (k < vUnits.size()) {
                EXPECT_EQ(TQ7_CL_NAL_TYPE(st.aulNal[k]), static_cast<uint32_t>(vUnits[k].iType));
                EXPECT_EQ(TQ7_CL_NAL_OFFSET(st.aulNal[k]), vUnits[k].ulStart);
                // Four bytes are expected even where the file itself has a 3-byte start code.
                EXPECT_EQ(vUnits[k].iCodeLen, 4);
            } else {
                EXPECT_EQ(st.aulNal[k], 0u);
            }
        }
        // With one slice per picture the slice is the last unit: type 5 for IDR, 1 otherwise.
        EXPECT_EQ(vUnits.back().iType, bIdr ? 5 : 1);
        // Copied before the release below, since the first unit is still needed at i = 12.
        const std::vector<uint8_t> vAu(st.pucData, st.pucData + st.ulLength);
        if (i == 0) {
            vFirst = vAu;
        } else {
            // 30 pictures per second on the 90 kHz clock; a loaded machine may drop a tick.
            EXPECT_GE(st.ulTimestamp - ulLastTs, 3000u);
            // A dropped tick shows as 6000, which passes; a time off the 3000-tick grid does not.
            EXPECT_EQ((st.ulTimestamp - ulLastTs) % 3000u, 0u);
        }
        if (i == 12) {
            EXPECT_EQ(vAu, vFirst) << "after the file's last access unit comes its first";
        }
        ulLastTs = st.ulTimestamp;
        ASSERT_EQ(tq7_cl_venc_release_stream_data(ulHandle, &st), 0);
    }
    EXPECT_EQ(tq7_cl_venc_close(ulHandle), 0);
}

TEST_F(H264FileLib, FileThatDoesNotFitFailsTheOpen)
{
    h264file::Scratch stDir;
    const std::string sPath = h264file::make_stream(stDir, "small.h264", 176, 144, 2, 30);
    ASSERT_FALSE(sPath.empty()) << "ffmpeg could not make the stream";
    // The first path is never created, so the read fails; the second is a good stream of another
    // size than the encoder asks for.
    struct Case {
        std::string sFile;
        int iWidth, iHeight, iErrno;
    } const aCases[] = {
        {stDir.path("missing.h264"), 176, 144, ENOENT},
        {sPath, 320, 240, EINVAL},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sFile);
        setenv("TQ7_H264_FILE", c.sFile.c_str(), 1);
        const TQ7_CL_VENC_H264_PARAM stParam = param(c.iWidth, c.iHeight);
        TQ7_CL_HANDLE ulHandle = 0;
        TQ7_CL_VENC_H264_OPEN_INFO stInfo{};
        testing::internal::CaptureStderr();
        // Cleared so that a value left from the previous case cannot satisfy the check.
        errno = 0;
        const int iRet = tq7_cl_venc_open_h264(&stParam, &ulHandle, &stInfo);
        // Saved before the captured output is fetched, as that does file I/O which may change
        // errno.
        const int iErr = errno;
        const std::string sErr = testing::internal::GetCapturedStderr();
        EXPECT_EQ(iRet, -1);
        EXPECT_EQ(iErr, c.iErrno);
        EXPECT_EQ(tq7codec_fake_open_instances(), 0);
        // rfind from position 0 can match only at the start, so this tests the prefix.
        EXPECT_EQ(sErr.rfind("tq7codec: TQ7_H264_FILE " + c.sFile + ": ", 0), 0u) << sErr;
        EXPECT_EQ(std::count(sErr.begin(), sErr.end(), '\n'), 1) << sErr;
    }
}
