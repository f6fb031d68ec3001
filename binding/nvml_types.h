// The management library's (NVML's) published types as a 64-bit process sees
// them, written from its reference documentation. Shared by the binding,
// which reads a GPU's own account of itself through it, and the software
// device, which answers it, so that both sides compile against one
// declaration. Enumerations are plain int typedefs with named constants, as
// for the driver: any value a caller passes is a valid value of the type.
#pragma once

#include <cstdint>

extern "C" {

typedef int nvmlReturn_t;
typedef struct nvmlDevice_st* nvmlDevice_t;

typedef int nvmlClockType_t;
typedef int nvmlClockId_t;
typedef int nvmlTemperatureSensors_t;
typedef int nvmlEnableState_t;
typedef int nvmlMemoryErrorType_t;
typedef int nvmlEccCounterType_t;
typedef int nvmlMemoryLocation_t;
typedef int nvmlPageRetirementCause_t;
typedef int nvmlPerfPolicyType_t;

typedef struct nvmlMemory_st {
    unsigned long long total;  // bytes
    unsigned long long free;
    unsigned long long used;
} nvmlMemory_t;

// The versioned form: version holds the struct's size and nvmlMemory_v2.
typedef struct nvmlMemory_v2_st {
    unsigned int version;
    unsigned long long total;
    unsigned long long reserved;
    unsigned long long free;
    unsigned long long used;
} nvmlMemory_v2_t;

typedef struct nvmlPciInfo_st {
    char busIdLegacy[16];  // "dddd:bb:dd.f"
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int pciDeviceId;  // device id << 16 | vendor id
    unsigned int pciSubSystemId;
    char busId[32];  // "dddddddd:bb:dd.f"
} nvmlPciInfo_t;

// What the first nvmlDeviceGetPciInfo filled: the bus id in the first field,
// then four reserved words.
typedef struct nvmlPciInfoV1_st {
    char busId[16];
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int pciDeviceId;
    unsigned int pciSubSystemId;
    unsigned int reserved[4];
} nvmlPciInfoV1_t;

typedef struct nvmlUtilization_st {
    unsigned int gpu;     // percent of the sample period a kernel ran
    unsigned int memory;  // percent of it memory was read or written
} nvmlUtilization_t;

typedef struct nvmlViolationTime_st {
    unsigned long long referenceTime;  // microseconds since the epoch
    unsigned long long violationTime;  // nanoseconds held below the clocks asked for
} nvmlViolationTime_t;

typedef struct nvmlRowRemapperHistogramValues_st {
    unsigned int max;  // banks with every spare row still free
    unsigned int high;
    unsigned int partial;
    unsigned int low;
    unsigned int none;  // banks with no spare row left
} nvmlRowRemapperHistogramValues_t;

typedef struct nvmlEccErrorCounts_st {
    unsigned long long l1Cache;
    unsigned long long l2Cache;
    unsigned long long deviceMemory;
    unsigned long long registerFile;
} nvmlEccErrorCounts_t;

}  // extern "C"

namespace nvml {

inline constexpr nvmlReturn_t Success = 0;
inline constexpr nvmlReturn_t ErrorUninitialized = 1;
inline constexpr nvmlReturn_t ErrorInvalidArgument = 2;
inline constexpr nvmlReturn_t ErrorNotSupported = 3;
inline constexpr nvmlReturn_t ErrorNoPermission = 4;
inline constexpr nvmlReturn_t ErrorAlreadyInitialized = 5;
inline constexpr nvmlReturn_t ErrorNotFound = 6;
inline constexpr nvmlReturn_t ErrorInsufficientSize = 7;
inline constexpr nvmlReturn_t ErrorInsufficientPower = 8;
inline constexpr nvmlReturn_t ErrorDriverNotLoaded = 9;
inline constexpr nvmlReturn_t ErrorTimeout = 10;
inline constexpr nvmlReturn_t ErrorIrqIssue = 11;
inline constexpr nvmlReturn_t ErrorLibraryNotFound = 12;
inline constexpr nvmlReturn_t ErrorFunctionNotFound = 13;
inline constexpr nvmlReturn_t ErrorCorruptedInforom = 14;
inline constexpr nvmlReturn_t ErrorGpuIsLost = 15;
inline constexpr nvmlReturn_t ErrorResetRequired = 16;
inline constexpr nvmlReturn_t ErrorOperatingSystem = 17;
inline constexpr nvmlReturn_t ErrorLibRmVersionMismatch = 18;
inline constexpr nvmlReturn_t ErrorInUse = 19;
inline constexpr nvmlReturn_t ErrorMemory = 20;
inline constexpr nvmlReturn_t ErrorNoData = 21;
inline constexpr nvmlReturn_t ErrorVgpuEccNotSupported = 22;
inline constexpr nvmlReturn_t ErrorInsufficientResources = 23;
inline constexpr nvmlReturn_t ErrorFreqNotSupported = 24;
inline constexpr nvmlReturn_t ErrorArgumentVersionMismatch = 25;
inline constexpr nvmlReturn_t ErrorDeprecated = 26;
inline constexpr nvmlReturn_t ErrorNotReady = 27;
inline constexpr nvmlReturn_t ErrorGpuNotFound = 28;
inline constexpr nvmlReturn_t ErrorInvalidState = 29;
inline constexpr nvmlReturn_t ErrorResetTypeNotSupported = 30;
inline constexpr nvmlReturn_t ErrorUnknown = 999;

// nvmlInitWithFlags's flags.
inline constexpr unsigned int InitFlagNoGpus = 1;    // succeed when no GPU is found
inline constexpr unsigned int InitFlagNoAttach = 2;  // attach no GPU

inline constexpr nvmlClockType_t ClockGraphics = 0;
inline constexpr nvmlClockType_t ClockSm = 1;
inline constexpr nvmlClockType_t ClockMemory = 2;
inline constexpr nvmlClockType_t ClockVideo = 3;

inline constexpr nvmlClockId_t ClockIdCurrent = 0;
inline constexpr nvmlClockId_t ClockIdApplicationTarget = 1;
inline constexpr nvmlClockId_t ClockIdApplicationDefault = 2;
inline constexpr nvmlClockId_t ClockIdCustomerBoostMax = 3;

inline constexpr nvmlTemperatureSensors_t TemperatureGpu = 0;

inline constexpr nvmlEnableState_t FeatureDisabled = 0;
inline constexpr nvmlEnableState_t FeatureEnabled = 1;

inline constexpr nvmlMemoryErrorType_t ErrorCorrected = 0;
inline constexpr nvmlMemoryErrorType_t ErrorUncorrected = 1;

inline constexpr nvmlEccCounterType_t VolatileEcc = 0;   // since the driver loaded
inline constexpr nvmlEccCounterType_t AggregateEcc = 1;  // over the GPU's life

inline constexpr nvmlMemoryLocation_t LocationL1Cache = 0;
inline constexpr nvmlMemoryLocation_t LocationL2Cache = 1;
inline constexpr nvmlMemoryLocation_t LocationDeviceMemory = 2;
inline constexpr nvmlMemoryLocation_t LocationRegisterFile = 3;
inline constexpr nvmlMemoryLocation_t LocationTextureMemory = 4;
inline constexpr nvmlMemoryLocation_t LocationTextureShared = 5;
inline constexpr nvmlMemoryLocation_t LocationCbu = 6;
inline constexpr nvmlMemoryLocation_t LocationSram = 7;

inline constexpr nvmlPageRetirementCause_t RetiredMultipleSingleBit = 0;
inline constexpr nvmlPageRetirementCause_t RetiredDoubleBit = 1;

inline constexpr nvmlPerfPolicyType_t PolicyPower = 0;
inline constexpr nvmlPerfPolicyType_t PolicyThermal = 1;
inline constexpr nvmlPerfPolicyType_t PolicySyncBoost = 2;
inline constexpr nvmlPerfPolicyType_t PolicyBoardLimit = 3;
inline constexpr nvmlPerfPolicyType_t PolicyLowUtilization = 4;
inline constexpr nvmlPerfPolicyType_t PolicyReliability = 5;
inline constexpr nvmlPerfPolicyType_t PolicyTotalApplicationClocks = 10;
inline constexpr nvmlPerfPolicyType_t PolicyTotalBaseClocks = 11;

// Why the clocks are where they are (the clock-event, formerly throttle,
// reasons): bits of one 64-bit mask.
inline constexpr unsigned long long ReasonGpuIdle = 0x1;
inline constexpr unsigned long long ReasonApplicationsClocksSetting = 0x2;
inline constexpr unsigned long long ReasonSwPowerCap = 0x4;
inline constexpr unsigned long long ReasonHwSlowdown = 0x8;
inline constexpr unsigned long long ReasonSyncBoost = 0x10;
inline constexpr unsigned long long ReasonSwThermalSlowdown = 0x20;
inline constexpr unsigned long long ReasonHwThermalSlowdown = 0x40;
inline constexpr unsigned long long ReasonHwPowerBrakeSlowdown = 0x80;
inline constexpr unsigned long long ReasonDisplayClockSetting = 0x100;

inline constexpr unsigned int DeviceUuidBufferSize = 80;
inline constexpr unsigned int DeviceUuidV2BufferSize = 96;
inline constexpr unsigned int DeviceNameBufferSize = 64;
inline constexpr unsigned int DeviceNameV2BufferSize = 96;
inline constexpr unsigned int DevicePciBusIdBufferSize = 32;
inline constexpr unsigned int SystemDriverVersionBufferSize = 80;
inline constexpr unsigned int SystemNvmlVersionBufferSize = 80;

// A versioned struct's version word: its size, and the version in the top byte.
constexpr unsigned int StructVersion(unsigned int size, unsigned int version) { return size | version << 24U; }
inline constexpr unsigned int Memory_v2 = StructVersion(sizeof(nvmlMemory_v2_t), 2);

}  // namespace nvml
