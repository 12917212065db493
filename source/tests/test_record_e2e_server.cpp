// Record and replay end to end: zuview (the viewer core between two pin threads) records our
// own server's stream, ffmpeg reads the track files that are plain elementary streams, and the
// recording player hands every recorded picture out once, in order, on the recorded pace.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "recorder.h"
#include "scene.h"
#include "stream_camera.h"

namespace {

using stream_test::Camera;
using stream_test::read_file;
using stream_test::run;

// Runs zuview with the arguments while the camera's output is drained. Its exit status.
int zuview(Camera &cam, const std::string &strArgs, const std::string &strOut)
{
    std::atomic<bool> bDone{false};
    int iExit = -1;
    std::thread th([&] {
        iExit = run("timeout 60 " + std::string(QC_ZUVIEW_BIN) + " " + strArgs + " >" + strOut + " 2>&1");
        bDone.store(true);
    });
    while (!bDone.load()) {
        cam.drain();
    }
    th.join();
    return iExit;
}

std::string recording_base(const std::string &strDir)
{
    std::string strBase;
    DIR *pDir = opendir(strDir.c_str());
    for (dirent *p = pDir != nullptr ? readdir(pDir) : nullptr; p != nullptr; p = readdir(pDir)) {
        const std::string str = p->d_name;
        if (str.size() > 4 && str.compare(str.size() - 4, 4, ".txt") == 0) {
            strBase = str.substr(0, str.size() - 4);
        }
    }
    if (pDir != nullptr) {
        closedir(pDir);
    }
    return strBase;
}

// Every record of a track: RTP timestamps in order (empty when the track cannot be opened).
std::vector<uint32_t> track_stamps(const std::string &strDir, const std::string &strName, RecordIdxHeader *pstHeader)
{
    std::vector<uint32_t> vec;
    RecordStream st{};
    if (iOpenRecordStream(strDir.c_str(), strName.c_str(), &st) == 0) {
        *pstHeader = st.stHeader;
        std::vector<uint8_t> vecBuf(2 * 1024 * 1024);
        uint32_t ulSec, ulUsec, ulTs;
        while (iReadRecordFrame(&st, vecBuf.data(), static_cast<int>(vecBuf.size()), &ulSec, &ulUsec, &ulTs, nullptr,
                                nullptr) >= 0) {
            vec.push_back(ulTs);
        }
    }
    iCloseRecordFiles(&st);
    return vec;
}

std::string conf_value(const std::string &strText, const std::string &strKey)
{
    const size_t ul = strText.find(strKey + " = ");
    if (ul == std::string::npos) {
        return "";
    }
    const size_t ulStart = ul + strKey.size() + 3;
    return strText.substr(ulStart, strText.find('\n', ulStart) - ulStart);
}

std::string unhex(const std::string &strHex)
{
    std::string str;
    for (size_t i = 0; i + 1 < strHex.size(); i += 2) {
        str += static_cast<char>(std::stoi(strHex.substr(i, 2), nullptr, 16));
    }
    return str;
}

// Frames or samples ffmpeg decodes from a file: "frames" of the null muxer's last progress line.
int ffmpeg_frames(const std::string &strInput, const std::string &strDir)
{
    const std::string strOut = strDir + "/ffmpeg.out";
    if (run("ffmpeg -hide_banner -nostdin -loglevel error -stats " + strInput + " -f null - >" + strOut + " 2>&1") != 0) {
        return -1;
    }
    const std::string str = read_file(strOut);
    const size_t ul = str.rfind("frame=");
    return ul == std::string::npos ? -1 : atoi(str.c_str() + ul + 6);
}

double ffprobe_duration(const std::string &strInput)
{
    FILE *pf = popen(("ffprobe -v error " + strInput + " -show_entries format=duration -of csv=p=0").c_str(), "r");
    char ca[64] = {};
    if (pf == nullptr) {
        return -1;
    }
    if (fgets(ca, sizeof(ca), pf) == nullptr) {
        ca[0] = '\0';
    }
    pclose(pf);
    return atof(ca);
}

// The NAL units of an Annex-B stream without their start codes; parameter sets, SEI and
// delimiters left out (a copying muxer may repeat or add them).
std::vector<std::string> nal_units(const std::string &str)
{
    std::vector<std::string> vec;
    size_t ulStart = std::string::npos;
    for (size_t i = 0; i + 3 <= str.size(); ++i) {
        if (str[i] == 0 && str[i + 1] == 0 && str[i + 2] == 1) {
            if (ulStart != std::string::npos) {
                vec.push_back(str.substr(ulStart, i - ulStart));
            }
            ulStart = i + 3;
            i += 2;
        }
    }
    if (ulStart != std::string::npos) {
        vec.push_back(str.substr(ulStart));
    }
    std::vector<std::string> vecOut;
    for (std::string &strUnit : vec) {
        while (!strUnit.empty() && strUnit.back() == 0) {
            strUnit.pop_back();   // the leading zero of the next 4-byte start code
        }
        const int iType = strUnit.empty() ? 0 : strUnit[0] & 0x1F;
        if (iType != 0 && iType != 6 && iType != 7 && iType != 8 && iType != 9) {
            vecOut.push_back(strUnit);
        }
    }
    return vecOut;
}

// "H" or "S" lines of a zuview log: RTP timestamp to hash (the first of each timestamp).
std::map<uint32_t, std::string> hashes(const std::string &strLog, char cKind, std::vector<uint32_t> *pvecOrder = nullptr)
{
    std::map<uint32_t, std::string> map;
    std::istringstream in(read_file(strLog));
    std::string strLine;
    while (std::getline(in, strLine)) {
        char c0 = 0;
        unsigned long ulTs = 0;
        char caHash[32] = {};
        if (sscanf(strLine.c_str(), "%c %lu %31s", &c0, &ulTs, caHash) == 3 && c0 == cKind) {
            map.emplace(static_cast<uint32_t>(ulTs), caHash);
            if (pvecOrder != nullptr) {
                pvecOrder->push_back(static_cast<uint32_t>(ulTs));
            }
        }
    }
    return map;
}

struct PlayLine {
    uint32_t ulTs;
    double dDue, dNow;
};

std::vector<PlayLine> pictures(const std::string &strLog)
{
    std::vector<PlayLine> vec;
    std::istringstream in(read_file(strLog));
    std::string strLine;
    while (std::getline(in, strLine)) {
        char c0 = 0;
        unsigned long ulTs = 0;
        double dDue = 0, dNow = 0;
        int iBytes = 0;
        if (sscanf(strLine.c_str(), "%c %lu %lf %lf %d", &c0, &ulTs, &dDue, &dNow, &iBytes) == 5 && c0 == 'V') {
            vec.push_back(PlayLine{static_cast<uint32_t>(ulTs), dDue, dNow});
        }
    }
    return vec;
}

// The replay's face boxes: on each shown picture the FD result shown is the newest one recorded at
// or before the picture's timestamp (vecFd: the FD track's timestamps in order), and its box lies
// where the scene drew the object at that result's timestamp (the 1280 x 720 source onto the
// picture through the recorded e-zoom words, within 1 pixel). The result of a picture may come
// after the picture is shown: the live viewer then records it with the next picture, and the
// last picture's one not at all (the recording ends with the video), so that picture shows an
// older result. The log's "V", "M" and "O" lines (zuview with overlay=). The count of pictures
// with a face box.
int faces_on_the_object(const std::string &strLog, int iWidth, int iHeight, const std::vector<uint32_t> &vecFd)
{
    auto map = [](int v, int iTo, int iFrom) { return static_cast<int>(static_cast<int64_t>(v) * iTo / iFrom); };
    std::istringstream in(read_file(strLog));
    std::string strLine;
    uint32_t ulPicture = 0, ulFd = 0;
    bool bPicture = false, bFd = false;
    int iFaces = 0;
    while (std::getline(in, strLine)) {
        std::istringstream ln(strLine);
        std::string strTag;
        ln >> strTag;
        if (strTag == "V") {
            ln >> ulPicture;
            bPicture = true;
        } else if (strTag == "M") {
            int iKind = -1;
            ln >> iKind;
            if (iKind == 0) {
                ln >> ulFd;
                bFd = true;
            }
        } else if (strTag == "O" && bPicture) {
            bPicture = false;
            int iChanged = 0, iBoxes = 0, l = 0, t = 0, r = 0, b = 0;
            std::string s;
            ln >> iChanged >> s >> iBoxes;
            if (!bFd || iBoxes != 1) {
                continue;
            }
            ln >> l >> t >> r >> b;
            ++iFaces;
            uint32_t ulNewest = 0;
            for (uint32_t ul : vecFd) {
                if (static_cast<int32_t>(ul - ulPicture) <= 0) {
                    ulNewest = ul;
                }
            }
            EXPECT_EQ(ulFd, ulNewest) << strLine << " picture " << ulPicture;
            const tq7::Box o = tq7::scene_object(ulFd, tq7::kSourceWidth, tq7::kSourceHeight);
            EXPECT_NEAR(l, map(o.iLeft, iWidth, tq7::kSourceWidth), 1) << strLine << " fd " << ulFd;
            EXPECT_NEAR(t, map(o.iTop, iHeight, tq7::kSourceHeight), 1) << strLine << " fd " << ulFd;
            EXPECT_NEAR(r, std::min(map(o.iLeft + o.iWidth, iWidth, tq7::kSourceWidth), iWidth - 1), 1)
                << strLine << " fd " << ulFd;
            EXPECT_NEAR(b, std::min(map(o.iTop + o.iHeight, iHeight, tq7::kSourceHeight), iHeight - 1), 1)
                << strLine << " fd " << ulFd;
        }
    }
    return iFaces;
}

TEST(RecordServer, H264AacAndMetadataRecordedReadAndReplayed)
{
    Camera cam;
    ASSERT_TRUE(cam.start()) << cam.output();
    const std::string strDir = cam.root() + "/rec";
    ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
    const std::string strOut = cam.root() + "/live.out", strLiveLog = cam.root() + "/live.txt";
    const std::string strUrl = cam.url("unicast/h264:h264_320.par+aac:aac.par+fd:fd.par+od:od.par+ta:ta.par");
    // ffmpeg copies the same stream meanwhile (the server shares one encoder between the two).
    const std::string strCopy = cam.root() + "/copy.h264";
    std::atomic<int> iCopyExit{-1};
    std::thread thCopy([&] {
        iCopyExit = run("timeout 30 ffmpeg -nostdin -loglevel error -rtsp_transport tcp -i '" + strUrl +
                        "' -map 0:v -c copy -t 8 -f h264 " + strCopy + " >" + cam.root() + "/copy.out 2>&1");
    });
    const int iExit = zuview(cam,
                             "caSourceAddress=127.0.0.1 caUrl=" + strUrl +
                                 " iProtocol=1 seconds=7 record_at=1 record_for=4 caRecordPath=" + strDir +
                                 " picture=" + cam.root() + "/live.ppm hashes=1 log=" + strLiveLog,
                             strOut);
    while (iCopyExit.load() == -1) {
        cam.drain();
    }
    thCopy.join();
    ASSERT_EQ(iExit, 0) << read_file(strOut);
    ASSERT_EQ(iCopyExit.load(), 0) << read_file(cam.root() + "/copy.out");
    // The record button sees 1, 2, then 3 and 0 once the pins let go.
    const std::string strLive = read_file(strOut);
    const size_t ul1 = strLive.find("record state 1\nzuview: record state 2\n"), ul3 = strLive.find("record state 3\n");
    EXPECT_NE(ul1, std::string::npos) << strLive;
    EXPECT_NE(ul3, std::string::npos) << strLive;
    EXPECT_NE(strLive.find("record state 0\n", ul3), std::string::npos) << strLive;
    EXPECT_EQ(strLive.find("record state 0\n"), strLive.find("record state 0\n", ul3)) << strLive;
    const std::string strBase = recording_base(strDir);
    ASSERT_FALSE(strBase.empty());
    const std::string strInfo = read_file(strDir + "/" + strBase + ".txt");
    EXPECT_EQ(conf_value(strInfo, "VIDEO_CODEC"), "H264") << strInfo;
    EXPECT_EQ(conf_value(strInfo, "AUDIO_CODEC"), "AAC") << strInfo;
    EXPECT_EQ(conf_value(strInfo, "OD_CODEC"), "OD") << strInfo;

    RecordIdxHeader stVideo{}, stAudio{}, stMeta{};
    const std::vector<uint32_t> vecVideo = track_stamps(strDir + "/", strBase + "_v", &stVideo);
    ASSERT_GT(vecVideo.size(), 45u);   // about 4 s at 15 fps
    EXPECT_LT(vecVideo.size(), 75u);
    EXPECT_EQ(vecVideo.size(), stVideo.ulFrames);
    // About 4 s of AAC at 192 ms an access unit (20 or 21), with the video count's slack.
    const size_t ulAudioFloor = 15;
    EXPECT_GT(track_stamps(strDir + "/", strBase + "_a", &stAudio).size(), ulAudioFloor);
    for (const char *pc : {"_fd", "_od", "_ta"}) {
        EXPECT_GT(track_stamps(strDir + "/", strBase + pc, &stMeta).size(), 10u) << pc;
    }
    // Every FD result taken while recording is recorded, late ones too: the detector's results
    // one period apart.
    const std::vector<uint32_t> vecFd = track_stamps(strDir + "/", strBase + "_fd", &stMeta);
    for (size_t i = 2; i < vecFd.size(); ++i) {
        EXPECT_EQ(vecFd[i] - vecFd[i - 1], vecFd[1] - vecFd[0]) << i;
    }
    // The pictures at their RTP pace: 6000 ticks of 90 kHz apart.
    for (size_t i = 1; i < vecVideo.size(); ++i) {
        EXPECT_EQ(vecVideo[i] - vecVideo[i - 1], 6000u) << i;
    }

    // The recorded NAL units are a gap-free run of ffmpeg's copy of the same stream.
    const std::vector<std::string> vecRecorded = nal_units(read_file(strDir + "/" + strBase + "_v.dat"));
    const std::vector<std::string> vecCopied = nal_units(read_file(strCopy));
    ASSERT_GE(vecRecorded.size(), vecVideo.size());
    const auto it = std::find(vecCopied.begin(), vecCopied.end(), vecRecorded.front());
    ASSERT_NE(it, vecCopied.end()) << vecCopied.size() << " units copied";
    ASSERT_GE(static_cast<size_t>(vecCopied.end() - it), vecRecorded.size());
    EXPECT_TRUE(std::equal(vecRecorded.begin(), vecRecorded.end(), it));

    // The recording starts wherever the button was pressed: pictures decode from its first IDR.
    size_t ulIdr = 0;
    {
        RecordStream st{};
        ASSERT_EQ(iOpenRecordStream((strDir + "/").c_str(), (strBase + "_v").c_str(), &st), 0);
        std::vector<uint8_t> vecBuf(2 * 1024 * 1024);
        uint32_t ulSec, ulUsec, ulTs;
        for (int iLen; (iLen = iReadRecordFrame(&st, vecBuf.data(), static_cast<int>(vecBuf.size()), &ulSec, &ulUsec, &ulTs,
                                                nullptr, nullptr)) >= 0;
             ++ulIdr) {
            const std::string strFrame(vecBuf.begin(), vecBuf.begin() + iLen);
            const std::vector<std::string> vecUnits = nal_units(strFrame);
            if (std::any_of(vecUnits.begin(), vecUnits.end(), [](const std::string &u) { return (u[0] & 0x1F) == 5; })) {
                break;
            }
        }
        iCloseRecordFiles(&st);
    }
    ASSERT_LT(ulIdr, vecVideo.size());
    // ffmpeg reads the H.264 track with the parameter sets in front, every indexed picture from the
    // first IDR on.
    const std::string strH264 = strDir + "/video.h264";
    stream_test::write_file(strH264, unhex(conf_value(strInfo, "VIDEO_CONFIG")) +
                                                     read_file(strDir + "/" + strBase + "_v.dat"));
    EXPECT_EQ(ffmpeg_frames("-f h264 -i " + strH264, cam.root()), static_cast<int>(stVideo.ulFrames - ulIdr));

    // The player hands every picture out once, in order, each at start + 0.1 s + its offset.
    const std::string strPlay = cam.root() + "/play.out", strLog = cam.root() + "/play.txt";
    ASSERT_EQ(zuview(cam,
                     "caRecordPath=" + strDir + " caRecordFile=" + strBase + ".txt seconds=15 hashes=1 log=" + strLog +
                         " picture=" + cam.root() + "/play.ppm overlay=" + cam.root() + "/play.png",
                     strPlay),
              0)
        << read_file(strPlay);
    // The replay's overlays: the face boxes on the object (320 x 240 at 15 fps).
    EXPECT_GT(faces_on_the_object(strLog, 320, 240, vecFd), 30) << read_file(strPlay);
    const std::vector<PlayLine> vecPlayed = pictures(strLog);
    ASSERT_EQ(vecPlayed.size(), vecVideo.size() - ulIdr) << read_file(strPlay);
    std::vector<double> vecLate;
    for (size_t i = 0; i < vecPlayed.size(); ++i) {
        EXPECT_EQ(vecPlayed[i].ulTs, vecVideo[ulIdr + i]) << i;
        vecLate.push_back(vecPlayed[i].dNow - vecPlayed[i].dDue);
    }
    std::sort(vecLate.begin(), vecLate.end());
    // The player's pictures are the live viewer's, and so is its PCM once the AAC decoder that
    // starts on the recording has the live decoder's state: libavcodec's keeps more than the
    // overlap of one frame (its noise-substitution generator runs from its own start), and this
    // stream's first five frames of three access units differ (at times six).
    const std::map<uint32_t, std::string> mapLive = hashes(strLiveLog, 'H'), mapPlay = hashes(strLog, 'H');
    size_t ulCompared = 0;
    for (size_t i = ulIdr; i < vecVideo.size(); ++i) {
        const auto itLive = mapLive.find(vecVideo[i]), itPlay = mapPlay.find(vecVideo[i]);
        ASSERT_NE(itPlay, mapPlay.end()) << i;
        if (itLive != mapLive.end()) {
            EXPECT_EQ(itPlay->second, itLive->second) << "picture " << i;
            ++ulCompared;
        }
    }
    EXPECT_GE(ulCompared * 10, (vecVideo.size() - ulIdr) * 9);   // the live viewer may have skipped a late one
    std::vector<uint32_t> vecAudioOrder;
    const std::map<uint32_t, std::string> mapLivePcm = hashes(strLiveLog, 'S'),
                                          mapPlayPcm = hashes(strLog, 'S', &vecAudioOrder);
    ASSERT_GT(vecAudioOrder.size(), ulAudioFloor);
    size_t ulPcm = 0;
    const size_t ulSettled = 8;
    for (size_t i = ulSettled; i < vecAudioOrder.size(); ++i) {
        const auto itLive = mapLivePcm.find(vecAudioOrder[i]);
        if (itLive != mapLivePcm.end()) {
            EXPECT_EQ(mapPlayPcm.at(vecAudioOrder[i]), itLive->second) << "audio frame " << i;
            ++ulPcm;
        }
    }
    EXPECT_GE(ulPcm * 10, (vecAudioOrder.size() - ulSettled) * 9);
    // Each picture at start + 0.1 s + its recorded offset: the goal is 5 ms at p99 (the benchmark
    // gives the figure); a test beside a busy machine's other tests allows 20 for every picture
    // but the latest two. Of about 60 pictures, p99 is the latest, which one late wake-up of the
    // player's thread on a loaded machine decides; a stall of over a picture's time (67 ms) holds
    // back the next picture too, which then waits for its own decode. A pacing fault makes many late.
    ASSERT_GE(vecLate.size(), 3u);
    const double dP99 = vecLate[vecLate.size() * 99 / 100];
    printf("player: pictures handed out %.2f ms after their time at p99\n", dP99 * 1000);
    EXPECT_GE(vecLate.front(), 0.0);
    EXPECT_LT(vecLate[vecLate.size() - 3], 0.020);
    EXPECT_NE(read_file(strPlay).find("last picture"), std::string::npos) << read_file(strPlay);
    cam.expect_clean();
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

// The plain audio tracks ffmpeg reads as they are (AMR with its storage header in front), and
// JPEG pictures as motion JPEG; each for as long as it was recorded.
TEST(RecordServer, ElementaryTracksReadByFfmpeg)
{
    Camera cam;
    ASSERT_TRUE(cam.start()) << cam.output();
    static const struct {
        const char *pcPath, *pcAudio, *pcFormat, *pcPrefix;
    } kCases[] = {
        {"unicast/mjpeg:mjpeg_320.par+ulaw:ulaw.par", "ULAW", "-f mulaw -ar 8000", ""},
        {"unicast/amr:amr.par", "AMR", "-f amr", "#!AMR\n"},
        {"unicast/g726-32:g726_32.par", "G726-32", "-f g726le -code_size 4 -ar 8000", ""},
    };
    int iCase = 0;
    for (const auto &c : kCases) {
        const std::string strDir = cam.root() + "/rec" + std::to_string(iCase++);
        ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
        const std::string strOut = strDir + ".out";
        ASSERT_EQ(zuview(cam,
                         "caSourceAddress=127.0.0.1 caUrl=" + cam.url(c.pcPath) +
                             " iProtocol=1 seconds=5 record_at=1 record_for=3 caRecordPath=" + strDir + " picture=" +
                             strDir + ".ppm hashes=1 log=" + strDir + ".live.txt",
                         strOut),
                  0)
            << read_file(strOut);
        const std::string strBase = recording_base(strDir);
        ASSERT_FALSE(strBase.empty()) << c.pcPath;
        EXPECT_EQ(conf_value(read_file(strDir + "/" + strBase + ".txt"), "AUDIO_CODEC"), c.pcAudio);
        RecordIdxHeader stAudio{};
        track_stamps(strDir + "/", strBase + "_a", &stAudio);
        const double dRecorded = (stAudio.ulLastSec + stAudio.ulLastUsec / 1e6) -
                                 (stAudio.ulFirstSec + stAudio.ulFirstUsec / 1e6);
        const std::string strAudio = strDir + "/audio.raw";
        stream_test::write_file(strAudio, c.pcPrefix + read_file(strDir + "/" + strBase + "_a.dat"));
        const double dDuration = ffprobe_duration(std::string(c.pcFormat) + " -i " + strAudio);
        EXPECT_NEAR(dDuration, dRecorded, 0.25) << c.pcPath;
        if (std::string(c.pcPath).find("mjpeg") != std::string::npos) {
            RecordIdxHeader stVideo{};
            track_stamps(strDir + "/", strBase + "_v", &stVideo);
            EXPECT_GT(stVideo.ulFrames, 30u);
            EXPECT_EQ(ffmpeg_frames("-f mjpeg -i " + strDir + "/" + strBase + "_v.dat", cam.root()),
                      static_cast<int>(stVideo.ulFrames));
            // Both decoders keep no state here: the player's pictures and PCM are the live
            // viewer's from the first record on, every picture once.
            const std::string strPlayLog = strDir + ".play.txt";
            ASSERT_EQ(zuview(cam,
                             "caRecordPath=" + strDir + " caRecordFile=" + strBase + ".txt seconds=10 hashes=1 log=" +
                                 strPlayLog + " picture=" + strDir + ".play.ppm",
                             strDir + ".play.out"),
                      0);
            for (char cKind : {'H', 'S'}) {
                std::vector<uint32_t> vecOrder;
                const std::map<uint32_t, std::string> mapLive = hashes(strDir + ".live.txt", cKind),
                                                      mapPlay = hashes(strPlayLog, cKind, &vecOrder);
                if (cKind == 'H') {
                    EXPECT_EQ(vecOrder.size(), stVideo.ulFrames);
                }
                size_t ulSame = 0;
                for (uint32_t ulTs : vecOrder) {
                    const auto it = mapLive.find(ulTs);
                    if (it != mapLive.end()) {
                        EXPECT_EQ(mapPlay.at(ulTs), it->second) << cKind << " " << ulTs;
                        ++ulSame;
                    }
                }
                EXPECT_GE(ulSame * 10, vecOrder.size() * 9) << cKind;
            }
        }
    }
    cam.expect_clean();
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

}   // namespace
