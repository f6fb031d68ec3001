// Puts a function of the test's own into one driver entry-point slot for the
// life of the object and restores the slot afterwards. The test's function can
// record its arguments and hand the call on to the slot's own function.
#pragma once

#include "unit_cuda_driver_api_version_015.h"

template <typename Entry>
class SlotOverride {
public:
    SlotOverride(Entry& slot, Entry replacement) : mSlot(slot), mSaved(slot) { mSlot = replacement; }
    ~SlotOverride() { mSlot = mSaved; }
    SlotOverride(const SlotOverride&) = delete;
    SlotOverride& operator=(const SlotOverride&) = delete;

private:
    Entry& mSlot;
    Entry mSaved;
};
