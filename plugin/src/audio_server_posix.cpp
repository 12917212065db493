// The audio server's Linux seams (see audio_server_posix.h).
#include "audio_server_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

AudioStopPipe::AudioStopPipe()
{
    if (pipe2(m_aiFd, O_CLOEXEC) != 0) {
        m_aiFd[0] = m_aiFd[1] = -1;
        return;
    }
    // A full pipe already holds a stop: the send must not block a signal handler.
    fcntl(m_aiFd[1], F_SETFL, O_NONBLOCK);
}

AudioStopPipe::~AudioStopPipe()
{
    for (int iFd : m_aiFd) {
        if (iFd >= 0) {
            close(iFd);
        }
    }
}

int AudioStopPipe::Open()
{
    return m_aiFd[0] >= 0 ? 0 : -1;
}

void AudioStopPipe::Wait()
{
    if (m_aiFd[0] < 0) {
        return;
    }
    pollfd stPoll{m_aiFd[0], POLLIN, 0};
    while (poll(&stPoll, 1, -1) < 0 && errno == EINTR) {
    }
}

int AudioStopPipe::Send()
{
    if (m_aiFd[1] < 0) {
        return -1;
    }
    const ssize_t n = write(m_aiFd[1], "stop", 4);
    return n == 4 || (n < 0 && errno == EAGAIN) ? 0 : -1;
}

void AudioServerPlatformPosix::Debug(const char *pcText)
{
    FILE *pst = m_pstOut != nullptr ? m_pstOut : stderr;
    fprintf(pst, "[micserver] %s\n", pcText);
    fflush(pst);
}
