// What the software device tells its management library
// (libveloria-softgpu-nvml.so) about each device. That library links against
// this one and reads every device through these functions, so that in one
// process both answer for the same devices, memory and work, however each was
// loaded. Not meant for other clients: the management library's own
// interface is the one to read.
#pragma once

extern "C" {

// One device as it is now. The caller sets size to sizeof the struct it has;
// fields beyond that size are not written, so the struct may grow at its end.
struct SoftgpuDeviceStatus {
    unsigned int size;
    char name[256];                             // as cuDeviceGetName gives it
    unsigned char uuid[16];                     // as cuDeviceGetUuid gives it
    unsigned int pciDomain, pciBus, pciDevice;  // as cuDeviceGetPCIBusId gives them
    unsigned long long memoryTotal;             // as cuMemGetInfo gives them in a context on the device
    unsigned long long memoryFree;
    int kernelsRunning;
    int throttledRunning;                // of those, launches that read a throttled region
    unsigned long long throttleReasons;  // their clock-event reasons, while any runs
    // Nanoseconds the clocks were held down, by the management library's
    // policies: power, thermal, sync boost, board limit, low utilisation,
    // reliability; and under any of them.
    unsigned long long violationNs[6];
    unsigned long long throttledNs;
    int ecc;                          // 1: the memory corrects errors
    unsigned long long eccCorrected;  // memory errors met since load or reset
    unsigned long long eccUncorrected;
    unsigned int remappedCorrected, remappedUncorrected;  // rows remapped
    unsigned int remapPending, remapFailed;               // 0 or 1
};

// The devices offered (device_count).
int softgpuMonitorDeviceCount(void);
// What cuDriverGetVersion reports (driver_version).
int softgpuMonitorDriverVersion(void);
// Fills the status of a device: 0 on success, 1 for a device not offered, a
// null status or a size smaller than the struct's first field.
int softgpuMonitorDevice(int ordinal, struct SoftgpuDeviceStatus* status);
// Counts a call of the management library's entry point (its base name) as
// the driver's calls are counted, and answers a fault injected for it: 0 to
// go on, the code to answer otherwise; a call armed to hang never returns.
int softgpuMonitorEnter(const char* entry);
}
