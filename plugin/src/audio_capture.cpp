// The steady clock and the tone capture device (see audio_capture.h).
#include "audio_capture.h"

#include <chrono>
#include <cmath>
#include <new>
#include <thread>

namespace {

class AudioClockSteady final : public AudioClock {
public:
    int64_t NowUs() override
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void SleepUntilUs(int64_t llUs) override
    {
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::microseconds(llUs)));
    }
};

}  // namespace

AudioClock *pstAudioClockSteady(void)
{
    static AudioClockSteady stClock;
    return &stClock;
}

AudioCaptureTone::AudioCaptureTone(AudioClock *pstClock) : m_pstClock(pstClock) {}

AudioCaptureTone::~AudioCaptureTone()
{
    delete[] m_psScratch;
}

int AudioCaptureTone::Open(int iRate, int iChannels, int iBlockBytes, int iBlocks)
{
    // A whole number of tone periods per second keeps the table exact: 8, 16 or 48 samples.
    if (m_psScratch != nullptr || iRate <= 0 || iRate % 1000 != 0 || iRate / 1000 > 96 || iChannels < 1 ||
        iChannels > 2 || iBlockBytes <= 0 || iBlockBytes % (2 * iChannels) != 0 || iBlocks <= 0) {
        return -1;
    }
    m_psScratch = new (std::nothrow) int16_t[static_cast<size_t>(iBlockBytes / 2)];
    if (m_psScratch == nullptr) {
        return -1;
    }
    m_iRate = iRate;
    m_iChannels = iChannels;
    m_iBlockBytes = iBlockBytes;
    m_iBufferBytes = iBlockBytes * iBlocks;
    m_iPeriod = iRate / 1000;
    for (int i = 0; i < m_iPeriod; ++i) {
        m_asPeriod[i] = static_cast<int16_t>(std::lround(10000.0 * std::sin(2 * M_PI * i / m_iPeriod)));
    }
    return 0;
}

int AudioCaptureTone::Start()
{
    if (m_psScratch == nullptr) {
        return -1;
    }
    m_llStartUs = m_pstClock->NowUs();
    m_bRunning = true;
    return 0;
}

int64_t AudioCaptureTone::captured_bytes()
{
    const int64_t llFrozen = m_llFrozen.load();
    if (llFrozen >= 0) {
        return llFrozen;
    }
    const int64_t llUs = m_pstClock->NowUs() - m_llStartUs;
    const int64_t llFrames = llUs > 0 ? llUs * m_iRate / 1000000 : 0;
    return llFrames * m_iChannels * 2;
}

void AudioCaptureTone::SetStalled(bool bStalled)
{
    m_llFrozen.store(bStalled ? (m_bRunning ? captured_bytes() : 0) : -1);
}

int AudioCaptureTone::GetReadPosition(int *piPos)
{
    if (!m_bRunning || piPos == nullptr) {
        return -1;
    }
    *piPos = static_cast<int>(captured_bytes() % m_iBufferBytes);
    return 0;
}

void AudioCaptureTone::WaitBlock(int64_t llDeadlineUs)
{
    int64_t llUntil = llDeadlineUs;
    if (m_llFrozen.load() < 0) {
        // The clock time at which the block after the current position completes.
        const int64_t llNextBlock = (captured_bytes() / m_iBlockBytes + 1) * m_iBlockBytes;
        const int64_t llFrames = llNextBlock / (2 * m_iChannels);
        const int64_t llDue = m_llStartUs + (llFrames * 1000000 + m_iRate - 1) / m_iRate;
        llUntil = llDue < llDeadlineUs ? llDue : llDeadlineUs;
    }
    m_pstClock->SleepUntilUs(llUntil);
}

const void *AudioCaptureTone::Lock(int iOffset, int iLen)
{
    if (!m_bRunning || iOffset < 0 || iLen <= 0 || iLen > m_iBlockBytes || iOffset + iLen > m_iBufferBytes) {
        return nullptr;
    }
    // The newest data at that offset: the latest whole range that ends at or before the
    // capture position, as a looping buffer would hold it.
    const int64_t llCaptured = captured_bytes();
    int64_t llStart = llCaptured - iLen;
    llStart -= ((llStart - iOffset) % m_iBufferBytes + m_iBufferBytes) % m_iBufferBytes;
    const int64_t llFirstFrame = llStart / (2 * m_iChannels);
    const int iFrames = iLen / (2 * m_iChannels);
    for (int i = 0; i < iFrames; ++i) {
        const int16_t s = llFirstFrame + i < 0 ? 0 : m_asPeriod[(llFirstFrame + i) % m_iPeriod];
        for (int c = 0; c < m_iChannels; ++c) {
            m_psScratch[i * m_iChannels + c] = s;
        }
    }
    return m_psScratch;
}
