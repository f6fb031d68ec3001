#include "memory_check.h"

#include <algorithm>

#include "run_events.h"

namespace {

// The pattern kernels' kinds, as the module numbers them.
enum PatternKind : std::uint32_t { AddressKind = 0, ConstantKind = 1, WalkingOnesKind = 2, RandomKind = 3 };

// One launch of the check: its kernel, pattern and direction. An invert
// launch checks what the one before wrote and writes its complement.
struct CheckStep {
    CheckPattern pattern;
    CheckKernel kernel;
    PatternKind kind;
    bool seeded;  // the run's seed, else 0 (zeros for the constant)
    std::uint32_t invert;
    std::uint32_t down;
};

constexpr CheckStep CheckSteps[] = {
    // Each element's address and its complement: address faults and stuck bits.
    {CheckPattern::Address, CheckKernel::Fill, AddressKind, false, 0, 0},
    {CheckPattern::Address, CheckKernel::Check, AddressKind, false, 0, 0},
    {CheckPattern::Address, CheckKernel::Fill, AddressKind, false, 1, 0},
    {CheckPattern::Address, CheckKernel::Check, AddressKind, false, 1, 0},
    // Zeros and ones, each element checked and inverted up the block and then
    // down it: a cell that a write elsewhere disturbs shows, whichever of the
    // two is written first.
    {CheckPattern::MovingInversions, CheckKernel::Fill, ConstantKind, false, 0, 0},
    {CheckPattern::MovingInversions, CheckKernel::Invert, ConstantKind, false, 0, 0},
    {CheckPattern::MovingInversions, CheckKernel::Invert, ConstantKind, false, 1, 0},
    {CheckPattern::MovingInversions, CheckKernel::Invert, ConstantKind, false, 0, 1},
    {CheckPattern::MovingInversions, CheckKernel::Invert, ConstantKind, false, 1, 1},
    {CheckPattern::MovingInversions, CheckKernel::Check, ConstantKind, false, 0, 0},
    {CheckPattern::WalkingOnes, CheckKernel::Fill, WalkingOnesKind, false, 0, 0},
    {CheckPattern::WalkingOnes, CheckKernel::Invert, WalkingOnesKind, false, 0, 0},
    {CheckPattern::WalkingOnes, CheckKernel::Check, WalkingOnesKind, false, 1, 0},
    {CheckPattern::Random, CheckKernel::Fill, RandomKind, true, 0, 0},
    {CheckPattern::Random, CheckKernel::Invert, RandomKind, true, 0, 0},
    {CheckPattern::Random, CheckKernel::Check, RandomKind, true, 1, 0},
};

bool Runs(const CheckStep& step, bool thorough) {
    return thorough || !CheckPatternNames[static_cast<std::size_t>(step.pattern)].thorough;
}

void Fold(CheckFindings& findings, CheckPattern pattern, const CheckCounts& counts) {
    auto& byPattern = findings.byPattern[static_cast<std::size_t>(pattern)];
    byPattern = byPattern.value_or(0) + counts.count;
    if (counts.count == 0) return;
    findings.errors += counts.count;
    findings.stuck += counts.stuck;
    findings.bits |= counts.bits;
    findings.highestOffset = std::max(findings.highestOffset, std::int64_t{counts.highest} * ElementSize);
    // Each launch keeps its lowest elements in ascending order.
    const std::uint32_t kept = std::min<std::uint32_t>(counts.count, CheckedOffsetCount);
    for (std::uint32_t i = 0; i < kept; ++i) findings.offsets.push_back(std::int64_t{counts.lowest[i]} * ElementSize);
}

}  // namespace

int CheckTrafficFactor(bool thorough) {
    int traffic = 0;
    for (const CheckStep& step : CheckSteps)
        if (Runs(step, thorough)) traffic += step.kernel == CheckKernel::Invert ? 2 : 1;
    return traffic;
}

DeviceOutcome<std::optional<CheckFindings>> CheckBlock(MeasurementDevice& device, const CheckRequest& request,
                                                       const std::function<bool()>& stopped) {
    CheckFindings findings;
    for (const CheckStep& step : CheckSteps) {
        if (!Runs(step, request.thorough)) continue;
        if (stopped()) return std::optional<CheckFindings>();
        const CheckLaunch launch{step.kernel, step.kind, step.seeded ? request.seed : 0, step.invert, step.down};
        const DeviceOutcome<CheckCounts> counts = device.Check(request.block, request.items, launch);
        if (!counts) return counts.Failure();
        if (step.kernel != CheckKernel::Fill) Fold(findings, step.pattern, *counts);
    }
    // The lowest of all launches, an element wrong in several named once.
    std::sort(findings.offsets.begin(), findings.offsets.end());
    findings.offsets.erase(std::unique(findings.offsets.begin(), findings.offsets.end()), findings.offsets.end());
    if (findings.offsets.size() > CheckedOffsetCount) findings.offsets.resize(CheckedOffsetCount);
    return std::optional<CheckFindings>(std::move(findings));
}

std::vector<std::string> CheckFindingsLines(const CheckFindings& findings) {
    std::vector<std::string> lines{"Memory Block Errors: " + std::to_string(findings.errors)};
    if (findings.errors == 0) return lines;
    std::string list;
    for (const std::int64_t offset : findings.offsets) list += (list.empty() ? "" : ", ") + std::to_string(offset);
    lines.push_back("Memory Block Error Offsets: " + list);
    lines.push_back("Memory Block Error Highest Offset: " + std::to_string(findings.highestOffset));
    lines.push_back("Memory Block Error Bits: " + BitMaskText(BitMask{findings.bits}));
    lines.push_back("Memory Block Errors Stuck: " + std::to_string(findings.stuck) +
                    ", Transient: " + std::to_string(findings.errors - findings.stuck));
    std::string patterns;
    for (std::size_t i = 0; i < CheckPatternCount; ++i) {
        if (!findings.byPattern[i]) continue;
        patterns += (patterns.empty() ? "" : ", ") + std::string(CheckPatternNames[i].text) + " " +
                    std::to_string(*findings.byPattern[i]);
    }
    lines.push_back("Memory Block Errors By Pattern: " + patterns);
    return lines;
}
