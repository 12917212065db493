// Helper program of the peer tests: sends a PCMU or AAC (ADTS) file through an RTP session, or
// receives one and writes what it took out (raw PCMU, or raw AUs with a size list).
//   send <pcmu|aac> <local> <dest> <port> <file> <ttl> <aus-per-packet> <pace-ms>
//   recv <pcmu|aac> <local> <port> <out> <seconds> [<multicast group to join>]
// recv prints "ready" once the session is open and, at the end, "frames N mapped M ok|bad".
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#include "rtp.h"
#include "rtp_codec_aac.h"
#include "rtp_rbuf.h"

namespace {

// Plays one end of an RTP exchange, with main choosing the sender or the receiver from the first
// argument. The sender loads the whole file, cuts it into 160-byte blocks or AAC access units, and
// sends them on a timed schedule. The receiver polls the sources of its session, writes each
// complete frame to the output file and checks that play times advance with the timestamps. Both
// report through the exit status: 0 for success, 1 for a failed open or a failed check, 2 for bad
// arguments.
std::vector<uint8_t> read_file(const char *pc)
{
    std::ifstream f(pc, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// ADTS frames -> raw AUs.
std::vector<std::vector<uint8_t>> adts_split(const std::vector<uint8_t> &v)
{
    std::vector<std::vector<uint8_t>> vec;
    size_t o = 0;
    // Needs a full 7-byte header and the 12-bit sync word; the walk ends at the first position
    // without them.
    while (o + 7 <= v.size() && v[o] == 0xFF && (v[o + 1] & 0xF0) == 0xF0) {
        // The 13-bit length counts the header too. Bytes 3 to 5 of 0x80, 0x2E, 0xE0 give 0 + 368 +
        // 7 = 375, so a 7-byte header leaves an AU of 368 bytes.
        size_t ulLen = ((v[o + 3] & 3u) << 11) | (v[o + 4] << 3) | (v[o + 5] >> 5);
        // A set low bit means no CRC follows; otherwise two CRC bytes extend the header to 9.
        size_t ulHdr = (v[o + 1] & 1) ? 7 : 9;
        // A length below the header size would make the AU range run backwards, and one past the
        // end means a cut-off frame. Either stops the walk, keeping the AUs found so far.
        if (ulLen < ulHdr || o + ulLen > v.size()) break;
        vec.emplace_back(v.begin() + (long)(o + ulHdr), v.begin() + (long)(o + ulLen));
        o += ulLen;
    }
    return vec;
}

int do_send(int argc, char **argv)
{
    if (argc < 10) return 2;
    bool bAac = strcmp(argv[2], "aac") == 0;
    int iGroup = atoi(argv[8]);
    int iPaceMs = atoi(argv[9]);
    rtp_session *s = rtp_session_open(argv[3], 0, argv[4], (uint16_t)atoi(argv[5]), atoi(argv[7]), 64000, 0, nullptr,
                                      bAac ? &aac_codec_tbl : &ulaw_codec_tbl);
    if (s == nullptr) {
        fprintf(stderr, "open failed\n");
        return 1;
    }
    rtp_sdes_set(s, RTP_SDES_CNAME, "peer-tool@127.0.0.1");
    std::vector<uint8_t> v = read_file(argv[6]);
    int iRet = 0;
    // Each deadline is the previous one plus the pace, not the current time plus the pace, so time
    // spent sending does not add up as drift.
    auto tNext = std::chrono::steady_clock::now();
    if (!bAac) {
        // PCMU has one byte per sample, so the byte offset doubles as the timestamp. A tail
        // shorter than 160 bytes is not sent.
        for (size_t o = 0; o + 160 <= v.size(); o += 160) {
            if (rtp_send(s, v.data() + o, 160, o == 0, (uint32_t)o, nullptr) != 160) iRet = 1;
            tNext += std::chrono::milliseconds(iPaceMs);
            std::this_thread::sleep_until(tNext);
        }
    } else {
        auto vecAus = adts_split(v);
        for (size_t i = 0; i < vecAus.size(); i += (size_t)iGroup) {
            rtp_aac_priv *l = rtp_aac_create_priv();
            std::vector<uint8_t> vecData;
            // AU sizes are listed in the same order as their bytes are joined, since the list is
            // what tells the AUs in vecData apart. The last group may hold fewer than iGroup.
            for (size_t k = i; k < vecAus.size() && k < i + (size_t)iGroup; ++k) {
                rtp_aac_au st{(int)vecAus[k].size(), 0};
                rtp_aac_set_priv_detail(s, l, &st);
                vecData.insert(vecData.end(), vecAus[k].begin(), vecAus[k].end());
            }
            // An AU covers 1024 samples, so groups of 3 carry timestamps 0, 3072, 6144. A short
            // send marks the run as failed but the remaining groups still go out.
            if (rtp_send(s, vecData.data(), (int)vecData.size(), 1, (uint32_t)(1024 * i), l) != (int)vecData.size())
                iRet = 1;
            rtp_aac_destroy_priv(s, l);
            tNext += std::chrono::milliseconds(iPaceMs);
            std::this_thread::sleep_until(tNext);
        }
    }
    rtp_session_close(s);
    return iRet;
}

int do_recv(int argc, char **argv)
{
    if (argc < 7) return 2;
    bool bAac = strcmp(argv[2], "aac") == 0;
    int iExpect = 0;
    // Without a group argument the session gets its own local address as the remote one.
    const char *pcGroup = argc > 7 ? argv[7] : argv[3];
    rtp_session *s = rtp_session_open(argv[3], (uint16_t)atoi(argv[4]), pcGroup, 0, 0, 64000, 4 << 20, nullptr,
                                      bAac ? &aac_codec_tbl : &ulaw_codec_tbl);
    if (s == nullptr) {
        fprintf(stderr, "open failed\n");
        return 1;
    }
    printf("ready %u\n", (unsigned)atoi(argv[4]));
    // Stdout is fully buffered when it is a pipe, so without the flush a waiting parent would not
    // see the line until much later.
    fflush(stdout);
    FILE *pf = fopen(argv[5], "wb");
    std::string strSizes = std::string(argv[5]) + ".sizes";
    FILE *pfSizes = bAac ? fopen(strSizes.c_str(), "w") : nullptr;
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(atoi(argv[6]));
    auto tLast = std::chrono::steady_clock::now();
    int iFrames = 0, iMapped = 0, iBadPlay = 0, iNotReady = 0;
    double dPrevPlay = 0;
    uint32_t ulPrevTs = 0;
    bool bHavePrev = false;
    rtp_aac_priv *l = rtp_aac_create_priv();
    std::vector<uint8_t> vecBuf(1 << 20);
    while (std::chrono::steady_clock::now() < tEnd && (iExpect == 0 || iFrames < iExpect)) {
        // Silence ends the run only after a first frame has arrived; until then the receiver waits
        // for the full time given.
        if (iFrames > 0 && std::chrono::steady_clock::now() - tLast > std::chrono::milliseconds(1500)) break;
        uint32_t aulSsrc[4];
        os_timeval stTo{0, 0};
        int n = rtp_get_ssrc(s, aulSsrc, 4, &stTo);
        bool bGot = false;
        for (int k = 0; k < n; ++k) {
            // The lock spans the check, the play time query and the removal, so that all of them
            // concern the same frame.
            rtp_session_lock(s);
            uint32_t ulTs = 0;
            int iCheck = rtp_check_frame(s, aulSsrc[k], &ulTs);
            if (iCheck == 0) {
                double dPlay = 0, dMargin = 0;
                // Asked before rtp_get_frame, which takes the frame out of the buffer.
                int iReady = rtp_ready_frame(s, aulSsrc[k], &dPlay, &dMargin);
                int iMarker = 0;
                int iLen = rtp_get_frame(s, aulSsrc[k], vecBuf.data(), (int)vecBuf.size(), &iMarker, &ulTs, l);
                if (iLen >= 0) {
                    fwrite(vecBuf.data(), 1, (size_t)iLen, pf);
                    for (rtp_aac_au *a = rtp_aac_get_priv_detail(s, l, nullptr); bAac && a;
                         a = rtp_aac_get_priv_detail(s, l, a))
                        fprintf(pfSizes, "%d\n", a->iSize);
                    iFrames++;
                    bGot = true;
                    if (iReady == 0) {
                        // Mapped through a sender report: play times follow the RTP timestamps.
                        double dWant = (double)(int32_t)(ulTs - ulPrevTs) / s->ulClockRate;
                        // The signed 32-bit difference survives timestamp wrap: from 4294967136 to
                        // 0 is 160, or 0.02 s at 8000 Hz. Both previous values change only on
                        // mapped frames, so a frame without a mapping in between does not upset
                        // the comparison.
                        if (bHavePrev && std::fabs((dPlay - dPrevPlay) - dWant) > 1e-6) iBadPlay++;
                        iMapped++;
                        bHavePrev = true;
                        dPrevPlay = dPlay;
                        ulPrevTs = ulTs;
                    } else {
                        iNotReady++;
                    }
                }
            } else if (iCheck != RTPLIB_ENOFRAME) {
                // Incomplete: give a late packet a moment, then move on (counted as a gap).
                rtp_source *pst = rtp_member_find(s, aulSsrc[k]);
                // The incomplete frame is given up only once more than 8 frames are queued. The
                // drop does not count as progress, so the silence timer keeps running.
                if (pst && pst->stFrames.count > 8) {
                    rtp_delete_frame(s, aulSsrc[k]);
                    fprintf(stderr, "dropped incomplete frame (%d)\n", iCheck);
                }
            }
            rtp_session_unlock(s);
        }
        if (bGot) {
            tLast = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    rtp_aac_destroy_priv(s, l);
    fclose(pf);
    if (pfSizes) fclose(pfSizes);
    rtp_session_close(s);
    // Only play time mismatches make the result bad. A run that received nothing also prints ok
    // and returns 0, so the caller has to look at the frame count.
    printf("frames %d mapped %d estimated %d %s\n", iFrames, iMapped, iNotReady, iBadPlay == 0 ? "ok" : "bad");
    return iBadPlay == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    // Comes before either mode because both open a session.
    os_cre_disp();
    if (argc >= 2 && strcmp(argv[1], "send") == 0) return do_send(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "recv") == 0) return do_recv(argc, argv);
    fprintf(stderr, "usage: see the comment at the top of rtp_peer_tool.cpp\n");
    return 2;
}
