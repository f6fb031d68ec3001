#include "ptx_reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>

namespace softgpu {
namespace {

// Limits that keep any input cheap: no object is larger than a device could
// hold, and the initial bytes of all variables together (a short initialiser
// can place a value far into a variable) stay small.
constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 40;
constexpr std::size_t kMaxInitializerBytes = std::size_t{16} << 20;
constexpr std::uint64_t kMaxAlign = std::uint64_t{1} << 16;
constexpr std::size_t kMaxDimensions = 8;
constexpr std::uint64_t kMaxRegisters = 255;
constexpr std::uint64_t kMaxThreads = 0x7fffffff;

// ---------------------------------------------------------------- types

enum class TypeClass { Integer, Float, Half, Predicate };

struct TypeInfo {
    std::string_view name;
    unsigned bytes;
    unsigned registerUnits;  // 32-bit units a register of this type takes
    TypeClass typeClass;
};

constexpr TypeInfo kTypes[] = {
    {".b8", 1, 1, TypeClass::Integer},    {".u8", 1, 1, TypeClass::Integer},    {".s8", 1, 1, TypeClass::Integer},
    {".b16", 2, 1, TypeClass::Integer},   {".u16", 2, 1, TypeClass::Integer},   {".s16", 2, 1, TypeClass::Integer},
    {".b32", 4, 1, TypeClass::Integer},   {".u32", 4, 1, TypeClass::Integer},   {".s32", 4, 1, TypeClass::Integer},
    {".b64", 8, 2, TypeClass::Integer},   {".u64", 8, 2, TypeClass::Integer},   {".s64", 8, 2, TypeClass::Integer},
    {".b128", 16, 4, TypeClass::Integer}, {".f32", 4, 1, TypeClass::Float},     {".f64", 8, 2, TypeClass::Float},
    {".f16", 2, 1, TypeClass::Half},      {".bf16", 2, 1, TypeClass::Half},     {".f16x2", 4, 1, TypeClass::Half},
    {".bf16x2", 4, 1, TypeClass::Half},   {".pred", 1, 0, TypeClass::Predicate},
};

const TypeInfo* FindType(std::string_view name) {
    for (const TypeInfo& type : kTypes) {
        if (type.name == name) return &type;
    }
    return nullptr;
}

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
    {".maxntid", 3, true},           {".reqntid", 3, true},         {".minnctapersm", 1, false},
    {".maxnctapersm", 1, false},     {".maxnreg", 1, false},        {".noreturn", 0, false},
    {".reqnctapercluster", 3, false}, {".explicitcluster", 0, false}, {".maxclusterrank", 1, false},
};

constexpr std::string_view kLinkages[] = {".visible", ".extern", ".weak", ".common"};

template <typename Table>
auto FindByName(const Table& table, std::string_view name) -> decltype(&table[0]) {
    for (const auto& row : table) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

// ---------------------------------------------------------------- lexer

struct SyntaxError {
    std::string message;
};

enum class TokenKind { End, Identifier, Directive, Number, String, Punct };

struct Token {
    TokenKind kind = TokenKind::End;
    std::string_view text;
    std::size_t line = 1;

    bool Is(TokenKind k, std::string_view t) const { return kind == k && text == t; }
    bool IsPunct(char c) const { return kind == TokenKind::Punct && text.size() == 1 && text[0] == c; }
    bool IsDirective(std::string_view t) const { return Is(TokenKind::Directive, t); }
};

[[noreturn]] void Fail(std::size_t line, std::string message) {
    throw SyntaxError{"line " + std::to_string(line) + ": " + std::move(message)};
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_' || c == '$'; }

class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    const Token& Peek() {
        if (!peeked_) {
            peek_ = Scan();
            peeked_ = true;
        }
        return peek_;
    }

    Token Next() {
        Token token = Peek();
        peeked_ = false;
        return token;
    }

private:
    char At(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

    void SkipSpaceAndComments() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '\n') {
                ++line_;
                ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
                ++pos_;
            } else if (c == '/' && At(pos_ + 1) == '/') {
                const std::size_t end = text_.find('\n', pos_);
                pos_ = end == std::string_view::npos ? text_.size() : end;
            } else if (c == '/' && At(pos_ + 1) == '*') {
                const std::size_t end = text_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) Fail(line_, "unterminated comment");
                for (std::size_t i = pos_; i < end; ++i) line_ += text_[i] == '\n';
                pos_ = end + 2;
            } else {
                return;
            }
        }
    }

    Token Make(TokenKind kind, std::size_t start) { return Token{kind, text_.substr(start, pos_ - start), line_}; }

    Token Scan() {
        SkipSpaceAndComments();
        const std::size_t start = pos_;
        if (pos_ >= text_.size()) return Token{TokenKind::End, {}, line_};
        const char c = text_[pos_];
        if (IsLetter(c) || c == '_' || c == '$' || c == '%') {
            ++pos_;
            while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
            // A prefix character alone is no name.
            if (!IsLetter(c) && pos_ - start == 1) Fail(line_, "malformed name");
            return Make(TokenKind::Identifier, start);
        }
        // Modifiers may begin with a digit, as in tex.2d.
        if (c == '.' && (IsLetter(At(pos_ + 1)) || At(pos_ + 1) == '_' || IsDigit(At(pos_ + 1)))) {
            ++pos_;
            while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
            return Make(TokenKind::Directive, start);
        }
        if (IsDigit(c)) return ScanNumber(start);
        if (c == '"') return ScanString(start);
        if (std::strchr("{}()[];,:<>=+-*/@!|&^~?", c) != nullptr) {
            ++pos_;
            return Make(TokenKind::Punct, start);
        }
        static constexpr char kHex[] = "0123456789abcdef";
        const auto byte = static_cast<unsigned char>(c);
        Fail(line_, std::string("unexpected character \\x") + kHex[byte >> 4] + kHex[byte & 15]);
    }

    Token ScanNumber(std::size_t start) {
        // Hexadecimal, binary and bit-pattern floats have no exponent sign.
        const char second = At(start + 1);
        const bool prefixed = text_[start] == '0' && std::strchr("xXbBfFdD", second) != nullptr && second != '\0';
        ++pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            const char before = text_[pos_ - 1];
            if (IsNameChar(c) || c == '.' || (!prefixed && (c == '+' || c == '-') && (before == 'e' || before == 'E'))) {
                ++pos_;
            } else {
                break;
            }
        }
        return Make(TokenKind::Number, start);
    }

    Token ScanString(std::size_t start) {
        ++pos_;
        while (pos_ < text_.size() && text_[pos_] != '"') {
            if (text_[pos_] == '\n') break;
            pos_ += text_[pos_] == '\\' ? 2 : 1;
        }
        if (pos_ >= text_.size() || text_[pos_] != '"') Fail(line_, "unterminated string");
        ++pos_;
        return Make(TokenKind::String, start);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    Token peek_;
    bool peeked_ = false;
};

// ---------------------------------------------------------------- numbers

struct Literal {
    enum class Kind { Integer, Real, Bits32, Bits64 } kind = Kind::Integer;
    std::uint64_t bits = 0;  // Integer, Bits32, Bits64
    double real = 0;
};

bool DigitValue(char c, unsigned base, unsigned& value) {
    if (IsDigit(c)) {
        value = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
        value = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
        value = static_cast<unsigned>(c - 'A' + 10);
    } else {
        return false;
    }
    return value < base;
}

bool ParseDigits(std::string_view digits, unsigned base, std::uint64_t& out) {
    if (digits.empty()) return false;
    std::uint64_t value = 0;
    for (const char c : digits) {
        unsigned digit = 0;
        if (!DigitValue(c, base, digit) || value > (UINT64_MAX - digit) / base) return false;
        value = value * base + digit;
    }
    out = value;
    return true;
}

std::optional<Literal> DecodeNumber(std::string_view text) {
    Literal literal;
    const std::string_view prefix = text.substr(0, 2);
    if (prefix == "0f" || prefix == "0F" || prefix == "0d" || prefix == "0D") {
        const bool single = prefix[1] == 'f' || prefix[1] == 'F';
        literal.kind = single ? Literal::Kind::Bits32 : Literal::Kind::Bits64;
        if (text.size() != (single ? 10u : 18u) || !ParseDigits(text.substr(2), 16, literal.bits)) return std::nullopt;
        return literal;
    }
    const bool hexOrBinary = prefix == "0x" || prefix == "0X" || prefix == "0b" || prefix == "0B";
    if (!hexOrBinary && text.find_first_of(".eE") != std::string_view::npos) {
        literal.kind = Literal::Kind::Real;
        const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), literal.real);
        if (status != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return literal;
    }
    if (text.back() == 'U' || text.back() == 'u') text.remove_suffix(1);
    unsigned base = 10;
    if (hexOrBinary) {
        base = prefix[1] == 'x' || prefix[1] == 'X' ? 16 : 2;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    if (!ParseDigits(text, base, literal.bits)) return std::nullopt;
    return literal;
}

// Stores value little-endian in the first `bytes` bytes at `out` (truncating, as
// two's complement for negative values).
void StoreLittleEndian(std::uint64_t value, bool negative, unsigned bytes, unsigned char* out) {
    for (unsigned i = 0; i < bytes; ++i) {
        out[i] = static_cast<unsigned char>(i < 8 ? value >> (8 * i) : negative ? 0xffu : 0u);
    }
}

template <typename To, typename From>
std::uint64_t BitsOf(From value) {
    const To converted = static_cast<To>(value);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &converted, sizeof converted);
    return bits;
}

// ---------------------------------------------------------------- parser

struct DeclSpec {
    const TypeInfo* type = nullptr;
    unsigned vector = 1;
    std::uint64_t align = 0;  // 0 = natural

    std::uint64_t ElementBytes() const { return std::uint64_t{type->bytes} * vector; }
    std::uint64_t Alignment() const { return align != 0 ? align : ElementBytes(); }
};

struct Declarator {
    Token name;
    std::vector<std::uint64_t> dims;  // 0 for an open first dimension: name[]
};

// Where one variable's initial bytes go while its initialiser is read.
struct InitializerLayout {
    const TypeInfo* type;
    std::vector<std::uint64_t> dims;    // the declarator's dimensions, then the vector width
    std::vector<std::uint64_t> stride;  // bytes per step at each level
    std::vector<unsigned char> bytes;
};

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t align) { return (value + align - 1) / align * align; }

class Parser {
public:
    explicit Parser(std::string_view text) : lexer_(text) {}

    PtxModule Run() {
        ReadHeader();
        while (lexer_.Peek().kind != TokenKind::End) ReadModuleStatement();
        return std::move(module_);
    }

private:
    // ---- token helpers

    [[noreturn]] void FailAt(const Token& token, const std::string& message) {
        if (token.kind == TokenKind::End) Fail(token.line, message + " at the end of the text");
        Fail(token.line, message + " at '" + std::string(token.text.substr(0, 40)) + "'");
    }

    bool AcceptPunct(char c) {
        if (!lexer_.Peek().IsPunct(c)) return false;
        lexer_.Next();
        return true;
    }

    bool AcceptDirective(std::string_view name) {
        if (!lexer_.Peek().IsDirective(name)) return false;
        lexer_.Next();
        return true;
    }

    void ExpectPunct(char c) {
        if (!AcceptPunct(c)) FailAt(lexer_.Peek(), std::string("expected '") + c + "'");
    }

    Token Expect(TokenKind kind, const char* what) {
        if (lexer_.Peek().kind != kind) FailAt(lexer_.Peek(), std::string("expected ") + what);
        return lexer_.Next();
    }

    std::uint64_t ExpectInteger(const char* what) {
        const Token token = Expect(TokenKind::Number, what);
        const std::optional<Literal> literal = DecodeNumber(token.text);
        if (!literal || literal->kind != Literal::Kind::Integer) FailAt(token, std::string("expected ") + what);
        return literal->bits;
    }

    std::uint64_t ExpectBounded(const char* what, std::uint64_t low, std::uint64_t high) {
        const Token at = lexer_.Peek();
        const std::uint64_t value = ExpectInteger(what);
        if (value < low || value > high) FailAt(at, std::string(what) + " out of range");
        return value;
    }

    std::uint64_t Multiply(std::uint64_t a, std::uint64_t b, const Token& at) {
        if (b != 0 && a > kMaxBytes / b) FailAt(at, "object too large");
        return a * b;
    }

    void AddSymbol(const Token& name) {
        if (!symbols_.insert(std::string(name.text)).second) FailAt(name, "duplicate definition");
    }

    // ---- module structure

    void ReadHeader() {
        const Token version = lexer_.Next();
        if (!version.IsDirective(".version")) FailAt(version, "the module must begin with .version");
        const Token number = Expect(TokenKind::Number, "a version number");
        const std::size_t dot = number.text.find('.');
        std::uint64_t major = 0, minor = 0;
        if (dot == std::string_view::npos || !ParseDigits(number.text.substr(0, dot), 10, major) ||
            !ParseDigits(number.text.substr(dot + 1), 10, minor) || major < 1 || major > 99 || minor > 99) {
            FailAt(number, "malformed version");
        }
        module_.versionMajor = static_cast<int>(major);
        module_.versionMinor = static_cast<int>(minor);

        const Token target = lexer_.Next();
        if (!target.IsDirective(".target")) FailAt(target, "expected .target after .version");
        const Token architecture = Expect(TokenKind::Identifier, "a target architecture");
        if (!architecture.text.starts_with("sm_") && !architecture.text.starts_with("compute_")) {
            FailAt(architecture, "unknown target architecture");
        }
        module_.target = architecture.text;
        while (AcceptPunct(',')) Expect(TokenKind::Identifier, "a target option");

        module_.addressSize = 32;
        if (AcceptDirective(".address_size")) {
            const Token at = lexer_.Peek();
            module_.addressSize = static_cast<int>(ExpectBounded("an address size", 32, 64));
            if (module_.addressSize != 32 && module_.addressSize != 64) FailAt(at, "address size must be 32 or 64");
        }
    }

    void ReadModuleStatement() {
        bool isExtern = false;
        while (lexer_.Peek().kind == TokenKind::Directive && FindLinkage(lexer_.Peek().text)) {
            isExtern |= lexer_.Next().text == ".extern";
        }
        const Token head = lexer_.Next();
        if (head.kind != TokenKind::Directive) FailAt(head, "expected a directive");
        if (head.text == ".entry") {
            ReadEntry(isExtern);
        } else if (head.text == ".func") {
            ReadFunction();
        } else if (head.text == ".global" || head.text == ".const") {
            ReadVariables(isExtern, &module_.globals, nullptr);
        } else if (head.text == ".shared" || head.text == ".local" || head.text == ".tex") {
            ReadVariables(isExtern, nullptr, nullptr);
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
        if (AcceptPunct('(') && !AcceptPunct(')')) {
            std::set<std::string_view> names;
            do {
                PtxParameter parameter = ReadParameter(names);
                entry.parameters.push_back(std::move(parameter));
            } while (AcceptPunct(','));
            ExpectPunct(')');
        }
        ReadPerformanceDirectives(entry);
        if (isExtern) {
            ExpectPunct(';');  // a declaration: defined elsewhere, nothing to run here
            return;
        }
        AddSymbol(name);
        ExpectPunct('{');
        ReadBody(&entry);
        module_.entries.push_back(std::move(entry));
    }

    PtxParameter ReadParameter(std::set<std::string_view>& names) {
        const Token param = lexer_.Next();
        if (!param.IsDirective(".param")) FailAt(param, "expected .param");
        const DeclSpec decl = ReadSpec(true);
        const Declarator declarator = ReadDeclarator();
        if (!names.insert(declarator.name.text).second) FailAt(declarator.name, "duplicate parameter");
        std::uint64_t size = decl.ElementBytes();
        for (const std::uint64_t dim : declarator.dims) {
            if (dim == 0) FailAt(declarator.name, "parameter needs a size");
            size = Multiply(size, dim, declarator.name);
        }
        return PtxParameter{std::string(declarator.name.text), static_cast<std::size_t>(size),
                            static_cast<std::size_t>(decl.Alignment())};
    }

    void ReadPerformanceDirectives(PtxEntry& entry) {
        while (lexer_.Peek().kind == TokenKind::Directive) {
            const Token head = lexer_.Next();
            if (head.text == ".pragma") {
                SkipStatement();
                continue;
            }
            const PerformanceDirective* directive = FindByName(kPerformanceDirectives, head.text);
            if (directive == nullptr) FailAt(head, "unknown entry directive");
            std::uint64_t product = 1;
            for (int count = 0; count < directive->maxValues && (count == 0 || AcceptPunct(',')); ++count) {
                product *= ExpectBounded("a directive value", 1, kMaxThreads);
                if (product > kMaxThreads) FailAt(head, "thread count too large");
            }
            if (directive->limitsThreads) {
                const int limit = static_cast<int>(product);
                entry.maxThreadsPerBlock = entry.maxThreadsPerBlock == 0 ? limit : std::min(entry.maxThreadsPerBlock, limit);
            }
        }
    }

    // Device functions are not launched; their bodies are only checked for
    // structure. A prototype (ending in ';') may precede the definition.
    void ReadFunction() {
        if (lexer_.Peek().IsPunct('(')) SkipParenthesised();
        const Token name = Expect(TokenKind::Identifier, "a function name");
        if (lexer_.Peek().IsPunct('(')) SkipParenthesised();
        PtxEntry ignored;
        ReadPerformanceDirectives(ignored);
        if (AcceptPunct(';')) return;
        AddSymbol(name);
        ExpectPunct('{');
        ReadBody(nullptr);
    }

    void SkipParenthesised() {
        ExpectPunct('(');
        for (;;) {
            const Token token = lexer_.Next();
            if (token.IsPunct(')')) return;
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
            const Token token = lexer_.Next();
            if (token.IsPunct('}')) return;
            if (token.kind == TokenKind::End || token.IsPunct('{')) FailAt(token, "expected '}'");
        }
    }

    // ---- declarations

    DeclSpec ReadSpec(bool isParameter) {
        DeclSpec decl;
        bool pointer = false;
        while (lexer_.Peek().kind == TokenKind::Directive) {
            const Token head = lexer_.Next();
            const std::string_view text = head.text;
            if (text == ".align") {
                decl.align = ExpectBounded("an alignment", 1, kMaxAlign);
                if ((decl.align & (decl.align - 1)) != 0) FailAt(head, "alignment must be a power of two");
            } else if (const VectorInfo* vector = FindByName(kVectors, text)) {
                if (decl.vector != 1) FailAt(head, "vector width given twice");
                decl.vector = vector->width;
            } else if (const TypeInfo* type = FindType(text)) {
                if (decl.type != nullptr) FailAt(head, "type given twice");
                decl.type = type;
            } else if (text == ".attribute") {
                SkipParenthesised();
            } else if (isParameter && text == ".ptr") {
                pointer = true;
            } else if (pointer && (text == ".global" || text == ".const" || text == ".local" || text == ".shared")) {
                pointer = false;
            } else {
                FailAt(head, "unexpected directive in a declaration");
            }
        }
        if (decl.type == nullptr) FailAt(lexer_.Peek(), "expected a type");
        return decl;
    }

    Declarator ReadDeclarator() {
        Declarator declarator;
        declarator.name = Expect(TokenKind::Identifier, "a name");
        while (AcceptPunct('[')) {
            if (declarator.dims.size() == kMaxDimensions) FailAt(declarator.name, "too many dimensions");
            if (!declarator.dims.empty() || !lexer_.Peek().IsPunct(']')) {
                declarator.dims.push_back(ExpectBounded("an array size", 1, kMaxBytes));
            } else {
                declarator.dims.push_back(0);
            }
            ExpectPunct(']');
        }
        return declarator;
    }

    // Module variables go to `globals` (when not null), entry-level ones add
    // their laid-out size to `*bytes` (when not null).
    void ReadVariables(bool isExtern, std::vector<PtxGlobal>* globals, std::size_t* bytes) {
        const DeclSpec decl = ReadSpec(false);
        if (decl.type->typeClass == TypeClass::Predicate) FailAt(lexer_.Peek(), "predicate variables live in registers");
        do {
            const Declarator declarator = ReadDeclarator();
            PtxGlobal variable{std::string(declarator.name.text), 0, static_cast<std::size_t>(decl.Alignment()), {}};
            InitializerLayout layout{decl.type, declarator.dims, {}, {}};
            if (decl.vector > 1) layout.dims.push_back(decl.vector);
            std::uint64_t size = decl.type->bytes;
            layout.stride.assign(layout.dims.size(), 0);
            for (std::size_t i = layout.dims.size(); i-- > 0;) {
                layout.stride[i] = size;
                size = Multiply(size, layout.dims[i], declarator.name);
            }
            if (AcceptPunct('=')) {
                if (globals == nullptr) FailAt(declarator.name, "only .global and .const variables take initial values");
                const std::uint64_t count = ReadInitializer(layout, 0, 0);
                if (!layout.dims.empty() && layout.dims[0] == 0) size = Multiply(layout.stride[0], count, declarator.name);
                variable.initializer = std::move(layout.bytes);
                initialBytesLeft_ -= variable.initializer.size();
            } else if (size == 0 && !isExtern) {
                FailAt(declarator.name, "array without a size");
            }
            variable.size = static_cast<std::size_t>(size);
            if (bytes != nullptr) {
                const std::uint64_t end = AlignUp(*bytes, decl.Alignment()) + size;
                if (end > kMaxBytes) FailAt(declarator.name, "object too large");
                *bytes = static_cast<std::size_t>(end);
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
        const Token open = lexer_.Peek();
        if (!AcceptPunct('{')) {
            if (level != layout.dims.size()) FailAt(open, "expected '{'");
            ReadValue(layout, offset);
            return 1;
        }
        if (level == layout.dims.size()) FailAt(open, "too many braces");
        std::uint64_t count = 0;
        do {
            if (layout.dims[level] != 0 && count == layout.dims[level]) FailAt(lexer_.Peek(), "too many values");
            if (count > initialBytesLeft_ / layout.stride[level]) FailAt(lexer_.Peek(), "initial values too large");
            ReadInitializer(layout, level + 1, offset + count * layout.stride[level]);
            ++count;
        } while (AcceptPunct(','));
        ExpectPunct('}');
        return count;
    }

    void ReadValue(InitializerLayout& layout, std::uint64_t offset) {
        const bool negative = AcceptPunct('-');
        const Token token = lexer_.Next();
        if (token.kind == TokenKind::Identifier) FailAt(token, "address initial values are not supported");
        if (token.kind != TokenKind::Number) FailAt(token, "expected a value");
        const std::optional<Literal> literal = DecodeNumber(token.text);
        if (!literal) FailAt(token, "malformed number");

        const TypeInfo& type = *layout.type;
        std::uint64_t bits = 0;
        using Kind = Literal::Kind;
        if (type.typeClass == TypeClass::Float && type.bytes == 4) {
            switch (literal->kind) {
            case Kind::Integer: bits = BitsOf<float>(static_cast<double>(literal->bits)); break;
            case Kind::Real: bits = BitsOf<float>(literal->real); break;
            case Kind::Bits32: bits = literal->bits; break;
            case Kind::Bits64: bits = BitsOf<float>(std::bit_cast<double>(literal->bits)); break;
            }
            if (negative) bits ^= std::uint64_t{1} << 31;
        } else if (type.typeClass == TypeClass::Float) {
            switch (literal->kind) {
            case Kind::Integer: bits = BitsOf<double>(static_cast<double>(literal->bits)); break;
            case Kind::Real: bits = BitsOf<double>(literal->real); break;
            case Kind::Bits32: bits = BitsOf<double>(std::bit_cast<float>(static_cast<std::uint32_t>(literal->bits))); break;
            case Kind::Bits64: bits = literal->bits; break;
            }
            if (negative) bits ^= std::uint64_t{1} << 63;
        } else {
            // Integers; half-precision values are given as their bit patterns.
            if (literal->kind != Kind::Integer) FailAt(token, "expected an integer");
            bits = negative ? ~literal->bits + 1 : literal->bits;
        }

        if (offset + type.bytes > initialBytesLeft_) FailAt(token, "initial values too large");
        const std::size_t end = static_cast<std::size_t>(offset) + type.bytes;
        if (layout.bytes.size() < end) layout.bytes.resize(end);
        StoreLittleEndian(bits, negative && literal->kind == Kind::Integer, type.bytes, layout.bytes.data() + offset);
    }

    // ---- bodies

    // Reads statements up to the '}' that closes the body (already opened).
    // Nested blocks are counted, not recursed into.
    void ReadBody(PtxEntry* entry) {
        std::size_t registerUnits = 0, sharedBytes = 0, localBytes = 0;
        std::size_t depth = 1;
        while (depth > 0) {
            const Token token = lexer_.Peek();
            if (token.kind == TokenKind::End) FailAt(token, "expected '}'");
            if (AcceptPunct('{')) {
                ++depth;
            } else if (AcceptPunct('}')) {
                --depth;
            } else if (AcceptPunct(';')) {
            } else if (token.kind == TokenKind::Identifier) {
                lexer_.Next();
                if (!AcceptPunct(':')) SkipStatement();  // a label, or an instruction
            } else if (AcceptDirective(".reg")) {
                ReadRegisters(registerUnits);
            } else if (AcceptDirective(".shared")) {
                ReadVariables(false, nullptr, &sharedBytes);
            } else if (AcceptDirective(".local")) {
                ReadVariables(false, nullptr, &localBytes);
            } else if (AcceptDirective(".extern")) {
                std::size_t ignored = 0;  // dynamic shared memory: sized at launch
                if (!AcceptDirective(".shared")) FailAt(lexer_.Peek(), "expected .shared");
                ReadVariables(true, nullptr, &ignored);
            } else if (AcceptDirective(".loc")) {
                ReadLocation();
            } else {
                SkipStatement();
            }
        }
        if (entry != nullptr) {
            entry->registers = static_cast<int>(std::min<std::size_t>(registerUnits, kMaxRegisters));
            entry->sharedBytes = sharedBytes;
            entry->localBytes = localBytes;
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
            units = static_cast<std::size_t>(std::min<std::uint64_t>(units + count * perRegister, kMaxBytes));
        } while (AcceptPunct(','));
        ExpectPunct(';');
    }

    // .loc file line column [, function_name label[+offset]] [, inlined_at file line column]
    void ReadLocation() {
        for (int i = 0; i < 3; ++i) ExpectInteger("a source position");
        while (AcceptPunct(',')) {
            const Token key = Expect(TokenKind::Identifier, "function_name or inlined_at");
            if (key.text == "function_name") {
                Expect(TokenKind::Identifier, "a label");
                if (AcceptPunct('+')) ExpectInteger("an offset");
            } else if (key.text == "inlined_at") {
                for (int i = 0; i < 3; ++i) ExpectInteger("a source position");
            } else {
                FailAt(key, "unknown .loc attribute");
            }
        }
    }

    // Skips the rest of a statement up to its ';'. Braces inside it (vector
    // operands) must balance within the statement.
    void SkipStatement() {
        std::size_t depth = 0;
        for (;;) {
            const Token token = lexer_.Next();
            if (token.kind == TokenKind::End) FailAt(token, "expected ';'");
            if (token.IsPunct(';') && depth == 0) return;
            if (token.IsPunct('{')) ++depth;
            if (token.IsPunct('}')) {
                if (depth == 0) FailAt(token, "expected ';'");
                --depth;
            }
        }
    }

    Lexer lexer_;
    PtxModule module_;
    std::set<std::string> symbols_;
    std::size_t initialBytesLeft_ = kMaxInitializerBytes;  // for the whole module
};

}  // namespace

std::optional<PtxModule> ReadPtx(std::string_view text, std::string* error) {
    try {
        return Parser(text).Run();
    } catch (const SyntaxError& failure) {
        if (error != nullptr) *error = failure.message;
        return std::nullopt;
    }
}

}  // namespace softgpu
