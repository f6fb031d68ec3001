// What the decoder's instruction families share: an instruction as written,
// and the decoder's services that turn its operands into registers. Each
// family fills an Op's code, types and registers; the execution side then
// chooses the function that runs it (Choose).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ops.h"

namespace softgpu::ptx::decoding {

using syntax::Literal;

struct Operand {
    enum class Kind { Register, Immediate, Symbol, Memory, Vector, Sink } kind = Kind::Register;
    std::uint32_t reg = NoRegister;
    bool negated = false;             // !%p
    std::uint32_t pipe = NoRegister;  // d|p
    Literal literal;
    bool negative = false;
    std::string_view name;          // a symbol or label
    std::int64_t offset = 0;        // Memory and Symbol: the displacement
    std::vector<Operand> elements;  // Vector; Memory: the base as elements[0]
    std::size_t line = 0;
};

// An instruction as written: its name, modifiers and operands.
struct Statement {
    std::string_view base;
    std::vector<std::string_view> mods;
    std::vector<Operand> operands;
    std::size_t line = 0;

    bool Has(std::string_view m) const;
    std::vector<Type> Types() const;  // the types named, in order
    Type LastType() const;            // the last type named; fails without one
    std::string Text() const;
    [[noreturn]] void Unsupported() const;
    void Need(bool ok) const {
        if (!ok) Unsupported();
    }
    // Accepts only modifiers from the list (types are always allowed).
    void Allow(std::initializer_list<std::string_view> allowed) const;
    void Count(std::size_t low, std::size_t high) const;
    std::uint8_t FloatFlags() const;
    Space SpaceOf() const;
    // The value of the first row whose name is among the modifiers.
    template <class Row, std::size_t N>
    const Row* Find(const Row (&rows)[N]) const {
        for (const Row& row : rows)
            if (Has(row.name)) return &row;
        return nullptr;
    }
};

// A modifier and what it chooses.
struct Choice {
    std::string_view name;
    std::uint8_t value;
};

template <class Value>
constexpr Choice Of(std::string_view name, Value value) {
    return {name, static_cast<std::uint8_t>(value)};
}

// The clock registers, read when the instruction runs rather than filled
// before the warp starts.
bool IsClock(std::string_view name);

bool IsFloat(Type t);

// An instruction that reads its sources as values of its type.
struct Form {
    std::string_view base;
    Code code;
    std::size_t operands;  // the destination and the sources
};

template <std::size_t N>
const Form* FindForm(const Form (&forms)[N], const Statement& s) {
    for (const Form& form : forms)
        if (form.base == s.base) return &form;
    return nullptr;
}

// The decoder's services to the families.
class Registers {
public:
    virtual ~Registers() = default;
    // A register holding the operand's value: immediates and symbol
    // addresses become constants.
    virtual std::uint32_t Value(const Operand& o, Type type, Space symbolSpace = Space::Global) = 0;
    virtual std::uint32_t Destination(const Operand& o) = 0;
    // A memory operand as base register (op.a) + displacement (op.offset).
    virtual void Address(const Operand& o, Space space, Op& op) = 0;
    virtual std::uint32_t Constant(std::uint64_t value) = 0;
    // The space a name of the entry lives in (Global for module variables).
    virtual Space SpaceOfSymbol(std::string_view name) = 0;
    // The operation being decoded branches to label.
    virtual void BranchTo(std::string_view label, std::size_t line) = 0;
};

// Reads a form's operands: the destination to op.d, the sources to op.a, b,
// c and e in order.
void ReadForm(Registers& r, const Statement& s, const Form& form, Type type, Op& op);

using Family = void (*)(Registers& r, const Statement& s, Op& op);

// The instructions by family, one file each.
void DecodeInteger(Registers& r, const Statement& s, Op& op);     // integer arithmetic and bit fields
void DecodeFloat(Registers& r, const Statement& s, Op& op);       // floating-point arithmetic
void DecodeArithmetic(Registers& r, const Statement& s, Op& op);  // either, by the type
void DecodeSetp(Registers& r, const Statement& s, Op& op);        // comparisons and conversions
void DecodeSet(Registers& r, const Statement& s, Op& op);
void DecodeSelp(Registers& r, const Statement& s, Op& op);
void DecodeCvt(Registers& r, const Statement& s, Op& op);
void DecodeMov(Registers& r, const Statement& s, Op& op);  // memory and addresses
void DecodeCvta(Registers& r, const Statement& s, Op& op);
void DecodeLoadStore(Registers& r, const Statement& s, Op& op);
void DecodeAtom(Registers& r, const Statement& s, Op& op);
void DecodeBranch(Registers& r, const Statement& s, Op& op);  // control
void DecodeExit(Registers& r, const Statement& s, Op& op);
void DecodeBarrier(Registers& r, const Statement& s, Op& op);
void DecodeFence(Registers& r, const Statement& s, Op& op);
void DecodeShfl(Registers& r, const Statement& s, Op& op);  // warp
void DecodeVote(Registers& r, const Statement& s, Op& op);
void DecodeActiveMask(Registers& r, const Statement& s, Op& op);

}  // namespace softgpu::ptx::decoding
