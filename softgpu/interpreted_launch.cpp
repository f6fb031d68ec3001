// Launches that the interpreter runs wholly: the kernel's memory, arguments
// and shape are taken when the launch is made, and a fault is recorded in the
// context when the work has run.
#include "interpreted_launch.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "device_activity.h"
#include "kernel_figures.h"
#include "memory_map.h"

namespace softgpu {

// A setting of zero or less means one thread per hardware thread. hardware_concurrency may answer
// 0 when it cannot tell, hence the floor of 1.
int KernelThreads(const Settings& settings) {
    return settings.kernelThreads > 0 ? settings.kernelThreads
                                      : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Works in two halves. Settings, memory map and arguments are gathered now, under the caller's
// lock; the returned function runs later and uses only what it captured, so later changes to the
// settings do not reach this launch.
std::function<void()> InterpretedLaunch(const KernelLaunch& launch, std::vector<unsigned char> arguments) {
    State& state = *launch.state;
    const Function& function = *launch.function;
    ptx::Launch config;
    for (int i = 0; i < 3; ++i) {
        config.grid[i] = launch.grid[i];
        config.block[i] = launch.block[i];
    }
    config.dynamicShared = launch.dynamicShared;
    // Only the size is set here. The pointer is filled in when the work runs, once the bytes have
    // their final home in the shared vector.
    config.parameterBytes = arguments.size();
    config.threads = KernelThreads(state.settings);
    config.multiprocessors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    config.approximateUlps = state.settings.approximateUlps;
    const auto delay = std::chrono::milliseconds(state.settings.kernelDelayMs);
    auto memory = SnapshotMemory(state, function.context);
    // What touching each of the map's error regions costs, as the settings
    // give it now.
    std::vector<MemoryErrors> errors;
    // Kept in the order of the watched ranges: errors[i] belongs to watched[i], and so to bit i of
    // the outcome's watchedTouched.
    for (const ptx::WatchedRange& range : memory->watched)
        errors.push_back(MemoryErrors::Of(state.settings, range.tag));
    // Raised under the lock held while preparing, so the number follows the order in which
    // launches are made, not the order in which they run.
    config.sequence = ++state.operations;
    return [config, delay, clock = state.settings.Clock(), context = state.contexts.Find(function.context),
            program = function.program, memory = std::move(memory), errors = std::move(errors),
            parameters = std::make_shared<const std::vector<unsigned char>>(std::move(arguments))] {
        const auto start = std::chrono::steady_clock::now();
        // A faulted context runs nothing more.
        if (context->fault.load() == 0) {
            // The captures are const inside the lambda, so the pointers are set in a copy.
            ptx::Launch run = config;
            run.parameters = parameters->data();
            run.memory = memory.get();
            // Faults that show only after a while are looked at as the launch starts.
            std::vector<ptx::FlippedRange> showing;
            // The clock is consulted only if some range has a delay; otherwise run.flipped keeps
            // its default. The list is declared outside this block because run points to it until
            // the interpreter returns.
            if (std::any_of(memory->flipped.begin(), memory->flipped.end(),
                            [](const ptx::FlippedRange& range) { return range.afterNs > 0; })) {
                showing = ptx::ShowingAt(memory->flipped, clock.ElapsedNs());
                run.flipped = &showing;
            }
            const ptx::Outcome outcome = ptx::Run(*program, run);
            Interpreter().laneInstructions.fetch_add(static_cast<long long>(outcome.laneInstructions));
            if (outcome.result != CUDA_SUCCESS) RecordFault(*context, outcome.result, outcome.detail, outcome.address);
            clock.Spend(outcome.movedBytes);
            // Bit i tells whether range i was touched: a value of binary 101 counts errors[0] and
            // errors[2]. The bound on i keeps the shift within the bits that are kept for ranges.
            for (std::size_t i = 0; i < errors.size() && i < ptx::MaxWatchedRanges; ++i)
                if (outcome.watchedTouched >> i & 1U) errors[i].Count();
        }
        // The delay is a least duration, not an addition: with a delay of 20 ms, a run of 5 ms
        // sleeps 15 and one of 30 ms not at all. A launch skipped for a fault waits too.
        std::this_thread::sleep_until(start + delay);
    };
}

// Maps the items to warps, runs just those warps with a trace, then compares the traced loads of
// every item in them, including neighbours that were not asked for. So expected must answer for
// any item of the grid.
CUresult CheckSample(const KernelLaunch& launch, const std::vector<std::uint64_t>& items,
                     const std::function<std::optional<std::uint64_t>(std::uint64_t)>& expected, unsigned bytes) {
    const auto start = std::chrono::steady_clock::now();
    // A destructor adds the time, so that each of the returns below is counted.
    struct Timer {
        std::chrono::steady_clock::time_point start;
        ~Timer() {
            Interpreter().checkNanoseconds.fetch_add(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
        }
    } timer{start};
    State& state = *launch.state;
    const Function& function = *launch.function;
    if (!function.program) return ptx::ErrorLaunchFailed;
    const std::uint64_t threads = std::uint64_t{launch.block[0]} * launch.block[1] * launch.block[2];
    // Rounded up, as a CTA's last warp may be partly filled. If WarpSize were 32, a block of 40
    // threads would take 2 warps, and item 75 would be thread 35 of CTA 1, in warp 1 * 2 + 1 = 3.
    const std::uint64_t warpsPerCta = (threads + ptx::WarpSize - 1) / ptx::WarpSize;
    std::vector<std::uint64_t> warps;
    for (const std::uint64_t item : items)
        warps.push_back(item / threads * warpsPerCta + item % threads / ptx::WarpSize);
    // Several items often share a warp; without this its items would be checked and counted more
    // than once. unique drops only adjacent duplicates, so the sort comes first.
    std::sort(warps.begin(), warps.end());
    warps.erase(std::unique(warps.begin(), warps.end()), warps.end());

    ptx::Launch config;
    for (int i = 0; i < 3; ++i) {
        config.grid[i] = launch.grid[i];
        config.block[i] = launch.block[i];
    }
    config.dynamicShared = launch.dynamicShared;
    // The caller's bytes are used in place, since the run ends before this function returns.
    config.parameters = launch.arguments;
    config.parameterBytes = function.argumentBytes;
    const auto memory = SnapshotMemory(state, function.context);
    config.memory = memory.get();
    config.approximateUlps = state.settings.approximateUlps;
    std::vector<ptx::Access> trace;
    config.onlyWarps = &warps;
    config.trace = &trace;
    // It runs when the launch is made, before the work queued ahead of it:
    // it looks at addresses only.
    config.addressesOnly = true;
    const ptx::Outcome outcome = ptx::Run(*function.program, config);

    InterpreterCounters& counters = Interpreter();
    counters.laneInstructions.fetch_add(static_cast<long long>(outcome.laneInstructions));
    // The thread and address figures keep the first failure, with checkThread below zero meaning
    // none yet, while lastDetail is overwritten by each. An expected value of nothing is stored as
    // 0.
    auto fail = [&](std::uint64_t item, std::optional<std::uint64_t> want, std::uint64_t got, const std::string& what) {
        if (counters.checkFailures.fetch_add(1) == 0 || counters.checkThread.load() < 0) {
            counters.checkThread.store(static_cast<long long>(item));
            counters.checkExpected.store(static_cast<long long>(want.value_or(0)));
            counters.checkAddress.store(static_cast<long long>(got));
        }
        std::lock_guard lock(counters.detailLock);
        counters.lastDetail = what;
    };
    // A fault of the run itself is reported with the thread it struck, and its code is returned
    // without comparing loads or raising checkedItems.
    if (outcome.result != CUDA_SUCCESS) {
        fail(outcome.thread, expected(outcome.thread), outcome.address, outcome.detail);
        return outcome.result;
    }
    // The loads by work item.
    std::vector<ptx::Access> loads;
    for (const ptx::Access& access : trace)
        if (!access.store) loads.push_back(access);
    // Sorted by item for the binary search below. Being stable, it leaves each item's loads in
    // trace order, so the first one found is the first traced.
    std::stable_sort(loads.begin(), loads.end(), [](const auto& a, const auto& b) { return a.thread < b.thread; });
    const std::uint64_t total = threads * launch.grid[0] * launch.grid[1] * launch.grid[2];
    long long checked = 0;
    CUresult result = CUDA_SUCCESS;
    for (const std::uint64_t warp : warps) {
        const std::uint64_t cta = warp / warpsPerCta;
        // The reverse of the mapping above: with 40 threads and a WarpSize of 32, warp 3 lies in
        // CTA 1 and starts at item 40 + 32 = 72. The end is then cut from 104 to 80, where the CTA
        // ends.
        const std::uint64_t first = cta * threads + warp % warpsPerCta * ptx::WarpSize;
        const std::uint64_t end = std::min({first + ptx::WarpSize, (cta + 1) * threads, total});
        for (std::uint64_t item = first; item < end; ++item) {
            ++checked;
            const std::optional<std::uint64_t> want = expected(item);
            // The probe carries only the item number, as the comparison looks at nothing else.
            const auto [from, to] = std::equal_range(loads.begin(), loads.end(), ptx::Access{item, 0, 0, false},
                                                     [](const auto& a, const auto& b) { return a.thread < b.thread; });
            const auto count = static_cast<std::size_t>(to - from);
            // An expected read must occur exactly once, so a second load fails even from the right
            // address. Where nothing is expected, any load fails.
            const bool ok = want ? count == 1 && from->address == *want && from->bytes == bytes : count == 0;
            // After the first mismatch the walk goes on only to count items; a single difference
            // is reported per check.
            if (ok || result != CUDA_SUCCESS) continue;
            const std::uint64_t got = count == 0 ? 0 : from->address;
            fail(item, want, got,
                 "work item " + std::to_string(item) + " loaded " + std::to_string(count) + " time(s)" +
                     (count ? " from " + std::to_string(got) : std::string()) + "; the fast path reads " +
                     (want ? std::to_string(*want) : std::string("nothing")));
            result = ptx::ErrorLaunchFailed;
        }
    }
    counters.checkedItems.fetch_add(checked);
    return result;
}

}  // namespace softgpu
