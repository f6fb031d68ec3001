#include "measurement_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "cuda_exception.h"
#include "exceptions.h"
#include "executable_directory.h"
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
// The run's unit of memory traffic: one 16-byte element per work item.
constexpr std::int64_t ElementSize = 16;
// A bounded call may take this many times its expected time.
constexpr double TimeoutFactor = 20.0;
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

}  // namespace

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
        RunFinished finished{RunOutcome::Hung, reason, std::nullopt};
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
                     [this] { return mCudaModule->LoadFile(KernelModulePath(mKernelDirectories)); }),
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
    Emit(&RunListener::OnGpuHealthRead, GpuHealthRead{when, mGpu->Health()});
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
    if (blockSize <= 0 || rounds <= 0 || mEstimatedBandwidth <= 0) {
        ReportError("MemoryBlockSize, Rounds, EstimatedBandwidth must all be greater than 0");
        return fail("MemoryBlockSize, Rounds, EstimatedBandwidth must all be greater than 0");
    }
    mEstimatedBandwidthItemCount = mEstimatedBandwidth / ElementSize;
    if (const std::string refusal = RefuseEstimate(); !refusal.empty()) {
        ReportError(refusal);
        return fail(refusal);
    }
    // A launch is sized to last about a second at the estimate; a check
    // pass moves its block a few times.
    const double expectedSeconds = static_cast<double>(std::max<std::int64_t>(
                                       mEstimatedBandwidthItemCount * ElementSize, 4 * std::int64_t{blockSize})) /
                                   static_cast<double>(mEstimatedBandwidth);
    mCallBound = std::chrono::duration<double>(
        settings.timeoutSeconds.value_or(std::max(DefaultTimeoutSeconds, TimeoutFactor * expectedSeconds)));
    if (settings.verify && !PrepareMemoryCheck()) return fail("the memory check cannot run");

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
    Report("Memory Blocks:" + Text(blockCount));
    const int count = static_cast<int>(blockCount);
    Emit(&RunListener::OnRunStarted, ::RunStarted{mDeviceNumber, RunParameters{blockSize, rounds, mEstimatedBandwidth},
                                                  static_cast<std::int32_t>(count)});
    ReadGpuHealth(GpuHealthRead::When::BeforeRun);
    mGpuHealthBefore = GpuReadable();

    std::optional<std::uint64_t> freeMemory = memoryFree;
    for (int number = 1; number <= count; ++number) {
        if (mStop.Requested()) {
            finished.atBlock = number;
            break;
        }
        mCurrentBlock = number;
        Emit(&RunListener::OnBlockStarted, BlockStarted{number, static_cast<std::int32_t>(count)});
        mStoppedInBlock = false;
        MeasureBlock(number, blockSize, rounds, freeMemory);
        if (mStoppedInBlock) {
            finished.atBlock = number;
            break;
        }
    }
    if (finished.atBlock) {
        finished.outcome = RunOutcome::Stopped;
        finished.reason = "stopped at memory block " + Text(*finished.atBlock) + " of " + Text(count);
        Report("");
        Report("Run stopped at memory block " + Text(*finished.atBlock) + " of " + Text(count));
    }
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

void MeasurementEngine::MeasureBlock(int number, std::int32_t blockSize, std::int32_t rounds,
                                     std::optional<std::uint64_t>& freeMemory) {
    Report("");
    Report("Memory Block Number: " + Text(number));
    auto& block = mCudaMemoryBlock[static_cast<std::size_t>(number - 1)];
    block = std::make_unique<TCudaDriverMemory>();
    BlockRecord measured;
    measured.number = number;
    // The ECC counters before the block's first kernel.
    std::optional<GpuCounters> eccBefore;
    // The block's record goes out however its measurement ends.
    struct Measured {
        MeasurementEngine& engine;
        BlockRecord& record;
        const std::optional<GpuCounters>& eccBefore;
        ~Measured() {
            engine.FinishGpuReadings(record, eccBefore);
            engine.Emit(&RunListener::OnBlockMeasured, record);
        }
    } sendRecord{*this, measured, eccBefore};
    const auto failed = [&measured](const std::string& failure) {
        if (measured.failure.empty()) measured.failure = failure;
    };
    try {
        block->SetSize(blockSize);
        {
            Watch watch(*this, "mCudaContext.Synchronize");
            if (!mCudaContext->Synchronize()) {
                ReportError("Synchronize failed.");
                ReportResult(mCudaContext->CudaErrorCode());
                failed("mCudaContext.Synchronize: " + mCudaContext->CudaErrorString());
            }
        }

        size_t newMemoryFree = 0;
        size_t memoryTotal = 0;
        if (TCudaDriverMemoryManagement::GetMemoryInformation(newMemoryFree, memoryTotal)) {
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
        } else {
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
            return;
        }
        // A block of fewer than 16 bytes holds no element to read; a launch
        // over it would time nothing and chart a meaningless figure.
        if (mMemoryBlockItemCount == 0) {
            ReportError("Memory Block holds no 16-byte element; the kernel is not launched");
            failed("the block holds no 16-byte element");
            return;
        }
        if (GpuReadable()) eccBefore = mGpu->Counters();
        if (mCudaCheckResult) {
            std::vector<std::int64_t> offsets;
            measured.errors = CheckMemoryBlock(*block, offsets);
            if (measured.errors) {
                Report("Memory Block Errors: " + Text(*measured.errors));
                if (!offsets.empty()) {
                    std::string list;
                    for (const std::int64_t offset : offsets) list += (list.empty() ? "" : ", ") + Text(offset);
                    Report("Memory Block Error Offsets: " + list);
                }
            } else {
                failed("the memory check failed");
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
                continue;
            }
            measured.roundMilliseconds.push_back(mCudaKernelExecutionTimeInMilliseconds);
            if (round != rounds) continue;
            // A launch too short for the events' resolution has no finite
            // bandwidth; it is reported rather than charted.
            if (!(mCudaKernelExecutionTimeInMilliseconds > 0.0f)) {
                ReportError("mCudaKernelExecutionTimeInMilliseconds is 0; no bandwidth is charted");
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
    } catch (const Exception& exception) {
        ReportError("Memory Block Allocation Failed: " + exception.Message());
        failed(exception.Message());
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
    if (!mCudaSetup || !prepare(mCudaKernelFill, FillKernelName) || !prepare(mCudaKernelCheck, CheckKernelName)) {
        ReportError("The memory check cannot run; the run is not started");
        return false;
    }
    const std::int64_t resultBytes = 4 * (1 + CheckedOffsetCount);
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
    ReportCudaError(header, kernel);
    return false;
}

std::optional<std::int64_t> MeasurementEngine::CheckMemoryBlock(TCudaDriverMemory& block,
                                                                std::vector<std::int64_t>& offsets) {
    mCudaKernelFill->SetParameterCount(3);
    mCudaKernelFill->SetParameter(0, const_cast<CUdeviceptr*>(&block.Handle()));
    mCudaKernelFill->SetParameter(1, &mMemoryBlockItemCount);
    mCudaKernelFill->SetParameter(2, &mCheckComplement);
    mCudaKernelCheck->SetParameterCount(4);
    mCudaKernelCheck->SetParameter(0, const_cast<CUdeviceptr*>(&block.Handle()));
    mCudaKernelCheck->SetParameter(1, &mMemoryBlockItemCount);
    mCudaKernelCheck->SetParameter(2, &mCheckComplement);
    mCudaKernelCheck->SetParameter(3, const_cast<CUdeviceptr*>(&mCudaCheckResult->Handle()));
    std::int64_t errors = 0;
    try {
        for (const std::uint32_t complement : {0u, 1u}) {
            mCheckComplement = complement;
            // A zero count, and every offset slot empty (all ones).
            std::memset(mCheckResult->Handle(), 0xff, static_cast<std::size_t>(mCheckResult->Size()));
            std::memset(mCheckResult->Handle(), 0, 4);
            {
                Watch watch(*this, "mCudaCheckResult.CopyFrom");
                mCudaCheckResult->CopyFrom(*mCheckResult);
            }
            if (!LaunchMemoryCheckKernel(*mCudaKernelFill) || !LaunchMemoryCheckKernel(*mCudaKernelCheck)) {
                ReportError("The memory check of the block failed");
                return std::nullopt;
            }
            {
                // Waits for both kernels.
                Watch watch(*this, "mCudaCheckResult.CopyTo");
                mCudaCheckResult->CopyTo(*mCheckResult);
            }
            std::uint32_t words[1 + CheckedOffsetCount];
            std::memcpy(words, mCheckResult->Handle(), sizeof words);
            errors += words[0];
            // Each pass keeps its lowest elements in ascending order.
            const std::uint32_t kept = std::min<std::uint32_t>(words[0], CheckedOffsetCount);
            for (std::uint32_t i = 0; i < kept; ++i) offsets.push_back(std::int64_t{words[1 + i]} * ElementSize);
        }
    } catch (const Exception& exception) {
        ReportError("The memory check of the block failed: " + exception.Message());
        return std::nullopt;
    }
    // The lowest of both passes, an element wrong in both named once.
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    if (offsets.size() > CheckedOffsetCount) offsets.resize(CheckedOffsetCount);
    return errors;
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
