// Moves, addresses, loads, stores and atomics.
#include "decoder.h"

namespace softgpu::ptx::decoding {
namespace {

constexpr Choice kAtomics[] = {Of(".add", AtomKind::Add), Of(".min", AtomKind::Min), Of(".max", AtomKind::Max),
                               Of(".inc", AtomKind::Inc), Of(".dec", AtomKind::Dec), Of(".and", AtomKind::And),
                               Of(".or", AtomKind::Or),   Of(".xor", AtomKind::Xor), Of(".exch", AtomKind::Exch),
                               Of(".cas", AtomKind::Cas)};

// The types a vector mov can join from two halves or split into them. Signed and floating-point
// types are not accepted.
bool IsPair(Type t) { return t == Type::B64 || t == Type::B32 || t == Type::U64 || t == Type::U32; }

}  // namespace

// One name covers four operations: joining two halves, splitting into two, reading a clock and a
// plain copy. The vector forms are tried first; with vectors on both sides, Destination fails.
void DecodeMov(Registers& r, const Statement& s, Op& op) {
    s.Count(2, 2);
    const Type t = s.LastType();
    const auto& o = s.operands;
    op.type = t;
    // mov.b64 d, {lo, hi} and back.
    if (o[1].kind == Operand::Kind::Vector) {
        s.Need(o[1].elements.size() == 2 && IsPair(t));
        op.code = Code::Pack;
        op.d = r.Destination(o[0]);
        // The low half comes first: for mov.b64 %rd1, {%r1, %r2}, op.a is %r1 and op.b is %r2.
        op.a = r.Value(o[1].elements[0], t);
        op.b = r.Value(o[1].elements[1], t);
        return;
    }
    if (o[0].kind == Operand::Kind::Vector) {
        s.Need(o[0].elements.size() == 2 && IsPair(t));
        op.code = Code::Unpack;
        op.a = r.Value(o[1], t);
        // There are two results, so they go to op.v and op.d is left unset.
        op.v[0] = r.Destination(o[0].elements[0]);
        op.v[1] = r.Destination(o[0].elements[1]);
        return;
    }
    op.d = r.Destination(o[0]);
    // Must come before the symbol lookup below, which would search for a variable with the clock's
    // name and fail.
    if (o[1].kind == Operand::Kind::Symbol && IsClock(o[1].name)) {
        op.code = Code::Clock;
        op.mode = o[1].name == "%clock" ? 0 : 1;
        return;
    }
    // A symbol's address in its own space: shared and local variables give
    // their offsets there, as cvta expects.
    const Space space = o[1].kind == Operand::Kind::Symbol ? r.SpaceOfSymbol(o[1].name) : Space::Global;
    op.code = Code::Mov;
    // A parameter's name gives its offset in .param in the same way, and a later ld.param can use
    // it through the register.
    op.a = r.Value(o[1], t, space);
}

// cvta between the generic window of shared or local memory and the space's
// own addresses: a subtraction or an addition of the window's base.
void DecodeCvta(Registers& r, const Statement& s, Op& op) {
    // Without .to the result is the generic address, with .to the operand is. For a shared
    // variable at offset 16, cvta.shared gives SharedWindow + 16, and cvta.to.shared turns that
    // back into 16.
    s.Allow({".to", ".global", ".shared", ".shared::cta", ".local", ".const"});
    s.Count(2, 2);
    const Space space = s.SpaceOf();
    s.Need(space != Space::Param && space != Space::Generic);
    const bool to = s.Has(".to");
    op.d = r.Destination(s.operands[0]);
    // A symbol has to be given in the form the conversion starts from: generic with .to, otherwise
    // the space's own address.
    op.a = r.Value(s.operands[1], Type::U64, to ? Space::Generic : space);
    const Type t = s.LastType();
    const bool narrow = t == Type::U32 || t == Type::B32;
    const std::uint64_t window = space == Space::Shared ? SharedWindow : space == Space::Local ? LocalWindow : 0;
    // Global and constant addresses have no window and are the same in both forms, so the
    // conversion is a copy.
    if (window == 0) {
        op.code = Code::Mov;
        return;
    }
    // From a 32-bit window address: the generic address is 64-bit.
    s.Need(to || !narrow);
    op.b = r.Constant(window);
    op.code = to ? Code::Sub : Code::Add;
    // With .to and a 32-bit type, 32 bits are enough: the low half of the difference depends on
    // the low halves of the two addresses alone.
    op.type = to && narrow ? Type::U32 : Type::U64;
}

// ld, ldu and st: op.v holds the values, op.a the address register.
void DecodeLoadStore(Registers& r, const Statement& s, Op& op) {
    // clang-format off
    s.Allow({".global", ".const", ".shared", ".shared::cta", ".local", ".param", ".v2", ".v4", ".volatile", ".weak",
             ".relaxed", ".acquire", ".release", ".gpu", ".cta", ".sys", ".nc", ".ca", ".cg", ".cs", ".lu", ".cv",
             ".wb", ".wt", ".L1::evict_normal", ".L1::evict_unchanged", ".L1::evict_first", ".L1::evict_last",
             ".L1::no_allocate", ".L2::evict_first", ".L2::evict_last", ".L2::evict_normal", ".L2::64B",
             ".L2::128B", ".L2::256B"});
    // clang-format on
    s.Count(2, 2);
    // A store names the address first and the value second; loads have them the other way round,
    // so the operands are picked by this flag.
    const bool store = s.base == "st";
    op.code = store ? Code::Store : Code::Load;
    op.space = s.base == "ldu" ? Space::Global : s.SpaceOf();
    s.Need(!store || op.space != Space::Param);
    // The width counts values, not bytes: ld.v4.f32 moves four values of 4 bytes.
    op.width = s.Has(".v4") ? 4 : s.Has(".v2") ? 2 : 1;
    op.type = s.LastType();
    s.Need(op.type != Type::Pred && op.type != Type::F16);
    const Operand& address = s.operands[store ? 0 : 1];
    const Operand& value = s.operands[store ? 1 : 0];
    r.Address(address, op.space, op);
    const bool vector = value.kind == Operand::Kind::Vector;
    if (op.width == 1 && vector) syntax::Fail(s.line, "a vector operand needs .v2 or .v4");
    if (op.width > 1 && (!vector || value.elements.size() != op.width))
        syntax::Fail(s.line, "the vector operand does not match the width");
    // The width is at most 4, the number of places in op.v. A store reads its values, so
    // immediates are allowed, while a load needs registers or '_'. Without a vector, the operand
    // itself is the single element.
    for (unsigned i = 0; i < op.width; ++i) {
        const Operand& element = vector ? value.elements[i] : value;
        op.v[i] = store ? r.Value(element, op.type) : r.Destination(element);
    }
}

// atom (d set) and red (d unset).
void DecodeAtom(Registers& r, const Statement& s, Op& op) {
    s.Allow({".global", ".shared", ".shared::cta", ".relaxed", ".acquire", ".release", ".acq_rel",
             ".gpu",    ".cta",    ".sys",         ".add",     ".min",     ".max",     ".inc",
             ".dec",    ".and",    ".or",          ".xor",     ".exch",    ".cas"});
    const bool red = s.base == "red";
    op.code = Code::Atom;
    op.space = s.SpaceOf();
    op.type = s.LastType();
    const Choice* atomic = s.Find(kAtomics);
    s.Need(atomic != nullptr);
    op.variant = atomic->value;
    const auto kind = static_cast<AtomKind>(atomic->value);
    const bool cas = kind == AtomKind::Cas;
    // red has no result operand, so the address is operand 0 instead of 1 and the inputs follow
    // it.
    const std::size_t first = red ? 0 : 1;
    // cas adds one operand when it is true: atom.add has 3, atom.cas 4 and red.add 2.
    s.Count(first + 2 + cas, first + 2 + cas);
    if (!red) op.d = r.Destination(s.operands[0]);
    r.Address(s.operands[first], op.space, op);
    // For cas, op.b is the value compared with memory and op.c the one stored on a match; the
    // other kinds have op.b as their one input.
    op.b = r.Value(s.operands[first + 1], op.type);
    if (cas) op.c = r.Value(s.operands[first + 2], op.type);
    // Narrow integers only exchange.
    s.Need(op.type != Type::Pred && op.type != Type::F16 &&
           (cas || kind == AtomKind::Exch || syntax::InfoOf(op.type).bytes >= 4));
}

}  // namespace softgpu::ptx::decoding
