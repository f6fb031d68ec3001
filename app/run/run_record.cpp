#include "run_record.h"

#include <algorithm>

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
    return std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10);
}

std::string ComputeCapabilityText(const DeviceRecord& device) {
    return std::to_string(device.computeCapabilityMajor) + "." + std::to_string(device.computeCapabilityMinor);
}

const char* OutcomeName(RunOutcome outcome) {
    constexpr const char* Names[] = {"completed", "stopped", "failed", "hung"};
    return Names[static_cast<int>(outcome)];
}
