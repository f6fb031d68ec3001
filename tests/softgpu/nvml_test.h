// The software device's management library, loaded with dlopen beside the
// device (whose state it shares) and called through its exported functions,
// resolved by name from the one entry-point list.
#pragma once

#include <string>

#include "device_test.h"
#include "nvml_types.h"

namespace nv {

#define NVML_ENTRY(name, params) inline nvmlReturn_t(*name) params = nullptr;
#define NVML_ALIAS(name, target) inline decltype(target) name = nullptr;
#include "nvml_entry_points.def"
inline const char* (*nvmlErrorString)(nvmlReturn_t) = nullptr;
inline void* library = nullptr;

inline bool Load() {
    if (library) return true;
    // The device first: the management library then finds it loaded.
    if (!sg::Load()) return false;
    library = dlopen(VELORIA_SOFTGPU_NVML_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    auto resolve = [](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
        return function != nullptr;
    };
    bool all = resolve(nvmlErrorString, "nvmlErrorString");
#define NVML_ENTRY(name, params) all = resolve(name, #name) && all;
#define NVML_ALIAS(name, target) all = resolve(name, #name) && all;
#include "nvml_entry_points.def"
    return all;
}

}  // namespace nv

// Each test starts on a reset device, with the management library
// initialised once.
class NvmlTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        ASSERT_TRUE(nv::Load()) << dlerror();
        ShutDownFully();
        ASSERT_EQ(nv::nvmlInit_v2(), nvml::Success);
    }
    void TearDown() override {
        if (nv::library) ShutDownFully();
        DeviceTest::TearDown();
    }

    static void ShutDownFully() {
        while (nv::nvmlShutdown() == nvml::Success) {
        }
    }

    static nvmlDevice_t Handle(unsigned index) {
        nvmlDevice_t device = nullptr;
        EXPECT_EQ(nv::nvmlDeviceGetHandleByIndex_v2(index, &device), nvml::Success);
        return device;
    }

    static std::string Uuid(nvmlDevice_t device) {
        char text[nvml::DeviceUuidV2BufferSize] = {};
        EXPECT_EQ(nv::nvmlDeviceGetUUID(device, text, sizeof text), nvml::Success);
        return text;
    }

    // "dddd:bb:00.0", as the library gives it in busIdLegacy.
    static std::string BusId(nvmlDevice_t device) {
        nvmlPciInfo_t pci{};
        EXPECT_EQ(nv::nvmlDeviceGetPciInfo_v3(device, &pci), nvml::Success);
        return pci.busIdLegacy;
    }

    static unsigned long long Violation(nvmlDevice_t device, nvmlPerfPolicyType_t policy) {
        nvmlViolationTime_t time{};
        EXPECT_EQ(nv::nvmlDeviceGetViolationStatus(device, policy, &time), nvml::Success);
        return time.violationTime;
    }

    static unsigned long long EccErrors(nvmlDevice_t device, nvmlMemoryErrorType_t type, nvmlEccCounterType_t counter) {
        unsigned long long count = 0;
        EXPECT_EQ(nv::nvmlDeviceGetTotalEccErrors(device, type, counter, &count), nvml::Success);
        return count;
    }
};
