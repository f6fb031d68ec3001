// The monitor interface of softgpu_monitor.h: each device's description,
// memory and activity, for the management library.
#include <algorithm>
#include <cstring>

#include "device_activity.h"
#include "faults.h"
#include "softgpu_monitor.h"
#include "state.h"

using namespace softgpu;

// softgpuMonitorDevice fills violationNs by policy index, so a change to ViolationPolicies must
// stop the build until the public struct has as many elements.
static_assert(sizeof SoftgpuDeviceStatus::violationNs / sizeof(unsigned long long) == ViolationPolicies);

extern "C" __attribute__((visibility("default"))) int softgpuMonitorDeviceCount(void) {
    State& state = Device();
    std::lock_guard lock(state.lock);
    return state.settings.deviceCount;
}

extern "C" __attribute__((visibility("default"))) int softgpuMonitorDriverVersion(void) {
    State& state = Device();
    std::lock_guard lock(state.lock);
    return state.settings.driverVersion;
}

// Answers 0 when status is filled and 1 for a null status, too small a size or an ordinal that is
// no device. The caller sets status->size beforehand; a failed call leaves the struct untouched,
// as the answer is built in a local copy first.
extern "C" __attribute__((visibility("default"))) int softgpuMonitorDevice(int ordinal, SoftgpuDeviceStatus* status) {
    if (status == nullptr || status->size < sizeof status->size) return 1;
    SoftgpuDeviceStatus made{};
    // The smaller of the two sizes is copied and reported back: a caller whose struct has 64 bytes
    // gets the first 64, so existing fields must keep their offsets.
    made.size = std::min<unsigned>(status->size, sizeof made);
    {
        State& state = Device();
        std::lock_guard lock(state.lock);
        // This must precede the cast, which would turn a negative ordinal into a huge index.
        if (!ValidDevice(state, ordinal)) return 1;
        const auto index = static_cast<std::size_t>(ordinal);
        const DeviceSettings& device = state.settings.devices[index];
        // A longer name is cut; the last byte stays zero from the initialisation and ends the
        // text.
        const std::size_t name = std::min(device.name.size(), sizeof made.name - 1);
        std::memcpy(made.name, device.name.data(), name);
        const auto uuid = DeviceUuid(state.settings, ordinal);
        std::memcpy(made.uuid, uuid.data(), uuid.size());
        const PciAddress pci = DevicePciAddress(state.settings, ordinal);
        made.pciDomain = pci.domain;
        made.pciBus = pci.bus;
        made.pciDevice = pci.device;
        // The arena a context would use: the one mapped, unless the device
        // takes a new size when its next context comes.
        const Arena* arena = index < state.arenas.size() ? state.arenas[index].get() : nullptr;
        const bool used = std::any_of(state.contexts.items.begin(), state.contexts.items.end(),
                                      [ordinal](const auto& context) { return context.second->device == ordinal; });
        // With 8 GiB mapped and the setting now 16 GiB, a device with a context reports 8 GiB, one
        // without reports 16 GiB, all free.
        if (arena && arena->IsMapped() && (used || arena->Size() == device.memorySize)) {
            made.memoryTotal = arena->Size();
            made.memoryFree = arena->FreeBytes();
        } else {
            made.memoryTotal = made.memoryFree = device.memorySize;
        }
        made.ecc = device.ecc;
        made.remappedCorrected = device.remappedRows.corrected;
        made.remappedUncorrected = device.remappedRows.uncorrected;
        made.remapPending = device.remappedRows.pending ? 1 : 0;
        made.remapFailed = device.remappedRows.failed ? 1 : 0;
    }
    // Loaded one by one after the state lock is released, so the figures need not belong to a
    // single instant.
    const DeviceActivity& activity = Activity(ordinal);
    made.kernelsRunning = activity.kernelsRunning.load();
    made.throttledRunning = activity.throttledRunning.load();
    // Tests the copy loaded above, so that a status with no throttled launch never carries
    // reasons.
    made.throttleReasons = made.throttledRunning > 0 ? activity.throttleReasons.load() : 0;
    for (std::size_t policy = 0; policy < activity.violationNs.size(); ++policy)
        made.violationNs[policy] = activity.violationNs[policy].load();
    made.throttledNs = activity.throttledNs.load();
    made.eccCorrected = activity.eccCorrected.load();
    made.eccUncorrected = activity.eccUncorrected.load();
    std::memcpy(status, &made, made.size);
    return 0;
}

// A null or unknown name answers 0, which lets the management library's call go on; a nonzero
// result becomes that call's return code.
extern "C" __attribute__((visibility("default"))) int softgpuMonitorEnter(const char* entry) {
    if (entry == nullptr) return 0;
    const auto id = EntryByName(entry);
    return id ? static_cast<int>(EnterEntry(*id)) : 0;
}
