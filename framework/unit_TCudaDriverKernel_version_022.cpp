/*
 * Binds a function of a loaded CUDA module and launches it. SetName looks the function up, reads
 * its attributes and copies the limits of kernel and device into the launch parameters; Launch
 * later takes its shape from the same parameters. The device must have had its compute capability
 * and attributes queried before, since the limits come from its stored records. Arguments are kept
 * as untyped pointers, whose targets have to stay valid until Launch hands them to the driver.
 */
#include "unit_TCudaDriverKernel_version_022.h"

#include <iterator>

#include "owned_list.h"
#include "unit_TCudaDriverDevice_version_022.h"
#include "unit_TCudaDriverModule_version_022.h"
#include "unit_TCudaDriverStream_version_022.h"

namespace cd = cudadriver;

namespace {

constexpr const char* Unit = "unit_TCudaDriverKernel_version_022";
constexpr IndexCheckSite GetParameterSite = {"TCudaDriverKernel.GetParameter", "mParameterCount", Unit, 312, 313};
constexpr IndexCheckSite SetParameterSite = {"TCudaDriverKernel.SetParameter", "mParameterCount", Unit, 319, 320};
constexpr CountCheckSite ParameterCountSite = {"TCudaDriverKernel.SetParameterCount", "ParaParameterCount", Unit,
                                               __LINE__};

}  // namespace

// Created once and kept through Reset, so a reference from Parameters stays valid for the kernel's
// lifetime.
TCudaDriverKernel::TCudaDriverKernel() : mParameters(std::make_unique<TKernelLaunchParameters>()) { Reset(); }

TCudaDriverKernel::~TCudaDriverKernel() { mParameters.reset(); }

// Clears the binding and what was read for it; launch parameters, arguments, stream and dynamic
// shared memory size keep their values.
void TCudaDriverKernel::Reset() {
    TCudaDriverBase::Reset();
    mHandle = nullptr;
    mName.clear();
    mAttributes.Reset();
    mCachePreference = CudaDriverKernelCachePreferenceNone;
}

bool TCudaDriverKernel::AddAPIDependencies() {
    return AddAPIDependencyList({cd::Slot_cuFuncGetAttribute, cd::Slot_cuFuncSetCacheConfig,
                                 cd::Slot_cuModuleGetFunction, cd::Slot_cuLaunchKernel});
}

bool TCudaDriverKernel::SetName(TCudaDriverDevice* ParaDevice, TCudaDriverModule* ParaModule,
                                const std::string& ParaFunctionName) {
    if (ParaDevice == nullptr || ParaModule == nullptr || !ParaModule->Loaded()) return false;
    // The lookup writes to a local, so a name the module lacks leaves the former handle and name
    // in place.
    CUfunction function = nullptr;
    if (!CallDriver(cudadriver::cuModuleGetFunction, &function, ParaModule->Handle(), ParaFunctionName.c_str())) {
        return false;
    }
    mHandle = function;
    mName = ParaFunctionName;
    // Handle and name are already the new ones here; a failed read returns false before the launch
    // limits are touched.
    if (!GetAttributes()) return false;

    FillLaunchLimits(*ParaDevice);
    return true;
}

void TCudaDriverKernel::FillLaunchLimits(const TCudaDriverDevice& ParaDevice) {
    const TCudaDriverDeviceComputeCapability capability = ParaDevice.ComputeCapability();
    const PCudaDriverDeviceAttributes device = ParaDevice.Attributes();
    TKernelLaunchParameters& parameters = *mParameters;
    parameters.SetMaxThreadsPerBlock(mAttributes.mMaxThreadsPerBlock);
    parameters.SetComputeCapabilityMajor(capability.mMajor);
    parameters.SetComputeCapabilityMinor(capability.mMinor);
    // A block's extent in threads is bounded by the device's block dimensions, and the grid's
    // extent in blocks by its grid dimensions.
    parameters.SetMaxThreadWidth(device->mMaxBlockDimensionX);
    parameters.SetMaxThreadHeight(device->mMaxBlockDimensionY);
    parameters.SetMaxThreadDepth(device->mMaxBlockDimensionZ);
    parameters.SetMaxBlockWidth(device->mMaxGridDimensionX);
    parameters.SetMaxBlockHeight(device->mMaxGridDimensionY);
    parameters.SetMaxBlockDepth(device->mMaxGridDimensionZ);
}

bool TCudaDriverKernel::GetAttributes() {
    // The one operation here that looks at its slot: a driver without the
    // function is refused before anything is recorded.
    if (cudadriver::cuFuncGetAttribute == nullptr) return false;
    // The record's fields in the order of the driver's attribute numbers 0 to 6.
    int* const fields[] = {&mAttributes.mMaxThreadsPerBlock,     &mAttributes.mSharedMemoryPerBlock,
                           &mAttributes.mConstantMemoryPerBlock, &mAttributes.mLocalMemoryPerThread,
                           &mAttributes.mRegistersPerThread,     &mAttributes.mPTXversion.mValue,
                           &mAttributes.mBinaryVersion.mValue};
    bool allRead = true;
    // The loop index is itself the attribute number, so the position in fields decides what is
    // read: index 4 fills mRegistersPerThread.
    for (int attribute = 0; attribute < static_cast<int>(std::size(fields)); ++attribute) {
        allRead = CallDriver(cudadriver::cuFuncGetAttribute, fields[attribute],
                             static_cast<CUfunction_attribute>(attribute), mHandle) &&
                  allRead;
    }
    return allRead;
}

bool TCudaDriverKernel::SetCachePreference(TCudaDriverKernelCachePreference ParaCachePreference) {
    if (!CallDriver(cudadriver::cuFuncSetCacheConfig, mHandle, static_cast<CUfunc_cache>(ParaCachePreference))) {
        return false;
    }
    // Set after the driver accepts, so CachePreference does not take on a refused setting.
    mCachePreference = ParaCachePreference;
    return true;
}

bool TCudaDriverKernel::Launch() {
    const TKernelLaunchParameters& shape = *mParameters;
    // cuLaunchKernel takes the grid in blocks first, then the block in threads: a shape of 8 x 4 x
    // 1 blocks with 64 x 1 x 1 threads starts 32 * 64 = 2048 threads. The last null is the
    // driver's alternative way of passing arguments, not needed because the pointer array carries
    // them.
    return CallDriver(
        cudadriver::cuLaunchKernel, mHandle, static_cast<unsigned int>(shape.BlockWidth()),
        static_cast<unsigned int>(shape.BlockHeight()), static_cast<unsigned int>(shape.BlockDepth()),
        static_cast<unsigned int>(shape.ThreadWidth()), static_cast<unsigned int>(shape.ThreadHeight()),
        static_cast<unsigned int>(shape.ThreadDepth()), static_cast<unsigned int>(mDynamicSharedMemoryPerBlock),
        mStream != nullptr ? mStream->Handle() : nullptr, mParameter.empty() ? nullptr : mParameter.data(), nullptr);
}

void TCudaDriverKernel::SetParameterCount(int ParaParameterCount) {
    // Checked before the cast, which would turn -1 into a huge size_t.
    CheckCount(ParameterCountSite, ParaParameterCount);
    mParameter.resize(static_cast<std::size_t>(ParaParameterCount), nullptr);
}

void* TCudaDriverKernel::GetParameter(int ParaIndex) const {
    CheckIndex(GetParameterSite, ParaIndex, ParameterCount());
    return mParameter[ParaIndex];
}

void TCudaDriverKernel::SetParameter(int ParaIndex, void* ParaValue) {
    CheckIndex(SetParameterSite, ParaIndex, ParameterCount());
    mParameter[ParaIndex] = ParaValue;
}
