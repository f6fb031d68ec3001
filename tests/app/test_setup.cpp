// The GPU set-up and tear-down behind the headless face, on the software
// device: success, each failing step through fault injection, the driver
// version and device count checks, no driver library, the vendor's stub, a
// missing kernel file, and the two tear-down chains. Then the Qt window on
// the same device.
#include <QChart>
#include <QLineEdit>

#include "UnitMain.h"
#include "app_test_support.h"
#include "fake_driver_library.h"
#include "form_fixture.h"
#include "headless_window.h"
#include "main_window.h"
#include "softgpu_fixture.h"
#include "unit_TCudaDriverContext_version_022.h"
#include "unit_TCudaDriverDevice_version_022.h"
#include "unit_TCudaDriverEvent_version_022.h"
#include "unit_TCudaDriverKernel_version_022.h"
#include "unit_TCudaDriverModule_version_022.h"
#include "unit_TCudaDriverStream_version_022.h"
#include "unit_cuda_driver_api_error_messages_version_015.h"

namespace {

using Lines = std::vector<std::string>;

// The four lines ReportCudaError writes for a driver result.
Lines CudaLines(const std::string& header, CUresult code) {
    // Takes the header as the failing call's own name and prints the result as a plain number, so
    // CUDA_ERROR_FILE_NOT_FOUND gives "Cuda Error Code: 301". The order matters, because the tests
    // compare whole logs with this list.
    return {header, "Cuda Error Code: " + std::to_string(static_cast<int>(code)),
            "Cuda Error String: " + std::string(cudadriver::CudaErrorToString(code)),
            "Cuda Error Description: " + std::string(cudadriver::CudaErrorToDescription(code))};
}

// Set and Fail prepare the software device before Create, because the set-up has already run and
// written its log by the time Create returns. A fault planted after that can only hit the
// tear-down, which is how the later tests use it.
class SetupTest : public FormFixture {
protected:
    void Create(std::vector<std::filesystem::path> kernelDirectories = DefaultKernelModuleDirectories()) {
        CreateForm(std::move(kernelDirectories));
    }

    // Returns a reference into the window's chart data, so it must be read again once face has
    // been replaced.
    const Lines& Title() const { return face->ChartData(WindowChart::Bandwidth).titleLines; }
    std::string Estimate() const { return face->FieldText(WindowField::EstimatedBandwidth); }
};

TEST_F(SetupTest, SucceedsWithAnEmptyLogTheTitleAndTheEstimate) {
    Create();
    EXPECT_TRUE(form->CudaSetup());
    EXPECT_EQ(Log(), Lines{});
    EXPECT_EQ(Title(), (Lines{"Device: Veloria Software Device", "Memory: 1 GB"}));
    EXPECT_TRUE(face->ChartData(WindowChart::Overhead).titleLines.empty());
    const PCudaDriverDeviceAttributes attributes = form->CudaDevice()->Attributes();
    // Worked out from the clock and bus width the device reports, so the test holds no figure of
    // its own and follows the device's settings.
    const std::int64_t expected =
        EstimateBandwidth(attributes->mMemoryClockFrequencyInKhz, attributes->mGlobalMemoryBusWidthInBits);
    // "0" is also what the field shows when the set-up stops early, so the comparisons below would
    // prove little if the expected value were zero.
    EXPECT_GT(expected, 0);
    EXPECT_EQ(form->EstimatedBandwidth(), expected);
    EXPECT_EQ(Estimate(), std::to_string(expected));

    EXPECT_EQ(Query("contexts"), 1);
    // The context is entered on the engine's thread, where it is current.
    form->Engine().Call([this] {
        EXPECT_TRUE(form->CudaContext()->IsOpen());
        EXPECT_TRUE(form->CudaContext()->IsCurrent());
    });
    EXPECT_TRUE(form->CudaModule()->Loaded());
    EXPECT_TRUE(form->CudaStream()->IsOpen());
    EXPECT_TRUE(form->CudaStartEvent()->IsOpen() && form->CudaStopEvent()->IsOpen());
    EXPECT_FALSE(form->CudaStartEvent()->IsBlocking() || form->CudaStartEvent()->HasTimingDisabled());
    EXPECT_EQ(form->CudaKernelBandwidth()->Name(), "BenchMarkDRAMKernel");
    // Compares pointers: the kernel must use the form's own stream object, not merely an open one.
    EXPECT_EQ(form->CudaKernelBandwidth()->Stream(), form->CudaStream());
    EXPECT_EQ(form->CudaKernelBandwidth()->CachePreference(),
              CudaDriverKernelCachePreferenceLargerL1CacheSmallerSharedMemory);
}

TEST_F(SetupTest, TheRecordHoldsTheDeviceAndTheOutcome) {
    // 24 GiB, which does not fit in 32 bits, so a size cut short on its way into the record would
    // show.
    ASSERT_TRUE(Set("memory_size", "25769803776"));
    ASSERT_TRUE(Set("device_name", "Recorded Device"));
    Create();
    ASSERT_TRUE(form->CudaSetup());
    const RunRecord& record = form->Record();
    EXPECT_TRUE(record.setupSucceeded);
    ASSERT_TRUE(record.device);
    EXPECT_EQ(record.device->name, "Recorded Device");
    EXPECT_EQ(record.device->memorySize, 25769803776u);
    EXPECT_EQ(record.device->computeCapabilityMajor, form->CudaDevice()->ComputeCapability().mMajor);
    EXPECT_EQ(record.device->computeCapabilityMinor, form->CudaDevice()->ComputeCapability().mMinor);
    // No run yet: nothing of one is recorded.
    EXPECT_FALSE(record.memoryBlockCount);
    EXPECT_TRUE(record.blocks.empty());
    // The record outlives the tear-down.
    form->FormDestroy();
    EXPECT_TRUE(form->Record().setupSucceeded);
    EXPECT_TRUE(form->Record().device);
}

TEST_F(SetupTest, TitleShowsTheMemoryInGibibytesRoundedHalvesToEven) {
    // The two half cases together settle the rounding: 1.5 goes up to 2 and 2.5 goes down to 2,
    // where rounding halves up would give 3. 4294967295 is one byte short of 4 GiB and must not be
    // cut down to 3.
    const std::pair<const char*, const char*> cases[] = {
        {"1610612736", "Memory: 2 GB"},  // 1.5 GiB
        {"2684354560", "Memory: 2 GB"},  // 2.5 GiB
        {"4294967295", "Memory: 4 GB"},
        {"25769803776", "Memory: 24 GB"},  // beyond 32 bits
    };
    for (const auto& [bytes, line] : cases) {
        SCOPED_TRACE(bytes);
        Reset();
        ASSERT_TRUE(Set("memory_size", bytes));
        // A new window for each size, so a title left by the previous pass cannot satisfy the
        // check. The form is dropped at the end of the pass, before its window is replaced here.
        face = std::make_unique<HeadlessWindow>();
        // Only the title matters here; the set-up may stop later on a small device.
        Create();
        // Asserted rather than expected, since the next line indexes the second title line.
        ASSERT_EQ(Title().size(), 2u);
        EXPECT_EQ(Title()[1], line);
        form.reset();
    }
}

// Each failing step in turn: its report alone, and only what came before it
// opened. The device management queries device 0 once while it counts, so
// the window's own device queries are the later calls. Operations that make
// all their calls whatever the earlier ones returned keep the last result,
// so those fail on their last call.
struct FailingStep {
    // Position in the set-up's order, which the thresholds in the test compare against. The
    // numbers left out of the table are steps without a driver call to fail: 3 checks the version,
    // 5 checks the device count, 11 sets the title and record, and 19 shows the estimate.
    int step;
    const char* entry;
    // Which call of the entry fails, counted from 1 since the device was reset.
    int call;
    CUresult code;
    const char* header;
};

constexpr int DeviceAttributeCalls = TCudaDriverDevice::AttributeCount;
// The table fails call 2 * 7 = 14, the last one of the second round of reads. A failure on an
// earlier call of the round would be overwritten by the success of a later one.
constexpr int KernelAttributeCalls = 7;

TEST_F(SetupTest, EachFailingStepReportsItselfAndNothingElse) {
    // Call numbers tell apart steps that share an entry. For cuDeviceGetName, call 1 belongs to
    // the counting of devices, call 2 is step 7 and call 3 is step 14; for cuEventCreate, call 1
    // is the start event and call 2 the stop event. A new query of the same entry in the set-up
    // shifts the numbers after it.
    const FailingStep steps[] = {
        {1, "cuInit", 1, CUDA_ERROR_UNKNOWN, "mCudaLibrary.Initialize"},
        {2, "cuDriverGetVersion", 1, CUDA_ERROR_UNKNOWN, "mCudaVersionManagement.GetVersion"},
        {4, "cuDeviceGetCount", 1, CUDA_ERROR_UNKNOWN, "mCudaDeviceManagement.GetDeviceCount"},
        {6, "cuDeviceGet", 2, CUDA_ERROR_INVALID_DEVICE, "mCudaDevice.GetHandle( 0 )"},
        {7, "cuDeviceGetName", 2, CUDA_ERROR_UNKNOWN, "mCudaDevice.GetName"},
        {8, "cuDeviceComputeCapability", 2, CUDA_ERROR_UNKNOWN, "mCudaDevice.GetComputeCapability"},
        {9, "cuDeviceTotalMem", 2, CUDA_ERROR_UNKNOWN, "mCudaDevice.GetMemorySize"},
        {10, "cuDeviceGetProperties", 2, CUDA_ERROR_UNKNOWN, "mCudaDevice.GetProperties"},
        {12, "cuCtxCreate", 1, CUDA_ERROR_OUT_OF_MEMORY, "mCudaContext.Open"},
        {13, "cuCtxPushCurrent", 1, CUDA_ERROR_UNKNOWN, "mCudaContext.Enter"},
        {14, "cuDeviceGetName", 3, CUDA_ERROR_UNKNOWN, "mCudaDevice.GetName"},
        {15, "cuDeviceComputeCapability", 3, CUDA_ERROR_UNKNOWN, "mCudaDevice.GetComputeCapability"},
        {16, "cuDeviceTotalMem", 3, CUDA_ERROR_UNKNOWN, "mCudaDevice.GetMemorySize"},
        {17, "cuDeviceGetProperties", 3, CUDA_ERROR_UNKNOWN, "mCudaDevice.GetProperties"},
        {18, "cuDeviceGetAttribute", 2 * DeviceAttributeCalls, CUDA_ERROR_INVALID_VALUE, "mCudaDevice.GetAttributes"},
        {20, "cuModuleLoad", 1, CUDA_ERROR_INVALID_SOURCE, "mCudaModule.LoadFile"},
        {21, "cuEventCreate", 1, CUDA_ERROR_UNKNOWN, "mCudaStartEvent.Open"},
        {22, "cuEventCreate", 2, CUDA_ERROR_UNKNOWN, "mCudaStopEvent.Open"},
        {23, "cuStreamCreate", 1, CUDA_ERROR_UNKNOWN, "mCudaStream.Open"},
        {24, "cuModuleGetFunction", 1, CUDA_ERROR_NOT_FOUND, "mCudaKernelBandwidth.SetName"},
        {25, "cuFuncGetAttribute", 2 * KernelAttributeCalls, CUDA_ERROR_UNKNOWN, "mCudaKernelBandwidth.GetAttributes"},
        {26, "cuFuncSetCacheConfig", 1, CUDA_ERROR_UNKNOWN, "mCudaKernelBandwidth.SetCachePreference"},
    };
    for (const FailingStep& s : steps) {
        SCOPED_TRACE(std::to_string(s.step) + " " + s.header);
        Reset();
        // Planted before Create, which runs the set-up that is meant to meet the fault.
        ASSERT_TRUE(Fail(s.entry, s.call, s.code));
        face = std::make_unique<HeadlessWindow>();
        Create();
        EXPECT_FALSE(form->CudaSetup());
        Lines expected = CudaLines(s.header, s.code);
        // SetupKernels reports its own failure first.
        if (s.step == 26) expected.push_back("Error: SetupKernel failed");
        // Comparing the whole log also proves that no later step ran on and reported something.
        // Step 26 expects five lines, the others four.
        EXPECT_EQ(Log(), expected);

        // The title is written after the first round of device reads: a failure at step 10 leaves
        // it empty, while one at step 12 finds both lines there.
        EXPECT_EQ(Title().size(), s.step > 11 ? 2u : 0u);
        // The device is recorded once its first reads succeeded.
        EXPECT_EQ(form->Record().device.has_value(), s.step > 11);
        EXPECT_FALSE(form->Record().setupSucceeded);
        // The estimate needs the attributes read at step 18, so it still shows "0" when that step
        // fails and has a value from step 20 on.
        if (s.step > 19) {
            EXPECT_NE(Estimate(), "0");
        } else {
            EXPECT_EQ(Estimate(), "0");
        }
        // Asked on the engine's thread, where the context lives. A failure at step 13 leaves the
        // context open though it was never entered, hence the threshold of 12 rather than 13.
        form->Engine().Call([this, &s] { EXPECT_EQ(form->CudaContext()->IsOpen(), s.step > 12); });
        EXPECT_EQ(Query("contexts"), s.step > 12 ? 1 : 0);
        EXPECT_EQ(form->CudaModule()->Loaded(), s.step > 20);
        EXPECT_EQ(form->CudaStartEvent()->IsOpen(), s.step > 21);
        EXPECT_EQ(form->CudaStopEvent()->IsOpen(), s.step > 22);
        EXPECT_EQ(form->CudaStream()->IsOpen(), s.step > 23);

        // Closing after a failed set-up writes nothing and leaves nothing.
        const long long leaves = Calls("cuCtxPopCurrent");
        // After a failed set-up the close runs neither tear-down chain: there is no unload, even
        // for steps above 20 where a module was loaded, and no further pop. The count of contexts
        // still falls to 0, because freeing the context object closes it.
        form->FormDestroy();
        EXPECT_EQ(Log(), expected);
        EXPECT_EQ(form->CudaContext(), nullptr);
        EXPECT_EQ(Query("contexts"), 0);
        EXPECT_EQ(Calls("cuModuleUnload"), 0);
        // Compared with the count taken before the close rather than with 0, so pops made during
        // the set-up do not matter.
        EXPECT_EQ(Calls("cuCtxPopCurrent"), leaves);
        form.reset();
    }
}

TEST_F(SetupTest, OldDriverIsOneErrorLine) {
    ASSERT_TRUE(Set("driver_version", "3020"));
    Create();
    EXPECT_EQ(Log(), Lines{"Error: mCudaVersionManagement.Version(3020) >= 4000"});
    EXPECT_TRUE(Title().empty());
    EXPECT_EQ(Estimate(), "0");
    // The version check comes before the device management, so an old driver is never asked for
    // its devices.
    EXPECT_EQ(Calls("cuDeviceGetCount"), 0);
    EXPECT_EQ(Query("contexts"), 0);
}

TEST_F(SetupTest, DriverVersionFourIsEnough) {
    // The lowest version that passes, since the check is >= 4000.
    ASSERT_TRUE(Set("driver_version", "4000"));
    Create();
    EXPECT_TRUE(form->CudaSetup());
    EXPECT_EQ(Log(), Lines{});
}

TEST_F(SetupTest, NoDeviceFailsTheDriversInitialisation) {
    // The driver itself refuses cuInit when it finds no device.
    ASSERT_TRUE(Set("device_count", "0"));
    Create();
    // The failure shows up at the first step, so the later check of the device count is not
    // reached. The fake driver at the end of these tests covers that check.
    EXPECT_EQ(Log(), CudaLines("mCudaLibrary.Initialize", CUDA_ERROR_NO_DEVICE));
}

TEST_F(SetupTest, MissingKernelFileFailsTheModuleLoad) {
    app_test::ScratchDirectory empty;
    // An empty path joined to a file name leaves the bare name, which means the current directory.
    // Neither entry holds the kernel file.
    Create({std::filesystem::path(), empty.Path()});
    ASSERT_EQ(Log().size(), 4u);
    EXPECT_EQ(Log()[0], "mCudaModule.LoadFile");
    EXPECT_EQ(Log(), CudaLines("mCudaModule.LoadFile", CUDA_ERROR_FILE_NOT_FOUND));
    // The title and the estimate come before the module load, so they stay although the set-up
    // failed.
    EXPECT_EQ(Title().size(), 2u);
    EXPECT_NE(Estimate(), "0");
}

TEST_F(SetupTest, KernelFileInTheCurrentDirectoryComesFirst) {
    app_test::ScratchDirectory scratch;
    // A module here without the kernel: found first, so the lookup of the
    // kernel fails although the executable's directory has the real one.
    std::ofstream("QelKernelV3.ptx") << ".version 6.0\n.target sm_30\n.address_size 64\n";
    Create();
    // The expected code is taken from the kernel object, so the test does not fix which error the
    // lookup gives. The check below then rules out success, which this comparison alone would let
    // through. The header shows that the module itself loaded.
    EXPECT_EQ(Log(), CudaLines("mCudaKernelBandwidth.SetName",
                               static_cast<CUresult>(form->CudaKernelBandwidth()->CudaErrorCode())));
    EXPECT_NE(form->CudaKernelBandwidth()->CudaErrorCode(), CUDA_SUCCESS);
}

TEST_F(SetupTest, TearDownAfterSuccessClosesEverythingQuietly) {
    Create();
    ASSERT_TRUE(form->CudaSetup());
    form->FormDestroy();
    EXPECT_EQ(Log(), Lines{});
    EXPECT_EQ(Calls("cuStreamDestroy"), 1);
    EXPECT_EQ(Calls("cuEventDestroy"), 2);
    EXPECT_EQ(Calls("cuModuleUnload"), 1);
    EXPECT_EQ(Calls("cuCtxDestroy"), 1);
    EXPECT_EQ(Query("contexts"), 0);
    // The accessors return null because the tear-down frees the objects as well as closing them.
    EXPECT_EQ(form->CudaContext(), nullptr);
    EXPECT_EQ(form->CudaStream(), nullptr);
    // A second tear-down has nothing left to do.
    form->FormDestroy();
    EXPECT_EQ(Calls("cuCtxDestroy"), 1);
}

TEST_F(SetupTest, FailedStreamCloseStopsTheFirstChainOnly) {
    Create();
    ASSERT_TRUE(form->CudaSetup());
    ASSERT_TRUE(Fail("cuStreamDestroy", 1, CUDA_ERROR_INVALID_HANDLE));
    // Taken after the set-up, so the difference below counts the tear-down's own pops.
    const long long pops = Calls("cuCtxPopCurrent");
    form->FormDestroy();
    EXPECT_EQ(Log(), CudaLines("mCudaStream.Close", CUDA_ERROR_INVALID_HANDLE));
    // The unload follows the stream's close in the first chain, so it is skipped. Leaving and
    // closing the context form the second chain, which runs regardless.
    EXPECT_EQ(Calls("cuModuleUnload"), 0);
    EXPECT_EQ(Calls("cuCtxPopCurrent"), pops + 1);  // the context was still left
    EXPECT_EQ(Query("contexts"), 0);                // and closed
}

TEST_F(SetupTest, FailedLeaveSkipsTheExplicitClose) {
    Create();
    ASSERT_TRUE(form->CudaSetup());
    ASSERT_TRUE(Fail("cuCtxPopCurrent", 1, CUDA_ERROR_UNKNOWN));
    form->FormDestroy();
    // One report and no more: the explicit close is skipped, and the close made while freeing the
    // object writes nothing.
    EXPECT_EQ(Log(), CudaLines("mCudaContext.Leave", CUDA_ERROR_UNKNOWN));
    // Freeing the context object still closes it.
    EXPECT_EQ(Query("contexts"), 0);
}

TEST_F(SetupTest, FailedContextCloseIsReported) {
    Create();
    ASSERT_TRUE(form->CudaSetup());
    ASSERT_TRUE(Fail("cuCtxDestroy", 1, CUDA_ERROR_UNKNOWN));
    form->FormDestroy();
    EXPECT_EQ(Log(), CudaLines("mCudaContext.Close", CUDA_ERROR_UNKNOWN));
}

// Closing the window while the device does not answer: the close's stop
// gives up on the tear-down's call, the hang is told, and the form goes. In
// a child process, which ends with the engine's thread still in the driver.
TEST_F(SetupTest, ClosingEndsWhileTheTearDownHangs) {
    // This style runs the test program afresh in the child instead of only forking it, which
    // matters in a process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code tells the outcomes apart: 2 when the set-up failed or the hang could not be
    // planted, 3 when the log differs, 0 when it matches. The log stays readable after
    // form.reset() because face outlives the form. std::_Exit skips the usual clean-up, which
    // could otherwise wait for the stuck thread.
    EXPECT_EXIT(
        {
            Create();
            if (!form->CudaSetup() || !Set("hang", "cuCtxDestroy:1")) std::_Exit(2);
            form.reset();
            const Lines expected{
                "Error: cuCtxDestroy did not return within 5 s of the stop; the device is not answering"};
            std::_Exit(Log() == expected ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SetupTest, WindowShowsTheDeviceAndTheEstimate) {
    // Qt needs its application object before the first widget is made.
    app_test::EnsureApplication();
    MainWindow window;
    window.show();
    window.Settle();
    EXPECT_TRUE(window.Form().CudaSetup());
    EXPECT_TRUE(window.LogLines().empty());
    const QString title = window.Chart(WindowChart::Bandwidth).title();
    EXPECT_TRUE(title.contains(QStringLiteral("Device: Veloria Software Device"))) << title.toStdString();
    EXPECT_TRUE(title.contains(QStringLiteral("Memory: 1 GB")));
    EXPECT_TRUE(window.Chart(WindowChart::Overhead).title().isEmpty());
    auto* estimate = window.findChild<QLineEdit*>(QStringLiteral("LabeledEditEstimatedBandwidth"));
    // findChild gives null when no child has that name and type, so this stops the test before the
    // pointer is used.
    ASSERT_NE(estimate, nullptr);
    EXPECT_EQ(estimate->text().toStdString(), std::to_string(window.Form().EstimatedBandwidth()));

    // Made before the save, because the chart is written and read back under a relative file name.
    app_test::ScratchDirectory scratch;
    window.Form().ButtonSaveChartToFileClick();
    const std::vector<std::string> texts = app_test::ParseWmf(app_test::ReadFile("Bandwidth.wmf")).Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Device: Veloria Software Device"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Memory: 1 GB"), texts.end());
}

// Set-ups on other drivers than the software device.
class OtherDriverTest : public ::testing::Test {
protected:
    // The driver binding is shared by the whole process, so it is reset on both sides of a test.
    // Otherwise a driver bound by one test would still be in place for the next.
    void SetUp() override { cudadriver::ResetCudaDriverBinding(); }
    void TearDown() override {
        cudadriver::StopCudaDriver();
        cudadriver::ResetCudaDriverBinding();
    }

    Lines SetUpOnce() {
        // Declared outside the inner block so that it outlives the form. The lines are read after
        // the form is gone, so they include anything the tear-down wrote.
        HeadlessWindow face;
        {
            TFormMain form(face);
            form.FormCreate();
            form.WaitUntilIdle();
            EXPECT_FALSE(form.CudaSetup());
            form.FormDestroy();
        }
        return face.LogLines();
    }
};

TEST_F(OtherDriverTest, NoDriverLibraryGivesTheFourLinesFor8888) {
    cudadriver::StartCudaDriver("/nonexistent/libcuda.so.1");
    ASSERT_FALSE(cudadriver::CudaDriverLoaded);
    // 8888 is the value of NO_CUDA_ERROR, reported here because no driver was loaded that could
    // give a result of its own.
    EXPECT_EQ(SetUpOnce(),
              (Lines{"mCudaLibrary.Initialize", "Cuda Error Code: 8888", "Cuda Error String: NO_CUDA_ERROR",
                     "Cuda Error Description: " + std::string(cudadriver::CudaErrorToDescription(NO_CUDA_ERROR))}));
}

TEST_F(OtherDriverTest, VendorStubLibraryFailsInitialisation) {
    if (std::string(VELORIA_CUDA_STUB).empty()) GTEST_SKIP() << "the vendor toolkit is not installed";
    cudadriver::StartCudaDriver(VELORIA_CUDA_STUB);
    ASSERT_TRUE(cudadriver::CudaDriverLoaded) << cudadriver::CudaDriverLoadError();
    const Lines log = SetUpOnce();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], "mCudaLibrary.Initialize");
    // The stub's exact code is not fixed here, only that it is not success.
    EXPECT_NE(log[1], "Cuda Error Code: 0");
    EXPECT_EQ(log[2], "Cuda Error String: CUDA_ERROR_UNDEFINED");
}

CUresult NoDevices(int* count) {
    *count = 0;
    // Success with a count of zero, a case the software device cannot produce because it already
    // refuses cuInit.
    return CUDA_SUCCESS;
}

TEST_F(OtherDriverTest, DriverWithoutDevicesIsOneErrorLine) {
    FakeDriverLibrary fake;
    // Replaced before the driver is started, so that the loader hands out this function for the
    // entry.
    fake.symbols["cuDeviceGetCount"] = reinterpret_cast<void*>(&NoDevices);
    cudadriver::StartCudaDriver("fake", fake.Loader());
    ASSERT_TRUE(cudadriver::CudaDriverLoaded);
    // One line instead of four, because the driver call succeeded and it is the form's own check
    // of the count that fails.
    EXPECT_EQ(SetUpOnce(), Lines{"Error: mCudaDeviceManagement.DeviceCount(0) > 0"});
}

}  // namespace
