// Device memory, page-locked host memory, arrays, and every copy and fill.
// Every form of copy becomes one checked 3D copy between two resolved ends.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "device_state.h"
#include "entry_points.h"
#include "memory_map.h"

namespace softgpu {

namespace {

using Wide = unsigned __int128;

// Rounds up by integer division: with to = 256, a value of 100 gives (100 + 255) / 256 = 1 and so
// 256, while 256 stays 256. The sum wraps for values near the top of size_t and a zero divisor is
// undefined, so callers must bound value first, as cuMemAllocPitch does.
std::size_t RoundUp(std::size_t value, std::size_t to) { return (value + to - 1) / to * to; }

// Locks the device and checks for a current context before body runs.
template <typename Body>
CUresult InContext(Body body) {
    State& state = Device();
    // This is a unique_lock and not a lock_guard because body gets the lock object itself and, for
    // copies and fills, hands it on to Submit.
    std::unique_lock lock(state.lock);
    const CUcontext current = CurrentContext(state);
    if (!current) return CUDA_ERROR_INVALID_CONTEXT;
    // From here body may rely on two things: the lock is held when it starts, and current is not
    // null. Code inside body must not call InContext, CheckContexts or WithArray, since each of
    // them locks the same non-recursive mutex.
    return body(lock, state, current);
}

// Finds the one region that holds all of [address, address + bytes), or null. The pointer returned
// refers into state.hostRegions, so it is good only while the lock is held and the region has not
// been erased.
const HostRegion* FindHostRegion(const State& state, std::uintptr_t address, std::size_t bytes,
                                 std::uintptr_t* base = nullptr) {
    // upper_bound gives the first region that starts after address, so the one before it is the
    // last that starts at or below address and the only one that can contain it. If there is none
    // before it, address lies below every region.
    auto found = state.hostRegions.upper_bound(address);
    if (found == state.hostRegions.begin()) return nullptr;
    --found;
    const std::uintptr_t offset = address - found->first;
    // The offset is tested first so that size - offset cannot wrap, and bytes is compared with
    // what is left so that address + bytes is never formed. In a region of 0x100 bytes at 0x1000,
    // address 0x1080 leaves 0x80 bytes: a request for 0x80 passes and one for 0x81 fails.
    if (offset >= found->second.size || bytes > found->second.size - offset) return nullptr;
    if (base) *base = found->first;
    return &found->second;
}

// ---- copies ----------------------------------------------------------------

struct Extent {
    // Width is in bytes, height in rows, depth in slices. The defaults of one row and one slice
    // let a 1D copy set only the width.
    std::size_t width = 0, height = 1, depth = 1;
    // Copy returns early on an empty extent, and has to: Span computes height - 1 and depth - 1,
    // which would wrap for zero.
    bool Empty() const { return width == 0 || height == 0 || depth == 0; }
};

// One end of a copy as its record describes it.
struct End {
    int type = CU_MEMORYTYPE_HOST;  // a CUmemorytype, read as given
    // The type picks which of the next three fields Resolve reads: host for host memory, device
    // for both device and unified addresses, array for arrays. The other two are ignored, whatever
    // the caller left in them.
    const void* host = nullptr;
    CUdeviceptr device = 0;
    CUarray array = nullptr;
    // The starting point: x in bytes, y in rows, z in slices. The order of the fields matters, as
    // FromRecord and ArrayEnd fill this struct by position.
    std::size_t x = 0, y = 0, z = 0;
    std::size_t pitch = 0;
    std::size_t rows = 0;  // rows per slice
    bool linear = false;   // an array taken as one row of all its bytes
};

// One end resolved to host addresses.
struct Side {
    // The address of the first byte to copy, with the end's x, y and z already added, so MoveBytes
    // counts rows and slices from zero.
    unsigned char* origin = nullptr;
    std::size_t pitch = 0;
    std::size_t slicePitch = 0;
};

// The single form that every copy entry point is brought to before Copy runs. The source comes
// first here, while the helpers and the driver's functions take the destination first, so take
// care when filling it by position.
struct CopyRecord {
    End src, dst;
    Extent extent;
};

// Translates a 2D, 3D or 3D peer record, whose common fields share their names. It only carries
// values over; Resolve does the checking.
template <typename Record>
CopyRecord FromRecord(const Record& r) {
    CopyRecord copy;
    copy.src = End{Raw(r.srcMemoryType), r.srcHost, r.srcDevice, r.srcArray, r.srcXInBytes, r.srcY, 0, r.srcPitch, 0};
    copy.dst = End{Raw(r.dstMemoryType), r.dstHost, r.dstDevice, r.dstArray, r.dstXInBytes, r.dstY, 0, r.dstPitch, 0};
    copy.extent = Extent{r.WidthInBytes, r.Height, 1};
    // Tells the record types apart at compile time: a 2D record has no Depth member, so this block
    // drops out and the copy keeps z = 0, rows = 0 and a depth of 1. In a template the missing
    // member makes the requires expression false instead of failing the build.
    if constexpr (requires { r.Depth; }) {
        copy.src.z = r.srcZ;
        copy.src.rows = r.srcHeight;
        copy.dst.z = r.dstZ;
        copy.dst.rows = r.dstHeight;
        copy.extent.depth = r.Depth;
    }
    return copy;
}

// The last byte the copy touches, relative to the end's base, plus one.
bool Span(const End& end, std::size_t pitch, std::size_t slicePitch, const Extent& extent, Wide& first, Wide& last) {
    // The arithmetic is done in 128 bits because a product of two 64-bit values need not fit in
    // 64. With x = 4, y = 2, z = 1, pitch 16, slice pitch 64 and an extent of 8 bytes by 3 rows by
    // 2 slices, first = 4 + 32 + 64 = 100 and last = 100 + 32 + 64 + 8 = 204.
    first = Wide(end.x) + Wide(end.y) * pitch + Wide(end.z) * slicePitch;
    last = first + Wide(extent.height - 1) * pitch + Wide(extent.depth - 1) * slicePitch + extent.width;
    // A span that passes can be narrowed back to 64 bits by the caller without losing anything.
    return last <= Wide(~std::uintptr_t{0});
}

// Checks one end against the extent and turns it into a host address with pitches. Arrays are
// found by handle and checked axis by axis; other ends are checked as one span of addresses. The
// side is filled in only on success. It reads the tables in state, so the device lock must be
// held, and the extent must not be empty.
CUresult Resolve(State& state, const End& end, const Extent& extent, Side& side, bool write) {
    if (end.type == CU_MEMORYTYPE_ARRAY) {
        const auto array = state.arrays.Find(end.array);
        if (!array) return CUDA_ERROR_INVALID_HANDLE;
        const std::size_t total = array->rowBytes * array->rows * array->slices;
        // A linear end sees the array as a single row. An array of 256-byte rows, 4 rows and 2
        // slices becomes one row of 2048 bytes, so a copy by byte offset may run across the ends
        // of rows and slices.
        const std::size_t rowBytes = end.linear ? total : array->rowBytes;
        const std::size_t rows = end.linear ? 1 : array->rows;
        const std::size_t slices = end.linear ? 1 : array->slices;
        // Each axis is checked by itself: a copy too wide for its row is refused even if the bytes
        // beyond it still belong to the array. The sums are 128 bits wide so that a huge offset
        // cannot wrap round to a small one.
        if (Wide(end.x) + extent.width > rowBytes || Wide(end.y) + extent.height > rows ||
            Wide(end.z) + extent.depth > slices)
            return CUDA_ERROR_INVALID_VALUE;
        // Array storage is packed, so the pitches come from the array itself and those in the
        // caller's record play no part.
        side.pitch = rowBytes;
        side.slicePitch = rowBytes * rows;
        side.origin =
            reinterpret_cast<unsigned char*>(array->address) + end.x + end.y * side.pitch + end.z * side.slicePitch;
        return CUDA_SUCCESS;
    }
    // The type arrives as a plain integer from the caller's record and may hold any value, so the
    // unlisted ones are turned away here.
    if (end.type != CU_MEMORYTYPE_HOST && end.type != CU_MEMORYTYPE_DEVICE && end.type != CU_MEMORYTYPE_UNIFIED)
        return CUDA_ERROR_INVALID_VALUE;
    const std::size_t pitch = extent.height > 1 || extent.depth > 1 ? end.pitch : extent.width;
    if ((extent.height > 1 || extent.depth > 1) && pitch < extent.width) return CUDA_ERROR_INVALID_VALUE;
    // Slices must not overlap. With a height of 4 and only 3 rows per slice, the last row of one
    // slice would be the first row of the next.
    if (extent.depth > 1 && end.rows < extent.height) return CUDA_ERROR_INVALID_VALUE;
    const std::size_t slicePitch = extent.depth > 1 ? pitch * end.rows : 0;
    Wide first = 0, last = 0;
    if (!Span(end, pitch, slicePitch, extent, first, last)) return CUDA_ERROR_INVALID_VALUE;
    const std::uintptr_t base =
        end.type == CU_MEMORYTYPE_HOST ? reinterpret_cast<std::uintptr_t>(end.host) : end.device;
    // Refuses a null base even when the offsets would lead to a non-null address, and a span whose
    // end would pass the top of the address space.
    if (base == 0 || Wide(base) + last > Wide(~std::uintptr_t{0})) return CUDA_ERROR_INVALID_VALUE;
    const std::uintptr_t start = base + static_cast<std::uintptr_t>(first);
    // The span runs from the first byte to the last, gaps between rows included, so the padding
    // has to lie in the same allocation too. For the offsets 100 and 204 that is 104 bytes.
    const auto bytes = static_cast<std::size_t>(last - first);
    // Device memory must lie in one allocation; unified addresses may also
    // name page-locked host memory. Plain host memory is the caller's.
    const bool known = FindAllocation(state, start, bytes, nullptr, write) != nullptr;
    if (end.type == CU_MEMORYTYPE_DEVICE && !known) return CUDA_ERROR_INVALID_VALUE;
    // Here the allocations are tried first and the host regions only when no allocation matches. A
    // unified address in ordinary pageable memory matches neither and is refused.
    if (end.type == CU_MEMORYTYPE_UNIFIED && !known && !FindHostRegion(state, start, bytes))
        return CUDA_ERROR_INVALID_VALUE;
    side.origin = reinterpret_cast<unsigned char*>(base + static_cast<std::uintptr_t>(first));
    side.pitch = pitch;
    side.slicePitch = slicePitch;
    return CUDA_SUCCESS;
}

// The faulty ranges that a copy's reads show: those showing by then, each
// that shows by chance drawn once for the whole copy.
std::vector<ptx::FlippedRange> ShownToCopy(const std::vector<ptx::FlippedRange>& ranges, std::int64_t elapsedNs,
                                           std::uint64_t sequence) {
    // The draws are seeded with the copy's own sequence number, which sets the draws of one copy
    // apart from those of another.
    ptx::ReadDraws draws{sequence, 0, 0};
    std::vector<ptx::FlippedRange> shown;
    for (ptx::FlippedRange range : ptx::ShowingAt(ranges, elapsedNs)) {
        if (!draws.Shows(range.probability)) continue;
        // The chance has been settled by the draw above. Setting the probability to 1 makes the
        // range show in each row that MoveBytes handles, so one copy does not see a range come and
        // go between rows.
        range.probability = 1;
        shown.push_back(range);
    }
    return shown;
}

// Copies row by row, each in ascending order; what reads inverted in a faulty
// range of the source arrives inverted, and a row written over a coupled
// aggressor disturbs its victim.
void MoveBytes(const Side& dst, const Side& src, const Extent& extent, const std::vector<ptx::FlippedRange>& flipped,
               const std::vector<ptx::CoupledPair>& coupled) {
    ptx::ReadDraws always;  // the ranges given show at every read
    for (std::size_t z = 0; z < extent.depth; ++z)
        for (std::size_t y = 0; y < extent.height; ++y) {
            unsigned char* to = dst.origin + z * dst.slicePitch + y * dst.pitch;
            const unsigned char* from = src.origin + z * src.slicePitch + y * src.pitch;
            // memmove, because source and destination may overlap within a row. Between rows
            // nothing is buffered: if the two areas overlap across rows, a later row reads what an
            // earlier one has written.
            std::memmove(to, from, extent.width);
            // The flips are looked up by source address but made in the destination, after the
            // bytes have arrived there. The move has to come first, or it would overwrite them.
            if (!flipped.empty())
                ptx::FlipReadBytes(flipped, reinterpret_cast<std::uintptr_t>(from), to, extent.width, always);
            if (!coupled.empty()) {
                // Disturbance follows from the write, so it is looked up by destination address,
                // over the half-open range of bytes this row wrote. Padding between rows is not
                // written and so is not counted.
                const auto address = reinterpret_cast<std::uintptr_t>(to);
                ptx::DisturbVictims(coupled, address, address + extent.width);
            }
        }
}

// The common path of all copies: check the stream, resolve both ends, stage the source if needed,
// then submit a job. All checks are made during the call, so a bad argument is reported to the
// caller at once and nothing is queued.
CUresult Copy(const CopyRecord& copy, CUstream stream) {
    return InContext([&](std::unique_lock<std::mutex>& lock, State& state, CUcontext) {
        stream = ResolveStream(state, stream);
        // This comes before the test for an empty extent, so a copy of zero bytes on an unknown
        // stream still reports the bad handle.
        if (stream != nullptr && !state.streams.Find(stream)) return CUDA_ERROR_INVALID_HANDLE;
        // An empty copy succeeds without a look at its addresses, so null or unknown pointers are
        // accepted with a size of zero.
        if (copy.extent.Empty()) return CUDA_SUCCESS;
        Side src, dst;
        // The source is resolved first, so its error is the one reported when both ends are bad.
        // The condition works because CUDA_SUCCESS is zero; any other code returns at once.
        if (CUresult result = Resolve(state, copy.src, copy.extent, src, false)) return result;
        if (CUresult result = Resolve(state, copy.dst, copy.extent, dst, true)) return result;
        // A local copy for the job to capture by value. The copy parameter is a reference to the
        // caller's object, often a temporary, and a queued job must not depend on it.
        const Extent extent = copy.extent;
        // A queued copy from pageable host memory reads it before the call
        // returns, as the driver stages it: the caller may free or reuse it
        // at once.
        std::shared_ptr<std::vector<unsigned char>> staged;
        // Only ends given as host memory need this. Resolve has already made sure that a unified
        // source lies in an allocation or a page-locked region. With a null stream nothing is
        // staged.
        if (stream != nullptr && copy.src.type == CU_MEMORYTYPE_HOST &&
            !FindHostRegion(state, reinterpret_cast<std::uintptr_t>(src.origin), 1)) {
            // The staged bytes are packed without padding: 100 bytes by 3 rows by 2 slices takes
            // 600 bytes, with a pitch of 100 and a slice pitch of 300. The buffer is shared so
            // that copies of the job refer to the same memory.
            staged = std::make_shared<std::vector<unsigned char>>(extent.width * extent.height * extent.depth);
            const Side packed{staged->data(), extent.width, extent.width * extent.height};
            // Staging is a plain copy with no fault ranges and no disturbance. Those belong to the
            // move that the job makes later.
            MoveBytes(packed, src, extent, {}, {});
            src = packed;
        }
        // The captures are evaluated now, under the lock: the fault spans, the coupled spans, the
        // clock and a fresh operation number. The job works from these snapshots and does not
        // touch state. The staged pointer is not used in the body but must stay in the list,
        // because it keeps alive the buffer that src points into.
        return Submit(lock, stream,
                      [dst, src, extent, staged, flipped = BadSpans(state), coupled = CoupledSpans(state),
                       sequence = ++state.operations, clock = state.settings.Clock()] {
                          // The elapsed time is read when the job runs, not when it is submitted,
                          // so a fault that begins to show while the copy waits in its stream
                          // affects it. With no faulty spans the draws are skipped.
                          MoveBytes(dst, src, extent,
                                    flipped.empty() ? flipped : ShownToCopy(flipped, clock.ElapsedNs(), sequence),
                                    coupled);
                          // Charges the clock for the bytes moved, without padding: 600 for 100 by
                          // 3 by 2. Multiplying as doubles avoids integer overflow.
                          clock.Spend(static_cast<double>(extent.width) * static_cast<double>(extent.height) *
                                      static_cast<double>(extent.depth));
                      });
    });
}

// These helpers leave the offsets and pitch at zero, which suits the single row of Copy1D. The
// choice between them decides how strictly Resolve checks the address: a host pointer is taken as
// given, a device address must lie in an allocation, and a unified one may lie in either an
// allocation or a host region.
End HostEnd(const void* host) { return End{CU_MEMORYTYPE_HOST, host, 0, nullptr}; }
End DeviceEnd(CUdeviceptr device) { return End{CU_MEMORYTYPE_DEVICE, nullptr, device, nullptr}; }
End UnifiedEnd(CUdeviceptr address) { return End{CU_MEMORYTYPE_UNIFIED, nullptr, address, nullptr}; }
// The offset goes into x as a count of bytes from the start of the array's storage, and linear
// makes Resolve check it against the whole array and not against one row.
End ArrayEnd(CUarray array, std::size_t offset) {
    End end{CU_MEMORYTYPE_ARRAY, nullptr, 0, array, offset};
    end.linear = true;
    return end;
}

// Takes the destination first, as the entry points do, and swaps the two into the record's order.
CUresult Copy1D(const End& dst, const End& src, std::size_t bytes, CUstream stream) {
    return Copy(CopyRecord{src, dst, Extent{bytes, 1, 1}}, stream);
}

// Checks the fields that only some record types have, then copies. The requires tests leave out
// the checks for a type without those members, so 2D and 3D records can share this code.
template <typename Record>
CUresult CopyRecorded(const Record* record, CUstream stream) {
    if (record == nullptr) return CUDA_ERROR_INVALID_VALUE;
    // Only level 0 exists here, so a record that names another level is refused and not silently
    // copied from the base.
    if constexpr (requires { record->srcLOD; })
        if (record->srcLOD != 0 || record->dstLOD != 0) return CUDA_ERROR_INVALID_VALUE;
    if constexpr (requires { record->reserved0; })
        if (record->reserved0 != nullptr || record->reserved1 != nullptr) return CUDA_ERROR_INVALID_VALUE;
    return Copy(FromRecord(*record), stream);
}

// Copies between contexts name both; the addresses are unified anyway.
CUresult CheckContexts(std::initializer_list<CUcontext> contexts) {
    // Takes the lock for itself and lets it go before returning. Callers must run this before Copy
    // and not inside it, since Copy locks the same mutex. All contexts have to be known; the first
    // unknown one ends the check.
    State& state = Device();
    std::lock_guard lock(state.lock);
    for (const CUcontext context : contexts)
        if (!state.contexts.Find(context)) return CUDA_ERROR_INVALID_CONTEXT;
    return CUDA_SUCCESS;
}

CUresult CopyPeer1D(CUdeviceptr dst, CUcontext dstContext, CUdeviceptr src, CUcontext srcContext, std::size_t bytes,
                    CUstream stream) {
    // The two contexts are only checked to exist. The copy itself still needs a current context,
    // which InContext looks for.
    if (CUresult result = CheckContexts({dstContext, srcContext})) return result;
    return Copy1D(DeviceEnd(dst), DeviceEnd(src), bytes, stream);
}

// Peer records carry a context for each end, so this path checks those first and then goes
// straight to FromRecord. With both a bad context and a nonzero level, the context error is the
// one returned.
CUresult CopyPeer(const CUDA_MEMCPY3D_PEER* record, CUstream stream) {
    if (record == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (CUresult result = CheckContexts({record->srcContext, record->dstContext})) return result;
    if (record->srcLOD != 0 || record->dstLOD != 0) return CUDA_ERROR_INVALID_VALUE;
    return Copy(FromRecord(*record), stream);
}

// ---- fills -----------------------------------------------------------------

template <typename Element>
CUresult Fill(CUdeviceptr dst, std::size_t pitch, Element value, std::size_t width, std::size_t height,
              CUstream stream) {
    // Width counts elements, not bytes, while pitch is in bytes. The element type is deduced from
    // the value passed, so an unsigned short argument makes a 16-bit fill.
    constexpr std::size_t size = sizeof(Element);
    return InContext([&](std::unique_lock<std::mutex>& lock, State& state, CUcontext) {
        stream = ResolveStream(state, stream);
        // An empty fill checks its stream but not its address. It must leave before the span is
        // worked out, where height - 1 would wrap for zero.
        if (width == 0 || height == 0) {
            if (stream != nullptr && !state.streams.Find(stream)) return CUDA_ERROR_INVALID_HANDLE;
            return CUDA_SUCCESS;
        }
        const Wide rowBytes = Wide(width) * size;
        // A single row needs no pitch, and the 1D entry points pass 0, so the row's own size takes
        // its place: 10 elements of 4 bytes give 40. A row too large for size_t is capped at the
        // maximum, which is less than rowBytes and so fails the next check.
        if (height == 1) pitch = static_cast<std::size_t>(std::min<Wide>(rowBytes, ~std::size_t{0}));
        // The address and the pitch must both be multiples of the element size, because each row
        // is written through an Element pointer. A pitch smaller than the row would make rows
        // overlap.
        if (dst % size != 0 || pitch % size != 0 || pitch < rowBytes) return CUDA_ERROR_INVALID_VALUE;
        // The last row counts without its padding: 3 rows of 40 bytes at a pitch of 64 span 2 * 64
        // + 40 = 168 bytes. A fill may therefore end exactly at the end of its allocation.
        const Wide span = Wide(height - 1) * pitch + rowBytes;
        // The size test must come first, as the cast to size_t would otherwise cut off the high
        // bits and let a huge span look small.
        if (span > Wide(~std::size_t{0}) || !FindAllocation(state, dst, static_cast<std::size_t>(span), nullptr, true))
            return CUDA_ERROR_INVALID_VALUE;
        // For a fill that is not empty the stream is checked last, so a bad address is reported
        // ahead of a bad stream. Copy does it the other way round.
        if (stream != nullptr && !state.streams.Find(stream)) return CUDA_ERROR_INVALID_HANDLE;
        auto* origin = reinterpret_cast<unsigned char*>(dst);
        // As in Copy, the coupled spans and the clock are captured under the lock. No faulty read
        // ranges are needed, because a fill reads no device memory.
        return Submit(
            lock, stream,
            [origin, pitch, value, width, height, coupled = CoupledSpans(state), clock = state.settings.Clock()] {
                for (std::size_t y = 0; y < height; ++y) {
                    auto* row = reinterpret_cast<Element*>(origin + y * pitch);
                    std::fill_n(row, width, value);
                    if (!coupled.empty()) {
                        const auto address = reinterpret_cast<std::uintptr_t>(row);
                        // Called for each row with just the bytes written, so an aggressor that
                        // lies in the padding between rows is not set off.
                        ptx::DisturbVictims(coupled, address, address + width * sizeof(Element));
                    }
                }
                clock.Spend(static_cast<double>(width) * static_cast<double>(height) * double{sizeof(Element)});
            });
    });
}

// ---- arrays ----------------------------------------------------------------

std::size_t FormatBytes(int format) {
    // The size of one channel in bytes. It takes an int because the caller's value may match no
    // enumerator; such a value gives 0, which CreateArray treats as invalid.
    switch (format) {
        case CU_AD_FORMAT_UNSIGNED_INT8:
        case CU_AD_FORMAT_SIGNED_INT8:
            return 1;
        case CU_AD_FORMAT_UNSIGNED_INT16:
        case CU_AD_FORMAT_SIGNED_INT16:
        case CU_AD_FORMAT_HALF:
            return 2;
        case CU_AD_FORMAT_UNSIGNED_INT32:
        case CU_AD_FORMAT_SIGNED_INT32:
        case CU_AD_FORMAT_FLOAT:
            return 4;
    }
    return 0;
}

// Shared by both array entry points. The descriptor is checked without the lock; then storage is
// allocated and the array is entered in the table under it. The handle is written only on success.
CUresult CreateArray(CUarray* handle, const CUDA_ARRAY3D_DESCRIPTOR& descriptor, bool is3D) {
    const std::size_t element = FormatBytes(Raw(descriptor.Format));
    const unsigned channels = descriptor.NumChannels;
    // Three channels are refused along with other counts, and so is any flag but the two named. A
    // height of zero together with a depth is valid only for a layered array, where the depth
    // counts layers of single rows.
    if (element == 0 || (channels != 1 && channels != 2 && channels != 4) || descriptor.Width == 0 ||
        (descriptor.Flags & ~unsigned{CUDA_ARRAY3D_LAYERED | CUDA_ARRAY3D_SURFACE_LDST}) != 0 ||
        (descriptor.Height == 0 && descriptor.Depth > 0 && !(descriptor.Flags & CUDA_ARRAY3D_LAYERED)))
        return CUDA_ERROR_INVALID_VALUE;
    // A zero height or depth means that the dimension is absent, yet it still takes one row or
    // slice of storage. The descriptor kept below retains the zeros, so a later query returns what
    // the caller gave.
    const std::size_t rows = std::max<std::size_t>(descriptor.Height, 1);
    const std::size_t slices = std::max<std::size_t>(descriptor.Depth, 1);
    // For example, 64 elements wide with 4 channels of 4 bytes and 32 rows takes 64 * 4 * 4 * 32 =
    // 32768 bytes.
    const Wide bytes = Wide(descriptor.Width) * element * channels * rows * slices;
    if (bytes > Wide(std::size_t{1} << 48)) return CUDA_ERROR_OUT_OF_MEMORY;
    return InContext([&](std::unique_lock<std::mutex>&, State& state, CUcontext current) {
        std::uintptr_t address = 0;
        // The storage is marked as an array's so that cuMemFree will refuse its address. If this
        // fails there is nothing to undo, since no handle has been made yet.
        if (CUresult result = Allocate(state, current, static_cast<std::size_t>(bytes), AllocationKind::Array, address))
            return result;
        auto array = std::make_shared<Array>();
        array->context = current;
        array->descriptor = descriptor;
        array->is3D = is3D;
        array->rowBytes = descriptor.Width * element * channels;
        array->rows = rows;
        array->slices = slices;
        array->address = address;
        // The handle is a number that serves as key in the table, not the address of the Array
        // object. Handles from the caller are therefore looked up and never dereferenced.
        const std::uintptr_t id = state.NewHandle();
        state.arrays.items[id] = array;
        *handle = reinterpret_cast<CUarray>(id);
        return CUDA_SUCCESS;
    });
}

// Runs body on a known array with the device locked. Unlike InContext it asks for no current
// context, so arrays can be queried and destroyed without one.
template <typename Body>
CUresult WithArray(CUarray handle, Body body) {
    State& state = Device();
    std::lock_guard lock(state.lock);
    const auto array = state.arrays.Find(handle);
    if (!array) return CUDA_ERROR_INVALID_HANDLE;
    return body(state, *array);
}

}  // namespace

}  // namespace softgpu

using namespace softgpu;

// ---- device memory ---------------------------------------------------------------

CUresult cuMemGetInfo(size_t* free, size_t* total) {
    SOFTGPU_ENTER(cuMemGetInfo);
    if (free == nullptr || total == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return InContext([&](std::unique_lock<std::mutex>&, State& state, CUcontext current) {
        // The figures are for the whole arena of the device that the current context belongs to,
        // not for this context's share alone.
        const Arena& arena = *state.arenas.at(state.contexts.Find(current)->device);
        *free = arena.FreeBytes();
        *total = arena.Size();
        return CUDA_SUCCESS;
    });
}
SOFTGPU_TWIN(cuMemGetInfo_v2, cuMemGetInfo)

CUresult cuMemAlloc(CUdeviceptr* dptr, size_t bytesize) {
    SOFTGPU_ENTER(cuMemAlloc);
    if (dptr == nullptr || bytesize == 0) return CUDA_ERROR_INVALID_VALUE;
    return InContext([&](std::unique_lock<std::mutex>&, State& state, CUcontext current) {
        std::uintptr_t address = 0;
        // The address goes through a local variable, so the caller's pointer is left alone when
        // the allocation fails.
        if (CUresult result = Allocate(state, current, bytesize, AllocationKind::User, address)) return result;
        *dptr = address;
        return CUDA_SUCCESS;
    });
}
SOFTGPU_TWIN(cuMemAlloc_v2, cuMemAlloc)

CUresult cuMemAllocPitch(CUdeviceptr* dptr, size_t* pPitch, size_t WidthInBytes, size_t Height,
                         unsigned int ElementSizeBytes) {
    SOFTGPU_ENTER(cuMemAllocPitch);
    // The limit on the width keeps RoundUp from wrapping. ElementSizeBytes is only checked against
    // the three sizes allowed and has no influence on the pitch.
    if (dptr == nullptr || pPitch == nullptr || WidthInBytes == 0 || Height == 0 ||
        (ElementSizeBytes != 4 && ElementSizeBytes != 8 && ElementSizeBytes != 16) ||
        WidthInBytes > (std::size_t{1} << 40))
        return CUDA_ERROR_INVALID_VALUE;
    const std::size_t pitch = RoundUp(WidthInBytes, PitchAlignment);
    // The product is tested in 128 bits, so the plain multiplication further down is known to fit.
    // If the alignment were 256, a width of 1000 and a height of 10 would give a pitch of 1024 and
    // 10240 bytes.
    if (Wide(pitch) * Height > Wide(std::size_t{1} << 48)) return CUDA_ERROR_OUT_OF_MEMORY;
    return InContext([&](std::unique_lock<std::mutex>&, State& state, CUcontext current) {
        std::uintptr_t address = 0;
        if (CUresult result = Allocate(state, current, pitch * Height, AllocationKind::User, address)) return result;
        *dptr = address;
        *pPitch = pitch;
        return CUDA_SUCCESS;
    });
}
SOFTGPU_TWIN(cuMemAllocPitch_v2, cuMemAllocPitch)

CUresult cuMemFree(CUdeviceptr dptr) {
    SOFTGPU_ENTER(cuMemFree);
    return InContext([&](std::unique_lock<std::mutex>&, State& state, CUcontext) {
        // Looks for the exact start of an allocation, so a pointer into the middle of one is
        // refused. The kind is checked because array storage is in the same table and must go
        // through cuArrayDestroy, or its handle would outlive its memory.
        const auto found = state.allocations.find(dptr);
        if (found == state.allocations.end() || found->second.kind != AllocationKind::User)
            return CUDA_ERROR_INVALID_VALUE;
        Release(state, dptr);
        return CUDA_SUCCESS;
    });
}
SOFTGPU_TWIN(cuMemFree_v2, cuMemFree)

CUresult cuMemGetAddressRange(CUdeviceptr* pbase, size_t* psize, CUdeviceptr dptr) {
    SOFTGPU_ENTER(cuMemGetAddressRange);
    return InContext([&](std::unique_lock<std::mutex>&, State& state, CUcontext) {
        std::uintptr_t base = 0;
        // A lookup of one byte, so any address inside an allocation will do, not just its start.
        // Either output may be null if the caller does not want it.
        const Allocation* allocation = FindAllocation(state, dptr, 1, &base);
        if (!allocation) return CUDA_ERROR_INVALID_VALUE;
        if (pbase) *pbase = base;
        if (psize) *psize = allocation->size;
        return CUDA_SUCCESS;
    });
}
SOFTGPU_TWIN(cuMemGetAddressRange_v2, cuMemGetAddressRange)

CUresult cuPointerGetAttribute(void* data, CUpointer_attribute attribute, CUdeviceptr ptr) {
    SOFTGPU_ENTER(cuPointerGetAttribute);
    if (data == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return InContext([&](std::unique_lock<std::mutex>&, State& state, CUcontext) {
        // An address is looked for among the device allocations first and among the host regions
        // only if that fails. After the next check exactly one of the two pointers is set, which
        // the conditional expressions below rely on.
        const Allocation* allocation = FindAllocation(state, ptr, 1);
        const HostRegion* region = allocation ? nullptr : FindHostRegion(state, ptr, 1);
        if (!allocation && !region) return CUDA_ERROR_INVALID_VALUE;
        // The attribute decides the type that data must point to: a context, an unsigned int, a
        // device address or a host pointer. Attributes not listed fall through to the error at the
        // end.
        switch (Raw(attribute)) {
            case CU_POINTER_ATTRIBUTE_CONTEXT:
                *static_cast<CUcontext*>(data) = allocation ? allocation->context : region->context;
                return CUDA_SUCCESS;
            case CU_POINTER_ATTRIBUTE_MEMORY_TYPE:
                *static_cast<unsigned int*>(data) = allocation ? CU_MEMORYTYPE_DEVICE : CU_MEMORYTYPE_HOST;
                return CUDA_SUCCESS;
            // The address is returned as it came, for host regions too, since page-locked memory
            // has the same address on both sides.
            case CU_POINTER_ATTRIBUTE_DEVICE_POINTER:
                *static_cast<CUdeviceptr*>(data) = ptr;
                return CUDA_SUCCESS;
            case CU_POINTER_ATTRIBUTE_HOST_POINTER:
                // Device memory is not offered to the caller as a host address, so this attribute
                // exists only for host regions.
                if (allocation) return CUDA_ERROR_INVALID_VALUE;
                *static_cast<void**>(data) = reinterpret_cast<void*>(ptr);
                return CUDA_SUCCESS;
        }
        return CUDA_ERROR_INVALID_VALUE;
    });
}

// ---- page-locked host memory ------------------------------------------------------

namespace {

CUresult AllocateHost(void** pp, size_t bytesize, unsigned int flags) {
    constexpr unsigned known = CU_MEMHOSTALLOC_PORTABLE | CU_MEMHOSTALLOC_DEVICEMAP | CU_MEMHOSTALLOC_WRITECOMBINED;
    if (pp == nullptr || bytesize == 0 || (flags & ~known) != 0) return CUDA_ERROR_INVALID_VALUE;
    return InContext([&](std::unique_lock<std::mutex>&, State& state, CUcontext current) {
        // mmap hands out whole pages filled with zeros. The region records the size asked for, not
        // the rounded one; munmap rounds up to pages in the same way when it is freed.
        void* memory = mmap(nullptr, bytesize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return CUDA_ERROR_OUT_OF_MEMORY;
        // The final true marks the region as owned, that is, mapped here. cuMemFreeHost accepts
        // only owned regions and cuMemHostUnregister only the others, so each kind has one way
        // out.
        state.hostRegions[reinterpret_cast<std::uintptr_t>(memory)] = HostRegion{current, bytesize, flags, true};
        // Called after each change to hostRegions in these functions; new code that adds or
        // removes a region should do the same.
        state.MemoryChanged();
        *pp = memory;
        return CUDA_SUCCESS;
    });
}

}  // namespace

CUresult cuMemHostAlloc(void** pp, size_t bytesize, unsigned int Flags) {
    SOFTGPU_ENTER(cuMemHostAlloc);
    return AllocateHost(pp, bytesize, Flags);
}

// The same as cuMemHostAlloc with no flags, so cuMemHostGetFlags reports 0 for such memory.
CUresult cuMemAllocHost(void** pp, size_t bytesize) {
    SOFTGPU_ENTER(cuMemAllocHost);
    return AllocateHost(pp, bytesize, 0);
}
SOFTGPU_TWIN(cuMemAllocHost_v2, cuMemAllocHost)

CUresult cuMemFreeHost(void* p) {
    SOFTGPU_ENTER(cuMemFreeHost);
    return InContext([&](std::unique_lock<std::mutex>&, State& state, CUcontext) {
        // Needs the exact address that the allocation returned. Registered memory is refused
        // because it belongs to the caller, and unmapping it would pull it out from under its
        // owner.
        const auto found = state.hostRegions.find(reinterpret_cast<std::uintptr_t>(p));
        if (found == state.hostRegions.end() || !found->second.owned) return CUDA_ERROR_INVALID_VALUE;
        // The size is read from the entry, so the unmapping has to come before the erase.
        munmap(p, found->second.size);
        state.hostRegions.erase(found);
        state.MemoryChanged();
        return CUDA_SUCCESS;
    });
}

CUresult cuMemHostGetDevicePointer(CUdeviceptr* pdptr, void* p, unsigned int Flags) {
    SOFTGPU_ENTER(cuMemHostGetDevicePointer);
    if (pdptr == nullptr || Flags != 0) return CUDA_ERROR_INVALID_VALUE;
    // A pointer into the middle of a region is accepted and keeps its offset. Registered regions
    // count as well as allocated ones, whether or not the device-map flag was given.
    return InContext([&](std::unique_lock<std::mutex>&, State& state, CUcontext) {
        // Unified addressing: mapped host memory has the same address on the device.
        if (!FindHostRegion(state, reinterpret_cast<std::uintptr_t>(p), 1)) return CUDA_ERROR_INVALID_VALUE;
        *pdptr = reinterpret_cast<CUdeviceptr>(p);
        return CUDA_SUCCESS;
    });
}
SOFTGPU_TWIN(cuMemHostGetDevicePointer_v2, cuMemHostGetDevicePointer)

CUresult cuMemHostGetFlags(unsigned int* pFlags, void* p) {
    SOFTGPU_ENTER(cuMemHostGetFlags);
    if (pFlags == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return InContext([&](std::unique_lock<std::mutex>&, State& state, CUcontext) {
        const HostRegion* region = FindHostRegion(state, reinterpret_cast<std::uintptr_t>(p), 1);
        // Only memory allocated here reports flags. A registered region has flags stored too, but
        // is refused.
        if (!region || !region->owned) return CUDA_ERROR_INVALID_VALUE;
        *pFlags = region->flags;
        return CUDA_SUCCESS;
    });
}

namespace {
// Given when a range to be registered shares even one byte with a known region, including one that
// AllocateHost made.
constexpr CUresult HostMemoryAlreadyRegistered = 712;
// Given when no region starts at the address, and also when the region there was allocated and not
// registered.
constexpr CUresult HostMemoryNotRegistered = 713;
}  // namespace

CUresult cuMemHostRegister(void* p, size_t bytesize, unsigned int Flags) {
    SOFTGPU_ENTER(cuMemHostRegister);
    constexpr unsigned known = CU_MEMHOSTREGISTER_PORTABLE | CU_MEMHOSTREGISTER_DEVICEMAP;
    if (p == nullptr || bytesize == 0 || (Flags & ~known) != 0) return CUDA_ERROR_INVALID_VALUE;
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    // Refuses a range that wraps past the top of the address space, so the end computed in the
    // overlap test below can be trusted to lie above the start.
    if (address + bytesize < address) return CUDA_ERROR_INVALID_VALUE;
    return InContext([&](std::unique_lock<std::mutex>&, State& state, CUcontext current) {
        // Known regions never overlap one another, so only the two neighbours need a look: the
        // first that starts at or after address, and the one before it. With a region from 0x1000
        // to 0x2000, registering at 0x1800 is refused because 0x2000 > 0x1800, while registering
        // at 0x2000 is allowed, as the two only touch.
        auto next = state.hostRegions.lower_bound(address);
        const bool overlapsNext = next != state.hostRegions.end() && next->first < address + bytesize;
        const bool overlapsPrevious =
            next != state.hostRegions.begin() && std::prev(next)->first + std::prev(next)->second.size > address;
        if (overlapsNext || overlapsPrevious) return HostMemoryAlreadyRegistered;
        // The final false says that the memory stays the caller's: it is only noted here, and
        // unregistering drops the note without unmapping anything.
        state.hostRegions[address] = HostRegion{current, bytesize, Flags, false};
        state.MemoryChanged();
        return CUDA_SUCCESS;
    });
}

SOFTGPU_TWIN(cuMemHostRegister_v2, cuMemHostRegister)

CUresult cuMemHostUnregister(void* p) {
    SOFTGPU_ENTER(cuMemHostUnregister);
    return InContext([&](std::unique_lock<std::mutex>&, State& state, CUcontext) {
        const auto found = state.hostRegions.find(reinterpret_cast<std::uintptr_t>(p));
        // The counterpart of the test in cuMemFreeHost: the address must be the registered start,
        // and an owned region is refused, since erasing its entry would leave its pages mapped
        // with nothing to free them by.
        if (found == state.hostRegions.end() || found->second.owned) return HostMemoryNotRegistered;
        state.hostRegions.erase(found);
        state.MemoryChanged();
        return CUDA_SUCCESS;
    });
}

// ---- copies ------------------------------------------------------------------------

// Each copy and fill entry point is one row: its name, its parameters and the
// operation it stands for.
#define SOFTGPU_MEMORY_ENTRY(name, params, operation) \
    CUresult name params {                            \
        SOFTGPU_ENTER(name);                          \
        return operation;                             \
    }

// Rows without a stream parameter pass null and the Async ones pass the caller's stream; otherwise
// the two forms are the same. cuMemcpy names both ends by unified address, so each may be device
// or page-locked memory, while the H, D and A in the other names fix the kind of each end.
SOFTGPU_MEMORY_ENTRY(cuMemcpy, (CUdeviceptr dst, CUdeviceptr src, size_t ByteCount),
                     Copy1D(UnifiedEnd(dst), UnifiedEnd(src), ByteCount, nullptr))
SOFTGPU_MEMORY_ENTRY(cuMemcpyAsync, (CUdeviceptr dst, CUdeviceptr src, size_t ByteCount, CUstream hStream),
                     Copy1D(UnifiedEnd(dst), UnifiedEnd(src), ByteCount, hStream))
SOFTGPU_MEMORY_ENTRY(cuMemcpyPeer,
                     (CUdeviceptr dstDevice, CUcontext dstContext, CUdeviceptr srcDevice, CUcontext srcContext,
                      size_t ByteCount),
                     CopyPeer1D(dstDevice, dstContext, srcDevice, srcContext, ByteCount, nullptr))
SOFTGPU_MEMORY_ENTRY(cuMemcpyPeerAsync,
                     (CUdeviceptr dstDevice, CUcontext dstContext, CUdeviceptr srcDevice, CUcontext srcContext,
                      size_t ByteCount, CUstream hStream),
                     CopyPeer1D(dstDevice, dstContext, srcDevice, srcContext, ByteCount, hStream))

SOFTGPU_MEMORY_ENTRY(cuMemcpyHtoD, (CUdeviceptr dstDevice, const void* srcHost, size_t ByteCount),
                     Copy1D(DeviceEnd(dstDevice), HostEnd(srcHost), ByteCount, nullptr))
SOFTGPU_MEMORY_ENTRY(cuMemcpyHtoDAsync,
                     (CUdeviceptr dstDevice, const void* srcHost, size_t ByteCount, CUstream hStream),
                     Copy1D(DeviceEnd(dstDevice), HostEnd(srcHost), ByteCount, hStream))
SOFTGPU_MEMORY_ENTRY(cuMemcpyDtoH, (void* dstHost, CUdeviceptr srcDevice, size_t ByteCount),
                     Copy1D(HostEnd(dstHost), DeviceEnd(srcDevice), ByteCount, nullptr))
SOFTGPU_MEMORY_ENTRY(cuMemcpyDtoHAsync, (void* dstHost, CUdeviceptr srcDevice, size_t ByteCount, CUstream hStream),
                     Copy1D(HostEnd(dstHost), DeviceEnd(srcDevice), ByteCount, hStream))
SOFTGPU_MEMORY_ENTRY(cuMemcpyDtoD, (CUdeviceptr dstDevice, CUdeviceptr srcDevice, size_t ByteCount),
                     Copy1D(DeviceEnd(dstDevice), DeviceEnd(srcDevice), ByteCount, nullptr))
SOFTGPU_MEMORY_ENTRY(cuMemcpyDtoDAsync,
                     (CUdeviceptr dstDevice, CUdeviceptr srcDevice, size_t ByteCount, CUstream hStream),
                     Copy1D(DeviceEnd(dstDevice), DeviceEnd(srcDevice), ByteCount, hStream))
SOFTGPU_MEMORY_ENTRY(cuMemcpyDtoA, (CUarray dstArray, size_t dstOffset, CUdeviceptr srcDevice, size_t ByteCount),
                     Copy1D(ArrayEnd(dstArray, dstOffset), DeviceEnd(srcDevice), ByteCount, nullptr))
SOFTGPU_MEMORY_ENTRY(cuMemcpyAtoD, (CUdeviceptr dstDevice, CUarray srcArray, size_t srcOffset, size_t ByteCount),
                     Copy1D(DeviceEnd(dstDevice), ArrayEnd(srcArray, srcOffset), ByteCount, nullptr))
SOFTGPU_MEMORY_ENTRY(cuMemcpyHtoA, (CUarray dstArray, size_t dstOffset, const void* srcHost, size_t ByteCount),
                     Copy1D(ArrayEnd(dstArray, dstOffset), HostEnd(srcHost), ByteCount, nullptr))
SOFTGPU_MEMORY_ENTRY(cuMemcpyHtoAAsync,
                     (CUarray dstArray, size_t dstOffset, const void* srcHost, size_t ByteCount, CUstream hStream),
                     Copy1D(ArrayEnd(dstArray, dstOffset), HostEnd(srcHost), ByteCount, hStream))
SOFTGPU_MEMORY_ENTRY(cuMemcpyAtoH, (void* dstHost, CUarray srcArray, size_t srcOffset, size_t ByteCount),
                     Copy1D(HostEnd(dstHost), ArrayEnd(srcArray, srcOffset), ByteCount, nullptr))
SOFTGPU_MEMORY_ENTRY(cuMemcpyAtoHAsync,
                     (void* dstHost, CUarray srcArray, size_t srcOffset, size_t ByteCount, CUstream hStream),
                     Copy1D(HostEnd(dstHost), ArrayEnd(srcArray, srcOffset), ByteCount, hStream))
SOFTGPU_MEMORY_ENTRY(cuMemcpyAtoA,
                     (CUarray dstArray, size_t dstOffset, CUarray srcArray, size_t srcOffset, size_t ByteCount),
                     Copy1D(ArrayEnd(dstArray, dstOffset), ArrayEnd(srcArray, srcOffset), ByteCount, nullptr))

SOFTGPU_MEMORY_ENTRY(cuMemcpy2D, (const CUDA_MEMCPY2D* pCopy), CopyRecorded(pCopy, nullptr))
SOFTGPU_MEMORY_ENTRY(cuMemcpy2DUnaligned, (const CUDA_MEMCPY2D* pCopy), CopyRecorded(pCopy, nullptr))
SOFTGPU_MEMORY_ENTRY(cuMemcpy2DAsync, (const CUDA_MEMCPY2D* pCopy, CUstream hStream), CopyRecorded(pCopy, hStream))
SOFTGPU_MEMORY_ENTRY(cuMemcpy3D, (const CUDA_MEMCPY3D* pCopy), CopyRecorded(pCopy, nullptr))
SOFTGPU_MEMORY_ENTRY(cuMemcpy3DAsync, (const CUDA_MEMCPY3D* pCopy, CUstream hStream), CopyRecorded(pCopy, hStream))
SOFTGPU_MEMORY_ENTRY(cuMemcpy3DPeer, (const CUDA_MEMCPY3D_PEER* pCopy), CopyPeer(pCopy, nullptr))
SOFTGPU_MEMORY_ENTRY(cuMemcpy3DPeerAsync, (const CUDA_MEMCPY3D_PEER* pCopy, CUstream hStream), CopyPeer(pCopy, hStream))

SOFTGPU_MEMORY_ENTRY(cuMemsetD8, (CUdeviceptr dstDevice, unsigned char uc, size_t N),
                     Fill(dstDevice, 0, uc, N, 1, nullptr))
SOFTGPU_MEMORY_ENTRY(cuMemsetD16, (CUdeviceptr dstDevice, unsigned short us, size_t N),
                     Fill(dstDevice, 0, us, N, 1, nullptr))
SOFTGPU_MEMORY_ENTRY(cuMemsetD32, (CUdeviceptr dstDevice, unsigned int ui, size_t N),
                     Fill(dstDevice, 0, ui, N, 1, nullptr))
SOFTGPU_MEMORY_ENTRY(cuMemsetD2D8,
                     (CUdeviceptr dstDevice, size_t dstPitch, unsigned char uc, size_t Width, size_t Height),
                     Fill(dstDevice, dstPitch, uc, Width, Height, nullptr))
SOFTGPU_MEMORY_ENTRY(cuMemsetD2D16,
                     (CUdeviceptr dstDevice, size_t dstPitch, unsigned short us, size_t Width, size_t Height),
                     Fill(dstDevice, dstPitch, us, Width, Height, nullptr))
SOFTGPU_MEMORY_ENTRY(cuMemsetD2D32,
                     (CUdeviceptr dstDevice, size_t dstPitch, unsigned int ui, size_t Width, size_t Height),
                     Fill(dstDevice, dstPitch, ui, Width, Height, nullptr))
SOFTGPU_MEMORY_ENTRY(cuMemsetD8Async, (CUdeviceptr dstDevice, unsigned char uc, size_t N, CUstream hStream),
                     Fill(dstDevice, 0, uc, N, 1, hStream))
SOFTGPU_MEMORY_ENTRY(cuMemsetD16Async, (CUdeviceptr dstDevice, unsigned short us, size_t N, CUstream hStream),
                     Fill(dstDevice, 0, us, N, 1, hStream))
SOFTGPU_MEMORY_ENTRY(cuMemsetD32Async, (CUdeviceptr dstDevice, unsigned int ui, size_t N, CUstream hStream),
                     Fill(dstDevice, 0, ui, N, 1, hStream))
SOFTGPU_MEMORY_ENTRY(cuMemsetD2D8Async,
                     (CUdeviceptr dstDevice, size_t dstPitch, unsigned char uc, size_t Width, size_t Height,
                      CUstream hStream),
                     Fill(dstDevice, dstPitch, uc, Width, Height, hStream))
SOFTGPU_MEMORY_ENTRY(cuMemsetD2D16Async,
                     (CUdeviceptr dstDevice, size_t dstPitch, unsigned short us, size_t Width, size_t Height,
                      CUstream hStream),
                     Fill(dstDevice, dstPitch, us, Width, Height, hStream))
SOFTGPU_MEMORY_ENTRY(cuMemsetD2D32Async,
                     (CUdeviceptr dstDevice, size_t dstPitch, unsigned int ui, size_t Width, size_t Height,
                      CUstream hStream),
                     Fill(dstDevice, dstPitch, ui, Width, Height, hStream))

#undef SOFTGPU_MEMORY_ENTRY

SOFTGPU_TWIN(cuMemcpyHtoD_v2, cuMemcpyHtoD)
SOFTGPU_TWIN(cuMemcpyHtoDAsync_v2, cuMemcpyHtoDAsync)
SOFTGPU_TWIN(cuMemcpyDtoH_v2, cuMemcpyDtoH)
SOFTGPU_TWIN(cuMemcpyDtoHAsync_v2, cuMemcpyDtoHAsync)
SOFTGPU_TWIN(cuMemcpyDtoD_v2, cuMemcpyDtoD)
SOFTGPU_TWIN(cuMemcpyDtoDAsync_v2, cuMemcpyDtoDAsync)
SOFTGPU_TWIN(cuMemcpyDtoA_v2, cuMemcpyDtoA)
SOFTGPU_TWIN(cuMemcpyAtoD_v2, cuMemcpyAtoD)
SOFTGPU_TWIN(cuMemcpyHtoA_v2, cuMemcpyHtoA)
SOFTGPU_TWIN(cuMemcpyHtoAAsync_v2, cuMemcpyHtoAAsync)
SOFTGPU_TWIN(cuMemcpyAtoH_v2, cuMemcpyAtoH)
SOFTGPU_TWIN(cuMemcpyAtoHAsync_v2, cuMemcpyAtoHAsync)
SOFTGPU_TWIN(cuMemcpyAtoA_v2, cuMemcpyAtoA)
SOFTGPU_TWIN(cuMemcpy2D_v2, cuMemcpy2D)
SOFTGPU_TWIN(cuMemcpy2DUnaligned_v2, cuMemcpy2DUnaligned)
SOFTGPU_TWIN(cuMemcpy2DAsync_v2, cuMemcpy2DAsync)
SOFTGPU_TWIN(cuMemcpy3D_v2, cuMemcpy3D)
SOFTGPU_TWIN(cuMemcpy3DAsync_v2, cuMemcpy3DAsync)
SOFTGPU_TWIN(cuMemsetD8_v2, cuMemsetD8)
SOFTGPU_TWIN(cuMemsetD16_v2, cuMemsetD16)
SOFTGPU_TWIN(cuMemsetD32_v2, cuMemsetD32)
SOFTGPU_TWIN(cuMemsetD2D8_v2, cuMemsetD2D8)
SOFTGPU_TWIN(cuMemsetD2D16_v2, cuMemsetD2D16)
SOFTGPU_TWIN(cuMemsetD2D32_v2, cuMemsetD2D32)

// ---- arrays --------------------------------------------------------------------------

CUresult cuArrayCreate(CUarray* pHandle, const CUDA_ARRAY_DESCRIPTOR* pAllocateArray) {
    SOFTGPU_ENTER(cuArrayCreate);
    if (pHandle == nullptr || pAllocateArray == nullptr) return CUDA_ERROR_INVALID_VALUE;
    // Starts from zeros, so Depth and Flags stay 0 and the array is accepted as one without slices
    // or layers.
    CUDA_ARRAY3D_DESCRIPTOR descriptor{};
    descriptor.Width = pAllocateArray->Width;
    descriptor.Height = pAllocateArray->Height;
    // Copies the bytes of the enum without interpreting them, since the caller's value may match
    // no enumerator. FormatBytes sorts that out inside CreateArray.
    std::memcpy(&descriptor.Format, &pAllocateArray->Format, sizeof descriptor.Format);  // checked later
    descriptor.NumChannels = pAllocateArray->NumChannels;
    return CreateArray(pHandle, descriptor, false);
}
SOFTGPU_TWIN(cuArrayCreate_v2, cuArrayCreate)

CUresult cuArray3DCreate(CUarray* pHandle, const CUDA_ARRAY3D_DESCRIPTOR* pAllocateArray) {
    SOFTGPU_ENTER(cuArray3DCreate);
    if (pHandle == nullptr || pAllocateArray == nullptr) return CUDA_ERROR_INVALID_VALUE;
    // The true records which call made the array, even when the descriptor's depth is 0 and the
    // array is really flat.
    return CreateArray(pHandle, *pAllocateArray, true);
}
SOFTGPU_TWIN(cuArray3DCreate_v2, cuArray3DCreate)

CUresult cuArrayGetDescriptor(CUDA_ARRAY_DESCRIPTOR* pArrayDescriptor, CUarray hArray) {
    SOFTGPU_ENTER(cuArrayGetDescriptor);
    if (pArrayDescriptor == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return WithArray(hArray, [&](State&, Array& array) {
        const CUDA_ARRAY3D_DESCRIPTOR& d = array.descriptor;
        // A descriptor without depth cannot describe a 3D array.
        if (d.Depth != 0) return CUDA_ERROR_INVALID_VALUE;
        *pArrayDescriptor = CUDA_ARRAY_DESCRIPTOR{d.Width, d.Height, d.Format, d.NumChannels};
        return CUDA_SUCCESS;
    });
}
SOFTGPU_TWIN(cuArrayGetDescriptor_v2, cuArrayGetDescriptor)

CUresult cuArray3DGetDescriptor(CUDA_ARRAY3D_DESCRIPTOR* pArrayDescriptor, CUarray hArray) {
    SOFTGPU_ENTER(cuArray3DGetDescriptor);
    if (pArrayDescriptor == nullptr) return CUDA_ERROR_INVALID_VALUE;
    // Works for arrays from either create call; those from cuArrayCreate report a depth and flags
    // of 0.
    return WithArray(hArray, [&](State&, Array& array) {
        *pArrayDescriptor = array.descriptor;
        return CUDA_SUCCESS;
    });
}
SOFTGPU_TWIN(cuArray3DGetDescriptor_v2, cuArray3DGetDescriptor)

CUresult cuArrayDestroy(CUarray hArray) {
    SOFTGPU_ENTER(cuArrayDestroy);
    return WithArray(hArray, [&](State& state, Array& array) {
        // The storage goes first, as its address is read from the array object, and only then does
        // the handle leave the table. Both happen under one lock, so no other call can find a
        // handle whose storage is already gone.
        Release(state, array.address);
        state.arrays.items.erase(reinterpret_cast<std::uintptr_t>(hArray));
        return CUDA_SUCCESS;
    });
}

// Managed memory is a feature the device lacks (its attribute reads 0).
CUresult cuMemAllocManaged(CUdeviceptr*, size_t, unsigned int) {
    // The arguments are not looked at and nothing is written through the pointer, so callers get
    // this answer even for invalid arguments.
    SOFTGPU_ENTER(cuMemAllocManaged);
    return code::CUDA_ERROR_NOT_SUPPORTED;
}

// ---- interprocess sharing ------------------------------------------------------

// Device memory and events live in this process alone.
CUresult cuIpcGetEventHandle(CUipcEventHandle*, CUevent) {
    SOFTGPU_ENTER(cuIpcGetEventHandle);
    return code::CUDA_ERROR_NOT_SUPPORTED;
}

// Without handles from cuIpcGetEventHandle there is nothing to open, so this fails for any input
// and leaves the event pointer as it was.
CUresult cuIpcOpenEventHandle(CUevent*, CUipcEventHandle) {
    SOFTGPU_ENTER(cuIpcOpenEventHandle);
    return code::CUDA_ERROR_NOT_SUPPORTED;
}

// Refuses before checking whether the address belongs to an allocation, so a valid and an invalid
// address get the same answer.
CUresult cuIpcGetMemHandle(CUipcMemHandle*, CUdeviceptr) {
    SOFTGPU_ENTER(cuIpcGetMemHandle);
    return code::CUDA_ERROR_NOT_SUPPORTED;
}

CUresult cuIpcOpenMemHandle(CUdeviceptr*, CUipcMemHandle, unsigned int) {
    SOFTGPU_ENTER(cuIpcOpenMemHandle);
    return code::CUDA_ERROR_NOT_SUPPORTED;
}
SOFTGPU_TWIN(cuIpcOpenMemHandle_v2, cuIpcOpenMemHandle)

CUresult cuIpcCloseMemHandle(CUdeviceptr) {
    // No shared memory can have been opened, so there is no mapping to close and no state to
    // change.
    SOFTGPU_ENTER(cuIpcCloseMemHandle);
    return code::CUDA_ERROR_NOT_SUPPORTED;
}
