// Driver types of the entry points beyond the binding's fixed slots
// (cuda_driver_extra_entry_points.def), declared as the driver API
// publishes them for a 64-bit process. Enumerations are plain ints here: the
// device reads every value a caller may pass.
#pragma once

#include "cuda_driver_types.h"

extern "C" {

// On 64-bit Linux uint64_t is unsigned long, a different type of the same size, so a uint64_t*
// does not convert to a pointer to this one without a cast.
typedef unsigned long long cuuint64_t;

// Runs later, when the stream reaches it, so whatever userData points to must live until then.
typedef void (*CUhostFn)(void* userData);
typedef void (*CUstreamCallback)(CUstream hStream, CUresult status, void* userData);
enum { CU_EVENT_RECORD_DEFAULT = 0x0, CU_EVENT_RECORD_EXTERNAL = 0x1 };

// Sixteen raw bytes with no terminator; they must be formatted byte by byte, not printed as a
// string.
typedef struct CUuuid_st {
    char bytes[16];
} CUuuid;

typedef int CUdevice_P2PAttribute;
enum {
    CU_DEVICE_P2P_ATTRIBUTE_PERFORMANCE_RANK = 1,
    CU_DEVICE_P2P_ATTRIBUTE_ACCESS_SUPPORTED = 2,
    CU_DEVICE_P2P_ATTRIBUTE_NATIVE_ATOMIC_SUPPORTED = 3,
    CU_DEVICE_P2P_ATTRIBUTE_CUDA_ARRAY_ACCESS_SUPPORTED = 4,
    CU_DEVICE_P2P_ATTRIBUTE_ONLY_PARTIAL_NATIVE_ATOMIC_SUPPORTED = 5
};

// Supplied by the caller: given a block size in threads, it returns the bytes of dynamic shared
// memory such a block needs.
typedef size_t (*CUoccupancyB2DSize)(int blockSize);
enum { CU_OCCUPANCY_DEFAULT = 0x0, CU_OCCUPANCY_DISABLE_CACHING_OVERRIDE = 0x1 };

// Opaque bytes that one process hands to another. The event and memory handles have the same size
// but are separate types, so one cannot be passed for the other by mistake.
typedef struct CUipcEventHandle_st {
    char reserved[64];
} CUipcEventHandle;
typedef struct CUipcMemHandle_st {
    char reserved[64];
} CUipcMemHandle;

// Says why a lookup by name found nothing, apart from the CUresult of the call itself.
typedef int CUdriverProcAddressQueryResult;
enum {
    CU_GET_PROC_ADDRESS_SUCCESS = 0,
    CU_GET_PROC_ADDRESS_SYMBOL_NOT_FOUND = 1,
    CU_GET_PROC_ADDRESS_VERSION_NOT_SUFFICIENT = 2
};
enum {
    CU_GET_PROC_ADDRESS_DEFAULT = 0,
    CU_GET_PROC_ADDRESS_LEGACY_STREAM = 1,
    CU_GET_PROC_ADDRESS_PER_THREAD_DEFAULT_STREAM = 2
};

// The type field tells which member of the union is in use, so it must be read first. Only smCount
// is declared.
typedef struct CUexecAffinityParam_st {
    int type;
    union {
        struct {
            unsigned int val;
        } smCount;
    } param;
} CUexecAffinityParam;

// Never defined here, so it can only be passed by pointer.
typedef struct CUctxCigParam_st CUctxCigParam;
typedef struct CUctxCreateParams_st {
    CUexecAffinityParam* execAffinityParams;
    int numExecAffinityParams;
    CUctxCigParam* cigParams;
} CUctxCreateParams;

// Context flags of the current header beyond the binding's.
enum {
    CU_CTX_COREDUMP_ENABLE = 0x20,
    CU_CTX_USER_COREDUMP_ENABLE = 0x40,
    CU_CTX_SYNC_MEMOPS = 0x80,
    // All eight bits: the binding's 0x1f with 0x20, 0x40 and 0x80 added.
    CU_CTX_CURRENT_FLAGS_MASK = 0xff
};

// Virtual memory management.
typedef unsigned long long CUmemGenericAllocationHandle;

typedef struct CUmemLocation_st {
    int type;  // CU_MEM_LOCATION_TYPE_DEVICE = 1
    int id;
} CUmemLocation;
enum { CU_MEM_LOCATION_TYPE_INVALID = 0, CU_MEM_LOCATION_TYPE_DEVICE = 1 };
enum { CU_MEM_ALLOCATION_TYPE_INVALID = 0, CU_MEM_ALLOCATION_TYPE_PINNED = 1 };
enum { CU_MEM_HANDLE_TYPE_NONE = 0 };

// Two ints and the location make 16 bytes, the pointer 8 and the flags 1 + 1 + 2 + 4, giving the
// 32 asserted at the end. The reserved bytes are part of that sum.
typedef struct CUmemAllocationProp_st {
    int type;
    int requestedHandleTypes;
    CUmemLocation location;
    void* win32HandleMetaData;
    struct {
        unsigned char compressionType;
        unsigned char gpuDirectRDMACapable;
        unsigned short usage;
        unsigned char reserved[4];
    } allocFlags;
} CUmemAllocationProp;

typedef int CUmemAllocationGranularity_flags;
enum { CU_MEM_ALLOC_GRANULARITY_MINIMUM = 0x0, CU_MEM_ALLOC_GRANULARITY_RECOMMENDED = 0x1 };

typedef int CUmemAccess_flags;
enum {
    CU_MEM_ACCESS_FLAGS_PROT_NONE = 0x0,
    CU_MEM_ACCESS_FLAGS_PROT_READ = 0x1,
    // Includes the READ bit, so a test for write access must compare with the whole value: 0x1 &
    // 0x3 is nonzero for read-only access too.
    CU_MEM_ACCESS_FLAGS_PROT_READWRITE = 0x3
};

typedef struct CUmemAccessDesc_st {
    CUmemLocation location;
    CUmemAccess_flags flags;
} CUmemAccessDesc;

// Function attributes of the current header beyond the binding's.
enum {
    CU_FUNC_ATTRIBUTE_CACHE_MODE_CA = 7,
    CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES = 8,
    CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT = 9,
    CU_FUNC_ATTRIBUTE_CLUSTER_SIZE_MUST_BE_SET = 10,
    CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_WIDTH = 11,
    CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_HEIGHT = 12,
    CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_DEPTH = 13,
    CU_FUNC_ATTRIBUTE_NON_PORTABLE_CLUSTER_SIZE_ALLOWED = 14,
    CU_FUNC_ATTRIBUTE_CLUSTER_SCHEDULING_POLICY_PREFERENCE = 15,
    // One past the last attribute, a bound for range checks and not an attribute to query.
    CU_FUNC_ATTRIBUTE_MAX = 16
};

// Launches with attributes.
typedef int CUlaunchAttributeID;
enum {
    CU_LAUNCH_ATTRIBUTE_IGNORE = 0,
    CU_LAUNCH_ATTRIBUTE_ACCESS_POLICY_WINDOW = 1,
    CU_LAUNCH_ATTRIBUTE_COOPERATIVE = 2,
    CU_LAUNCH_ATTRIBUTE_SYNCHRONIZATION_POLICY = 3,
    CU_LAUNCH_ATTRIBUTE_CLUSTER_DIMENSION = 4,
    CU_LAUNCH_ATTRIBUTE_CLUSTER_SCHEDULING_POLICY_PREFERENCE = 5,
    CU_LAUNCH_ATTRIBUTE_PROGRAMMATIC_STREAM_SERIALIZATION = 6,
    CU_LAUNCH_ATTRIBUTE_PROGRAMMATIC_EVENT = 7,
    CU_LAUNCH_ATTRIBUTE_PRIORITY = 8,
    CU_LAUNCH_ATTRIBUTE_MEM_SYNC_DOMAIN_MAP = 9,
    CU_LAUNCH_ATTRIBUTE_MEM_SYNC_DOMAIN = 10
};
// The id beside it in CUlaunchAttribute tells which member is valid. The pad fixes the size at 64
// bytes, so a member of up to that size can be added without changing the stride of an attribute
// array.
typedef union CUlaunchAttributeValue_union {
    char pad[64];
    int cooperative;
    struct {
        unsigned int x;
        unsigned int y;
        unsigned int z;
    } clusterDim;
    int priority;
} CUlaunchAttributeValue;
typedef struct CUlaunchAttribute_st {
    CUlaunchAttributeID id;
    // Four bytes that put value at offset 8. The union as declared here needs only 4-byte
    // alignment, so without them value would start at 4 and the struct would be 68 bytes instead
    // of 72.
    char pad[8 - sizeof(CUlaunchAttributeID)];
    CUlaunchAttributeValue value;
} CUlaunchAttribute;
// The grid, block and shared memory sizes fill 28 bytes, and four of padding bring hStream to
// offset 32. attrs points to numAttrs entries.
typedef struct CUlaunchConfig_st {
    unsigned int gridDimX;
    unsigned int gridDimY;
    unsigned int gridDimZ;
    unsigned int blockDimX;
    unsigned int blockDimY;
    unsigned int blockDimZ;
    unsigned int sharedMemBytes;
    CUstream hStream;
    CUlaunchAttribute* attrs;
    unsigned int numAttrs;
} CUlaunchConfig;

// Libraries: modules loaded once for every context, and their kernels.
typedef struct CUlib_st* CUlibrary;
// A separate type from CUfunction, so the compiler keeps a library's kernel apart from a module's
// function.
typedef struct CUkern_st* CUkernel;
typedef int CUlibraryOption;
enum { CU_LIBRARY_HOST_UNIVERSAL_FUNCTION_AND_DATA_TABLE = 0, CU_LIBRARY_BINARY_IS_PRESERVED = 1 };

// Linking PTX into one image.
typedef struct CUlinkState_st* CUlinkState;
// Tells the linker how to read the bytes of one input, since they are passed as untyped data.
typedef int CUjitInputType;
enum {
    CU_JIT_INPUT_CUBIN = 0,
    CU_JIT_INPUT_PTX = 1,
    CU_JIT_INPUT_FATBINARY = 2,
    CU_JIT_INPUT_OBJECT = 3,
    CU_JIT_INPUT_LIBRARY = 4,
    CU_JIT_INPUT_NVVM = 5
};

}  // extern "C"

static_assert(sizeof(CUmemAllocationProp) == 32, "CUmemAllocationProp as the driver publishes it");
// A pointer, an int with four bytes of padding, and a pointer: 8 + 8 + 8.
static_assert(sizeof(CUctxCreateParams) == 24, "CUctxCreateParams as the driver publishes it");
static_assert(sizeof(CUlaunchAttribute) == 72, "CUlaunchAttribute as the driver publishes it");
