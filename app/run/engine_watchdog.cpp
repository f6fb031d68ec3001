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

void MeasurementEngine::BeginWatch(WatchedCall& watched, const std::string& call) {
    watched.bound = mCallBoundSeconds.load();
    watched.deadline = Clock::now() + Seconds(watched.bound);
    watched.stopDeadline.reset();
    watched.call = call;
}

void MeasurementEngine::BeginWait(const std::string& call) {
    {
        std::lock_guard lock(mWatchMutex);
        if (mWatchDepth++ > 0) return;
        BeginWatch(mEngineCall, call);
    }
    mWatchChanged.notify_all();
}

void MeasurementEngine::EndWait() {
    {
        std::lock_guard lock(mWatchMutex);
        if (--mWatchDepth > 0) return;
        mEngineCall.deadline.reset();
    }
    mWatchChanged.notify_all();
}

void MeasurementEngine::BeginSamplerCall(const char* call) {
    {
        std::lock_guard lock(mWatchMutex);
        BeginWatch(mSamplerCall, call);
    }
    mWatchChanged.notify_all();
}

void MeasurementEngine::EndSamplerCall() {
    {
        std::lock_guard lock(mWatchMutex);
        mSamplerCall.deadline.reset();
    }
    mWatchChanged.notify_all();
}

void MeasurementEngine::WatchdogLoop() {
    std::unique_lock lock(mWatchMutex);
    while (!mWatchdogQuit) {
        const Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> deadline;  // the earliest of the calls'
        std::string late;
        bool pollStop = false;
        for (WatchedCall* watched : {&mEngineCall, &mSamplerCall}) {
            if (!watched->deadline) continue;
            if (!watched->stopDeadline && mStop.Requested()) watched->stopDeadline = now + Seconds(StopGraceSeconds);
            pollStop = pollStop || !watched->stopDeadline;
            const bool byStop = watched->stopDeadline && *watched->stopDeadline < *watched->deadline;
            const Clock::time_point due = byStop ? *watched->stopDeadline : *watched->deadline;
            if (deadline && *deadline <= due) continue;
            deadline = due;
            late = watched->call + " did not return within " +
                   (byStop ? SecondsText(StopGraceSeconds) + " s of the stop" : SecondsText(watched->bound) + " s");
        }
        if (!deadline) {
            mWatchChanged.wait(lock);
            continue;
        }
        if (now >= *deadline) {
            lock.unlock();
            Hang(late);
            return;
        }
        mWatchChanged.wait_until(lock, pollStop ? std::min(*deadline, now + StopPollInterval) : *deadline);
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
