// corelink on the kernel stand-in, with a co-processor played by register hooks: fragmentation and
// the clear handshake, reassembly of good and malformed fragment sequences, reads that must not
// lose a message, signal targets that come and go, the ioctl table, load failures undone, and an
// echo run with the co-processor on its own thread (the handler on another core).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "corelink_public.h"
#include "corelink_regs.h"
#include "kapi_test.h"

namespace {

constexpr unsigned long kPhys = MBX_PHYS;
// Passed to the driver as the mailbox_irq parameter. LoadFailuresAreUndone also compares the
// number as text ("irq=77"), so changing it here means changing that line too.
constexpr unsigned int kIrq = 77;

// One doorbell's worth of data. ulWord packs the byte count in the low byte, the index of the last
// fragment in bits 8 to 11 and the fragment's own index in bits 12 to 15: 0x1104 is fragment 1 of
// a message whose last index is 1, with 4 bytes.
struct Fragment {
    uint32_t ulWord;
    std::vector<uint32_t> vecData;   // the whole send window
};

// The words of a message as it should arrive: zero-filled, with (index, seed, words) runs whose
// word i is seed + i.
struct Run {
    uint32_t ulIndex, ulSeed, ulWords;
};
// A fragment holds 16 words, so a run starts at word 16 * index; message(68, {{0, 0x100, 16}, {1,
// 0x200, 1}}) gives 17 words, 0x100 to 0x10F and then 0x200. A run that does not fit in ulBytes
// throws from at() instead of writing past the vector.
std::vector<uint32_t> message(uint32_t ulBytes, std::initializer_list<Run> runs)
{
    std::vector<uint32_t> vec(ulBytes / 4, 0);
    for (const Run &r : runs)
        for (uint32_t i = 0; i < r.ulWords; i++)
            vec.at(16 * r.ulIndex + i) = r.ulSeed + i;
    return vec;
}

// Keeps level 3 only, so the expected lists stay valid whatever debug and info lines the driver
// logs beside the errors.
std::vector<std::string> error_lines()
{
    std::vector<std::string> vec;
    for (const kapi::LogLine &l : kapi::log())
        if (l.iLevel == 3)
            vec.push_back(l.strText);
    return vec;
}

class Corelink : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come first: the window, parameters and hooks set below belong to the fresh state.
        kapi::reset();
        kapi::add_window(kPhys, MBX_SIZE);
        kapi::set_param("mailbox_irq", std::to_string(kIrq));
        kapi::set_param("debug", "0");
        // The co-processor takes a fragment when its interrupt is rung, and the status
        // registers clear the bits written to their CLR partners.
        kapi::on_write(kPhys, MBX_IRQSTATUS1SET, [this](uint32_t ulValue, uint32_t &ulStored) {
            // Only bit 0 is the doorbell. Any other value just stays in the register, which the
            // SET_INT row of IoctlCommands relies on when it writes 2 and reads 2 back.
            ulStored = ulValue;
            if ((ulValue & 1) == 0)
                return;
            // The doorbell bit reads back as 0, as if the co-processor had consumed it. take()
            // then runs inside the driver's register write, so an interrupt it raises is held back
            // until the driver's thread has left the access and any spinlock it holds.
            ulStored = 0;
            take();
        });
        kapi::on_write(kPhys, MBX_IRQSTATUS2CLR, [](uint32_t ulValue, uint32_t &ulStored) {
            ulStored = ulValue;
            kapi::reg(kPhys, MBX_IRQSTATUS2SET) &= ~ulValue;
        });
        kapi::on_write(kPhys, MBX_IRQCLRST1CLR, [](uint32_t ulValue, uint32_t &ulStored) {
            ulStored = ulValue;
            kapi::reg(kPhys, MBX_IRQCLRSTATUS1) &= ~ulValue;
        });
    }
    // Closes and unloads only what the test left open or loaded, then checks the balance. Because
    // the counts are taken after the unload, a message, an unfinished assembly or a signal target
    // that the driver forgets to release fails whichever test left it behind.
    void TearDown() override
    {
        if (m_bOpen)
            close();
        if (kapi::live_cdev() != nullptr)
            kapi_module_exit();
        EXPECT_EQ(kapi::outstanding_allocations(), 0);
        EXPECT_EQ(kapi::pid_refs(), 0);
        EXPECT_EQ(kapi::misaligned_accesses(), 0);
    }

    // Called from the IRQSTATUS1SET hook (the kernel lock held).
    virtual void take()
    {
        // The word and the full window are copied at once, since the acknowledgement below lets
        // the driver load the next fragment into the same registers. All MBX_FRAG_WORDS words are
        // kept, including those beyond the byte count.
        Fragment f{kapi::reg(kPhys, MBX_IRQGP1), {}};
        for (uint32_t i = 0; i < MBX_FRAG_WORDS; i++)
            f.vecData.push_back(kapi::reg(kPhys, MBX_SEND_WINDOW + 4 * i));
        m_vecSent.push_back(f);
        if (m_bAutoAck)
            ack();
    }
    // Plays the co-processor's clear interrupt. The bit is ORed in so that others still pending
    // survive, and it is set before the line is raised because the handler may run inside
    // raise_irq. Passing other bits raises a clear interrupt that acknowledges no fragment.
    static void ack(uint32_t ulBits = MBX_CLR1_TAKEN)
    {
        kapi::reg(kPhys, MBX_IRQCLRSTATUS1) |= ulBits;
        kapi::raise_irq(kIrq);
    }
    // Delivers one fragment to the driver. The window is filled completely with ulSeed + i
    // whatever byte count ulWord announces, so a driver that copies too much shows up as extra
    // seed words in the message. The status bit and the interrupt come last, when word and data
    // are in place.
    static void to_host(uint32_t ulWord, uint32_t ulSeed)
    {
        kapi::reg(kPhys, MBX_IRQGP2) = ulWord;
        for (uint32_t i = 0; i < MBX_FRAG_WORDS; i++)
            kapi::reg(kPhys, MBX_RECV_WINDOW + 4 * i) = ulSeed + i;
        kapi::reg(kPhys, MBX_IRQSTATUS2SET) |= MBX_STATUS2_RECV;
        kapi::raise_irq(kIrq);
    }
    // Raises status bits without touching the word or the window, for notifications that carry no
    // fragment.
    static void raise_status2(uint32_t ulBits)
    {
        kapi::reg(kPhys, MBX_IRQSTATUS2SET) |= ulBits;
        kapi::raise_irq(kIrq);
    }

    // A failed ASSERT returns from this helper only, not from the test. After a failed load the
    // test's next file operation then ends in the exception thrown by ops().
    void load_and_open()
    {
        ASSERT_EQ(kapi_module_init(), 0);
        ASSERT_EQ(open(), 0);
    }
    // Looks the device up on each call, so that the inode carries the current device number after
    // a reload. m_stFile is the one file object shared by every call, as a single descriptor would
    // be.
    const file_operations *ops()
    {
        const cdev *c = kapi::live_cdev();
        if (c == nullptr)
            throw std::runtime_error("no live device");
        m_stInode.i_rdev = c->dev;
        m_stFile.f_inode = &m_stInode;
        return c->ops;
    }
    int open()
    {
        const int iRet = ops()->open(&m_stInode, &m_stFile);
        // A refused second open must not clear the flag: the first one still holds the device and
        // TearDown has to release it.
        m_bOpen = m_bOpen || iRet == 0;
        return iRet;
    }
    int close()
    {
        // Cleared before the release so that TearDown does not release a second time when a test
        // has closed the device itself.
        m_bOpen = false;
        return ops()->release(&m_stInode, &m_stFile);
    }
    ssize_t write(const void *pv, size_t n) { return ops()->write(&m_stFile, static_cast<const char *>(pv), n, nullptr); }
    ssize_t read(void *pv, size_t n) { return ops()->read(&m_stFile, static_cast<char *>(pv), n, nullptr); }
    unsigned int poll() { return ops()->poll(&m_stFile, nullptr); }
    long ioctl(unsigned int uCmd, unsigned long ulArg) { return ops()->unlocked_ioctl(&m_stFile, uCmd, ulArg); }
    long ioctl_out(unsigned int uCmd, uint32_t *pul) { return ioctl(uCmd, reinterpret_cast<unsigned long>(pul)); }

    // Every queued message, oldest first, as words.
    std::vector<std::vector<uint32_t>> drain()
    {
        std::vector<std::vector<uint32_t>> vec;
        for (;;) {
            std::vector<uint32_t> vecMsg(MAILBOX_MSG_MAX / 4);
            const ssize_t n = read(vecMsg.data(), MAILBOX_MSG_MAX);
            if (n < 0)
                return vec;
            // The read returns bytes: 20 leaves 5 words. Cutting the vector to that length makes a
            // wrong message size fail the comparison too.
            vecMsg.resize(static_cast<size_t>(n) / 4);
            vec.push_back(vecMsg);
        }
    }

    std::vector<Fragment> m_vecSent;
    // When false, a fragment stays unacknowledged until the test calls ack(), which lets it look
    // at the driver in the middle of a send.
    bool m_bAutoAck = true;
    bool m_bOpen = false;
    inode m_stInode{};
    file m_stFile{};
};

TEST_F(Corelink, FragmentsCarryTheRoundedMessageWithZeroPadding)
{
    load_and_open();
    // The largest message, 1024 bytes, is 16 full fragments: the same count and last index (15)
    // each time, with the index running from 0 to 15.
    std::vector<uint32_t> vecLast16;
    for (uint32_t i = 0; i < 16; i++)
        vecLast16.push_back(MBX_FRAG_WORD(64, 15, i));
    struct Case {
        size_t uSize;
        ssize_t iReturn;
        std::vector<uint32_t> vecWords;
    } const cases[] = {
        {4, 4, {0x0004}},
        {5, 8, {0x0008}},
        {64, 64, {0x0040}},
        {65, 68, {0x0140, 0x1104}},
        {1024, 1024, vecLast16},
    };
    const std::vector<uint8_t> vecDirty(1024, 0xFF);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uSize);
        // A previous message leaves 0xFF everywhere the padding could take old bytes from.
        ASSERT_EQ(write(vecDirty.data(), vecDirty.size()), 1024);
        // Drops the fragments of the 0xFF message, so that only the case's own are compared.
        m_vecSent.clear();
        std::vector<uint8_t> vecMsg(c.uSize);
        // The pattern repeats every 256 bytes, which is every 4 fragments, so swapping fragments 0
        // and 4 would not show in the data; the comparison of the words covers the order.
        for (size_t i = 0; i < c.uSize; i++)
            vecMsg[i] = static_cast<uint8_t>(i * 7 + 1);
        // The access log runs on through the whole test; this marks where the accesses of this
        // write begin.
        const size_t uFirstAccess = kapi::accesses().size();
        EXPECT_EQ(write(vecMsg.data(), vecMsg.size()), c.iReturn);
        std::vector<uint32_t> vecWords;
        std::vector<uint8_t> vecBytes;
        for (const Fragment &f : m_vecSent) {
            vecWords.push_back(f.ulWord);
            const auto *pb = reinterpret_cast<const uint8_t *>(f.vecData.data());
            // Takes only the bytes each fragment announces. For 65 bytes that is 64 + 4, and the
            // 68 bytes must equal the message followed by three zeros.
            vecBytes.insert(vecBytes.end(), pb, pb + MBX_FRAG_COUNT(f.ulWord));
        }
        EXPECT_EQ(vecWords, c.vecWords);
        vecMsg.resize(static_cast<size_t>(c.iReturn), 0);
        EXPECT_EQ(vecBytes, vecMsg);
        // Each doorbell follows a barrier, after its fragment's window writes.
        int iDoorbells = 0;
        for (size_t i = uFirstAccess; i < kapi::accesses().size(); i++) {
            const kapi::Access &a = kapi::accesses()[i];
            if (!a.bWrite || a.ulOffset != MBX_IRQSTATUS1SET)
                continue;
            iDoorbells++;
            EXPECT_NE(std::find(kapi::barriers().begin(), kapi::barriers().end(), i), kapi::barriers().end());
        }
        // Also keeps the loop above from passing without having found a doorbell at all.
        EXPECT_EQ(iDoorbells, static_cast<int>(c.vecWords.size()));
        EXPECT_EQ(poll(), static_cast<unsigned int>(EPOLLOUT | EPOLLWRNORM));
    }
}

TEST_F(Corelink, SecondWriteIsBusyUntilTheLastClearInterrupt)
{
    load_and_open();
    kapi::set_current_pid(300);
    ASSERT_EQ(ioctl(MAILBOX_IOCTL_CLEAR_SIGNAL, 12), 0);
    m_bAutoAck = false;
    // 65 bytes are rounded up to 68 and need two fragments, so the send ends with the second
    // acknowledgement.
    const std::vector<uint8_t> vecMsg(65, 0x5A);
    ASSERT_EQ(write(vecMsg.data(), vecMsg.size()), 68);
    for (int iAck = 0; iAck < 2; iAck++) {
        SCOPED_TRACE(iAck);
        // The write itself sends fragment 0 only. Fragment 1 goes out from the handler when the
        // first ack() arrives, hence one fragment in the first round and two in the second, with
        // the device busy in both.
        EXPECT_EQ(m_vecSent.size(), static_cast<size_t>(iAck + 1));
        kapi::clear_log();
        EXPECT_EQ(write(vecMsg.data(), 4), -EBUSY);
        EXPECT_EQ(kapi::log_texts(), std::vector<std::string>{"corelink: Failed to write data."});
        EXPECT_EQ(poll() & EPOLLOUT, 0u);
        EXPECT_TRUE(kapi::signals().empty());
        ack();
    }
    EXPECT_EQ(m_vecSent.size(), 2u);
    EXPECT_EQ(poll(), static_cast<unsigned int>(EPOLLOUT | EPOLLWRNORM));
    // One signal for the whole message, sent after the last fragment's acknowledgement; the loop
    // has checked that there was none before it.
    EXPECT_EQ(kapi::signals(), (std::vector<std::pair<int, int>>{{12, 300}}));
    EXPECT_EQ(write(vecMsg.data(), 4), 4);
}

TEST_F(Corelink, WriteRefusesBadArgumentsAndTouchesNoRegister)
{
    load_and_open();
    uint8_t ab[2048] = {};
    struct Case {
        const void *pv;
        size_t uSize;
        ssize_t iReturn;
        const char *pcLine;
    } const cases[] = {
        {nullptr, 8, -EINVAL, "corelink: Invalid argment."},
        {ab, 3, -EINVAL, "corelink: Invalid argment."},
        {ab, 1025, -EINVAL, "corelink: Invalid argment."},
        {ab + 1024, 8, -EFAULT, "corelink: Failed to read data(copy_from_user)."},
    };
    // The refused byte is the fifth of the 8 that the last case passes, so the copy fails part way
    // through a buffer whose start is readable.
    kapi::deny_user(ab + 1028, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uSize);
        kapi::clear_log();
        const size_t uAccesses = kapi::accesses().size();
        EXPECT_EQ(write(c.pv, c.uSize), c.iReturn);
        EXPECT_EQ(kapi::log_texts(), std::vector<std::string>{c.pcLine});
        EXPECT_EQ(kapi::accesses().size(), uAccesses);
        // A refused write must leave the sender free: had it marked the mailbox busy before
        // failing, no acknowledgement would ever come to release it.
        EXPECT_EQ(poll() & EPOLLOUT, static_cast<unsigned int>(EPOLLOUT));
    }
    EXPECT_TRUE(m_vecSent.empty());
}

TEST_F(Corelink, ReassemblyTakesOnlyFragmentsOfTheMessageUnderAssembly)
{
    load_and_open();
    // The expected length is 64 * index + count of the last fragment, rounded down to words:
    // 0x2220 is index 2 with 32 bytes, so 2 * 64 + 32 = 160. A rejected fragment in the middle
    // leaves the assembly as it was, which is why those rows still expect the whole message from
    // the valid fragments around it.
    struct Case {
        const char *pcName;
        std::vector<std::pair<uint32_t, uint32_t>> vecFragments;   // word, seed
        std::vector<std::vector<uint32_t>> vecMessages;
        std::vector<std::string> vecLines;
        bool bNoMemory = false;
    } const cases[] = {
        {"in order, 65 bytes", {{0x0140, 0x100}, {0x1104, 0x200}}, {message(68, {{0, 0x100, 16}, {1, 0x200, 1}})}, {}},
        {"byte count 65", {{0x0041, 1}}, {}, {"corelink: Invalid! gpreg[0x00000041]."}},
        {"index 3 of last 2", {{0x3240, 1}}, {}, {"corelink: Invalid! gpreg[0x00003240]."}},
        {"index past the announced last",
         {{0x0140, 0x100}, {0x5F40, 0x500}, {0x1140, 0x200}},
         {message(128, {{0, 0x100, 16}, {1, 0x200, 16}})},
         {"corelink: Invalid! gpreg[0x00005F40]."}},
        {"last index differs from fragment 0's",
         {{0x0140, 0x100}, {0x1240, 0x500}, {0x1140, 0x200}},
         {message(128, {{0, 0x100, 16}, {1, 0x200, 16}})},
         {"corelink: Invalid! gpreg[0x00001240]."}},
        {"fragment 0 mid-assembly",
         {{0x0240, 0x100}, {0x1240, 0x200}, {0x0140, 0x300}, {0x1140, 0x400}},
         {message(128, {{0, 0x300, 16}, {1, 0x400, 16}})},
         {"corelink: unfinished message dropped (128 bytes)."}},
        {"no message under assembly", {{0x1140, 1}}, {}, {"corelink: Invalid buffer pointer."}},
        {"skipped fragment reads as zeros",
         {{0x0240, 0x100}, {0x2220, 0x300}},
         {message(160, {{0, 0x100, 16}, {2, 0x300, 8}})},
         {}},
        {"byte count rounded down to words", {{0x0006, 0x100}}, {message(4, {{0, 0x100, 1}})}, {}},
        {"no memory for the message",
         {{0x0140, 0x100}, {0x1140, 0x200}},
         {},
         {"corelink: Invalid buffer pointer.", "corelink: Invalid buffer pointer."},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pcName);
        ASSERT_EQ(close(), 0);   // a new open starts with no message and no assembly
        ASSERT_EQ(open(), 0);
        kapi::clear_log();
        if (c.bNoMemory)
            kapi::fail("kzalloc_atomic", -ENOMEM);
        // With the allocation failing, fragment 0 logs one line and fragment 1 another, because no
        // assembly exists for it to join.
        for (auto [ulWord, ulSeed] : c.vecFragments)
            to_host(ulWord, ulSeed);
        // Lifts the injected failure before the next case, which has to be able to allocate again.
        kapi::fail("kzalloc_atomic", 0);
        EXPECT_EQ(error_lines(), c.vecLines);
        EXPECT_EQ((poll() & EPOLLIN) != 0, !c.vecMessages.empty());
        EXPECT_EQ(drain(), c.vecMessages);
        EXPECT_EQ(kapi::reg(kPhys, MBX_IRQSTATUS2SET), 0u);   // every fragment acknowledged
    }
}

TEST_F(Corelink, ReadLeavesWhatItCannotDeliverQueued)
{
    load_and_open();
    to_host(0x0014, 0x100);   // 20 bytes
    to_host(0x0008, 0x200);   // 8 bytes
    uint32_t aul[256] = {};
    kapi::clear_log();
    // The oldest message has 20 bytes and the buffer only 16. It is neither cut short nor skipped
    // in favour of the 8-byte one behind it.
    EXPECT_EQ(read(aul, 16), -EFAULT);
    // Byte 8 of the buffer is refused, so the copy of the 20 bytes breaks off after it has begun;
    // the message must still be there in full for drain() below.
    kapi::deny_user(aul + 2, 1, true);
    EXPECT_EQ(read(aul, 20), -EFAULT);
    EXPECT_EQ(kapi::log_texts(), (std::vector<std::string>{"corelink: Failed to read data(Invalid size[20>16]).",
                                                           "corelink: Failed to read data(copy_to_user)."}));
    EXPECT_EQ(drain(), (std::vector<std::vector<uint32_t>>{message(20, {{0, 0x100, 5}}), message(8, {{0, 0x200, 2}})}));
    kapi::clear_log();
    EXPECT_EQ(read(aul + 16, 1024), -EFAULT);
    EXPECT_EQ(kapi::log_texts(), std::vector<std::string>{"corelink: Failed to read data(list_empty)."});
    EXPECT_EQ(poll() & EPOLLIN, 0u);
    for (size_t uSize : {size_t{3}, size_t{1025}})
        EXPECT_EQ(read(aul + 16, uSize), -EINVAL);
    EXPECT_EQ(read(nullptr, 8), -EINVAL);
}

TEST_F(Corelink, SignalsGoToLiveRegisteredThreadsOnly)
{
    load_and_open();
    using Signals = std::vector<std::pair<int, int>>;
    // The signal log is never cleared in this test, so the expected entries are addressed by
    // position: 0 to 2 receive, 3 and 4 clear, 5 and 6 assert, 7 in all.
    auto since = [](size_t uFrom) { return Signals(kapi::signals().begin() + static_cast<long>(uFrom), kapi::signals().end()); };

    kapi::set_current_pid(100);
    ASSERT_EQ(ioctl(MAILBOX_IOCTL_RECV_SIGNAL, 10), 0);
    to_host(0x0004, 1);
    EXPECT_EQ(since(0), (Signals{{10, 100}}));
    kapi::set_current_pid(200);   // replaced: the old target's reference goes
    ASSERT_EQ(ioctl(MAILBOX_IOCTL_RECV_SIGNAL, 12), 0);
    EXPECT_EQ(kapi::pid_refs(), 1);
    to_host(0x0004, 1);
    raise_status2(0x2);   // another notification signals the receive target too
    EXPECT_EQ(since(1), (Signals{{12, 200}, {12, 200}}));
    // The driver still holds its reference to the task that is gone; delivery has to fail quietly,
    // and the count stays at 3.
    kapi::exit_task(200);
    to_host(0x0004, 1);
    EXPECT_EQ(kapi::signals().size(), 3u);

    kapi::set_current_pid(400);
    ASSERT_EQ(ioctl(MAILBOX_IOCTL_CLEAR_SIGNAL, 14), 0);
    const uint32_t ul = 0;
    // Fits in one fragment, which is acknowledged at once, so this write alone produces the first
    // of the two clear signals.
    ASSERT_EQ(write(&ul, 4), 4);
    ack(0x2);   // another clear interrupt
    EXPECT_EQ(since(3), (Signals{{14, 400}, {14, 400}}));

    kapi::set_current_pid(500);
    ASSERT_EQ(ioctl(MAILBOX_IOCTL_ASSERT_SIGNAL, 6), 0);
    // The assert code is the upper half of the register: 0x12340000 is reported as 0x1234.
    kapi::reg(kPhys, MBX_IRQGP2) = 0x12340000;
    kapi::clear_log();
    raise_status2(MBX_STATUS2_ASSERT);
    EXPECT_EQ(error_lines(), std::vector<std::string>{"corelink: arm9 asserted(0x1234)"});
    EXPECT_EQ(since(5), (Signals{{6, 500}}));
    uint32_t ulCode = 0;
    EXPECT_EQ(ioctl_out(MAILBOX_IOCTL_GET_ASSERT_CODE, &ulCode), 0);
    EXPECT_EQ(ulCode, 0x1234u);

    // A new open forgets the receive and clear targets; the assert target stays.
    ASSERT_EQ(close(), 0);
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(kapi::pid_refs(), 1);
    to_host(0x0004, 1);
    ASSERT_EQ(write(&ul, 4), 4);
    raise_status2(MBX_STATUS2_ASSERT);
    // The fragment and the write just before it add nothing, so entry 6 is the assert signal
    // alone.
    EXPECT_EQ(since(6), (Signals{{6, 500}}));
    // Signal 0 is nobody.
    ASSERT_EQ(ioctl(MAILBOX_IOCTL_ASSERT_SIGNAL, 0), 0);
    EXPECT_EQ(kapi::pid_refs(), 0);
    raise_status2(MBX_STATUS2_ASSERT);
    EXPECT_EQ(kapi::signals().size(), 7u);
    // Unload drops a target still held (checked at tear-down).
    ASSERT_EQ(ioctl(MAILBOX_IOCTL_ASSERT_SIGNAL, 6), 0);
}

TEST_F(Corelink, IoctlCommands)
{
    load_and_open();
    m_bAutoAck = false;
    // The enable and disable commands change only the bits given: 0x80000001 with 0x6 enabled
    // becomes 0x80000007, and with 0x80000000 disabled becomes 0x1. Each row sets its own register
    // first and so does not depend on the row before it.
    struct Case {
        unsigned int uCmd;
        unsigned long ulArg;
        uint32_t ulReg, ulBefore, ulAfter;   // a register set before and expected after
        long lReturn;
        uint32_t ulOut;                      // read commands: the value stored
    } const cases[] = {
        {MAILBOX_IOCTL_ENABLE_INT, 0x6, MBX_IRQENABLE2, 0x80000001, 0x80000007, 0, 0},
        {MAILBOX_IOCTL_DISABLE_INT, 0x80000000, MBX_IRQENABLE2, 0x80000001, 0x1, 0, 0},
        {MAILBOX_IOCTL_ENABLE_CLR_INT, 0x2, MBX_IRQCLRIRQEN1, 0x1, 0x3, 0, 0},
        {MAILBOX_IOCTL_DISABLE_CLR_INT, 0x1, MBX_IRQCLRIRQEN1, 0x3, 0x2, 0, 0},
        {MAILBOX_IOCTL_SET_INT, 0x2, MBX_IRQSTATUS1SET, 0, 0x2, 0, 0},
        {MAILBOX_IOCTL_WRITE_GP2, 0xDEAD0001, MBX_IRQGP2, 0, 0xDEAD0001, 0, 0},
        {MAILBOX_IOCTL_GET_STATUS, 0, MBX_IRQSTATUS2SET, 0xA0, 0xA0, 0, 0xA0},
        {MAILBOX_IOCTL_GET_STATUS_CLR, 0, MBX_IRQSTATUS2CLR, 0x5A, 0x5A, 0, 0x5A},
        {MAILBOX_IOCTL_GET_CLR_STATUS, 0, MBX_IRQCLRSTATUS1, 0x4, 0x4, 0, 0x4},
        {MAILBOX_IOCTL_GET_CLR_STATUS_CLR, 0, MBX_IRQCLRST1CLR, 0x8, 0x8, 0, 0x8},
        {MAILBOX_IOCTL_GET_ASSERT_CODE, 0, MBX_IRQGP2, 0xBEEF0042, 0xBEEF0042, 0, 0xBEEF},
        {0x40046999, 0, MBX_IRQGP2, 0, 0, -EINVAL, 0},
        {MAILBOX_IOCTL_REG_DUMP, 0, MBX_IRQGP2, 0, 0, 0, 0},
    };
    static uint32_t s_ulDenied;
    kapi::deny_user(&s_ulDenied, 4);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.uCmd));
        kapi::reg(kPhys, c.ulReg) = c.ulBefore;
        // A value that no row expects, so that a command which returns 0 without storing anything
        // is noticed.
        uint32_t ulOut = 0x11111111;
        // The top two bits of an ioctl number give the direction, and 2 means that the caller
        // reads. 0x40046999 has 1 there, so it takes its argument by value and is simply unknown.
        const bool bRead = (c.uCmd >> 30) == 2;
        EXPECT_EQ(bRead ? ioctl_out(c.uCmd, &ulOut) : ioctl(c.uCmd, c.ulArg), c.lReturn);
        EXPECT_EQ(kapi::reg(kPhys, c.ulReg), c.ulAfter);
        if (bRead) {
            EXPECT_EQ(ulOut, c.ulOut);
            EXPECT_EQ(ioctl_out(c.uCmd, &s_ulDenied), -EINVAL);   // a failed store
        }
    }
    EXPECT_TRUE(m_vecSent.empty());   // 2 is not the doorbell bit
    // The register dump, with debug above 1 only.
    for (const char *pcDebug : {"1", "2"}) {
        kapi::set_param("debug", pcDebug);
        kapi::reg(kPhys, MBX_IRQCLRIRQEN2) = 0xC0FFEE;
        kapi::clear_log();
        EXPECT_EQ(ioctl(MAILBOX_IOCTL_REG_DUMP, 0), 0);
        std::vector<std::string> vec = kapi::log_texts();
        vec.erase(vec.begin());   // the command word line
        if (pcDebug[0] == '1') {
            EXPECT_TRUE(vec.empty());
            continue;
        }
        // One line for each register. IRQENABLE2 shows the 1 that the DISABLE_INT row left behind,
        // so reordering the rows above can change this text.
        ASSERT_EQ(vec.size(), 14u);
        EXPECT_EQ(vec[0], "IRQGP1       =0x00000000");
        EXPECT_EQ(vec[7], "IRQENABLE2   =0x00000001");
        EXPECT_EQ(vec[13], "IRQCLRIRQEN2 =0x00c0ffee");
    }
}

TEST_F(Corelink, DebugLevelsGateTheTraceLines)
{
    load_and_open();
    const std::vector<uint8_t> vecMsg(65, 0x11);
    // uLines is compared when it is not 0 or when vecMust is empty. Level 1 must log exactly its
    // three lines and level 0 none, while level 2 only has to include those listed, as it traces
    // every register access.
    struct Case {
        const char *pcDebug;
        std::vector<std::string> vecMust;
        size_t uLines;
    } const cases[] = {
        {"0", {}, 0},
        {"1", {"corelink: CMD WRITE(0x11111111) size=68", "corelink: send gpreg[0x00000140].", "corelink: send gpreg[0x00001104]."}, 3},
        {"2", {"corelink: jt_Mailbox_Write", "corelink: IRQGP1 <= 0x00001104", "corelink: [0x80] <= 0x11111111",
               "corelink: IRQSTATUS1SET <= 0x00000001", "corelink: jt_Mailbox_Isr", "corelink: send gpreg[0x00001104]."}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pcDebug);
        kapi::set_param("debug", c.pcDebug);
        kapi::clear_log();
        ASSERT_EQ(write(vecMsg.data(), vecMsg.size()), 68);
        const std::vector<std::string> vec = kapi::log_texts();
        if (c.uLines != 0 || c.vecMust.empty()) {
            EXPECT_EQ(vec.size(), c.uLines);
        }
        for (const std::string &str : c.vecMust)
            EXPECT_NE(std::find(vec.begin(), vec.end(), str), vec.end()) << str;
    }
}

TEST_F(Corelink, OpenIsExclusiveAndStartsEmpty)
{
    load_and_open();
    EXPECT_EQ(open(), -EBUSY);
    // Read after the refused open, which must not have disturbed the interrupt enables set by the
    // first one.
    EXPECT_EQ(kapi::reg(kPhys, MBX_IRQENABLE2), 0x80000001u);
    EXPECT_EQ(kapi::reg(kPhys, MBX_IRQCLRIRQEN1), 0x1u);
    to_host(0x0004, 1);
    to_host(0x0140, 1);   // left unfinished
    ASSERT_EQ(close(), 0);
    EXPECT_EQ(kapi::reg(kPhys, MBX_IRQENABLE2), 0u);
    EXPECT_EQ(kapi::reg(kPhys, MBX_IRQCLRIRQEN1), 0u);
    // Release has to free both the complete message waiting in the queue and the one still under
    // assembly.
    EXPECT_EQ(kapi::outstanding_allocations(), 0);
    to_host(0x0004, 1);   // arrives while nobody has the device open
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(poll(), static_cast<unsigned int>(EPOLLOUT | EPOLLWRNORM));
    EXPECT_TRUE(drain().empty());
}

TEST_F(Corelink, LoadFailuresAreUndone)
{
    struct Case {
        const char *pcCall;
        const char *pcMajor;
        int iReturn;
        const char *pcLine;
    } const cases[] = {
        {"alloc_chrdev_region", "0", -EIO, "Error : alloc_chrdev_region (Result:-5)"},
        {"register_chrdev_region", "240", -EIO, "Error : register_chrdev_region (Result:-5)"},
        {"ioremap", "0", -ENOMEM, "corelink: unable to map registers."},
        {"request_irq", "0", -EBUSY, "corelink: unable to request_irq."},
        {"cdev_add", "240", -EBUSY, "corelink: unable to register driver."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pcCall);
        kapi::reset();
        kapi::add_window(kPhys, MBX_SIZE);
        kapi::set_param("mailbox_irq", std::to_string(kIrq));
        kapi::set_param("major", c.pcMajor);
        kapi::fail(c.pcCall, -EIO);
        EXPECT_EQ(kapi_module_init(), c.iReturn);
        EXPECT_EQ(error_lines(), std::vector<std::string>{c.pcLine});
        EXPECT_TRUE(kapi::regions().empty());
        EXPECT_EQ(kapi::live_cdev(), nullptr);
        EXPECT_FALSE(kapi::mapped());
        EXPECT_FALSE(kapi::irq_requested(kIrq));
    }
    kapi::reset();
    kapi::add_window(kPhys, MBX_SIZE);
    kapi::set_param("mailbox_irq", std::to_string(kIrq));
    kapi::set_param("debug", "0");
    kapi::set_param("major", "240");
    kapi::set_param("minor", "3");
    // All bits are set beforehand, so the zeros expected after the load prove that the driver
    // masks both interrupt groups itself and does not rely on reset values.
    kapi::reg(kPhys, MBX_IRQENABLE2) = 0xFFFFFFFF;
    kapi::reg(kPhys, MBX_IRQCLRIRQEN1) = 0xFFFFFFFF;
    ASSERT_EQ(kapi_module_init(), 0);
    EXPECT_EQ(kapi::log_texts(),
              std::vector<std::string>{"corelink: successfully installed.(major=240, minor=3, irq=77, irq_id=corelink interrupt)"});
    EXPECT_EQ(kapi::reg(kPhys, MBX_IRQENABLE2), 0u);
    EXPECT_EQ(kapi::reg(kPhys, MBX_IRQCLRIRQEN1), 0u);
    EXPECT_TRUE(kapi::irq_requested(kIrq));
    to_host(0x0004, 1);   // left queued at unload
    // Must free the message just queued; TearDown finds no live device afterwards and only checks
    // the counts.
    kapi_module_exit();
    EXPECT_EQ(kapi::log_texts().back(), "corelink: successfully uninstalled.");
    EXPECT_TRUE(kapi::regions().empty());
    EXPECT_FALSE(kapi::mapped());
    EXPECT_FALSE(kapi::irq_requested(kIrq));
}

// The co-processor on its own thread: it acknowledges each fragment and echoes each message,
// raising the interrupt from there, so the handler runs beside write, read and poll.
class CorelinkSmp : public Corelink {
protected:
    // Runs on the thread that rang the doorbell, with the kernel lock held, so it copies the
    // fragment, hands it to the other thread and returns. Nothing is acknowledged here;
    // coprocessor() does that later.
    void take() override
    {
        Fragment f{kapi::reg(kPhys, MBX_IRQGP1), {}};
        for (uint32_t i = 0; i < MBX_FRAG_WORDS; i++)
            f.vecData.push_back(kapi::reg(kPhys, MBX_SEND_WINDOW + 4 * i));
        std::lock_guard<std::mutex> lock(m_mtx);
        m_dqTaken.push_back(f);
        m_cv.notify_one();
    }
    // Collects fragments until one has its index equal to the last index, then plays the same
    // words and data back to the host. It uses kapi_readl and kapi_writel rather than kapi::reg
    // because, unlike the hooks, it runs without the kernel lock.
    void coprocessor()
    {
        u8 *pb = m_pbWindow;
        std::vector<Fragment> vecMessage;
        while (!m_bStop) {
            Fragment f;
            {
                std::unique_lock<std::mutex> lock(m_mtx);
                // The timeout exists for m_bStop: without it the thread would sleep on after the
                // last message and join() would never return.
                if (!m_cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return !m_dqTaken.empty(); }))
                    continue;
                f = m_dqTaken.front();
                m_dqTaken.pop_front();
            }
            vecMessage.push_back(f);
            // Acknowledged before the echo starts, so that the host can send its next fragment;
            // the rest of the message would not arrive otherwise.
            kapi_writel(kapi_readl(pb + MBX_IRQCLRSTATUS1) | MBX_CLR1_TAKEN, pb + MBX_IRQCLRSTATUS1);
            kapi::raise_irq(kIrq);
            if (MBX_FRAG_INDEX(f.ulWord) != MBX_FRAG_LAST(f.ulWord))
                continue;
            for (const Fragment &e : vecMessage) {
                // The host has taken the previous fragment once it cleared bit 0.
                const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                // Filling the window earlier would overwrite a fragment that the handler has not
                // copied yet. The deadline turns a driver that never clears the bit into a failed
                // comparison instead of a hang.
                while ((kapi_readl(pb + MBX_IRQSTATUS2SET) & MBX_STATUS2_RECV) != 0 && std::chrono::steady_clock::now() < tEnd)
                    std::this_thread::yield();
                kapi_writel(e.ulWord, pb + MBX_IRQGP2);
                for (uint32_t i = 0; i < MBX_FRAG_WORDS; i++)
                    kapi_writel(e.vecData[i], pb + MBX_RECV_WINDOW + 4 * i);
                // Set only after the word and the data are written, since the handler may look at
                // the status at any moment from another thread.
                kapi_writel(kapi_readl(pb + MBX_IRQSTATUS2SET) | MBX_STATUS2_RECV, pb + MBX_IRQSTATUS2SET);
                kapi::raise_irq(kIrq);
            }
            vecMessage.clear();
        }
    }

    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::deque<Fragment> m_dqTaken;
    std::atomic<bool> m_bStop{false};
    u8 *m_pbWindow = nullptr;   // the co-processor's view of the registers
};

TEST_F(CorelinkSmp, EchoWithTheHandlerOnAnotherCore)
{
    load_and_open();
    // Must be set before the thread starts, which reads it once at its beginning.
    m_pbWindow = static_cast<u8 *>(kapi_ioremap(kPhys, MBX_SIZE));
    std::thread th([this] { coprocessor(); });
    // One deadline for all 60 rounds together, not for each wait.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto wait_for = [&](unsigned int uMask) {
        while ((poll() & uMask) == 0 && std::chrono::steady_clock::now() < tEnd)
            std::this_thread::yield();
        return (poll() & uMask) != 0;
    };
    int iGood = 0;
    for (int i = 0; i < 60; i++) {
        // Sizes spread over 4 to 1024, the full range the driver accepts: round 0 gives 4, round 1
        // gives 101, round 11 wraps to 50. Most are not multiples of 4, so the rounding is
        // exercised as well.
        const size_t uSize = 4 + static_cast<size_t>(i * 97) % 1021;
        std::vector<uint8_t> vecMsg(uSize);
        for (size_t b = 0; b < uSize; b++)
            vecMsg[b] = static_cast<uint8_t>(b + static_cast<size_t>(i));
        ASSERT_TRUE(wait_for(EPOLLOUT));
        const ssize_t n = write(vecMsg.data(), uSize);
        ASSERT_EQ(n, static_cast<ssize_t>((uSize + 3) & ~size_t{3}));
        ASSERT_TRUE(wait_for(EPOLLIN));
        std::vector<uint8_t> vecBack(1024);
        ASSERT_EQ(read(vecBack.data(), vecBack.size()), n);
        // Cuts off the padding: 101 bytes come back as 104, and only the 101 that were sent are
        // compared.
        vecBack.resize(uSize);
        iGood += vecBack == vecMsg;
    }
    m_bStop = true;
    th.join();
    EXPECT_EQ(iGood, 60);
}

}  // namespace
