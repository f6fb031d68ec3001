/*
 * Turns the measurements of single passes into one record per block, and derives from a run's
 * record the figures and phrases that result files and command line show. MergePass folds each
 * pass into its block and recomputes the block's statistics from the list of passes kept there.
 * CoverageLosses then reads the merged blocks, leaves out those that EndOfMemory places past the
 * device's memory, and groups the rest by cause for CoverageLossText. Missing readings travel as
 * empty optionals, so a reading that was never made stays distinct from a zero. Nothing here keeps
 * state between calls; only MergePass changes a record, and only the block it is given.
 */
#include "run_record.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "charted_values.h"

// Takes its own copy because nth_element reorders it. For {4, 1, 3, 2}, half is 2 and the upper
// middle value 3.
std::optional<double> Median(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    const std::size_t half = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half), values.end());
    const double upper = values[half];
    if (values.size() % 2) return upper;
    // nth_element leaves nothing greater than the upper middle value before it, so the largest of
    // that front part is the lower middle one: 2 in the example, giving 2.5.
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half));
    return (lower + upper) / 2;
}

bool AnyBlockMeasured(const RunRecord& record) {
    return std::any_of(record.blocks.begin(), record.blocks.end(),
                       [](const BlockRecord& block) { return block.bandwidth.has_value(); });
}

namespace {

// One row of the gap list without its id; a row is found by the enum value less one, since None
// has no row.
struct GapWords {
    const char* key;
    const char* lost;
    const char* cause;
};
// Of the gaps after None, in order.
constexpr GapWords GapWordsOf[] = {
#define VELORIA_GAP_WORDS(id, key, lost, cause) {key, lost, cause},
    VELORIA_COVERAGE_GAPS(VELORIA_GAP_WORDS)
#undef VELORIA_GAP_WORDS
};

}  // namespace

// None must be caught first: less one, its index would wrap round to far outside the table.
const char* CoverageGapKey(CoverageGap gap) {
    return gap == CoverageGap::None ? nullptr : GapWordsOf[static_cast<std::size_t>(gap) - 1].key;
}

CoverageGap CoverageGapNamed(const std::string& key) {
    for (std::size_t i = 0; i < std::size(GapWordsOf); ++i)
        if (key == GapWordsOf[i].key) return static_cast<CoverageGap>(i + 1);
    return CoverageGap::None;
}

// Walks back from the last block and stops at the first reached one that did not run out of
// memory. With blocks 9 and 10 of 10 out of memory and block 8 measured, it gives 9; had block 10
// been measured, a failure at 9 would remain a loss and the result would be the largest int32.
std::int32_t EndOfMemory(const RunRecord& record) {
    std::int32_t end = std::numeric_limits<std::int32_t>::max();
    for (auto block = record.blocks.rbegin(); block != record.blocks.rend(); ++block) {
        // A block the run never reached has no record.
        if (block->number == 0) continue;
        if (block->gap != CoverageGap::Allocation || block->gapResult != "CUDA_ERROR_OUT_OF_MEMORY") break;
        end = block->number;
    }
    return end;
}

// Gives nothing until the run has both a plan and a block count.
std::vector<CoverageLoss> CoverageLosses(const RunRecord& record) {
    std::vector<CoverageLoss> losses;
    if (!record.plan || !record.memoryBlockCount) return losses;
    const bool checked = record.plan->verify;
    const std::int32_t endOfMemory = EndOfMemory(record);
    for (const BlockRecord& block : record.blocks) {
        // A block the run never reached (a stop, a hang) has no record.
        if (block.number == 0) continue;
        // In a checking run a bandwidth alone does not cover a block: the error count must be
        // present too, and a count of 0 is enough.
        if (block.bandwidth && (!checked || block.errors)) continue;
        if (block.number >= endOfMemory) continue;
        const CoverageGap gap = block.gap == CoverageGap::None ? CoverageGap::Untimed : block.gap;
        // Blocks share an entry only when both cause and driver result match, so one gap with two
        // different results gives two losses.
        const auto same = std::find_if(losses.begin(), losses.end(), [&](const CoverageLoss& loss) {
            return loss.gap == gap && loss.result == block.gapResult;
        });
        if (same != losses.end())
            ++same->blocks;
        else
            losses.push_back({gap, block.gapResult, 1});
    }
    std::stable_sort(losses.begin(), losses.end(), [](const CoverageLoss& a, const CoverageLoss& b) {
        return a.gap != b.gap ? a.gap < b.gap : a.result < b.result;
    });
    return losses;
}

// The loss must name a real gap, as those from CoverageLosses do, because the table has no row for
// None.
std::string CoverageLossText(const CoverageLoss& loss, int blockCount) {
    const GapWords& words = GapWordsOf[static_cast<std::size_t>(loss.gap) - 1];
    std::string text = std::to_string(loss.blocks) + " of " + std::to_string(blockCount) +
                       (blockCount == 1 ? " block " : " blocks ") + (loss.blocks == 1 ? "was" : "were") + " not " +
                       words.lost + ": " + words.cause;
    if (!loss.result.empty()) text += " (" + loss.result + ")";
    return text;
}

// The last decimal digit is dropped: 12040 % 1000 is 40, and 40 / 10 is 4.
std::string DriverVersionText(int version) {
    return std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10);
}

std::string ComputeCapabilityText(const DeviceRecord& device) {
    return std::to_string(device.computeCapabilityMajor) + "." + std::to_string(device.computeCapabilityMinor);
}

const char* OutcomeName(RunOutcome outcome) {
    // Indexed by the enum's value, so the names must stay in RunOutcome's order.
    constexpr const char* Names[] = {"completed", "stopped", "failed", "hung"};
    return Names[static_cast<int>(outcome)];
}

// One reading is enough for an answer, with the others counted as zero. Reasons of 0x1 (idle)
// alone give false, as that bit is not in ThrottleReasons; 0x5 gives true through 0x4.
std::optional<bool> Throttled(const BlockRecord& block) {
    if (!block.clockEventReasons && !block.powerViolation && !block.thermalViolation) return std::nullopt;
    return (block.clockEventReasons.value_or(0) & ThrottleReasons) != 0 || block.powerViolation.value_or(0) > 0 ||
           block.thermalViolation.value_or(0) > 0;
}

std::optional<std::int64_t> EccErrors(const BlockRecord& block) {
    if (!block.eccCorrected && !block.eccUncorrected) return std::nullopt;
    return block.eccCorrected.value_or(0) + block.eccUncorrected.value_or(0);
}

std::vector<std::string> ClockEventReasonNames(std::int64_t reasons) {
    struct Reason {
        std::int64_t bit;
        const char* name;
    };
    static constexpr Reason Names[] = {
        {0x1, "GPU idle"},
        {0x2, "applications clocks setting"},
        {0x4, "SW power cap"},
        {0x8, "HW slowdown"},
        {0x10, "sync boost"},
        {0x20, "SW thermal slowdown"},
        {0x40, "HW thermal slowdown"},
        {0x80, "HW power brake slowdown"},
        {0x100, "display clock setting"},
    };
    std::vector<std::string> names;
    // Bits still set after the table is done have no name and end as one hexadecimal entry: 0x204
    // gives "SW power cap" and "0x200".
    std::int64_t rest = reasons;
    for (const Reason& reason : Names) {
        if (!(reasons & reason.bit)) continue;
        names.emplace_back(reason.name);
        rest &= ~reason.bit;
    }
    if (rest) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(rest));
        names.emplace_back(hex);
    }
    return names;
}

std::string ClockEventReasonText(std::int64_t reasons) {
    std::string text;
    for (const std::string& name : ClockEventReasonNames(reasons)) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Two transfers a clock, bits turned into bytes: 10000 MHz over 256 bits gives 2 x 1e10 x 256 / 8
// = 6.4e11 bytes a second. Zero or negative input gives no peak, so nothing is divided by it
// later.
std::optional<double> PeakBandwidth(std::optional<std::int64_t> maxMemoryClockMHz,
                                    std::optional<std::int64_t> memoryBusWidthBits) {
    if (!maxMemoryClockMHz || !memoryBusWidthBits || *maxMemoryClockMHz <= 0 || *memoryBusWidthBits <= 0)
        return std::nullopt;
    return 2.0 * static_cast<double>(*maxMemoryClockMHz) * 1e6 * static_cast<double>(*memoryBusWidthBits) / 8.0;
}

std::optional<std::int64_t> EccErrorsDuringRun(const RunRecord& record) {
    if (record.gpu && record.gpu->before && record.gpu->after) {
        const GpuHealth& before = *record.gpu->before;
        const GpuHealth& after = *record.gpu->after;
        const auto rise = [](const std::optional<std::int64_t>& from, const std::optional<std::int64_t>& to) {
            // A counter that reads lower afterwards counts as no rise, so it cannot take away from
            // the other counter's errors.
            return from && to ? std::optional(std::max<std::int64_t>(*to - *from, 0)) : std::nullopt;
        };
        const auto corrected = rise(before.eccCorrectedVolatile, after.eccCorrectedVolatile);
        const auto uncorrected = rise(before.eccUncorrectedVolatile, after.eccUncorrectedVolatile);
        // One counter known at both ends suffices; otherwise the blocks' own counts are summed
        // below.
        if (corrected || uncorrected) return corrected.value_or(0) + uncorrected.value_or(0);
    }
    std::optional<std::int64_t> total;
    for (const BlockRecord& block : record.blocks) {
        if (const auto errors = EccErrors(block)) total = total.value_or(0) + *errors;
    }
    return total;
}

std::string BitMaskText(BitMask mask) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(mask.bits));
    return text;
}

namespace {

// An empty reading never erases a known one, and the first known one is taken as it is; combine
// runs only when both sides have a value.
template <typename Value, typename Combine>
void Merge(std::optional<Value>& into, const std::optional<Value>& from, Combine combine) {
    if (!from) return;
    into = into ? combine(*into, *from) : *from;
}

}  // namespace

// Call it once per pass, in pass order: the list of passes, the last pass number and the first
// pass with errors depend on it.
void MergePass(BlockRecord& block, const BlockRecord& pass) {
    PassRecord entry{pass.pass, pass.bandwidth, pass.errors, Throttled(pass), {}, {}};
    for (const ChartedReading& reading : ChartedReadings) entry.*reading.passValue = pass.*reading.value;
    if (block.passes.empty()) {
        // Copying the whole pass brings its own list of passes along, which the next line replaces
        // with the single entry.
        block = pass;
        block.passes = {entry};
    } else {
        const auto add = [](auto a, auto b) { return a + b; };
        const auto lower = [](auto a, auto b) { return std::min(a, b); };
        const auto higher = [](auto a, auto b) { return std::max(a, b); };
        const auto either = [](auto a, auto b) { return a | b; };
        Merge(block.errors, pass.errors, add);
        Merge(block.errorsStuck, pass.errorsStuck, add);
        Merge(block.errorsTransient, pass.errorsTransient, add);
        Merge(block.errorOffsetLowest, pass.errorOffsetLowest, lower);
        Merge(block.errorOffsetHighest, pass.errorOffsetHighest, higher);
        Merge(block.errorBits, pass.errorBits, [](BitMask a, BitMask b) { return BitMask{a.bits | b.bits}; });
        for (std::size_t i = 0; i < CheckPatternCount; ++i)
            Merge(block.errorsByPattern[i], pass.errorsByPattern[i], add);
        // Sorting comes before unique, which removes only neighbouring duplicates, and cutting
        // comes last so that the lowest distinct offsets are the ones kept.
        block.errorOffsets.insert(block.errorOffsets.end(), pass.errorOffsets.begin(), pass.errorOffsets.end());
        std::sort(block.errorOffsets.begin(), block.errorOffsets.end());
        block.errorOffsets.erase(std::unique(block.errorOffsets.begin(), block.errorOffsets.end()),
                                 block.errorOffsets.end());
        if (block.errorOffsets.size() > KeptErrorOffsets) block.errorOffsets.resize(KeptErrorOffsets);
        Merge(block.memoryClockLowest, pass.memoryClockLowest, lower);
        Merge(block.memoryClockHighest, pass.memoryClockHighest, higher);
        Merge(block.smClockLowest, pass.smClockLowest, lower);
        Merge(block.smClockHighest, pass.smClockHighest, higher);
        Merge(block.temperatureHighest, pass.temperatureHighest, higher);
        Merge(block.powerHighest, pass.powerHighest, higher);
        Merge(block.clockEventReasons, pass.clockEventReasons, either);
        Merge(block.powerViolation, pass.powerViolation, add);
        Merge(block.thermalViolation, pass.thermalViolation, add);
        Merge(block.eccCorrected, pass.eccCorrected, add);
        Merge(block.eccUncorrected, pass.eccUncorrected, add);
        Merge(block.gpuSamples, pass.gpuSamples, add);
        // Round times are not combined: the block holds those of the latest pass.
        block.roundMilliseconds = pass.roundMilliseconds;
        if (block.failure.empty()) block.failure = pass.failure;
        // Gap and result are taken together, so the result kept belongs to the first cause.
        if (block.gap == CoverageGap::None) {
            block.gap = pass.gap;
            block.gapResult = pass.gapResult;
        }
        block.pass = pass.pass;
        block.passes.push_back(entry);
    }
    // Recomputed from every pass, since a median cannot be updated from the previous median alone.
    std::vector<double> bandwidths;
    block.firstErrorPass.reset();
    for (const PassRecord& each : block.passes) {
        if (each.bandwidth) bandwidths.push_back(*each.bandwidth);
        if (!block.firstErrorPass && each.errors.value_or(0) > 0) block.firstErrorPass = each.pass;
    }
    block.passCount = static_cast<std::int64_t>(block.passes.size());
    block.bandwidthMedian = Median(bandwidths);
    if (!bandwidths.empty()) {
        const auto [lowest, highest] = std::minmax_element(bandwidths.begin(), bandwidths.end());
        block.bandwidthLowest = *lowest;
        block.bandwidthHighest = *highest;
        // Passes of 90, 100 and 120 give (120 - 90) / 100 = 0.3; a median of zero is never divided
        // by.
        if (*block.bandwidthMedian > 0) block.bandwidthVariation = (*highest - *lowest) / *block.bandwidthMedian;
    }
    // Passes without a bandwidth are left out of the median, so a failed later pass does not cost
    // the block its figure.
    if (block.passes.size() > 1) block.bandwidth = block.bandwidthMedian;
}
