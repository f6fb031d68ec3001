// The fleet report's judging: each device on its own, then against the
// devices of its name.
#include <algorithm>
#include <functional>
#include <map>

#include "block_summary.h"
#include "findings.h"
#include "fleet_parts.h"

namespace {

// Stamps each finding with the row's device number, so that number must be set on the row before
// it is judged. Findings are appended, so the order of the calls is the order in which they read.
void AddFindings(FleetRow& row, std::vector<Finding> findings) {
    for (Finding& finding : findings) {
        finding.device = row.device;
        row.findings.push_back(std::move(finding));
    }
}

// The lowest or highest of the readings so far and the block's.
template <typename Value, typename Better>
void Extreme(std::optional<Value>& kept, const std::optional<Value>& reading, Better better) {
    // A missing reading never replaces a kept one, and the first present one is taken without
    // comparison. With the higher kept, 70, missing and 75 give 75.
    if (reading && (!kept || better(*reading, *kept))) kept = reading;
}

void AddReadings(BlockReadings& readings, const BlockRecord& block) {
    // Comparators without a type, so that one pair serves both the integer readings and the power,
    // a double.
    const std::less<> lower;
    const std::greater<> higher;
    Extreme(readings.memoryClockLowest, block.memoryClockLowest, lower);
    Extreme(readings.memoryClockHighest, block.memoryClockHighest, higher);
    Extreme(readings.smClockLowest, block.smClockLowest, lower);
    Extreme(readings.smClockHighest, block.smClockHighest, higher);
    Extreme(readings.temperatureHighest, block.temperatureHighest, higher);
    Extreme(readings.powerHighest, block.powerHighest, higher);
}

}  // namespace

void AddFinding(FleetRow& row, Finding finding) { AddFindings(row, {std::move(finding)}); }

// Takes one of three paths: not run, known from a summary, or a full record. The not-run test
// comes first because a summary's row may carry both flags. Only the last path reads the run, so a
// summary-only row must hold its figures before the call.
void JudgeDevice(FleetRow& row, const RunRecord& run, const FleetThresholds& thresholds) {
    if (row.notRun) {
        // Neither set up nor failed: nothing of it was measured.
        AddFinding(row, Finding(FindingKind::NotRun));
        return;
    }
    if (row.summaryOnly) {
        AddFinding(row, Finding(FindingKind::NoResultFile).With(&Finding::file, row.file));
        if (!row.setupSucceeded) AddFinding(row, Finding(FindingKind::SetupFailed));
        // Missing errors count as zero here, so an unchecked memory raises no finding.
        if (row.errors.value_or(0) > 0) {
            AddFinding(row,
                       Finding(FindingKind::MemoryErrors, row.blocksWithErrors).With(&Finding::errors, row.errors));
        }
        row.peakShare = PeakShare(row.gpuFigures.median, row.gpuFigures.peakBandwidth);
        AddFindings(row, GpuFindings(row.gpuFigures, thresholds.peak));
        return;
    }
    const std::vector<BlockRecord>& blocks = run.blocks;
    const BlockSummary summary = SummarizeBlocks(blocks);
    row.lowest = summary.lowest;
    row.slowestBlock = summary.slowestBlock;
    row.errors = summary.errors;
    row.blocksWithErrors = summary.blocksWithErrors;
    // The figures come before the peak share and the loop below, which both take the median from
    // them.
    row.gpuFigures = GpuFiguresOf(summary, row.gpu);
    row.peakShare = PeakShare(row.gpuFigures.median, row.gpuFigures.peakBandwidth);
    row.eccErrors = EccErrorsDuringRun(run);
    AddFindings(row, DeviceFindings(run, summary, row.verify.value_or(false), {thresholds.peak, thresholds.variation}));
    row.blocks.reserve(blocks.size());
    for (const BlockRecord& block : blocks) {
        const std::optional<bool> throttled = Throttled(block);
        row.blocks.push_back({block.number, throttled, block.bandwidth, block.errors});
        AddReadings(row.readings, block);
        // With a threshold of 0.8 and a median of 100, a block at 79 is slow and one at 80 is not.
        // A block whose throttling is unknown is judged as if not throttled.
        if (row.gpuFigures.median && *row.gpuFigures.median > 0 && block.bandwidth &&
            *block.bandwidth < thresholds.block * *row.gpuFigures.median && !throttled.value_or(false)) {
            row.slowBlocks.push_back(block.number);
        }
    }
}

// Two passes, because a name's median needs the medians of all its devices first. Call it once per
// report, after the rows are judged: it appends findings, and a second call would repeat them.
void FlagSlowDevicesAndBlocks(FleetReport& report) {
    std::map<std::string, std::vector<double>> medians;
    for (const FleetRow& row : report.rows) {
        if (row.name && row.gpuFigures.median) medians[*row.name].push_back(*row.gpuFigures.median);
    }
    std::map<std::string, double> nameMedians;
    // Each list was made by adding a value, so none is empty when its median is dereferenced.
    for (const auto& [name, values] : medians) nameMedians[name] = *Median(values);
    for (FleetRow& row : report.rows) {
        if (!row.gpuFigures.median) continue;
        if (row.name) {
            row.nameMedian = nameMedians.at(*row.name);
            // Medians of 100, 98 and 80 have the median 98. At a threshold of 0.9 the limit is
            // 88.2, so the last device is flagged with a ratio of about 0.82.
            if (*row.nameMedian > 0 && *row.gpuFigures.median < report.thresholds.device * *row.nameMedian)
                AddFinding(
                    row,
                    Finding(FindingKind::SlowDevice).With(&Finding::ratio, *row.gpuFigures.median / *row.nameMedian));
        }
        if (!row.slowBlocks.empty()) {
            // The slowest of the slow blocks: a throttled block may be slower.
            std::vector<int> slow = row.slowBlocks;
            std::sort(slow.begin(), slow.end());
            std::optional<double> lowest;
            for (const FleetBlock& block : row.blocks) {
                if (block.bandwidth && std::binary_search(slow.begin(), slow.end(), block.number)) {
                    lowest = std::min(lowest.value_or(*block.bandwidth), *block.bandwidth);
                }
            }
            // The list is moved into the finding, so the search above must be over by now.
            Finding finding(FindingKind::SlowBlocks, std::move(slow));
            if (lowest && *row.gpuFigures.median > 0) finding.ratio = *lowest / *row.gpuFigures.median;
            AddFinding(row, std::move(finding));
        }
    }
}
