#include "measurement_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <system_error>

#include "cuda_exception.h"
#include "exceptions.h"
#include "executable_directory.h"
#include "provenance.h"
#include "run_time.h"
#include "unit_TCudaDriverContext_version_022.h"
#include "unit_TCudaDriverDeviceManagement_version_022.h"
#include "unit_TCudaDriverDevice_version_022.h"
#include "unit_TCudaDriverEvent_version_022.h"
#include "unit_TCudaDriverKernel_version_022.h"
#include "unit_TCudaDriverLibrary_version_022.h"
#include "unit_TCudaDriverMemoryManagement_version_022.h"
#include "unit_TCudaDriverMemory_version_022.h"
#include "unit_TCudaDriverModule_version_022.h"
#include "unit_TCudaDriverStream_version_022.h"
#include "unit_TCudaDriverVersionManagement_version_022.h"
#include "unit_THostMemory_version_022.h"
#include "unit_cuda_driver_api_error_messages_version_015.h"

namespace {

constexpr int MinimumDriverVersion = 4000;
constexpr double BytesPerGibibyte = 1073741824.0;
// An estimate that would hold one launch this long at the device's peak is
// refused.
constexpr std::int64_t LongestLaunchSeconds = 600;

std::atomic<bool> EngineHung{false};

// The number's decimal text, as every log line writes it.
template <typename Number>
std::string Text(Number value) {
    return std::to_string(value);
}

// "20.0" for 20 GB/s.
std::string GigabytesText(double bytesPerSecond) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", bytesPerSecond / 1e9);
    return text;
}

std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// The pattern kernels' kinds, as the module numbers them.
enum PatternKind : std::uint32_t { AddressKind = 0, ConstantKind = 1, WalkingOnesKind = 2, RandomKind = 3 };
enum class CheckKernel { Fill, Check, Invert };

// One launch of the check: its kernel, pattern and direction. An invert
// launch checks what the one before wrote and writes its complement.
struct CheckStep {
    CheckPattern pattern;
    CheckKernel kernel;
    PatternKind kind;
    bool seeded;  // the run's seed, else 0 (zeros for the constant)
    std::uint32_t invert;
    std::uint32_t down;
};

constexpr CheckStep CheckSteps[] = {
    // Each element's address and its complement: address faults and stuck bits.
    {CheckPattern::Address, CheckKernel::Fill, AddressKind, false, 0, 0},
    {CheckPattern::Address, CheckKernel::Check, AddressKind, false, 0, 0},
    {CheckPattern::Address, CheckKernel::Fill, AddressKind, false, 1, 0},
    {CheckPattern::Address, CheckKernel::Check, AddressKind, false, 1, 0},
    // Zeros and ones, each element checked and inverted up the block and then
    // down it: a cell that a write elsewhere disturbs shows, whichever of the
    // two is written first.
    {CheckPattern::MovingInversions, CheckKernel::Fill, ConstantKind, false, 0, 0},
    {CheckPattern::MovingInversions, CheckKernel::Invert, ConstantKind, false, 0, 0},
    {CheckPattern::MovingInversions, CheckKernel::Invert, ConstantKind, false, 1, 0},
    {CheckPattern::MovingInversions, CheckKernel::Invert, ConstantKind, false, 0, 1},
    {CheckPattern::MovingInversions, CheckKernel::Invert, ConstantKind, false, 1, 1},
    {CheckPattern::MovingInversions, CheckKernel::Check, ConstantKind, false, 0, 0},
    {CheckPattern::WalkingOnes, CheckKernel::Fill, WalkingOnesKind, false, 0, 0},
    {CheckPattern::WalkingOnes, CheckKernel::Invert, WalkingOnesKind, false, 0, 0},
    {CheckPattern::WalkingOnes, CheckKernel::Check, WalkingOnesKind, false, 1, 0},
    {CheckPattern::Random, CheckKernel::Fill, RandomKind, true, 0, 0},
    {CheckPattern::Random, CheckKernel::Invert, RandomKind, true, 0, 0},
    {CheckPattern::Random, CheckKernel::Check, RandomKind, true, 1, 0},
};

bool Runs(const CheckStep& step, bool thorough) {
    return thorough || !CheckPatternNames[static_cast<std::size_t>(step.pattern)].thorough;
}

// The check kernels' result: counts, the lowest element numbers, the
// highest, and the bits that differed.
struct CheckResultLayout {
    std::uint32_t count;
    std::uint32_t stuck;
    std::uint32_t lowest[CheckedOffsetCount];
    std::uint32_t highest;
    std::uint32_t reserved;
    std::uint64_t bits;
};
static_assert(sizeof(CheckResultLayout) == 56, "as the kernels lay it out");

}  // namespace

int CheckTrafficFactor(bool thorough) {
    int traffic = 0;
    for (const CheckStep& step : CheckSteps)
        if (Runs(step, thorough)) traffic += step.kernel == CheckKernel::Invert ? 2 : 1;
    return traffic;
}

std::vector<std::filesystem::path> DefaultKernelModuleDirectories() {
    std::vector<std::filesystem::path> directories{std::filesystem::path()};
    if (std::filesystem::path executable = ExecutableDirectory(); !executable.empty()) {
        directories.push_back(std::move(executable));
    }
    return directories;
}

std::string KernelModulePath(const std::vector<std::filesystem::path>& directories) {
    for (const std::filesystem::path& directory : directories) {
        const std::filesystem::path candidate = directory / KernelModuleFileName;
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate.string();
    }
    return KernelModuleFileName;
}

std::int64_t GibibytesRounded(std::uint64_t bytes) {
    return static_cast<std::int64_t>(std::nearbyint(static_cast<double>(bytes) / BytesPerGibibyte));
}

std::int64_t EstimateBandwidth(int memoryClockInKhz, int busWidthInBits) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(memoryClockInKhz), std::int64_t{1000}, &product) ||
        __builtin_mul_overflow(product, static_cast<std::int64_t>(busWidthInBits), &product)) {
        const bool negative = (memoryClockInKhz < 0) != (busWidthInBits < 0);
        product = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return product / 4;
}

namespace {
std::mutex ChosenNvmlMutex;
std::string ChosenNvml;
}  // namespace

void ChooseNvmlLibrary(const std::string& library) {
    std::lock_guard lock(ChosenNvmlMutex);
    ChosenNvml = library;
}

std::string ChosenNvmlLibrary() {
    std::lock_guard lock(ChosenNvmlMutex);
    return ChosenNvml;
}

bool AnyEngineHung() { return EngineHung.load(); }

// ---------------------------------------------------------------------------
// The thread, the requests and the watchdog

MeasurementEngine::MeasurementEngine(std::vector<RunListener*> listeners, StopRequest& stop,
                                     std::vector<std::filesystem::path> kernelDirectories)
    : mListeners(std::move(listeners)),
      mStop(stop),
      mKernelDirectories(std::move(kernelDirectories)),
      mNvmlLibrary(ChosenNvmlLibrary()) {
    mWatchdog = std::thread([this] { WatchdogLoop(); });
    mThread = std::thread([this] { Work(); });
}

MeasurementEngine::~MeasurementEngine() {
    if (!mHung) Post([this] { TearDown(); });
    {
        std::lock_guard lock(mJobsMutex);
        mQuit = true;
    }
    mJobsChanged.notify_all();
    if (mHung) {
        // Stuck in the driver, maybe for good: the process ends without it.
        mThread.detach();
    } else {
        mThread.join();
    }
    {
        std::lock_guard lock(mWatchMutex);
        mWatchdogQuit = true;
    }
    mWatchChanged.notify_all();
    mWatchdog.join();
}

void MeasurementEngine::Post(std::function<void()> job) {
    {
        std::lock_guard lock(mJobsMutex);
        if (mHung) return;
        mJobs.push_back(std::move(job));
    }
    mJobsChanged.notify_all();
}

void MeasurementEngine::Work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mJobsMutex);
            mBusy = false;
            mJobsChanged.notify_all();
            mJobsChanged.wait(lock, [this] { return mQuit || !mJobs.empty(); });
            if (mJobs.empty()) return;
            job = std::move(mJobs.front());
            mJobs.pop_front();
            mBusy = true;
        }
        job();
    }
}

void MeasurementEngine::Setup(int deviceNumber) {
    Post([this, deviceNumber] {
        mDeviceNumber = deviceNumber;
        SetUpDevice();
    });
}

void MeasurementEngine::Run(const RunSettings& settings) {
    Post([this, settings] { MeasureRun(settings); });
}

void MeasurementEngine::Teardown() {
    Post([this] { TearDown(); });
}

void MeasurementEngine::ChooseDevice(int deviceNumber) {
    Post([this, deviceNumber] {
        if (deviceNumber == mDeviceNumber && mCudaSetup) return;
        TearDown();
        mDeviceNumber = deviceNumber;
        SetUpDevice();
    });
}

void MeasurementEngine::UseNvmlLibrary(const std::string& library) {
    Post([this, library] {
        mGpuSampler.reset();
        mGpu.reset();
        mGpuUnavailable.clear();
        mNvmlLibrary = library;
    });
}

void MeasurementEngine::WaitUntilIdle() {
    std::unique_lock lock(mJobsMutex);
    mJobsChanged.wait(lock, [this] { return mHung || (!mBusy && mJobs.empty()); });
}

void MeasurementEngine::Call(const std::function<void()>& action) {
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    Post([&] {
        action();
        std::lock_guard lock(doneMutex);
        done = true;
        doneChanged.notify_all();
    });
    // A hang drops the request without a word: looked for now and then.
    std::unique_lock lock(doneMutex);
    while (!done && !mHung) doneChanged.wait_for(lock, std::chrono::milliseconds(100));
}

// Bounds one driver call that may wait on the device.
class MeasurementEngine::Watch {
public:
    Watch(MeasurementEngine& engine, const std::string& call) : mEngine(engine) {
        {
            std::lock_guard lock(engine.mWatchMutex);
            engine.mWatchDeadline = std::chrono::steady_clock::now() +
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(engine.mCallBound);
            engine.mWatchedCall = call;
            engine.mWatchedBound = engine.mCallBound.count();
        }
        engine.mWatchChanged.notify_all();
    }
    ~Watch() {
        {
            std::lock_guard lock(mEngine.mWatchMutex);
            mEngine.mWatchDeadline.reset();
        }
        mEngine.mWatchChanged.notify_all();
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

private:
    MeasurementEngine& mEngine;
};

void MeasurementEngine::WatchdogLoop() {
    std::unique_lock lock(mWatchMutex);
    while (!mWatchdogQuit) {
        if (!mWatchDeadline) {
            mWatchChanged.wait(lock);
            continue;
        }
        const auto deadline = *mWatchDeadline;
        if (mWatchChanged.wait_until(lock, deadline) == std::cv_status::timeout && mWatchDeadline == deadline) {
            const std::string call = mWatchedCall + " did not return within " + SecondsText(mWatchedBound) + " s";
            lock.unlock();
            Hang(call);
            return;
        }
    }
}

void MeasurementEngine::Hang(const std::string& what) {
    const std::string reason = what + "; the device is not answering";
    {
        std::lock_guard lock(mEmitMutex);
        for (RunListener* listener : mListeners) listener->OnLogLine("Error: " + reason);
        RunFinished finished{RunOutcome::Hung, reason, std::nullopt, 0, std::nullopt};
        if (const int block = mCurrentBlock.load(); block > 0) finished.atBlock = block;
        for (RunListener* listener : mListeners) listener->OnRunFinished(finished);
        mHung = true;
        EngineHung = true;
    }
    {
        std::lock_guard lock(mJobsMutex);
        mJobs.clear();
    }
    mJobsChanged.notify_all();
}

template <typename Handler, typename... Args>
void MeasurementEngine::Emit(Handler handler, const Args&... args) {
    std::lock_guard lock(mEmitMutex);
    if (mHung) return;
    for (RunListener* listener : mListeners) (listener->*handler)(args...);
}

void MeasurementEngine::Report(const std::string& ParaString) { Emit(&RunListener::OnLogLine, ParaString); }

void MeasurementEngine::ReportError(const std::string& ParaString) { Report("Error: " + ParaString); }

std::vector<std::string> CudaErrorLines(const std::string& header, const TCudaDriverBase& object) {
    return {
        header,
        "Cuda Error Code: " + std::to_string(static_cast<std::int32_t>(object.CudaErrorCode())),
        "Cuda Error String: " + object.CudaErrorString(),
        "Cuda Error Description: " + object.CudaErrorDescription(),
    };
}

void MeasurementEngine::ReportCudaError(const std::string& ParaHeaderString, const TCudaDriverBase& ParaCudaBase) {
    for (const std::string& line : CudaErrorLines(ParaHeaderString, ParaCudaBase)) Report(line);
}

void MeasurementEngine::ReportResult(CUresult result) {
    Report("Cuda Error Code: " + std::to_string(static_cast<std::int32_t>(result)));
    Report("Cuda Error String: " + std::string(cudadriver::CudaErrorToString(result)));
}

bool MeasurementEngine::RunChain(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        if (!step.run()) {
            if (step.report) step.report();
            return false;
        }
    }
    return true;
}

MeasurementEngine::Step MeasurementEngine::CudaStep(const char* header, const TCudaDriverBase& object,
                                                    std::function<bool()> run) {
    return Step{std::move(run), [this, header, &object] { ReportCudaError(header, object); }};
}

// ---------------------------------------------------------------------------
// Set-up and tear-down

void MeasurementEngine::SetUpDevice() {
    mCudaSetup = false;
    SetupFinished finished;
    finished.deviceNumber = mDeviceNumber;
    mCudaLibrary = std::make_unique<TCudaDriverLibrary>();
    mCudaVersionManagement = std::make_unique<TCudaDriverVersionManagement>();
    mCudaDeviceManagement = std::make_unique<TCudaDriverDeviceManagement>();
    mCudaDevice = std::make_unique<TCudaDriverDevice>();
    mCudaContext = std::make_unique<TCudaDriverContext>();
    mCudaModule = std::make_unique<TCudaDriverModule>();
    mDeviceHandleHeader = "mCudaDevice.GetHandle( " + std::to_string(mDeviceNumber) + " )";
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
    std::vector<Step> steps = {
        CudaStep("mCudaLibrary.Initialize", *mCudaLibrary, [this] { return mCudaLibrary->Initialize(); }),
        CudaStep("mCudaVersionManagement.GetVersion", *mCudaVersionManagement,
                 [this] { return mCudaVersionManagement->GetVersion(); }),
        Step{[this] { return mCudaVersionManagement->Version() >= MinimumDriverVersion; },
             [this] {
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
        CudaStep(mDeviceHandleHeader.c_str(), device,
                 [this, &device] { return device.GetHandle(static_cast<unsigned>(mDeviceNumber)); }),
    };
    steps.insert(steps.end(), deviceReads.begin(), deviceReads.end());
    steps.push_back(always([this, &finished] {
        RecordDevice(finished);
        AttachGpu(finished);
        AddTitleLines();
    }));
    steps.push_back(CudaStep("mCudaContext.Open", *mCudaContext,
                             [this] { return mCudaContext->Open(0, mCudaDevice.get(), false); }));
    steps.push_back(CudaStep("mCudaContext.Enter", *mCudaContext, [this] { return mCudaContext->Enter(); }));
    steps.insert(steps.end(), deviceReads.begin(), deviceReads.end());
    steps.insert(
        steps.end(),
        {
            CudaStep("mCudaDevice.GetAttributes", device, [&device] { return device.GetAttributes(); }),
            always([this, &finished] {
                SetEstimatedBandwidth();
                finished.estimatedBandwidth = mEstimatedBandwidth;
            }),
            CudaStep("mCudaModule.LoadFile", *mCudaModule,
                     [this, &finished] {
                         const std::string path = KernelModulePath(mKernelDirectories);
                         std::error_code error;
                         const std::filesystem::path absolute = std::filesystem::absolute(path, error);
                         finished.kernelFile = KernelFileRecord{error ? path : absolute.string(), FileSha256(path)};
                         return mCudaModule->LoadFile(path);
                     }),
            CudaStep("mCudaStartEvent.Open", *mCudaStartEvent, [this] { return mCudaStartEvent->Open(false, false); }),
            CudaStep("mCudaStopEvent.Open", *mCudaStopEvent, [this] { return mCudaStopEvent->Open(false, false); }),
            CudaStep("mCudaStream.Open", *mCudaStream, [this] { return mCudaStream->Open(); }),
            CudaStep("mCudaKernelBandwidth.SetName", *mCudaKernelBandwidth,
                     [this] {
                         return mCudaKernelBandwidth->SetName(mCudaDevice.get(), mCudaModule.get(),
                                                              BandwidthKernelName);
                     }),
            CudaStep("mCudaKernelBandwidth.GetAttributes", *mCudaKernelBandwidth,
                     [this] { return mCudaKernelBandwidth->GetAttributes(); }),
            Step{[this] { return SetupKernels(); }, [this] { ReportError("SetupKernel failed"); }},
        });
    mCudaSetup = RunChain(steps);
    finished.succeeded = mCudaSetup;
    // After the set-up, so that its driver calls come first and alone.
    if (mCudaDeviceManagement->DeviceCount() > 0) ListDevices(finished);
    Emit(&RunListener::OnSetupFinished, finished);
}

void MeasurementEngine::ListDevices(SetupFinished& finished) {
    for (int number = 0; number < mCudaDeviceManagement->DeviceCount(); ++number) {
        // Quietly: the list is for choosing; the chosen one's reads are logged.
        TCudaDriverDevice listed;
        const bool named = listed.GetHandle(static_cast<unsigned>(number)) && listed.GetName();
        finished.deviceList.push_back(std::to_string(number) + ": " + (named ? listed.Name() : std::string("?")));
    }
}

void MeasurementEngine::RecordDevice(SetupFinished& finished) {
    mCudaDevice->ReadIdentity();
    finished.device = DeviceRecord{mDeviceNumber,
                                   mCudaDevice->Name(),
                                   mCudaDevice->MemorySize(),
                                   mCudaDevice->ComputeCapability().mMajor,
                                   mCudaDevice->ComputeCapability().mMinor,
                                   mCudaDevice->Uuid(),
                                   mCudaDevice->PciBusId()};
}

void MeasurementEngine::AddTitleLines() {
    // Another device's lines replace the earlier device's.
    if (mTitleShown) Emit(&RunListener::OnTitleCleared);
    Emit(&RunListener::OnTitleLine, "Device: " + mCudaDevice->Name());
    Emit(&RunListener::OnTitleLine, "Memory: " + std::to_string(GibibytesRounded(mCudaDevice->MemorySize())) + " GB");
    if (mGpuPeak) {
        const GpuDescription& gpu = mGpu->Description();
        Emit(&RunListener::OnTitleLine, "GPU: peak " + GigabytesText(*mGpuPeak) + " GB/s (" +
                                            Text(*gpu.maxMemoryClockMHz) + " MHz, " + Text(*gpu.memoryBusWidthBits) +
                                            "-bit bus)");
    }
    mTitleShown = true;
}

void MeasurementEngine::AttachGpu(SetupFinished& finished) {
    GpuRecord record;
    mGpuPeak.reset();
    mGpuSampler.reset();
    if (mNvmlLibrary.empty() || mNvmlLibrary == nvml::NoLibrary) {
        record.unavailableReason = "no management library was asked for";
    } else {
        if (!mGpu && mGpuUnavailable.empty()) {
            mGpu = GpuMonitor::Open(mNvmlLibrary, mGpuUnavailable);
        }
        record.library = mNvmlLibrary;
        std::string why = mGpuUnavailable;
        if (mGpu && finished.device && mGpu->Attach(finished.device->uuid, finished.device->pciBusId, why)) {
            const GpuDescription& gpu = mGpu->Description();
            record.available = true;
            record.matchedBy = gpu.matchedBy;
            record.nvmlVersion = gpu.nvmlVersion;
            record.driverVersion = gpu.driverVersion;
            record.memoryBusWidthBits = gpu.memoryBusWidthBits;
            record.maxMemoryClockMHz = gpu.maxMemoryClockMHz;
            record.peakBandwidth = PeakBandwidth(gpu.maxMemoryClockMHz, gpu.memoryBusWidthBits);
            mGpuPeak = record.peakBandwidth;
            mGpuSampler = std::make_unique<GpuSampler>(*mGpu);
        } else {
            record.unavailableReason = why;
        }
    }
    finished.gpu = record;
}

void MeasurementEngine::ReadGpuHealth(GpuHealthRead::When when) {
    if (!GpuReadable()) return;
    const GpuHealthReading reading = mGpu->Health();
    GpuHealth health;
#define VELORIA_HEALTH_COPY(type, member, name) health.member = reading.member;
    VELORIA_GPU_HEALTH_VALUES(VELORIA_HEALTH_COPY)
#undef VELORIA_HEALTH_COPY
    Emit(&RunListener::OnGpuHealthRead, GpuHealthRead{when, health});
}

void MeasurementEngine::FinishGpuReadings(BlockRecord& block, const std::optional<GpuCounters>& eccBefore) {
    if (!GpuReadable()) return;
    if (eccBefore) AddEccErrors(block, *eccBefore, mGpu->Counters());
    if (mGpuPeak && block.bandwidth) block.peakShare = *block.bandwidth / *mGpuPeak;
    if (Throttled(block).value_or(false)) {
        std::string text = ClockEventReasonText(block.clockEventReasons.value_or(0) & ThrottleReasons);
        const auto violation = [&text](const char* kind, const std::optional<std::int64_t>& ns) {
            if (ns.value_or(0) <= 0) return;
            char figure[48];
            std::snprintf(figure, sizeof figure, "%.3f", static_cast<double>(*ns) / 1e6);
            text += (text.empty() ? "" : ", ") + std::string(kind) + " violation " + figure + " ms";
        };
        violation("power", block.powerViolation);
        violation("thermal", block.thermalViolation);
        Report("Memory Block Throttled: " + text);
    }
    if (EccErrors(block).value_or(0) > 0) {
        Report("Memory Block ECC Errors: " + Text(block.eccCorrected.value_or(0)) + " corrected, " +
               Text(block.eccUncorrected.value_or(0)) + " uncorrected");
    }
}

std::int64_t MeasurementEngine::DevicePeak() const {
    const PCudaDriverDeviceAttributes attributes = mCudaDevice->Attributes();
    return EstimateBandwidth(attributes->mMemoryClockFrequencyInKhz, attributes->mGlobalMemoryBusWidthInBits);
}

void MeasurementEngine::SetEstimatedBandwidth() { mEstimatedBandwidth = DevicePeak(); }

bool MeasurementEngine::SetupKernels() {
    mCudaKernelBandwidth->SetStream(mCudaStream.get());
    return RunChain({CudaStep("mCudaKernelBandwidth.SetCachePreference", *mCudaKernelBandwidth, [this] {
        return mCudaKernelBandwidth->SetCachePreference(
            CudaDriverKernelCachePreferenceLargerL1CacheSmallerSharedMemory);
    })});
}

void MeasurementEngine::TearDown() {
    if (!mCudaLibrary) return;
    if (mCudaSetup) {
        RunChain({
            CudaStep("mCudaStream.Close", *mCudaStream, [this] { return mCudaStream->Close(); }),
            CudaStep("mCudaStopEvent.Close", *mCudaStopEvent, [this] { return mCudaStopEvent->Close(); }),
            CudaStep("mCudaStartEvent.Close", *mCudaStartEvent, [this] { return mCudaStartEvent->Close(); }),
            CudaStep("mCudaModule.Unload", *mCudaModule, [this] { return mCudaModule->Unload(); }),
        });
        RunChain({
            CudaStep("mCudaContext.Leave", *mCudaContext, [this] { return mCudaContext->Leave(); }),
            CudaStep("mCudaContext.Close", *mCudaContext, [this] { return mCudaContext->Close(); }),
        });
    }
    mCudaSetup = false;
    mCudaStopEvent.reset();
    mCudaStartEvent.reset();
    mCudaStream.reset();
    mCudaKernelInvert.reset();
    mCudaKernelCheck.reset();
    mCudaKernelFill.reset();
    mCudaKernelBandwidth.reset();
    mCudaModule.reset();
    mCudaContext.reset();
    mCudaDevice.reset();
    mCudaDeviceManagement.reset();
    mCudaVersionManagement.reset();
    mCudaLibrary.reset();
}

// ---------------------------------------------------------------------------
// The run

void MeasurementEngine::FreeBlocks() {
    for (auto& block : mCudaMemoryBlock) block.reset();
    mCudaMemoryBlock.clear();
    mCudaCheckResult.reset();
    mCheckResult.reset();
}

void MeasurementEngine::MeasureRun(const RunSettings& settings) {
    RunFinished finished;
    // Whatever ends the run, an exception included, frees its blocks and
    // tells the listeners.
    struct Ending {
        MeasurementEngine& engine;
        RunFinished& finished;
        ~Ending() {
            if (engine.mGpuHealthBefore) engine.ReadGpuHealth(GpuHealthRead::When::AfterRun);
            engine.mGpuHealthBefore = false;
            if (finished.passes > 0) finished.seconds = engine.RunSeconds();
            engine.StopRunClock();
            engine.FreeBlocks();
            engine.mCurrentBlock = 0;
            engine.Emit(&RunListener::OnRunFinished, finished);
        }
    } runEnd{*this, finished};
    const auto fail = [&finished](const std::string& reason) {
        finished.outcome = RunOutcome::Failed;
        finished.reason = reason;
    };

    const std::int32_t blockSize = settings.memoryBlockSize;
    const std::int32_t rounds = settings.rounds;
    mEstimatedBandwidth = settings.estimatedBandwidth.value_or(mEstimatedBandwidth);
    Emit(&RunListener::OnRunRequested, RunParameters{blockSize, rounds, mEstimatedBandwidth});
    if (!AllPositive(blockSize, rounds, mEstimatedBandwidth)) {
        ReportError(NotAllPositiveError);
        return fail(NotAllPositiveError);
    }
    if (settings.durationSeconds && !(*settings.durationSeconds > 0)) {
        ReportError("Duration must be greater than 0");
        return fail("Duration must be greater than 0");
    }
    mEstimatedBandwidthItemCount = mEstimatedBandwidth / ElementSize;
    if (const std::string refusal = RefuseEstimate(); !refusal.empty()) {
        ReportError(refusal);
        return fail(refusal);
    }
    const bool verify = settings.verify || settings.thorough;
    mThorough = settings.thorough;
    const int checkTraffic = verify ? CheckTrafficFactor(mThorough) : 0;
    // A launch is sized to last about a second at the estimate; a wait for
    // the check's result covers a fill and an inversion, which move the
    // block three times.
    const double expectedSeconds = static_cast<double>(std::max<std::int64_t>(
                                       mEstimatedBandwidthItemCount * ElementSize, 4 * std::int64_t{blockSize})) /
                                   static_cast<double>(mEstimatedBandwidth);
    mCallBound = std::chrono::duration<double>(
        settings.timeoutSeconds.value_or(std::max(DefaultTimeoutSeconds, TimeoutFactor * expectedSeconds)));
    if (verify && !PrepareMemoryCheck()) return fail("the memory check cannot run");

    size_t memoryFree = 0;
    size_t memoryTotal = 0;
    if (!TCudaDriverMemoryManagement::GetMemoryInformation(memoryFree, memoryTotal)) {
        ReportError("GetMemoryInformation failed.");
        const CUresult result = TCudaDriverMemoryManagement::LastResult();
        ReportResult(result);
        return fail("GetMemoryInformation failed: " + std::string(cudadriver::CudaErrorToString(result)));
    }
    Report("Memory Total: " + Text(memoryTotal));
    Report("Memory Free: " + Text(memoryFree));

    const std::uint64_t blockCount = memoryFree / static_cast<std::uint64_t>(blockSize);
    // Each block is an allocation, a log account and a chart point; a block
    // size that makes more than any run needs is refused before the run.
    if (blockCount > MostMemoryBlocks) {
        const std::uint64_t smallest = (memoryFree + MostMemoryBlocks - 1) / MostMemoryBlocks;
        const std::string reason = "Memory Blocks:" + Text(blockCount) + " is more than " + Text(MostMemoryBlocks) +
                                   "; choose a MemoryBlockSize of at least " +
                                   Text((smallest + ElementSize - 1) / ElementSize * ElementSize) + " bytes";
        ReportError(reason);
        return fail(reason);
    }
    mCudaMemoryBlock.resize(blockCount);
    mBlockRecords.assign(blockCount, BlockRecord{});
    Report("Memory Blocks:" + Text(blockCount));
    const int count = static_cast<int>(blockCount);

    RunPlan plan;
    plan.verify = verify;
    plan.thorough = mThorough;
    plan.durationSeconds = settings.durationSeconds;
    if (mThorough) {
        // Drawn for the run unless given, and recorded, so that a finding
        // can be made again.
        std::random_device entropy;
        mRunSeed = settings.seed.value_or(((std::uint64_t{entropy()} << 32) | entropy()) & LargestCheckSeed);
        plan.seed = mRunSeed;
        Report("Check Seed: " + Text(mRunSeed));
    }
    const auto estimate =
        EstimateRunTime(RunTimeInputs{mEstimatedBandwidth, mEstimatedBandwidthItemCount * ElementSize, blockSize, count,
                                      rounds, checkTraffic, settings.durationSeconds});
    // The faces show the estimate with the progress; the log holds what was measured.
    if (estimate && count > 0) {
        plan.passCount = estimate->passCount;
        plan.estimatedSeconds = estimate->seconds;
    }
    Emit(&RunListener::OnRunStarted, ::RunStarted{mDeviceNumber, RunParameters{blockSize, rounds, mEstimatedBandwidth},
                                                  static_cast<std::int32_t>(count), plan});
    ReadGpuHealth(GpuHealthRead::When::BeforeRun);
    mGpuHealthBefore = GpuReadable();
    StartRunClock();

    std::optional<std::uint64_t> freeMemory = memoryFree;
    std::int64_t blocksDone = 0;
    for (int pass = 1;; ++pass) {
        // A soak starts another pass while its time lasts.
        if (pass > 1 && (!settings.durationSeconds || RunSeconds() >= *settings.durationSeconds)) break;
        finished.passes = pass;
        if (settings.durationSeconds) {
            Report("");
            Report("Pass: " + Text(pass));
        }
        for (int number = 1; number <= count; ++number) {
            if (mStop.Requested()) {
                finished.atBlock = number;
                break;
            }
            // A block that could not be allocated is not measured again.
            if (pass > 1 && mCudaMemoryBlock[static_cast<std::size_t>(number - 1)]->Size() == 0) continue;
            mCurrentBlock = number;
            BlockStarted started{number, static_cast<std::int32_t>(count), pass, plan.passCount, std::nullopt};
            if (estimate) {
                const std::int64_t planned = std::int64_t{count} * std::max(pass, plan.passCount);
                started.secondsLeft =
                    SecondsLeft(*estimate, blocksDone, planned,
                                std::chrono::duration<double>(std::chrono::steady_clock::now() - mRunStart).count(),
                                settings.durationSeconds);
            }
            Emit(&RunListener::OnBlockStarted, started);
            mStoppedInBlock = false;
            MeasureBlock(number, pass, blockSize, rounds, freeMemory);
            ++blocksDone;
            if (mStoppedInBlock) {
                finished.atBlock = number;
                break;
            }
        }
        if (finished.atBlock) break;
    }
    if (finished.atBlock) {
        finished.outcome = RunOutcome::Stopped;
        finished.reason = "stopped at memory block " + Text(*finished.atBlock) + " of " + Text(count);
        if (settings.durationSeconds) finished.reason += " in pass " + Text(finished.passes);
        Report("");
        Report("Run stopped at memory block " + Text(*finished.atBlock) + " of " + Text(count));
    }
}

void MeasurementEngine::StartRunClock() {
    mRunStart = std::chrono::steady_clock::now();
    auto start = std::make_unique<TCudaDriverEvent>();
    auto now = std::make_unique<TCudaDriverEvent>();
    mRunClockOnDevice = start->Open(false, false) && now->Open(false, false) && mCudaStream->RecordEvent(*start);
    mRunStartEvent = std::move(start);
    mRunNowEvent = std::move(now);
}

double MeasurementEngine::RunSeconds() {
    const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - mRunStart).count();
    if (!mRunClockOnDevice) return host;
    float milliseconds = 0;
    bool read = false;
    {
        Watch watch(*this, "mRunNowEvent.WaitFor");
        read = mCudaStream->RecordEvent(*mRunNowEvent) && mRunNowEvent->WaitFor() &&
               mRunStartEvent->Interval(milliseconds, *mRunNowEvent);
    }
    if (read) return static_cast<double>(milliseconds) / 1000.0;
    // Once the device's clock fails, the run keeps the host's throughout.
    mRunClockOnDevice = false;
    return host;
}

void MeasurementEngine::StopRunClock() {
    for (auto* event : {&mRunStartEvent, &mRunNowEvent}) {
        if (*event && (*event)->IsOpen()) (*event)->Close();
        event->reset();
    }
    mRunClockOnDevice = false;
}

std::string MeasurementEngine::RefuseEstimate() {
    // Below one element per launch the blocks report it one by one, as ever.
    if (!mCudaSetup || mEstimatedBandwidthItemCount == 0) return "";
    const std::int64_t peak = DevicePeak();
    // A launch lasts about estimate / bandwidth seconds; at the device's own
    // peak an estimate this far above it would hold each launch for minutes.
    if (peak > 0 && mEstimatedBandwidth / peak >= LongestLaunchSeconds) {
        return "EstimatedBandwidth " + Text(mEstimatedBandwidth) + " is " + Text(mEstimatedBandwidth / peak) +
               " times the device's peak of " + Text(peak) + " bytes / sec: each launch would take at least " +
               Text(mEstimatedBandwidth / peak / 60) + " minutes";
    }
    TKernelLaunchParameters& parameters = mCudaKernelBandwidth->Parameters();
    parameters.SetProblemSize(mEstimatedBandwidthItemCount);
    mCudaKernelBandwidth->FillLaunchLimits(*mCudaDevice);
    if (!parameters.CalculateOptimalDimensions()) {
        return "no launch shape of the device covers " + Text(mEstimatedBandwidthItemCount) +
               " work items; choose an EstimatedBandwidth below " + Text(mEstimatedBandwidth);
    }
    return "";
}

void MeasurementEngine::MeasureBlock(int number, int pass, std::int32_t blockSize, std::int32_t rounds,
                                     std::optional<std::uint64_t>& freeMemory) {
    Report("");
    Report("Memory Block Number: " + Text(number));
    auto& block = mCudaMemoryBlock[static_cast<std::size_t>(number - 1)];
    if (pass == 1) block = std::make_unique<TCudaDriverMemory>();
    BlockRecord measured;
    measured.number = number;
    measured.pass = pass;
    // The ECC counters before the block's first kernel.
    std::optional<GpuCounters> eccBefore;
    // The block's record goes out however its measurement ends, merged with
    // its earlier passes.
    struct Measured {
        MeasurementEngine& engine;
        BlockRecord& record;
        const std::optional<GpuCounters>& eccBefore;
        ~Measured() {
            engine.FinishGpuReadings(record, eccBefore);
            BlockRecord& merged = engine.mBlockRecords[static_cast<std::size_t>(record.number - 1)];
            MergePass(merged, record);
            if (engine.mGpuPeak && merged.bandwidth) merged.peakShare = *merged.bandwidth / *engine.mGpuPeak;
            engine.Emit(&RunListener::OnBlockMeasured, merged);
        }
    } sendRecord{*this, measured, eccBefore};
    const auto failed = [&measured](const std::string& failure) {
        if (measured.failure.empty()) measured.failure = failure;
    };
    // What cost the block its bandwidth or its check, for the run's coverage.
    const auto lost = [&measured](CoverageGap gap, CUresult result) {
        if (measured.gap != CoverageGap::None) return;
        measured.gap = gap;
        if (result != CUDA_SUCCESS) measured.gapResult = cudadriver::CudaErrorToString(result);
    };
    try {
        if (pass == 1) block->SetSize(blockSize);
        {
            Watch watch(*this, "mCudaContext.Synchronize");
            if (!mCudaContext->Synchronize()) {
                ReportError("Synchronize failed.");
                ReportResult(mCudaContext->CudaErrorCode());
                failed("mCudaContext.Synchronize: " + mCudaContext->CudaErrorString());
            }
        }

        // The block's cost is what its allocation took; later passes allocate nothing.
        size_t newMemoryFree = 0;
        size_t memoryTotal = 0;
        if (pass == 1 && TCudaDriverMemoryManagement::GetMemoryInformation(newMemoryFree, memoryTotal)) {
            Report("NewMemoryFree: " + Text(newMemoryFree));
            if (freeMemory) {
                Report("FreeMemory: " + Text(*freeMemory));
                const std::int64_t overhead =
                    static_cast<std::int64_t>(newMemoryFree) + blockSize - static_cast<std::int64_t>(*freeMemory);
                Report("Overhead: " + Text(overhead));
                measured.overhead = overhead;
            } else {
                // A figure from the free memory before the failed query would
                // count every block allocated since as this one's overhead.
                Report("FreeMemory: not known; the previous memory query failed");
            }
            freeMemory = newMemoryFree;
        } else if (pass == 1) {
            ReportError("GetMemoryInformation failed.");
            const CUresult result = TCudaDriverMemoryManagement::LastResult();
            ReportResult(result);
            failed("GetMemoryInformation failed: " + std::string(cudadriver::CudaErrorToString(result)));
            freeMemory.reset();
        }

        mMemoryBlockItemCount = static_cast<std::int32_t>(blockSize / ElementSize);
        if (!CalculateOptimalDimensions(*mCudaKernelBandwidth, mEstimatedBandwidthItemCount)) {
            ReportError("CalculateOptimalDimensions( mCudaKernelBandwidth ) failed");
            failed("no launch shape fits");
            lost(CoverageGap::NoLaunchShape, CUDA_SUCCESS);
            return;
        }
        // A block of fewer than 16 bytes holds no element to read; a launch
        // over it would time nothing and chart a meaningless figure.
        if (mMemoryBlockItemCount == 0) {
            ReportError("Memory Block holds no 16-byte element; the kernel is not launched");
            failed("the block holds no 16-byte element");
            lost(CoverageGap::NoElement, CUDA_SUCCESS);
            return;
        }
        if (GpuReadable()) eccBefore = mGpu->Counters();
        if (mCudaCheckResult) {
            mBlockResult = CUDA_SUCCESS;
            if (const std::optional<CheckFindings> findings = CheckMemoryBlock(*block)) {
                measured.errors = findings->errors;
                measured.errorsByPattern = findings->byPattern;
                measured.errorsStuck = findings->stuck;
                measured.errorsTransient = findings->errors - findings->stuck;
                if (findings->errors > 0) {
                    measured.errorOffsets = findings->offsets;
                    if (!findings->offsets.empty()) measured.errorOffsetLowest = findings->offsets.front();
                    measured.errorOffsetHighest = findings->highestOffset;
                    measured.errorBits = BitMask{findings->bits};
                }
                ReportFindings(*findings);
            } else if (mStop.Requested()) {
                mStoppedInBlock = true;
                failed("stopped");
                return;
            } else {
                failed("the memory check failed");
                lost(CoverageGap::Check, mBlockResult);
            }
        }
        SetupKernelBandwidthParameters(*block);
        for (int round = 1; round <= rounds; ++round) {
            if (mStop.Requested()) {
                mStoppedInBlock = true;
                failed("stopped");
                return;
            }
            // The GPU is sampled through the measured round.
            mSampleRound = round == rounds && mGpuSampler;
            if (mSampleRound) mGpuSampler->Arm();
            const bool executed = ExecuteKernel(*mCudaKernelBandwidth);
            if (mSampleRound) mGpuSampler->End(measured);
            mSampleRound = false;
            if (!executed) {
                measured.roundMilliseconds.push_back(std::nullopt);
                ReportError("ExecuteKernel( mCudaKernelBandwidth ) failed");
                failed("ExecuteKernel failed: " + mBlockFailure);
                lost(CoverageGap::Launch, mBlockResult);
                continue;
            }
            measured.roundMilliseconds.push_back(mCudaKernelExecutionTimeInMilliseconds);
            if (round != rounds) continue;
            // A launch too short for the events' resolution has no finite
            // bandwidth; it is reported rather than charted.
            if (!(mCudaKernelExecutionTimeInMilliseconds > 0.0f)) {
                ReportError("mCudaKernelExecutionTimeInMilliseconds is 0; no bandwidth is charted");
                lost(CoverageGap::Untimed, CUDA_SUCCESS);
                continue;
            }
            measured.bandwidth = static_cast<double>(mEstimatedBandwidth) /
                                 static_cast<double>(mCudaKernelExecutionTimeInMilliseconds) * 1000.0;
        }
    } catch (const CudaException& exception) {
        // The driver's result tells a full device from a faulty one.
        ReportError("Memory Block Allocation Failed: " + exception.Message());
        ReportResult(exception.ResultCode());
        failed(exception.Message() + " " + std::string(cudadriver::CudaErrorToString(exception.ResultCode())));
        lost(CoverageGap::Allocation, exception.ResultCode());
    } catch (const Exception& exception) {
        ReportError("Memory Block Allocation Failed: " + exception.Message());
        failed(exception.Message());
        lost(CoverageGap::Allocation, CUDA_SUCCESS);
    }
}

bool MeasurementEngine::PrepareMemoryCheck() {
    const auto prepare = [this](std::unique_ptr<TCudaDriverKernel>& kernel, const char* name) {
        if (kernel) return true;
        auto made = std::make_unique<TCudaDriverKernel>();
        if (!made->SetName(mCudaDevice.get(), mCudaModule.get(), name)) {
            ReportCudaError(std::string("mCudaKernel.SetName( ") + name + " )", *made);
            return false;
        }
        made->SetStream(mCudaStream.get());
        kernel = std::move(made);
        return true;
    };
    if (!mCudaSetup || !prepare(mCudaKernelFill, FillKernelName) || !prepare(mCudaKernelCheck, CheckKernelName) ||
        !prepare(mCudaKernelInvert, InvertKernelName)) {
        ReportError("The memory check cannot run; the run is not started");
        return false;
    }
    const std::int64_t resultBytes = sizeof(CheckResultLayout);
    try {
        auto result = std::make_unique<TCudaDriverMemory>();
        result->SetSize(resultBytes);
        mCudaCheckResult = std::move(result);
        mCheckResult = std::make_unique<THostMemory>();
        mCheckResult->SetSize(resultBytes);
    } catch (const Exception& exception) {
        ReportError("The memory check's result buffer: " + exception.Message());
        return false;
    }
    return true;
}

bool MeasurementEngine::LaunchMemoryCheckKernel(TCudaDriverKernel& kernel) {
    // Quietly: any launch covers the block, so the shape need not be logged.
    kernel.Parameters().SetProblemSize(mMemoryBlockItemCount);
    kernel.FillLaunchLimits(*mCudaDevice);
    if (!kernel.Parameters().CalculateOptimalDimensions()) return false;
    const std::string header = "mCudaKernel.Launch( " + kernel.Name() + " )";
    Watch watch(*this, header);
    if (kernel.Launch()) return true;
    mBlockResult = kernel.CudaErrorCode();
    ReportCudaError(header, kernel);
    return false;
}

std::optional<CheckFindings> MeasurementEngine::CheckMemoryBlock(TCudaDriverMemory& block) {
    // Every kernel reads its arguments through these pointers at launch.
    const auto point = [this, &block](TCudaDriverKernel& kernel, bool down, bool result) {
        kernel.SetParameterCount(5 + (down ? 1 : 0) + (result ? 1 : 0));
        kernel.SetParameter(0, const_cast<CUdeviceptr*>(&block.Handle()));
        kernel.SetParameter(1, &mMemoryBlockItemCount);
        kernel.SetParameter(2, &mCheckKind);
        kernel.SetParameter(3, &mCheckSeed);
        kernel.SetParameter(4, &mCheckInvert);
        if (down) kernel.SetParameter(5, &mCheckDown);
        if (result) kernel.SetParameter(down ? 6 : 5, const_cast<CUdeviceptr*>(&mCudaCheckResult->Handle()));
    };
    point(*mCudaKernelFill, false, false);
    point(*mCudaKernelCheck, false, true);
    point(*mCudaKernelInvert, true, true);
    CheckFindings findings;
    try {
        for (const CheckStep& step : CheckSteps) {
            if (!Runs(step, mThorough)) continue;
            if (mStop.Requested()) return std::nullopt;
            mCheckKind = step.kind;
            mCheckSeed = step.seeded ? mRunSeed : 0;
            mCheckInvert = step.invert;
            mCheckDown = step.down;
            if (step.kernel == CheckKernel::Fill) {
                if (LaunchMemoryCheckKernel(*mCudaKernelFill)) continue;
                ReportError("The memory check of the block failed");
                return std::nullopt;
            }
            // A zero count, no highest, no bits, and every offset slot empty.
            CheckResultLayout result{};
            std::fill(std::begin(result.lowest), std::end(result.lowest), 0xffffffffu);
            std::memcpy(mCheckResult->Handle(), &result, sizeof result);
            {
                Watch watch(*this, "mCudaCheckResult.CopyFrom");
                mCudaCheckResult->CopyFrom(*mCheckResult);
            }
            if (!LaunchMemoryCheckKernel(step.kernel == CheckKernel::Check ? *mCudaKernelCheck : *mCudaKernelInvert)) {
                ReportError("The memory check of the block failed");
                return std::nullopt;
            }
            {
                // Waits for the launches before it.
                Watch watch(*this, "mCudaCheckResult.CopyTo");
                mCudaCheckResult->CopyTo(*mCheckResult);
            }
            std::memcpy(&result, mCheckResult->Handle(), sizeof result);
            auto& byPattern = findings.byPattern[static_cast<std::size_t>(step.pattern)];
            byPattern = byPattern.value_or(0) + result.count;
            if (result.count == 0) continue;
            findings.errors += result.count;
            findings.stuck += result.stuck;
            findings.bits |= result.bits;
            findings.highestOffset = std::max(findings.highestOffset, std::int64_t{result.highest} * ElementSize);
            // Each launch keeps its lowest elements in ascending order.
            const std::uint32_t kept = std::min<std::uint32_t>(result.count, CheckedOffsetCount);
            for (std::uint32_t i = 0; i < kept; ++i)
                findings.offsets.push_back(std::int64_t{result.lowest[i]} * ElementSize);
        }
    } catch (const CudaException& exception) {
        mBlockResult = exception.ResultCode();
        ReportError("The memory check of the block failed: " + exception.Message());
        return std::nullopt;
    } catch (const Exception& exception) {
        ReportError("The memory check of the block failed: " + exception.Message());
        return std::nullopt;
    }
    // The lowest of all launches, an element wrong in several named once.
    std::sort(findings.offsets.begin(), findings.offsets.end());
    findings.offsets.erase(std::unique(findings.offsets.begin(), findings.offsets.end()), findings.offsets.end());
    if (findings.offsets.size() > CheckedOffsetCount) findings.offsets.resize(CheckedOffsetCount);
    return findings;
}

void MeasurementEngine::ReportFindings(const CheckFindings& findings) {
    Report("Memory Block Errors: " + Text(findings.errors));
    if (findings.errors == 0) return;
    std::string list;
    for (const std::int64_t offset : findings.offsets) list += (list.empty() ? "" : ", ") + Text(offset);
    Report("Memory Block Error Offsets: " + list);
    Report("Memory Block Error Highest Offset: " + Text(findings.highestOffset));
    Report("Memory Block Error Bits: " + BitMaskText(BitMask{findings.bits}));
    Report("Memory Block Errors Stuck: " + Text(findings.stuck) +
           ", Transient: " + Text(findings.errors - findings.stuck));
    std::string patterns;
    for (std::size_t i = 0; i < CheckPatternCount; ++i) {
        if (!findings.byPattern[i]) continue;
        patterns += (patterns.empty() ? "" : ", ") + std::string(CheckPatternNames[i].text) + " " +
                    Text(*findings.byPattern[i]);
    }
    Report("Memory Block Errors By Pattern: " + patterns);
}

bool MeasurementEngine::CalculateOptimalDimensions(TCudaDriverKernel& ParaCudaKernel, std::int64_t ParaProblemSize) {
    TKernelLaunchParameters& parameters = ParaCudaKernel.Parameters();
    parameters.SetProblemSize(ParaProblemSize);
    ParaCudaKernel.FillLaunchLimits(*mCudaDevice);

    const std::string prefix = "ParaCudaKernel.Parameters.";
    Report(prefix + "ProblemSize: " + Text(parameters.ProblemSize()));
    if (!parameters.CalculateOptimalDimensions()) {
        Report(prefix + "CalculateOptimalDimensions failed.");
        return false;
    }
    Report(prefix + "CalculateOptimalDimensions successfull.");
    Report(prefix + "ComputeCapability: " + Text(parameters.ComputeCapabilityMajor()) + "." +
           Text(parameters.ComputeCapabilityMinor()));
    const struct {
        const char* name;
        std::int32_t (TKernelLaunchParameters::*value)() const;
    } values[] = {
        {"MaxResidentThreadsPerMultiProcessor", &TKernelLaunchParameters::MaxResidentThreadsPerMultiProcessor},
        {"MaxResidentWarpsPerMultiProcessor", &TKernelLaunchParameters::MaxResidentWarpsPerMultiProcessor},
        {"MaxResidentBlocksPerMultiProcessor", &TKernelLaunchParameters::MaxResidentBlocksPerMultiProcessor},
        {"OptimalThreadsPerBlock", &TKernelLaunchParameters::OptimalThreadsPerBlock},
        {"OptimalWarpsPerBlock", &TKernelLaunchParameters::OptimalWarpsPerBlock},
        {"ThreadWidth", &TKernelLaunchParameters::ThreadWidth},
        {"ThreadHeight", &TKernelLaunchParameters::ThreadHeight},
        {"ThreadDepth", &TKernelLaunchParameters::ThreadDepth},
        {"BlockWidth", &TKernelLaunchParameters::BlockWidth},
        {"BlockHeight", &TKernelLaunchParameters::BlockHeight},
        {"BlockDepth", &TKernelLaunchParameters::BlockDepth},
        {"RemainingProblemSize", &TKernelLaunchParameters::RemainingProblemSize},
    };
    for (const auto& value : values) Report(prefix + value.name + ": " + Text((parameters.*value.value)()));
    return true;
}

bool MeasurementEngine::SetupKernelBandwidthParameters(TCudaDriverMemory& ParaCudaDriverMemory) {
    mCudaKernelBandwidth->SetParameterCount(2);
    // The kernel reads both through these pointers at launch, so they point
    // at the block's and the engine's own values.
    mCudaKernelBandwidth->SetParameter(0, const_cast<CUdeviceptr*>(&ParaCudaDriverMemory.Handle()));
    mCudaKernelBandwidth->SetParameter(1, &mMemoryBlockItemCount);
    return true;
}

bool MeasurementEngine::ExecuteKernel(TCudaDriverKernel& ParaCudaKernel) {
    // Each step that may wait on the device is bounded by the watchdog; a
    // failing one leaves its driver result for the block's record.
    const auto step = [this](const char* header, const TCudaDriverBase& object, std::function<bool()> run) {
        return Step{[this, header, run = std::move(run)] {
                        Watch watch(*this, header);
                        return run();
                    },
                    [this, header, &object] {
                        mBlockFailure = std::string(header) + ": " + object.CudaErrorString();
                        mBlockResult = object.CudaErrorCode();
                        ReportCudaError(header, object);
                    }};
    };
    const bool executed = RunChain({
        step("mCudaStream.RecordEvent( mCudaStartEvent )", *mCudaStream,
             [this] { return mCudaStream->RecordEvent(*mCudaStartEvent); }),
        step("mCudaStartEvent.WaitFor", *mCudaStartEvent, [this] { return mCudaStartEvent->WaitFor(); }),
        step("mCudaKernel.Launch", ParaCudaKernel,
             [this, &ParaCudaKernel] {
                 const bool launched = ParaCudaKernel.Launch();
                 // From the moment the kernel may run.
                 if (mSampleRound) mGpuSampler->Begin();
                 return launched;
             }),
        step("mCudaStream.RecordEvent( mCudaStopEvent )", *mCudaStream,
             [this] { return mCudaStream->RecordEvent(*mCudaStopEvent); }),
        step("mCudaStopEvent.WaitFor", *mCudaStopEvent, [this] { return mCudaStopEvent->WaitFor(); }),
        step("mCudaStartEvent.Interval", *mCudaStartEvent,
             [this] { return mCudaStartEvent->Interval(mCudaKernelExecutionTimeInMilliseconds, *mCudaStopEvent); }),
    });
    if (!executed) return false;
    Report("mCudaKernelExecutionTimeInMilliseconds: " +
           Text(static_cast<std::int64_t>(std::nearbyint(mCudaKernelExecutionTimeInMilliseconds))));
    return true;
}
