// The watchdog: one call at a time that may wait on the device is bounded;
// one that outlives its bound, or goes on too long after a stop request, is
// a hang, told from the watchdog's thread, after which the engine takes no
// more requests.
#include <algorithm>
#include <cstdio>

#include "measurement_engine.h"

namespace {

std::atomic<bool> EngineHung{false};

using Clock = std::chrono::steady_clock;

// A signal handler sets the stop without waking anyone: a bounded call
// looks for it this often.
constexpr std::chrono::milliseconds StopPollInterval{100};

Clock::duration Seconds(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

bool AnyEngineHung() { return EngineHung.load(); }

void MeasurementEngine::BeginWait(const std::string& call) {
    {
        std::lock_guard lock(mWatchMutex);
        if (mWatchDepth++ > 0) return;
        mWatchDeadline = Clock::now() + Seconds(mCallBound.count());
        mWatchStopDeadline.reset();
        mWatchedCall = call;
        mWatchedBound = mCallBound.count();
    }
    mWatchChanged.notify_all();
}

void MeasurementEngine::EndWait() {
    {
        std::lock_guard lock(mWatchMutex);
        if (--mWatchDepth > 0) return;
        mWatchDeadline.reset();
    }
    mWatchChanged.notify_all();
}

void MeasurementEngine::WatchdogLoop() {
    std::unique_lock lock(mWatchMutex);
    while (!mWatchdogQuit) {
        if (!mWatchDeadline) {
            mWatchChanged.wait(lock);
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (!mWatchStopDeadline && mStop.Requested()) mWatchStopDeadline = now + Seconds(StopGraceSeconds);
        const bool byStop = mWatchStopDeadline && *mWatchStopDeadline < *mWatchDeadline;
        const Clock::time_point deadline = byStop ? *mWatchStopDeadline : *mWatchDeadline;
        if (now >= deadline) {
            const std::string call =
                mWatchedCall + " did not return within " +
                (byStop ? SecondsText(StopGraceSeconds) + " s of the stop" : SecondsText(mWatchedBound) + " s");
            lock.unlock();
            Hang(call);
            return;
        }
        mWatchChanged.wait_until(lock, mWatchStopDeadline ? deadline : std::min(deadline, now + StopPollInterval));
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
