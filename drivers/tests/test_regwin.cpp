// regwin on the kernel stand-in: load rules and device numbers, undo of every load step, the
// ioctl's command and record checks with their exact lines, aligned 32-bit transfers, bad
// buffers that must not touch a register, and transfers that must not interleave.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <thread>

#include "kapi_test.h"
#include "regdrv_public.h"

namespace {

// The window given to the simulation. The text parameters in load() must describe the same base
// and size, or the mapping would not match the registers that the tests inspect.
constexpr unsigned long kPhys = 0x7F000000;
constexpr unsigned long kSize = 0x1000;
// A word-aligned offset well inside the window, used for the single-word reads.
constexpr uint32_t kCounter = 0x6FC;

// Calls the driver through its registered operations. Each test loads the module itself, so that
// it can set major and minor or inject a failure beforehand.
class Regwin : public ::testing::Test {
protected:
    void SetUp() override
    {
        kapi::reset();
        kapi::add_window(kPhys, kSize);
    }
    void TearDown() override
    {
        // Skips the unload when the load was refused or the test already unloaded.
        if (kapi::live_cdev() != nullptr)
            kapi_module_exit();
        // Checked after every test, so a temporary transfer buffer that is not freed on some error
        // path fails the test that took that path.
        EXPECT_EQ(kapi::outstanding_allocations(), 0);
        EXPECT_EQ(kapi::misaligned_accesses(), 0);
    }

    // A null name leaves the parameter unset, which differs from setting an empty one; the refusal
    // of a missing name depends on it.
    static void params(const std::string &strAdr, const std::string &strSize, const char *pcName)
    {
        kapi::set_param("adr", strAdr);
        kapi::set_param("size", strSize);
        if (pcName != nullptr)
            kapi::set_param("name", pcName);
    }
    // Sets only the window and the name. Major and minor keep what the test gave before the call,
    // so they must be set first.
    int load()
    {
        params("0x7F000000", "0x1000", "regwin");
        return kapi_module_init();
    }

    // An open descriptor on the live device, as the VFS hands it to the driver.
    long ioctl(unsigned int uCmd, const void *pvArg)
    {
        const cdev *c = kapi::live_cdev();
        if (c == nullptr)
            ADD_FAILURE() << "no live device";
        // The device number is copied from the live device, because the driver logs major and
        // minor from the inode on each call.
        m_stInode.i_rdev = c->dev;
        m_stFile.f_inode = &m_stInode;
        return c->ops->unlocked_ioctl(&m_stFile, uCmd, reinterpret_cast<unsigned long>(pvArg));
    }
    // Wraps one transfer in a record. The address is an offset from the start of the window, not a
    // physical address, and the length is in bytes.
    long xfer(unsigned int uCmd, uint32_t ulAddress, uint32_t ulLength, void *pvData)
    {
        ST_REG_RW st{ulAddress, ulLength, pvData};
        return ioctl(uCmd, &st);
    }

    inode m_stInode{};
    file m_stFile{};
};

TEST_F(Regwin, LoadRulesRefuseBadWindowsAndRegisterNothing)
{
    struct Case {
        const char *pcAdr, *pcSize, *pcName, *pcMajor, *pcMinor;
    } const cases[] = {
        {"0x7F000000", "0", "regwin", "0", "0"},          // empty window
        {"0x7F000004", "0x1000", "regwin", "0", "0"},     // base not on a page
        {"0x7F000000", "0x1004", "regwin", "0", "0"},     // size not whole pages
        {"0x7F000000", "0x1000", nullptr, "0", "0"},      // no name
        {"0x7F000000", "0x1000", "regwin", "240", "0x100000"},   // minor beyond 20 bits
        {"0x7F000000", "0x1000", "regwin", "240", "-1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pcAdr) + " " + c.pcSize + " " + c.pcMinor);
        // The parameters of one row must not reach the next; above all, the row without a name
        // relies on none being left over.
        kapi::reset();
        kapi::add_window(kPhys, kSize);
        params(c.pcAdr, c.pcSize, c.pcName);
        kapi::set_param("major", c.pcMajor);
        kapi::set_param("minor", c.pcMinor);
        EXPECT_EQ(kapi_module_init(), -EINVAL);
        EXPECT_TRUE(kapi::regions().empty());
        EXPECT_EQ(kapi::live_cdev(), nullptr);
        EXPECT_FALSE(kapi::mapped());
        // The entry line stands alone, so the parameters are refused before any number is
        // requested and without a message of their own.
        EXPECT_EQ(kapi::log_texts(), std::vector<std::string>{"regdrv: reg_cdev_init"});
    }
}

TEST_F(Regwin, DeviceNumbersAndLoadLines)
{
    kapi::set_param("major", "0");
    kapi::set_param("minor", "5");   // ignored without a fixed major
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(kapi::regions().size(), 1u);
    const dev_t dyn = kapi::regions()[0].dev;
    // Only the range is checked, since the dynamic major is the kernel's choice. The minor, by
    // contrast, must be 0 although 5 was asked for.
    EXPECT_GE(MAJOR(dyn), 1u);
    EXPECT_EQ(MINOR(dyn), 0u);
    EXPECT_EQ(kapi::regions()[0].strName, "regwin");
    ASSERT_NE(kapi::live_cdev(), nullptr);
    EXPECT_EQ(kapi::live_cdev()->dev, dyn);
#ifdef CONFIG_COMPAT
    // A 32-bit caller needs an entry of its own: its record is shorter than the native one, and
    // the generic helper would pass it on unconverted.
    EXPECT_NE(kapi::live_cdev()->ops->compat_ioctl, nullptr);
    EXPECT_NE(kapi::live_cdev()->ops->compat_ioctl, compat_ptr_ioctl);   // the record holds a pointer
#endif
    const std::vector<std::string> lines{
        "regdrv: reg_cdev_init",
        "regdrv: major number = " + std::to_string(MAJOR(dyn)),
        "regdrv: minor number = 0",
        "regdrv: driver name  = regwin",
        "regdrv: reg address  = 0x7f000000",
        "regdrv: reg size     = 0x1000",
    };
    EXPECT_EQ(kapi::log_texts(), lines);
    // Level 7 is KERN_DEBUG, so a successful load stays out of a normal console.
    for (const kapi::LogLine &l : kapi::log())
        EXPECT_EQ(l.iLevel, 7) << l.strText;

    // Unloading in the middle of the test proves that a second load in the same session works,
    // this time with a fixed number.
    kapi_module_exit();
    EXPECT_TRUE(kapi::regions().empty());
    EXPECT_EQ(kapi::live_cdev(), nullptr);
    EXPECT_FALSE(kapi::mapped());

    // With a major given, the minor counts as well, and the device must be exactly 240:3.
    kapi::set_param("major", "240");
    kapi::set_param("minor", "3");
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(kapi::regions().size(), 1u);
    EXPECT_EQ(kapi::regions()[0].dev, MKDEV(240, 3));
    EXPECT_EQ(kapi::live_cdev()->dev, MKDEV(240, 3));
}

TEST_F(Regwin, FailureAtEachLoadStepLeavesNothingRegistered)
{
    // The major selects the path: 0 goes through alloc_chrdev_region and 240 through
    // register_chrdev_region. The two later steps are each tried with one of them, so the undo is
    // checked for both kinds of number.
    struct Case {
        const char *pcCall;
        const char *pcMajor;
        int iExpected;
        const char *pcLine;
    } const cases[] = {
        {"alloc_chrdev_region", "0", -EBUSY, "regdrv: Error : alloc_chrdev_region (Result:-16)"},
        {"register_chrdev_region", "240", -EBUSY, "regdrv: Error : register_chrdev_region (Result:-16)"},
        {"ioremap", "0", -ENOMEM, "regdrv: Error : ioaddr"},
        {"cdev_add", "240", -EBUSY, "regdrv: Error : cdev_add (Result:-16)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pcCall);
        kapi::reset();
        kapi::add_window(kPhys, kSize);
        kapi::set_param("major", c.pcMajor);
        // The error is injected before the load. ioremap can report failure only as a null
        // pointer, hence -ENOMEM in its row where the others pass on -EBUSY.
        kapi::fail(c.pcCall, -EBUSY);
        EXPECT_EQ(load(), c.iExpected);
        EXPECT_TRUE(kapi::regions().empty());
        EXPECT_EQ(kapi::live_cdev(), nullptr);
        EXPECT_FALSE(kapi::mapped());
        EXPECT_EQ(kapi::log_texts().back(), c.pcLine);
    }
    // A fixed number someone else holds is refused the same way.
    kapi::reset();
    kapi::add_window(kPhys, kSize);
    // The other owner holds minors 0 to 7, so 240:3 falls inside its range without being its first
    // number.
    ASSERT_EQ(kapi_register_chrdev_region(MKDEV(240, 0), 8, "other"), 0);
    kapi::set_param("major", "240");
    kapi::set_param("minor", "3");
    EXPECT_EQ(load(), -EBUSY);
    // The other owner's range must survive. Undoing a registration that never succeeded would
    // remove it and leave zero.
    EXPECT_EQ(kapi::regions().size(), 1u);
    EXPECT_FALSE(kapi::mapped());
}

TEST_F(Regwin, CounterReadIsOneAlignedWordWithItsLines)
{
    ASSERT_EQ(load(), 0);
    kapi::reg(kPhys, kCounter) = 0xFFFFFF00;
    kapi::clear_log();
    // The starting value is recognisable because a read also copies the caller's buffer in and
    // logs its first word: 0x11223344 appears in the first copy line and the register value in the
    // second.
    uint32_t ulValue = 0x11223344;
    EXPECT_EQ(xfer(REGDRV_IOCTL_READ, kCounter, 4, &ulValue), 0);
    EXPECT_EQ(ulValue, 0xFFFFFF00u);
    const dev_t dev = kapi::live_cdev()->dev;
    char acNumbers[64];
    snprintf(acNumbers, sizeof(acNumbers), "regdrv: MajorNumber:0x%04X, MinorNumber:0x0000", MAJOR(dev));
    const std::vector<std::string> lines{
        "regdrv: reg_cdev_ioctl",
        acNumbers,
        "regdrv: IOCTL <READ>",
        "regdrv: copy_from_user : Addr=0x000006fc Data=0x11223344 Length=4",
        "regdrv: copy_to_user : Addr=0x000006fc Data=0xffffff00 Length=4",
    };
    EXPECT_EQ(kapi::log_texts(), lines);
    // One access for four bytes: the register is read once as a whole word, never in bytes or
    // twice. Setting the value through kapi::reg above is not counted.
    ASSERT_EQ(kapi::accesses().size(), 1u);
    EXPECT_FALSE(kapi::accesses()[0].bWrite);
    EXPECT_EQ(kapi::accesses()[0].ulOffset, kCounter);

    // Open and release keep no state and log who they are.
    kapi::clear_log();
    const cdev *c = kapi::live_cdev();
    // m_stInode still carries the device number from the transfer above, which is why open and
    // release log the same numbers.
    EXPECT_EQ(c->ops->open(&m_stInode, &m_stFile), 0);
    EXPECT_EQ(c->ops->release(&m_stInode, &m_stFile), 0);
    EXPECT_EQ(kapi::log_texts(), (std::vector<std::string>{"regdrv: reg_cdev_open", acNumbers,
                                                           "regdrv: reg_cdev_release", acNumbers}));
}

// The 12 bytes a deployed 32-bit camera program passes (two words and its 32-bit pointer), with
// nothing readable after them: the native entry of a 32-bit kernel and the compat entry of a
// 64-bit one must each take exactly those bytes.
TEST_F(Regwin, DeployedThirtyTwoBitRecordIsTwelveBytes)
{
    ASSERT_EQ(load(), 0);
    // The caller's record and buffer at addresses a 32-bit program can have.
#ifdef MAP_32BIT
    const int iLow = MAP_32BIT;   // x86-64: an address below 4 GiB
#else
    const int iLow = 0;           // a 32-bit process has no other
#endif
    // One page holds both the data buffer, at its start, and the record, at offset 2048, so both
    // addresses fit into 32 bits.
    void *pvMap = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | iLow, -1, 0);
    ASSERT_NE(pvMap, MAP_FAILED);
    auto *pulBuf = static_cast<uint32_t *>(pvMap);
    const auto ulPtr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pulBuf));
    // Confirms that the pointer survived being cut to 32 bits. Without this the driver would be
    // handed a different address.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(pulBuf), ulPtr);

    uint8_t *pbRecord = static_cast<uint8_t *>(pvMap) + 2048;
    // Denies the four bytes right after the record. A handler that copied the 16-byte layout of a
    // 64-bit program would run into them and return -EFAULT.
    kapi::deny_user(pbRecord + 12, 4);
    // Lays the three words out by hand instead of using ST_REG_RW, whose size follows the pointer
    // width of the test build.
    auto deployed = [&](unsigned int uCmd, uint32_t ulAddress, uint32_t ulLength) {
        const uint32_t aul[3] = {ulAddress, ulLength, ulPtr};
        memcpy(pbRecord, aul, sizeof(aul));
        const cdev *c = kapi::live_cdev();
        m_stInode.i_rdev = c->dev;
        m_stFile.f_inode = &m_stInode;
        const unsigned long ulArg = reinterpret_cast<uintptr_t>(pbRecord);
#ifdef CONFIG_COMPAT
        // On a 64-bit kernel this entry receives the calls of 32-bit programs and must widen the
        // pointer before it does the transfer.
        return c->ops->compat_ioctl(&m_stFile, uCmd, ulArg);
#else
        return c->ops->unlocked_ioctl(&m_stFile, uCmd, ulArg);
#endif
    };

    kapi::reg(kPhys, kCounter) = 0x12345678;
    EXPECT_EQ(deployed(REGDRV_IOCTL_READ, kCounter, 4), 0);
    EXPECT_EQ(pulBuf[0], 0x12345678u);
    // Two different words show that the length field was taken from the right place and that the
    // order is kept: the first goes to 0x100, the second to 0x104.
    pulBuf[0] = 0xCAFEF00D;
    pulBuf[1] = 0x0BADBEEF;
    EXPECT_EQ(deployed(REGDRV_IOCTL_WRITE, 0x100, 8), 0);
    EXPECT_EQ(kapi::reg(kPhys, 0x100), 0xCAFEF00Du);
    EXPECT_EQ(kapi::reg(kPhys, 0x104), 0x0BADBEEFu);
    // The short record goes through the same parameter checks as the native one; offset 2 is not a
    // multiple of four.
    EXPECT_EQ(deployed(REGDRV_IOCTL_READ, 2, 4), -EINVAL);
    munmap(pvMap, 4096);
}

TEST_F(Regwin, CommandAndRecordChecks)
{
    ASSERT_EQ(load(), 0);
    uint32_t ulValue = 0;
    ST_REG_RW st{kCounter, 4, &ulValue};

    // One bit is flipped in each part of the command: bits 0 and 1 in the number, bit 8 in the
    // type, bits 30 and 31 in the direction. The driver must therefore compare the whole value,
    // not just the number.
    for (unsigned int uBit : {0u, 1u, 8u, 30u, 31u}) {
        kapi::clear_log();
        const unsigned int uCmd = REGDRV_IOCTL_READ ^ (1u << uBit);
        EXPECT_EQ(ioctl(uCmd, &st), -EINVAL);
        char ac[64];
        snprintf(ac, sizeof(ac), "regdrv: Error : Not Support Command 0x%08X", uCmd);
        EXPECT_EQ(kapi::log_texts().back(), ac);
    }
    kapi::clear_log();
    EXPECT_EQ(ioctl(REGDRV_IOCTL_READ, nullptr), -EINVAL);
    EXPECT_EQ(kapi::log_texts().back(), "regdrv: Error : Not Set Argument Address");

    // A record the caller cannot read, wholly or from its ninth byte.
    for (size_t uGood : {0u, 8u}) {
        kapi::reset();
        kapi::add_window(kPhys, kSize);
        ASSERT_EQ(load(), 0);
        ST_REG_RW stBad = st;
        // The denied range runs from uGood to the end of the record, so the second round lets the
        // address and length through and stops at the pointer.
        kapi::deny_user(reinterpret_cast<uint8_t *>(&stBad) + uGood, sizeof(stBad) - uGood);
        EXPECT_EQ(ioctl(REGDRV_IOCTL_READ, &stBad), -EFAULT);
        // The result is the number of bytes not copied, as copy_from_user reports it. With a
        // 16-byte record and 8 readable bytes that is 8.
        EXPECT_EQ(kapi::log_texts().back(),
                  "regdrv: Error : copy_from_user (Result:" + std::to_string(sizeof(stBad) - uGood) + ")");
        EXPECT_TRUE(kapi::accesses().empty());
    }
}

TEST_F(Regwin, RecordParameterChecks)
{
    ASSERT_EQ(load(), 0);
    uint32_t aul[4] = {};
    void *const pvBuf = aul;
    // Each refused row breaks one rule, so the expected line names the check that caught it. The
    // row at kSize - 4 with length 4 is the last word of the window and must be accepted; the same
    // start with length 8 ends four bytes past it. The last row wraps to 0xFFFFF000 + 0x2000 =
    // 0x1000 in 32 bits, equal to the window size, so a plain 32-bit sum would let it through.
    struct Case {
        ST_REG_RW st;
        long lExpected;
        const char *pcLine;   // last line on refusal
    } const cases[] = {
        {{kCounter, 4, nullptr}, -EINVAL, "not set user space address"},
        {{2, 4, pvBuf}, -EINVAL, "no double-word alignment address"},
        {{0, 6, pvBuf}, -EINVAL, "no double-word alignment length"},
        {{0, 0, pvBuf}, -EINVAL, "Length 0"},
        {{kSize - 4, 4, pvBuf}, 0, nullptr},
        {{kSize - 4, 8, pvBuf}, -EINVAL, "size over address+length"},
        {{kSize, 4, pvBuf}, -EINVAL, "size over address+length"},
        {{0xFFFFFFFC, 8, pvBuf}, -EINVAL, "size over address+length"},   // sum wraps past 2^32
        {{0xFFFFF000, 0x2000, pvBuf}, -EINVAL, "size over address+length"},
    };
    // Both directions share the rules, so every row is run as a read and as a write.
    for (unsigned int uCmd : {REGDRV_IOCTL_READ, REGDRV_IOCTL_WRITE}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(c.st.ulAddress) + "/" + std::to_string(c.st.ulLength));
            kapi::clear_log();
            // The accepted row does touch a register, so the count is taken anew for each row.
            const size_t uAccesses = kapi::accesses().size();
            EXPECT_EQ(ioctl(uCmd, &c.st), c.lExpected);
            if (c.pcLine != nullptr) {
                EXPECT_EQ(kapi::log_texts().back(), std::string("regdrv: Error : (ioctl parameter) ") + c.pcLine);
                EXPECT_EQ(kapi::accesses().size(), uAccesses);
            }
        }
    }
}

TEST_F(Regwin, MultiWordTransfersUseAlignedWords)
{
    ASSERT_EQ(load(), 0);
    const uint32_t aulOut[4] = {0xA0A0A0A0, 0xB1B1B1B1, 0xC2C2C2C2, 0xD3D3D3D3};
    kapi::clear_log();
    // The cast is only needed because the record has a single non-const pointer for both
    // directions; a write transfer reads from the buffer.
    EXPECT_EQ(xfer(REGDRV_IOCTL_WRITE, 0x100, sizeof(aulOut), const_cast<uint32_t *>(aulOut)), 0);
    // However long the transfer, the log shows only its first word, along with the full length in
    // bytes.
    EXPECT_EQ(kapi::log_texts().back(), "regdrv: copy_from_user : Addr=0x00000100 Data=0xa0a0a0a0 Length=16");
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(kapi::reg(kPhys, 0x100 + 4 * i), aulOut[i]);
    uint32_t aulIn[4] = {};
    EXPECT_EQ(xfer(REGDRV_IOCTL_READ, 0x100, sizeof(aulIn), aulIn), 0);
    EXPECT_EQ(0, memcmp(aulIn, aulOut, sizeof(aulIn)));
    // Four words out and four words in make eight accesses. The comparison through kapi::reg
    // between the two transfers adds none.
    ASSERT_EQ(kapi::accesses().size(), 8u);
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(kapi::accesses()[i].bWrite, i < 4);
        // Offsets must rise from 0x100 to 0x10C in each direction, since the order of accesses can
        // matter to hardware.
        EXPECT_EQ(kapi::accesses()[i].ulOffset, 0x100 + 4 * (i % 4));
    }
}

TEST_F(Regwin, BadBufferTouchesNoRegister)
{
    ASSERT_EQ(load(), 0);
    // Reading 0x200 clears it, and a write to 0x204 starts something: neither may happen for a
    // transfer that then fails on the caller's buffer.
    kapi::reg(kPhys, 0x200) = 0x5A5A5A5A;
    // Models a clear-on-read register. A read that happened too early would leave 0 behind, so the
    // loss shows in the stored value as well as in the access list.
    kapi::on_read(kPhys, 0x200, [](uint32_t &ulStored) {
        const uint32_t v = ulStored;
        ulStored = 0;
        return v;
    });
    uint32_t aul[4] = {1, 2, 3, 4};

    // Eight of the sixteen bytes are denied, which is the 8 in both messages below. The first two
    // words are fine, so a driver copying word by word would already have written two registers.
    kapi::deny_user(&aul[2], 8);   // the third word cannot be read
    kapi::clear_log();
    EXPECT_EQ(xfer(REGDRV_IOCTL_WRITE, 0x200, sizeof(aul), aul), -EFAULT);
    EXPECT_EQ(kapi::log_texts().back(), "regdrv: Error : copy_from_user (Result:8)");
    EXPECT_EQ(xfer(REGDRV_IOCTL_READ, 0x200, sizeof(aul), aul), -EFAULT);
    EXPECT_EQ(kapi::log_texts().back(), "regdrv: Error : copy_to_user (Result:8)");
    EXPECT_TRUE(kapi::accesses().empty());

    uint32_t aulRo[4] = {};
    // Here the buffer can be copied in but not fully out. The driver has to find that out before
    // the register read, because the value cleared by that read could not be recovered.
    kapi::deny_user(&aulRo[1], 12, true);   // readable, not writable from the second word
    kapi::clear_log();
    EXPECT_EQ(xfer(REGDRV_IOCTL_READ, 0x200, sizeof(aulRo), aulRo), -EFAULT);
    EXPECT_EQ(kapi::log_texts().back(), "regdrv: Error : copy_to_user (Result:12)");
    EXPECT_TRUE(kapi::accesses().empty());
    EXPECT_EQ(kapi::reg(kPhys, 0x200), 0x5A5A5A5Au);

    // The one-word path (the counter read) keeps the same rules.
    uint32_t ulWord = 0, ulRoWord = 0;
    kapi::deny_user(&ulWord, 4);
    kapi::deny_user(&ulRoWord, 4, true);
    EXPECT_EQ(xfer(REGDRV_IOCTL_WRITE, 0x200, 4, &ulWord), -EFAULT);
    EXPECT_EQ(kapi::log_texts().back(), "regdrv: Error : copy_from_user (Result:4)");
    EXPECT_EQ(xfer(REGDRV_IOCTL_READ, 0x200, 4, &ulRoWord), -EFAULT);
    EXPECT_EQ(kapi::log_texts().back(), "regdrv: Error : copy_to_user (Result:4)");
    EXPECT_TRUE(kapi::accesses().empty());
    EXPECT_EQ(kapi::reg(kPhys, 0x200), 0x5A5A5A5Au);

    kapi::fail("kvmalloc");   // only transfers beyond the on-stack buffer allocate
    // 64 words are 256 bytes, more than the on-stack buffer holds. The failed allocation must give
    // -ENOMEM before any register is touched.
    std::vector<uint32_t> vecLarge(64);
    EXPECT_EQ(xfer(REGDRV_IOCTL_READ, 0x200, 256, vecLarge.data()), -ENOMEM);
    EXPECT_EQ(xfer(REGDRV_IOCTL_WRITE, 0x200, 256, vecLarge.data()), -ENOMEM);
    EXPECT_TRUE(kapi::accesses().empty());

    uint32_t ulOk = 0;
    kapi::reset();
    kapi::add_window(kPhys, kSize);
    ASSERT_EQ(load(), 0);
    kapi::reg(kPhys, 0x200) = 0x5A5A5A5A;
    // The counterpart to the refusals above: the same offset and value with a usable buffer,
    // showing that they came from the buffers and not from the register.
    EXPECT_EQ(xfer(REGDRV_IOCTL_READ, 0x200, 4, &ulOk), 0);
    EXPECT_EQ(ulOk, 0x5A5A5A5Au);
}

TEST_F(Regwin, TransfersOfTwoCallersNeverInterleave)
{
    ASSERT_EQ(load(), 0);
    // Long enough that two unprotected transfers running side by side would have many chances to
    // mix.
    constexpr uint32_t kWords = 64;
    std::atomic<int> iTorn{0};
    // Each thread fills the same 256 bytes at 0x400 with its own pattern and reads them back.
    // File, inode and buffers are local, so the threads meet only in the driver and the registers.
    auto writer = [&](uint32_t ulPattern) {
        std::vector<uint32_t> vecOut(kWords, ulPattern), vecIn(kWords);
        file stFile{};
        inode stInode{kapi::live_cdev()->dev};
        stFile.f_inode = &stInode;
        const auto *ops = kapi::live_cdev()->ops;
        for (int i = 0; i < 200; i++) {
            ST_REG_RW st{0x400, kWords * 4, vecOut.data()};
            ops->unlocked_ioctl(&stFile, REGDRV_IOCTL_WRITE, reinterpret_cast<unsigned long>(&st));
            // The record is reused with the same address and length; only the buffer changes, from
            // the pattern to the area read back.
            st.pvData = vecIn.data();
            ops->unlocked_ioctl(&stFile, REGDRV_IOCTL_READ, reinterpret_cast<unsigned long>(&st));
            // Words are compared with the first one read, not with the thread's own pattern. The
            // other thread may write between this write and this read, so either pattern is fine,
            // but a mix of 0x11111111 and 0x22222222 means that a transfer was interrupted.
            for (uint32_t w : vecIn)
                if (w != vecIn[0])
                    iTorn++;
        }
    };
    std::thread a(writer, 0x11111111u), b(writer, 0x22222222u);
    a.join();
    b.join();
    // Checked only after both joins, when the count is final. It counts differing words, so one
    // torn read can add several.
    EXPECT_EQ(iTorn.load(), 0);
}

}  // namespace
