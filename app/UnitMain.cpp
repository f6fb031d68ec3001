/*
 * Brings up CUDA device 0 with its kernel, shows what it learns in the window, and takes
 * everything down again. Setup is a list of steps, each an action with a report for its failure,
 * which RunChain works through until one fails. FormCreate makes the driver objects, builds that
 * list around them and records in mCudaSetup whether it ran to its end. FormDestroy reads that
 * flag to decide whether to make the close calls before it frees the objects. Text for the user
 * goes out through mFace.
 */
#include "UnitMain.h"

#include <cmath>
#include <limits>
#include <system_error>

#include "unit_TCudaDriverContext_version_022.h"
#include "unit_TCudaDriverDeviceManagement_version_022.h"
#include "unit_TCudaDriverDevice_version_022.h"
#include "unit_TCudaDriverEvent_version_022.h"
#include "unit_TCudaDriverKernel_version_022.h"
#include "unit_TCudaDriverLibrary_version_022.h"
#include "unit_TCudaDriverModule_version_022.h"
#include "unit_TCudaDriverStream_version_022.h"
#include "unit_TCudaDriverVersionManagement_version_022.h"

namespace {

constexpr int MinimumDriverVersion = 4000;
constexpr double BytesPerGibibyte = 1073741824.0;

}  // namespace

// The empty first path makes KernelModulePath try the working directory before the directory of
// the running program. If the /proc/self/exe link cannot be read, the working directory is the
// only place searched.
std::vector<std::filesystem::path> DefaultKernelModuleDirectories() {
    std::vector<std::filesystem::path> directories{std::filesystem::path()};
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) directories.push_back(executable.parent_path());
    return directories;
}

// The first directory that holds the module as a regular file wins. The error_code overload turns
// an unreadable directory into a plain no, so the search goes on instead of throwing. With no
// match the bare file name comes back, and LoadFile's result decides what happens.
std::string KernelModulePath(const std::vector<std::filesystem::path>& directories) {
    for (const std::filesystem::path& directory : directories) {
        const std::filesystem::path candidate = directory / KernelModuleFileName;
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate.string();
    }
    return KernelModuleFileName;
}

// nearbyint follows the current rounding mode, by default to nearest with halves to even:
// 8500000000 bytes is about 7.92 units and gives 8, while exactly 2.5 units gives 2.
std::int64_t GibibytesRounded(std::uint64_t bytes) {
    return static_cast<std::int64_t>(std::nearbyint(static_cast<double>(bytes) / BytesPerGibibyte));
}

// Turns kHz into Hz, multiplies by the bus width and divides by 4: 7000000 kHz on 256 bits gives
// 7000000000 * 256 / 4 = 448000000000. An overflowing product is capped before the division, so
// the largest result is a quarter of the int64 maximum.
std::int64_t EstimateBandwidth(int memoryClockInKhz, int busWidthInBits) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(memoryClockInKhz), std::int64_t{1000}, &product) ||
        __builtin_mul_overflow(product, static_cast<std::int64_t>(busWidthInBits), &product)) {
        // After an overflow product holds a wrapped value, so the sign has to come from the
        // arguments.
        const bool negative = (memoryClockInKhz < 0) != (busWidthInBits < 0);
        product = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return product / 4;
}

TFormMain::TFormMain(WindowFace& face, std::vector<std::filesystem::path> kernelDirectories)
    : mFace(face), mKernelDirectories(std::move(kernelDirectories)) {}

TFormMain::~TFormMain() {
    if (mCudaLibrary) FormDestroy();
}

void TFormMain::Report(const std::string& ParaString) { mFace.AppendLogLine(ParaString); }

void TFormMain::ReportError(const std::string& ParaString) { Report("Error: " + ParaString); }

void TFormMain::ReportCudaError(const std::string& ParaHeaderString, const TCudaDriverBase& ParaCudaBase) {
    Report(ParaHeaderString);
    Report("Cuda Error Code: " + std::to_string(static_cast<std::int32_t>(ParaCudaBase.CudaErrorCode())));
    Report("Cuda Error String: " + ParaCudaBase.CudaErrorString());
    Report("Cuda Error Description: " + ParaCudaBase.CudaErrorDescription());
}

// Nothing after a failed step runs, so a step may rely on what earlier ones fetched. A step
// without a report fails silently, and an empty list counts as success.
bool TFormMain::RunChain(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        if (!step.run()) {
            if (step.report) step.report();
            return false;
        }
    }
    return true;
}

// The step keeps the header pointer and a reference to the object, so both must outlive it. The
// error is read when the report runs, after the failed call.
TFormMain::Step TFormMain::CudaStep(const char* header, const TCudaDriverBase& object, std::function<bool()> run) {
    return Step{std::move(run), [this, header, &object] { ReportCudaError(header, object); }};
}

void TFormMain::FormCreate() {
    // Stays false until the whole chain has passed, so after a setup that stopped halfway
    // FormDestroy skips its close calls.
    mCudaSetup = false;
    // All objects must exist before the list is built, since CudaStep binds references to them
    // straight away.
    mCudaLibrary = std::make_unique<TCudaDriverLibrary>();
    mCudaVersionManagement = std::make_unique<TCudaDriverVersionManagement>();
    mCudaDeviceManagement = std::make_unique<TCudaDriverDeviceManagement>();
    mCudaDevice = std::make_unique<TCudaDriverDevice>();
    mCudaContext = std::make_unique<TCudaDriverContext>();
    mCudaModule = std::make_unique<TCudaDriverModule>();
    mCudaKernelBandwidth = std::make_unique<TCudaDriverKernel>();
    mCudaStream = std::make_unique<TCudaDriverStream>();
    mCudaStartEvent = std::make_unique<TCudaDriverEvent>();
    mCudaStopEvent = std::make_unique<TCudaDriverEvent>();

    TCudaDriverDevice& device = *mCudaDevice;
    const auto always = [](std::function<void()> action) {
        return Step{[action = std::move(action)] {
                        action();
                        return true;
                    },
                    nullptr};
    };
    // The device's four reads, made before the context and again inside it.
    const std::vector<Step> deviceReads = {
        CudaStep("mCudaDevice.GetName", device, [&device] { return device.GetName(); }),
        CudaStep("mCudaDevice.GetComputeCapability", device, [&device] { return device.GetComputeCapability(); }),
        CudaStep("mCudaDevice.GetMemorySize", device, [&device] { return device.GetMemorySize(); }),
        CudaStep("mCudaDevice.GetProperties", device, [&device] { return device.GetProperties(); }),
    };
    // Each check reads a value the step before it fetched: Version() after GetVersion,
    // DeviceCount() after GetDeviceCount. GetHandle(0) runs only once the count is known to be
    // above zero.
    std::vector<Step> steps = {
        CudaStep("mCudaLibrary.Initialize", *mCudaLibrary, [this] { return mCudaLibrary->Initialize(); }),
        CudaStep("mCudaVersionManagement.GetVersion", *mCudaVersionManagement,
                 [this] { return mCudaVersionManagement->GetVersion(); }),
        Step{[this] { return mCudaVersionManagement->Version() >= MinimumDriverVersion; },
             [this] {
                 // The message spells out the condition that did not hold, for example "Error:
                 // mCudaVersionManagement.Version(3020) >= 4000".
                 ReportError("mCudaVersionManagement.Version(" + std::to_string(mCudaVersionManagement->Version()) +
                             ") >= " + std::to_string(MinimumDriverVersion));
             }},
        CudaStep("mCudaDeviceManagement.GetDeviceCount", *mCudaDeviceManagement,
                 [this] { return mCudaDeviceManagement->GetDeviceCount(); }),
        Step{[this] { return mCudaDeviceManagement->DeviceCount() > 0; },
             [this] {
                 ReportError("mCudaDeviceManagement.DeviceCount(" +
                             std::to_string(mCudaDeviceManagement->DeviceCount()) + ") > 0");
             }},
        CudaStep("mCudaDevice.GetHandle( 0 )", device, [&device] { return device.GetHandle(0); }),
    };
    steps.insert(steps.end(), deviceReads.begin(), deviceReads.end());
    // Placed after the reads that supply name and memory size but before the context, so the title
    // is set even when opening the context fails.
    steps.push_back(always([this] { AddTitleLines(); }));
    steps.push_back(CudaStep("mCudaContext.Open", *mCudaContext,
                             [this] { return mCudaContext->Open(0, mCudaDevice.get(), false); }));
    steps.push_back(CudaStep("mCudaContext.Enter", *mCudaContext, [this] { return mCudaContext->Enter(); }));
    steps.insert(steps.end(), deviceReads.begin(), deviceReads.end());
    // The order matters here too: the estimate needs the attributes, SetName the loaded module,
    // and SetupKernels the open stream.
    steps.insert(steps.end(), {
        CudaStep("mCudaDevice.GetAttributes", device, [&device] { return device.GetAttributes(); }),
        always([this] { SetEstimatedBandwidth(); }),
        CudaStep("mCudaModule.LoadFile", *mCudaModule,
                 [this] { return mCudaModule->LoadFile(KernelModulePath(mKernelDirectories)); }),
        CudaStep("mCudaStartEvent.Open", *mCudaStartEvent, [this] { return mCudaStartEvent->Open(false, false); }),
        CudaStep("mCudaStopEvent.Open", *mCudaStopEvent, [this] { return mCudaStopEvent->Open(false, false); }),
        CudaStep("mCudaStream.Open", *mCudaStream, [this] { return mCudaStream->Open(); }),
        CudaStep("mCudaKernelBandwidth.SetName", *mCudaKernelBandwidth,
                 [this] {
                     return mCudaKernelBandwidth->SetName(mCudaDevice.get(), mCudaModule.get(), BandwidthKernelName);
                 }),
        CudaStep("mCudaKernelBandwidth.GetAttributes", *mCudaKernelBandwidth,
                 [this] { return mCudaKernelBandwidth->GetAttributes(); }),
        Step{[this] { return SetupKernels(); }, [this] { ReportError("SetupKernel failed"); }},
    });
    mCudaSetup = RunChain(steps);
}

void TFormMain::AddTitleLines() {
    mFace.AddTitleLine(WindowChart::Bandwidth, "Device: " + mCudaDevice->Name());
    mFace.AddTitleLine(WindowChart::Bandwidth,
                       "Memory: " + std::to_string(GibibytesRounded(mCudaDevice->MemorySize())) + " GB");
}

// Relies on GetAttributes having succeeded, which its place in FormCreate's chain ensures.
void TFormMain::SetEstimatedBandwidth() {
    const PCudaDriverDeviceAttributes attributes = mCudaDevice->Attributes();
    mEstimatedBandwidth =
        EstimateBandwidth(attributes->mMemoryClockFrequencyInKhz, attributes->mGlobalMemoryBusWidthInBits);
    mFace.SetFieldText(WindowField::EstimatedBandwidth, std::to_string(mEstimatedBandwidth));
}

// A failure gives two reports: the inner chain logs the CUDA error, then the step in FormCreate
// adds "Error: SetupKernel failed".
bool TFormMain::SetupKernels() {
    mCudaKernelBandwidth->SetStream(mCudaStream.get());
    return RunChain({CudaStep("mCudaKernelBandwidth.SetCachePreference", *mCudaKernelBandwidth, [this] {
        return mCudaKernelBandwidth->SetCachePreference(CudaDriverKernelCachePreferenceLargerL1CacheSmallerSharedMemory);
    })});
}

// A second call returns at once, because the first one empties mCudaLibrary.
void TFormMain::FormDestroy() {
    if (!mCudaLibrary) return;
    if (mCudaSetup) {
        RunChain({
            CudaStep("mCudaStream.Close", *mCudaStream, [this] { return mCudaStream->Close(); }),
            CudaStep("mCudaStopEvent.Close", *mCudaStopEvent, [this] { return mCudaStopEvent->Close(); }),
            CudaStep("mCudaStartEvent.Close", *mCudaStartEvent, [this] { return mCudaStartEvent->Close(); }),
            CudaStep("mCudaModule.Unload", *mCudaModule, [this] { return mCudaModule->Unload(); }),
        });
        // A chain of its own, so that a failed close above does not keep the context from being
        // left. Close runs only if Leave succeeded.
        RunChain({
            CudaStep("mCudaContext.Leave", *mCudaContext, [this] { return mCudaContext->Leave(); }),
            CudaStep("mCudaContext.Close", *mCudaContext, [this] { return mCudaContext->Close(); }),
        });
    }
    mCudaSetup = false;
    // Freed in the reverse of the order FormCreate made them, so the context goes before the
    // device it was opened with. mCudaLibrary goes last; it also marks that there is something to
    // destroy.
    mCudaStopEvent.reset();
    mCudaStartEvent.reset();
    mCudaStream.reset();
    mCudaKernelBandwidth.reset();
    mCudaModule.reset();
    mCudaContext.reset();
    mCudaDevice.reset();
    mCudaDeviceManagement.reset();
    mCudaVersionManagement.reset();
    mCudaLibrary.reset();
}

// Writes the bitmap, then the metafile; the first failure ends the save and
// becomes one error line.
void TFormMain::ButtonSaveChartToFileClick() {
    using Save = bool (WindowFace::*)(WindowChart, const std::string&, std::string&);
    // Pairs each file name with the member function that writes it, so one loop serves both and
    // the list order is the save order.
    struct Target {
        const char* name;
        Save save;
    };
    for (const Target& target : {Target{BitmapFileName, &WindowFace::SaveChartToBitmapFile},
                                 Target{MetafileFileName, &WindowFace::SaveChartToMetafile}}) {
        std::string error;
        if (!(mFace.*target.save)(WindowChart::Bandwidth, target.name, error)) {
            ReportError(std::string("Saving the chart to ") + target.name + " failed: " + error);
            return;
        }
    }
}
