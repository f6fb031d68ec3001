// What modules, libraries and the linker share: loading PTX into the current
// context, reading images and files, the JIT options, function attributes,
// and a library's kernel as a function of the current context.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "cuda_driver_types_extra.h"
#include "device_state.h"

namespace softgpu {

// Loads PTX text as a module of the current context (takes the device lock).
CUresult LoadModule(CUmodule* handle, std::string_view text, std::string& log);
// Removes a module with its functions and globals (lock held).
void RemoveModule(State& state, CUmodule handle, Module& module);
// The PTX of an image (PTX text, a fat binary or its wrapper); size 0 when
// not known.
CUresult ImageTextOf(const void* image, std::size_t size, std::string& text, std::string& log);
CUresult ReadFile(const char* path, std::string& contents);
// A module's global by name: its address and size, each where asked for.
CUresult GetGlobal(const Module& module, const char* name, CUdeviceptr* address, std::size_t* bytes);

// The options of the calls that compile: the logs and the wall time are
// answered, options that steer only a compiler are taken.
struct JitOptions {
    CUresult Read(unsigned count, CUjit_option* options, void** values);
    void Report(CUresult result, const std::string& log, std::chrono::steady_clock::time_point start);

    char* infoLog = nullptr;
    char* errorLog = nullptr;
    void** infoSize = nullptr;
    void** errorSize = nullptr;
    float* wallTime = nullptr;
};

CUresult GetFunctionAttribute(const Function& function, int attribute, int& value);
CUresult SetFunctionAttribute(Function& function, int attribute, int value);

// The library's module in the current context, loaded there first when it
// is not yet; the kernels' attributes apply to the new functions (lock held;
// released while loading).
CUresult ModuleOfLibrary(std::unique_lock<std::mutex>& lock, CUlibrary handle, CUmodule& module);

// A kernel's function in the current context, its library loaded there first
// when it is not yet (lock held; released while loading).
CUresult FunctionOfKernel(std::unique_lock<std::mutex>& lock, CUkernel kernel, CUfunction& function);

}  // namespace softgpu
