// One kernel function of a loaded module: looked up by name, with its
// attributes, cache preference, launch arguments (pointers to values the
// caller owns) and its own launch geometry, launched on a stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "unit_TCudaDriverBase_version_022.h"
#include "unit_TKernelLaunchParameters_version_022.h"

class TCudaDriverDevice;
class TCudaDriverModule;
class TCudaDriverStream;

// Versions as the driver encodes them: 10 x major + minor.
struct TCudaDriverKernelPTXversion {
    int mValue = 0;
};
struct TCudaDriverKernelBinaryVersion {
    int mValue = 0;
};

struct TCudaDriverKernelAttributes {
    int mMaxThreadsPerBlock = 0;
    int mSharedMemoryPerBlock = 0;
    int mConstantMemoryPerBlock = 0;
    int mLocalMemoryPerThread = 0;
    int mRegistersPerThread = 0;
    TCudaDriverKernelPTXversion mPTXversion;
    TCudaDriverKernelBinaryVersion mBinaryVersion;
    void Reset() { *this = {}; }
};
// Users read the record through this; only the kernel writes it.
using PCudaDriverKernelAttributes = const TCudaDriverKernelAttributes*;

enum TCudaDriverKernelCachePreference : std::uint32_t {
    CudaDriverKernelCachePreferenceNone = 0,
    CudaDriverKernelCachePreferenceLargerSharedMemorySmallerL1Cache = 1,
    CudaDriverKernelCachePreferenceLargerL1CacheSmallerSharedMemory = 2,
};

class TCudaDriverKernel : public TCudaDriverBase {
public:
    TCudaDriverKernel();
    // Frees the launch parameters; what the arguments point to is not touched.
    ~TCudaDriverKernel() override;

    void Reset();
    bool AddAPIDependencies();

    // Binds the kernel to the function ParaFunctionName of the loaded module,
    // reads its attributes and fills the launch limits of Parameters from
    // them and from what the device holds (no device query of its own).
    bool SetName(TCudaDriverDevice* ParaDevice, TCudaDriverModule* ParaModule, const std::string& ParaFunctionName);
    // All seven attributes, whatever the earlier ones returned.
    bool GetAttributes();
    // The launch limits of this kernel on the device: its own thread limit,
    // the device's capability and its block and grid dimensions.
    void FillLaunchLimits(const TCudaDriverDevice& ParaDevice);
    bool SetCachePreference(TCudaDriverKernelCachePreference ParaCachePreference);
    // Queues one launch with the shape of Parameters, the arguments, the
    // dynamic shared memory and the stream (the null stream for none).
    bool Launch();

    CUfunction Handle() const { return mHandle; }
    void SetHandle(CUfunction ParaHandle) { mHandle = ParaHandle; }
    const std::string& Name() const { return mName; }
    void SetName(const std::string& ParaName) { mName = ParaName; }
    PCudaDriverKernelAttributes Attributes() const { return &mAttributes; }
    TCudaDriverKernelCachePreference CachePreference() const { return mCachePreference; }
    TKernelLaunchParameters& Parameters() const { return *mParameters; }
    int DynamicSharedMemoryPerBlock() const { return mDynamicSharedMemoryPerBlock; }
    void SetDynamicSharedMemoryPerBlock(int ParaValue) { mDynamicSharedMemoryPerBlock = ParaValue; }
    TCudaDriverStream* Stream() const { return mStream; }
    void SetStream(TCudaDriverStream* ParaStream) { mStream = ParaStream; }

    // The argument list: new slots are nil, dropped slots are only forgotten.
    // A negative count is refused with an assertion failure.
    int ParameterCount() const { return static_cast<int>(mParameter.size()); }
    void SetParameterCount(int ParaParameterCount);
    void* Parameter(int ParaIndex) const { return GetParameter(ParaIndex); }
    // Keeps the pointer, not the value: the driver reads it when Launch runs.
    void SetParameter(int ParaIndex, void* ParaValue);

protected:
    void* GetParameter(int ParaIndex) const;

private:
    CUfunction mHandle = nullptr;
    std::string mName;
    TCudaDriverKernelAttributes mAttributes;
    TCudaDriverKernelCachePreference mCachePreference = CudaDriverKernelCachePreferenceNone;
    std::unique_ptr<TKernelLaunchParameters> mParameters;
    // Carries the argument count.
    std::vector<void*> mParameter;
    int mDynamicSharedMemoryPerBlock = 0;
    TCudaDriverStream* mStream = nullptr;
};
