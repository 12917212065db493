// Replays the payload fuzzers' seed corpus (fixtures/payload/<target>/) and a bounded number of
// random and mutated inputs through the same entry points, so that the default build checks
// that hostile payload headers and extension bytes never crash, overrun or leak.
#include <dirent.h>
#include <gtest/gtest.h>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include "payload_fuzz.h"

namespace {

std::vector<std::vector<uint8_t>> seeds(const std::string &strTarget)
{
    std::vector<std::vector<uint8_t>> vec;
    std::string strDir = std::string(QC_SOURCE_DIR) + "/RTP_Library/tests/fixtures/payload/" + strTarget;
    if (DIR *d = opendir(strDir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(strDir + "/" + e->d_name, std::ios::binary);
            vec.emplace_back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        }
        closedir(d);
    }
    return vec;
}

struct target {
    const char *pcName;
    void (*pfRun)(const uint8_t *, size_t);
};

TEST(PayloadReplay, SeedsAndBoundedRandomInputs)
{
    const target aTargets[] = {{"h264_header", payfuzz::h264_header},
                               {"amr_header", payfuzz::amr_header},
                               {"jpeg_header", payfuzz::jpeg_header},
                               {"jpeg_rebuild", payfuzz::jpeg_rebuild}};
    std::mt19937 rng(20261214);
    for (const target &t : aTargets) {
        SCOPED_TRACE(t.pcName);
        auto vecSeeds = seeds(t.pcName);
        ASSERT_FALSE(vecSeeds.empty());
        for (const auto &v : vecSeeds) t.pfRun(v.data(), v.size());
        // Mutations of the seeds (byte changes, cuts, inserted 0xFF pairs) and plain random bytes,
        // bounded in count and in time.
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (int i = 0; i < 250000 && std::chrono::steady_clock::now() < tEnd; ++i) {
            std::vector<uint8_t> v;
            if (i % 4 == 3) {
                v.resize(rng() % 600);
                for (auto &b : v) b = (uint8_t)rng();
            } else {
                v = vecSeeds[rng() % vecSeeds.size()];
                int iEdits = 1 + (int)(rng() % 8);
                for (int k = 0; k < iEdits && !v.empty(); ++k) {
                    size_t ulAt = rng() % v.size();
                    switch (rng() % 4) {
                    case 0: v[ulAt] = (uint8_t)rng(); break;
                    case 1: v.resize(ulAt); break;
                    case 2: v.insert(v.begin() + (long)ulAt, {0xFF, (uint8_t)(0xC0 + rng() % 0x3F)}); break;
                    default: v[ulAt] ^= (uint8_t)(1u << (rng() % 8)); break;
                    }
                }
            }
            t.pfRun(v.data(), v.size());
        }
    }
}

}  // namespace
