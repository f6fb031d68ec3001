// The driver's memory operations as class functions: allocation and release of
// device and page-locked host memory, copies between host, device and arrays,
// and fills. Each makes one driver call (none when an object it needs is nil)
// and answers true on success; its result stays readable through LastResult.
#pragma once

#include <cstddef>

#include "unit_TCudaDriverBase_version_022.h"

// Forward declarations are enough because the operations take these classes only by pointer. Code
// that passes real objects has to include their own headers.
class TCudaDriverArray;
class TCudaDriverContext;
class TCudaDriverStream;

// Objects stand for their Handle. A stream parameter of an ...OptionalStream
// operation may be nil, which is the driver's null stream. Where a context,
// an array or a required stream is nil, the operation returns false without
// calling the driver.
class TCudaDriverMemoryManagement : public TCudaDriverBase {
public:
    // The result of the calling thread's last operation of this class:
    // CUDA_SUCCESS, the driver's code, CUDA_ERROR_API_FUNCTION_MISSING for an
    // empty slot, or NO_CUDA_ERROR where the operation refused without calling
    // the driver (a nil object, a pitch element size the driver does not
    // take). Per thread, since these class functions have no object to keep
    // it in and may run on several threads at once; NO_CUDA_ERROR on a thread
    // that has made none.
    static CUresult LastResult();
    // The same result with the driver function that gave it.
    static DriverFailure LastFailure();

    // Both figures are in bytes and describe the device of the calling thread's current context.
    // Use them only after a true return, and only as a snapshot: other allocations can change the
    // free figure at once.
    static bool GetMemoryInformation(size_t& ParaMemoryFree, size_t& ParaMemoryTotal);
    // The caller owns the block and must give it to FreeMemory. CUDA refuses a size of zero, so
    // handle the empty case beforehand. On false, don't use the pointer;
    // TCudaDriverMemory::SetSize resets its handle to 0 for this reason.
    static bool AllocateMemory(CUdeviceptr& ParaCudaMemoryPointer, size_t ParaSize);
    // ParaWidth is the row width in bytes; ParaElementSize must be 4, 8 or 16.
    static bool AllocatePitchedMemory(CUdeviceptr& ParaCudaMemoryPointer, size_t& ParaPitch, size_t ParaWidth,
                                      size_t ParaHeight, unsigned int ParaElementSize);
    // Expects the address an allocation returned, not one inside the block. It is passed by value,
    // so the caller's variable keeps the dead address after success and has to be cleared to
    // prevent a second release.
    static bool FreeMemory(CUdeviceptr ParaCudaMemoryPointer);
    // The base address of the allocation holding ParaCudaMemoryPointer;
    // ParaSize is not used.
    static bool GetCudaBasePointer(CUdeviceptr& ParaCudaBasePointer, size_t ParaSize,
                                   CUdeviceptr ParaCudaMemoryPointer);
    // The caller owns the memory and returns it through FreePageLockedHostMemory, not through
    // free, delete or FreeMemory.
    static bool AllocatePageLockedHostMemory(void*& ParaPointer, size_t ParaSize);
    // For memory from the two page-locked allocation functions only. Memory that was merely locked
    // with PageLockHostMemory belongs to another allocator and goes to PageUnLockHostMemory
    // instead.
    static bool FreePageLockedHostMemory(void* ParaPointer);
    // ParaOptions is a bit mask of CU_MEMHOSTALLOC_ flags: PORTABLE (1) combined with DEVICEMAP
    // (2) gives 3.
    static bool AllocatePageLockedHostMemoryWithOptions(void*& ParaPointer, size_t ParaSize, unsigned int ParaOptions);
    // Yields the device's address for page-locked host memory. It is a second view and not a new
    // allocation, so release goes through the host pointer and ends both. CUDA expects ParaOptions
    // to be 0 here.
    static bool GetPinnedMemoryMappedCudaPointer(CUdeviceptr& ParaCudaMemoryPointer, void* ParaPointer,
                                                 unsigned int ParaOptions);
    // Reads back the flags that were given to AllocatePageLockedHostMemoryWithOptions, for callers
    // that hold only the pointer.
    static bool GetPinnedOptionsForPointer(unsigned int& ParaOptions, void* ParaPointer);
    // Locks memory the caller already has, and ownership stays there. ParaOptions takes the
    // CU_MEMHOSTREGISTER_ flags, a different set from the allocation flags. Unlock the range
    // before its memory is released.
    static bool PageLockHostMemory(void* ParaPointer, size_t ParaSize, unsigned int ParaOptions);
    // Needs the same start address that was passed to PageLockHostMemory. The memory itself
    // remains allocated.
    static bool PageUnLockHostMemory(void* ParaPointer);

    // Neither address says whether it is host or device memory; CUDA works that out from the
    // value, which requires unified addressing for host pointers. As in memcpy, the destination
    // comes first, here and in the copies below.
    static bool CopyMemoryUnifiedSynchronous(CUdeviceptr ParaDestination, CUdeviceptr ParaSource, size_t ParaSize);
    // Each address is interpreted in the context that follows it, so swapping the two contexts
    // changes what the addresses mean.
    static bool CopyMemoryBetweenTwoContextsSynchronous(CUdeviceptr ParaDestinationCudaMemoryPointer,
                                                        const TCudaDriverContext* ParaDestinationContext,
                                                        CUdeviceptr ParaSourceCudaMemoryPointer,
                                                        const TCudaDriverContext* ParaSourceContext, size_t ParaBytes);
    // Ordinary pageable host memory will do. No capacity is passed, so the caller must make sure
    // both sides hold ParaBytes; TCudaDriverMemory::CopyFrom compares the sizes first.
    static bool CopyMemoryFromHostToDeviceSynchronous(CUdeviceptr ParaDestinationCudaMemoryPointer,
                                                      const void* ParaSourceHostMemoryPointer, size_t ParaBytes);
    // The host buffer is ready to read once this returns true. It must have room for ParaBytes,
    // which TCudaDriverMemory::CopyTo checks before calling.
    static bool CopyMemoryFromDeviceToHostSynchronous(void* ParaDestinationHostMemoryPointer,
                                                      CUdeviceptr ParaSourceCudaMemoryPointer, size_t ParaBytes);
    // Offers no choice of stream. To order the copy against other work in a particular stream, use
    // CopyMemoryFromDeviceToDeviceAsynchronousOptionalStream.
    static bool CopyMemoryFromDeviceToDeviceAsynchronous(CUdeviceptr ParaDestinationCudaMemoryPointer,
                                                         CUdeviceptr ParaSourceCudaMemoryPointer, size_t ParaBytes);
    // The array offset counts bytes, not elements: in an array of 4-byte elements, element 10
    // starts at offset 40.
    static bool CopyMemoryFromDeviceToCuda1DArray(const TCudaDriverArray* ParaDestCuda1DArray,
                                                  size_t ParaDestCuda1DArrayOffsetInBytes,
                                                  CUdeviceptr ParaSourceCudaMemoryPointer, size_t ParaBytes);
    // Here the byte offset applies to the source array; to start further into the device block,
    // add to its address instead.
    static bool CopyMemoryFrom1DArrayToDevice(CUdeviceptr ParaDestCudaMemoryPointer,
                                              const TCudaDriverArray* ParaSourceCuda1DArray,
                                              size_t ParaSourceCuda1DArrayOffsetInBytes, size_t ParaBytes);
    static bool CopyMemoryFromHostToCuda1DArray(const TCudaDriverArray* ParaDestCuda1DArray,
                                                size_t ParaDestCuda1DArrayOffsetInBytes,
                                                const void* ParaSourceHostPointer, size_t ParaBytes);
    static bool CopyMemoryFromCuda1DArrayToHost(void* ParaDestHostPointer,
                                                const TCudaDriverArray* ParaSourceCuda1DArray,
                                                size_t ParaSourceCuda1DArrayOffsetInBytes, size_t ParaBytes);
    // Each offset belongs to the array before it, and a nil on either side refuses the copy.
    static bool CopyMemoryFromCuda1DArraytoCuda1DArray(const TCudaDriverArray* ParaDestCuda1DArray,
                                                       size_t ParaDestCuda1DArrayOffsetInBytes,
                                                       const TCudaDriverArray* ParaSourceCuda1DArray,
                                                       size_t ParaSourceCuda1DArrayOffsetInBytes, size_t ParaBytes);
    // Addresses, memory types, pitches and extents all come from the descriptor. Its width is in
    // bytes while its height is in rows, so 100 floats per row means a width of 400.
    static bool Copy2DMemory(const CUDA_MEMCPY2D* ParaCopyParameters);
    // For pitches that did not come from a pitched allocation, which Copy2DMemory may reject; it
    // can be slower.
    static bool Copy2DMemoryUnaligned(const CUDA_MEMCPY2D* ParaCopyParameters);
    static bool Copy3DMemory(const CUDA_MEMCPY3D* ParaCopyParameters);
    // The two contexts are fields of the descriptor, hence no TCudaDriverContext parameters.
    static bool Copy3DMemoryBetweenTwoContextsSynchronous(const CUDA_MEMCPY3D_PEER* ParaCopyParameters);

    // True means the copy was accepted, not that it has finished. For the stream operations from
    // here on, keep the memory involved allocated until the stream has passed the operation.
    static bool CopyMemoryAsynchronousUnifiedOptionalStream(CUdeviceptr ParaDestCudaMemoryPointer,
                                                            CUdeviceptr ParaSourceCudaMemoryPointer, size_t ParaBytes,
                                                            const TCudaDriverStream* ParaStream);
    // The stream is required.
    static bool CopyMemoryBetweenTwoContextsAsynchronous(CUdeviceptr ParaDestCudaMemoryPointer,
                                                         const TCudaDriverContext* ParaDestContext,
                                                         CUdeviceptr ParaSourceCudaMemoryPointer,
                                                         const TCudaDriverContext* ParaSourceContext, size_t ParaBytes,
                                                         const TCudaDriverStream* ParaStream);
    // The source should come from a page-locked allocation or PageLockHostMemory. Changing it
    // before the stream has done the copy can change what arrives on the device.
    static bool CopyPageLockedMemoryFromHostToDeviceAsynchronousOptionalStream(
        CUdeviceptr ParaDestinationCudaMemoryPointer, const void* ParaSourceHostMemoryPointer, size_t ParaBytes,
        const TCudaDriverStream* ParaStream);
    // The host buffer holds the data only after the stream has completed the copy, so synchronize
    // before reading it.
    static bool CopyPageLockedMemoryFromDeviceToHostAsynchronousOptionalStream(void* ParaDestinationHostMemoryPointer,
                                                                               CUdeviceptr ParaSourceCudaMemoryPointer,
                                                                               size_t ParaBytes,
                                                                               const TCudaDriverStream* ParaStream);
    static bool CopyMemoryFromDeviceToDeviceAsynchronousOptionalStream(CUdeviceptr ParaDestinationCudaMemoryPointer,
                                                                       CUdeviceptr ParaSourceCudaMemoryPointer,
                                                                       size_t ParaBytes,
                                                                       const TCudaDriverStream* ParaStream);
    static bool CopyPagedLockedMemoryFromHostToCuda1DArrayAsynchronousOptionalStream(
        const TCudaDriverArray* ParaDestCuda1DArray, size_t ParaDestCuda1DArrayOffsetInBytes,
        const void* ParaSourceHostPointer, size_t ParaBytes, const TCudaDriverStream* ParaStream);
    static bool CopyPageLockedMemoryFromCuda1DArrayToHostAsynchronousOptionalStream(
        void* ParaDestHostPointer, const TCudaDriverArray* ParaSourceCuda1DArray,
        size_t ParaSourceCuda1DArrayOffsetInBytes, size_t ParaBytes, const TCudaDriverStream* ParaStream);
    static bool CopyPackedLock2DMemoryAsynchronousOptionalStream(const CUDA_MEMCPY2D* ParaCopyParameters,
                                                                 const TCudaDriverStream* ParaStream);
    static bool CopyPageLocked3DMemoryAsynchronousOptionalStream(const CUDA_MEMCPY3D* ParaCopyParameters,
                                                                 const TCudaDriverStream* ParaStream);
    // The stream is required.
    static bool Copy3DMemoryBetweenTwoContextsAsynchronous(const CUDA_MEMCPY3D_PEER* ParaCopyParameters,
                                                           const TCudaDriverStream* ParaStream);

    // Counts and widths are in elements of the fill's size; pitches in bytes.
    static bool FillMemoryWithBytes(CUdeviceptr ParaCudaMemoryPointer, unsigned char ParaElementValue,
                                    size_t ParaElementCount);
    // 256 elements cover 512 bytes. The address must be a multiple of 2.
    static bool FillMemoryWithWords(CUdeviceptr ParaCudaMemoryPointer, unsigned short ParaElementValue,
                                    size_t ParaElementCount);
    // 256 elements cover 1024 bytes, and the address must be a multiple of 4. To clear a block
    // given in bytes, divide its size by 4 first.
    static bool FillMemoryWithLongwords(CUdeviceptr ParaCudaMemoryPointer, unsigned int ParaElementValue,
                                        size_t ParaElementCount);
    // Rows start one pitch apart and the padding is left alone: width 100, height 3 and pitch 512
    // write bytes 0-99, 512-611 and 1024-1123.
    static bool Fill2DMemoryWithBytes(CUdeviceptr ParaCudaMemoryPointer, size_t ParaPitchInBytes,
                                      unsigned char ParaElementValue, size_t ParaWidth, size_t ParaHeight);
    // A width of 100 writes 200 bytes per row, so the pitch has to be at least 200 when there are
    // several rows.
    static bool Fill2DMemoryWithWords(CUdeviceptr ParaCudaMemoryPointer, size_t ParaPitchInBytes,
                                      unsigned short ParaElementValue, size_t ParaWidth, size_t ParaHeight);
    // A width of 100 writes 400 bytes per row; passing a byte width here would overrun the row
    // fourfold.
    static bool Fill2DMemoryWithLongwords(CUdeviceptr ParaCudaMemoryPointer, size_t ParaPitchInBytes,
                                          unsigned int ParaElementValue, size_t ParaWidth, size_t ParaHeight);
    // The fill value is passed by value, so only the device block has to outlive the call.
    static bool FillMemoryWithBytesAsynchronousOptionalStream(CUdeviceptr ParaCudaMemoryPointer,
                                                              unsigned char ParaElementValue, size_t ParaElementCount,
                                                              const TCudaDriverStream* ParaStream);
    static bool FillMemoryWithWordsAsynchronousOptionalStream(CUdeviceptr ParaCudaMemoryPointer,
                                                              unsigned short ParaElementValue, size_t ParaElementCount,
                                                              const TCudaDriverStream* ParaStream);
    static bool FillMemoryWithLongwordsAsynchronousOptionalStream(CUdeviceptr ParaCudaMemoryPointer,
                                                                  unsigned int ParaElementValue,
                                                                  size_t ParaElementCount,
                                                                  const TCudaDriverStream* ParaStream);
    static bool Fill2DMemoryWithBytesAsynchronousOptionalStream(CUdeviceptr ParaCudaMemoryPointer,
                                                                size_t ParaPitchInBytes, unsigned char ParaElementValue,
                                                                size_t ParaWidth, size_t ParaHeight,
                                                                const TCudaDriverStream* ParaStream);
    static bool Fill2DMemoryWithWordsAsynchronousOptionalStream(CUdeviceptr ParaCudaMemoryPointer,
                                                                size_t ParaPitchInBytes,
                                                                unsigned short ParaElementValue, size_t ParaWidth,
                                                                size_t ParaHeight, const TCudaDriverStream* ParaStream);
    static bool Fill2DMemoryWithLongwordsAsynchronousOptionalStream(CUdeviceptr ParaCudaMemoryPointer,
                                                                    size_t ParaPitchInBytes,
                                                                    unsigned int ParaElementValue, size_t ParaWidth,
                                                                    size_t ParaHeight,
                                                                    const TCudaDriverStream* ParaStream);
};
