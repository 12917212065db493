// Seams of the audio server's send loops: the clock they time blocks and timestamps on, and the
// capture device they read PCM from. The Windows shell gives a DirectSound capture device; the
// Linux host and the tests give AudioCapturePaced, a device that paces a tone or a WAV file's
// PCM on a clock.
//
// A device belongs to one send loop thread; a clock may be shared by every loop.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

class AudioClock {
public:
    virtual ~AudioClock() = default;
    // Monotonic time in microseconds.
    virtual int64_t NowUs() = 0;
    // Returns once NowUs() has reached llUs (at once when it has).
    virtual void SleepUntilUs(int64_t llUs) = 0;
};

// The steady clock of the C++ library (CLOCK_MONOTONIC on Linux, QueryPerformanceCounter on
// Windows). One process-wide instance.
AudioClock *pstAudioClockSteady(void);

// A capture device over a looping buffer of 16-bit PCM, like a DirectSound capture buffer.
class AudioCapture {
public:
    virtual ~AudioCapture() = default;
    // Opens the format (iRate Hz, iChannels, 16 bits) with a looping buffer of iBlocks blocks of
    // iBlockBytes. 0, or -1 when the device refuses.
    virtual int Open(int iRate, int iChannels, int iBlockBytes, int iBlocks) = 0;
    // Starts capturing into the buffer from offset 0. 0, -1.
    virtual int Start() = 0;
    // The buffer offset up to which captured data may be read. 0, -1.
    virtual int GetReadPosition(int *piPos) = 0;
    // Blocks until the next block is complete or until llDeadlineUs on the loop's clock,
    // whichever comes first.
    virtual void WaitBlock(int64_t llDeadlineUs) = 0;
    // Locks iLen bytes at iOffset (a block-aligned range that does not wrap): the data, or
    // null. Unlock before the next Lock.
    virtual const void *Lock(int iOffset, int iLen) = 0;
    virtual void Unlock() = 0;
    // Stops capturing. Safe to repeat.
    virtual void Stop() = 0;
    // For the capture-to-send trace (audio_send_trace.h): the instant, on the steady clock in
    // us, at which the newest data of the block at iOffset became whole (its last sample
    // captured); -1 when the device keeps no such record. From the loop's thread, after Lock.
    virtual int64_t CapturedUs(int iOffset)
    {
        (void)iOffset;
        return -1;
    }
};

// A device that "captures" a tone (1 kHz unless set) (amplitude 10000, every channel alike), or the looped
// PCM of a WAV file, paced on pstClock from Start. SetStalled(true) freezes the capture position
// (as a device that delivers nothing); on release the position jumps to what the clock says.
// Every call from the loop's thread.
class AudioCapturePaced : public AudioCapture {
public:
    explicit AudioCapturePaced(AudioClock *pstClock);
    ~AudioCapturePaced() override;
    int Open(int iRate, int iChannels, int iBlockBytes, int iBlocks) override;
    int Start() override;
    int GetReadPosition(int *piPos) override;
    void WaitBlock(int64_t llDeadlineUs) override;
    const void *Lock(int iOffset, int iLen) override;
    void Unlock() override {}
    void Stop() override { m_bRunning = false; }
    // When the clock reached the end of the newest block at iOffset (the tone has no device
    // delay: that is the capture instant).
    int64_t CapturedUs(int iOffset) override;
    void SetStalled(bool bStalled);
    // The tone's frequency (1 Hz up to half the rate at Open; 1000 by default). Before Open.
    void SetToneHz(int iHz) { m_iToneHz = iHz; }
    // Takes its PCM from a RIFF WAVE file (16-bit PCM) in place of the tone; Open then accepts
    // only the file's rate and channels. 0; -1 for an unreadable file, another format, or
    // chunk lengths beyond the file's bytes (nothing is kept then).
    int LoadWav(const char *pcPath);

private:
    int64_t captured_bytes();   // bytes captured since Start

    AudioClock *m_pstClock;
    int m_iRate = 0, m_iChannels = 0, m_iBlockBytes = 0, m_iBufferBytes = 0;
    bool m_bRunning = false;
    int64_t m_llStartUs = 0;
    std::atomic<int64_t> m_llFrozen{-1};   // captured bytes while stalled, -1 when running freely (any thread)
    int16_t *m_psScratch = nullptr;
    int16_t m_asPeriod[96] = {};  // one period of the tone
    int m_iPeriod = 0;
    int m_iToneHz = 1000;
    std::vector<int16_t> m_vWav;  // interleaved frames of the WAV file, or empty
    int m_iWavRate = 0, m_iWavChannels = 0;
};
