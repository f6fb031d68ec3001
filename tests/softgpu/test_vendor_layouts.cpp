// The device's own declarations of the driver's records and constants match
// the vendor's header where it is installed.
#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>

#include "cuda_driver_types_extra.h"
#include "record_layouts.h"

#ifdef VELORIA_HAVE_VENDOR_HEADER
// Compares the device's own record sizes, field offsets and constants with the vendor's. The
// extern tables hold the vendor's side; the macros below turn the included lists into the matching
// tables of this side. Entries are paired by index, so both sides must keep the same order.
extern const RecordLayout VendorExtraRecordLayouts[];
extern const std::size_t VendorExtraRecordLayoutCount;
extern const NamedConstant VendorExtraConstants[];
extern const std::size_t VendorExtraConstantCount;
#endif

namespace {

// A record's size goes into the slot that offsets use, so one loop compares both.
#define RECORD(record) \
    { "sizeof " #record, sizeof(record) }
#define FIELD(record, field) \
    { #record "." #field, offsetof(record, field) }
#define CONSTANT(name) \
    { #name, static_cast < long long>(name) }

const RecordLayout OwnLayouts[] = {
#include "vendor/extra_layout_fields.inc"
};
const NamedConstant OwnConstants[] = {
#include "vendor/extra_constant_fields.inc"
};

TEST(VendorHeader, DeviceRecordsAndConstantsMatchIt) {
#ifndef VELORIA_HAVE_VENDOR_HEADER
    GTEST_SKIP() << "no vendor header on this machine";
#else
    // Asserted first, because the loop would otherwise index past a shorter vendor table.
    ASSERT_EQ(VendorExtraRecordLayoutCount, std::size(OwnLayouts));
    for (std::size_t i = 0; i < std::size(OwnLayouts); ++i)
        EXPECT_EQ(OwnLayouts[i].offset, VendorExtraRecordLayouts[i].offset) << OwnLayouts[i].field;
    ASSERT_EQ(VendorExtraConstantCount, std::size(OwnConstants));
    for (std::size_t i = 0; i < std::size(OwnConstants); ++i)
        EXPECT_EQ(OwnConstants[i].value, VendorExtraConstants[i].value) << OwnConstants[i].name;
#endif
}

}  // namespace
