// Capture-to-send trace of the audio server's send loops, for the latency benchmark
// (bench/plugin/bench_capture_send.py). The environment variable ZU_AUDIO_TRACE names a file; when
// it is set, every send loop records for each block it sends the instant the block's last sample
// was captured (AudioCapture::CapturedUs) and the instant the packet carrying it left (rtp_send
// returned: the sendto of its one datagram), and appends them to the file when the loop ends,
// one line per block: "<loop id> <capture us> <send us>" on the steady clock. Unset, a loop pays
// one branch per packet.
#pragma once
#include <cstdint>
#include <vector>

// Whether ZU_AUDIO_TRACE is set (capture devices then keep their capture instants).
bool bAudioSendTraceOn(void);

class AudioSendTrace {
public:
    AudioSendTrace();
    ~AudioSendTrace();   // appends the records to the file
    bool on() const { return m_bOn; }
    // A block of the packet being filled, captured at llCaptureUs (negative: unknown, skipped).
    void block(int64_t llCaptureUs);
    // The packet left at llSendUs: its blocks are recorded.
    void sent(int64_t llSendUs);
    // The packet was dropped unsent: its blocks are forgotten.
    void dropped() { m_vPending.clear(); }

private:
    bool m_bOn = false;
    std::vector<int64_t> m_vPending;
    std::vector<int64_t> m_vRecords;   // capture, send pairs
};
