// The recording player against recordings made here with the recorder's own writers (pictures
// and sound made by ffmpeg): which tracks play, the failures of preparation, damaged tracks
// ending at their first bad record, the recorded pace, and metadata that waits for its picture.
// The player runs on a clock of the test's own that a pin's sleep moves on.
#include <gtest/gtest.h>

#include <atomic>

#include "decoder_fixtures.h"
#include "record_fixtures.h"
#include "viewer_fixtures.h"
#include "viewer_file.h"

namespace {

using rectest::read_file;
using rectest::TempDir;

constexpr int kWidth = 160, kHeight = 120;

// The test's clock: a pin's 1 ms sleep moves it on by 1 ms.
struct Clock {
    double dNow = 1000.0;
    std::vector<std::pair<uint32_t, double>> vecShown;            // picture timestamp, hand-out time
    std::vector<std::pair<uint32_t, uint32_t>> vecMeta;           // metadata timestamp, picture it came with
    uint32_t ulPicture = 0;
    ViewerSeams seams(viewtest::Shown *pShown)
    {
        ViewerSeams st{};
        st.pfNow = [](void *pv) { return static_cast<Clock *>(pv)->dNow; };
        st.pfSleepMs = [](void *pv, int iMs) { static_cast<Clock *>(pv)->dNow += iMs / 1000.0; };
        st.pfLocalSecond = [](void *pv) { return static_cast<int>(static_cast<Clock *>(pv)->dNow); };
        st.pvUser = this;
        st.stSink = pShown->stSink();
        st.stObserver.pfPicture = [](void *pv, uint32_t ulTs, double, double dNow, int) {
            auto *p = static_cast<Clock *>(pv);
            p->vecShown.emplace_back(ulTs, dNow);
            p->ulPicture = ulTs;
        };
        st.stObserver.pvUser = this;
        st.stHooks.pfMetadata = [](void *pv, int, const uint8_t *, int, uint32_t ulTs, int) {
            auto *p = static_cast<Clock *>(pv);
            p->vecMeta.emplace_back(ulTs, p->ulPicture);
        };
        st.stHooks.pvUser = this;
        return st;
    }
};

// Pictures and sound made once for every test.
struct Media {
    std::vector<dectest::Bytes> vecJpeg;
    dectest::Bytes vecUlaw;
    std::vector<dectest::Bytes> vecAac;
    uint8_t aucAacConfig[2] = {};
};

const Media &media()
{
    static Media st;
    static bool bMade = false;
    if (!bMade) {
        bMade = true;
        dectest::TempDir dir;
        if (dectest::ffmpeg("-f lavfi -i testsrc=size=160x120:rate=10 -frames:v 8 -q:v 5 " + dir.file("p%02d.jpg")) &&
            dectest::ffmpeg("-f lavfi -i sine=frequency=1000:sample_rate=8000 -t 1 -f mulaw " + dir.file("a.ulaw")) &&
            dectest::ffmpeg("-f lavfi -i sine=frequency=1000:sample_rate=16000 -t 3 -c:a aac -f adts " + dir.file("a.aac"))) {
            for (int i = 1; i <= 8; ++i) {
                char ca[16];
                snprintf(ca, sizeof(ca), "p%02d.jpg", i);
                st.vecJpeg.push_back(dectest::read_file(dir.file(ca)));
            }
            st.vecUlaw = dectest::read_file(dir.file("a.ulaw"));
            st.vecAac = dectest::adts_units(dectest::read_file(dir.file("a.aac")), st.aucAacConfig);
        }
    }
    return st;
}

// Writes one track of frames: (time offset, RTP timestamp, bytes, extra bytes).
struct Frame {
    double dOffset;
    uint32_t ulTs;
    dectest::Bytes vecData;
    dectest::Bytes vecExtra;
};
void write_track(const std::string &strBase, const std::vector<Frame> &vec)
{
    RecordStream st = stRecordStreamEmpty();
    snprintf(st.caPathBase, sizeof(st.caPathBase), "%s", strBase.c_str());
    for (const Frame &f : vec) {
        const double dT = 500.0 + f.dOffset;
        ASSERT_EQ(iWriteRecordFrame(&st, f.vecData.data(), static_cast<int>(f.vecData.size()), static_cast<uint32_t>(dT),
                                    static_cast<uint32_t>((dT - static_cast<uint32_t>(dT)) * 1e6 + 0.5), f.ulTs,
                                    f.vecExtra.empty() ? nullptr : f.vecExtra.data(), static_cast<int>(f.vecExtra.size())),
                  0);
    }
    ASSERT_EQ(iCloseRecordStream(&st), 0);
}

std::vector<Frame> pictures(int iCount, double dStep = 0.1)
{
    std::vector<Frame> vec;
    for (int i = 0; i < iCount; ++i) {
        vec.push_back(Frame{i * dStep, static_cast<uint32_t>(i * 9000), media().vecJpeg[static_cast<size_t>(i) % 8], {}});
    }
    return vec;
}

std::vector<Frame> ulaw(int iCount)
{
    std::vector<Frame> vec;
    for (int i = 0; i < iCount; ++i) {
        const auto it = media().vecUlaw.begin() + 160 * i;
        vec.push_back(Frame{i * 0.02, static_cast<uint32_t>(160 * i), dectest::Bytes(it, it + 160), {}});
    }
    return vec;
}

// Two AAC access units a record, their sizes as the extra bytes.
std::vector<Frame> aac(int iCount)
{
    std::vector<Frame> vec;
    for (int i = 0; i < iCount; ++i) {
        Frame f{i * 0.128, static_cast<uint32_t>(2048 * i), {}, {}};
        for (int k = 0; k < 2; ++k) {
            const dectest::Bytes &u = media().vecAac[static_cast<size_t>(2 * i + k)];
            f.vecData.insert(f.vecData.end(), u.begin(), u.end());
            for (int b = 0; b < 4; ++b) {
                f.vecExtra.push_back(static_cast<uint8_t>(u.size() >> (8 * b)));
            }
        }
        vec.push_back(f);
    }
    return vec;
}

class Player : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(media().vecJpeg.empty()) << "ffmpeg made no test media";
        ASSERT_GE(media().vecAac.size(), 40u);
        m_stInfo.iVideoKind = RECORD_KIND_JPEG;
        m_stInfo.iVideoHz = 90000;
        m_stInfo.iVideoWidth = kWidth;
        m_stInfo.iVideoHeight = kHeight;
        m_stInfo.iAudioKind = RECORD_KIND_ULAW;
        m_stInfo.iAudioHz = 8000;
        m_stInfo.iAudioCh = 1;
        strcpy(m_stInfo.caFile[RECORD_VIDEO], "r_v");
        strcpy(m_stInfo.caFile[RECORD_AUDIO], "r_a");
    }
    // Writes the description and makes the player on it.
    std::unique_ptr<QuarelFileViewer> player()
    {
        remove((m_dir.dir() + "r.txt").c_str());
        EXPECT_EQ(iWriteRecordInfo(m_dir.dir().c_str(), "r.txt", &m_stInfo), 0);
        ViewerParam p = viewtest::good_param(1);
        VT_TEXT(p, RecordPath, m_dir.path().c_str());
        VT_TEXT(p, RecordFile, "r.txt");
        return std::make_unique<QuarelFileViewer>(nullptr, nullptr, &p, nullptr, m_clock.seams(&m_shown));
    }
    // Pictures handed out until the track ends (the black first picture not counted).
    int play_video(QuarelFileViewer *p)
    {
        std::vector<uint8_t> vec(kWidth * kHeight * 4);
        OverlayInfo st{};
        int iCount = -1;
        for (int i = 0; i < 1000 && p->iGetVideoFrame(vec.data(), static_cast<int>(vec.size()), 0, &st) > 0; ++i) {
            ++iCount;
        }
        return iCount;
    }
    int play_audio(QuarelFileViewer *p, int iSize)
    {
        std::vector<uint8_t> vec(static_cast<size_t>(iSize));
        int iBytes = 0;
        for (int i = 0; i < 10000 && p->iGetAudioFrame(vec.data(), iSize) == iSize; ++i) {
            iBytes += iSize;
        }
        return iBytes;
    }
    TempDir m_dir;
    Clock m_clock;
    viewtest::Shown m_shown;
    RecordInfo m_stInfo{};
};

TEST_F(Player, VideoNoneMeansAudioOnlyAndMetadataIgnored)
{
    m_stInfo.iVideoKind = 0;
    m_stInfo.iFdKind = RECORD_KIND_FD;
    strcpy(m_stInfo.caFile[RECORD_FD], "r_fd");   // no such files: the section is not read
    write_track(m_dir.dir() + "r_a", ulaw(25));
    auto p = player();
    VideoConf v{};
    AudioConf a{};
    ASSERT_EQ(p->iGetMediaConf(&v, &a), 0) << (m_shown.vecTexts.empty() ? "" : m_shown.vecTexts[0]);
    EXPECT_EQ(v.iActive, 0);
    EXPECT_EQ(a.iActive, 1);
    EXPECT_EQ(a.iHz, 8000);
    EXPECT_EQ(a.iCh, 1);
    p->iStartReceive();
    EXPECT_EQ(play_audio(p.get(), 640), 25 * 320 / 640 * 640);   // every sample, whole buffers
}

TEST_F(Player, PreparationFailuresAndTracksWithoutFrames)
{
    // A named track whose files are missing.
    auto p = player();
    VideoConf v{};
    AudioConf a{};
    EXPECT_EQ(p->iGetMediaConf(&v, &a), VIEWER_E_FAIL);
    ASSERT_FALSE(m_shown.vecTexts.empty());
    EXPECT_EQ(m_shown.vecTexts[0], "Video Record file open error.(" + m_dir.dir() + "r_v)");
    p.reset();

    // An index of its header only: the track is not played, its pin not made.
    m_shown.vecTexts.clear();
    ASSERT_TRUE(rectest::write_file(m_dir.dir() + "r_v.idx", std::string(32, '\0')));
    ASSERT_TRUE(rectest::write_file(m_dir.dir() + "r_v.dat", ""));
    write_track(m_dir.dir() + "r_a", ulaw(5));
    p = player();
    ASSERT_EQ(p->iGetMediaConf(&v, &a), 0);
    EXPECT_EQ(v.iActive, 0);
    EXPECT_EQ(a.iActive, 1);
    p.reset();

    // A short index header.
    ASSERT_TRUE(rectest::write_file(m_dir.dir() + "r_v.idx", std::string(31, '\0')));
    p = player();
    EXPECT_EQ(p->iGetMediaConf(&v, &a), VIEWER_E_FAIL);
    p.reset();

    // A missing description.
    m_shown.vecTexts.clear();
    ViewerParam stParam = viewtest::good_param(1);
    VT_TEXT(stParam, RecordPath, m_dir.path().c_str());
    VT_TEXT(stParam, RecordFile, "none.txt");
    QuarelFileViewer stNone(nullptr, nullptr, &stParam, nullptr, m_clock.seams(&m_shown));
    EXPECT_EQ(stNone.iGetMediaConf(&v, &a), VIEWER_E_FAIL);
    ASSERT_FALSE(m_shown.vecTexts.empty());
    EXPECT_EQ(m_shown.vecTexts[0], "Record file open error.(" + m_dir.dir() + "none.txt)");
}

TEST_F(Player, DamagedTracksEndAtTheirFirstBadRecord)
{
    m_stInfo.iAudioKind = 0;
    // Each case damages the fourth of eight pictures: three are handed out.
    static const struct {
        const char *pcName;
        int iPictures;
    } kCases[] = {{"intact", 8}, {"64-bit length", 3}, {"truncated data", 3}};
    for (const auto &c : kCases) {
        remove((m_dir.dir() + "r_v.idx").c_str());
        remove((m_dir.dir() + "r_v.dat").c_str());
        write_track(m_dir.dir() + "r_v", pictures(8));
        if (std::string(c.pcName) == "64-bit length") {
            // The low half of the length is unchanged; only all 64 bits show it is too long.
            std::string strIdx = read_file(m_dir.dir() + "r_v.idx");
            strIdx[32 + 3 * 32 + 12] = 1;
            remove((m_dir.dir() + "r_v.idx").c_str());
            ASSERT_TRUE(rectest::write_file(m_dir.dir() + "r_v.idx", strIdx));
        } else if (std::string(c.pcName) == "truncated data") {
            size_t ulCut = 0;
            for (int i = 0; i < 3; ++i) {
                ulCut += media().vecJpeg[static_cast<size_t>(i)].size();
            }
            ASSERT_EQ(truncate((m_dir.dir() + "r_v.dat").c_str(), static_cast<off_t>(ulCut + 100)), 0);
        }
        auto p = player();
        VideoConf v{};
        ASSERT_EQ(p->iGetMediaConf(&v, nullptr), 0) << c.pcName;
        p->iStartReceive();
        EXPECT_EQ(play_video(p.get()), c.iPictures) << c.pcName;
        EXPECT_EQ(play_video(p.get()), -1) << c.pcName;   // the track stays ended
    }
}

TEST_F(Player, BadAacSizeListEndsTheAudio)
{
    m_stInfo.iVideoKind = 0;
    m_stInfo.iAudioKind = RECORD_KIND_AAC;
    m_stInfo.iAudioHz = 16000;
    memcpy(m_stInfo.aucAudioConfig, media().aucAacConfig, 2);
    m_stInfo.iAudioConfigLen = 2;
    static const struct {
        const char *pcName;
        uint32_t ulSize;   // the fourth record's first size (0: as recorded)
        int iRecords;
    } kCases[] = {{"intact", 0, 10}, {"size 0", 0xFFFFFFFF, 3}, {"size above 8191", 8192, 3}, {"sum short", 1, 3}};
    for (const auto &c : kCases) {
        std::vector<Frame> vec = aac(10);
        if (c.ulSize != 0) {
            const uint32_t ul = c.ulSize == 0xFFFFFFFF ? 0 : c.ulSize;
            for (int b = 0; b < 4; ++b) {
                vec[3].vecExtra[static_cast<size_t>(b)] = static_cast<uint8_t>(ul >> (8 * b));
            }
        }
        remove((m_dir.dir() + "r_a.idx").c_str());
        remove((m_dir.dir() + "r_a.dat").c_str());
        write_track(m_dir.dir() + "r_a", vec);
        auto p = player();
        AudioConf a{};
        ASSERT_EQ(p->iGetMediaConf(nullptr, &a), 0) << c.pcName;
        EXPECT_EQ(a.iHz, 16000);
        p->iStartReceive();
        // 1024 samples of 16 bits per access unit; the decoder's first unit may give none.
        const int iBytes = play_audio(p.get(), 512);
        EXPECT_LE(iBytes, c.iRecords * 2 * 2048) << c.pcName;
        EXPECT_GE(iBytes, (c.iRecords * 2 - 1) * 2048 - 512) << c.pcName;
    }
}

TEST_F(Player, RecordedPaceFromTheStartAndMetadataWaitsForItsPicture)
{
    m_stInfo.iAudioKind = 0;
    m_stInfo.iFdKind = RECORD_KIND_FD;
    strcpy(m_stInfo.caFile[RECORD_FD], "r_fd");
    std::vector<Frame> vec = pictures(3);
    vec[2].dOffset = 2.5;   // 2.5 s after the first
    vec[2].ulTs = 225000;
    write_track(m_dir.dir() + "r_v", vec);
    write_track(m_dir.dir() + "r_fd", {Frame{0, 0, {1, 2, 3}, {}}, Frame{0.1, 12000, {4, 5}, {}}});
    auto p = player();
    VideoConf v{};
    ASSERT_EQ(p->iGetMediaConf(&v, nullptr), 0);
    EXPECT_EQ(v.iWidth, kWidth);
    const double dStart = m_clock.dNow;
    p->iStartReceive();
    EXPECT_EQ(play_video(p.get()), 3);
    ASSERT_EQ(m_clock.vecShown.size(), 3u);
    EXPECT_NEAR(m_clock.vecShown[0].second - dStart, 0.1, 0.0015);
    EXPECT_NEAR(m_clock.vecShown[1].second - dStart, 0.2, 0.0015);
    EXPECT_NEAR(m_clock.vecShown[2].second - dStart, 2.6, 0.0015);
    // The FD record of 12000 is later than the picture of 9000: it comes with the one of 225000.
    EXPECT_EQ(m_clock.vecMeta, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {12000, 225000}}));
}

}   // namespace
