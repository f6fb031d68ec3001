// Record layouts and constants as the vendor's own header declares them,
// compiled only where the toolkit is installed, so that the binding's
// declarations can be compared with them.
#include <cuda.h>

#include <cstddef>

#include "record_layouts.h"

#define FIELD(record, field) \
    { #record "." #field, offsetof(record, field) }
#define CONSTANT(name) \
    { #name, static_cast < long long>(name) }

const RecordLayout VendorRecordLayouts[] = {
#include "record_layout_fields.inc"
};
const std::size_t VendorRecordLayoutCount = sizeof(VendorRecordLayouts) / sizeof(VendorRecordLayouts[0]);

const NamedConstant VendorConstants[] = {
#include "constant_fields.inc"
};
const std::size_t VendorConstantCount = sizeof(VendorConstants) / sizeof(VendorConstants[0]);
