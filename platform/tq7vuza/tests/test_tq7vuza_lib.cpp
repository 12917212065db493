// The analytics stand-in's own rules, which the codec interface relies on the library to keep:
// one instance per kind, calls in lifecycle order, each result handed back once, tables read
// only from the library's own areas, injected failures without effect.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "tq7_vuza.h"
#include "tq7vuza_fake.h"

namespace {

// Fixture that gives each test detectors with nothing open. The library keeps one process-wide
// state per detector kind, so an instance left open by one test would make the next test's open
// fail with EBUSY.
class Tq7Vuza : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must be set before a detector is opened, because the open reads the variable and keeps
        // the choice. With the fake back end a get computes its timestamp instead of waiting for a
        // clock tick.
        setenv("TQ7_BACKEND", "fake", 1);
        tq7vuza_fake_reset();
    }
    void TearDown() override
    {
        // Results are ignored on purpose: closing a detector the test never opened just fails with
        // EBADF.
        tq7_val_fd_close();
        tq7_val_od_close();
        tq7_val_ta_close();
        // The reset below clears test controls but closes no detector, so this count shows whether
        // the closes worked.
        EXPECT_EQ(tq7vuza_fake_open_instances(), 0);
        tq7vuza_fake_reset();
    }
};

}  // namespace

TEST_F(Tq7Vuza, CallsOutOfOrderFailWithTheirErrno)
{
    TQ7_VAL_FD_PARAM stFd{};
    TQ7_VAL_TA_PARAM stTa{};
    TQ7_VAL_FD_RESULT stRes{};
    errno = 0;
    EXPECT_EQ(tq7_val_fd_close(), -1);
    EXPECT_EQ(errno, EBADF);
    ASSERT_EQ(tq7_val_fd_open(&stFd), 0);
    EXPECT_EQ(tq7_val_fd_open(&stFd), -1);
    EXPECT_EQ(errno, EBUSY);
    // The flags must be 0 here, since non-zero flags are rejected with EINVAL before the started
    // state is looked at.
    EXPECT_EQ(tq7_val_fd_get_data(0, &stRes), -1);
    EXPECT_EQ(errno, EPERM) << "no result before the start";
    ASSERT_EQ(tq7_val_fd_start(), 0);
    EXPECT_EQ(tq7_val_fd_start(), -1);
    EXPECT_EQ(tq7_val_fd_get_data(1, &stRes), -1);
    EXPECT_EQ(errno, EINVAL);
    // The third detector's control calls fail with a positive status.
    ASSERT_EQ(tq7_val_ta_open(&stTa), 0);
    EXPECT_EQ(tq7_val_ta_open(&stTa), 1);
    EXPECT_EQ(errno, EBUSY);
    // The detector is open and the control record valid, so mode 0 alone causes the failure; only
    // mode 1 is accepted.
    EXPECT_EQ(tq7_val_ta_set_ctrl_ex(&stTa.stCtrl, 0), 1);
    // FD and TA count once each; the refused second opens add nothing.
    EXPECT_EQ(tq7vuza_fake_open_instances(), 2);
}

TEST_F(Tq7Vuza, EachResultIsHandedBackOnce)
{
    TQ7_VAL_OD_PARAM stOd{};
    ASSERT_EQ(tq7_val_od_open_ex(&stOd, 1), 0);
    ASSERT_EQ(tq7_val_od_start(), 0);
    TQ7_VAL_OD_RESULT stA{}, stB{};
    ASSERT_EQ(tq7_val_od_get_data(0, &stA), 0);
    ASSERT_EQ(tq7_val_od_get_data(0, &stB), 0);
    // Fake timestamps are first + n x period, so results 0 and 1 lie exactly one period apart.
    EXPECT_EQ(stB.ulTimestamp - stA.ulTimestamp, static_cast<uint32_t>(TQ7VUZA_RESULT_PERIOD));
    EXPECT_EQ(tq7vuza_fake_outstanding(TQ7VUZA_OD), 2);
    EXPECT_EQ(tq7_val_od_release_data(&stA), 0);
    // The first release cleared the slot's outstanding mark, and only marked slots are searched
    // for the pointer.
    EXPECT_EQ(tq7_val_od_release_data(&stA), -1) << "a second hand-back of one result";
    EXPECT_EQ(errno, EINVAL);
    TQ7_VAL_OD_RESULT stForeign{};
    uint8_t auc[4];
    stForeign.pucData = auc;
    EXPECT_EQ(tq7_val_od_release_data(&stForeign), -1);
    EXPECT_EQ(tq7_val_od_release_data(&stB), 0);
    EXPECT_EQ(tq7vuza_fake_outstanding(TQ7VUZA_OD), 0);

    TQ7_VAL_TA_PARAM stTa{};
    ASSERT_EQ(tq7_val_ta_open(&stTa), 0);
    ASSERT_EQ(tq7_val_ta_start(), 0);
    // TA results carry no data pointer, so a release ignores its argument and takes the oldest
    // outstanding result.
    EXPECT_EQ(tq7_val_ta_release_data(nullptr), -1) << "nothing handed out yet";
    TQ7_VAL_TA_RESULT stT{};
    ASSERT_EQ(tq7_val_ta_get_data(0, &stT), 0);
    EXPECT_EQ(stT.ulTimestamp, static_cast<uint32_t>(TQ7VUZA_FAKE_FIRST_TS));
    EXPECT_EQ(tq7_val_ta_release_data(nullptr), 0);
    EXPECT_EQ(tq7_val_ta_release_data(nullptr), -1);
}

TEST_F(Tq7Vuza, TablesAreReadOnlyFromTheLibrarysAreas)
{
    TQ7_VAL_FD_PARAM stFd{};
    ASSERT_EQ(tq7_val_fd_open(&stFd), 0);
    uint32_t ulWord = 0;
    TQ7_VAL_FD_AREA_DATA stFdArea{};
    ASSERT_EQ(tq7_val_fd_get_area_data_mem(&ulWord, &stFdArea), 0);
    EXPECT_EQ(stFdArea.stDeadBand.ulSize, static_cast<uint32_t>(TQ7VUZA_DEAD_BAND_SIZE));
    uint8_t aucOther[TQ7VUZA_DEAD_BAND_SIZE];
    stFd.stCtrl.pvDeadBand = aucOther;
    // The wind area is the right one, which leaves the dead band address as the only reason for
    // the refusal.
    stFd.stCtrl.pvWindArea = stFdArea.pvWindArea;
    EXPECT_EQ(tq7_val_fd_set_ctrl(&stFd.stCtrl), -1);
    EXPECT_EQ(errno, EINVAL);
    stFd.stCtrl.pvDeadBand = stFdArea.stDeadBand.pvAddr;
    EXPECT_EQ(tq7_val_fd_set_ctrl(&stFd.stCtrl), 0);

    TQ7_VAL_OD_PARAM stOd{};
    ASSERT_EQ(tq7_val_od_open_ex(&stOd, 1), 0);
    TQ7_VAL_OD_AREA_DATA stArea{};
    ASSERT_EQ(tq7_val_od_get_area_data_mem(&ulWord, &stArea), 0);
    TQ7_VAL_OD_CTRL& c = stOd.stCtrl;
    c.pstMask = static_cast<TQ7_VAL_OD_CTRL_MASK*>(stArea.astArea[TQ7_VAL_OD_AREA_MASK].pvAddr);
    c.pstDo = static_cast<TQ7_VAL_OD_CTRL_DO*>(stArea.astArea[TQ7_VAL_OD_AREA_DO].pvAddr);
    c.pstDoTh = static_cast<TQ7_VAL_OD_CTRL_DO_TH*>(stArea.astArea[TQ7_VAL_OD_AREA_DO_TH].pvAddr);
    c.pstSo = static_cast<TQ7_VAL_OD_CTRL_SO*>(stArea.astArea[TQ7_VAL_OD_AREA_SO].pvAddr);
    c.pstSoTh = static_cast<TQ7_VAL_OD_CTRL_SO_TH*>(stArea.astArea[TQ7_VAL_OD_AREA_SO_TH].pvAddr);
    c.pstVmf = static_cast<TQ7_VAL_OD_CTRL_VMF*>(stArea.astArea[TQ7_VAL_OD_AREA_VMF].pvAddr);
    c.pstDetArea = static_cast<TQ7_VAL_OD_CTRL_MASK*>(stArea.astArea[TQ7_VAL_OD_AREA_DET].pvAddr);
    EXPECT_EQ(tq7_val_od_set_ctrl_ex(&c, 1), 0);
    // This writes straight into the library's area; the node count is checked only at the next
    // set_ctrl_ex.
    c.pstMask->astMaskArea[0].ulMaskNodeNum = TQ7_VAL_OD_MASK_NODE_MAX + 1;
    c.pstMask->ulMaskAreaNum = 1;
    EXPECT_EQ(tq7_val_od_set_ctrl_ex(&c, 1), -1) << "a mask area with more nodes than it holds";
    // With no areas counted, the oversized node count is no longer looked at, so the next refusal
    // comes from the foreign VMF record alone.
    c.pstMask->ulMaskAreaNum = 0;
    TQ7_VAL_OD_CTRL_VMF stOtherVmf{};
    c.pstVmf = &stOtherVmf;
    EXPECT_EQ(tq7_val_od_set_ctrl_ex(&c, 1), -1);
}

TEST_F(Tq7Vuza, AnInjectedFailureHasNoEffect)
{
    TQ7_VAL_FD_PARAM stFd{};
    // Counting starts at arming and per call name: open 1 succeeds, the close does not count, open
    // 2 fails, open 3 succeeds.
    tq7vuza_fake_fail("tq7_val_fd_open", 2, 0x5A);
    ASSERT_EQ(tq7_val_fd_open(&stFd), 0);
    ASSERT_EQ(tq7_val_fd_close(), 0);
    EXPECT_EQ(tq7_val_fd_open(&stFd), -1) << "the second call fails";
    EXPECT_EQ(errno, 0x5A);
    EXPECT_EQ(tq7vuza_fake_open_instances(), 0);
    EXPECT_EQ(tq7_val_fd_open(&stFd), 0) << "armed once";
    // The injected failure is counted too: two successful opens plus one failed.
    EXPECT_EQ(tq7vuza_fake_calls("tq7_val_fd_open"), 3u);
}
