/*
 * Answers attribute queries from a table built at compile time: each entry of
 * device_attributes.def becomes one row, and the row's source decides whether its value stands as
 * it is or is combined with, or replaced by, host, device, memory or PCI data.
 */
#include "device_attributes.h"

#include <algorithm>
#include <iterator>
#include <thread>

#include "settings.h"

namespace softgpu {

namespace {

// hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
int CoreCount() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

enum class AttributeSource { Fixed, Cores, Ordinal, MemoryCapped, PciBus, PciDomain };

struct AttributeRow {
    int number;
    int value;
    AttributeSource source;
};

constexpr AttributeRow Attributes[] = {
#define SOFTGPU_ATTRIBUTE(name, number, value, source) {number, value, AttributeSource::source},
#include "device_attributes.def"
};

}  // namespace

std::optional<int> AttributeValue(int number, CUdevice device, std::uint64_t memoryBytes, PciAddress pci) {
    const auto row = std::find_if(std::begin(Attributes), std::end(Attributes),
                                  [number](const AttributeRow& r) { return r.number == number; });
    if (row == std::end(Attributes)) return std::nullopt;
    switch (row->source) {
        case AttributeSource::Cores:
            return CoreCount();
        case AttributeSource::Ordinal:
            return row->value + device;
        case AttributeSource::PciBus:
            return static_cast<int>(pci.bus);
        case AttributeSource::PciDomain:
            return static_cast<int>(pci.domain);
        case AttributeSource::MemoryCapped:
            // Compared in 64 bits and narrowed afterwards: the result is at most the row's own
            // int, so 8 GiB of memory cannot overflow it. The row's value must not be negative.
            return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(row->value), memoryBytes));
        case AttributeSource::Fixed:
            break;
    }
    return row->value;
}

}  // namespace softgpu
