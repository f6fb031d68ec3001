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
#include <random>
#include <system_error>
#include <thread>
#include <vector>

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

// The work of one launch of BenchMarkDRAMKernel: items work items, item i
// reading element i mod count. Every element is read items / count times, the
// first items mod count once more.
struct DramRead {
    const __m128i* block = nullptr;
    std::size_t count = 0;
    Wide items = 0;
    std::size_t slowBegin = 0, slowEnd = 0;  // elements read slower
    double slowFactor = 1.0;
    int threads = 1;
    std::chrono::milliseconds delay{0};
    ClockChoice clock;

    // One reading of [begin, end). The slow part takes factor times as long
    // as its reading took: re-reading it would mostly hit the cache and cost
    // far less. Counts the elements read in the slow part.
    __m128i Pass(std::size_t begin, std::size_t end, std::size_t& slow) const {
        const std::size_t from = std::clamp(slowBegin, begin, end), to = std::clamp(slowEnd, from, end);
        // The modelled clock accounts for the slow part itself.
        if (from == to || clock.Modelled()) {
            slow += to - from;
            return ReadElements(block, begin, end);
        }
        __m128i sum = ReadElements(block, begin, from);
        const auto start = std::chrono::steady_clock::now();
        sum = _mm_or_si128(sum, ReadElements(block, from, to));
        const auto read = std::chrono::steady_clock::now() - start;
        const auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(read * slowFactor);
        // A stalled reader keeps its core, as a slow memory would.
        while (std::chrono::steady_clock::now() < until) _mm_pause();
        slow += to - from;
        return _mm_or_si128(sum, ReadElements(block, to, end));
    }

    __m128i Chunk(std::size_t begin, std::size_t end) const {
        const Wide passes = items / count;
        const std::size_t rest = static_cast<std::size_t>(items % count);
        __m128i sum = _mm_setzero_si128();
        std::size_t slow = 0;
        for (Wide pass = 0; pass < passes; ++pass) sum = _mm_or_si128(sum, Pass(begin, end, slow));
        if (rest > begin) sum = _mm_or_si128(sum, Pass(begin, std::min(end, rest), slow));
        SlowBytesRead().fetch_add(static_cast<long long>(slow) * 16);
        return sum;
    }

    void Run() const {
        const auto start = std::chrono::steady_clock::now();
        if (count > 0 && items > 0) {
            // Contiguous chunks of whole cache lines, one per core.
            const std::size_t lines = (count + 3) / 4;
            const int workers = static_cast<int>(std::clamp<std::size_t>(lines, 1, threads));
            std::vector<long long> sums(workers);
            ReadThreads::Get().Run(workers, [&](int k) {
                const std::size_t begin = std::min(count, lines * k / workers * 4);
                const std::size_t end = std::min(count, lines * (k + 1) / workers * 4);
                const __m128i sum = Chunk(begin, end);
                sums[k] = _mm_cvtsi128_si64(sum) | _mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum));
            });
            // The sum is kept so that no load can be left out.
            long long sum = 0;
            for (const long long part : sums) sum |= part;
            Sink().store(sum, std::memory_order_relaxed);
            const Wide bytes = items * 16;
            KernelBytesRead().fetch_add(bytes > Wide(1LL << 62) ? (1LL << 62) : static_cast<long long>(bytes));
        }
        clock.Spend(WeightedBytes());
        std::this_thread::sleep_until(start + delay);
    }

    // The bytes read, those of the slow part counted factor times.
    double WeightedBytes() const {
        if (count == 0) return 0;
        const Wide passes = items / count;
        const std::size_t rest = static_cast<std::size_t>(items % count);
        const std::size_t slowInRest = std::clamp(rest, slowBegin, slowEnd) - slowBegin;
        const double slow =
            static_cast<double>(passes) * static_cast<double>(slowEnd - slowBegin) + static_cast<double>(slowInRest);
        return 16.0 * (static_cast<double>(items) + slow * (slowFactor - 1.0));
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
        const SlowRegion& slow = settings.devices[allocation->device].slowRegion;
        const std::uint64_t base = state.arenas.at(allocation->device)->Base();
        const Wide slowFrom = Wide(base) + slow.offset, slowTo = slowFrom + slow.size;
        const Wide from = std::max<Wide>(slowFrom, address), to = std::min<Wide>(slowTo, Wide(address) + bytes);
        if (slow.size > 0 && from < to && slow.factor > 1.0) {
            read.slowBegin = static_cast<std::size_t>((from - address) / 16);
            read.slowEnd = static_cast<std::size_t>((to - address + 15) / 16);
            read.slowFactor = slow.factor;
        }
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
