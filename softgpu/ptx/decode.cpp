// Decodes the entries of a PTX module into programs. The module was already
// read for its declarations (ReadPtx); this reads the bodies' instructions.
#include <chrono>
#include <cstdlib>
#include <unordered_map>

#include "ops.h"

namespace softgpu::ptx {
namespace {

struct DecodeError {
    std::string message;
};

[[noreturn]] void Fail(std::size_t line, const std::string& message) {
    throw DecodeError{"line " + std::to_string(line) + ": " + message};
}

// ---------------------------------------------------------------- tokens

enum class Tok { End, Ident, Dot, Number, String, Punct };

struct Token {
    Tok kind = Tok::End;
    std::string_view text;
    std::size_t line = 0;
    bool Is(char c) const { return kind == Tok::Punct && text.size() == 1 && text[0] == c; }
};

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWord(char c) { return IsAlpha(c) || IsDigit(c) || c == '_' || c == '$'; }

std::vector<Token> Tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t line = 1, i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
            ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            while (i < n && text[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const std::size_t end = text.find("*/", i + 2);
            const std::size_t stop = end == std::string_view::npos ? n : end + 2;
            for (; i < stop; ++i) line += text[i] == '\n';
        } else if (IsAlpha(c) || c == '_' || c == '$' || c == '%') {
            const std::size_t start = i++;
            while (i < n && IsWord(text[i])) ++i;
            tokens.push_back({Tok::Ident, text.substr(start, i - start), line});
        } else if (c == '.' && i + 1 < n && IsWord(text[i + 1])) {
            const std::size_t start = i++;
            while (i < n && (IsWord(text[i]) || (text[i] == ':' && i + 1 < n && text[i + 1] == ':'))) i += text[i] == ':' ? 2 : 1;
            tokens.push_back({Tok::Dot, text.substr(start, i - start), line});
        } else if (IsDigit(c)) {
            const std::size_t start = i++;
            while (i < n && (IsWord(text[i]) || text[i] == '.' ||
                             ((text[i] == '+' || text[i] == '-') && (text[i - 1] == 'e' || text[i - 1] == 'E') &&
                              !(text[start] == '0' && start + 1 < n && std::strchr("xXfFdD", text[start + 1]) && text[start + 1] != '\0'))))
                ++i;
            tokens.push_back({Tok::Number, text.substr(start, i - start), line});
        } else if (c == '"') {
            const std::size_t start = i++;
            while (i < n && text[i] != '"' && text[i] != '\n') ++i;
            if (i < n && text[i] == '"') ++i;
            tokens.push_back({Tok::String, text.substr(start, i - start), line});
        } else {
            tokens.push_back({Tok::Punct, text.substr(i, 1), line});
            ++i;
        }
    }
    tokens.push_back({Tok::End, {}, line});
    return tokens;
}

// ---------------------------------------------------------------- types

enum class Ty : std::uint8_t { None, B8, U8, S8, B16, U16, S16, B32, U32, S32, B64, U64, S64, F16, F32, F64, Pred };

struct TypeRow {
    std::string_view name;
    Ty type;
    unsigned bytes;
};
constexpr TypeRow kTypes[] = {
    {".b8", Ty::B8, 1},    {".u8", Ty::U8, 1},    {".s8", Ty::S8, 1},   {".b16", Ty::B16, 2}, {".u16", Ty::U16, 2},
    {".s16", Ty::S16, 2},  {".b32", Ty::B32, 4},  {".u32", Ty::U32, 4}, {".s32", Ty::S32, 4}, {".b64", Ty::B64, 8},
    {".u64", Ty::U64, 8},  {".s64", Ty::S64, 8},  {".f16", Ty::F16, 2}, {".f32", Ty::F32, 4}, {".f64", Ty::F64, 8},
    {".pred", Ty::Pred, 1},
};

const TypeRow* FindType(std::string_view name) {
    for (const TypeRow& row : kTypes)
        if (row.name == name) return &row;
    return nullptr;
}

bool IsFloat(Ty t) { return t == Ty::F32 || t == Ty::F64; }

template <class T>
struct Tag {
    using type = T;
};

// Calls pick with the host type of a PTX type; nullptr for types it has none for.
template <class Pick>
ExecFn ByType(Ty t, Pick pick) {
    switch (t) {
        case Ty::B8: case Ty::U8: return pick(Tag<std::uint8_t>{});
        case Ty::S8: return pick(Tag<std::int8_t>{});
        case Ty::B16: case Ty::U16: return pick(Tag<std::uint16_t>{});
        case Ty::S16: return pick(Tag<std::int16_t>{});
        case Ty::B32: case Ty::U32: return pick(Tag<std::uint32_t>{});
        case Ty::S32: return pick(Tag<std::int32_t>{});
        case Ty::B64: case Ty::U64: return pick(Tag<std::uint64_t>{});
        case Ty::S64: return pick(Tag<std::int64_t>{});
        case Ty::F32: return pick(Tag<float>{});
        case Ty::F64: return pick(Tag<double>{});
        case Ty::Pred: return pick(Tag<std::uint8_t>{});  // readers take bit 0
        default: return nullptr;
    }
}

// ---------------------------------------------------------------- numbers

struct Literal {
    enum class Kind { Integer, Real, Bits32, Bits64 } kind = Kind::Integer;
    std::uint64_t bits = 0;
    double real = 0;
};

std::optional<Literal> ParseNumber(std::string_view text) {
    Literal literal;
    const std::string s(text);
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'f' || s[1] == 'F' || s[1] == 'd' || s[1] == 'D')) {
        const bool single = s[1] == 'f' || s[1] == 'F';
        if (s.size() != (single ? 10u : 18u)) return std::nullopt;
        char* end = nullptr;
        literal.bits = std::strtoull(s.c_str() + 2, &end, 16);
        if (*end != '\0') return std::nullopt;
        literal.kind = single ? Literal::Kind::Bits32 : Literal::Kind::Bits64;
        return literal;
    }
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const bool binary = s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B');
    if (!hex && !binary && s.find_first_of(".eE") != std::string::npos) {
        char* end = nullptr;
        literal.real = std::strtod(s.c_str(), &end);
        if (*end != '\0') return std::nullopt;
        literal.kind = Literal::Kind::Real;
        return literal;
    }
    std::string digits = s;
    if (!digits.empty() && (digits.back() == 'U' || digits.back() == 'u')) digits.pop_back();
    int base = 10;
    if (hex) base = 16, digits = digits.substr(2);
    else if (binary) base = 2, digits = digits.substr(2);
    else if (digits.size() > 1 && digits[0] == '0') base = 8;
    if (digits.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    literal.bits = std::strtoull(digits.c_str(), &end, base);
    if (*end != '\0' || errno != 0) return std::nullopt;
    return literal;
}

// The bits of a literal as an operand of type t; nullopt for a decimal real
// given for an integer type.
std::optional<std::uint64_t> LiteralBits(const Literal& literal, bool negative, Ty t) {
    using Kind = Literal::Kind;
    if (t == Ty::F32) {
        float f = 0;
        switch (literal.kind) {
            case Kind::Integer: f = static_cast<float>(literal.bits); break;
            case Kind::Real: f = static_cast<float>(literal.real); break;
            case Kind::Bits32: f = std::bit_cast<float>(static_cast<std::uint32_t>(literal.bits)); break;
            case Kind::Bits64: f = static_cast<float>(std::bit_cast<double>(literal.bits)); break;
        }
        return std::bit_cast<std::uint32_t>(negative ? -f : f);
    }
    if (t == Ty::F64) {
        double f = 0;
        switch (literal.kind) {
            case Kind::Integer: f = static_cast<double>(literal.bits); break;
            case Kind::Real: f = literal.real; break;
            case Kind::Bits32: f = std::bit_cast<float>(static_cast<std::uint32_t>(literal.bits)); break;
            case Kind::Bits64: f = std::bit_cast<double>(literal.bits); break;
        }
        return std::bit_cast<std::uint64_t>(negative ? -f : f);
    }
    // A decimal real has no place among integers (a bit pattern, 0f or 0d,
    // does), so it counts as none.
    if (literal.kind == Kind::Real) return std::nullopt;
    const std::uint64_t bits = literal.bits;
    return negative ? ~bits + 1 : bits;
}

// ---------------------------------------------------------------- operands

struct Operand {
    enum class Kind { Register, Immediate, Symbol, Memory, Vector, Sink } kind = Kind::Register;
    std::uint32_t reg = NoRegister;
    bool negated = false;                // !%p
    std::uint32_t pipe = NoRegister;     // d|p
    Literal literal;
    bool negative = false;
    std::string_view name;               // a symbol or label
    std::int64_t offset = 0;             // Memory and Symbol: the displacement
    std::vector<Operand> elements;       // Vector; Memory: the base as elements[0]
    std::size_t line = 0;
};

enum class SymbolKind { Parameter, Shared, Local, Global, DynamicShared };

struct Symbol {
    SymbolKind kind;
    std::uint64_t value;  // offset in its space, or a global's address
};

struct SpecialRow {
    std::string_view name;
    Special x;
    bool vector;  // takes .x/.y/.z
};
constexpr SpecialRow kSpecials[] = {
    {"%tid", Special::TidX, true},         {"%ntid", Special::NtidX, true},         {"%ctaid", Special::CtaidX, true},
    {"%nctaid", Special::NctaidX, true},   {"%laneid", Special::LaneId, false},     {"%warpid", Special::WarpId, false},
    {"%nwarpid", Special::NwarpId, false}, {"%lanemask_eq", Special::LanemaskEq, false},
    {"%lanemask_lt", Special::LanemaskLt, false}, {"%lanemask_le", Special::LanemaskLe, false},
    {"%lanemask_gt", Special::LanemaskGt, false}, {"%lanemask_ge", Special::LanemaskGe, false},
    {"%smid", Special::SmId, false},       {"%nsmid", Special::NsmId, false},       {"%gridid", Special::GridId, false},
};

// Clock registers are read when the instruction runs.
void ClockOp(Warp& w, const Op& op, std::uint32_t mask) {
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::uint64_t value = op.mode == 0 ? (now & 0xffffffffu) : now;
    Lanes(w, op.d, mask, [&](int) { return value; });
}

constexpr std::uint32_t ConstantFlag = 0x80000000u;
// A warp's registers take 256 bytes each: this bounds a warp's file at 16 MiB.
constexpr std::uint64_t MaxRegisters = std::uint64_t{1} << 16;
constexpr int MaxOperandDepth = 4;  // braces and brackets inside one another

// The instructions the interpreter runs (with some of their forms).
constexpr std::string_view kInstructions[] = {
    "mov", "ld", "ldu", "st", "atom", "red", "setp", "set", "selp", "cvt", "cvta", "bra", "ret", "exit", "bar",
    "barrier", "membar", "fence", "nanosleep", "shfl", "vote", "activemask", "bfe", "bfi", "prmt", "mad", "fma",
    "mul", "add", "sub", "div", "rem", "min", "max", "and", "or", "xor", "copysign", "shl", "shr", "abs", "neg",
    "not", "cnot", "popc", "clz", "brev", "bfind", "rcp", "sqrt", "rsqrt", "ex2", "lg2", "sin", "cos", "tanh"};

// ---------------------------------------------------------------- the decoder

struct VariableLayout {
    std::string name;
    std::uint64_t size = 0, align = 1;
    bool dynamic = false;
};

class Decoder {
public:
    Decoder(std::string_view text, const PtxModule& module,
            const std::function<std::optional<std::uint64_t>(std::string_view)>& globalAddress)
        : tokens_(Tokenize(text)), module_(module), globalAddress_(globalAddress) {}

    std::map<std::string, std::shared_ptr<const Program>, std::less<>> Run() {
        std::map<std::string, std::shared_ptr<const Program>, std::less<>> programs;
        while (Peek().kind != Tok::End) {
            const Token head = Next();
            if (head.kind != Tok::Dot) Fail(head.line, "unexpected '" + std::string(head.text) + "'");
            const std::string_view d = head.text;
            if (d == ".version" || d == ".address_size") {
                Next();
            } else if (d == ".target") {
                Next();
                while (Accept(',')) Next();
            } else if (d == ".file") {
                Next();
                Next();
                while (Accept(',')) Next();
            } else if (d == ".visible" || d == ".weak" || d == ".common") {
            } else if (d == ".extern") {
                externNext_ = true;
                continue;
            } else if (d == ".entry") {
                if (externNext_) {
                    SkipStatement();
                } else {
                    auto program = ReadEntry();
                    programs[program->name] = std::move(program);
                }
            } else if (d == ".func") {
                SkipFunction();
            } else if (d == ".shared") {
                VariableLayout variable = ReadVariable();
                variable.dynamic = externNext_;
                moduleShared_.push_back(std::move(variable));
            } else if (d == ".section") {
                Next();
                SkipBraces();
            } else {
                SkipStatement();  // .global, .const, .tex, .pragma ...: nothing to run
            }
            externNext_ = false;
        }
        return programs;
    }

private:
    // ---- tokens

    const Token& Peek(std::size_t ahead = 0) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
    Token Next() {
        const Token t = Peek();
        if (pos_ < tokens_.size() - 1) ++pos_;
        return t;
    }
    bool Accept(char c) {
        if (!Peek().Is(c)) return false;
        Next();
        return true;
    }
    void Expect(char c) {
        if (!Accept(c)) Fail(Peek().line, std::string("expected '") + c + "'");
    }

    void SkipStatement() {
        int depth = 0;
        for (;;) {
            const Token t = Next();
            if (t.kind == Tok::End) return;
            if (t.Is('{')) ++depth;
            if (t.Is('}')) --depth;
            if (t.Is(';') && depth <= 0) return;
        }
    }
    void SkipBraces() {
        while (!Peek().Is('{') && Peek().kind != Tok::End) Next();
        int depth = 0;
        do {
            const Token t = Next();
            if (t.kind == Tok::End) return;
            if (t.Is('{')) ++depth;
            if (t.Is('}')) --depth;
        } while (depth > 0);
    }
    void SkipFunction() {
        // Up to a ';' (a prototype) or through the body.
        int parens = 0;
        for (;;) {
            const Token& t = Peek();
            if (t.kind == Tok::End) return;
            if (t.Is('(')) ++parens;
            if (t.Is(')')) --parens;
            if (parens == 0 && t.Is(';')) {
                Next();
                return;
            }
            if (parens == 0 && t.Is('{')) {
                SkipBraces();
                return;
            }
            Next();
        }
    }

    // `.space [.align n] [.vN] .type name[dims]...;`, the space already read.
    VariableLayout ReadVariable() {
        VariableLayout v;
        std::uint64_t element = 0, vector = 1, align = 0;
        while (Peek().kind == Tok::Dot) {
            const Token t = Next();
            if (t.text == ".align") {
                align = std::strtoull(std::string(Next().text).c_str(), nullptr, 10);
            } else if (t.text == ".v2" || t.text == ".v4" || t.text == ".v8") {
                vector = static_cast<std::uint64_t>(t.text[2] - '0');
            } else if (const TypeRow* type = FindType(t.text)) {
                element = type->bytes;
            }
        }
        const Token name = Next();
        if (name.kind != Tok::Ident || element == 0) Fail(name.line, "unreadable variable declaration");
        v.name = name.text;
        std::uint64_t size = element * vector;
        while (Accept('[')) {
            if (Peek().kind == Tok::Number) {
                size *= std::strtoull(std::string(Next().text).c_str(), nullptr, 0);
            } else {
                v.dynamic = true;
            }
            Expect(']');
        }
        v.size = size;
        v.align = align != 0 ? align : element * vector;
        SkipStatement();
        return v;
    }

    // ---- an entry

    std::shared_ptr<Program> ReadEntry() {
        auto program = std::make_shared<Program>();
        program_ = program.get();
        const Token name = Next();
        program->name = name.text;
        const PtxEntry* entry = nullptr;
        for (const PtxEntry& e : module_.entries)
            if (e.name == name.text) entry = &e;
        if (entry == nullptr) Fail(name.line, "entry not read");

        symbols_.clear();
        registers_.clear();
        constants_.clear();
        constantValues_.clear();
        labels_.clear();
        branches_.clear();
        undo_.clear();
        scopes_.clear();
        for (int i = 0; i < static_cast<int>(Special::Count); ++i) program->special[i] = static_cast<std::uint32_t>(i);
        nextRegister_ = static_cast<std::uint32_t>(Special::Count);
        sink_ = nextRegister_++;

        // Parameters: names from the text, layout as the reader found it.
        std::size_t index = 0, offset = 0;
        if (Accept('(')) {
            while (!Peek().Is(')') && Peek().kind != Tok::End) {
                const Token t = Next();
                if (t.kind == Tok::Ident && index < entry->parameters.size()) {
                    const PtxParameter& parameter = entry->parameters[index++];
                    const std::size_t align = std::max<std::size_t>(parameter.align, 1);
                    offset = (offset + align - 1) / align * align;
                    symbols_[std::string(t.text)] = {SymbolKind::Parameter, offset};
                    offset += parameter.size;
                }
                if (t.Is('[')) {  // an array's size
                    while (!Peek().Is(']') && Peek().kind != Tok::End) Next();
                }
            }
            Expect(')');
        }
        program->parameterBytes = offset;
        while (!Peek().Is('{')) {
            if (Peek().kind == Tok::End || Peek().Is(';')) Fail(Peek().line, "entry without a body");
            Next();
        }

        // First pass: shared and local variables, so that every use finds its
        // offset and the dynamic shared memory its base.
        const std::size_t bodyStart = pos_;
        std::vector<VariableLayout> shared = moduleShared_, local;
        Next();
        for (int depth = 1; depth > 0;) {
            const Token t = Peek();
            if (t.kind == Tok::End) Fail(t.line, "unterminated body");
            if (t.Is('{') || t.Is('}') || t.Is(';')) {
                Next();
                depth += t.Is('{') ? 1 : t.Is('}') ? -1 : 0;
            } else if (t.kind == Tok::Ident && Peek(1).Is(':')) {
                Next();
                Next();
            } else if (t.kind == Tok::Dot && (t.text == ".shared" || t.text == ".local")) {
                Next();
                VariableLayout v = ReadVariable();
                (t.text == ".shared" ? shared : local).push_back(std::move(v));
            } else if (t.kind == Tok::Dot && t.text == ".extern" && Peek(1).text == ".shared") {
                Next();
                Next();
                VariableLayout v = ReadVariable();
                v.dynamic = true;
                shared.push_back(std::move(v));
            } else {
                SkipStatement();
            }
        }
        std::uint64_t sharedBytes = 0, localBytes = 0;
        std::vector<std::string> dynamicNames;
        for (const VariableLayout& v : shared) {
            if (v.dynamic) {
                dynamicNames.push_back(v.name);
                continue;
            }
            sharedBytes = (sharedBytes + v.align - 1) / v.align * v.align;
            symbols_[v.name] = {SymbolKind::Shared, sharedBytes};
            sharedBytes += v.size;
        }
        for (const std::string& dynamicName : dynamicNames) symbols_[dynamicName] = {SymbolKind::DynamicShared, 0};
        for (const VariableLayout& v : local) {
            localBytes = (localBytes + v.align - 1) / v.align * v.align;
            symbols_[v.name] = {SymbolKind::Local, localBytes};
            localBytes += v.size;
        }
        program->sharedBytes = sharedBytes;
        program->localBytes = (localBytes + 15) / 16 * 16;

        // Second pass: registers, labels and instructions.
        pos_ = bodyStart;
        Next();
        scopes_.push_back(0);
        for (;;) {
            const Token t = Peek();
            if (t.kind == Tok::End) Fail(t.line, "unterminated body");
            if (t.Is('{')) {
                Next();
                scopes_.push_back(undo_.size());
            } else if (t.Is('}')) {
                Next();
                CloseScope();
                if (scopes_.empty()) break;
            } else if (t.Is(';')) {
                Next();
            } else if (t.kind == Tok::Dot) {
                Next();
                if (t.text == ".reg") ReadRegisters();
                else SkipStatement();
            } else if (t.kind == Tok::Ident && Peek(1).Is(':')) {
                Next();
                Next();
                labels_[std::string(t.text)] = static_cast<std::uint32_t>(program->ops.size());
            } else {
                program->ops.push_back(ReadInstruction());
            }
        }
        // The end of the body returns.
        Op end;
        end.kind = OpKind::Exit;
        program->ops.push_back(end);

        for (const auto& [opIndex, label] : branches_) {
            const auto found = labels_.find(label.first);
            if (found == labels_.end()) Fail(label.second, "no label " + label.first);
            program->ops[opIndex].offset = found->second;
        }
        // Constants follow the declared registers.
        program->firstConstant = nextRegister_;
        program->constants = constants_;
        program->registers = nextRegister_ + static_cast<std::uint32_t>(constants_.size());
        for (Op& op : program->ops) {
            for (std::uint32_t* r : {&op.guard, &op.d, &op.a, &op.b, &op.c, &op.e, &op.v[0], &op.v[1], &op.v[2], &op.v[3]}) {
                if (*r != NoRegister && (*r & ConstantFlag)) *r = nextRegister_ + (*r & ~ConstantFlag);
            }
        }
        program->instructions = program->ops.size();
        for (const Op& op : program->ops) program->hasBarrier |= op.kind == OpKind::Barrier;
        return program;
    }

    void CloseScope() {
        const std::size_t mark = scopes_.back();
        scopes_.pop_back();
        while (undo_.size() > mark) {
            auto& [name, previous] = undo_.back();
            if (previous == NoRegister) registers_.erase(name);
            else registers_[name] = previous;
            undo_.pop_back();
        }
    }

    void Declare(const std::string& name) {
        if (nextRegister_ >= MaxRegisters) Fail(Peek().line, "too many registers");
        const auto found = registers_.find(name);
        undo_.emplace_back(name, found == registers_.end() ? NoRegister : found->second);
        registers_[name] = nextRegister_++;
    }

    void ReadRegisters() {
        while (Peek().kind == Tok::Dot) Next();  // the type
        do {
            const Token name = Next();
            if (name.kind != Tok::Ident) Fail(name.line, "expected a register name");
            if (Accept('<')) {
                const Token count = Next();
                const std::uint64_t n = std::strtoull(std::string(count.text).c_str(), nullptr, 10);
                if (n > MaxRegisters || nextRegister_ + n > MaxRegisters) Fail(count.line, "too many registers");
                Expect('>');
                for (std::uint64_t i = 0; i < n; ++i) Declare(std::string(name.text) + std::to_string(i));
            } else {
                Declare(std::string(name.text));
            }
        } while (Accept(','));
        Expect(';');
    }

    std::uint32_t Constant(std::uint64_t value) {
        const auto found = constantValues_.find(value);
        if (found != constantValues_.end()) return found->second;
        if (constants_.size() >= MaxRegisters) Fail(Peek().line, "too many constants");
        const auto index = ConstantFlag | static_cast<std::uint32_t>(constants_.size());
        constants_.push_back(value);
        constantValues_[value] = index;
        return index;
    }

    // ---- operands

    Operand ReadOperand(int depth = 0) {
        Operand o;
        o.line = Peek().line;
        if (depth > MaxOperandDepth) Fail(o.line, "operands nested too deeply");
        if (Accept('[')) {
            o.kind = Operand::Kind::Memory;
            o.elements.push_back(ReadOperand(depth + 1));
            while (Peek().Is('+') || Peek().Is('-')) {
                bool minus = Next().Is('-');
                if (Accept('-')) minus = !minus;  // as in [%rd1+-4]
                const Token number = Next();
                const auto literal = ParseNumber(number.text);
                if (!literal || literal->kind != Literal::Kind::Integer) Fail(number.line, "expected an offset");
                o.offset += minus ? -static_cast<std::int64_t>(literal->bits) : static_cast<std::int64_t>(literal->bits);
            }
            Expect(']');
            return o;
        }
        if (Accept('{')) {
            o.kind = Operand::Kind::Vector;
            do o.elements.push_back(ReadOperand(depth + 1));
            while (Accept(','));
            Expect('}');
            return o;
        }
        if (Accept('!')) o.negated = true;
        if (Accept('-')) o.negative = true;
        const Token t = Next();
        if (t.kind == Tok::Number) {
            const auto literal = ParseNumber(t.text);
            if (!literal) Fail(t.line, "malformed number " + std::string(t.text));
            o.kind = Operand::Kind::Immediate;
            o.literal = *literal;
            return o;
        }
        if (t.kind != Tok::Ident) Fail(t.line, "unexpected '" + std::string(t.text) + "'");
        if (t.text == "_") {
            o.kind = Operand::Kind::Sink;
            o.reg = sink_;
            return o;
        }
        const auto reg = registers_.find(std::string(t.text));
        if (reg != registers_.end()) {
            o.reg = reg->second;
        } else if (const SpecialRow* special = FindSpecial(t.text)) {
            int component = 0;
            if (special->vector) {
                const Token dot = Next();
                if (dot.text == ".x") component = 0;
                else if (dot.text == ".y") component = 1;
                else if (dot.text == ".z") component = 2;
                else Fail(dot.line, "expected .x, .y or .z");
            }
            o.reg = static_cast<std::uint32_t>(special->x) + static_cast<std::uint32_t>(component);
        } else if (t.text == "%clock" || t.text == "%clock64" || t.text == "%globaltimer") {
            o.kind = Operand::Kind::Symbol;
            o.name = t.text;
            return o;
        } else {
            o.kind = Operand::Kind::Symbol;
            o.name = t.text;
            if (Peek().Is('+')) {
                Next();
                const auto literal = ParseNumber(Next().text);
                if (!literal) Fail(t.line, "expected an offset");
                o.offset = static_cast<std::int64_t>(literal->bits);
            }
            return o;
        }
        if (Accept('|')) {
            const Token pipe = Next();
            const auto found = registers_.find(std::string(pipe.text));
            if (found == registers_.end()) Fail(pipe.line, "unknown register " + std::string(pipe.text));
            o.pipe = found->second;
        }
        return o;
    }

    static const SpecialRow* FindSpecial(std::string_view name) {
        for (const SpecialRow& row : kSpecials)
            if (row.name == name) return &row;
        return nullptr;
    }

    // The address a symbol names in a given space (Generic: its generic address).
    std::uint64_t SymbolValue(const Operand& o, Space space, std::size_t line) {
        const auto found = symbols_.find(std::string(o.name));
        std::uint64_t value = 0;
        if (found != symbols_.end()) {
            const Symbol& s = found->second;
            switch (s.kind) {
                case SymbolKind::Parameter:
                    if (space != Space::Param) Fail(line, "a parameter's address is used outside .param");
                    value = s.value;
                    break;
                case SymbolKind::Shared: value = s.value + (space == Space::Generic ? SharedWindow : 0); break;
                case SymbolKind::DynamicShared:
                    value = (program_->sharedBytes + 15) / 16 * 16 + (space == Space::Generic ? SharedWindow : 0);
                    break;
                case SymbolKind::Local: value = s.value + (space == Space::Generic ? LocalWindow : 0); break;
                case SymbolKind::Global: value = s.value; break;
            }
        } else if (const auto address = globalAddress_(o.name)) {
            value = *address;
        } else {
            Fail(line, "unknown name " + std::string(o.name));
        }
        return value + static_cast<std::uint64_t>(o.offset);
    }

    // A register holding the operand's value: immediates and symbol addresses
    // become constants.
    std::uint32_t Value(const Operand& o, Ty type, Space symbolSpace = Space::Global) {
        switch (o.kind) {
            case Operand::Kind::Register:
                if (o.negated) Fail(o.line, "'!' only on a predicate operand");
                return o.reg;
            case Operand::Kind::Sink: return sink_;
            case Operand::Kind::Immediate: {
                const auto bits = LiteralBits(o.literal, o.negative, type);
                if (!bits) Fail(o.line, "a real number where an integer belongs");
                return Constant(*bits);
            }
            case Operand::Kind::Symbol: return Constant(SymbolValue(o, symbolSpace, o.line));
            default: Fail(o.line, "expected a register or a value");
        }
    }

    std::uint32_t Destination(const Operand& o) {
        if (o.kind == Operand::Kind::Sink) return sink_;
        if (o.kind != Operand::Kind::Register) Fail(o.line, "expected a destination register");
        return o.reg;
    }

    // A memory operand as base register + displacement.
    void Address(const Operand& o, Space space, Op& op) {
        if (o.kind != Operand::Kind::Memory) Fail(o.line, "expected an address in brackets");
        const Operand& base = o.elements[0];
        op.offset = o.offset;
        if (base.kind == Operand::Kind::Register) {
            op.a = base.reg;
        } else if (base.kind == Operand::Kind::Immediate) {
            const auto bits = LiteralBits(base.literal, base.negative, Ty::U64);
            if (!bits) Fail(o.line, "a real number as an address");
            op.a = Constant(*bits);
        } else if (base.kind == Operand::Kind::Symbol) {
            op.a = Constant(SymbolValue(base, space, o.line));
        } else {
            Fail(o.line, "unreadable address");
        }
    }

    // ---- instructions

    struct Opcode {
        std::string_view base;
        std::vector<std::string_view> mods;
        std::size_t line;

        bool Has(std::string_view m) const { return std::find(mods.begin(), mods.end(), m) != mods.end(); }
        // The types named, in order.
        std::vector<Ty> Types() const {
            std::vector<Ty> types;
            for (std::string_view m : mods)
                if (const TypeRow* row = FindType(m)) types.push_back(row->type);
            return types;
        }
        Ty Type() const {
            const auto types = Types();
            if (types.empty()) Fail(line, "no type on " + std::string(base));
            return types.back();
        }
        std::string Text() const {
            std::string s(base);
            for (std::string_view m : mods) s += m;
            return s;
        }
    };

    [[noreturn]] static void Unsupported(const Opcode& opcode) {
        Fail(opcode.line, "the software device does not run '" + opcode.Text() + "'");
    }

    static void Need(bool ok, const Opcode& opcode) {
        if (!ok) Unsupported(opcode);
    }

    // Accepts only modifiers from the given list (types are always allowed).
    static void Allow(const Opcode& opcode, std::initializer_list<std::string_view> allowed) {
        for (std::string_view m : opcode.mods) {
            if (FindType(m)) continue;
            if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) Unsupported(opcode);
        }
    }

    static std::uint8_t FloatFlags(const Opcode& opcode) {
        std::uint8_t flags = 0;
        if (opcode.Has(".ftz")) flags |= FlagFtz;
        if (opcode.Has(".sat")) flags |= FlagSat;
        if (opcode.Has(".approx")) flags |= FlagApprox;
        return flags;
    }

    Op ReadInstruction() {
        Op op;
        op.line = static_cast<std::uint32_t>(Peek().line);
        if (Accept('@')) {
            if (Accept('!')) op.guardNegated = true;
            const Token p = Next();
            const auto found = registers_.find(std::string(p.text));
            if (found == registers_.end()) Fail(p.line, "unknown predicate " + std::string(p.text));
            op.guard = found->second;
        }
        const Token head = Next();
        if (head.kind != Tok::Ident) Fail(head.line, "expected an instruction");
        Opcode opcode{head.text, {}, head.line};
        while (Peek().kind == Tok::Dot) opcode.mods.push_back(Next().text);
        if (std::find(std::begin(kInstructions), std::end(kInstructions), opcode.base) == std::end(kInstructions))
            Unsupported(opcode);
        std::vector<Operand> operands;
        if (!Peek().Is(';')) {
            do operands.push_back(ReadOperand());
            while (Accept(','));
        }
        if (!Peek().Is(';')) Fail(Peek().line, "expected ';'");
        Next();
        Build(opcode, operands, op);
        return op;
    }

    void Count(const Opcode& opcode, const std::vector<Operand>& operands, std::size_t low, std::size_t high) {
        if (operands.size() < low || operands.size() > high) Fail(opcode.line, "wrong number of operands for " + opcode.Text());
    }

    static Space SpaceOf(const Opcode& opcode) {
        for (std::string_view m : opcode.mods) {
            if (m == ".global") return Space::Global;
            if (m == ".const") return Space::Const;
            if (m == ".shared" || m == ".shared::cta") return Space::Shared;
            if (m == ".local") return Space::Local;
            if (m == ".param") return Space::Param;
        }
        return Space::Generic;
    }

    void Build(const Opcode& opcode, const std::vector<Operand>& o, Op& op) {
        const std::string_view b = opcode.base;
        if (b == "mov") return BuildMov(opcode, o, op);
        if (b == "ld" || b == "ldu" || b == "st") return BuildMemory(opcode, o, op);
        if (b == "atom" || b == "red") return BuildAtom(opcode, o, op);
        if (b == "setp") return BuildSetp(opcode, o, op);
        if (b == "set") return BuildSet(opcode, o, op);
        if (b == "cvt") return BuildCvt(opcode, o, op);
        if (b == "cvta") return BuildCvta(opcode, o, op);
        if (b == "bra") {
            Allow(opcode, {".uni"});
            Count(opcode, o, 1, 1);
            if (o[0].kind != Operand::Kind::Symbol) Fail(opcode.line, "expected a label");
            op.kind = OpKind::Branch;
            branches_.emplace_back(program_->ops.size(), std::make_pair(std::string(o[0].name), opcode.line));
            return;
        }
        if (b == "ret" || b == "exit") {
            Allow(opcode, {".uni"});
            op.kind = OpKind::Exit;
            return;
        }
        if (b == "bar" || b == "barrier") {
            if (opcode.Has(".warp")) {  // bar.warp.sync: lanes of a warp run together here
                op.fn = [](Warp&, const Op&, std::uint32_t) {};
                return;
            }
            Allow(opcode, {".sync", ".aligned"});
            Need(opcode.mods.empty() || opcode.Has(".sync") || (b == "bar" && opcode.mods.empty()), opcode);
            op.kind = OpKind::Barrier;
            return;
        }
        if (b == "membar" || b == "fence" || b == "nanosleep") {
            op.fn = [](Warp&, const Op&, std::uint32_t) {};
            return;
        }
        if (b == "selp") {
            Count(opcode, o, 4, 4);
            const Ty t = opcode.Type();
            op.d = Destination(o[0]);
            op.a = Value(o[1], t);
            op.b = Value(o[2], t);
            op.c = Value(o[3], Ty::Pred);
            op.fn = &SelpOp<std::uint64_t>;
            return;
        }
        if (b == "shfl") return BuildShfl(opcode, o, op);
        if (b == "vote") return BuildVote(opcode, o, op);
        if (b == "activemask") {
            Count(opcode, o, 1, 1);
            op.d = Destination(o[0]);
            op.fn = &ActiveMaskOp;
            return;
        }
        if (b == "bfe" || b == "bfi" || b == "prmt") return BuildBits(opcode, o, op);
        if (b == "mad" || b == "fma") return BuildMad(opcode, o, op);
        if (b == "mul") return BuildMul(opcode, o, op);
        BuildArithmetic(opcode, o, op);
    }

    void BuildMov(const Opcode& opcode, const std::vector<Operand>& o, Op& op) {
        Count(opcode, o, 2, 2);
        const Ty t = opcode.Type();
        if (o[1].kind == Operand::Kind::Vector) {
            Need(o[1].elements.size() == 2 && (t == Ty::B64 || t == Ty::B32 || t == Ty::U64 || t == Ty::U32), opcode);
            op.d = Destination(o[0]);
            op.a = Value(o[1].elements[0], t);
            op.b = Value(o[1].elements[1], t);
            op.fn = t == Ty::B64 || t == Ty::U64 ? &PackOp<32> : &PackOp<16>;
            return;
        }
        if (o[0].kind == Operand::Kind::Vector) {
            Need(o[0].elements.size() == 2 && (t == Ty::B64 || t == Ty::B32 || t == Ty::U64 || t == Ty::U32), opcode);
            op.a = Value(o[1], t);
            op.v[0] = Destination(o[0].elements[0]);
            op.v[1] = Destination(o[0].elements[1]);
            op.fn = t == Ty::B64 || t == Ty::U64 ? &UnpackOp<32> : &UnpackOp<16>;
            return;
        }
        op.d = Destination(o[0]);
        if (o[1].kind == Operand::Kind::Symbol &&
            (o[1].name == "%clock" || o[1].name == "%clock64" || o[1].name == "%globaltimer")) {
            op.mode = o[1].name == "%clock" ? 0 : 1;
            op.fn = &ClockOp;
            return;
        }
        // A symbol's address in its own space: shared and local variables give
        // their offsets there, as cvta expects.
        Space space = Space::Global;
        if (o[1].kind == Operand::Kind::Symbol) {
            const auto found = symbols_.find(std::string(o[1].name));
            if (found != symbols_.end()) {
                const SymbolKind kind = found->second.kind;
                space = kind == SymbolKind::Parameter ? Space::Param
                        : kind == SymbolKind::Local   ? Space::Local
                                                      : Space::Shared;
                if (kind == SymbolKind::Global) space = Space::Global;
            }
        }
        op.a = Value(o[1], t, space);
        op.fn = &MovOp;
    }

    void BuildMemory(const Opcode& opcode, const std::vector<Operand>& o, Op& op) {
        Allow(opcode, {".global", ".const", ".shared", ".shared::cta", ".local", ".param", ".v2", ".v4", ".volatile",
                       ".weak", ".relaxed", ".acquire", ".release", ".gpu", ".cta", ".sys", ".nc", ".ca", ".cg",
                       ".cs", ".lu", ".cv", ".wb", ".wt", ".L1::evict_normal", ".L1::evict_unchanged",
                       ".L1::evict_first", ".L1::evict_last", ".L1::no_allocate", ".L2::evict_first",
                       ".L2::evict_last", ".L2::evict_normal", ".L2::64B", ".L2::128B", ".L2::256B"});
        Count(opcode, o, 2, 2);
        const bool store = opcode.base == "st";
        op.space = opcode.base == "ldu" ? Space::Global : SpaceOf(opcode);
        if (store && op.space == Space::Param) Unsupported(opcode);
        op.width = opcode.Has(".v4") ? 4 : opcode.Has(".v2") ? 2 : 1;
        const Ty t = opcode.Type();
        Need(t != Ty::Pred && t != Ty::F16, opcode);
        const Operand& address = store ? o[0] : o[1];
        const Operand& value = store ? o[1] : o[0];
        Address(address, op.space, op);
        if (op.width == 1) {
            if (value.kind == Operand::Kind::Vector) Fail(opcode.line, "a vector operand needs .v2 or .v4");
            op.v[0] = store ? Value(value, t) : Destination(value);
        } else {
            if (value.kind != Operand::Kind::Vector || value.elements.size() != op.width)
                Fail(opcode.line, "the vector operand does not match the width");
            for (unsigned i = 0; i < op.width; ++i)
                op.v[i] = store ? Value(value.elements[i], t) : Destination(value.elements[i]);
        }
        op.fn = ByType(t, [store](auto tag) -> ExecFn {
            using T = typename decltype(tag)::type;
            return store ? &StoreOp<T> : &LoadOp<T>;
        });
        Need(op.fn != nullptr, opcode);
    }

    void BuildAtom(const Opcode& opcode, const std::vector<Operand>& o, Op& op) {
        Allow(opcode, {".global", ".shared", ".shared::cta", ".relaxed", ".acquire", ".release", ".acq_rel", ".gpu",
                       ".cta", ".sys", ".add", ".min", ".max", ".inc", ".dec", ".and", ".or", ".xor", ".exch", ".cas"});
        const bool red = opcode.base == "red";
        op.space = SpaceOf(opcode);
        const Ty t = opcode.Type();
        struct Row {
            std::string_view name;
            AtomKind kind;
        };
        static constexpr Row rows[] = {{".add", AtomKind::Add}, {".min", AtomKind::Min}, {".max", AtomKind::Max},
                                       {".inc", AtomKind::Inc}, {".dec", AtomKind::Dec}, {".and", AtomKind::And},
                                       {".or", AtomKind::Or},   {".xor", AtomKind::Xor}, {".exch", AtomKind::Exch},
                                       {".cas", AtomKind::Cas}};
        const Row* row = nullptr;
        for (const Row& r : rows)
            if (opcode.Has(r.name)) row = &r;
        Need(row != nullptr, opcode);
        const bool cas = row->kind == AtomKind::Cas;
        const std::size_t first = red ? 0 : 1;
        Count(opcode, o, first + 2 + cas, first + 2 + cas);
        if (!red) op.d = Destination(o[0]);
        Address(o[first], op.space, op);
        op.b = Value(o[first + 1], t);
        if (cas) op.c = Value(o[first + 2], t);
        const bool isFloat = IsFloat(t);
        const bool bitwise = row->kind == AtomKind::And || row->kind == AtomKind::Or || row->kind == AtomKind::Xor;
        Need(!(isFloat && (bitwise || row->kind == AtomKind::Inc || row->kind == AtomKind::Dec || cas)), opcode);
        Need(t != Ty::Pred && t != Ty::F16 && !(row->kind != AtomKind::Cas && row->kind != AtomKind::Exch && (t == Ty::B8 || t == Ty::U8 || t == Ty::S8 || t == Ty::B16 || t == Ty::U16 || t == Ty::S16)), opcode);
        const AtomKind kind = row->kind;
        op.fn = ByType(t, [kind](auto tag) -> ExecFn {
            using T = typename decltype(tag)::type;
            if constexpr (std::is_floating_point_v<T>) {
                switch (kind) {
                    case AtomKind::Add: return &AtomOp<AtomKind::Add, T>;
                    case AtomKind::Min: return &AtomOp<AtomKind::Min, T>;
                    case AtomKind::Max: return &AtomOp<AtomKind::Max, T>;
                    case AtomKind::Exch: return &AtomOp<AtomKind::Exch, T>;
                    default: return nullptr;
                }
            } else {
                switch (kind) {
                    case AtomKind::Add: return &AtomOp<AtomKind::Add, T>;
                    case AtomKind::Min: return &AtomOp<AtomKind::Min, T>;
                    case AtomKind::Max: return &AtomOp<AtomKind::Max, T>;
                    case AtomKind::Inc: return &AtomOp<AtomKind::Inc, T>;
                    case AtomKind::Dec: return &AtomOp<AtomKind::Dec, T>;
                    case AtomKind::And: return &AtomOp<AtomKind::And, T>;
                    case AtomKind::Or: return &AtomOp<AtomKind::Or, T>;
                    case AtomKind::Xor: return &AtomOp<AtomKind::Xor, T>;
                    case AtomKind::Exch: return &AtomOp<AtomKind::Exch, T>;
                    case AtomKind::Cas: return &AtomOp<AtomKind::Cas, T>;
                }
                return nullptr;
            }
        });
        Need(op.fn != nullptr, opcode);
    }

    static std::optional<Cmp> FindCmp(const Opcode& opcode) {
        static constexpr std::pair<std::string_view, Cmp> rows[] = {
            {".eq", Cmp::Eq},   {".ne", Cmp::Ne},   {".lt", Cmp::Lt},   {".le", Cmp::Le},   {".gt", Cmp::Gt},
            {".ge", Cmp::Ge},   {".lo", Cmp::Lo},   {".ls", Cmp::Ls},   {".hi", Cmp::Hi},   {".hs", Cmp::Hs},
            {".equ", Cmp::Equ}, {".neu", Cmp::Neu}, {".ltu", Cmp::Ltu}, {".leu", Cmp::Leu}, {".gtu", Cmp::Gtu},
            {".geu", Cmp::Geu}, {".num", Cmp::Num}, {".nan", Cmp::Nan}};
        for (const auto& [name, cmp] : rows)
            if (opcode.Has(name)) return cmp;
        return std::nullopt;
    }

    // setp (Setp) or set with comparison C on type t.
    template <bool Setp, Cmp C>
    static ExecFn CompareFor(Ty t) {
        return ByType(t, [](auto tag) -> ExecFn {
            using T = typename decltype(tag)::type;
            constexpr bool unordered = C >= Cmp::Equ;
            constexpr bool unsignedOnly = C >= Cmp::Lo && C <= Cmp::Hs;
            if constexpr (std::is_floating_point_v<T> ? unsignedOnly : unordered) return nullptr;
            else if constexpr (Setp) return &SetpOp<C, T>;
            else return &SetOp<C, T>;
        });
    }

    template <bool Setp, std::size_t... I>
    static ExecFn CompareTable(Cmp c, Ty t, std::index_sequence<I...>) {
        ExecFn fn = nullptr;
        ((static_cast<std::size_t>(c) == I ? (fn = CompareFor<Setp, static_cast<Cmp>(I)>(t), 0) : 0), ...);
        return fn;
    }

    void BuildSetp(const Opcode& opcode, const std::vector<Operand>& o, Op& op) {
        Allow(opcode, {".eq", ".ne", ".lt", ".le", ".gt", ".ge", ".lo", ".ls", ".hi", ".hs", ".equ", ".neu", ".ltu",
                       ".leu", ".gtu", ".geu", ".num", ".nan", ".and", ".or", ".xor", ".ftz"});
        const auto cmp = FindCmp(opcode);
        Need(cmp.has_value(), opcode);
        Count(opcode, o, 3, 4);
        const Ty t = opcode.Type();
        op.d = Destination(o[0]);
        op.e = o[0].pipe;
        op.a = Value(o[1], t);
        op.b = Value(o[2], t);
        op.mode = static_cast<std::uint8_t>(opcode.Has(".and") ? BoolOp::And
                                            : opcode.Has(".or") ? BoolOp::Or
                                            : opcode.Has(".xor") ? BoolOp::Xor
                                                                 : BoolOp::None);
        if (op.mode != 0) {
            Count(opcode, o, 4, 4);
            op.c = o[3].kind == Operand::Kind::Register ? o[3].reg : Value(o[3], Ty::Pred);
            op.flags = o[3].negated ? 1 : 0;
        } else {
            Count(opcode, o, 3, 3);
        }
        op.fn = CompareTable<true>(*cmp, t, std::make_index_sequence<static_cast<std::size_t>(Cmp::Count)>());
        Need(op.fn != nullptr, opcode);
    }

    void BuildSet(const Opcode& opcode, const std::vector<Operand>& o, Op& op) {
        Allow(opcode, {".eq", ".ne", ".lt", ".le", ".gt", ".ge", ".lo", ".ls", ".hi", ".hs", ".equ", ".neu", ".ltu",
                       ".leu", ".gtu", ".geu", ".num", ".nan", ".ftz"});
        const auto cmp = FindCmp(opcode);
        const auto types = opcode.Types();
        Need(cmp.has_value() && types.size() == 2, opcode);
        Count(opcode, o, 3, 3);
        op.d = Destination(o[0]);
        op.a = Value(o[1], types[1]);
        op.b = Value(o[2], types[1]);
        op.mode = types[0] == Ty::F32 ? 1 : 0;
        Need(types[0] == Ty::F32 || types[0] == Ty::U32 || types[0] == Ty::S32 || types[0] == Ty::B32, opcode);
        op.fn = CompareTable<false>(*cmp, types[1], std::make_index_sequence<static_cast<std::size_t>(Cmp::Count)>());
        Need(op.fn != nullptr, opcode);
    }

    void BuildCvt(const Opcode& opcode, const std::vector<Operand>& o, Op& op) {
        Allow(opcode, {".rn", ".rz", ".rm", ".rp", ".rni", ".rzi", ".rmi", ".rpi", ".ftz", ".sat"});
        const auto types = opcode.Types();
        Need(types.size() == 2 && types[0] != Ty::F16 && types[1] != Ty::F16 && types[0] != Ty::Pred &&
                 types[1] != Ty::Pred,
             opcode);
        Count(opcode, o, 2, 2);
        static constexpr std::pair<std::string_view, Round> rounds[] = {
            {".rn", Round::Rn},   {".rz", Round::Rz},   {".rm", Round::Rm},   {".rp", Round::Rp},
            {".rni", Round::Rni}, {".rzi", Round::Rzi}, {".rmi", Round::Rmi}, {".rpi", Round::Rpi}};
        for (const auto& [name, round] : rounds)
            if (opcode.Has(name)) op.mode = static_cast<std::uint8_t>(round);
        op.flags = FloatFlags(opcode);
        op.d = Destination(o[0]);
        op.a = Value(o[1], types[1]);
        const Ty source = types[1];
        op.fn = ByType(types[0], [source](auto dtag) -> ExecFn {
            using D = typename decltype(dtag)::type;
            return ByType(source, [](auto stag) -> ExecFn {
                using S = typename decltype(stag)::type;
                return &CvtOp<D, S>;
            });
        });
        Need(op.fn != nullptr, opcode);
    }

    void BuildCvta(const Opcode& opcode, const std::vector<Operand>& o, Op& op) {
        Allow(opcode, {".to", ".global", ".shared", ".shared::cta", ".local", ".const"});
        Count(opcode, o, 2, 2);
        const Space space = SpaceOf(opcode);
        Need(space != Space::Param && space != Space::Generic, opcode);
        const bool to = opcode.Has(".to");
        op.d = Destination(o[0]);
        Space symbolSpace = to ? Space::Generic : space;
        op.a = Value(o[1], Ty::U64, symbolSpace);
        const Ty t = opcode.Type();
        const bool narrow = t == Ty::U32 || t == Ty::B32;
        const std::uint64_t window = space == Space::Shared ? SharedWindow : space == Space::Local ? LocalWindow : 0;
        if (window == 0) {
            op.fn = &MovOp;
            return;
        }
        op.b = Constant(window);
        if (to) {
            op.fn = narrow ? &Binary<SubF, std::uint32_t> : &Binary<SubF, std::uint64_t>;
        } else {
            // From a 32-bit window address: the generic address is 64-bit.
            op.fn = &Binary<AddF, std::uint64_t>;
            if (narrow) Unsupported(opcode);
        }
    }

    void BuildShfl(const Opcode& opcode, const std::vector<Operand>& o, Op& op) {
        Allow(opcode, {".sync", ".up", ".down", ".bfly", ".idx"});
        Need(opcode.Type() == Ty::B32, opcode);
        // The older form without .sync has no member mask; the warp's lanes
        // run together here either way.
        const std::size_t count = opcode.Has(".sync") ? 5 : 4;
        Count(opcode, o, count, count);
        op.d = Destination(o[0]);
        op.e = o[0].pipe;
        op.a = Value(o[1], Ty::B32);
        op.b = Value(o[2], Ty::B32);
        op.c = Value(o[3], Ty::B32);
        if (opcode.Has(".up")) op.fn = &ShflOp<ShflMode::Up>;
        else if (opcode.Has(".down")) op.fn = &ShflOp<ShflMode::Down>;
        else if (opcode.Has(".bfly")) op.fn = &ShflOp<ShflMode::Bfly>;
        else if (opcode.Has(".idx")) op.fn = &ShflOp<ShflMode::Idx>;
        Need(op.fn != nullptr, opcode);
    }

    void BuildVote(const Opcode& opcode, const std::vector<Operand>& o, Op& op) {
        Allow(opcode, {".sync", ".all", ".any", ".uni", ".ballot"});
        const std::size_t count = opcode.Has(".sync") ? 3 : 2;
        Count(opcode, o, count, count);
        op.d = Destination(o[0]);
        if (o[1].kind != Operand::Kind::Register) Fail(opcode.line, "expected a predicate");
        op.a = o[1].reg;
        op.flags = o[1].negated ? 1 : 0;
        if (opcode.Has(".all")) op.fn = &VoteOp<VoteMode::All>;
        else if (opcode.Has(".any")) op.fn = &VoteOp<VoteMode::Any>;
        else if (opcode.Has(".uni")) op.fn = &VoteOp<VoteMode::Uni>;
        else if (opcode.Has(".ballot")) op.fn = &VoteOp<VoteMode::Ballot>;
        Need(op.fn != nullptr, opcode);
    }

    void BuildBits(const Opcode& opcode, const std::vector<Operand>& o, Op& op) {
        const Ty t = opcode.Type();
        op.d = Destination(o[0]);
        if (opcode.base == "prmt") {
            Need(opcode.mods.size() == 1 && t == Ty::B32, opcode);
            Count(opcode, o, 4, 4);
            op.a = Value(o[1], t);
            op.b = Value(o[2], t);
            op.c = Value(o[3], t);
            op.fn = &PrmtOp;
            return;
        }
        Need(opcode.mods.size() == 1, opcode);
        if (opcode.base == "bfe") {
            Count(opcode, o, 4, 4);
            op.a = Value(o[1], t);
            op.b = Value(o[2], Ty::U32);
            op.c = Value(o[3], Ty::U32);
            op.fn = ByType(t, [](auto tag) -> ExecFn {
                using T = typename decltype(tag)::type;
                if constexpr (sizeof(T) >= 4 && std::is_integral_v<T>) return &BfeOp<T>;
                else return nullptr;
            });
        } else {
            Count(opcode, o, 5, 5);
            op.a = Value(o[1], t);
            op.b = Value(o[2], t);
            op.c = Value(o[3], Ty::U32);
            op.e = Value(o[4], Ty::U32);
            op.fn = ByType(t, [](auto tag) -> ExecFn {
                using T = typename decltype(tag)::type;
                if constexpr (sizeof(T) >= 4 && std::is_integral_v<T>) return &BfiOp<T>;
                else return nullptr;
            });
        }
        Need(op.fn != nullptr, opcode);
    }

    static bool IsIntegral(Ty t) { return t != Ty::F32 && t != Ty::F64 && t != Ty::F16 && t != Ty::Pred && t != Ty::None; }

    void BuildMul(const Opcode& opcode, const std::vector<Operand>& o, Op& op) {
        Count(opcode, o, 3, 3);
        const Ty t = opcode.Type();
        op.d = Destination(o[0]);
        op.a = Value(o[1], t);
        op.b = Value(o[2], t);
        if (IsFloat(t)) {
            Allow(opcode, {".rn", ".ftz", ".sat"});
            op.flags = FloatFlags(opcode);
            op.fn = t == Ty::F32 ? &Binary<MulF, float> : &Binary<MulF, double>;
            return;
        }
        Allow(opcode, {".lo", ".hi", ".wide"});
        Need(IsIntegral(t) && t != Ty::B8 && t != Ty::U8 && t != Ty::S8, opcode);
        if (opcode.Has(".wide")) {
            op.fn = ByType(t, [](auto tag) -> ExecFn {
                using T = typename decltype(tag)::type;
                if constexpr (std::is_integral_v<T> && sizeof(T) <= 4 && sizeof(T) >= 2) return &MulWide<T>;
                else return nullptr;
            });
        } else if (opcode.Has(".hi")) {
            op.fn = ByType(t, [](auto tag) -> ExecFn {
                using T = typename decltype(tag)::type;
                if constexpr (std::is_integral_v<T> && sizeof(T) >= 2) return &Binary<MulHiF, T>;
                else return nullptr;
            });
        } else {
            op.fn = ByType(t, [](auto tag) -> ExecFn {
                using T = typename decltype(tag)::type;
                if constexpr (std::is_integral_v<T> && sizeof(T) >= 2) return &Binary<MulF, T>;
                else return nullptr;
            });
        }
        Need(op.fn != nullptr, opcode);
    }

    void BuildMad(const Opcode& opcode, const std::vector<Operand>& o, Op& op) {
        Count(opcode, o, 4, 4);
        const Ty t = opcode.Type();
        op.d = Destination(o[0]);
        op.a = Value(o[1], t);
        op.b = Value(o[2], t);
        if (IsFloat(t)) {
            Allow(opcode, {".rn", ".ftz", ".sat"});
            op.c = Value(o[3], t);
            op.flags = FloatFlags(opcode);
            op.fn = t == Ty::F32 ? &Fma<float> : &Fma<double>;
            return;
        }
        Need(opcode.base == "mad", opcode);
        Allow(opcode, {".lo", ".hi", ".wide"});
        Need(IsIntegral(t) && t != Ty::B8 && t != Ty::U8 && t != Ty::S8, opcode);
        const bool wide = opcode.Has(".wide");
        const Ty addend = !wide ? t : t == Ty::S32 ? Ty::S64 : t == Ty::S16 ? Ty::S32 : t == Ty::U16 ? Ty::U32 : Ty::U64;
        op.c = Value(o[3], addend);
        if (wide) {
            op.fn = ByType(t, [](auto tag) -> ExecFn {
                using T = typename decltype(tag)::type;
                if constexpr (std::is_integral_v<T> && sizeof(T) <= 4 && sizeof(T) >= 2) return &MadWide<T>;
                else return nullptr;
            });
        } else if (opcode.Has(".hi")) {
            op.fn = ByType(t, [](auto tag) -> ExecFn {
                using T = typename decltype(tag)::type;
                if constexpr (std::is_integral_v<T> && sizeof(T) >= 2) return &MadInt<MulHiF, T>;
                else return nullptr;
            });
        } else {
            op.fn = ByType(t, [](auto tag) -> ExecFn {
                using T = typename decltype(tag)::type;
                if constexpr (std::is_integral_v<T> && sizeof(T) >= 2) return &MadInt<MulF, T>;
                else return nullptr;
            });
        }
        Need(op.fn != nullptr, opcode);
    }

    // The remaining one- and two-operand instructions, from tables.
    void BuildArithmetic(const Opcode& opcode, const std::vector<Operand>& o, Op& op) {
        struct BinaryRow {
            std::string_view name;
            ExecFn (*pick)(Ty);
        };
        // Which host types an operation takes: integers, floats, or both.
        enum Takes { Ints = 1, Floats = 2, Both = 3, Preds = 4 };
        const auto binary = [](auto functor, Ty t, int takes) -> ExecFn {
            using F = decltype(functor);
            if (t == Ty::Pred && !(takes & Preds)) return nullptr;
            return ByType(t, [takes](auto tag) -> ExecFn {
                using T = typename decltype(tag)::type;
                if constexpr (std::is_floating_point_v<T>) {
                    if constexpr (requires(T x) { F::Do(x, x); }) return (takes & Floats) ? &Binary<F, T> : nullptr;
                    else return nullptr;
                } else {
                    if constexpr (requires(T x) { F::Do(x, x); }) return (takes & Ints) ? &Binary<F, T> : nullptr;
                    else return nullptr;
                }
            });
        };
        const auto unary = [](auto functor, Ty t, int takes) -> ExecFn {
            using F = decltype(functor);
            if (t == Ty::Pred && !(takes & Preds)) return nullptr;
            return ByType(t, [takes](auto tag) -> ExecFn {
                using T = typename decltype(tag)::type;
                if constexpr (!requires(T x) { F::Do(x); }) return nullptr;
                else if constexpr (std::is_floating_point_v<T>) return (takes & Floats) ? &Unary<F, T> : nullptr;
                else return (takes & Ints) ? &Unary<F, T> : nullptr;
            });
        };
        const std::string_view b = opcode.base;
        const Ty t = opcode.Type();
        const bool isFloat = IsFloat(t);
        ExecFn fn = nullptr;
        int operands = 3;
        if (isFloat) {
            Allow(opcode, {".rn", ".ftz", ".sat", ".approx", ".full", ".NaN"});
            if ((b == "div" || b == "rcp" || b == "sqrt") && !opcode.Has(".approx") && !opcode.Has(".full") &&
                !opcode.Has(".rn"))
                Unsupported(opcode);
        } else if (b == "add" || b == "sub") {
            Allow(opcode, {".sat"});
            Need(!opcode.Has(".sat") || t == Ty::S32, opcode);
        } else {
            Allow(opcode, {});
        }
        if (b == "add") fn = opcode.Has(".sat") && !isFloat ? &Binary<AddSatF, std::int32_t> : binary(AddF{}, t, Both);
        else if (b == "sub") fn = opcode.Has(".sat") && !isFloat ? &Binary<SubSatF, std::int32_t> : binary(SubF{}, t, Both);
        else if (b == "div") fn = binary(DivF{}, t, Both);
        else if (b == "rem") fn = binary(RemF{}, t, Ints);
        else if (b == "min") fn = binary(MinF{}, t, Both);
        else if (b == "max") fn = binary(MaxF{}, t, Both);
        else if (b == "and") fn = binary(AndF{}, t, Ints | Preds);
        else if (b == "or") fn = binary(OrF{}, t, Ints | Preds);
        else if (b == "xor") fn = binary(XorF{}, t, Ints | Preds);
        else if (b == "copysign") fn = binary(CopysignF{}, t, Floats);
        else if (b == "shl" || b == "shr") {
            fn = ByType(t, [&](auto tag) -> ExecFn {
                using T = typename decltype(tag)::type;
                if constexpr (std::is_integral_v<T> && sizeof(T) >= 2) return b == "shl" ? &ShlOp<T> : &ShrOp<T>;
                else return nullptr;
            });
            Count(opcode, o, 3, 3);
            op.d = Destination(o[0]);
            op.a = Value(o[1], t);
            op.b = Value(o[2], Ty::U32);
            op.fn = fn;
            Need(fn != nullptr, opcode);
            return;
        } else {
            operands = 2;
            if (b == "abs") fn = unary(AbsF{}, t, Both);
            else if (b == "neg") fn = unary(NegF{}, t, Both);
            else if (b == "not") fn = unary(NotF{}, t, Ints | Preds);
            else if (b == "cnot") fn = unary(CnotF{}, t, Ints);
            else if (b == "popc") fn = unary(PopcF{}, t, Ints);
            else if (b == "clz") fn = unary(ClzF{}, t, Ints);
            else if (b == "brev") fn = unary(BrevF{}, t, Ints);
            else if (b == "bfind") fn = unary(BfindF{}, t, Ints);
            else if (b == "rcp") fn = unary(RcpF{}, t, Floats);
            else if (b == "sqrt") fn = unary(SqrtF{}, t, Floats);
            else if (b == "rsqrt") fn = unary(RsqrtF{}, t, Floats);
            else if (b == "ex2") fn = unary(Ex2F{}, t, Floats);
            else if (b == "lg2") fn = unary(Lg2F{}, t, Floats);
            else if (b == "sin") fn = unary(SinF{}, t, Floats);
            else if (b == "cos") fn = unary(CosF{}, t, Floats);
            else if (b == "tanh") fn = unary(TanhF{}, t, Floats);
            else Unsupported(opcode);
        }
        Need(fn != nullptr, opcode);
        Count(opcode, o, operands, operands);
        op.d = Destination(o[0]);
        op.a = Value(o[1], t);
        if (operands == 3) op.b = Value(o[2], t);
        op.flags = FloatFlags(opcode);
        op.fn = fn;
    }

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    const PtxModule& module_;
    const std::function<std::optional<std::uint64_t>(std::string_view)>& globalAddress_;
    bool externNext_ = false;
    std::vector<VariableLayout> moduleShared_;

    Program* program_ = nullptr;
    std::unordered_map<std::string, Symbol> symbols_;
    std::unordered_map<std::string, std::uint32_t> registers_;
    std::vector<std::pair<std::string, std::uint32_t>> undo_;
    std::vector<std::size_t> scopes_;
    std::vector<std::uint64_t> constants_;
    std::unordered_map<std::uint64_t, std::uint32_t> constantValues_;
    std::unordered_map<std::string, std::uint32_t> labels_;
    std::vector<std::pair<std::size_t, std::pair<std::string, std::size_t>>> branches_;
    std::uint32_t nextRegister_ = 0;
    std::uint32_t sink_ = 0;
};

}  // namespace

std::optional<std::map<std::string, std::shared_ptr<const Program>, std::less<>>> Decode(
    std::string_view text, const PtxModule& module,
    const std::function<std::optional<std::uint64_t>(std::string_view)>& globalAddress, std::string* error) {
    try {
        return Decoder(text, module, globalAddress).Run();
    } catch (const DecodeError& failure) {
        if (error != nullptr) *error = failure.message;
        return std::nullopt;
    }
}

}  // namespace softgpu::ptx
