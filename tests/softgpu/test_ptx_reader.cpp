/*
 * Feeds small PTX texts to the module reader and checks what comes back: a filled module for valid
 * text, a reason for malformed text. Valid texts go through one helper that insists on success and
 * hands back the module, malformed ones through another that insists on failure and hands back the
 * message. The valid cases pin down byte layouts, resource counts and initial values. The
 * malformed cases sit in a table that drives one parameterised test, where each message must
 * contain a given piece of text and begin with a line number. The last tests cover the exact line
 * reported, the optional error argument, and very deep or very long input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ptx_reader.h"

using softgpu::PtxModule;
using softgpu::ReadPtx;

namespace {

// Takes up three lines of every text it is put before, and already holds .address_size, so a text
// that needs another target or address size has to spell out its own directives.
constexpr char kHeader[] = ".version 7.0\n.target sm_52\n.address_size 64\n";

// A failed read is recorded with the reader's reason, but the caller still gets a module, an empty
// one. Tests therefore assert the entry or global count before indexing.
PtxModule Read(const std::string& text) {
    std::string error;
    const std::optional<PtxModule> module = ReadPtx(text, &error);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so
    // only compile in functions returning void.
    EXPECT_TRUE(module.has_value()) << error;
    return module.value_or(PtxModule{});
}

// If the text is wrongly accepted, the failure prints the text itself, since there is then no
// reason to show.
std::string ErrorOf(const std::string& text) {
    std::string error;
    EXPECT_FALSE(ReadPtx(text, &error).has_value()) << text;
    return error;
}

TEST(PtxReader, ReadsTheModuleDirectives) {
    // Comments may come before .version, although it must be the first directive. Of the
    // comma-separated .target list only the architecture ends up in target; texmode_independent is
    // accepted but not part of it.
    const PtxModule module = Read(
        "// leading comment\n/* block\n comment */ .version 6.4\n.target sm_30, texmode_independent\n"
        ".address_size 64\n");
    EXPECT_EQ(module.versionMajor, 6);
    EXPECT_EQ(module.versionMinor, 4);
    EXPECT_EQ(module.target, "sm_30");
    EXPECT_EQ(module.addressSize, 64);
    EXPECT_TRUE(module.entries.empty());
    EXPECT_TRUE(module.globals.empty());
}

// The directives share one line here, so they are separated by any white space and need no line
// break. A compute_ target name is accepted as well as an sm_ one.
TEST(PtxReader, AddressSizeDefaultsTo32) { EXPECT_EQ(Read(".version 4.3 .target compute_35").addressSize, 32); }

TEST(PtxReader, ReadsParameterSizesAlignmentsAndOffsets) {
    // Each parameter starts at the next multiple of its alignment. For example, count ends at 12,
    // so blob with .align 16 moves up to 16 and ends at 36, and scale then moves to 40. The vector
    // is aligned to its whole 16 bytes, not to its 4-byte element, which takes it from 49 to 64.
    // The two dimensions of grid multiply to 6 bytes, while its alignment stays that of one byte.
    const PtxModule module = Read(std::string(kHeader) +
                                  ".visible .entry k(\n"
                                  "  .param .u64 address,\n"
                                  "  .param .u32 count,\n"
                                  "  .param .align 16 .b8 blob[20],\n"
                                  "  .param .f64 scale,\n"
                                  "  .param .s8 small,\n"
                                  "  .param .v4 .f32 vector,\n"
                                  "  .param .u64 .ptr .global .align 8 pointer,\n"
                                  "  .param .b8 grid[2][3]\n"
                                  ") { ret; }\n");
    ASSERT_EQ(module.entries.size(), 1u);
    const softgpu::PtxEntry& entry = module.entries[0];
    EXPECT_EQ(entry.name, "k");
    struct Expected {
        const char* name;
        std::size_t size, align, offset;
    };
    const Expected expected[] = {{"address", 8, 8, 0},  {"count", 4, 4, 8},  {"blob", 20, 16, 16},
                                 {"scale", 8, 8, 40},   {"small", 1, 1, 48}, {"vector", 16, 16, 64},
                                 {"pointer", 8, 8, 80}, {"grid", 6, 1, 88}};
    // Fatal, because the loop below indexes both lists by the same counter.
    ASSERT_EQ(entry.parameters.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(entry.parameters[i].name, expected[i].name);
        EXPECT_EQ(entry.parameters[i].size, expected[i].size) << expected[i].name;
        EXPECT_EQ(entry.parameters[i].align, expected[i].align) << expected[i].name;
        EXPECT_EQ(entry.parameters[i].offset, expected[i].offset) << expected[i].name;
    }
    // The end of the last parameter, 88 + 6, with no rounding up to the largest alignment.
    EXPECT_EQ(entry.parameterBytes, 94u);
    // Zero means that the entry states no limit. It can't be confused with a stated one, as
    // .maxntid 0 is refused (see MaxntidZero below).
    EXPECT_EQ(entry.maxThreadsPerBlock, 0);
}

TEST(PtxReader, ReadsEntryResourcesThroughABodyOfInstructions) {
    // The body mixes the things that make finding its end hard: braces and a semicolon inside a
    // comment, a nested scope, braces around a vector operand, a .loc line with no semicolon, and
    // a label with no instruction after it.
    const PtxModule module = Read(std::string(kHeader) +
                                  ".entry work(.param .u64 p) .maxntid 128, 2, 1 .minnctapersm 2\n"
                                  "{\n"
                                  "  .reg .b32 %r<10>;\n"
                                  "  .reg .b64 %rd<4>, %extra;\n"
                                  "  .reg .pred %p<3>;\n"
                                  "  .reg .v2 .f32 %pair;\n"
                                  "  .shared .align 16 .b8 tile[100];\n"
                                  "  .shared .u32 flag;\n"
                                  "  .extern .shared .align 16 .b8 dynamic[];\n"
                                  "  .local .align 8 .b8 depot[24];\n"
                                  "  .loc 1 10 5\n"
                                  "  ld.param.u64 %rd1, [p];\n"
                                  "  mov.u32 %r1, %tid.x; // comment ; with } braces {\n"
                                  "  { .reg .b32 %inner; add.s32 %inner, %r1, 1; }\n"
                                  "$L_top:\n"
                                  "  ld.global.v4.u32 {%r2, %r3, %r4, %r5}, [%rd1+16];\n"
                                  "  @%p1 bra $L_top;\n"
                                  "$L_end:\n"
                                  "}\n");
    ASSERT_EQ(module.entries.size(), 1u);
    const softgpu::PtxEntry& entry = module.entries[0];
    // The product of the three dimensions, 128 * 2 * 1. The .minnctapersm beside it is accepted
    // and has no effect on this number.
    EXPECT_EQ(entry.maxThreadsPerBlock, 256);
    // The terms are %r, then %rd and %extra at two units each, then the two-element %pair, then
    // %inner from the nested scope. Registers of inner scopes add to the total.
    EXPECT_EQ(entry.registers, 10 + 5 * 2 + 2 + 1);  // 32-bit units, predicates not counted
    // The tile takes bytes 0 to 99, and 100 is already a multiple of 4, so flag ends at 104.
    EXPECT_EQ(entry.sharedBytes, 104u);  // flag aligned after tile; dynamic shared memory is sized at launch
    EXPECT_EQ(entry.localBytes, 24u);
}

// The layout the interpreter runs with: the module's shared variables before
// the entry come first in its shared space, dynamic ones have names only.
TEST(PtxReader, LaysOutSharedAndLocalVariables) {
    const PtxModule module = Read(std::string(kHeader) +
                                  ".shared .u16 early;\n"
                                  ".extern .shared .align 16 .b8 pool[];\n"
                                  ".entry work()\n"
                                  "{\n"
                                  "  .shared .align 8 .b8 tile[20];\n"
                                  "  .extern .shared .b32 more[];\n"
                                  "  .local .u8 a;\n"
                                  "  .local .u64 b;\n"
                                  "  ret;\n"
                                  "}\n"
                                  ".shared .u32 late;\n");
    ASSERT_EQ(module.entries.size(), 1u);
    const softgpu::PtxEntry& entry = module.entries[0];
    // The 20 bytes of tile; early is left out here and counted only in sharedSpaceBytes.
    EXPECT_EQ(entry.sharedBytes, 20u);  // the body's own
    ASSERT_EQ(entry.sharedVariables.size(), 2u);
    EXPECT_EQ(entry.sharedVariables[0].name, "early");
    EXPECT_EQ(entry.sharedVariables[0].offset, 0u);
    EXPECT_EQ(entry.sharedVariables[1].name, "tile");
    // early ends at 2, and tile's .align 8 moves it up to 8.
    EXPECT_EQ(entry.sharedVariables[1].offset, 8u);
    // Two bytes of early, six of padding and 20 of tile. The late variable adds nothing, as it is
    // declared after the entry.
    EXPECT_EQ(entry.sharedSpaceBytes, 28u);
    // Names from the module and from the body share one list, in order of declaration.
    EXPECT_EQ(entry.dynamicShared, (std::vector<std::string>{"pool", "more"}));
    ASSERT_EQ(entry.localVariables.size(), 2u);
    EXPECT_EQ(entry.localVariables[1].name, "b");
    EXPECT_EQ(entry.localVariables[1].offset, 8u);
    // One byte of a, seven of padding, eight of b.
    EXPECT_EQ(entry.localBytes, 16u);
}

TEST(PtxReader, ReqntidAlsoLimitsThreadsAndRegistersSaturate) {
    const PtxModule module = Read(std::string(kHeader) + ".entry k() .reqntid 64 { .reg .b64 %rd<1000>; ret; }");
    ASSERT_EQ(module.entries.size(), 1u);
    EXPECT_EQ(module.entries[0].maxThreadsPerBlock, 64);
    // A thousand 64-bit registers would be 2000 units; the count stops at 255 instead of failing
    // or wrapping.
    EXPECT_EQ(module.entries[0].registers, 255);
    EXPECT_TRUE(module.entries[0].parameters.empty());
}

TEST(PtxReader, ReadsGlobalsWithInitialBytes) {
    // The open array signed[] takes its size from its values, three of two bytes each. The extern
    // variable has no row in the table below, because declarations without storage here are not
    // reported. One statement may declare several variables, and each keeps its own initial value,
    // so second has none.
    const PtxModule module = Read(std::string(kHeader) +
                                  ".global .u32 counter;\n"
                                  ".visible .global .align 8 .u64 table[2] = {1, 0xffffffffffffff01};\n"
                                  ".const .f32 one = 0f3F800000;\n"
                                  ".const .f32 half = 0.5;\n"
                                  ".global .s16 signed[] = {-1, 2, 0b11};\n"
                                  ".global .v2 .u8 pairs[2] = {{1, 2}, {3, 4}};\n"
                                  ".global .u8 partial[8] = {7};\n"
                                  ".global .f64 minusTwo = -2.0;\n"
                                  ".global .u8 grid[2][2] = {{5}, {6, 7}};\n"
                                  ".const .b8 octal = 017;\n"
                                  ".extern .global .u32 elsewhere;\n"
                                  ".global .u32 first = 1, second;\n");
    using Bytes = std::vector<unsigned char>;
    struct Expected {
        const char* name;
        std::size_t size, align;
        Bytes initializer;
    };
    // Bytes are little-endian: 0.5 is 0x3f000000 and is stored as 00 00 00 3f. An initializer
    // stops after the last value given, so partial holds one byte for a size of eight, and a
    // variable without values has an empty one. Gaps before a later value are filled with zeros:
    // {5} leaves the second byte of grid's first row at 0, so that 6 lands at byte 2.
    const Expected expected[] = {
        {"counter", 4, 4, {}},
        {"table", 16, 8, {1, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"one", 4, 4, {0x00, 0x00, 0x80, 0x3f}},
        {"half", 4, 4, {0x00, 0x00, 0x00, 0x3f}},
        {"signed", 6, 2, {0xff, 0xff, 2, 0, 3, 0}},
        {"pairs", 4, 2, {1, 2, 3, 4}},
        {"partial", 8, 1, {7}},
        {"minusTwo", 8, 8, {0, 0, 0, 0, 0, 0, 0x00, 0xc0}},
        {"grid", 4, 1, {5, 0, 6, 7}},
        {"octal", 1, 1, {15}},
        {"first", 4, 4, {1, 0, 0, 0}},
        {"second", 4, 4, {}},
    };
    ASSERT_EQ(module.globals.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(module.globals[i].name, expected[i].name);
        EXPECT_EQ(module.globals[i].size, expected[i].size) << expected[i].name;
        EXPECT_EQ(module.globals[i].align, expected[i].align) << expected[i].name;
        EXPECT_EQ(module.globals[i].initializer, expected[i].initializer) << expected[i].name;
    }
}

TEST(PtxReader, SkipsFunctionsAndDeclarations) {
    // The helper is declared first and defined later, which must not count as a duplicate
    // definition. The entry third is only declared and has no body, so it is left out of entries.
    const PtxModule module = Read(std::string(kHeader) +
                                  ".func (.param .b32 result) helper(.param .b32 a);\n"
                                  ".extern .func external(.param .b64 p);\n"
                                  ".pragma \"nounroll\";\n"
                                  ".file 1 \"kernel.cu\", 1700000000, 1234\n"
                                  ".visible .entry first() { call.uni (retval), helper, (1); ret; }\n"
                                  ".func (.param .b32 result) helper(.param .b32 a) .noreturn\n"
                                  "{ .reg .b32 %r<200>; .shared .b8 s[64]; ret; }\n"
                                  ".weak .entry second(.param .u32 n) { ret; }\n"
                                  ".extern .entry third(.param .u32 n);\n"
                                  ".section .debug_info { .b32 12 .b8 0, 1 $L_x: }\n");
    ASSERT_EQ(module.entries.size(), 2u);
    EXPECT_EQ(module.entries[0].name, "first");
    // The 200 registers and 64 shared bytes belong to helper; calling it adds neither to first.
    EXPECT_EQ(module.entries[0].registers, 0);
    EXPECT_EQ(module.entries[0].sharedBytes, 0u);
    EXPECT_EQ(module.entries[1].name, "second");
    ASSERT_EQ(module.entries[1].parameters.size(), 1u);
}

// Each malformed form, with a piece of the reason it must give.
struct BadCase {
    // Becomes part of the gtest test name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::string text;
    // Matched as a substring, so the rest of the message may change freely.
    const char* reason;
};

std::string WithHeader(const char* body) { return std::string(kHeader) + body; }

// Several numbers are picked to catch wrapping arithmetic. 4294967328 is 2^32 + 32 and would pass
// as 32 if cut to 32 bits; 65536 * 65536 is 2^32 and would become 0; 18446744073709551616 is 2^64,
// one past the largest .u64. In HugeInitialBytes the value 2 belongs at byte 1073741824, so the
// two short rows would need over a gigabyte of stored bytes.
const BadCase kBadCases[] = {
    {"Empty", "", "must begin with .version"},
    {"StartsWithNumber", "2", "must begin with .version"},
    {"OnlyComments", "// nothing\n/* here */", "must begin with .version"},
    {"TargetFirst", ".target sm_30\n.version 7.0\n", "must begin with .version"},
    {"NoTarget", ".version 7.0\n", "expected .target"},
    {"EntryBeforeTarget", ".version 7.0\n.entry k() { ret; }", "expected .target"},
    {"VersionWithoutMinor", ".version 7\n.target sm_30\n", "malformed version"},
    {"VersionTooLong", ".version 7.0.1\n.target sm_30\n", "malformed version"},
    {"UnknownArchitecture", ".version 7.0\n.target gfx90\n", "unknown target architecture"},
    {"AddressSize48", ".version 7.0\n.target sm_30\n.address_size 48\n", "address size"},
    {"AddressSizeWrapping", ".version 7.0\n.target sm_30\n.address_size 4294967328\n", "address size"},
    {"SecondVersion", WithHeader(".version 7.0\n"), "out of place"},
    {"LateAddressSize", WithHeader(".global .u32 x;\n.address_size 64\n"), "out of place"},
    {"UnknownDirective", WithHeader(".frobnicate 1;\n"), "unknown directive"},
    {"BareInstruction", WithHeader("ret;\n"), "expected a directive"},
    {"StrayCloseBrace", WithHeader("}\n"), "expected a directive"},
    {"MissingCloseBrace", WithHeader(".entry k() { ret;\n"), "expected '}'"},
    {"MissingNestedCloseBrace", WithHeader(".entry k() { { ret; }\n"), "expected '}'"},
    {"MissingSemicolon", WithHeader(".entry k() { ret }\n"), "expected ';'"},
    {"UnbalancedVectorBraces", WithHeader(".entry k() { ld.v2.u32 {%r1, %r2, [a]; }\n"), "expected ';'"},
    {"EntryWithoutBody", WithHeader(".entry k();\n"), "expected '{'"},
    {"TrailingParameterComma", WithHeader(".entry k(.param .u32 a,) { ret; }"), "expected .param"},
    {"ParameterWithoutType", WithHeader(".entry k(.param a) { ret; }"), "expected a type"},
    {"ParameterWithTwoTypes", WithHeader(".entry k(.param .u32 .u64 a) { ret; }"), "type given twice"},
    {"OpenParameterArray", WithHeader(".entry k(.param .b8 a[]) { ret; }"), "needs a size"},
    {"DuplicateParameter", WithHeader(".entry k(.param .u32 a, .param .u32 a) { ret; }"), "duplicate parameter"},
    {"DuplicateEntry", WithHeader(".entry k() { ret; }\n.entry k() { ret; }"), "duplicate definition"},
    {"EntryNamedLikeGlobal", WithHeader(".global .u32 k;\n.entry k() { ret; }"), "duplicate definition"},
    {"AlignmentNotPowerOfTwo", WithHeader(".global .align 3 .u32 x;"), "power of two"},
    {"AlignmentZero", WithHeader(".global .align 0 .u32 x;"), "out of range"},
    {"UnknownEntryDirective", WithHeader(".entry k() .fast { ret; }"), "unknown entry directive"},
    {"MaxntidZero", WithHeader(".entry k() .maxntid 0 { ret; }"), "out of range"},
    {"MaxntidTooLarge", WithHeader(".entry k() .maxntid 65536, 65536 { ret; }"), "too large"},
    {"RegisterCountZero", WithHeader(".entry k() { .reg .b32 %r<0>; }"), "out of range"},
    {"PredicateGlobal", WithHeader(".global .pred p;"), "registers"},
    {"ArraySizeOverflow", WithHeader(".global .u32 x[99999999999999999999999];"), "array size"},
    {"ArrayZero", WithHeader(".global .u32 x[0];"), "out of range"},
    {"ObjectTooLarge", WithHeader(".global .u64 x[1099511627776];"), "too large"},
    {"SharedObjectsTooLarge", WithHeader(".entry k() { .shared .b8 a[1099511627776]; .shared .b8 b[1]; }"),
     "too large"},
    {"OpenArrayWithoutValues", WithHeader(".global .u32 x[];"), "without a size"},
    {"TooManyValues", WithHeader(".global .u32 a[2] = {1, 2, 3};"), "too many values"},
    {"TooManyBraces", WithHeader(".global .u32 a = {1};"), "too many braces"},
    {"ArrayWithoutBraces", WithHeader(".global .u32 a[2] = 1;"), "expected '{'"},
    {"AddressValue", WithHeader(".global .u32 a;\n.global .u64 p = a;"), "not supported"},
    {"RealForInteger", WithHeader(".global .u32 a = 1.5;"), "expected an integer"},
    {"EmptyHex", WithHeader(".global .u32 a = 0x;"), "malformed number"},
    {"ShortFloatBits", WithHeader(".global .f32 a = 0f3F80;"), "malformed number"},
    {"BadOctal", WithHeader(".global .u32 a = 09;"), "malformed number"},
    {"IntegerOverflow", WithHeader(".global .u64 a = 18446744073709551616;"), "malformed number"},
    {"HugeInitialBytes", WithHeader(".global .u8 a[2][1073741824] = {{1}, {2}};"), "too large"},
    {"HugeInitialBytesTogether",
     WithHeader(".global .u8 a[2][8388608] = {{1}, {2}};\n.global .u8 b[2][8388608] = {{1}, {2}};"), "too large"},
    {"InitialisedShared", WithHeader(".entry k() { .shared .u32 s = 1; }"), "take initial values"},
    {"UnterminatedComment", WithHeader("/* never closed"), "unterminated comment"},
    {"UnterminatedString", WithHeader(".pragma \"never closed;\n"), "unterminated string"},
    {"ControlCharacter", WithHeader(".global .u32 a\x01;"), "unexpected character \\x01"},
    {"NonAsciiName", WithHeader(".global .u32 \xc3\xa9t\xc3\xa9;"), "unexpected character \\xc3"},
    {"PercentAlone", WithHeader(".entry k() { mov.u32 %, 1; }"), "malformed name"},
    {"UnknownLocAttribute", WithHeader(".entry k() { .loc 1 2 3, colour red\n ret; }"), "unknown .loc attribute"},
    {"SectionNotClosed", WithHeader(".section .debug_info { .b8 1"), "expected '}'"},
};

class PtxReaderRejects : public ::testing::TestWithParam<BadCase> {};

TEST_P(PtxReaderRejects, WithAReason) {
    const std::string error = ErrorOf(GetParam().text);
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. It holds for the empty text too.
    EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
}

INSTANTIATE_TEST_SUITE_P(Malformed, PtxReaderRejects, ::testing::ValuesIn(kBadCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(PtxReader, ErrorNamesTheLine) {
    EXPECT_EQ(ErrorOf(".version 7.0\n.target sm_30\n\n/* two\nlines */ .entry k() {\n ret\n}\n"),
              "line 7: expected ';' at '}'");
}

TEST(PtxReader, ErrorIsOptional) {
    // Fails without anywhere to put the reason, so the reader has to cope with the missing error
    // argument.
    EXPECT_FALSE(ReadPtx("garbage").has_value());
    EXPECT_TRUE(ReadPtx(kHeader).has_value());
}

// Deep nesting is counted, not recursed into, so it cannot exhaust the stack.
TEST(PtxReader, DeepNestingNeitherRecursesNorFails) {
    const std::size_t depth = 1'000'000;
    const std::string body = std::string(depth, '{') + std::string(depth, '}');
    const PtxModule module = Read(WithHeader(".entry k() ") + body);
    EXPECT_EQ(module.entries.size(), 1u);
    // A one-dimensional array allows one level of braces, so the second '{' already ends the read.
    EXPECT_NE(ErrorOf(WithHeader(".global .u32 a[1] = ") + std::string(depth, '{')).find("too many braces"),
              std::string::npos);
    EXPECT_NE(ErrorOf(WithHeader(".entry k() ") + std::string(depth, '{')).find("expected '}'"), std::string::npos);
}

TEST(PtxReader, ManyEntriesAndGlobals) {
    // The prefixes keep the two kinds apart, since an entry and a global may not share a name. The
    // parameter a can recur because parameter names only need to be unique within their entry.
    std::string text = kHeader;
    const int count = 20'000;
    for (int i = 0; i < count; ++i) {
        text += ".global .u32 g" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
        text += ".entry e" + std::to_string(i) + "(.param .u32 a) { ret; }\n";
    }
    const PtxModule module = Read(text);
    ASSERT_EQ(module.entries.size(), static_cast<std::size_t>(count));
    ASSERT_EQ(module.globals.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(module.entries.back().name, "e19999");
    // 19999 is 0x4e1f, lowest byte first.
    EXPECT_EQ(module.globals.back().initializer, (std::vector<unsigned char>{0x1f, 0x4e, 0, 0}));
}

}  // namespace
