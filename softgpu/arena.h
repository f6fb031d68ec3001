// A device's memory and its allocator.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace softgpu {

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

}  // namespace softgpu
