/*
 * Offers the CUDA driver's memory calls for allocating, pinning, copying and filling as functions
 * that return true on success. Nearly every one is a single Perform call: the arguments pass
 * through DriverArguments, which swaps wrapper objects for their driver handles, then the entry is
 * invoked and Keep stores the outcome. That outcome is per thread, so LastResult and LastFailure
 * must be asked on the thread that made the call, before its next operation. A null object where a
 * handle is required stops the call before the driver is reached; wrapping a stream in
 * OptionalStream makes null acceptable.
 */
#include "unit_TCudaDriverMemoryManagement_version_022.h"

#include <tuple>
#include <type_traits>

#include "unit_TCudaDriverArray_version_022.h"
#include "unit_TCudaDriverContext_version_022.h"
#include "unit_TCudaDriverStream_version_022.h"

namespace {

// A stream that may be nil; nil is the driver's null stream.
struct OptionalStream {
    // A type of its own lets overload resolution tell a stream that may be null from one that must
    // be there; a bare const TCudaDriverStream* takes the refusing path.
    const TCudaDriverStream* stream;
};

// Met by a class whose const objects offer Handle(); plain structs such as CUDA_MEMCPY2D do not
// meet it, so pointers to them pass unchanged.
template <typename T>
concept DriverObject = requires(const T& object) {
    object.Handle();
};

// Turns the arguments of one operation into what the driver takes: objects
// into their handles, an optional stream into its handle or the null stream.
// A nil object where one is required refuses the call.
class DriverArguments {
public:
    template <typename T>
    T operator()(T value) {
        return value;
    }

    // For a const pointer this overload is the more specialised one and wins over the plain one. A
    // non-const object pointer would match the plain overload better and go on as a wrapper
    // address, so the operations have to declare their object parameters const.
    template <DriverObject T>
    auto operator()(const T* object) {
        if (object == nullptr) {
            mRefused = true;
            // A value-initialised handle of the same type keeps the tuple's type unchanged; it
            // does not reach the driver, since Perform looks at Refused first.
            return std::remove_cvref_t<decltype(object->Handle())>{};
        }
        return object->Handle();
    }

    CUstream operator()(OptionalStream optional) {
        return optional.stream == nullptr ? CUstream{} : optional.stream->Handle();
    }

    bool Refused() const { return mRefused; }

private:
    bool mRefused = false;
};

// Per thread, so concurrent callers do not overwrite each other's result. Until a thread's first
// operation it holds NO_CUDA_ERROR.
thread_local CUresult lastResult = NO_CUDA_ERROR;
thread_local const void* lastSlot = nullptr;

// Overwrites the pair on success too, so it describes the latest operation, not the latest
// failure.
bool Keep(const void* slot, CUresult result) {
    lastResult = result;
    lastSlot = slot;
    return result == CUDA_SUCCESS;
}

// The shape of every operation: one driver call with the mapped arguments,
// its result kept, true exactly on CUDA_SUCCESS.
template <typename Entry, typename... Args>
bool Perform(const Entry& slot, Args... args) {
    DriverArguments map;
    // Braced initialisation maps the arguments left to right.
    auto driverArguments = std::tuple{map(args)...};
    // All arguments have been mapped by now, so a null object in any position is seen. No entry
    // was called, hence the null slot.
    if (map.Refused()) return Keep(nullptr, NO_CUDA_ERROR);
    // The address of slot identifies the entry for SlotName later, so slot has to stay a
    // reference; a by-value parameter would store the address of a dead copy.
    return Keep(&slot, std::apply([&slot](auto... mapped) { return InvokeDriver(slot, mapped...); }, driverArguments));
}

bool IsPitchElementSize(unsigned int size) { return size == 4 || size == 8 || size == 16; }

}  // namespace

using TM = TCudaDriverMemoryManagement;
namespace cd = cudadriver;

CUresult TM::LastResult() { return lastResult; }

// Name and code come from the same Keep call, so they belong together; after a success the code is
// CUDA_SUCCESS.
DriverFailure TM::LastFailure() { return DriverFailure{cd::SlotName(lastSlot), lastResult}; }

bool TM::GetMemoryInformation(size_t& ParaMemoryFree, size_t& ParaMemoryTotal) {
    return Perform(cd::cuMemGetInfo, &ParaMemoryFree, &ParaMemoryTotal);
}

// The size is in bytes. The result is a device address for FreeMemory to release, not one host
// code can dereference.
bool TM::AllocateMemory(CUdeviceptr& ParaCudaMemoryPointer, size_t ParaSize) {
    return Perform(cd::cuMemAlloc, &ParaCudaMemoryPointer, ParaSize);
}

// The driver picks the row pitch and returns it in ParaPitch; row r starts at r * ParaPitch. With
// a width of 1000 bytes and a returned pitch of 1024, row 3 begins at byte 3072, not 3000.
bool TM::AllocatePitchedMemory(CUdeviceptr& ParaCudaMemoryPointer, size_t& ParaPitch, size_t ParaWidth,
                               size_t ParaHeight, unsigned int ParaElementSize) {
    // An element size other than 4, 8 or 16 is refused here and replaces the previous result, with
    // no slot since no entry ran.
    if (!IsPitchElementSize(ParaElementSize)) return Keep(nullptr, NO_CUDA_ERROR);
    return Perform(cd::cuMemAllocPitch, &ParaCudaMemoryPointer, &ParaPitch, ParaWidth, ParaHeight, ParaElementSize);
}

// Takes the start address an allocation returned, pitched ones included, not an address inside it.
bool TM::FreeMemory(CUdeviceptr ParaCudaMemoryPointer) { return Perform(cd::cuMemFree, ParaCudaMemoryPointer); }

// Works from an address inside an allocation: given base + 256 it yields base.
bool TM::GetCudaBasePointer(CUdeviceptr& ParaCudaBasePointer, size_t /*ParaSize*/, CUdeviceptr ParaCudaMemoryPointer) {
    size_t allocationSize = 0;
    return Perform(cd::cuMemGetAddressRange, &ParaCudaBasePointer, &allocationSize, ParaCudaMemoryPointer);
}

// Pairs with FreePageLockedHostMemory; free or delete must not be used on the result.
bool TM::AllocatePageLockedHostMemory(void*& ParaPointer, size_t ParaSize) {
    return Perform(cd::cuMemAllocHost, &ParaPointer, ParaSize);
}

// Releases memory from either page-locked allocator. Memory pinned by PageLockHostMemory goes to
// PageUnLockHostMemory instead.
bool TM::FreePageLockedHostMemory(void* ParaPointer) { return Perform(cd::cuMemFreeHost, ParaPointer); }

bool TM::AllocatePageLockedHostMemoryWithOptions(void*& ParaPointer, size_t ParaSize, unsigned int ParaOptions) {
    return Perform(cd::cuMemHostAlloc, &ParaPointer, ParaSize, ParaOptions);
}

// Gives the device's address for pinned host memory, which may differ from the host address.
bool TM::GetPinnedMemoryMappedCudaPointer(CUdeviceptr& ParaCudaMemoryPointer, void* ParaPointer,
                                          unsigned int ParaOptions) {
    return Perform(cd::cuMemHostGetDevicePointer, &ParaCudaMemoryPointer, ParaPointer, ParaOptions);
}

bool TM::GetPinnedOptionsForPointer(unsigned int& ParaOptions, void* ParaPointer) {
    return Perform(cd::cuMemHostGetFlags, &ParaOptions, ParaPointer);
}

// Pins memory the caller already owns; the caller still owns it and has to unpin it before freeing
// it.
bool TM::PageLockHostMemory(void* ParaPointer, size_t ParaSize, unsigned int ParaOptions) {
    return Perform(cd::cuMemHostRegister, ParaPointer, ParaSize, ParaOptions);
}

bool TM::PageUnLockHostMemory(void* ParaPointer) { return Perform(cd::cuMemHostUnregister, ParaPointer); }

// Takes two CUdeviceptr and no direction: with unified addressing the driver works out from the
// addresses where each side lives.
bool TM::CopyMemoryUnifiedSynchronous(CUdeviceptr ParaDestination, CUdeviceptr ParaSource, size_t ParaSize) {
    return Perform(cd::cuMemcpy, ParaDestination, ParaSource, ParaSize);
}

// Each pointer travels with the context it belongs to; both contexts must be non-null, or the call
// is refused.
bool TM::CopyMemoryBetweenTwoContextsSynchronous(CUdeviceptr ParaDestinationCudaMemoryPointer,
                                                 const TCudaDriverContext* ParaDestinationContext,
                                                 CUdeviceptr ParaSourceCudaMemoryPointer,
                                                 const TCudaDriverContext* ParaSourceContext, size_t ParaBytes) {
    return Perform(cd::cuMemcpyPeer, ParaDestinationCudaMemoryPointer, ParaDestinationContext,
                   ParaSourceCudaMemoryPointer, ParaSourceContext, ParaBytes);
}

// The transfer direction is in the entry name, HtoD for host to device and DtoH for the way back;
// the destination comes first in both.
bool TM::CopyMemoryFromHostToDeviceSynchronous(CUdeviceptr ParaDestinationCudaMemoryPointer,
                                               const void* ParaSourceHostMemoryPointer, size_t ParaBytes) {
    return Perform(cd::cuMemcpyHtoD, ParaDestinationCudaMemoryPointer, ParaSourceHostMemoryPointer, ParaBytes);
}

bool TM::CopyMemoryFromDeviceToHostSynchronous(void* ParaDestinationHostMemoryPointer,
                                               CUdeviceptr ParaSourceCudaMemoryPointer, size_t ParaBytes) {
    return Perform(cd::cuMemcpyDtoH, ParaDestinationHostMemoryPointer, ParaSourceCudaMemoryPointer, ParaBytes);
}

// Calls cuMemcpyDtoD, which takes no stream; the variant with a stream is
// CopyMemoryFromDeviceToDeviceAsynchronousOptionalStream.
bool TM::CopyMemoryFromDeviceToDeviceAsynchronous(CUdeviceptr ParaDestinationCudaMemoryPointer,
                                                  CUdeviceptr ParaSourceCudaMemoryPointer, size_t ParaBytes) {
    return Perform(cd::cuMemcpyDtoD, ParaDestinationCudaMemoryPointer, ParaSourceCudaMemoryPointer, ParaBytes);
}

// The array is given as a wrapper and mapped to its handle, and a null one refuses the call. The
// offset counts bytes, not elements: element 10 of a one-channel float array is at offset 40.
bool TM::CopyMemoryFromDeviceToCuda1DArray(const TCudaDriverArray* ParaDestCuda1DArray,
                                           size_t ParaDestCuda1DArrayOffsetInBytes,
                                           CUdeviceptr ParaSourceCudaMemoryPointer, size_t ParaBytes) {
    return Perform(cd::cuMemcpyDtoA, ParaDestCuda1DArray, ParaDestCuda1DArrayOffsetInBytes, ParaSourceCudaMemoryPointer,
                   ParaBytes);
}

bool TM::CopyMemoryFrom1DArrayToDevice(CUdeviceptr ParaDestCudaMemoryPointer,
                                       const TCudaDriverArray* ParaSourceCuda1DArray,
                                       size_t ParaSourceCuda1DArrayOffsetInBytes, size_t ParaBytes) {
    return Perform(cd::cuMemcpyAtoD, ParaDestCudaMemoryPointer, ParaSourceCuda1DArray,
                   ParaSourceCuda1DArrayOffsetInBytes, ParaBytes);
}

bool TM::CopyMemoryFromHostToCuda1DArray(const TCudaDriverArray* ParaDestCuda1DArray,
                                         size_t ParaDestCuda1DArrayOffsetInBytes, const void* ParaSourceHostPointer,
                                         size_t ParaBytes) {
    return Perform(cd::cuMemcpyHtoA, ParaDestCuda1DArray, ParaDestCuda1DArrayOffsetInBytes, ParaSourceHostPointer,
                   ParaBytes);
}

bool TM::CopyMemoryFromCuda1DArrayToHost(void* ParaDestHostPointer, const TCudaDriverArray* ParaSourceCuda1DArray,
                                         size_t ParaSourceCuda1DArrayOffsetInBytes, size_t ParaBytes) {
    return Perform(cd::cuMemcpyAtoH, ParaDestHostPointer, ParaSourceCuda1DArray, ParaSourceCuda1DArrayOffsetInBytes,
                   ParaBytes);
}

bool TM::CopyMemoryFromCuda1DArraytoCuda1DArray(const TCudaDriverArray* ParaDestCuda1DArray,
                                                size_t ParaDestCuda1DArrayOffsetInBytes,
                                                const TCudaDriverArray* ParaSourceCuda1DArray,
                                                size_t ParaSourceCuda1DArrayOffsetInBytes, size_t ParaBytes) {
    return Perform(cd::cuMemcpyAtoA, ParaDestCuda1DArray, ParaDestCuda1DArrayOffsetInBytes, ParaSourceCuda1DArray,
                   ParaSourceCuda1DArrayOffsetInBytes, ParaBytes);
}

// The parameter block goes to the driver as it is, a null pointer included. Arrays named in it are
// therefore raw driver handles, not wrappers.
bool TM::Copy2DMemory(const CUDA_MEMCPY2D* ParaCopyParameters) { return Perform(cd::cuMemcpy2D, ParaCopyParameters); }

bool TM::Copy2DMemoryUnaligned(const CUDA_MEMCPY2D* ParaCopyParameters) {
    return Perform(cd::cuMemcpy2DUnaligned, ParaCopyParameters);
}

bool TM::Copy3DMemory(const CUDA_MEMCPY3D* ParaCopyParameters) { return Perform(cd::cuMemcpy3D, ParaCopyParameters); }

// The contexts sit inside the block as raw handles, so no null check happens here.
bool TM::Copy3DMemoryBetweenTwoContextsSynchronous(const CUDA_MEMCPY3D_PEER* ParaCopyParameters) {
    return Perform(cd::cuMemcpy3DPeer, ParaCopyParameters);
}

// A true result means the copy was accepted, not that it has finished; both memory ranges must
// stay valid until the stream has passed it. A null ParaStream selects the driver's null stream.
bool TM::CopyMemoryAsynchronousUnifiedOptionalStream(CUdeviceptr ParaDestCudaMemoryPointer,
                                                     CUdeviceptr ParaSourceCudaMemoryPointer, size_t ParaBytes,
                                                     const TCudaDriverStream* ParaStream) {
    return Perform(cd::cuMemcpyAsync, ParaDestCudaMemoryPointer, ParaSourceCudaMemoryPointer, ParaBytes,
                   OptionalStream{ParaStream});
}

// The stream is passed bare, without OptionalStream, so here a null stream refuses the call, as a
// null context does.
bool TM::CopyMemoryBetweenTwoContextsAsynchronous(CUdeviceptr ParaDestCudaMemoryPointer,
                                                  const TCudaDriverContext* ParaDestContext,
                                                  CUdeviceptr ParaSourceCudaMemoryPointer,
                                                  const TCudaDriverContext* ParaSourceContext, size_t ParaBytes,
                                                  const TCudaDriverStream* ParaStream) {
    return Perform(cd::cuMemcpyPeerAsync, ParaDestCudaMemoryPointer, ParaDestContext, ParaSourceCudaMemoryPointer,
                   ParaSourceContext, ParaBytes, ParaStream);
}

// The host buffer must be left unchanged until the copy has run, as the device may read it after
// the return.
bool TM::CopyPageLockedMemoryFromHostToDeviceAsynchronousOptionalStream(CUdeviceptr ParaDestinationCudaMemoryPointer,
                                                                        const void* ParaSourceHostMemoryPointer,
                                                                        size_t ParaBytes,
                                                                        const TCudaDriverStream* ParaStream) {
    return Perform(cd::cuMemcpyHtoDAsync, ParaDestinationCudaMemoryPointer, ParaSourceHostMemoryPointer, ParaBytes,
                   OptionalStream{ParaStream});
}

// The host buffer can be relied on to hold the data only after the stream has been waited for.
bool TM::CopyPageLockedMemoryFromDeviceToHostAsynchronousOptionalStream(void* ParaDestinationHostMemoryPointer,
                                                                        CUdeviceptr ParaSourceCudaMemoryPointer,
                                                                        size_t ParaBytes,
                                                                        const TCudaDriverStream* ParaStream) {
    return Perform(cd::cuMemcpyDtoHAsync, ParaDestinationHostMemoryPointer, ParaSourceCudaMemoryPointer, ParaBytes,
                   OptionalStream{ParaStream});
}

bool TM::CopyMemoryFromDeviceToDeviceAsynchronousOptionalStream(CUdeviceptr ParaDestinationCudaMemoryPointer,
                                                                CUdeviceptr ParaSourceCudaMemoryPointer,
                                                                size_t ParaBytes, const TCudaDriverStream* ParaStream) {
    return Perform(cd::cuMemcpyDtoDAsync, ParaDestinationCudaMemoryPointer, ParaSourceCudaMemoryPointer, ParaBytes,
                   OptionalStream{ParaStream});
}

// A null array is refused while a null stream is accepted: the array goes in bare, the stream
// wrapped.
bool TM::CopyPagedLockedMemoryFromHostToCuda1DArrayAsynchronousOptionalStream(
    const TCudaDriverArray* ParaDestCuda1DArray, size_t ParaDestCuda1DArrayOffsetInBytes,
    const void* ParaSourceHostPointer, size_t ParaBytes, const TCudaDriverStream* ParaStream) {
    return Perform(cd::cuMemcpyHtoAAsync, ParaDestCuda1DArray, ParaDestCuda1DArrayOffsetInBytes, ParaSourceHostPointer,
                   ParaBytes, OptionalStream{ParaStream});
}

bool TM::CopyPageLockedMemoryFromCuda1DArrayToHostAsynchronousOptionalStream(
    void* ParaDestHostPointer, const TCudaDriverArray* ParaSourceCuda1DArray, size_t ParaSourceCuda1DArrayOffsetInBytes,
    size_t ParaBytes, const TCudaDriverStream* ParaStream) {
    return Perform(cd::cuMemcpyAtoHAsync, ParaDestHostPointer, ParaSourceCuda1DArray,
                   ParaSourceCuda1DArrayOffsetInBytes, ParaBytes, OptionalStream{ParaStream});
}

bool TM::CopyPackedLock2DMemoryAsynchronousOptionalStream(const CUDA_MEMCPY2D* ParaCopyParameters,
                                                          const TCudaDriverStream* ParaStream) {
    return Perform(cd::cuMemcpy2DAsync, ParaCopyParameters, OptionalStream{ParaStream});
}

bool TM::CopyPageLocked3DMemoryAsynchronousOptionalStream(const CUDA_MEMCPY3D* ParaCopyParameters,
                                                          const TCudaDriverStream* ParaStream) {
    return Perform(cd::cuMemcpy3DAsync, ParaCopyParameters, OptionalStream{ParaStream});
}

// Needs a stream, since ParaStream goes in bare; the contexts come in the block.
bool TM::Copy3DMemoryBetweenTwoContextsAsynchronous(const CUDA_MEMCPY3D_PEER* ParaCopyParameters,
                                                    const TCudaDriverStream* ParaStream) {
    return Perform(cd::cuMemcpy3DPeerAsync, ParaCopyParameters, ParaStream);
}

bool TM::FillMemoryWithBytes(CUdeviceptr ParaCudaMemoryPointer, unsigned char ParaElementValue,
                             size_t ParaElementCount) {
    return Perform(cd::cuMemsetD8, ParaCudaMemoryPointer, ParaElementValue, ParaElementCount);
}

// The count is in 16-bit elements: 256 of them fill 512 bytes, and the address must be 2-byte
// aligned.
bool TM::FillMemoryWithWords(CUdeviceptr ParaCudaMemoryPointer, unsigned short ParaElementValue,
                             size_t ParaElementCount) {
    return Perform(cd::cuMemsetD16, ParaCudaMemoryPointer, ParaElementValue, ParaElementCount);
}

// 256 elements fill 1024 bytes here, from an address aligned to 4.
bool TM::FillMemoryWithLongwords(CUdeviceptr ParaCudaMemoryPointer, unsigned int ParaElementValue,
                                 size_t ParaElementCount) {
    return Perform(cd::cuMemsetD32, ParaCudaMemoryPointer, ParaElementValue, ParaElementCount);
}

// Fills ParaHeight rows of ParaWidth elements, stepping by the pitch, so padding after the width
// stays untouched.
bool TM::Fill2DMemoryWithBytes(CUdeviceptr ParaCudaMemoryPointer, size_t ParaPitchInBytes,
                               unsigned char ParaElementValue, size_t ParaWidth, size_t ParaHeight) {
    return Perform(cd::cuMemsetD2D8, ParaCudaMemoryPointer, ParaPitchInBytes, ParaElementValue, ParaWidth, ParaHeight);
}

bool TM::Fill2DMemoryWithWords(CUdeviceptr ParaCudaMemoryPointer, size_t ParaPitchInBytes,
                               unsigned short ParaElementValue, size_t ParaWidth, size_t ParaHeight) {
    return Perform(cd::cuMemsetD2D16, ParaCudaMemoryPointer, ParaPitchInBytes, ParaElementValue, ParaWidth, ParaHeight);
}

// Width counts elements while pitch counts bytes: 100 elements take 400 bytes of a row, so a pitch
// of 512 leaves 112 bytes alone.
bool TM::Fill2DMemoryWithLongwords(CUdeviceptr ParaCudaMemoryPointer, size_t ParaPitchInBytes,
                                   unsigned int ParaElementValue, size_t ParaWidth, size_t ParaHeight) {
    return Perform(cd::cuMemsetD2D32, ParaCudaMemoryPointer, ParaPitchInBytes, ParaElementValue, ParaWidth, ParaHeight);
}

// The element is passed by value, so no host memory has to outlive the queued fill, just the
// device range.
bool TM::FillMemoryWithBytesAsynchronousOptionalStream(CUdeviceptr ParaCudaMemoryPointer,
                                                       unsigned char ParaElementValue, size_t ParaElementCount,
                                                       const TCudaDriverStream* ParaStream) {
    return Perform(cd::cuMemsetD8Async, ParaCudaMemoryPointer, ParaElementValue, ParaElementCount,
                   OptionalStream{ParaStream});
}

bool TM::FillMemoryWithWordsAsynchronousOptionalStream(CUdeviceptr ParaCudaMemoryPointer,
                                                       unsigned short ParaElementValue, size_t ParaElementCount,
                                                       const TCudaDriverStream* ParaStream) {
    return Perform(cd::cuMemsetD16Async, ParaCudaMemoryPointer, ParaElementValue, ParaElementCount,
                   OptionalStream{ParaStream});
}

bool TM::FillMemoryWithLongwordsAsynchronousOptionalStream(CUdeviceptr ParaCudaMemoryPointer,
                                                           unsigned int ParaElementValue, size_t ParaElementCount,
                                                           const TCudaDriverStream* ParaStream) {
    return Perform(cd::cuMemsetD32Async, ParaCudaMemoryPointer, ParaElementValue, ParaElementCount,
                   OptionalStream{ParaStream});
}

bool TM::Fill2DMemoryWithBytesAsynchronousOptionalStream(CUdeviceptr ParaCudaMemoryPointer, size_t ParaPitchInBytes,
                                                         unsigned char ParaElementValue, size_t ParaWidth,
                                                         size_t ParaHeight, const TCudaDriverStream* ParaStream) {
    return Perform(cd::cuMemsetD2D8Async, ParaCudaMemoryPointer, ParaPitchInBytes, ParaElementValue, ParaWidth,
                   ParaHeight, OptionalStream{ParaStream});
}

bool TM::Fill2DMemoryWithWordsAsynchronousOptionalStream(CUdeviceptr ParaCudaMemoryPointer, size_t ParaPitchInBytes,
                                                         unsigned short ParaElementValue, size_t ParaWidth,
                                                         size_t ParaHeight, const TCudaDriverStream* ParaStream) {
    return Perform(cd::cuMemsetD2D16Async, ParaCudaMemoryPointer, ParaPitchInBytes, ParaElementValue, ParaWidth,
                   ParaHeight, OptionalStream{ParaStream});
}

// Units match Fill2DMemoryWithLongwords: pitch in bytes, width in elements, height in rows. A
// later copy on the same stream sees the filled memory, because work on one stream runs in order.
bool TM::Fill2DMemoryWithLongwordsAsynchronousOptionalStream(CUdeviceptr ParaCudaMemoryPointer, size_t ParaPitchInBytes,
                                                             unsigned int ParaElementValue, size_t ParaWidth,
                                                             size_t ParaHeight, const TCudaDriverStream* ParaStream) {
    return Perform(cd::cuMemsetD2D32Async, ParaCudaMemoryPointer, ParaPitchInBytes, ParaElementValue, ParaWidth,
                   ParaHeight, OptionalStream{ParaStream});
}
