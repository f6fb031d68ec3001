// What kernels leave behind: the sticky fault of a context, and the figures
// that softgpuQuery reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "faults.h"
#include "objects.h"

namespace softgpu {

// The error of a kernel fault in the calling thread's current context, which
// then answers every call that uses it with that error until it is destroyed,
// as a GPU's context does; success when there is none.
CUresult StickyFault(EntryId id);

// Records a fault of a kernel run in its context (sticky), with what failed.
void RecordFault(Context& context, CUresult result, const std::string& detail, std::uint64_t address);

// The interpreter's figures, for softgpuQuery.
struct InterpreterCounters {
    std::atomic<long long> faults{0};
    std::atomic<long long> faultAddress{0};
    std::atomic<long long> laneInstructions{0};
    std::atomic<long long> checkFailures{0};     // sampled work items that read elsewhere than the fast path
    std::atomic<long long> checkThread{-1};      // the first such item
    std::atomic<long long> checkExpected{0};     // the address the fast path reads for it
    std::atomic<long long> checkAddress{0};      // the address the kernel's code read
    std::atomic<long long> checkedItems{0};      // work items interpreted by checks
    std::atomic<long long> checkNanoseconds{0};  // time the checks took
    std::atomic<bool> anyFault{false};
    std::mutex detailLock;
    std::string lastDetail;
};
InterpreterCounters& Interpreter();

std::atomic<long long>& KernelLaunches();
std::atomic<long long>& KernelBytesRead();
std::atomic<long long>& SlowBytesRead();  // of kernel_bytes_read, those in the slow region

}  // namespace softgpu
