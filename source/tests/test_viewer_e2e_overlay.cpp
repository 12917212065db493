// The overlay end to end: zuview (the live viewer core with the RGB32 software layer) plays our
// own server's H.264 picture of 640 x 360 with its FD, OD and TA tracks. The detector
// stand-in reports the scene's moving object in a 1280 x 720 source; through the e-zoom words
// every shown face box must lie where the scene drew the object at the timestamp of the FD
// result shown with the picture (at most one frame before it), the OD mask cells must cover
// it, and the TA indicator must show exactly while the object is in the left half. zuview
// writes the last picture with its overlay as a PNG.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "scene.h"
#include "stream_camera.h"

namespace {

using stream_test::Camera;
using stream_test::read_file;

constexpr int kWidth = 640, kHeight = 360;
constexpr uint32_t kFrameTicks = 9000;   // 10 fps

// The picture of this test: the server's H.264 fixture at 640 x 360 and 10 fps.
std::string h264_par()
{
    std::string str = read_file(std::string(QC_SOURCE_DIR) + "/server/tests/fixtures/stream/h264_320.par");
    auto set = [&](const std::string &strKey, const std::string &strValue) {
        const size_t ul = str.find("\n" + strKey + "=");
        ASSERT_NE(ul, std::string::npos) << strKey;
        const size_t ulEnd = str.find('\n', ul + 1);
        str.replace(ul + 1, ulEnd - ul - 1, strKey + "=" + strValue);
    };
    set("width", std::to_string(kWidth));
    set("height", std::to_string(kHeight));
    set("frameRate", "10");
    set("refreshRate", "10");
    return str;
}

// The object's box in picture pixels at a timestamp: the 1280 x 720 source halved.
struct Rect {
    int l, t, r, b;
};
Rect object_at(uint32_t ulTs)
{
    const tq7::Box b = tq7::scene_object(ulTs, tq7::kSourceWidth, tq7::kSourceHeight);
    // The mapping of a face [x0, x1]: left = x0 / 2, right = (x1 + 1) / 2, truncated.
    return Rect{b.iLeft / 2, b.iTop / 2, (b.iLeft + b.iWidth) / 2, (b.iTop + b.iHeight) / 2};
}

TEST(ViewOverlay, BoxesFollowTheObject)
{
    Camera cam;
    stream_test::write_file(cam.root() + "/conf/codec/h264.par", h264_par());
    ASSERT_TRUE(cam.start()) << cam.output();
    const std::string strDir = cam.root();
    const std::string strCmd = "timeout 60 " + std::string(QC_ZUVIEW_BIN) +
                               " caSourceAddress=127.0.0.1 caUrl=" + cam.url("unicast/h264:h264.par+fd:fd.par+od:od.par+ta:ta.par") +
                               " iProtocol=1 seconds=6 picture=" + strDir + "/last.ppm overlay=" + strDir +
                               "/last.png log=" + strDir + "/frames.txt >" + strDir + "/zuview.out 2>&1";
    std::atomic<bool> bDone{false};
    int iExit = -1;
    std::thread th([&] {
        iExit = stream_test::run(strCmd);
        bDone.store(true);
    });
    while (!bDone.load()) {
        cam.drain();
    }
    th.join();
    const std::string strOut = read_file(strDir + "/zuview.out");
    ASSERT_EQ(iExit, 0) << strOut;
    EXPECT_NE(strOut.find("last picture with its overlay"), std::string::npos) << strOut;
    EXPECT_EQ(read_file(strDir + "/last.png").substr(1, 3), "PNG");
    const char *pcKeep = getenv("QC_OVERLAY_PNG");   // where a person wants to look at it
    if (pcKeep != nullptr) {
        std::filesystem::copy_file(strDir + "/last.png", pcKeep, std::filesystem::copy_options::overwrite_existing);
    }

    std::istringstream in(read_file(strDir + "/frames.txt"));
    std::string strLine;
    uint32_t ulPicture = 0, ulFd = 0, ulOd = 0;
    bool bPicture = false, bFd = false, bOd = false, bTaSeen = false, bTaExpected = false, bTaRefresh = false;
    int iFaces = 0, iMasks = 0, iTaOn = 0, iTaOff = 0, iPictures = 0;
    while (std::getline(in, strLine)) {
        std::istringstream ln(strLine);
        std::string strTag;
        ln >> strTag;
        if (strTag == "V") {
            ln >> ulPicture;
            bPicture = true;
            bTaRefresh = false;
        } else if (strTag == "M") {
            int iKind = 0, iLen = 0;
            uint32_t ulTs = 0;
            ln >> iKind >> ulTs >> iLen;
            if (iKind == 0) {
                ulFd = ulTs;
                bFd = true;
            } else if (iKind == 1 && iLen > 100) {   // a mask payload, not the one-object list
                ulOd = ulTs;
                bOd = true;
            } else if (iKind == 2) {
                // Alarms of one refresh are OR-ed; the state lives until the next refresh with TA.
                const tq7::Box b = tq7::scene_object(ulTs, tq7::kSourceWidth, tq7::kSourceHeight);
                const bool bLeft = b.iLeft + b.iWidth / 2 < tq7::kSourceWidth / 2;
                bTaExpected = (bTaRefresh && bTaExpected) || bLeft;
                bTaRefresh = bTaSeen = true;
            }
        } else if (strTag == "O" && bPicture) {
            ++iPictures;
            int iChanged = 0, iBoxes = 0, iCells = 0, iTa = 0;
            std::string s;
            ln >> iChanged >> s >> iBoxes;
            Rect stBox{};
            if (iBoxes == 1) {
                ln >> stBox.l >> stBox.t >> stBox.r >> stBox.b;
            }
            Rect stCells{};
            ln >> s >> iCells >> stCells.l >> stCells.t >> stCells.r >> stCells.b >> s >> iTa;
            if (bFd && iBoxes == 1) {
                ++iFaces;
                EXPECT_LE(static_cast<int32_t>(ulPicture - ulFd), static_cast<int32_t>(kFrameTicks)) << strLine;
                EXPECT_GE(static_cast<int32_t>(ulPicture - ulFd), 0) << strLine;
                const Rect e = object_at(ulFd);
                EXPECT_NEAR(stBox.l, e.l, 1) << strLine << " fd " << ulFd;
                EXPECT_NEAR(stBox.t, e.t, 1) << strLine << " fd " << ulFd;
                EXPECT_NEAR(stBox.r, std::min(e.r, kWidth - 1), 1) << strLine << " fd " << ulFd;
                EXPECT_NEAR(stBox.b, std::min(e.b, kHeight - 1), 1) << strLine << " fd " << ulFd;
            }
            if (bOd && iCells > 0) {
                ++iMasks;
                const Rect e = object_at(ulOd);
                EXPECT_LE(stCells.l, e.l) << strLine;
                EXPECT_LE(stCells.t, e.t) << strLine;
                EXPECT_GE(stCells.r + 1, std::min(e.r, kWidth)) << strLine;
                EXPECT_GE(stCells.b + 1, std::min(e.b, kHeight)) << strLine;
            }
            if (bTaSeen) {
                EXPECT_EQ(iTa, bTaExpected ? 1 : 0) << strLine;
                (iTa != 0 ? iTaOn : iTaOff)++;
            }
            bPicture = false;
        }
    }
    EXPECT_GT(iPictures, 40) << strOut;
    EXPECT_GT(iFaces, 40) << strOut;
    EXPECT_GE(iMasks, 3) << strOut;
    EXPECT_GT(iTaOn + iTaOff, 40) << strOut;
    cam.expect_clean();
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

}   // namespace
