// The objects that a handle can name, and the registries that hold them by
// handle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cuda_driver_types.h"
#include "cuda_driver_types_extra.h"
#include "ptx/program.h"
#include "ptx_reader.h"
#include "streams.h"

namespace softgpu {

struct Context {
    int device = 0;
    unsigned flags = 0;
    CUfunc_cache cacheConfig = CU_FUNC_CACHE_PREFER_NONE;
    std::size_t limits[3] = {1024, 1048576, 8388608};
    std::uintptr_t shareAddress = 0;  // 0: no share taken
    std::set<CUcontext> peers;
    bool primary = false;       // the device's primary context, ended by its last release
    int usage = 1;              // a created context's attachments, ended by the last detach
    std::atomic<int> fault{0};  // a kernel fault's error, sticky
    // What its kernels may touch, kept until the state's memory changes, so
    // that a launch costs the same however many allocations live.
    std::shared_ptr<ptx::MemoryMap> memory;
    std::uint64_t memoryGeneration = 0;  // of the state, when the map was made
    WaitPolicy Policy() const;
};

// A device's primary context: made by the first retain, ended by the last
// release or a reset; its flags and its handle outlive it, so that a program
// that kept the handle can use it again once it retains again.
struct PrimaryContext {
    CUcontext context = nullptr;
    int retains = 0;
    unsigned flags = 0;
    CUcontext handle = nullptr;  // the device's one primary handle, once made
};

struct Function;

struct Module {
    CUcontext context = nullptr;
    PtxModule ptx;
    std::map<std::string, CUfunction, std::less<>> functions;
    std::map<std::string, std::pair<CUdeviceptr, std::size_t>, std::less<>> globals;
};

struct Function {
    CUmodule module = nullptr;
    CUcontext context = nullptr;
    PtxEntry entry;
    int ptxVersion = 0;
    CUfunc_cache cacheConfig = CU_FUNC_CACHE_PREFER_NONE;
    int maxDynamicShared = -1;         // bytes a launch may ask for; -1: what the static share leaves of the default
    int carveout = -1;                 // the preferred shared memory share in percent; -1: no preference
    std::vector<std::size_t> offsets;  // of each parameter in the packed buffer
    std::size_t argumentBytes = 0;
    std::shared_ptr<const ptx::Program> program;  // the entry decoded for the interpreter
    int MaxThreads() const;
    int MaxDynamicShared() const;
};

// A library: an image loaded into each context on first use there.
struct Library {
    std::string text;               // the image's PTX
    std::vector<CUkernel> kernels;  // one per entry, in the order of the image
    std::map<CUcontext, CUmodule> modules;
};

// A kernel of a library: the library's function of that name in whichever
// context is current.
struct Kernel {
    CUlibrary library = nullptr;
    PtxEntry entry;
    std::map<int, int> attributes;  // set through the kernel, applied to its function in each context
};

// A link in progress: the PTX of its inputs, then the image made of them.
struct Link {
    CUcontext context = nullptr;
    std::vector<std::string> inputs;
    std::vector<PtxModule> read;  // each input as read, for the image's directives
    std::string image;
};

struct Array {
    CUcontext context = nullptr;
    CUDA_ARRAY3D_DESCRIPTOR descriptor{};
    bool is3D = false;
    std::size_t rowBytes = 0;
    std::size_t rows = 0;    // at least 1
    std::size_t slices = 0;  // at least 1
    std::uintptr_t address = 0;
};

// Mapped: physical memory mapped into a reserved address range (virtual
// memory management), owned by no context and taking nothing from the arena.
enum class AllocationKind { User, ContextShare, Global, Array, Mapped };

struct Allocation {
    std::size_t size = 0;       // bytes asked for
    std::size_t footprint = 0;  // bytes taken from the arena
    int device = 0;
    CUcontext context = nullptr;
    AllocationKind kind = AllocationKind::User;
    bool accessible = true;  // a mapping before its access is set is not
    bool writable = true;    // a mapping given read access only is not
};

// Virtual memory management on host memory: reserved address ranges, and
// physical allocations (shared memory files, so that one can be mapped at
// several addresses) that take their size from the device's arena.
struct Reservation {
    std::size_t size = 0;
};

struct PhysicalMemory {
    int file = -1;
    std::size_t size = 0;
    int device = 0;
    std::uintptr_t charge = 0;  // the arena range that accounts for it
    int mappings = 0;
    bool released = false;  // ends when its last mapping goes
};

struct HostRegion {
    CUcontext context = nullptr;
    std::size_t size = 0;
    unsigned flags = 0;
    bool owned = false;  // allocated here (else registered)
};

template <typename T>
class Registry {
public:
    std::map<std::uintptr_t, std::shared_ptr<T>> items;

    std::shared_ptr<T> Find(const void* handle) const {
        auto found = items.find(reinterpret_cast<std::uintptr_t>(handle));
        return found == items.end() ? nullptr : found->second;
    }
};

}  // namespace softgpu
