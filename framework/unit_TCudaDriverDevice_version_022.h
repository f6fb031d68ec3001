// One GPU: its ordinal and driver handle, name, compute capability, total
// memory, the driver's property record and 47 device attributes, and the
// lists of objects that the device owns.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "owned_list.h"
#include "unit_TCudaDriverBase_version_022.h"

class TCudaDriverContext;
class TCudaDriverModule;
class TCudaDriverMemory;

struct TCudaDriverDeviceComputeCapability {
    int mMajor = 0;
    int mMinor = 0;
};

struct TCudaDriverDeviceProperties {
    CUdevprop mDevProp{};
    void Clear() { *this = {}; }
};
// Users read the records through these; only the device writes them.
using PCudaDriverDeviceProperties = const TCudaDriverDeviceProperties*;

// The 47 attributes in the record's order, each with the driver attribute
// that fills it. Fields 27 to 29 and 30 to 32 read the same three attributes
// (layered textures and their older array-texture names).
#define VELORIA_DEVICE_ATTRIBUTES(X)                                                               \
    X(mMaxThreadsPerBlock, CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK)                              \
    X(mMaxBlockDimensionX, CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X)                                    \
    X(mMaxBlockDimensionY, CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y)                                    \
    X(mMaxBlockDimensionZ, CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z)                                    \
    X(mMaxGridDimensionX, CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X)                                      \
    X(mMaxGridDimensionY, CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y)                                      \
    X(mMaxGridDimensionZ, CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z)                                      \
    X(mMaxSharedMemoryForBlocksPerMultiProcessor, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK) \
    X(mMaxConstantMemory, CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY)                               \
    X(mMaxWarpSize, CU_DEVICE_ATTRIBUTE_WARP_SIZE)                                                 \
    X(mMaxMemoryPitch, CU_DEVICE_ATTRIBUTE_MAX_PITCH)                                              \
    X(mMaxRegistersForBlocksPerMultiProcessor, CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_BLOCK)        \
    X(mClockFrequencyInKhz, CU_DEVICE_ATTRIBUTE_CLOCK_RATE)                                        \
    X(mTextureAlignment, CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT)                                    \
    X(mMemoryCopyAndKernelExecutionOverlap, CU_DEVICE_ATTRIBUTE_GPU_OVERLAP)                       \
    X(mMultiProcessorCount, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT)                              \
    X(mRunTimeLimitForKernels, CU_DEVICE_ATTRIBUTE_KERNEL_EXEC_TIMEOUT)                            \
    X(mIntegratedWithHostMemory, CU_DEVICE_ATTRIBUTE_INTEGRATED)                                   \
    X(mCanMapHostMemoryIntoCudaAddressSpace, CU_DEVICE_ATTRIBUTE_CAN_MAP_HOST_MEMORY)              \
    X(mComputeMode, CU_DEVICE_ATTRIBUTE_COMPUTE_MODE)                                              \
    X(mMaxTexture1DWidth, CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE1D_WIDTH)                             \
    X(mMaxTexture2DWidth, CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_WIDTH)                             \
    X(mMaxTexture2DHeight, CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_HEIGHT)                           \
    X(mMaxTexture3DWidth, CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_WIDTH)                             \
    X(mMaxTexture3DHeight, CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_HEIGHT)                           \
    X(mMaxTexture3DDepth, CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_DEPTH)                             \
    X(mMaxTexture2DLayeredWidth, CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LAYERED_WIDTH)              \
    X(mMaxTexture2DLayeredHeight, CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LAYERED_HEIGHT)            \
    X(mMaxTexture2DLayeredLayers, CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LAYERED_LAYERS)            \
    X(mMaxTexture2DArrayWidth, CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_ARRAY_WIDTH)                  \
    X(mMaxTexture2DArrayHeight, CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_ARRAY_HEIGHT)                \
    X(mMaxTexture2DArraySlices, CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_ARRAY_NUMSLICES)             \
    X(mSurfaceAlignment, CU_DEVICE_ATTRIBUTE_SURFACE_ALIGNMENT)                                    \
    X(mConcurrentKernels, CU_DEVICE_ATTRIBUTE_CONCURRENT_KERNELS)                                  \
    X(mErrorCorrectingCodesEnabled, CU_DEVICE_ATTRIBUTE_ECC_ENABLED)                               \
    X(mPCIBusID, CU_DEVICE_ATTRIBUTE_PCI_BUS_ID)                                                   \
    X(mPCIDeviceID, CU_DEVICE_ATTRIBUTE_PCI_DEVICE_ID)                                             \
    X(mUsingTCCDriver, CU_DEVICE_ATTRIBUTE_TCC_DRIVER)                                             \
    X(mMemoryClockFrequencyInKhz, CU_DEVICE_ATTRIBUTE_MEMORY_CLOCK_RATE)                           \
    X(mGlobalMemoryBusWidthInBits, CU_DEVICE_ATTRIBUTE_GLOBAL_MEMORY_BUS_WIDTH)                    \
    X(mLevel2CacheSize, CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE)                                         \
    X(mMaxResidentThreadsPerMultiProcessor, CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR)    \
    X(mAsynchronousEngineCount, CU_DEVICE_ATTRIBUTE_ASYNC_ENGINE_COUNT)                            \
    X(mUnifiedAddressing, CU_DEVICE_ATTRIBUTE_UNIFIED_ADDRESSING)                                  \
    X(mMaxTexture1DLayeredWidth, CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE1D_LAYERED_WIDTH)              \
    X(mMaxTexture1DLayeredLayers, CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE1D_LAYERED_LAYERS)            \
    X(mPCIDomainID, CU_DEVICE_ATTRIBUTE_PCI_DOMAIN_ID)

struct TCudaDriverDeviceAttributes {
#define VELORIA_DEVICE_ATTRIBUTE_FIELD(field, attribute) int field = 0;
    VELORIA_DEVICE_ATTRIBUTES(VELORIA_DEVICE_ATTRIBUTE_FIELD)
#undef VELORIA_DEVICE_ATTRIBUTE_FIELD
    void Clear() { *this = {}; }
};
using PCudaDriverDeviceAttributes = const TCudaDriverDeviceAttributes*;

class TCudaDriverDevice : public TCudaDriverBase {
public:
    // Size of the buffer the driver writes the name into.
    static constexpr int NameBufferLength = 1024;
    // How many attributes GetAttributes reads.
    static constexpr int AttributeCount = 47;

    TCudaDriverDevice();
    ~TCudaDriverDevice() override;

    void Reset();
    bool AddAPIDependencies();

    // The query family: one driver call each (GetAttributes: 47), the result
    // recorded, true on success.
    bool GetHandle(unsigned int ParaDeviceNumber);
    bool GetName();
    bool GetComputeCapability();
    bool GetMemorySize();
    bool GetProperties();
    bool GetAttributes();

    unsigned int Number() const { return mNumber; }
    CUdevice Handle() const { return mHandle; }
    const std::string& Name() const { return mName; }
    TCudaDriverDeviceComputeCapability ComputeCapability() const { return mComputeCapability; }
    std::size_t MemorySize() const { return mMemorySize; }
    PCudaDriverDeviceProperties Properties() const { return &mProperties; }
    PCudaDriverDeviceAttributes Attributes() const { return &mAttributes; }

    // What tells one physical GPU from another, for matching results from
    // many machines: its UUID ("GPU-" and the 16 bytes in the usual 8-4-4-4-12
    // groups) and its PCI bus id ("0000:01:00.0"). Read where the driver
    // offers them, quietly (no error recorded); false when neither was read.
    bool ReadIdentity();
    const std::optional<std::string>& Uuid() const { return mUuid; }
    const std::optional<std::string>& PciBusId() const { return mPciBusId; }

    // The owned lists, sized by count: writing a count creates fresh objects
    // or frees the surplus from the top; indexed reads are checked.
    int ContextCount() const { return mContext.Count(); }
    void SetContextCount(int ParaContextCount);
    TCudaDriverContext& Context(int ParaIndex) const { return GetContext(ParaIndex); }
    int ModuleCount() const { return mModule.Count(); }
    void SetModuleCount(int ParaModuleCount);
    TCudaDriverModule& Module(int ParaIndex) const { return GetModule(ParaIndex); }
    int CudaMemoryCount() const { return mCudaMemory.Count(); }
    void SetCudaMemoryCount(int ParaCudaMemoryCount);
    TCudaDriverMemory& CudaMemory(int ParaIndex) const { return GetCudaMemory(ParaIndex); }

protected:
    TCudaDriverContext& GetContext(int ParaIndex) const { return mContext.At(ParaIndex); }
    TCudaDriverModule& GetModule(int ParaIndex) const { return mModule.At(ParaIndex); }
    TCudaDriverMemory& GetCudaMemory(int ParaIndex) const { return mCudaMemory.At(ParaIndex); }

private:
    bool GetAttribute(int* ParaValue, CUdevice_attribute ParaAttribute);
    // Empties the owned lists in the order that lets no object outlive the
    // context it was made in: memory blocks, then modules, then contexts.
    void FreeOwnedLists();

    unsigned int mNumber = 0;
    CUdevice mHandle = 0;
    std::string mName;
    std::optional<std::string> mUuid;
    std::optional<std::string> mPciBusId;
    TCudaDriverDeviceComputeCapability mComputeCapability;
    std::size_t mMemorySize = 0;
    TCudaDriverDeviceProperties mProperties;
    TCudaDriverDeviceAttributes mAttributes;
    // Each list carries its count.
    OwnedList<TCudaDriverContext> mContext;
    OwnedList<TCudaDriverModule> mModule;
    OwnedList<TCudaDriverMemory> mCudaMemory;
};
