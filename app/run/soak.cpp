// The run's passes: one, or a soak's while its time lasts on the device's
// clock, each over every block that could be allocated.
#include "measurement_engine.h"

void MeasurementEngine::RunPasses(RunState& run, RunFinished& finished) {
    for (int pass = 1;; ++pass) {
        // A soak starts another pass while its time lasts.
        if (pass > 1 && (!run.durationSeconds || RunSeconds() >= *run.durationSeconds)) break;
        finished.passes = pass;
        if (run.durationSeconds) {
            Report("");
            Report("Pass: " + std::to_string(pass));
        }
        if (!MeasurePass(pass, run, finished)) break;
    }
    if (!finished.atBlock) return;
    finished.outcome = RunOutcome::Stopped;
    finished.reason =
        "stopped at memory block " + std::to_string(*finished.atBlock) + " of " + std::to_string(run.count);
    if (run.durationSeconds) finished.reason += " in pass " + std::to_string(finished.passes);
    Report("");
    Report("Run stopped at memory block " + std::to_string(*finished.atBlock) + " of " + std::to_string(run.count));
}

bool MeasurementEngine::MeasurePass(int pass, RunState& run, RunFinished& finished) {
    for (int number = 1; number <= run.count; ++number) {
        if (mStop.Requested()) {
            finished.atBlock = number;
            return false;
        }
        // A block that could not be allocated is not measured again.
        if (pass > 1 && !mDevice->Allocated(static_cast<std::size_t>(number - 1))) continue;
        mCurrentBlock = number;
        BlockStarted started;
        started.number = number;
        started.blockCount = static_cast<std::int32_t>(run.count);
        started.pass = pass;
        started.passCount = run.plan.passCount;
        if (run.estimate) {
            const RunTimeEstimate paced =
                PacedEstimate(*run.estimate, run.pacedBlocks, run.count, run.pacedSeconds, run.durationSeconds);
            if (run.pacedBlocks > 0 && !run.correctedSeconds) run.correctedSeconds = paced.seconds;
            started.passCount = std::max(pass, paced.passCount);
            started.secondsLeft =
                SecondsLeft(*run.estimate, run.pacedBlocks, run.count, run.pacedSeconds, run.durationSeconds);
            started.estimatedSeconds = run.correctedSeconds;
        }
        Emit(&RunListener::OnBlockStarted, started);
        mBlockTimed = false;
        const bool measured = MeasureBlock(number, pass, run);
        ++run.blocksDone;
        NotePace(run);
        if (!measured) {
            finished.atBlock = number;
            return false;
        }
    }
    return true;
}

void MeasurementEngine::StartRunClock() {
    mRunStart = std::chrono::steady_clock::now();
    mRunClockOnDevice = mDevice->StartClock();
}

double MeasurementEngine::RunSeconds() {
    const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - mRunStart).count();
    if (!mRunClockOnDevice) return host;
    if (const std::optional<double> device = mDevice->ClockSeconds()) return *device;
    // Once the device's clock fails, the run keeps the host's throughout.
    mRunClockOnDevice = false;
    return host;
}

void MeasurementEngine::NotePace(RunState& run) {
    // A block that timed nothing says nothing of the pace.
    if (!mBlockTimed) return;
    // On the clock the run's time is kept by, so that a soak's passes are
    // counted as its end is judged.
    const std::optional<double> seconds =
        mRunClockOnDevice ? mDevice->ClockSecondsAtLastRead()
                          : std::chrono::duration<double>(std::chrono::steady_clock::now() - mRunStart).count();
    if (!seconds) return;
    run.pacedBlocks = run.blocksDone;
    run.pacedSeconds = *seconds;
}

void MeasurementEngine::StopRunClock() {
    mDevice->StopClock();
    mRunClockOnDevice = false;
}
