// What the device reports and how it behaves: the settings that
// softgpu_control.h lists, each device's own, and the fixed description of
// every device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device_clock.h"

namespace softgpu {

struct SlowRegion {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    double factor = 1.0;
};

// Bits that read inverted in a range of a device's memory, as a faulty
// memory region would: at address a, bit i of byte a reads inverted when bit
// 8 * (a mod 8) + i of mask is set. Weak cells fail only after a while, and
// then not at every read: from `after` seconds on the device's clock, each
// read shows the fault with the probability given.
struct BadRegion {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t mask = 0;
    double after = 0;  // seconds
    double probability = 1;
};
inline constexpr long long MaxFaultDelaySeconds = 1'000'000'000;

// Two 16-byte elements of a device's memory, the victim disturbed by writes
// to the aggressor as coupled cells are: each write to the aggressor inverts
// the mask's bits in the victim's stored bytes (bit i of the byte at address
// a when bit 8 * (a mod 8) + i is set). Offsets from the memory's base.
struct CoupledCells {
    bool set = false;
    std::uint64_t aggressor = 0;
    std::uint64_t victim = 0;
    std::uint64_t mask = 0;
};
inline constexpr std::uint64_t CellBytes = 16;

// A range that the benchmark kernel reads ThrottleFactor times slower, while
// the device reports the clock-event reasons of the mask (as the management
// library defines them) and counts the time as a violation.
struct ThrottleRegion {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t reasons = 0;
};
inline constexpr double ThrottleFactor = 2.0;
// The clock-event reasons a device can give: every one defined below 0x200.
inline constexpr std::uint64_t KnownClockEventReasons = 0x1ff;

// A range whose use costs memory errors: each launch that touches it adds
// these to the device's error counters (the data stays intact).
struct EccRegion {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t corrected = 0;
    std::uint64_t uncorrected = 0;
};
inline constexpr long long MaxEccErrorsPerLaunch = 1'000'000;

// The rows that the memory has remapped to spare rows, as reported.
struct RemappedRows {
    unsigned corrected = 0;    // remapped after correctable errors
    unsigned uncorrected = 0;  // after uncorrectable ones
    bool pending = false;      // a remapping waits for a reset
    bool failed = false;       // a remapping has failed
};
// The banks that hold spare rows, and the spare rows of each: remapped rows
// take them in turn, one bank after another.
inline constexpr unsigned RemapBanks = 64;
inline constexpr unsigned SpareRowsPerBank = 8;

using Uuid = std::array<unsigned char, 16>;

// What each device has of its own.
struct DeviceSettings {
    std::string name = "Veloria Software Device";
    std::optional<Uuid> uuid;  // the uuid setting's; without it, derived from the host
    std::uint64_t memorySize = std::uint64_t{1} << 30;
    SlowRegion slowRegion;
    BadRegion badRegion;
    CoupledCells coupledCells;
    ThrottleRegion throttleRegion;
    EccRegion eccRegion;
    RemappedRows remappedRows;
    int ecc = 1;  // 0: memory without error correction
};

inline constexpr int MaxDevices = 64;

struct Settings {
    // The name the devices' identifiers derive from, read when the library
    // loads (HostName), so that each node of a fleet has devices of its own.
    std::string host;
    int driverVersion = 12040;
    int deviceCount = 1;
    std::array<DeviceSettings, MaxDevices> devices;  // by ordinal
    std::uint64_t granularity = std::uint64_t{2} << 20;
    std::uint64_t contextShare = std::uint64_t{64} << 20;
    std::uint64_t allocationExtra = 0;
    int kernelThreads = 0;  // 0: every core
    std::uint64_t kernelDelayMs = 0;
    int approximateUlps = 0;  // moves approximate reciprocals by this many ulp
    int checkAllItems = 0;    // 1: benchmark launches of up to 2^22 items check every item
    ClockKind clock = ClockKind::Real;
    // Of the modelled device: 80% of the 20 GB/s that the memory clock and bus
    // width promise, what GPUs commonly reach of theirs.
    std::uint64_t modelBandwidth = 16'000'000'000;

    ClockChoice Clock() const { return {clock, static_cast<double>(modelBandwidth)}; }
};

// Why a setting's text was refused, as its message says it; empty when the
// text was taken.
using Refusal = std::string;

// Where a text comes from: softgpuSet, in any order, or the environment when
// the library loads, which also holds per-device values to the devices
// offered and a region to its device's memory.
enum class Reading { Change, Load };

// One setting by name: how its text is read into the settings (or, for a
// fault, armed), its number for softgpuQuery (-1 for one without a number),
// and the value in use as a refusal's message names it.
struct SettingRow {
    const char* name;
    Refusal (*set)(Settings&, std::string_view, Reading);  // nullptr for a fault
    long long (*get)(const Settings&);
    std::string (*show)(const Settings&);
    Refusal (*arm)(std::string_view, Reading);  // a fault's, instead of set
};
std::span<const SettingRow> SettingRows();
const SettingRow* FindSetting(std::string_view name);

// Edits that turn one name into the other, letters compared without case.
std::size_t EditDistance(std::string_view a, std::string_view b);
// Whether a name that many edits away from a known one is near enough to
// name the known one as what was meant.
bool IsNear(std::string_view name, std::size_t distance);
// The setting nearest to an unknown name, when one is near; nullptr otherwise.
const SettingRow* NearestSetting(std::string_view name);

// The Slurm node name when SLURMD_NODENAME is set (not empty), else the
// system's node name: within a job it is the node that the job's records
// name, even where several simulated nodes share one machine.
std::string HostName();

// Where a device sits on the PCI bus: the domain from a hash of the host,
// the bus from the hash plus the ordinal, so that a host's devices differ.
struct PciAddress {
    unsigned domain = 0;
    unsigned bus = 0;
    unsigned device = 0;
    bool operator==(const PciAddress&) const = default;
};
inline constexpr unsigned PciBuses = 256;
inline constexpr unsigned PciDomains = 0x10000;
PciAddress DevicePciAddress(const Settings& settings, int ordinal);

// A device's identifier, as cuDeviceGetUuid reports it: the uuid setting's,
// else the host's hash and the ordinal laid out as a version 4 identifier,
// the same on every load on the same host.
Uuid DeviceUuid(const Settings& settings, int ordinal);
// "GPU-" and the bytes in hexadecimal, grouped 8-4-4-4-12.
std::string UuidText(const Uuid& uuid);

// Decimal integer, the whole text, with an optional K, M or G (binary) suffix.
bool ParseNumber(std::string_view text, long long& value);
std::vector<std::string_view> Split(std::string_view text, char separator);

// The fixed description of every device.
inline constexpr int ComputeCapabilityMajor = 8;
inline constexpr int ComputeCapabilityMinor = 6;
inline constexpr int ClockRateKHz = 1500000;
// Chosen so that clock * 1000 * width / 4 = 20 GB/s, about what all cores of
// the development machines read from memory with 16-byte loads (measured 20
// to 42 GB/s on two cores, depending on the machine's load), so that a launch
// sized by the estimate lasts about a second. Tests of the application rely
// on these two values.
inline constexpr int MemoryClockRateKHz = 1250000;
inline constexpr int MemoryBusWidthBits = 64;
inline constexpr std::size_t DeviceAlignment = 256;  // of every allocation
inline constexpr std::size_t PitchAlignment = 512;
inline constexpr int MaxThreadsPerBlock = 1024;
inline constexpr int MaxBlockDim[3] = {1024, 1024, 64};
inline constexpr int MaxGridDim[3] = {2147483647, 65535, 65535};
inline constexpr int SharedMemoryPerBlock = 49152;
// Residency of a multiprocessor, which the occupancy calculator uses too.
inline constexpr int WarpSize = 32;
inline constexpr int MaxThreadsPerMultiprocessor = 1536;
inline constexpr int MaxBlocksPerMultiprocessor = 16;
inline constexpr int RegistersPerMultiprocessor = 65536;
inline constexpr int RegisterAllocationUnit = 256;  // registers, per warp
inline constexpr int SharedMemoryPerMultiprocessor = 102400;
inline constexpr int SharedMemoryPerBlockOptIn = 101376;
inline constexpr int ReservedSharedMemoryPerBlock = 1024;
inline constexpr int SharedMemoryAllocationUnit = 128;
inline constexpr int L2CacheBytes = 4 << 20;
inline constexpr unsigned PciDevice = 0;
inline constexpr int VirtualMemoryManagement = 1;
inline constexpr int LeastStreamPriority = 0;
inline constexpr int GreatestStreamPriority = -5;

}  // namespace softgpu
