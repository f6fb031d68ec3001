// Floating-point arithmetic.
#include "decoder.h"

namespace softgpu::ptx::decoding {
namespace {

// The number counts the destination too: add has 3 operands, d, a and b. A floating-point mad
// becomes Code::Fma, unlike the integer one, which has its own code.
constexpr Form kForms[] = {
    {"add", Code::Add, 3},           {"sub", Code::Sub, 3},     {"mul", Code::Mul, 3},   {"fma", Code::Fma, 4},
    {"mad", Code::Fma, 4},           {"div", Code::Div, 3},     {"min", Code::Min, 3},   {"max", Code::Max, 3},
    {"copysign", Code::Copysign, 3}, {"abs", Code::Abs, 2},     {"neg", Code::Neg, 2},   {"rcp", Code::Rcp, 2},
    {"sqrt", Code::Sqrt, 2},         {"rsqrt", Code::Rsqrt, 2}, {"ex2", Code::Ex2, 2},   {"lg2", Code::Lg2, 2},
    {"sin", Code::Sin, 2},           {"cos", Code::Cos, 2},     {"tanh", Code::Tanh, 2},
};

}  // namespace

void DecodeFloat(Registers& r, const Statement& s, Op& op) {
    const Form* form = FindForm(kForms, s);
    // A name that kInstructions or DecodeArithmetic sends here also needs a row in kForms, or it
    // is refused.
    s.Need(form != nullptr);
    const Code code = form->code;
    // Neither list has the directed roundings such as .rz, so an instruction asking for one is not
    // quietly run with another rounding.
    if (code == Code::Mul || code == Code::Fma) {
        s.Allow({".rn", ".ftz", ".sat"});
    } else {
        s.Allow({".rn", ".ftz", ".sat", ".approx", ".full", ".NaN"});
        // Division, reciprocal and root say how they round.
        s.Need((code != Code::Div && code != Code::Rcp && code != Code::Sqrt) || s.Has(".approx") || s.Has(".full") ||
               s.Has(".rn"));
    }
    ReadForm(r, s, *form, s.LastType(), op);
    op.flags = s.FloatFlags();
}

}  // namespace softgpu::ptx::decoding
