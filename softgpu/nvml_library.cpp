// The software device's management library: the management library's (NVML's)
// entry points of binding/nvml_entry_points.def, answered for the devices of
// the driver library, which this library links against and reads through
// softgpu_monitor.h. What a device does not model answers
// NVML_ERROR_NOT_SUPPORTED.
//
// Clocks, power, temperature and utilisation follow the device's load, in
// three levels: idle (no kernel running), busy (a kernel running) and
// throttled (a launch reading a throttled region running). Each level has
// fixed figures, so that what is read depends on nothing but what runs.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "nvml_types.h"
#include "settings.h"
#include "softgpu_monitor.h"

#define SOFTGPU_NVML_EXPORT extern "C" __attribute__((visibility("default")))

// Each entry point's call is counted with the driver's, where a test may
// arm it to fail or hang.
#define SOFTGPU_NVML_ENTER()                                                                                \
    do {                                                                                                    \
        if (const int injected = softgpuMonitorEnter(__func__)) return static_cast<nvmlReturn_t>(injected); \
    } while (false)

// Every entry point, declared from the one list, so that each definition
// below must match it.
#define NVML_ENTRY(name, params) SOFTGPU_NVML_EXPORT nvmlReturn_t name params;
#include "nvml_entry_points.def"
SOFTGPU_NVML_EXPORT const char* nvmlErrorString(nvmlReturn_t result);

// A device handle points at one of these.
struct nvmlDevice_st {
    int index;
};

namespace {

using softgpu::MaxDevices;

constexpr std::array<nvmlDevice_st, MaxDevices> MakeHandles() {
    std::array<nvmlDevice_st, MaxDevices> handles{};
    for (int i = 0; i < MaxDevices; ++i) handles[static_cast<std::size_t>(i)].index = i;
    return handles;
}
std::array<nvmlDevice_st, MaxDevices> handles = MakeHandles();

// nvmlInit counts its calls; the library is initialised while the count is
// above zero.
std::mutex initLock;
int initCount = 0;

bool Initialized() {
    std::lock_guard lock(initLock);
    return initCount > 0;
}

// The ordinal a handle names, or -1 for one that is no handle of ours.
int IndexOf(nvmlDevice_t device) {
    for (const nvmlDevice_st& handle : handles)
        if (&handle == device) return handle.index;
    return -1;
}

nvmlDevice_t HandleOf(int index) { return &handles[static_cast<std::size_t>(index)]; }

bool Read(int index, SoftgpuDeviceStatus& status) {
    status = {};
    status.size = sizeof status;
    return softgpuMonitorDevice(index, &status) == 0;
}

// Runs body(status) for an initialised library and a device offered.
template <typename Body>
nvmlReturn_t OnDevice(nvmlDevice_t device, Body body) {
    if (!Initialized()) return nvml::ErrorUninitialized;
    const int index = IndexOf(device);
    SoftgpuDeviceStatus status;
    if (index < 0 || !Read(index, status)) return nvml::ErrorInvalidArgument;
    return body(status);
}

// Copies text, its terminator included, into a caller's buffer of length bytes.
nvmlReturn_t CopyText(const std::string& text, char* buffer, unsigned length) {
    if (buffer == nullptr) return nvml::ErrorInvalidArgument;
    if (length < text.size() + 1) return nvml::ErrorInsufficientSize;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return nvml::Success;
}

// "GPU-" and the identifier's sixteen bytes in hexadecimal, grouped 8-4-4-4-12.
std::string UuidText(const unsigned char (&uuid)[16]) {
    std::string text = "GPU-";
    char digits[3];
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        std::snprintf(digits, sizeof digits, "%02x", uuid[i]);
        text += digits;
    }
    return text;
}

std::string BusId(const SoftgpuDeviceStatus& status, bool legacy) {
    char text[32];
    std::snprintf(text, sizeof text, legacy ? "%04x:%02x:%02x.0" : "%08x:%02x:%02x.0", status.pciDomain, status.pciBus,
                  status.pciDevice);
    return text;
}

// "<major>.<minor>" of a version such as 12040: the driver's own version text.
std::string VersionText(int version) {
    return std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10);
}

// The device id (in the high half) and the vendor id of the GPUs that the
// management library reports on.
constexpr unsigned PciDeviceId = 0x5eed10de;

// ---- the load model ---------------------------------------------------------

enum class Load { Idle, Busy, Throttled };

Load LoadOf(const SoftgpuDeviceStatus& status) {
    if (status.throttledRunning > 0) return Load::Throttled;
    return status.kernelsRunning > 0 ? Load::Busy : Load::Idle;
}

// Each clock's idle and highest frequency; a throttled launch runs at half
// the highest, as it reads ThrottleFactor times slower.
struct ClockRow {
    unsigned idleMHz;
    unsigned maxMHz;
};
constexpr ClockRow ClockRows[] = {
    {210, softgpu::ClockRateKHz / 1000},        // graphics
    {210, softgpu::ClockRateKHz / 1000},        // SM
    {405, softgpu::MemoryClockRateKHz / 1000},  // memory: the driver's memory clock attribute
    {555, 1305},                                // video
};

const ClockRow* FindClock(nvmlClockType_t type) {
    const int raw = type;
    return raw >= 0 && raw < static_cast<int>(std::size(ClockRows)) ? &ClockRows[raw] : nullptr;
}

unsigned CurrentClock(const ClockRow& clock, Load load) {
    switch (load) {
        case Load::Idle:
            return clock.idleMHz;
        case Load::Busy:
            return clock.maxMHz;
        case Load::Throttled:
            return static_cast<unsigned>(clock.maxMHz / softgpu::ThrottleFactor);
    }
    return clock.idleMHz;
}

constexpr unsigned long long PowerReasons =
    nvml::ReasonSwPowerCap | nvml::ReasonHwSlowdown | nvml::ReasonHwPowerBrakeSlowdown;
constexpr unsigned long long ThermalReasons =
    nvml::ReasonSwThermalSlowdown | nvml::ReasonHwThermalSlowdown | nvml::ReasonHwSlowdown;

// Power in milliwatts and temperature in degrees: a busy device draws and
// warms more, and one held down for power or heat sits at that limit.
constexpr unsigned PowerLimitMilliwatts = 150000;
constexpr unsigned SlowdownTemperature = 87;

// By load: idle, busy, throttled (unless its reasons name the limit).
struct LoadRow {
    unsigned milliwatts;
    unsigned celsius;
};
constexpr LoadRow LoadRows[] = {{25000, 34}, {120000, 58}, {120000, 58}};

unsigned PowerOf(const SoftgpuDeviceStatus& status) {
    const Load load = LoadOf(status);
    if (load == Load::Throttled && (status.throttleReasons & PowerReasons)) return PowerLimitMilliwatts;
    return LoadRows[static_cast<int>(load)].milliwatts;
}

unsigned TemperatureOf(const SoftgpuDeviceStatus& status) {
    const Load load = LoadOf(status);
    if (load == Load::Throttled && (status.throttleReasons & ThermalReasons)) return SlowdownTemperature;
    return LoadRows[static_cast<int>(load)].celsius;
}

unsigned long long ReasonsOf(const SoftgpuDeviceStatus& status) {
    switch (LoadOf(status)) {
        case Load::Idle:
            return nvml::ReasonGpuIdle;
        case Load::Busy:
            return 0;
        case Load::Throttled:
            return status.throttleReasons;
    }
    return 0;
}

// ---- memory errors ------------------------------------------------------------

bool KnownErrorType(nvmlMemoryErrorType_t type) {
    return type == nvml::ErrorCorrected || type == nvml::ErrorUncorrected;
}
bool KnownCounter(nvmlEccCounterType_t counter) {
    return counter == nvml::VolatileEcc || counter == nvml::AggregateEcc;
}

// Both counters count from the load (or reset), as the device has no life
// before it.
unsigned long long EccCount(const SoftgpuDeviceStatus& status, nvmlMemoryErrorType_t type) {
    return type == nvml::ErrorCorrected ? status.eccCorrected : status.eccUncorrected;
}

// Where errors are counted: device memory holds the device's, the others
// none; the texture and CBU locations are not on this generation.
struct LocationRow {
    nvmlMemoryLocation_t location;
    bool supported;
    bool deviceMemory;
};
constexpr LocationRow LocationRows[] = {
    {nvml::LocationL1Cache, true, false},        {nvml::LocationL2Cache, true, false},
    {nvml::LocationDeviceMemory, true, true},    {nvml::LocationRegisterFile, true, false},
    {nvml::LocationTextureMemory, false, false}, {nvml::LocationTextureShared, false, false},
    {nvml::LocationCbu, false, false},           {nvml::LocationSram, true, false},
};

// ---- error strings --------------------------------------------------------------

struct ErrorText {
    nvmlReturn_t code;
    const char* text;
};
constexpr ErrorText ErrorTexts[] = {
    {nvml::Success, "Success"},
    {nvml::ErrorUninitialized, "Uninitialized: the library was not initialised"},
    {nvml::ErrorInvalidArgument, "Invalid Argument"},
    {nvml::ErrorNotSupported, "Not Supported by this device"},
    {nvml::ErrorNoPermission, "Insufficient Permissions"},
    {nvml::ErrorAlreadyInitialized, "Already Initialized"},
    {nvml::ErrorNotFound, "Not Found"},
    {nvml::ErrorInsufficientSize, "Insufficient Size of a buffer or count"},
    {nvml::ErrorInsufficientPower, "Insufficient External Power"},
    {nvml::ErrorDriverNotLoaded, "Driver Not Loaded"},
    {nvml::ErrorTimeout, "Timeout"},
    {nvml::ErrorIrqIssue, "Interrupt Request Issue"},
    {nvml::ErrorLibraryNotFound, "Management Library Not Found"},
    {nvml::ErrorFunctionNotFound, "Function Not Found in this library"},
    {nvml::ErrorCorruptedInforom, "Corrupted Information ROM"},
    {nvml::ErrorGpuIsLost, "GPU Is Lost: it fell off the bus or is unreachable"},
    {nvml::ErrorResetRequired, "GPU Reset Required"},
    {nvml::ErrorOperatingSystem, "Blocked by the Operating System"},
    {nvml::ErrorLibRmVersionMismatch, "Library and Driver Versions Differ"},
    {nvml::ErrorInUse, "In Use by another client"},
    {nvml::ErrorMemory, "Insufficient Memory"},
    {nvml::ErrorNoData, "No Data"},
    {nvml::ErrorVgpuEccNotSupported, "Error Correction Not Supported on a virtual GPU"},
    {nvml::ErrorInsufficientResources, "Insufficient Resources"},
    {nvml::ErrorFreqNotSupported, "Frequency Not Supported"},
    {nvml::ErrorArgumentVersionMismatch, "Argument Version Mismatch"},
    {nvml::ErrorDeprecated, "Deprecated"},
    {nvml::ErrorNotReady, "Not Ready"},
    {nvml::ErrorGpuNotFound, "No GPU Found"},
    {nvml::ErrorInvalidState, "Invalid State"},
    {nvml::ErrorResetTypeNotSupported, "Reset Type Not Supported"},
    {nvml::ErrorUnknown, "Unknown Error"},
};

// A PCI bus id in one of the forms domain:bus:device.function,
// domain:bus:device and bus:device.function, in hexadecimal of either case.
struct BusAddress {
    unsigned domain = 0, bus = 0, device = 0, function = 0;
};

bool ParseBusId(std::string_view text, BusAddress& address) {
    if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
    const auto colons = std::count(text.begin(), text.end(), ':');
    const auto dots = std::count(text.begin(), text.end(), '.');
    unsigned parts[4] = {};
    int used = 0, read = 0;
    const std::string copy(text);
    if (colons == 2 && dots == 1) {
        read = std::sscanf(copy.c_str(), "%8x:%2x:%2x.%1x%n", &parts[0], &parts[1], &parts[2], &parts[3], &used);
        address = {parts[0], parts[1], parts[2], parts[3]};
        if (read != 4) return false;
    } else if (colons == 2 && dots == 0) {
        read = std::sscanf(copy.c_str(), "%8x:%2x:%2x%n", &parts[0], &parts[1], &parts[2], &used);
        address = {parts[0], parts[1], parts[2], 0};
        if (read != 3) return false;
    } else if (colons == 1 && dots == 1) {
        read = std::sscanf(copy.c_str(), "%2x:%2x.%1x%n", &parts[0], &parts[1], &parts[2], &used);
        address = {0, parts[0], parts[1], parts[2]};
        if (read != 3) return false;
    } else {
        return false;
    }
    return static_cast<std::size_t>(used) == text.size();
}

// Whether the text reads as a GPU identifier: "GPU-" and 8-4-4-4-12
// hexadecimal digits.
bool IsUuidText(std::string_view text) {
    if (text.size() != 40 || !text.starts_with("GPU-")) return false;
    for (std::size_t i = 4; i < text.size(); ++i) {
        const bool dash = i == 12 || i == 17 || i == 22 || i == 27;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Finds the device for which match(status) holds.
template <typename Match>
nvmlReturn_t FindDevice(nvmlDevice_t* device, Match match) {
    const int count = softgpuMonitorDeviceCount();
    for (int index = 0; index < count; ++index) {
        SoftgpuDeviceStatus status;
        if (Read(index, status) && match(status)) {
            *device = HandleOf(index);
            return nvml::Success;
        }
    }
    return nvml::ErrorNotFound;
}

}  // namespace

// ---- initialisation ----------------------------------------------------------

namespace {

nvmlReturn_t Init(unsigned int flags) {
    // Without GPUs the library fails to start, unless asked not to.
    if (softgpuMonitorDeviceCount() == 0 && (flags & nvml::InitFlagNoGpus) == 0) return nvml::ErrorGpuNotFound;
    std::lock_guard lock(initLock);
    ++initCount;
    return nvml::Success;
}

}  // namespace

nvmlReturn_t nvmlInitWithFlags(unsigned int flags) {
    SOFTGPU_NVML_ENTER();
    return Init(flags);
}

nvmlReturn_t nvmlInit_v2(void) {
    SOFTGPU_NVML_ENTER();
    return Init(0);
}

nvmlReturn_t nvmlShutdown(void) {
    SOFTGPU_NVML_ENTER();
    std::lock_guard lock(initLock);
    if (initCount == 0) return nvml::ErrorUninitialized;
    --initCount;
    return nvml::Success;
}

const char* nvmlErrorString(nvmlReturn_t result) {
    for (const auto& row : ErrorTexts)
        if (row.code == result) return row.text;
    return "Unknown Error code";
}

// ---- the system ----------------------------------------------------------------

nvmlReturn_t nvmlSystemGetDriverVersion(char* version, unsigned int length) {
    SOFTGPU_NVML_ENTER();
    if (!Initialized()) return nvml::ErrorUninitialized;
    return CopyText(VersionText(softgpuMonitorDriverVersion()), version, length);
}

// The library's version: the driver's major version, then the driver's
// version text, as management libraries number theirs. Answered before
// initialisation too.
nvmlReturn_t nvmlSystemGetNVMLVersion(char* version, unsigned int length) {
    SOFTGPU_NVML_ENTER();
    const int driver = softgpuMonitorDriverVersion();
    return CopyText(std::to_string(driver / 1000) + "." + VersionText(driver), version, length);
}

nvmlReturn_t nvmlSystemGetCudaDriverVersion(int* cudaDriverVersion) {
    SOFTGPU_NVML_ENTER();
    if (cudaDriverVersion == nullptr) return nvml::ErrorInvalidArgument;
    *cudaDriverVersion = softgpuMonitorDriverVersion();
    return nvml::Success;
}

// ---- devices and their handles ---------------------------------------------------

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* deviceCount) {
    SOFTGPU_NVML_ENTER();
    if (!Initialized()) return nvml::ErrorUninitialized;
    if (deviceCount == nullptr) return nvml::ErrorInvalidArgument;
    *deviceCount = static_cast<unsigned>(softgpuMonitorDeviceCount());
    return nvml::Success;
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
    SOFTGPU_NVML_ENTER();
    if (!Initialized()) return nvml::ErrorUninitialized;
    if (device == nullptr || index >= static_cast<unsigned>(softgpuMonitorDeviceCount()))
        return nvml::ErrorInvalidArgument;
    *device = HandleOf(static_cast<int>(index));
    return nvml::Success;
}

nvmlReturn_t nvmlDeviceGetHandleByUUID(const char* uuid, nvmlDevice_t* device) {
    SOFTGPU_NVML_ENTER();
    if (!Initialized()) return nvml::ErrorUninitialized;
    if (uuid == nullptr || device == nullptr || !IsUuidText(uuid)) return nvml::ErrorInvalidArgument;
    return FindDevice(device, [&](const SoftgpuDeviceStatus& status) { return SameText(UuidText(status.uuid), uuid); });
}

nvmlReturn_t nvmlDeviceGetHandleByPciBusId_v2(const char* pciBusId, nvmlDevice_t* device) {
    SOFTGPU_NVML_ENTER();
    if (!Initialized()) return nvml::ErrorUninitialized;
    BusAddress address;
    if (pciBusId == nullptr || device == nullptr || !ParseBusId(pciBusId, address)) return nvml::ErrorInvalidArgument;
    return FindDevice(device, [&](const SoftgpuDeviceStatus& status) {
        return address.domain == status.pciDomain && address.bus == status.pciBus &&
               address.device == status.pciDevice && address.function == 0;
    });
}

nvmlReturn_t nvmlDeviceGetIndex(nvmlDevice_t device, unsigned int* index) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus&) {
        if (index == nullptr) return nvml::ErrorInvalidArgument;
        *index = static_cast<unsigned>(IndexOf(device));
        return nvml::Success;
    });
}

// ---- what a device is ----------------------------------------------------------

// Names longer than the buffer size that the reference promises to be
// enough are cut to fit it.
nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus& status) {
        const std::string text(status.name, strnlen(status.name, nvml::DeviceNameV2BufferSize - 1));
        return CopyText(text, name, length);
    });
}

nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned int length) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device,
                    [&](const SoftgpuDeviceStatus& status) { return CopyText(UuidText(status.uuid), uuid, length); });
}

nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t* pci) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus& status) {
        if (pci == nullptr) return nvml::ErrorInvalidArgument;
        *pci = {};
        const std::string legacy = BusId(status, true), full = BusId(status, false);
        std::snprintf(pci->busIdLegacy, sizeof pci->busIdLegacy, "%s", legacy.c_str());
        std::snprintf(pci->busId, sizeof pci->busId, "%s", full.c_str());
        pci->domain = status.pciDomain;
        pci->bus = status.pciBus;
        pci->device = status.pciDevice;
        pci->pciDeviceId = PciDeviceId;
        pci->pciSubSystemId = PciDeviceId;
        return nvml::Success;
    });
}

nvmlReturn_t nvmlDeviceGetPciInfo(nvmlDevice_t device, nvmlPciInfoV1_t* pci) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus& status) {
        if (pci == nullptr) return nvml::ErrorInvalidArgument;
        *pci = {};
        const std::string legacy = BusId(status, true);
        std::snprintf(pci->busId, sizeof pci->busId, "%s", legacy.c_str());
        pci->domain = status.pciDomain;
        pci->bus = status.pciBus;
        pci->device = status.pciDevice;
        pci->pciDeviceId = PciDeviceId;
        pci->pciSubSystemId = PciDeviceId;
        return nvml::Success;
    });
}

nvmlReturn_t nvmlDeviceGetCudaComputeCapability(nvmlDevice_t device, int* major, int* minor) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus&) {
        if (major == nullptr || minor == nullptr) return nvml::ErrorInvalidArgument;
        *major = softgpu::ComputeCapabilityMajor;
        *minor = softgpu::ComputeCapabilityMinor;
        return nvml::Success;
    });
}

// ---- memory ---------------------------------------------------------------------

nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* memory) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus& status) {
        if (memory == nullptr) return nvml::ErrorInvalidArgument;
        *memory = {status.memoryTotal, status.memoryFree, status.memoryTotal - status.memoryFree};
        return nvml::Success;
    });
}

// Nothing is set aside beyond what contexts take, which counts as used.
nvmlReturn_t nvmlDeviceGetMemoryInfo_v2(nvmlDevice_t device, nvmlMemory_v2_t* memory) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus& status) {
        if (memory == nullptr) return nvml::ErrorInvalidArgument;
        if (memory->version != nvml::Memory_v2) return nvml::ErrorArgumentVersionMismatch;
        memory->total = status.memoryTotal;
        memory->reserved = 0;
        memory->free = status.memoryFree;
        memory->used = status.memoryTotal - status.memoryFree;
        return nvml::Success;
    });
}

nvmlReturn_t nvmlDeviceGetMemoryBusWidth(nvmlDevice_t device, unsigned int* busWidth) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus&) {
        if (busWidth == nullptr) return nvml::ErrorInvalidArgument;
        *busWidth = softgpu::MemoryBusWidthBits;
        return nvml::Success;
    });
}

// ---- clocks, power, temperature, utilisation -----------------------------------------

nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned int* clockMHz) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus& status) {
        const ClockRow* clock = FindClock(type);
        if (clock == nullptr || clockMHz == nullptr) return nvml::ErrorInvalidArgument;
        *clockMHz = CurrentClock(*clock, LoadOf(status));
        return nvml::Success;
    });
}

nvmlReturn_t nvmlDeviceGetMaxClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned int* clockMHz) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus&) {
        const ClockRow* clock = FindClock(type);
        if (clock == nullptr || clockMHz == nullptr) return nvml::ErrorInvalidArgument;
        *clockMHz = clock->maxMHz;
        return nvml::Success;
    });
}

// Applications run at the highest clocks, which are also their default and
// the boost limit.
nvmlReturn_t nvmlDeviceGetClock(nvmlDevice_t device, nvmlClockType_t type, nvmlClockId_t id, unsigned int* clockMHz) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus& status) {
        const ClockRow* clock = FindClock(type);
        if (clock == nullptr || clockMHz == nullptr || id < nvml::ClockIdCurrent || id > nvml::ClockIdCustomerBoostMax)
            return nvml::ErrorInvalidArgument;
        *clockMHz = id == nvml::ClockIdCurrent ? CurrentClock(*clock, LoadOf(status)) : clock->maxMHz;
        return nvml::Success;
    });
}

nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensor, unsigned int* temperature) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus& status) {
        if (sensor != nvml::TemperatureGpu || temperature == nullptr) return nvml::ErrorInvalidArgument;
        *temperature = TemperatureOf(status);
        return nvml::Success;
    });
}

nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int* milliwatts) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus& status) {
        if (milliwatts == nullptr) return nvml::ErrorInvalidArgument;
        *milliwatts = PowerOf(status);
        return nvml::Success;
    });
}

nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t device, unsigned int* milliwatts) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus&) {
        if (milliwatts == nullptr) return nvml::ErrorInvalidArgument;
        *milliwatts = PowerLimitMilliwatts;
        return nvml::Success;
    });
}

// A kernel running keeps the device and its memory wholly busy.
nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* utilization) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus& status) {
        if (utilization == nullptr) return nvml::ErrorInvalidArgument;
        const unsigned percent = LoadOf(status) == Load::Idle ? 0 : 100;
        *utilization = {percent, percent};
        return nvml::Success;
    });
}

nvmlReturn_t nvmlDeviceGetCurrentClocksEventReasons(nvmlDevice_t device, unsigned long long* reasons) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus& status) {
        if (reasons == nullptr) return nvml::ErrorInvalidArgument;
        *reasons = ReasonsOf(status);
        return nvml::Success;
    });
}

nvmlReturn_t nvmlDeviceGetSupportedClocksEventReasons(nvmlDevice_t device, unsigned long long* reasons) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus&) {
        if (reasons == nullptr) return nvml::ErrorInvalidArgument;
        *reasons = softgpu::KnownClockEventReasons;
        return nvml::Success;
    });
}

nvmlReturn_t nvmlDeviceGetViolationStatus(nvmlDevice_t device, nvmlPerfPolicyType_t policy, nvmlViolationTime_t* time) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus& status) {
        if (time == nullptr) return nvml::ErrorInvalidArgument;
        unsigned long long ns = 0;
        if (policy >= nvml::PolicyPower && policy <= nvml::PolicyReliability)
            ns = status.violationNs[static_cast<std::size_t>(policy)];
        else if (policy == nvml::PolicyTotalApplicationClocks || policy == nvml::PolicyTotalBaseClocks)
            ns = status.throttledNs;
        else
            return nvml::ErrorInvalidArgument;
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        time->referenceTime =
            static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
        time->violationTime = ns;
        return nvml::Success;
    });
}

// ---- error correction, retired pages and remapped rows -------------------------------

// The mode applies only to memory with error correction; without it there
// is no mode to read, as there are no counters.
nvmlReturn_t nvmlDeviceGetEccMode(nvmlDevice_t device, nvmlEnableState_t* current, nvmlEnableState_t* pending) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus& status) {
        if (current == nullptr || pending == nullptr) return nvml::ErrorInvalidArgument;
        if (!status.ecc) return nvml::ErrorNotSupported;
        *current = *pending = nvml::FeatureEnabled;
        return nvml::Success;
    });
}

nvmlReturn_t nvmlDeviceGetTotalEccErrors(nvmlDevice_t device, nvmlMemoryErrorType_t type, nvmlEccCounterType_t counter,
                                         unsigned long long* count) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus& status) {
        if (!KnownErrorType(type) || !KnownCounter(counter) || count == nullptr) return nvml::ErrorInvalidArgument;
        if (!status.ecc) return nvml::ErrorNotSupported;
        *count = EccCount(status, type);
        return nvml::Success;
    });
}

nvmlReturn_t nvmlDeviceGetMemoryErrorCounter(nvmlDevice_t device, nvmlMemoryErrorType_t type,
                                             nvmlEccCounterType_t counter, nvmlMemoryLocation_t location,
                                             unsigned long long* count) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus& status) {
        const auto row = std::find_if(std::begin(LocationRows), std::end(LocationRows),
                                      [location](const LocationRow& r) { return r.location == location; });
        if (!KnownErrorType(type) || !KnownCounter(counter) || row == std::end(LocationRows) || count == nullptr)
            return nvml::ErrorInvalidArgument;
        if (!status.ecc || !row->supported) return nvml::ErrorNotSupported;
        *count = row->deviceMemory ? EccCount(status, type) : 0;
        return nvml::Success;
    });
}

nvmlReturn_t nvmlDeviceGetDetailedEccErrors(nvmlDevice_t device, nvmlMemoryErrorType_t type,
                                            nvmlEccCounterType_t counter, nvmlEccErrorCounts_t* counts) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus& status) {
        if (!KnownErrorType(type) || !KnownCounter(counter) || counts == nullptr) return nvml::ErrorInvalidArgument;
        if (!status.ecc) return nvml::ErrorNotSupported;
        *counts = {};
        counts->deviceMemory = EccCount(status, type);
        return nvml::Success;
    });
}

namespace {

// No page is ever retired: a count of 0 asks only for the number, and
// buffers are needed for a larger one.
nvmlReturn_t RetiredPages(nvmlDevice_t device, nvmlPageRetirementCause_t cause, unsigned int* pageCount,
                          bool buffersGiven) {
    return OnDevice(device, [&](const SoftgpuDeviceStatus& status) {
        if ((cause != nvml::RetiredMultipleSingleBit && cause != nvml::RetiredDoubleBit) || pageCount == nullptr ||
            (*pageCount > 0 && !buffersGiven))
            return nvml::ErrorInvalidArgument;
        if (!status.ecc) return nvml::ErrorNotSupported;
        *pageCount = 0;
        return nvml::Success;
    });
}

}  // namespace

nvmlReturn_t nvmlDeviceGetRetiredPages(nvmlDevice_t device, nvmlPageRetirementCause_t cause, unsigned int* pageCount,
                                       unsigned long long* addresses) {
    SOFTGPU_NVML_ENTER();
    return RetiredPages(device, cause, pageCount, addresses != nullptr);
}

nvmlReturn_t nvmlDeviceGetRetiredPages_v2(nvmlDevice_t device, nvmlPageRetirementCause_t cause, unsigned int* pageCount,
                                          unsigned long long* addresses, unsigned long long* timestamps) {
    SOFTGPU_NVML_ENTER();
    return RetiredPages(device, cause, pageCount, addresses != nullptr && timestamps != nullptr);
}

nvmlReturn_t nvmlDeviceGetRetiredPagesPendingStatus(nvmlDevice_t device, nvmlEnableState_t* isPending) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus& status) {
        if (isPending == nullptr) return nvml::ErrorInvalidArgument;
        if (!status.ecc) return nvml::ErrorNotSupported;
        *isPending = nvml::FeatureDisabled;
        return nvml::Success;
    });
}

nvmlReturn_t nvmlDeviceGetRemappedRows(nvmlDevice_t device, unsigned int* correctedRows, unsigned int* uncorrectedRows,
                                       unsigned int* isPending, unsigned int* failureOccurred) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus& status) {
        if (correctedRows == nullptr || uncorrectedRows == nullptr || isPending == nullptr ||
            failureOccurred == nullptr)
            return nvml::ErrorInvalidArgument;
        if (!status.ecc) return nvml::ErrorNotSupported;
        *correctedRows = status.remappedCorrected;
        *uncorrectedRows = status.remappedUncorrected;
        *isPending = status.remapPending;
        *failureOccurred = status.remapFailed;
        return nvml::Success;
    });
}

// Remapped rows take the banks' spare rows in turn, bank after bank, so that
// the banks differ by one row at most. A bank is in "max" with every spare
// row free, "high" with three quarters or more, "partial" with a half or
// more, "low" with any, "none" with none.
nvmlReturn_t nvmlDeviceGetRowRemapperHistogram(nvmlDevice_t device, nvmlRowRemapperHistogramValues_t* values) {
    SOFTGPU_NVML_ENTER();
    return OnDevice(device, [&](const SoftgpuDeviceStatus& status) {
        if (values == nullptr) return nvml::ErrorInvalidArgument;
        if (!status.ecc) return nvml::ErrorNotSupported;
        *values = {};
        const unsigned rows = status.remappedCorrected + status.remappedUncorrected;
        for (unsigned bank = 0; bank < softgpu::RemapBanks; ++bank) {
            const unsigned taken = rows / softgpu::RemapBanks + (bank < rows % softgpu::RemapBanks ? 1 : 0);
            const unsigned free = softgpu::SpareRowsPerBank - std::min(taken, softgpu::SpareRowsPerBank);
            if (free == softgpu::SpareRowsPerBank)
                ++values->max;
            else if (4 * free >= 3 * softgpu::SpareRowsPerBank)
                ++values->high;
            else if (2 * free >= softgpu::SpareRowsPerBank)
                ++values->partial;
            else if (free > 0)
                ++values->low;
            else
                ++values->none;
        }
        return nvml::Success;
    });
}

// The older and newer names of an entry point answer as it does.
#define NVML_ALIAS(name, target) SOFTGPU_NVML_EXPORT __attribute__((alias(#target))) decltype(target) name;
#include "nvml_entry_points.def"
