/*
 * Builds the list of the driver's devices and owns it. GetDeviceCount empties the list, asks the
 * driver for the count and has CreateDevices make and query one object per ordinal.
 * GetDeviceReference then hands out references into that list, which last until the next
 * GetDeviceCount, Reset or destruction.
 */
#include "unit_TCudaDriverDeviceManagement_version_022.h"

namespace cd = cudadriver;

namespace {

constexpr const char* Unit = "unit_TCudaDriverDeviceManagement_version_022";
constexpr IndexCheckSite DeviceIndexSite = {"TCudaDriverDeviceManagement.GetDeviceReference", "mDeviceCount", Unit, 160,
                                            161};
// The list is sized only from the driver's count, which is never negative here.
constexpr CountCheckSite DeviceCountSite = {"TCudaDriverDeviceManagement.CreateDevices", "ParaDeviceCount", Unit,
                                            __LINE__};

}  // namespace

TCudaDriverDeviceManagement::TCudaDriverDeviceManagement() : mDevice(DeviceIndexSite, DeviceCountSite) { Reset(); }

TCudaDriverDeviceManagement::~TCudaDriverDeviceManagement() { FreeDevices(); }

void TCudaDriverDeviceManagement::Reset() {
    TCudaDriverBase::Reset();
    FreeDevices();
}

bool TCudaDriverDeviceManagement::AddAPIDependencies() { return AddAPIDependencyList({cd::Slot_cuDeviceGetCount}); }

void TCudaDriverDeviceManagement::FreeDevices() { mDevice.Clear(); }

bool TCudaDriverDeviceManagement::GetDeviceCount() {
    // Freed before the driver is asked, so a failed count leaves an empty list, not the old
    // devices.
    FreeDevices();
    int count = 0;
    if (!CallDriver(cudadriver::cuDeviceGetCount, &count)) return false;
    // A count of 0 or less means no devices and an empty list.
    if (count <= 0) return true;
    // False here can also mean that a device query failed; the list stays filled, and this
    // object's error code still shows the count call's success.
    return CreateDevices(count);
}

bool TCudaDriverDeviceManagement::CreateDevices(int ParaDeviceCount) {
    mDevice.SetCount(ParaDeviceCount);
    bool allQueried = true;
    for (int ordinal = 0; ordinal < ParaDeviceCount; ++ordinal) {
        // The braced initialisers below run left to right, so each device gets its handle first.
        TCudaDriverDevice& device = mDevice.At(ordinal);
        // Always all six, so that a device keeps whatever it could read.
        const bool queried[] = {device.GetHandle(static_cast<unsigned int>(ordinal)),
                                device.GetName(),
                                device.GetComputeCapability(),
                                device.GetMemorySize(),
                                device.GetProperties(),
                                device.GetAttributes()};
        // If GetName fails on device 0 of 2, device 1 is still queried and the result is false.
        for (bool ok : queried) allQueried = allQueried && ok;
    }
    return allQueried;
}

TCudaDriverDevice& TCudaDriverDeviceManagement::GetDeviceReference(int ParaIndex) const {
    // An index outside 0 to count - 1 throws AssertionFailure.
    return mDevice.At(ParaIndex);
}
