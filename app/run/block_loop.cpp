// The run: its settings checked, the free memory divided into blocks, and
// each block allocated, checked and timed through the device.
#include <algorithm>
#include <random>

#include "measurement_engine.h"

namespace {

// An estimate that would hold one launch this long at the device's peak is
// refused.
constexpr std::int64_t LongestLaunchSeconds = 600;

template <typename Number>
std::string Text(Number value) {
    return std::to_string(value);
}

// The first thing that went wrong with a block, for its record.
void Fail(BlockRecord& block, const std::string& failure) {
    if (block.failure.empty()) block.failure = failure;
}

// What cost the block its bandwidth or its check, for the run's coverage.
void Lose(BlockRecord& block, CoverageGap gap, const std::string& result = "") {
    if (block.gap != CoverageGap::None) return;
    block.gap = gap;
    block.gapResult = result;
}

}  // namespace

void MeasurementEngine::MeasureRun(const RunSettings& settings) {
    RunFinished finished;
    // Whatever ends the run, an exception included, frees its blocks and
    // tells the listeners.
    struct Ending {
        MeasurementEngine& engine;
        RunFinished& finished;
        ~Ending() {
            // What follows is no block's: a hang in it fails none.
            engine.mCurrentBlock = 0;
            if (engine.mGpuHealthBefore) engine.ReadGpuHealth(GpuHealthRead::When::AfterRun);
            engine.mGpuHealthBefore = false;
            if (finished.passes > 0) finished.seconds = engine.RunSeconds();
            engine.StopRunClock();
            engine.mDevice->FreeBlocks();
            engine.Emit(&RunListener::OnRunFinished, finished);
        }
    } runEnd{*this, finished};
    const auto fail = [this, &finished](const std::string& reason) {
        ReportError(reason);
        finished.outcome = RunOutcome::Failed;
        finished.reason = reason;
    };

    mEstimatedBandwidth = settings.estimatedBandwidth.value_or(mEstimatedBandwidth);
    Emit(&RunListener::OnRunRequested, RunParameters{settings.memoryBlockSize, settings.rounds, mEstimatedBandwidth});
    if (const std::string refusal = RefuseSettings(settings); !refusal.empty()) return fail(refusal);
    mThorough = settings.thorough;
    // A launch is sized to last about a second at the estimate; a wait for
    // the check's result covers a fill and an inversion, which move the
    // block three times.
    const double expectedSeconds =
        static_cast<double>(std::max<std::int64_t>(mEstimatedBandwidthItemCount * ElementSize,
                                                   4 * std::int64_t{settings.memoryBlockSize})) /
        static_cast<double>(mEstimatedBandwidth);
    mCallBoundSeconds =
        settings.timeoutSeconds.value_or(std::max(DefaultTimeoutSeconds, TimeoutFactor * expectedSeconds));
    if (settings.verify || settings.thorough) {
        if (const DeviceStatus prepared = mDevice->PrepareCheck(); !prepared) {
            const DeviceFailure& failure = prepared.Failure();
            ReportError(failure.reported ? "The memory check cannot run; the run is not started"
                                         : "The memory check's result buffer: " + failure.call);
            finished.outcome = RunOutcome::Failed;
            finished.reason = "the memory check cannot run";
            return;
        }
    }
    std::optional<RunState> run = DivideMemory(settings, finished);
    if (!run) return;
    PlanRun(settings, *run);
    ReadGpuHealth(GpuHealthRead::When::BeforeRun);
    mGpuHealthBefore = GpuReadable();
    StartRunClock();
    RunPasses(*run, finished);
}

std::string MeasurementEngine::RefuseSettings(const RunSettings& settings) {
    if (!AllPositive(settings.memoryBlockSize, settings.rounds, mEstimatedBandwidth)) return NotAllPositiveError;
    if (settings.durationSeconds && !(*settings.durationSeconds > 0)) return "Duration must be greater than 0";
    mEstimatedBandwidthItemCount = mEstimatedBandwidth / ElementSize;
    return RefuseEstimate();
}

std::string MeasurementEngine::RefuseEstimate() {
    // Below one element per launch the blocks report it one by one, as ever.
    if (!mCudaSetup || mEstimatedBandwidthItemCount == 0) return "";
    const std::int64_t peak = mDevice->Peak();
    // A launch lasts about estimate / bandwidth seconds; at the device's own
    // peak an estimate this far above it would hold each launch for minutes.
    if (peak > 0 && mEstimatedBandwidth / peak >= LongestLaunchSeconds) {
        return "EstimatedBandwidth " + Text(mEstimatedBandwidth) + " is " + Text(mEstimatedBandwidth / peak) +
               " times the device's peak of " + Text(peak) + " bytes / sec: each launch would take at least " +
               Text(mEstimatedBandwidth / peak / 60) + " minutes";
    }
    if (!mDevice->ReadCovers(mEstimatedBandwidthItemCount)) {
        return "no launch shape of the device covers " + Text(mEstimatedBandwidthItemCount) +
               " work items; choose an EstimatedBandwidth below " + Text(mEstimatedBandwidth);
    }
    return "";
}

std::optional<MeasurementEngine::RunState> MeasurementEngine::DivideMemory(const RunSettings& settings,
                                                                           RunFinished& finished) {
    const DeviceOutcome<MemoryInformation> memory = mDevice->QueryMemory();
    if (!memory) {
        ReportFailure("GetMemoryInformation failed.", memory.Failure());
        finished.outcome = RunOutcome::Failed;
        finished.reason = "GetMemoryInformation failed: " + memory.Failure().codeName;
        return std::nullopt;
    }
    Report("Memory Total: " + Text(memory->total));
    Report("Memory Free: " + Text(memory->free));

    const std::uint64_t blockSize = static_cast<std::uint64_t>(settings.memoryBlockSize);
    std::uint64_t blockCount = memory->free / blockSize;
    if (const std::uint64_t cost = blockCount > 0 ? BlockCost(blockSize, memory->free) : 0; cost > blockSize) {
        // Planned by their size, such blocks would run out of memory early,
        // and the rest would stand in the files as failed allocations.
        Report("Memory Block Allocation: " + Text(cost) + " bytes each");
        blockCount = memory->free / cost;
    }
    // Each block is an allocation, a log account and a chart point; a block
    // size that makes more than any run needs is refused before the run.
    if (blockCount > MostMemoryBlocks) {
        const std::uint64_t smallest = (memory->free + MostMemoryBlocks - 1) / MostMemoryBlocks;
        const std::string least = Text((smallest + ElementSize - 1) / ElementSize * ElementSize);
        ReportError("Memory Blocks:" + Text(blockCount) + " is more than " + Text(MostMemoryBlocks) +
                    "; choose a MemoryBlockSize of at least " + least + " bytes");
        finished.outcome = RunOutcome::Failed;
        finished.reason = Text(blockCount) + " blocks of " + Text(blockSize) + " bytes are more than " +
                          Text(MostMemoryBlocks) + "; choose a block size of at least " + least + " bytes";
        finished.blockSizeRefused = true;
        return std::nullopt;
    }
    if (blockCount == 0) {
        // The log shows "Memory Blocks:0" and nothing more; the files say why.
        finished.outcome = RunOutcome::Failed;
        if (memory->free < ElementSize) {
            finished.reason = "the device has no free memory";
        } else {
            finished.reason = "the free memory, " + Text(memory->free) + " bytes, holds no block of " +
                              Text(blockSize) + " bytes; choose a block size of at most " + Text(memory->free) +
                              " bytes";
            finished.blockSizeRefused = true;
        }
    }
    mDevice->ReserveBlocks(blockCount);
    mBlockRecords.assign(blockCount, BlockRecord{});
    Report("Memory Blocks:" + Text(blockCount));
    RunState run;
    run.blockSize = settings.memoryBlockSize;
    run.rounds = settings.rounds;
    run.count = static_cast<int>(blockCount);
    run.durationSeconds = settings.durationSeconds;
    run.freeMemory = memory->free;
    return run;
}

std::uint64_t MeasurementEngine::BlockCost(std::uint64_t blockSize, std::uint64_t free) {
    const std::optional<std::uint64_t> granularity = mDevice->AllocationGranularity();
    if (!granularity || blockSize % *granularity == 0) return blockSize;
    // The granularity of mapped memory bounds what a plain allocation takes
    // but need not be it; one allocation tells.
    mDevice->ReserveBlocks(1);
    std::uint64_t cost = 0;
    if (mDevice->Allocate(0, static_cast<std::int64_t>(blockSize))) {
        if (const DeviceOutcome<MemoryInformation> after = mDevice->QueryMemory(); after && after->free < free)
            cost = free - after->free;
    }
    // Frees the one allocation, and only it: the check's buffer stays.
    mDevice->ReserveBlocks(0);
    return cost;
}

void MeasurementEngine::PlanRun(const RunSettings& settings, RunState& run) {
    RunPlan& plan = run.plan;
    plan.verify = settings.verify || settings.thorough;
    plan.thorough = mThorough;
    plan.durationSeconds = settings.durationSeconds;
    if (mThorough) {
        // Drawn for the run unless given, and recorded, so that a finding
        // can be made again.
        std::random_device entropy;
        mRunSeed = settings.seed.value_or(((std::uint64_t{entropy()} << 32) | entropy()) & LargestCheckSeed);
        plan.seed = mRunSeed;
        Report("Check Seed: " + Text(mRunSeed));
    }
    const int checkTraffic = plan.verify ? CheckTrafficFactor(mThorough) : 0;
    run.estimate =
        EstimateRunTime(RunTimeInputs{mEstimatedBandwidth, mEstimatedBandwidthItemCount * ElementSize, run.blockSize,
                                      run.count, run.rounds, checkTraffic, settings.durationSeconds});
    // The faces show the estimate with the progress; the log holds what was measured.
    if (run.estimate && run.count > 0) {
        plan.passCount = run.estimate->passCount;
        plan.estimatedSeconds = run.estimate->seconds;
    }
    Emit(&RunListener::OnRunStarted,
         ::RunStarted{mDeviceNumber, RunParameters{run.blockSize, run.rounds, mEstimatedBandwidth},
                      static_cast<std::int32_t>(run.count), plan});
}

bool MeasurementEngine::MeasureBlock(int number, int pass, RunState& run) {
    Report("");
    Report("Memory Block Number: " + Text(number));
    BlockRecord measured;
    measured.number = number;
    measured.pass = pass;
    // The ECC counters before the block's first kernel.
    std::optional<GpuCounters> eccBefore;
    // The block's record goes out however its measurement ends, merged with
    // its earlier passes.
    struct Measured {
        MeasurementEngine& engine;
        BlockRecord& record;
        const std::optional<GpuCounters>& eccBefore;
        ~Measured() {
            engine.FinishGpuReadings(record, eccBefore);
            BlockRecord& merged = engine.mBlockRecords[static_cast<std::size_t>(record.number - 1)];
            MergePass(merged, record);
            if (engine.mGpuPeak && merged.bandwidth) merged.peakShare = *merged.bandwidth / *engine.mGpuPeak;
            engine.Emit(&RunListener::OnBlockMeasured, merged);
            engine.Emit(&RunListener::OnFlush);
        }
    } sendRecord{*this, measured, eccBefore};

    if (pass == 1 && !AllocateBlock(measured, run)) return true;
    if (const DeviceStatus synchronized = mDevice->Synchronize(); !synchronized) {
        ReportFailure("Synchronize failed.", synchronized.Failure());
        Fail(measured, synchronized.Failure().Text(": "));
    }
    // The block's cost is what its allocation took; later passes allocate nothing.
    if (pass == 1) CountOverhead(measured, run);

    mMemoryBlockItemCount = static_cast<std::int32_t>(run.blockSize / ElementSize);
    if (!mDevice->PlanRead(mEstimatedBandwidthItemCount)) {
        Fail(measured, "no launch shape fits");
        Lose(measured, CoverageGap::NoLaunchShape);
        return true;
    }
    // A block of fewer than 16 bytes holds no element to read; a launch
    // over it would time nothing and chart a meaningless figure.
    if (mMemoryBlockItemCount == 0) {
        ReportError("Memory Block holds no 16-byte element; the kernel is not launched");
        Fail(measured, "the block holds no 16-byte element");
        Lose(measured, CoverageGap::NoElement);
        return true;
    }
    if (GpuReadable()) eccBefore = mGpu->Counters();
    if (run.plan.verify && !CheckMemoryBlock(measured)) return false;
    return TimeBlock(measured, run);
}

bool MeasurementEngine::AllocateBlock(BlockRecord& measured, const RunState& run) {
    const DeviceStatus allocated = mDevice->Allocate(static_cast<std::size_t>(measured.number - 1), run.blockSize);
    if (allocated) return true;
    // The device's result tells a full device from a faulty one.
    const DeviceFailure& failure = allocated.Failure();
    ReportFailure("Memory Block Allocation Failed: " + failure.call, failure);
    Fail(measured, failure.Text());
    Lose(measured, CoverageGap::Allocation, failure.codeName);
    return false;
}

void MeasurementEngine::CountOverhead(BlockRecord& measured, RunState& run) {
    const DeviceOutcome<MemoryInformation> memory = mDevice->QueryMemory();
    if (!memory) {
        ReportFailure("GetMemoryInformation failed.", memory.Failure());
        Fail(measured, "GetMemoryInformation failed: " + memory.Failure().codeName);
        run.freeMemory.reset();
        return;
    }
    Report("NewMemoryFree: " + Text(memory->free));
    if (run.freeMemory) {
        Report("FreeMemory: " + Text(*run.freeMemory));
        const std::int64_t overhead =
            static_cast<std::int64_t>(memory->free) + run.blockSize - static_cast<std::int64_t>(*run.freeMemory);
        Report("Overhead: " + Text(overhead));
        measured.overhead = overhead;
    } else {
        // A figure from the free memory before the failed query would count
        // every block allocated since as this one's overhead.
        Report("FreeMemory: not known; the previous memory query failed");
    }
    run.freeMemory = memory->free;
}

bool MeasurementEngine::CheckMemoryBlock(BlockRecord& measured) {
    const CheckRequest request{static_cast<std::size_t>(measured.number - 1), mMemoryBlockItemCount, mThorough,
                               mRunSeed};
    const DeviceOutcome<std::optional<CheckFindings>> checked =
        CheckBlock(*mDevice, request, [this] { return mStop.Requested(); });
    if (checked && *checked) {
        const CheckFindings& findings = **checked;
        measured.errors = findings.errors;
        measured.errorsByPattern = findings.byPattern;
        measured.errorsStuck = findings.stuck;
        measured.errorsTransient = findings.errors - findings.stuck;
        if (findings.errors > 0) {
            measured.errorOffsets = findings.offsets;
            if (!findings.offsets.empty()) measured.errorOffsetLowest = findings.offsets.front();
            measured.errorOffsetHighest = findings.highestOffset;
            measured.errorBits = BitMask{findings.bits};
        }
        for (const std::string& line : CheckFindingsLines(findings)) Report(line);
        return true;
    }
    if (!checked) {
        const DeviceFailure& failure = checked.Failure();
        ReportError(failure.reported ? std::string("The memory check of the block failed")
                                     : "The memory check of the block failed: " + failure.call);
    }
    if (mStop.Requested()) {
        Fail(measured, "stopped");
        return false;
    }
    Fail(measured, "the memory check failed");
    Lose(measured, CoverageGap::Check, checked.Failure().codeName);
    return true;
}

bool MeasurementEngine::TimeBlock(BlockRecord& measured, const RunState& run) {
    const auto block = static_cast<std::size_t>(measured.number - 1);
    for (int round = 1; round <= run.rounds; ++round) {
        if (mStop.Requested()) {
            Fail(measured, "stopped");
            return false;
        }
        // The GPU is sampled through the measured round, from its launch on.
        const bool sampled = round == run.rounds && mGpuSampler;
        if (sampled) mGpuSampler->Arm();
        const DeviceOutcome<float> read = mDevice->TimeRead(
            block, mMemoryBlockItemCount, sampled ? std::function<void()>([this] { mGpuSampler->Begin(); }) : nullptr);
        if (sampled) mGpuSampler->End(measured);
        if (!read) {
            measured.roundMilliseconds.push_back(std::nullopt);
            Fail(measured, "ExecuteKernel failed: " + read.Failure().Text(": "));
            Lose(measured, CoverageGap::Launch, read.Failure().codeName);
            continue;
        }
        mCudaKernelExecutionTimeInMilliseconds = *read;
        mBlockTimed = true;
        measured.roundMilliseconds.push_back(mCudaKernelExecutionTimeInMilliseconds);
        if (round != run.rounds) continue;
        // A launch too short for the events' resolution has no finite
        // bandwidth; it is reported rather than charted.
        if (!(mCudaKernelExecutionTimeInMilliseconds > 0.0f)) {
            ReportError("mCudaKernelExecutionTimeInMilliseconds is 0; no bandwidth is charted");
            Lose(measured, CoverageGap::Untimed);
            continue;
        }
        measured.bandwidth = static_cast<double>(mEstimatedBandwidth) /
                             static_cast<double>(mCudaKernelExecutionTimeInMilliseconds) * 1000.0;
    }
    return true;
}
