// Capture-to-send trace of the send loops (see audio_send_trace.h).
#include "audio_send_trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// A loop records at most this many blocks (about 20 minutes of 20 ms blocks): the trace of a
// benchmark run, never a growing log.
const size_t kMaxRecords = 2 * 65536;

const char *pcTraceFile()
{
    static const char *const pc = getenv("ZU_AUDIO_TRACE");
    return pc != nullptr && *pc != '\0' ? pc : nullptr;
}

std::mutex g_mtxFile;          // loops end on their own threads
std::atomic<int> g_iLoops{0};  // loop ids in the file

}  // namespace

bool bAudioSendTraceOn(void)
{
    return pcTraceFile() != nullptr;
}

AudioSendTrace::AudioSendTrace() : m_bOn(pcTraceFile() != nullptr)
{
    if (m_bOn) {
        m_vPending.reserve(64);
        m_vRecords.reserve(4096);
    }
}

AudioSendTrace::~AudioSendTrace()
{
    if (!m_bOn || m_vRecords.empty()) {
        return;
    }
    const int iLoop = g_iLoops.fetch_add(1);
    std::lock_guard<std::mutex> l(g_mtxFile);
    FILE *pf = fopen(pcTraceFile(), "a");
    if (pf == nullptr) {
        return;
    }
    for (size_t i = 0; i + 1 < m_vRecords.size(); i += 2) {
        fprintf(pf, "%d %lld %lld\n", iLoop, static_cast<long long>(m_vRecords[i]), static_cast<long long>(m_vRecords[i + 1]));
    }
    fclose(pf);
}

void AudioSendTrace::block(int64_t llCaptureUs)
{
    if (m_bOn && llCaptureUs >= 0 && m_vPending.size() < 256) {
        m_vPending.push_back(llCaptureUs);
    }
}

void AudioSendTrace::sent(int64_t llSendUs)
{
    for (const int64_t llCapture : m_vPending) {
        if (m_vRecords.size() >= kMaxRecords) {
            break;
        }
        m_vRecords.push_back(llCapture);
        m_vRecords.push_back(llSendUs);
    }
    m_vPending.clear();
}
