// The module's kernel list and the kernel's argument list: sizing by count
// and their index checks. Neither makes a driver call.
#include <gtest/gtest.h>

#include "expect_assertion.h"
#include "unit_TCudaDriverKernel_version_022.h"
#include "unit_TCudaDriverModule_version_022.h"

namespace {

// Expected unit names in the assertion failures below; they must match what the two classes report
// about themselves.
constexpr const char* KernelUnit = "unit_TCudaDriverKernel_version_022";
constexpr const char* ModuleUnit = "unit_TCudaDriverModule_version_022";

// Arguments are stored as bare pointers, so the caller owns the values. Slots gained by growing
// start out null.
TEST(KernelArguments, GrowWithNilSlotsAndShrinkKeepingTheLowerOnes) {
    TCudaDriverKernel kernel;
    EXPECT_EQ(kernel.ParameterCount(), 0);
    kernel.SetParameterCount(2);
    EXPECT_EQ(kernel.ParameterCount(), 2);
    EXPECT_EQ(kernel.Parameter(0), nullptr);
    EXPECT_EQ(kernel.Parameter(1), nullptr);

    int first = 11;
    int second = 22;
    kernel.SetParameter(0, &first);
    kernel.SetParameter(1, &second);
    kernel.SetParameterCount(1);
    EXPECT_EQ(kernel.ParameterCount(), 1);
    EXPECT_EQ(kernel.Parameter(0), &first);
    // The kernel keeps pointers and never touches what they point to.
    EXPECT_EQ(second, 22);
    kernel.SetParameterCount(3);
    // Slot 1 held &second before the shrink to one. Its being null now shows that shrinking drops
    // the pointer instead of merely hiding it.
    EXPECT_EQ(kernel.Parameter(0), &first);
    EXPECT_EQ(kernel.Parameter(1), nullptr);
    EXPECT_EQ(kernel.Parameter(2), nullptr);
}

TEST(KernelArguments, IndexChecksReportTheirMessagesUnitAndLines) {
    TCudaDriverKernel kernel;
    kernel.SetParameterCount(2);
    int value = 0;
    // With two arguments the valid indices are 0 and 1, so 2 is the first one past the end. The
    // trailing numbers are source lines in the unit: moving those checks means updating them here.
    ExpectAssertion([&] { kernel.Parameter(2); }, "TCudaDriverKernel.GetParameter: ParaIndex(2) < mParameterCount(2)",
                    KernelUnit, 313);
    // The lower bound is checked first, one line ahead of the upper one, in both the getter and
    // the setter.
    ExpectAssertion([&] { kernel.Parameter(-3); }, "TCudaDriverKernel.GetParameter: ParaIndex(-3) >= 0", KernelUnit,
                    312);
    ExpectAssertion([&] { kernel.SetParameter(-1, &value); }, "TCudaDriverKernel.SetParameter: ParaIndex(-1) >= 0",
                    KernelUnit, 319);
    ExpectAssertion([&] { kernel.SetParameter(2, &value); },
                    "TCudaDriverKernel.SetParameter: ParaIndex(2) < mParameterCount(2)", KernelUnit, 320);
    // A refused write stores nothing.
    EXPECT_EQ(kernel.Parameter(0), nullptr);
    EXPECT_EQ(kernel.Parameter(1), nullptr);
}

// The count is checked before the list is touched, so the old count and pointer survive the
// refusal.
TEST(KernelArguments, NegativeCountIsRefusedAndKeepsTheArguments) {
    TCudaDriverKernel kernel;
    int value = 5;
    kernel.SetParameterCount(1);
    kernel.SetParameter(0, &value);
    try {
        kernel.SetParameterCount(-1);
        ADD_FAILURE() << "a negative count was accepted";
    } catch (const AssertionFailure& failure) {
        EXPECT_EQ(failure.Message(), "TCudaDriverKernel.SetParameterCount: ParaParameterCount(-1) >= 0");
        EXPECT_EQ(failure.Unit(), KernelUnit);
    }
    EXPECT_EQ(kernel.ParameterCount(), 1);
    EXPECT_EQ(kernel.Parameter(0), &value);
}

TEST(KernelReset, ClearsBindingButKeepsArgumentsStreamSharedMemoryAndParameters) {
    TCudaDriverKernel kernel;
    int value = 0;
    // Any non-null value will do as a handle, because no driver call is made; the address of a
    // local serves.
    kernel.SetHandle(reinterpret_cast<CUfunction>(&value));
    kernel.SetName("BenchMarkDRAMKernel");
    kernel.SetParameterCount(1);
    kernel.SetParameter(0, &value);
    kernel.SetDynamicSharedMemoryPerBlock(128);
    kernel.Parameters().SetProblemSize(77);
    // The address is kept as well as the value, to show that Reset leaves the same parameters
    // object in place, so references to it stay valid.
    TKernelLaunchParameters* parameters = &kernel.Parameters();
    kernel.Reset();
    EXPECT_EQ(kernel.Handle(), nullptr);
    EXPECT_EQ(kernel.Name(), "");
    EXPECT_EQ(kernel.CachePreference(), CudaDriverKernelCachePreferenceNone);
    EXPECT_EQ(kernel.CudaErrorCode(), NO_CUDA_ERROR);
    EXPECT_EQ(kernel.ParameterCount(), 1);
    EXPECT_EQ(kernel.Parameter(0), &value);
    EXPECT_EQ(kernel.DynamicSharedMemoryPerBlock(), 128);
    EXPECT_EQ(&kernel.Parameters(), parameters);
    EXPECT_EQ(kernel.Parameters().ProblemSize(), 77);
}

TEST(ModuleKernelList, GrowsShrinksFromTheTopAndChecksIndices) {
    TCudaDriverModule module;
    EXPECT_EQ(module.KernelCount(), 0);
    module.SetKernelCount(3);
    ASSERT_EQ(module.KernelCount(), 3);
    // Kept to show that a kernel which survives resizing stays at its address, so pointers to it
    // remain usable.
    TCudaDriverKernel* first = &module.Kernel(0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(module.Kernel(i).Handle(), nullptr) << "index " << i << " starts unbound";
        EXPECT_EQ(module.Kernel(i).CudaErrorCode(), NO_CUDA_ERROR);
    }
    EXPECT_NE(&module.Kernel(1), &module.Kernel(2));
    // Shrinking from 3 to 1 removes kernels 1 and 2; pointers to those must not be used
    // afterwards.
    module.SetKernelCount(1);
    EXPECT_EQ(module.KernelCount(), 1);
    EXPECT_EQ(&module.Kernel(0), first);
    // Index 1 was valid before the shrink, so the check follows the current count and not the
    // largest one reached.
    ExpectAssertion([&] { module.Kernel(1); }, "TCudaDriverModule.GetKernel: ParaIndex(1) < mKernelCount(1)",
                    ModuleUnit, 218);
    ExpectAssertion([&] { module.Kernel(-1); }, "TCudaDriverModule.GetKernel: ParaIndex(-1) >= 0", ModuleUnit, 217);
    try {
        module.SetKernelCount(-2);
        ADD_FAILURE() << "a negative count was accepted";
    } catch (const AssertionFailure& failure) {
        EXPECT_EQ(failure.Message(), "TCudaDriverModule.SetKernelCount: ParaKernelCount(-2) >= 0");
        EXPECT_EQ(failure.Unit(), ModuleUnit);
    }
    // The refused negative count has left the surviving kernel where it was.
    EXPECT_EQ(&module.Kernel(0), first);
}

}  // namespace
