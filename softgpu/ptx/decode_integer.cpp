// Integer arithmetic, logic and bit fields.
#include "decoder.h"

namespace softgpu::ptx::decoding {
namespace {

// The number counts the destination too: bfi has 5 operands, the result and four inputs.
constexpr Form kForms[] = {
    {"add", Code::Add, 3},     {"sub", Code::Sub, 3},   {"mul", Code::Mul, 3}, {"mad", Code::Mad, 4},
    {"div", Code::Div, 3},     {"rem", Code::Rem, 3},   {"min", Code::Min, 3}, {"max", Code::Max, 3},
    {"and", Code::And, 3},     {"or", Code::Or, 3},     {"xor", Code::Xor, 3}, {"shl", Code::Shl, 3},
    {"shr", Code::Shr, 3},     {"abs", Code::Abs, 2},   {"neg", Code::Neg, 2}, {"not", Code::Not, 2},
    {"cnot", Code::Cnot, 2},   {"popc", Code::Popc, 2}, {"clz", Code::Clz, 2}, {"brev", Code::Brev, 2},
    {"bfind", Code::Bfind, 2}, {"bfe", Code::Bfe, 4},   {"bfi", Code::Bfi, 5}, {"prmt", Code::Prmt, 4},
};

constexpr Choice kProducts[] = {Of(".lo", Product::Lo), Of(".hi", Product::Hi), Of(".wide", Product::Wide)};

}  // namespace

void DecodeInteger(Registers& r, const Statement& s, Op& op) {
    const Form* form = FindForm(kForms, s);
    s.Need(form != nullptr);
    const Type t = s.LastType();
    const Code code = form->code;
    if (code == Code::Mul || code == Code::Mad) {
        s.Allow({".lo", ".hi", ".wide"});
        // Products need an integer type of at least two bytes, so mul.lo.u8 is refused.
        s.Need(syntax::InfoOf(t).typeClass == syntax::TypeClass::Integer && syntax::InfoOf(t).bytes >= 2);
        if (const Choice* product = s.Find(kProducts)) op.variant = product->value;
    } else if (code == Code::Add || code == Code::Sub) {
        s.Allow({".sat"});
        // Saturation is accepted for .s32 alone: add.sat.s32 passes and add.sat.u32 fails.
        s.Need(!s.Has(".sat") || t == Type::S32);
    } else if (code == Code::Bfe || code == Code::Bfi || code == Code::Prmt) {
        // The type must be the one modifier, which keeps out the special modes of prmt such as
        // .f4e.
        s.Need(s.mods.size() == 1 && (code != Code::Prmt || t == Type::B32));
    } else {
        s.Allow({});
    }
    // Predicates take only logic.
    s.Need(t != Type::Pred || code == Code::And || code == Code::Or || code == Code::Xor || code == Code::Not);
    ReadForm(r, s, *form, t, op);
    // Of the branches above, the one for add and sub is where .sat is allowed, so a code other
    // than Add is Sub here. ReadForm was given the form with its plain code, so the saturating
    // code is set after it.
    if (s.Has(".sat")) op.code = code == Code::Add ? Code::AddSat : Code::SubSat;
    op.flags = s.FloatFlags();
}

// These names exist for both kinds of number, and the last type decides: mul.wide.s32 goes to
// DecodeInteger, mul.f32 to DecodeFloat.
void DecodeArithmetic(Registers& r, const Statement& s, Op& op) {
    (IsFloat(s.LastType()) ? DecodeFloat : DecodeInteger)(r, s, op);
}

}  // namespace softgpu::ptx::decoding
