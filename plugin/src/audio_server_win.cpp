// The audio server's Windows seams and the control's mutex (see audio_server_win.h).
#include "audio_server_win.h"

#include <winsock2.h>
#include <windows.h>
#include <mmsystem.h>

#include <cstdarg>
#include <cstdio>

#define DEBUG_TITLE "Debug"

int AudioServerPlatformWin::NetStart()
{
    WSADATA stWsa;
    if (WSAStartup(MAKEWORD(2, 2), &stWsa) != 0) {
        return -1;
    }
    if (LOBYTE(stWsa.wVersion) != 2 || HIBYTE(stWsa.wVersion) != 2) {
        WSACleanup();
        return -1;
    }
    m_bWsa = true;
    // The send loops time 20 ms blocks and the engine its keep-alives: the default 15.6 ms
    // tick would make every sleep late by up to a tick.
    TIMECAPS stCaps;
    if (timeGetDevCaps(&stCaps, sizeof(stCaps)) == MMSYSERR_NOERROR && timeBeginPeriod(stCaps.wPeriodMin) == TIMERR_NOERROR) {
        m_uPeriod = stCaps.wPeriodMin;
    }
    return 0;
}

void AudioServerPlatformWin::NetStop()
{
    if (m_uPeriod != 0) {
        timeEndPeriod(m_uPeriod);
        m_uPeriod = 0;
    }
    if (m_bWsa) {
        WSACleanup();
        m_bWsa = false;
    }
}

void AudioServerPlatformWin::Debug(const char *pcText)
{
    if (m_pfSink != nullptr) {
        m_pfSink(pcText, m_pvSink);
        return;
    }
    MessageBoxA(nullptr, pcText, DEBUG_TITLE, MB_OK);
}

// ---- stop pipe ------------------------------------------------------------------------------

AudioStopPipeWin::AudioStopPipeWin()
    : m_hStop(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_hPipe(INVALID_HANDLE_VALUE),
      m_hIo(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_pvOverlapped(new OVERLAPPED{})
{
}

AudioStopPipeWin::~AudioStopPipeWin()
{
    Close();
    if (m_hStop != nullptr) {
        CloseHandle(m_hStop);
    }
    if (m_hIo != nullptr) {
        CloseHandle(m_hIo);
    }
    delete static_cast<OVERLAPPED *>(m_pvOverlapped);
}

int AudioStopPipeWin::Open()
{
    if (m_hStop == nullptr || m_hIo == nullptr) {
        return -1;
    }
    // First instance only: a pipe of that name made by another process first must not catch
    // our stop (the control would wait for ever). Remote machines may not stop the server.
    m_hPipe = CreateNamedPipeA(AUDIO_SERVER_PIPE_NAME, PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 3, 0, 0, 500,
                               nullptr);
    return m_hPipe != INVALID_HANDLE_VALUE ? 0 : -1;
}

namespace {

// Waits for an overlapped operation or the stop event. true when the operation completed. On a
// stop the operation stays pending until Close closes the pipe (cancelling it here can hang
// under wine while the stopping thread connects to write its "stop"); its OVERLAPPED and
// buffer belong to the channel, which outlives the pipe.
bool bIoOrStop(HANDLE hPipe, OVERLAPPED *pstOv, HANDLE hStop)
{
    HANDLE ah[2] = {pstOv->hEvent, hStop};
    const DWORD ulRet = WaitForMultipleObjects(2, ah, FALSE, INFINITE);
    if (ulRet == WAIT_OBJECT_0) {
        DWORD ulBytes = 0;
        GetOverlappedResult(hPipe, pstOv, &ulBytes, FALSE);
        return true;
    }
    return false;
}

}  // namespace

void AudioStopPipeWin::Wait()
{
    if (m_hStop == nullptr) {
        return;
    }
    if (m_hPipe == INVALID_HANDLE_VALUE || m_hIo == nullptr) {
        WaitForSingleObject(m_hStop, INFINITE);
        return;
    }
    auto *pstOv = static_cast<OVERLAPPED *>(m_pvOverlapped);
    *pstOv = OVERLAPPED{};
    pstOv->hEvent = m_hIo;
    ResetEvent(m_hIo);
    bool bConnected = ConnectNamedPipe(m_hPipe, pstOv) != FALSE;
    if (!bConnected) {
        const DWORD ulErr = GetLastError();
        if (ulErr == ERROR_PIPE_CONNECTED || ulErr == ERROR_NO_DATA) {
            // A client is there already, or came and went before we looked: both stop.
            bConnected = true;
        } else if (ulErr == ERROR_IO_PENDING) {
            bConnected = bIoOrStop(m_hPipe, pstOv, m_hStop);
        } else {
            WaitForSingleObject(m_hStop, INFINITE);
            return;
        }
    }
    if (!bConnected) {
        return;
    }
    // Any byte, or the client's going away, ends the wait.
    *pstOv = OVERLAPPED{};
    pstOv->hEvent = m_hIo;
    ResetEvent(m_hIo);
    DWORD ulRead = 0;
    if (!ReadFile(m_hPipe, m_acRead, sizeof(m_acRead), &ulRead, pstOv) && GetLastError() == ERROR_IO_PENDING &&
        !bIoOrStop(m_hPipe, pstOv, m_hStop)) {
        return;
    }
    DisconnectNamedPipe(m_hPipe);
}

int iWriteStopPipe(void)
{
    HANDLE h = CreateFileA(AUDIO_SERVER_PIPE_NAME, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return -1;
    }
    // The pipe has no buffer: the write completes when the server reads. A server that left its
    // wait another way (its stop event) never reads: the write is given up after a while.
    OVERLAPPED stOv{};
    stOv.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD ulWritten = 0;
    BOOL bOk = stOv.hEvent != nullptr && WriteFile(h, "stop", 4, &ulWritten, &stOv);
    if (!bOk && stOv.hEvent != nullptr && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(stOv.hEvent, AUDIO_SERVER_PIPE_WRITE_MS) != WAIT_OBJECT_0) {
            CancelIo(h);
        }
        bOk = GetOverlappedResult(h, &stOv, &ulWritten, TRUE);
    }
    CloseHandle(h);
    if (stOv.hEvent != nullptr) {
        CloseHandle(stOv.hEvent);
    }
    return bOk && ulWritten == 4 ? 0 : -1;
}

int AudioStopPipeWin::Send()
{
    if (m_hStop != nullptr) {
        SetEvent(m_hStop);
    }
    return iWriteStopPipe();
}

void AudioStopPipeWin::Close()
{
    if (m_hPipe != INVALID_HANDLE_VALUE) {
        // An I/O left pending by a stop ends here, before its OVERLAPPED may be reused; a pipe
        // instance with I/O still pending could outlive its handle and take a later writer's
        // "stop" into nowhere.
        CancelIo(m_hPipe);
        DWORD ulBytes = 0;
        if (HasOverlappedIoCompleted(static_cast<OVERLAPPED *>(m_pvOverlapped)) == FALSE) {
            WaitForSingleObject(m_hIo, AUDIO_SERVER_PIPE_WRITE_MS);
        }
        GetOverlappedResult(m_hPipe, static_cast<OVERLAPPED *>(m_pvOverlapped), &ulBytes, FALSE);
        DisconnectNamedPipe(m_hPipe);
        CloseHandle(m_hPipe);
        m_hPipe = INVALID_HANDLE_VALUE;
    }
}

// ---- the control's server -------------------------------------------------------------------

void PluginServer::debug(int iKind, const char *pcFormat, ...)
{
    char acText[256];
    va_list ap;
    va_start(ap, pcFormat);
    vsnprintf(acText, sizeof(acText), pcFormat, ap);
    va_end(ap);
    vControlDebug(m_pstCtl, iKind, acText, m_pfSink, m_pvSink);
}

long PluginServer::Create()
{
    const int iPid = static_cast<int>(GetCurrentProcessId());
    if (m_hMutex != nullptr) {
        debug(CONTROL_DEBUG_ERROR, "the mutex in this instance is already created(PID=%d)", iPid);
        return E_FAIL;
    }
    // Default security and a handle no child inherits: with a NULL DACL any process could
    // change the mutex's rights, and an inherited handle would outlive the page in a child of
    // the browser, so that no later server could start.
    HANDLE hMutex = CreateMutexA(nullptr, FALSE, AUDIO_SERVER_MUTEX_NAME);
    const DWORD ulErr = GetLastError();
    // A mutex made by another user's server cannot be opened: that is another server too.
    if ((hMutex == nullptr && ulErr == ERROR_ACCESS_DENIED) || (hMutex != nullptr && ulErr == ERROR_ALREADY_EXISTS)) {
        debug(CONTROL_DEBUG_ERROR, "CreateMutex() = ERROR_ALREADY_EXISTS(PID=%d)", iPid);
        if (hMutex != nullptr) {
            CloseHandle(hMutex);
        }
        return E_FAIL;
    }
    if (hMutex == nullptr) {
        debug(CONTROL_DEBUG_ERROR, "CreateMutex() = NG(PID=%d)", iPid);
        return E_FAIL;
    }
    debug(CONTROL_DEBUG_TRACE, "CreateMutex() = OK(PID=%d)", iPid);
    m_pstStop = new AudioStopPipeWin();
    const AudioServerHost stHost{&m_stPlatform, m_pstStop, pstAudioCaptureDSoundCreate, nullptr, nullptr};
    if (iStartServer(&m_pstCtl->stServer, &stHost) < 0) {
        debug(CONTROL_DEBUG_ERROR, "iStartServer() = NG(PID=%d)", iPid);
        delete m_pstStop;
        m_pstStop = nullptr;
        CloseHandle(hMutex);
        return E_FAIL;
    }
    m_hMutex = hMutex;
    return 0;
}

void PluginServer::Destroy()
{
    if (m_hMutex == nullptr) {
        return;
    }
    // The latched event ends the thread even when its pipe is not made yet (a control destroyed
    // right after creation).
    iStopServer();
    delete m_pstStop;
    m_pstStop = nullptr;
    CloseHandle(m_hMutex);
    m_hMutex = nullptr;
}
