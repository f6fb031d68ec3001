/*
 * Reads the text of a PTX module into a PtxModule: its header, the entries with their parameter
 * offsets, register counts and memory layouts, and the global variables with their initial bytes.
 * One Parser walks the tokens once, front to back, with each reading method consuming the
 * construct it is named for and passing control on by the next token. Instructions are skipped,
 * since entries only record where their bodies begin. Module-level shared variables gather in the
 * parser and are copied into a body as it starts, so the order of statements matters. Failures
 * leave as a SyntaxError, which ReadPtx turns into an empty result and a message.
 */
#include "ptx_reader.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <utility>

#include "ptx_syntax.h"

namespace softgpu {
namespace {

using syntax::FindType;
using syntax::Literal;
using syntax::ParseDigits;
using syntax::ParseNumber;
using syntax::SyntaxError;
using syntax::Token;
using syntax::TokenKind;
using syntax::TokenReader;
using syntax::TypeClass;
using syntax::TypeInfo;

// Limits that keep any input cheap: no object is larger than a device could
// hold, and the initial bytes of all variables together (a short initialiser
// can place a value far into a variable) stay small.
constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 40;
// 16 MiB, a budget for the module as a whole: initialBytesLeft_ starts here and shrinks with each
// initialised variable.
constexpr std::size_t kMaxInitializerBytes = std::size_t{16} << 20;
constexpr std::uint64_t kMaxAlign = std::uint64_t{1} << 16;
constexpr std::size_t kMaxDimensions = 8;
// The register count of an entry is cut down to this, not refused, when its declarations add up to
// more.
constexpr std::uint64_t kMaxRegisters = 255;
// The largest 32-bit signed value, so a product that passes the check fits the int that stores it.
constexpr std::uint64_t kMaxThreads = 0x7fffffff;

// ---------------------------------------------------------------- declarations

struct VectorInfo {
    std::string_view name;
    unsigned width;
};
constexpr VectorInfo kVectors[] = {{".v2", 2}, {".v4", 4}, {".v8", 8}};

// Entry directives between the parameter list and the body, with how many
// numbers each takes.
struct PerformanceDirective {
    std::string_view name;
    int maxValues;       // it takes 1 to maxValues numbers, or none when 0
    bool limitsThreads;  // its product is the entry's thread limit
};
constexpr PerformanceDirective kPerformanceDirectives[] = {
    {".maxntid", 3, true},
    {".reqntid", 3, true},
    {".minnctapersm", 1, false},
    {".maxnctapersm", 1, false},
    {".maxnreg", 1, false},
    {".noreturn", 0, false},
    {".reqnctapercluster", 3, false},
    {".explicitcluster", 0, false},
    {".maxclusterrank", 1, false},
};

// Of these words only .extern changes how a statement is read; the others are accepted and
// forgotten.
constexpr std::string_view kLinkages[] = {".visible", ".extern", ".weak", ".common"};

// Returns a pointer into the table itself, or nullptr when no row has the name, so the table must
// outlive the result. The constexpr arrays above do.
template <typename Table>
auto FindByName(const Table& table, std::string_view name) -> decltype(&table[0]) {
    for (const auto& row : table) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

// Stores value little-endian in the first `bytes` bytes at `out` (truncating, as
// two's complement for negative values).
void StoreLittleEndian(std::uint64_t value, bool negative, unsigned bytes, unsigned char* out) {
    for (unsigned i = 0; i < bytes; ++i) {
        // Shifting a 64-bit value by 64 or more is undefined, so bytes from the ninth on are
        // filled from the sign instead. For -2 held as 0xfffffffffffffffe in a 16-byte type, the
        // result is fe followed by fifteen ff.
        out[i] = static_cast<unsigned char>(i < 8 ? value >> (8 * i) : negative ? 0xffu : 0u);
    }
}

// ---------------------------------------------------------------- parser

struct DeclSpec {
    // Null only while ReadSpec is at work: it fails rather than return without a type, so the
    // methods below can dereference it.
    const TypeInfo* type = nullptr;
    unsigned vector = 1;
    std::uint64_t align = 0;  // 0 = natural

    // A vector counts as one element: .v4 .f32 gives 4 * 4 = 16 bytes, and 16 is then also its
    // natural alignment.
    std::uint64_t ElementBytes() const { return std::uint64_t{type->bytes} * vector; }
    std::uint64_t Alignment() const { return align != 0 ? align : ElementBytes(); }
};

struct Declarator {
    // Kept as a token rather than a string, so that later size and duplicate errors can point at
    // the name.
    Token name;
    std::vector<std::uint64_t> dims;  // 0 for an open first dimension: name[]
};

// A state space laid out as its variables are read, each aligned after the
// one before.
struct SpaceLayout {
    std::vector<PtxPlacement> variables;
    // The end of the space so far; syntax::Place advances it with each variable.
    std::uint64_t bytes = 0;
    // False for the parser's module-wide layouts and hence for the copies ReadBody makes of them;
    // layouts that begin empty in a body keep the check.
    bool limited = true;  // no larger than a device could hold
};

// Where one variable's initial bytes go while its initialiser is read.
struct InitializerLayout {
    const TypeInfo* type;
    std::vector<std::uint64_t> dims;    // the declarator's dimensions, then the vector width
    // For .v2 .u16 a[3], dims is {3, 2} and stride is {4, 2}: a step in the array moves 4 bytes, a
    // step in the vector 2.
    std::vector<std::uint64_t> stride;  // bytes per step at each level
    // Grows only as far as the last value written, so it can be shorter than the variable; gaps
    // before that value are zero.
    std::vector<unsigned char> bytes;
};

// Inherits privately so that the token methods can be called by their bare names here while users
// see only Run. A parser serves for one text, as Run moves the finished module out.
class Parser : private TokenReader {
public:
    explicit Parser(std::string_view text) : TokenReader(text), text_(text) {}

    PtxModule Run() {
        ReadHeader();
        while (Peek().kind != TokenKind::End) ReadModuleStatement();
        return std::move(module_);
    }

private:
    std::uint64_t Multiply(std::uint64_t a, std::uint64_t b, const Token& at) {
        // Dividing first keeps the product from wrapping around before it is compared. With b = 4
        // the largest a allowed is 2^38, giving exactly 2^40. A zero b, from an open dimension,
        // passes and gives 0.
        if (b != 0 && a > kMaxBytes / b) FailAt(at, "object too large");
        return a * b;
    }

    void AddSymbol(const Token& name) {
        // Entries, function definitions and the module's .global and .const variables share this
        // one set of names. Prototypes and .extern declarations are not entered, so they can stand
        // beside a definition.
        if (!symbols_.insert(std::string(name.text)).second) FailAt(name, "duplicate definition");
    }

    // ---- module structure

    void ReadHeader() {
        const Token version = Next();
        if (!version.IsDirective(".version")) FailAt(version, "the module must begin with .version");
        const Token number = Expect(TokenKind::Number, "a version number");
        const std::size_t dot = number.text.find('.');
        std::uint64_t major = 0, minor = 0;
        // The order of the tests matters: major and minor are compared only once both have parsed.
        // Both parts are required, so 8.0 is accepted, while a bare 8 or 0.9 is refused.
        if (dot == std::string_view::npos || !ParseDigits(number.text.substr(0, dot), 10, major) ||
            !ParseDigits(number.text.substr(dot + 1), 10, minor) || major < 1 || major > 99 || minor > 99) {
            FailAt(number, "malformed version");
        }
        module_.versionMajor = static_cast<int>(major);
        module_.versionMinor = static_cast<int>(minor);

        const Token target = Next();
        if (!target.IsDirective(".target")) FailAt(target, "expected .target after .version");
        const Token architecture = Expect(TokenKind::Identifier, "a target architecture");
        if (!architecture.text.starts_with("sm_") && !architecture.text.starts_with("compute_")) {
            FailAt(architecture, "unknown target architecture");
        }
        module_.target = architecture.text;
        while (AcceptPunct(',')) Expect(TokenKind::Identifier, "a target option");

        // The value that stays when the module has no .address_size.
        module_.addressSize = 32;
        if (AcceptDirective(".address_size")) {
            const Token at = Peek();
            module_.addressSize = static_cast<int>(ExpectBounded("an address size", 32, 64));
            // The bounded read lets 33 to 63 through, so the two legal values are tested again
            // here.
            if (module_.addressSize != 32 && module_.addressSize != 64) FailAt(at, "address size must be 32 or 64");
        }
    }

    void ReadModuleStatement() {
        bool isExtern = false;
        while (Peek().kind == TokenKind::Directive && FindLinkage(Peek().text)) {
            // The compound assignment evaluates its right side even when isExtern is already true,
            // so every linkage word is consumed, and .extern counts wherever it stands among them.
            isExtern |= Next().text == ".extern";
        }
        const Token head = Next();
        if (head.kind != TokenKind::Directive) FailAt(head, "expected a directive");
        if (head.text == ".entry") {
            ReadEntry(isExtern);
        } else if (head.text == ".func") {
            ReadFunction();
        } else if (head.text == ".global" || head.text == ".const") {
            ReadVariables(isExtern, &module_.globals);
        } else if (head.text == ".shared") {
            // An .extern shared variable gets its size at launch, so it goes to a separate layout
            // and takes no room in the static one.
            ReadVariables(isExtern, nullptr, {isExtern ? &moduleDynamicShared_ : &moduleShared_});
        } else if (head.text == ".local" || head.text == ".tex") {
            // Read only to check the syntax: with no globals list and no layout, nothing is kept.
            ReadVariables(isExtern, nullptr);
        } else if (head.text == ".file") {
            ReadFileDirective();
        } else if (head.text == ".section") {
            ReadSection();
        } else if (head.text == ".pragma" || head.text == ".alias") {
            SkipStatement();
        } else if (head.text == ".version" || head.text == ".target" || head.text == ".address_size") {
            FailAt(head, "module directive out of place");
        } else {
            FailAt(head, "unknown directive");
        }
    }

    static bool FindLinkage(std::string_view text) {
        for (const std::string_view linkage : kLinkages) {
            if (linkage == text) return true;
        }
        return false;
    }

    void ReadEntry(bool isExtern) {
        PtxEntry entry;
        const Token name = Expect(TokenKind::Identifier, "an entry name");
        entry.name = name.text;
        // Covers three forms: no list at all, an empty pair of parentheses, and a list, for which
        // alone the block runs.
        if (AcceptPunct('(') && !AcceptPunct(')')) {
            std::set<std::string_view> names;
            std::uint64_t end = 0;
            do {
                PtxParameter parameter = ReadParameter(names);
                // Each offset is aligned after the parameter before: a .u32 followed by a .u64
                // gives offsets 0 and 8 and leaves end at 16.
                parameter.offset = static_cast<std::size_t>(syntax::Place(end, parameter.size, parameter.align));
                entry.parameters.push_back(std::move(parameter));
            } while (AcceptPunct(','));
            entry.parameterBytes = static_cast<std::size_t>(end);
            ExpectPunct(')');
        }
        ReadPerformanceDirectives(entry);
        if (isExtern) {
            ExpectPunct(';');  // a declaration: defined elsewhere, nothing to run here
            return;
        }
        AddSymbol(name);
        const Token open = Peek();
        ExpectPunct('{');
        // Token text is a view into the module text, so the pointer difference is the position of
        // the opening brace. It must be taken from the peeked token, before the body is read.
        entry.bodyOffset = static_cast<std::size_t>(open.text.data() - text_.data());
        entry.bodyLine = open.line;
        ReadBody(&entry);
        module_.entries.push_back(std::move(entry));
    }

    PtxParameter ReadParameter(std::set<std::string_view>& names) {
        const Token param = Next();
        if (!param.IsDirective(".param")) FailAt(param, "expected .param");
        const DeclSpec decl = ReadSpec(true);
        const Declarator declarator = ReadDeclarator();
        if (!names.insert(declarator.name.text).second) FailAt(declarator.name, "duplicate parameter");
        std::uint64_t size = decl.ElementBytes();
        for (const std::uint64_t dim : declarator.dims) {
            // Only the first dimension can be 0, the mark of an open array, and a parameter has no
            // initialiser to supply the count.
            if (dim == 0) FailAt(declarator.name, "parameter needs a size");
            size = Multiply(size, dim, declarator.name);
        }
        // The trailing 0 is the offset, which ReadEntry sets once it has placed the parameter.
        return PtxParameter{std::string(declarator.name.text), static_cast<std::size_t>(size),
                            static_cast<std::size_t>(decl.Alignment()), 0};
    }

    void ReadPerformanceDirectives(PtxEntry& entry) {
        while (Peek().kind == TokenKind::Directive) {
            const Token head = Next();
            if (head.text == ".pragma") {
                SkipStatement();
                continue;
            }
            const PerformanceDirective* directive = FindByName(kPerformanceDirectives, head.text);
            if (directive == nullptr) FailAt(head, "unknown entry directive");
            std::uint64_t product = 1;
            // The first number is required when the directive takes any; each further one needs a
            // comma before it. So .maxntid 16, 8 reads two numbers and gives 128, and .noreturn
            // reads none.
            for (int count = 0; count < directive->maxValues && (count == 0 || AcceptPunct(',')); ++count) {
                product *= ExpectBounded("a directive value", 1, kMaxThreads);
                // Checked after every factor: both factors are then below 2^31, so the 64-bit
                // product cannot overflow before the test.
                if (product > kMaxThreads) FailAt(head, "thread count too large");
            }
            if (directive->limitsThreads) {
                const int limit = static_cast<int>(product);
                // The tightest of several limits wins: .maxntid 256 with .reqntid 8, 8, 1 leaves
                // 64. Zero means no limit yet, so it must not take part in the minimum.
                entry.maxThreadsPerBlock =
                    entry.maxThreadsPerBlock == 0 ? limit : std::min(entry.maxThreadsPerBlock, limit);
            }
        }
    }

    // Device functions are not launched; their bodies are only checked for
    // structure. A prototype (ending in ';') may precede the definition.
    void ReadFunction() {
        // Return values, where a function has them, come in parentheses before its name and its
        // parameters after it; both lists are dropped.
        if (Peek().IsPunct('(')) SkipParenthesised();
        const Token name = Expect(TokenKind::Identifier, "a function name");
        if (Peek().IsPunct('(')) SkipParenthesised();
        PtxEntry ignored;
        ReadPerformanceDirectives(ignored);
        // Leaves before AddSymbol, so that the later definition does not count as a duplicate.
        if (AcceptPunct(';')) return;
        AddSymbol(name);
        ExpectPunct('{');
        ReadBody(nullptr);
    }

    void SkipParenthesised() {
        ExpectPunct('(');
        for (;;) {
            const Token token = Next();
            if (token.IsPunct(')')) return;
            // Braces and the end of the text stop the loop, so a missing parenthesis is reported
            // near its place instead of swallowing what follows. Nested parentheses are refused
            // too.
            if (token.kind == TokenKind::End || token.IsPunct('(') || token.IsPunct('{') || token.IsPunct('}')) {
                FailAt(token, "expected ')'");
            }
        }
    }

    void ReadFileDirective() {
        ExpectInteger("a file number");
        Expect(TokenKind::String, "a file name");
        while (AcceptPunct(',')) ExpectInteger("a file time or size");
    }

    // Debug sections: bytes and labels in braces, nothing we use.
    void ReadSection() {
        Expect(TokenKind::Directive, "a section name");
        ExpectPunct('{');
        for (;;) {
            const Token token = Next();
            if (token.IsPunct('}')) return;
            if (token.kind == TokenKind::End || token.IsPunct('{')) FailAt(token, "expected '}'");
        }
    }

    // ---- declarations

    DeclSpec ReadSpec(bool isParameter) {
        DeclSpec decl;
        bool pointer = false;
        while (Peek().kind == TokenKind::Directive) {
            const Token head = Next();
            const std::string_view text = head.text;
            if (text == ".align") {
                decl.align = ExpectBounded("an alignment", 1, kMaxAlign);
                // A power of two shares no bit with the number below it: 16 & 15 is 0, while 24 &
                // 23 is 16.
                if ((decl.align & (decl.align - 1)) != 0) FailAt(head, "alignment must be a power of two");
            } else if (const VectorInfo* vector = FindByName(kVectors, text)) {
                // Every width in the table is above 1, so 1 can stand for none given yet.
                if (decl.vector != 1) FailAt(head, "vector width given twice");
                decl.vector = vector->width;
            } else if (const TypeInfo* type = FindType(text)) {
                if (decl.type != nullptr) FailAt(head, "type given twice");
                decl.type = type;
            } else if (text == ".attribute") {
                SkipParenthesised();
            } else if (isParameter && text == ".ptr") {
                // Lets one state space name follow, which is read and dropped; without .ptr before
                // it, that name is an error.
                pointer = true;
            } else if (pointer && (text == ".global" || text == ".const" || text == ".local" || text == ".shared")) {
                pointer = false;
            } else {
                FailAt(head, "unexpected directive in a declaration");
            }
        }
        if (decl.type == nullptr) FailAt(Peek(), "expected a type");
        return decl;
    }

    Declarator ReadDeclarator() {
        Declarator declarator;
        declarator.name = Expect(TokenKind::Identifier, "a name");
        while (AcceptPunct('[')) {
            if (declarator.dims.size() == kMaxDimensions) FailAt(declarator.name, "too many dimensions");
            if (!declarator.dims.empty() || !Peek().IsPunct(']')) {
                declarator.dims.push_back(ExpectBounded("an array size", 1, kMaxBytes));
            } else {
                declarator.dims.push_back(0);
            }
            ExpectPunct(']');
        }
        return declarator;
    }

    // Module variables go to `globals` (when not null); each variable is also
    // placed in every given space.
    void ReadVariables(bool isExtern, std::vector<PtxGlobal>* globals,
                       std::initializer_list<SpaceLayout*> spaces = {}) {
        const DeclSpec decl = ReadSpec(false);
        if (decl.type->typeClass == TypeClass::Predicate) FailAt(Peek(), "predicate variables live in registers");
        do {
            const Declarator declarator = ReadDeclarator();
            PtxGlobal variable{std::string(declarator.name.text), 0, static_cast<std::size_t>(decl.Alignment()), {}};
            InitializerLayout layout{decl.type, declarator.dims, {}, {}};
            if (decl.vector > 1) layout.dims.push_back(decl.vector);
            std::uint64_t size = decl.type->bytes;
            layout.stride.assign(layout.dims.size(), 0);
            // Runs from the innermost dimension outwards, so each stride is the size of everything
            // inside it; size ends as the whole variable, or 0 when the first dimension is open.
            for (std::size_t i = layout.dims.size(); i-- > 0;) {
                layout.stride[i] = size;
                size = Multiply(size, layout.dims[i], declarator.name);
            }
            if (AcceptPunct('=')) {
                if (globals == nullptr)
                    FailAt(declarator.name, "only .global and .const variables take initial values");
                const std::uint64_t count = ReadInitializer(layout, 0, 0);
                // An open first dimension takes its length from the list: .u32 t[] = {1, 2, 3} has
                // stride 4 and count 3, so 12 bytes.
                if (!layout.dims.empty() && layout.dims[0] == 0)
                    size = Multiply(layout.stride[0], count, declarator.name);
                variable.initializer = std::move(layout.bytes);
                initialBytesLeft_ -= variable.initializer.size();
            } else if (size == 0 && !isExtern) {
                FailAt(declarator.name, "array without a size");
            }
            variable.size = static_cast<std::size_t>(size);
            for (SpaceLayout* space : spaces) {
                const std::uint64_t offset = syntax::Place(space->bytes, size, decl.Alignment());
                if (space->limited && space->bytes > kMaxBytes) FailAt(declarator.name, "object too large");
                space->variables.push_back({variable.name, static_cast<std::size_t>(offset)});
            }
            if (globals != nullptr && !isExtern) {
                AddSymbol(declarator.name);
                globals->push_back(std::move(variable));
            }
        } while (AcceptPunct(','));
        ExpectPunct(';');
    }

    // Reads one value or one braced list at `level` of the layout, writing at
    // `offset`; returns how many items a braced list held. Recursion is bounded
    // by the number of dimensions.
    std::uint64_t ReadInitializer(InitializerLayout& layout, std::size_t level, std::uint64_t offset) {
        const Token open = Peek();
        if (!AcceptPunct('{')) {
            if (level != layout.dims.size()) FailAt(open, "expected '{'");
            ReadValue(layout, offset);
            return 1;
        }
        if (level == layout.dims.size()) FailAt(open, "too many braces");
        std::uint64_t count = 0;
        do {
            // An open dimension has no count to exceed. A list may also stop short of its
            // dimension, but an empty one fails, because a value is read before the closing brace
            // is looked for.
            if (layout.dims[level] != 0 && count == layout.dims[level]) FailAt(Peek(), "too many values");
            // Bounds count * stride by the remaining budget before the multiplication below, so a
            // huge inner dimension cannot push the offset far.
            if (count > initialBytesLeft_ / layout.stride[level]) FailAt(Peek(), "initial values too large");
            // In .u32 a[2][3] the strides are 12 and 4, so the value at [1][2] lands at 12 + 8 =
            // 20.
            ReadInitializer(layout, level + 1, offset + count * layout.stride[level]);
            ++count;
        } while (AcceptPunct(','));
        ExpectPunct('}');
        return count;
    }

    void ReadValue(InitializerLayout& layout, std::uint64_t offset) {
        const bool negative = AcceptPunct('-');
        const Token token = Next();
        if (token.kind == TokenKind::Identifier) FailAt(token, "address initial values are not supported");
        if (token.kind != TokenKind::Number) FailAt(token, "expected a value");
        const std::optional<Literal> literal = ParseNumber(token.text);
        if (!literal) FailAt(token, "malformed number");

        const TypeInfo& type = *layout.type;
        using Kind = Literal::Kind;
        // Integers; half-precision values are given as their bit patterns.
        if (type.typeClass != TypeClass::Float && literal->kind != Kind::Integer) FailAt(token, "expected an integer");
        const std::uint64_t bits = *syntax::LiteralBits(*literal, negative, type.type);

        if (offset + type.bytes > initialBytesLeft_) FailAt(token, "initial values too large");
        const std::size_t end = static_cast<std::size_t>(offset) + type.bytes;
        // Extends with zeros, never shrinks. For {{1}, {2}} in .u32 a[2][3], the second value ends
        // at byte 16, bytes 4 to 11 are zero, and the last 8 of the 24 are not stored.
        if (layout.bytes.size() < end) layout.bytes.resize(end);
        // A floating literal carries its sign in its own bits, so only negative integers ask for
        // the fill with ff, which matters only in types wider than 8 bytes.
        StoreLittleEndian(bits, negative && literal->kind == Kind::Integer, type.bytes, layout.bytes.data() + offset);
    }

    // ---- bodies

    // Reads statements up to the '}' that closes the body (already opened).
    // Nested blocks are counted, not recursed into.
    void ReadBody(PtxEntry* entry) {
        std::size_t registerUnits = 0;
        // bodyShared holds the body's own variables, while shared continues after the module's.
        // With 16 bytes at module level and a 64-byte array aligned to 4 here, they end at 64 and
        // 80. Module variables that come later in the text are not seen. bodyDynamic is not
        // stored; it brings the size check that the unlimited dynamic lacks.
        SpaceLayout bodyShared, shared = moduleShared_, bodyDynamic, dynamic = moduleDynamicShared_, local;
        std::size_t depth = 1;
        while (depth > 0) {
            const Token token = Peek();
            if (token.kind == TokenKind::End) FailAt(token, "expected '}'");
            if (AcceptPunct('{')) {
                ++depth;
            } else if (AcceptPunct('}')) {
                --depth;
            } else if (AcceptPunct(';')) {
            } else if (token.kind == TokenKind::Identifier) {
                Next();
                if (!AcceptPunct(':')) SkipStatement();  // a label, or an instruction
            } else if (AcceptDirective(".reg")) {
                ReadRegisters(registerUnits);
            } else if (AcceptDirective(".shared")) {
                ReadVariables(false, nullptr, {&bodyShared, &shared});
            } else if (AcceptDirective(".local")) {
                ReadVariables(false, nullptr, {&local});
            } else if (AcceptDirective(".extern")) {
                // Dynamic shared memory: sized at launch.
                if (!AcceptDirective(".shared")) FailAt(Peek(), "expected .shared");
                ReadVariables(true, nullptr, {&bodyDynamic, &dynamic});
            } else if (AcceptDirective(".loc")) {
                ReadLocation();
            } else {
                // Takes statements that begin with neither a name nor a directive handled above,
                // such as an instruction guarded by a predicate.
                SkipStatement();
            }
        }
        if (entry != nullptr) {
            // Declarations in nested blocks add to the same totals, so blocks that are never live
            // together still count separately, for registers as for memory.
            entry->registers = static_cast<int>(std::min<std::size_t>(registerUnits, kMaxRegisters));
            entry->sharedBytes = static_cast<std::size_t>(bodyShared.bytes);
            entry->localBytes = static_cast<std::size_t>(local.bytes);
            entry->sharedVariables = std::move(shared.variables);
            entry->sharedSpaceBytes = static_cast<std::size_t>(shared.bytes);
            // Only names are kept, the module's before the body's.
            for (PtxPlacement& variable : dynamic.variables) entry->dynamicShared.push_back(std::move(variable.name));
            entry->localVariables = std::move(local.variables);
        }
    }

    void ReadRegisters(std::size_t& units) {
        const DeclSpec decl = ReadSpec(false);
        const std::uint64_t perRegister = std::uint64_t{decl.type->registerUnits} * decl.vector;
        do {
            Expect(TokenKind::Identifier, "a register name");
            std::uint64_t count = 1;
            if (AcceptPunct('<')) {
                count = ExpectBounded("a register count", 1, kMaxBytes);
                ExpectPunct('>');
            }
            // Capped at each step, so that any number of declarations cannot wrap the sum;
            // ReadBody applies the much lower final limit.
            units = static_cast<std::size_t>(std::min<std::uint64_t>(units + count * perRegister, kMaxBytes));
        } while (AcceptPunct(','));
        ExpectPunct(';');
    }

    // A view of the caller's text, which must stay alive while the parser runs.
    std::string_view text_;
    PtxModule module_;
    std::set<std::string> symbols_;
    std::size_t initialBytesLeft_ = kMaxInitializerBytes;  // for the whole module
    // The module's .shared variables so far, which entries after them see.
    SpaceLayout moduleShared_{{}, 0, false}, moduleDynamicShared_{{}, 0, false};
};

}  // namespace

// Writes *error only on failure, and error may be null. Only syntax errors are caught, so other
// exceptions, such as a failed allocation, reach the caller. A module read in part is dropped with
// the parser.
std::optional<PtxModule> ReadPtx(std::string_view text, std::string* error) {
    try {
        return Parser(text).Run();
    } catch (const SyntaxError& failure) {
        if (error != nullptr) *error = failure.message;
        return std::nullopt;
    }
}

}  // namespace softgpu
