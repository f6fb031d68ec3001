// The device's own records and constants as the vendor's header declares
// them, compiled only where the toolkit is installed.
#include <cuda.h>

#include <cstddef>
#include <iterator>

#include "record_layouts.h"

#define RECORD(record) \
    { "sizeof " #record, sizeof(record) }
#define FIELD(record, field) \
    { #record "." #field, offsetof(record, field) }
#define CONSTANT(name) \
    { #name, static_cast < long long>(name) }

extern const RecordLayout VendorExtraRecordLayouts[] = {
#include "extra_layout_fields.inc"
};
extern const std::size_t VendorExtraRecordLayoutCount = std::size(VendorExtraRecordLayouts);

extern const NamedConstant VendorExtraConstants[] = {
#include "extra_constant_fields.inc"
};
extern const std::size_t VendorExtraConstantCount = std::size(VendorExtraConstants);
