// The interpreter's arithmetic against the host, one instruction at a time:
// each case is an entry that applies an instruction to 32-bit words a, b and
// c of every work item, over edge values and random ones.
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "device_test.h"

namespace {

using Word = std::uint32_t;

// Operands and results travel as raw 32-bit words, and these three helpers view the same bits as a
// float, back as a word, or as a signed integer. Nothing is converted: F(0x3f800000) is 1.0f, and
// the sign of zero and the payload bits of a NaN are part of what gets compared.
float F(Word w) { return std::bit_cast<float>(w); }
Word W(float f) { return std::bit_cast<Word>(f); }
std::int32_t S(Word w) { return static_cast<std::int32_t>(w); }

// f32 through the host's conversion in a given rounding mode.
template <typename T>
Word RoundedFloat(T value, int mode) {
    // The volatile variables keep the compiler from folding the conversion or moving it out from
    // between the two mode changes. The mode goes back to nearest because later host arithmetic in
    // the process depends on it. For example 16777217 does not fit a float: toward zero it becomes
    // 16777216, upward 16777218.
    std::fesetround(mode);
    volatile T source = value;
    volatile float result = static_cast<float>(source);
    std::fesetround(FE_TONEAREST);
    return W(result);
}

// Float to integer as a GPU converts: NaN gives 0, the rest saturates.
template <typename I>
Word Saturated(double rounded) {
    // NaN has to be caught first, since both comparisons below are false for it and the final cast
    // would then be undefined.
    if (std::isnan(rounded)) return 0;
    // The caller has already rounded to a whole number, and a double holds the limits of both
    // 32-bit types exactly. A negative input gives 0 for the unsigned type.
    if (rounded <= static_cast<double>(std::numeric_limits<I>::min()))
        return static_cast<Word>(std::numeric_limits<I>::min());
    // For the signed type 2147483648.0 gives 0x7fffffff.
    if (rounded >= static_cast<double>(std::numeric_limits<I>::max()))
        return static_cast<Word>(std::numeric_limits<I>::max());
    // The value now lies strictly between the limits, so the cast is defined.
    return static_cast<Word>(static_cast<I>(rounded));
}

// Pairs a piece of PTX with host code that must produce the same word. ModuleText pastes the body
// into an entry and the test calls the host function on the same inputs.
struct Case {
    // Serves as PTX entry name and as test name, so it must be a valid identifier and unique. If
    // it contains F32, the comparison also accepts two NaNs with different bits.
    const char* name;
    const char* body;  // from %r1, %r2, %r3 (and %f1, %f2, %f3 holding the same bits) to %r4
    // Takes three words in each case so that one loop can call them all; a case ignores the ones
    // its instruction does not use.
    std::function<Word(Word, Word, Word)> host;
};

// A function-local static, because the test suite asks for the number of cases while globals are
// still being initialized. A case's position is its test parameter and also its random seed, so
// inserting one changes the inputs of those after it.
const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"FmaF32", "fma.rn.f32 %f4, %f1, %f2, %f3; mov.b32 %r4, %f4;",
         [](Word a, Word b, Word c) { return W(std::fma(F(a), F(b), F(c))); }},
        {"MadF32", "mad.rn.f32 %f4, %f1, %f2, %f3; mov.b32 %r4, %f4;",
         [](Word a, Word b, Word c) { return W(std::fma(F(a), F(b), F(c))); }},
        {"DivF32", "div.rn.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", [](Word a, Word b, Word) { return W(F(a) / F(b)); }},
        {"RcpApprox", "rcp.approx.f32 %f4, %f1; mov.b32 %r4, %f4;", [](Word a, Word, Word) { return W(1.0f / F(a)); }},
        {"MinF32", "min.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;",
         [](Word a, Word b, Word) { return W(std::fmin(F(a), F(b))); }},
        {"SetpLtu", "setp.ltu.f32 %p1, %f1, %f2; selp.u32 %r4, 1, 0, %p1;",
         [](Word a, Word b, Word) { return Word(std::isnan(F(a)) || std::isnan(F(b)) || F(a) < F(b)); }},
        {"SetpGeAnd", "setp.lt.s32 %p2, %r3, 0; setp.ge.and.s32 %p1, %r1, %r2, !%p2; selp.u32 %r4, 1, 0, %p1;",
         [](Word a, Word b, Word c) { return Word(S(a) >= S(b) && S(c) >= 0); }},
        {"CvtRziS32", "cvt.rzi.s32.f32 %r4, %f1;",
         [](Word a, Word, Word) { return Saturated<std::int32_t>(std::trunc(F(a))); }},
        {"CvtRniS32", "cvt.rni.s32.f32 %r4, %f1;",
         [](Word a, Word, Word) { return Saturated<std::int32_t>(std::nearbyint(F(a))); }},
        {"CvtRmiS32", "cvt.rmi.s32.f32 %r4, %f1;",
         [](Word a, Word, Word) { return Saturated<std::int32_t>(std::floor(F(a))); }},
        {"CvtRpiU32", "cvt.rpi.u32.f32 %r4, %f1;",
         [](Word a, Word, Word) { return Saturated<std::uint32_t>(std::ceil(F(a))); }},
        {"CvtRnF32U32", "cvt.rn.f32.u32 %f4, %r1; mov.b32 %r4, %f4;",
         [](Word a, Word, Word) { return RoundedFloat(a, FE_TONEAREST); }},
        {"CvtRzF32U32", "cvt.rz.f32.u32 %f4, %r1; mov.b32 %r4, %f4;",
         [](Word a, Word, Word) { return RoundedFloat(a, FE_TOWARDZERO); }},
        {"CvtRmF32S32", "cvt.rm.f32.s32 %f4, %r1; mov.b32 %r4, %f4;",
         [](Word a, Word, Word) { return RoundedFloat(S(a), FE_DOWNWARD); }},
        {"CvtRpF32S32", "cvt.rp.f32.s32 %f4, %r1; mov.b32 %r4, %f4;",
         [](Word a, Word, Word) { return RoundedFloat(S(a), FE_UPWARD); }},
        {"CvtSatF32", "cvt.sat.f32.f32 %f4, %f1; mov.b32 %r4, %f4;",
         [](Word a, Word, Word) { return std::isnan(F(a)) ? W(0.0f) : W(std::clamp(F(a), 0.0f, 1.0f)); }},
        // A line marker ends without ';': the instruction after it still runs.
        {"AfterALineMarker", ".loc 1 7 3\n add.s32 %r4, %r1, %r2;", [](Word a, Word b, Word) { return a + b; }},
        {"MulHiS32", "mul.hi.s32 %r4, %r1, %r2;",
         [](Word a, Word b, Word) { return static_cast<Word>((std::int64_t{S(a)} * S(b)) >> 32); }},
        {"MadHiU32", "mad.hi.u32 %r4, %r1, %r2, %r3;",
         [](Word a, Word b, Word c) { return static_cast<Word>(((std::uint64_t{a} * b) >> 32) + c); }},
        {"MulWideS32", "mul.wide.s32 %rd1, %r1, %r2; shr.u64 %rd1, %rd1, 16; cvt.u32.u64 %r4, %rd1;",
         [](Word a, Word b, Word) {
             // The product is made unsigned before the shift to match shr.u64. Keeping bits 16 to
             // 47 checks both halves of the 64-bit result through a single output word.
             return static_cast<Word>(static_cast<std::uint64_t>(std::int64_t{S(a)} * S(b)) >> 16);
         }},
        {"ShlPastWidth", "and.b32 %r5, %r2, 63; shl.b32 %r4, %r1, %r5;",
         [](Word a, Word b, Word) { return (b & 63) >= 32 ? 0u : a << (b & 63); }},
        {"ShrSignedPastWidth", "and.b32 %r5, %r2, 63; shr.s32 %r4, %r1, %r5;",
         [](Word a, Word b, Word) { return static_cast<Word>(S(a) >> std::min<Word>(b & 63, 31)); }},
        {"BfeU32", "bfe.u32 %r4, %r1, %r2, %r3;",
         [](Word a, Word b, Word c) {
             // The low byte alone of each operand counts, so position and length reach 255, well
             // past the width of the word.
             const unsigned pos = b & 0xff, len = c & 0xff;
             Word r = 0;
             // Bits beyond 31 read as zero, and the bound also keeps the host shift defined. With
             // a = 0xffffffff, position 28 and length 8, four bits remain and the result is 0xf.
             for (unsigned i = 0; i < len && pos + i < 32; ++i) r |= ((a >> (pos + i)) & 1u) << i;
             return r;
         }},
        {"BfeS32", "bfe.s32 %r4, %r1, %r2, %r3;",
         [](Word a, Word b, Word c) {
             const unsigned pos = b & 0xff, len = c & 0xff;
             // The fill bit is the top bit of the field, or bit 31 when the field runs past the
             // word. An empty field fills with zero.
             const Word sign = len == 0 ? 0 : (a >> std::min(pos + len - 1, 31u)) & 1u;
             Word r = 0;
             // With a = 0x80000000, position 28 and length 8, bits 28 to 31 give 0x8 and the fill
             // bit is 1, so the result is 0xfffffff8.
             for (unsigned i = 0; i < 32; ++i) r |= (i < len && pos + i < 32 ? (a >> (pos + i)) & 1u : sign) << i;
             return r;
         }},
        {"BfiB32", "and.b32 %r5, %r3, 31; shr.u32 %r6, %r3, 8; and.b32 %r6, %r6, 31; bfi.b32 %r4, %r1, %r2, %r5, %r6;",
         [](Word a, Word b, Word c) {
             // Mirrors the masking done in the PTX body: position comes from the low five bits of
             // c, length from the five bits starting at bit 8. Both stay at 31 or below.
             const unsigned pos = c & 31, len = (c >> 8) & 31;
             Word r = b;
             // With c = 0x0804, bits 4 to 11 of b are replaced by the low eight bits of a. Length
             // 0 leaves b as it is.
             for (unsigned i = 0; i < len && pos + i < 32; ++i)
                 r = (r & ~(1u << (pos + i))) | (((a >> i) & 1u) << (pos + i));
             return r;
         }},
        {"PrmtB32", "prmt.b32 %r4, %r1, %r2, %r3;",
         [](Word a, Word b, Word c) {
             // Bytes 0 to 3 come from a and bytes 4 to 7 from b, so c = 0x3210 gives a back and
             // 0x7654 gives b.
             const std::uint64_t bytes = a | (std::uint64_t{b} << 32);
             Word r = 0;
             for (int i = 0; i < 4; ++i) {
                 const Word selector = (c >> (4 * i)) & 0xf;
                 Word byte = static_cast<Word>(bytes >> (8 * (selector & 7))) & 0xff;
                 // Bit 3 of the selector replaces the byte by copies of its top bit: 0x80 becomes
                 // 0xff and 0x7f becomes 0.
                 if (selector & 8) byte = byte & 0x80 ? 0xff : 0;
                 r |= byte << (8 * i);
             }
             return r;
         }},
        {"BrevClzPopc",
         "brev.b32 %r5, %r1; clz.b32 %r6, %r2; popc.b32 %r7, %r3; mad.lo.u32 %r4, %r6, 64, %r7; xor.b32 %r4, %r4, %r5;",
         [](Word a, Word b, Word c) {
             Word reversed = 0;
             for (int i = 0; i < 32; ++i) reversed |= ((a >> i) & 1u) << (31 - i);
             // The bit count is at most 32, so multiplying the zero count by 64 keeps the two from
             // overlapping before the reversed word is mixed in. A zero b counts 32 leading zeros.
             return (static_cast<Word>(std::countl_zero(b)) * 64 + static_cast<Word>(std::popcount(c))) ^ reversed;
         }},
        {"BfindS32", "bfind.s32 %r4, %r1;",
         [](Word a, Word, Word) {
             // For a negative number the highest bit that differs from the sign is wanted, so the
             // word is inverted first.
             const Word x = S(a) < 0 ? ~a : a;
             // Both 0 and -1 end up as zero here and give 0xffffffff, for no such bit. An input of
             // 32 gives 5, and -2 gives 0.
             return x == 0 ? ~0u : static_cast<Word>(31 - std::countl_zero(x));
         }},
        {"RemS32", "rem.s32 %r4, %r1, %r2;",
         [](Word a, Word b, Word) {
             // Both divisors are handled before the % operator, because dividing by zero, or the
             // smallest integer by -1, is undefined on the host. A zero divisor leaves the
             // dividend as the remainder.
             if (b == 0 || (S(b) == -1)) return b == 0 ? a : 0u;
             return static_cast<Word>(S(a) % S(b));
         }},
    };
    return cases;
}

std::string ModuleText() {
    // Collects every case in one module, so a body that is refused at load fails all the tests
    // that load it, not just its own.
    std::string text = ".version 7.0\n.target sm_75\n.address_size 64\n";
    for (const Case& c : Cases()) {
        // The work item's index is block index times block size plus thread index, and it selects
        // one word in each array. %r1 to %r3 first hold parts of that index and are then
        // overwritten by the operands. A body may use registers up to %r7, %f4, %p2 and %rd11, but
        // must leave %rd10 alone, as it holds the output address.
        text += ".visible .entry " + std::string(c.name) +
                R"((.param .u64 a, .param .u64 b, .param .u64 c, .param .u64 out)
{
    .reg .pred %p<3>;
    .reg .b32 %r<8>;
    .reg .f32 %f<5>;
    .reg .b64 %rd<12>;
    mov.u32 %r1, %ctaid.x;
    mov.u32 %r2, %ntid.x;
    mad.lo.u32 %r3, %r1, %r2, %tid.x;
    mul.wide.u32 %rd2, %r3, 4;
    ld.param.u64 %rd3, [a];
    ld.param.u64 %rd4, [b];
    ld.param.u64 %rd5, [c];
    ld.param.u64 %rd6, [out];
    add.s64 %rd7, %rd3, %rd2;
    add.s64 %rd8, %rd4, %rd2;
    add.s64 %rd9, %rd5, %rd2;
    add.s64 %rd10, %rd6, %rd2;
    ld.global.u32 %r1, [%rd7];
    ld.global.u32 %r2, [%rd8];
    ld.global.u32 %r3, [%rd9];
    mov.b32 %f1, %r1;
    mov.b32 %f2, %r2;
    mov.b32 %f3, %r3;
    )" + c.body +
                R"(
    st.global.u32 [%rd10], %r4;
    ret;
}
)";
    }
    return text;
}

// Edge values of both kinds, then random words and random ordinary floats.
std::vector<Word> Inputs(std::mt19937& random, std::size_t count) {
    // The list has 30 entries, and the pairing loop in the test relies on that number. It gathers
    // shift counts around the word width, the integer limits, integers near the precision limit of
    // a float, halves that test ties, a subnormal, and floats at the edge of the integer ranges.
    std::vector<Word> words = {0,
                               1,
                               2,
                               31,
                               32,
                               33,
                               0x7fffffff,
                               0x80000000,
                               0xffffffff,
                               0xfffffffe,
                               0x00ffffff,
                               0x01000001,
                               W(0.5f),
                               W(-0.5f),
                               W(1.5f),
                               W(2.5f),
                               W(-2.5f),
                               W(1.0f),
                               W(-1.0f),
                               W(0.0f),
                               W(-0.0f),
                               W(1e-40f),
                               W(3e38f),
                               W(-3e38f),
                               W(2147483648.0f),
                               W(4294967296.0f),
                               W(std::numeric_limits<float>::infinity()),
                               W(std::numeric_limits<float>::quiet_NaN()),
                               W(1.0f + 0x1p-23f),
                               W(0x1p-126f)};
    std::uniform_real_distribution<float> ordinary(-1000.0f, 1000.0f);
    // Odd positions get raw random words, which may be any float including NaN, and even positions
    // an ordinary float. A count below 30 adds nothing and returns the edge values alone.
    while (words.size() < count)
        words.push_back(words.size() % 2 ? static_cast<std::uint32_t>(random()) : W(ordinary(random)));
    return words;
}

// The parameter is an index into Cases().
class InterpreterArithmetic : public DeviceTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(InterpreterArithmetic, MatchesTheHost) {
    // One test covers one instruction: it builds the module, uploads three input arrays, runs the
    // entry over them and compares each word with the host's.
    const Case& c = Cases()[GetParam()];
    WithContext();
    const std::string text = ModuleText();
    CUmodule module = nullptr;
    ASSERT_EQ(sg::cuModuleLoadData(&module, text.c_str()), CUDA_SUCCESS);
    CUfunction function = nullptr;
    ASSERT_EQ(sg::cuModuleGetFunction(&function, module, c.name), CUDA_SUCCESS);

    // A fixed seed per case makes a failure repeat on the next run.
    std::mt19937 random(static_cast<unsigned>(GetParam()) + 1);
    const std::size_t n = 4096;
    // Each array starts with the same 30 edge values in the same order. Left so, an edge value
    // would meet itself alone, which is why the second and third are shuffled.
    std::vector<Word> a = Inputs(random, n), b = Inputs(random, n), cs = Inputs(random, n);
    // Pair every edge value with every other one.
    std::shuffle(b.begin(), b.end(), random);
    std::shuffle(cs.begin(), cs.end(), random);
    // A count of 0 draws nothing from the generator.
    const std::vector<Word> edges = Inputs(random, 0);
    // Fills slots 100 to 999 with the 900 ordered pairs. For i = 1 and j = 2, slot 132 gets a = 1
    // and b = 2. The third operand keeps its shuffled value.
    for (std::size_t i = 0; i < edges.size(); ++i)
        for (std::size_t j = 0; j < edges.size(); ++j) a[100 + 30 * i + j] = edges[i], b[100 + 30 * i + j] = edges[j];
    CUdeviceptr da = 0, db = 0, dc = 0, dout = 0;
    for (CUdeviceptr* d : {&da, &db, &dc, &dout}) ASSERT_EQ(sg::cuMemAlloc(d, n * 4), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemcpyHtoD(da, a.data(), n * 4), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemcpyHtoD(db, b.data(), n * 4), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemcpyHtoD(dc, cs.data(), n * 4), CUDA_SUCCESS);
    void* arguments[] = {&da, &db, &dc, &dout};
    // 32 blocks of 128 threads make 4096 work items, one for each input word, so n must stay a
    // multiple of 128.
    ASSERT_EQ(sg::cuLaunchKernel(function, n / 128, 1, 1, 128, 1, 1, 0, nullptr, arguments, nullptr), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
    std::vector<Word> out(n);
    ASSERT_EQ(sg::cuMemcpyDtoH(out.data(), dout, n * 4), CUDA_SUCCESS);
    int failures = 0;
    // Stops after five mismatches, since a wrong instruction could otherwise report thousands.
    for (std::size_t i = 0; i < n && failures < 5; ++i) {
        const Word want = c.host(a[i], b[i], cs[i]);
        // NaN payloads may differ for float results. The name check keeps this out of the integer
        // cases, where a word such as 0xffffffff merely looks like a NaN.
        const bool bothNan =
            std::isnan(F(want)) && std::isnan(F(out[i])) && std::string(c.name).find("F32") != std::string::npos;
        if (out[i] != want && !bothNan) {
            ++failures;
            ADD_FAILURE() << c.name << " of " << std::hex << a[i] << ", " << b[i] << ", " << cs[i] << ": got " << out[i]
                          << ", want " << want;
        }
    }
}

// The range excludes its end, so the indices are exactly those of Cases().
INSTANTIATE_TEST_SUITE_P(Instructions, InterpreterArithmetic, ::testing::Range<std::size_t>(0, Cases().size()),
                         [](const auto& test) { return std::string(Cases()[test.param].name); });

// The approximate reciprocal can be moved by a set number of ulp, so that
// code that corrects its estimate can be shown to hold.
TEST_F(DeviceTest, ApproximateReciprocalMovesByTheSetUlps) {
    WithContext();
    // Set before the module is loaded and launched, so the shift is in place for both.
    ASSERT_TRUE(Set("approximate_ulps", "-3"));
    const std::string text = ModuleText();
    CUmodule module = nullptr;
    ASSERT_EQ(sg::cuModuleLoadData(&module, text.c_str()), CUDA_SUCCESS);
    CUfunction function = nullptr;
    ASSERT_EQ(sg::cuModuleGetFunction(&function, module, "RcpApprox"), CUDA_SUCCESS);
    // Positive values whose reciprocals are ordinary floats too, so moving the result by 3 ulp
    // crosses neither zero nor infinity.
    const std::vector<Word> a = {W(3.0f), W(7.0f), W(0.1f), W(1e20f)};
    CUdeviceptr da = 0, dout = 0;
    ASSERT_EQ(sg::cuMemAlloc(&da, 16), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemAlloc(&dout, 16), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemcpyHtoD(da, a.data(), 16), CUDA_SUCCESS);
    // The entry loads all three operands although this body uses just the first, so the same
    // buffer stands in for the other two and keeps those loads legal.
    void* arguments[] = {&da, &da, &da, &dout};
    // A single block of four threads, one for each input.
    ASSERT_EQ(sg::cuLaunchKernel(function, 1, 1, 1, 4, 1, 1, 0, nullptr, arguments, nullptr), CUDA_SUCCESS);
    std::vector<Word> out(4);
    ASSERT_EQ(sg::cuMemcpyDtoH(out.data(), dout, 16), CUDA_SUCCESS);
    // The bits of positive floats are ordered like their values, so subtracting from the word
    // moves by ulp. For 3.0 the host gives 0x3eaaaaab and 0x3eaaaaa8 is expected.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i], W(1.0f / F(a[i])) - 3) << i;  // positive: 3 ulp lower
}

}  // namespace
