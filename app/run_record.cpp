/*
 * Answers whether a run measured anything and turns packed version numbers into text.
 */
#include "run_record.h"

#include <algorithm>

bool AnyBlockMeasured(const RunRecord& record) {
    return std::any_of(record.blocks.begin(), record.blocks.end(),
                       [](const BlockRecord& block) { return block.bandwidth.has_value(); });
}

std::string DriverVersionText(int version) {
    // 12040 / 1000 gives 12 and 40 / 10 gives 4; the last digit is dropped.
    return std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10);
}

std::string ComputeCapabilityText(const DeviceRecord& device) {
    return std::to_string(device.computeCapabilityMajor) + "." + std::to_string(device.computeCapabilityMinor);
}
