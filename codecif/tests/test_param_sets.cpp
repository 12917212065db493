// Golden parameter files of every codec and analytics set against the block bytes the
// libraries expect, the set readers' failure lines, the codec number on a partial failure,
// the analytics defaults and kinds, and the video user data.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "param_test_tree.h"
#include "tq7_param_set.h"

namespace {

// Not zero, so a byte the reader skipped can be told from one it set to 0.
constexpr uint8_t kFill = 0xAA;   // what the caller initialised the block with

// One value expected in a block. Width 64 doubles as the mark of a byte string, for which first is
// used and value is ignored; the other widths use value and ignore first.
struct Field {
    size_t offset;
    size_t width;     // 1, 2, 4, or 64 for a byte string
    uint32_t value;   // little-endian number for widths 1..4
    uint8_t first;    // byte string: bytes first, first+1, ...
};

// For example F(4, 2, 1920) expects 0x80 at byte 4 and 0x07 at byte 5, because 1920 is 0x0780.
constexpr Field F(size_t off, size_t width, uint32_t value) { return {off, width, value, 0}; }
// For example S(104, 0x40) expects the 64 bytes 0x40 to 0x7F at offsets 104 to 167.
constexpr Field S(size_t off, uint8_t first) { return {off, 64, 0, first}; }

// The whole block image: kFill everywhere, the fields little-endian at their offsets.
std::vector<uint8_t> image(size_t size, const std::vector<Field> &fields)
{
    // Bytes that no field covers keep kFill, so a comparison with this image also proves that the
    // reader left gaps and unread members alone.
    std::vector<uint8_t> img(size, kFill);
    // at() throws when a field reaches beyond size, so a wrong offset in a table ends in an error
    // and not in a write outside the image.
    for (const Field &f : fields)
        for (size_t i = 0; i < f.width; ++i)
            img.at(f.offset + i) = f.width == 64 ? (uint8_t)(f.first + i) : (uint8_t)(f.value >> (8 * i));
    return img;
}

// size is the length of the part of the block that this codec uses. The bytes after it belong to
// larger sets and must keep the caller's fill.
struct GoldenCodec {
    const char *file;
    int codec;
    size_t size;
    std::vector<Field> fields;
};

// Shared by the three decoder sets amrd, g711d and g726d. Offset 0 is left out because its number
// differs between them: 7950, 2 and 24000.
const std::vector<Field> kAmrDecLike = {
    F(2, 2, 2), F(4, 4, 6), F(8, 4, 2), F(12, 4, 1), F(16, 4, 1),
    F(20, 2, 11), F(22, 2, 22), F(24, 2, 33), F(26, 2, 44), F(28, 4, 1),
};
// Takes the base list by value, so the shared list stays as it is and each decoder gets its own
// extended copy.
std::vector<Field> with(std::vector<Field> base, Field extra)
{
    base.push_back(extra);
    return base;
}

// Used for both mjpeg.par and xjpeg.par, which differ here in the codec number alone. The last
// table starts at 104 and has 64 bytes, which gives the block size of 168.
const std::vector<Field> kJpegFields = {
    F(0, 4, 1), F(4, 2, 640), F(6, 2, 480), F(8, 2, 15), F(10, 2, 2), F(12, 4, 50), F(16, 4, 0),
    F(20, 4, 20), F(24, 4, 4), F(28, 4, 3), F(32, 4, 1), F(36, 4, 0), S(40, 0x00), S(104, 0x40),
};

// Keep this table below kAmrDecLike and kJpegFields: the vectors are built at run time in the
// order of definition, and the table copies them. Negative numbers are cast to uint32_t, so -3 is
// expected as the bytes FD FF FF FF.
const GoldenCodec kGoldenCodecs[] = {
    {"h264.par", 1, 80,
     {F(0, 4, 2), F(4, 2, 1920), F(6, 2, 1080), F(8, 4, 4000000), F(12, 2, 30), F(14, 2, 0x4d28), F(16, 2, 60),
      F(18, 2, 3), F(20, 4, 5), F(24, 4, 4000000), F(28, 2, 30), F(30, 2, 60), F(32, 4, 28), F(36, 4, 10),
      F(40, 4, 51), F(44, 4, (uint32_t)-3), F(48, 4, (uint32_t)-7), F(52, 4, 1), F(56, 2, 16), F(58, 2, 32),
      F(60, 2, 64), F(62, 2, 48), F(64, 4, (uint32_t)-5), F(68, 2, 100), F(70, 2, 200), F(72, 2, 300),
      F(74, 2, 400), F(76, 4, 6)}},
    {"mjpeg.par", 2, 168, kJpegFields},
    {"xjpeg.par", 3, 168, kJpegFields},
    {"aac.par", 4, 36,
     {F(0, 4, 48000), F(4, 4, 2), F(8, 2, 64000), F(10, 2, 1), F(12, 4, 8), F(16, 4, 1), F(20, 4, 1), F(24, 4, 0),
      F(28, 4, 1), F(32, 4, 2)}},
    {"amr.par", 5, 16, {F(0, 2, 12200), F(2, 2, 2), F(4, 4, 1), F(8, 4, 1), F(12, 4, 10)}},
    {"g711.par", 6, 12, {F(0, 2, 1), F(2, 2, 0), F(4, 4, 1), F(8, 4, 20)}},
    {"g726.par", 7, 12, {F(0, 2, 32000), F(2, 2, 0), F(4, 4, 0), F(8, 4, 20)}},
    // Bytes 8..9 of the AAC decoder block are not read: they keep the caller's fill.
    {"aacd.par", 8, 40,
     {F(0, 4, 16), F(4, 4, 1), F(10, 2, 3), F(12, 4, 6), F(16, 4, 2), F(20, 4, 1), F(24, 4, 0), F(28, 2, 100),
      F(30, 2, 200), F(32, 2, 300), F(34, 2, 400), F(36, 4, 2)}},
    {"amrd.par", 9, 32, with(kAmrDecLike, F(0, 2, 7950))},
    {"g711d.par", 10, 32, with(kAmrDecLike, F(0, 2, 2))},
    {"g726d.par", 11, 32, with(kAmrDecLike, F(0, 2, 24000))},
};

TEST(ParamCodecSets, GoldenFilesGiveTheLibraryBlocks)
{
    ParamTree tree;
    for (const GoldenCodec &g : kGoldenCodecs) {
        SCOPED_TRACE(g.file);
        tree.fixture(g.file);
        jt_para_codec_block block;
        // Fills the whole block and not just the part of this codec, which is what lets the loop
        // at the end detect a write beyond g.size.
        std::memset(&block, kFill, sizeof(block));
        // -5 is not a codec number in the table, so a reader that did not set the output would be
        // noticed.
        int codec = -5;
        testing::internal::CaptureStdout();
        EXPECT_EQ(jt_para_read_codec(&codec, &block, g.file), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(codec, g.codec);
        std::vector<uint8_t> got((uint8_t *)&block, (uint8_t *)&block + g.size);
        EXPECT_EQ(got, image(g.size, g.fields));
        // For g711.par, with a size of 12, this starts the check at byte 12 and runs it to the end
        // of the block.
        const uint8_t *rest = (const uint8_t *)&block + g.size;
        for (size_t i = g.size; i < sizeof(block); ++i)
            ASSERT_EQ(rest[i - g.size], kFill) << "byte " << i << " beyond the block";
    }
}

// Drops one key line from a fixture's text.
std::string without_key(const std::string &fixture, const std::string &key)
{
    std::ifstream in(std::string(QC_SOURCE_DIR) + "/codecif/tests/fixtures/" + fixture);
    std::stringstream out;
    std::string line;
    // rfind with position 0 asks whether the line starts with the text. The '=' belongs to it, so
    // the key "tns" drops "tns=1" but would keep a line such as "tnsMode=1".
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) != 0)
            out << line << "\n";
    return out.str();
}

TEST(ParamCodecSets, FirstMissingKeyNamesSetAndKeyAndKeepsTheCodecNumber)
{
    // Each row removes one key from a complete fixture, so that key is the single cause of the
    // failure. The set name in the message can cover two codecs: mjpeg and xjpeg both report JPEG.
    const struct {
        const char *fixture;
        const char *set;
        const char *key;
        int codec;
    } cases[] = {
        {"h264.par", "H264", "roiDeltaQp2", 1},   {"mjpeg.par", "JPEG", "cQTable", 2},
        {"xjpeg.par", "JPEG", "threadNum", 3},    {"aac.par", "AAC-ENC", "tns", 4},
        {"amr.par", "AMR-ENC", "comfortNoise", 5}, {"g711.par", "G711-ENC", "bufferFrameNum", 6},
        {"g726.par", "G726-ENC", "bitrate", 7},   {"aacd.par", "AAC-DEC", "outputChNum", 8},
        {"amrd.par", "AMR-DEC", "howlingSwitch", 9}, {"g711d.par", "G711-DEC", "bitType", 10},
        {"g726d.par", "G726-DEC", "thresholdIncline", 11},
    };
    ParamTree tree;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixture);
        tree.write("f.par", without_key(c.fixture, c.key));
        jt_para_codec_block block{};
        int codec = -5;
        testing::internal::CaptureStdout();
        EXPECT_EQ(jt_para_read_codec(&codec, &block, "f.par"), -1);
        // ret=0 means that the key was absent. A key that is present with an unusable value gives
        // ret=-1, as the next test shows.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("ERR:#libtq7param:[read]=") + c.set + " " + c.key + " ret=0\n");
        // The number is set before the fields are read and stays after a failure, so a caller can
        // still tell which codec the file named.
        EXPECT_EQ(codec, c.codec);
    }
}

TEST(ParamCodecSets, CodecWordAndValueFailures)
{
    // A JPEG set whose keys before yQTable are all valid, so the read gets as far as the table.
    // Its 130 hex digits would need 65 bytes, one more than the 64 of the table.
    const std::string bad_table = "codec=mjpeg\nthreadNum=1\nwidth=1\nheight=1\nframeRate=1\noption=1\nqScale=1\n"
                                  "trackingRate=1\ntrackingUnderLimit=1\ndriNum=1\nbufferFrameNum=1\n"
                                  "changeQTable=1\nchangeQScale=1\nyQTable=" + std::string(130, 'a') + "\n";
    // Until the codec word is recognised the number is 0; after that it is the codec's own, as in
    // the row with width=70000, which fails but reports 1. An empty codec word prints two lines,
    // first from the string reader and then from the set reader.
    const struct {
        const char *what;
        std::string text;   // empty: no file
        int codec;
        std::string out;
    } cases[] = {
        {"upper-case word", "codec=AAC\n", 0, "ERR:#libtq7param:[read]=unknown codec\n"},
        {"analytics word", "codec=od\n", 0, "ERR:#libtq7param:[read]=unknown codec\n"},
        {"no codec key", "width=1\n", 0, "ERR:#libtq7param:[read]=codec not found\n"},
        {"empty codec", "codec=\n", 0,
         "ERR:#libtq7param:[read]=invalid parameter\nERR:#libtq7param:[read]=codec not found\n"},
        {"out of range", "codec=h264\nthreadNum=1\nwidth=70000\n", 1, "ERR:#libtq7param:[read]=H264 width ret=-1\n"},
        {"negative into unsigned", "codec=amr\nbitrate=-1\n", 5, "ERR:#libtq7param:[read]=AMR-ENC bitrate ret=-1\n"},
        {"quantisation table too long", bad_table, 2, "ERR:#libtq7param:[read]=JPEG yQTable ret=-1\n"},
        {"missing file", "", 0, "#libtq7param:[read]=file not found\nERR:#libtq7param:[read]=codec not found\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ParamTree tree;
        // The new tree of this row holds no f.par, so skipping the write is enough to test the
        // absent file.
        if (!c.text.empty())
            tree.write("f.par", c.text);
        jt_para_codec_block block{};
        int codec = -5;
        testing::internal::CaptureStdout();
        EXPECT_EQ(jt_para_read_codec(&codec, &block, "f.par"), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(codec, c.codec);
    }
    int codec = 0;
    jt_para_codec_block block{};
    EXPECT_EQ(jt_para_read_codec(nullptr, &block, "f.par"), -1);
    EXPECT_EQ(jt_para_read_codec(&codec, nullptr, "f.par"), -1);
    EXPECT_EQ(jt_para_read_codec(&codec, &block, nullptr), -1);
}

// --- analytics sets -------------------------------------------------------------------

int read_vuza(int expected, jt_para_vuza_block *block, const char *name, int kind, std::string *out)
{
    // The capture covers just the call, and the text goes back through out, so a caller can check
    // the result and the message separately.
    testing::internal::CaptureStdout();
    int rc = jt_para_read_vuza(&expected, block, name, kind);
    *out = testing::internal::GetCapturedStdout();
    return rc;
}

TEST(ParamVuzaSets, TaGoldenAndDefaults)
{
    ParamTree tree;
    tree.fixture("ta.par");
    jt_para_vuza_block block;
    std::memset(&block, kFill, sizeof(block));
    std::string out;
    ASSERT_EQ(read_vuza(JT_PARA_CODEC_TA, &block, "ta.par", JT_PARA_VUZA_ALL, &out), 0);
    EXPECT_EQ(out, "");
    std::vector<uint8_t> got((uint8_t *)&block.stTa, (uint8_t *)&block.stTa + 28);
    // Bytes 4 to 7 are missing from the list on purpose: the reader leaves them at kFill even when
    // the whole set is read.
    EXPECT_EQ(got, image(28, {F(0, 2, 2), F(2, 2, 1), F(8, 2, 3), F(10, 2, 15), F(12, 1, 60), F(13, 1, 35),
                              F(14, 2, 12), F(16, 2, 20), F(18, 2, 0), F(20, 2, 44), F(22, 1, 6), F(23, 1, 55),
                              F(24, 2, 7), F(26, 2, 120)}));

    // Only the required keys: every optional one takes its default, word 18 is cleared.
    tree.write("tad.par", "codec=ta\nnotifyDetectNum=2\nnotifyCtrl=1\ndfAlarmMtd=3\ndfAlarmTime=15\n");
    std::memset(&block, kFill, sizeof(block));
    ASSERT_EQ(read_vuza(JT_PARA_CODEC_TA, &block, "tad.par", JT_PARA_VUZA_CTRL, &out), 0);
    got.assign((uint8_t *)&block.stTa, (uint8_t *)&block.stTa + 28);
    // Bytes 0 to 3 stay filled although the file has notifyDetectNum and notifyCtrl, because the
    // CTRL kind does not deliver the ini part. The nonzero defaults all differ from the numbers in
    // ta.par, 50 against 60 at byte 12 for example, so the golden check cannot pass on defaults.
    EXPECT_EQ(got, image(28, {F(8, 2, 3), F(10, 2, 15), F(12, 1, 50), F(13, 1, 30), F(14, 2, 10), F(16, 2, 10),
                              F(18, 2, 0), F(20, 2, 40), F(22, 1, 5), F(23, 1, 50), F(24, 2, 5), F(26, 2, 100)}));
}

TEST(ParamVuzaSets, FdGolden)
{
    ParamTree tree;
    tree.fixture("fd.par");
    jt_para_vuza_block block;
    std::memset(&block, kFill, sizeof(block));
    void *const sentinel = &block;   // pointer words are the caller's: left alone
    // These must be set after the memset, which would otherwise overwrite them with fill bytes.
    block.stFd.stCtrl.pvDeadBand = sentinel;
    block.stFd.stCtrl.pvWindArea = sentinel;
    std::string out;
    ASSERT_EQ(read_vuza(JT_PARA_CODEC_FD, &block, "fd.par", JT_PARA_VUZA_ALL, &out), 0);
    EXPECT_EQ(out, "");
    // Compared member by member and not as an image, because the block holds real addresses that
    // change from run to run.
    const TQ7_VAL_FD_PARAM &fd = block.stFd;
    EXPECT_EQ(fd.usNotifyDetectNum, 10);
    EXPECT_EQ(fd.usNotifyCtrl, 1);
    const TQ7_VAL_FD_CTRL &c = fd.stCtrl;
    // Still the fill, as is ulWind below: the reader succeeds without setting these two members.
    EXPECT_EQ(c.ulReserved, 0xAAAAAAAAu);
    EXPECT_EQ(c.ucVFlipOn, 1);
    EXPECT_EQ(c.ucDeadBandOn, 0);
    EXPECT_EQ(c.ucAlmMtd, 2);
    EXPECT_EQ(c.ucSizeChkMtd, 1);
    EXPECT_EQ(c.ucFaceTotal, 12);
    EXPECT_EQ(c.ucThreshRatio, 70);
    EXPECT_EQ(c.ucAngle, 3);
    EXPECT_EQ(c.ucAngleMtd, 1);
    EXPECT_EQ(c.usMinSize, 20);
    EXPECT_EQ(c.usMaxSize, 400);
    EXPECT_EQ(c.pvDeadBand, sentinel);
    EXPECT_EQ(c.ulWind, 0xAAAAAAAAu);
    EXPECT_EQ(c.pvWindArea, sentinel);
}

TEST(ParamVuzaSets, OdGoldenWritesThroughTheSubRecordPointers)
{
    ParamTree tree;
    tree.fixture("od.par");
    jt_para_vuza_block block;
    std::memset(&block, kFill, sizeof(block));
    // The caller owns these records and links them into the control part. The reader writes
    // through the pointers, so they have to outlive the call.
    TQ7_VAL_OD_CTRL_DO det_obj;
    TQ7_VAL_OD_CTRL_DO_TH det_th;
    TQ7_VAL_OD_CTRL_SO stay_obj;
    TQ7_VAL_OD_CTRL_SO_TH stay_th;
    std::memset(&det_obj, kFill, sizeof(det_obj));
    std::memset(&det_th, kFill, sizeof(det_th));
    std::memset(&stay_obj, kFill, sizeof(stay_obj));
    std::memset(&stay_th, kFill, sizeof(stay_th));
    TQ7_VAL_OD_CTRL &c = block.stOd.stCtrl;
    // Linked after the block was filled; in the other order the memset would replace the addresses
    // with fill bytes.
    c.pstDo = &det_obj;
    c.pstDoTh = &det_th;
    c.pstSo = &stay_obj;
    c.pstSoTh = &stay_th;
    // Null is accepted for these three: the read below succeeds without a mask, a vmf record or a
    // detection area.
    c.pstMask = nullptr;
    c.pstVmf = nullptr;
    c.pstDetArea = nullptr;
    std::string out;
    ASSERT_EQ(read_vuza(JT_PARA_CODEC_OD, &block, "od.par", JT_PARA_VUZA_ALL, &out), 0);
    EXPECT_EQ(out, "");
    std::vector<uint8_t> ini((uint8_t *)&block.stOd, (uint8_t *)&block.stOd + 12);
    EXPECT_EQ(ini, image(12, {F(0, 4, 8), F(4, 4, 3), F(8, 2, 1), F(10, 2, 2)}));
    EXPECT_EQ(c.ulReserved, 0xAAAAAAAAu);
    EXPECT_EQ(c.usFlags, 0x8001);
    EXPECT_EQ(c.ucResolution, 2);
    EXPECT_EQ(c.ucInterval, 5);
    EXPECT_EQ(c.ulDiffImgNum, 4u);
    EXPECT_EQ(c.usCropLeft, 0xAAAA);   // the library's geometry, not the file's
    // Copies a whole record, including members the file does not set, so the comparisons below
    // also catch stray writes.
    auto bytes = [](const auto &rec) { return std::vector<uint8_t>((uint8_t *)&rec, (uint8_t *)&rec + sizeof(rec)); };
    // Just the first 4 of 12 bytes come from the file. The other records follow the same pattern:
    // the fields listed are read and the remainder keeps its fill.
    EXPECT_EQ(bytes(det_obj), image(12, {F(0, 4, 16)}));
    EXPECT_EQ(bytes(det_th), image(32, {F(0, 4, 7), F(4, 2, 320), F(6, 2, 240), F(8, 2, 8), F(10, 2, 6)}));
    EXPECT_EQ(bytes(stay_obj), image(24, {F(0, 4, 4)}));
    EXPECT_EQ(bytes(stay_th), image(56, {F(0, 4, 30), F(4, 2, 160), F(6, 2, 120), F(8, 2, 4), F(10, 2, 3)}));

    // The control part without its sub-records fails on the first key that needs one.
    std::memset(&block, 0, sizeof(block));
    EXPECT_EQ(read_vuza(JT_PARA_CODEC_OD, &block, "od.par", JT_PARA_VUZA_CTRL, &out), -1);
    // ret=-1 marks a key that could not be stored, in contrast to ret=0 for an absent one.
    EXPECT_EQ(out, "ERR:#libtq7vuzaParam:[read]=OD doMaxObjNum ret=-1\n");
}

TEST(ParamVuzaSets, FailureLines)
{
    // Kind 0 reads the ini part, 1 the control part and 2 both. With kind 2 the control part
    // decides the result: a failing ini part prints its line but the call still returns 0, so the
    // return value alone does not show that the ini part is incomplete.
    const struct {
        const char *what;
        const char *text;
        int expected;
        int kind;
        int rc;
        const char *out;
    } cases[] = {
        {"value beyond uint16", "codec=ta\nnotifyDetectNum=1\nnotifyCtrl=1\ndfAlarmMtd=1\ndfAlarmTime=1\n"
                                "gcWaitTime=70000\n", 14, 1, -1, "ERR:#libtq7vuzaParam:[read]=TA gcWaitTime ret=-1\n"},
        {"another analytics kind", "codec=fd\n", 13, 2, -1, "ERR:#libtq7vuzaParam:[read]=invalid cpdec parameter\n"},
        {"codec word", "codec=h264\n", 15, 2, -1, "ERR:#libtq7vuzaParam:[read]=unknown codec\n"},
        {"upper case", "codec=FD\n", 15, 2, -1, "ERR:#libtq7vuzaParam:[read]=unknown codec\n"},
        {"no codec", "notifyCtrl=1\n", 15, 2, -1, "ERR:#libtq7vuzaParam:[read]=codec not found\n"},
        {"kind 3", "codec=ta\n", 14, 3, -1, "ERR:#libtq7vuzaParam:[read]=kind is invalid parameter\n"},
        {"kind -1", "codec=ta\n", 14, -1, -1, "ERR:#libtq7vuzaParam:[read]=kind is invalid parameter\n"},
        {"failing ini alone fails", "codec=ta\nnotifyDetectNum=1\ndfAlarmMtd=1\ndfAlarmTime=1\n", 14, 0, -1,
         "ERR:#libtq7vuzaParam:[read]=TA notifyCtrl ret=0\n"},
        {"failing ini with a good control part succeeds", "codec=ta\nnotifyDetectNum=1\ndfAlarmMtd=1\ndfAlarmTime=1\n",
         14, 2, 0, "ERR:#libtq7vuzaParam:[read]=TA notifyCtrl ret=0\n"},
        {"FD control key missing", "codec=fd\nnotifyDetectNum=1\nnotifyCtrl=1\nvFlipOn=1\ndeadBandOn=1\nalmMtd=1\n"
                                   "sizeChkMtd=1\nfaceTotal=1\nthreshRatio=1\nangle=1\nangleMtd=1\nminSize=1\n",
         15, 2, -1, "ERR:#libtq7vuzaParam:[read]=FD maxSize ret=0\n"},
        {"FD uint8 range", "codec=fd\nvFlipOn=256\n", 15, 1, -1, "ERR:#libtq7vuzaParam:[read]=FD vFlipOn ret=-1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ParamTree tree;
        tree.write("v.par", c.text);
        // Zeroed and not filled, because these rows check the result and the printed text and do
        // not look at the block.
        jt_para_vuza_block block{};
        std::string out;
        EXPECT_EQ(read_vuza(c.expected, &block, "v.par", c.kind, &out), c.rc);
        EXPECT_EQ(out, c.out);
    }
    // The expected number is only read.
    ParamTree tree;
    tree.fixture("fd.par");
    // const lets the compiler check the rule as well: the call would not build if the parameter
    // were a plain int pointer.
    const int expected = JT_PARA_CODEC_FD;
    jt_para_vuza_block block{};
    EXPECT_EQ(jt_para_read_vuza(&expected, &block, "fd.par", JT_PARA_VUZA_INI), 0);
    EXPECT_EQ(jt_para_read_vuza(nullptr, &block, "fd.par", 0), -1);
}

// --- user data ------------------------------------------------------------------------

TEST(ParamUserData, SizesAndFailureLines)
{
    // userDataSize in the file is an upper limit. Size 8 with "0102" succeeds and reports 2 bytes,
    // while size 2 with "010203" fails because three bytes do not fit.
    const struct {
        const char *what;
        const char *text;
        int rc;
        // Compared only for rows with rc 0; in the failing rows it has no effect.
        uint32_t id;
        std::vector<uint8_t> bytes;
        const char *out;
    } cases[] = {
        {"size 0 without userData", "userDataId=7\nuserDataSize=0\n", 0, 7, {}, ""},
        {"exact size", "userDataId=0x55\nuserDataSize=4\nuserData=DEADbeef\n", 0, 0x55, {0xDE, 0xAD, 0xBE, 0xEF}, ""},
        {"size becomes the count converted", "userDataId=1\nuserDataSize=8\nuserData=0102\n", 0, 1, {1, 2}, ""},
        {"a huge size reserves only what a line can hold", "userDataId=1\nuserDataSize=4000000000\nuserData=0a0b0c\n",
         0, 1, {0x0A, 0x0B, 0x0C}, ""},
        {"more bytes than the size", "userDataId=1\nuserDataSize=2\nuserData=010203\n", -1, 1, {},
         "ERR:#libtq7param:[read]=USER-DATA userData ret=-1\n"},
        {"userData missing", "userDataId=1\nuserDataSize=2\n", -1, 1, {},
         "ERR:#libtq7param:[read]=USER-DATA userData ret=0\n"},
        {"userDataId missing", "userDataSize=0\n", -1, 0, {}, "ERR:#libtq7param:[read]=USER-DATA userDataId ret=0\n"},
        {"userDataSize missing", "userDataId=3\n", -1, 3, {}, "ERR:#libtq7param:[read]=USER-DATA userDataSize ret=0\n"},
        {"userDataSize invalid", "userDataId=3\nuserDataSize=\n", -1, 3, {},
         "ERR:#libtq7param:[read]=invalid parameter\nERR:#libtq7param:[read]=USER-DATA userDataSize ret=-1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ParamTree tree;
        tree.write("u.par", c.text);
        TQ7_CL_VENC_USER_DATA ud;
        // Leaves a meaningless address in pucUserData. The reader must replace it even when it
        // fails, or the free call at the end of the loop would be given that address.
        std::memset(&ud, 0x5A, sizeof(ud));
        testing::internal::CaptureStdout();
        EXPECT_EQ(jt_para_get_userdata(&ud, "u.par"), c.rc);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        if (c.rc == 0) {
            EXPECT_EQ(ud.ulUserDataId, c.id);
            // An ASSERT and not an EXPECT, because the size is used below as the end of the range
            // read from the buffer.
            ASSERT_EQ(ud.ulUserDataSize, c.bytes.size());
            if (c.bytes.empty()) {
                // No bytes means a null pointer and not an empty allocation, so callers must look
                // at the size before they use the pointer.
                EXPECT_EQ(ud.pucUserData, nullptr);
            } else {
                EXPECT_EQ(std::vector<uint8_t>(ud.pucUserData, ud.pucUserData + ud.ulUserDataSize), c.bytes);
            }
        } else {
            EXPECT_EQ(ud.pucUserData, nullptr);   // nothing left allocated
        }
        // Called after failures too, where the pointer is already null, so a caller can clean up
        // in the same way on both paths.
        jt_para_free_userdata(&ud);
        EXPECT_EQ(ud.pucUserData, nullptr);
    }
    // Null is accepted; there is no result to compare, and the test passes if the call returns.
    jt_para_free_userdata(nullptr);
}

TEST(ParamVuzaForwarders, ReachTheParameterLibrary)
{
    ParamTree tree;
    tree.fixture("od.par");
    char value[JT_PARA_VALUE_MAX];
    uint32_t rate = 0;
    char path[JT_PARA_PATH_MAX];
    // Like the plain readers, these forwarders return 1 for a key that was found, while the set
    // readers return 0 for success.
    EXPECT_EQ(jt_para_read_vuza_ascii(value, "vmfDataFile", "od.par"), 1);
    EXPECT_STREQ(value, "od.vmf");
    EXPECT_EQ(jt_para_read_vuza_ulong(&rate, "targetBitrate", "od.par"), 1);
    EXPECT_EQ(rate, 100000u);
    ASSERT_EQ(jt_para_vuza_get_path("od.vmf", path, JT_PARA_VUZA_DATA_DIR), 0);
    EXPECT_EQ(std::string(path), tree.root() + "/a/b/../../conf/data/vuza/od.vmf");
    EXPECT_EQ(jt_para_vuza_lock("od.par"), 0);
    // The marker lies beside the parameter file in the codec directory, although the data file
    // above resolves to the separate vuza data directory.
    EXPECT_TRUE(std::filesystem::exists(tree.codec_dir() + "od.par.lock"));
    EXPECT_EQ(jt_para_vuza_unlock("od.par"), 0);
}

}  // namespace
