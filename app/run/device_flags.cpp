/*
 * Turns per-block measurements and a device's health readings into short flag texts, and maps such
 * texts back to their kind. GpuFiguresOf gathers the block summary and the optional GPU record
 * into one GpuFigures, which GpuFlags then checks condition by condition. SoakFlags works straight
 * from the block records instead, comparing passes of the same block. Both hand their block
 * numbers to BlockList for a compact, bounded listing. The opening words of each flag must stay in
 * step with the FlagKinds table, because KindOfFlag recognises a flag by them alone.
 */
#include "device_flags.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// A share as a whole percent, never rounded up to the threshold it is below.
std::string PercentBelow(double share) {
    // The tiny addend absorbs binary rounding: 0.29 * 100 comes out just under 29 and would
    // otherwise be floored to 28. A share of 0.699 still gives 69%.
    return std::to_string(static_cast<long long>(std::floor(share * 100 + 1e-12))) + "%";
}

// The threshold as given: "70%", "72.5%".
std::string PercentOf(double fraction) {
    char text[32];
    std::snprintf(text, sizeof text, "%g%%", fraction * 100);
    return text;
}

std::string GigabytesPerSecond(double bytesPerSecond) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f GB/s", bytesPerSecond / 1e9);
    return text;
}

// A health value as last read.
std::optional<bool> Latest(const std::optional<GpuRecord>& gpu, std::optional<bool> GpuHealth::*value) {
    if (!gpu) return std::nullopt;
    // Chosen per value, not per reading: a later reading that lacks this one value falls back to
    // the earlier reading.
    if (gpu->after && (*gpu->after).*value) return (*gpu->after).*value;
    if (gpu->before) return (*gpu->before).*value;
    return std::nullopt;
}

}  // namespace

GpuFigures GpuFiguresOf(const BlockSummary& blocks, const std::optional<GpuRecord>& gpu) {
    GpuFigures figures;
    figures.throttledBlocks = blocks.throttledBlocks;
    figures.blocksWithEccErrors = blocks.blocksWithEccErrors;
    figures.eccCorrected = blocks.eccCorrected;
    figures.eccUncorrected = blocks.eccUncorrected;
    figures.rowRemappingPending = Latest(gpu, &GpuHealth::rowRemappingPending);
    figures.rowRemappingFailed = Latest(gpu, &GpuHealth::rowRemappingFailed);
    figures.median = blocks.median;
    if (gpu) figures.peakBandwidth = gpu->peakBandwidth;
    return figures;
}

std::optional<double> PeakShare(const std::optional<double>& median, const std::optional<double>& peak) {
    // Written as a negated comparison so that a NaN peak is refused along with zero and negative
    // ones.
    if (!median || !peak || !(*peak > 0)) return std::nullopt;
    return *median / *peak;
}

std::vector<std::string> GpuFlags(const GpuFigures& figures, double peakThreshold, std::size_t named) {
    std::vector<std::string> flags;
    if (!figures.throttledBlocks.empty())
        flags.push_back("throttled blocks: " + BlockList(figures.throttledBlocks, named));
    if (!figures.blocksWithEccErrors.empty()) {
        // A count that was not recorded is printed as 0.
        flags.push_back("ECC errors in blocks: " + BlockList(figures.blocksWithEccErrors, named) + " (" +
                        std::to_string(figures.eccCorrected.value_or(0)) + " corrected, " +
                        std::to_string(figures.eccUncorrected.value_or(0)) + " uncorrected)");
    }
    if (figures.rowRemappingPending.value_or(false)) flags.push_back("row remapping pending");
    if (figures.rowRemappingFailed.value_or(false)) flags.push_back("row remapping failed");
    // The comparison is strict, so a median exactly at the threshold is not flagged. With a peak
    // of 936 GB/s and a threshold of 0.7 the limit is 655.2 GB/s; a median of 490 GB/s is flagged
    // as 52%.
    if (figures.median && figures.peakBandwidth && *figures.peakBandwidth > 0 &&
        *figures.median < peakThreshold * *figures.peakBandwidth) {
        flags.push_back("below " + PercentOf(peakThreshold) + " of peak: median " +
                        PercentBelow(*figures.median / *figures.peakBandwidth) + " of " +
                        GigabytesPerSecond(*figures.peakBandwidth));
    }
    return flags;
}

std::string BlockList(std::vector<int> blocks, std::size_t named) {
    // The run search below needs ascending, distinct numbers; a duplicate would split a run in
    // two.
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    std::string text;
    std::size_t items = 0;
    // Each turn consumes a whole run, so items counts runs while i counts blocks. For 3, 4, 5, 9,
    // 12 with named at 2 the result is "3-5, 9 and 1 more".
    for (std::size_t i = 0; i < blocks.size(); ++items) {
        if (items == named) return text + " and " + std::to_string(blocks.size() - i) + " more";
        std::size_t last = i;
        while (last + 1 < blocks.size() && blocks[last + 1] == blocks[last] + 1) ++last;
        text += (text.empty() ? "" : ", ") + std::to_string(blocks[i]);
        if (last > i) text += "-" + std::to_string(blocks[last]);
        i = last + 1;
    }
    return text;
}

std::vector<std::string> SoakFlags(const std::vector<BlockRecord>& blocks, double variationThreshold,
                                   std::size_t named) {
    std::vector<int> unstable;
    double widest = 0;
    std::vector<int> late;
    std::optional<std::int64_t> firstLate;
    for (const BlockRecord& block : blocks) {
        // A missing pass count is taken as a single pass, which has no spread to judge.
        if (block.passCount.value_or(1) > 1 && block.bandwidthVariation &&
            *block.bandwidthVariation > variationThreshold) {
            unstable.push_back(block.number);
            widest = std::max(widest, *block.bandwidthVariation);
        }
        // A missing value reads as 1 and fails the test, so the dereferences inside are reached
        // only when the pass is present.
        if (block.firstErrorPass.value_or(1) > 1) {
            late.push_back(block.number);
            firstLate = std::min(firstLate.value_or(*block.firstErrorPass), *block.firstErrorPass);
        }
    }
    std::vector<std::string> flags;
    if (!unstable.empty()) {
        flags.push_back("unstable bandwidth: blocks " + BlockList(unstable, named) + " (spread up to " +
                        std::to_string(std::llround(widest * 100)) + "% over the passes)");
    }
    if (!late.empty()) {
        flags.push_back("errors under load: blocks " + BlockList(late, named) + " (first in pass " +
                        std::to_string(*firstLate) + ")");
    }
    return flags;
}

const FlagKind* KindOfFlag(std::string_view flag) {
    for (const FlagKind& kind : FlagKinds) {
        // A flag shorter than the kind's text yields a shorter piece and is skipped, so the next
        // substr cannot start past the end.
        if (flag.substr(0, kind.text.size()) != kind.text) continue;
        const std::string_view rest = flag.substr(kind.text.size());
        // Requires a word boundary, so a longer word that merely begins with a kind's text does
        // not match.
        if (rest.empty() || rest.front() == ':' || rest.front() == ' ') return &kind;
    }
    return nullptr;
}
