/*
 * Keeps one static record of atomic counters per device and the code that moves them. The
 * KernelRunning and ThrottledRunning guards raise a count in their constructor and lower it in
 * their destructor, while AddViolation and MemoryErrors::Count add to totals that stay until
 * ResetActivity. The queries at the end sum the records without a lock, so a sum over several
 * devices is not the picture of one moment.
 */
#include "device_activity.h"

namespace softgpu {

namespace {

std::array<DeviceActivity, MaxDevices>& Activities() {
    static std::array<DeviceActivity, MaxDevices> activities;
    return activities;
}

// Which violation counters each clock-event reason adds to, by policy index
// (0 power, 1 thermal, 2 sync boost): a slowdown of the hardware counts as
// both power and thermal.
struct ReasonPolicies {
    std::uint64_t reason;
    unsigned policies;  // bit i: policy i
};
constexpr ReasonPolicies ReasonRows[] = {
    {0x4, 0b001},   // software power cap
    {0x8, 0b011},   // hardware slowdown
    {0x10, 0b100},  // sync boost
    {0x20, 0b010},  // software thermal slowdown
    {0x40, 0b010},  // hardware thermal slowdown
    {0x80, 0b001},  // hardware power brake
};

}  // namespace

DeviceActivity& Activity(int device) { return Activities().at(static_cast<std::size_t>(device)); }

// Leaves kernelsRunning and throttledRunning alone: guards alive now will still subtract their 1,
// which would take a zeroed count to -1.
void ResetActivity() {
    for (DeviceActivity& activity : Activities()) {
        activity.throttleReasons.store(0);
        for (auto& counter : activity.violationNs) counter.store(0);
        activity.throttledNs.store(0);
        activity.eccCorrected.store(0);
        activity.eccUncorrected.store(0);
    }
    ThrottledBytesRead().store(0);
    EccLaunches().store(0);
}

KernelRunning::KernelRunning(int device) : mDevice(device) { Activity(mDevice).kernelsRunning.fetch_add(1); }
KernelRunning::~KernelRunning() { Activity(mDevice).kernelsRunning.fetch_sub(1); }

ThrottledRunning::ThrottledRunning(int device, std::uint64_t reasons) : mDevice(device) {
    DeviceActivity& activity = Activity(mDevice);
    // Stored before the count goes up, so a reader that sees the raised count finds this store
    // already made.
    activity.throttleReasons.store(reasons);
    activity.throttledRunning.fetch_add(1);
}
ThrottledRunning::~ThrottledRunning() { Activity(mDevice).throttledRunning.fetch_sub(1); }

void AddViolation(int device, std::uint64_t reasons, std::uint64_t ns) {
    if (reasons == 0 || ns == 0) return;
    DeviceActivity& activity = Activity(device);
    unsigned policies = 0;
    // Policies are gathered as bits first, so two reasons that share one add the time once: 0x8
    // and 0x40 give 0b011 | 0b010 = 0b011, and ns goes to power and thermal once each.
    for (const auto& row : ReasonRows)
        if (reasons & row.reason) policies |= row.policies;
    for (int policy = 0; policy < ViolationPolicies; ++policy)
        if (policies & (1U << policy)) activity.violationNs[static_cast<std::size_t>(policy)].fetch_add(ns);
    activity.throttledNs.fetch_add(ns);
}

MemoryErrors MemoryErrors::Of(const Settings& settings, int device) {
    const DeviceSettings& own = settings.devices.at(static_cast<std::size_t>(device));
    // The empty result keeps device at -1, which makes Count do nothing.
    if (!own.ecc || own.eccRegion.size == 0) return {};
    return {device, own.eccRegion.corrected, own.eccRegion.uncorrected};
}

void MemoryErrors::Count() const {
    if (device < 0) return;
    DeviceActivity& activity = Activity(device);
    activity.eccCorrected.fetch_add(corrected);
    activity.eccUncorrected.fetch_add(uncorrected);
    EccLaunches().fetch_add(1);
}

std::atomic<long long>& ThrottledBytesRead() {
    static std::atomic<long long> bytes{0};
    return bytes;
}

std::atomic<long long>& EccLaunches() {
    static std::atomic<long long> launches{0};
    return launches;
}

int KernelsRunning() {
    int running = 0;
    for (const DeviceActivity& activity : Activities()) running += activity.kernelsRunning.load();
    return running;
}

int ThrottledLaunchesRunning() {
    int running = 0;
    for (const DeviceActivity& activity : Activities()) running += activity.throttledRunning.load();
    return running;
}

}  // namespace softgpu
