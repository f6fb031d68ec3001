/*
 * Derives findings from a device's blocks and GPU readings, and turns findings into words.
 * DeviceFindings judges the record's blocks itself, then appends what GpuFindings makes of the
 * figures gathered by GpuFiguresOf and what SoakFindings makes of the passes; ExitStatusOf reduces
 * such a list to one status. For the words, FindingText joins FindingHeadline and Details, which
 * both choose by kind, so a new kind with figures to show needs a case in one of them. The
 * functions share no state and pass everything by value or const reference.
 */
#include "findings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// A share as a whole percent, never rounded up to the threshold it is below.
std::string PercentBelow(double share) {
    // Rounding 0.699 to "70%" would contradict a headline of "below 70% of peak", so it is floored
    // to "69%". The tiny addition makes up for binary fractions: 0.29 * 100 comes out just under
    // 29 and would otherwise give "28%".
    return std::to_string(static_cast<long long>(std::floor(share * 100 + 1e-12))) + "%";
}

// The threshold as given: "70%", "72.5%".
std::string PercentOf(double fraction) {
    char text[32];
    // %g drops trailing zeros and keeps six significant digits, which also hides the binary noise
    // of the multiplication: 0.07 gives "7%".
    std::snprintf(text, sizeof text, "%g%%", fraction * 100);
    return text;
}

// Rounds to the nearest percent, so 0.996 shows as "100%"; a share told against a threshold goes
// through PercentBelow instead.
std::string Percent(double fraction) { return std::to_string(std::lround(fraction * 100)) + "%"; }

std::string GigabytesPerSecond(double bytesPerSecond, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f GB/s", decimals, bytesPerSecond / 1e9);
    return text;
}

std::string Count(const std::optional<std::int64_t>& count) { return std::to_string(count.value_or(0)); }

// A health value as last read.
std::optional<bool> Latest(const std::optional<GpuRecord>& gpu, std::optional<bool> GpuHealth::*value) {
    if (!gpu) return std::nullopt;
    // The later reading counts only if it holds this very value; otherwise the one from before the
    // run is used. Each value falls back on its own, so two values of one GPU may come from
    // different readings.
    if (gpu->after && (*gpu->after).*value) return (*gpu->after).*value;
    if (gpu->before) return (*gpu->before).*value;
    return std::nullopt;
}

// The words after the headline, without the ": " between; empty for a kind
// that has none.
std::string Details(const Finding& finding, std::size_t named) {
    const std::string blocks = BlockList(finding.blocks, named);
    switch (finding.kind) {
        case FindingKind::BlocksNotMeasured:
        case FindingKind::BlocksNotChecked:
        case FindingKind::ThrottledBlocks:
        case FindingKind::NewSlowBlocks:
            return blocks;
        case FindingKind::MemoryErrors:
            return Count(finding.errors) + " in blocks " + blocks;
        case FindingKind::Stopped: {
            // Where the stop came, then the blocks it left unmeasured: none
            // where a soak's pass after the first was cut short, as its
            // blocks hold the earlier passes' figures.
            std::string where;
            if (finding.atBlock) {
                where = "at block " + std::to_string(*finding.atBlock);
                if (finding.blockCount) where += " of " + std::to_string(*finding.blockCount);
            }
            // For a stop, firstPass holds the pass it came in, and pass 1 goes unmentioned. A stop
            // at block 7 of 14 in pass 2 that left nothing unmeasured reads "at block 7 of 14 in
            // pass 2".
            if (finding.firstPass.value_or(1) > 1)
                where += (where.empty() ? "in pass " : " in pass ") + std::to_string(*finding.firstPass);
            if (finding.blocks.empty()) return where;
            return where + (where.empty() ? "blocks " : ", blocks ") + blocks + " not measured";
        }
        case FindingKind::EccErrors:
            return blocks + " (" + Count(finding.eccCorrected) + " corrected, " + Count(finding.eccUncorrected) +
                   " uncorrected)";
        case FindingKind::BelowPeak:
            return "median " + PercentBelow(finding.ratio.value_or(0)) + " of " +
                   GigabytesPerSecond(finding.reference.value_or(0), 1);
        case FindingKind::UnstableBandwidth:
            return "blocks " + blocks + " (spread up to " +
                   std::to_string(std::llround(finding.ratio.value_or(0) * 100)) + "% over the passes)";
        case FindingKind::ErrorsUnderLoad:
            return "blocks " + blocks + " (first in pass " + std::to_string(finding.firstPass.value_or(0)) + ")";
        case FindingKind::SlowDevice:
            return "median " + Percent(finding.ratio.value_or(0)) + " of its name's median";
        case FindingKind::SlowBlocks:
            return blocks + (finding.ratio ? " (slowest at " + Percent(*finding.ratio) + ")" : "");
        case FindingKind::Regressed:
            return "median " + Percent(finding.ratio.value_or(0)) + " of its earlier " +
                   GigabytesPerSecond(finding.reference.value_or(0), 2);
        case FindingKind::Disappeared:
            return "in the baseline on " + finding.node +
                   (finding.device ? " as device " + std::to_string(*finding.device) : std::string()) +
                   ", not in these results";
        // Kinds without details, and those whose figures stand in the headline, such as NoResults;
        // the empty text makes FindingText leave out the ": ".
        default:
            return "";
    }
}

std::string ExitStatusText(const std::optional<int>& status) {
    return status ? "exit status " + std::to_string(*status) : "the run did not finish";
}

}  // namespace

// Works on its own copy, since it sorts and drops duplicates: a run is found by comparing
// neighbours, and a repeated number would break it in two.
std::string BlockList(std::vector<int> blocks, std::size_t named) {
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    std::string text;
    std::size_t items = 0;
    for (std::size_t i = 0; i < blocks.size(); ++items) {
        // The limit counts items, a run being one, but the remainder counts blocks. For 3, 4, 5, 9
        // with a limit of 1, the first item takes i to 3 and the text ends as "3-5 and 1 more".
        if (items == named) return text + " and " + std::to_string(blocks.size() - i) + " more";
        std::size_t last = i;
        while (last + 1 < blocks.size() && blocks[last + 1] == blocks[last] + 1) ++last;
        text += (text.empty() ? "" : ", ") + std::to_string(blocks[i]);
        if (last > i) text += "-" + std::to_string(blocks[last]);
        i = last + 1;
    }
    return text;
}

std::string FindingHeadline(const Finding& finding) {
    const std::string words(InfoOf(finding.kind).words);
    switch (finding.kind) {
        case FindingKind::BelowPeak:
            return words + " " + PercentOf(finding.threshold.value_or(0)) + " of peak";
        case FindingKind::NoResultFile:
            return words + " (only in " + finding.file + ")";
        case FindingKind::NoResults:
            return words + " (" + ExitStatusText(finding.exitStatus) + ")";
        case FindingKind::IncompleteCoverage:
            return words + " (" + ExitStatusText(finding.exitStatus) + ")";
        // Here the status text replaces the kind's own words, which are "exit status" already and
        // would otherwise stand twice.
        case FindingKind::RunFailed:
            return ExitStatusText(finding.exitStatus);
        default:
            return words;
    }
}

std::string FindingText(const Finding& finding, std::size_t named) {
    const std::string details = Details(finding, named);
    return FindingHeadline(finding) + (details.empty() ? "" : ": " + details);
}

std::vector<std::string> FindingTexts(const std::vector<Finding>& findings, std::size_t named) {
    std::vector<std::string> texts;
    texts.reserve(findings.size());
    for (const Finding& finding : findings) texts.push_back(FindingText(finding, named));
    return texts;
}

bool HasFinding(const std::vector<Finding>& findings, FindingKind kind) {
    return std::any_of(findings.begin(), findings.end(),
                       [kind](const Finding& finding) { return finding.kind == kind; });
}

GpuFigures GpuFiguresOf(const BlockSummary& blocks, const std::optional<GpuRecord>& gpu) {
    GpuFigures figures;
    figures.throttledBlocks = blocks.throttledBlocks;
    figures.blocksWithEccErrors = blocks.blocksWithEccErrors;
    figures.eccCorrected = blocks.eccCorrected;
    figures.eccUncorrected = blocks.eccUncorrected;
    figures.rowRemappingPending = Latest(gpu, &GpuHealth::rowRemappingPending);
    figures.rowRemappingFailed = Latest(gpu, &GpuHealth::rowRemappingFailed);
    figures.median = blocks.median;
    // Without a GPU record the peak and both row remapping values stay missing, so GpuFindings
    // reports nothing on them; the figures counted in the blocks are kept all the same.
    if (gpu) figures.peakBandwidth = gpu->peakBandwidth;
    return figures;
}

std::optional<double> PeakShare(const std::optional<double>& median, const std::optional<double>& peak) {
    // Written as a negation so that a NaN peak is turned away along with 0 and negative ones; a
    // test for <= 0 would let it through.
    if (!median || !peak || !(*peak > 0)) return std::nullopt;
    return *median / *peak;
}

std::vector<Finding> GpuFindings(const GpuFigures& figures, double peakThreshold) {
    std::vector<Finding> findings;
    if (!figures.throttledBlocks.empty())
        findings.push_back(Finding(FindingKind::ThrottledBlocks, figures.throttledBlocks));
    if (!figures.blocksWithEccErrors.empty()) {
        findings.push_back(Finding(FindingKind::EccErrors, figures.blocksWithEccErrors)
                               .With(&Finding::eccCorrected, figures.eccCorrected.value_or(0))
                               .With(&Finding::eccUncorrected, figures.eccUncorrected.value_or(0)));
    }
    if (figures.rowRemappingPending.value_or(false)) findings.push_back(Finding(FindingKind::RowRemappingPending));
    if (figures.rowRemappingFailed.value_or(false)) findings.push_back(Finding(FindingKind::RowRemappingFailed));
    // Strictly below: a median exactly at the threshold is no finding. With a peak of 936 GB/s and
    // a threshold of 0.7 the limit is 655.2 GB/s, so a median of 486.72 GB/s is reported with a
    // ratio of 0.52.
    if (figures.median && figures.peakBandwidth && *figures.peakBandwidth > 0 &&
        *figures.median < peakThreshold * *figures.peakBandwidth) {
        findings.push_back(Finding(FindingKind::BelowPeak)
                               .With(&Finding::ratio, *figures.median / *figures.peakBandwidth)
                               .With(&Finding::threshold, peakThreshold)
                               .With(&Finding::reference, *figures.peakBandwidth));
    }
    // The figures list blocks in the order the record had them, while a finding promises them
    // ascending.
    for (Finding& finding : findings) std::sort(finding.blocks.begin(), finding.blocks.end());
    return findings;
}

std::vector<Finding> SoakFindings(const std::vector<BlockRecord>& blocks, double variationThreshold) {
    Finding unstable(FindingKind::UnstableBandwidth);
    // Set to 0 rather than left missing because the loop dereferences it to keep the widest
    // spread; if no block qualifies, the whole finding is dropped.
    unstable.ratio = 0.0;
    Finding late(FindingKind::ErrorsUnderLoad);
    for (const BlockRecord& block : blocks) {
        if (block.passCount.value_or(1) > 1 && block.bandwidthVariation &&
            *block.bandwidthVariation > variationThreshold) {
            unstable.blocks.push_back(block.number);
            unstable.ratio = std::max(*unstable.ratio, *block.bandwidthVariation);
        }
        // A missing pass counts as 1, so neither a block without errors nor one that failed from
        // the first pass is listed. Blocks 4 and 9 with first errors in passes 3 and 5 give a
        // firstPass of 3.
        if (block.firstErrorPass.value_or(1) > 1) {
            late.blocks.push_back(block.number);
            const int pass = static_cast<int>(*block.firstErrorPass);
            late.firstPass = std::min(late.firstPass.value_or(pass), pass);
        }
    }
    std::vector<Finding> findings;
    for (Finding* finding : {&unstable, &late}) {
        if (finding->blocks.empty()) continue;
        std::sort(finding->blocks.begin(), finding->blocks.end());
        findings.push_back(std::move(*finding));
    }
    return findings;
}

std::vector<Finding> DeviceFindings(const RunRecord& record, const BlockSummary& summary, bool verify,
                                    const DeviceThresholds& thresholds) {
    std::vector<Finding> findings;
    std::vector<int> unmeasured, unchecked;
    // A stop leaves the block it came in and every later one unmeasured,
    // and nothing failed there; 0 for a run not stopped.
    const bool stopped = record.end && record.end->outcome == RunOutcome::Stopped;
    const int stoppedAt = stopped ? record.end->atBlock.value_or(0) : 0;
    const std::int32_t endOfMemory = EndOfMemory(record);
    for (const BlockRecord& block : record.blocks) {
        // A block without a bandwidth counts as unmeasured only before the end of the memory. The
        // block a stop came in is left to the Stopped finding, so that it is not told as a failure
        // too.
        if (!block.bandwidth && block.number < endOfMemory && block.number != stoppedAt)
            unmeasured.push_back(block.number);
        // Measured, but its check failed: its memory is not known good.
        if (verify && block.bandwidth && !block.errors) unchecked.push_back(block.number);
    }
    // At most one of these three is given: where nothing was measured, a list of the unmeasured
    // blocks would add nothing.
    if (!record.setupSucceeded) {
        findings.push_back(Finding(FindingKind::SetupFailed));
    } else if (summary.measuredBlocks == 0) {
        findings.push_back(Finding(FindingKind::NoBlockMeasured));
    } else if (!unmeasured.empty()) {
        findings.push_back(Finding(FindingKind::BlocksNotMeasured, std::move(unmeasured)));
    }
    if (!unchecked.empty()) findings.push_back(Finding(FindingKind::BlocksNotChecked, std::move(unchecked)));
    if (stoppedAt > 0) {
        std::vector<int> notReached;
        // The count may be missing or lower than the stop's block; raising it to stoppedAt makes
        // the loop look at that block at least. A stop at block 7 without a count checks block 7
        // alone.
        const int count = std::max(record.memoryBlockCount.value_or(0), stoppedAt);
        for (int number = stoppedAt; number <= count; ++number) {
            const auto block = std::find_if(record.blocks.begin(), record.blocks.end(),
                                            [number](const BlockRecord& b) { return b.number == number; });
            // Looked up by number, not by position, since a block after the stop may have no
            // record at all. A block that kept a bandwidth, as from an earlier pass, was reached,
            // so the list can end up empty.
            if (block == record.blocks.end() || !block->bandwidth) notReached.push_back(number);
        }
        // The finding is made even with an empty list, as the stop itself must be told. The block
        // count is given only when the record has one, so that the text never names a total taken
        // from stoppedAt.
        findings.push_back(
            Finding(FindingKind::Stopped, std::move(notReached))
                .With(&Finding::firstPass, record.end->passes)
                .With(&Finding::atBlock, stoppedAt)
                .With(&Finding::blockCount, record.memoryBlockCount ? std::optional<int>(count) : std::nullopt));
    }
    if (summary.errors.value_or(0) > 0) {
        findings.push_back(
            Finding(FindingKind::MemoryErrors, summary.blocksWithErrors).With(&Finding::errors, summary.errors));
    }
    // Each list is copied out of the braces, whose elements are const, so moving findings out of
    // the copy is allowed. The order, GPU before soak, is the one a reader sees.
    for (std::vector<Finding> more : {GpuFindings(GpuFiguresOf(summary, record.gpu), thresholds.peak),
                                      SoakFindings(record.blocks, thresholds.variation)}) {
        for (Finding& finding : more) findings.push_back(std::move(finding));
    }
    const std::optional<int> device = record.device ? std::optional<int>(record.device->number) : std::nullopt;
    // Done last so that it reaches every finding, including those of GpuFindings and SoakFindings,
    // which know no device.
    for (Finding& finding : findings) {
        finding.device = device;
        std::sort(finding.blocks.begin(), finding.blocks.end());
    }
    return findings;
}

int ExitStatusOf(const std::vector<Finding>& findings) {
    // The outer loop sets the precedence, whatever the order of the findings: blocks not measured
    // (4) listed before memory errors (3) still give 3. A kind with another status leaves the
    // result at ExitSuccess, as RowRemappingFailed does although its severity is Fault.
    for (const int status : {ExitFailure, ExitMemoryErrors, ExitIncompleteCoverage}) {
        if (std::any_of(findings.begin(), findings.end(),
                        [status](const Finding& finding) { return InfoOf(finding.kind).exitStatus == status; }))
            return status;
    }
    return ExitSuccess;
}
