// The occupancy calculator, from the residency limits that the device reports
// as its attributes and the resources that a function declares.
#include <algorithm>
#include <optional>

#include "device_attributes.h"
#include "device_state.h"
#include "entry_points.h"

namespace softgpu {

namespace {

// What residency depends on, copied out so that a caller's callback runs
// without the device lock.
struct Demand {
    // Largest block the function can run with; a bigger one counts as zero resident blocks.
    int maxThreads = 0;
    int registers = 0;  // per thread
    // In bytes, and added to whatever dynamic amount the caller asks for.
    std::size_t staticShared = 0;
    // Scales the per-multiprocessor answer up to a grid size for the whole device.
    int multiprocessors = 0;
};

// Rounds up to a multiple of unit by integer division: 70 with unit 32 gives 101 / 32 = 3, so 96,
// while 64 stays 64. Meant for values of zero or more and a positive unit.
template <typename T>
T RoundUpTo(T value, T unit) {
    return (value + unit - 1) / unit * unit;
}

// Takes the snapshot under the lock and releases it on return. An unknown handle gives nullopt,
// which the callers turn into CUDA_ERROR_INVALID_HANDLE.
std::optional<Demand> DemandOf(CUfunction handle) {
    State& state = Device();
    std::lock_guard lock(state.lock);
    const auto function = state.functions.Find(handle);
    if (!function) return std::nullopt;
    const auto context = state.contexts.Find(function->context);
    // When the function's context is no longer found, device 0 supplies the multiprocessor count.
    const int device = context ? context->device : 0;
    return Demand{function->MaxThreads(), function->entry.registers, function->entry.sharedBytes,
                  *AttributeValue(CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, device, 0, {})};
}

// A partly filled warp takes a whole one: with 32 threads per warp, 33 threads need 2.
int Warps(int blockSize) { return (blockSize + WarpSize - 1) / WarpSize; }

// Blocks resident per multiprocessor by threads, block slots and registers.
int BlocksBeforeSharedMemory(const Demand& demand, int blockSize) {
    // Also keeps warps at 1 or more, so the divisions below are defined.
    if (blockSize <= 0 || blockSize > demand.maxThreads) return 0;
    const int warps = Warps(blockSize);
    // With 2048 threads and 32 per warp there are 64 warp slots; a block of 100 threads takes 4
    // warps, so 16 blocks fit unless the block slots run out first.
    int blocks = std::min(MaxBlocksPerMultiprocessor, MaxThreadsPerMultiprocessor / WarpSize / warps);
    // Zero registers means no register limit, and skipping the step avoids dividing by zero.
    if (demand.registers > 0) {
        // Registers are granted per warp in whole units. For 20 registers, 32 threads and a unit
        // of 256, 640 becomes 768.
        const int perWarp = RoundUpTo(demand.registers * WarpSize, RegisterAllocationUnit);
        blocks = std::min(blocks, RegistersPerMultiprocessor / perWarp / warps);
    }
    return blocks;
}

// Adds shared memory to the other limits; the scarcest resource decides the count.
int ActiveBlocks(const Demand& demand, int blockSize, std::size_t dynamicShared) {
    const std::size_t shared = demand.staticShared + dynamicShared;
    // The per-block cap applies to what the function uses, without the reserved part, which is
    // added only below.
    if (shared > static_cast<std::size_t>(SharedMemoryPerBlock)) return 0;
    // Every resident block also pays for the reserved part, and the sum is rounded up to the
    // allocation unit.
    const std::size_t perBlock =
        RoundUpTo<std::size_t>(shared + ReservedSharedMemoryPerBlock, SharedMemoryAllocationUnit);
    const auto byShared = static_cast<int>(SharedMemoryPerMultiprocessor / perBlock);
    return std::min(BlocksBeforeSharedMemory(demand, blockSize), byShared);
}

// Shared by the plain and the WithFlags entry points. The flags are checked for range but do not
// alter the count.
CUresult MaxActiveBlocks(int* numBlocks, CUfunction func, int blockSize, size_t dynamicSMemSize, unsigned flags) {
    if (numBlocks == nullptr || blockSize <= 0 || flags > CU_OCCUPANCY_DISABLE_CACHING_OVERRIDE)
        return CUDA_ERROR_INVALID_VALUE;
    const auto demand = DemandOf(func);
    if (!demand) return CUDA_ERROR_INVALID_HANDLE;
    *numBlocks = ActiveBlocks(*demand, blockSize, dynamicSMemSize);
    return CUDA_SUCCESS;
}

// The block size, in whole warps up to the limit, that keeps the most threads
// resident; of equal ones the largest.
CUresult MaxPotentialBlockSize(int* minGridSize, int* blockSize, CUfunction func, CUoccupancyB2DSize sharedForBlock,
                               size_t dynamicSMemSize, int blockSizeLimit, unsigned flags) {
    if (minGridSize == nullptr || blockSize == nullptr || blockSizeLimit < 0 ||
        flags > CU_OCCUPANCY_DISABLE_CACHING_OVERRIDE)
        return CUDA_ERROR_INVALID_VALUE;
    const auto demand = DemandOf(func);
    if (!demand) return CUDA_ERROR_INVALID_HANDLE;
    // A blockSizeLimit of 0 means no limit from the caller, which leaves the function's own
    // maximum.
    const int limit = blockSizeLimit > 0 ? std::min(blockSizeLimit, demand->maxThreads) : demand->maxThreads;
    int bestSize = 0, bestBlocks = 0;
    // Goes down from the largest size. With a limit of 100 and 32 threads per warp, aligned runs
    // 128, 96, 64, 32 and the sizes tried are 100, 96, 64, 32, so the exact limit gets its turn.
    for (int aligned = RoundUpTo(limit, WarpSize); aligned > 0; aligned -= WarpSize) {
        const int size = std::min(aligned, limit);
        // A callback takes precedence over dynamicSMemSize and is called once per size tried. The
        // device lock is not held here, so it may call the API.
        const std::size_t shared = sharedForBlock ? sharedForBlock(size) : dynamicSMemSize;
        const int blocks = ActiveBlocks(*demand, size, shared);
        // Strictly greater, so an equal thread count met later at a smaller size does not replace
        // the larger one: 8 blocks of 128 stay ahead of 16 of 64.
        if (blocks * size > bestBlocks * bestSize) {
            bestSize = size;
            bestBlocks = blocks;
        }
    }
    *blockSize = bestSize;
    *minGridSize = bestBlocks * demand->multiprocessors;
    // When no size fits, both outputs are 0 and the call still succeeds.
    return CUDA_SUCCESS;
}

}  // namespace

}  // namespace softgpu

using namespace softgpu;

CUresult cuOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, CUfunction func, int blockSize,
                                                     size_t dynamicSMemSize) {
    SOFTGPU_ENTER(cuOccupancyMaxActiveBlocksPerMultiprocessor);
    return MaxActiveBlocks(numBlocks, func, blockSize, dynamicSMemSize, CU_OCCUPANCY_DEFAULT);
}

CUresult cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, CUfunction func, int blockSize,
                                                              size_t dynamicSMemSize, unsigned int flags) {
    SOFTGPU_ENTER(cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags);
    return MaxActiveBlocks(numBlocks, func, blockSize, dynamicSMemSize, flags);
}

CUresult cuOccupancyMaxPotentialBlockSize(int* minGridSize, int* blockSize, CUfunction func,
                                          CUoccupancyB2DSize blockSizeToDynamicSMemSize, size_t dynamicSMemSize,
                                          int blockSizeLimit) {
    SOFTGPU_ENTER(cuOccupancyMaxPotentialBlockSize);
    return MaxPotentialBlockSize(minGridSize, blockSize, func, blockSizeToDynamicSMemSize, dynamicSMemSize,
                                 blockSizeLimit, CU_OCCUPANCY_DEFAULT);
}

CUresult cuOccupancyMaxPotentialBlockSizeWithFlags(int* minGridSize, int* blockSize, CUfunction func,
                                                   CUoccupancyB2DSize blockSizeToDynamicSMemSize,
                                                   size_t dynamicSMemSize, int blockSizeLimit, unsigned int flags) {
    SOFTGPU_ENTER(cuOccupancyMaxPotentialBlockSizeWithFlags);
    return MaxPotentialBlockSize(minGridSize, blockSize, func, blockSizeToDynamicSMemSize, dynamicSMemSize,
                                 blockSizeLimit, flags);
}

// Works the other way round from ActiveBlocks: given a block count, it finds the dynamic shared
// memory each block may use.
CUresult cuOccupancyAvailableDynamicSMemPerBlock(size_t* dynamicSmemSize, CUfunction func, int numBlocks,
                                                 int blockSize) {
    SOFTGPU_ENTER(cuOccupancyAvailableDynamicSMemPerBlock);
    if (dynamicSmemSize == nullptr || numBlocks <= 0 || blockSize <= 0) return CUDA_ERROR_INVALID_VALUE;
    const auto demand = DemandOf(func);
    if (!demand) return CUDA_ERROR_INVALID_HANDLE;
    *dynamicSmemSize = 0;
    // Threads, block slots or registers already rule out that many blocks, so the answer is a
    // successful 0. This also covers a block above the function's maximum.
    if (BlocksBeforeSharedMemory(*demand, blockSize) < numBlocks) return CUDA_SUCCESS;
    // Each block's share of the multiprocessor, less what it takes anyway.
    const std::size_t share =
        SharedMemoryPerMultiprocessor / numBlocks / SharedMemoryAllocationUnit * SharedMemoryAllocationUnit;
    // With a pool of 1000, a unit of 100 and 3 blocks, the share is 333 cut to 300. If 50 static
    // and 100 reserved bytes are taken, 150 remain, and the per-block cap can lower that further.
    const std::size_t taken = demand->staticShared + ReservedSharedMemoryPerBlock;
    // Both values are unsigned, so this must come before the subtraction, which would wrap to a
    // huge size.
    if (share <= taken) return CUDA_SUCCESS;
    *dynamicSmemSize = std::min(
        share - taken, SharedMemoryPerBlock - std::min<std::size_t>(demand->staticShared, SharedMemoryPerBlock));
    return CUDA_SUCCESS;
}
