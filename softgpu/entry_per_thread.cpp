// The per-thread default stream forms of the entry points: each calls its
// base, the stream forms with stream 0 standing for the calling thread's own
// default stream.
#include <cstddef>
#include <tuple>

#include "device_state.h"
#include "entry_points.h"

namespace softgpu {
namespace {

template <typename Function>
struct Signature;
template <typename... Args>
struct Signature<CUresult(Args...)> {
    using Parameters = std::tuple<Args...>;
};
// The type of parameter I of an entry point.
template <typename Function, std::size_t I>
using Parameter = std::tuple_element_t<I, typename Signature<Function>::Parameters>;

}  // namespace
}  // namespace softgpu

// A wrapper's parameters are those of its base, by position, so that no
// signature is written twice.
#define SOFTGPU_PARAMETERS_1(f) ::softgpu::Parameter<decltype(f), 0> a0
#define SOFTGPU_PARAMETERS_2(f) SOFTGPU_PARAMETERS_1(f), ::softgpu::Parameter<decltype(f), 1> a1
#define SOFTGPU_PARAMETERS_3(f) SOFTGPU_PARAMETERS_2(f), ::softgpu::Parameter<decltype(f), 2> a2
#define SOFTGPU_PARAMETERS_4(f) SOFTGPU_PARAMETERS_3(f), ::softgpu::Parameter<decltype(f), 3> a3
#define SOFTGPU_PARAMETERS_5(f) SOFTGPU_PARAMETERS_4(f), ::softgpu::Parameter<decltype(f), 4> a4
#define SOFTGPU_PARAMETERS_6(f) SOFTGPU_PARAMETERS_5(f), ::softgpu::Parameter<decltype(f), 5> a5
#define SOFTGPU_PARAMETERS_7(f) SOFTGPU_PARAMETERS_6(f), ::softgpu::Parameter<decltype(f), 6> a6
#define SOFTGPU_PARAMETERS_8(f) SOFTGPU_PARAMETERS_7(f), ::softgpu::Parameter<decltype(f), 7> a7
#define SOFTGPU_PARAMETERS_9(f) SOFTGPU_PARAMETERS_8(f), ::softgpu::Parameter<decltype(f), 8> a8
#define SOFTGPU_PARAMETERS_10(f) SOFTGPU_PARAMETERS_9(f), ::softgpu::Parameter<decltype(f), 9> a9
#define SOFTGPU_PARAMETERS_11(f) SOFTGPU_PARAMETERS_10(f), ::softgpu::Parameter<decltype(f), 10> a10
#define SOFTGPU_ARGUMENTS_1 a0
#define SOFTGPU_ARGUMENTS_2 SOFTGPU_ARGUMENTS_1, a1
#define SOFTGPU_ARGUMENTS_3 SOFTGPU_ARGUMENTS_2, a2
#define SOFTGPU_ARGUMENTS_4 SOFTGPU_ARGUMENTS_3, a3
#define SOFTGPU_ARGUMENTS_5 SOFTGPU_ARGUMENTS_4, a4
#define SOFTGPU_ARGUMENTS_6 SOFTGPU_ARGUMENTS_5, a5
#define SOFTGPU_ARGUMENTS_7 SOFTGPU_ARGUMENTS_6, a6
#define SOFTGPU_ARGUMENTS_8 SOFTGPU_ARGUMENTS_7, a7
#define SOFTGPU_ARGUMENTS_9 SOFTGPU_ARGUMENTS_8, a8
#define SOFTGPU_ARGUMENTS_10 SOFTGPU_ARGUMENTS_9, a9
#define SOFTGPU_ARGUMENTS_11 SOFTGPU_ARGUMENTS_10, a10

#define SOFTGPU_ARITY_CHECK(base, arity) \
    static_assert(std::tuple_size_v<::softgpu::Signature<decltype(base)>::Parameters> == arity, #base)
#define SOFTGPU_PER_THREAD_STREAM(base, arity)               \
    SOFTGPU_ARITY_CHECK(base, arity);                        \
    CUresult base##_ptsz(SOFTGPU_PARAMETERS_##arity(base)) { \
        const ::softgpu::PerThreadDefaultStream scope;       \
        return base(SOFTGPU_ARGUMENTS_##arity);              \
    }
#define SOFTGPU_PER_THREAD_SYNC(base, arity) \
    SOFTGPU_ARITY_CHECK(base, arity);        \
    CUresult base##_ptds(SOFTGPU_PARAMETERS_##arity(base)) { return base(SOFTGPU_ARGUMENTS_##arity); }
#include "per_thread_entry_points.def"
