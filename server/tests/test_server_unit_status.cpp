// Status report and status request recognition, in process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "jt_server.h"
#include "jt_server_enc_id.h"

namespace {

// Fills the global encoder tables and counters by hand, prints the status report into memory and
// compares the text. Because those globals outlive a single test, the report tests reset the
// tables first and set the counters they print. The request tests need none of this state: they
// pass buffers with explicit lengths to the recogniser.
std::string strReport()
{
    char *pcBuf = nullptr;
    size_t ulLen = 0;
    FILE *pst = open_memstream(&pcBuf, &ulLen);
    EXPECT_NE(pst, nullptr);
    jt_vServerStatusPrint(pst);
    // Closing the stream flushes it and makes pcBuf and ulLen final, so the string is built after
    // it. The buffer then belongs to the caller and is released with free().
    fclose(pst);
    std::string str(pcBuf, ulLen);
    free(pcBuf);
    return str;
}

// Gives the six counters consecutive values, so a swapped or repeated field shows in the report. A
// base of 10 prints as Start=10,11, GetFrame=12,13, RelFrame=14,15.
void vUse(ServerEncoderId &stEntry, int iId, int iCodec, uint32_t ulBase)
{
    stEntry.iId = iId;
    stEntry.iCodec = iCodec;
    stEntry.ulStartBegin = ulBase;
    stEntry.ulStartEnd = ulBase + 1;
    stEntry.ulGetFrameBegin = ulBase + 2;
    stEntry.ulGetFrameEnd = ulBase + 3;
    stEntry.ulRelBegin = ulBase + 4;
    stEntry.ulRelEnd = ulBase + 5;
}

TEST(StatusReport, CountersThenEntriesInUseByTable)
{
    jt_vServerEncoderIDInit();
    gulEncGetParaStart = 7;
    gulEncGetParaEnd = 6;
    gulEncOpenStart = 3;
    gulEncOpenEnd = 3;
    gulEncCloseStart = 0;
    gulEncCloseEnd = 0;
    // Slot 4 is filled before slot 0, yet id 5 is expected ahead of id 12: the report follows slot
    // order.
    vUse(stVideoIdTbl[4], 12, JT_CODEC_XJPEG, 10);
    vUse(stVideoIdTbl[0], 5, JT_CODEC_H264, 1);
    // Id 0 counts as in use, since a free slot holds -1. Codec 77 has no name in the report, so
    // the entry prints as unknown instead of being left out.
    vUse(stVideoIdTbl[1279], 0, 77, 0);
    vUse(stAudioIdTbl[2], 3, JT_CODEC_AAC, 20);
    vUse(stAudioIdTbl[3], 4, JT_CODEC_ULAW, 0);
    vUse(stAudioIdTbl[9], 9, 140, 0);
    vUse(stFdIdTbl[0], 1, JT_CODEC_FD, 30);
    vUse(stOdIdTbl[5], 2, JT_CODEC_OD, 40);
    // A three-digit id overflows the two-character id column and shifts the rest of its line by
    // one.
    vUse(stTaIdTbl[7], 100, JT_CODEC_TA, 50);
    const std::string strExpect =
        "### Enc GetPara count = 7,6\n"
        "### Enc Open    count = 3,3\n"
        "### Enc Close   count = 0,0\n"
        "### VEnc ID=[ 5], H264,     Start=1,2, GetFrame=3,4, RelFrame=5,6\n"
        "### VEnc ID=[12], XJPEG,    Start=10,11, GetFrame=12,13, RelFrame=14,15\n"
        "### VEnc ID=[ 0], unknown,  Start=0,1, GetFrame=2,3, RelFrame=4,5\n"
        "### AEnc ID=[ 3], AAC,      Start=20,21, GetFrame=22,23, RelFrame=24,25\n"
        "### AEnc ID=[ 4], G711ulaw, Start=0,1, GetFrame=2,3, RelFrame=4,5\n"
        "### AEnc ID=[ 9], unknown,  Start=0,1, GetFrame=2,3, RelFrame=4,5\n"
        "### FD ID  =[ 1], FD,       Start=30,31, GetFrame=32,33, RelFrame=34,35\n"
        "### OD ID  =[ 2], OD,       Start=40,41, GetFrame=42,43, RelFrame=44,45\n"
        "### TA ID  =[100], TA,       Start=50,51, GetFrame=52,53, RelFrame=54,55\n";
    EXPECT_EQ(strReport(), strExpect);

    // Shut-down closes every recorded encoder once and keeps the entries.
    jt_vServerEncoderCloseAll();
    // Nine is three video, three audio and three detector entries, including the two whose codec
    // prints as unknown.
    EXPECT_EQ(gulEncCloseStart.load(), 9u);
    EXPECT_EQ(gulEncCloseEnd.load(), 9u);
    EXPECT_EQ(stTaIdTbl[7].iId, 100);

    jt_vServerEncoderIDInit();
    EXPECT_EQ(stVideoIdTbl[0].iId, -1);
    EXPECT_EQ(stVideoIdTbl[0].iCodec, -1);
    EXPECT_EQ(stVideoIdTbl[0].ulRelEnd.load(), 0u);
}

// The counters are unsigned 32-bit: past 2^31 they print whole on the 32-bit camera too, where
// a long holds no more than 2^31 - 1.
TEST(StatusReport, CountersPastTwoToThe31PrintWhole)
{
    jt_vServerEncoderIDInit();
    gulEncGetParaStart = 0x80000000u;
    gulEncGetParaEnd = 0xFFFFFFFFu;
    gulEncOpenStart = gulEncOpenEnd = gulEncCloseStart = gulEncCloseEnd = 0;
    // 0xFFFFFFF0 is 4294967280, and the largest value vUse() derives from it is 4294967285, so
    // nothing wraps.
    vUse(stVideoIdTbl[0], 5, JT_CODEC_H264, 0xFFFFFFF0u);
    const std::string str = strReport();
    EXPECT_NE(str.find("### Enc GetPara count = 2147483648,4294967295\n"), std::string::npos) << str;
    EXPECT_NE(str.find("Start=4294967280,4294967281, GetFrame=4294967282,4294967283, RelFrame=4294967284,4294967285\n"),
              std::string::npos)
        << str;
    jt_vServerEncoderIDInit();
}

TEST(StatusRequest, OnlyTheReceivedBytesCount)
{
    // Strings with a zero inside are built with an explicit length, as the plain constructor would
    // stop at that zero. "app:status" has 10 characters, so 11 takes in its terminator and 15 also
    // covers "junk".
    struct {
        std::string strMsg;
        int iExpect;
    } astCases[] = {
        {"app:status", 1},
        {std::string("app:status", 11), 1},           // with its terminating zero
        {std::string("app:status\0junk", 15), 1},     // a zero ends the text
        {"app:statusX", 0},
        {"app:statu", 0},
        {"xapp:status", 0},
        {"APP:STATUS", 0},
        {std::string("\0app:status", 11), 0},
        {std::string(256, 'a'), 0},
    };
    for (const auto &stCase : astCases) {
        EXPECT_EQ(jt_iServerIsStatusRequest(stCase.strMsg.data(), static_cast<int>(stCase.strMsg.size())),
                  stCase.iExpect)
            << stCase.strMsg;
    }
    // The buffer is never read past the received length.
    const char acNoZero[10] = {'a', 'p', 'p', ':', 's', 't', 'a', 't', 'u', 's'};
    EXPECT_EQ(jt_iServerIsStatusRequest(acNoZero, 10), 1);
    // Nine bytes hold just "app:statu", so accepting them would mean the tenth byte was read.
    EXPECT_EQ(jt_iServerIsStatusRequest(acNoZero, 9), 0);
    EXPECT_EQ(jt_iServerIsStatusRequest(nullptr, 10), 0);
    EXPECT_EQ(jt_iServerIsStatusRequest("app:status", 0), 0);
}

}  // namespace
