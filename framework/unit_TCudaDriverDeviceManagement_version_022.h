// The devices the driver offers: their count, and one fully queried
// TCudaDriverDevice per device ordinal.
#pragma once

#include "owned_list.h"
#include "unit_TCudaDriverBase_version_022.h"
#include "unit_TCudaDriverDevice_version_022.h"

class TCudaDriverDeviceManagement : public TCudaDriverBase {
public:
    TCudaDriverDeviceManagement();
    ~TCudaDriverDeviceManagement() override;

    void Reset();
    bool AddAPIDependencies();

    // Frees the previous devices, asks the driver for the count and creates
    // and queries one device per ordinal; true only if every call succeeded.
    bool GetDeviceCount();

    int DeviceCount() const { return mDevice.Count(); }
    // Device ParaIndex itself; it lives until the next GetDeviceCount, Reset
    // or destruction of this object.
    TCudaDriverDevice& Device(int ParaIndex) const { return GetDeviceReference(ParaIndex); }

protected:
    TCudaDriverDevice& GetDeviceReference(int ParaIndex) const;

private:
    void FreeDevices();
    bool CreateDevices(int ParaDeviceCount);

    // Carries the device count.
    OwnedList<TCudaDriverDevice> mDevice;
};
