// framemap on the kernel stand-in: load parameter rules and the undo of every load step, the
// /proc text, mmap bounds and cache attributes, the cache commands' range rules, the info reply,
// and the kept cache argument.
#include <gtest/gtest.h>

#include <climits>

#include "framemap_public.h"
#include "kapi_test.h"

namespace {

// A user mapping's start and protection bits as the stand-in hands them over (any values that fit
// the target's unsigned long).
constexpr unsigned long kVmStart = 0x7F000000UL;
constexpr unsigned long kProt = 0x80000027UL;

// These two repeat the default strings in load() as numbers. Change both places together, or the
// expected /proc text, addresses and frame numbers stop matching the region that was loaded.
constexpr unsigned long kAdr = 0x80000000;
constexpr unsigned long kSize = 0x100000;

class Framemap : public ::testing::Test {
protected:
    void SetUp() override { kapi::reset(); }
    void TearDown() override
    {
        // A test whose load failed, or which has already unloaded the module, has no live device
        // here, so the exit routine is not run a second time.
        if (kapi::live_cdev() != nullptr)
            kapi_module_exit();
        expect_nothing_left();
    }

    // The four checks cover the device number region, the character device, the /proc entry and
    // the memory mapping. The /proc check uses the fixed name "framemap", so an entry left under
    // another name would not show.
    static void expect_nothing_left()
    {
        EXPECT_TRUE(kapi::regions().empty());
        EXPECT_EQ(kapi::live_cdev(), nullptr);
        EXPECT_FALSE(kapi::proc_exists("framemap"));
        EXPECT_FALSE(kapi::mem_mapped());
    }
    // Major and minor are not set here, so a caller that needs them must set them before calling.
    // The result of the module's init is returned unchanged, which lets a test expect a failed
    // load.
    static int load(const char *pcCache, const char *pcAdr = "0x80000000", const char *pcSize = "0x100000")
    {
        kapi::set_param("adr", pcAdr);
        kapi::set_param("size", pcSize);
        kapi::set_param("cache", pcCache);
        kapi::set_param("name", "framemap");
        return kapi_module_init();
    }

    // Needs a successful load first, because live_cdev() is dereferenced without a check. The
    // pointer travels as an unsigned long, the form in which the kernel hands an ioctl argument to
    // a driver.
    long ioctl(unsigned int uCmd, const void *pvArg)
    {
        return kapi::live_cdev()->ops->unlocked_ioctl(&m_stFile, uCmd, reinterpret_cast<unsigned long>(pvArg));
    }
    long cache_op(unsigned int uCmd, uint32_t ulOffset, uint32_t ulSize)
    {
        arm9_map_cache_op op{ulOffset, ulSize};
        return ioctl(uCmd, &op);
    }
    // The offset is in pages but the length is in bytes, as in a real vm_area_struct. The end
    // address is start plus length, so the driver has to work the length out from the two.
    int mmap(unsigned long ulPgoff, unsigned long ulLen, unsigned long ulProt = kProt)
    {
        vm_area_struct vma{kVmStart, kVmStart + ulLen, ulPgoff, {ulProt}};
        return kapi::live_cdev()->ops->mmap(&m_stFile, &vma);
    }

    file m_stFile{};
};

// Builds the whole expected /proc text, so a change in wording, order or number format fails the
// comparison. Pass 0 for ulVeradr when the region is not cached or the reader is not privileged.
std::string proc_text(unsigned int uMajor, unsigned int uMinor, unsigned long ulAdr, unsigned long ulSize, int iCache,
                      unsigned long ulVeradr, uint32_t ulOffset, uint32_t ulOpSize)
{
    char ac[512];
    snprintf(ac, sizeof(ac),
             "map_info: major = %u\nmap_info: minor = %u\nmap_info: phyadr = 0x%lx\nmap_info: size(byte) = 0x%lx\n"
             "map_info: cache = %d\nmap_info: kernel_veradr = 0x%lx\nioctl_arg: cache_op.offset = 0x%x\n"
             "ioctl_arg: cache_op.size = 0x%x\n",
             uMajor, uMinor, ulAdr, ulSize, iCache, ulVeradr, ulOffset, ulOpSize);
    return ac;
}

// The refused rows each break one rule: 0x80000800 and 0x100800 are not multiples of 4096, and
// 0xFFFFF000 + 0x2000 = 0x100001000 runs past 4 GiB. 0xFFF00000 + 0x100000 = 0x100000000 ends
// exactly on the limit and must load. Minor 0x100000 is one more than the 20 bits a Linux minor
// number has.
TEST_F(Framemap, ParameterRules)
{
    struct Case {
        const char *pcAdr, *pcSize, *pcCache, *pcName, *pcMajor, *pcMinor;
        int iExpected;
    } const cases[] = {
        {"0x80000000", "0x100000", "2", "framemap", "0", "0", -EINVAL},
        {"0x80000000", "0", "1", "framemap", "0", "0", -EINVAL},
        {"0x80000800", "0x100000", "1", "framemap", "0", "0", -EINVAL},
        {"0x80000000", "0x100800", "0", "framemap", "0", "0", -EINVAL},
        {"0x80000000", "0x100000", "0", nullptr, "0", "0", -EINVAL},
        {"0x80000000", "0x100000", "0", "", "0", "0", -EINVAL},
        {"0x80000000", "0x100000", "0", "a/b", "0", "0", -EINVAL},
        {"0xFFFFF000", "0x2000", "0", "framemap", "0", "0", -EINVAL},   // past 4 GiB
        {"0x100000000", "0x1000", "0", "framemap", "0", "0", -EINVAL},
        {"0x80000000", "0x100000", "0", "framemap", "240", "0x100000", -EINVAL},
        {"0xFFF00000", "0x100000", "1", "framemap", "0", "0", 0},   // ends at 4 GiB exactly
        {"0x80000000", "0x100000", "0", "framemap", "240", "3", 0},
    };
    for (const Case &c : cases) {
        // A null name is replaced by "-" because building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE(std::string(c.pcAdr) + " " + c.pcSize + " " + c.pcCache + " " + (c.pcName ? c.pcName : "-"));
        // A 32-bit kernel's parameter parser refuses an address past its unsigned long before
        // the driver sees it.
        if (std::stoull(c.pcAdr, nullptr, 0) > ULONG_MAX)
            continue;
        kapi::reset();
        kapi::set_param("adr", c.pcAdr);
        kapi::set_param("size", c.pcSize);
        kapi::set_param("cache", c.pcCache);
        // The null row leaves the parameter unset, which is a different case from the row that
        // sets it to an empty string. It relies on the reset above to drop the name from the row
        // before.
        if (c.pcName != nullptr)
            kapi::set_param("name", c.pcName);
        kapi::set_param("major", c.pcMajor);
        kapi::set_param("minor", c.pcMinor);
        EXPECT_EQ(kapi_module_init(), c.iExpected);
        // A refused parameter must leave the log empty as well as the resources. A failing kernel
        // call, tested in FailedLoadUndoesEveryStep, is expected to log one entry instead.
        if (c.iExpected != 0) {
            expect_nothing_left();
            EXPECT_TRUE(kapi::log().empty());
        } else {
            kapi_module_exit();
            expect_nothing_left();
        }
    }
}

TEST_F(Framemap, ProcTextAndNumbers)
{
    ASSERT_EQ(load("1"), 0);
    ASSERT_EQ(kapi::regions().size(), 1u);
    // Copied out of the region list because the number is still needed to build the expected
    // texts. With major 0 the number is chosen at load time, so the test reads it back instead of
    // assuming one.
    const dev_t dev = kapi::regions()[0].dev;
    EXPECT_EQ(MINOR(dev), 0u);
    EXPECT_EQ(kapi::regions()[0].strName, "framemap");
    EXPECT_EQ(kapi::live_cdev()->dev, dev);
    EXPECT_EQ(kapi::live_cdev()->ops->compat_ioctl, compat_ptr_ioctl);
    const auto ulVeradr = reinterpret_cast<unsigned long>(kapi::kernel_addr(kAdr));
    EXPECT_EQ(kapi::proc_read("framemap"), proc_text(MAJOR(dev), 0, kAdr, kSize, 1, ulVeradr, 0, 0));
    // Kernel addresses only for a reader who may read the kernel log.
    EXPECT_EQ(kapi::proc_read("framemap", false), proc_text(MAJOR(dev), 0, kAdr, kSize, 1, 0, 0, 0));
    kapi_module_exit();
    expect_nothing_left();

    // There is no reset before this second load, so it also shows that the module can be loaded
    // again after an unload.
    kapi::set_param("major", "240");
    kapi::set_param("minor", "3");
    ASSERT_EQ(load("0"), 0);
    EXPECT_EQ(kapi::regions()[0].dev, MKDEV(240, 3));
    EXPECT_FALSE(kapi::mem_mapped());   // no kernel mapping without cache
    EXPECT_EQ(kapi::proc_read("framemap"), proc_text(240, 3, kAdr, kSize, 0, 0, 0, 0));
}

// The major selects the path: 0 leads to alloc_chrdev_region and 240 to register_chrdev_region.
// Every row injects -EBUSY, but memremap and proc_create report failure in Linux as a null pointer
// without a code, so those rows expect -ENOMEM.
TEST_F(Framemap, FailedLoadUndoesEveryStep)
{
    struct Case {
        const char *pcCall, *pcMajor;
        int iExpected;
    } const cases[] = {
        {"alloc_chrdev_region", "0", -EBUSY},
        {"register_chrdev_region", "240", -EBUSY},
        {"memremap", "0", -ENOMEM},
        {"proc_create", "0", -ENOMEM},
        {"cdev_add", "240", -EBUSY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pcCall);
        kapi::reset();
        kapi::set_param("major", c.pcMajor);
        kapi::fail(c.pcCall, -EBUSY);
        // Loaded with cache on, since without it there is no kernel mapping and the memremap row
        // would never reach its failure.
        EXPECT_EQ(load("1"), c.iExpected);
        expect_nothing_left();
        EXPECT_EQ(kapi::log().size(), 1u);
    }
}

// The region has 0x100000 / 4096 = 0x100 pages, so 0xFF is the last valid offset. Page offset
// 0xFFFFF is byte 0xFFFFF000; adding 0x2000 gives 0x1000 in 32 bits, which would pass a plain end
// check. The ~0UL >> 12 row does the same at the full width of unsigned long.
TEST_F(Framemap, MmapBoundsAndCacheAttributes)
{
    struct Case {
        const char *pcWhat;
        unsigned long ulPgoff, ulLen;
        int iExpected;
    } const cases[] = {
        {"whole region", 0, kSize, 0},
        {"one page more", 0, kSize + 4096, -EINVAL},
        {"last page", kSize / 4096 - 1, 4096, 0},
        {"last page and one more", kSize / 4096 - 1, 8192, -EINVAL},
        {"offset at the end", kSize / 4096, 4096, -EINVAL},
        {"offset whose 32-bit sum wraps", 0xFFFFF, 0x2000, -EINVAL},
        {"offset whose sum wraps", ~0UL >> 12, 0x2000, -EINVAL},
    };
    for (const char *pcCache : {"0", "1"}) {
        kapi::reset();
        ASSERT_EQ(load(pcCache), 0);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.pcWhat) + ", cache " + pcCache);
            // The remap list grows over the cases of one load, so each case compares with the
            // count before it. A refused mmap must add no entry.
            const size_t uBefore = kapi::remaps().size();
            EXPECT_EQ(mmap(c.ulPgoff, c.ulLen), c.iExpected);
            if (c.iExpected != 0) {
                EXPECT_EQ(kapi::remaps().size(), uBefore);
                continue;
            }
            ASSERT_EQ(kapi::remaps().size(), uBefore + 1);
            const kapi::Remap &r = kapi::remaps().back();
            EXPECT_EQ(r.ulAddr, kVmStart);
            // Frame numbers count from the region's physical start: 0x80000000 / 4096 = 0x80000,
            // so the last page is frame 0x800FF.
            EXPECT_EQ(r.ulPfn, kAdr / 4096 + c.ulPgoff);
            EXPECT_EQ(r.ulLen, c.ulLen);
            EXPECT_EQ(r.ulProt, pcCache[0] == '1' ? kProt : kProt | KAPI_PROT_NONCACHED);
        }
        kapi_module_exit();
    }
}

// Unlike mmap, a cache command that runs past the end is cut to the region, not refused; only a
// zero size or an offset at the end fails. Offset 0x10 with size 0xFFFFFFF8 sums to 8 in 32 bits,
// yet the expected length is 0x2000 - 0x10 = 0x1FF0.
TEST_F(Framemap, CacheCommandRanges)
{
    ASSERT_EQ(load("1", "0x80000000", "0x2000"), 0);
    const auto *pcBase = static_cast<const char *>(kapi::kernel_addr(kAdr));
    struct Case {
        const char *pcWhat;
        unsigned int uCmd;
        uint32_t ulOffset, ulSize;
        long lExpected;
        // Zero marks a row where no cache operation may be recorded; ulStart and ulLen are then
        // not looked at.
        char cOp;
        uint32_t ulStart, ulLen;
    } const cases[] = {
        {"invalidate", ARM9_MAP_IOCTL_INVALIDATE, 0x10, 0x100, 0, 'i', 0x10, 0x100},
        {"clean", ARM9_MAP_IOCTL_CLEAN, 0x1000, 0x1000, 0, 'c', 0x1000, 0x1000},
        {"flush whole", ARM9_MAP_IOCTL_FLUSH, 0, 0x2000, 0, 'f', 0, 0x2000},
        {"size 0", ARM9_MAP_IOCTL_FLUSH, 0, 0, -EINVAL, 0, 0, 0},
        {"offset = size", ARM9_MAP_IOCTL_CLEAN, 0x2000, 4, -EINVAL, 0, 0, 0},
        {"last page only", ARM9_MAP_IOCTL_FLUSH, 0x1000, 0x2000, 0, 'f', 0x1000, 0x1000},
        {"size wrapping 32 bits", ARM9_MAP_IOCTL_INVALIDATE, 0x10, 0xFFFFFFF8, 0, 'i', 0x10, 0x1FF0},
        {"unknown", 0x40087004, 0, 0x100, -EINVAL, 0, 0, 0},
    };
    const dev_t dev = kapi::regions()[0].dev;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pcWhat);
        const size_t uBefore = kapi::cache_ops().size();
        EXPECT_EQ(cache_op(c.uCmd, c.ulOffset, c.ulSize), c.lExpected);
        if (c.cOp == 0) {
            EXPECT_EQ(kapi::cache_ops().size(), uBefore);
        } else {
            ASSERT_EQ(kapi::cache_ops().size(), uBefore + 1);
            EXPECT_EQ(kapi::cache_ops().back().cOp, c.cOp);
            EXPECT_EQ(kapi::cache_ops().back().pvStart, pcBase + c.ulStart);
            EXPECT_EQ(kapi::cache_ops().back().ulLen, c.ulLen);
        }
        // The kept values are the caller's own, before any cutting and even when the command is
        // refused: the row that works on 0x1FF0 bytes still shows size 0xFFFFFFF8.
        if (c.uCmd != 0x40087004) {   // a cache command keeps what it received
            EXPECT_EQ(kapi::proc_read("framemap", false),
                      proc_text(MAJOR(dev), 0, kAdr, 0x2000, 1, 0, c.ulOffset, c.ulSize));
        }
    }

    // An unreadable argument clears the kept one.
    arm9_map_cache_op op{0x100, 0x100};
    // Only the size field is unreadable, so the copy can fail after the offset was read. Both
    // values must still read as 0, and the preceding commands left them non-zero, so the zeros
    // come from this call.
    kapi::deny_user(&op.size, 4);
    EXPECT_EQ(ioctl(ARM9_MAP_IOCTL_CLEAN, &op), -EFAULT);
    EXPECT_EQ(kapi::proc_read("framemap", false), proc_text(MAJOR(dev), 0, kAdr, 0x2000, 1, 0, 0, 0));
}

// The range 0 to 0x1000 lies well inside the region, so the refusal can only come from the cache
// setting.
TEST_F(Framemap, NonCachedRegionRefusesCacheCommands)
{
    ASSERT_EQ(load("0"), 0);
    for (unsigned int uCmd : {ARM9_MAP_IOCTL_INVALIDATE, ARM9_MAP_IOCTL_CLEAN, ARM9_MAP_IOCTL_FLUSH}) {
        EXPECT_EQ(cache_op(uCmd, 0, 0x1000), -EINVAL);
        EXPECT_EQ(ioctl(uCmd, nullptr), -EINVAL);   // refused before the argument is read
    }
    EXPECT_TRUE(kapi::cache_ops().empty());
}

TEST_F(Framemap, InfoIsTheRegion)
{
    for (const char *pcCache : {"0", "1"}) {
        kapi::reset();
        ASSERT_EQ(load(pcCache, "0x7E100000", "0x10000"), 0);
        // The starting values 1, 2 and 3 differ from every expected answer except the cache
        // flag's, so an address or size the driver failed to fill in would show.
        arm9_map_def_info info{1, 2, 3};
        EXPECT_EQ(ioctl(ARM9_MAP_IOCTL_INFO, &info), 0);
        EXPECT_EQ(info.map_def_phyadr, 0x7E100000u);
        EXPECT_EQ(info.map_def_size, 0x10000u);
        EXPECT_EQ(info.map_def_cache_on, pcCache[0] == '1' ? 1u : 0u);
        arm9_map_def_info ro{};
        // Just one field is denied, so a reply that can be delivered only in part must still be
        // reported as -EFAULT.
        kapi::deny_user(&ro.map_def_cache_on, 4, true);
        EXPECT_EQ(ioctl(ARM9_MAP_IOCTL_INFO, &ro), -EFAULT);
        kapi_module_exit();
    }
}

}  // namespace
