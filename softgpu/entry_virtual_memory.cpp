// Virtual memory management on host memory: address ranges reserved without
// access, physical allocations in shared memory files (so that one can be
// mapped at several addresses), mapped and given access with mmap/mprotect.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "device_state.h"
#include "entry_points.h"

namespace softgpu {

namespace {

// Implements reserve, create, map, set access, unmap and free over the process's own address
// space. A reservation holds addresses without access, a physical allocation is a memory file
// charged to a device's arena, and mapping lays part of that file over part of a reservation.
// Access starts as none and is granted separately. The tables of reservations, physical memory and
// mappings share state.lock and must agree with what the kernel has mapped. Memory is freed once
// it is both released and unmapped everywhere, and a reservation can go only after its mappings.
constexpr std::size_t PageSize = 4096;

// Sizes, offsets and addresses are checked against this unit. It never falls below a page, since
// mmap and mprotect work on whole pages: a setting of 0 gives 4096, one of 65536 stays 65536.
std::size_t Granularity(const State& state) {
    return std::max<std::size_t>(static_cast<std::size_t>(state.settings.granularity), PageSize);
}

// 0 for a property the device can make, else the code that refuses it.
CUresult CheckProperties(const State& state, const CUmemAllocationProp* prop) {
    // The order decides which error a caller sees: the kind of memory first, then the device
    // number, then the unsupported extras. The null test must lead, as the rest reads through
    // prop.
    if (prop == nullptr || prop->type != CU_MEM_ALLOCATION_TYPE_PINNED ||
        prop->location.type != CU_MEM_LOCATION_TYPE_DEVICE)
        return CUDA_ERROR_INVALID_VALUE;
    if (!ValidDevice(state, prop->location.id)) return CUDA_ERROR_INVALID_DEVICE;
    // No shareable handles and no compression.
    if (prop->requestedHandleTypes != CU_MEM_HANDLE_TYPE_NONE || prop->allocFlags.compressionType != 0)
        return code::CUDA_ERROR_NOT_SUPPORTED;
    return CUDA_SUCCESS;
}

// With at 0 the kernel picks the place. Otherwise MAP_FIXED replaces whatever is mapped there, so
// the caller must already own the whole range.
void* Reserve(std::uintptr_t at, std::size_t size) {
    return mmap(reinterpret_cast<void*>(at), size, PROT_NONE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (at ? MAP_FIXED : 0), -1, 0);
}

// The mappings that make up [address, address + size) exactly, in order;
// empty when the range is not made of whole mappings.
std::vector<std::pair<const std::uintptr_t, Allocation>*> WholeMappings(State& state, std::uintptr_t address,
                                                                        std::size_t size) {
    // Suppose two mappings of 0x2000 bytes start at 0x10000 and 0x12000. Asking for 0x4000 bytes
    // from 0x10000 moves next to 0x12000 and then 0x14000, the end, and returns both. Asking for
    // 0x3000 also ends at 0x14000, past the requested end, and returns none. The pointers refer to
    // live map entries, so they hold only until an entry is erased or the lock is given up.
    std::vector<std::pair<const std::uintptr_t, Allocation>*> mappings;
    std::uintptr_t next = address;
    for (auto it = state.allocations.find(address); it != state.allocations.end() && next < address + size; ++it) {
        if (it->first != next || it->second.kind != AllocationKind::Mapped) return {};
        mappings.push_back(&*it);
        next += it->second.size;
    }
    if (next != address + size) return {};
    return mappings;
}

// Waits for the work of every stream, which may touch memory about to lose
// its access.
void Drain(std::unique_lock<std::mutex>& lock, State& state) {
    // The copies keep the streams alive while the lock is released. WaitAll comes back without the
    // lock, so it is taken again here, and the caller must repeat any lookup made before the call
    // because other threads may have changed the tables.
    std::vector<std::shared_ptr<Stream>> all;
    for (const auto& [handle, stream] : state.streams.items) all.push_back(stream);
    WaitAll(lock, all, WaitPolicy::Auto);
    lock.lock();
}

}  // namespace

}  // namespace softgpu

using namespace softgpu;

CUresult cuMemGetAllocationGranularity(size_t* granularity, const CUmemAllocationProp* prop,
                                       CUmemAllocationGranularity_flags option) {
    SOFTGPU_ENTER(cuMemGetAllocationGranularity);
    if (granularity == nullptr ||
        (option != CU_MEM_ALLOC_GRANULARITY_MINIMUM && option != CU_MEM_ALLOC_GRANULARITY_RECOMMENDED))
        return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    // The properties are only validated; minimum and recommended granularity have the same answer.
    if (const CUresult refused = CheckProperties(state, prop)) return refused;
    *granularity = Granularity(state);
    return CUDA_SUCCESS;
}

CUresult cuMemAddressReserve(CUdeviceptr* ptr, size_t size, size_t alignment, CUdeviceptr addr,
                             unsigned long long flags) {
    SOFTGPU_ENTER(cuMemAddressReserve);
    State& state = Device();
    std::lock_guard lock(state.lock);
    const std::size_t granularity = Granularity(state);
    // The alignment test accepts powers of two and also 0, which the maximum below turns into the
    // granularity. The size limit also keeps size + align from growing out of hand for ordinary
    // alignments.
    if (ptr == nullptr || size == 0 || size % granularity != 0 || flags != 0 || (alignment & (alignment - 1)) != 0 ||
        size > (std::size_t{1} << 46))
        return CUDA_ERROR_INVALID_VALUE;
    const std::size_t align = std::max(alignment, granularity);
    // The requested address when it is free, else anywhere: it is a hint.
    void* at = MAP_FAILED;
    // MAP_FIXED_NOREPLACE makes the attempt fail when something already lies there, where plain
    // MAP_FIXED would overwrite it. A misaligned hint is skipped.
    if (addr != 0 && addr % align == 0)
        at = mmap(reinterpret_cast<void*>(addr), size, PROT_NONE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (at == MAP_FAILED) {
        // Over-reserve, then keep the aligned part.
        void* region = Reserve(0, size + align);
        if (region == MAP_FAILED) return CUDA_ERROR_OUT_OF_MEMORY;
        const auto start = reinterpret_cast<std::uintptr_t>(region);
        // Take align 0x200000, size 0x400000 and a region of 0x600000 bytes starting at
        // 0x7f0000123000. The start rounds up to 0x7f0000200000, so 0xdd000 bytes are cut from the
        // front and 0x123000 from the back. The two cuts together make exactly align, leaving size
        // bytes.
        const std::uintptr_t aligned = (start + align - 1) / align * align;
        if (aligned > start) munmap(region, aligned - start);
        if (start + size + align > aligned + size)
            munmap(reinterpret_cast<void*>(aligned + size), start + size + align - (aligned + size));
        at = reinterpret_cast<void*>(aligned);
    }
    state.reservations[reinterpret_cast<std::uintptr_t>(at)] = Reservation{size};
    *ptr = reinterpret_cast<std::uintptr_t>(at);
    return CUDA_SUCCESS;
}

CUresult cuMemAddressFree(CUdeviceptr ptr, size_t size) {
    SOFTGPU_ENTER(cuMemAddressFree);
    State& state = Device();
    std::lock_guard lock(state.lock);
    const auto reservation = state.reservations.find(ptr);
    // Only a whole reservation can be freed, by its exact start and size.
    if (reservation == state.reservations.end() || reservation->second.size != size) return CUDA_ERROR_INVALID_VALUE;
    // Its mappings go first.
    const auto mapped = state.allocations.lower_bound(ptr);
    // Looking forward from ptr is enough, because cuMemMap keeps each mapping inside one
    // reservation and none can reach in from below.
    if (mapped != state.allocations.end() && mapped->first < ptr + size) return CUDA_ERROR_INVALID_VALUE;
    munmap(reinterpret_cast<void*>(ptr), size);
    state.reservations.erase(reservation);
    return CUDA_SUCCESS;
}

CUresult cuMemCreate(CUmemGenericAllocationHandle* handle, size_t size, const CUmemAllocationProp* prop,
                     unsigned long long flags) {
    SOFTGPU_ENTER(cuMemCreate);
    if (handle == nullptr || flags != 0) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::unique_lock lock(state.lock);
    if (const CUresult refused = CheckProperties(state, prop)) return refused;
    if (size == 0 || size % Granularity(state) != 0) return CUDA_ERROR_INVALID_VALUE;
    const int device = prop->location.id;
    Arena* arena = EnsureArena(lock, device);
    if (!arena->IsMapped()) return CUDA_ERROR_OUT_OF_MEMORY;
    // Its size counts against the device's memory as an allocation's does.
    const auto charge = arena->Take(size, true);
    // From here on a failure has to hand the charge back to the arena, or the device's memory
    // would shrink with each failed call.
    if (!charge) return CUDA_ERROR_OUT_OF_MEMORY;
    const int file = memfd_create("softgpu-physical", MFD_CLOEXEC);
    // Allocating the file's pages now makes a shortage show up as an error from this call, not as
    // a crash when the memory is first touched.
    if (file < 0 || fallocate(file, 0, 0, static_cast<off_t>(size)) != 0) {
        if (file >= 0) close(file);
        arena->Give(*charge, size);
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    const std::uintptr_t made = state.NewHandle();
    state.physical[made] = PhysicalMemory{file, size, device, *charge, 0, false};
    *handle = made;
    return CUDA_SUCCESS;
}

CUresult cuMemRelease(CUmemGenericAllocationHandle handle) {
    SOFTGPU_ENTER(cuMemRelease);
    State& state = Device();
    std::lock_guard lock(state.lock);
    const auto memory = state.physical.find(handle);
    if (memory == state.physical.end() || memory->second.released) return CUDA_ERROR_INVALID_VALUE;
    // Releasing ends the use of the handle, not necessarily of the memory: no new mapping or
    // second release is accepted, but existing mappings stay usable and the last unmap frees the
    // file.
    memory->second.released = true;
    if (memory->second.mappings == 0) FreePhysical(state, memory);
    return CUDA_SUCCESS;
}

CUresult cuMemMap(CUdeviceptr ptr, size_t size, size_t offset, CUmemGenericAllocationHandle handle,
                  unsigned long long flags) {
    SOFTGPU_ENTER(cuMemMap);
    State& state = Device();
    std::lock_guard lock(state.lock);
    const std::size_t granularity = Granularity(state);
    const auto memory = state.physical.find(handle);
    if (flags != 0 || memory == state.physical.end() || memory->second.released) return CUDA_ERROR_INVALID_VALUE;
    // The offset is compared first so that the subtraction cannot wrap. With memory of 8 units and
    // offset 6, a size of 2 fits and a size of 3 is refused; an offset of 8 leaves no room for any
    // size.
    if (size == 0 || size % granularity != 0 || offset % granularity != 0 || ptr % granularity != 0 ||
        offset > memory->second.size || size > memory->second.size - offset)
        return CUDA_ERROR_INVALID_VALUE;
    // Inside one reservation, over no other mapping.
    auto reservation = state.reservations.upper_bound(ptr);
    // The search finds the first reservation that starts above ptr, so the one before it is the
    // only candidate to contain ptr. At the beginning there is none.
    if (reservation == state.reservations.begin()) return CUDA_ERROR_INVALID_VALUE;
    --reservation;
    if (ptr - reservation->first > reservation->second.size ||
        size > reservation->second.size - (ptr - reservation->first))
        return CUDA_ERROR_INVALID_VALUE;
    // Overlap is looked for on both sides: an entry starting inside the new range, then a mapping
    // that starts earlier and runs past ptr. One ending exactly at ptr is a neighbour and is
    // allowed.
    auto overlap = state.allocations.lower_bound(ptr);
    if (overlap != state.allocations.end() && overlap->first < ptr + size) return CUDA_ERROR_INVALID_VALUE;
    if (overlap != state.allocations.begin()) {
        --overlap;
        if (overlap->second.kind == AllocationKind::Mapped && overlap->first + overlap->second.size > ptr)
            return CUDA_ERROR_INVALID_VALUE;
    }
    // MAP_FIXED replaces the reserved pages without asking, so every range check has to come
    // before it. MAP_SHARED lets several addresses mapped from the same file see the same bytes.
    // The pages stay out of reach until cuMemSetAccess.
    if (mmap(reinterpret_cast<void*>(ptr), size, PROT_NONE, MAP_SHARED | MAP_FIXED, memory->second.file,
             static_cast<off_t>(offset)) == MAP_FAILED)
        return CUDA_ERROR_OUT_OF_MEMORY;
    state.allocations[ptr] = Allocation{size, 0, memory->second.device, nullptr, AllocationKind::Mapped, false};
    state.MemoryChanged();
    // Unmapping has only the address to go by; this entry leads it back to the physical memory,
    // whose mapping count keeps the file from being freed while in use.
    state.mappedFrom[ptr] = handle;
    ++memory->second.mappings;
    return CUDA_SUCCESS;
}

CUresult cuMemUnmap(CUdeviceptr ptr, size_t size) {
    SOFTGPU_ENTER(cuMemUnmap);
    State& state = Device();
    std::unique_lock lock(state.lock);
    // A first look refuses a bad range before paying for a wait on every stream.
    if (size == 0 || WholeMappings(state, ptr, size).empty()) return CUDA_ERROR_INVALID_VALUE;
    Drain(lock, state);
    // Looked up again because Drain gives up the lock while it waits, and another thread may have
    // unmapped the range in the meantime.
    const auto mappings = WholeMappings(state, ptr, size);
    if (mappings.empty()) return CUDA_ERROR_INVALID_VALUE;
    for (const auto* mapping : mappings) {
        // Copied out because the entry it belongs to is erased further down in this pass.
        const std::uintptr_t address = mapping->first;
        // Back to a reserved hole, which the reservation still owns.
        Reserve(address, mapping->second.size);
        const auto memory = state.physical.find(state.mappedFrom[address]);
        state.mappedFrom.erase(address);
        state.allocations.erase(address);
        state.MemoryChanged();
        // The count drops for each mapping removed. Memory mapped twice and already released goes
        // from 2 to 1 and stays, then from 1 to 0 and is freed; memory not yet released is kept at
        // 0 for a later mapping.
        if (memory != state.physical.end() && --memory->second.mappings == 0 && memory->second.released)
            FreePhysical(state, memory);
    }
    return CUDA_SUCCESS;
}

CUresult cuMemSetAccess(CUdeviceptr ptr, size_t size, const CUmemAccessDesc* desc, size_t count) {
    SOFTGPU_ENTER(cuMemSetAccess);
    if (desc == nullptr || count == 0 || size == 0) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::unique_lock lock(state.lock);
    // Every device reaches host memory alike: the range takes the widest
    // access that any device is given.
    int access = CU_MEM_ACCESS_FLAGS_PROT_NONE;
    // All descriptors are checked before anything changes. Taking the maximum relies on the flag
    // values growing from none through read to read-write, so one device given read and another
    // read-write yield read-write for the range.
    for (std::size_t i = 0; i < count; ++i) {
        if (desc[i].location.type != CU_MEM_LOCATION_TYPE_DEVICE) return CUDA_ERROR_INVALID_VALUE;
        if (!ValidDevice(state, desc[i].location.id)) return CUDA_ERROR_INVALID_DEVICE;
        if (desc[i].flags != CU_MEM_ACCESS_FLAGS_PROT_NONE && desc[i].flags != CU_MEM_ACCESS_FLAGS_PROT_READ &&
            desc[i].flags != CU_MEM_ACCESS_FLAGS_PROT_READWRITE)
            return CUDA_ERROR_INVALID_VALUE;
        access = std::max<int>(access, desc[i].flags);
    }
    if (WholeMappings(state, ptr, size).empty()) return CUDA_ERROR_INVALID_VALUE;
    // Work in flight may still write what is to become read-only or hidden.
    if (access != CU_MEM_ACCESS_FLAGS_PROT_READWRITE) Drain(lock, state);
    // Needed after a possible Drain, for the same reason as in cuMemUnmap. Granting read-write
    // takes nothing away from running work and skips the wait.
    const auto mappings = WholeMappings(state, ptr, size);
    if (mappings.empty()) return CUDA_ERROR_INVALID_VALUE;
    const int protection = access == CU_MEM_ACCESS_FLAGS_PROT_READWRITE ? PROT_READ | PROT_WRITE
                           : access == CU_MEM_ACCESS_FLAGS_PROT_READ    ? PROT_READ
                                                                        : PROT_NONE;
    // One call covers all the mappings, since WholeMappings has shown that they fill the range
    // without a gap. The records below change only once it has succeeded.
    if (mprotect(reinterpret_cast<void*>(ptr), size, protection) != 0) return CUDA_ERROR_OUT_OF_MEMORY;
    for (auto* mapping : mappings) {
        mapping->second.accessible = access != CU_MEM_ACCESS_FLAGS_PROT_NONE;
        mapping->second.writable = access == CU_MEM_ACCESS_FLAGS_PROT_READWRITE;
    }
    state.MemoryChanged();
    return CUDA_SUCCESS;
}

CUresult cuMemGetAccess(unsigned long long* flags, const CUmemLocation* location, CUdeviceptr ptr) {
    SOFTGPU_ENTER(cuMemGetAccess);
    if (flags == nullptr || location == nullptr || location->type != CU_MEM_LOCATION_TYPE_DEVICE)
        return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    if (!ValidDevice(state, location->id)) return CUDA_ERROR_INVALID_DEVICE;
    // Steps back from the first entry above ptr to the one that may contain it. For a mapping of
    // 0x1000 bytes at 0x10000, 0x10fff is inside and 0x11000 is not. The answer is the same for
    // every valid device, because access is kept per mapping.
    auto mapping = state.allocations.upper_bound(ptr);
    if (mapping == state.allocations.begin()) return CUDA_ERROR_INVALID_VALUE;
    --mapping;
    if (mapping->second.kind != AllocationKind::Mapped || ptr - mapping->first >= mapping->second.size)
        return CUDA_ERROR_INVALID_VALUE;
    *flags = !mapping->second.accessible ? CU_MEM_ACCESS_FLAGS_PROT_NONE
             : mapping->second.writable  ? CU_MEM_ACCESS_FLAGS_PROT_READWRITE
                                         : CU_MEM_ACCESS_FLAGS_PROT_READ;
    return CUDA_SUCCESS;
}
