// The analytics data-file loader: the header's kind and size decide what reaches the area, a
// payload longer than the area is cut to it, short or foreign files and a busy set lock fail
// with their lines and leave the area untouched.
#include <sys/stat.h>

#include "vuza_fixture.h"

namespace {

// Runs against the fake back end; the data directory the cases write into is made by the base's
// SetUp.
class VuzaLoader : public VuzaTest {
protected:
    VuzaLoader() : VuzaTest("fake") {}
};

// Fills the area before each call, so a byte that still holds it afterwards counts as unwritten.
constexpr uint8_t kSentinel = 0xEE;
const std::string kFunc = "jt_enc_vuza_set_dat";

// The complete line, newline included: the tests compare all of stderr with it, so an extra
// message fails them too.
std::string err_line(const std::string& sText)
{
    return "ERR:#libcodecif:[" + kFunc + "]:" + sText + "\n";
}

}  // namespace

TEST_F(VuzaLoader, Table)
{
    // 88 bytes more than the 612-byte area of the row that cuts it.
    const std::vector<uint8_t> vVmf = ramp(700, 5);
    const std::vector<uint8_t> vMask = mask_payload();
    struct Case {
        const char* pcWhat;
        const char* pcWant;     // fourCC asked for
        std::string sFile;      // bytes of the file ("" : no file)
        // The size told to the loader; the real buffer is 16 bytes longer.
        uint32_t ulCapacity;
        int iRet;
        std::string sErr, sOut;
        std::vector<uint8_t> vExpect;  // what the area then holds (empty: untouched)
    };
    const std::string sBig = dat_bytes("VVMF", vVmf);
    // The short rows keep 100 bytes, less than the 128-byte header, and 200 bytes, which leaves 72
    // of the payload. The last hostile row holds 700 real bytes, enough to fill the area of 612,
    // yet must fail because the header claims more than the file has. 0xFFFFFFFE is used since
    // dat_bytes takes ~0u as "the real size".
    const Case aCases[] = {
        {"whole payload", "VMSK", dat_bytes("VMSK", vMask), 276, 0, "", "", vMask},
        {"payload exactly the area", "VVMF", dat_bytes("VVMF", ramp(612)), 612, 0, "", "", ramp(612)},
        {"too long: cut to the area", "VVMF", sBig, 612, 0, "", "#libcodecif:[" + kFunc + "]:dat-file is too long\n",
         std::vector<uint8_t>(vVmf.begin(), vVmf.begin() + 612)},
        {"empty payload", "VDED", dat_bytes("VDED", {}), 64, 0, "", "", {}},
        {"another kind", "VVMF", dat_bytes("VMSK", vMask), 612, -1, err_line("dat-file type failed type:[VVMF] fourCC[VMSK]"), "", {}},
        {"short header", "VMSK", dat_bytes("VMSK", vMask).substr(0, 100), 276, -1, err_line("dat-file read failed"), "", {}},
        {"short payload", "VMSK", dat_bytes("VMSK", vMask).substr(0, 200), 276, -1, err_line("dat-file read failed"), "", {}},
        {"hostile size, no payload", "VVMF", dat_bytes("VVMF", ramp(8), 0xFFFFFFFEu), 612, -1, err_line("dat-file read failed"),
         "", {}},
        {"hostile size beyond the area", "VVMF", dat_bytes("VVMF", ramp(700), 0x7FFFFFF0u), 612, -1,
         err_line("dat-file read failed"), "", {}},
        {"missing file", "VMSK", "", 276, -1, err_line("dat-file open failed"), "", {}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcWhat);
        const std::string sName = "case.dat";
        // Every row uses the same name, so the file of the row before must go or the missing-file
        // row would find it.
        std::filesystem::remove(data_dir() + sName);
        if (!c.sFile.empty()) {
            write_dat(sName, c.sFile);
        }
        // The 16 bytes past the capacity catch a write beyond the area.
        std::vector<uint8_t> vArea(c.ulCapacity + 16, kSentinel);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const int iRet = jt_enc_vuza_set_dat(c.pcWant, sName.c_str(), vArea.data(), c.ulCapacity);
        // Both captures end before the row's first check that can fail, as gtest prints failures
        // to stdout and a running capture would swallow them.
        const std::string sOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.sErr);
        EXPECT_EQ(sOut, c.sOut);
        EXPECT_EQ(iRet, c.iRet);
        // For the cut row, bytes 0 to 611 must match the payload and 612 to 627 the sentinel. A
        // failing row expects no payload, so its whole buffer must be sentinel.
        for (size_t i = 0; i < vArea.size(); ++i) {
            const uint8_t ucWant = i < c.vExpect.size() ? c.vExpect[i] : kSentinel;
            ASSERT_EQ(vArea[i], ucWant) << "byte " << i;
        }
    }
}

TEST_F(VuzaLoader, ANonRegularFileIsRefusedWithoutWaiting)
{
    // A FIFO would block a plain open until a writer came; a directory cannot be read.
    const std::string sFifo = data_dir() + "pipe.dat";
    ASSERT_EQ(mkfifo(sFifo.c_str(), 0600), 0);
    std::filesystem::create_directories(data_dir() + "dir.dat");
    uint8_t auc[16];
    for (const char* pcName : {"pipe.dat", "dir.dat"}) {
        SCOPED_TRACE(pcName);
        testing::internal::CaptureStderr();
        EXPECT_EQ(jt_enc_vuza_set_dat("VMSK", pcName, auc, sizeof(auc)), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), err_line("dat-file open failed"));
    }
}

TEST_F(VuzaLoader, BusySetLockFailsBeforeReading)
{
    // The file is good, so only the lock can make the call fail.
    write_dat("m.dat", dat_bytes("VMSK", mask_payload()));
    // The parent directory does not exist, so no lock file can be opened or created there.
    const std::string sLock = m_tree.root() + "/no/such/dir/flock";
    jt_para_set_set_lock_path(sLock.c_str());
    uint8_t auc[276];
    testing::internal::CaptureStderr();
    EXPECT_EQ(jt_enc_vuza_set_dat("VMSK", "m.dat", auc, sizeof(auc)), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), err_line(sLock + " is busy. please try again."));
    // Puts the fixture's lock path back. The checks above are EXPECT, not ASSERT, so this line is
    // reached even when they fail.
    jt_para_set_set_lock_path(m_tree.set_lock().c_str());
}

TEST_F(VuzaLoader, BadArgumentsFailQuietly)
{
    // With a good file in place, each call below spoils just one argument.
    write_dat("m.dat", dat_bytes("VMSK", mask_payload()));
    uint8_t auc[276];
    testing::internal::CaptureStderr();
    // The fourCC must have exactly four characters: three and five are both refused.
    EXPECT_EQ(jt_enc_vuza_set_dat("VMS", "m.dat", auc, sizeof(auc)), -1);
    EXPECT_EQ(jt_enc_vuza_set_dat("VMSKX", "m.dat", auc, sizeof(auc)), -1);
    EXPECT_EQ(jt_enc_vuza_set_dat(nullptr, "m.dat", auc, sizeof(auc)), -1);
    EXPECT_EQ(jt_enc_vuza_set_dat("VMSK", nullptr, auc, sizeof(auc)), -1);
    EXPECT_EQ(jt_enc_vuza_set_dat("VMSK", "m.dat", nullptr, sizeof(auc)), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
