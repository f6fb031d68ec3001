// Host implementations of kernels, found by entry name.
#include "kernels.h"

#include <emmintrin.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "device_activity.h"
#include "kernel_figures.h"
#include "state.h"

namespace softgpu {

namespace {

using Wide = unsigned __int128;

std::atomic<long long>& Sink() {
    static std::atomic<long long> sink{0};
    return sink;
}

// Threads kept for the benchmark kernel's reading. Starting threads at every
// launch cost tens of microseconds, more as the process's mappings grew, and
// that time fell between the events around each launch.
class ReadThreads {
public:
    static ReadThreads& Get() {
        static ReadThreads threads;
        return threads;
    }

    // Runs part(k) for k in [0, parts): part 0 on the calling thread, the
    // others on kept threads; returns when all have run.
    void Run(int parts, const std::function<void(int)>& part) {
        std::latch done(parts);
        {
            std::lock_guard lock(mMutex);
            // One more kept thread for each part beyond those kept so far.
            while (static_cast<int>(mThreads.size()) < parts - 1) {
                try {
                    mThreads.emplace_back([this] { Work(); });
                } catch (const std::system_error&) {
                    break;  // no thread to be had: the kept ones take the rest
                }
            }
            if (mThreads.empty()) {
                for (int k = 0; k < parts; ++k) part(k);
                return;
            }
            for (int k = 1; k < parts; ++k)
                mQueue.push_back([&part, &done, k] {
                    part(k);
                    done.count_down();
                });
        }
        mWake.notify_all();
        part(0);
        done.count_down();
        done.wait();
    }

    ~ReadThreads() {
        {
            std::lock_guard lock(mMutex);
            mStop = true;
        }
        mWake.notify_all();
        for (auto& thread : mThreads) thread.join();
    }

private:
    ReadThreads() = default;

    void Work() {
        std::unique_lock lock(mMutex);
        for (;;) {
            mWake.wait(lock, [this] { return mStop || !mQueue.empty(); });
            if (mQueue.empty()) return;
            auto task = std::move(mQueue.front());
            mQueue.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<std::function<void()>> mQueue;
    std::vector<std::thread> mThreads;
    bool mStop = false;
};

// Reads elements [begin, end) with 16-byte loads, four streams at a time.
__m128i ReadElements(const __m128i* block, std::size_t begin, std::size_t end) {
    // Each call must load again: without this the compiler may see a pure
    // function and read a block once for many passes.
    asm volatile("" ::: "memory");
    __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
    std::size_t i = begin;
    for (; i + 4 <= end; i += 4) {
        a = _mm_or_si128(a, _mm_load_si128(block + i));
        b = _mm_or_si128(b, _mm_load_si128(block + i + 1));
        c = _mm_or_si128(c, _mm_load_si128(block + i + 2));
        d = _mm_or_si128(d, _mm_load_si128(block + i + 3));
    }
    for (; i < end; ++i) a = _mm_or_si128(a, _mm_load_si128(block + i));
    return _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
}

// Elements [begin, end) of a block that read slower: factor times as long.
struct SlowElements {
    std::size_t begin = 0, end = 0;
    double factor = 1.0;

    bool Holds(std::size_t element) const { return element >= begin && element < end; }
};

// Counts of what one reading did, in elements and real time.
struct ReadFigures {
    std::size_t slow = 0;       // read in the slow region
    std::size_t throttled = 0;  // read in the throttled region
    std::int64_t throttledNs = 0;
};

// The work of one launch of BenchMarkDRAMKernel: items work items, item i
// reading element i mod count. Every element is read items / count times, the
// first items mod count once more.
struct DramRead {
    const __m128i* block = nullptr;
    std::size_t count = 0;
    Wide items = 0;
    SlowElements slow;       // of the slow region
    SlowElements throttled;  // of the throttled region, ThrottleFactor slower
    int device = 0;
    std::uint64_t throttleReasons = 0;
    MemoryErrors errors;  // what the launch meets in the device's error region
    int threads = 1;
    std::chrono::milliseconds delay{0};
    ClockChoice clock;

    // The pieces of [begin, end) that read alike, each with its factor: both
    // regions' factors multiply where they overlap.
    template <typename Piece>
    void Pieces(std::size_t begin, std::size_t end, Piece piece) const {
        std::size_t cuts[6] = {begin, end};
        std::size_t n = 2;
        for (const SlowElements* region : {&slow, &throttled})
            for (const std::size_t cut : {region->begin, region->end})
                if (cut > begin && cut < end) cuts[n++] = cut;
        std::sort(cuts, cuts + n);
        for (std::size_t i = 0; i + 1 < n; ++i) {
            if (cuts[i] == cuts[i + 1]) continue;
            const bool isSlow = slow.Holds(cuts[i]), isThrottled = throttled.Holds(cuts[i]);
            piece(cuts[i], cuts[i + 1], (isSlow ? slow.factor : 1.0) * (isThrottled ? ThrottleFactor : 1.0), isSlow,
                  isThrottled);
        }
    }

    // One reading of [begin, end). A slower piece takes factor times as long
    // as its reading took: re-reading it would mostly hit the cache and cost
    // far less. The modelled clock accounts for the slower pieces itself.
    __m128i Pass(std::size_t begin, std::size_t end, ReadFigures& figures) const {
        __m128i sum = _mm_setzero_si128();
        Pieces(begin, end, [&](std::size_t from, std::size_t to, double factor, bool isSlow, bool isThrottled) {
            if (isSlow) figures.slow += to - from;
            if (isThrottled) figures.throttled += to - from;
            if (factor <= 1.0 || clock.Modelled()) {
                sum = _mm_or_si128(sum, ReadElements(block, from, to));
                return;
            }
            const auto start = std::chrono::steady_clock::now();
            sum = _mm_or_si128(sum, ReadElements(block, from, to));
            const auto read = std::chrono::steady_clock::now() - start;
            const auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(read * factor);
            // A stalled reader keeps its core, as a slow memory would.
            while (std::chrono::steady_clock::now() < until) _mm_pause();
            if (isThrottled)
                figures.throttledNs +=
                    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                        .count();
        });
        return sum;
    }

    __m128i Chunk(std::size_t begin, std::size_t end, ReadFigures& figures) const {
        const Wide passes = items / count;
        const std::size_t rest = static_cast<std::size_t>(items % count);
        __m128i sum = _mm_setzero_si128();
        for (Wide pass = 0; pass < passes; ++pass) sum = _mm_or_si128(sum, Pass(begin, end, figures));
        if (rest > begin) sum = _mm_or_si128(sum, Pass(begin, std::min(end, rest), figures));
        SlowBytesRead().fetch_add(static_cast<long long>(figures.slow) * 16);
        ThrottledBytesRead().fetch_add(static_cast<long long>(figures.throttled) * 16);
        return sum;
    }

    void Run() const {
        const auto start = std::chrono::steady_clock::now();
        // The device reports the throttle for the whole launch, delay included.
        std::optional<ThrottledRunning> throttle;
        if (ReadsOf(throttled.begin, throttled.end) > 0) throttle.emplace(device, throttleReasons);
        std::int64_t throttledNs = 0;
        if (count > 0 && items > 0) {
            // Contiguous chunks of whole cache lines, one per core.
            const std::size_t lines = (count + 3) / 4;
            const int workers = static_cast<int>(std::clamp<std::size_t>(lines, 1, threads));
            std::vector<long long> sums(workers);
            std::vector<ReadFigures> figures(workers);
            ReadThreads::Get().Run(workers, [&](int k) {
                const std::size_t begin = std::min(count, lines * k / workers * 4);
                const std::size_t end = std::min(count, lines * (k + 1) / workers * 4);
                const __m128i sum = Chunk(begin, end, figures[k]);
                sums[k] = _mm_cvtsi128_si64(sum) | _mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum));
            });
            // The sum is kept so that no load can be left out.
            long long sum = 0;
            for (const long long part : sums) sum |= part;
            Sink().store(sum, std::memory_order_relaxed);
            const Wide bytes = items * 16;
            KernelBytesRead().fetch_add(bytes > Wide(1LL << 62) ? (1LL << 62) : static_cast<long long>(bytes));
            // The readers ran side by side: the device was held down as long
            // as the longest of them was.
            for (const ReadFigures& part : figures) throttledNs = std::max(throttledNs, part.throttledNs);
        }
        const double weighted = WeightedBytes();
        clock.Spend(weighted);
        if (clock.Modelled()) throttledNs = clock.BytesDuration(ThrottledWeightedBytes());
        if (throttle) AddViolation(device, throttleReasons, static_cast<std::uint64_t>(throttledNs));
        if (count > 0 && items > 0) errors.Count();
        std::this_thread::sleep_until(start + delay);
    }

    // How many times the launch reads the elements [begin, end).
    double ReadsOf(std::size_t begin, std::size_t end) const {
        if (count == 0 || begin >= end) return 0;
        const Wide passes = items / count;
        const std::size_t rest = static_cast<std::size_t>(items % count);
        return static_cast<double>(passes) * static_cast<double>(end - begin) +
               static_cast<double>(std::clamp(rest, begin, end) - begin);
    }

    // The bytes read, those of a slower piece counted factor times.
    double WeightedBytes() const {
        if (count == 0) return 0;
        double extra = 0;
        Pieces(0, count, [&](std::size_t from, std::size_t to, double factor, bool, bool) {
            if (factor > 1.0) extra += ReadsOf(from, to) * (factor - 1.0);
        });
        return 16.0 * (static_cast<double>(items) + extra);
    }

    // Of those, the bytes read in the throttled region, weighted alike.
    double ThrottledWeightedBytes() const {
        double bytes = 0;
        Pieces(0, count, [&](std::size_t from, std::size_t to, double factor, bool, bool isThrottled) {
            if (isThrottled) bytes += 16.0 * ReadsOf(from, to) * factor;
        });
        return bytes;
    }
};

// The module's own code must read what the fast path reads: a sample of work
// items is interpreted at every launch. The first and last warps of the grid,
// the items that read the block's first and last elements (first and last
// time), and a few chosen at random.
CUresult CheckBenchMarkDRAM(const KernelLaunch& launch, std::uint64_t address, std::uint32_t count, Wide items) {
    if (items == 0) return CUDA_SUCCESS;
    std::vector<std::uint64_t> sample;
    auto add = [&](Wide item) {
        if (item < items && item <= Wide(UINT64_MAX)) sample.push_back(static_cast<std::uint64_t>(item));
    };
    if (launch.state->settings.checkAllItems && items <= (Wide{1} << 22)) {
        for (Wide item = 0; item < items; ++item) add(item);
    }
    add(0);
    add(items - 1);
    if (count > 0) {
        add(count - 1);
        add(count);
        if (items >= count) {
            add((items - 1) / count * count);
            add((items - count) / count * count + count - 1);
        }
    }
    // Split-mix steps from a seed per process; no generator state lives in
    // thread-local storage, which a library loaded later has little of.
    static std::atomic<std::uint64_t> seed{std::random_device{}()};
    for (int i = 0; i < 3; ++i) {
        std::uint64_t z = seed.fetch_add(0x9e3779b97f4a7c15ULL) + 0x9e3779b97f4a7c15ULL;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        add(Wide(z ^ (z >> 31)) % items);
    }
    return CheckSample(
        launch, sample,
        [address, count](std::uint64_t item) -> std::optional<std::uint64_t> {
            if (count == 0) return std::nullopt;
            return address + item % count * 16;
        },
        16);
}

// BenchMarkDRAMKernel(.u64 block address, .u32 count of 16-byte elements).
CUresult PrepareBenchMarkDRAM(const KernelLaunch& launch, std::function<void()>& work) {
    const Function& function = *launch.function;
    const auto& parameters = function.entry.parameters;
    if (parameters.size() != 2 || parameters[0].size != 8 || parameters[1].size != 4) return CUDA_ERROR_LAUNCH_FAILED;
    std::uint64_t address = 0;
    std::uint32_t count = 0;
    std::memcpy(&address, launch.arguments + function.offsets[0], sizeof address);
    std::memcpy(&count, launch.arguments + function.offsets[1], sizeof count);

    State& state = *launch.state;
    const Settings& settings = state.settings;
    DramRead read;
    read.items =
        Wide(launch.grid[0]) * launch.grid[1] * launch.grid[2] * launch.block[0] * launch.block[1] * launch.block[2];
    read.count = count;
    read.delay = std::chrono::milliseconds(settings.kernelDelayMs);
    read.threads = KernelThreads(settings);
    read.clock = settings.Clock();
    if (count > 0) {
        // A block outside device memory is a fault of the launch, as on a GPU.
        const std::size_t bytes = std::size_t{count} * 16;
        const Allocation* allocation = FindAllocation(state, address, bytes);
        if (!allocation || address % 16 != 0) return CUDA_ERROR_LAUNCH_FAILED;
        read.block = reinterpret_cast<const __m128i*>(address);
        const DeviceSettings& device = settings.devices[allocation->device];
        const std::uint64_t base = state.arenas.at(allocation->device)->Base();
        // The elements of the block that lie in a region, partly or wholly.
        auto elementsIn = [&](std::uint64_t offset, std::uint64_t size, double factor) {
            const Wide regionFrom = Wide(base) + offset, regionTo = regionFrom + size;
            const Wide from = std::max<Wide>(regionFrom, address), to = std::min<Wide>(regionTo, Wide(address) + bytes);
            if (size == 0 || from >= to) return SlowElements{};
            return SlowElements{static_cast<std::size_t>((from - address) / 16),
                                static_cast<std::size_t>((to - address + 15) / 16), factor};
        };
        if (device.slowRegion.factor > 1.0)
            read.slow = elementsIn(device.slowRegion.offset, device.slowRegion.size, device.slowRegion.factor);
        read.throttled = elementsIn(device.throttleRegion.offset, device.throttleRegion.size, ThrottleFactor);
        read.throttleReasons = device.throttleRegion.reasons;
        read.device = allocation->device;
        // The elements read are the first min(items, count).
        const std::size_t touched = static_cast<std::size_t>(std::min<Wide>(read.items, count)) * 16;
        const EccRegion& ecc = device.eccRegion;
        const Wide eccFrom = Wide(base) + ecc.offset;
        if (touched > 0 && eccFrom < Wide(address) + touched && Wide(address) < eccFrom + ecc.size)
            read.errors = MemoryErrors::Of(settings, allocation->device);
    }
    if (CUresult result = CheckBenchMarkDRAM(launch, address, count, read.items)) return result;
    work = [read] { read.Run(); };
    return CUDA_SUCCESS;
}

struct KernelRow {
    std::string_view name;
    KernelPrepare prepare;
};

constexpr KernelRow Kernels[] = {
    {"BenchMarkDRAMKernel", PrepareBenchMarkDRAM},
};

}  // namespace

KernelPrepare FindKernel(std::string_view entryName) {
    for (const auto& row : Kernels)
        if (row.name == entryName) return row.prepare;
    return nullptr;
}

}  // namespace softgpu
