/*
 * Reads the driver's version into mVersion, which has no initializer of its own and relies on the
 * constructor's Reset to start at 0.
 */
#include "unit_TCudaDriverVersionManagement_version_022.h"

namespace cd = cudadriver;

TCudaDriverVersionManagement::TCudaDriverVersionManagement() { Reset(); }

void TCudaDriverVersionManagement::Reset() {
    TCudaDriverBase::Reset();
    mVersion = 0;
}

bool TCudaDriverVersionManagement::AddAPIDependencies() { return AddAPIDependencyList({cd::Slot_cuDriverGetVersion}); }

bool TCudaDriverVersionManagement::GetVersion() { return CallDriver(cudadriver::cuDriverGetVersion, &mVersion); }
