// The measurement engine: the GPU set-up and tear-down, the bandwidth run
// block by block with its memory check, and everything they report, on a
// thread of its own. The driver's current context is per thread, so every
// driver call of the engine is made on that one thread; the faces post
// requests and hear back through RunListener events.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cuda_driver_types.h"
#include "gpu_monitor.h"
#include "gpu_sampler.h"
#include "run_events.h"

class TCudaDriverBase;
class TCudaDriverLibrary;
class TCudaDriverVersionManagement;
class TCudaDriverDeviceManagement;
class TCudaDriverDevice;
class TCudaDriverContext;
class TCudaDriverModule;
class TCudaDriverKernel;
class TCudaDriverStream;
class TCudaDriverEvent;
class TCudaDriverMemory;
class THostMemory;

inline constexpr const char* KernelModuleFileName = "QelKernelV3.ptx";
inline constexpr const char* BandwidthKernelName = "BenchMarkDRAMKernel";
// The memory check's kernels: a pattern written, checked, or checked and
// written inverted (one pass of moving inversions).
inline constexpr const char* FillKernelName = "FillPatternKernel";
inline constexpr const char* CheckKernelName = "CheckPatternKernel";
inline constexpr const char* InvertKernelName = "InvertPatternKernel";
// Differing elements whose offsets the check keeps, as the kernel does.
inline constexpr int CheckedOffsetCount = 8;
// The largest seed of the check's random data: one that a JSON number holds.
inline constexpr std::uint64_t LargestCheckSeed = (std::uint64_t{1} << 53) - 1;

// What the memory check found in a block.
struct CheckFindings {
    std::int64_t errors = 0;  // wrong elements, over every pattern's checks
    std::int64_t stuck = 0;   // of those, wrong again when read at once
    std::array<std::optional<std::int64_t>, CheckPatternCount> byPattern{};
    std::vector<std::int64_t> offsets;  // the lowest, ascending
    std::int64_t highestOffset = 0;     // with errors
    std::uint64_t bits = 0;             // that differed
};

// How many times the check moves a block's bytes (reads and writes each
// count once): the quick check, or with the thorough patterns.
int CheckTrafficFactor(bool thorough);

// Where the kernel module file is looked for, in order: the current
// directory, then the executable's own.
std::vector<std::filesystem::path> DefaultKernelModuleDirectories();

// The name handed to the driver: the file name as is when the current
// directory has it, else the first directory that holds it; as is again
// when none does, so that the driver reports the missing file.
std::string KernelModulePath(const std::vector<std::filesystem::path>& directories);

// "Memory: " line of the chart title: bytes in gibibytes, halves to even.
std::int64_t GibibytesRounded(std::uint64_t bytes);

// Memory clock (kHz) x 1000 x bus width (bits) div 4, in 64-bit arithmetic;
// a product beyond 64 bits is held at the largest value instead of wrapping.
std::int64_t EstimateBandwidth(int memoryClockInKhz, int busWidthInBits);

// The four lines of a failed framework call: the call, then the code, name
// and description of the object's last result.
std::vector<std::string> CudaErrorLines(const std::string& header, const TCudaDriverBase& object);

// The management library that engines made from now on read the GPU's own
// account from: a name or path, or nvml::NoLibrary (the start-up choice,
// as the driver is chosen once for the process).
void ChooseNvmlLibrary(const std::string& library);
std::string ChosenNvmlLibrary();

// True once any engine of the process hung: its thread may still be inside
// the driver, so the driver library must not be unloaded under it.
bool AnyEngineHung();

// Asked from any thread, even a signal handler: the run in progress
// finishes the launch in flight and measures nothing more.
class StopRequest {
public:
    void Request() noexcept { mRequested.store(true, std::memory_order_relaxed); }
    void Clear() noexcept { mRequested.store(false, std::memory_order_relaxed); }
    bool Requested() const noexcept { return mRequested.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> mRequested{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "set from signal handlers");
};

class MeasurementEngine {
public:
    // Listeners are told of everything from the first request on; they must
    // outlive the engine. The stop request is the caller's, so that one
    // request can end a sequence of runs.
    MeasurementEngine(std::vector<RunListener*> listeners, StopRequest& stop,
                      std::vector<std::filesystem::path> kernelDirectories = DefaultKernelModuleDirectories());
    // Tears down what is set up and ends the thread; a hung engine's thread
    // is left behind, as it may never come back from the driver.
    ~MeasurementEngine();
    MeasurementEngine(const MeasurementEngine&) = delete;
    MeasurementEngine& operator=(const MeasurementEngine&) = delete;

    // Requests, carried out in order on the engine's thread.
    void Setup(int deviceNumber);
    void Run(const RunSettings& settings);
    void Teardown();
    // Tears down and sets up again on the other device.
    void ChooseDevice(int deviceNumber);
    // The management library for the next set-up, in place of the one
    // chosen for the process.
    void UseNvmlLibrary(const std::string& library);

    // Blocks until every request made so far is done, or the engine hung.
    void WaitUntilIdle();
    // Runs action on the engine's thread and waits for it: what a test or a
    // face wants to know of the GPU objects is read where they live.
    void Call(const std::function<void()>& action);
    // True once a driver call outlived its bound; the engine takes no more
    // requests then.
    bool Hung() const { return mHung.load(); }

    // Read on the engine's thread (Call), or while the engine is idle.
    bool CudaSetup() const { return mCudaSetup; }
    int DeviceNumber() const { return mDeviceNumber; }
    std::int64_t EstimatedBandwidth() const { return mEstimatedBandwidth; }
    std::int64_t EstimatedBandwidthItemCount() const { return mEstimatedBandwidthItemCount; }
    std::int32_t MemoryBlockItemCount() const { return mMemoryBlockItemCount; }
    float CudaKernelExecutionTimeInMilliseconds() const { return mCudaKernelExecutionTimeInMilliseconds; }
    std::size_t MemoryBlockCount() const { return mCudaMemoryBlock.size(); }
    TCudaDriverDevice* CudaDevice() const { return mCudaDevice.get(); }
    TCudaDriverContext* CudaContext() const { return mCudaContext.get(); }
    TCudaDriverModule* CudaModule() const { return mCudaModule.get(); }
    TCudaDriverKernel* CudaKernelBandwidth() const { return mCudaKernelBandwidth.get(); }
    TCudaDriverStream* CudaStream() const { return mCudaStream.get(); }
    TCudaDriverEvent* CudaStartEvent() const { return mCudaStartEvent.get(); }
    TCudaDriverEvent* CudaStopEvent() const { return mCudaStopEvent.get(); }

private:
    struct Step {
        std::function<bool()> run;
        std::function<void()> report;
    };
    static bool RunChain(const std::vector<Step>& steps);
    Step CudaStep(const char* header, const TCudaDriverBase& object, std::function<bool()> run);

    // The thread and its requests.
    void Post(std::function<void()> job);
    void Work();

    // What the listeners hear; nothing once the engine hung.
    template <typename Handler, typename... Args>
    void Emit(Handler handler, const Args&... args);
    void Report(const std::string& ParaString);
    void ReportError(const std::string& ParaString);
    void ReportCudaError(const std::string& ParaHeaderString, const TCudaDriverBase& ParaCudaBase);
    // The driver's result of a failure that the log names without one.
    void ReportResult(CUresult result);

    // The watchdog: a driver call that may wait on the device is bounded.
    class Watch;
    void WatchdogLoop();
    // what: the call and its bound, in words.
    void Hang(const std::string& what);

    void SetUpDevice();
    void TearDown();
    void ListDevices(SetupFinished& finished);
    void RecordDevice(SetupFinished& finished);
    void AddTitleLines();
    // Finds the device in the management library, loaded on first use.
    void AttachGpu(SetupFinished& finished);
    bool GpuReadable() const { return mGpu && mGpu->Attached(); }
    void ReadGpuHealth(GpuHealthRead::When when);
    // The GPU's account of a block once it is measured: ECC counts since
    // eccBefore, share of peak, and a log line for what went wrong.
    void FinishGpuReadings(BlockRecord& block, const std::optional<GpuCounters>& eccBefore);
    // The device's memory clock times its bus width, in bytes per second.
    std::int64_t DevicePeak() const;
    void SetEstimatedBandwidth();
    bool SetupKernels();

    void MeasureRun(const RunSettings& settings);
    // A block's measurement in one pass: the first allocates it, later ones
    // measure it again. Unknown free memory (a failed query) gives the next
    // block no overhead.
    void MeasureBlock(int number, int pass, std::int32_t blockSize, std::int32_t rounds,
                      std::optional<std::uint64_t>& freeMemory);
    void ReportFindings(const CheckFindings& findings);
    // Why the estimate cannot make a run, or empty.
    std::string RefuseEstimate();
    bool PrepareMemoryCheck();
    // Missing when a launch or copy failed or the run was stopped.
    std::optional<CheckFindings> CheckMemoryBlock(TCudaDriverMemory& block);
    bool LaunchMemoryCheckKernel(TCudaDriverKernel& kernel);
    // The run's time so far on the device's clock (its events), which the
    // kernels are timed by too; the host's when the events fail.
    void StartRunClock();
    double RunSeconds();
    void StopRunClock();
    bool CalculateOptimalDimensions(TCudaDriverKernel& ParaCudaKernel, std::int64_t ParaProblemSize);
    bool SetupKernelBandwidthParameters(TCudaDriverMemory& ParaCudaDriverMemory);
    bool ExecuteKernel(TCudaDriverKernel& ParaCudaKernel);
    void FreeBlocks();

    std::vector<RunListener*> mListeners;
    StopRequest& mStop;
    std::vector<std::filesystem::path> mKernelDirectories;

    bool mCudaSetup = false;
    bool mTitleShown = false;  // the title has lines to clear before another device's
    int mDeviceNumber = 0;
    std::string mDeviceHandleHeader;  // the step's header, which names the device
    std::unique_ptr<TCudaDriverLibrary> mCudaLibrary;
    std::unique_ptr<TCudaDriverVersionManagement> mCudaVersionManagement;
    std::unique_ptr<TCudaDriverDeviceManagement> mCudaDeviceManagement;
    std::unique_ptr<TCudaDriverDevice> mCudaDevice;
    std::unique_ptr<TCudaDriverContext> mCudaContext;
    std::unique_ptr<TCudaDriverModule> mCudaModule;
    std::unique_ptr<TCudaDriverKernel> mCudaKernelBandwidth;
    std::unique_ptr<TCudaDriverStream> mCudaStream;
    std::unique_ptr<TCudaDriverEvent> mCudaStartEvent;
    std::unique_ptr<TCudaDriverEvent> mCudaStopEvent;

    // The GPU's own account, when the management library knows the device.
    std::string mNvmlLibrary;
    std::unique_ptr<GpuMonitor> mGpu;
    std::string mGpuUnavailable;  // why the library did not load
    std::optional<double> mGpuPeak;
    std::unique_ptr<GpuSampler> mGpuSampler;  // after mGpu, which it reads
    bool mGpuHealthBefore = false;            // the run read the health before its first block
    bool mSampleRound = false;                // the launch in progress is a measured one

    // The run's blocks, freed when the run ends.
    std::vector<std::unique_ptr<TCudaDriverMemory>> mCudaMemoryBlock;
    // The memory check's kernels, kept with the module, and its result on
    // the device and the host, kept for one run; the values its launches
    // read through their argument pointers.
    std::unique_ptr<TCudaDriverKernel> mCudaKernelFill;
    std::unique_ptr<TCudaDriverKernel> mCudaKernelCheck;
    std::unique_ptr<TCudaDriverKernel> mCudaKernelInvert;
    std::unique_ptr<TCudaDriverMemory> mCudaCheckResult;
    std::unique_ptr<THostMemory> mCheckResult;
    bool mThorough = false;
    std::uint64_t mRunSeed = 0;
    std::uint32_t mCheckKind = 0;
    std::uint64_t mCheckSeed = 0;
    std::uint32_t mCheckInvert = 0;
    std::uint32_t mCheckDown = 0;
    // Each block's record over the passes so far.
    std::vector<BlockRecord> mBlockRecords;
    // The run's clock: events around the run, or the host's start.
    std::unique_ptr<TCudaDriverEvent> mRunStartEvent;
    std::unique_ptr<TCudaDriverEvent> mRunNowEvent;
    std::chrono::steady_clock::time_point mRunStart;
    bool mRunClockOnDevice = false;
    float mCudaKernelExecutionTimeInMilliseconds = 0.0f;
    std::int64_t mEstimatedBandwidth = 0;
    std::int64_t mEstimatedBandwidthItemCount = 0;
    std::int32_t mMemoryBlockItemCount = 0;
    // The block being measured and what went wrong with it, for its record.
    std::atomic<int> mCurrentBlock{0};
    std::string mBlockFailure;
    CUresult mBlockResult = CUDA_SUCCESS;  // the failing step's, or the memory check's
    bool mStoppedInBlock = false;
    std::chrono::duration<double> mCallBound{DefaultTimeoutSeconds};

    // Requests and the thread that carries them out.
    std::mutex mJobsMutex;
    std::condition_variable mJobsChanged;
    std::deque<std::function<void()>> mJobs;
    bool mBusy = false;
    bool mQuit = false;

    // The bounded call in progress, if any.
    std::mutex mWatchMutex;
    std::condition_variable mWatchChanged;
    std::optional<std::chrono::steady_clock::time_point> mWatchDeadline;
    std::string mWatchedCall;
    double mWatchedBound = 0;  // seconds
    bool mWatchdogQuit = false;
    std::atomic<bool> mHung{false};

    // Listeners hear one event at a time, from one thread at a time.
    std::mutex mEmitMutex;

    std::thread mWatchdog;
    std::thread mThread;  // last: started once everything above exists
};
