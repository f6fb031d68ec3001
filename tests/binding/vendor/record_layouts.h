/*
 * Declares two tables, one of member offsets and one of named integer values, each paired with its
 * element count because the extern arrays have no size here.
 */
#pragma once
#include <cstddef>

struct RecordLayout {
    const char* field;
    std::size_t offset;
};

struct NamedConstant {
    const char* name;
    long long value;
};

extern const RecordLayout VendorRecordLayouts[];
extern const std::size_t VendorRecordLayoutCount;
extern const NamedConstant VendorConstants[];
extern const std::size_t VendorConstantCount;
