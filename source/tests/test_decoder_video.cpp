// Video decoder wrappers: result codes and edge cases, and pictures byte-identical to ffmpeg's
// own decode of the same H.264 and JPEG streams.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>

#include "decoder_fixtures.h"
#include "decoder_video.h"

using dectest::Bytes;

namespace {

// The decoder comes from a factory function, so the smart pointer must hand it back to
// vDeleteVideoDecoder instead of calling delete on it.
struct VideoDeleter {
    void operator()(Decoder_Video *p) const { vDeleteVideoDecoder(p); }
};
using VideoPtr = std::unique_ptr<Decoder_Video, VideoDeleter>;

// Creates and initialises a decoder in one step. It returns a value, so it uses non-fatal checks:
// gtest's ASSERT macros need a void function. An unknown code gives an empty pointer, while a
// failed Init is recorded and the decoder is still returned.
VideoPtr make(int iCode, int iW, int iH, int iColor = DEC_COLOR_RGB32, const Bytes *pvHeader = nullptr)
{
    VideoPtr p(pCreateVideoDecoder(iCode));
    if (!p) {
        ADD_FAILURE() << "no decoder for " << iCode;
        return p;
    }
    // Without a header the pair passed on is a null pointer and length 0, so the pointer and its
    // length agree in both cases.
    VideoDecoderConf stConf{iW, iH, pvHeader ? pvHeader->data() : nullptr, pvHeader ? static_cast<int>(pvHeader->size()) : 0,
                            1, iColor};
    EXPECT_EQ(p->Init(&stConf), 0);
    return p;
}

// A clip of libx264 access units (veryfast, no B-frames, an AUD before each unit).
struct Clip {
    Bytes vStream;
    std::vector<Bytes> vecUnits;
    Bytes vRef;   // ffmpeg's decode in the reference format
};

// Encodes a test pattern, then has ffmpeg decode that same file for the reference. If either run
// fails, the clip comes back empty and the callers' size checks fail. File names depend on the
// size alone, so a second clip of the same size in one directory would use the same two files.
Clip make_h264(const dectest::TempDir &stDir, const std::string &strSize, int iFrames, const std::string &strRefArgs)
{
    Clip c;
    const std::string strIn = stDir.file("s" + strSize + ".264");
    const std::string strRef = stDir.file("r" + strSize + ".raw");
    if (!dectest::ffmpeg("-f lavfi -i testsrc2=size=" + strSize + ":rate=25 -frames:v " + std::to_string(iFrames) +
                         " -c:v libx264 -preset veryfast -bf 0 -pix_fmt yuv420p -x264-params aud=1 -f h264 " + strIn) ||
        !dectest::ffmpeg("-i " + strIn + " " + strRefArgs + " -f rawvideo " + strRef)) {
        return c;
    }
    c.vStream = dectest::read_file(strIn);
    c.vRef = dectest::read_file(strRef);
    std::vector<size_t> vecOff = dectest::aud_offsets(c.vStream);
    // The stream's end closes the last unit: 10 delimiters give 11 offsets and so 10 neighbouring
    // pairs. With no delimiter the list holds one entry and no unit is cut.
    vecOff.push_back(c.vStream.size());
    for (size_t i = 0; i + 1 < vecOff.size(); ++i) {
        c.vecUnits.emplace_back(c.vStream.begin() + static_cast<long>(vecOff[i]), c.vStream.begin() + static_cast<long>(vecOff[i + 1]));
    }
    return c;
}

// Decodes the stream one picture per call (the consumed count moves the input on) and checks
// each picture against the reference.
void expect_matches(Decoder_Video *p, const Bytes &vStream, const Bytes &vRef, size_t ulPictures)
{
    // The size comes from the decoder, so it follows the configured size and colour mode. For
    // 640x360 RGB32 it is 640 * 360 * 4 = 921600 bytes.
    const int iPic = p->iGetPictureSize();
    // Must come before the loop, because the memcmp below reads the reference at n * iPic without
    // a check of its own. Ten pictures of 921600 bytes need 9216000.
    ASSERT_EQ(vRef.size(), ulPictures * static_cast<size_t>(iPic));
    Bytes vOut(static_cast<size_t>(iPic));
    size_t ulPos = 0;
    for (size_t n = 0; n < ulPictures; ++n) {
        int iConsumed = -1;
        // The input offered is the whole rest of the stream, and the output room of exactly one
        // picture is what stops the call after one.
        ASSERT_EQ(p->Decode(vStream.data() + ulPos, static_cast<int>(vStream.size() - ulPos), vOut.data(), iPic, &iConsumed), iPic)
            << "picture " << n;
        // With a count of 0 the next call would be given the same bytes again, and the mismatch
        // would be reported against the wrong picture.
        ASSERT_GT(iConsumed, 0);
        ulPos += static_cast<size_t>(iConsumed);
        ASSERT_EQ(0, memcmp(vOut.data(), vRef.data() + n * static_cast<size_t>(iPic), static_cast<size_t>(iPic))) << "picture " << n;
    }
    EXPECT_EQ(ulPos, vStream.size());
}

// Turns ffmpeg's planar order Y, U, V into the decoder's Y, V, U by exchanging the two chroma
// planes of each picture. The luma keeps its place, and a trailing part shorter than a picture is
// left as it was.
Bytes swap_yv12(const Bytes &vI420, int iW, int iH)
{
    Bytes v = vI420;
    // For 640x360 the luma is 230400 bytes, each chroma plane 57600 and the picture 345600.
    const size_t ulLuma = static_cast<size_t>(iW) * iH, ulChroma = ulLuma / 4, ulPic = ulLuma + 2 * ulChroma;
    for (size_t ulBase = 0; ulBase + ulPic <= v.size(); ulBase += ulPic) {
        // Both copies read from the untouched input and write to the copy; swapping within one
        // buffer this way would lose a plane after the first copy.
        std::copy_n(vI420.begin() + static_cast<long>(ulBase + ulLuma + ulChroma), ulChroma, v.begin() + static_cast<long>(ulBase + ulLuma));
        std::copy_n(vI420.begin() + static_cast<long>(ulBase + ulLuma), ulChroma, v.begin() + static_cast<long>(ulBase + ulLuma + ulChroma));
    }
    return v;
}

// bgr0 is four bytes per pixel, blue first. The neighbor flag makes ffmpeg repeat chroma samples;
// an interpolating scaler would give other values and break the byte-for-byte comparison.
const char *kRgbRef = "-pix_fmt bgr0 -sws_flags neighbor";

}   // namespace

TEST(DecoderVideo, FactoryAndConfigurationResults)
{
    for (int iCode : {6, 10, 13, -1}) {
        EXPECT_EQ(pCreateVideoDecoder(iCode), nullptr) << iCode;
    }
    struct {
        // 642 and 482 are not multiples of 4, so they fail on alignment. 8200 is a multiple of 8
        // and fails for being above 8192, which itself passes. Zero and negative sizes get the
        // same -2.
        int iW, iH, iExpect;
    } astCases[] = {{640, 480, 0}, {642, 480, -2}, {640, 482, -2}, {0, 480, -2}, {640, -8, -2},
                    {8192, 8, 0},  {8200, 8, -2},  {8, 8200, -2}};
    for (int iCode : {DEC_CODE_H264, DEC_CODE_JPEG}) {
        VideoPtr p(pCreateVideoDecoder(iCode));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->Init(nullptr), DEC_ERR_ARG);
        // One wrapper runs through all the cases, so a good Init is followed by a refused one. The
        // last entry must be a refused size, since the checks after the loop expect a closed
        // wrapper.
        for (const auto &c : astCases) {
            VideoDecoderConf stConf{c.iW, c.iH, nullptr, 0, 1, DEC_COLOR_RGB32};
            EXPECT_EQ(p->Init(&stConf), c.iExpect) << iCode << " " << c.iW << "x" << c.iH;
        }
        // After a failed Init the wrapper is closed, and it can be initialised again.
        uint8_t aucIn[8] = {0, 0, 0, 1, 0x09, 0xF0}, aucOut[16];
        // The six bytes are a start code and an access unit delimiter, so the arguments themselves
        // are well formed and the closed state is what gives the error.
        EXPECT_EQ(p->Decode(aucIn, 6, aucOut, 16, nullptr), DEC_ERR_INIT);
        EXPECT_EQ(p->iSetOutputPitch(64), DEC_ERR_INIT);
        VideoDecoderConf stConf{16, 16, nullptr, 0, 0, DEC_COLOR_RGB32};
        ASSERT_EQ(p->Init(&stConf), 0);
        EXPECT_EQ(p->iGetPictureSize(), 16 * 16 * 4);
        EXPECT_EQ(p->iSetOutputPitch(-1), DEC_ERR_ARG);
        // The pitch counts pixels, not bytes: 8 is narrower than the 16-pixel picture and is
        // refused, while 0 is accepted.
        EXPECT_EQ(p->iSetOutputPitch(8), DEC_ERR_ARG);
        EXPECT_EQ(p->iSetOutputPitch(0), 0);
        std::vector<uint8_t> vOut(16 * 16 * 4);
        // 1024 is exactly one 16x16 RGB32 picture, so none of these three calls can fail for lack
        // of output room instead of for its bad argument.
        EXPECT_EQ(p->Decode(nullptr, 6, vOut.data(), 1024, nullptr), DEC_ERR_ARG);
        EXPECT_EQ(p->Decode(aucIn, 0, vOut.data(), 1024, nullptr), DEC_ERR_ARG);
        EXPECT_EQ(p->Decode(aucIn, 6, nullptr, 1024, nullptr), DEC_ERR_ARG);
        EXPECT_EQ(p->Close(), 0);
        EXPECT_EQ(p->Decode(aucIn, 6, vOut.data(), 1024, nullptr), DEC_ERR_INIT);
        // YV12 output: no pitch to set, the picture is 12 bits per pixel.
        stConf.iColorMode = 1;
        ASSERT_EQ(p->Init(&stConf), 0);
        EXPECT_EQ(p->iGetPictureSize(), 16 * 16 * 3 / 2);
        // The call reports success although the pitch has no effect in this mode; the size stays
        // 16 * 16 * 3 / 2 = 384 bytes.
        EXPECT_EQ(p->iSetOutputPitch(64), 0);
        EXPECT_EQ(p->iGetPictureSize(), 16 * 16 * 3 / 2);
    }
}

// Shares one temporary directory and one ten-picture clip among the tests, so that the encoder
// runs once for them. The tests read the clip and must leave it unchanged, because later ones
// compare against the same bytes.
class DecoderVideoStreams : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The directory must exist before the clip, because make_h264 writes its files there.
        s_pDir = new dectest::TempDir();
        s_pClip = new Clip(make_h264(*s_pDir, "640x360", 10, kRgbRef));
    }
    static void TearDownTestSuite()
    {
        delete s_pClip;
        delete s_pDir;
    }
    static dectest::TempDir *s_pDir;
    static Clip *s_pClip;
};
dectest::TempDir *DecoderVideoStreams::s_pDir;
Clip *DecoderVideoStreams::s_pClip;

TEST_F(DecoderVideoStreams, H264MatchesFfmpeg)
{
    VideoPtr p = make(DEC_CODE_H264, 640, 360);
    expect_matches(p.get(), s_pClip->vStream, s_pClip->vRef, 10);
}

// Streams without delimiters, one with four slices per picture: the access units are found by
// their parameter sets and first slices, and a whole stream given at once yields every picture.
TEST_F(DecoderVideoStreams, H264WithoutDelimitersMatchesFfmpeg)
{
    for (const char *pcParams : {"aud=0", "aud=0:slices=4"}) {
        const std::string strIn = s_pDir->file("noaud.264"), strRef = s_pDir->file("noaud.raw");
        ASSERT_TRUE(dectest::ffmpeg("-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 6 -c:v libx264 -preset veryfast -bf 0 "
                                    "-pix_fmt yuv420p -x264-params " + std::string(pcParams) + " -f h264 " + strIn));
        ASSERT_TRUE(dectest::ffmpeg("-i " + strIn + " " + kRgbRef + " -f rawvideo " + strRef));
        const Bytes vIn = dectest::read_file(strIn), vRef = dectest::read_file(strRef);
        // Six pictures of 921600 bytes make 5529600. The output buffer takes its size from this
        // reference, so a short reference would also hide missing pictures.
        ASSERT_EQ(vRef.size(), 6u * 640 * 360 * 4);
        // A new decoder for each variant keeps the parameter sets of the first stream from helping
        // with the second.
        VideoPtr p = make(DEC_CODE_H264, 640, 360);
        Bytes vOut(vRef.size());
        int iConsumed = -1;
        // The return value is the total number of bytes written, not a picture count. There is
        // room for all six, so the call also has to bring out the last picture, which no later
        // unit follows.
        EXPECT_EQ(p->Decode(vIn.data(), static_cast<int>(vIn.size()), vOut.data(), static_cast<int>(vOut.size()), &iConsumed),
                  static_cast<int>(vRef.size())) << pcParams;
        EXPECT_EQ(iConsumed, static_cast<int>(vIn.size())) << pcParams;
        EXPECT_TRUE(vOut == vRef) << pcParams;
    }
}

TEST_F(DecoderVideoStreams, H264CroppedFullHdMatchesFfmpeg)
{
    // H.264 codes whole 16-line macroblock rows, and 1080 is not a multiple of 16. The coded
    // picture has 1088 lines and the stream's cropping removes 8, which must not reach the output.
    Clip c = make_h264(*s_pDir, "1920x1080", 3, kRgbRef);
    VideoPtr p = make(DEC_CODE_H264, 1920, 1080, DEC_COLOR_RGB32);
    expect_matches(p.get(), c.vStream, c.vRef, 3);
}

TEST_F(DecoderVideoStreams, ResizeAndYv12MatchFfmpeg)
{
    // This is the file that make_h264 wrote while the suite was set up; the name has to match the
    // one built there.
    const std::string strIn = s_pDir->file("s640x360.264");
    ASSERT_TRUE(dectest::ffmpeg("-i " + strIn + " -vf scale=320:240:flags=neighbor -pix_fmt bgr0 -f rawvideo " +
                                s_pDir->file("small.raw")));
    // The configured size differs from the stream's 640x360, so the decoder has to scale: 2 to 1
    // across and 3 to 2 down. The reference uses nearest-neighbour scaling for the same reason as
    // the colour conversion does.
    VideoPtr p = make(DEC_CODE_H264, 320, 240);
    expect_matches(p.get(), s_pClip->vStream, dectest::read_file(s_pDir->file("small.raw")), 10);

    ASSERT_TRUE(dectest::ffmpeg("-i " + strIn + " -pix_fmt yuv420p -sws_flags neighbor -f rawvideo " + s_pDir->file("i420.raw")));
    // Colour mode 0 gives planar output with V before U, hence the swapped reference.
    VideoPtr pYv12 = make(DEC_CODE_H264, 640, 360, 0);
    expect_matches(pYv12.get(), s_pClip->vStream, swap_yv12(dectest::read_file(s_pDir->file("i420.raw")), 640, 360), 10);
}

TEST_F(DecoderVideoStreams, JpegMatchesFfmpeg)
{
    // The two formats differ in vertical chroma resolution: 4:2:0 has one chroma line for two luma
    // lines, 4:2:2 one for each.
    for (const char *pcFormat : {"yuvj420p", "yuvj422p"}) {
        const std::string strIn = s_pDir->file(std::string(pcFormat) + ".mjpeg");
        const std::string strRef = s_pDir->file(std::string(pcFormat) + ".raw");
        ASSERT_TRUE(dectest::ffmpeg("-f lavfi -i testsrc2=size=640x480:rate=25 -frames:v 3 -c:v mjpeg -q:v 3 -pix_fmt " +
                                    std::string(pcFormat) + " -f mjpeg " + strIn));
        ASSERT_TRUE(dectest::ffmpeg("-f mjpeg -i " + strIn + " " + kRgbRef + " -f rawvideo " + strRef));
        VideoPtr p = make(DEC_CODE_JPEG, 640, 480);
        // The file is three JPEG images one after another, so the consumed count has to end
        // exactly at the end of each image.
        expect_matches(p.get(), dectest::read_file(strIn), dectest::read_file(strRef), 3);
    }
}

TEST_F(DecoderVideoStreams, H264EdgeCases)
{
    const std::vector<Bytes> &u = s_pClip->vecUnits;
    ASSERT_GE(u.size(), 3u);
    const int iPic = 640 * 360 * 4;
    // The 0xAB fill marks bytes that were not written. The 64 extra bytes lie behind the room for
    // two pictures and show whether a call runs on past them.
    Bytes vOut(static_cast<size_t>(2 * iPic) + 64, 0xAB);
    int iConsumed = -1;

    // A slice before any parameter set: -6, with the unit read.
    VideoPtr p = make(DEC_CODE_H264, 640, 360);
    EXPECT_EQ(p->Decode(u[1].data(), static_cast<int>(u[1].size()), vOut.data(), iPic, &iConsumed), DEC_ERR_NO_STREAM);
    EXPECT_EQ(iConsumed, static_cast<int>(u[1].size()));

    // One byte short of a picture: -4, nothing read, nothing written.
    EXPECT_EQ(p->Decode(u[0].data(), static_cast<int>(u[0].size()), vOut.data(), iPic - 1, &iConsumed), DEC_ERR_OUTPUT);
    // As nothing is consumed, a caller can repeat the call with the same input and a larger
    // buffer.
    EXPECT_EQ(iConsumed, 0);
    EXPECT_EQ(vOut[0], 0xAB);

    // Two pictures and room for two, then a trailing end-of-stream unit that is consumed.
    Bytes vTwo = u[0];
    vTwo.insert(vTwo.end(), u[1].begin(), u[1].end());
    vTwo.insert(vTwo.end(), {0, 0, 0, 1, 0x0B});
    p = make(DEC_CODE_H264, 640, 360);
    EXPECT_EQ(p->Decode(vTwo.data(), static_cast<int>(vTwo.size()), vOut.data(), static_cast<int>(vOut.size()), &iConsumed), 2 * iPic);
    EXPECT_EQ(iConsumed, static_cast<int>(vTwo.size()));
    EXPECT_EQ(0, memcmp(vOut.data(), s_pClip->vRef.data(), static_cast<size_t>(2 * iPic)));
    // The call was told of the extra 64 bytes as well, yet output ends with the second picture.
    EXPECT_EQ(vOut[static_cast<size_t>(2 * iPic)], 0xAB);

    // Room for one of the two: the second unit stays unread.
    p = make(DEC_CODE_H264, 640, 360);
    // 2 * 921600 - 1 = 1843199 bytes hold one whole picture; the remainder, one byte short, must
    // not receive part of the second.
    EXPECT_EQ(p->Decode(vTwo.data(), static_cast<int>(vTwo.size()), vOut.data(), 2 * iPic - 1, &iConsumed), iPic);
    EXPECT_EQ(iConsumed, static_cast<int>(u[0].size()));

    // Parameter sets given at Init: the stream may start at a picture without them.
    size_t ulSlice = 0;   // the header is the first unit up to its first slice
    for (size_t i = 0; i + 4 < u[0].size(); ++i) {
        // Looks for a three-byte start code followed by NAL type 5, an IDR slice; the low five
        // bits of the header byte hold the type.
        if (u[0][i] == 0 && u[0][i + 1] == 0 && u[0][i + 2] == 1 && (u[0][i + 3] & 0x1F) == 5) {
            // A zero before the match belongs to a four-byte start code, so the cut moves back by
            // one: a match at 40 after a zero at 39 cuts at 39. The delimiter opens the unit, so a
            // slice is not found at index 0.
            ulSlice = i - (u[0][i - 1] == 0 ? 1 : 0);
            break;
        }
    }
    // Zero means that no slice was found, and the header below would then be empty.
    ASSERT_GT(ulSlice, 0u);
    Bytes vHeader(u[0].begin(), u[0].begin() + static_cast<long>(ulSlice));
    p = make(DEC_CODE_H264, 640, 360, DEC_COLOR_RGB32, &vHeader);
    const Bytes vIdr(u[0].begin() + static_cast<long>(ulSlice), u[0].end());
    EXPECT_EQ(p->Decode(vIdr.data(), static_cast<int>(vIdr.size()), vOut.data(), iPic, &iConsumed), iPic);
    EXPECT_EQ(0, memcmp(vOut.data(), s_pClip->vRef.data(), static_cast<size_t>(iPic)));
    // A header without its parameter sets is refused, and leaves the wrapper closed.
    VideoDecoderConf stBad{640, 360, vIdr.data(), 8, 1, DEC_COLOR_RGB32};
    EXPECT_EQ(p->Init(&stBad), DEC_ERR_NONE);
    EXPECT_EQ(p->iGetPictureSize(), 0);
}

TEST_F(DecoderVideoStreams, PitchWiderThanPicture)
{
    const Bytes &u0 = s_pClip->vecUnits.at(0);
    VideoPtr p = make(DEC_CODE_H264, 640, 360);
    // The pitch is in pixels: 700 * 4 = 2800 bytes a line, of which 2560 are picture and 240 are
    // padding. The picture size and the return value count the padding too.
    const int iPitch = 700;
    ASSERT_EQ(p->iSetOutputPitch(iPitch), 0);
    ASSERT_EQ(p->iGetPictureSize(), iPitch * 4 * 360);
    Bytes vOut(static_cast<size_t>(iPitch) * 4 * 360, 0xAB);
    ASSERT_EQ(p->Decode(u0.data(), static_cast<int>(u0.size()), vOut.data(), static_cast<int>(vOut.size()), nullptr), iPitch * 4 * 360);
    for (size_t y = 0; y < 360; ++y) {
        const uint8_t *pucLine = vOut.data() + y * iPitch * 4;
        ASSERT_EQ(0, memcmp(pucLine, s_pClip->vRef.data() + y * 640 * 4, 640 * 4)) << "line " << y;
        // Padding bytes 2560 to 2799 of each line keep their fill, so a caller can draw into part
        // of a wider surface without losing its neighbours.
        for (size_t x = 640 * 4; x < static_cast<size_t>(iPitch) * 4; ++x) {
            ASSERT_EQ(pucLine[x], 0xAB) << "line " << y;
        }
    }
}

// A pitch whose picture would not fit an int is refused and leaves the picture size alone, so
// the output check still holds: a small buffer gets -4, never a write past its end.
TEST_F(DecoderVideoStreams, PitchBeyondAnIntPictureIsRefused)
{
    const Bytes &u0 = s_pClip->vecUnits.at(0);
    // Largest pitch that fits: 2147483647 / 1440 = 1491308, a picture of 2147483520 bytes. One
    // pixel more gives 2147484960, past INT_MAX. INT_MAX / 4 + 1 overflows already in the bytes of
    // a single line.
    const int iFits = INT_MAX / (4 * 360);
    struct {
        int iPitch;
        int iExpect;
    } const kCases[] = {{iFits, 0}, {iFits + 1, DEC_ERR_ARG}, {INT_MAX / 4 + 1, DEC_ERR_ARG}, {INT_MAX, DEC_ERR_ARG}};
    for (const auto &c : kCases) {
        VideoPtr p = make(DEC_CODE_H264, 640, 360);
        ASSERT_EQ(p->iSetOutputPitch(c.iPitch), c.iExpect) << c.iPitch;
        EXPECT_EQ(p->iGetPictureSize(), c.iExpect == 0 ? iFits * 4 * 360 : 640 * 4 * 360) << c.iPitch;
        // One byte less than the unpadded 921600, so the buffer is too small both for the accepted
        // pitch and for the original size that a refused pitch leaves in place.
        Bytes vOut(640 * 4 * 360 - 1);
        EXPECT_EQ(p->Decode(u0.data(), static_cast<int>(u0.size()), vOut.data(), static_cast<int>(vOut.size()), nullptr),
                  DEC_ERR_OUTPUT)
            << c.iPitch;
    }
}

// Creates, uses and frees both decoder kinds a thousand times. The loop measures no memory itself:
// a leak shows when a create or decode starts to fail, or under a leak checker.
TEST_F(DecoderVideoStreams, NoLeakOverManyCycles)
{
    const Bytes &u0 = s_pClip->vecUnits.at(0);
    Bytes vJpeg;
    {
        const std::string strJpeg = s_pDir->file("tiny.jpg");
        ASSERT_TRUE(dectest::ffmpeg("-f lavfi -i testsrc2=size=64x48 -frames:v 1 -c:v mjpeg -pix_fmt yuvj420p -f mjpeg " + strJpeg));
        vJpeg = dectest::read_file(strJpeg);
    }
    // Sized for the larger H.264 picture and shared with the JPEG decoder, which must return just
    // its own 64 * 48 * 4 = 12288 bytes.
    Bytes vOut(640 * 360 * 4);
    for (int i = 0; i < 1000; ++i) {
        VideoPtr pH264 = make(DEC_CODE_H264, 640, 360);
        ASSERT_EQ(pH264->Decode(u0.data(), static_cast<int>(u0.size()), vOut.data(), static_cast<int>(vOut.size()), nullptr), 640 * 360 * 4);
        VideoPtr pJpeg = make(DEC_CODE_JPEG, 64, 48);
        ASSERT_EQ(pJpeg->Decode(vJpeg.data(), static_cast<int>(vJpeg.size()), vOut.data(), static_cast<int>(vOut.size()), nullptr), 64 * 48 * 4);
    }
}
