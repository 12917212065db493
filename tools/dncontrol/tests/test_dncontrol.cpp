// dncontrol's logic over the codec stand-in's camera block and a virtual board: command
// texts, the mode switch, start-up and settle, debounce timelines, failed reads and start-up
// failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "dn_camcmd.h"
#include "dn_control.h"
#include "tq7_codec.h"
#include "tq7codec_fake.h"
#include "virtual_board.h"

namespace {

using Pulse = std::pair<int64_t, uint32_t>;   // (virtual ms, 8 high / 4 low)

uint8_t mode_byte()
{
    return tq7codec_fake_cam_get(30, 6);
}

class DnTest : public ::testing::Test {
protected:
    void SetUp() override { tq7codec_fake_reset(); }
    void TearDown() override { tq7codec_fake_reset(); }

    // The IR-cut pulses: each start with its kind, checking that 0 follows 400 ms later.
    static std::vector<Pulse> pulses(const VirtualBoard &b)
    {
        std::vector<Pulse> v;
        const auto w = b.writes_to(DN_REG_IRCUT);
        for (size_t i = 0; i < w.size(); ++i) {
            // Zero writes are skipped here because they end a pulse; each is checked from the
            // entry that started it.
            if (w[i].ulValue != 0) {
                v.push_back({w[i].llAtMs, w[i].ulValue});
                // The index test comes first, so a pulse that was never ended fails the
                // expectation instead of reading past the vector.
                EXPECT_TRUE(i + 1 < w.size() && w[i + 1].ulValue == 0 && w[i + 1].llAtMs == w[i].llAtMs + 400);
            }
        }
        return v;
    }
    // The loop returns only when the board's sleep asks to end, so llEndMs has to be set before
    // this call.
    static void run_loop(VirtualBoard &b)
    {
        const dn_io io = b.io();
        dn_two_input_loop(&io);
    }
};

TEST_F(DnTest, CommandTexts)
{
    // Traced from 0xF0: "30,6,3,1;" gives (0xF0 & ~3) | 1 = 0xF1. Empty commands between
    // semicolons are skipped, and the last command needs no semicolon. In the last row the first
    // command has already taken effect (0xF1) when "bad" stops the text, so the third command,
    // which would clear the byte, does not run.
    const struct {
        int iMode;
        const char *pcText;
        int iRet;
        const char *pcLine;
        uint8_t ucAfter;   // mode byte (30,6) after, from 0xF0
    } cases[] = {
        {1, "30,6;", 0, "", 0xF0},
        {2, "30,6,3,1;", 0, "", 0xF1},
        {2, "0x1e,0x0006,0x03,0x03", 0, "", 0xF3},
        {2, ";;30,6,0xFF,0;;", 0, "", 0x00},
        {1, "30,6,1", -1, ": [ERROR] read argument length error!\n", 0xF0},
        {2, "30,6", -1, ": [ERROR] write argument length error!\n", 0xF0},
        {2, "30,6,1,1,1", -1, ": [ERROR] write argument length error!\n", 0xF0},
        {1, "256,6;", -1, ": [ERROR] must set category number between 0x00 to 0xff!\n", 0xF0},
        {1, "-1,6;", -1, ": [ERROR] must set category number between 0x00 to 0xff!\n", 0xF0},
        {1, "30,0x10000;", -1, ": [ERROR] must set byte number between 0x0000 to 0xffff!\n", 0xF0},
        {2, "30,6,256,1;", -1, ": [ERROR] must set bit value between 0x00 to 0xff!\n", 0xF0},
        {2, "30,6,1,0x100;", -1, ": [ERROR] must set data value between 0x00 to 0xff!\n", 0xF0},
        {1, "30,6x;", -1, ": [ERROR] argument error!\n", 0xF0},
        {2, "30,,1,1;", -1, ": [ERROR] argument error!\n", 0xF0},
        {2, "30,6,1,1;bad;30,6,0xFF,0", -1, ": [ERROR] argument error!\n", 0xF1},
    };
    for (const auto &c : cases) {
        tq7codec_fake_reset();
        // Seeded anew for each row, since a write would otherwise carry over. 0xF0 has its low
        // bits clear and its high bits set, so both the changed and the kept bits show.
        tq7codec_fake_cam_set(30, 6, 0xF0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Tq7_Camset_execute_rw_cmd(c.iMode, c.pcText), c.iRet) << c.pcText;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.pcLine) << c.pcText;
        EXPECT_EQ(mode_byte(), c.ucAfter) << c.pcText;
    }
}

TEST_F(DnTest, RequestAndReplyBytes)
{
    // The two halves of 0x3456 differ, so the expected packet also fixes their order: 0x34 goes
    // before 0x56.
    tq7codec_fake_cam_set(0x12, 0x3456, 0x5A);
    ASSERT_EQ(Tq7_Camset_execute_rw_cmd(1, "0x12,0x3456;"), 0);
    EXPECT_EQ(dn_cam_last_read(), 0x5A);
    TQ7_CL_CAM_CTRL_PKT stReq {};
    tq7codec_fake_cam_last_request(&stReq);
    // The last byte is the sum of the eight before it, here 174 (0xAE).
    const uint8_t aucRead[] = {9, 1, 6, 1, 0x12, 0x34, 0x56, 1, static_cast<uint8_t>(9 + 1 + 6 + 1 + 0x12 + 0x34 + 0x56 + 1)};
    EXPECT_EQ(stReq.ulLength, 9u);
    EXPECT_EQ(std::vector<uint8_t>(stReq.aucData, stReq.aucData + 9), std::vector<uint8_t>(aucRead, aucRead + 9));
    // The write keeps the bits outside the mask: 0x5A with mask 0x0F, data 0x03 -> 0x53.
    ASSERT_EQ(Tq7_Camset_execute_rw_cmd(2, "0x12,0x3456,0x0F,0x03;"), 0);
    // A write sends two packets, the read of the old byte and then the write; the last request is
    // therefore the write. Its data byte already holds the merged value, so the mask is applied
    // before sending.
    tq7codec_fake_cam_last_request(&stReq);
    EXPECT_EQ(stReq.aucData[3], 2);
    EXPECT_EQ(stReq.aucData[7], 0x53);
    EXPECT_EQ(tq7codec_fake_cam_get(0x12, 0x3456), 0x53);
}

TEST_F(DnTest, FailedCommands)
{
    tq7codec_fake_cam_set(30, 6, 0xF0);
    // A status other than 1 fails the text without a line; nothing is written.
    tq7codec_fake_cam_status0(1);
    testing::internal::CaptureStdout();
    // The read that precedes the write is the first command sent, so it meets the refusal and the
    // write is not sent.
    EXPECT_EQ(cam_set_dn(3, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(mode_byte(), 0xF0);
    tq7codec_fake_fail("tq7_cl_cam_ctrl", 1, EIO);
    testing::internal::CaptureStdout();
    uint8_t ucDn = 0;
    EXPECT_EQ(cam_get_dn(&ucDn), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ": [ERROR] send\n");
    // Only one failure was armed, so the same call now succeeds: a failed send leaves nothing
    // behind that blocks the next command.
    EXPECT_EQ(cam_get_dn(&ucDn), 0);
    EXPECT_EQ(ucDn, 0xF0);
}

TEST_F(DnTest, ApplyDrivesModeByteAndOutputs)
{
    // The order differs by mode: the high mode sets the mode output before its pulse, the low mode
    // only after the pulse has ended. The whole write list is compared, times included, so a
    // swapped or extra write fails.
    const struct {
        int t;
        uint8_t ucByte;
        std::vector<VirtualBoard::Write> vWrites;
    } cases[] = {
        {-1, 0xF1, {{0, DN_REG_MODE_OUT, 0}, {0, DN_REG_IRCUT, 8}, {400, DN_REG_IRCUT, 0}}},
        {0, 0xF3, {{0, DN_REG_IRCUT, 4}, {400, DN_REG_IRCUT, 0}, {400, DN_REG_MODE_OUT, 0x20}}},
    };
    for (const auto &c : cases) {
        for (bool bStatus0 : {false, true}) {
            tq7codec_fake_reset();
            tq7codec_fake_cam_set(30, 6, 0xF0);
            if (bStatus0) {
                tq7codec_fake_cam_status0(1);   // the camera refuses: the outputs still move
            }
            VirtualBoard b;
            const dn_io io = b.io();
            EXPECT_EQ(set_tdn_apply(&io, c.t), 0);
            EXPECT_EQ(mode_byte(), bStatus0 ? 0xF0 : c.ucByte);
            EXPECT_EQ(b.vWrites, c.vWrites);
        }
    }
}

TEST_F(DnTest, SetUpAndPortProbe)
{
    VirtualBoard b;
    // The start values make kept bits visible. For DN_REG_DIR, 0x53 & ~0x50 leaves 0x03, and |
    // 0x2C gives 0x2F.
    b.mRegs = {{DN_REG_GPIO_EN, 0xFF}, {DN_REG_PINMUX, 0xFFFFFFFF}, {DN_REG_PULL, 0xFF}, {DN_REG_DIR, 0x53}, {DN_REG_PORT_DIR, 0xFF}};
    // The probe does not sleep, so this end time first matters in the loop, where the start mode's
    // 400 ms pulse already passes it.
    b.llEndMs = 1;
    const dn_io io = b.io();
    testing::internal::CaptureStdout();
    dn_detect_port(&io);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "8 = 1 port\n");
    const std::vector<VirtualBoard::Write> vProbe = {
        {0, DN_REG_PORT_OUT, 8}, {0, DN_REG_PINMUX, 0xFFFFFF5F}, {0, DN_REG_PORT_DIR, 0xF7}, {0, DN_REG_PINMUX, 0xFFFFFFFF}};
    EXPECT_EQ(b.vWrites, vProbe);
    b.vWrites.clear();
    run_loop(b);
    const std::vector<VirtualBoard::Write> vSetUp = {
        {0, DN_REG_GPIO_EN, 0xFE}, {0, DN_REG_PINMUX, 0xF0AAFFFF}, {0, DN_REG_PULL, 0xAF}, {0, DN_REG_DIR, 0x2F}};
    // Only the first four writes are the set-up; those of the start mode follow them.
    EXPECT_EQ(std::vector<VirtualBoard::Write>(b.vWrites.begin(), b.vWrites.begin() + 4), vSetUp);

    // The probe reads back a port whose bit 3 stays clear; a failed pin-mux read writes nothing.
    VirtualBoard b2;
    b2.input(DN_REG_PORT_OUT, 0x30);
    // With the pin-mux value unknown, both the masking and the later restore are skipped.
    b2.mReadFails[DN_REG_PINMUX] = 1;
    const dn_io io2 = b2.io();
    testing::internal::CaptureStdout();
    dn_detect_port(&io2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "48 = 2 port\n");
    EXPECT_TRUE(b2.writes_to(DN_REG_PINMUX).empty());
}

TEST_F(DnTest, StartInEachModeAndSettle)
{
    // Both modes leave bit 0 of the mode byte set, so unless the camera clears it all 20 settle
    // tries run: 400 ms of pulse plus 20 x 1000 ms puts the first poll at 20400.
    const struct {
        uint32_t ulStart;
        int64_t llClearAt;   // mode byte bit 0 cleared then (-1: never)
        uint32_t ulStartAfterClear;
        std::vector<Pulse> vPulses;
        int64_t llFirstPoll;
        uint8_t ucByte;
    } cases[] = {
        {0x50, -1, 0, {{0, 8}}, 20400, 0xF1},
        {0x00, -1, 0, {{0, 4}}, 20400, 0xF3},
        // Cleared at 3 s: the settle read at 3.4 s applies the start value read again.
        {0x00, 3000, 0x50, {{0, 4}, {3400, 8}}, 3800, 0xF1},
    };
    for (const auto &c : cases) {
        tq7codec_fake_reset();
        tq7codec_fake_cam_set(30, 6, 0xF0);
        VirtualBoard b;
        b.input(DN_REG_IN_START, c.ulStart);
        // The polled inputs match the start value finally applied, so no debounced change adds a
        // pulse.
        b.input(DN_REG_IN, c.llClearAt < 0 ? c.ulStart : c.ulStartAfterClear);
        if (c.llClearAt >= 0) {
            const uint32_t ulAfter = c.ulStartAfterClear;
            b.at(c.llClearAt, [ulAfter](VirtualBoard &vb) {
                tq7codec_fake_cam_set(30, 6, 0xF2);
                vb.input(DN_REG_IN_START, ulAfter);
            });
        }
        b.llEndMs = 60000;
        run_loop(b);
        EXPECT_EQ(pulses(b), c.vPulses);
        ASSERT_FALSE(b.vInputReads.empty());
        EXPECT_EQ(b.vInputReads.front(), c.llFirstPoll);
        EXPECT_EQ(mode_byte() & 0x3, c.ucByte & 0x3);
        const auto vMode = b.writes_to(DN_REG_MODE_OUT);
        EXPECT_EQ(vMode.back().ulValue, c.vPulses.back().second == 8 ? 0u : 0x20u);
    }
}

TEST_F(DnTest, DebounceTimelines)
{
    // Start at 0 with the settle over at 20.4 s; idle polls at 20.4 + k s.
    const struct {
        const char *pcName;
        uint32_t ulStart;
        std::vector<std::pair<int64_t, uint32_t>> vInputs;   // (ms, polled value)
        std::map<uint32_t, unsigned> mFailsAt32s;             // read failures armed at 32 s
        std::vector<Pulse> vPulses;
    } cases[] = {
        {"11 held", 0, {{30000, 0x50}}, {}, {{0, 4}, {40400, 8}}},
        {"9 s pulse", 0, {{30000, 0x50}, {39000, 0}}, {}, {{0, 4}}},
        {"one bit", 0, {{30000, 0x10}}, {}, {{0, 4}}},
        {"one bit then both", 0, {{30000, 0x10}, {50000, 0x50}}, {}, {{0, 4}, {60500, 8}}},
        {"00 held 5 s", 0x50, {{30000, 0}}, {}, {{0, 8}, {35400, 4}}},
        {"first poll differs", 0, {{0, 0x50}}, {}, {{0, 4}, {20400, 8}}},
        {"high pulse of 4 s", 0x50, {{30000, 0}, {34000, 0x50}}, {}, {{0, 8}}},
        // Failed polls keep the last reading: they neither cancel nor confirm a change.
        {"failed polls in a change", 0, {{30000, 0x50}}, {{DN_REG_IN, 30}}, {{0, 4}, {40400, 8}}},
        {"failing input", 0, {}, {{DN_REG_IN, 1000}}, {{0, 4}}},
    };
    for (const auto &c : cases) {
        tq7codec_fake_reset();
        tq7codec_fake_cam_set(30, 6, 0xF0);
        VirtualBoard b;
        b.input(DN_REG_IN_START, c.ulStart);
        b.input(DN_REG_IN, c.ulStart);
        for (const auto &[llAt, ulValue] : c.vInputs) {
            // A plain copy, because C++17 does not let a lambda capture a structured binding.
            const uint32_t v = ulValue;
            b.at(llAt, [v](VirtualBoard &vb) { vb.input(DN_REG_IN, v); });
        }
        const auto mFails = c.mFailsAt32s;
        // Armed in every row; an empty map changes nothing. The 30 failures cover about 3 s of 0.1
        // s polls while the count runs on, and 1000 outlast the run.
        b.at(32000, [mFails](VirtualBoard &vb) {
            for (const auto &[a, n] : mFails) {
                vb.mReadFails[a] = n;
            }
        });
        b.llEndMs = 120000;
        run_loop(b);
        EXPECT_EQ(pulses(b), c.vPulses) << c.pcName;
    }
}

TEST_F(DnTest, FailedStartReadsAndSetUpReads)
{
    VirtualBoard b;
    b.mRegs = {{DN_REG_GPIO_EN, 0xFF}, {DN_REG_PULL, 0xFF}};
    // Start reads fail at 0, 1 and 2 s and succeed at 3 s. The failed DN_REG_GPIO_EN read skips
    // that one update, and the set-up goes on with the next register.
    b.mReadFails = {{DN_REG_IN_START, 3}, {DN_REG_GPIO_EN, 1}};
    b.input(DN_REG_IN, 0);
    // Ends the run inside the settle phase, before the inputs are polled.
    b.llEndMs = 10000;
    run_loop(b);
    // The start value is read again each second until it comes.
    EXPECT_EQ(pulses(b), (std::vector<Pulse> {{3000, 4}}));
    EXPECT_TRUE(b.writes_to(DN_REG_GPIO_EN).empty());
    EXPECT_EQ(b.writes_to(DN_REG_PULL).size(), 1u);
}

TEST_F(DnTest, StartUpFailures)
{
    // uExits is 0 only where the library's start itself failed. In the last row the failing exit
    // call is printed but does not change the status, as cam_clean returns nothing.
    const struct {
        const char *pcFail;
        bool bOpenFails;
        const char *pcOut;
        const char *pcErr;
        int iStatus;
        unsigned uExits;
    } cases[] = {
        {"tq7_cl_library_init", false, ": [ERROR] failed to open camsys! (tq7_cl_library_init) iRet=[-1]\n", "Open cam failed!\n", 255, 0},
        {"tq7_cl_sys_open_device", false, ": [ERROR] failed to open camsys! (tq7_cl_sys_open_device) iRet=[-1]\n", "Open cam failed!\n", 255, 1},
        {"tq7_cl_cam_ctrl", false, ": [ERROR] send\n", "Init cam failed!\n", 255, 1},
        {nullptr, true, "", "Open device failed!\n", 255, 1},
        {"tq7_cl_library_exit", false, "8 = 1 port\n: [ERROR] failed to close camsys! (tq7_cl_library_exit)\n", "", 0, 1},
    };
    for (const auto &c : cases) {
        tq7codec_fake_reset();
        if (c.pcFail) {
            tq7codec_fake_fail(c.pcFail, 1, EIO);
        }
        VirtualBoard b;
        b.bOpenFails = c.bOpenFails;
        b.llEndMs = 1;
        const dn_io io = b.io();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(dn_run(&io, VirtualBoard::open, VirtualBoard::close), c.iStatus);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.pcErr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.pcOut);
        // The library is ended again whenever it was started.
        EXPECT_EQ(tq7codec_fake_calls("tq7_cl_library_exit"), c.uExits) << (c.pcFail ? c.pcFail : "open");
        // pfClose belongs to a successful pfOpen: the failure paths return before it, even when
        // the open itself was what failed.
        EXPECT_EQ(b.bClosed, c.iStatus == 0);
    }
}

}  // namespace
