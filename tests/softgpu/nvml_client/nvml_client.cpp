// A program that loads the device's management library as other programs
// load theirs, by the folders' names, and tells whether it sees the same
// device as the driver in the same process:
//
//   nvml_client driver-first <driver folder> <management folder>
//   nvml_client nvml-first   <driver folder> <management folder>
//   nvml_client nvml-only    <driver folder> <management folder>
//
// Prints "ok" and exits with 0 when all holds, else says what did not.
#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cuda_driver_types.h"
#include "nvml_types.h"

namespace {

int failures = 0;

void Expect(bool holds, const std::string& what) {
    if (holds) return;
    std::printf("failed: %s\n", what.c_str());
    ++failures;
}

void* Open(const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) std::printf("cannot load %s: %s\n", path.c_str(), dlerror());
    return library;
}

template <typename Function>
Function* Symbol(void* library, const char* name) {
    auto* function = reinterpret_cast<Function*>(dlsym(library, name));
    if (function == nullptr) {
        std::printf("no %s\n", name);
        std::exit(2);
    }
    return function;
}

// The copies of the device in the process: objects whose file is the
// driver library, under whatever name they were loaded.
int DeviceCopies() {
    int copies = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            char real[PATH_MAX];
            if (info->dlpi_name != nullptr && realpath(info->dlpi_name, real) != nullptr) {
                const char* base = std::strrchr(real, '/');
                if (base != nullptr && std::strcmp(base + 1, "libveloria-softgpu.so") == 0) ++*static_cast<int*>(data);
            }
            return 0;
        },
        &copies);
    return copies;
}

std::string NvmlText(void* nvml, nvmlDevice_t device, const char* entry) {
    char text[256] = {};
    const auto get = Symbol<nvmlReturn_t(nvmlDevice_t, char*, unsigned)>(nvml, entry);
    Expect(get(device, text, sizeof text) == nvml::Success, entry);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::printf("usage: nvml_client driver-first|nvml-first|nvml-only <driver folder> <management folder>\n");
        return 2;
    }
    const std::string order = argv[1];
    const std::string driverPath = std::string(argv[2]) + "/libcuda.so.1";
    const std::string nvmlPath = std::string(argv[3]) + "/libnvidia-ml.so.1";
    void* driver = nullptr;
    void* nvml = nullptr;
    if (order == "driver-first") driver = Open(driverPath);
    nvml = Open(nvmlPath);
    if (order == "nvml-first") driver = Open(driverPath);
    if (nvml == nullptr || (order != "nvml-only" && driver == nullptr)) return 2;
    Expect(DeviceCopies() == 1, "one copy of the device in the process, not " + std::to_string(DeviceCopies()));

    Expect(Symbol<nvmlReturn_t()>(nvml, "nvmlInit_v2")() == nvml::Success, "nvmlInit_v2");
    unsigned count = 0;
    Expect(Symbol<nvmlReturn_t(unsigned*)>(nvml, "nvmlDeviceGetCount_v2")(&count) == nvml::Success, "count");
    nvmlDevice_t device = nullptr;
    Expect(Symbol<nvmlReturn_t(unsigned, nvmlDevice_t*)>(nvml, "nvmlDeviceGetHandleByIndex_v2")(0, &device) ==
               nvml::Success,
           "handle");
    const auto memoryInfo = Symbol<nvmlReturn_t(nvmlDevice_t, nvmlMemory_t*)>(nvml, "nvmlDeviceGetMemoryInfo");
    if (order == "nvml-only") {
        // The environment's settings reach the device that the library loaded.
        const char* expected = std::getenv("VELORIA_SOFTGPU_DEVICE_COUNT");
        Expect(expected != nullptr && std::to_string(count) == expected, "the device count of the environment");
        Expect(NvmlText(nvml, device, "nvmlDeviceGetUUID").starts_with("GPU-"), "an identifier");
    } else {
        // What the driver does shows through the management library.
        Expect(Symbol<int(const char*, const char*)>(driver, "softgpuSet")("device_name", "Shared device") == 0,
               "softgpuSet");
        Expect(NvmlText(nvml, device, "nvmlDeviceGetName") == "Shared device", "the driver's name");
        Expect(Symbol<CUresult(unsigned)>(driver, "cuInit")(0) == CUDA_SUCCESS, "cuInit");
        CUcontext context = nullptr;
        Expect(
            Symbol<CUresult(CUcontext*, unsigned, CUdevice)>(driver, "cuCtxCreate_v2")(&context, 0, 0) == CUDA_SUCCESS,
            "cuCtxCreate");
        CUdeviceptr block = 0;
        Expect(Symbol<CUresult(CUdeviceptr*, size_t)>(driver, "cuMemAlloc_v2")(&block, 64 << 20) == CUDA_SUCCESS,
               "cuMemAlloc");
        size_t free = 0, total = 0;
        Expect(Symbol<CUresult(size_t*, size_t*)>(driver, "cuMemGetInfo_v2")(&free, &total) == CUDA_SUCCESS,
               "cuMemGetInfo");
        nvmlMemory_t memory{};
        Expect(memoryInfo(device, &memory) == nvml::Success, "memory");
        Expect(memory.free == free && memory.total == total, "the driver's free memory");
        Expect(memory.used >= std::size_t{64} << 20, "the allocation counted as used");
    }
    Expect(Symbol<nvmlReturn_t()>(nvml, "nvmlShutdown")() == nvml::Success, "nvmlShutdown");
    if (failures == 0) std::printf("ok\n");
    return failures == 0 ? 0 : 1;
}
