// What each device is doing and what it has met with since the library
// loaded (or was reset), as its management library reports it: the kernels
// running on it, the throttled launches among them, the time its clocks were
// held down and the memory errors its launches met. Kept apart from the
// device lock, so that stream workers update it as their work runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "settings.h"

namespace softgpu {

// The reasons a clock is held below what was asked for, as violation times
// are counted for them: one counter per policy of the management library
// (power, thermal, sync boost, board limit, low utilisation, reliability).
inline constexpr int ViolationPolicies = 6;

struct DeviceActivity {
    std::atomic<int> kernelsRunning{0};
    std::atomic<int> throttledRunning{0};
    std::atomic<std::uint64_t> throttleReasons{0};  // of the throttled launch that started last
    std::array<std::atomic<std::uint64_t>, ViolationPolicies> violationNs{};
    std::atomic<std::uint64_t> throttledNs{0};  // under any reason, each moment once
    std::atomic<std::uint64_t> eccCorrected{0};
    std::atomic<std::uint64_t> eccUncorrected{0};
};

DeviceActivity& Activity(int device);  // device within 0 .. MaxDevices - 1

// Every counter back to zero; what runs keeps counting as running.
void ResetActivity();

// While one lives, a kernel runs on the device.
class KernelRunning {
public:
    explicit KernelRunning(int device);
    ~KernelRunning();
    KernelRunning(const KernelRunning&) = delete;
    KernelRunning& operator=(const KernelRunning&) = delete;

private:
    int mDevice;
};

// While one lives, a launch that reads a throttled region runs on the device,
// with those clock-event reasons.
class ThrottledRunning {
public:
    ThrottledRunning(int device, std::uint64_t reasons);
    ~ThrottledRunning();
    ThrottledRunning(const ThrottledRunning&) = delete;
    ThrottledRunning& operator=(const ThrottledRunning&) = delete;

private:
    int mDevice;
};

// Adds the time the clocks were held down for the given reasons to the
// violation counters those reasons stand for.
void AddViolation(int device, std::uint64_t reasons, std::uint64_t ns);

// Memory errors that a launch met; nothing for a device without error
// correction, which has no counters.
struct MemoryErrors {
    int device = -1;  // none
    std::uint64_t corrected = 0;
    std::uint64_t uncorrected = 0;

    // Those of the device's error region, as its settings give them.
    static MemoryErrors Of(const Settings& settings, int device);
    void Count() const;
};

// Figures for softgpuQuery: summed over the devices.
std::atomic<long long>& ThrottledBytesRead();  // bytes the benchmark kernel read in throttled regions
std::atomic<long long>& EccLaunches();         // launches that met memory errors
int KernelsRunning();
int ThrottledLaunchesRunning();

}  // namespace softgpu
