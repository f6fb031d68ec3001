/*
 * Loads one code module through the driver and keeps a list of kernel objects beside it. The four
 * load methods funnel into Load, which has the driver fill mHandle and takes mLoaded from the
 * result; each then records its own source, and only after success. mLoaded gates the rest: a load
 * needs it false, while unloading or looking up a global needs it true. Refusals and failed driver
 * calls both come back as false.
 */
#include "unit_TCudaDriverModule_version_022.h"

namespace cd = cudadriver;

namespace {

constexpr const char* Unit = "unit_TCudaDriverModule_version_022";
constexpr IndexCheckSite KernelIndexSite = {"TCudaDriverModule.GetKernel", "mKernelCount", Unit, 217, 218};
constexpr CountCheckSite KernelCountSite = {"TCudaDriverModule.SetKernelCount", "ParaKernelCount", Unit, __LINE__};

}  // namespace

TCudaDriverModule::TCudaDriverModule() : mKernel(KernelIndexSite, KernelCountSite) { Reset(); }

TCudaDriverModule::~TCudaDriverModule() { mKernel.Clear(); }

void TCudaDriverModule::Reset() {
    TCudaDriverBase::Reset();
    mHandle = nullptr;
    mFilename.clear();
    mImage = nullptr;
    mFatCubin = nullptr;
    mLoaded = false;
    mKernel.Clear();
}

bool TCudaDriverModule::AddAPIDependencies() {
    return AddAPIDependencyList({cd::Slot_cuModuleLoad, cd::Slot_cuModuleLoadData, cd::Slot_cuModuleLoadDataEx,
                                 cd::Slot_cuModuleLoadFatBinary, cd::Slot_cuModuleUnload, cd::Slot_cuModuleGetGlobal});
}

template <typename Entry, typename... Args>
bool TCudaDriverModule::Load(const Entry& slot, Args... args) {
    // Tested before the driver sees &mHandle, so a second load returns false and leaves the first
    // module's handle intact.
    if (mLoaded) return false;
    // The handle's address goes first, ahead of the caller's arguments, because each of the
    // driver's load entries takes its output handle there.
    mLoaded = CallDriver(slot, &mHandle, args...);
    return mLoaded;
}

bool TCudaDriverModule::LoadFile(const std::string& ParaFilename) {
    if (!Load(cudadriver::cuModuleLoad, ParaFilename.c_str())) return false;
    mFilename = ParaFilename;
    return true;
}

bool TCudaDriverModule::LoadData(const void* ParaImage) {
    if (!Load(cudadriver::cuModuleLoadData, ParaImage)) return false;
    mImage = ParaImage;
    return true;
}

bool TCudaDriverModule::LoadDataWithOptions(const void* ParaImage, unsigned int ParaOptionCount,
                                            CUjit_option_array_pointer ParaOptionArrayPointer,
                                            CUjit_option_value_array_pointer ParaOptionValueArrayPointer) {
    if (!Load(cudadriver::cuModuleLoadDataEx, ParaImage, ParaOptionCount, ParaOptionArrayPointer,
              ParaOptionValueArrayPointer)) {
        return false;
    }
    mImage = ParaImage;
    return true;
}

bool TCudaDriverModule::LoadFatBinary(const void* ParaFatCubin) {
    if (!Load(cudadriver::cuModuleLoadFatBinary, ParaFatCubin)) return false;
    mFatCubin = ParaFatCubin;
    return true;
}

bool TCudaDriverModule::Unload() {
    // A refused unload returns before anything is cleared, so the module still counts as loaded
    // and Unload can be called again. After a successful one, the recorded filename and pointers
    // remain until Reset or a later load replaces them.
    if (!mLoaded || !CallDriver(cudadriver::cuModuleUnload, mHandle)) return false;
    // Kernels bound to the module keep their handles, which the driver no longer honours.
    mHandle = nullptr;
    mLoaded = false;
    return true;
}

bool TCudaDriverModule::GetGlobalVariableBasePointerAndSize(CUdeviceptr& ParaGlobalBasePointer,
                                                            std::size_t& ParaGlobalSize,
                                                            const std::string& ParaGlobalName) {
    // The && stops before the driver call when nothing is loaded, so both outputs then keep the
    // caller's values.
    return mLoaded && CallDriver(cudadriver::cuModuleGetGlobal, &ParaGlobalBasePointer, &ParaGlobalSize, mHandle,
                                 ParaGlobalName.c_str());
}
