// Result-code names and texts, and the lookup of entry points by symbol and
// driver API version.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "device_state.h"
#include "entry_points.h"

namespace softgpu {

namespace {

struct ResultRow {
    CUresult code;
    const char* name;
    const char* text;
};

constexpr ResultRow Results[] = {
#define SOFTGPU_RESULT(name, value, text) {value, #name, text},
#include "result_codes.def"
};

const ResultRow* FindResult(CUresult code) {
    const auto row =
        std::find_if(std::begin(Results), std::end(Results), [code](const ResultRow& r) { return r.code == code; });
    return row == std::end(Results) ? nullptr : row;
}

struct ProcRow {
    const char* name;
    int version;
};

// Every name with the version that introduced it. Of the binding's names the
// device leaves some undefined; the lookup asks the library itself.
constexpr ProcRow Procs[] = {
#define CUDA_DRIVER_ENTRY(name, version, params) {#name, version},
#define CUDA_DRIVER_ENTRY_V2(name, base, version) {#name, version},
#include "cuda_driver_entry_points.def"
#define CUDA_DRIVER_EXTRA_ENTRY(name, version, params) {#name, version},
#define CUDA_DRIVER_EXTRA_ALIAS(name, target, version) {#name, version},
#include "cuda_driver_extra_entry_points.def"
};

// An exported function of this library (not of another that the process
// loaded), or null.
void* OwnFunction(const char* name) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&cuGetProcAddress), &info) == 0 || info.dli_fname == nullptr) return nullptr;
    void* self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (self == nullptr) return nullptr;
    void* function = dlsym(self, name);
    dlclose(self);
    return function;
}

// The symbol a name is looked up by: the name without a "_v<n>" suffix.
std::string_view Symbol(std::string_view name) {
    const std::size_t mark = name.rfind("_v");
    if (mark == std::string_view::npos || mark + 2 == name.size()) return name;
    const std::string_view digits = name.substr(mark + 2);
    const bool numbered = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    return numbered ? name.substr(0, mark) : name;
}

CUresult Lookup(const char* symbol, void** pfn, int cudaVersion, cuuint64_t flags,
                CUdriverProcAddressQueryResult* status) {
    if (symbol == nullptr || pfn == nullptr || flags > CU_GET_PROC_ADDRESS_PER_THREAD_DEFAULT_STREAM)
        return CUDA_ERROR_INVALID_VALUE;
    *pfn = nullptr;
    // The newest form of the symbol that the caller's version knows; of
    // equal versions the later row, which is the newer name. Asked for the
    // per-thread default stream, its per-thread form where it has one.
    int bestVersion = 0;
    void* function = nullptr;
    const char* chosen = nullptr;
    bool known = false;
    for (const ProcRow& row : Procs) {
        if (Symbol(row.name) != symbol) continue;
        void* defined = OwnFunction(row.name);
        if (defined == nullptr) continue;
        known = true;
        if (row.version <= cudaVersion && (function == nullptr || row.version >= bestVersion)) {
            function = defined;
            chosen = row.name;
            bestVersion = row.version;
        }
    }
    if (function != nullptr && flags == CU_GET_PROC_ADDRESS_PER_THREAD_DEFAULT_STREAM) {
        for (const char* suffix : {"_ptsz", "_ptds"}) {
            if (void* perThread = OwnFunction((std::string(chosen) + suffix).c_str())) {
                function = perThread;
                break;
            }
        }
    }
    if (function == nullptr) {
        if (status) *status = known ? CU_GET_PROC_ADDRESS_VERSION_NOT_SUFFICIENT : CU_GET_PROC_ADDRESS_SYMBOL_NOT_FOUND;
        return CUDA_ERROR_NOT_FOUND;
    }
    *pfn = function;
    if (status) *status = CU_GET_PROC_ADDRESS_SUCCESS;
    return CUDA_SUCCESS;
}

}  // namespace

}  // namespace softgpu

using namespace softgpu;

CUresult cuGetErrorString(CUresult error, const char** pStr) {
    SOFTGPU_ENTER_ANY(cuGetErrorString);
    if (pStr == nullptr) return CUDA_ERROR_INVALID_VALUE;
    const ResultRow* row = FindResult(error);
    *pStr = row ? row->text : nullptr;
    return row ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuGetErrorName(CUresult error, const char** pStr) {
    SOFTGPU_ENTER_ANY(cuGetErrorName);
    if (pStr == nullptr) return CUDA_ERROR_INVALID_VALUE;
    const ResultRow* row = FindResult(error);
    *pStr = row ? row->name : nullptr;
    return row ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuGetProcAddress(const char* symbol, void** pfn, int cudaVersion, cuuint64_t flags) {
    SOFTGPU_ENTER_ANY(cuGetProcAddress);
    return Lookup(symbol, pfn, cudaVersion, flags, nullptr);
}

CUresult cuGetProcAddress_v2(const char* symbol, void** pfn, int cudaVersion, cuuint64_t flags,
                             CUdriverProcAddressQueryResult* symbolStatus) {
    SOFTGPU_ENTER_ANY(cuGetProcAddress_v2);
    return Lookup(symbol, pfn, cudaVersion, flags, symbolStatus);
}
