// The memory health of a GPU as its management library told it at one
// moment, as plain values: what the results keep of it, whatever read it.
#pragma once

#include <cstdint>
#include <optional>

// The values of one health reading, one row each: type, member, and name as
// a JSON key.
#define VELORIA_GPU_HEALTH_VALUES(VALUE)                                                     \
    VALUE(std::optional<bool>, eccEnabled, "ecc_enabled")                                    \
    VALUE(std::optional<bool>, eccEnabledPending, "ecc_enabled_pending") /* after a reset */ \
    VALUE(std::optional<std::int64_t>, eccCorrectedVolatile, "ecc_corrected_volatile")       \
    VALUE(std::optional<std::int64_t>, eccUncorrectedVolatile, "ecc_uncorrected_volatile")   \
    VALUE(std::optional<std::int64_t>, eccCorrectedAggregate, "ecc_corrected_aggregate")     \
    VALUE(std::optional<std::int64_t>, eccUncorrectedAggregate, "ecc_uncorrected_aggregate") \
    VALUE(std::optional<std::int64_t>, retiredPagesSingleBit, "retired_pages_single_bit")    \
    VALUE(std::optional<std::int64_t>, retiredPagesDoubleBit, "retired_pages_double_bit")    \
    VALUE(std::optional<bool>, retiredPagesPending, "retired_pages_pending")                 \
    VALUE(std::optional<std::int64_t>, remappedRowsCorrected, "remapped_rows_corrected")     \
    VALUE(std::optional<std::int64_t>, remappedRowsUncorrected, "remapped_rows_uncorrected") \
    VALUE(std::optional<bool>, rowRemappingPending, "row_remapping_pending")                 \
    VALUE(std::optional<bool>, rowRemappingFailed, "row_remapping_failed")

struct GpuHealth {
#define VELORIA_GPU_HEALTH_MEMBER(type, member, name) type member{};
    VELORIA_GPU_HEALTH_VALUES(VELORIA_GPU_HEALTH_MEMBER)
#undef VELORIA_GPU_HEALTH_MEMBER
};
