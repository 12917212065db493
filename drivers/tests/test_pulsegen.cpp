// pulsegen on the kernel stand-in: device numbers and the undo of every load step, one opener per
// channel, every command's checks with its exact lines and register effects on both channels, the
// down count finished by the next command, and user records that cannot be read or written.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kapi_test.h"
#include "pulsegen_public.h"

namespace {

// Every offset in these tests counts from this physical base. The fixture registers a window of
// PWM_BLOCK_SIZE bytes here, and each load must claim exactly that range.
constexpr unsigned long kPhys = PWM_BLOCK_PHYS;
// The down counts do not repeat with the channel stride. They sit side by side, one 32-bit word
// per channel, so the tables use this single key and reg_offset turns it into the real offset.
constexpr uint32_t kDownCount = PWM_REG_DOWN_COUNT;   // in the tables: this channel's down count

// Turns a table register into an offset within the block. With kDownCount and channel 1 the result
// is kDownCount + 4; any other register moves up by one PWM_CH_STRIDE per channel.
uint32_t reg_offset(int iChannel, uint32_t ulReg)
{
    return ulReg == kDownCount ? kDownCount + 4 * iChannel : PWM_CH_STRIDE * iChannel + ulReg;
}

// Builds the full expected log of one ioctl: the two lines common to every command on a valid
// channel, then the case's own lines. The command is printed as a signed int, so one with bit 31
// set shows up negative: 0x80047000 reads -2147192832.
std::vector<std::string> ioctl_lines(int iChannel, unsigned int uCmd, std::vector<std::string> vecMore)
{
    std::vector<std::string> vec{"pwm: Pwm_IoCtl was called(cmd=" + std::to_string((int)uCmd) + ").",
                                 "pwm(channel " + std::to_string(iChannel) + "): use control ."};
    vec.insert(vec.end(), vecMore.begin(), vecMore.end());
    return vec;
}

// Drives the driver through the file operations it registered, so the channel is chosen by the
// minor in the inode, just as it would be through a device node. Loading is left to each test,
// because several need parameters or injected failures in place first.
class Pulsegen : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each reset in these tests is followed by a new add_window, so a loop that resets per
        // case has to repeat both calls before it loads.
        kapi::reset();
        kapi::add_window(kPhys, PWM_BLOCK_SIZE);
    }
    void TearDown() override
    {
        // Unloads only if a device is still live. Tests that unload themselves, or whose load was
        // refused, must not run the exit path again.
        if (!kapi::live_cdevs().empty())
            kapi_module_exit();
        EXPECT_EQ(kapi::misaligned_accesses(), 0);
    }

    // Covers the four things a load acquires: device numbers, character devices, the memory claim
    // and the mapping. It serves both after a normal unload and after a failed load, where init
    // must have cleaned up by itself.
    static void expect_nothing_left()
    {
        EXPECT_TRUE(kapi::regions().empty());
        EXPECT_TRUE(kapi::live_cdevs().empty());
        EXPECT_TRUE(kapi::mem_regions().empty());
        EXPECT_FALSE(kapi::mapped());
    }

    // The inode of a channel's node (or of any minor of the driver's major).
    inode *node(unsigned int uMinorOffset)
    {
        // Channel 0's device is the first one added, so its number is the base for all minors.
        // With nothing loaded, at(0) throws instead of reading past the list.
        const dev_t dev0 = kapi::live_cdevs().at(0)->dev;
        // The remainder keeps the index inside the four inodes. Offsets 0 and 1 are the channels,
        // and offset 2 serves as a minor that has no channel.
        m_astInode[uMinorOffset % 4].i_rdev = MKDEV(MAJOR(dev0), MINOR(dev0) + uMinorOffset);
        return &m_astInode[uMinorOffset % 4];
    }
    // Channel 0's operation table is used for both channels, which works because the handlers pick
    // the channel from the inode and not from the table.
    const file_operations *fops() { return kapi::live_cdevs().at(0)->ops; }
    int open_channel(int iChannel) { return fops()->open(node(iChannel), &m_stFile); }
    long ioctl(int iChannel, unsigned int uCmd, const void *pvArg)
    {
        // The file's inode is set again on every call, so one file object can address both
        // channels in turn. No open is needed first: the command tests call this straight after
        // the load.
        m_stFile.f_inode = node(iChannel);
        return fops()->unlocked_ioctl(&m_stFile, uCmd, reinterpret_cast<unsigned long>(pvArg));
    }
    // Returns a reference into the simulated registers, so a test can preset a value before a
    // command and inspect it afterwards.
    uint32_t &reg(int iChannel, uint32_t ulReg) { return kapi::reg(kPhys, reg_offset(iChannel, ulReg)); }

    inode m_astInode[4]{};
    file m_stFile{};
};

TEST_F(Pulsegen, LoadGivesTwoConsecutiveNumbers)
{
    // Each row is a pair of module parameters with the numbers they must lead to. A major of zero
    // or below asks for a dynamic one, which is 254 after a reset, with minors 0 and 1; 240/7
    // gives 240:7 and 240:8.
    struct Case {
        const char *pcMajor, *pcMinor;
        unsigned int uMajor, uMinor;   // channel 0's number; 0: the kernel's choice
        const char *pcReg;
    } const cases[] = {
        {"0", "5", 254, 0, "AUTO REG"},   // the minor counts only with a fixed major
        {"-3", "0", 254, 0, "AUTO REG"},
        {"240", "7", 240, 7, "REG"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pcMajor) + "/" + c.pcMinor);
        // Starting over for each row keeps the region and device lists at exactly two entries and
        // makes the dynamic major the same each time.
        kapi::reset();
        kapi::add_window(kPhys, PWM_BLOCK_SIZE);
        kapi::set_param("major", c.pcMajor);
        kapi::set_param("minor", c.pcMinor);
        ASSERT_EQ(kapi_module_init(), 0);
        // Asserted, not just expected, because the lines below index both entries.
        ASSERT_EQ(kapi::regions().size(), 2u);
        EXPECT_EQ(kapi::regions()[0].dev, MKDEV(c.uMajor, c.uMinor));
        EXPECT_EQ(kapi::regions()[0].strName, "pwm0");
        EXPECT_EQ(kapi::regions()[1].dev, MKDEV(c.uMajor, c.uMinor + 1));
        EXPECT_EQ(kapi::regions()[1].strName, "pwm1");
        ASSERT_EQ(kapi::live_cdevs().size(), 2u);
        EXPECT_EQ(kapi::live_cdevs()[0]->dev, MKDEV(c.uMajor, c.uMinor));
        EXPECT_EQ(kapi::live_cdevs()[1]->dev, MKDEV(c.uMajor, c.uMinor + 1));
        // One claim under the name pwm0 covers both channels. It has to be a single range, since
        // the channels' registers and the down counts share the block.
        ASSERT_EQ(kapi::mem_regions().size(), 1u);
        EXPECT_EQ(kapi::mem_regions()[0].ulPhys, kPhys);
        EXPECT_EQ(kapi::mem_regions()[0].ulLen, 0x100u);
        EXPECT_EQ(kapi::mem_regions()[0].strName, "pwm0");
        char acBase[2][64];
        // The driver logs the mapped address of each channel, which differs from run to run. The
        // expected text is therefore built from where the simulated registers really are, with
        // channel 1's base 0x20 bytes after channel 0's.
        for (int i = 0; i < 2; i++)
            snprintf(acBase[i], sizeof(acBase[i]), "pwm: base%d: %lx, major: %u, minor: %u", i,
                     reinterpret_cast<unsigned long>(&kapi::reg(kPhys, 0x20 * i)), c.uMajor, c.uMinor + i);
        const std::string strMm = "major: " + std::to_string(c.uMajor) + ", minor: ";
        // The order matters as well as the text: both numbers are obtained before the bases are
        // logged, and the devices are added last, when the registers are already reachable.
        const std::vector<std::string> lines{
            std::string("pwm: ") + c.pcReg + ": " + strMm + std::to_string(c.uMinor),
            std::string("pwm: ") + c.pcReg + ": " + strMm + std::to_string(c.uMinor + 1),
            acBase[0], acBase[1], "pwm: Added DEV0", "pwm: Added DEV1",
        };
        EXPECT_EQ(kapi::log_texts(), lines);
        // Drops the load lines so that the last check sees nothing but the unload message.
        kapi::clear_log();
        kapi_module_exit();
        expect_nothing_left();
        EXPECT_EQ(kapi::log_texts(), std::vector<std::string>{"pwm: successfully uninstalled."});
    }
}

TEST_F(Pulsegen, FailedLoadUndoesEveryStep)
{
    // The rows follow the order of the load steps, so each later row has more to undo. A row fails
    // either through its major alone or through an injected error in pcCall.
    struct Case {
        const char *pcWhat, *pcMajor, *pcCall;
        // With a fixed major both numbers come from register_chrdev_region, so failing pwm1 means
        // letting one call pass. With a dynamic major pwm0 comes from alloc_chrdev_region, and the
        // first register call is already pwm1's.
        unsigned int uSkip;   // calls of pcCall that still succeed
        // Usually the injected -EBUSY comes back unchanged. A failed ioremap gives the driver only
        // a null mapping, so the driver picks -ENOMEM itself.
        int iExpected;
        const char *pcLine;   // last line
    } const cases[] = {
        {"major 4095", "4095", nullptr, 0, -EINVAL, "pwm: major number 4095 is out of range."},
        // 512 to 4094 pass the range check, but the kernel's own limit is 511.
        {"major 600", "600", nullptr, 0, -EINVAL, "pwm: can't register pwm0 (-22)"},
        {"alloc", "0", "alloc_chrdev_region", 0, -EBUSY, "pwm: can't register pwm0 (-16)"},
        {"pwm1 after alloc", "0", "register_chrdev_region", 0, -EBUSY, "pwm: can't register pwm1 (-16)"},
        {"pwm0 fixed", "240", "register_chrdev_region", 0, -EBUSY, "pwm: can't register pwm0 (-16)"},
        {"pwm1 fixed", "240", "register_chrdev_region", 1, -EBUSY, "pwm: can't register pwm1 (-16)"},
        {"claim", "0", "request_mem_region", 0, -EBUSY, "pwm: memory of PWM is being used by another one"},
        {"map", "0", "ioremap", 0, -ENOMEM, "pwm: can't map the registers"},
        {"dev0", "0", "cdev_add", 0, -EBUSY, "pwm: can't add DEV0 (-16)"},
        {"dev1", "240", "cdev_add", 1, -EBUSY, "pwm: can't add DEV1 (-16)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pcWhat);
        kapi::reset();
        kapi::add_window(kPhys, PWM_BLOCK_SIZE);
        kapi::set_param("major", c.pcMajor);
        // Rows without a call name are refused because of their major number, so no error is
        // injected for them.
        if (c.pcCall != nullptr)
            kapi::fail_after(c.pcCall, c.uSkip, -EBUSY);
        EXPECT_EQ(kapi_module_init(), c.iExpected);
        // The exit function has not run here, so anything still registered was left behind by init
        // itself.
        expect_nothing_left();
        ASSERT_FALSE(kapi::log().empty());
        EXPECT_EQ(kapi::log().back().strText, c.pcLine);
        // Level 3 is KERN_ERR: a failed load has to end with an error line, not a debug one.
        EXPECT_EQ(kapi::log().back().iLevel, 3);
    }
    // The block held by another driver: the same refusal, and the other claim stays.
    kapi::reset();
    kapi::add_window(kPhys, PWM_BLOCK_SIZE);
    // Four bytes in the middle of the block are enough, since any overlap with an existing claim
    // makes the driver's request fail.
    ASSERT_EQ(kapi_request_mem_region(kPhys + 0x80, 4, "other"), 0);
    EXPECT_EQ(kapi_module_init(), -EBUSY);
    EXPECT_EQ(kapi::log_texts().back(), "pwm: memory of PWM is being used by another one");
    EXPECT_TRUE(kapi::regions().empty());
    // The one remaining claim is the other driver's. An undo path that released the range without
    // owning it would bring this to zero.
    EXPECT_EQ(kapi::mem_regions().size(), 1u);
}

TEST_F(Pulsegen, OneOpenerPerChannel)
{
    ASSERT_EQ(kapi_module_init(), 0);
    kapi::clear_log();
    EXPECT_EQ(open_channel(0), 0);
    // The refusal depends on the channel alone; even the same file object cannot open it twice.
    EXPECT_EQ(open_channel(0), -EBUSY);
    EXPECT_EQ(open_channel(1), 0);   // the other channel is free
    EXPECT_EQ(open_channel(2), -ENODEV);
    EXPECT_EQ(fops()->release(node(0), &m_stFile), 0);
    // Releasing an unknown minor fails without a log line, which is why the seven calls above and
    // below leave only six lines.
    EXPECT_EQ(fops()->release(node(2), &m_stFile), -ENODEV);
    EXPECT_EQ(open_channel(0), 0);
    const std::vector<std::string> lines{
        "pwm(channel 0): was opened.",      "pwm(channel 0): has been opened.", "pwm(channel 1): was opened.",
        "pwm(channel 2): no such channel.", "pwm(channel 0): was closed.",      "pwm(channel 0): was opened.",
    };
    EXPECT_EQ(kapi::log_texts(), lines);

    // The exported entry takes the inode itself; an unknown minor is refused before anything.
    int iValue = 0;
    kapi::clear_log();
    // A null file is enough for this entry, as the channel comes from the inode. The call is
    // logged before the minor is checked, so the first common line appears and the "use control"
    // line does not.
    EXPECT_EQ(Pwm_IoCtl(node(2), nullptr, PWM_IOCTL_GET_PIN, reinterpret_cast<unsigned long>(&iValue)), -ENODEV);
    EXPECT_EQ(kapi::log_texts(), (std::vector<std::string>{"pwm: Pwm_IoCtl was called(cmd=" +
                                                               std::to_string((int)PWM_IOCTL_GET_PIN) + ").",
                                                           "pwm: minor doesn't exist ."}));
    EXPECT_TRUE(kapi::accesses().empty());

    // Two openers racing: exactly one wins each round.
    for (int i = 0; i < 100; i++) {
        // Frees the channel before each round: the first time from the open made earlier in this
        // test, afterwards from the previous round's winner. Both threads have been joined by
        // then, so the release cannot race with them.
        fops()->release(node(1), &m_stFile);
        std::atomic<int> iWon{0};
        auto opener = [&] {
            // Each thread has its own inode and file, so the driver's opened state for channel 1
            // is the only thing they compete for.
            inode stInode{kapi::live_cdevs()[1]->dev};
            file stFile{};
            // The comparison binds tighter than the addition, so this adds 1 for a successful open
            // and 0 for a refused one.
            iWon += fops()->open(&stInode, &stFile) == 0;
        };
        std::thread a(opener), b(opener);
        a.join();
        b.join();
        // A total of 2 would mean both got past the check before either marked the channel as
        // taken; 0 would mean they shut each other out.
        ASSERT_EQ(iWon.load(), 1);
    }
}

// One command on a channel whose registers hold the preset values: result, lines after the two
// every command logs, the register writes in order, and the record given back.
TEST_F(Pulsegen, Commands)
{
    using Regs = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
        const char *pcWhat;
        unsigned int uCmd;
        uint32_t ulIn;   // the 4-byte record or int given
        // Registers set after the load and before the command, as if the hardware or another user
        // had left them that way. Those not listed keep the value they had after the load.
        Regs preset;
        long lResult;
        std::vector<std::string> vecLines;   // "%d" stands for the channel
        // Order is part of the check. For period and width, LOAD must come last, because it is
        // what makes the two values written before it take effect.
        Regs writes;
        uint32_t ulOut;   // the 4 bytes given back by a Get
    };
    // Packs the record as it lies in little-endian memory, period in the low half and width in the
    // high half: pw(100, 99) is 0x00630064.
    const auto pw = [](uint16_t usPeriod, uint16_t usWidth) { return (uint32_t)usPeriod | (uint32_t)usWidth << 16; };
    // Polarity, shutdown mode and clock select take one byte each, and the fourth byte is zero:
    // init(1, 2, 5) is 0x00050201. As "get init" starts from 0xFFFFFFFF, it also proves that the
    // fourth byte is given back as zero.
    const auto init = [](uint8_t p, uint8_t s, uint8_t c) { return (uint32_t)p | (uint32_t)s << 8 | (uint32_t)c << 16; };
    // In PWMINIT, clkSel takes bits 0 to 2, pol bit 3 and smod bits 4 and 5. So init(1, 2, 5) is 5
    // + 8 + 0x20 = 0x2D, and over 0x7FD2 it gives 0x7FED because the bits in 0x7FC0 are kept. A
    // down count is cut to 16 bits: 0x12345 is stored as 0x2345, logged as 9029. Start and stop
    // change only bit 0 of the control register. Status reports the driver's own record, so it
    // stays 0 for a channel enabled elsewhere.
    const Case cases[] = {
        {"width = period", PWM_IOCTL_SET_PERIOD_WIDTH, pw(100, 100), {}, -EINVAL,
         {"pwm(channel %d): Invalid argment(width = 100, period = 100)."}, {}, 0},
        {"width 0", PWM_IOCTL_SET_PERIOD_WIDTH, pw(100, 0), {}, -EINVAL,
         {"pwm(channel %d): Invalid argment(width = 0, period = 100)."}, {}, 0},
        {"width 99", PWM_IOCTL_SET_PERIOD_WIDTH, pw(100, 99), {}, 0, {"pwm(channel %d): width = 99, period = 100."},
         {{PWM_REG_WIDTH, 99}, {PWM_REG_PERIOD, 100}, {PWM_REG_LOAD, 1}}, 0},
        {"LOAD pending", PWM_IOCTL_SET_PERIOD_WIDTH, pw(100, 99), {{PWM_REG_LOAD, 1}}, -EAGAIN,
         {"pwm(channel %d): LOAD bit is busy."}, {}, 0},
        {"clkSel 8", PWM_IOCTL_SET_INIT, init(0, 0, 8), {}, -EINVAL, {"pwm(channel %d): Invalid argment."}, {}, 0},
        {"smod 4", PWM_IOCTL_SET_INIT, init(0, 4, 0), {}, -EINVAL, {"pwm(channel %d): Invalid argment."}, {}, 0},
        {"pol 2", PWM_IOCTL_SET_INIT, init(2, 0, 0), {}, -EINVAL, {"pwm(channel %d): Invalid argment."}, {}, 0},
        {"init placed", PWM_IOCTL_SET_INIT, init(1, 2, 5), {{PWM_REG_INIT, 0x7FD2}}, 0,
         {"pwm(channel %d): Init info was set(pol = 1, smod = 2, clkSel = 5)."}, {{PWM_REG_INIT, 0x7FED}}, 0},
        {"init bits replaced", PWM_IOCTL_SET_INIT, init(0, 1, 0), {{PWM_REG_INIT, 0x7FFF}}, 0,
         {"pwm(channel %d): Init info was set(pol = 0, smod = 1, clkSel = 0)."}, {{PWM_REG_INIT, 0x7FD0}}, 0},
        {"init while running", PWM_IOCTL_SET_INIT, init(1, 2, 5), {{PWM_REG_CONTROL, 1}}, -EBUSY,
         {"pwm(channel %d) is starting."}, {}, 0},
        {"PWMINIT busy", PWM_IOCTL_SET_INIT, init(1, 2, 5), {{PWM_REG_INIT, 0x8000}}, -EAGAIN,
         {"pwm(channel %d): PWMINIT register is busy."}, {}, 0},
        {"down count set", PWM_IOCTL_SET_DOWN_COUNT, 0x12345, {}, 0, {"pwm(channel %d): 9029 was set."},
         {{kDownCount, 0x2345}}, 0},
        {"down count while running", PWM_IOCTL_SET_DOWN_COUNT, 3, {{PWM_REG_CONTROL, 1}}, -EBUSY,
         {"pwm(channel %d):has been started."}, {}, 0},
        {"start normal", PWM_IOCTL_START, 0, {{PWM_REG_CONTROL, 0x10}}, 0, {"pwm(channel %d): running at normal mode."},
         {{PWM_REG_CONTROL, 0x11}}, 0},
        {"start down count", PWM_IOCTL_START, 0, {{kDownCount, 3}}, 0,
         {"pwm(channel %d): running at down count mode."}, {{PWM_REG_CONTROL, 1}}, 0},
        {"start while another runs it", PWM_IOCTL_START, 0, {{PWM_REG_CONTROL, 1}}, -EAGAIN,
         {"pwm(channel %d) is being stopped outputting pulses.", "pwm(channel %d): wait until it has stopped."}, {}, 0},
        {"stop", PWM_IOCTL_STOP, 0, {{PWM_REG_CONTROL, 0x11}}, 0, {"pwm(channel %d): 0 was written to PWMEN bit."},
         {{PWM_REG_CONTROL, 0x10}}, 0},
        {"status of a channel started elsewhere", PWM_IOCTL_GET_STATUS, 0xFFFFFFFF, {{PWM_REG_CONTROL, 1}}, 0,
         {"pwm: value of PWMEN bit is 0."}, {}, 0},
        {"get init", PWM_IOCTL_GET_INIT, 0xFFFFFFFF, {{PWM_REG_INIT, 0xC02D}}, 0, {}, {}, init(1, 2, 5)},
        {"get period width", PWM_IOCTL_GET_PERIOD_WIDTH, 0, {{PWM_REG_PERIOD, 500}, {PWM_REG_WIDTH, 20}}, 0, {}, {},
         pw(500, 20)},
        {"get down count", PWM_IOCTL_GET_DOWN_COUNT, 0, {{kDownCount, 0xBEEF}}, 0, {}, {}, 0xBEEF},
        {"get pin", PWM_IOCTL_GET_PIN, 0, {{PWM_REG_PIN, 3}}, 0, {}, {}, 1},
        {"get counter", PWM_IOCTL_GET_COUNTER, 0, {{PWM_REG_COUNTER, 0xFEDC}}, 0, {}, {}, 0xFEDC},
        {"unknown", 0x4004500B, 0, {}, -EINVAL, {}, {}, 0},
        {"unknown type", 0x80047000, 0, {}, -EINVAL, {}, {}, 0},
    };
    for (int iChannel = 0; iChannel < 2; iChannel++) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.pcWhat) + " on channel " + std::to_string(iChannel));
            // A new load per case is essential, because the driver remembers whether it started a
            // channel, and a start in one row would change the result of the next.
            kapi::reset();
            kapi::add_window(kPhys, PWM_BLOCK_SIZE);
            ASSERT_EQ(kapi_module_init(), 0);
            for (auto [ulReg, ulValue] : c.preset)
                reg(iChannel, ulReg) = ulValue;
            kapi::clear_log();
            // Marks where the command's own accesses begin, so that earlier ones are not counted
            // as its writes.
            const size_t uBefore = kapi::accesses().size();
            uint32_t ulArg = c.ulIn;
            EXPECT_EQ(ioctl(iChannel, c.uCmd, &ulArg), c.lResult);
            std::vector<std::string> vecMore;
            for (const std::string &str : c.vecLines) {
                char ac[128];
                // The expected line is itself the format string, so it may hold one %d and no
                // other percent sign.
                snprintf(ac, sizeof(ac), str.c_str(), iChannel);
                vecMore.push_back(ac);
            }
            EXPECT_EQ(kapi::log_texts(), ioctl_lines(iChannel, c.uCmd, vecMore));
            Regs writes;
            for (size_t i = uBefore; i < kapi::accesses().size(); i++) {
                const kapi::Access &a = kapi::accesses()[i];
                if (!a.bWrite)
                    continue;
                // Maps a raw offset back to its table key, the reverse of reg_offset. Both down
                // counts fold into one key here, which would hide a write to the wrong one.
                const uint32_t ulReg = a.ulOffset >= kDownCount ? kDownCount : a.ulOffset - PWM_CH_STRIDE * iChannel;
                // Converting the key forward again exposes such a mistake: channel 0 writing
                // kDownCount + 4 folds to kDownCount, which maps back to kDownCount and does not
                // match.
                EXPECT_EQ(a.ulOffset, reg_offset(iChannel, ulReg));
                writes.emplace_back(ulReg, a.ulValue);
            }
            EXPECT_EQ(writes, c.writes);
            // The top two bits of a command give its direction, and 0x80000000 marks one that only
            // returns data. Failed commands are left out because they promise nothing about the
            // buffer.
            if ((c.uCmd & 0xC0000000) == 0x80000000 && c.lResult == 0) {
                EXPECT_EQ(ulArg, c.ulOut);
            }
            // The other channel's registers are never touched.
            for (const kapi::Access &a : kapi::accesses()) {
                // Down counts are told apart by word, the rest by stride. Reads are checked too,
                // not just writes.
                const uint32_t ulOther = a.ulOffset >= kDownCount ? (a.ulOffset - kDownCount) / 4 : a.ulOffset / PWM_CH_STRIDE;
                EXPECT_EQ(ulOther, (uint32_t)iChannel) << a.ulOffset;
            }
        }
    }
}

TEST_F(Pulsegen, DownCountEndsAtTheNextCommandOfAnyKind)
{
    ASSERT_EQ(kapi_module_init(), 0);
    int iValue = 3;
    EXPECT_EQ(ioctl(1, PWM_IOCTL_SET_DOWN_COUNT, &iValue), 0);
    EXPECT_EQ(ioctl(1, PWM_IOCTL_START, nullptr), 0);
    // The driver knows that it started this channel, so the answer is -EBUSY. A channel found
    // enabled without its doing gets -EAGAIN instead, as in the command table.
    EXPECT_EQ(ioctl(1, PWM_IOCTL_START, nullptr), -EBUSY);   // started by us
    EXPECT_EQ(kapi::log_texts().back(), "pwm(channel 1):has been started.");
    EXPECT_EQ(ioctl(1, PWM_IOCTL_GET_STATUS, &iValue), 0);
    EXPECT_EQ(iValue, 1);

    // Stands in for the hardware, which the simulation does not count down by itself. Any value
    // but zero means the pulses are still going out.
    reg(1, kDownCount) = 1;   // still counting: nothing ends
    kapi::clear_log();
    EXPECT_EQ(ioctl(1, PWM_IOCTL_GET_PIN, &iValue), 0);
    EXPECT_EQ(kapi::log_texts(), ioctl_lines(1, PWM_IOCTL_GET_PIN, {}));
    EXPECT_EQ(reg(1, PWM_REG_CONTROL), 1u);

    reg(1, kDownCount) = 0;   // the hardware has counted down; even a refused command ends it
    kapi::clear_log();
    // An unknown command with no argument shows that the finish check runs before the command is
    // looked at, so the cleanup happens even though the call fails.
    EXPECT_EQ(ioctl(1, 0x5099, nullptr), -EINVAL);
    EXPECT_EQ(kapi::log_texts(), ioctl_lines(1, 0x5099, {"pwm(channel 1): downcount finished and disable."}));
    // The driver has to clear the enable bit itself; the test only set the count to zero.
    EXPECT_EQ(reg(1, PWM_REG_CONTROL), 0u);
    EXPECT_EQ(ioctl(1, PWM_IOCTL_GET_STATUS, &iValue), 0);
    EXPECT_EQ(iValue, 0);

    // Back in normal mode: a later start with no down count runs until stopped.
    kapi::clear_log();
    // The count register is still zero, so this start selects normal mode. If the driver kept its
    // down count mode, the zero would look like a finished count and the next command would switch
    // the channel off.
    EXPECT_EQ(ioctl(1, PWM_IOCTL_START, nullptr), 0);
    EXPECT_EQ(ioctl(1, PWM_IOCTL_GET_PIN, &iValue), 0);
    EXPECT_EQ(reg(1, PWM_REG_CONTROL), 1u);
    for (const std::string &str : kapi::log_texts())
        EXPECT_EQ(str.find("downcount finished"), std::string::npos);
}

TEST_F(Pulsegen, UnusableRecordsGiveEfaultAndTouchNoRegister)
{
    const unsigned int aIn[] = {PWM_IOCTL_SET_INIT, PWM_IOCTL_SET_PERIOD_WIDTH, PWM_IOCTL_SET_DOWN_COUNT};
    const unsigned int aOut[] = {PWM_IOCTL_GET_STATUS,       PWM_IOCTL_GET_INIT, PWM_IOCTL_GET_PERIOD_WIDTH,
                                 PWM_IOCTL_GET_DOWN_COUNT,   PWM_IOCTL_GET_PIN,  PWM_IOCTL_GET_COUNTER};
    ASSERT_EQ(kapi_module_init(), 0);
    // A valid setting, period 100 and width 50, so a refusal can only come from the memory and not
    // from the values.
    uint32_t aulRecord[2] = {100 | 50u << 16, 0};
    // Bytes 0 and 1 stay readable, so the copy fails partway. A driver that used what it had
    // already received would act on half a record.
    kapi::deny_user(reinterpret_cast<uint8_t *>(aulRecord) + 2, 2);   // the record's second half
    for (unsigned int uCmd : aIn) {
        SCOPED_TRACE(uCmd);
        kapi::clear_log();
        const size_t uBefore = kapi::accesses().size();
        EXPECT_EQ(ioctl(0, uCmd, aulRecord), -EFAULT);
        EXPECT_EQ(kapi::log_texts(), ioctl_lines(0, uCmd, {"pwm(channel 0): access memory error."}));
        // Neither reads nor writes are allowed: the record must be complete before the driver even
        // looks at a busy bit.
        EXPECT_EQ(kapi::accesses().size(), uBefore);
    }
    uint32_t ulReadOnly = 0x5A5A5A5A;
    // With true as the last argument the word stays readable and only writes to it are denied,
    // which is the failure a Get meets.
    kapi::deny_user(&ulReadOnly, 4, true);
    for (unsigned int uCmd : aOut) {
        SCOPED_TRACE(uCmd);
        kapi::clear_log();
        EXPECT_EQ(ioctl(0, uCmd, &ulReadOnly), -EFAULT);
        EXPECT_EQ(kapi::log_texts().back(), "pwm(channel 0): access memory error.");
        EXPECT_EQ(ulReadOnly, 0x5A5A5A5Au);
    }
    // A Get may read its register before it finds that the result cannot be delivered, so only
    // writes are ruled out over the whole test.
    for (const kapi::Access &a : kapi::accesses())
        EXPECT_FALSE(a.bWrite);
}

}  // namespace
