// The software device's state: settings, call counters and injected faults,
// the device arenas and their allocator, and the registries of every object
// that a handle can name. One lock guards it all; the stream workers never
// take it, so a thread holding it may wait for a stream.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cuda_driver_types.h"
#include "cuda_driver_types_extra.h"
#include "ptx/program.h"
#include "ptx_reader.h"

namespace softgpu {

// One counter and fault slot per base entry point; a version-2 name shares the
// slot of its base, since both names answer with the same function. The
// binding's entry points come first, then the device's others.
enum class EntryId : int {
#define CUDA_DRIVER_ENTRY(name, version, params) name,
#include "cuda_driver_entry_points.def"
#define CUDA_DRIVER_EXTRA_ENTRY(name, version, params) name,
#include "cuda_driver_extra_entry_points.def"
    Count
};
inline constexpr int EntryCount = static_cast<int>(EntryId::Count);

// The entry id for a base or version-2 name; nullopt for an unknown name.
std::optional<EntryId> EntryByName(std::string_view name);

// Every result code of the current driver API (the binding declares only the
// ones its tables name), for the device's own answers.
namespace code {
#define SOFTGPU_RESULT(name, value, text) inline constexpr CUresult name = value;
#include "result_codes.def"
}  // namespace code

// Counts the call and returns the code of a fault injected for it, or success.
CUresult EnterEntry(EntryId id);
bool IsInitialized();
const char* EntryName(EntryId id);

// The value a caller passed for an enumeration. Callers may pass any number
// through the interface, and reading one outside the enumeration's range as
// the enumeration itself is undefined, so such values are read as integers.
template <typename Enumeration>
int Raw(const Enumeration& value) {
    static_assert(sizeof(Enumeration) == sizeof(int));
    int raw = 0;
    std::memcpy(&raw, &value, sizeof raw);
    return raw;
}

// Every exported function starts with one of these.
#define SOFTGPU_ENTER_ANY(name)                                                               \
    do {                                                                                      \
        if (const CUresult injected = ::softgpu::EnterEntry(::softgpu::EntryId::name)) return injected; \
    } while (false)
#define SOFTGPU_ENTER(name)                                                                 \
    do {                                                                                    \
        SOFTGPU_ENTER_ANY(name);                                                            \
        if (!::softgpu::IsInitialized()) return CUDA_ERROR_NOT_INITIALIZED;               \
        if (const CUresult fault = ::softgpu::StickyFault(::softgpu::EntryId::name)) return fault; \
    } while (false)

// The error of a kernel fault in the calling thread's current context, which
// then answers every call that uses it with that error until it is destroyed,
// as a GPU's context does; success when there is none.
CUresult StickyFault(EntryId id);

// What the device reports and how it behaves; see softgpu_control.h.
struct SlowRegion {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    double factor = 1.0;
};

// Bits that read inverted in a range of a device's memory, as a faulty
// memory region would: at address a, bit i of byte a reads inverted when bit
// 8 * (a mod 8) + i of mask is set.
struct BadRegion {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t mask = 0;
};

// What each device has of its own.
struct DeviceSettings {
    std::string name = "Veloria Software Device";
    std::uint64_t memorySize = std::uint64_t{1} << 30;
    SlowRegion slowRegion;
    BadRegion badRegion;
};

inline constexpr int MaxDevices = 64;

struct Settings {
    int driverVersion = 12040;
    int deviceCount = 1;
    std::array<DeviceSettings, MaxDevices> devices;  // by ordinal
    std::uint64_t granularity = std::uint64_t{2} << 20;
    std::uint64_t contextShare = std::uint64_t{64} << 20;
    std::uint64_t allocationExtra = 0;
    int kernelThreads = 0;  // 0: every core
    std::uint64_t kernelDelayMs = 0;
    int approximateUlps = 0;  // moves approximate reciprocals by this many ulp
    int checkAllItems = 0;    // 1: benchmark launches of up to 2^22 items check every item
};

// The fixed description of every device.
inline constexpr int ComputeCapabilityMajor = 8;
inline constexpr int ComputeCapabilityMinor = 6;
inline constexpr int ClockRateKHz = 1500000;
// Chosen so that clock * 1000 * width / 4 = 20 GB/s, about what all cores of
// the development machines read from memory with 16-byte loads (measured 20
// to 42 GB/s on two cores, depending on the machine's load), so that a launch
// sized by the estimate lasts about a second. Tests of the application rely
// on these two values.
inline constexpr int MemoryClockRateKHz = 1250000;
inline constexpr int MemoryBusWidthBits = 64;
inline constexpr std::size_t DeviceAlignment = 256;  // of every allocation
inline constexpr std::size_t PitchAlignment = 512;
inline constexpr int MaxThreadsPerBlock = 1024;
inline constexpr int MaxBlockDim[3] = {1024, 1024, 64};
inline constexpr int MaxGridDim[3] = {2147483647, 65535, 65535};
inline constexpr int SharedMemoryPerBlock = 49152;
// Residency of a multiprocessor, which the occupancy calculator uses too.
inline constexpr int WarpSize = 32;
inline constexpr int MaxThreadsPerMultiprocessor = 1536;
inline constexpr int MaxBlocksPerMultiprocessor = 16;
inline constexpr int RegistersPerMultiprocessor = 65536;
inline constexpr int RegisterAllocationUnit = 256;  // registers, per warp
inline constexpr int SharedMemoryPerMultiprocessor = 102400;
inline constexpr int SharedMemoryPerBlockOptIn = 101376;
inline constexpr int ReservedSharedMemoryPerBlock = 1024;
inline constexpr int SharedMemoryAllocationUnit = 128;
inline constexpr int L2CacheBytes = 4 << 20;
inline constexpr int FirstPciBus = 0;  // device n sits on bus FirstPciBus + n
inline constexpr int VirtualMemoryManagement = 1;
inline constexpr int LeastStreamPriority = 0;
inline constexpr int GreatestStreamPriority = -5;

// A device attribute as cuDeviceGetAttribute reports it (from
// device_attributes.def); nullopt for a number the driver API does not know.
std::optional<int> AttributeValue(int number, CUdevice device, std::uint64_t memoryBytes);

// ---- waiting -------------------------------------------------------------

enum class WaitPolicy { Spin, Auto, Sleep };

// Waits until ready() holds. ready() must be safe to call without the mutex
// (atomics); the final check and the sleep happen under it.
template <typename Ready>
void Await(std::mutex& mutex, std::condition_variable& cv, WaitPolicy policy, Ready ready) {
    if (policy != WaitPolicy::Sleep) {
        // A short spin catches work that is about to finish; an explicit spin
        // request keeps spinning, yielding the core between looks.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (!ready()) {
            if (policy == WaitPolicy::Auto && std::chrono::steady_clock::now() > until) break;
            std::this_thread::yield();
        }
        if (ready()) return;
    }
    std::unique_lock lock(mutex);
    cv.wait(lock, ready);
}

// ---- streams and events --------------------------------------------------

// An ordered queue of work run by a worker thread of its own.
class Stream {
public:
    Stream(CUcontext owner, unsigned creationFlags);
    ~Stream();  // runs what is queued, then ends the worker
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Runs work in order; then, when given, runs under the stream's lock
    // together with the step that counts the work done, so that what it
    // signals and the stream's idleness are seen together.
    void Enqueue(std::function<void()> work, std::function<void()> then = {});
    // Under the stream's lock, so that it agrees with the completion of an
    // event that the last work signalled.
    bool IsIdle() const {
        std::lock_guard lock(mMutex);
        return Idle();
    }
    void WaitIdle(WaitPolicy policy);

    const CUcontext context;
    const unsigned flags;
    int priority = 0;  // as asked for, within the device's range; the worker runs all alike

private:
    void Run();
    bool Idle() const { return mPending.load(std::memory_order_acquire) == 0; }

    mutable std::mutex mMutex;
    std::condition_variable mWork;
    std::condition_variable mIdle;
    struct Work {
        std::function<void()> run;
        std::function<void()> then;
    };
    std::deque<Work> mQueue;
    std::atomic<std::size_t> mPending{0};
    bool mStop = false;
    std::thread mWorker;
};

class Event {
public:
    Event(CUcontext owner, unsigned creationFlags) : context(owner), flags(creationFlags) {}

    // A new recording; the generation that its completion must reach.
    std::uint64_t BeginRecord();
    void Complete(std::uint64_t generation);
    bool IsComplete() const;
    bool WasRecorded() const;
    void Wait(std::uint64_t generation, WaitPolicy policy);
    std::uint64_t LastGeneration() const;
    // Nanoseconds of the completed recording; nullopt while pending.
    std::optional<std::int64_t> Timestamp() const;

    const CUcontext context;
    const unsigned flags;

private:
    mutable std::mutex mMutex;
    std::condition_variable mDone;
    std::atomic<std::uint64_t> mRecorded{0};
    std::atomic<std::uint64_t> mCompleted{0};
    std::int64_t mTimestamp = 0;
};

// ---- the other objects ---------------------------------------------------

struct Context {
    int device = 0;
    unsigned flags = 0;
    CUfunc_cache cacheConfig = CU_FUNC_CACHE_PREFER_NONE;
    std::size_t limits[3] = {1024, 1048576, 8388608};
    std::uintptr_t shareAddress = 0;  // 0: no share taken
    std::set<CUcontext> peers;
    bool primary = false;  // the device's primary context, ended by its last release
    int usage = 1;         // a created context's attachments, ended by the last detach
    std::atomic<int> fault{0};  // a kernel fault's error, sticky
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
    int maxDynamicShared = -1;  // bytes a launch may ask for; -1: what the static share leaves of the default
    int carveout = -1;          // the preferred shared memory share in percent; -1: no preference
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

// Device memory: an address range mapped without reserve, committed when
// allocated and kept committed when freed, until the device has no context.
// Allocations rise from its base; context shares and module globals come from
// its top.
class Arena {
public:
    explicit Arena(std::uint64_t size);
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    bool IsMapped() const { return mBase != nullptr; }
    std::uintptr_t Base() const { return reinterpret_cast<std::uintptr_t>(mBase); }
    std::uint64_t Size() const { return mSize; }
    std::uint64_t FreeBytes() const { return mFree; }
    std::optional<std::uintptr_t> Take(std::uint64_t footprint, bool fromTop);
    void Give(std::uintptr_t address, std::uint64_t footprint);
    // Backs [address, address + bytes) with memory; false when the system has none.
    bool Commit(std::uintptr_t address, std::uint64_t bytes);
    void Trim();  // gives every page back to the system; the free ranges stay free

private:
    void* mBase = nullptr;
    std::uint64_t mSize = 0;
    std::uint64_t mFree = 0;
    std::map<std::uint64_t, std::uint64_t> mHoles;  // offset -> length
    static constexpr std::uint64_t CommitChunk = std::uint64_t{2} << 20;
    std::vector<bool> mCommitted;  // by chunk from the base: wholly backed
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

struct State {
    std::mutex lock;
    Settings settings;
    Settings loadSettings;
    std::uint64_t nextSerial = 1;
    std::uint64_t epoch = 1;  // bumped by a reset, which empties every thread's context stack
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
    std::vector<PrimaryContext> primaries;  // by device ordinal
    std::map<std::uintptr_t, Reservation> reservations;   // by base address
    std::map<std::uintptr_t, PhysicalMemory> physical;    // by handle
    std::map<std::uintptr_t, std::uintptr_t> mappedFrom;  // mapping address -> handle
    // Each thread's default stream in a context, made on first use.
    std::map<std::pair<std::thread::id, CUcontext>, std::uintptr_t> perThreadStreams;

    // A handle of a new object: a serial number, never reused, set apart from
    // small numbers and from the host addresses that device memory uses.
    std::uintptr_t NewHandle() { return HandleBase + ((nextSerial++) << 8); }
    static constexpr std::uintptr_t HandleBase = std::uintptr_t{0x5eed} << 32;
};

State& Device();  // the one state of the library, created when it loads

inline bool ValidDevice(const State& state, CUdevice device) {
    return device >= 0 && device < state.settings.deviceCount;
}
std::atomic<long long>& KernelBytesRead();
std::atomic<long long>& SlowBytesRead();  // of kernel_bytes_read, those in the slow region

// ---- helpers for the entry points (the device lock held) -----------------

// The context current on the calling thread; nullptr when there is none or
// when the current one has been destroyed.
CUcontext CurrentContext(State& state);
std::vector<CUcontext>& ContextStack(State& state);

// The allocation holding [address, address + bytes); nullptr when none does.
const Allocation* FindAllocation(State& state, std::uintptr_t address, std::size_t bytes,
                                 std::uintptr_t* base = nullptr, bool write = false);
CUresult Allocate(State& state, CUcontext context, std::size_t bytes, AllocationKind kind,
                  std::uintptr_t& address);
void Release(State& state, std::uintptr_t address);

// Streams of a context (only those the null stream waits for, when asked),
// and waiting for all of them (lock released inside).
std::vector<std::shared_ptr<Stream>> StreamsOf(State& state, CUcontext context, bool blockingOnly = false);
void WaitAll(std::unique_lock<std::mutex>& lock, const std::vector<std::shared_ptr<Stream>>& streams,
             WaitPolicy policy);

// The driver's stream handles that name a default stream rather than a
// stream object: the legacy null stream and the calling thread's own.
inline const CUstream LegacyStreamHandle = reinterpret_cast<CUstream>(std::uintptr_t{1});
inline const CUstream PerThreadStreamHandle = reinterpret_cast<CUstream>(std::uintptr_t{2});

// While one lives on a thread, stream 0 in its calls names the thread's own
// default stream, as the per-thread forms of the entry points ask.
class PerThreadDefaultStream {
public:
    PerThreadDefaultStream();
    ~PerThreadDefaultStream();
    PerThreadDefaultStream(const PerThreadDefaultStream&) = delete;
    PerThreadDefaultStream& operator=(const PerThreadDefaultStream&) = delete;

private:
    bool mOuter;
};

// A caller's stream handle as the registry knows it: nullptr for the legacy
// null stream, the thread's own default stream of the current context for
// the per-thread handle (a blocking stream, so that the legacy stream and it
// wait for each other; made on first use), any other handle as it is.
CUstream ResolveStream(State& state, CUstream handle);

// Runs work on a stream: queued on a real stream; on the null stream, after
// the work of the context's blocking streams, on the calling thread. Releases
// the lock.
CUresult Submit(std::unique_lock<std::mutex>& lock, CUstream stream, std::function<void()> work,
                std::function<void()> then = {});

// Makes a context on a valid device without making it current. A primary
// context comes back under the device's one handle when it has one.
CUresult NewContext(std::unique_lock<std::mutex>& lock, unsigned flags, CUdevice device, bool primary,
                    CUcontext& made);
void DestroyContext(std::unique_lock<std::mutex>& lock, CUcontext context);
void DestroyAllContexts(std::unique_lock<std::mutex>& lock);
void ReleaseHostMemory(State& state);
// Unmaps and frees all that virtual memory management made (lock held, no
// work pending).
void ReleaseVirtualMemory(State& state);
// The device's arena, mapped anew when the memory size changed while the
// device was not in use (lock released inside while work drains).
Arena* EnsureArena(std::unique_lock<std::mutex>& lock, CUdevice device);
void MarkInitialized();
std::atomic<long long>& KernelLaunches();

// ---- kernels --------------------------------------------------------------

struct KernelLaunch {
    unsigned grid[3];
    unsigned block[3];
    const Function* function;
    const unsigned char* arguments;  // packed as the entry declares them
    State* state;                    // lock held while preparing
    unsigned dynamicShared = 0;
};

// Checks a launch and turns it into the work that runs it; 0 or a code.
using KernelPrepare = CUresult (*)(const KernelLaunch& launch, std::function<void()>& work);
KernelPrepare FindKernel(std::string_view entryName);

// The work of a launch that the interpreter runs wholly (lock held).
int KernelThreads(const Settings& settings);
std::function<void()> InterpretedLaunch(const KernelLaunch& launch, std::vector<unsigned char> arguments);

// Interprets the warps that hold the given work items (linear indices over grid
// and CTA) from the entry's own code, and compares each of their items' loads
// with what a host fast path reads for it: one load of `bytes` at expected(item),
// or none for nullopt. Returns the code that fails the launch: the fault of the
// code (an address outside every allocation), or ErrorLaunchFailed for another
// address; softgpuQuery's check_* figures tell what differed.
CUresult CheckSample(const KernelLaunch& launch, const std::vector<std::uint64_t>& items,
                     const std::function<std::optional<std::uint64_t>(std::uint64_t)>& expected, unsigned bytes);

// Records a fault of a kernel run in its context (sticky), with what failed.
void RecordFault(Context& context, CUresult result, const std::string& detail, std::uint64_t address);

// The devices' faulty ranges by address, for the devices whose memory is
// mapped (lock held); empty where none is set.
std::vector<ptx::FlippedRange> BadSpans(const State& state);

// What a kernel of the context may touch: its allocations and the page-locked
// host memory, by address; and the faulty ranges.
std::shared_ptr<const ptx::MemoryMap> SnapshotMemory(State& state, CUcontext context);

// The interpreter's figures, for softgpuQuery.
struct InterpreterCounters {
    std::atomic<long long> faults{0};
    std::atomic<long long> faultAddress{0};
    std::atomic<long long> laneInstructions{0};
    std::atomic<long long> checkFailures{0};   // sampled work items that read elsewhere than the fast path
    std::atomic<long long> checkThread{-1};    // the first such item
    std::atomic<long long> checkExpected{0};   // the address the fast path reads for it
    std::atomic<long long> checkAddress{0};    // the address the kernel's code read
    std::atomic<long long> checkedItems{0};    // work items interpreted by checks
    std::atomic<long long> checkNanoseconds{0};  // time the checks took
    std::atomic<bool> anyFault{false};
    std::mutex detailLock;
    std::string lastDetail;
};
InterpreterCounters& Interpreter();

}  // namespace softgpu
