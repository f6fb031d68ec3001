// Initialises the driver (cuInit) once per success.
#pragma once

#include "unit_TCudaDriverBase_version_022.h"

class TCudaDriverLibrary : public TCudaDriverBase {
public:
    TCudaDriverLibrary();

    void Reset();
    bool AddAPIDependencies();
    bool Initialize();

    unsigned int Flags() const { return mFlags; }
    // The flags matter to an Initialize that still has to call cuInit; after a success they are
    // merely stored.
    void SetFlags(unsigned int ParaFlags) { mFlags = ParaFlags; }
    bool Initialized() const { return mInitialized; }

private:
    // Neither field has an initialiser; the constructor sets both through Reset.
    unsigned int mFlags;
    bool mInitialized;
};
