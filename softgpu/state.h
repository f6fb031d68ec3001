// The software device's state: settings, the device arenas, and the
// registries of every object that a handle can name. One lock guards it all;
// the stream workers never take it, so a thread holding it may wait for a
// stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "arena.h"
#include "objects.h"
#include "settings.h"
#include "streams.h"

namespace softgpu {

struct State {
    std::mutex lock;
    Settings settings;
    Settings loadSettings;
    std::uint64_t nextSerial = 1;
    std::uint64_t epoch = 1;               // bumped by a reset, which empties every thread's context stack
    std::atomic<bool> initialized{false};  // by cuInit, until a reset
    // Changes with whatever a kernel's memory map is made of: allocations,
    // mappings and their access, host regions, the arenas and the settings.
    std::uint64_t memoryGeneration = 1;
    // Interpreted launches and copies queued since load or reset: each one's
    // number keys its draws of the faults that show by chance, so that the
    // same program draws the same on a fresh device.
    std::uint64_t operations = 0;
    std::vector<std::unique_ptr<Arena>> arenas;  // by device ordinal
    std::map<std::uintptr_t, Allocation> allocations;
    std::map<std::uintptr_t, HostRegion> hostRegions;
    Registry<Context> contexts;
    Registry<Stream> streams;
    Registry<Event> events;
    Registry<Module> modules;
    Registry<Function> functions;
    Registry<Array> arrays;
    Registry<Library> libraries;
    Registry<Kernel> kernels;
    Registry<Link> links;
    std::vector<PrimaryContext> primaries;                // by device ordinal
    std::map<std::uintptr_t, Reservation> reservations;   // by base address
    std::map<std::uintptr_t, PhysicalMemory> physical;    // by handle
    std::map<std::uintptr_t, std::uintptr_t> mappedFrom;  // mapping address -> handle
    // Each thread's default stream in a context, made on first use.
    std::map<std::pair<std::thread::id, CUcontext>, std::uintptr_t> perThreadStreams;

    // A handle of a new object: a serial number, never reused, set apart from
    // small numbers and from the host addresses that device memory uses.
    std::uintptr_t NewHandle() { return HandleBase + ((nextSerial++) << 8); }
    // Every change to what memoryGeneration covers calls this, so that no
    // launch takes a memory map made before it.
    void MemoryChanged() { ++memoryGeneration; }
    static constexpr std::uintptr_t HandleBase = std::uintptr_t{0x5eed} << 32;
};

State& Device();  // the one state of the library, created when it loads

inline bool ValidDevice(const State& state, CUdevice device) {
    return device >= 0 && device < state.settings.deviceCount;
}

// Whether cuInit has started the driver (since the last reset).
bool IsInitialized();
void MarkInitialized();

// ---- what the entry points share (the device lock held) -------------------

// The context current on the calling thread; nullptr when there is none or
// when the current one has been destroyed.
CUcontext CurrentContext(State& state);
std::vector<CUcontext>& ContextStack(State& state);

// The allocation holding [address, address + bytes); nullptr when none does.
const Allocation* FindAllocation(State& state, std::uintptr_t address, std::size_t bytes,
                                 std::uintptr_t* base = nullptr, bool write = false);
CUresult Allocate(State& state, CUcontext context, std::size_t bytes, AllocationKind kind, std::uintptr_t& address);
void Release(State& state, std::uintptr_t address);

// Streams of a context (only those the null stream waits for, when asked).
std::vector<std::shared_ptr<Stream>> StreamsOf(State& state, CUcontext context, bool blockingOnly = false);

// The device's arena, mapped anew when the memory size changed while the
// device was not in use (lock released inside while work drains).
Arena* EnsureArena(std::unique_lock<std::mutex>& lock, CUdevice device);
// Makes a context on a valid device without making it current. A primary
// context comes back under the handle given in made, when one is.
CUresult NewContext(std::unique_lock<std::mutex>& lock, unsigned flags, CUdevice device, bool primary, CUcontext& made);
void DestroyContext(std::unique_lock<std::mutex>& lock, CUcontext context);
void DestroyAllContexts(std::unique_lock<std::mutex>& lock);
void ReleaseHostMemory(State& state);
// Closes a physical allocation and gives back the arena range that accounts
// for it.
void FreePhysical(State& state, std::map<std::uintptr_t, PhysicalMemory>::iterator memory);
// Unmaps and frees all that virtual memory management made (lock held, no
// work pending).
void ReleaseVirtualMemory(State& state);

}  // namespace softgpu
