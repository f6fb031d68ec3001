#include "unit_TCudaDriverVersionManagement_version_022.h"

TCudaDriverVersionManagement::TCudaDriverVersionManagement() { Reset(); }

void TCudaDriverVersionManagement::Reset() {
    TCudaDriverBase::Reset();
    mVersion = 0;
}

bool TCudaDriverVersionManagement::AddAPIDependencies() { return AddAPIDependencyList({1}); }

bool TCudaDriverVersionManagement::GetVersion() { return CallDriver(cudadriver::cuDriverGetVersion, &mVersion); }
