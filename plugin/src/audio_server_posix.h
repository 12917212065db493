// The audio server's seams on Linux: a stop channel over a pipe (a signal handler may send on
// it) and a platform whose socket library needs no start and whose debug sink is a stream.
#pragma once

#include <cstdio>

#include "audio_server.h"

// The pipe exists from construction, so a stop sent before the server thread waits stays in it.
// Send is async-signal-safe. Any thread.
class AudioStopPipe final : public AudioStopChannel {
public:
    AudioStopPipe();
    ~AudioStopPipe() override;
    int Open() override;       // -1 when the pipe could not be made
    void Wait() override;      // until a byte arrives (any byte, like the Windows pipe)
    int Send() override;
    void Close() override {}
private:
    int m_aiFd[2] = {-1, -1};
};

// NetStart and NetStop do nothing; Debug writes one line to the stream (standard error when
// null).
class AudioServerPlatformPosix final : public AudioServerPlatform {
public:
    explicit AudioServerPlatformPosix(FILE *pstOut = nullptr) : m_pstOut(pstOut) {}
    int NetStart() override { return 0; }
    void NetStop() override {}
    void Debug(const char *pcText) override;
private:
    FILE *m_pstOut;
};
