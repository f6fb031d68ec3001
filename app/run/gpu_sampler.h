// Samples a GPU while a block's measured round runs: at its start, at its
// end and every SampleInterval between, on a thread of its own so that the
// engine's thread only waits for the device. What the samples say is folded
// into the block's record: the lowest and highest clocks, the highest
// temperature and power, and every clock-event reason seen; the violation
// times are what they grew by over the round.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "gpu_monitor.h"
#include "run_record.h"

inline constexpr std::chrono::milliseconds SampleInterval{100};

// One sample folded into a block's values.
void AddSample(BlockRecord& block, const GpuSample& sample);
// What the counters grew by from before to after: the violation times into
// the block's, the ECC counts into its ECC errors.
void AddViolations(BlockRecord& block, const GpuCounters& before, const GpuCounters& after);
void AddEccErrors(BlockRecord& block, const GpuCounters& before, const GpuCounters& after);

class GpuSampler {
public:
    explicit GpuSampler(const GpuMonitor& monitor);
    ~GpuSampler();
    GpuSampler(const GpuSampler&) = delete;
    GpuSampler& operator=(const GpuSampler&) = delete;

    // Samples now and from then on every interval, until End.
    void Begin();
    // Samples once more, stops, and folds everything since Begin into block.
    void End(BlockRecord& block);

private:
    void Loop();

    const GpuMonitor& mMonitor;
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mSampling = false;
    bool mQuit = false;
    unsigned mRound = 0;  // Begins so far
    BlockRecord mFolded;  // the samples of the round in progress
    GpuCounters mStart;
    std::thread mThread;  // last: started once the rest exists
};
