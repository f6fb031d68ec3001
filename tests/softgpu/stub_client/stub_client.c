/* A program written against the vendor's header and linked against its stub
   driver, as programs of others are: it runs on whatever libcuda.so.1 the
   loader finds. It prints the device and "ok" when every call succeeds. */
#include <cuda.h>
#include <stdio.h>
#include <string.h>

#define CHECK(call)                                                      \
    do {                                                                 \
        CUresult result_ = (call);                                       \
        if (result_ != CUDA_SUCCESS) {                                   \
            const char* name_ = NULL;                                    \
            cuGetErrorName(result_, &name_);                             \
            fprintf(stderr, "%s: %s\n", #call, name_ ? name_ : "?");     \
            return 1;                                                    \
        }                                                                \
    } while (0)

int main(void) {
    CHECK(cuInit(0));
    int version = 0, major = 0, minor = 0;
    CHECK(cuDriverGetVersion(&version));
    CUdevice device;
    CHECK(cuDeviceGet(&device, 0));
    char name[256];
    CHECK(cuDeviceGetName(name, sizeof name, device));
    CHECK(cuDeviceGetAttribute(&major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, device));
    CHECK(cuDeviceGetAttribute(&minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, device));
    size_t total = 0;
    CHECK(cuDeviceTotalMem(&total, device));

    CUcontext primary;
    CHECK(cuDevicePrimaryCtxRetain(&primary, device));
    CHECK(cuCtxSetCurrent(primary));

    enum { Count = 1 << 16 };
    static unsigned int in[Count], out[Count];
    for (unsigned int i = 0; i < Count; ++i) in[i] = i * 2654435761u;
    CUdeviceptr block;
    CHECK(cuMemAlloc(&block, sizeof in));
    CHECK(cuMemsetD32(block, 0, Count));
    CUstream stream;
    CHECK(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING));
    CUevent start, stop;
    CHECK(cuEventCreate(&start, CU_EVENT_DEFAULT));
    CHECK(cuEventCreate(&stop, CU_EVENT_DEFAULT));
    CHECK(cuEventRecord(start, stream));
    CHECK(cuMemcpyHtoDAsync(block, in, sizeof in, stream));
    CHECK(cuMemcpyDtoHAsync(out, block, sizeof out, stream));
    CHECK(cuEventRecord(stop, stream));
    CHECK(cuEventSynchronize(stop));
    float milliseconds = -1;
    CHECK(cuEventElapsedTime(&milliseconds, start, stop));
    if (memcmp(in, out, sizeof in) != 0 || milliseconds < 0) {
        fprintf(stderr, "the copies lost data\n");
        return 1;
    }
    size_t free = 0;
    CHECK(cuMemGetInfo(&free, &total));

#if CUDA_VERSION >= 12000
    void* function = NULL;
    CUdriverProcAddressQueryResult status;
    CHECK(cuGetProcAddress("cuMemAlloc", &function, CUDA_VERSION, CU_GET_PROC_ADDRESS_DEFAULT, &status));
    if (function == NULL || status != CU_GET_PROC_ADDRESS_SUCCESS) return 1;
#endif
#if CUDA_VERSION >= 12050
    CUcontext own;
    CHECK(cuCtxCreate(&own, NULL, CU_CTX_SCHED_BLOCKING_SYNC, device));
    CHECK(cuCtxDestroy(own));
    CHECK(cuCtxSetCurrent(primary));
#endif

    CHECK(cuEventDestroy(start));
    CHECK(cuEventDestroy(stop));
    CHECK(cuStreamDestroy(stream));
    CHECK(cuMemFree(block));
    CHECK(cuCtxSetCurrent(NULL));
    CHECK(cuDevicePrimaryCtxRelease(device));
    const char* text = NULL;
    CHECK(cuGetErrorString(CUDA_ERROR_INVALID_VALUE, &text));
    printf("%s, compute capability %d.%d, driver %d\nok\n", name, major, minor, version);
    return 0;
}
