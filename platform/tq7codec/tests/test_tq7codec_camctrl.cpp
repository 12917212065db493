// The stand-in's camera block: a byte table behind tq7_cl_cam_ctrl that checks each request
// packet and answers per command.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "tq7_codec.h"
#include "tq7codec_fake.h"

namespace {

// Packet {N, count, commands, checksum} from the command bytes.
TQ7_CL_CAM_CTRL_PKT packet(unsigned uCount, const std::vector<uint8_t> &vCmds)
{
    TQ7_CL_CAM_CTRL_PKT st {};
    const size_t ulN = vCmds.size() + 3;
    st.ulLength = static_cast<uint32_t>(ulN);
    st.aucData[0] = static_cast<uint8_t>(ulN);
    st.aucData[1] = static_cast<uint8_t>(uCount);
    unsigned uSum = st.aucData[0] + st.aucData[1];
    for (size_t i = 0; i < vCmds.size(); ++i) {
        st.aucData[2 + i] = vCmds[i];
        uSum += vCmds[i];
    }
    st.aucData[ulN - 1] = static_cast<uint8_t>(uSum);
    return st;
}

std::vector<uint8_t> reply_bytes(const TQ7_CL_CAM_CTRL_PKT &st)
{
    return std::vector<uint8_t>(st.aucData, st.aucData + st.aucData[0]);
}

TEST(Tq7CodecCamCtrl, ReadsAndWritesTheByteTable)
{
    tq7codec_fake_reset();
    tq7codec_fake_cam_set(30, 0x106, 0x44);
    TQ7_CL_CAM_CTRL_PKT stRpy {};
    // Write 0x55 to (30, 6), then read (30, 0x106) and (30, 6) in one packet.
    const auto stReq = packet(3, {6, 2, 30, 0, 6, 0x55, 6, 1, 30, 1, 6, 1, 6, 1, 30, 0, 6, 1});
    ASSERT_EQ(tq7_cl_cam_ctrl(&stReq, &stRpy), 0);
    const std::vector<uint8_t> vWant = {11, 3, 2, 1, 3, 1, 0x44, 3, 1, 0x55, static_cast<uint8_t>(11 + 3 + 2 + 1 + 3 + 1 + 0x44 + 3 + 1 + 0x55)};
    EXPECT_EQ(reply_bytes(stRpy), vWant);
    EXPECT_EQ(stRpy.ulLength, 11u);
    EXPECT_EQ(tq7codec_fake_cam_get(30, 6), 0x55);

    // Status 0 for the next command: the write changes nothing, the read gives 0.
    tq7codec_fake_cam_status0(1);
    const auto stWrite = packet(1, {6, 2, 30, 0, 6, 0x66});
    ASSERT_EQ(tq7_cl_cam_ctrl(&stWrite, &stRpy), 0);
    EXPECT_EQ(stRpy.aucData[2], 2);
    EXPECT_EQ(stRpy.aucData[3], 0);
    EXPECT_EQ(tq7codec_fake_cam_get(30, 6), 0x55);
}

TEST(Tq7CodecCamCtrl, BadRequestsFailWithEinval)
{
    tq7codec_fake_reset();
    auto stLen = packet(1, {6, 1, 30, 0, 6, 1});
    stLen.ulLength = 8;
    auto stCount = packet(2, {6, 1, 30, 0, 6, 1});
    auto stOp = packet(1, {6, 3, 30, 0, 6, 1});
    auto stCmdLen = packet(1, {5, 1, 30, 0, 6, 1});
    auto stSum = packet(1, {6, 1, 30, 0, 6, 1});
    ++stSum.aucData[8];
    for (const auto &st : {stLen, stCount, stOp, stCmdLen, stSum}) {
        TQ7_CL_CAM_CTRL_PKT stRpy {};
        errno = 0;
        EXPECT_EQ(tq7_cl_cam_ctrl(&st, &stRpy), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

}  // namespace
