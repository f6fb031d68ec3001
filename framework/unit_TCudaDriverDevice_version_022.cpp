/*
 * Queries one GPU through the CUDA driver and keeps the answers in the object. GetHandle comes
 * first, because the other queries pass the mHandle it stores to the driver. GetAttributes walks a
 * table, generated from the header's attribute list, that pairs a record field with the driver
 * attribute to read into it. ReadIdentity goes through InvokeDriver instead of CallDriver, so an
 * identity the driver cannot give is no recorded error. Reset and the destructor empty the owned
 * lists through FreeOwnedLists.
 */
#include "unit_TCudaDriverDevice_version_022.h"

#include <array>
#include <cstring>
#include <iterator>

#include "unit_TCudaDriverContext_version_022.h"
#include "unit_TCudaDriverMemory_version_022.h"
#include "unit_TCudaDriverModule_version_022.h"

namespace cd = cudadriver;

namespace {

constexpr const char* Unit = "unit_TCudaDriverDevice_version_022";

constexpr IndexCheckSite ContextIndexSite = {"TCudaDriverDevice.GetContext", "mContextCount", Unit, 676, 677};
// __LINE__ is the line of this declaration, so the number the site carries moves when lines are
// added above it; the two numbers of the index sites are fixed.
constexpr CountCheckSite ContextCountSite = {"TCudaDriverDevice.SetContextCount", "ParaContextCount", Unit, __LINE__};
constexpr IndexCheckSite ModuleIndexSite = {"TCudaDriverDevice.GetModule", "mModuleCount", Unit, 709, 710};
constexpr CountCheckSite ModuleCountSite = {"TCudaDriverDevice.SetModuleCount", "ParaModuleCount", Unit, __LINE__};
constexpr IndexCheckSite CudaMemoryIndexSite = {"TCudaDriverDevice.GetCudaMemory", "mCudaMemoryCount", Unit, 742, 743};
constexpr CountCheckSite CudaMemoryCountSite = {"TCudaDriverDevice.SetCudaMemoryCount", "ParaCudaMemoryCount", Unit,
                                                __LINE__};

// A pointer to member names the field without an object; GetAttributes joins it with mAttributes
// to get the address to fill.
struct AttributeSlot {
    int TCudaDriverDeviceAttributes::*field;
    CUdevice_attribute attribute;
};

constexpr AttributeSlot AttributeTable[] = {
#define VELORIA_DEVICE_ATTRIBUTE_SLOT(field, attribute) {&TCudaDriverDeviceAttributes::field, attribute},
    VELORIA_DEVICE_ATTRIBUTES(VELORIA_DEVICE_ATTRIBUTE_SLOT)
#undef VELORIA_DEVICE_ATTRIBUTE_SLOT
};
// An attribute added to the header's list without raising AttributeCount stops the build here.
static_assert(std::size(AttributeTable) == TCudaDriverDevice::AttributeCount);

}  // namespace

TCudaDriverDevice::TCudaDriverDevice()
    : mContext(ContextIndexSite, ContextCountSite),
      mModule(ModuleIndexSite, ModuleCountSite),
      mCudaMemory(CudaMemoryIndexSite, CudaMemoryCountSite) {
    Reset();
}

TCudaDriverDevice::~TCudaDriverDevice() {
    mName.clear();
    FreeOwnedLists();
}

void TCudaDriverDevice::Reset() {
    TCudaDriverBase::Reset();
    mNumber = 0;
    mHandle = 0;
    mName.clear();
    mUuid.reset();
    mPciBusId.reset();
    mComputeCapability = {};
    mMemorySize = 0;
    mProperties.Clear();
    mAttributes.Clear();
    FreeOwnedLists();
}

void TCudaDriverDevice::FreeOwnedLists() {
    mCudaMemory.SetCount(0);
    mModule.SetCount(0);
    mContext.SetCount(0);
}

void TCudaDriverDevice::SetContextCount(int ParaContextCount) { mContext.SetCount(ParaContextCount); }

void TCudaDriverDevice::SetModuleCount(int ParaModuleCount) { mModule.SetCount(ParaModuleCount); }

void TCudaDriverDevice::SetCudaMemoryCount(int ParaCudaMemoryCount) { mCudaMemory.SetCount(ParaCudaMemoryCount); }

// The UUID and PCI bus id entries that ReadIdentity calls are not listed; that method copes when
// they give nothing.
bool TCudaDriverDevice::AddAPIDependencies() {
    return AddAPIDependencyList({cd::Slot_cuDeviceGet, cd::Slot_cuDeviceGetName, cd::Slot_cuDeviceComputeCapability,
                                 cd::Slot_cuDeviceTotalMem, cd::Slot_cuDeviceGetProperties,
                                 cd::Slot_cuDeviceGetAttribute});
}

bool TCudaDriverDevice::GetHandle(unsigned int ParaDeviceNumber) {
    // Stored before the call, so a refused ordinal can still be read from Number.
    mNumber = ParaDeviceNumber;
    return CallDriver(cudadriver::cuDeviceGet, &mHandle, static_cast<int>(ParaDeviceNumber));
}

bool TCudaDriverDevice::ReadIdentity() {
    mUuid.reset();
    mPciBusId.reset();
    // The newer entry wins when its pointer is set.
    const auto& getUuid = cd::cuDeviceGetUuid_v2 ? cd::cuDeviceGetUuid_v2 : cd::cuDeviceGetUuid;
    CUuuid uuid{};
    if (InvokeDriver(getUuid, &uuid, mHandle) == CUDA_SUCCESS) {
        std::string text = "GPU-";
        for (int i = 0; i < 16; ++i) {
            static constexpr char Digits[] = "0123456789abcdef";
            // Without the cast a signed char holding 0xab would be -85, and -85 >> 4 would index
            // Digits at -6.
            const auto byte = static_cast<unsigned char>(uuid.bytes[i]);
            // Hyphens go before bytes 4, 6, 8 and 10, cutting the 32 digits into 8, 4, 4, 4 and
            // 12.
            if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
            text += Digits[byte >> 4];
            text += Digits[byte & 15];
        }
        mUuid = text;
    }
    // Thirteen characters and the terminating zero; room for longer domains.
    std::array<char, 32> bus{};
    if (InvokeDriver(cd::cuDeviceGetPCIBusId, bus.data(), static_cast<int>(bus.size()), mHandle) == CUDA_SUCCESS) {
        // strnlen stops at the buffer's end, should no zero byte have been written.
        mPciBusId = std::string(bus.data(), strnlen(bus.data(), bus.size()));
    }
    return mUuid || mPciBusId;
}

bool TCudaDriverDevice::GetName() {
    // Zeroed, so that a driver that writes nothing yields an empty name.
    std::array<char, NameBufferLength> buffer{};
    if (!CallDriver(cudadriver::cuDeviceGetName, buffer.data(), NameBufferLength, mHandle)) {
        // Nothing of a refused call's buffer is taken for a name.
        mName.clear();
        return false;
    }
    // The name ends at the first zero byte, or fills the whole buffer.
    mName.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    return true;
}

bool TCudaDriverDevice::GetComputeCapability() {
    return CallDriver(cudadriver::cuDeviceComputeCapability, &mComputeCapability.mMajor, &mComputeCapability.mMinor,
                      mHandle);
}

bool TCudaDriverDevice::GetMemorySize() { return CallDriver(cudadriver::cuDeviceTotalMem, &mMemorySize, mHandle); }

bool TCudaDriverDevice::GetProperties() {
    return CallDriver(cudadriver::cuDeviceGetProperties, &mProperties.mDevProp, mHandle);
}

bool TCudaDriverDevice::GetAttribute(int* ParaValue, CUdevice_attribute ParaAttribute) {
    return CallDriver(cudadriver::cuDeviceGetAttribute, ParaValue, ParaAttribute, mHandle);
}

bool TCudaDriverDevice::GetAttributes() {
    // Always all 47: one refused attribute does not keep the others unread.
    bool allRead = true;
    for (const AttributeSlot& slot : AttributeTable) {
        // The call stands left of &&, so it runs even when allRead is already false; with the
        // operands swapped, the first refusal would end the reading.
        allRead = GetAttribute(&(mAttributes.*slot.field), slot.attribute) && allRead;
    }
    return allRead;
}
