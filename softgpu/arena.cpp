#include "arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace softgpu {

namespace {

constexpr std::uint64_t ArenaAlignment = std::uint64_t{2} << 20;

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t to) { return (value + to - 1) / to * to; }

}  // namespace

Arena::Arena(std::uint64_t size) : mSize(size) {
    // Over-map so that the base sits on a 2 MiB boundary, as device memory does.
    const std::uint64_t mapped = size + ArenaAlignment;
    void* region = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) {
        mSize = 0;
        return;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(region);
    const std::uintptr_t aligned = RoundUp(start, ArenaAlignment);
    if (aligned > start) munmap(region, aligned - start);
    const std::uintptr_t end = start + mapped;
    const std::uintptr_t used = aligned + RoundUp(size, 4096);
    if (end > used) munmap(reinterpret_cast<void*>(used), end - used);
    mBase = reinterpret_cast<void*>(aligned);
    // Small pages: a huge page would have the kernel compact memory on every
    // first touch, which costs several times the zeroing that is all a fresh
    // allocation should cost.
    madvise(mBase, size, MADV_NOHUGEPAGE);
    mFree = size;
    mHoles[0] = size;
}

Arena::~Arena() {
    if (mBase) munmap(mBase, RoundUp(mSize, 4096));
}

std::optional<std::uintptr_t> Arena::Take(std::uint64_t footprint, bool fromTop) {
    if (footprint == 0 || footprint > mFree) return std::nullopt;
    auto fits = [footprint](const auto& hole) { return hole.second >= footprint; };
    std::uint64_t offset = 0;
    if (fromTop) {
        auto hole = std::find_if(mHoles.rbegin(), mHoles.rend(), fits);
        if (hole == mHoles.rend()) return std::nullopt;
        hole->second -= footprint;
        offset = hole->first + hole->second;
        if (hole->second == 0) mHoles.erase(hole->first);
    } else {
        auto hole = std::find_if(mHoles.begin(), mHoles.end(), fits);
        if (hole == mHoles.end()) return std::nullopt;
        offset = hole->first;
        const std::uint64_t rest = hole->second - footprint;
        mHoles.erase(hole);
        if (rest > 0) mHoles[offset + footprint] = rest;
    }
    mFree -= footprint;
    return Base() + offset;
}

void Arena::Give(std::uintptr_t address, std::uint64_t footprint) {
    // The pages stay backed for the next allocation, as a GPU driver keeps
    // freed memory; Trim gives them back.
    std::uint64_t offset = address - Base();
    std::uint64_t length = footprint;
    auto next = mHoles.lower_bound(offset);
    if (next != mHoles.end() && offset + length == next->first) {
        length += next->second;
        next = mHoles.erase(next);
    }
    if (next != mHoles.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second == offset) {
            offset = previous->first;
            length += previous->second;
            mHoles.erase(previous);
        }
    }
    mHoles[offset] = length;
    mFree += footprint;
}

namespace {

// Backs [first, end) (whole pages) with memory; false when the system has none.
// Bytes below lowest belong to others and are never touched.
bool Populate(std::uintptr_t first, std::uintptr_t end, std::uintptr_t lowest) {
    if (madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0) return true;
    if (errno != EINVAL) return false;
    // Kernels before 5.14 lack the populate advice: touch every page instead.
    for (std::uintptr_t page = first; page < end; page += 4096) {
        auto* byte = reinterpret_cast<volatile unsigned char*>(std::max(page, lowest));
        *byte = *byte;
    }
    return true;
}

}  // namespace

bool Arena::Commit(std::uintptr_t address, std::uint64_t bytes) {
    // Whole chunks that are backed already are skipped; the rest, and the
    // parts of chunks at either end, are backed now.
    const std::uintptr_t first = address / 4096 * 4096;
    const std::uintptr_t end = RoundUp(address + bytes, 4096);
    if (mCommitted.empty()) mCommitted.assign(RoundUp(mSize, CommitChunk) / CommitChunk, false);
    std::uintptr_t pending = first;  // start of the range still to back
    for (std::uintptr_t chunk = first / CommitChunk * CommitChunk; chunk < end; chunk += CommitChunk) {
        const std::size_t index = (chunk - Base()) / CommitChunk;
        const bool whole = chunk >= first && chunk + CommitChunk <= end;
        if (whole && mCommitted[index]) {
            if (pending < chunk && !Populate(pending, chunk, address)) return false;
            pending = chunk + CommitChunk;
        }
    }
    if (pending < end && !Populate(pending, end, address)) return false;
    for (std::uintptr_t chunk = RoundUp(first, CommitChunk); chunk + CommitChunk <= end; chunk += CommitChunk)
        mCommitted[(chunk - Base()) / CommitChunk] = true;
    return true;
}

void Arena::Trim() {
    if (mBase) madvise(mBase, RoundUp(mSize, 4096), MADV_DONTNEED);
    mCommitted.clear();
}

}  // namespace softgpu
