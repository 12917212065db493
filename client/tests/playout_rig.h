// In-process playout rig: a real RTP session of the codec (packets filed through
// rtp_data_input, no network), the engine's monotonic clock replaced by a settable one, the
// decoder layer on the codec stand-in's fake back end in a temporary camera tree (the decoder
// files of conf/codec), and the stand-in's decoder log read back per unit.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "client_process.h"
#include "jt_client.h"
#include "jt_common_rtp.h"
#include "jt_enc.h"
#include "rtp_rbuf.h"
#include "tq7_param.h"
#include "tq7codec_fake.h"

namespace client_test {

inline std::atomic<int64_t> g_llFakeUs{1000000000};
inline int64_t fake_clock() { return g_llFakeUs.load(); }

// An RTP packet: version 2, the payload type, sequence, timestamp, SSRC 0x5EED, payload.
inline std::vector<uint8_t> rtp_packet(int iPt, uint16_t usSeq, uint32_t ulTs, const std::vector<uint8_t> &vPayload,
                                       bool bMarker = false)
{
    std::vector<uint8_t> v = {0x80, static_cast<uint8_t>(iPt | (bMarker ? 0x80 : 0)),
                              static_cast<uint8_t>(usSeq >> 8), static_cast<uint8_t>(usSeq),
                              static_cast<uint8_t>(ulTs >> 24), static_cast<uint8_t>(ulTs >> 16),
                              static_cast<uint8_t>(ulTs >> 8), static_cast<uint8_t>(ulTs),
                              0x00, 0x00, 0x5E, 0xED};
    v.insert(v.end(), vPayload.begin(), vPayload.end());
    return v;
}

class PlayoutRig {
public:
    // pcEncoding/iPt as an SDP would give them; pcDecFile in conf/codec.
    PlayoutRig(const char *pcEncoding, int iPt, int iCodec, const char *pcDecFile, bool bTsMode = false)
        : m_tree(), m_iPt(iPt)
    {
        static const bool bDisp = os_cre_disp() == 0;
        (void)bDisp;
        rtp_set_clock(fake_clock);
        m_llT0 = g_llFakeUs.load();
        EXPECT_EQ(getcwd(m_acOldCwd, sizeof(m_acOldCwd)), m_acOldCwd);
        EXPECT_EQ(chdir(m_tree.bin_dir().c_str()), 0);
        jt_para_set_program_dir((m_tree.bin_dir() + "/").c_str());   // the decoder files' folder
        setenv("TQ7_BACKEND", "fake", 1);
        setenv("TQ7_ADEC_LOG", m_tree.adec_log().c_str(), 1);
        std::filesystem::remove(m_tree.adec_log());
        tq7codec_fake_reset();
        EXPECT_EQ(jt_dec_init(), 0);
        uint16_t usPort = 0;
        m_pstSession = jt_pstCommonRtpSessionCreate("127.0.0.1", &usPort, "127.0.0.1", 9, 1, 512000, 1 << 20, vCallBack,
                                                    pcEncoding, iPt, 0);
        EXPECT_NE(m_pstSession, nullptr);
        m_vFrame.assign(JT_CLIENT_FRAME_BUF, 0);
        m_vAmr.assign(JT_CLIENT_FRAME_BUF, 0);
        st.pstSession = m_pstSession;
        st.ulSsrc = 0x5EED;
        st.iCodec = iCodec;
        st.bTsMode = bTsMode;
        st.dDelay = 0.05;
        st.dThreshold = jt_dClientThreshold(iCodec, 3, m_pstSession ? static_cast<int>(m_pstSession->ulClockRate) : 0);
        st.pucFrame = m_vFrame.data();
        st.pucAmr = m_vAmr.data();
        st.iSid = jt_iClientDecoderOpen(iCodec, pcDecFile, m_pstSession ? static_cast<int>(m_pstSession->ulClockRate) : 0, 1);
        EXPECT_GE(st.iSid, 0);
    }
    ~PlayoutRig()
    {
        jt_vClientDecoderClose(st.iCodec, st.iSid);
        jt_vCommonRtpSessionDestroy(m_pstSession);
        jt_dec_exit();
        unsetenv("TQ7_ADEC_LOG");
        EXPECT_EQ(chdir(m_acOldCwd), 0);
        jt_para_set_program_dir("");
        rtp_set_clock(nullptr);
    }
    PlayoutRig(const PlayoutRig &) = delete;
    PlayoutRig &operator=(const PlayoutRig &) = delete;

    // Files one packet as arrived now.
    void feed(uint16_t usSeq, uint32_t ulTs, const std::vector<uint8_t> &vPayload, bool bMarker = true)
    {
        std::vector<uint8_t> v = rtp_packet(m_iPt, usSeq, ulTs, vPayload, bMarker);
        ASSERT_EQ(rtp_data_input(m_pstSession, v.data(), static_cast<int>(v.size())), 0);
    }
    // Files one packet arriving at its timestamp's time (8 kHz, timestamp 8000 at the start).
    void feed_at(uint16_t usSeq, uint32_t ulTs, const std::vector<uint8_t> &vPayload)
    {
        g_llFakeUs = m_llT0 + static_cast<int64_t>(ulTs - 8000) * 125;
        feed(usSeq, ulTs, vPayload);
    }
    // Moves the clock by the seconds and runs iSteps iterations (no sleeping).
    void run(double dSec, int iSteps = 4)
    {
        g_llFakeUs += static_cast<int64_t>(dSec * 1e6);
        for (int i = 0; i < iSteps; ++i) {
            int64_t llWait = 0;
            EXPECT_EQ(jt_iClientPlayStep(&st, &llWait), 0);
        }
    }
    std::vector<AdecLine> log() const { return read_adec_log(m_tree.adec_log()); }

    jt_client_play st{};

private:
    ClientTree m_tree;
    int m_iPt;
    int64_t m_llT0 = 0;
    char m_acOldCwd[4096] = "";
    rtp_session *m_pstSession = nullptr;
    std::vector<uint8_t> m_vFrame, m_vAmr;
};

}  // namespace client_test
