// Comparisons, selection and conversions.
#include "decoder.h"

namespace softgpu::ptx::decoding {
namespace {

// Here .lo and .hi are the unsigned comparisons 'lower' and 'higher'. DecodeInteger reads the same
// words as the halves of a product, so the two tables cannot be merged.
constexpr Choice kComparisons[] = {
    Of(".eq", Cmp::Eq),   Of(".ne", Cmp::Ne),   Of(".lt", Cmp::Lt),   Of(".le", Cmp::Le),   Of(".gt", Cmp::Gt),
    Of(".ge", Cmp::Ge),   Of(".lo", Cmp::Lo),   Of(".ls", Cmp::Ls),   Of(".hi", Cmp::Hi),   Of(".hs", Cmp::Hs),
    Of(".equ", Cmp::Equ), Of(".neu", Cmp::Neu), Of(".ltu", Cmp::Ltu), Of(".leu", Cmp::Leu), Of(".gtu", Cmp::Gtu),
    Of(".geu", Cmp::Geu), Of(".num", Cmp::Num), Of(".nan", Cmp::Nan)};

constexpr Choice kCombinations[] = {Of(".and", BoolOp::And), Of(".or", BoolOp::Or), Of(".xor", BoolOp::Xor)};

// The forms ending in i round to a whole number; the others say how a result is rounded to the
// destination's precision.
constexpr Choice kRoundings[] = {Of(".rn", Round::Rn),   Of(".rz", Round::Rz),   Of(".rm", Round::Rm),
                                 Of(".rp", Round::Rp),   Of(".rni", Round::Rni), Of(".rzi", Round::Rzi),
                                 Of(".rmi", Round::Rmi), Of(".rpi", Round::Rpi)};

// The comparison named, on the compared type; fails without one.
void ReadComparison(const Statement& s, Type compared, Op& op) {
    const Choice* cmp = s.Find(kComparisons);
    s.Need(cmp != nullptr);
    op.variant = cmp->value;
    // This is the type of the inputs, not of the result.
    op.type = compared;
}

}  // namespace

// setp.cmp[.bool].T p[|q], a, b[, {!}c]
void DecodeSetp(Registers& r, const Statement& s, Op& op) {
    s.Allow({".eq",  ".ne",  ".lt",  ".le",  ".gt",  ".ge",  ".lo",  ".ls",  ".hi", ".hs",  ".equ",
             ".neu", ".ltu", ".leu", ".gtu", ".geu", ".num", ".nan", ".and", ".or", ".xor", ".ftz"});
    // Comes before the operands because it sets op.type, which Value needs to encode immediates.
    ReadComparison(s, s.LastType(), op);
    // Makes the indexing below valid. The exact count is checked once it is known whether a
    // combination was named.
    s.Count(3, 4);
    const auto& o = s.operands;
    op.code = Code::Setp;
    op.d = r.Destination(o[0]);
    op.e = o[0].pipe;
    op.a = r.Value(o[1], op.type);
    op.b = r.Value(o[2], op.type);
    if (const Choice* combination = s.Find(kCombinations)) {
        op.mode = combination->value;
        // setp.lt.and.s32 needs a fourth operand to combine with, while plain setp.lt.s32 must not
        // have one.
        s.Count(4, 4);
        // A register is taken directly because Value refuses a '!'. For '!%p2', op.c is the
        // register of %p2 and op.flags is 1.
        op.c = o[3].kind == Operand::Kind::Register ? o[3].reg : r.Value(o[3], Type::Pred);
        op.flags = o[3].negated ? 1 : 0;
    } else {
        s.Count(3, 3);
    }
}

// set.cmp.D.T d, a, b
void DecodeSet(Registers& r, const Statement& s, Op& op) {
    s.Allow({".eq", ".ne", ".lt", ".le", ".gt", ".ge", ".lo", ".ls", ".hi", ".hs", ".equ", ".neu", ".ltu", ".leu",
             ".gtu", ".geu", ".num", ".nan", ".ftz"});
    const auto types = s.Types();
    // The result type comes first: in set.gt.u32.f32, types[0] is U32 and types[1] is F32, the
    // type both inputs are read as.
    s.Need(types.size() == 2);
    ReadComparison(s, types[1], op);
    s.Count(3, 3);
    op.code = Code::Set;
    op.d = r.Destination(s.operands[0]);
    op.a = r.Value(s.operands[1], types[1]);
    op.b = r.Value(s.operands[2], types[1]);
    // PTX writes true as 1.0 to an .f32 result and as all ones to an integer one. op.type already
    // holds the compared type, so the mode carries this difference.
    op.mode = types[0] == Type::F32 ? 1 : 0;
    s.Need(types[0] == Type::F32 || types[0] == Type::U32 || types[0] == Type::S32 || types[0] == Type::B32);
}

// selp.T d, a, b, p picks a if p is true and b otherwise. The predicate goes through Value, so a
// '!' on it fails.
void DecodeSelp(Registers& r, const Statement& s, Op& op) {
    s.Count(4, 4);
    const Type t = s.LastType();
    op.code = Code::Selp;
    op.d = r.Destination(s.operands[0]);
    op.a = r.Value(s.operands[1], t);
    op.b = r.Value(s.operands[2], t);
    op.c = r.Value(s.operands[3], Type::Pred);
}

// cvt.round.D.S d, a
void DecodeCvt(Registers& r, const Statement& s, Op& op) {
    s.Allow({".rn", ".rz", ".rm", ".rp", ".rni", ".rzi", ".rmi", ".rpi", ".ftz", ".sat"});
    const auto types = s.Types();
    // The destination type comes first, the source second. Half floats and predicates are refused
    // on either side.
    s.Need(types.size() == 2 && types[0] != Type::F16 && types[1] != Type::F16 && types[0] != Type::Pred &&
           types[1] != Type::Pred);
    s.Count(2, 2);
    if (const Choice* round = s.Find(kRoundings)) op.mode = round->value;
    op.flags = s.FloatFlags();
    op.code = Code::Cvt;
    op.type = types[0];
    // The op carries both types, and an immediate is encoded in the source type: in cvt.f32.s32
    // %f1, 3 the 3 is read as an S32.
    op.source = types[1];
    op.d = r.Destination(s.operands[0]);
    op.a = r.Value(s.operands[1], types[1]);
}

}  // namespace softgpu::ptx::decoding
