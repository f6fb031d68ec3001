// What the results show that a reader must be told, as values: a finding has
// a kind, the device and blocks it concerns, and the figures that prove it.
// The run's summary, the fleet report, its metrics and the console all take
// the same findings; words are made from them only where they are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "block_summary.h"
#include "run_constants.h"
#include "run_record.h"

// How grave a finding is, the gravest last.
enum class Severity {
    Notice,      // worth a look, not a fault of the device: throttling
    Degraded,    // the memory is slower than it should be
    Incomplete,  // part of the device went unmeasured or unchecked
    Failure,     // the run, or its results, failed
    Fault,       // the memory is faulty
};

// Where a finding comes from: what the device's GPU told, a soak's passes,
// the device's blocks, the fleet the device stands in, a node's own record,
// or a baseline. A run's summary gives the findings of the GPU and the soak.
enum class FindingSource { Gpu, Soak, Blocks, Fleet, Node, Baseline };

// Every kind of finding: its words, which every text of the kind starts
// with; its name as a metric label value; its severity; the exit status it
// implies for a run; and its source.
#define VELORIA_FINDING_KINDS(KIND)                                                                                   \
    KIND(SetupFailed, "set-up failed", "setup_failed", Failure, ExitFailure, Blocks)                                  \
    KIND(NoBlockMeasured, "no block measured", "no_block_measured", Failure, ExitFailure, Blocks)                     \
    KIND(BlocksNotMeasured, "blocks not measured", "blocks_not_measured", Incomplete, ExitIncompleteCoverage, Blocks) \
    KIND(BlocksNotChecked, "blocks not checked", "blocks_not_checked", Incomplete, ExitIncompleteCoverage, Blocks)    \
    KIND(Stopped, "stopped", "stopped", Incomplete, ExitIncompleteCoverage, Blocks)                                   \
    KIND(NotRun, "not run", "not_run", Incomplete, ExitIncompleteCoverage, Node)                                      \
    KIND(MemoryErrors, "memory errors", "memory_errors", Fault, ExitMemoryErrors, Blocks)                             \
    KIND(ThrottledBlocks, "throttled blocks", "throttled_blocks", Notice, ExitSuccess, Gpu)                           \
    KIND(EccErrors, "ECC errors in blocks", "ecc_errors", Fault, ExitMemoryErrors, Gpu)                               \
    KIND(RowRemappingPending, "row remapping pending", "row_remapping_pending", Degraded, ExitSuccess, Gpu)           \
    KIND(RowRemappingFailed, "row remapping failed", "row_remapping_failed", Fault, ExitSuccess, Gpu)                 \
    KIND(BelowPeak, "below", "below_peak", Degraded, ExitSuccess, Gpu)                                                \
    KIND(UnstableBandwidth, "unstable bandwidth", "unstable_bandwidth", Degraded, ExitSuccess, Soak)                  \
    KIND(ErrorsUnderLoad, "errors under load", "errors_under_load", Fault, ExitMemoryErrors, Soak)                    \
    KIND(SlowDevice, "slow device", "slow_device", Degraded, ExitSuccess, Fleet)                                      \
    KIND(SlowBlocks, "slow blocks", "slow_blocks", Degraded, ExitSuccess, Fleet)                                      \
    KIND(NoResultFile, "no result file", "no_result_file", Failure, ExitFailure, Node)                                \
    KIND(NoResults, "no results", "no_results", Failure, ExitFailure, Node)                                           \
    KIND(RunNotFinished, "the run did not finish", "run_not_finished", Failure, ExitFailure, Node)                    \
    KIND(IncompleteCoverage, "incomplete coverage", "incomplete_coverage", Incomplete, ExitIncompleteCoverage, Node)  \
    KIND(RunFailed, "exit status", "run_failed", Failure, ExitFailure, Node)                                          \
    KIND(Regressed, "regressed", "regressed", Degraded, ExitSuccess, Baseline)                                        \
    KIND(NewSlowBlocks, "new slow blocks", "new_slow_blocks", Degraded, ExitSuccess, Baseline)                        \
    KIND(Disappeared, "disappeared", "disappeared", Failure, ExitFailure, Baseline)

enum class FindingKind {
#define VELORIA_FINDING_ENUM(id, words, label, severity, exitStatus, source) id,
    VELORIA_FINDING_KINDS(VELORIA_FINDING_ENUM)
#undef VELORIA_FINDING_ENUM
};

struct FindingKindInfo {
    FindingKind kind;
    std::string_view words;
    std::string_view label;
    Severity severity;
    int exitStatus;
    FindingSource source;
};

inline constexpr FindingKindInfo FindingKinds[] = {
#define VELORIA_FINDING_INFO(id, words, label, severity, exitStatus, source) \
    {FindingKind::id, words, label, Severity::severity, exitStatus, FindingSource::source},
    VELORIA_FINDING_KINDS(VELORIA_FINDING_INFO)
#undef VELORIA_FINDING_INFO
};

constexpr const FindingKindInfo& InfoOf(FindingKind kind) { return FindingKinds[static_cast<std::size_t>(kind)]; }

struct Finding {
    Finding() = default;
    explicit Finding(FindingKind findingKind, std::vector<int> findingBlocks = {})
        : kind(findingKind), blocks(std::move(findingBlocks)) {}
    // A figure set within an expression:
    // Finding(FindingKind::MemoryErrors, {2}).With(&Finding::errors, 7).
    template <typename Value, typename Given>
    Finding& With(Value Finding::*member, Given value) {
        this->*member = std::move(value);
        return *this;
    }

    FindingKind kind = FindingKind::SetupFailed;
    std::optional<int> device;  // the driver's number, where known
    std::vector<int> blocks;    // those it concerns, ascending
    // The figures that prove it, each where the kind has it.
    std::optional<std::int64_t> errors;  // memory errors: differing element reads
    std::optional<std::int64_t> eccCorrected;
    std::optional<std::int64_t> eccUncorrected;
    // A share: the median of the peak, of the name's median or of the
    // earlier median; the slowest slow block of the median; the widest
    // spread over a soak's passes.
    std::optional<double> ratio;
    std::optional<double> threshold;  // below peak: the share asked for
    std::optional<double> reference;  // bytes a second: the peak, the earlier median
    std::optional<int> firstPass;     // errors under load: the first pass with errors; stopped: its pass
    std::optional<int> atBlock;       // stopped: the block the stop came in
    std::optional<int> blockCount;    // stopped: the device's blocks
    std::optional<int> exitStatus;    // a node's run: its exit status, missing when it did not finish
    std::string file;                 // no result file: the summary that lists the device
    std::string node;                 // disappeared: the node it was on in the baseline

    bool operator==(const Finding&) const = default;
};

// Every block of a list named, as the result files keep them.
inline constexpr std::size_t AllBlocks = std::numeric_limits<std::size_t>::max();
// On a terminal a list names this many numbers or runs and counts the rest:
// a line per device stays a line with thousands of slow blocks.
inline constexpr std::size_t NamedBlocksOnTerminal = 3;

// "3-5, 9" for 3, 4, 5, 9 in any order; past `named` numbers or runs, the
// count of the blocks left: "3, 17, 22-24 and 145 more".
std::string BlockList(std::vector<int> blocks, std::size_t named = AllBlocks);

// A finding in words, its block lists naming at most `named` numbers or runs:
//   "memory errors: 7 in blocks 2, 5"
//   "throttled blocks: 3-5, 9"
//   "ECC errors in blocks: 2 (3 corrected, 0 uncorrected)"
//   "below 70% of peak: median 52% of 936.0 GB/s"
//   "unstable bandwidth: blocks 3, 7 (spread up to 14% over the passes)"
//   "errors under load: blocks 4 (first in pass 3)"
//   "stopped: at block 7 of 14, blocks 7-14 not measured"
//   "slow device: median 50% of its name's median"
//   "slow blocks: 2, 9 (slowest at 10%)"
//   "no result file (only in n2/summary.json)", "no results (exit status 1)"
//   "regressed: median 80% of its earlier 20.00 GB/s"
//   "disappeared: in the baseline on gpu02 as device 1, not in these results"
std::string FindingText(const Finding& finding, std::size_t named = AllBlocks);
// What the finding is, without its details: the words before the first
// ": " of its text ("memory errors", "below 70% of peak").
std::string FindingHeadline(const Finding& finding);
std::vector<std::string> FindingTexts(const std::vector<Finding>& findings, std::size_t named = AllBlocks);

// A memory fault or a failure: what takes a node or a GPU out of service,
// as against throttling, slow or unchecked blocks, which are told beside it.
inline bool IsProblem(const Finding& finding) {
    const Severity severity = InfoOf(finding.kind).severity;
    return severity == Severity::Fault || severity == Severity::Failure;
}

// True when a finding of the kind stands in the list.
bool HasFinding(const std::vector<Finding>& findings, FindingKind kind);

// The figures a device's GPU findings come from.
struct GpuFigures {
    std::vector<int> throttledBlocks;
    std::vector<int> blocksWithEccErrors;
    std::optional<std::int64_t> eccCorrected;  // in the blocks
    std::optional<std::int64_t> eccUncorrected;
    std::optional<bool> rowRemappingPending;
    std::optional<bool> rowRemappingFailed;
    std::optional<double> median;  // of the blocks' bandwidths
    std::optional<double> peakBandwidth;
};

// From a device's blocks and what the management library told of it; the
// row remapping as last read (after the run, else before it).
GpuFigures GpuFiguresOf(const BlockSummary& blocks, const std::optional<GpuRecord>& gpu);

// The median over the peak; missing without both or for a peak of 0.
std::optional<double> PeakShare(const std::optional<double>& median, const std::optional<double>& peak);

// In this order, each only where it applies: throttled blocks, ECC errors in
// blocks, row remapping pending, row remapping failed, and a median below
// peakThreshold times the peak.
std::vector<Finding> GpuFindings(const GpuFigures& figures, double peakThreshold);

// What a soak shows, each only where it applies: blocks whose (highest -
// lowest) / median over the passes is above variationThreshold; blocks whose
// check found no errors in the first pass but did in a later one.
std::vector<Finding> SoakFindings(const std::vector<BlockRecord>& blocks, double variationThreshold);

struct DeviceThresholds {
    double peak = DefaultPeakThreshold;
    double variation = DefaultVariationThreshold;
};
// What a device's own result shows, in the order a report gives them: a
// failed set-up or no block measured, else the blocks not measured (the end
// of the device's memory is not one of them, see EndOfMemory); the
// blocks measured but not checked by a run that checks; memory errors; then
// the GPU's and the soak's findings. The summary is of the record's blocks.
std::vector<Finding> DeviceFindings(const RunRecord& record, const BlockSummary& summary, bool verify,
                                    const DeviceThresholds& thresholds);

// The exit status a device's findings give its run, each kind's own
// (FindingKinds): a failure (1) before memory errors (3) before blocks left
// out (4); 0 when none of them stands. The run and the report both judge a
// device by it, so that a run's status and its report agree.
int ExitStatusOf(const std::vector<Finding>& findings);
