// An instruction as written, and the checks every family makes of it.
#include <algorithm>

#include "decoder.h"

namespace softgpu::ptx::decoding {

bool Statement::Has(std::string_view m) const { return std::find(mods.begin(), mods.end(), m) != mods.end(); }

std::vector<Type> Statement::Types() const {
    std::vector<Type> types;
    for (std::string_view m : mods)
        if (const syntax::TypeInfo* info = syntax::FindType(m)) types.push_back(info->type);
    return types;
}

// Types() keeps the written order, so when several modifiers name types this returns the one
// written last, and an instruction without a type fails at its own line.
Type Statement::LastType() const {
    const auto types = Types();
    if (types.empty()) syntax::Fail(line, "no type on " + std::string(base));
    return types.back();
}

std::string Statement::Text() const {
    std::string s(base);
    for (std::string_view m : mods) s += m;
    return s;
}

void Statement::Unsupported() const { syntax::Fail(line, "the software device does not run '" + Text() + "'"); }

// Type modifiers pass before the list is consulted, so a family that accepts only some types has
// to check them itself, as DecodeShfl does with Need.
void Statement::Allow(std::initializer_list<std::string_view> allowed) const {
    for (std::string_view m : mods) {
        if (syntax::FindType(m)) continue;
        if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) Unsupported();
    }
}

// Both bounds are inclusive: Count(4, 4) demands exactly four operands. Families call it before
// they index operands.
void Statement::Count(std::size_t low, std::size_t high) const {
    if (operands.size() < low || operands.size() > high) syntax::Fail(line, "wrong number of operands for " + Text());
}

std::uint8_t Statement::FloatFlags() const {
    std::uint8_t flags = 0;
    if (Has(".ftz")) flags |= FlagFtz;
    if (Has(".sat")) flags |= FlagSat;
    if (Has(".approx")) flags |= FlagApprox;
    return flags;
}

Space Statement::SpaceOf() const {
    static constexpr std::pair<std::string_view, Space> spaces[] = {
        {".global", Space::Global},      {".const", Space::Const}, {".shared", Space::Shared},
        {".shared::cta", Space::Shared}, {".local", Space::Local}, {".param", Space::Param}};
    // The outer loop walks the modifiers, so the first one written that names a space decides.
    // Names are compared whole, which is why ".shared::cta" has its own row.
    for (std::string_view m : mods)
        for (const auto& [name, space] : spaces)
            if (m == name) return space;
    return Space::Generic;
}

bool IsClock(std::string_view name) {
    static constexpr std::string_view clocks[] = {"%clock", "%clock64", "%globaltimer"};
    return std::find(std::begin(clocks), std::end(clocks), name) != std::end(clocks);
}

bool IsFloat(Type t) { return t == Type::F32 || t == Type::F64; }

// The count includes the destination: a form with 3 operands fills d, a and b and leaves c and e
// alone. Count runs first because the indexing below relies on it, and the four source slots limit
// a form to 5 operands.
void ReadForm(Registers& r, const Statement& s, const Form& form, Type type, Op& op) {
    s.Count(form.operands, form.operands);
    op.code = form.code;
    op.type = type;
    op.d = r.Destination(s.operands[0]);
    std::uint32_t* const sources[] = {&op.a, &op.b, &op.c, &op.e};
    for (std::size_t i = 1; i < form.operands; ++i) *sources[i - 1] = r.Value(s.operands[i], type);
}

}  // namespace softgpu::ptx::decoding
