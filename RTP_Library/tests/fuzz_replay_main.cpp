// Replays a seed corpus and then bounded pseudo-random mutations of it through a fuzz target's
// entry point, for builds without libFuzzer. Arguments: corpus folder, seconds.
#include <dirent.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Seeds are read into memory, run once unchanged, then copied at random and edited before each
// further call to the target. The target's return value is ignored, so a failing input shows only
// by ending the process. Exit codes are 2 for bad usage, 1 for no seeds and 0 for a finished run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize);

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s corpus-dir seconds\n", argv[0]);
        return 2;
    }
    std::vector<std::vector<uint8_t>> vecSeeds;
    // A folder that can't be opened leaves the list empty and ends in the "no seeds" exit below.
    if (DIR *d = opendir(argv[1])) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(std::string(argv[1]) + "/" + e->d_name, std::ios::binary);
            vecSeeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        closedir(d);
    }
    if (vecSeeds.empty()) {
        fprintf(stderr, "no seeds in %s\n", argv[1]);
        return 1;
    }
    for (auto &v : vecSeeds) LLVMFuzzerTestOneInput(v.data(), v.size());
    // The fixed seed repeats the same mutations as long as readdir returns the same files in the
    // same order.
    std::mt19937 stRng(12345);
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(atoi(argv[2]));
    long lRuns = 0;
    // Whichever limit comes first ends the loop; with 0 seconds only the unmodified seeds run.
    for (; lRuns < 5000000 && std::chrono::steady_clock::now() < tEnd; ++lRuns) {
        std::vector<uint8_t> v = vecSeeds[stRng() % vecSeeds.size()];
        int iOps = 1 + (int)(stRng() % 8);
        for (int k = 0; k < iOps; ++k) {
            switch (stRng() % 5) {
            case 0:   // flip a bit
                if (!v.empty()) v[stRng() % v.size()] ^= (uint8_t)(1u << (stRng() % 8));
                break;
            case 1:   // random byte
                if (!v.empty()) v[stRng() % v.size()] = (uint8_t)stRng();
                break;
            case 2:   // truncate
                // The new length is below the old one, and the empty case avoids a modulo by zero.
                v.resize(v.empty() ? 0 : stRng() % v.size());
                break;
            case 3:   // append random bytes
                for (int n = (int)(stRng() % 64); n > 0; --n) v.push_back((uint8_t)stRng());
                break;
            default:   // splice another seed
                const auto &o = vecSeeds[stRng() % vecSeeds.size()];
                // v is a copy, so inserting never invalidates o; a 5-byte seed adds its first 2
                // bytes, a 1-byte seed none.
                v.insert(v.end(), o.begin(), o.begin() + (long)(o.size() / 2));
            }
        }
        LLVMFuzzerTestOneInput(v.data(), v.size());
    }
    printf("%ld mutated inputs\n", lRuns);
    return 0;
}
