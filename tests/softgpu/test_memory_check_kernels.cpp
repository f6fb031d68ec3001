// The shipped memory-check kernels, run by the interpreter: the fill writes
// each kind of pattern as the host works it out, the check and the inversion
// find exactly the elements that differ, with their count, the ones still
// wrong when read again, the lowest ones in ascending order, the highest and
// the bits that differed, for every launch shape.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numeric>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "device_test.h"

namespace {

struct Shape {
    unsigned grid[3];
    unsigned block[3];
};

struct Pattern {
    unsigned kind;  // 0 address, 1 constant, 2 walking ones, 3 random
    std::uint64_t seed;
    unsigned invert;
};

std::ostream& operator<<(std::ostream& out, const Pattern& p) {
    return out << "kind " << p.kind << " seed " << p.seed << " invert " << p.invert;
}

// Every kind both ways, and seeds that move the walking bit and the random
// stream.
const Pattern kPatterns[] = {
    {0, 0, 0},
    {0, 0, 1},
    {1, 0, 0},
    {1, ~0ull, 0},
    {1, 0x0123456789abcdefull, 1},
    {2, 0, 0},
    {2, 61, 1},
    {3, 0, 0},
    {3, 0xfeedface12345678ull, 1},
};

std::uint64_t SplitMix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Word w of the pattern over the block at block, as the kernels' comment
// gives it.
std::uint64_t PatternWord(const Pattern& p, CUdeviceptr block, std::uint64_t w) {
    std::uint64_t word = 0;
    switch (p.kind) {
        case 0: {
            const std::uint64_t address = block + 16 * (w / 2);
            word = w % 2 == 0 ? address : ~address;
            break;
        }
        case 1:
            word = p.seed;
            break;
        case 2:
            word = std::uint64_t{1} << ((w + p.seed) % 64);
            break;
        default:
            word = SplitMix(p.seed + (w + 1) * 0x9e3779b97f4a7c15ull);
            break;
    }
    return p.invert ? ~word : word;
}

Pattern Inverted(Pattern p) {
    p.invert = 1 - p.invert;
    return p;
}

// The result record, as the kernels leave it.
struct Found {
    unsigned errors = 0;
    unsigned stuck = 0;
    std::vector<unsigned> lowest;  // as many as were kept
    unsigned highest = 0;
    unsigned reserved = 0;
    std::uint64_t bits = 0;

    bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Found& f) {
    out << "errors " << f.errors << " stuck " << f.stuck << " lowest {";
    for (const unsigned e : f.lowest) out << ' ' << e;
    return out << " } highest " << f.highest << " reserved " << f.reserved << " bits 0x" << std::hex << f.bits
               << std::dec;
}

// What a block with the elements first .. last (count of them) wrong in the
// bits given reports, each stuck.
Found Stuck(unsigned first, unsigned count, std::uint64_t bits) {
    Found found{count, count, std::vector<unsigned>(std::min(count, 8u)), first + count - 1, 0, bits};
    std::iota(found.lowest.begin(), found.lowest.end(), first);
    return found;
}

const Found kClean{0, 0, {}, 0, 0, 0};

constexpr std::size_t kResultBytes = 56;

}  // namespace

class MemoryCheckKernels : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        WithContext();
        const std::string path = std::string(VELORIA_SOURCE_DIR) + "/kernels/QelKernelV3.ptx";
        ASSERT_EQ(sg::cuModuleLoad(&mModule, path.c_str()), CUDA_SUCCESS);
        mFill = Function(mModule, "FillPatternKernel");
        mCheck = Function(mModule, "CheckPatternKernel");
        mInvert = Function(mModule, "InvertPatternKernel");
        ASSERT_EQ(sg::cuMemAlloc_v2(&mResult, 64), CUDA_SUCCESS);
    }

    void Fill(CUdeviceptr block, unsigned count, Pattern p, const Shape& shape) {
        void* arguments[] = {&block, &count, &p.kind, &p.seed, &p.invert};
        ASSERT_EQ(Launch(mFill, shape, arguments), CUDA_SUCCESS);
    }

    Found Check(CUdeviceptr block, unsigned count, Pattern p, const Shape& shape) {
        ClearResult();
        void* arguments[] = {&block, &count, &p.kind, &p.seed, &p.invert, &mResult};
        EXPECT_EQ(Launch(mCheck, shape, arguments), CUDA_SUCCESS);
        return Result();
    }

    Found Invert(CUdeviceptr block, unsigned count, Pattern p, unsigned down, const Shape& shape) {
        ClearResult();
        void* arguments[] = {&block, &count, &p.kind, &p.seed, &p.invert, &down, &mResult};
        EXPECT_EQ(Launch(mInvert, shape, arguments), CUDA_SUCCESS);
        return Result();
    }

    // The block's first words, as a copy reads them.
    static std::vector<std::uint64_t> Words(CUdeviceptr block, std::size_t count) {
        std::vector<std::uint64_t> words(count);
        if (count == 0) return words;
        EXPECT_EQ(sg::cuMemcpyDtoH_v2(words.data(), block, count * 8), CUDA_SUCCESS);
        return words;
    }

    // Where the block holds other words than the pattern's, the first word
    // that differs, or -1.
    static long long FirstOtherWord(CUdeviceptr block, unsigned count, const Pattern& p) {
        const std::vector<std::uint64_t> words = Words(block, 2ull * count);
        for (std::size_t w = 0; w < words.size(); ++w)
            if (words[w] != PatternWord(p, block, w)) return static_cast<long long>(w);
        return -1;
    }

    // Offset of a device address from the base of the bad region's arena:
    // the result buffer, the context's first allocation, lies at its base.
    std::string ArenaOffset(CUdeviceptr address) const { return std::to_string(address - mResult); }

    static CUresult Launch(CUfunction f, const Shape& s, void** arguments) {
        const CUresult result = sg::cuLaunchKernel(f, s.grid[0], s.grid[1], s.grid[2], s.block[0], s.block[1],
                                                   s.block[2], 0, nullptr, arguments, nullptr);
        return result != CUDA_SUCCESS ? result : sg::cuCtxSynchronize();
    }

    CUmodule mModule = nullptr;
    CUfunction mFill = nullptr;
    CUfunction mCheck = nullptr;
    CUfunction mInvert = nullptr;
    CUdeviceptr mResult = 0;

private:
    // Counts, highest, reserved word and bits 0; the slots empty.
    void ClearResult() {
        std::uint32_t words[kResultBytes / 4] = {};
        std::fill(words + 2, words + 10, 0xffffffffu);
        EXPECT_EQ(sg::cuMemcpyHtoD_v2(mResult, words, sizeof words), CUDA_SUCCESS);
    }

    Found Result() const {
        unsigned char bytes[kResultBytes] = {};
        EXPECT_EQ(sg::cuMemcpyDtoH_v2(bytes, mResult, sizeof bytes), CUDA_SUCCESS);
        Found found;
        std::uint32_t slots[8] = {};
        std::memcpy(&found.errors, bytes, 4);
        std::memcpy(&found.stuck, bytes + 4, 4);
        std::memcpy(slots, bytes + 8, sizeof slots);
        std::memcpy(&found.highest, bytes + 40, 4);
        std::memcpy(&found.reserved, bytes + 44, 4);
        std::memcpy(&found.bits, bytes + 48, 8);
        found.lowest.assign(slots, slots + std::min(found.errors, 8u));
        // Slots past the count stay empty.
        EXPECT_TRUE(std::all_of(slots + found.lowest.size(), slots + 8, [](std::uint32_t s) { return s == ~0u; }));
        return found;
    }
};

// The host's SplitMix64 gives the generator's published first outputs for
// seed 1234567, so the random pattern is the stream that any implementation
// of it reproduces from the seed.
TEST(MemoryCheckPattern, RandomWordsAreTheSplitMixStream) {
    const std::uint64_t published[] = {6457827717110365317ull, 3203168211198807973ull, 9817491932198370423ull,
                                       4593380528125082431ull, 16408922859458223821ull};
    for (std::uint64_t w = 0; w < std::size(published); ++w)
        EXPECT_EQ(PatternWord({3, 1234567, 0}, 0, w), published[w]) << w;
}

// Launch shapes of 1, 2 and 3 dimensions, with fewer and more threads than
// elements: the fill writes every element of the count, exactly the host's
// pattern, and nothing past it; the check then finds nothing, and against
// the inverted pattern every element, each once.
TEST_F(MemoryCheckKernels, EveryKindAndShapeFillsTheHostsPatternAndChecksClean) {
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc_v2(&block, MiB), CUDA_SUCCESS);
    const struct {
        unsigned count;
        Shape shape;
    } cases[] = {
        {4096, {{16, 1, 1}, {256, 1, 1}}},  // a thread per element
        {4096, {{3, 1, 1}, {100, 1, 1}}},   // fewer threads: each takes several
        {1000, {{16, 1, 1}, {256, 1, 1}}},  // more threads than elements
        {3000, {{3, 2, 1}, {16, 8, 1}}},    // 2-D grid and CTA
        {4096, {{2, 3, 2}, {8, 4, 2}}},     // 3-D grid and CTA
        {1, {{1, 1, 1}, {1, 1, 1}}},       {1, {{2, 1, 1}, {64, 1, 1}}}, {0, {{1, 1, 1}, {32, 1, 1}}},
    };
    for (const Pattern& p : kPatterns) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << p << ", count " << c.count << ", threads "
                                              << c.shape.grid[0] * c.shape.grid[1] * c.shape.grid[2] << " x "
                                              << c.shape.block[0] * c.shape.block[1] * c.shape.block[2]);
            ASSERT_EQ(sg::cuMemsetD8_v2(block, 0xee, 16 * (c.count + 1)), CUDA_SUCCESS);
            Fill(block, c.count, p, c.shape);
            EXPECT_EQ(FirstOtherWord(block, c.count, p), -1);
            const std::vector<std::uint64_t> past = Words(block + 16ull * c.count, 2);
            EXPECT_EQ(past, (std::vector<std::uint64_t>{0xeeeeeeeeeeeeeeeeull, 0xeeeeeeeeeeeeeeeeull}));
            EXPECT_EQ(Check(block, c.count, p, c.shape), kClean);
            const Found all = Check(block, c.count, Inverted(p), c.shape);
            EXPECT_EQ(all.errors, c.count);
            EXPECT_EQ(all.stuck, c.count);
            EXPECT_EQ(all.lowest, Stuck(0, c.count, 0).lowest);
            EXPECT_EQ(all.highest, c.count == 0 ? 0 : c.count - 1);
            EXPECT_EQ(all.bits, c.count == 0 ? 0 : ~0ull);
        }
    }
}

// An inversion pass, up or down, visits every element once whatever the
// shape: it leaves the inverted pattern, and a second pass the original.
TEST_F(MemoryCheckKernels, InversionLeavesTheInvertedPatternEitherWay) {
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc_v2(&block, MiB), CUDA_SUCCESS);
    const struct {
        unsigned count;
        Shape shape;
    } cases[] = {
        {4096, {{16, 1, 1}, {256, 1, 1}}}, {4097, {{3, 1, 1}, {100, 1, 1}}}, {1000, {{16, 1, 1}, {256, 1, 1}}},
        {4096, {{2, 3, 2}, {8, 4, 2}}},    {1, {{2, 1, 1}, {64, 1, 1}}},     {0, {{1, 1, 1}, {32, 1, 1}}},
    };
    for (const Pattern& p : kPatterns) {
        for (const auto& c : cases) {
            for (const unsigned down : {0u, 1u}) {
                SCOPED_TRACE(::testing::Message() << p << ", count " << c.count << ", down " << down);
                ASSERT_EQ(sg::cuMemsetD8_v2(block, 0xee, 16 * (c.count + 1)), CUDA_SUCCESS);
                Fill(block, c.count, p, c.shape);
                EXPECT_EQ(Invert(block, c.count, p, down, c.shape), kClean);
                EXPECT_EQ(FirstOtherWord(block, c.count, Inverted(p)), -1);
                EXPECT_EQ(Invert(block, c.count, Inverted(p), 1 - down, c.shape), kClean);
                EXPECT_EQ(FirstOtherWord(block, c.count, p), -1);
                EXPECT_EQ(Words(block + 16ull * c.count, 1).front(), 0xeeeeeeeeeeeeeeeeull);
            }
        }
    }
}

// Memory that reads some bits inverted: the check and both inversions report
// exactly its elements, all stuck, and its mask as the bits that differ,
// for every kind of pattern; after the inversions the check finds them again.
TEST_F(MemoryCheckKernels, AFaultyRegionIsFoundExactly) {
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc_v2(&block, MiB), CUDA_SUCCESS);
    const unsigned count = MiB / 16;
    const Shape shape{{count / 256, 1, 1}, {256, 1, 1}};
    const struct {
        unsigned offset, size;  // from the block, in bytes
        std::uint64_t mask;
        Found found;
    } cases[] = {
        {65536, 65536, 0x1, Stuck(4096, 4096, 0x1)},
        {65536, 65536, 0x8000000000000000, Stuck(4096, 4096, 0x8000000000000000)},
        {16 * 1000, 48, 0xff00000000000100, Stuck(1000, 3, 0xff00000000000100)},  // fewer than the slots
        {16 * 777 + 8, 8, 0x10, Stuck(777, 1, 0x10)},                             // one high word
        {0, 16, 0x8, Stuck(0, 1, 0x8)},                                           // the first element
        {1024 * 1024 - 32, 32, 0x400, Stuck(count - 2, 2, 0x400)},                // the last ones
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Set("bad_region",
                        ArenaOffset(block + c.offset) + ":" + std::to_string(c.size) + ":" + std::to_string(c.mask)));
        for (const Pattern& p : kPatterns) {
            SCOPED_TRACE(::testing::Message() << p << ", from " << c.offset);
            Fill(block, count, p, shape);
            EXPECT_EQ(Check(block, count, p, shape), c.found);
            EXPECT_EQ(Invert(block, count, p, 0, shape), c.found);
            EXPECT_EQ(Check(block, count, Inverted(p), shape), c.found);
            EXPECT_EQ(Invert(block, count, Inverted(p), 1, shape), c.found);
            EXPECT_EQ(Check(block, count, p, shape), c.found);
        }
    }
}

// Faulty elements spread over the block, found by launches of every shape:
// the same record, the lowest ascending, though the threads that find them
// run in any order.
TEST_F(MemoryCheckKernels, TheSameRecordWhateverTheLaunchShape) {
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc_v2(&block, MiB), CUDA_SUCCESS);
    const unsigned count = MiB / 16;
    // Bit 0 of every word from 300 KiB on reads flipped: elements 19200 and on.
    ASSERT_TRUE(Set("bad_region", ArenaOffset(block + 300 * 1024) + ":65536:0x1"));
    const Found expected = Stuck(19200, 4096, 0x1);
    const Shape shapes[] = {
        {{count / 256, 1, 1}, {256, 1, 1}},
        {{3, 1, 1}, {100, 1, 1}},
        {{2, 3, 2}, {8, 4, 2}},
        {{1, 1, 1}, {1, 1, 1}},
        {{7, 1, 1}, {992, 1, 1}},
        {{count / 64, 2, 1}, {64, 1, 1}},
    };
    const Pattern p{3, 42, 0};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.grid[0] * shape.block[0]);
        Fill(block, count, p, shape);
        EXPECT_EQ(Check(block, count, p, shape), expected);
        EXPECT_EQ(Invert(block, count, p, 1, shape), expected);
        EXPECT_EQ(Invert(block, count, Inverted(p), 0, shape), expected);
    }
}

// One element written wrong by hand: found once, stuck (it reads wrong
// again), with its number and the bits that differ in either word; an
// inversion writes it right again.
TEST_F(MemoryCheckKernels, OneWrongElementWrittenByHand) {
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc_v2(&block, MiB), CUDA_SUCCESS);
    const unsigned count = MiB / 16, wrong = 12345;
    const Shape shape{{61, 1, 1}, {128, 1, 1}};
    for (const Pattern& p : kPatterns) {
        SCOPED_TRACE(::testing::Message() << p);
        Fill(block, count, p, shape);
        const std::uint64_t flipped[2] = {0x0000000100000010ull, 0x8000000000000800ull};
        std::uint64_t element[2] = {PatternWord(p, block, 2 * wrong) ^ flipped[0],
                                    PatternWord(p, block, 2 * wrong + 1) ^ flipped[1]};
        ASSERT_EQ(sg::cuMemcpyHtoD_v2(block + 16ull * wrong, element, sizeof element), CUDA_SUCCESS);
        const Found found{1, 1, {wrong}, wrong, 0, flipped[0] | flipped[1]};
        EXPECT_EQ(Check(block, count, p, shape), found);
        EXPECT_EQ(Invert(block, count, p, 1, shape), found);
        EXPECT_EQ(Check(block, count, Inverted(p), shape), kClean);
        EXPECT_EQ(FirstOtherWord(block, count, Inverted(p)), -1);
    }
}

// Memory that reads wrong only once: the kernels' own text with one
// instruction added after the first read of an element, flipping a bit of
// what it got, so that the second read finds the element right. Only the
// elements of a region that stays wrong count as stuck.
TEST_F(MemoryCheckKernels, OnlyElementsWrongAgainCountAsStuck) {
    std::ifstream file(std::string(VELORIA_SOURCE_DIR) + "/kernels/QelKernelV3.ptx");
    std::ostringstream text;
    text << file.rdbuf();
    std::string flaky = text.str();
    const std::string firstRead = "ld.global.v2.u64 \t{%read_lo, %read_hi}, [%address];";
    int reads = 0;
    for (std::size_t at = flaky.find(firstRead); at != std::string::npos; at = flaky.find(firstRead, at), ++reads) {
        at += firstRead.size();
        flaky.insert(at, "\n\txor.b64 \t%read_hi, %read_hi, 0x40;");
    }
    ASSERT_EQ(reads, 2);  // the check's and the inversion's
    CUmodule module = nullptr;
    ASSERT_EQ(sg::cuModuleLoadData(&module, flaky.c_str()), CUDA_SUCCESS);
    const CUfunction shippedCheck = mCheck;
    const CUfunction flakyCheck = Function(module, "CheckPatternKernel");
    mInvert = Function(module, "InvertPatternKernel");

    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc_v2(&block, MiB), CUDA_SUCCESS);
    const unsigned count = 4096;
    const Shape shape{{5, 1, 1}, {96, 1, 1}};
    const Found transient{count, 0, Stuck(0, count, 0).lowest, count - 1, 0, 0x40};
    // With bit 0 of elements 100 to 103 stuck as well.
    Found mixed = transient;
    mixed.stuck = 4;
    mixed.bits = 0x41;
    for (const Pattern& p : kPatterns) {
        SCOPED_TRACE(::testing::Message() << p);
        ASSERT_TRUE(Set("bad_region", ""));
        mCheck = flakyCheck;
        Fill(block, count, p, shape);
        EXPECT_EQ(Check(block, count, p, shape), transient);
        EXPECT_EQ(Invert(block, count, p, 1, shape), transient);
        ASSERT_TRUE(Set("bad_region", ArenaOffset(block + 1600) + ":64:0x1"));
        EXPECT_EQ(Check(block, count, Inverted(p), shape), mixed);
        EXPECT_EQ(Invert(block, count, Inverted(p), 0, shape), mixed);
        // The inversions wrote what they expected, whatever they read.
        mCheck = shippedCheck;
        EXPECT_EQ(Check(block, count, p, shape), Stuck(100, 4, 0x1));
    }
}
