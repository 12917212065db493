// Test media for the decoder tests: streams made by ffmpeg at test time in a private temporary
// folder, ffmpeg's own decodes of them as references, and stream cutting helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace dectest {

using Bytes = std::vector<uint8_t>;

// A temporary folder removed with everything in it when the object goes.
class TempDir {
public:
    TempDir()
    {
        char acTemplate[] = "/tmp/zudec.XXXXXX";
        if (mkdtemp(acTemplate) != nullptr) {
            m_strPath = acTemplate;
        }
    }
    ~TempDir()
    {
        if (!m_strPath.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_strPath, ec);
        }
    }
    std::string file(const std::string &strName) const { return m_strPath + "/" + strName; }

private:
    std::string m_strPath;
};

inline Bytes read_file(const std::string &strPath)
{
    std::ifstream f(strPath, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &strPath, const Bytes &v)
{
    std::ofstream f(strPath, std::ios::binary);
    f.write(reinterpret_cast<const char *>(v.data()), static_cast<std::streamsize>(v.size()));
}

// Runs "ffmpeg -nostdin -v error -y <args>"; true on exit status 0.
inline bool ffmpeg(const std::string &strArgs)
{
    const std::string strCmd = "ffmpeg -nostdin -hide_banner -v error -y " + strArgs;
    const int iStatus = std::system(strCmd.c_str());
    if (iStatus != 0) {
        ADD_FAILURE() << "failed: " << strCmd;
    }
    return iStatus == 0;
}

// Offsets of the Annex B access units of an H.264 stream made by libx264 (each begins with an
// access unit delimiter, as "-x264-params aud=1" writes).
inline std::vector<size_t> aud_offsets(const Bytes &v)
{
    std::vector<size_t> vecOff;
    for (size_t i = 0; i + 4 < v.size(); ++i) {
        if (v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 0 && v[i + 3] == 1 && (v[i + 4] & 0x1F) == 9) {
            vecOff.push_back(i);
        }
    }
    return vecOff;
}

// Access units of an ADTS stream (ISO/IEC 14496-3 1.A.2) without their headers, and the
// AudioSpecificConfig of the first header.
inline std::vector<Bytes> adts_units(const Bytes &v, uint8_t aucConfig[2])
{
    std::vector<Bytes> vecUnits;
    size_t i = 0;
    while (i + 7 <= v.size() && v[i] == 0xFF && (v[i + 1] & 0xF0) == 0xF0) {
        const size_t ulHeader = (v[i + 1] & 1) ? 7 : 9;
        const size_t ulLen = (static_cast<size_t>(v[i + 3] & 3) << 11) | (static_cast<size_t>(v[i + 4]) << 3) |
                             (v[i + 5] >> 5);
        if (ulLen < ulHeader || i + ulLen > v.size()) {
            break;
        }
        if (vecUnits.empty()) {
            const int iType = (v[i + 2] >> 6) + 1;
            const int iFreq = (v[i + 2] >> 2) & 0x0F;
            const int iCh = ((v[i + 2] & 1) << 2) | (v[i + 3] >> 6);
            const unsigned u = static_cast<unsigned>(iType << 11 | iFreq << 7 | iCh << 3);
            aucConfig[0] = static_cast<uint8_t>(u >> 8);
            aucConfig[1] = static_cast<uint8_t>(u);
        }
        vecUnits.emplace_back(v.begin() + static_cast<long>(i + ulHeader), v.begin() + static_cast<long>(i + ulLen));
        i += ulLen;
    }
    return vecUnits;
}

}   // namespace dectest
