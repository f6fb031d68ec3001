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

#include "cuda_measurement_device.h"
#include "driver_call_watch.h"
#include "gpu_monitor.h"
#include "gpu_sampler.h"
#include "memory_check.h"
#include "run_events.h"
#include "run_time.h"

// "Memory: " line of the chart title: bytes in gibibytes, halves to even.
std::int64_t GibibytesRounded(std::uint64_t bytes);

// The management library that engines made from now on read the GPU's own
// account from: a name or path, or nvml::NoLibrary (the start-up choice,
// as the driver is chosen once for the process).
void ChooseNvmlLibrary(const std::string& library);
std::string ChosenNvmlLibrary();

// True once any engine of the process hung: its thread may still be inside
// the driver, so the driver library must not be unloaded under it.
bool AnyEngineHung();

// How long a call under a stop request may still go on before the engine
// gives up on it as hung: the stop must end the program even while the
// device does not answer.
inline constexpr double StopGraceSeconds = 5.0;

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

// The engine's parts live in files of their own: the thread and its
// requests here, the watchdog, the set-up, the GPU's readings, the run's
// blocks, and the soak's passes; the device behind MeasurementDevice.
class MeasurementEngine final : private DeviceHost, private DriverCallWatch {
public:
    // Listeners are told of everything from the first request on; they must
    // outlive the engine. The stop request is the caller's, so that one
    // request can end a sequence of runs.
    MeasurementEngine(std::vector<RunListener*> listeners, StopRequest& stop,
                      std::vector<std::filesystem::path> kernelDirectories = DefaultKernelModuleDirectories());
    // The same over another kind of device, made for the engine it serves.
    using DeviceMaker = std::function<std::unique_ptr<MeasurementDevice>(DeviceHost& host)>;
    MeasurementEngine(std::vector<RunListener*> listeners, StopRequest& stop, const DeviceMaker& makeDevice);
    // Tears down what is set up and ends the thread; a hung engine's thread
    // is left behind, as it may never come back from the driver, and so is
    // one that hangs in this tear-down. A face keeps a hung engine rather
    // than destroying it, as its thread may still come back into it.
    ~MeasurementEngine() override;
    MeasurementEngine(const MeasurementEngine&) = delete;
    MeasurementEngine& operator=(const MeasurementEngine&) = delete;

    // Requests, carried out in order on the engine's thread.
    void Setup(int deviceNumber);
    void Run(const RunSettings& settings);
    void Teardown();
    // Lets go of the management library, which set-ups keep; the next
    // set-up loads it again.
    void ReleaseGpu();
    // Tears down and sets up again on the other device.
    void ChooseDevice(int deviceNumber);
    // The bound of every call that may wait on the device from the next
    // request on, until a run sets its own.
    void BoundCalls(double seconds);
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
    std::size_t MemoryBlockCount() const { return mDevice->BlockCount(); }
    TCudaDriverDevice* CudaDevice() const { return mCuda ? mCuda->Device() : nullptr; }
    TCudaDriverContext* CudaContext() const { return mCuda ? mCuda->Context() : nullptr; }
    TCudaDriverModule* CudaModule() const { return mCuda ? mCuda->Module() : nullptr; }
    TCudaDriverKernel* CudaKernelBandwidth() const { return mCuda ? mCuda->KernelBandwidth() : nullptr; }
    TCudaDriverStream* CudaStream() const { return mCuda ? mCuda->Stream() : nullptr; }
    TCudaDriverEvent* CudaStartEvent() const { return mCuda ? mCuda->StartEvent() : nullptr; }
    TCudaDriverEvent* CudaStopEvent() const { return mCuda ? mCuda->StopEvent() : nullptr; }

private:
    // The thread and its requests.
    void Post(std::function<void()> job);
    void Work();

    // What the listeners hear; nothing once the engine hung.
    template <typename Handler, typename... Args>
    void Emit(Handler handler, const Args&... args);
    void Report(const std::string& ParaString) override;
    void ReportError(const std::string& ParaString);
    // "Error: <headline>" and the lines of the failure's result.
    void ReportFailure(const std::string& headline, const DeviceFailure& failure);

    // The watchdog (engine_watchdog.cpp): a call that may wait on the
    // device is bounded, every driver call of the engine's thread included;
    // within a bounded call, the calls it makes are its own.
    void BeginWait(const std::string& call) override;
    void EndWait() override;
    void Begin(const char* call) override { BeginWait(call); }
    void End() override { EndWait(); }
    void WatchdogLoop();
    // The GPU sampler's thread has its calls bounded too, apart from the
    // engine's thread's.
    class SamplerWatch final : public DriverCallWatch {
    public:
        explicit SamplerWatch(MeasurementEngine& engine) : mEngine(engine) {}
        void Begin(const char* call) override { mEngine.BeginSamplerCall(call); }
        void End() override { mEngine.EndSamplerCall(); }

    private:
        MeasurementEngine& mEngine;
    };
    void BeginSamplerCall(const char* call);
    void EndSamplerCall();
    // what: the call and its bound, in words.
    void Hang(const std::string& what);

    // Set-up and tear-down (engine_setup.cpp).
    void SetUpDevice();
    void TearDown();
    void AddTitleLines(const DeviceRecord& device);

    // The GPU's own account (gpu_readings.cpp), when the management library
    // knows the device, loaded on first use.
    void AttachGpu(SetupFinished& finished);
    bool GpuReadable() const { return mGpu && mGpu->Attached(); }
    void ReadGpuHealth(GpuHealthRead::When when);
    // The GPU's account of a block once it is measured: ECC counts since
    // eccBefore, share of peak, and a log line for what went wrong.
    void FinishGpuReadings(BlockRecord& block, const std::optional<GpuCounters>& eccBefore);

    // The run (block_loop.cpp).
    struct RunState;
    void MeasureRun(const RunSettings& settings);
    // Why the settings cannot make a run, or empty.
    std::string RefuseSettings(const RunSettings& settings);
    // Why the estimate cannot make a run, or empty.
    std::string RefuseEstimate();
    std::optional<RunState> DivideMemory(const RunSettings& settings, RunFinished& finished);
    // What one block's allocation takes from the free memory, where a block
    // off the device's granularity takes more than its size; 0 when unknown.
    std::uint64_t BlockCost(std::uint64_t blockSize, std::uint64_t free);
    void PlanRun(const RunSettings& settings, RunState& run);
    // A block's measurement in one pass: the first allocates it, later ones
    // measure it again. Unknown free memory (a failed query) gives the next
    // block no overhead. False: the run stopped in it.
    bool MeasureBlock(int number, int pass, RunState& run);
    // False: the block has no memory to measure.
    bool AllocateBlock(BlockRecord& measured, const RunState& run);
    void CountOverhead(BlockRecord& measured, RunState& run);
    // False: stopped.
    bool CheckMemoryBlock(BlockRecord& measured);
    bool TimeBlock(BlockRecord& measured, const RunState& run);

    // The soak's passes and the run's clock (soak.cpp).
    void RunPasses(RunState& run, RunFinished& finished);
    // False: the run stopped in the pass.
    bool MeasurePass(int pass, RunState& run, RunFinished& finished);
    // The run's time so far on the device's clock, which the kernels are
    // timed by too; the host's when the device's clock fails.
    void StartRunClock();
    double RunSeconds();
    void StopRunClock();
    // After a block: the run's time at the end of its reads, when it timed one.
    void NotePace(RunState& run);

    std::vector<RunListener*> mListeners;
    StopRequest& mStop;

    bool mCudaSetup = false;
    bool mTitleShown = false;  // the title has lines to clear before another device's
    int mDeviceNumber = 0;
    std::unique_ptr<MeasurementDevice> mDevice;
    CudaMeasurementDevice* mCuda = nullptr;  // mDevice, when it is the driver's framework

    // The GPU's own account, when the management library knows the device.
    std::string mNvmlLibrary;
    std::unique_ptr<GpuMonitor> mGpu;
    std::string mGpuUnavailable;  // why the library did not load
    std::optional<double> mGpuPeak;
    std::unique_ptr<GpuSampler> mGpuSampler;  // after mGpu, which it reads
    bool mGpuHealthBefore = false;            // the run read the health before its first block

    bool mThorough = false;
    std::uint64_t mRunSeed = 0;
    // Each block's record over the passes so far.
    std::vector<BlockRecord> mBlockRecords;
    // The run's clock: the device's, or the host's from its start.
    std::chrono::steady_clock::time_point mRunStart;
    bool mRunClockOnDevice = false;
    bool mBlockTimed = false;  // the block has a timed read
    float mCudaKernelExecutionTimeInMilliseconds = 0.0f;
    std::int64_t mEstimatedBandwidth = 0;
    std::int64_t mEstimatedBandwidthItemCount = 0;
    std::int32_t mMemoryBlockItemCount = 0;
    // The block being measured, for a hang's account.
    std::atomic<int> mCurrentBlock{0};
    // Seconds; read by the sampler's thread too.
    std::atomic<double> mCallBoundSeconds{DefaultTimeoutSeconds};

    // Requests and the thread that carries them out.
    std::mutex mJobsMutex;
    std::condition_variable mJobsChanged;
    std::deque<std::function<void()>> mJobs;
    bool mBusy = false;
    bool mQuit = false;
    bool mEnded = false;  // the thread is done with every request

    // The bounded calls in progress: the engine's thread's and the
    // sampler's.
    struct WatchedCall {
        std::optional<std::chrono::steady_clock::time_point> deadline;  // none: no call
        // When a stop request during the call ends its bound early.
        std::optional<std::chrono::steady_clock::time_point> stopDeadline;
        // When the listeners' held lines are written if the call still goes
        // on; none once they were.
        std::optional<std::chrono::steady_clock::time_point> flushDue;
        std::string call;
        double bound = 0;  // seconds
    };
    // Under mWatchMutex.
    // True when the watchdog is to be woken for the call.
    bool BeginWatch(WatchedCall& watched, const std::string& call);
    // What the listeners hold back is written; from the watchdog's thread.
    void FlushListeners();
    std::mutex mWatchMutex;
    std::condition_variable mWatchChanged;
    WatchedCall mEngineCall;
    int mWatchDepth = 0;  // calls begun inside the engine's bounded one
    WatchedCall mSamplerCall;
    SamplerWatch mSamplerWatch{*this};
    bool mWatchdogQuit = false;
    // When the watchdog wakes next by itself.
    std::chrono::steady_clock::time_point mWatchdogWakeAt = std::chrono::steady_clock::time_point::max();
    std::atomic<bool> mHung{false};

    // Listeners hear one event at a time, from one thread at a time.
    std::mutex mEmitMutex;

    std::thread mWatchdog;
    std::thread mThread;  // last: started once everything above exists
};

// The run once its memory is divided, and how far it got, for its parts
// to share.
struct MeasurementEngine::RunState {
    std::int32_t blockSize = 0;
    std::int32_t rounds = 0;
    int count = 0;
    std::optional<double> durationSeconds;
    std::optional<RunTimeEstimate> estimate;
    RunPlan plan;
    // Before the next block's allocation; unknown after a failed query.
    std::optional<std::uint64_t> freeMemory;
    std::int64_t blocksDone = 0;
    // The blocks done by the end of the last timed one, and the run's time
    // then: the pace the estimate is corrected by.
    std::int64_t pacedBlocks = 0;
    double pacedSeconds = 0;
    // The estimate as the first timed block corrected it.
    std::optional<double> correctedSeconds;
};

template <typename Handler, typename... Args>
void MeasurementEngine::Emit(Handler handler, const Args&... args) {
    std::lock_guard lock(mEmitMutex);
    if (mHung) return;
    for (RunListener* listener : mListeners) (listener->*handler)(args...);
}
