// The benchmark kernel's arithmetic: the shipped file's code run by the PTX
// interpreter on chosen CTAs of launches up to the largest grid, with the
// approximate reciprocal exact and moved by some ulp, and a host
// transliteration of the kernel's steps against plain 128-bit arithmetic over
// a large random sample of launches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ptx/program.h"
#include "ptx_reader.h"

namespace {

namespace ptx = softgpu::ptx;

using Wide = unsigned __int128;

std::string KernelText() {
    std::ifstream file(std::string(VELORIA_SOURCE_DIR) + "/kernels/QelKernelV3.ptx");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The kernel decoded as the software device decodes it when the module loads.
std::shared_ptr<const ptx::Program> DecodeKernel() {
    const std::string text = KernelText();
    std::string error;
    const auto module = softgpu::ReadPtx(text, &error);
    if (!module) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    auto programs = ptx::Decode(
        text, *module, [](std::string_view) { return std::optional<std::uint64_t>(); }, &error);
    if (!programs || programs->count("BenchMarkDRAMKernel") == 0) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    return programs->at("BenchMarkDRAMKernel");
}

struct Launch {
    std::uint32_t grid[3];
    std::uint32_t block[3];
};

std::uint64_t CtaCount(const Launch& l) { return std::uint64_t{l.grid[0]} * l.grid[1] * l.grid[2]; }
std::uint32_t ThreadsPerCta(const Launch& l) { return l.block[0] * l.block[1] * l.block[2]; }

// The contract, in plain arithmetic wide enough for any launch: work item
// g = cta * threads per CTA + thread reads element g mod count.
std::uint32_t Want(const Launch& l, std::uint64_t cta, std::uint32_t thread, std::uint32_t count) {
    const Wide g = Wide{cta} * ThreadsPerCta(l) + thread;
    return static_cast<std::uint32_t>(g % count);
}

// ---------------------------------------------------------------- the kernel's steps on the host

// rcp.approx as the interpreter computes it: the correctly rounded reciprocal
// moved by a number of ulp.
float Reciprocal(float a, int ulps) {
    float r = 1.0f / a;
    const float toward = ulps > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    for (int i = 0; i < std::abs(ulps); ++i) r = std::nextafter(r, toward);
    return r;
}

// cvt.rni.s64.f32 and cvt.rni.s32.f32: nearest, ties to even, saturating.
template <class Int>
Int RoundToInt(float f) {
    if (std::isnan(f)) return 0;
    const float t = std::nearbyint(f);
    if (t <= static_cast<float>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    if (t >= static_cast<float>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(t);
}

// One reduction round of the general path: x + rni(float(x) * rho) * count,
// in 64 bits.
std::int64_t Round64(std::int64_t x, float rho, std::uint32_t count) {
    const std::int64_t q = RoundToInt<std::int64_t>(static_cast<float>(x) * rho);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) +
                                     static_cast<std::uint64_t>(q) * std::uint64_t{count});
}

// The element the kernel's code reads for one work item, step by step as the
// file has them (32-bit steps wrap as the registers do); nullopt for a count
// of 0, which reads nothing.
std::optional<std::uint32_t> KernelElement(const Launch& l, std::uint64_t cta, std::uint32_t thread,
                                           std::uint32_t count, int ulps) {
    const std::uint32_t x = static_cast<std::uint32_t>(cta % l.grid[0]);
    const std::uint32_t y = static_cast<std::uint32_t>(cta / l.grid[0] % l.grid[1]);
    const std::uint32_t z = static_cast<std::uint32_t>(cta / (std::uint64_t{l.grid[0]} * l.grid[1]));
    const std::uint32_t tx = thread % l.block[0];
    const std::uint32_t ty = thread / l.block[0] % l.block[1];
    const std::uint32_t tz = thread / (l.block[0] * l.block[1]);
    const std::uint32_t ntx = l.block[0], nty = l.block[1], ntz = l.block[2], nx = l.grid[0], ny = l.grid[1];

    const std::uint64_t cta2d = std::uint64_t{y} * nx + x;
    const auto ctaLo = static_cast<std::uint32_t>(cta2d), ctaHi = static_cast<std::uint32_t>(cta2d >> 32);
    const std::uint32_t shape = nty + ntz + (z + ctaHi);
    const bool common = static_cast<std::int32_t>(count) >= 1024 && shape == 2;

    const float rho = Reciprocal(-static_cast<float>(count), ulps);
    if (common) {
        const std::uint64_t base = std::uint64_t{ctaLo} * ntx;
        const auto q1 = RoundToInt<std::int64_t>(static_cast<float>(base) * rho);
        std::uint32_t r1 = static_cast<std::uint32_t>(base) + tx;
        r1 = static_cast<std::uint32_t>(q1) * count + r1;
        const auto q2 = RoundToInt<std::int32_t>(static_cast<float>(static_cast<std::int32_t>(r1)) * rho);
        const std::uint32_t r2 = static_cast<std::uint32_t>(q2) * count + r1;
        return std::min(r2, r2 + count);
    }
    if (count == 0) return std::nullopt;
    const std::uint32_t linear = (tz * nty + ty) * ntx + tx;
    const std::uint32_t threads = ntx * nty * ntz;
    std::int64_t rest = static_cast<std::int64_t>(std::uint64_t{z * ny + y} * nx + x);
    for (int i = 0; i < 4; ++i) rest = Round64(rest, rho, count);
    if (rest < 0) rest += count;
    rest = static_cast<std::int64_t>(std::uint64_t{static_cast<std::uint32_t>(rest)} * threads + linear);
    rest = Round64(rest, rho, count);
    if (rest < 0) rest += count;
    return static_cast<std::uint32_t>(rest);
}

// ---------------------------------------------------------------- running the file's code

constexpr std::uint64_t BlockAddress = std::uint64_t{1} << 40;

// Runs the chosen CTAs of a launch of the kernel over a block of count
// elements at BlockAddress. Only addresses are looked at (loads read zeros),
// so the block needs no memory. Returns every global access, in the order of
// (CTA, thread in CTA).
std::vector<ptx::Access> RunCtas(const ptx::Program& program, const Launch& l, std::uint32_t count,
                                 const std::vector<std::uint64_t>& ctas, int ulps, ptx::Outcome* outcome) {
    unsigned char parameters[16] = {};
    std::memcpy(parameters, &BlockAddress, 8);
    std::memcpy(parameters + 8, &count, 4);
    ptx::MemoryMap memory;
    memory.ranges.push_back({BlockAddress, BlockAddress + std::uint64_t{count} * 16});
    std::vector<ptx::Access> trace;
    ptx::Launch launch;
    for (int i = 0; i < 3; ++i) {
        launch.grid[i] = l.grid[i];
        launch.block[i] = l.block[i];
    }
    launch.parameters = parameters;
    launch.parameterBytes = program.parameterBytes;
    launch.memory = &memory;
    launch.onlyCtas = &ctas;
    launch.trace = &trace;
    launch.addressesOnly = true;
    launch.approximateUlps = ulps;
    *outcome = ptx::Run(program, launch);
    std::stable_sort(trace.begin(), trace.end(), [](const ptx::Access& a, const ptx::Access& b) {
        return a.cta != b.cta ? a.cta < b.cta : a.ctaThread < b.ctaThread;
    });
    return trace;
}

// One work item's accesses in a sorted trace.
std::vector<ptx::Access> AccessesOf(const std::vector<ptx::Access>& trace, std::uint64_t cta, std::uint32_t thread) {
    ptx::Access key;
    key.cta = cta;
    key.ctaThread = thread;
    const auto [from, to] = std::equal_range(trace.begin(), trace.end(), key, [](const auto& a, const auto& b) {
        return a.cta != b.cta ? a.cta < b.cta : a.ctaThread < b.ctaThread;
    });
    return {from, to};
}

// CTAs to run: the first and last, those on either side of a CTA index of
// 2^32, the first with ctaid.z = 1, and a few at random.
std::vector<std::uint64_t> ChosenCtas(const Launch& l, std::mt19937_64& random) {
    const std::uint64_t n = CtaCount(l);
    std::vector<std::uint64_t> ctas = {0, 1, n / 2, n - 2, n - 1};
    const std::uint64_t edges[] = {std::uint64_t{1} << 32, std::uint64_t{l.grid[0]} * l.grid[1]};
    for (const std::uint64_t edge : edges) {
        ctas.push_back(edge - 1);
        ctas.push_back(edge);
    }
    for (int i = 0; i < 3; ++i) ctas.push_back(random() % n);
    std::erase_if(ctas, [n](std::uint64_t cta) { return cta >= n; });
    std::sort(ctas.begin(), ctas.end());
    ctas.erase(std::unique(ctas.begin(), ctas.end()), ctas.end());
    return ctas;
}

struct Shape {
    const char* name;
    Launch launch;
};

void PrintTo(const Shape& value, std::ostream* out) { *out << value.name; }

constexpr std::uint32_t MaxGridWidth = 2147483647u;
constexpr std::uint32_t MaxGridHeight = 65535u;

const Shape Shapes[] = {
    {"OneThread", {{1, 1, 1}, {1, 1, 1}}},
    {"Small1D", {{5, 1, 1}, {256, 1, 1}}},
    {"Largest1DGrid", {{MaxGridWidth, 1, 1}, {1024, 1, 1}}},
    {"GeometryGridOfThreeRows", {{MaxGridWidth, 3, 1}, {256, 1, 1}}},
    {"TallGrid", {{1, MaxGridHeight, 1}, {1024, 1, 1}}},
    {"Small3DGrid", {{2, 3, 4}, {96, 1, 1}}},
    {"Largest3DGrid", {{MaxGridWidth, MaxGridHeight, MaxGridHeight}, {1024, 1, 1}}},
    {"Largest3DGridOf3DCtas", {{MaxGridWidth, MaxGridHeight, MaxGridHeight}, {8, 8, 16}}},
    {"Odd3DCtasWithPartialWarps", {{2, 3, 2}, {7, 3, 5}}},
    {"CtasOf2D", {{3, 2, 1}, {16, 8, 1}}},
};

// Counts: the smallest, either side of the common path's lower bound, the
// largest a block of 2^31 - 1 bytes has, and beyond (exact too, though no
// block is that large).
const std::uint32_t Counts[] = {0,        1,           2,           3,          1023, 1024, 1025, 65536, (1u << 27) - 1,
                                1u << 27, 2147483647u, 2147483648u, 4294967295u};

// The approximate reciprocal exact, and moved by a few ulp and by the most the
// interpreter allows.
const int Ulps[] = {0, 3, -3, 64, -64};

class KernelOnInterpreter : public ::testing::TestWithParam<Shape> {};

// Every work item of the chosen CTAs reads its element, and only that, with
// one 16-byte load; a count of 0 reads nothing.
TEST_P(KernelOnInterpreter, EveryItemOfTheChosenCtasReadsItsElement) {
    const auto program = DecodeKernel();
    ASSERT_NE(program, nullptr);
    const Launch& l = GetParam().launch;
    std::mt19937_64 random(0x5eed);
    const std::vector<std::uint64_t> ctas = ChosenCtas(l, random);
    const std::uint32_t threads = ThreadsPerCta(l);
    for (const std::uint32_t count : Counts) {
        for (const int ulps : Ulps) {
            ptx::Outcome outcome;
            const std::vector<ptx::Access> trace = RunCtas(*program, l, count, ctas, ulps, &outcome);
            ASSERT_EQ(outcome.result, CUDA_SUCCESS) << outcome.detail << " count " << count << " ulps " << ulps;
            int failures = 0;
            for (const std::uint64_t cta : ctas) {
                for (std::uint32_t thread = 0; thread < threads && failures < 5; ++thread) {
                    const std::vector<ptx::Access> loads = AccessesOf(trace, cta, thread);
                    const std::uint32_t want = count == 0 ? 0 : Want(l, cta, thread, count);
                    const bool ok = count == 0 ? loads.empty()
                                               : loads.size() == 1 && !loads[0].store && loads[0].bytes == 16 &&
                                                     loads[0].address == BlockAddress + std::uint64_t{want} * 16;
                    if (ok) continue;
                    ++failures;
                    std::string what = std::to_string(loads.size()) + " load(s)";
                    if (!loads.empty())
                        what += ", the first of " + std::to_string(loads[0].bytes) + " bytes at byte " +
                                std::to_string(loads[0].address - BlockAddress);
                    ADD_FAILURE() << "count " << count << ", ulps " << ulps << ": CTA " << cta << " thread " << thread
                                  << " made " << what << "; want "
                                  << (count == 0 ? std::string("none") : "element " + std::to_string(want));
                }
            }
            EXPECT_EQ(trace.size(), count == 0 ? 0u : ctas.size() * threads) << "count " << count;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Launches, KernelOnInterpreter, ::testing::ValuesIn(Shapes),
                         [](const auto& test) { return std::string(test.param.name); });

// The chosen CTAs run whole and alone, however large the grid, and an index
// past the grid runs nothing.
TEST(KernelOnInterpreterCtas, OnlyTheChosenCtasRun) {
    const auto program = DecodeKernel();
    ASSERT_NE(program, nullptr);
    const Launch l = {{MaxGridWidth, MaxGridHeight, MaxGridHeight}, {8, 8, 16}};
    const std::uint64_t last = CtaCount(l) - 1;
    const std::vector<std::uint64_t> ctas = {last, 7, last + 1};
    ptx::Outcome outcome;
    const std::vector<ptx::Access> trace = RunCtas(*program, l, 4096, ctas, 0, &outcome);
    ASSERT_EQ(outcome.result, CUDA_SUCCESS) << outcome.detail;
    std::map<std::uint64_t, std::uint32_t> perCta;
    for (const ptx::Access& access : trace) {
        ++perCta[access.cta];
        EXPECT_LT(access.ctaThread, 1024u);
        EXPECT_EQ(access.thread, access.cta * 1024 + access.ctaThread);  // modulo 2^64
    }
    EXPECT_EQ(perCta, (std::map<std::uint64_t, std::uint32_t>{{7, 1024}, {last, 1024}}));
    EXPECT_GT(outcome.laneInstructions, 0u);
}

// ---------------------------------------------------------------- the transliteration

// A random launch: grids and CTAs of one, two and three dimensions, from the
// smallest to the largest, and the CTA and thread of one of its work items.
struct Item {
    Launch launch;
    std::uint64_t cta;
    std::uint32_t thread;
};

std::uint32_t Dimension(std::mt19937_64& random, std::uint32_t largest) {
    switch (random() % 4) {
        case 0:
            return 1;
        case 1:
            return largest;
        case 2:
            return static_cast<std::uint32_t>(1 + random() % std::min<std::uint32_t>(largest, 64));
        default: {
            // Spread over every magnitude up to the largest.
            const int bits = static_cast<int>(random() % 32);
            return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(1 + (random() >> (63 - bits)), 1, largest));
        }
    }
}

Item RandomItem(std::mt19937_64& random) {
    Item item{};
    Launch& l = item.launch;
    const int gridDims = 1 + static_cast<int>(random() % 3);
    l.grid[0] = Dimension(random, MaxGridWidth);
    l.grid[1] = gridDims >= 2 ? Dimension(random, MaxGridHeight) : 1;
    l.grid[2] = gridDims >= 3 ? Dimension(random, MaxGridHeight) : 1;
    // CTAs mostly of one dimension, as the launch geometry makes them.
    if (random() % 4 != 0) {
        l.block[0] = Dimension(random, 1024);
        l.block[1] = l.block[2] = 1;
    } else {
        l.block[2] = Dimension(random, 64);
        l.block[1] = Dimension(random, 1024 / l.block[2]);
        l.block[0] = Dimension(random, 1024 / (l.block[1] * l.block[2]));
    }
    const std::uint64_t ctas = CtaCount(l);
    switch (random() % 4) {
        case 0:
            item.cta = ctas - 1 - random() % std::min<std::uint64_t>(ctas, 4);
            break;
        case 1:
            item.cta = random() % std::min<std::uint64_t>(ctas, 4);
            break;
        default:
            item.cta = random() % ctas;
            break;
    }
    item.thread = static_cast<std::uint32_t>(random() % ThreadsPerCta(l));
    return item;
}

std::uint32_t RandomCount(std::mt19937_64& random) {
    static constexpr std::uint32_t edges[] = {1,        2,           1023,        1024,       1025, (1u << 27) - 1,
                                              1u << 27, 2147483647u, 2147483648u, 4294967295u};
    if (random() % 8 == 0) return edges[random() % std::size(edges)];
    const int bits = 1 + static_cast<int>(random() % 32);
    const std::uint64_t count = random() >> (64 - bits);
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(count, 1));
}

// The kernel's steps, followed on the host, give each work item its element
// for a million random launches, counts and reciprocal errors up to 64 ulp.
TEST(KernelTransliteration, MatchesPlainArithmeticOverARandomSample) {
    std::mt19937_64 random(20261216);
    int failures = 0;
    for (int i = 0; i < 1000000 && failures < 10; ++i) {
        const Item item = RandomItem(random);
        const std::uint32_t count = RandomCount(random);
        const int ulps = static_cast<int>(random() % 129) - 64;
        const auto got = KernelElement(item.launch, item.cta, item.thread, count, ulps);
        const std::uint32_t want = Want(item.launch, item.cta, item.thread, count);
        if (!got || *got != want) {
            ++failures;
            const Launch& l = item.launch;
            ADD_FAILURE() << "grid " << l.grid[0] << "x" << l.grid[1] << "x" << l.grid[2] << ", CTA " << l.block[0]
                          << "x" << l.block[1] << "x" << l.block[2] << ", CTA index " << item.cta << ", thread "
                          << item.thread << ", count " << count << ", ulps " << ulps << ": got "
                          << (got ? std::to_string(*got) : std::string("nothing")) << ", want " << want;
        }
    }
}

// The transliteration follows the file: on random CTAs of random launches the
// interpreter, running the file, reads what the host steps give.
TEST(KernelTransliteration, AgreesWithTheFilesCode) {
    const auto program = DecodeKernel();
    ASSERT_NE(program, nullptr);
    std::mt19937_64 random(7);
    for (int i = 0; i < 200; ++i) {
        const Item item = RandomItem(random);
        const std::uint32_t count = RandomCount(random);
        const int ulps = static_cast<int>(random() % 129) - 64;
        ptx::Outcome outcome;
        const std::vector<ptx::Access> trace = RunCtas(*program, item.launch, count, {item.cta}, ulps, &outcome);
        ASSERT_EQ(outcome.result, CUDA_SUCCESS) << outcome.detail;
        for (std::uint32_t thread = 0; thread < ThreadsPerCta(item.launch); ++thread) {
            const auto element = KernelElement(item.launch, item.cta, thread, count, ulps);
            const std::vector<ptx::Access> loads = AccessesOf(trace, item.cta, thread);
            ASSERT_TRUE(element.has_value());
            ASSERT_EQ(loads.size(), 1u) << "thread " << thread;
            ASSERT_EQ(loads[0].address, BlockAddress + std::uint64_t{*element} * 16)
                << "CTA " << item.cta << " thread " << thread << " count " << count << " ulps " << ulps;
        }
    }
}

// The host steps are those of the file: a count of 0 reads nothing, and a
// reciprocal far beyond what the kernel allows for shows up as wrong elements,
// so the sample above would notice a broken correction.
TEST(KernelTransliteration, NoticesAReciprocalTooFarOff) {
    const Launch l = {{MaxGridWidth, 1, 1}, {1024, 1, 1}};
    EXPECT_FALSE(KernelElement(l, 5, 5, 0, 0).has_value());
    int wrong = 0;
    for (std::uint64_t cta = MaxGridWidth - 100; cta < MaxGridWidth; ++cta) {
        const auto got = KernelElement(l, cta, 17, 1024, 100000);
        wrong += !got || *got != Want(l, cta, 17, 1024);
    }
    EXPECT_GT(wrong, 0);
}

}  // namespace
