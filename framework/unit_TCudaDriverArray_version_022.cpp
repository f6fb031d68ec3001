/*
 * Creates, describes and destroys one driver array through CallDriver, which leaves each driver
 * result in the base. The depth given to Open picks the 2D or the 3D entry points, and m3D keeps
 * that choice for GetDescriptor and the size getters. Close and GetDescriptor need a successful
 * Open first.
 */
#include "unit_TCudaDriverArray_version_022.h"

namespace cd = cudadriver;

TCudaDriverArray::TCudaDriverArray() { Reset(); }

TCudaDriverArray::~TCudaDriverArray() {
    if (mOpen) Close();
}

void TCudaDriverArray::Reset() {
    TCudaDriverBase::Reset();
    mHandle = nullptr;
    mDescriptor2D = {};
    mDescriptor3D = {};
    mOpen = false;
    m3D = false;
}

bool TCudaDriverArray::AddAPIDependencies() {
    return AddAPIDependencyList({cd::Slot_cuArrayCreate, cd::Slot_cuArray3DCreate, cd::Slot_cuArrayDestroy,
                                 cd::Slot_cuArray3DGetDescriptor, cd::Slot_cuArrayGetDescriptor});
}

bool TCudaDriverArray::Open(unsigned int ParaWidth, unsigned int ParaHeight, unsigned int ParaDepth,
                            CUarray_format ParaFormat, unsigned int ParaChannelCount, unsigned int ParaFlags) {
    // Refusals here come before any driver call, so CudaErrorCode still tells the previous result;
    // 3 channels, for example, end this way.
    if (mOpen) return false;
    if (ParaChannelCount != 1 && ParaChannelCount != 2 && ParaChannelCount != 4) return false;
    const bool threeDimensional = ParaDepth != 0;
    if (threeDimensional) {
        mDescriptor3D = {ParaWidth, ParaHeight, ParaDepth, ParaFormat, ParaChannelCount, ParaFlags};
        if (!CallDriver(cudadriver::cuArray3DCreate, &mHandle, &mDescriptor3D)) return false;
    } else {
        mDescriptor2D = {ParaWidth, ParaHeight, ParaFormat, ParaChannelCount};
        if (!CallDriver(cudadriver::cuArrayCreate, &mHandle, &mDescriptor2D)) return false;
    }
    // Set only once the driver has succeeded, so a failed create leaves nothing for the destructor
    // to close.
    m3D = threeDimensional;
    mOpen = true;
    return true;
}

bool TCudaDriverArray::Close() {
    if (!mOpen) return false;
    // A refused destroy leaves mOpen set, so Close can be tried again.
    if (!CallDriver(cudadriver::cuArrayDestroy, mHandle)) return false;
    mOpen = false;
    return true;
}

bool TCudaDriverArray::GetDescriptor() {
    if (!mOpen) return false;
    if (m3D) return CallDriver(cudadriver::cuArray3DGetDescriptor, &mDescriptor3D, mHandle);
    return CallDriver(cudadriver::cuArrayGetDescriptor, &mDescriptor2D, mHandle);
}
