/*
 * Runs the engine's requests one after another on a single worker thread. Public requests only
 * queue a lambda through Post; Work takes each one out in order, runs it without holding the
 * queue's lock, then has the listeners flush. mJobsMutex guards the queue and the busy, quit and
 * ended flags, and mJobsChanged wakes both the worker and those waiting on it. Once mHung is set,
 * Post drops new jobs and the waits here give up.
 */
#include "measurement_engine.h"

#include <cmath>

namespace {

constexpr double BytesPerGibibyte = 1073741824.0;

std::mutex ChosenNvmlMutex;
std::string ChosenNvml;

}  // namespace

std::int64_t GibibytesRounded(std::uint64_t bytes) {
    // In the default rounding mode halves go to the even neighbour: 2.5 GiB gives 2, 3.5 GiB gives
    // 4.
    return static_cast<std::int64_t>(std::nearbyint(static_cast<double>(bytes) / BytesPerGibibyte));
}

void ChooseNvmlLibrary(const std::string& library) {
    std::lock_guard lock(ChosenNvmlMutex);
    ChosenNvml = library;
}

std::string ChosenNvmlLibrary() {
    std::lock_guard lock(ChosenNvmlMutex);
    return ChosenNvml;
}

MeasurementEngine::MeasurementEngine(std::vector<RunListener*> listeners, StopRequest& stop,
                                     std::vector<std::filesystem::path> kernelDirectories)
    : MeasurementEngine(std::move(listeners), stop, [this, &kernelDirectories](DeviceHost& host) {
          auto cuda = std::make_unique<CudaMeasurementDevice>(host, std::move(kernelDirectories));
          // Runs inside the delegated constructor's body, after the member initializers, so the
          // nullptr default of mCuda does not overwrite it.
          mCuda = cuda.get();
          return cuda;
      }) {}

MeasurementEngine::MeasurementEngine(std::vector<RunListener*> listeners, StopRequest& stop,
                                     const DeviceMaker& makeDevice)
    : mListeners(std::move(listeners)), mStop(stop), mNvmlLibrary(ChosenNvmlLibrary()) {
    // Made before either thread starts, so both find the device in place without a lock.
    mDevice = makeDevice(*this);
    mWatchdog = std::thread([this] { WatchdogLoop(); });
    mThread = std::thread([this] { Work(); });
}

MeasurementEngine::~MeasurementEngine() {
    // The management library goes on the engine's thread too, where its
    // calls are watched.
    Post([this] { TearDown(); });
    ReleaseGpu();
    bool hung = false;
    {
        std::unique_lock lock(mJobsMutex);
        // Work leaves only when the queue is empty, so the tear-down jobs posted above still run
        // after this.
        mQuit = true;
        mJobsChanged.notify_all();
        // The tear-down is bounded as every driver call is.
        mJobsChanged.wait(lock, [this] { return mEnded || mHung; });
        hung = !mEnded;
    }
    if (hung) {
        // Stuck in the driver, maybe for good: the process ends without it.
        mThread.detach();
    } else {
        mThread.join();
    }
    {
        std::lock_guard lock(mWatchMutex);
        // The watchdog ends last: the wait above needs it to notice a tear-down that sticks.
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
    WatchDriverCalls(this);
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mJobsMutex);
            // Cleared only on coming back for the next job, so a waiter sees idle after the job
            // and its flush are both over.
            mBusy = false;
            mJobsChanged.notify_all();
            mJobsChanged.wait(lock, [this] { return mQuit || !mJobs.empty(); });
            // An empty queue here means mQuit ended the wait.
            if (mJobs.empty()) {
                mEnded = true;
                mJobsChanged.notify_all();
                return;
            }
            job = std::move(mJobs.front());
            mJobs.pop_front();
            // Set under the same lock as the removal; otherwise WaitUntilIdle could see an empty
            // queue while the job is yet to run.
            mBusy = true;
        }
        job();
        Emit(&RunListener::OnFlush);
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

void MeasurementEngine::ReleaseGpu() {
    Post([this] {
        // The sampler reads mGpu, so it goes first.
        mGpuSampler.reset();
        mGpu.reset();
        mGpuUnavailable.clear();
    });
}

void MeasurementEngine::ChooseDevice(int deviceNumber) {
    Post([this, deviceNumber] {
        // Compared inside the job, once earlier requests have taken effect.
        if (deviceNumber == mDeviceNumber && mCudaSetup) return;
        TearDown();
        mDeviceNumber = deviceNumber;
        SetUpDevice();
    });
}

void MeasurementEngine::BoundCalls(double seconds) {
    Post([this, seconds] { mCallBoundSeconds = seconds; });
}

void MeasurementEngine::UseNvmlLibrary(const std::string& library) {
    ReleaseGpu();
    Post([this, library] { mNvmlLibrary = library; });
}

void MeasurementEngine::WaitUntilIdle() {
    std::unique_lock lock(mJobsMutex);
    mJobsChanged.wait(lock, [this] { return mHung || (!mBusy && mJobs.empty()); });
}

// Not to be called from a job: the worker would wait for an action queued behind itself.
void MeasurementEngine::Call(const std::function<void()>& action) {
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    Post([&] {
        action();
        std::lock_guard lock(doneMutex);
        done = true;
        // Notified with the lock held, so the waiter cannot return and destroy the condition
        // variable during the call.
        doneChanged.notify_all();
    });
    // A hang drops the request without a word: looked for now and then.
    std::unique_lock lock(doneMutex);
    while (!done && !mHung) doneChanged.wait_for(lock, std::chrono::milliseconds(100));
}

void MeasurementEngine::Report(const std::string& ParaString) { Emit(&RunListener::OnLogLine, ParaString); }

void MeasurementEngine::ReportError(const std::string& ParaString) {
    Report("Error: " + ParaString);
    Emit(&RunListener::OnFlush);
}

void MeasurementEngine::ReportFailure(const std::string& headline, const DeviceFailure& failure) {
    ReportError(headline);
    for (const std::string& line : failure.resultLines) Report(line);
    Emit(&RunListener::OnFlush);
}
