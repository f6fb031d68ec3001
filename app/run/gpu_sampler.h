// Samples a GPU while a block's measured round runs: once its launch is
// queued, at its end and every SampleInterval between, on a thread of its
// own so that the engine's thread only waits for the device. What the
// samples say is folded into the block's record: the lowest and highest
// clocks, the highest temperature and power, and every clock-event reason
// seen; the violation times are what they grew by over the round. Samples
// of an idle GPU (its clocks already down) are left out when the round has
// others.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "driver_call_watch.h"
#include "gpu_monitor.h"
#include "run_record.h"

inline constexpr std::chrono::milliseconds SampleInterval{100};
// The clock-event reason of a GPU with nothing to run.
inline constexpr std::int64_t IdleReason = 0x1;

// One sample folded into a block's values.
void AddSample(BlockRecord& block, const GpuSample& sample);
// What the counters grew by from before to after: the violation times into
// the block's, the ECC counts into its ECC errors.
void AddViolations(BlockRecord& block, const GpuCounters& before, const GpuCounters& after);
void AddEccErrors(BlockRecord& block, const GpuCounters& before, const GpuCounters& after);

class GpuSampler {
public:
    // watch: the one of the sampler's own thread, if any. Destroying the
    // sampler waits for the reading in progress there.
    explicit GpuSampler(const GpuMonitor& monitor, DriverCallWatch* watch = nullptr);
    ~GpuSampler();
    GpuSampler(const GpuSampler&) = delete;
    GpuSampler& operator=(const GpuSampler&) = delete;

    // Reads the counters the round's growth is measured from: before its
    // launch, so that none of its work comes before them.
    void Arm();
    // Samples now and from then on every interval, until End.
    void Begin();
    // Waits for the reading in progress, samples once more, stops, and
    // folds everything since Begin into block; nothing when the round never
    // began.
    void End(BlockRecord& block);

private:
    void Loop();
    // Under the mutex.
    void Fold(const GpuSample& sample);

    const GpuMonitor& mMonitor;
    DriverCallWatch* mWatch;
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mSampling = false;
    bool mReading = false;  // the thread is in a reading
    bool mIdle = false;     // the thread waits for a round, not for a time
    // When the thread's next reading is due. The thread sleeps until then
    // through the ends and beginnings of short rounds, so that a round costs
    // no wake of it unless it finds the thread idle.
    std::chrono::steady_clock::time_point mDue;
    bool mQuit = false;
    // The samples of the round in progress: those of a busy GPU, and all.
    BlockRecord mBusy;
    BlockRecord mFolded;
    GpuCounters mStart;
    std::thread mThread;  // last: started once the rest exists
};
