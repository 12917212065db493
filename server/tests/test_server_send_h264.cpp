// Cutting of H.264 access units into the packets the sender hands to the payload format
// (single NAL units and STAP-A with the e-zoom extension on the first packet only), the sender
// table by encoding name and static payload type, and the frames-per-packet files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "jt_enc.h"
#include "jt_server_send.h"

namespace {

struct Packet {
    std::vector<uint8_t> vData;
    int iMarker;
    bool bExt;
};

int iCollect(void *pvCtx, const uint8_t *pucPayload, int iLen, int iMarker, bool bExt)
{
    static_cast<std::vector<Packet> *>(pvCtx)->push_back({std::vector<uint8_t>(pucPayload, pucPayload + iLen), iMarker, bExt});
    return iLen;
}

// An access unit built from NAL units (header byte first), each behind a 4-byte start code
// (3-byte when asked), with the frame information listing them.
struct AccessUnit {
    std::vector<uint8_t> vData;
    venc_frame_info stInfo{};
    void add(uint8_t ucHeader, int iLen, bool bShortCode = false)
    {
        int i = 0;
        while (i < 5 && stInfo.aucNalType[i] != 0) {
            i++;
        }
        stInfo.aucNalType[i] = ucHeader & 0x1F;
        stInfo.aulNalOffset[i] = static_cast<uint32_t>(vData.size());
        if (!bShortCode) {
            vData.push_back(0);
        }
        vData.insert(vData.end(), {0, 0, 1, ucHeader});
        for (int k = 1; k < iLen; k++) {
            vData.push_back(static_cast<uint8_t>(k));
        }
    }
    std::vector<Packet> cut(int iRoom)
    {
        std::vector<Packet> v;
        iResult = iCreateH264RtpData(vData.data(), static_cast<uint32_t>(vData.size()), &stInfo, iRoom, iCollect, &v);
        return v;
    }
    int iResult = 0;
};

TEST(H264Cut, ParameterSetsGoTogetherAndTheLargeSliceAlone)
{
    AccessUnit au;
    au.add(0x67, 20);     // SPS
    au.add(0x68, 6);      // PPS
    au.add(0x65, 5000);   // IDR slice, larger than the room
    std::vector<Packet> v = au.cut(1400);
    ASSERT_EQ(v.size(), 2u);
    // STAP-A: header (F 0, NRI 3, type 24), then 16-bit sizes and the units.
    ASSERT_EQ(v[0].vData.size(), 1u + 2 + 20 + 2 + 6);
    EXPECT_EQ(v[0].vData[0], 0x78);
    EXPECT_EQ(v[0].vData[1], 0);
    EXPECT_EQ(v[0].vData[2], 20);
    EXPECT_EQ(v[0].vData[3], 0x67);
    EXPECT_EQ(v[0].vData[24], 6);
    EXPECT_EQ(v[0].vData[25], 0x68);
    EXPECT_EQ(v[0].iMarker, 0);
    EXPECT_TRUE(v[0].bExt);
    EXPECT_EQ(v[1].vData.size(), 5000u);   // without start code; the format fragments it
    EXPECT_EQ(v[1].vData[0], 0x65);
    EXPECT_EQ(v[1].iMarker, 1);
    EXPECT_FALSE(v[1].bExt);
}

TEST(H264Cut, SmallSliceIsOnePacketWithMarkerAndExtension)
{
    AccessUnit au;
    au.add(0x41, 300, true);   // 3-byte start code
    std::vector<Packet> v = au.cut(1400);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].vData.size(), 300u);
    EXPECT_EQ(v[0].vData[0], 0x41);
    EXPECT_EQ(v[0].iMarker, 1);
    EXPECT_TRUE(v[0].bExt);
}

TEST(H264Cut, FirstPacketRoomLeavesSpaceForTheExtension)
{
    // A STAP-A of 1 + (1362 + 2) + (4 + 2) = 1371 bytes fits a first packet of 1407 - 36;
    // with a room of 1400 the first unit alone exceeds 1364 and goes by itself.
    AccessUnit fits;
    fits.add(0x67, 1362);
    fits.add(0x68, 4);
    EXPECT_EQ(fits.cut(1400 + 2 + 4 + 1).size(), 1u);
    AccessUnit over;
    over.add(0x67, 1362);
    over.add(0x68, 4);
    std::vector<Packet> v = over.cut(1400);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].vData.size(), 1362u);   // alone, not a STAP-A
    EXPECT_EQ(v[1].vData.size(), 4u);
    EXPECT_EQ(v[1].iMarker, 1);
}

TEST(H264Cut, FiveSmallUnitsMakeOneStapWithTheLargestNri)
{
    AccessUnit au;
    au.add(0x09, 2);   // AUD, NRI 0
    au.add(0x67, 10);
    au.add(0x68, 4);
    au.add(0x06, 8);   // SEI
    au.add(0x25, 30);  // IDR with NRI 1
    std::vector<Packet> v = au.cut(1400);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].vData[0], 0x60 | 24);
    EXPECT_EQ(v[0].vData.size(), 1u + 5 * 2 + 2 + 10 + 4 + 8 + 30);
    EXPECT_EQ(v[0].iMarker, 1);
}

TEST(H264Cut, BrokenUnitsAreNotSent)
{
    struct Case {
        const char *pcName;
        int iPackets;   // -1: nothing sent
        void (*pfBreak)(AccessUnit &);
    };
    const Case kCases[] = {
        {"first unit without start code", -1, [](AccessUnit &a) { a.vData[2] = 7; }},
        {"first offset beyond the data", -1, [](AccessUnit &a) { a.stInfo.aulNalOffset[0] = 100000; }},
        {"second unit without start code stops after the first", 1,
         [](AccessUnit &a) { a.vData[a.stInfo.aulNalOffset[1] + 3] = 9; }},
        {"second offset beyond the data", 1, [](AccessUnit &a) { a.stInfo.aulNalOffset[1] = 0xFFFFFFF0u; }},
        {"offsets out of order", 1, [](AccessUnit &a) { a.stInfo.aulNalOffset[2] = 3; }},
    };
    for (const Case &c : kCases) {
        AccessUnit au;
        au.add(0x41, 600);
        au.add(0x41, 600);
        au.add(0x41, 600);
        c.pfBreak(au);
        std::vector<Packet> v = au.cut(1000);
        if (c.iPackets < 0) {
            EXPECT_EQ(au.iResult, -1) << c.pcName;
            EXPECT_TRUE(v.empty()) << c.pcName;
        } else {
            EXPECT_EQ(static_cast<int>(v.size()), c.iPackets) << c.pcName;
        }
    }
    std::vector<Packet> v;
    EXPECT_EQ(iCreateH264RtpData(nullptr, 10, nullptr, 1400, iCollect, &v), -1);
}

TEST(SendTable, StaticTypesByTypeDynamicByName)
{
    struct Case {
        const char *pcName;
        int iType;
        os_task_ptr_func pfWant;
        int iKind;
    };
    const Case kCases[] = {
        {"whatever", 0, iSendLoopUlaw, 2},        {nullptr, 8, iSendLoopAlaw, 2},
        {"JPEG", 26, vSendLoopMjpeg, 1},          {"H264", 33, nullptr, 0},
        {"H264", 96, vSendLoopH264, 1},           {"X-JPEG", 96, iSendLoopXjpeg, 1},
        {"mpeg4-generic", 97, iSendLoopAac, 2},   {"G726-32", 97, iSendLoopG726_32, 2},
        {"G726-16", 97, iSendLoopG726_16, 2},     {"h264", 96, nullptr, 0},
        {"PCMU", 97, nullptr, 0},                 {nullptr, 97, nullptr, 0},
    };
    for (const Case &c : kCases) {
        int iKind = -1;
        EXPECT_EQ(jt_pvServerGetSendFunc(c.pcName, static_cast<uint8_t>(c.iType), &iKind), c.pfWant)
            << (c.pcName ? c.pcName : "null") << "/" << c.iType;
        EXPECT_EQ(iKind, c.iKind) << (c.pcName ? c.pcName : "null") << "/" << c.iType;
    }
}

TEST(SendTable, FramesPerPacketFile)
{
    char caPath[] = "/tmp/qcfnum_XXXXXX";
    int iFd = mkstemp(caPath);
    ASSERT_GE(iFd, 0);
    close(iFd);
    struct Case {
        const char *pcText;
        int iWant;
    };
    const Case kCases[] = {{"4\n", 4}, {"0", 1}, {"-3", 1}, {"12345", 1234}, {"", -1}, {"x", 1}};
    for (const Case &c : kCases) {
        FILE *pst = fopen(caPath, "w");
        ASSERT_NE(pst, nullptr);
        fputs(c.pcText, pst);
        fclose(pst);
        EXPECT_EQ(iGetAudioFrameNum(caPath), c.iWant) << c.pcText;
    }
    unlink(caPath);
    EXPECT_EQ(iGetAudioFrameNum(caPath), -1);
}

}  // namespace
