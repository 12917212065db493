// Encoder access of the server tests: a table of parameter files with the parameters a query
// or open reports, per-call counters, and the encoder ids handed out and closed. Put in place
// with jt_vServerEncoderOpsSet for the life of one FakeEncoders object (one per test).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "jt_server_enc_id.h"

class FakeEncoders {
public:
    FakeEncoders()
    {
        s_pInstance = this;
        jt_vServerEncoderOpsSet(&kOps);
    }
    ~FakeEncoders()
    {
        jt_vServerEncoderOpsSet(nullptr);
        s_pInstance = nullptr;
    }
    FakeEncoders(const FakeEncoders &) = delete;
    FakeEncoders &operator=(const FakeEncoders &) = delete;

    // A parameter file the encoders know, with what a query or open reports for it.
    void add(const std::string &sConfig, const ServerEncoderPara &stPara) { m_files[sConfig] = stPara; }
    // Marks the file's instance as running (queries succeed), as after an earlier open.
    void set_running(const std::string &sConfig) { m_running.insert(sConfig); }

    int m_iQueries = 0;
    int m_iOpens = 0;
    std::vector<int> m_vOpened;                   // ids handed out, in order
    std::vector<std::pair<int, int>> m_vClosed;   // (codec, id) closed, in order
    bool m_bFailOpen = false;

    static ServerEncoderPara h264(uint32_t ulW, uint32_t ulH, const std::vector<uint8_t> &vSps,
                                  const std::vector<uint8_t> &vPps, uint32_t ulTs)
    {
        ServerEncoderPara st{};
        st.ulWidth = ulW;
        st.ulHeight = ulH;
        std::memcpy(st.aucSps, vSps.data(), vSps.size());
        st.ulSpsLen = static_cast<uint32_t>(vSps.size());
        std::memcpy(st.aucPps, vPps.data(), vPps.size());
        st.ulPpsLen = static_cast<uint32_t>(vPps.size());
        st.ulTimestamp = ulTs;
        return st;
    }
    static ServerEncoderPara aac(const std::vector<uint8_t> &vConfig, uint32_t ulTs)
    {
        ServerEncoderPara st{};
        if (!vConfig.empty()) {
            std::memcpy(st.aucConfig, vConfig.data(), vConfig.size());
        }
        st.ulConfigLen = static_cast<uint32_t>(vConfig.size());
        st.ulTimestamp = ulTs;
        return st;
    }
    static ServerEncoderPara size(uint32_t ulW, uint32_t ulH, uint32_t ulTs = 0)
    {
        ServerEncoderPara st{};
        st.ulWidth = ulW;
        st.ulHeight = ulH;
        st.ulTimestamp = ulTs;
        return st;
    }

private:
    static int get_para(int, const char *pcConfig, ServerEncoderPara *pstPara)
    {
        FakeEncoders &self = *s_pInstance;
        self.m_iQueries++;
        auto it = self.m_files.find(pcConfig);
        if (it == self.m_files.end() || self.m_running.count(pcConfig) == 0) {
            return -1;
        }
        *pstPara = it->second;
        return 0;
    }
    static int open(int, const char *pcConfig, ServerEncoderPara *pstPara)
    {
        FakeEncoders &self = *s_pInstance;
        self.m_iOpens++;
        auto it = self.m_files.find(pcConfig);
        if (self.m_bFailOpen || it == self.m_files.end()) {
            return -1;
        }
        *pstPara = it->second;
        self.m_running.insert(pcConfig);
        const int iId = self.m_iNextId++;
        self.m_vOpened.push_back(iId);
        return iId;
    }
    static int close(int iCodec, int iId)
    {
        s_pInstance->m_vClosed.emplace_back(iCodec, iId);
        return 0;
    }
    static constexpr ServerEncoderOps kOps = {.pfGetPara = get_para, .pfOpen = open, .pfClose = close};

    std::map<std::string, ServerEncoderPara> m_files;
    std::set<std::string> m_running;
    int m_iNextId = 0;
    static inline FakeEncoders *s_pInstance = nullptr;
};
