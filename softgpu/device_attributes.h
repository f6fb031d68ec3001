// The device attributes as cuDeviceGetAttribute reports them, from
// device_attributes.def.
#pragma once

#include <cstdint>
#include <optional>

#include "cuda_driver_types.h"
#include "settings.h"

namespace softgpu {

// nullopt for a number the driver API does not know.
std::optional<int> AttributeValue(int number, CUdevice device, std::uint64_t memoryBytes, PciAddress pci);

}  // namespace softgpu
