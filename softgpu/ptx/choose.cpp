// Chooses the function that runs a decoded operation: the one place where a
// code and its types become a template of ops.h.
#include "ops.h"

namespace softgpu::ptx {
namespace {

// Carries a type as an empty value, so that a generic lambda can receive it as an argument and get
// it back with decltype.
template <class T>
struct Tag {
    using type = T;
};

// Calls pick with the host type of a PTX type; nullptr for types it has none for.
template <class Pick>
ExecFn ByType(Type t, Pick pick) {
    // Untyped bits share the unsigned host type of their width, so B32 and U32 reach one template
    // instance. Every pick must compile for all ten host types.
    switch (t) {
        case Type::B8:
        case Type::U8:
            return pick(Tag<std::uint8_t>{});
        case Type::S8:
            return pick(Tag<std::int8_t>{});
        case Type::B16:
        case Type::U16:
            return pick(Tag<std::uint16_t>{});
        case Type::S16:
            return pick(Tag<std::int16_t>{});
        case Type::B32:
        case Type::U32:
            return pick(Tag<std::uint32_t>{});
        case Type::S32:
            return pick(Tag<std::int32_t>{});
        case Type::B64:
        case Type::U64:
            return pick(Tag<std::uint64_t>{});
        case Type::S64:
            return pick(Tag<std::int64_t>{});
        case Type::F32:
            return pick(Tag<float>{});
        case Type::F64:
            return pick(Tag<double>{});
        case Type::Pred:
            return pick(Tag<std::uint8_t>{});  // readers take bit 0
        default:
            return nullptr;
    }
}

// The operation on the host types an operation's type stands for, where
// Fits holds for that host type.
template <template <class> class Exec, template <class> class Fits>
ExecFn ForType(const Op& op) {
    return ByType(op.type, [](auto tag) -> ExecFn {
        using T = typename decltype(tag)::type;
        // The lambda is compiled for each host type, so a plain if would still instantiate Exec
        // for types that Fits rules out. Shl on U8 fails Integer, for example, and yields nullptr.
        if constexpr (Fits<T>::value)
            return Exec<T>::Run;
        else
            return nullptr;
    });
}

template <class T>
struct Any : std::true_type {};
template <class T>
struct Integer : std::bool_constant<std::is_integral_v<T> && sizeof(T) >= 2> {};
template <class T>
struct Word : std::bool_constant<std::is_integral_v<T> && sizeof(T) >= 4> {};

template <class F>
struct BinaryOf {
    template <class T>
    struct Exec {
        static constexpr ExecFn Run = &Binary<F, T>;
    };
    // Asks whether F::Do can be called with two values of T. Only the declaration is tested: a
    // functor has to refuse a type in its signature, as an error inside its body would stop the
    // build instead of giving nullptr.
    template <class T>
        struct Fits : std::bool_constant < requires(T x) {
        F::Do(x, x);
    } > {};
    static ExecFn Choose(const Op& op) { return ForType<Exec, Fits>(op); }
};

template <class F>
struct UnaryOf {
    template <class T>
    struct Exec {
        static constexpr ExecFn Run = &Unary<F, T>;
    };
    template <class T>
        struct Fits : std::bool_constant < requires(T x) {
        F::Do(x);
    } > {};
    static ExecFn Choose(const Op& op) { return ForType<Exec, Fits>(op); }
};

// A template of one type parameter, taken as it is.
#define VELORIA_EXEC(name, op)                \
    template <class T>                        \
    struct name {                             \
        static constexpr ExecFn Run = &op<T>; \
    }
// ForType takes class templates, not function templates, so each operation is wrapped in a struct
// whose Run holds its address.
VELORIA_EXEC(LoadExec, LoadOp);
VELORIA_EXEC(StoreExec, StoreOp);
VELORIA_EXEC(ShlExec, ShlOp);
VELORIA_EXEC(ShrExec, ShrOp);
VELORIA_EXEC(FmaExec, Fma);
#undef VELORIA_EXEC

// Binds F first, which leaves the one-parameter Exec that ForType expects. It has no Fits of its
// own; the table pairs it with Word.
template <class F>
struct BitFieldOf {
    template <class T>
    struct Exec {
        static constexpr ExecFn Run = &BitFieldOp<F, T>;
    };
};

template <class T>
struct Floating : std::bool_constant<std::is_floating_point_v<T>> {};

// mul and mad on integers: the part of the product kept, in one place for both.
template <bool Add>
ExecFn ChooseProduct(const Op& op) {
    const auto product = static_cast<Product>(op.variant);
    return ByType(op.type, [product](auto tag) -> ExecFn {
        using T = typename decltype(tag)::type;
        if constexpr (!std::is_integral_v<T> || sizeof(T) < 2) {
            return nullptr;
        } else if (product == Product::Wide) {
            // A wide product has twice the bits of its operands, so 64-bit operands would need a
            // 128-bit result and get nullptr.
            if constexpr (sizeof(T) <= 4)
                return Add ? &MadWide<T> : &MulWide<T>;
            else
                return nullptr;
        } else if (product == Product::Hi) {
            return Add ? &MadInt<MulHiF, T> : &Binary<MulHiF, T>;
        } else {
            return Add ? &MadInt<MulF, T> : &Binary<MulF, T>;
        }
    });
}

ExecFn ChooseMul(const Op& op) {
    // Has to come before the product choice, which gives nullptr for floats. op.variant isn't read
    // on this path.
    if (op.type == Type::F32 || op.type == Type::F64) return BinaryOf<MulF>::Choose(op);
    return ChooseProduct<false>(op);
}

// setp (Setp) or set with the comparison in op.variant.
template <bool Setp, Cmp C>
ExecFn CompareFor(Type t) {
    return ByType(t, [](auto tag) -> ExecFn {
        using T = typename decltype(tag)::type;
        // Both ranges rest on the order of Cmp's enumerators, so one added in the wrong place
        // changes which types a comparison accepts. From Equ on, integers get nullptr; from Lo to
        // Hs, floats do.
        constexpr bool unordered = C >= Cmp::Equ;
        constexpr bool unsignedOnly = C >= Cmp::Lo && C <= Cmp::Hs;
        if constexpr (std::is_floating_point_v<T> ? unsignedOnly : unordered)
            return nullptr;
        else if constexpr (Setp)
            return &SetpOp<C, T>;
        else
            return &SetOp<C, T>;
    });
}

template <bool Setp, std::size_t... I>
ExecFn CompareTable(const Op& op, std::index_sequence<I...>) {
    // Turns the run-time variant into a template argument by testing it against each index.
    // Variant 2 matches only I == 2 and calls CompareFor with static_cast<Cmp>(2); a variant
    // outside the sequence leaves nullptr.
    ExecFn fn = nullptr;
    ((op.variant == I ? (fn = CompareFor<Setp, static_cast<Cmp>(I)>(op.type), 0) : 0), ...);
    return fn;
}

template <bool Setp>
ExecFn ChooseCompare(const Op& op) {
    // Covers the values 0 up to Cmp::Count - 1, so Count has to stay the last enumerator; a
    // comparison placed after it would never match.
    return CompareTable<Setp>(op, std::make_index_sequence<static_cast<std::size_t>(Cmp::Count)>());
}

ExecFn ChooseCvt(const Op& op) {
    const Type source = op.source;
    return ByType(op.type, [source](auto dtag) -> ExecFn {
        using D = typename decltype(dtag)::type;
        // The source is resolved inside the destination's lambda, so all 10 by 10 pairs of host
        // types are instantiated. Either type lacking a host type gives nullptr.
        return ByType(source, [](auto stag) -> ExecFn {
            using S = typename decltype(stag)::type;
            return &CvtOp<D, S>;
        });
    });
}

// Floats take only arithmetic and exchange.
template <AtomKind K, class T>
constexpr ExecFn AtomFor() {
    // Inc, Dec, And, Or, Xor and Cas on a float give nullptr at compile time, so AtomOp isn't
    // instantiated for them here.
    if constexpr (std::is_floating_point_v<T> && K != AtomKind::Add && K != AtomKind::Min && K != AtomKind::Max &&
                  K != AtomKind::Exch)
        return nullptr;
    else
        return &AtomOp<K, T>;
}

template <AtomKind... Kinds>
ExecFn AtomTable(const Op& op) {
    const auto kind = static_cast<AtomKind>(op.variant);
    return ByType(op.type, [kind](auto tag) -> ExecFn {
        using T = typename decltype(tag)::type;
        ExecFn fn = nullptr;
        ((kind == Kinds ? (fn = AtomFor<Kinds, T>(), 0) : 0), ...);
        return fn;
    });
}

ExecFn ChooseAtom(const Op& op) {
    using enum AtomKind;
    return AtomTable<Add, Min, Max, Inc, Dec, And, Or, Xor, Exch, Cas>(op);
}

template <class Mode, template <Mode> class Exec, Mode... Modes>
ExecFn ByMode(const Op& op) {
    // Works like CompareTable, but over modes listed by name, and op.type plays no part.
    ExecFn fn = nullptr;
    ((op.variant == static_cast<std::uint8_t>(Modes) ? (fn = Exec<Modes>::Run, 0) : 0), ...);
    return fn;
}

template <ShflMode M>
struct ShflExec {
    static constexpr ExecFn Run = &ShflOp<M>;
};
template <VoteMode M>
struct VoteExec {
    static constexpr ExecFn Run = &VoteOp<M>;
};

// Operations on whole registers, whatever their type.
template <ExecFn Fn>
ExecFn Fixed(const Op&) {
    // op isn't looked at, so AddSat and SubSat run on std::int32_t whatever op.type says.
    return Fn;
}

// An 8-byte type takes the 32 form here and in ChooseUnpack; every other size takes the 16 form.
ExecFn ChoosePack(const Op& op) { return InfoOf(op.type).bytes == 8 ? &PackOp<32> : &PackOp<16>; }
ExecFn ChooseUnpack(const Op& op) { return InfoOf(op.type).bytes == 8 ? &UnpackOp<32> : &UnpackOp<16>; }

using Chooser = ExecFn (*)(const Op&);

// code serves only the compile-time order check; Choose finds a row by its position.
struct ChooserRow {
    Code code;
    Chooser choose;
};

// In the order of Code.
constexpr ChooserRow kChoosers[] = {
    {Code::Nop, &Fixed<&NopOp>},
    {Code::Mov, &Fixed<&MovOp>},
    {Code::Pack, &ChoosePack},
    {Code::Unpack, &ChooseUnpack},
    {Code::Clock, &Fixed<&ClockOp>},
    {Code::Selp, &Fixed<&SelpOp<std::uint64_t>>},
    {Code::Load, &ForType<LoadExec, Any>},
    {Code::Store, &ForType<StoreExec, Any>},
    {Code::Atom, &ChooseAtom},
    {Code::Setp, &ChooseCompare<true>},
    {Code::Set, &ChooseCompare<false>},
    {Code::Cvt, &ChooseCvt},
    {Code::Add, &BinaryOf<AddF>::Choose},
    {Code::AddSat, &Fixed<&Binary<AddSatF, std::int32_t>>},
    {Code::Sub, &BinaryOf<SubF>::Choose},
    {Code::SubSat, &Fixed<&Binary<SubSatF, std::int32_t>>},
    {Code::Mul, &ChooseMul},
    {Code::Mad, &ChooseProduct<true>},
    {Code::Fma, &ForType<FmaExec, Floating>},
    {Code::Div, &BinaryOf<DivF>::Choose},
    {Code::Rem, &BinaryOf<RemF>::Choose},
    {Code::Min, &BinaryOf<MinF>::Choose},
    {Code::Max, &BinaryOf<MaxF>::Choose},
    {Code::And, &BinaryOf<AndF>::Choose},
    {Code::Or, &BinaryOf<OrF>::Choose},
    {Code::Xor, &BinaryOf<XorF>::Choose},
    {Code::Copysign, &BinaryOf<CopysignF>::Choose},
    {Code::Shl, &ForType<ShlExec, Integer>},
    {Code::Shr, &ForType<ShrExec, Integer>},
    {Code::Abs, &UnaryOf<AbsF>::Choose},
    {Code::Neg, &UnaryOf<NegF>::Choose},
    {Code::Not, &UnaryOf<NotF>::Choose},
    {Code::Cnot, &UnaryOf<CnotF>::Choose},
    {Code::Popc, &UnaryOf<PopcF>::Choose},
    {Code::Clz, &UnaryOf<ClzF>::Choose},
    {Code::Brev, &UnaryOf<BrevF>::Choose},
    {Code::Bfind, &UnaryOf<BfindF>::Choose},
    {Code::Rcp, &UnaryOf<RcpF>::Choose},
    {Code::Sqrt, &UnaryOf<SqrtF>::Choose},
    {Code::Rsqrt, &UnaryOf<RsqrtF>::Choose},
    {Code::Ex2, &UnaryOf<Ex2F>::Choose},
    {Code::Lg2, &UnaryOf<Lg2F>::Choose},
    {Code::Sin, &UnaryOf<SinF>::Choose},
    {Code::Cos, &UnaryOf<CosF>::Choose},
    {Code::Tanh, &UnaryOf<TanhF>::Choose},
    {Code::Bfe, &ForType<BitFieldOf<BfeF>::Exec, Word>},
    {Code::Bfi, &ForType<BitFieldOf<BfiF>::Exec, Word>},
    {Code::Prmt, &Fixed<&PrmtOp>},
    {Code::Shfl, &ByMode<ShflMode, ShflExec, ShflMode::Up, ShflMode::Down, ShflMode::Bfly, ShflMode::Idx>},
    {Code::Vote, &ByMode<VoteMode, VoteExec, VoteMode::All, VoteMode::Any, VoteMode::Uni, VoteMode::Ballot>},
    {Code::ActiveMask, &Fixed<&ActiveMaskOp>},
};

// The loop catches a row out of place: with Sub's row put before Add's, codes no longer equal
// indexes. The final size test catches rows missing at the end, which the loop can't see.
constexpr bool InCodeOrder() {
    for (std::size_t i = 0; i < std::size(kChoosers); ++i)
        if (static_cast<std::size_t>(kChoosers[i].code) != i) return false;
    return std::size(kChoosers) == static_cast<std::size_t>(Code::Count);
}
static_assert(InCodeOrder(), "a chooser for every code, in the order of Code");

}  // namespace

ExecFn Choose(const Op& op) {
    const auto code = static_cast<std::size_t>(op.code);
    // The bound keeps a code past the table, such as Code::Count, from reading beyond its end.
    // nullptr can also come from the chooser, for a type or variant without a function, so test
    // the result before calling it.
    return code < std::size(kChoosers) ? kChoosers[code].choose(op) : nullptr;
}

}  // namespace softgpu::ptx
