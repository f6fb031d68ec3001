/*
 * Works out from a run's raw readings the figures and texts shown for them: medians, version
 * texts, throttling, ECC errors and peak bandwidth. The functions keep no state of their own and
 * leave the record they are given unchanged. Where readings are optional, a result without any of
 * them is empty rather than zero, so that "not read" stays distinct from "none".
 */
#include "run_record.h"

#include <algorithm>
#include <cstdio>

// Takes its own copy, as the search reorders the values. For 4, 1, 3, 2 half is 2: nth_element
// puts 3 at that index with 1 and 2 before it in some order, the greatest of those is 2, and the
// median is 2.5. An odd count returns the middle value directly.
std::optional<double> Median(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    const std::size_t half = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half), values.end());
    const double upper = values[half];
    if (values.size() % 2) return upper;
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half));
    return (lower + upper) / 2;
}

bool AnyBlockMeasured(const RunRecord& record) {
    return std::any_of(record.blocks.begin(), record.blocks.end(),
                       [](const BlockRecord& block) { return block.bandwidth.has_value(); });
}

std::string DriverVersionText(int version) {
    // 12040 gives 12 and 40 / 10, so "12.4"; the last digit is dropped.
    return std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10);
}

std::string ComputeCapabilityText(const DeviceRecord& device) {
    return std::to_string(device.computeCapabilityMajor) + "." + std::to_string(device.computeCapabilityMinor);
}

const char* OutcomeName(RunOutcome outcome) {
    constexpr const char* Names[] = {"completed", "stopped", "failed", "hung"};
    // Indexed by the enumerator's value, so the names must follow the order of RunOutcome, and a
    // new outcome needs its name here.
    return Names[static_cast<int>(outcome)];
}

std::optional<bool> Throttled(const BlockRecord& block) {
    // One reading of the three is enough for an answer; the missing ones then count as no
    // throttling.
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
    // Starts with every bit set in the reasons and loses each one that is named, so what remains
    // has no name here and is shown in hex: 0x204 gives "SW power cap" and "0x200".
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

std::optional<double> PeakBandwidth(std::optional<std::int64_t> maxMemoryClockMHz,
                                    std::optional<std::int64_t> memoryBusWidthBits) {
    if (!maxMemoryClockMHz || !memoryBusWidthBits || *maxMemoryClockMHz <= 0 || *memoryBusWidthBits <= 0)
        return std::nullopt;
    // MHz become Hz and bits become bytes: 7000 MHz over 256 bits gives 2 * 7e9 * 256 / 8, or
    // 448e9 bytes a second.
    return 2.0 * static_cast<double>(*maxMemoryClockMHz) * 1e6 * static_cast<double>(*memoryBusWidthBits) / 8.0;
}

std::optional<std::int64_t> EccErrorsDuringRun(const RunRecord& record) {
    if (record.gpu && record.gpu->before && record.gpu->after) {
        const GpuHealth& before = *record.gpu->before;
        const GpuHealth& after = *record.gpu->after;
        // Needs the counter at both ends of the run. One that went down counts as no errors rather
        // than a negative number.
        const auto rise = [](const std::optional<std::int64_t>& from, const std::optional<std::int64_t>& to) {
            return from && to ? std::optional(std::max<std::int64_t>(*to - *from, 0)) : std::nullopt;
        };
        const auto corrected = rise(before.eccCorrectedVolatile, after.eccCorrectedVolatile);
        const auto uncorrected = rise(before.eccUncorrectedVolatile, after.eccUncorrectedVolatile);
        if (corrected || uncorrected) return corrected.value_or(0) + uncorrected.value_or(0);
    }
    // Reached when neither counter was read both before and after the run. The blocks' own counts
    // are added instead, and the total stays empty if no block has one.
    std::optional<std::int64_t> total;
    for (const BlockRecord& block : record.blocks) {
        if (const auto errors = EccErrors(block)) total = total.value_or(0) + *errors;
    }
    return total;
}
