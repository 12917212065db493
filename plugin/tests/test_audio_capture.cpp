// The paced capture device: position and block waits on a set clock, the tone, the looping
// buffer's newest data, and WAV files (accepted and refused).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audio_capture.h"

namespace {

class SetClock : public AudioClock {
public:
    int64_t llNow = 5000000;
    int64_t llSlept = -1;
    int64_t NowUs() override { return llNow; }
    void SleepUntilUs(int64_t llUs) override
    {
        llSlept = llUs;
        if (llNow < llUs) {
            llNow = llUs;
        }
    }
};

std::vector<uint8_t> wav(int iRate, int iChannels, const std::vector<int16_t> &vPcm, int iFormat = 1, int iBits = 16)
{
    auto put32 = [](std::vector<uint8_t> &v, uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    };
    auto put16 = [](std::vector<uint8_t> &v, uint16_t x) {
        v.push_back(static_cast<uint8_t>(x));
        v.push_back(static_cast<uint8_t>(x >> 8));
    };
    std::vector<uint8_t> v = {'R', 'I', 'F', 'F'};
    put32(v, static_cast<uint32_t>(36 + 2 * vPcm.size()));
    v.insert(v.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(v, 16);
    put16(v, static_cast<uint16_t>(iFormat));
    put16(v, static_cast<uint16_t>(iChannels));
    put32(v, static_cast<uint32_t>(iRate));
    put32(v, static_cast<uint32_t>(iRate * iChannels * 2));
    put16(v, static_cast<uint16_t>(iChannels * 2));
    put16(v, static_cast<uint16_t>(iBits));
    v.insert(v.end(), {'d', 'a', 't', 'a'});
    put32(v, static_cast<uint32_t>(2 * vPcm.size()));
    for (int16_t s : vPcm) put16(v, static_cast<uint16_t>(s));
    return v;
}

struct TempFile {
    std::string strPath;
    explicit TempFile(const std::vector<uint8_t> &v)
    {
        char ac[] = "/tmp/qc_wav_XXXXXX";
        const int fd = mkstemp(ac);
        strPath = ac;
        if (fd >= 0) {
            EXPECT_EQ(write(fd, v.data(), v.size()), static_cast<ssize_t>(v.size()));
            close(fd);
        }
    }
    ~TempFile() { unlink(strPath.c_str()); }
};

TEST(AudioCapture, TonePacedOnTheClock)
{
    SetClock clk;
    AudioCapturePaced dev(&clk);
    EXPECT_EQ(dev.Open(44100, 1, 320, 20), -1);   // no whole tone period per second
    ASSERT_EQ(dev.Open(8000, 1, 320, 20), 0);
    int iPos = 0;
    EXPECT_EQ(dev.GetReadPosition(&iPos), -1);    // not started
    ASSERT_EQ(dev.Start(), 0);
    ASSERT_EQ(dev.GetReadPosition(&iPos), 0);
    EXPECT_EQ(iPos, 0);
    // The next block completes 20 ms after start; a nearer deadline wins.
    dev.WaitBlock(clk.llNow + 5000);
    EXPECT_EQ(clk.llSlept, 5000000 + 5000);
    dev.WaitBlock(clk.llNow + 100000);
    EXPECT_EQ(clk.llSlept, 5000000 + 20000);
    ASSERT_EQ(dev.GetReadPosition(&iPos), 0);
    EXPECT_EQ(iPos, 320);
    const auto *ps = static_cast<const int16_t *>(dev.Lock(0, 320));
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps[0], 0);
    EXPECT_EQ(ps[2], 10000);   // a quarter period of 1 kHz at 8 kHz
    dev.Unlock();
    EXPECT_EQ(dev.CapturedUs(0), 5000000 + 20000);   // block 0 became whole when the clock passed it
    EXPECT_EQ(dev.CapturedUs(320), -1);              // not yet captured
    EXPECT_EQ(dev.Lock(6080, 640), nullptr);       // past the end of the buffer
    // 21 blocks later the buffer has wrapped: offset 0 holds the newest data there (block 20).
    clk.llNow += 20 * 20000;
    ASSERT_EQ(dev.GetReadPosition(&iPos), 0);
    EXPECT_EQ(iPos, 320);
    EXPECT_NE(dev.Lock(0, 320), nullptr);
    EXPECT_EQ(dev.CapturedUs(0), 5000000 + 21 * 20000);
    EXPECT_EQ(dev.CapturedUs(320), 5000000 + 2 * 20000);
    dev.Stop();
    EXPECT_EQ(dev.GetReadPosition(&iPos), -1);
}

TEST(AudioCapture, WavFileLoops)
{
    std::vector<int16_t> vPcm;
    for (int i = 0; i < 100; ++i) {
        vPcm.push_back(static_cast<int16_t>(i * 10));
        vPcm.push_back(static_cast<int16_t>(-i * 10));
    }
    TempFile f(wav(16000, 2, vPcm));
    SetClock clk;
    AudioCapturePaced dev(&clk);
    ASSERT_EQ(dev.LoadWav(f.strPath.c_str()), 0);
    EXPECT_EQ(dev.Open(8000, 2, 320, 20), -1);    // the file's format only
    ASSERT_EQ(dev.Open(16000, 2, 320, 20), 0);
    ASSERT_EQ(dev.Start(), 0);
    clk.llNow += 10000 * 3;                        // 480 frames: the file looped 4.8 times
    const auto *ps = static_cast<const int16_t *>(dev.Lock(320, 320));
    ASSERT_NE(ps, nullptr);
    // Bytes 320..639 of the buffer: frames 80..159 of capture, the file's 80..99 then 0..59.
    EXPECT_EQ(ps[0], 800);
    EXPECT_EQ(ps[1], -800);
    EXPECT_EQ(ps[40], 0);
    EXPECT_EQ(ps[42], 10);
}

TEST(AudioCapture, WavFilesRefused)
{
    const std::vector<int16_t> vPcm(80, 7);
    std::vector<uint8_t> vLong = wav(8000, 1, vPcm);
    vLong[40] = 0xFF;   // data length far beyond the file
    std::vector<uint8_t> vNoFmt = wav(8000, 1, vPcm);
    vNoFmt[12] = 'x';   // the format chunk is not recognised: data comes without it
    std::vector<uint8_t> vTrunc = wav(8000, 1, vPcm);
    vTrunc.resize(30);
    const std::vector<std::vector<uint8_t>> vCases = {
        wav(8000, 1, vPcm, 3),       // float
        wav(8000, 1, vPcm, 1, 8),    // 8-bit
        wav(8000, 3, vPcm),          // three channels
        vLong, vNoFmt, vTrunc, {'R', 'I', 'F', 'F'}, {},
    };
    for (size_t i = 0; i < vCases.size(); ++i) {
        TempFile f(vCases[i]);
        SetClock clk;
        AudioCapturePaced dev(&clk);
        EXPECT_EQ(dev.LoadWav(f.strPath.c_str()), -1) << i;
        EXPECT_EQ(dev.Open(8000, 1, 320, 20), 0) << i;   // still the tone
    }
    SetClock clk;
    AudioCapturePaced dev(&clk);
    EXPECT_EQ(dev.LoadWav("/nonexistent/x.wav"), -1);
    EXPECT_EQ(dev.LoadWav(nullptr), -1);
}

}  // namespace
