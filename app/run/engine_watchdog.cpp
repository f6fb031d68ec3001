// The watchdog: one call at a time that may wait on the device is bounded;
// one that outlives its bound is a hang, told from the watchdog's thread,
// after which the engine takes no more requests.
#include <cstdio>

#include "measurement_engine.h"

namespace {

std::atomic<bool> EngineHung{false};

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
        mWatchDeadline = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(mCallBound);
        mWatchedCall = call;
        mWatchedBound = mCallBound.count();
    }
    mWatchChanged.notify_all();
}

void MeasurementEngine::EndWait() {
    {
        std::lock_guard lock(mWatchMutex);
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
