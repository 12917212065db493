// The recorder: state machine, start (names, folders, files created new), the description and
// replay page byte for byte and read back, the index read by an independent reader, a full
// disk, and the hand-over between the pins and the session thread.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "record_fixtures.h"
#include "viewer_file.h"

namespace {

using rectest::exists;
using rectest::read_file;
using rectest::States;
using rectest::TempDir;

// This is the name stem a start gives under rectest::fixed_local_time, so two starts in one folder
// ask for the same files. It has 19 characters: in "20090307_140509_042_v" index 19 is the
// underscore and index 20 the track letter, which full_disk_child relies on.
const std::string kBase = "20090307_140509_042";

// ---------------------------------------------------------------- state machine

TEST(RecorderState, EveryPairAndOneReportPerAcceptedChange)
{
    // Rows are the state left, columns the state asked for. State 0 can go to 1 alone, 1 to 0 or
    // 2, 2 to 0 or 3, and 3 back to 0 alone. The diagonal is false: asking for the current state
    // is refused like any other forbidden change.
    const bool kAllowed[4][4] = {{false, true, false, false},
                                 {true, false, true, false},
                                 {true, false, false, true},
                                 {true, false, false, false}};
    for (int iFrom = 0; iFrom < 4; ++iFrom) {
        for (int iTo = 0; iTo < 4; ++iTo) {
            Recorder rec;
            States st;
            rec.vSetCallback(st.stCallback());
            // Climbs to the starting state one step at a time, since 0->1, 1->2 and 2->3 are
            // allowed while a jump such as 0->3 is not. For iFrom 0 the loop does nothing.
            for (int s = 1; s <= iFrom; ++s) {
                ASSERT_EQ(rec.iSetRecordState(s), 0);
            }
            // Drops the reports of the climb, so that the next take() holds just what the change
            // under test reported.
            st.take();
            const int iRet = rec.iSetRecordState(iTo);
            const std::vector<int> vec = st.take();
            if (kAllowed[iFrom][iTo]) {
                EXPECT_EQ(iRet, 0) << iFrom << "->" << iTo;
                EXPECT_EQ(vec, std::vector<int>{iTo}) << iFrom << "->" << iTo;
                EXPECT_EQ(rec.iRecordState(), iTo);
            } else {
                EXPECT_EQ(iRet, -1) << iFrom << "->" << iTo;
                // A refused change must be silent as well as without effect: a report here would
                // tell the callback's owner of a state that was never entered.
                EXPECT_TRUE(vec.empty()) << iFrom << "->" << iTo;
                EXPECT_EQ(rec.iRecordState(), iFrom);
            }
        }
    }
}

// ---------------------------------------------------------------- start

class RecorderStart : public ::testing::Test {
protected:
    // The fixed time makes the file names predictable, which the tests need to look files up by
    // kBase or to occupy a name beforehand. Callback, time source and video format are in place
    // before a test starts recording.
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.path().empty());
        m_rec.vSetCallback(m_states.stCallback());
        m_rec.vSetLocalTimeSource(rectest::fixed_local_time);
        const uint8_t aucSps[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68};
        m_rec.vSetVideo(11, 90000, 320, 240, aucSps, sizeof(aucSps));
    }
    TempDir m_dir;
    States m_states;
    Recorder m_rec;
};

TEST_F(RecorderStart, TrailingSeparatorKeptOrAdded)
{
    // strPath just chooses the form: the folder with its trailing separator from dir(), or without
    // it from path(). The recording itself goes into a new folder on each pass, because both
    // passes produce the same kBase names and a start fails on names that exist.
    for (const std::string &strPath : {m_dir.dir(), m_dir.path()}) {
        const TempDir sub;
        const std::string strGiven = strPath == m_dir.path() ? sub.path() : sub.dir();
        Recorder rec;
        rec.vSetLocalTimeSource(rectest::fixed_local_time);
        rec.vSetVideo(12, 90000, 320, 240, nullptr, 0);
        // Starting creates the description and the page. The track's .idx and .dat come with its
        // first frame, so they are looked for after the recording is finished.
        ASSERT_EQ(rec.iStartRecording(strGiven.c_str(), RECORD_BIT_VIDEO), 0);
        EXPECT_TRUE(exists(sub.dir() + kBase + ".txt"));
        EXPECT_TRUE(exists(sub.dir() + kBase + ".html"));
        const uint8_t auc[4] = {1, 2, 3, 4};
        EXPECT_EQ(rec.iRecordFrame(RECORD_VIDEO, auc, 4, 1.5, 90000, nullptr, 0), 0);
        rec.vFinishRecording();
        EXPECT_TRUE(exists(sub.dir() + kBase + "_v.idx"));
        EXPECT_TRUE(exists(sub.dir() + kBase + "_v.dat"));
        EXPECT_EQ(read_file(sub.dir() + kBase + "_v.dat"), std::string("\x01\x02\x03\x04", 4));
    }
}

TEST_F(RecorderStart, EmptyPathWritesIntoTheCurrentFolder)
{
    char caOld[4096];
    ASSERT_NE(getcwd(caOld, sizeof(caOld)), nullptr);
    ASSERT_EQ(chdir(m_dir.path().c_str()), 0);
    // With an empty path the names are relative, so both the start and the finish have to run
    // while the process is in the test's folder.
    const int iRet = m_rec.iStartRecording("", RECORD_BIT_VIDEO);
    m_rec.vFinishRecording();
    // The current folder belongs to the whole process. It is put back before iRet is checked, so
    // that later tests do not run inside a folder that is about to be removed.
    ASSERT_EQ(chdir(caOld), 0);
    EXPECT_EQ(iRet, 0);
    EXPECT_TRUE(exists(m_dir.dir() + kBase + ".txt"));
    EXPECT_TRUE(exists(m_dir.dir() + kBase + ".html"));
}

TEST_F(RecorderStart, PathOf256CharactersFailsAndLeavesNoFile)
{
    // Folder + "20090307_140509_042.html" (24 characters) is exactly 256: one too many. The
    // ".txt" (one shorter) would fit, so it has to be taken away again.
    std::string strDir = m_dir.dir();
    // Pads the folder to 232 characters including its separator, so that 232 + 24 = 256. With a
    // temporary folder of 17 characters that is 214 times 'd' plus the slash. The temporary name
    // must stay below 231 characters, as the subtraction is unsigned and would wrap.
    strDir += std::string(256 - 24 - strDir.size() - 1, 'd') + "/";
    ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
    ASSERT_EQ((strDir + kBase + ".html").size(), 256u);
    EXPECT_EQ(m_rec.iStartRecording(strDir.c_str(), RECORD_BIT_VIDEO), -1);
    // The start is reported as state 1 before the names are tried, so a failure shows up as 1 and
    // then 0, never reaching the recording state 2.
    EXPECT_EQ(m_states.take(), (std::vector<int>{1, 0}));
    EXPECT_FALSE(exists(strDir + kBase + ".txt"));
    // Looks at the whole folder rather than at known names: ls -A also lists hidden entries, and
    // test -z succeeds only when it printed nothing.
    EXPECT_EQ(system(("test -z \"$(ls -A '" + strDir + "')\"").c_str()), 0);
    EXPECT_EQ(m_rec.iRecordState(), 0);
}

TEST_F(RecorderStart, ExistingNameIsNeverOverwritten)
{
    // Another viewer started in the same folder in the same millisecond.
    ASSERT_TRUE(rectest::write_file(m_dir.dir() + kBase + ".html", "theirs"));
    EXPECT_EQ(m_rec.iStartRecording(m_dir.dir().c_str(), RECORD_BIT_VIDEO), -1);
    EXPECT_EQ(m_states.take(), (std::vector<int>{1, 0}));
    // Both halves of a failed start matter: the foreign page keeps its content, and no description
    // of ours stays behind, since it would name a recording that does not exist.
    EXPECT_EQ(read_file(m_dir.dir() + kBase + ".html"), "theirs");
    EXPECT_FALSE(exists(m_dir.dir() + kBase + ".txt"));

    // A track whose files exist already fails its first write, which ends the recording.
    ASSERT_EQ(remove((m_dir.dir() + kBase + ".html").c_str()), 0);
    ASSERT_TRUE(rectest::write_file(m_dir.dir() + kBase + "_v.idx", "theirs"));
    // This start succeeds although the index name is taken, because the track's files are not
    // touched until a frame arrives. The conflict therefore surfaces in iRecordFrame, with the
    // recording already in state 2.
    ASSERT_EQ(m_rec.iStartRecording(m_dir.dir().c_str(), RECORD_BIT_VIDEO), 0);
    const uint8_t auc[1] = {7};
    EXPECT_EQ(m_rec.iRecordFrame(RECORD_VIDEO, auc, 1, 1.0, 0, nullptr, 0), -1);
    EXPECT_EQ(m_rec.iRecordState(), RECORD_STATE_TERMINATING);
    // The failed write has moved the recorder to state 3 but not to idle. The pin gives up its
    // track and the poll then completes the ending, which is where the last 0 in the list comes
    // from.
    m_rec.vPinRelease(RECORD_BIT_VIDEO);
    m_rec.vPoll();
    EXPECT_EQ(m_states.take(), (std::vector<int>{1, 2, 3, 0}));
    EXPECT_EQ(read_file(m_dir.dir() + kBase + "_v.idx"), "theirs");
    // The index could not be created, so no data file may be left either: a .dat of ours beside a
    // foreign index would look like one track.
    EXPECT_FALSE(exists(m_dir.dir() + kBase + "_v.dat"));
}

TEST_F(RecorderStart, StartWhileRecordingAndTracksWithoutFrames)
{
    m_rec.vSetAudio(9, 64000, 8000, 1, nullptr, 0);
    ASSERT_EQ(m_rec.iStartRecording(m_dir.dir().c_str(), RECORD_BIT_VIDEO | RECORD_BIT_AUDIO), 0);
    EXPECT_EQ(m_states.take(), (std::vector<int>{1, 2}));
    // The second start must leave the running recording alone: it returns -1, reports nothing, and
    // the audio frame below is still accepted.
    EXPECT_EQ(m_rec.iStartRecording(m_dir.dir().c_str(), RECORD_BIT_VIDEO), -1);
    EXPECT_TRUE(m_states.take().empty());
    EXPECT_EQ(m_rec.iRecordState(), RECORD_STATE_RECORDING);
    const uint8_t auc[160] = {};
    EXPECT_EQ(m_rec.iRecordFrame(RECORD_AUDIO, auc, 160, 2.0, 160, nullptr, 0), 0);
    m_rec.vFinishRecording();   // the session ended while recording
    // Finishing from state 2 goes straight to 0, so there is one report and no passage through 3,
    // unlike an ending caused by a failed write.
    EXPECT_EQ(m_states.take(), (std::vector<int>{0}));
    EXPECT_TRUE(exists(m_dir.dir() + kBase + "_a.idx"));
    // The description names the video track, which had no frame: no files.
    EXPECT_NE(read_file(m_dir.dir() + kBase + ".txt").find("VIDEO_REC_FILE = " + kBase + "_v\n"), std::string::npos);
    EXPECT_FALSE(exists(m_dir.dir() + kBase + "_v.idx"));
    EXPECT_FALSE(exists(m_dir.dir() + kBase + "_v.dat"));
}

// ---------------------------------------------------------------- description and page

RecordInfo full_info()
{
    // Starts from all zero bytes, because GoldenAndReadBack compares the whole structure with
    // memcmp: unused array tails and gaps between fields have to match too.
    RecordInfo st{};
    st.iVideoKind = RECORD_KIND_H264;
    st.iAudioKind = RECORD_KIND_AAC;
    st.iFdKind = RECORD_KIND_FD;
    st.iOdKind = RECORD_KIND_OD;
    st.iTaKind = RECORD_KIND_TA;
    st.iVideoHz = 90000;
    st.iAudioHz = 16000;
    st.iAudioCh = 1;
    st.iVideoWidth = 1920;
    st.iVideoHeight = 1080;
    // The six sizes and offsets differ from one another, so two swapped fields change the written
    // text instead of passing unnoticed.
    st.sOdRawWidth = 40;
    st.sOdRawHeight = 30;
    st.sOdCropLeft = 1;
    st.sOdCropTop = 2;
    st.sOdCropWidth = 38;
    st.sOdCropHeight = 27;
    // The last byte has letters in both hex digits, which pins the written form to lower case:
    // 0xAB has to appear as "ab".
    const uint8_t aucSps[] = {0x00, 0x00, 0x00, 0x01, 0x67, 0x4d, 0xAB};
    memcpy(st.aucVideoConfig, aucSps, sizeof(aucSps));
    st.iVideoConfigLen = sizeof(aucSps);
    st.aucAudioConfig[0] = 0x14;
    st.aucAudioConfig[1] = 0x08;
    st.iAudioConfigLen = 2;
    for (int i = 0; i < RECORD_STREAMS; ++i) {
        // The order of the suffixes has to follow the RECORD_ stream indices, as i indexes both
        // this table and caFile. The names carry neither folder nor extension.
        static const char *const kSuffix[] = {"_v", "_a", "_fd", "_od", "_ta"};
        snprintf(st.caFile[i], RECORD_PATH_MAX, "%s%s", kBase.c_str(), kSuffix[i]);
    }
    return st;
}

TEST(RecordInfoFile, GoldenAndReadBack)
{
    TempDir dir;
    const RecordInfo st = full_info();
    ASSERT_EQ(iWriteRecordInfo(dir.dir().c_str(), "full.txt", &st), 0);
    EXPECT_EQ(read_file(dir.dir() + "full.txt"),
              "VIDEO_CODEC = H264\nVIDEO_TS_HZ = 90000\nVIDEO_WIDTH = 1920\nVIDEO_HEIGHT = 1080\n"
              "VIDEO_CONFIG = 00000001674dab\nVIDEO_REC_FILE = 20090307_140509_042_v\n"
              "AUDIO_CODEC = AAC\nAUDIO_TS_HZ = 16000\nAUDIO_CH = 1\nAUDIO_CONFIG = 1408\n"
              "AUDIO_REC_FILE = 20090307_140509_042_a\n"
              "FD_CODEC = FD\nFD_REC_FILE = 20090307_140509_042_fd\n"
              "OD_CODEC = OD\nRAW_WIDTH = 40\nRAW_HEIGHT = 30\nCROP_LEFT = 1\nCROP_TOP = 2\nCROP_WIDTH = 38\n"
              "CROP_HEIGHT = 27\nOD_REC_FILE = 20090307_140509_042_od\n"
              "TA_CODEC = TA\nTA_REC_FILE = 20090307_140509_042_ta\n");
    RecordInfo stBack{};
    ASSERT_EQ(iReadRecordInfo(dir.dir().c_str(), "full.txt", &stBack), 0);
    // Comparing bytes catches a field the reader forgets, including one added later, without
    // listing the fields here. It works because both structures started zeroed.
    EXPECT_EQ(memcmp(&stBack, &st, sizeof(st)), 0);

    // Every other codec name, and sections whose track exists without a kind.
    static const struct {
        int iVideo, iAudio;
        const char *pcVideo, *pcAudio;
    } kCases[] = {{RECORD_KIND_JPEG, RECORD_KIND_ULAW, "JPEG", "ULAW"},    {0, RECORD_KIND_ALAW, "NONE", "ALAW"},
                  {RECORD_KIND_JPEG, RECORD_KIND_G726_16, "JPEG", "G726-16"}, {0, RECORD_KIND_G726_24, "NONE", "G726-24"},
                  {0, RECORD_KIND_G726_32, "NONE", "G726-32"},             {0, RECORD_KIND_G726_40, "NONE", "G726-40"},
                  {0, RECORD_KIND_AMR, "NONE", "AMR"},                     {RECORD_KIND_JPEG, 0, "JPEG", "NONE"}};
    for (const auto &c : kCases) {
        // Each case starts from the full description, so the file names stay set even where a kind
        // is 0. Kind 0 with a name gives a single "NONE" line, and none of the section's other
        // keys.
        RecordInfo stCase = full_info();
        stCase.iVideoKind = c.iVideo;
        stCase.iVideoConfigLen = 0;
        stCase.iAudioKind = c.iAudio;
        stCase.iAudioConfigLen = 0;
        stCase.iFdKind = stCase.iOdKind = stCase.iTaKind = 0;
        const std::string strName = std::string(c.pcVideo) + c.pcAudio + ".txt";
        ASSERT_EQ(iWriteRecordInfo(dir.dir().c_str(), strName.c_str(), &stCase), 0);
        std::string strWant = std::string("VIDEO_CODEC = ") + c.pcVideo + "\n";
        if (c.iVideo != 0) {
            // A configuration of length 0 still writes its key with nothing after the equals sign
            // and space. The read-back below shows that the reader takes such an empty value as
            // valid.
            strWant += "VIDEO_TS_HZ = 90000\nVIDEO_WIDTH = 1920\nVIDEO_HEIGHT = 1080\nVIDEO_CONFIG = \n"
                       "VIDEO_REC_FILE = 20090307_140509_042_v\n";
        }
        strWant += std::string("AUDIO_CODEC = ") + c.pcAudio + "\n";
        if (c.iAudio != 0) {
            strWant += "AUDIO_TS_HZ = 16000\nAUDIO_CH = 1\nAUDIO_CONFIG = \nAUDIO_REC_FILE = 20090307_140509_042_a\n";
        }
        strWant += "FD_CODEC = NONE\nOD_CODEC = NONE\nTA_CODEC = NONE\n";
        EXPECT_EQ(read_file(dir.dir() + strName), strWant) << strName;
        ASSERT_EQ(iReadRecordInfo(dir.dir().c_str(), strName.c_str(), &stBack), 0) << strName;
        EXPECT_EQ(stBack.iVideoKind, c.iVideo);
        EXPECT_EQ(stBack.iAudioKind, c.iAudio);
        // stBack is reused and still held the FD, OD and TA kinds of full.txt before the first
        // case. A sum of 0 therefore shows that reading replaces old kinds and does not merely
        // skip a track that is NONE.
        EXPECT_EQ(stBack.iFdKind + stBack.iOdKind + stBack.iTaKind, 0);
    }
    // A section of a track that is not recorded writes nothing.
    RecordInfo stAudioOnly = full_info();
    // Here the kinds stay set and the names are emptied. An empty name removes the whole section,
    // codec line included, whereas kind 0 keeps a "NONE" line.
    stAudioOnly.caFile[RECORD_VIDEO][0] = stAudioOnly.caFile[RECORD_FD][0] = stAudioOnly.caFile[RECORD_OD][0] =
        stAudioOnly.caFile[RECORD_TA][0] = '\0';
    ASSERT_EQ(iWriteRecordInfo(dir.dir().c_str(), "audio.txt", &stAudioOnly), 0);
    // rfind with position 0 can match at the start alone, so this checks that the text begins with
    // the audio section and nothing of the video precedes it.
    EXPECT_EQ(read_file(dir.dir() + "audio.txt").rfind("AUDIO_CODEC = AAC\n", 0), 0u);
    EXPECT_EQ(iWriteRecordInfo(dir.dir().c_str(), "audio.txt", &stAudioOnly), -1);   // never overwritten
}

TEST(RecordInfoFile, ReaderRefusesBadValues)
{
    TempDir dir;
    // A video section that is complete enough to be accepted: the cases "name of 255" and "config
    // of 128 bytes" add one key each and pass, so neither the configuration nor the file name is
    // required.
    const std::string strGood = "VIDEO_CODEC = H264\nVIDEO_TS_HZ = 90000\nVIDEO_WIDTH = 320\nVIDEO_HEIGHT = 240\n";
    // The cases sit in pairs around the limits where possible: 256 hex digits are 128 bytes and
    // pass, 258 digits are 129 bytes and fail; a name of 255 characters passes and one of 256
    // fails. Text without any codec key is no error and returns 0.
    static const struct {
        const char *pcName;
        std::string strText;
        int iWant;
    } kCases[] = {
        {"odd config", strGood + "VIDEO_CONFIG = 674\n", -1},
        {"three digits of audio config", "AUDIO_CODEC = AAC\nAUDIO_TS_HZ = 16000\nAUDIO_CH = 1\nAUDIO_CONFIG = 140\n", -1},
        {"non-hex pair", strGood + "VIDEO_CONFIG = 67zz\n", -1},
        {"config of 129 bytes", strGood + "VIDEO_CONFIG = " + std::string(258, 'a') + "\n", -1},
        {"config of 128 bytes", strGood + "VIDEO_CONFIG = " + std::string(256, 'a') + "\n", 0},
        {"name of 256", strGood + "VIDEO_REC_FILE = " + std::string(256, 'n') + "\n", -1},
        {"name of 255", strGood + "VIDEO_REC_FILE = " + std::string(255, 'n') + "\n", 0},
        {"unknown codec", "VIDEO_CODEC = MPEG2\n", -1},
        {"missing number", "VIDEO_CODEC = JPEG\nVIDEO_TS_HZ = 90000\nVIDEO_WIDTH = 320\n", -1},
        {"negative number", "AUDIO_CODEC = ULAW\nAUDIO_TS_HZ = -8000\nAUDIO_CH = 1\n", -1},
        {"width above 8192", "VIDEO_CODEC = JPEG\nVIDEO_TS_HZ = 90000\nVIDEO_WIDTH = 8193\nVIDEO_HEIGHT = 8\n", -1},
        {"OD crop missing", "OD_CODEC = OD\nRAW_WIDTH = 4\nRAW_HEIGHT = 4\n", -1},
        {"no codec keys", "SOMETHING = ELSE\n", 0},
    };
    int i = 0;
    for (const auto &c : kCases) {
        const std::string strName = "case" + std::to_string(i++) + ".txt";
        ASSERT_TRUE(rectest::write_file(dir.dir() + strName, c.strText));
        // A fresh structure for each case keeps values of an earlier file from hiding a missing
        // key.
        RecordInfo st{};
        EXPECT_EQ(iReadRecordInfo(dir.dir().c_str(), strName.c_str(), &st), c.iWant) << c.pcName;
    }
    RecordInfo st{};
    EXPECT_EQ(iReadRecordInfo(dir.dir().c_str(), "missing.txt", &st), -1);
}

// The page's script under node, with the page's location and a document that keeps what is written.
std::string run_page(const std::string &strPage, const std::string &strPathname)
{
    TempDir dir;
    const std::string strJs = dir.dir() + "run.js";
    // The harness cuts the script bodies out of the page, joins them and evaluates them in one go,
    // so that functions of one script are known to the next. It prints the result of GetFilePath()
    // first and then what the page wrote, so callers split the output at the first line break.
    rectest::write_file(strJs,
                        "const src = require('fs').readFileSync(process.argv[2], 'latin1');\n"
                        "const scripts = [...src.matchAll(/<script type=\"text\\/javascript\">\\n<!--\\n([\\s\\S]*?)\\/\\/-->/g)];\n"
                        "var location = {pathname: process.argv[3]};\n"
                        "var written = '';\n"
                        "var document = {write: function(s) { written += s; }};\n"
                        "eval(scripts.map(m => m[1]).join('\\n'));\n"
                        "console.log(GetFilePath());\n"
                        "console.log(written);\n");
    // The arguments stand in single quotes, so the shell leaves %20 and %22 in the path name as
    // they are; a path with a single quote would break the command. Errors of node go to the same
    // file as its output.
    const std::string strCmd = "node '" + strJs + "' '" + strPage + "' '" + strPathname + "' > '" + dir.dir() + "out' 2>&1";
    // A failure comes back as text instead of an empty string, so that the caller's failed
    // comparison shows what node said.
    if (system(strCmd.c_str()) != 0) {
        return "node failed: " + read_file(dir.dir() + "out");
    }
    return read_file(dir.dir() + "out");
}

TEST(ReplayPage, GoldenAndItsScriptUnderNode)
{
    TempDir dir;
    RecordInfo st = full_info();
    ASSERT_EQ(iWriteReplayPage(dir.dir().c_str(), "page.html", (kBase + ".txt").c_str(), &st), 0);
    const std::string strPage = read_file(dir.dir() + "page.html");
    EXPECT_EQ(strPage, read_file(std::string(QC_SOURCE_DIR) + "/source/tests/fixtures/record/replay_1920x1080.html"));
    for (char c : strPage) {
        ASSERT_LT(static_cast<unsigned char>(c), 0x80u);   // us-ascii
    }
    static const struct {
        const char *pcPathname, *pcWant;
    } kPaths[] = {
        {"/C:/rec/2009/page.html", "C:\\rec\\2009"},
        {"/C:/page.html", "C:"},
        {"/D:/my%20recordings/page.html", "D:\\my recordings"},
        {"/D:/my%20recordings/day%201/page.html", "D:\\my recordings\\day 1"},
    };
    for (const auto &c : kPaths) {
        const std::string strOut = run_page(dir.dir() + "page.html", c.pcPathname);
        // The expected folder is the path name without its leading slash and last part, with
        // escapes decoded and slashes turned: "/D:/my%20recordings/page.html" gives "D:\my
        // recordings". A page directly in the root gives "C:" without a separator.
        EXPECT_EQ(strOut.substr(0, strOut.find('\n')), c.pcWant) << strOut;
        const std::string strWant = std::string(
                                        "<object name=\"viewer\" width=\"1920\" height=\"1080\" ID=\"velmar Control\" "
                                        "CLASSID=\"CLSID:E6593C73-D3E1-4735-81FA-C1212BE9AD81\">"
                                        "<param name=\"iMode\" value=\"1\"><param name=\"caRecordPath\" value=\"") +
                                    c.pcWant + "\"><param name=\"caRecordFile\" value=\"" + kBase +
                                    ".txt\"></object>\n";
        // The rest of the output is one line, the object element, followed by the line break
        // console.log adds. Its record path must be the same folder as GetFilePath() returned.
        EXPECT_EQ(strOut.substr(strOut.find('\n') + 1), strWant);
    }
    // A quote in a folder name stays inside the attribute.
    const std::string strOut = run_page(dir.dir() + "page.html", "/C:/a%22b/page.html");
    // %22 decodes to a double quote, which would close the value attribute early. The page has to
    // write it as &quot; instead.
    EXPECT_NE(strOut.find("value=\"C:\\a&quot;b\""), std::string::npos) << strOut;

    // Without video the object is 0 x 0.
    st.iVideoKind = 0;
    // st still holds 1920 x 1080, so the zeros have to come from the video kind and not from the
    // sizes.
    ASSERT_EQ(iWriteReplayPage(dir.dir().c_str(), "audio.html", "x.txt", &st), 0);
    EXPECT_NE(read_file(dir.dir() + "audio.html").find("width=\"0\" height=\"0\""), std::string::npos);
}

// ---------------------------------------------------------------- index and data

TEST(RecordIndex, ReadByAnIndependentReader)
{
    TempDir dir;
    RecordStream st = stRecordStreamEmpty();
    // The writer gets just the base path; the two files are made by the first frame written, as no
    // open call precedes it.
    snprintf(st.caPathBase, sizeof(st.caPathBase), "%sx_v", dir.dir().c_str());
    std::string strAll;
    // Three different lengths make each offset distinct: the frames start at 0, 1000 and 3000, and
    // the total is 3500.
    const int aiLen[3] = {1000, 2000, 500};
    for (int i = 0; i < 3; ++i) {
        std::string strFrame(static_cast<size_t>(aiLen[i]), static_cast<char>('a' + i));
        strAll += strFrame;
        // Video: the e-zoom words; the last frame has none.
        const uint32_t aulExt[8] = {1u + i, 2, 4096, 4, 5, 6, 1920, 1080};
        // Time and timestamp advance by different steps, so mixed-up fields show. The third frame
        // (i = 2) has 102 s, 500000 us and timestamp 2 * 9000 + 7 = 18007, and no extra bytes.
        EXPECT_EQ(iWriteRecordFrame(&st, reinterpret_cast<const uint8_t *>(strFrame.data()), aiLen[i], 100 + i,
                                    250000u * i, 9000u * i + 7, reinterpret_cast<const uint8_t *>(aulExt),
                                    i < 2 ? 32 : 0),
                  0);
    }
    // A refused call must not count: the header read below still has 3 frames and 3500 bytes.
    EXPECT_EQ(iWriteRecordFrame(&st, nullptr, 5, 0, 0, 0, nullptr, 0), -1);   // bad arguments
    EXPECT_EQ(iCloseRecordStream(&st), 0);
    EXPECT_EQ(iCloseRecordStream(&st), -2);   // not open
    // The data file is the frames end to end with nothing between them. Where one stops and the
    // next begins is known from the index alone.
    EXPECT_EQ(read_file(dir.dir() + "x_v.dat"), strAll);

    // The layout is spelled out here apart from the C++ structures, so a change of those cannot
    // pass unseen. '<' means little-endian without padding. The header is 6 * 4 + 8 = 32 bytes; a
    // record is 32 bytes plus its extra bytes, whose length is its last field. The records here
    // start at 32, 96 and 160, and the file ends at 192.
    const std::string strPy =
        "import struct,sys\n"
        "d=open(sys.argv[1],'rb').read()\n"
        "z,fs,fu,ls,lu,n,tot=struct.unpack_from('<IIIIIIQ',d,0)\n"
        "print(z,fs,fu,ls,lu,n,tot)\n"
        "p=32\n"
        "while p<len(d):\n"
        "  off,ln,s,u,ts,z2,xl=struct.unpack_from('<QqIIIHH',d,p)\n"
        "  x=list(struct.unpack_from('<%dI'%(xl//4),d,p+32))\n"
        "  print(off,ln,s,u,ts,z2,xl,x)\n"
        "  p+=32+xl\n";
    rectest::write_file(dir.dir() + "read.py", strPy);
    ASSERT_EQ(system(("python3 '" + dir.dir() + "read.py' '" + dir.dir() + "x_v.idx' > '" + dir.dir() + "out'").c_str()),
              0);
    EXPECT_EQ(read_file(dir.dir() + "out"), "0 100 0 102 500000 3 3500\n"
                                            "0 1000 100 0 7 0 32 [1, 2, 4096, 4, 5, 6, 1920, 1080]\n"
                                            "1000 2000 101 250000 9007 0 32 [2, 2, 4096, 4, 5, 6, 1920, 1080]\n"
                                            "3000 500 102 500000 18007 0 0 []\n");

    // The player's reader agrees; extra bytes that do not fit are skipped and reported as -1.
    RecordStream stIn{};
    ASSERT_EQ(iOpenRecordStream(dir.dir().c_str(), "x_v", &stIn), 0);
    EXPECT_EQ(stIn.stHeader.ulFrames, 3u);
    std::vector<uint8_t> vec(4096);
    uint8_t aucExtra[32];
    uint32_t ulSec = 0, ulUsec = 0, ulTs = 0;
    // iExtra goes in as the room in aucExtra and comes back as the number of bytes stored, so it
    // has to be set again before a read that expects extra bytes.
    int iExtra = 32;
    EXPECT_EQ(iReadRecordFrame(&stIn, vec.data(), 4096, &ulSec, &ulUsec, &ulTs, aucExtra, &iExtra), 1000);
    EXPECT_EQ(iExtra, 32);
    EXPECT_EQ(ulTs, 7u);
    // The second record has 32 extra bytes for a room of 16. The frame itself is still delivered,
    // and the read after it returns the third frame, so the skipped bytes do not put the index
    // position out of step.
    iExtra = 16;
    EXPECT_EQ(iReadRecordFrame(&stIn, vec.data(), 4096, &ulSec, &ulUsec, &ulTs, aucExtra, &iExtra), 2000);
    EXPECT_EQ(iExtra, -1);
    EXPECT_EQ(iReadRecordFrame(&stIn, vec.data(), 4096, &ulSec, &ulUsec, &ulTs, aucExtra, &iExtra), 500);
    EXPECT_EQ(iExtra, 0);
    EXPECT_EQ(ulSec, 102u);
    EXPECT_EQ(ulUsec, 500000u);
    EXPECT_EQ(std::string(vec.begin(), vec.begin() + 500), std::string(500, 'c'));
    // After the last record a read returns -1 and ulFlag is 1. A length of 0 or more means a
    // frame, which is what the reading loop in full_disk_child relies on.
    EXPECT_EQ(iReadRecordFrame(&stIn, vec.data(), 4096, &ulSec, &ulUsec, &ulTs, aucExtra, &iExtra), -1);
    EXPECT_EQ(stIn.ulFlag, 1u);
    iCloseRecordFiles(&stIn);
}

// A full file system: a 64 KiB tmpfs of a mount namespace made for the test, in a child process.
// The recording ends (states 3, 0), each header counts exactly its complete entries, the reader
// gets every counted frame back and the player plays the sound up to the last one.
int full_disk_child(const std::string &strMount)
{
    // The order matters: the process first gets its own mount namespace, then the mounts are made
    // private, and then the tmpfs is mounted. Without the private step the new mount could spread
    // to the parent's namespace. This needs the right to mount; without it the child ends with 10.
    // Each later failure has its own number, so the exit status names the step.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", strMount.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
        perror("mount namespace");
        return 10;
    }
    Recorder rec;
    States st;
    rec.vSetCallback(st.stCallback());
    rec.vSetLocalTimeSource(rectest::fixed_local_time);
    rec.vSetVideo(12, 90000, 320, 240, nullptr, 0);
    rec.vSetAudio(9, 64000, 8000, 1, nullptr, 0);
    if (rec.iStartRecording(strMount.c_str(), RECORD_BIT_VIDEO | RECORD_BIT_AUDIO) != 0) {
        return 11;
    }
    std::vector<uint8_t> vecPic(3000), vecAudio(160);
    int iWritten = 0;
    for (int i = 0; i < 1000 && rec.iRecordState() == RECORD_STATE_RECORDING; ++i) {
        // The first byte of picture i is i modulo 256, which lets the reading loop below check
        // that the pictures come back in order and none is missing.
        for (size_t k = 0; k < vecPic.size(); ++k) {
            vecPic[k] = static_cast<uint8_t>(i + k);
        }
        const uint32_t aulExt[8] = {static_cast<uint32_t>(i)};
        // The sound is written only if the picture was, and iWritten counts rounds in which both
        // succeeded. The video track may thus hold one frame more than iWritten when the disk
        // fills at the sound, while the audio track holds exactly iWritten.
        if (rec.iRecordFrame(RECORD_VIDEO, vecPic.data(), static_cast<int>(vecPic.size()), i / 30.0, 3000u * i,
                             reinterpret_cast<const uint8_t *>(aulExt), 32) == 0 &&
            rec.iRecordFrame(RECORD_AUDIO, vecAudio.data(), 160, i / 30.0, 160u * i, nullptr, 0) == 0) {
            ++iWritten;
        }
        // Also runs in the round whose write failed. Both pins have then let go of their tracks,
        // and the poll after the loop can bring the recording to idle.
        rec.vPinRelease(RECORD_BIT_VIDEO | RECORD_BIT_AUDIO);
    }
    rec.vPoll();
    if (st.take() != std::vector<int>{1, 2, 3, 0}) {
        return 12;
    }
    // A round takes 3000 + 64 bytes for the picture with its index record and 160 + 32 for the
    // sound, 3256 in all, so 64 KiB hold about 20 rounds. The limits are loose around that: they
    // show that the disk really filled, and not at once.
    if (iWritten < 5 || iWritten > 25) {
        fprintf(stderr, "written %d\n", iWritten);
        return 13;
    }
    const std::string strDir = strMount + "/";
    for (const char *pcName : {"20090307_140509_042_v", "20090307_140509_042_a"}) {
        RecordStream stIn{};
        if (iOpenRecordStream(strDir.c_str(), pcName, &stIn) != 0) {
            return 14;
        }
        std::vector<uint8_t> vec(4096);
        uint32_t ulFrames = 0, ulTs = 0, ulSec = 0, ulUsec = 0;
        uint64_t ullTotal = 0;
        int iLen;
        while ((iLen = iReadRecordFrame(&stIn, vec.data(), 4096, &ulSec, &ulUsec, &ulTs, nullptr, nullptr)) >= 0) {
            if (pcName[20] == 'v' && (iLen != 3000 || vec[0] != static_cast<uint8_t>(ulFrames))) {
                return 15;
            }
            ulFrames++;
            ullTotal += static_cast<uint64_t>(iLen);
        }
        // Compares with the header and not with iWritten, because the video may have that one
        // extra frame. A header counting a half-written record would make the reader stop short of
        // it.
        if (ulFrames != stIn.stHeader.ulFrames || ullTotal != stIn.stHeader.ullTotal || ulFrames < 5) {
            fprintf(stderr, "%s: read %u frames %llu bytes, header %u %llu\n", pcName, ulFrames,
                    static_cast<unsigned long long>(ullTotal), stIn.stHeader.ulFrames,
                    static_cast<unsigned long long>(stIn.stHeader.ullTotal));
            return 16;
        }
        iCloseRecordFiles(&stIn);
    }
    // The player plays the sound up to the last complete record.
    ViewerParam stParam{};
    snprintf(stParam.caRecordPath, sizeof(stParam.caRecordPath), "%s", strMount.c_str());
    stParam.iRecordPathState = VIEWER_PARAM_GIVEN;
    snprintf(stParam.caRecordFile, sizeof(stParam.caRecordFile), "20090307_140509_042.txt");
    stParam.iRecordFileState = VIEWER_PARAM_GIVEN;
    ViewerSeams stSeams = stViewerDefaultSeams();
    // An empty sink replaces the default one, so the player's messages go nowhere in the child.
    stSeams.stSink = ViewerDebugSink{};
    QuarelFileViewer stPlayer(nullptr, nullptr, &stParam, nullptr, stSeams);
    VideoConf stVideo{};
    AudioConf stAudio{};
    if (stPlayer.iGetMediaConf(&stVideo, &stAudio) != 0 || stAudio.iActive != 1) {
        return 17;
    }
    stPlayer.iStartReceive();
    uint8_t aucPcm[320];
    int iBuffers = 0;
    // 160 bytes of u-law become 160 samples of 16 bits, which is 320 bytes: one buffer for each
    // audio record. That is why iBuffers can be compared with iWritten directly. The limit of 2000
    // keeps a player that never ends from hanging the test.
    while (iBuffers < 2000 && stPlayer.iGetAudioFrame(aucPcm, 320) == 320) {
        ++iBuffers;
    }
    if (iBuffers != iWritten) {
        fprintf(stderr, "played %d of %d audio frames\n", iBuffers, iWritten);
        return 18;
    }
    return 0;
}

TEST(RecordFullDisk, EndsTheRecordingWithCompleteHeaders)
{
    TempDir dir;
    // The mount namespace is changed for a whole process, so this happens in a child; the tmpfs
    // goes away with it.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // _exit leaves without running destructors or exit handlers, so the child neither removes
        // the parent's temporary folder nor finishes the test program a second time.
        _exit(full_disk_child(dir.path()));
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    // A child killed by a signal has no exit status and fails here, apart from the numbered
    // failures checked next.
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 0);
}

// ---------------------------------------------------------------- hand-over (run under tsan)

TEST(RecorderHandOver, PinsWritingWhileTheRecordingEnds)
{
    for (int iRound = 0; iRound < 5; ++iRound) {
        const TempDir sub;
        Recorder rec;
        rec.vSetLocalTimeSource(rectest::fixed_local_time);
        rec.vSetVideo(12, 90000, 320, 240, nullptr, 0);
        rec.vSetAudio(9, 64000, 8000, 1, nullptr, 0);
        ASSERT_EQ(rec.iStartRecording(sub.dir().c_str(), RECORD_BIT_VIDEO | RECORD_BIT_AUDIO | RECORD_BIT_FD), 0);
        std::atomic<bool> bStop{false};
        std::atomic<int> iVideo{0}, iAudio{0};
        // Plays one pin's thread: write, count, release, again and again. Results of iRecordFrame
        // are ignored, because the pins keep writing after the recording has ended and those
        // frames are expected to be turned down. The video pin also writes the FD track, so it
        // releases both bits.
        auto pin = [&](int iStream, int iBits, std::atomic<int> *piCount) {
            std::vector<uint8_t> vec(1000, static_cast<uint8_t>(iStream));
            for (int i = 0; i < 200000 && !bStop.load(); ++i) {
                rec.iRecordFrame(iStream, vec.data(), 1000, i * 0.01, static_cast<uint32_t>(i), nullptr, 0);
                if (iStream == RECORD_VIDEO) {
                    rec.iRecordFrame(RECORD_FD, vec.data(), 10, i * 0.01, static_cast<uint32_t>(i), nullptr, 0);
                }
                piCount->fetch_add(1);
                rec.vPinRelease(iBits);
            }
        };
        std::thread thVideo(pin, RECORD_VIDEO, RECORD_BIT_VIDEO | RECORD_BIT_FD, &iVideo);
        std::thread thAudio(pin, RECORD_AUDIO, RECORD_BIT_AUDIO, &iAudio);
        // Stands in for the session thread, whose polls carry the recording from terminating to
        // idle. The time limit turns a hand-over that never completes into a failed check instead
        // of a hang.
        std::thread thSession([&] {
            const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (rec.iRecordState() != RECORD_STATE_IDLE && std::chrono::steady_clock::now() < tEnd) {
                rec.vPoll();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits until both pins have been round at least 50 times, so that each of the three
        // tracks has frames before the end is asked for; the FD frame is written before the video
        // count goes up.
        while ((iVideo.load() < 50 || iAudio.load() < 50) && std::chrono::steady_clock::now() < tEnd) {
            std::this_thread::yield();
        }
        EXPECT_EQ(rec.iTermRecording(), 0);
        // The session is joined before the pins are told to stop. They go on writing and releasing
        // while the recording ends, which is the situation under test; stopping them first would
        // take the overlap away.
        thSession.join();
        bStop.store(true);
        thVideo.join();
        thAudio.join();
        EXPECT_EQ(rec.iRecordState(), RECORD_STATE_IDLE);
        // Every file was closed once, after its last write: the headers count what is there.
        for (const char *pcName : {"20090307_140509_042_v", "20090307_140509_042_a", "20090307_140509_042_fd"}) {
            RecordStream stIn{};
            ASSERT_EQ(iOpenRecordStream(sub.dir().c_str(), pcName, &stIn), 0) << pcName;
            const std::string strDat = read_file(std::string(stIn.caPathBase) + ".dat");
            EXPECT_EQ(stIn.stHeader.ullTotal, strDat.size()) << pcName;
            // No frame here has extra bytes, so the index is the header plus 32 bytes a frame: 50
            // frames would give 32 + 1600 = 1632. A record written after the header's last update
            // would make the file longer than this.
            EXPECT_EQ(read_file(std::string(stIn.caPathBase) + ".idx").size(), 32u + 32u * stIn.stHeader.ulFrames);
            EXPECT_GT(stIn.stHeader.ulFrames, 0u);
            iCloseRecordFiles(&stIn);
        }
    }
}

}   // namespace
