// Reads the driver's version (cuDriverGetVersion).
#pragma once

#include "unit_TCudaDriverBase_version_022.h"

class TCudaDriverVersionManagement : public TCudaDriverBase {
public:
    TCudaDriverVersionManagement();

    void Reset();
    bool AddAPIDependencies();
    bool GetVersion();

    // 1000 x major + 10 x minor; 0 until a GetVersion succeeded.
    int Version() const { return mVersion; }

private:
    int mVersion;
};
