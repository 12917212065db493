// The steady clock and the tone capture device (see audio_capture.h).
#include "audio_capture.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

namespace {

// Simulates a looping capture buffer without storing captured audio: the position is computed from
// the clock time since Start, and the samples are generated on demand. Open fixes the format and
// allocates one scratch block, Start records the time origin, and captured_bytes() turns elapsed
// time into a byte count on which the position, waiting, locking and timestamp calls all rest.
// LoadWav, called before Open, swaps the tone for a file's PCM. The steady clock here is the
// process-wide time source that can pace such a device.
class AudioClockSteady final : public AudioClock {
public:
    int64_t NowUs() override
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void SleepUntilUs(int64_t llUs) override
    {
        // Rebuilds a time point on the same clock and epoch as NowUs, so values from the two can
        // be mixed freely.
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::microseconds(llUs)));
    }
};

}  // namespace

AudioClock *pstAudioClockSteady(void)
{
    static AudioClockSteady stClock;
    return &stClock;
}

AudioCapturePaced::AudioCapturePaced(AudioClock *pstClock) : m_pstClock(pstClock) {}

AudioCapturePaced::~AudioCapturePaced()
{
    delete[] m_psScratch;
}

// Succeeds once per object: a non-null m_psScratch marks the device as open. Every check comes
// before the allocation, so a refused call can be retried with another format.
int AudioCapturePaced::Open(int iRate, int iChannels, int iBlockBytes, int iBlocks)
{
    // A whole number of tone periods per second keeps the table exact: 8, 16 or 48 samples.
    if (m_psScratch != nullptr || iRate <= 0 || iChannels < 1 || iChannels > 2 || iBlockBytes <= 0 ||
        iBlockBytes % (2 * iChannels) != 0 || iBlocks <= 0) {
        return -1;
    }
    // The 1000 Hz tone is read from m_asPeriod, which has 96 entries, so the rate must be a
    // multiple of 1000 up to 96000; 44100 is refused there but accepted for a 440 Hz tone, which
    // Lock computes per sample.
    if (m_vWav.empty() ? (m_iToneHz == 1000 ? (iRate % 1000 != 0 || iRate / 1000 > 96) : (m_iToneHz < 1 || 2 * m_iToneHz > iRate))
                       : (iRate != m_iWavRate || iChannels != m_iWavChannels)) {
        return -1;
    }
    // Room for exactly one block of 16-bit samples, which is why Lock refuses an iLen above
    // m_iBlockBytes.
    m_psScratch = new (std::nothrow) int16_t[static_cast<size_t>(iBlockBytes / 2)];
    if (m_psScratch == nullptr) {
        return -1;
    }
    m_iRate = iRate;
    m_iChannels = iChannels;
    m_iBlockBytes = iBlockBytes;
    m_iBufferBytes = iBlockBytes * iBlocks;
    m_iPeriod = iRate / 1000;
    for (int i = 0; m_iToneHz == 1000 && i < m_iPeriod; ++i) {
        m_asPeriod[i] = static_cast<int16_t>(std::lround(10000.0 * std::sin(2 * std::numbers::pi * i / m_iPeriod)));
    }
    return 0;
}

int AudioCapturePaced::Start()
{
    if (m_psScratch == nullptr) {
        return -1;
    }
    // A Start after Stop takes a new origin, so the position counts from 0 again.
    m_llStartUs = m_pstClock->NowUs();
    m_bRunning = true;
    return 0;
}

int64_t AudioCapturePaced::captured_bytes()
{
    const int64_t llFrozen = m_llFrozen.load();
    if (llFrozen >= 0) {
        return llFrozen;
    }
    const int64_t llUs = m_pstClock->NowUs() - m_llStartUs;
    // Rounds down to whole frames, so the position never splits a frame: 10000 us at 48000 Hz is
    // 480 frames, or 1920 bytes in stereo.
    const int64_t llFrames = llUs > 0 ? llUs * m_iRate / 1000000 : 0;
    return llFrames * m_iChannels * 2;
}

void AudioCapturePaced::SetStalled(bool bStalled)
{
    // Stalling twice keeps the first position, because captured_bytes() then returns the frozen
    // value. The origin is untouched, hence the jump on release.
    m_llFrozen.store(bStalled ? (m_bRunning ? captured_bytes() : 0) : -1);
}

int AudioCapturePaced::GetReadPosition(int *piPos)
{
    if (!m_bRunning || piPos == nullptr) {
        return -1;
    }
    *piPos = static_cast<int>(captured_bytes() % m_iBufferBytes);
    return 0;
}

void AudioCapturePaced::WaitBlock(int64_t llDeadlineUs)
{
    // While stalled no block will complete, so the wait runs to the full deadline.
    int64_t llUntil = llDeadlineUs;
    if (m_llFrozen.load() < 0) {
        // The clock time at which the block after the current position completes.
        const int64_t llNextBlock = (captured_bytes() / m_iBlockBytes + 1) * m_iBlockBytes;
        const int64_t llFrames = llNextBlock / (2 * m_iChannels);
        // Rounded up because captured_bytes() rounds down. Frame 1024 at 48000 Hz falls at 21333.3
        // us: waking at 21333 would still count 1023 frames, 21334 gives 1024.
        const int64_t llDue = m_llStartUs + (llFrames * 1000000 + m_iRate - 1) / m_iRate;
        llUntil = llDue < llDeadlineUs ? llDue : llDeadlineUs;
    }
    m_pstClock->SleepUntilUs(llUntil);
}

// The result points into m_psScratch, so the next Lock overwrites it.
const void *AudioCapturePaced::Lock(int iOffset, int iLen)
{
    if (!m_bRunning || iOffset < 0 || iLen <= 0 || iLen > m_iBlockBytes || iOffset + iLen > m_iBufferBytes) {
        return nullptr;
    }
    // The newest data at that offset: the latest whole range that ends at or before the
    // capture position, as a looping buffer would hold it.
    const int64_t llCaptured = captured_bytes();
    int64_t llStart = llCaptured - iLen;
    // Steps back to the nearest start that matches iOffset modulo the buffer. With a 7680-byte
    // buffer, 9600 bytes captured and iLen 1920, offset 3840 moves the start from 7680 to 3840.
    // The second modulo is needed because % keeps a negative sign: with only 1920 captured, the
    // same offset gives -3840, a range before Start.
    llStart -= ((llStart - iOffset) % m_iBufferBytes + m_iBufferBytes) % m_iBufferBytes;
    const int64_t llFirstFrame = llStart / (2 * m_iChannels);
    const int iFrames = iLen / (2 * m_iChannels);
    if (!m_vWav.empty()) {
        const int64_t llWavFrames = static_cast<int64_t>(m_vWav.size()) / m_iChannels;
        for (int i = 0; i < iFrames; ++i) {
            // Frames before Start repeat the file's first frame; later ones wrap at its end.
            const int64_t llFrame = llFirstFrame + i < 0 ? 0 : (llFirstFrame + i) % llWavFrames;
            for (int c = 0; c < m_iChannels; ++c) {
                m_psScratch[i * m_iChannels + c] = m_vWav[static_cast<size_t>(llFrame * m_iChannels + c)];
            }
        }
        return m_psScratch;
    }
    for (int i = 0; i < iFrames; ++i) {
        const int64_t llFrame = llFirstFrame + i;
        // Frames before Start stay silent.
        int16_t s = 0;
        if (llFrame >= 0 && m_iToneHz == 1000) {
            s = m_asPeriod[llFrame % m_iPeriod];
        } else if (llFrame >= 0) {
            // Phase from the frame number modulo the rate, so it stays exact over long runs.
            const double dPhase = static_cast<double>((llFrame * m_iToneHz) % m_iRate) / m_iRate;
            s = static_cast<int16_t>(std::lround(10000.0 * std::sin(2 * std::numbers::pi * dPhase)));
        }
        for (int c = 0; c < m_iChannels; ++c) {
            m_psScratch[i * m_iChannels + c] = s;
        }
    }
    return m_psScratch;
}

int64_t AudioCapturePaced::CapturedUs(int iOffset)
{
    if (!m_bRunning || iOffset < 0 || iOffset + m_iBlockBytes > m_iBufferBytes) {
        return -1;
    }
    // The newest block at that offset, as Lock finds it.
    int64_t llStart = captured_bytes() - m_iBlockBytes;
    // Must match the search in Lock with iLen equal to a block, or the time would describe other
    // data than Lock returned.
    llStart -= ((llStart - iOffset) % m_iBufferBytes + m_iBufferBytes) % m_iBufferBytes;
    if (llStart < 0) {
        return -1;   // nothing captured there yet
    }
    const int64_t llEndFrames = (llStart + m_iBlockBytes) / (2 * m_iChannels);
    // Same rounding up as in WaitBlock, so a block's timestamp equals the time that wait aimed
    // for.
    return m_llStartUs + (llEndFrames * 1000000 + m_iRate - 1) / m_iRate;
}

namespace {

uint32_t le32(const uint8_t *p)
{
    // The top byte is widened to unsigned before the shift, as a value of 0x80 or more would
    // otherwise reach the sign bit of an int.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

// Reads the whole file into memory, then walks its chunks up to the first "data" chunk, which must
// follow a "fmt " chunk. Members are written only once that chunk has passed its checks, so a
// failed call leaves the earlier source in place.
int AudioCapturePaced::LoadWav(const char *pcPath)
{
    constexpr long kMaxBytes = 64L << 20;   // a test or host sample, not a recording
    FILE *pf = pcPath != nullptr ? fopen(pcPath, "rb") : nullptr;
    if (pf == nullptr) {
        return -1;
    }
    std::vector<uint8_t> v;
    uint8_t aucBuf[65536];
    size_t n = 0;
    // Stops soon after the cap is passed; the size check below then rejects the file.
    while ((n = fread(aucBuf, 1, sizeof aucBuf, pf)) > 0 && static_cast<long>(v.size()) <= kMaxBytes) {
        v.insert(v.end(), aucBuf, aucBuf + n);
    }
    fclose(pf);
    if (v.size() < 12 || static_cast<long>(v.size()) > kMaxBytes || memcmp(v.data(), "RIFF", 4) != 0 ||
        memcmp(v.data() + 8, "WAVE", 4) != 0) {
        return -1;
    }
    int iRate = 0, iChannels = 0;
    bool bFormat = false;
    // Chunks: 4-byte id, 32-bit little-endian length, the body padded to an even length.
    for (size_t ulPos = 12; ulPos + 8 <= v.size();) {
        const uint8_t *pucId = v.data() + ulPos;
        const uint32_t ulLen = le32(pucId + 4);
        const size_t ulBody = ulPos + 8;
        // Compares with the bytes left instead of adding ulLen to a position, so a huge length
        // cannot wrap around. The loop condition keeps ulBody within the file.
        if (ulLen > v.size() - ulBody) {
            return -1;
        }
        if (memcmp(pucId, "fmt ", 4) == 0) {
            if (ulLen < 16 || le16(v.data() + ulBody) != 1 || le16(v.data() + ulBody + 14) != 16) {
                return -1;   // 16-bit PCM only
            }
            iChannels = le16(v.data() + ulBody + 2);
            iRate = static_cast<int>(le32(v.data() + ulBody + 4));
            bFormat = true;
        } else if (memcmp(pucId, "data", 4) == 0) {
            // Requiring at least one whole frame keeps m_vWav non-empty, and with it the modulo by
            // the frame count in Lock valid.
            if (!bFormat || iChannels < 1 || iChannels > 2 || iRate <= 0 || ulLen < static_cast<uint32_t>(2 * iChannels)) {
                return -1;
            }
            // Drops a trailing partial frame: 10 bytes of stereo give 2 frames, so 4 samples.
            const size_t ulFrames = ulLen / (2u * static_cast<size_t>(iChannels));
            m_vWav.resize(ulFrames * static_cast<size_t>(iChannels));
            for (size_t i = 0; i < m_vWav.size(); ++i) {
                m_vWav[i] = static_cast<int16_t>(le16(v.data() + ulBody + 2 * i));
            }
            m_iWavRate = iRate;
            m_iWavChannels = iChannels;
            return 0;
        }
        // Skips the pad byte after an odd length: a 5-byte body advances by 6.
        ulPos = ulBody + ulLen + (ulLen & 1);
    }
    return -1;
}
