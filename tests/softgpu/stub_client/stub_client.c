/* A program written against the vendor's header and linked against its stub
   driver, as programs of others are: it runs on whatever libcuda.so.1 the
   loader finds, and launches a PTX kernel of its own. It prints the device
   and "ok" when every call succeeds and the results are right. */
#include <cuda.h>
#include <stdio.h>
#include <string.h>

/* Evaluates the call once and, on any result but CUDA_SUCCESS, returns 1 from the enclosing
   function, so it fits only functions that return an integer. If the name lookup itself fails,
   name_ can stay NULL and "?" is printed. */
#define CHECK(call)                                                  \
    do {                                                             \
        CUresult result_ = (call);                                   \
        if (result_ != CUDA_SUCCESS) {                               \
            const char* name_ = NULL;                                \
            cuGetErrorName(result_, &name_);                         \
            fprintf(stderr, "%s: %s\n", #call, name_ ? name_ : "?"); \
            return 1;                                                \
        }                                                            \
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
    /* Retaining the primary context does not make it current. The memory, stream, event and module
       calls below need a current context, hence cuCtxSetCurrent next. */
    CHECK(cuDevicePrimaryCtxRetain(&primary, device));
    CHECK(cuCtxSetCurrent(primary));

    enum { Count = 1 << 16 };
    /* Static, because the two arrays take 512 KiB together, a lot for a stack. */
    static unsigned int in[Count], out[Count];
    /* The product wraps modulo 2^32. As the multiplier is odd, all 65536 values differ, so a
       misplaced element shows up in the comparison. */
    for (unsigned int i = 0; i < Count; ++i) in[i] = i * 2654435761u;
    CUdeviceptr block;
    CHECK(cuMemAlloc(&block, sizeof in));
    /* The count is in 32-bit words, not bytes. Zeroing first means that an upload that did nothing
       cannot pass the comparison. */
    CHECK(cuMemsetD32(block, 0, Count));
    CUstream stream;
    CHECK(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING));
    CUevent start, stop;
    CHECK(cuEventCreate(&start, CU_EVENT_DEFAULT));
    CHECK(cuEventCreate(&stop, CU_EVENT_DEFAULT));
    /* Work on one stream runs in order, so stop completes only after both copies, and waiting for
       it is enough before out is read. */
    CHECK(cuEventRecord(start, stream));
    CHECK(cuMemcpyHtoDAsync(block, in, sizeof in, stream));
    CHECK(cuMemcpyDtoHAsync(out, block, sizeof out, stream));
    CHECK(cuEventRecord(stop, stream));
    CHECK(cuEventSynchronize(stop));
    /* Starts negative so that a call that succeeds without writing a time is caught below. */
    float milliseconds = -1;
    CHECK(cuEventElapsedTime(&milliseconds, start, stop));
    if (memcmp(in, out, sizeof in) != 0 || milliseconds < 0) {
        fprintf(stderr, "the copies lost data\n");
        return 1;
    }
    /* A kernel of its own, as PTX text: out[i] = in[i] + i for i < n. */
    static const char ptx[] =
        ".version 6.0\n.target sm_50\n.address_size 64\n"
        ".visible .entry AddIndex(.param .u64 data, .param .u32 n)\n{\n"
        "  .reg .pred %p<2>; .reg .b32 %r<6>; .reg .b64 %rd<4>;\n"
        "  ld.param.u64 %rd1, [data]; ld.param.u32 %r1, [n];\n"
        "  mov.u32 %r2, %ctaid.x; mov.u32 %r3, %ntid.x; mov.u32 %r4, %tid.x;\n"
        "  mad.lo.s32 %r5, %r2, %r3, %r4;\n"
        "  setp.ge.u32 %p1, %r5, %r1; @%p1 bra DONE;\n"
        "  cvta.to.global.u64 %rd1, %rd1; mul.wide.u32 %rd2, %r5, 4; add.s64 %rd3, %rd1, %rd2;\n"
        "  ld.global.u32 %r2, [%rd3]; add.s32 %r2, %r2, %r5; st.global.u32 [%rd3], %r2;\n"
        "DONE:\n  ret;\n}\n";
    CUmodule module;
    CUfunction addIndex;
    CHECK(cuModuleLoadData(&module, ptx));
    CHECK(cuModuleGetFunction(&addIndex, module, "AddIndex"));
    /* n is 65531, which rounds up to (65531 + 255) / 256 = 256 CTAs, or 65536 threads. The last
       five branch to DONE. */
    unsigned int n = Count - 5; /* the last CTA is partly idle */
    /* Pointers to the argument values, in the order of the kernel's .param list: 64-bit address,
       then 32-bit count. */
    void* parameters[] = {&block, &n};
    CHECK(cuLaunchKernel(addIndex, (n + 255) / 256, 1, 1, 256, 1, 1, 0, stream, parameters, NULL));
    /* The block still holds the uploaded input, which the kernel changes in place. Stream order
       puts this copy after the launch. */
    CHECK(cuMemcpyDtoHAsync(out, block, sizeof out, stream));
    CHECK(cuStreamSynchronize(stream));
    for (unsigned int i = 0; i < Count; ++i) {
        /* Elements from 65531 on must keep their uploaded value. The sums wrap as the kernel's
           32-bit add does. */
        if (out[i] != in[i] + (i < n ? i : 0)) {
            fprintf(stderr, "the kernel wrote element %u wrong\n", i);
            return 1;
        }
    }
    CHECK(cuModuleUnload(module));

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
    /* Creating a context makes it current. The primary is set again afterwards because the stream,
       events and block freed below belong to it. */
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
