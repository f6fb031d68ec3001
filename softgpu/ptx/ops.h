// The operations of the interpreter: each runs one decoded instruction for the
// lanes of a warp given by a mask, as a loop over the 32 lanes' registers.
// Registers hold 64 bits; an operation reads the low bits of its type's width
// and may leave anything above them, so every reader truncates first.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "program.h"

namespace softgpu::ptx {

// What the warps of one CTA share.
struct Cta {
    // Resolve lets an access in only if it lies wholly below sharedSize, so sharedSize must not
    // exceed the bytes behind this pointer.
    unsigned char* shared = nullptr;
    std::size_t sharedSize = 0;
    unsigned char* local = nullptr;  // localBytes per thread, by thread index in the CTA
    std::size_t localBytes = 0;
    // Read through the Param space only: Resolve refuses stores there, which is what makes its
    // const_cast of this pointer harmless.
    const unsigned char* parameters = nullptr;
    std::size_t parameterBytes = 0;
    // Needed even when a kernel stores only to shared memory, because StoreOp reads the coupled
    // list from it before it looks at the first lane.
    const MemoryMap* memory = nullptr;
    // Null when no one wants the accesses recorded. Resolve appends one entry per checked global
    // access, and none for an access that faults.
    std::vector<Access>* trace = nullptr;
    std::uint64_t index = 0;        // the CTA's linear index over the grid
    std::uint64_t firstThread = 0;  // linear index of the CTA's thread 0 in the grid (modulo 2^64)
    // The sign gives the direction: positive moves a reciprocal towards plus infinity, negative
    // towards minus infinity, 0 leaves it alone.
    int approximateUlps = 0;
    // Checked, not made: global loads read zeros and stores go nowhere.
    bool addressesOnly = false;
    std::uint64_t moved = 0;    // global, in MovedUnitsPerByte
    std::uint64_t touched = 0;  // bits of the watched ranges reached
    // The faulty ranges showing now, and the CTA's own draws for those that
    // show by chance.
    const std::vector<FlippedRange>* flipped = nullptr;
    ReadDraws draws;
    // Resolve hands these two buffers out in place of global memory when addressesOnly is set.
    // They must hold the widest access (32 bytes), and their alignment also serves AtomOp, which
    // may bind an atomic_ref to the sink.
    alignas(16) unsigned char zeros[64] = {};
    alignas(16) unsigned char sink[64] = {};
};

// One warp's view while its operations run. The operations return nothing, so a failure is seen
// only through faulted and outcome. An operation that faults stops at that lane, leaving what
// earlier lanes already did to memory.
struct Warp {
    std::uint64_t* regs = nullptr;
    Cta* cta = nullptr;
    std::uint32_t index = 0;  // in the CTA
    // The global range hit last, kept because neighbouring lanes tend to touch the same
    // allocation. It is null before the first global access and after a failed look-up, and the
    // range must outlive its use here.
    const Range* lastRange = nullptr;
    Outcome* outcome = nullptr;
    bool faulted = false;

    // A register is 32 consecutive 64-bit slots, one per lane, so register 2 starts at regs + 64.
    // The index is not checked, and NoRegister must be ruled out by the caller first.
    std::uint64_t* R(std::uint32_t r) { return regs + std::size_t{r} * WarpSize; }

    // Records the first fault and ignores later ones, so the outcome names the access that went
    // wrong first. The thread is the linear index in the grid: with firstThread 0, lane 5 of warp
    // 2 gives 2 * 32 + 5 = 69. Recording does not stop the warp; the caller has to return.
    void Fault(CUresult code, std::uint64_t address, const Op& op, const char* what, int lane) {
        if (faulted) return;
        faulted = true;
        outcome->result = code;
        outcome->address = address;
        outcome->thread = cta->firstThread + std::uint64_t{index} * WarpSize + static_cast<unsigned>(lane);
        outcome->detail = std::string(what) + " at line " + std::to_string(op.line);
    }
};

// ---- values in registers

template <class T>
inline T Get(std::uint64_t v) {
    // Taking the low 32 bits first matters, since whatever an earlier operation left in the upper
    // half must not reach the float.
    if constexpr (std::is_same_v<T, float>) {
        return std::bit_cast<float>(static_cast<std::uint32_t>(v));
    } else if constexpr (std::is_same_v<T, double>) {
        return std::bit_cast<double>(v);
    } else {
        return static_cast<T>(v);
    }
}

// The inverse of Get, with zeros above the type's width. Integers go through their unsigned type
// so that the sign does not spread: a 32-bit -1 becomes 0x00000000ffffffff. Widen is the
// counterpart that does extend the sign.
template <class T>
inline std::uint64_t Put(T x) {
    if constexpr (std::is_same_v<T, float>) {
        return std::bit_cast<std::uint32_t>(x);
    } else if constexpr (std::is_same_v<T, double>) {
        return std::bit_cast<std::uint64_t>(x);
    } else if constexpr (std::is_same_v<T, bool>) {
        return x ? 1 : 0;
    } else {
        return static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(x));
    }
}

inline bool Bit(std::uint32_t mask, int lane) { return (mask >> lane) & 1u; }

// Runs f(lane) for the masked lanes and writes its value to register d.
template <class F>
inline void Lanes(Warp& w, std::uint32_t d, std::uint32_t mask, F f) {
    // f also runs for lanes outside the mask, whose result is then thrown away. It must therefore
    // have no side effects and must not fail on stale register values. Each lane reads its inputs
    // before its own slot is written, so d may also be a source as long as f reads only its own
    // lane; ShflOp, which reads other lanes, has to buffer first.
    std::uint64_t* out = w.R(d);
    if (mask == FullMask) {
        for (int l = 0; l < WarpSize; ++l) out[l] = f(l);
    } else {
        for (int l = 0; l < WarpSize; ++l) {
            const std::uint64_t r = f(l);
            out[l] = Bit(mask, l) ? r : out[l];
        }
    }
}

// Collects bit 0 of each lane into a mask with lane 0 lowest, since only that bit of a predicate
// register counts. Lanes that are not running are included, so the caller must still apply its own
// mask.
inline std::uint32_t PredicateMask(Warp& w, std::uint32_t p) {
    const std::uint64_t* v = w.R(p);
    std::uint32_t m = 0;
    for (int l = 0; l < WarpSize; ++l) m |= static_cast<std::uint32_t>(v[l] & 1) << l;
    return m;
}

// ---- floating point details

enum Flags : std::uint8_t { FlagFtz = 1, FlagSat = 2, FlagApprox = 4 };

// Replaces a subnormal float by a zero of the same sign. Doubles and integers pass through
// unchanged, so callers need not test the type first.
template <class T>
inline T Flush(T x) {
    if constexpr (std::is_same_v<T, float>) {
        return std::fpclassify(x) == FP_SUBNORMAL ? std::copysign(0.0f, x) : x;
    } else {
        return x;
    }
}

template <class T>
inline T Saturate(T x) {
    // NaN has to be caught first: its comparisons are false, so std::clamp would hand it back
    // unchanged.
    if (std::isnan(x)) return T(0);
    return std::clamp(x, T(0), T(1));
}

// Applied to a result: clamped first, then flushed, because clamping lets a small positive value
// through. With both flags, 1e-40f survives the clamp and then becomes 0.
template <class T>
inline T Finish(T x, std::uint8_t flags) {
    if constexpr (std::is_floating_point_v<T>) {
        if (flags & FlagSat) x = Saturate(x);
        if (flags & FlagFtz) x = Flush(x);
    }
    return x;
}

// Applied to each operand before the arithmetic, so that with FlagFtz a subnormal input counts as
// zero in the calculation and not just in its result.
template <class T>
inline T Start(T x, std::uint8_t flags) {
    if constexpr (std::is_floating_point_v<T>) {
        if (flags & FlagFtz) x = Flush(x);
    }
    return x;
}

// ---- arithmetic functors: Do(a, b[, c]) for values of type T

template <class T>
using Wider = std::conditional_t<
    sizeof(T) == 1, std::conditional_t<std::is_signed_v<T>, std::int16_t, std::uint16_t>,
    std::conditional_t<
        sizeof(T) == 2, std::conditional_t<std::is_signed_v<T>, std::int32_t, std::uint32_t>,
        std::conditional_t<sizeof(T) == 4, std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>,
                           std::conditional_t<std::is_signed_v<T>, __int128, unsigned __int128>>>>;

// Narrowing is modular.
template <class T>
inline T Wrap(Wider<T> x) {
    // For 32-bit T, 65536 * 65536 is 2^32 in the wider type and comes back as 0.
    return static_cast<T>(x);
}

// Operations whose result is one expression of their operands, over the
// types of one kind: a row each.
#define SOFTGPU_PTX_UNARY(Name, Kind, expression) \
    struct Name {                                 \
        template <Kind T>                         \
        static T Do(T a) {                        \
            return expression;                    \
        }                                         \
    };
#define SOFTGPU_PTX_BINARY(Name, Kind, expression) \
    struct Name {                                  \
        template <Kind T>                          \
        static T Do(T a, T b) {                    \
            return expression;                     \
        }                                          \
    };

// Integers are added in their unsigned type, where overflow wraps; in the signed type it would be
// undefined. So 2147483647 + 1 gives -2147483648.
struct AddF {
    template <class T>
    static T Do(T a, T b) {
        if constexpr (std::is_integral_v<T>)
            return static_cast<T>(static_cast<std::make_unsigned_t<T>>(a) + static_cast<std::make_unsigned_t<T>>(b));
        else
            return a + b;
    }
};
struct SubF {
    template <class T>
    static T Do(T a, T b) {
        if constexpr (std::is_integral_v<T>)
            return static_cast<T>(static_cast<std::make_unsigned_t<T>>(a) - static_cast<std::make_unsigned_t<T>>(b));
        else
            return a - b;
    }
};
struct MulF {
    template <class T>
    static T Do(T a, T b) {
        // The wider type avoids two kinds of undefined overflow: that of signed T, and that of
        // 16-bit unsigned T, which would be promoted to int, where 65535 * 65535 does not fit.
        if constexpr (std::is_integral_v<T>)
            return Wrap<T>(static_cast<Wider<T>>(a) * static_cast<Wider<T>>(b));
        else
            return a * b;
    }
};
struct MulHiF {
    template <class T>
    requires std::is_integral_v<T>
    static T Do(T a, T b) {
        const Wider<T> p = static_cast<Wider<T>>(a) * static_cast<Wider<T>>(b);
        // The shift keeps the sign of a signed product, so the high half of -1 * 1 is -1, while
        // the same bits taken as unsigned, 0xffffffff * 1, give 0.
        return static_cast<T>(p >> (8 * sizeof(T)));
    }
};
// Saturating 32-bit signed add and sub (add.sat.s32).
struct AddSatF {
    template <class T>
    requires std::is_integral_v<T>
    static T Do(T a, T b) {
        // The sum is formed in 64 bits and clamped afterwards, which is right only while T has at
        // most 32 bits. For 32 bits, 2147483647 + 1 stays at 2147483647.
        const std::int64_t r = std::int64_t{a} + b;
        return static_cast<T>(
            std::clamp<std::int64_t>(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    }
};
struct SubSatF {
    template <class T>
    requires std::is_integral_v<T>
    static T Do(T a, T b) {
        const std::int64_t r = std::int64_t{a} - b;
        return static_cast<T>(
            std::clamp<std::int64_t>(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    }
};
// Division by zero gives all ones for unsigned and signed alike, and the one
// overflowing signed quotient wraps, with no host trap.
struct DivF {
    template <class T>
    static T Do(T a, T b) {
        if constexpr (std::is_integral_v<T>) {
            if (b == 0) return static_cast<T>(~T(0));
            if constexpr (std::is_signed_v<T>) {
                // Dividing by -1 is a negation, done unsigned: 0 - 0x80000000 is 0x80000000 again,
                // so the smallest value maps to itself without reaching the host's division.
                if (b == -1)
                    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(0) -
                                          static_cast<std::make_unsigned_t<T>>(a));
            }
            return static_cast<T>(a / b);
        } else {
            return a / b;
        }
    }
};
struct RemF {
    template <class T>
    requires std::is_integral_v<T>
    static T Do(T a, T b) {
        // Matches DivF in never dividing by zero: the remainder is then the dividend itself.
        if (b == 0) return a;
        if constexpr (std::is_signed_v<T>) {
            // Any value leaves remainder 0 here. The case is taken out because the smallest value
            // % -1 overflows in the host's division, although its remainder would fit.
            if (b == -1) return 0;
        }
        return static_cast<T>(a % b);
    }
};
struct MinF {
    template <class T>
    static T Do(T a, T b) {
        // fmin returns the other operand when one is NaN, whereas a < b ? a : b would depend on
        // the order of the operands. MaxF uses fmax for the same reason.
        if constexpr (std::is_floating_point_v<T>)
            return std::fmin(a, b);
        else
            return a < b ? a : b;
    }
};
struct MaxF {
    template <class T>
    static T Do(T a, T b) {
        if constexpr (std::is_floating_point_v<T>)
            return std::fmax(a, b);
        else
            return a > b ? a : b;
    }
};
// In CopysignF the operands are swapped for the library call: the magnitude comes from b and the
// sign from a, so Do(-1, 3) is -3.
SOFTGPU_PTX_BINARY(AndF, std::integral, static_cast<T>(a& b))
SOFTGPU_PTX_BINARY(OrF, std::integral, static_cast<T>(a | b))
SOFTGPU_PTX_BINARY(XorF, std::integral, static_cast<T>(a ^ b))
SOFTGPU_PTX_BINARY(CopysignF, std::floating_point, std::copysign(b, a))

// Shifts take a 32-bit unsigned amount; amounts past the width clamp.
template <class T>
inline T ShiftLeft(T a, std::uint32_t n) {
    using U = std::make_unsigned_t<T>;
    // A shift by the full width or more is undefined in C++, so it is answered here with 0. The
    // shift itself is done unsigned, which keeps negative values out of it.
    return n >= 8 * sizeof(T) ? T(0) : static_cast<T>(static_cast<U>(static_cast<U>(a) << n));
}
// Signed values shift in copies of the sign, so the amount is capped at width - 1: -8 shifted by
// 40 gives -1, and 8 gives 0. Unsigned values become 0 once the amount reaches the width.
template <class T>
inline T ShiftRight(T a, std::uint32_t n) {
    if constexpr (std::is_signed_v<T>)
        return static_cast<T>(a >> std::min<std::uint32_t>(n, 8 * sizeof(T) - 1));
    else
        return n >= 8 * sizeof(T) ? T(0) : static_cast<T>(a >> n);
}

// Integers are negated as 0 - a in the unsigned type, so the smallest signed value gives itself
// instead of overflowing.
struct NegF {
    template <class T>
    static T Do(T a) {
        if constexpr (std::is_integral_v<T>)
            return static_cast<T>(std::make_unsigned_t<T>(0) - static_cast<std::make_unsigned_t<T>>(a));
        else
            return -a;
    }
};
struct AbsF {
    template <class T>
    static T Do(T a) {
        // The negation goes through NegF so that the smallest signed value comes back unchanged.
        // For unsigned T the test is never true and a is returned as it is.
        if constexpr (std::is_integral_v<T>)
            return a < 0 ? NegF::Do(a) : a;
        else
            return std::fabs(a);
    }
};
// The bit counts cast to unsigned because the standard functions take only unsigned types. ClzF of
// 0 is the full width, 32 for a 32-bit T, and CnotF is a logical not: 0 gives 1, anything else 0.
SOFTGPU_PTX_UNARY(NotF, std::integral, static_cast<T>(~a))
SOFTGPU_PTX_UNARY(CnotF, std::integral, static_cast<T>(a == 0 ? 1 : 0))
SOFTGPU_PTX_UNARY(PopcF, std::integral, static_cast<T>(std::popcount(static_cast<std::make_unsigned_t<T>>(a))))
SOFTGPU_PTX_UNARY(ClzF, std::integral, static_cast<T>(std::countl_zero(static_cast<std::make_unsigned_t<T>>(a))))
struct BrevF {
    template <class T>
    requires std::is_integral_v<T>
    static T Do(T a) {
        using U = std::make_unsigned_t<T>;
        U x = static_cast<U>(a), r = 0;
        // Bit i of x is pushed in at the bottom of r, so bit 0, which goes in first, ends at the
        // top: 1 becomes 0x80000000 for 32 bits.
        for (unsigned i = 0; i < 8 * sizeof(T); ++i) r = static_cast<U>((r << 1) | ((x >> i) & 1));
        return static_cast<T>(r);
    }
};
// Position of the most significant non-sign bit, or all ones.
struct BfindF {
    template <class T>
    requires std::is_integral_v<T>
    static T Do(T a) {
        using U = std::make_unsigned_t<T>;
        U x = static_cast<U>(a);
        if constexpr (std::is_signed_v<T>) {
            // Inverting a negative value turns its leading sign bits into zeros, so the highest
            // set bit left is the first one that differs from the sign. For -5, ~x is 4 and the
            // answer is 2; for -1, ~x is 0 and the answer is all ones.
            if (a < 0) x = static_cast<U>(~x);
        }
        if (x == 0) return static_cast<T>(~U(0));
        return static_cast<T>(8 * sizeof(T) - 1 - std::countl_zero(x));
    }
};

// Approximate functions. Where the hardware is exact to a few ulp, the host's
// correctly rounded result stands in; the reciprocal can be moved by a set
// number of ulp to show that code relying on it corrects its estimate.
template <class T>
inline T MoveUlps(T x, int ulps) {
    // The direction is along the number line and not away from zero, so a positive count makes a
    // negative value smaller in magnitude.
    const T toward = ulps > 0 ? std::numeric_limits<T>::infinity() : -std::numeric_limits<T>::infinity();
    for (int i = 0; i < std::abs(ulps); ++i) x = std::nextafter(x, toward);
    return x;
}
// RsqrtF rounds twice, once for the root and once for the quotient. Out-of-domain input follows
// the host's floating point: RcpF of 0 is an infinity, and SqrtF of a negative number is NaN.
SOFTGPU_PTX_UNARY(RcpF, std::floating_point, T(1) / a)
SOFTGPU_PTX_UNARY(SqrtF, std::floating_point, std::sqrt(a))
SOFTGPU_PTX_UNARY(RsqrtF, std::floating_point, T(1) / std::sqrt(a))
SOFTGPU_PTX_UNARY(Ex2F, std::floating_point, std::exp2(a))
SOFTGPU_PTX_UNARY(Lg2F, std::floating_point, std::log2(a))
SOFTGPU_PTX_UNARY(SinF, std::floating_point, std::sin(a))
SOFTGPU_PTX_UNARY(CosF, std::floating_point, std::cos(a))
SOFTGPU_PTX_UNARY(TanhF, std::floating_point, std::tanh(a))

// ---- lane loops

template <class F, class T>
void Binary(Warp& w, const Op& op, std::uint32_t mask) {
    const std::uint64_t* a = w.R(op.a);
    const std::uint64_t* b = w.R(op.b);
    if constexpr (std::is_floating_point_v<T>) {
        const std::uint8_t flags = op.flags;
        // Without flags the operands go straight to F, which spares each lane the classification
        // and clamping. Integer types do not look at op.flags here at all.
        if (flags == 0) {
            Lanes(w, op.d, mask, [&](int l) { return Put<T>(F::Do(Get<T>(a[l]), Get<T>(b[l]))); });
        } else {
            Lanes(w, op.d, mask, [&](int l) {
                return Put<T>(Finish(F::Do(Start(Get<T>(a[l]), flags), Start(Get<T>(b[l]), flags)), flags));
            });
        }
    } else {
        Lanes(w, op.d, mask, [&](int l) { return Put<T>(F::Do(Get<T>(a[l]), Get<T>(b[l]))); });
    }
}

template <class F, class T>
void Unary(Warp& w, const Op& op, std::uint32_t mask) {
    const std::uint64_t* a = w.R(op.a);
    if constexpr (std::is_floating_point_v<T>) {
        const std::uint8_t flags = op.flags;
        // Only RcpF marked with FlagApprox is ever moved; for the other functions this is 0. The
        // move comes after Finish, so it applies to the flushed and clamped value.
        const int ulps = std::is_same_v<F, RcpF> && (flags & FlagApprox) ? w.cta->approximateUlps : 0;
        Lanes(w, op.d, mask, [&](int l) {
            T r = Finish(F::Do(Start(Get<T>(a[l]), flags)), flags);
            if (ulps != 0) r = MoveUlps(r, ulps);
            return Put<T>(r);
        });
    } else {
        Lanes(w, op.d, mask, [&](int l) { return Put<T>(F::Do(Get<T>(a[l]))); });
    }
}

template <class T>
void ShlOp(Warp& w, const Op& op, std::uint32_t mask) {
    const std::uint64_t* a = w.R(op.a);
    const std::uint64_t* b = w.R(op.b);
    // The amount is read as 32 bits whatever T is, so for a 64-bit shift the upper half of b's
    // register has no effect. The same holds in ShrOp.
    Lanes(w, op.d, mask, [&](int l) { return Put<T>(ShiftLeft(Get<T>(a[l]), static_cast<std::uint32_t>(b[l]))); });
}

template <class T>
void ShrOp(Warp& w, const Op& op, std::uint32_t mask) {
    const std::uint64_t* a = w.R(op.a);
    const std::uint64_t* b = w.R(op.b);
    Lanes(w, op.d, mask, [&](int l) { return Put<T>(ShiftRight(Get<T>(a[l]), static_cast<std::uint32_t>(b[l]))); });
}

// mul.wide / mad.wide: the product of two T in twice the width.
template <class T>
void MulWide(Warp& w, const Op& op, std::uint32_t mask) {
    const std::uint64_t* a = w.R(op.a);
    const std::uint64_t* b = w.R(op.b);
    // Both factors are extended by their own signedness before multiplying, so -2 * 3 on 32-bit
    // signed values gives the 64-bit -6. T can have at most 32 bits, or the product would not fit
    // a register.
    Lanes(w, op.d, mask, [&](int l) {
        return Put<Wider<T>>(
            static_cast<Wider<T>>(static_cast<Wider<T>>(Get<T>(a[l])) * static_cast<Wider<T>>(Get<T>(b[l]))));
    });
}

template <class T>
void MadWide(Warp& w, const Op& op, std::uint32_t mask) {
    const std::uint64_t* a = w.R(op.a);
    const std::uint64_t* b = w.R(op.b);
    const std::uint64_t* c = w.R(op.c);
    using W = Wider<T>;
    using U = std::make_unsigned_t<W>;
    Lanes(w, op.d, mask, [&](int l) {
        // The product is taken in W, where it cannot overflow and signed factors keep their sign.
        // The addition below is done unsigned, since product plus c can pass the range of W and
        // must then wrap.
        const U p = static_cast<U>(static_cast<W>(Get<T>(a[l])) * static_cast<W>(Get<T>(b[l])));
        return Put<U>(static_cast<U>(p + static_cast<U>(Get<W>(c[l]))));
    });
}

// mad.lo / mad.hi: a * b (low or high half) + c.
template <class Mul, class T>
void MadInt(Warp& w, const Op& op, std::uint32_t mask) {
    const std::uint64_t* a = w.R(op.a);
    const std::uint64_t* b = w.R(op.b);
    const std::uint64_t* c = w.R(op.c);
    // Mul returns the chosen half already cut to T, and AddF wraps, so a carry out of the low half
    // is lost.
    Lanes(w, op.d, mask, [&](int l) { return Put<T>(AddF::Do(Mul::Do(Get<T>(a[l]), Get<T>(b[l])), Get<T>(c[l]))); });
}

// a * b + c rounded once, without the host's slow software fma: the product
// is exact in double, the sum's error is found exactly (two-sum), and rounding
// the sum to odd before rounding to float leaves one correct rounding.
inline float FusedMultiplyAdd(float a, float b, float c) {
    // Two 24-bit significands give at most 48 bits, which fit the 53 of a double, so p has no
    // rounding error.
    const double p = static_cast<double>(a) * static_cast<double>(b);
    const double s = p + static_cast<double>(c);
    const double bp = s - p;
    // The part of p + c that was rounded away in s. It depends on these operations being done in
    // exactly this order; a build that lets the compiler reassociate floating point could reduce
    // it to 0.
    const double e = (p - (s - bp)) + (static_cast<double>(c) - bp);
    auto bits = std::bit_cast<std::uint64_t>(s);
    // An inexact even s moves one step towards the exact sum, which makes it odd, so the rounding
    // to float cannot mistake it for a tie. With a = 97, b = 172961 and c = 2^-60, s is 16777217,
    // halfway between two floats, and e is 2^-60. One step up makes the result 16777218; without
    // it the tie would go to 16777216. Adding all ones subtracts 1, which lowers the magnitude.
    // Infinities are left out because a step would turn them into NaN.
    if (e != 0 && (bits & 1) == 0 && std::isfinite(s)) bits += (e > 0) == (s > 0) ? 1 : ~std::uint64_t{0};
    return static_cast<float>(std::bit_cast<double>(bits));
}

// No wider type is at hand to make the product exact, so doubles use the library's fma. Being an
// overload, it lets Fma call one name for both types.
inline double FusedMultiplyAdd(double a, double b, double c) { return std::fma(a, b, c); }

// fma/mad on floats round once.
template <class T>
void Fma(Warp& w, const Op& op, std::uint32_t mask) {
    const std::uint64_t* a = w.R(op.a);
    const std::uint64_t* b = w.R(op.b);
    const std::uint64_t* c = w.R(op.c);
    const std::uint8_t flags = op.flags;
    Lanes(w, op.d, mask, [&](int l) {
        return Put<T>(
            Finish(FusedMultiplyAdd(Start(Get<T>(a[l]), flags), Start(Get<T>(b[l]), flags), Start(Get<T>(c[l]), flags)),
                   flags));
    });
}

inline void MovOp(Warp& w, const Op& op, std::uint32_t mask) {
    const std::uint64_t* a = w.R(op.a);
    // Copies all 64 bits whatever the type, including anything left above its width, which is
    // allowed because readers truncate.
    Lanes(w, op.d, mask, [&](int l) { return a[l]; });
}

// mov.b64 d, {lo, hi} and mov.b32 d, {lo, hi} (halves of 32 or 16 bits), and
// back.
template <int HalfBits>
void PackOp(Warp& w, const Op& op, std::uint32_t mask) {
    // Both halves are masked because their registers may hold leftovers above HalfBits. With
    // halves of 16 bits, lo 0x1234 and hi 0xabcd make 0xabcd1234.
    constexpr std::uint64_t low = (std::uint64_t{1} << HalfBits) - 1;
    const std::uint64_t* a = w.R(op.a);
    const std::uint64_t* b = w.R(op.b);
    Lanes(w, op.d, mask, [&](int l) { return (a[l] & low) | ((b[l] & low) << HalfBits); });
}

template <int HalfBits>
void UnpackOp(Warp& w, const Op& op, std::uint32_t mask) {
    const std::uint64_t* a = w.R(op.a);
    // Either destination may be NoRegister, in which case that half is dropped; it must be tested
    // first, as R would index far outside the registers.
    if (op.v[0] != NoRegister)
        Lanes(w, op.v[0], mask, [&](int l) { return a[l] & ((std::uint64_t{1} << HalfBits) - 1); });
    if (op.v[1] != NoRegister)
        Lanes(w, op.v[1], mask, [&](int l) { return (a[l] >> HalfBits) & ((std::uint64_t{1} << HalfBits) - 1); });
}

template <class T>
void SelpOp(Warp& w, const Op& op, std::uint32_t mask) {
    const std::uint64_t* a = w.R(op.a);
    const std::uint64_t* b = w.R(op.b);
    const std::uint64_t* c = w.R(op.c);
    // Bit 0 of c decides, and the whole 64-bit slot is copied, so T makes no difference to the
    // result.
    Lanes(w, op.d, mask, [&](int l) { return (c[l] & 1) ? a[l] : b[l]; });
}

// ---- comparisons

enum class Cmp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, Lo, Ls, Hi, Hs, Equ, Neu, Ltu, Leu, Gtu, Geu, Num, Nan, Count };

// C is fixed at compile time, so the switch costs nothing per lane. Comparisons that do not apply
// to the kind of T, such as Lo for floats or Num for integers, give false.
template <Cmp C, class T>
inline bool Compare(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        // The plain names are false when either side is NaN and the names ending in u are true.
        // The test matters most for Ne, because the host's a != b is true for NaN.
        const bool unordered = std::isnan(a) || std::isnan(b);
        switch (C) {
            case Cmp::Eq:
                return !unordered && a == b;
            case Cmp::Ne:
                return !unordered && a != b;
            case Cmp::Lt:
                return !unordered && a < b;
            case Cmp::Le:
                return !unordered && a <= b;
            case Cmp::Gt:
                return !unordered && a > b;
            case Cmp::Ge:
                return !unordered && a >= b;
            case Cmp::Equ:
                return unordered || a == b;
            case Cmp::Neu:
                return unordered || a != b;
            case Cmp::Ltu:
                return unordered || a < b;
            case Cmp::Leu:
                return unordered || a <= b;
            case Cmp::Gtu:
                return unordered || a > b;
            case Cmp::Geu:
                return unordered || a >= b;
            case Cmp::Num:
                return !unordered;
            case Cmp::Nan:
                return unordered;
            default:
                return false;
        }
    } else {
        using U = std::make_unsigned_t<T>;
        // Lt to Ge follow the signedness of T, while Lo to Hs compare the bits as unsigned
        // whatever T is: for 32-bit signed values -1 is Lt 1, but also Hi 1, as 0xffffffff.
        switch (C) {
            case Cmp::Eq:
                return a == b;
            case Cmp::Ne:
                return a != b;
            case Cmp::Lt:
                return a < b;
            case Cmp::Le:
                return a <= b;
            case Cmp::Gt:
                return a > b;
            case Cmp::Ge:
                return a >= b;
            case Cmp::Lo:
                return static_cast<U>(a) < static_cast<U>(b);
            case Cmp::Ls:
                return static_cast<U>(a) <= static_cast<U>(b);
            case Cmp::Hi:
                return static_cast<U>(a) > static_cast<U>(b);
            case Cmp::Hs:
                return static_cast<U>(a) >= static_cast<U>(b);
            default:
                return false;
        }
    }
}

enum class BoolOp : std::uint8_t { None, And, Or, Xor };

// t is the comparison's result and c the extra predicate, already negated if the instruction asks.
// With None, c is ignored and t returned.
inline bool Combine(BoolOp op, bool t, bool c) {
    switch (op) {
        case BoolOp::And:
            return t && c;
        case BoolOp::Or:
            return t || c;
        case BoolOp::Xor:
            return t != c;
        default:
            return t;
    }
}

// setp.cmp[.bool].T p[|q], a, b[, {!}c]: op.mode holds the BoolOp, flags bit 0
// the negation of c.
template <Cmp C, class T>
void SetpOp(Warp& w, const Op& op, std::uint32_t mask) {
    const std::uint64_t* a = w.R(op.a);
    const std::uint64_t* b = w.R(op.b);
    const auto boolOp = static_cast<BoolOp>(op.mode);
    if (boolOp == BoolOp::None) {
        if (op.e == NoRegister) {
            Lanes(w, op.d, mask, [&](int l) { return Put<bool>(Compare<C, T>(Get<T>(a[l]), Get<T>(b[l]))); });
            return;
        }
        // Results are held here before either destination is written, because the first one may be
        // the register of a source that the second still depends on.
        std::uint64_t t[WarpSize];
        for (int l = 0; l < WarpSize; ++l) t[l] = Compare<C, T>(Get<T>(a[l]), Get<T>(b[l]));
        Lanes(w, op.d, mask, [&](int l) { return t[l]; });
        // The complement of the comparison, so for NaN operands an ordered comparison puts 0 in p
        // and 1 in q.
        Lanes(w, op.e, mask, [&](int l) { return t[l] ^ 1; });
        return;
    }
    const std::uint64_t* c = w.R(op.c);
    const std::uint64_t negate = op.flags & 1;
    std::uint64_t t[WarpSize];
    for (int l = 0; l < WarpSize; ++l) t[l] = Compare<C, T>(Get<T>(a[l]), Get<T>(b[l]));
    if (op.e != NoRegister) {
        // The second predicate combines the inverted comparison with c; it is not the inverse of
        // the first. With And and c false, both come out 0.
        Lanes(w, op.e, mask, [&](int l) { return Put<bool>(Combine(boolOp, !t[l], ((c[l] & 1) ^ negate) != 0)); });
    }
    Lanes(w, op.d, mask, [&](int l) { return Put<bool>(Combine(boolOp, t[l] != 0, ((c[l] & 1) ^ negate) != 0)); });
}

// set.cmp.D.T d, a, b: all ones (integer D) or 1.0f (f32 D) when true.
template <Cmp C, class T>
void SetOp(Warp& w, const Op& op, std::uint32_t mask) {
    const std::uint64_t* a = w.R(op.a);
    const std::uint64_t* b = w.R(op.b);
    const std::uint64_t yes = op.mode == 1 ? std::uint64_t{0x3f800000} : 0xffffffffu;
    Lanes(w, op.d, mask, [&](int l) { return Compare<C, T>(Get<T>(a[l]), Get<T>(b[l])) ? yes : std::uint64_t{0}; });
}

// ---- conversions

enum class Round : std::uint8_t { None, Rn, Rz, Rm, Rp, Rni, Rzi, Rmi, Rpi };

// Only Rzi, Rmi and Rpi get their own direction; every other mode, Rz and None included, rounds to
// nearest with ties to even. So 2.5 gives 2 by default, 2 for Rzi, 2 for Rmi and 3 for Rpi.
template <class T>
inline T RoundInteger(T x, Round r) {
    switch (r) {
        case Round::Rzi:
            return std::trunc(x);
        case Round::Rmi:
            return std::floor(x);
        case Round::Rpi:
            return std::ceil(x);
        default:
            return std::nearbyint(x);  // round to nearest even, the host's mode
    }
}

// A value of higher precision rounded to To in the direction asked.
template <class To, class From>
inline To RoundTo(From x, Round r) {
    // The cast rounds to nearest, which for Rz, Rm and Rp can land on the wrong side of x; the
    // lines below then go back by one step. The 32-bit integer 16777217 becomes 16777216 as a
    // float, which Rm keeps, while Rp moves on to 16777218.
    To y = static_cast<To>(x);
    if (r != Round::Rz && r != Round::Rm && r != Round::Rp) return y;
    const auto exact = static_cast<long double>(x);
    const auto got = static_cast<long double>(y);
    // An exact result must not be moved, and NaN has no neighbour to move to. The comparison
    // relies on long double holding x without loss, as the 64-bit significand on x86 does for
    // 64-bit integers.
    if (got == exact || std::isnan(exact)) return y;
    constexpr To inf = std::numeric_limits<To>::infinity();
    // This also covers overflow: 1e300 cast to float is infinity, and one step towards 0 gives the
    // largest finite float, as rounding to zero demands.
    if (r == Round::Rz && std::fabs(got) > std::fabs(exact)) y = std::nextafter(y, To(0));
    if (r == Round::Rm && got > exact) y = std::nextafter(y, -inf);
    if (r == Round::Rp && got < exact) y = std::nextafter(y, inf);
    return y;
}

// Four cases by the kinds of D and S. Only the integer to integer case is modular, and that only
// without saturate; a float that does not fit an integer type is clamped whatever the flag says.
template <class D, class S>
inline D Convert(S s, Round r, bool saturate) {
    if constexpr (std::is_integral_v<D> && std::is_integral_v<S>) {
        if (saturate) {
            using L = std::conditional_t<std::is_signed_v<S>, std::int64_t, std::uint64_t>;
            const auto lo = std::numeric_limits<D>::min();
            const auto hi = std::numeric_limits<D>::max();
            // The std::cmp functions compare by value across signedness. A plain < would turn a
            // signed -1 into a huge unsigned number, and converting it to unsigned 32 bits would
            // give 4294967295 instead of 0.
            if (std::cmp_less(s, lo)) return lo;
            if (std::cmp_greater(s, hi)) return hi;
            return static_cast<D>(static_cast<L>(s));
        }
        return static_cast<D>(s);
    } else if constexpr (std::is_integral_v<D>) {
        // Float to integer saturates always; NaN gives 0.
        if (std::isnan(s)) return D(0);
        // With no mode given the fraction is cut off, as in a C++ cast: -2.7 becomes -2.
        const S t = RoundInteger(s, r == Round::None ? Round::Rzi : r);
        if (t <= static_cast<S>(std::numeric_limits<D>::min())) return std::numeric_limits<D>::min();
        // The limit may itself be rounded up when it becomes S: 2147483647 as a float is
        // 2147483648. Testing with >= catches that very value, whose cast to a 32-bit signed
        // integer would be undefined.
        if (t >= static_cast<S>(std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
        return static_cast<D>(t);
    } else if constexpr (std::is_integral_v<S>) {
        D y = RoundTo<D>(s, r);
        return saturate ? Saturate(y) : y;
    } else {
        D y;
        // This depends on the order of the enum: Rni and everything after it round to a whole
        // number, and the modes before it only choose how a narrower D is rounded. The whole
        // number is formed in S, before narrowing.
        if (r >= Round::Rni)
            y = static_cast<D>(RoundInteger(s, r));
        else
            y = RoundTo<D>(s, r);
        return saturate ? Saturate(y) : y;
    }
}

template <class D, class S>
void CvtOp(Warp& w, const Op& op, std::uint32_t mask) {
    const std::uint64_t* a = w.R(op.a);
    const auto r = static_cast<Round>(op.mode);
    const bool saturate = op.flags & FlagSat;
    const bool ftz = op.flags & FlagFtz;
    if constexpr (std::is_integral_v<D> && std::is_integral_v<S>) {
        // Between integers without saturation neither the rounding mode nor flushing can change
        // anything, so the cast alone is enough.
        if (!saturate) {
            Lanes(w, op.d, mask, [&](int l) { return Put<D>(static_cast<D>(Get<S>(a[l]))); });
            return;
        }
    }
    Lanes(w, op.d, mask, [&](int l) {
        S s = Get<S>(a[l]);
        // The source is flushed before conversion and the result after it, because narrowing a
        // normal double can give a subnormal float. Integers pass through Flush unchanged.
        if (ftz) s = Flush(s);
        D v = Convert<D, S>(s, r, saturate);
        if (ftz) v = Flush(v);
        return Put<D>(v);
    });
}

// ---- bit fields

// bfe: len bits of x from pos, sign-extended for signed T.
struct BfeF {
    // The number of value operands, from which BitFieldOp finds the others: with 1 the position is
    // in op.b and the length in op.c; with 2 they are in op.c and op.e.
    static constexpr int Values = 1;
    template <class T>
    static T Do(T value, T, unsigned pos, unsigned len) {
        constexpr unsigned bits = 8 * sizeof(T);
        using U = std::make_unsigned_t<T>;
        const U x = static_cast<U>(value);
        bool sbit = false;
        if constexpr (std::is_signed_v<T>) {
            // The last bit of the field, or the type's top bit when the field runs past it. For
            // pos 4 and len 4 this is bit 7: in a signed 0xf0 it is set, so the result is -1,
            // where unsigned T gives 15.
            const unsigned top = std::min(pos + len, bits) - 1;
            sbit = len == 0 ? false : ((x >> std::min(top, bits - 1)) & 1);
        }
        U r = 0;
        for (unsigned i = 0; i < bits; ++i) {
            // Positions beyond the length or beyond the width take the sign bit, which is 0 for
            // unsigned T and for an empty field. The width test also keeps the shift defined,
            // since pos and len can each be as high as 255.
            const bool bit = i < len && pos + i < bits ? ((x >> (pos + i)) & 1) : sbit;
            r |= static_cast<U>(U(bit) << i);
        }
        return static_cast<T>(r);
    }
};

// bfi: len bits of f inserted into base at pos.
struct BfiF {
    static constexpr int Values = 2;
    template <class T>
    static T Do(T f, T base, unsigned pos, unsigned len) {
        constexpr unsigned bits = 8 * sizeof(T);
        using U = std::make_unsigned_t<T>;
        U r = static_cast<U>(base);
        const U x = static_cast<U>(f);
        // Bits that would fall above the type are dropped, and a length of 0 returns base
        // unchanged. Inserting 5 into 0xff at pos 4 with len 4 gives 0x5f.
        for (unsigned i = 0; i < len && pos + i < bits; ++i) {
            r = static_cast<U>((r & ~(U(1) << (pos + i))) | (((x >> i) & 1) << (pos + i)));
        }
        return static_cast<T>(r);
    }
};

// The values in op.a (and op.b), then the position and the length, of which
// the low 8 bits count.
template <class F, class T>
void BitFieldOp(Warp& w, const Op& op, std::uint32_t mask) {
    const std::uint32_t sources[] = {op.a, op.b, op.c, op.e};
    const std::uint64_t* x = w.R(sources[0]);
    // With a single value y repeats x, so the loop below can call F in one form; BfeF ignores it.
    const std::uint64_t* y = F::Values > 1 ? w.R(sources[1]) : x;
    const std::uint64_t* pos = w.R(sources[F::Values]);
    const std::uint64_t* len = w.R(sources[F::Values + 1]);
    Lanes(w, op.d, mask, [&](int l) {
        return Put<T>(
            F::Do(Get<T>(x[l]), Get<T>(y[l]), static_cast<std::uint8_t>(pos[l]), static_cast<std::uint8_t>(len[l])));
    });
}

// prmt.b32 in its default mode: each selector nibble picks one byte of {b, a}
// (or its sign replicated).
inline void PrmtOp(Warp& w, const Op& op, std::uint32_t mask) {
    const std::uint64_t* a = w.R(op.a);
    const std::uint64_t* b = w.R(op.b);
    const std::uint64_t* c = w.R(op.c);
    Lanes(w, op.d, mask, [&](int l) {
        // Byte numbers 0 to 3 are those of a and 4 to 7 those of b, lowest first. A selector of
        // 0x3210 therefore returns a, and 0x0123 returns a with its bytes reversed.
        const std::uint64_t bytes = (a[l] & 0xffffffffu) | ((b[l] & 0xffffffffu) << 32);
        const std::uint32_t s = static_cast<std::uint32_t>(c[l]);
        std::uint32_t r = 0;
        for (int i = 0; i < 4; ++i) {
            const std::uint32_t sel = (s >> (4 * i)) & 0xf;
            std::uint32_t byte = static_cast<std::uint32_t>(bytes >> (8 * (sel & 7))) & 0xff;
            // Bit 3 of the nibble asks for the sign: nibble 0xb takes byte 3 of a and yields 0xff
            // if its top bit is set, otherwise 0.
            if (sel & 8) byte = (byte & 0x80) ? 0xff : 0;
            r |= byte << (8 * i);
        }
        return std::uint64_t{r};
    });
}

// ---- memory

// The host bytes behind one lane's access, or nullptr after reporting the
// fault. Every access is checked against what the launch may touch.
inline unsigned char* Resolve(Warp& w, const Op& op, Space space, std::uint64_t address, unsigned bytes, int lane,
                              bool store) {
    // bytes is the size of the whole access, so a load of four 32-bit elements must be aligned to
    // 16. The check uses the address as the program gave it, before any window is subtracted.
    if (bytes > 1 && address % bytes != 0) {
        w.Fault(ErrorMisalignedAddress, address, op, "misaligned access", lane);
        return nullptr;
    }
    if (space == Space::Generic) {
        // One unsigned comparison tests both ends: an address below the window wraps to a huge
        // number and fails. From here on the address is an offset into the window.
        if (address - SharedWindow < WindowSize) {
            space = Space::Shared;
            address -= SharedWindow;
        } else if (address - LocalWindow < WindowSize) {
            space = Space::Local;
            address -= LocalWindow;
        } else {
            space = Space::Global;
        }
    }
    Cta& cta = *w.cta;
    switch (space) {
        case Space::Shared:
            // Written as a subtraction because address + bytes could wrap round and pass. The
            // first test keeps the subtraction itself from going below zero.
            if (address < cta.sharedSize && cta.sharedSize - address >= bytes) return cta.shared + address;
            w.Fault(ErrorIllegalAddress, address, op, "shared memory access out of bounds", lane);
            return nullptr;
        case Space::Local:
            // Each thread has its own slice of localBytes. With 256 bytes per thread, offset 8 in
            // lane 3 of warp 1 is at (32 + 3) * 256 + 8 = 8968.
            if (address < cta.localBytes && cta.localBytes - address >= bytes)
                return cta.local + (std::size_t{w.index} * WarpSize + lane) * cta.localBytes + address;
            w.Fault(ErrorIllegalAddress, address, op, "local memory access out of bounds", lane);
            return nullptr;
        case Space::Param:
            if (!store && address < cta.parameterBytes && cta.parameterBytes - address >= bytes)
                return const_cast<unsigned char*>(cta.parameters) + address;
            w.Fault(ErrorIllegalAddress, address, op, "parameter access out of bounds", lane);
            return nullptr;
        default: {
            const Range* r = w.lastRange;
            // The map is searched only when the address leaves the range used last. A miss stores
            // null, so the next access searches again.
            if (r == nullptr || address < r->begin || address >= r->end) {
                r = cta.memory->Find(address);
                w.lastRange = r;
            }
            // The range holds the first byte, but the access can still run over its end. An access
            // that spans two adjoining ranges is refused as well.
            if (r == nullptr || r->end - address < bytes) {
                w.Fault(ErrorIllegalAddress, address, op, "global memory access outside every allocation", lane);
                return nullptr;
            }
            if (store && !r->writable) {
                w.Fault(ErrorIllegalAddress, address, op, "store to memory mapped for reading only", lane);
                return nullptr;
            }
            // The counters and the trace come after all the checks, so a faulting access leaves no
            // mark in them. An atomic counts as one store, since AtomOp asks with store set.
            cta.moved += bytes * MovedUnitsPerByte;
            if (!store && !cta.memory->slowed.empty()) cta.moved += SlowReadExtra(cta.memory->slowed, address, bytes);
            if (!cta.memory->watched.empty()) cta.touched |= WatchedBits(cta.memory->watched, address, bytes);
            if (cta.trace != nullptr) {
                const std::uint32_t thread = w.index * std::uint32_t{WarpSize} + static_cast<unsigned>(lane);
                cta.trace->push_back({cta.firstThread + thread, address, bytes, store, cta.index, thread});
            }
            static_assert(sizeof Cta::sink >= 4 * 8, "the widest access: four 64-bit elements");
            // Comes last so that checks, counters and trace work the same in both modes; only the
            // memory itself is left alone.
            if (cta.addressesOnly) return store ? cta.sink : cta.zeros;
            return reinterpret_cast<unsigned char*>(address);
        }
    }
}

// Extends a loaded integer to the full 64 bits by its signedness, so a register wider than T reads
// correctly: a signed byte 0xff becomes 64 ones, an unsigned one 255.
template <class T>
inline std::uint64_t Widen(T v) {
    if constexpr (std::is_floating_point_v<T>)
        return Put<T>(v);
    else
        return static_cast<std::uint64_t>(
            static_cast<std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>(v));
}

// ld.space{.vN}.T: op.v holds the destinations, op.a the address register.
template <class T>
void LoadOp(Warp& w, const Op& op, std::uint32_t mask) {
    const std::uint64_t* a = w.R(op.a);
    const unsigned width = op.width;
    std::uint64_t* out[4];
    for (unsigned i = 0; i < width; ++i) out[i] = w.R(op.v[i]);
    std::uint64_t address[WarpSize];
    // Addresses are taken for all lanes before any destination is written, so the address register
    // may itself be one of the destinations.
    for (int l = 0; l < WarpSize; ++l) address[l] = a[l] + static_cast<std::uint64_t>(op.offset);
    for (int l = 0; l < WarpSize; ++l) {
        if (!Bit(mask, l)) continue;
        const unsigned char* p = Resolve(w, op, op.space, address[l], sizeof(T) * width, l, false);
        // Lanes before the faulting one have their values already; this lane and the later ones
        // keep their old ones.
        if (p == nullptr) return;
        unsigned char read[4 * sizeof(T)];
        // Only real global memory can show flipped bits. The flips go into a copy, so the memory
        // keeps its true contents and other readers are not affected by this read.
        if (p == reinterpret_cast<const unsigned char*>(address[l]) && !w.cta->flipped->empty()) {
            std::memcpy(read, p, sizeof(T) * width);
            FlipReadBytes(*w.cta->flipped, address[l], read, sizeof(T) * width, w.cta->draws);
            p = read;
        }
        for (unsigned i = 0; i < width; ++i) {
            T v;
            // Elements are copied bytewise because the buffer holds raw memory that is not
            // declared as T.
            std::memcpy(&v, p + i * sizeof(T), sizeof(T));
            out[i][l] = Widen(v);
        }
    }
}

// Lanes store in order, and a store to a coupled aggressor disturbs its
// victim at once: a later lane's store to the victim overwrites that.
template <class T>
void StoreOp(Warp& w, const Op& op, std::uint32_t mask) {
    const std::uint64_t* a = w.R(op.a);
    const unsigned width = op.width;
    const std::uint64_t* in[4];
    for (unsigned i = 0; i < width; ++i) in[i] = w.R(op.v[i]);
    const std::vector<CoupledPair>& coupled = w.cta->memory->coupled;
    for (int l = 0; l < WarpSize; ++l) {
        if (!Bit(mask, l)) continue;
        const std::uint64_t address = a[l] + static_cast<std::uint64_t>(op.offset);
        unsigned char* p = Resolve(w, op, op.space, address, sizeof(T) * width, l, true);
        if (p == nullptr) return;
        for (unsigned i = 0; i < width; ++i) {
            const T v = Get<T>(in[i][l]);
            std::memcpy(p + i * sizeof(T), &v, sizeof(T));
        }
        // Done after the last element is written, so the pairs are checked against the whole range
        // of the store at once. Stores to shared or local memory, or to the sink, do not match the
        // address and disturb nothing.
        if (!coupled.empty() && p == reinterpret_cast<unsigned char*>(address))
            DisturbVictims(coupled, address, address + sizeof(T) * width);
    }
}

enum class AtomKind : std::uint8_t { Add, Min, Max, Inc, Dec, And, Or, Xor, Exch, Cas };

// The value to store for a given old one; c matters for Cas only, where b is what is compared. Inc
// counts 0 to b and starts again: with b = 3 the steps are 0, 1, 2, 3, 0. Dec goes the other way,
// and returns to b from 0 or from anything above b.
template <AtomKind K, class T>
inline T AtomNew(T old, T b, T c) {
    if constexpr (K == AtomKind::Add)
        return AddF::Do(old, b);
    else if constexpr (K == AtomKind::Min)
        return MinF::Do(old, b);
    else if constexpr (K == AtomKind::Max)
        return MaxF::Do(old, b);
    else if constexpr (K == AtomKind::Inc)
        return old >= b ? T(0) : static_cast<T>(old + 1);
    else if constexpr (K == AtomKind::Dec)
        return (old == 0 || old > b) ? b : static_cast<T>(old - 1);
    else if constexpr (K == AtomKind::And)
        return AndF::Do(old, b);
    else if constexpr (K == AtomKind::Or)
        return OrF::Do(old, b);
    else if constexpr (K == AtomKind::Xor)
        return XorF::Do(old, b);
    else if constexpr (K == AtomKind::Exch)
        return b;
    else
        return old == b ? c : old;
}

// atom (d set) and red (d unset): lanes in order; global memory atomically
// across the CTAs that other threads run, shared and local memory plainly
// (a CTA runs on one thread).
template <AtomKind K, class T>
void AtomOp(Warp& w, const Op& op, std::uint32_t mask) {
    const std::uint64_t* a = w.R(op.a);
    const std::uint64_t* b = w.R(op.b);
    // Without a third operand c points at b, so the loop can read it in every case; AtomNew does
    // not use it then.
    const std::uint64_t* c = op.c != NoRegister ? w.R(op.c) : b;
    std::uint64_t* d = op.d != NoRegister ? w.R(op.d) : nullptr;
    // The old values wait here until the last lane is done, so after a fault d is unchanged,
    // although earlier lanes have already updated memory.
    std::uint64_t old[WarpSize];
    for (int l = 0; l < WarpSize; ++l) {
        if (!Bit(mask, l)) continue;
        const std::uint64_t address = a[l] + static_cast<std::uint64_t>(op.offset);
        unsigned char* p = Resolve(w, op, op.space, address, sizeof(T), l, true);
        if (p == nullptr) return;
        const bool shared = op.space == Space::Shared || op.space == Space::Local ||
                            (op.space == Space::Generic && address >= SharedWindow);
        const T bv = Get<T>(b[l]), cv = Get<T>(c[l]);
        T prior;
        if (shared) {
            std::memcpy(&prior, p, sizeof(T));
            const T next = AtomNew<K, T>(prior, bv, cv);
            std::memcpy(p, &next, sizeof(T));
        } else {
            std::atomic_ref<T> ref(*reinterpret_cast<T*>(p));
            prior = ref.load(std::memory_order_relaxed);
            // A failed exchange puts the current value in prior, and the new value is worked out
            // again from it. The comparison is on bits, so a float NaN in memory does not loop for
            // ever. Relaxed order makes the update atomic but orders no other accesses around it.
            // When Cas does not match, the old value is written back.
            while (!ref.compare_exchange_weak(prior, AtomNew<K, T>(prior, bv, cv), std::memory_order_relaxed)) {
            }
            if (!w.cta->memory->coupled.empty() && p == reinterpret_cast<unsigned char*>(address))
                DisturbVictims(w.cta->memory->coupled, address, address + sizeof(T));
        }
        old[l] = Put<T>(prior);
    }
    if (d != nullptr) Lanes(w, op.d, mask, [&](int l) { return old[l]; });
}

// ---- warp-level operations

enum class ShflMode : std::uint8_t { Up, Down, Bfly, Idx };

template <ShflMode M>
void ShflOp(Warp& w, const Op& op, std::uint32_t mask) {
    const std::uint64_t* a = w.R(op.a);
    const std::uint64_t* b = w.R(op.b);
    const std::uint64_t* c = w.R(op.c);
    // Lanes read each other's slots, and d may be the same register as a, so all results are
    // gathered before any is written.
    std::uint64_t value[WarpSize], valid[WarpSize];
    for (int lane = 0; lane < WarpSize; ++lane) {
        const int bval = static_cast<int>(b[lane] & 31);
        const int cval = static_cast<int>(c[lane] & 31);
        // c packs two fields: the bound in bits 0 to 4 and the segment mask in bits 8 to 12. For
        // segments of 8 lanes, with mask 24 and bound 7, lane 13 gets minLane 8 and maxLane 15.
        const int segmask = static_cast<int>((c[lane] >> 8) & 31);
        const int maxLane = (lane & segmask) | (cval & ~segmask);
        const int minLane = lane & segmask;
        int j = lane;
        bool p = false;
        if constexpr (M == ShflMode::Up) {
            j = lane - bval;
            // Here maxLane is the lower limit. With mask 24 and bound 0 it is 8 for lane 13: a
            // distance of 5 reaches lane 8 and is valid, a distance of 6 reaches lane 7 in the
            // segment before and is not.
            p = j >= maxLane;
        } else if constexpr (M == ShflMode::Down) {
            j = lane + bval;
            p = j <= maxLane;
        } else if constexpr (M == ShflMode::Bfly) {
            j = lane ^ bval;
            p = j <= maxLane;
        } else {
            // The index counts within the lane's own segment: with mask 24, index 2 in lane 13
            // selects lane 8 | 2 = 10.
            j = minLane | (bval & ~segmask);
            p = j <= maxLane;
        }
        // An invalid lane gets its own value back. This also keeps the index inside the warp, as
        // lane - bval can be negative and lane + bval can reach 62. The source lane need not be in
        // the mask.
        if (!p) j = lane;
        value[lane] = a[j];
        valid[lane] = p;
    }
    Lanes(w, op.d, mask, [&](int l) { return value[l]; });
    if (op.e != NoRegister) Lanes(w, op.e, mask, [&](int l) { return valid[l]; });
}

enum class VoteMode : std::uint8_t { All, Any, Uni, Ballot };

template <VoteMode M>
void VoteOp(Warp& w, const Op& op, std::uint32_t mask) {
    std::uint32_t p = PredicateMask(w, op.a);
    // The negation comes before the mask is applied; the other way round, lanes that are not
    // running would count as true.
    if (op.flags & 1) p = ~p;
    p &= mask;
    std::uint64_t r = 0;
    // With lanes 0 to 3 running and the predicate true in lanes 0 and 2, p is 5: All gives 0, Any
    // 1, Uni 0 and Ballot 5.
    if constexpr (M == VoteMode::All)
        r = p == mask;
    else if constexpr (M == VoteMode::Any)
        r = p != 0;
    else if constexpr (M == VoteMode::Uni)
        r = p == 0 || p == mask;
    else
        r = p;
    // The result belongs to the warp, so each running lane receives the same value.
    Lanes(w, op.d, mask, [&](int) { return r; });
}

// Clock registers are read when the instruction runs: op.mode 0 for the
// 32-bit clock, 1 for the 64-bit ones.
inline void ClockOp(Warp& w, const Op& op, std::uint32_t mask) {
    // Read once for the warp, so its lanes agree. The steady clock does not go back, and the value
    // counts that clock's ticks, not cycles; the 32-bit form wraps round.
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::uint64_t value = op.mode == 0 ? (now & 0xffffffffu) : now;
    Lanes(w, op.d, mask, [&](int) { return value; });
}

inline void NopOp(Warp&, const Op&, std::uint32_t) {}

inline void ActiveMaskOp(Warp& w, const Op& op, std::uint32_t mask) {
    // Lane 0 is the lowest bit, so with lanes 0 and 2 running each of them receives 5.
    Lanes(w, op.d, mask, [&](int) { return std::uint64_t{mask}; });
}

#undef SOFTGPU_PTX_UNARY
#undef SOFTGPU_PTX_BINARY

}  // namespace softgpu::ptx
