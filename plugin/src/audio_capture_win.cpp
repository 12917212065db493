// The send loops' capture device on Windows: DirectSound capture 8 on the default capture
// device, a looping buffer of the loop's blocks, and a notification event at every block end
// (IDirectSoundNotify) that WaitBlock sleeps on. The device lives on its send loop's thread,
// which it enters into COM's multithreaded apartment for its life.
//
// With the capture-to-send trace on (ZU_AUDIO_TRACE), a second event sits at every block end
// and a watcher thread stamps each block's completion as that notification comes; the loop's own
// waits and reads stay as they are.
#include "audio_server_win.h"

#include <initguid.h>
#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>

#include <atomic>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "audio_send_trace.h"

namespace {

class AudioCaptureDSound final : public AudioCapture {
public:
    AudioCaptureDSound();
    ~AudioCaptureDSound() override;
    int Open(int iRate, int iChannels, int iBlockBytes, int iBlocks) override;
    int Start() override;
    int GetReadPosition(int *piPos) override;
    void WaitBlock(int64_t llDeadlineUs) override;
    const void *Lock(int iOffset, int iLen) override;
    void Unlock() override;
    void Stop() override;
    int64_t CapturedUs(int iOffset) override;

private:
    void trace_watch();
    void trace_update(int64_t llNowUs);   // under m_mtxTrace

    bool m_bCom = false;
    bool m_bRunning = false;
    HANDLE m_hNotify = nullptr;
    IDirectSoundCapture8 *m_pCapture = nullptr;
    IDirectSoundCaptureBuffer8 *m_pBuffer = nullptr;
    void *m_pvLocked = nullptr;
    DWORD m_ulLocked = 0;
    int m_iBlockBytes = 0, m_iBlocks = 0;
    // The trace: its event, watcher, the capture position at the last stamping and per block
    // the instant its newest data became whole (-1 before the first lap).
    HANDLE m_hTrace = nullptr;
    std::thread m_thTrace;
    std::atomic<bool> m_bTraceStop{false};
    std::mutex m_mtxTrace;
    int m_iTracePos = 0;
    std::vector<int64_t> m_vTraceUs;
};

AudioCaptureDSound::AudioCaptureDSound()
{
    m_bCom = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
}

AudioCaptureDSound::~AudioCaptureDSound()
{
    Stop();
    if (m_pBuffer != nullptr) {
        m_pBuffer->Release();
    }
    if (m_pCapture != nullptr) {
        m_pCapture->Release();
    }
    if (m_hNotify != nullptr) {
        CloseHandle(m_hNotify);
    }
    if (m_hTrace != nullptr) {
        CloseHandle(m_hTrace);
    }
    if (m_bCom) {
        CoUninitialize();
    }
}

int AudioCaptureDSound::Open(int iRate, int iChannels, int iBlockBytes, int iBlocks)
{
    if (m_pBuffer != nullptr || iRate <= 0 || iChannels <= 0 || iBlockBytes <= 0 || iBlocks <= 0) {
        return -1;
    }
    m_hNotify = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (bAudioSendTraceOn()) {
        m_hTrace = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (m_hTrace == nullptr) {
            return -1;
        }
    }
    m_iBlockBytes = iBlockBytes;
    m_iBlocks = iBlocks;
    if (m_hNotify == nullptr || FAILED(DirectSoundCaptureCreate8(nullptr, &m_pCapture, nullptr))) {
        return -1;
    }
    WAVEFORMATEX stFormat{};
    stFormat.wFormatTag = WAVE_FORMAT_PCM;
    stFormat.nChannels = static_cast<WORD>(iChannels);
    stFormat.nSamplesPerSec = static_cast<DWORD>(iRate);
    stFormat.wBitsPerSample = 16;
    stFormat.nBlockAlign = static_cast<WORD>(2 * iChannels);
    stFormat.nAvgBytesPerSec = stFormat.nBlockAlign * stFormat.nSamplesPerSec;
    DSCBUFFERDESC stDesc{};
    stDesc.dwSize = sizeof(stDesc);
    stDesc.dwBufferBytes = static_cast<DWORD>(iBlockBytes * iBlocks);
    stDesc.lpwfxFormat = &stFormat;
    IDirectSoundCaptureBuffer *pBuffer = nullptr;
    if (FAILED(m_pCapture->CreateCaptureBuffer(&stDesc, &pBuffer, nullptr))) {
        return -1;
    }
    const HRESULT hr = pBuffer->QueryInterface(IID_IDirectSoundCaptureBuffer8, reinterpret_cast<void **>(&m_pBuffer));
    pBuffer->Release();
    if (FAILED(hr)) {
        m_pBuffer = nullptr;
        return -1;
    }
    // One notification at the last byte of every block: the loop wakes as soon as a block is
    // whole, not on a polling tick.
    IDirectSoundNotify *pNotify = nullptr;
    if (FAILED(m_pBuffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void **>(&pNotify)))) {
        return -1;
    }
    std::vector<DSBPOSITIONNOTIFY> v;
    for (int i = 0; i < iBlocks; ++i) {
        v.push_back({static_cast<DWORD>((i + 1) * iBlockBytes - 1), m_hNotify});
        if (m_hTrace != nullptr) {
            v.push_back({static_cast<DWORD>((i + 1) * iBlockBytes - 1), m_hTrace});
        }
    }
    const HRESULT hrNotify = pNotify->SetNotificationPositions(static_cast<DWORD>(v.size()), v.data());
    pNotify->Release();
    return SUCCEEDED(hrNotify) ? 0 : -1;
}

int AudioCaptureDSound::Start()
{
    if (m_pBuffer == nullptr || FAILED(m_pBuffer->Start(DSCBSTART_LOOPING))) {
        return -1;
    }
    m_bRunning = true;
    if (m_hTrace != nullptr && !m_thTrace.joinable()) {
        m_vTraceUs.assign(static_cast<size_t>(m_iBlocks), -1);
        m_thTrace = std::thread([this] { trace_watch(); });
    }
    return 0;
}

void AudioCaptureDSound::trace_watch()
{
    while (!m_bTraceStop.load()) {
        if (WaitForSingleObject(m_hTrace, 100) == WAIT_OBJECT_0 && !m_bTraceStop.load()) {
            std::lock_guard<std::mutex> l(m_mtxTrace);
            trace_update(pstAudioClockSteady()->NowUs());
        }
    }
}

void AudioCaptureDSound::trace_update(int64_t llNowUs)
{
    DWORD ulRead = 0;
    if (FAILED(m_pBuffer->GetCurrentPosition(nullptr, &ulRead))) {
        return;
    }
    // Every block end passed since the last look became whole now.
    const int iBuffer = m_iBlockBytes * m_iBlocks;
    const int iPos = static_cast<int>(ulRead) % iBuffer;
    const int iMoved = (iPos - m_iTracePos + iBuffer) % iBuffer;
    for (int iEnd = (m_iTracePos / m_iBlockBytes + 1) * m_iBlockBytes; iEnd - m_iTracePos <= iMoved; iEnd += m_iBlockBytes) {
        m_vTraceUs[static_cast<size_t>((iEnd / m_iBlockBytes - 1) % m_iBlocks)] = llNowUs;
    }
    m_iTracePos = iPos;
}

int64_t AudioCaptureDSound::CapturedUs(int iOffset)
{
    if (!m_thTrace.joinable() || iOffset < 0 || iOffset % m_iBlockBytes != 0 || iOffset / m_iBlockBytes >= m_iBlocks) {
        return -1;
    }
    // A block the loop saw before the watcher woke is stamped now (a little late).
    std::lock_guard<std::mutex> l(m_mtxTrace);
    trace_update(pstAudioClockSteady()->NowUs());
    return m_vTraceUs[static_cast<size_t>(iOffset / m_iBlockBytes)];
}

int AudioCaptureDSound::GetReadPosition(int *piPos)
{
    DWORD ulRead = 0;
    if (m_pBuffer == nullptr || FAILED(m_pBuffer->GetCurrentPosition(nullptr, &ulRead))) {
        return -1;
    }
    *piPos = static_cast<int>(ulRead);
    return 0;
}

void AudioCaptureDSound::WaitBlock(int64_t llDeadlineUs)
{
    const int64_t llLeft = llDeadlineUs - pstAudioClockSteady()->NowUs();
    if (llLeft <= 0 || m_hNotify == nullptr) {
        return;
    }
    WaitForSingleObject(m_hNotify, static_cast<DWORD>((llLeft + 999) / 1000));
}

const void *AudioCaptureDSound::Lock(int iOffset, int iLen)
{
    void *pv2 = nullptr;
    DWORD ul2 = 0;
    if (m_pBuffer == nullptr || m_pvLocked != nullptr ||
        FAILED(m_pBuffer->Lock(static_cast<DWORD>(iOffset), static_cast<DWORD>(iLen), &m_pvLocked, &m_ulLocked, &pv2, &ul2, 0))) {
        m_pvLocked = nullptr;
        return nullptr;
    }
    // The loop asks only for whole blocks that do not wrap.
    if (m_ulLocked != static_cast<DWORD>(iLen)) {
        m_pBuffer->Unlock(m_pvLocked, m_ulLocked, pv2, ul2);
        m_pvLocked = nullptr;
        return nullptr;
    }
    return m_pvLocked;
}

void AudioCaptureDSound::Unlock()
{
    if (m_pvLocked != nullptr) {
        m_pBuffer->Unlock(m_pvLocked, m_ulLocked, nullptr, 0);
        m_pvLocked = nullptr;
    }
}

void AudioCaptureDSound::Stop()
{
    if (m_thTrace.joinable()) {
        m_bTraceStop.store(true);
        SetEvent(m_hTrace);
        m_thTrace.join();
    }
    if (m_bRunning && m_pBuffer != nullptr) {
        m_pBuffer->Stop();
    }
    m_bRunning = false;
}

}  // namespace

AudioCapture *pstAudioCaptureDSoundCreate(void *)
{
    return new (std::nothrow) AudioCaptureDSound();
}
