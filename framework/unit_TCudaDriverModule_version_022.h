// One code module loaded into the context current on the calling thread, from
// a file, from an image in memory or from a fat binary, and a list of kernel
// objects that the module owns.
#pragma once

#include <cstddef>
#include <string>

#include "owned_list.h"
#include "unit_TCudaDriverBase_version_022.h"
#include "unit_TCudaDriverKernel_version_022.h"

class TCudaDriverModule : public TCudaDriverBase {
public:
    TCudaDriverModule();
    // Frees the kernels; a loaded module is not unloaded (call Unload first).
    ~TCudaDriverModule() override;

    void Reset();
    bool AddAPIDependencies();

    // The load family: refused without a driver call while a module is
    // loaded; on success the source is recorded. The image and fat binary are
    // kept by pointer, not copied.
    bool LoadFile(const std::string& ParaFilename);
    bool LoadData(const void* ParaImage);
    bool LoadDataWithOptions(const void* ParaImage, unsigned int ParaOptionCount,
                             CUjit_option_array_pointer ParaOptionArrayPointer,
                             CUjit_option_value_array_pointer ParaOptionValueArrayPointer);
    bool LoadFatBinary(const void* ParaFatCubin);
    bool Unload();
    bool GetGlobalVariableBasePointerAndSize(CUdeviceptr& ParaGlobalBasePointer, std::size_t& ParaGlobalSize,
                                             const std::string& ParaGlobalName);

    CUmodule Handle() const { return mHandle; }
    const std::string& Filename() const { return mFilename; }
    const void* Image() const { return mImage; }
    const void* FatCubin() const { return mFatCubin; }
    bool Loaded() const { return mLoaded; }

    int KernelCount() const { return mKernel.Count(); }
    // Creates unbound kernels at the new indices, or frees the surplus from
    // the top; a negative count is refused with an assertion failure.
    void SetKernelCount(int ParaKernelCount) { mKernel.SetCount(ParaKernelCount); }
    TCudaDriverKernel& Kernel(int ParaIndex) const { return GetKernel(ParaIndex); }

protected:
    TCudaDriverKernel& GetKernel(int ParaIndex) const { return mKernel.At(ParaIndex); }

private:
    // The shared shape of the load family: the new handle goes into mHandle.
    template <typename Entry, typename... Args>
    bool Load(const Entry& slot, Args... args);

    CUmodule mHandle = nullptr;
    std::string mFilename;
    const void* mImage = nullptr;
    const void* mFatCubin = nullptr;
    bool mLoaded = false;
    // Carries the kernel count.
    OwnedList<TCudaDriverKernel> mKernel;
};
