// What every entry point file includes: the device's state in its pieces,
// and the steps each exported function starts with.
#pragma once

#include <cstring>

#include "faults.h"
#include "kernel_figures.h"
#include "settings.h"
#include "state.h"
#include "streams.h"
#include "submit.h"

namespace softgpu {

// The value a caller passed for an enumeration. Callers may pass any number
// through the interface, and reading one outside the enumeration's range as
// the enumeration itself is undefined, so such values are read as integers.
template <typename Enumeration>
int Raw(const Enumeration& value) {
    static_assert(sizeof(Enumeration) == sizeof(int));
    int raw = 0;
    std::memcpy(&raw, &value, sizeof raw);
    return raw;
}

}  // namespace softgpu

// Every exported function starts with one of these.
#define SOFTGPU_ENTER_ANY(name)                                                                         \
    do {                                                                                                \
        if (const CUresult injected = ::softgpu::EnterEntry(::softgpu::EntryId::name)) return injected; \
    } while (false)
#define SOFTGPU_ENTER(name)                                                                        \
    do {                                                                                           \
        SOFTGPU_ENTER_ANY(name);                                                                   \
        if (!::softgpu::IsInitialized()) return CUDA_ERROR_NOT_INITIALIZED;                        \
        if (const CUresult fault = ::softgpu::StickyFault(::softgpu::EntryId::name)) return fault; \
    } while (false)
