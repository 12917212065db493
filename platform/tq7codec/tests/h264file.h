// Test helpers for the pre-encoded H.264 source: a scratch folder and a small Annex B stream
// made by ffmpeg/libx264 the way the benchmark makes its reference (no B-frames, one slice, SPS
// and PPS before every IDR picture).
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace h264file {

// A fresh folder under /tmp, removed with everything in it.
struct Scratch {
    std::string sDir;
    Scratch()
    {
        char acTmpl[] = "/tmp/tq7h264file_XXXXXX";
        if (mkdtemp(acTmpl)) {
            sDir = acTmpl;
        }
    }
    ~Scratch()
    {
        std::error_code ec;
        if (!sDir.empty()) {
            std::filesystem::remove_all(sDir, ec);
        }
    }
    std::string path(const std::string& sName) const { return sDir + "/" + sName; }
};

// iFrames pictures of iWidth x iHeight, an IDR picture every iGop; empty path on failure.
inline std::string make_stream(const Scratch& st, const std::string& sName, int iWidth, int iHeight, int iFrames, int iGop)
{
    const std::string sPath = st.path(sName);
    const std::string sCmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(iWidth) + "x" +
                             std::to_string(iHeight) + ":rate=30 -frames:v " + std::to_string(iFrames) +
                             " -c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 0 -g " + std::to_string(iGop) +
                             " -x264-params repeat-headers=1:slices=1:scenecut=0 -f h264 " + sPath;
    return std::system(sCmd.c_str()) == 0 ? sPath : std::string();
}

inline std::vector<uint8_t> read_bytes(const std::string& sPath)
{
    std::ifstream in(sPath, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool write_bytes(const std::string& sPath, const std::vector<uint8_t>& v)
{
    std::ofstream out(sPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
    return static_cast<bool>(out);
}

}  // namespace h264file
