// A driver library made of a table of symbols, handed to the loader through
// its seam, so that tests can choose what a driver exports and reports.
#pragma once

#include <map>
#include <string>

#include "unit_cuda_driver_api_version_015.h"

struct FakeDriverLibrary {
    // What the two callable entry points answer; static because the loader
    // stores plain function pointers.
    static inline int version = 12040;
    static inline CUresult versionResult = CUDA_SUCCESS;
    static inline CUresult initResult = CUDA_SUCCESS;
    static inline int initCalls = 0;
    static inline unsigned int lastInitFlags = 0;

    static CUresult FakeInit(unsigned int flags) {
        ++initCalls;
        lastInitFlags = flags;
        return initResult;
    }
    static CUresult FakeDriverGetVersion(int* out) {
        if (versionResult == CUDA_SUCCESS) *out = version;
        return versionResult;
    }

    std::map<std::string, void*> symbols;
    bool openFails = false;
    int opens = 0;
    int releases = 0;

    // Exports all 183 names: the two above as real functions, the rest as
    // distinct addresses that the tests compare but never call.
    FakeDriverLibrary() {
        version = 12040;
        versionResult = CUDA_SUCCESS;
        initResult = CUDA_SUCCESS;
        initCalls = 0;
        lastInitFlags = 0;
        for (int slot = 0; slot < cudadriver::EntryPointCount; ++slot) {
            symbols[cudadriver::EntryPointNames[slot]] = &addresses[slot];
        }
        symbols["cuInit"] = reinterpret_cast<void*>(&FakeInit);
        symbols["cuDriverGetVersion"] = reinterpret_cast<void*>(&FakeDriverGetVersion);
    }

    void* Address(const std::string& name) const {
        auto found = symbols.find(name);
        return found == symbols.end() ? nullptr : found->second;
    }

    cudadriver::DriverLibraryLoader Loader() {
        cudadriver::DriverLibraryLoader loader;
        loader.open = [this](const std::string&) -> void* {
            ++opens;
            return openFails ? nullptr : this;
        };
        loader.resolve = [this](void*, const char* name) { return Address(name); };
        loader.release = [this](void*) {
            ++releases;
            return true;
        };
        loader.lastError = [] { return std::string("no such library"); };
        return loader;
    }

private:
    char addresses[cudadriver::EntryPointCount] = {};
};
