// A kernel decoded once, at module load, into operations that name registers
// by index: the form the interpreter runs. Every operand is a register of the
// warp's register file (immediates, symbol addresses and special registers are
// registers filled before the warp starts), so each operation is one tight loop
// over the warp's 32 lanes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cuda_driver_types.h"
#include "ptx_reader.h"
#include "ptx_syntax.h"

namespace softgpu::ptx {

// Result codes of today's drivers that the shared table lacks (it keeps the
// oldest drivers' numbering, where 700 was the general launch failure).
inline constexpr CUresult ErrorInvalidPtx = 218;
inline constexpr CUresult ErrorIllegalAddress = 700;
inline constexpr CUresult ErrorMisalignedAddress = 716;
inline constexpr CUresult ErrorLaunchFailed = 719;

inline constexpr int WarpSize = 32;
inline constexpr std::uint32_t FullMask = 0xffffffffu;
inline constexpr std::uint32_t NoRegister = 0xffffffffu;

// Generic addresses of the CTA's shared memory and of a thread's local memory
// lie in windows above every host address (user space ends below 2^47).
inline constexpr std::uint64_t SharedWindow = std::uint64_t{1} << 48;
inline constexpr std::uint64_t LocalWindow = std::uint64_t{2} << 48;
inline constexpr std::uint64_t WindowSize = std::uint64_t{1} << 32;

enum class Space : std::uint8_t { Generic, Global, Const, Shared, Local, Param };

struct Warp;
struct Op;
using ExecFn = void (*)(Warp& warp, const Op& op, std::uint32_t mask);

enum class OpKind : std::uint8_t { Plain, Branch, Exit, Barrier };

// What an instruction does, as decoded; with its types and variant it
// chooses the operation's function.
enum class Code : std::uint8_t {
    // clang-format off
    Nop, Mov, Pack, Unpack, Clock, Selp, Load, Store, Atom, Setp, Set, Cvt,
    Add, AddSat, Sub, SubSat, Mul, Mad, Fma, Div, Rem, Min, Max, And, Or, Xor, Copysign, Shl, Shr,
    Abs, Neg, Not, Cnot, Popc, Clz, Brev, Bfind, Rcp, Sqrt, Rsqrt, Ex2, Lg2, Sin, Cos, Tanh,
    Bfe, Bfi, Prmt, Shfl, Vote, ActiveMask, Count
    // clang-format on
};

// Integer mul and mad: which part of the product they keep.
enum class Product : std::uint8_t { Lo, Hi, Wide };

using syntax::Type;

struct Op {
    ExecFn fn = nullptr;
    OpKind kind = OpKind::Plain;
    bool guardNegated = false;
    Space space = Space::Generic;
    std::uint8_t width = 1;  // vector elements
    std::uint8_t mode = 0;   // what the operation's modifiers chose, read as it runs
    std::uint8_t flags = 0;
    Code code = Code::Nop;
    Type type = Type::None;  // of the operands; of the result for cvt
    std::uint32_t guard = NoRegister;
    std::uint32_t d = NoRegister, a = NoRegister, b = NoRegister, c = NoRegister, e = NoRegister;
    std::uint32_t v[4] = {NoRegister, NoRegister, NoRegister, NoRegister};
    std::int64_t offset = 0;   // memory displacement, or the branch target's index
    std::uint32_t line = 0;    // in the module text, for reports
    Type source = Type::None;  // cvt's source type
    std::uint8_t variant = 0;  // the comparison, atomic operation, shuffle, vote or Product
};

// Registers filled before a warp runs, by what they hold.
enum class Special : std::uint8_t {
    // clang-format off
    TidX, TidY, TidZ, NtidX, NtidY, NtidZ, CtaidX, CtaidY, CtaidZ, NctaidX, NctaidY, NctaidZ,
    LaneId, WarpId, NwarpId, LanemaskEq, LanemaskLt, LanemaskLe, LanemaskGt, LanemaskGe,
    SmId, NsmId, GridId, DynamicSharedBase, Count
    // clang-format on
};

struct Program {
    std::string name;
    std::vector<Op> ops;
    std::uint32_t registers = 0;  // the whole file, constants and specials included
    std::uint32_t firstConstant = 0;
    std::vector<std::uint64_t> constants;  // registers firstConstant.. hold these in every lane
    std::uint32_t special[static_cast<int>(Special::Count)];
    std::size_t sharedBytes = 0;  // static, laid out
    std::size_t localBytes = 0;   // per thread
    std::size_t parameterBytes = 0;
    std::size_t instructions = 0;
    bool hasBarrier = false;  // its warps must run together
};

// A device address range that a kernel may touch.
struct Range {
    std::uint64_t begin = 0, end = 0;
    bool writable = true;
};

// A range of device memory whose bits read inverted, as faulty memory would:
// bit i of the byte at address a when bit 8 * (a mod 8) + i of mask is set;
// from afterNs on the device's clock, at each read with the probability given.
struct FlippedRange {
    std::uint64_t begin = 0, end = 0, mask = 0;
    std::int64_t afterNs = 0;
    double probability = 1;
};

// The ranges that show at elapsedNs on the device's clock.
inline std::vector<FlippedRange> ShowingAt(const std::vector<FlippedRange>& ranges, std::int64_t elapsedNs) {
    std::vector<FlippedRange> showing;
    for (const FlippedRange& range : ranges)
        if (range.afterNs <= elapsedNs) showing.push_back(range);
    return showing;
}

// Whether each read shows a fault that shows only by chance: a hash of the
// operation's sequence number, the stream of reads (a CTA, which one host
// thread runs in a fixed order) and the read's number in that stream, so
// that the same work draws the same whatever the order of the host's threads.
struct ReadDraws {
    std::uint64_t operation = 0;
    std::uint64_t stream = 0;
    std::uint64_t count = 0;  // draws made so far

    static std::uint64_t Mix(std::uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9u;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebu;
        return x ^ (x >> 31);
    }
    bool Shows(double probability) {
        if (probability >= 1) return true;
        const std::uint64_t hash = Mix(Mix(Mix(operation + 0x9e3779b97f4a7c15u) ^ stream) ^ count++);
        return static_cast<double>(hash >> 11) * 0x1p-53 < probability;
    }
};

// Inverts, in bytes read from [address, address + count), what reads
// inverted; a range that shows by chance draws once for this read.
inline void FlipReadBytes(const std::vector<FlippedRange>& ranges, std::uint64_t address, unsigned char* bytes,
                          std::size_t count, ReadDraws& draws) {
    for (const FlippedRange& range : ranges) {
        const std::uint64_t from = std::max(range.begin, address);
        const std::uint64_t to = std::min(range.end, address + count);
        if (from >= to || !draws.Shows(range.probability)) continue;
        for (std::uint64_t a = from; a < to; ++a)
            bytes[a - address] ^= static_cast<unsigned char>(range.mask >> (8 * (a % 8)));
    }
}

// Two 16-byte elements of device memory, coupled: a write to any byte of the
// aggressor inverts the mask's bits in the victim's stored bytes (bit i of the
// byte at address a when bit 8 * (a mod 8) + i is set).
struct CoupledPair {
    std::uint64_t aggressor = 0, victim = 0, mask = 0;
};
inline constexpr std::uint64_t CoupledBytes = 16;

// After [begin, end) of device memory was written, in ascending order: each
// aggressor written disturbs its victim at its first byte written, so the
// victim's bytes that the same write stores after that keep what it stored.
inline void DisturbVictims(const std::vector<CoupledPair>& pairs, std::uint64_t begin, std::uint64_t end) {
    for (const CoupledPair& pair : pairs) {
        if (end <= pair.aggressor || pair.aggressor + CoupledBytes <= begin) continue;
        const std::uint64_t hit = std::max(begin, pair.aggressor);
        for (std::uint64_t a = pair.victim; a < pair.victim + CoupledBytes; ++a) {
            if (a > hit && a < end) continue;
            *reinterpret_cast<unsigned char*>(a) ^= static_cast<unsigned char>(pair.mask >> (8 * (a % 8)));
        }
    }
}

// A range of device memory that reads factor times slower.
struct SlowRange {
    std::uint64_t begin = 0, end = 0;
    double factor = 1.0;
};

// Moved bytes are counted in whole parts of a byte, so that the counts of
// many threads add up the same in any order.
inline constexpr std::uint64_t MovedUnitsPerByte = 1024;

// What reading [address, address + count) costs beyond count bytes, in
// units: each byte in a slow range counts factor times.
inline std::uint64_t SlowReadExtra(const std::vector<SlowRange>& ranges, std::uint64_t address, std::size_t count) {
    std::uint64_t extra = 0;
    for (const SlowRange& range : ranges) {
        const std::uint64_t from = std::max(range.begin, address);
        const std::uint64_t to = std::min(range.end, address + count);
        if (from < to)
            extra += static_cast<std::uint64_t>(
                std::llround(static_cast<double>(to - from) * (range.factor - 1.0) * MovedUnitsPerByte));
    }
    return extra;
}

// A range of device memory whose accesses a launch reports: a launch's
// outcome has bit i set when any of its loads or stores reached watched[i].
struct WatchedRange {
    std::uint64_t begin = 0, end = 0;
    int tag = 0;  // the owner's, for whoever reads the outcome
};
inline constexpr std::size_t MaxWatchedRanges = 64;

// The bits of the watched ranges that [address, address + count) reaches.
inline std::uint64_t WatchedBits(const std::vector<WatchedRange>& ranges, std::uint64_t address, std::size_t count) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < ranges.size() && i < MaxWatchedRanges; ++i)
        if (address < ranges[i].end && ranges[i].begin < address + count) bits |= std::uint64_t{1} << i;
    return bits;
}

// What a launch may touch, sorted by address, without overlaps.
struct MemoryMap {
    std::vector<Range> ranges;
    std::vector<FlippedRange> flipped;  // faulty ranges, where any are set
    std::vector<CoupledPair> coupled;   // coupled elements, where any are set
    std::vector<SlowRange> slowed;      // slow ranges, where any are set
    std::vector<WatchedRange> watched;  // at most MaxWatchedRanges
    const Range* Find(std::uint64_t address) const;
};

// One global access of a traced launch.
struct Access {
    std::uint64_t thread = 0;  // linear index over grid and CTA (modulo 2^64)
    std::uint64_t address = 0;
    std::uint32_t bytes = 0;
    bool store = false;
    std::uint64_t cta = 0;        // the CTA's linear index over the grid
    std::uint32_t ctaThread = 0;  // the thread's linear index in its CTA
};

struct Launch {
    unsigned grid[3] = {1, 1, 1};
    unsigned block[3] = {1, 1, 1};
    std::size_t dynamicShared = 0;
    const unsigned char* parameters = nullptr;
    std::size_t parameterBytes = 0;
    const MemoryMap* memory = nullptr;
    int threads = 1;
    int multiprocessors = 1;
    // When set, only these warps run (numbered over the grid: CTA * warps per
    // CTA + warp), the whole CTA where the program has barriers, all on the
    // calling thread.
    const std::vector<std::uint64_t>* onlyWarps = nullptr;
    // When set, only these CTAs run, whole (numbered over the grid: (z * grid
    // height + y) * grid width + x), all on the calling thread: a few CTAs of a
    // grid too large to run, up to the largest a launch can have.
    const std::vector<std::uint64_t>* onlyCtas = nullptr;
    std::vector<Access>* trace = nullptr;  // when set, every global access is recorded
    // Global accesses are checked and traced but not made: loads read zeros,
    // stores are dropped. So a check leaves memory, and the order of the work
    // queued before it, alone.
    bool addressesOnly = false;
    int approximateUlps = 0;  // shifts the result of approximate reciprocals
    // The faulty ranges that show during this launch, when not all of the
    // memory map's do; and the launch's number, for the draws of those that
    // show by chance.
    const std::vector<FlippedRange>* flipped = nullptr;
    std::uint64_t sequence = 0;
};

struct Outcome {
    CUresult result = CUDA_SUCCESS;
    std::string detail;  // what failed, where
    std::uint64_t address = 0;
    std::uint64_t thread = 0;  // the faulting work item, linear over grid and CTA
    std::uint64_t laneInstructions = 0;
    // Global bytes loaded and stored, those read in a slow range counted by
    // its factor: what the modelled clock charges the launch for.
    double movedBytes = 0;
    std::uint64_t watchedTouched = 0;  // bit i: an access reached the memory map's watched[i]
};

// Reads the entries of a module. Global and constant variables are found by
// name through globalAddress. Returns the reason in *error on failure: an
// instruction that the interpreter does not run, or one it cannot read.
std::optional<std::map<std::string, std::shared_ptr<const Program>, std::less<>>> Decode(
    std::string_view text, const PtxModule& module,
    const std::function<std::optional<std::uint64_t>(std::string_view)>& globalAddress, std::string* error);

Outcome Run(const Program& program, const Launch& launch);

// The function that runs a decoded operation, chosen by its code, types and
// variant; nullptr for a combination the interpreter does not run.
ExecFn Choose(const Op& op);

// Dynamic shared memory starts after the static, aligned for any access.
inline std::uint64_t DynamicSharedBase(const Program& program) { return syntax::AlignUp(program.sharedBytes, 16); }

}  // namespace softgpu::ptx
