// The audio server's Windows seams and the control's side of it: Winsock and the timer period,
// the message-box debug sink, the stop pipe "\\.\pipe\AudioServer" with a latched stop event,
// the DirectSound capture device, and PluginServer, which holds the machine-wide mutex
// "PlugInServer" for one control and starts and stops the process's one server.
//
// Threads: PluginServer runs on the control's window thread; the stop channel's Wait runs on
// the server thread and its Send on any thread; a capture device lives on its send loop's
// thread (it initialises COM there).
#pragma once

#include "audio_server.h"
#include "control_param.h"

#define AUDIO_SERVER_MUTEX_NAME "PlugInServer"
#define AUDIO_SERVER_PIPE_NAME "\\\\.\\pipe\\AudioServer"
#define AUDIO_SERVER_PIPE_READ_MAX 64
#define AUDIO_SERVER_PIPE_WRITE_MS 2000   // longest wait for the server to read a "stop"

// WSAStartup 2.2 with the minimum timer period for the server's life; Debug shows a message box
// with no owner, a fixed title and an OK button.
// A sink given to SetSink takes the texts in place of the message box (the test hosts print them).
class AudioServerPlatformWin final : public AudioServerPlatform {
public:
    void SetSink(ControlDebugSink pfSink, void *pvSink) { m_pfSink = pfSink; m_pvSink = pvSink; }
    int NetStart() override;
    void NetStop() override;
    void Debug(const char *pcText) override;
private:
    unsigned m_uPeriod = 0;   // the raised timer period, 0 when none
    bool m_bWsa = false;
    ControlDebugSink m_pfSink = nullptr;
    void *m_pvSink = nullptr;
};

// The stop pipe plus a latched manual-reset event. Open makes the pipe (first instance only,
// local clients only); Wait ends on a client's byte, its open and close, or the event; Send sets
// the event and writes "stop" into the pipe, so a stop sent before the pipe exists still ends the
// wait. Send's result is the pipe write's (0, or -1 when no pipe is there).
class AudioStopPipeWin final : public AudioStopChannel {
public:
    AudioStopPipeWin();
    ~AudioStopPipeWin() override;
    int Open() override;
    void Wait() override;
    int Send() override;
    void Close() override;
private:
    void *m_hStop;     // HANDLE: the latched event
    void *m_hPipe;     // HANDLE: the pipe, or INVALID_HANDLE_VALUE
    void *m_hIo;       // HANDLE: the overlapped I/O's event
    void *m_pvOverlapped;                      // OVERLAPPED of the pipe's I/O
    char m_acRead[AUDIO_SERVER_PIPE_READ_MAX];  // what a client writes
};

// Writes the 4 bytes "stop" into the pipe (existing pipe only), waiting at most
// AUDIO_SERVER_PIPE_WRITE_MS for the server to read them. 0; -1 when there is no pipe or the
// write fails or is not read. Any process.
int iWriteStopPipe(void);

// A DirectSound capture 8 device on the default capture device, waking at every block end
// through IDirectSoundNotify. Made by the factory below for the send loops.
AudioCapture *pstAudioCaptureDSoundCreate(void *pvUser);

// The control's audio server. Messages go through the control's debug sink at its level.
class PluginServer {
public:
    // The control's sink also takes the server's own texts (null: message boxes).
    PluginServer(const ControlParams *pstCtl, ControlDebugSink pfSink, void *pvSink)
        : m_pstCtl(pstCtl), m_pfSink(pfSink), m_pvSink(pvSink)
    {
        m_stPlatform.SetSink(pfSink, pvSink);
    }
    ~PluginServer() { Destroy(); }
    // iCreatePluginServer: takes the mutex and starts the server with the control's
    // ServerParam. 0, or E_FAIL (another server on this machine, or the start failed).
    long Create();
    // vDestroyPluginServer: when this control holds the mutex, stops the server (the latched
    // event and the pipe) and closes the mutex. Safe to repeat.
    void Destroy();
    bool Holds() const { return m_hMutex != nullptr; }
private:
    void debug(int iKind, const char *pcFormat, ...) __attribute__((format(printf, 3, 4)));

    const ControlParams *m_pstCtl;
    ControlDebugSink m_pfSink;
    void *m_pvSink;
    void *m_hMutex = nullptr;   // HANDLE
    AudioStopPipeWin *m_pstStop = nullptr;
    AudioServerPlatformWin m_stPlatform;
};
