// Recorder write rate against dd on the same file system, in the same run.
//
// A 1080p 30 fps recording (a 200 KB IDR picture every 30 frames, 30 KB otherwise, each with
// its eight e-zoom words; AAC at 48 kHz, three access units of 300 bytes a record with their
// sizes; an FD, OD and TA record of 200 bytes a picture) is written through iWriteRecordFrame
// flat out and ended by fdatasync of every file; then "dd if=/dev/zero bs=1M count=2048
// conv=fdatasync" writes into the same folder; the pair runs in rounds, in alternating order,
// and the median ratio is reported. Both rates are MB/s (10^6 bytes) of the bytes that reached
// the files. Then the same recording at real-time pace for a few seconds through
// the recorder's pin call (iRecordFrame), timing each picture's write: p50, p99, max.
//   bench_record_write [--dir=FOLDER] [--mb=2048] [--rounds=3] [--paced=10]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "recorder.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Stream {
    int iIndex;
    std::vector<uint8_t> vecData;
};

// The frames of one picture interval (1/30 s): what the pins write in it.
struct Interval {
    int iPicture;
    bool bIdr;
    int iAacRecords;   // 0 or 1 (47 access units a second, three a record)
};

Interval interval(int i)
{
    // 48000 / 1024 = 46.875 access units a second: a record of three every 1/15.625 s.
    const int iAudioBefore = static_cast<int>(i * 15.625 / 30);
    const int iAudioAfter = static_cast<int>((i + 1) * 15.625 / 30);
    return Interval{i, i % 30 == 0, iAudioAfter - iAudioBefore};
}

// The recording flat out through the writer, ended by fdatasync of every file: MB/s.
double flat_out(const std::string &strDir, uint64_t ullTarget, const std::vector<uint8_t> &vecIdr,
                const std::vector<uint8_t> &vecP, const std::vector<uint8_t> &vecAac, const std::vector<uint8_t> &vecMeta,
                int *piFailed)
{
    const uint32_t aulExt[8] = {0, 0, 4096, 0, 0, 0, 1920, 1080};
    const uint32_t aulAac[3] = {300, 300, 300};
    static int iRun = 0;
    const std::string strRun = "flat" + std::to_string(iRun++);
    RecordStream ast[RECORD_STREAMS];
    static const char *const kSuffix[RECORD_STREAMS] = {"_v", "_a", "_fd", "_od", "_ta"};
    for (int k = 0; k < RECORD_STREAMS; ++k) {
        ast[k] = stRecordStreamEmpty();
        snprintf(ast[k].caPathBase, sizeof(ast[k].caPathBase), "%s/%s%s", strDir.c_str(), strRun.c_str(), kSuffix[k]);
    }
    uint64_t ullBytes = 0;
    int iFailed = 0;
    const Clock::time_point tFlat = Clock::now();
    for (int i = 0; ullBytes < ullTarget; ++i) {
        const Interval s = interval(i);
        const double dT = i / 30.0;
        const std::vector<uint8_t> &vecPic = s.bIdr ? vecIdr : vecP;
        iFailed += iWriteRecordFrame(&ast[RECORD_VIDEO], vecPic.data(), static_cast<int>(vecPic.size()), static_cast<uint32_t>(dT),
                                     0, 3000u * i, reinterpret_cast<const uint8_t *>(aulExt), 32) != 0;
        ullBytes += vecPic.size() + 64;
        for (int a = 0; a < s.iAacRecords; ++a) {
            iFailed += iWriteRecordFrame(&ast[RECORD_AUDIO], vecAac.data(), 900, static_cast<uint32_t>(dT), 0, 3072u * i,
                                         reinterpret_cast<const uint8_t *>(aulAac), 12) != 0;
            ullBytes += 900 + 44;
        }
        for (int k = RECORD_FD; k <= RECORD_TA; ++k) {
            iFailed += iWriteRecordFrame(&ast[k], vecMeta.data(), 200, static_cast<uint32_t>(dT), 0, 3000u * i, nullptr, 0) != 0;
            ullBytes += 200 + 32;
        }
    }
    for (RecordStream &st : ast) {
        if (fdatasync(st.iDat) != 0 || fdatasync(st.iIdx) != 0) {
            iFailed++;
        }
    }
    const double dFlat = seconds_since(tFlat);
    for (int k = 0; k < RECORD_STREAMS; ++k) {
        iCloseRecordStream(&ast[k]);
        remove((std::string(ast[k].caPathBase) + ".dat").c_str());
        remove((std::string(ast[k].caPathBase) + ".idx").c_str());
    }
    *piFailed += iFailed;
    return ullBytes / dFlat / 1e6;
}

// dd on the same file system: MB/s.
double dd_rate(const std::string &strDir, int *piFailed)
{
    const std::string strDd = strDir + "/dd.bin";
    const Clock::time_point tDd = Clock::now();
    *piFailed += system(("dd if=/dev/zero of='" + strDd + "' bs=1M count=2048 conv=fdatasync 2>/dev/null").c_str()) != 0;
    const double dDd = seconds_since(tDd);
    remove(strDd.c_str());
    return 2048.0 * 1048576 / dDd / 1e6;
}

}   // namespace

int main(int argc, char **argv)
{
    std::string strDir = ".";
    long lMb = 2048;
    int iPaced = 10;
    int iRounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--dir=", 6) == 0) {
            strDir = argv[i] + 6;
        } else if (strncmp(argv[i], "--mb=", 5) == 0) {
            lMb = atol(argv[i] + 5);
        } else if (strncmp(argv[i], "--rounds=", 9) == 0) {
            iRounds = atoi(argv[i] + 9) > 0 ? atoi(argv[i] + 9) : 1;
        } else if (strncmp(argv[i], "--paced=", 8) == 0) {
            iPaced = atoi(argv[i] + 8);
        } else {
            fprintf(stderr, "usage: bench_record_write [--dir=FOLDER] [--mb=2048] [--rounds=3] [--paced=10]\n");
            return 2;
        }
    }
    strDir += "/bench_record_" + std::to_string(getpid());
    if (mkdir(strDir.c_str(), 0755) != 0) {
        perror(strDir.c_str());
        return 1;
    }
    std::vector<uint8_t> vecIdr(200000), vecP(30000), vecAac(900), vecMeta(200);
    for (size_t i = 0; i < vecIdr.size(); ++i) {
        vecIdr[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    std::copy(vecIdr.begin(), vecIdr.begin() + static_cast<long>(vecP.size()), vecP.begin());
    const uint32_t aulExt[8] = {0, 0, 4096, 0, 0, 0, 1920, 1080};
    const uint32_t aulAac[3] = {300, 300, 300};
    const uint64_t ullTarget = static_cast<uint64_t>(lMb) * 1000000;

    // Rounds of the recorder flat out and dd, in turn (the order alternates), on a machine that
    // may be busy with other work: each round's pair is compared, the median ratio reported.
    std::vector<double> vecRatio;
    int iFailed = 0, iDd = 0;
    for (int iRound = 0; iRound < iRounds; ++iRound) {
        double dFlatRate = 0, dDdRate = 0;
        for (int iStep = 0; iStep < 2; ++iStep) {
            if ((iStep == 0) == (iRound % 2 == 0)) {
                dFlatRate = flat_out(strDir, ullTarget, vecIdr, vecP, vecAac, vecMeta, &iFailed);
            } else {
                dDdRate = dd_rate(strDir, &iDd);
            }
        }
        vecRatio.push_back(dFlatRate / dDdRate);
        printf("round %d: recorder flat out %.1f MB/s%s, dd bs=1M count=2048 conv=fdatasync %.1f MB/s%s: %.1f %%\n",
               iRound + 1, dFlatRate, iFailed != 0 ? " (WRITE FAILURES)" : "", dDdRate, iDd != 0 ? " (dd failed)" : "",
               100.0 * dFlatRate / dDdRate);
        fflush(stdout);
    }
    std::sort(vecRatio.begin(), vecRatio.end());
    printf("recorder / dd, median of %d rounds: %.1f %%\n", iRounds, 100.0 * vecRatio[vecRatio.size() / 2]);

    // Real-time pace through the recorder's pin call.
    Recorder rec;
    rec.vSetVideo(11, 90000, 1920, 1080, vecIdr.data(), 16);
    rec.vSetAudio(10, 0, 48000, 1, vecIdr.data(), 2);
    for (int k = RECORD_FD; k <= RECORD_TA; ++k) {
        rec.vSetMetadata(k, 0, 0, 0, 0, 0, 0);
    }
    std::vector<double> vecWrite;
    if (rec.iStartRecording((strDir + "/").c_str(), 0x1F) == 0) {
        const Clock::time_point tStart = Clock::now();
        for (int i = 0; i < 30 * iPaced; ++i) {
            std::this_thread::sleep_until(tStart + std::chrono::microseconds(static_cast<long>(i * 1e6 / 30)));
            const Interval s = interval(i);
            const std::vector<uint8_t> &vecPic = s.bIdr ? vecIdr : vecP;
            const Clock::time_point t = Clock::now();
            rec.iRecordFrame(RECORD_VIDEO, vecPic.data(), static_cast<int>(vecPic.size()), i / 30.0, 3000u * i,
                             reinterpret_cast<const uint8_t *>(aulExt), 32);
            vecWrite.push_back(seconds_since(t));
            for (int k = RECORD_FD; k <= RECORD_TA; ++k) {
                rec.iRecordFrame(k, vecMeta.data(), 200, i / 30.0, 3000u * i, nullptr, 0);
            }
            for (int a = 0; a < s.iAacRecords; ++a) {
                rec.iRecordFrame(RECORD_AUDIO, vecAac.data(), 900, i / 30.0, 3072u * i,
                                 reinterpret_cast<const uint8_t *>(aulAac), 12);
            }
        }
        rec.iTermRecording();
        rec.vPinRelease(0x1F);
        rec.vPoll();
    }
    system(("rm -rf '" + strDir + "'").c_str());

    if (!vecWrite.empty()) {
        std::sort(vecWrite.begin(), vecWrite.end());
        printf("paced 1080p30 picture write (%zu): p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", vecWrite.size(),
               vecWrite[vecWrite.size() / 2] * 1e3, vecWrite[vecWrite.size() * 99 / 100] * 1e3, vecWrite.back() * 1e3);
    }
    return iFailed != 0 || iDd != 0 ? 1 : 0;
}
