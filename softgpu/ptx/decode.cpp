// Decodes the entries of a PTX module into programs. The module was already
// read (ReadPtx), with the layout of each entry's state spaces; this reads
// the bodies' registers, labels and instructions.
#include <algorithm>
#include <unordered_map>

#include "decoder.h"

namespace softgpu::ptx {
namespace decoding {
namespace {

using syntax::Fail;
using syntax::Token;
using syntax::TokenKind;

// The instructions the interpreter runs, by family.
constexpr std::pair<std::string_view, Family> kInstructions[] = {
    {"mov", &DecodeMov},         {"ld", &DecodeLoadStore},
    {"ldu", &DecodeLoadStore},   {"st", &DecodeLoadStore},
    {"atom", &DecodeAtom},       {"red", &DecodeAtom},
    {"cvta", &DecodeCvta},       {"setp", &DecodeSetp},
    {"set", &DecodeSet},         {"selp", &DecodeSelp},
    {"cvt", &DecodeCvt},         {"bra", &DecodeBranch},
    {"ret", &DecodeExit},        {"exit", &DecodeExit},
    {"bar", &DecodeBarrier},     {"barrier", &DecodeBarrier},
    {"membar", &DecodeFence},    {"fence", &DecodeFence},
    {"nanosleep", &DecodeFence}, {"shfl", &DecodeShfl},
    {"vote", &DecodeVote},       {"activemask", &DecodeActiveMask},
    {"bfe", &DecodeInteger},     {"bfi", &DecodeInteger},
    {"prmt", &DecodeInteger},    {"rem", &DecodeInteger},
    {"and", &DecodeInteger},     {"or", &DecodeInteger},
    {"xor", &DecodeInteger},     {"shl", &DecodeInteger},
    {"shr", &DecodeInteger},     {"not", &DecodeInteger},
    {"cnot", &DecodeInteger},    {"popc", &DecodeInteger},
    {"clz", &DecodeInteger},     {"brev", &DecodeInteger},
    {"bfind", &DecodeInteger},   {"fma", &DecodeFloat},
    {"copysign", &DecodeFloat},  {"rcp", &DecodeFloat},
    {"sqrt", &DecodeFloat},      {"rsqrt", &DecodeFloat},
    {"ex2", &DecodeFloat},       {"lg2", &DecodeFloat},
    {"sin", &DecodeFloat},       {"cos", &DecodeFloat},
    {"tanh", &DecodeFloat},      {"mad", &DecodeArithmetic},
    {"mul", &DecodeArithmetic},  {"add", &DecodeArithmetic},
    {"sub", &DecodeArithmetic},  {"div", &DecodeArithmetic},
    {"min", &DecodeArithmetic},  {"max", &DecodeArithmetic},
    {"abs", &DecodeArithmetic},  {"neg", &DecodeArithmetic},
};

// A register the body may name without declaring it. Where vector is set, x is the first component
// and ReadOperand adds 0, 1 or 2 to it, so the y and z values must directly follow x in Special.
struct SpecialRow {
    std::string_view name;
    Special x;
    bool vector;  // takes .x/.y/.z
};
constexpr SpecialRow kSpecials[] = {
    // clang-format off
    {"%tid", Special::TidX, true},         {"%ntid", Special::NtidX, true},         {"%ctaid", Special::CtaidX, true},
    {"%nctaid", Special::NctaidX, true},   {"%laneid", Special::LaneId, false},     {"%warpid", Special::WarpId, false},
    {"%nwarpid", Special::NwarpId, false}, {"%lanemask_eq", Special::LanemaskEq, false},
    {"%lanemask_lt", Special::LanemaskLt, false}, {"%lanemask_le", Special::LanemaskLe, false},
    {"%lanemask_gt", Special::LanemaskGt, false}, {"%lanemask_ge", Special::LanemaskGe, false},
    {"%smid", Special::SmId, false},       {"%nsmid", Special::NsmId, false},       {"%gridid", Special::GridId, false},
    // clang-format on
};
// The position in this table is the component's number: for %ntid.z it is 2, giving NtidX + 2.
constexpr std::string_view kComponents[] = {".x", ".y", ".z"};

// Marks a register number as an index into constants_ while the body is being read. Where
// constants end up is unknown until the last .reg has been counted, so Run replaces flagged
// numbers at the end. The limits on registers and constants keep plain numbers and indices below
// this bit.
constexpr std::uint32_t ConstantFlag = 0x80000000u;
// A warp's registers take 256 bytes each: this bounds a warp's file at 16 MiB.
constexpr std::uint64_t MaxRegisters = std::uint64_t{1} << 16;
// ReadOperand calls itself for nested operands, so the input sets the depth of recursion and needs
// a limit to protect the stack. Depth 4 is still read, depth 5 fails.
constexpr int MaxOperandDepth = 4;  // braces and brackets inside one another

// DynamicShared is separate from Shared because SymbolValue computes its address from the program
// instead of taking it from the layout.
enum class SymbolKind { Parameter, Shared, Local, DynamicShared };

struct Symbol {
    SymbolKind kind;
    std::uint64_t value;  // offset in its space
};

using GlobalAddress = std::function<std::optional<std::uint64_t>(std::string_view)>;

// Decodes one entry.
class Decoder final : private syntax::TokenReader, public Registers {
public:
    // Keeps references to the entry and to the address callback, so both must outlive Run.
    Decoder(std::string_view text, const PtxEntry& entry, const GlobalAddress& globalAddress)
        : TokenReader(text, entry.bodyOffset, entry.bodyLine), entry_(entry), globalAddress_(globalAddress) {}

    std::shared_ptr<Program> Run();

    std::uint32_t Value(const Operand& o, Type type, Space symbolSpace) override;
    std::uint32_t Destination(const Operand& o) override;
    void Address(const Operand& o, Space space, Op& op) override;
    std::uint32_t Constant(std::uint64_t value) override;
    Space SpaceOfSymbol(std::string_view name) override;
    // Called while the branch is being decoded, before Run pushes it, so ops.size() is the index
    // the branch is about to get. Its label may still lie ahead, so Run fills in the target later.
    void BranchTo(std::string_view label, std::size_t line) override {
        branches_.push_back({program_->ops.size(), std::string(label), line});
    }

private:
    void PlaceSymbols();
    void CloseScope();
    void Declare(const std::string& name);
    void ReadRegisters();
    Operand ReadOperand(int depth = 0);
    std::uint32_t FindRegister(const Token& name, const char* what);
    std::uint64_t SymbolValue(const Operand& o, Space space, std::size_t line);
    std::string_view ReadModifier();
    Op ReadInstruction(Token head, const Op& guard);

    const PtxEntry& entry_;
    const GlobalAddress& globalAddress_;
    std::shared_ptr<Program> program_ = std::make_shared<Program>();
    std::unordered_map<std::string, Symbol> symbols_;
    // Names visible at the current point of the body. It holds the innermost declaration of a
    // name; the numbers it hides wait in undo_.
    std::unordered_map<std::string, std::uint32_t> registers_;
    // For each declaration still in scope, the name and the number it had before, or NoRegister if
    // the name was new. CloseScope unwinds it from the back.
    std::vector<std::pair<std::string, std::uint32_t>> undo_;
    // The length undo_ had when each open scope began. When this is empty, the body's closing
    // brace has been read.
    std::vector<std::size_t> scopes_;
    std::vector<std::uint64_t> constants_;
    // Maps a value to its flagged number, so equal 64-bit patterns share one register whatever
    // type they were written for.
    std::unordered_map<std::uint64_t, std::uint32_t> constantValues_;
    std::unordered_map<std::string, std::uint32_t> labels_;
    // A branch waiting for its label. The line is kept so that a missing label is reported where
    // the branch stands.
    struct Fixup {
        std::size_t op;
        std::string label;
        std::size_t line;
    };
    std::vector<Fixup> branches_;
    // Register numbers run in this order: special registers, the sink, declared registers,
    // constants. A number is not reused when its scope closes, so ops already decoded keep their
    // own registers.
    std::uint32_t nextRegister_ = static_cast<std::uint32_t>(Special::Count);
    // Must stay declared after nextRegister_, because members are initialised in declaration order
    // and this takes the first number after the specials.
    std::uint32_t sink_ = nextRegister_++;
};

// The entry's names in the layout the reader found; a later name hides an
// earlier one.
void Decoder::PlaceSymbols() {
    for (const PtxParameter& parameter : entry_.parameters)
        symbols_[parameter.name] = {SymbolKind::Parameter, parameter.offset};
    for (const PtxPlacement& variable : entry_.sharedVariables)
        symbols_[variable.name] = {SymbolKind::Shared, variable.offset};
    // The 0 does not serve as an address: SymbolValue uses DynamicSharedBase for these names, so
    // they all start at the same place.
    for (const std::string& name : entry_.dynamicShared) symbols_[name] = {SymbolKind::DynamicShared, 0};
    for (const PtxPlacement& variable : entry_.localVariables)
        symbols_[variable.name] = {SymbolKind::Local, variable.offset};
    // The sizes are set before the body is read, since SymbolValue hands this program to
    // DynamicSharedBase while instructions are being decoded.
    program_->parameterBytes = entry_.parameterBytes;
    program_->sharedBytes = entry_.sharedSpaceBytes;
    // Rounded up to a multiple of 16: 20 bytes of local variables become 32.
    program_->localBytes = static_cast<std::size_t>(syntax::AlignUp(entry_.localBytes, 16));
}

// Makes one pass over the body, then patches the ops. Register names are resolved as they are
// read, so a declaration must come before its uses. Branch targets and constant registers wait for
// the end, when their numbers are known.
std::shared_ptr<Program> Decoder::Run() {
    Program& program = *program_;
    program.name = entry_.name;
    // Special registers take the numbers of their enum values. ReadOperand depends on this when it
    // casts a Special straight to a register number.
    for (int i = 0; i < static_cast<int>(Special::Count); ++i) program.special[i] = static_cast<std::uint32_t>(i);
    PlaceSymbols();

    ExpectPunct('{');
    // The body's own brace is the outermost scope, with nothing to undo before it. The loop ends
    // when the matching brace pops it.
    scopes_.push_back(0);
    while (!scopes_.empty()) {
        const Token t = Next();
        if (t.IsPunct('{')) {
            scopes_.push_back(undo_.size());
        } else if (t.IsPunct('}')) {
            CloseScope();
        } else if (t.IsPunct(';')) {
        } else if (t.IsDirective(".reg")) {
            ReadRegisters();
        } else if (t.IsDirective(".loc")) {
            // In PTX a .loc has no closing semicolon, so it is caught before the general directive
            // case.
            ReadLocation();
        } else if (t.kind == TokenKind::Directive) {
            SkipStatement();  // variables (laid out by the reader), pragmas
        } else if (t.kind == TokenKind::Identifier && AcceptPunct(':')) {
            // A label stands for the index of the next op. One just before the closing brace
            // points at the Exit appended after the loop. Labels are not tied to scopes, so a
            // branch may go into or out of a block.
            labels_[std::string(t.text)] = static_cast<std::uint32_t>(program.ops.size());
        } else {
            // The guard travels as a half-filled op that ReadInstruction completes: '@!%p1 bra L;'
            // gives guard the register of %p1 and sets guardNegated.
            Op guard;
            Token head = t;
            if (t.IsPunct('@')) {
                guard.guardNegated = AcceptPunct('!');
                guard.guard = FindRegister(Next(), "predicate");
                head = Next();
            }
            program.ops.push_back(ReadInstruction(head, guard));
        }
    }
    // The end of the body returns.
    Op end;
    end.kind = OpKind::Exit;
    program.ops.push_back(end);

    // Labels may come after their branches, so targets are filled in once the body is complete. A
    // branch's offset is an op index, not a distance.
    for (const Fixup& branch : branches_) {
        const auto found = labels_.find(branch.label);
        if (found == labels_.end()) Fail(branch.line, "no label " + branch.label);
        program.ops[branch.op].offset = found->second;
    }
    // Constants follow the declared registers.
    program.firstConstant = nextRegister_;
    program.constants = constants_;
    program.registers = nextRegister_ + static_cast<std::uint32_t>(constants_.size());
    for (Op& op : program.ops) {
        // These are the fields that may hold a register number. A new one in Op has to be added
        // here, or a constant in it would keep its flag.
        for (std::uint32_t* r :
             {&op.guard, &op.d, &op.a, &op.b, &op.c, &op.e, &op.v[0], &op.v[1], &op.v[2], &op.v[3]}) {
            // NoRegister is tested first so that an unset field stays unset. With nextRegister_ at
            // 40, 0x80000002 becomes 42.
            if (*r != NoRegister && (*r & ConstantFlag)) *r = nextRegister_ + (*r & ~ConstantFlag);
        }
        program.hasBarrier |= op.kind == OpKind::Barrier;
    }
    // This counts the appended Exit too.
    program.instructions = program.ops.size();
    return program_;
}

// Undoes the declarations made since the matching '{', newest first. The order matters when a name
// was declared twice in one scope: the last step must restore what it meant before the scope.
void Decoder::CloseScope() {
    const std::size_t mark = scopes_.back();
    scopes_.pop_back();
    while (undo_.size() > mark) {
        auto& [name, previous] = undo_.back();
        if (previous == NoRegister)
            registers_.erase(name);
        else
            registers_[name] = previous;
        undo_.pop_back();
    }
}

// Gives the name the next free register and logs what it hid. If %r1 is 20 outside a block, a %r1
// declared inside gets a new number, and closing the block makes the name mean 20 again.
void Decoder::Declare(const std::string& name) {
    if (nextRegister_ >= MaxRegisters) Fail(Peek().line, "too many registers");
    const auto found = registers_.find(name);
    // Has to come before the assignment below, which overwrites the old number and, for a new
    // name, may rehash the map and invalidate found.
    undo_.emplace_back(name, found == registers_.end() ? NoRegister : found->second);
    registers_[name] = nextRegister_++;
}

// Reads the rest of a .reg statement: '.reg .b32 %r<3>, %x;' declares %r0, %r1, %r2 and %x. The
// type is dropped, since the instructions bring their own types.
void Decoder::ReadRegisters() {
    while (Peek().kind == TokenKind::Directive) Next();  // the type
    do {
        const Token name = Expect(TokenKind::Identifier, "a register name");
        if (AcceptPunct('<')) {
            const Token count = Peek();
            const std::uint64_t n = ExpectInteger("a register count");
            // n is tested alone first because a count near 2^64 could wrap the sum back under the
            // limit. Testing here also refuses a large count before the first name is created.
            if (n > MaxRegisters || nextRegister_ + n > MaxRegisters) Fail(count.line, "too many registers");
            ExpectPunct('>');
            for (std::uint64_t i = 0; i < n; ++i) Declare(std::string(name.text) + std::to_string(i));
        } else {
            Declare(std::string(name.text));
        }
    } while (AcceptPunct(','));
    ExpectPunct(';');
}

// Returns the flagged number of a value, storing the value if it is new. The result does not name
// a real register until Run has replaced it.
std::uint32_t Decoder::Constant(std::uint64_t value) {
    const auto found = constantValues_.find(value);
    if (found != constantValues_.end()) return found->second;
    if (constants_.size() >= MaxRegisters) Fail(Peek().line, "too many constants");
    const auto index = ConstantFlag | static_cast<std::uint32_t>(constants_.size());
    constants_.push_back(value);
    constantValues_[value] = index;
    return index;
}

// Finds declared registers alone: special registers and '_' are not in the map and fail. It serves
// guards and the second predicate of p|q.
std::uint32_t Decoder::FindRegister(const Token& name, const char* what) {
    const auto found = registers_.find(std::string(name.text));
    if (found == registers_.end()) Fail(name.line, std::string("unknown ") + what + " " + std::string(name.text));
    return found->second;
}

// ---------------------------------------------------------------- operands

Operand Decoder::ReadOperand(int depth) {
    // Records an operand as it is written; Value, Destination or Address later decides whether it
    // fits its place. The parts of brackets and braces are read by the same function and kept in
    // elements.
    Operand o;
    o.line = Peek().line;
    if (depth > MaxOperandDepth) Fail(o.line, "operands nested too deeply");
    if (AcceptPunct('[')) {
        o.kind = Operand::Kind::Memory;
        // The loop below reads the offsets of a register base. A symbol takes a '+' itself, so
        // [name+8] leaves 8 in the element's offset and 0 in this one. Address takes both into
        // account.
        o.elements.push_back(ReadOperand(depth + 1));
        while (Peek().IsPunct('+') || Peek().IsPunct('-')) {
            bool minus = Next().IsPunct('-');
            if (AcceptPunct('-')) minus = !minus;  // as in [%rd1+-4]
            const Token number = Next();
            const auto literal = syntax::ParseNumber(number.text);
            if (!literal || literal->kind != Literal::Kind::Integer) Fail(number.line, "expected an offset");
            // Terms add up with their signs: [%rd1+16-4] gives 12 and [%rd1+-4] gives -4.
            o.offset += minus ? -static_cast<std::int64_t>(literal->bits) : static_cast<std::int64_t>(literal->bits);
        }
        ExpectPunct(']');
        return o;
    }
    if (AcceptPunct('{')) {
        o.kind = Operand::Kind::Vector;
        do o.elements.push_back(ReadOperand(depth + 1));
        while (AcceptPunct(','));
        ExpectPunct('}');
        return o;
    }
    // The prefixes are recorded and not applied, because the bits of a negative number depend on
    // the type it is used as, which is not known here.
    if (AcceptPunct('!')) o.negated = true;
    if (AcceptPunct('-')) o.negative = true;
    const Token t = Next();
    if (t.kind == TokenKind::Number) {
        const auto literal = syntax::ParseNumber(t.text);
        if (!literal) Fail(t.line, "malformed number " + std::string(t.text));
        o.kind = Operand::Kind::Immediate;
        o.literal = *literal;
        return o;
    }
    if (t.kind != TokenKind::Identifier) Fail(t.line, "unexpected '" + std::string(t.text) + "'");
    if (t.text == "_") {
        o.kind = Operand::Kind::Sink;
        // One register serves as '_' for the whole entry, so dropped results overwrite each other.
        o.reg = sink_;
        return o;
    }
    const auto reg = registers_.find(std::string(t.text));
    const auto special = std::find_if(std::begin(kSpecials), std::end(kSpecials),
                                      [&](const SpecialRow& row) { return row.name == t.text; });
    // Declared names come first, then special registers. A name that is neither becomes a symbol,
    // which may turn out to be a variable, a parameter, a clock or a branch label, and is checked
    // where it is used.
    if (reg != registers_.end()) {
        o.reg = reg->second;
    } else if (special != std::end(kSpecials)) {
        std::size_t component = 0;
        if (special->vector) {
            const Token dot = Next();
            // The component is a token of its own: after %ctaid, '.y' is found at position 1.
            // Anything not in the table gives position 3, its size, and fails.
            component = static_cast<std::size_t>(std::find(std::begin(kComponents), std::end(kComponents), dot.text) -
                                                 std::begin(kComponents));
            if (component == std::size(kComponents)) Fail(dot.line, "expected .x, .y or .z");
        }
        o.reg = static_cast<std::uint32_t>(special->x) + static_cast<std::uint32_t>(component);
    } else {
        o.kind = Operand::Kind::Symbol;
        o.name = t.text;
        // Clock names are not in kSpecials, so they arrive here as symbols for DecodeMov to
        // recognise. They take no offset.
        if (!IsClock(t.text) && AcceptPunct('+')) {
            const auto literal = syntax::ParseNumber(Next().text);
            if (!literal) Fail(t.line, "expected an offset");
            o.offset = static_cast<std::int64_t>(literal->bits);
        }
        return o;
    }
    // The p|q form: the second predicate travels with the first, and DecodeSetp moves it to op.e.
    if (AcceptPunct('|')) o.pipe = FindRegister(Next(), "register");
    return o;
}

// A name the entry does not know is taken as global without a check; SymbolValue reports it if the
// module has no such name either.
Space Decoder::SpaceOfSymbol(std::string_view name) {
    const auto found = symbols_.find(std::string(name));
    if (found == symbols_.end()) return Space::Global;
    switch (found->second.kind) {
        case SymbolKind::Parameter:
            return Space::Param;
        case SymbolKind::Local:
            return Space::Local;
        default:
            return Space::Shared;
    }
}

// The address a symbol names in a given space (Generic: its generic address).
std::uint64_t Decoder::SymbolValue(const Operand& o, Space space, std::size_t line) {
    // The entry's names win over the module's globals. A shared variable at offset 32, written
    // name+8, gives 40 in .shared and SharedWindow + 40 as a generic address.
    const auto found = symbols_.find(std::string(o.name));
    std::uint64_t value = 0;
    if (found != symbols_.end()) {
        const Symbol& s = found->second;
        const bool generic = space == Space::Generic;
        switch (s.kind) {
            case SymbolKind::Parameter:
                // There is no generic window for parameters, so their offsets mean something in
                // .param alone.
                if (space != Space::Param) Fail(line, "a parameter's address is used outside .param");
                value = s.value;
                break;
            case SymbolKind::Shared:
                value = s.value + (generic ? SharedWindow : 0);
                break;
            case SymbolKind::DynamicShared:
                value = DynamicSharedBase(*program_) + (generic ? SharedWindow : 0);
                break;
            case SymbolKind::Local:
                value = s.value + (generic ? LocalWindow : 0);
                break;
        }
    } else if (const auto address = globalAddress_(o.name)) {
        // A global's address is the same in its own space and in the generic one, so no window
        // base is added.
        value = *address;
    } else {
        Fail(line, "unknown name " + std::string(o.name));
    }
    return value + static_cast<std::uint64_t>(o.offset);
}

// Turns an operand into a register the op can read. Numbers and symbol addresses become constants,
// so ops need no separate form for immediates. The type settles how a number is encoded,
// symbolSpace which address a symbol stands for.
std::uint32_t Decoder::Value(const Operand& o, Type type, Space symbolSpace) {
    switch (o.kind) {
        case Operand::Kind::Register:
            // A bare register number cannot carry the negation. DecodeSetp reads its negated
            // predicate itself and keeps the '!' in op.flags.
            if (o.negated) Fail(o.line, "'!' only on a predicate operand");
            return o.reg;
        case Operand::Kind::Sink:
            return sink_;
        case Operand::Kind::Immediate: {
            const auto bits = syntax::LiteralBits(o.literal, o.negative, type);
            if (!bits) Fail(o.line, "a real number where an integer belongs");
            return Constant(*bits);
        }
        case Operand::Kind::Symbol:
            return Constant(SymbolValue(o, symbolSpace, o.line));
        default:
            Fail(o.line, "expected a register or a value");
    }
}

// A dropped result still gets a real register, the sink, so '_' needs no special case in the op.
std::uint32_t Decoder::Destination(const Operand& o) {
    if (o.kind == Operand::Kind::Sink) return sink_;
    if (o.kind != Operand::Kind::Register) Fail(o.line, "expected a destination register");
    return o.reg;
}

// Splits a bracketed operand into op.a, the base register, and op.offset, the signed displacement.
// [%rd1+8] gives the register of %rd1 and 8. A fixed base goes through a constant register:
// [name+8] has the 8 already inside op.a and an op.offset of 0.
void Decoder::Address(const Operand& o, Space space, Op& op) {
    if (o.kind != Operand::Kind::Memory) Fail(o.line, "expected an address in brackets");
    // ReadOperand puts exactly one element in a Memory operand, so this index is valid once the
    // kind is checked.
    const Operand& base = o.elements[0];
    op.offset = o.offset;
    if (base.kind == Operand::Kind::Register) {
        op.a = base.reg;
    } else if (base.kind == Operand::Kind::Immediate) {
        const auto bits = syntax::LiteralBits(base.literal, base.negative, Type::U64);
        if (!bits) Fail(o.line, "a real number as an address");
        op.a = Constant(*bits);
    } else if (base.kind == Operand::Kind::Symbol) {
        op.a = Constant(SymbolValue(base, space, o.line));
    } else {
        Fail(o.line, "unreadable address");
    }
}

// ---------------------------------------------------------------- instructions

// A modifier; scoped ones (.shared::cta, .L2::64B) come as several tokens.
std::string_view Decoder::ReadModifier() {
    // Joins tokens while they touch and a '::' continues, so '.shared::cta.u32' stops before
    // '.u32'. The result is one view from the start of the first token to the end of the last,
    // which works because the tokens point into the same text.
    Token last = Next();
    const char* begin = last.text.data();
    while (last.Touches(Peek()) &&
           (Peek().IsPunct(':') ||
            (last.IsPunct(':') && (Peek().kind == TokenKind::Identifier || Peek().kind == TokenKind::Number))))
        last = Next();
    return {begin, static_cast<std::size_t>(last.text.data() + last.text.size() - begin)};
}

// Reads one instruction up to and including its ';'. The name before the modifiers picks a family
// function, which fills the op from the modifiers and operands.
Op Decoder::ReadInstruction(Token head, const Op& guard) {
    // Starting from the guard op keeps the predicate, which the family functions leave alone.
    Op op = guard;
    op.line = static_cast<std::uint32_t>(head.line);
    if (head.kind != TokenKind::Identifier) Fail(head.line, "expected an instruction");
    Statement s{head.text, {}, {}, head.line};
    while (Peek().kind == TokenKind::Directive) s.mods.push_back(ReadModifier());
    const auto family = std::find_if(std::begin(kInstructions), std::end(kInstructions),
                                     [&](const auto& row) { return row.first == s.base; });
    if (family == std::end(kInstructions)) s.Unsupported();
    // Instructions such as 'ret;' have no operands at all.
    if (!Peek().IsPunct(';')) {
        do s.operands.push_back(ReadOperand());
        while (AcceptPunct(','));
    }
    if (!Peek().IsPunct(';')) Fail(Peek().line, "expected ';'");
    Next();
    family->second(*this, s, op);
    // Branches, exits and barriers are told apart by their kind and get no function. For a plain
    // op, a combination that Choose has no function for is refused here, before the program runs.
    if (op.kind == OpKind::Plain) {
        op.fn = Choose(op);
        s.Need(op.fn != nullptr);
    }
    return op;
}

}  // namespace
}  // namespace decoding

// Decodes all entries or none: the first syntax error discards the programs built so far and
// returns nothing, with the message in error if the caller passed a pointer. Exceptions of other
// types pass through.
std::optional<std::map<std::string, std::shared_ptr<const Program>, std::less<>>> Decode(
    std::string_view text, const PtxModule& module,
    const std::function<std::optional<std::uint64_t>(std::string_view)>& globalAddress, std::string* error) {
    try {
        std::map<std::string, std::shared_ptr<const Program>, std::less<>> programs;
        for (const PtxEntry& entry : module.entries)
            programs[entry.name] = decoding::Decoder(text, entry, globalAddress).Run();
        return programs;
    } catch (const syntax::SyntaxError& failure) {
        if (error != nullptr) *error = failure.message;
        return std::nullopt;
    }
}

}  // namespace softgpu::ptx
