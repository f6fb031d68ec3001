// The device's lists of contexts and modules: sizing by count and the index
// checks. Unopened contexts and unloaded modules make no driver call.
#include <gtest/gtest.h>

#include "expect_assertion.h"
#include "unit_TCudaDriverContext_version_022.h"
#include "unit_TCudaDriverDevice_version_022.h"
#include "unit_TCudaDriverModule_version_022.h"

namespace {

constexpr const char* DeviceUnit = "unit_TCudaDriverDevice_version_022";

TEST(DeviceOwnedLists, ContextsAreCreatedUnopenedAndFreedFromTheTop) {
    TCudaDriverDevice device;
    EXPECT_EQ(device.ContextCount(), 0);
    device.SetContextCount(3);
    ASSERT_EQ(device.ContextCount(), 3);
    // The address identifies the first context, which must survive both shrinking to 1 and setting
    // the same count again.
    TCudaDriverContext* first = &device.Context(0);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(device.Context(i).IsOpen());
    device.SetContextCount(1);
    EXPECT_EQ(device.ContextCount(), 1);
    EXPECT_EQ(&device.Context(0), first);
    device.SetContextCount(1);
    EXPECT_EQ(&device.Context(0), first);

    device.SetContextCount(2);
    // Growing the list adds a separate object and does not hand out the first one twice.
    EXPECT_NE(&device.Context(1), first);
    ExpectAssertion([&] { device.Context(-1); }, "TCudaDriverDevice.GetContext: ParaIndex(-1) >= 0", DeviceUnit, 676);
    // An index equal to the count is already out of range: with two contexts, 1 is the last valid
    // index.
    ExpectAssertion([&] { device.Context(2); }, "TCudaDriverDevice.GetContext: ParaIndex(2) < mContextCount(2)",
                    DeviceUnit, 677);
}

// Modules have a count and messages of their own, so a wrong module index is reported as GetModule
// with mModuleCount, not in the context list's terms.
TEST(DeviceOwnedLists, ModulesAreCreatedUnloadedWithTheirOwnChecks) {
    TCudaDriverDevice device;
    device.SetModuleCount(2);
    EXPECT_FALSE(device.Module(1).Loaded());
    ExpectAssertion([&] { device.Module(-1); }, "TCudaDriverDevice.GetModule: ParaIndex(-1) >= 0", DeviceUnit, 709);
    ExpectAssertion([&] { device.Module(2); }, "TCudaDriverDevice.GetModule: ParaIndex(2) < mModuleCount(2)",
                    DeviceUnit, 710);
}

TEST(DeviceOwnedLists, NegativeCountsAreRefusedAndResetEmptiesTheLists) {
    TCudaDriverDevice device;
    device.SetContextCount(1);
    device.SetModuleCount(1);
    // A refused count must leave the list as it was, which the two counts of 1 below confirm.
    EXPECT_THROW(device.SetContextCount(-1), AssertionFailure);
    EXPECT_THROW(device.SetModuleCount(-4), AssertionFailure);
    EXPECT_EQ(device.ContextCount(), 1);
    EXPECT_EQ(device.ModuleCount(), 1);
    // One reset has to empty both lists, whatever their counts.
    device.Reset();
    EXPECT_EQ(device.ContextCount(), 0);
    EXPECT_EQ(device.ModuleCount(), 0);
}

}  // namespace
