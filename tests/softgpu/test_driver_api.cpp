// What programs written by others ask of a driver beyond what Veloria calls:
// result-code texts, every device attribute, primary contexts, device
// identity, the occupancy calculator and lookup by version.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_test.h"

namespace {

// One row of the device's own attribute table, reduced to what the tests compare with the vendor
// header. Several rows may share a number, since some attributes have alternative names.
struct AttributeName {
    const char* name;
    int number;
};
// The macro is defined just before the include, so that each entry of the .def file expands to a
// name and a number; its value and source columns are dropped. An attribute added to that file is
// thereby tested without a change here.
constexpr AttributeName AttributeNames[] = {
#define SOFTGPU_ATTRIBUTE(name, number, value, source) {#name, number},
#include "device_attributes.def"
};

// name -> value of every "<prefix>...= <number>" the vendor header declares;
// empty where the toolkit is not installed.
std::map<std::string, long long> HeaderConstants(const std::string& pattern) {
    // Stays empty when there is no header path, when the file cannot be read or when nothing
    // matches. Both callers take an empty map as a reason to skip, not as a pass.
    std::map<std::string, long long> constants;
    if (std::strlen(VELORIA_CUDA_HEADER) == 0) return constants;
    std::ifstream file(VELORIA_CUDA_HEADER);
    std::stringstream text;
    text << file.rdbuf();
    const std::string source = text.str();
    // Group 1 is the name and group 2 the number. The pattern sits inside its own group so that a
    // | in it does not split the whole expression; it must not contain capturing groups, which
    // would shift group 2. The hexadecimal form has to come first, or 0x10 would match as a plain
    // 0.
    const std::regex declaration("\\b(" + pattern + ")\\s*=\\s*(0x[0-9a-fA-F]+|\\d+)");
    // The iterator refers to the text, so it walks a named string and not a temporary. Base 0 lets
    // stoll read both notations: 0x10 becomes 16 and 10 stays 10.
    for (std::sregex_iterator match(source.begin(), source.end(), declaration), end; match != end; ++match)
        constants[(*match)[1]] = std::stoll((*match)[2], nullptr, 0);
    return constants;
}

// Returns the value even after a failed call, because ASSERT cannot be used in a function with a
// result. The odd starting value then makes the comparison in the caller fail visibly too.
int Attribute(int number, CUdevice device = 0) {
    int value = -12345;
    EXPECT_EQ(sg::cuDeviceGetAttribute(&value, static_cast<CUdevice_attribute>(number), device), CUDA_SUCCESS)
        << number;
    return value;
}

}  // namespace

// ---- result codes ------------------------------------------------------------------

TEST_F(DeviceTest, ErrorNamesAndTextsOfTheCurrentCodes) {
    sg::softgpuReset();  // callable before cuInit
    // Names are compared exactly, since programs print and match them. Of the text only its
    // presence is required, so its wording may change freely.
    const struct {
        CUresult code;
        const char* name;
    } cases[] = {
        {0, "CUDA_SUCCESS"},
        {1, "CUDA_ERROR_INVALID_VALUE"},
        {201, "CUDA_ERROR_INVALID_CONTEXT"},
        {700, "CUDA_ERROR_ILLEGAL_ADDRESS"},
        {719, "CUDA_ERROR_LAUNCH_FAILED"},
        {801, "CUDA_ERROR_NOT_SUPPORTED"},
        {999, "CUDA_ERROR_UNKNOWN"},
    };
    for (const auto& c : cases) {
        const char* name = nullptr;
        const char* text = nullptr;
        EXPECT_EQ(sg::cuGetErrorName(c.code, &name), CUDA_SUCCESS) << c.code;
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(sg::cuGetErrorString(c.code, &text), CUDA_SUCCESS) << c.code;
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::strlen(text), 0u);
    }
    // Covers gaps between known codes, a number far beyond them and a negative one. The pointer
    // starts non-null to show that a refused call clears it and does not leave the caller with an
    // old text.
    for (const CUresult unknown : {9, 203, 8888, -1}) {
        const char* text = "unchanged";
        EXPECT_EQ(sg::cuGetErrorString(unknown, &text), CUDA_ERROR_INVALID_VALUE) << unknown;
        EXPECT_EQ(text, nullptr);
        // Set again because the call above has just cleared it; otherwise the second null would
        // prove nothing.
        text = "unchanged";
        EXPECT_EQ(sg::cuGetErrorName(unknown, &text), CUDA_ERROR_INVALID_VALUE) << unknown;
        EXPECT_EQ(text, nullptr);
    }
    EXPECT_EQ(sg::cuGetErrorName(0, nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuGetErrorString(0, nullptr), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(DeviceTest, EveryResultCodeOfTheVendorHeaderIsNamed) {
    // The alternation is needed because CUDA_SUCCESS does not share the prefix of the error codes.
    // Each constant's number is sent to the library, which must answer with the very name the
    // header uses.
    const auto codes = HeaderConstants("CUDA_SUCCESS|CUDA_ERROR_[A-Z0-9_]+");
    if (codes.empty()) GTEST_SKIP() << "no vendor header on this machine";
    for (const auto& [name, value] : codes) {
        const char* answer = nullptr;
        EXPECT_EQ(sg::cuGetErrorName(static_cast<CUresult>(value), &answer), CUDA_SUCCESS) << name;
        EXPECT_STREQ(answer, name.c_str());
    }
}

// ---- device attributes -----------------------------------------------------------

TEST_F(DeviceTest, EveryAttributeOfTheVendorHeaderIsAnswered) {
    auto attributes = HeaderConstants("CU_DEVICE_ATTRIBUTE_[A-Z0-9_]+");
    // The end marker of the enumeration is not an attribute and has no value to report, so it is
    // taken out before the comparison.
    attributes.erase("CU_DEVICE_ATTRIBUTE_MAX");
    if (attributes.empty()) GTEST_SKIP() << "no vendor header on this machine";
    std::map<std::string, int> own;
    for (const auto& row : AttributeNames) own[row.name] = row.number;
    for (const auto& [name, number] : attributes) {
        // Has to stop the test before the line below: operator[] would insert a missing name with
        // the number 0 and hide the real cause.
        ASSERT_TRUE(own.count(name)) << name << " is missing from the device's table";
        EXPECT_EQ(own[name], number) << name;
        int value = 0;
        EXPECT_EQ(sg::cuDeviceGetAttribute(&value, static_cast<CUdevice_attribute>(number), 0), CUDA_SUCCESS) << name;
    }
}

// Checks the table from both sides: each row is answered, the numbers from 1 to the highest have
// no gap, and the numbers just outside are refused.
TEST_F(DeviceTest, EveryAttributeIsAnsweredAndOnlyThose) {
    int highest = 0;
    std::map<int, int> byNumber;
    for (const auto& row : AttributeNames) {
        const int value = Attribute(row.number);
        // Alternative names of one number report one value.
        const auto [first, inserted] = byNumber.emplace(row.number, value);
        EXPECT_EQ(first->second, value) << row.name;
        highest = std::max(highest, row.number);
    }
    for (int number = 1; number <= highest; ++number) EXPECT_TRUE(byNumber.count(number)) << number;
    int value = 0;
    // The nearest numbers below and above the table, a negative one and one far away. Taking
    // highest + 1 keeps the test right when the table grows.
    for (const int unknown : {0, -1, highest + 1, 1000}) {
        EXPECT_EQ(sg::cuDeviceGetAttribute(&value, static_cast<CUdevice_attribute>(unknown), 0),
                  CUDA_ERROR_INVALID_VALUE)
            << unknown;
    }
}

TEST_F(DeviceTest, AttributesDescribeOneConsistentDevice) {
    // The small size is the telling case: a cache size fixed for a 1 GiB device could exceed a
    // memory of 1 MiB.
    for (const char* memory : {"1G", "1M"}) {
        ASSERT_TRUE(Set("memory_size", memory));
        size_t total = 0;
        ASSERT_EQ(sg::cuDeviceTotalMem(&total, 0), CUDA_SUCCESS);
        EXPECT_LE(static_cast<size_t>(Attribute(CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE)), total) << memory;
    }
    int major = 0, minor = 0;
    ASSERT_EQ(sg::cuDeviceComputeCapability(&major, &minor, 0), CUDA_SUCCESS);
    // Attributes 75 and 76 must repeat the two halves of the compute capability, here 8 and 6.
    EXPECT_EQ(Attribute(75), major);
    EXPECT_EQ(Attribute(76), minor);
    EXPECT_EQ(major * 10 + minor, 86);
    // One multiprocessor for each hardware thread of the host. hardware_concurrency may return 0
    // when the number is unknown, hence the lower bound of 1.
    EXPECT_EQ(Attribute(CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT),
              static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));

    const int threadsPerBlock = Attribute(CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK);
    const int threadsPerProcessor = Attribute(CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR);
    const int sharedPerBlock = Attribute(CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK);
    // Attributes given by bare number here are named by the variable that receives them.
    const int sharedOptIn = Attribute(97);
    const int sharedPerProcessor = Attribute(81);
    const int reservedShared = Attribute(111);
    EXPECT_LE(threadsPerBlock, threadsPerProcessor);
    // The limit must be a whole number of warps, as the occupancy calculation below counts threads
    // in warps.
    EXPECT_EQ(threadsPerProcessor % Attribute(CU_DEVICE_ATTRIBUTE_WARP_SIZE), 0);
    EXPECT_LE(sharedPerBlock, sharedOptIn);
    // The largest block a kernel can opt into must still fit one multiprocessor together with the
    // memory held in reserve; otherwise a permitted block could never be resident.
    EXPECT_LE(sharedOptIn + reservedShared, sharedPerProcessor);
    EXPECT_LE(Attribute(CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_BLOCK), Attribute(82));
    EXPECT_GE(Attribute(106) * threadsPerBlock, threadsPerProcessor);  // block slots never the only limit
    // Features the device lacks read 0; those it has, 1.
    EXPECT_EQ(Attribute(83), 0);  // managed memory
    EXPECT_EQ(Attribute(95), 0);  // cooperative launch
    EXPECT_EQ(Attribute(CU_DEVICE_ATTRIBUTE_UNIFIED_ADDRESSING), 1);
    EXPECT_EQ(Attribute(78), 1);   // stream priorities
    EXPECT_EQ(Attribute(102), 1);  // virtual memory management
}

TEST_F(DeviceTest, EachDeviceHasItsOwnBusAndIdentity) {
    ASSERT_TRUE(Set("device_count", "2"));
    // Neighbouring devices sit on consecutive buses, an order the bus id test below builds on to
    // find an empty bus.
    EXPECT_EQ(Attribute(CU_DEVICE_ATTRIBUTE_PCI_BUS_ID, 1), Attribute(CU_DEVICE_ATTRIBUTE_PCI_BUS_ID, 0) + 1);
    CUuuid first{}, second{}, again{};
    ASSERT_EQ(sg::cuDeviceGetUuid(&first, 0), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuDeviceGetUuid(&second, 1), CUDA_SUCCESS);
    // The newer form must give the same 16 bytes as the base form for the same device, while two
    // devices must differ.
    ASSERT_EQ(sg::cuDeviceGetUuid_v2(&again, 0), CUDA_SUCCESS);
    EXPECT_NE(std::memcmp(first.bytes, second.bytes, 16), 0);
    EXPECT_EQ(std::memcmp(first.bytes, again.bytes, 16), 0);
    EXPECT_EQ(sg::cuDeviceGetUuid(&first, 2), CUDA_ERROR_INVALID_DEVICE);
    EXPECT_EQ(sg::cuDeviceGetUuid(nullptr, 0), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(DeviceTest, PciBusIdsNameTheDevices) {
    ASSERT_TRUE(Set("device_count", "2"));
    // A round trip: the id printed for a device must lead back to the same index. Starting found
    // at -1 keeps an unwritten result from passing for device 0.
    for (CUdevice device = 0; device < 2; ++device) {
        char id[32] = {};
        ASSERT_EQ(sg::cuDeviceGetPCIBusId(id, sizeof id, device), CUDA_SUCCESS);
        CUdevice found = -1;
        EXPECT_EQ(sg::cuDeviceGetByPCIBusId(&found, id), CUDA_SUCCESS) << id;
        EXPECT_EQ(found, device) << id;
        // The attributes name the same place.
        char fromAttributes[32];
        // Domain and bus are written in hexadecimal with leading zeros, and the device and
        // function are 0. Domain 0 and bus 2 would give 0000:02:00.0.
        std::snprintf(fromAttributes, sizeof fromAttributes, "%04x:%02x:00.0",
                      Attribute(CU_DEVICE_ATTRIBUTE_PCI_DOMAIN_ID, device),
                      Attribute(CU_DEVICE_ATTRIBUTE_PCI_BUS_ID, device));
        EXPECT_STREQ(fromAttributes, id);
    }
    // Device 1 is used from here on, so that a lookup which merely falls back to device 0 is
    // noticed.
    char id[32] = {};
    ASSERT_EQ(sg::cuDeviceGetPCIBusId(id, sizeof id, 1), CUDA_SUCCESS);
    const std::string full(id);  // domain:bus:device.function
    const int domain = Attribute(CU_DEVICE_ATTRIBUTE_PCI_DOMAIN_ID, 1);
    const int bus = Attribute(CU_DEVICE_ATTRIBUTE_PCI_BUS_ID, 1);
    char noDevice[32], otherDomain[32];
    // The host's devices sit on neighbouring buses: the one above the last holds none.
    std::snprintf(noDevice, sizeof noDevice, "%04x:%02x:00.0", domain, bus + 1);
    // The modulo keeps the domain within four hexadecimal digits: ffff wraps to 0000 and does not
    // become a five-digit text that would be refused for its form.
    std::snprintf(otherDomain, sizeof otherDomain, "%04x:%02x:00.0", (domain + 1) % 0x10000, bus);
    // Separates two kinds of failure. Text that is well formed but names no device gives
    // CUDA_ERROR_INVALID_DEVICE, and text that does not parse gives CUDA_ERROR_INVALID_VALUE.
    // Shortened ids are accepted: from 0000:02:00.0 the rows make 0000:02:00 and 02:00.0.
    const struct {
        std::string text;
        CUresult result;
    } forms[] = {
        {full, CUDA_SUCCESS},
        {full.substr(0, full.rfind('.')), CUDA_SUCCESS},  // without the function
        // Without the domain: on domain 0.
        {full.substr(full.find(':') + 1), domain == 0 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_DEVICE},
        {noDevice, CUDA_ERROR_INVALID_DEVICE},
        {otherDomain, CUDA_ERROR_INVALID_DEVICE},
        {full.substr(0, full.rfind('.')) + ".1", CUDA_ERROR_INVALID_DEVICE},  // another function
        {full + "x", CUDA_ERROR_INVALID_VALUE},
        {"bus one", CUDA_ERROR_INVALID_VALUE},
        {"", CUDA_ERROR_INVALID_VALUE},
    };
    for (const auto& form : forms) {
        CUdevice found = -1;
        EXPECT_EQ(sg::cuDeviceGetByPCIBusId(&found, form.text.c_str()), form.result) << form.text;
        // Only a successful lookup promises a device; after a refusal the content of found is left
        // unchecked.
        if (form.result == CUDA_SUCCESS) {
            EXPECT_EQ(found, 1) << form.text;
        }
    }
    // A short buffer gets as much as fits, terminated.
    char shortId[5];
    std::memset(shortId, 'x', sizeof shortId);
    ASSERT_EQ(sg::cuDeviceGetPCIBusId(shortId, sizeof shortId, 1), CUDA_SUCCESS);
    // Five bytes hold the four digits of the domain and the terminator. The buffer was filled with
    // x, so the terminator must have been written by the call.
    EXPECT_EQ(std::string(shortId), full.substr(0, 4));
    EXPECT_EQ(sg::cuDeviceGetPCIBusId(id, 0, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuDeviceGetPCIBusId(id, sizeof id, 2), CUDA_ERROR_INVALID_DEVICE);
}

TEST_F(DeviceTest, PeerAttributesAgreeWithPeerAccess) {
    ASSERT_TRUE(Set("device_count", "2"));
    int canAccess = -1, value = -1;
    ASSERT_EQ(sg::cuDeviceCanAccessPeer(&canAccess, 0, 1), CUDA_SUCCESS);
    // Two ways to ask one question. The test requires them to agree and leaves open whether the
    // answer is yes or no.
    ASSERT_EQ(sg::cuDeviceGetP2PAttribute(&value, CU_DEVICE_P2P_ATTRIBUTE_ACCESS_SUPPORTED, 0, 1), CUDA_SUCCESS);
    EXPECT_EQ(value, canAccess);
    EXPECT_EQ(sg::cuDeviceGetP2PAttribute(&value, CU_DEVICE_P2P_ATTRIBUTE_NATIVE_ATOMIC_SUPPORTED, 1, 0), CUDA_SUCCESS);
    EXPECT_EQ(value, 0);
    // A device is not a peer of itself, so equal indices count as an invalid device, just like the
    // index 2 that does not exist.
    EXPECT_EQ(sg::cuDeviceGetP2PAttribute(&value, CU_DEVICE_P2P_ATTRIBUTE_ACCESS_SUPPORTED, 0, 0),
              CUDA_ERROR_INVALID_DEVICE);
    EXPECT_EQ(sg::cuDeviceGetP2PAttribute(&value, CU_DEVICE_P2P_ATTRIBUTE_ACCESS_SUPPORTED, 0, 2),
              CUDA_ERROR_INVALID_DEVICE);
    // 0 and 99 lie outside the peer attributes; both devices are valid here, so the attribute
    // alone causes the refusal.
    EXPECT_EQ(sg::cuDeviceGetP2PAttribute(&value, 0, 0, 1), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuDeviceGetP2PAttribute(&value, 99, 0, 1), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuDeviceGetP2PAttribute(nullptr, CU_DEVICE_P2P_ATTRIBUTE_ACCESS_SUPPORTED, 0, 1),
              CUDA_ERROR_INVALID_VALUE);
}

// ---- contexts ----------------------------------------------------------------------

TEST_F(DeviceTest, ContextsTakeEveryFlagOfTheCurrentHeader) {
    // Each accepted set must come back unchanged from cuCtxGetFlags. 0x01 and 0x02 are the spin
    // and yield schedules; 0x03 asks for both and is refused, whereas 0x04 | 0x08 joins a schedule
    // with an independent flag.
    const struct {
        unsigned flags;
        CUresult result;
    } cases[] = {
        {0x00, CUDA_SUCCESS},
        {0x04 | 0x08, CUDA_SUCCESS},
        {CU_CTX_COREDUMP_ENABLE, CUDA_SUCCESS},
        {CU_CTX_USER_COREDUMP_ENABLE, CUDA_SUCCESS},
        {CU_CTX_SYNC_MEMOPS | 0x01, CUDA_SUCCESS},
        {0x100, CUDA_ERROR_INVALID_VALUE},
        {0x03, CUDA_ERROR_INVALID_VALUE},  // two schedules at once
    };
    for (const auto& c : cases) {
        CUcontext context = nullptr;
        ASSERT_EQ(sg::cuCtxCreate(&context, c.flags, 0), c.result) << c.flags;
        // A refused creation leaves no context to query or destroy, so the rest of the pass is
        // skipped.
        if (c.result != CUDA_SUCCESS) continue;
        unsigned flags = 0xdead;
        EXPECT_EQ(sg::cuCtxGetFlags(&flags), CUDA_SUCCESS);
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(sg::cuCtxDestroy(context), CUDA_SUCCESS);
    }
    unsigned flags = 0;
    // The contexts made above are destroyed, so none is current. The next call shows that a null
    // result pointer is reported ahead of the missing context.
    EXPECT_EQ(sg::cuCtxGetFlags(&flags), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(sg::cuCtxGetFlags(nullptr), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(DeviceTest, NewerContextCreationForms) {
    CUcontext context = nullptr, current = nullptr;
    // A null parameter block means no special wishes, and the new context becomes current as with
    // the older forms.
    ASSERT_EQ(sg::cuCtxCreate_v4(&context, nullptr, CU_CTX_SYNC_MEMOPS, 0), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuCtxGetCurrent(&current), CUDA_SUCCESS);
    EXPECT_EQ(current, context);
    EXPECT_EQ(sg::cuCtxDestroy(context), CUDA_SUCCESS);

    // A zeroed block must act like a null one: it holds no affinity entries.
    CUctxCreateParams none{};
    ASSERT_EQ(sg::cuCtxCreate_v4(&context, &none, 0, 0), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuCtxDestroy(context), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuCtxCreate_v3(&context, nullptr, 0, 0, 0), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuCtxDestroy(context), CUDA_SUCCESS);

    // The device cannot set part of itself aside for a context.
    CUexecAffinityParam affinity{};
    // One affinity entry and its count, with nothing in the third field. It is well formed, so the
    // refusal concerns the feature and not the arguments.
    CUctxCreateParams withAffinity{&affinity, 1, nullptr};
    // 224 is CUDA_ERROR_UNSUPPORTED_EXEC_AFFINITY. The call with a null array and a count of 1
    // gets CUDA_ERROR_INVALID_VALUE instead, because there the arguments contradict each other.
    EXPECT_EQ(sg::cuCtxCreate_v4(&context, &withAffinity, 0, 0), 224);
    EXPECT_EQ(sg::cuCtxCreate_v3(&context, &affinity, 1, 0, 0), 224);
    EXPECT_EQ(sg::cuCtxCreate_v3(&context, nullptr, 1, 0, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuCtxCreate_v4(&context, nullptr, 0x100, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuCtxCreate_v4(&context, nullptr, 0, 1), CUDA_ERROR_INVALID_DEVICE);
    // Shows that the refused creations left no context behind and that the successful ones were
    // all destroyed.
    EXPECT_EQ(Query("contexts"), 0);
}

// Follows the retain count through a whole life: two retains, two releases, one release too many,
// then a new life. The context counter and the state query are read at each turn, so a context
// that ends too early or lingers is seen.
TEST_F(DeviceTest, PrimaryContextLivesFromFirstRetainToLastRelease) {
    CUcontext first = nullptr, second = nullptr, current = nullptr;
    unsigned flags = 0;
    int active = -1;
    ASSERT_EQ(sg::cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_SUCCESS);
    EXPECT_EQ(active, 0);
    ASSERT_EQ(sg::cuDevicePrimaryCtxRetain(&first, 0), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuDevicePrimaryCtxRetain(&second, 0), CUDA_SUCCESS);
    // A second retain hands out the same context and raises the count; the counter below stays at
    // 1.
    EXPECT_EQ(first, second);
    EXPECT_EQ(Query("contexts"), 1);
    // Retaining does not make it current; pushing does, and it works as any context.
    ASSERT_EQ(sg::cuCtxGetCurrent(&current), CUDA_SUCCESS);
    EXPECT_EQ(current, nullptr);
    ASSERT_EQ(sg::cuCtxPushCurrent(first), CUDA_SUCCESS);
    CUdeviceptr block = 0;
    EXPECT_EQ(sg::cuMemAlloc(&block, MiB), CUDA_SUCCESS);
    // The primary context belongs to the device and ends by release or reset. cuCtxDestroy refuses
    // it even while it is valid and current.
    EXPECT_EQ(sg::cuCtxDestroy(first), CUDA_ERROR_INVALID_CONTEXT);
    ASSERT_EQ(sg::cuCtxPopCurrent(&current), CUDA_SUCCESS);

    // One of two retains is given back, so the context stays active. The newer name and the base
    // name of the release work on the same count.
    EXPECT_EQ(sg::cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_SUCCESS);
    EXPECT_EQ(active, 1);
    EXPECT_EQ(sg::cuDevicePrimaryCtxRelease(0), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_SUCCESS);
    EXPECT_EQ(active, 0);
    EXPECT_EQ(Query("contexts"), 0);
    EXPECT_EQ(Query("allocations"), 0);  // its memory went with it
    // The handle value is known but stands for nothing until the next retain. The same holds for a
    // release without a matching retain.
    EXPECT_EQ(sg::cuCtxPushCurrent(first), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(sg::cuDevicePrimaryCtxRelease(0), CUDA_ERROR_INVALID_CONTEXT);

    // Retained again, it comes back under the same handle, new and usable:
    // a program may keep the handle across its releases.
    CUcontext again = nullptr;
    ASSERT_EQ(sg::cuDevicePrimaryCtxRetain(&again, 0), CUDA_SUCCESS);
    EXPECT_EQ(again, first);
    EXPECT_EQ(Query("contexts"), 1);
    ASSERT_EQ(sg::cuCtxPushCurrent(first), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuMemAlloc(&block, MiB), CUDA_SUCCESS);
    // Counts only the new block; the one allocated in the first life did not come back with the
    // handle.
    EXPECT_EQ(Query("allocations"), 1);
    ASSERT_EQ(sg::cuCtxPopCurrent(&current), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuDevicePrimaryCtxRelease(0), CUDA_SUCCESS);
    EXPECT_EQ(Query("contexts"), 0);
}

TEST_F(DeviceTest, PrimaryContextFlagsAndReset) {
    // Set while the primary context is inactive, which the older form requires. The flags are kept
    // and apply when the retain creates the context.
    ASSERT_EQ(sg::cuDevicePrimaryCtxSetFlags(0, CU_CTX_SCHED_BLOCKING_SYNC), CUDA_SUCCESS);
    CUcontext primary = nullptr;
    ASSERT_EQ(sg::cuDevicePrimaryCtxRetain(&primary, 0), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuCtxPushCurrent(primary), CUDA_SUCCESS);
    unsigned flags = 0;
    ASSERT_EQ(sg::cuCtxGetFlags(&flags), CUDA_SUCCESS);
    EXPECT_EQ(flags, unsigned{CU_CTX_SCHED_BLOCKING_SYNC});
    // Only the newer form changes the flags of an active primary context.
    EXPECT_EQ(sg::cuDevicePrimaryCtxSetFlags(0, CU_CTX_SCHED_SPIN), CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE);
    EXPECT_EQ(sg::cuDevicePrimaryCtxSetFlags_v2(0, CU_CTX_SCHED_SPIN), CUDA_SUCCESS);
    // The change reaches the context that is already current; it does not wait for the next
    // creation.
    ASSERT_EQ(sg::cuCtxGetFlags(&flags), CUDA_SUCCESS);
    EXPECT_EQ(flags, unsigned{CU_CTX_SCHED_SPIN});
    EXPECT_EQ(sg::cuDevicePrimaryCtxSetFlags_v2(0, 0x03), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuDevicePrimaryCtxSetFlags_v2(1, 0), CUDA_ERROR_INVALID_DEVICE);

    // A reset ends it whatever its retains; its flags stay.
    ASSERT_EQ(sg::cuDevicePrimaryCtxRetain(&primary, 0), CUDA_SUCCESS);
    // Two retains are outstanding at this point, and one reset ends the context regardless. State
    // and counter are read afterwards to confirm it.
    EXPECT_EQ(sg::cuDevicePrimaryCtxReset_v2(0), CUDA_SUCCESS);
    int active = -1;
    ASSERT_EQ(sg::cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_SUCCESS);
    EXPECT_EQ(active, 0);
    EXPECT_EQ(flags, unsigned{CU_CTX_SCHED_SPIN});
    EXPECT_EQ(Query("contexts"), 0);
    CUdeviceptr block = 0;
    // The ended context was pushed and not popped, yet work on this thread is refused, because
    // what it refers to is no longer alive.
    EXPECT_EQ(sg::cuMemAlloc(&block, MiB), CUDA_ERROR_INVALID_CONTEXT);
    CUcontext again = nullptr;
    ASSERT_EQ(sg::cuDevicePrimaryCtxRetain(&again, 0), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuDevicePrimaryCtxRelease(0), CUDA_SUCCESS);
    // A reset is also accepted when the primary context is already inactive.
    EXPECT_EQ(sg::cuDevicePrimaryCtxReset(0), CUDA_SUCCESS);

    EXPECT_EQ(sg::cuDevicePrimaryCtxRetain(nullptr, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuDevicePrimaryCtxRetain(&again, 3), CUDA_ERROR_INVALID_DEVICE);
    EXPECT_EQ(sg::cuDevicePrimaryCtxGetState(0, nullptr, &active), CUDA_ERROR_INVALID_VALUE);
    // Makes the next retain return code 2, CUDA_ERROR_OUT_OF_MEMORY, although this test has called
    // the function before. The counter then shows that a failed retain creates nothing.
    ASSERT_TRUE(Set("fail", "cuDevicePrimaryCtxRetain:1:2"));
    EXPECT_EQ(sg::cuDevicePrimaryCtxRetain(&again, 0), CUDA_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(Query("contexts"), 0);
}

TEST_F(DeviceTest, StreamPriorities) {
    WithContext();
    // Both start at 1, which lies outside the expected range, so each must be written by the call.
    int least = 1, greatest = 1;
    ASSERT_EQ(sg::cuCtxGetStreamPriorityRange(&least, &greatest), CUDA_SUCCESS);
    EXPECT_EQ(least, 0);
    // A lower number means a higher priority, so the greatest priority is the smaller value.
    EXPECT_LT(greatest, least);
    EXPECT_EQ(sg::cuCtxGetStreamPriorityRange(nullptr, nullptr), CUDA_SUCCESS);
    CUstream stream = nullptr;
    ASSERT_EQ(sg::cuStreamCreateWithPriority(&stream, CU_STREAM_NON_BLOCKING, greatest), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuStreamSynchronize(stream), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuStreamDestroy(stream), CUDA_SUCCESS);
    // Flag 0x2 is not one a stream accepts; the priority of 0 is valid, so the flag alone is to
    // blame.
    EXPECT_EQ(sg::cuStreamCreateWithPriority(&stream, 0x2, 0), CUDA_ERROR_INVALID_VALUE);
}

// 801 is CUDA_ERROR_NOT_SUPPORTED. The handles passed in were never filled and the event is null:
// the missing feature is reported, not the state of the arguments.
TEST_F(DeviceTest, InterprocessSharingIsNotSupported) {
    WithContext();
    CUipcMemHandle memory{};
    CUipcEventHandle event{};
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, MiB), CUDA_SUCCESS);
    CUevent timing = nullptr;
    EXPECT_EQ(sg::cuIpcGetMemHandle(&memory, block), 801);
    EXPECT_EQ(sg::cuIpcOpenMemHandle_v2(&block, memory, 1), 801);
    EXPECT_EQ(sg::cuIpcCloseMemHandle(block), 801);
    EXPECT_EQ(sg::cuIpcGetEventHandle(&event, timing), 801);
    EXPECT_EQ(sg::cuIpcOpenEventHandle(&timing, event), 801);
}

// ---- occupancy ---------------------------------------------------------------------

namespace {

// Tells the calculator how much dynamic shared memory a block of a given size needs; 128 threads
// ask for 1024 bytes. The cast comes before the product, so it is formed in size_t.
size_t EightBytesPerThread(int blockSize) { return static_cast<size_t>(blockSize) * 8; }

// Entries whose demands are known: few registers, many registers (128 a
// thread), and a thread limit with a static shared array.
constexpr const char* OccupancyModule = R"(
.version 7.0
.target sm_52
.address_size 64
.visible .entry Light(.param .u64 data)
{
    .reg .b32 %r<4>;
    ret;
}
.visible .entry Heavy(.param .u64 data)
{
    .reg .b64 %rd<64>;
    ret;
}
.visible .entry Limited(.param .u32 value)
.maxntid 128, 1, 1
{
    .shared .align 4 .b8 scratch[1024];
    ret;
}
)";

}  // namespace

// Each row is built so that one known limit decides how many blocks fit: threads, block slots,
// registers or shared memory. Expected values are derived from the device's own attributes, so the
// test still holds if those change.
TEST_F(DeviceTest, OccupancyFollowsTheResidencyLimits) {
    WithContext();
    CUmodule module = nullptr;
    ASSERT_EQ(sg::cuModuleLoadData(&module, OccupancyModule), CUDA_SUCCESS);
    // Light is bounded by threads or block slots only. Heavy declares 64 registers of 64 bits,
    // which count as 128 of 32 bits for each thread.
    const CUfunction light = Function(module, "Light");
    const CUfunction heavy = Function(module, "Heavy");
    const CUfunction limited = Function(module, "Limited");  // 128 threads, 1 KiB shared
    const int threadsPerProcessor = Attribute(CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR);
    const int registersPerProcessor = Attribute(82);
    const int blockSlots = Attribute(106);
    const int sharedPerProcessor = Attribute(81);
    const int reserved = Attribute(111);
    // Heavy needs 128 registers for each of 128 threads, 16384 a block. 100 threads count as 128,
    // because partly filled warps take a whole warp's room. Limited with 8192 dynamic bytes takes
    // 1024 + 8192 plus the reserve.
    const struct {
        CUfunction function;
        int blockSize;
        size_t dynamicShared;
        int blocks;
    } cases[] = {
        {light, 1024, 0, threadsPerProcessor / 1024},
        {light, 256, 0, threadsPerProcessor / 256},
        {light, 32, 0, blockSlots},                            // block slots run out first
        {light, 100, 0, threadsPerProcessor / 128},            // whole warps
        {heavy, 128, 0, registersPerProcessor / (128 * 128)},  // registers run out first
        {limited, 128, 0, threadsPerProcessor / 128},
        {limited, 256, 0, 0},  // beyond the function's limit
        {limited, 64, 8192, sharedPerProcessor / (1024 + 8192 + reserved)},
        {limited, 64, 48 * 1024, 0},  // with its static share, beyond a block's
    };
    for (const auto& c : cases) {
        int blocks = -1;
        // A block that cannot run at all is a valid question: the call succeeds and the answer is
        // 0.
        EXPECT_EQ(sg::cuOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, c.function, c.blockSize, c.dynamicShared),
                  CUDA_SUCCESS);
        EXPECT_EQ(blocks, c.blocks) << c.blockSize << " threads, " << c.dynamicShared << " bytes";
        // Flag 1 is accepted and must not change the result; flag 2, tried further down, is
        // refused.
        EXPECT_EQ(sg::cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, c.function, c.blockSize,
                                                                           c.dynamicShared, 1),
                  CUDA_SUCCESS);
        EXPECT_EQ(blocks, c.blocks);
    }
    int blocks = 0;
    EXPECT_EQ(sg::cuOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, nullptr, 128, 0), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sg::cuOccupancyMaxActiveBlocksPerMultiprocessor(nullptr, light, 128, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, light, 128, 0, 2),
              CUDA_ERROR_INVALID_VALUE);
    // A block size of 0 would leave nothing to divide by, so it is refused and not answered.
    EXPECT_EQ(sg::cuOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, light, 0, 0), CUDA_ERROR_INVALID_VALUE);
}

// Does not fix the block size the library suggests, only what must follow from it: the suggestion
// is fed back into the occupancy query, and the blocks found must fill the multiprocessor.
TEST_F(DeviceTest, PotentialBlockSizeFillsTheMultiprocessor) {
    WithContext();
    CUmodule module = nullptr;
    ASSERT_EQ(sg::cuModuleLoadData(&module, OccupancyModule), CUDA_SUCCESS);
    const CUfunction light = Function(module, "Light");
    const CUfunction limited = Function(module, "Limited");
    const int processors = Attribute(CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT);
    const int threadsPerProcessor = Attribute(CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR);
    // The callback gives the dynamic shared memory for a block size; where it is null, the fixed
    // size of 0 in the call applies. A limit of 0 means that the caller sets none.
    const struct {
        CUfunction function;
        CUoccupancyB2DSize sharedForBlock;
        int limit;
    } cases[] = {
        {light, nullptr, 0},
        {light, EightBytesPerThread, 0},
        {light, nullptr, 64},
        {limited, nullptr, 0},
    };
    for (const auto& c : cases) {
        int minGrid = -1, blockSize = -1, blocks = -1;
        ASSERT_EQ(sg::cuOccupancyMaxPotentialBlockSize(&minGrid, &blockSize, c.function, c.sharedForBlock, 0, c.limit),
                  CUDA_SUCCESS);
        // Asks the callback again for the size that was chosen, so both calculations work with the
        // same shared memory.
        const size_t shared = c.sharedForBlock ? c.sharedForBlock(blockSize) : 0;
        ASSERT_EQ(sg::cuOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, c.function, blockSize, shared),
                  CUDA_SUCCESS);
        EXPECT_GT(blockSize, 0);
        // The smallest grid that keeps the whole device busy: the resident blocks of one
        // multiprocessor times the number of multiprocessors.
        EXPECT_EQ(minGrid, blocks * processors);
        if (c.limit > 0) {
            EXPECT_LE(blockSize, c.limit);
            // Small blocks may use up the slots before the threads. With 16 slots and 1536
            // threads, a limit of 64 would reach 64 * 16 = 1024 threads and no more.
            EXPECT_EQ(blocks * blockSize, std::min(c.limit * Attribute(106), threadsPerProcessor));
        } else {
            EXPECT_EQ(blocks * blockSize, threadsPerProcessor) << blockSize;  // nothing else limits these
        }
    }
    int minGrid = 0, blockSize = 0;
    EXPECT_EQ(sg::cuOccupancyMaxPotentialBlockSizeWithFlags(&minGrid, &blockSize, limited, nullptr, 0, 0, 0),
              CUDA_SUCCESS);
    // No limit is passed, so the bound of 128 comes from the .maxntid line of the function itself.
    EXPECT_LE(blockSize, 128);
    EXPECT_EQ(sg::cuOccupancyMaxPotentialBlockSize(nullptr, &blockSize, light, nullptr, 0, 0),
              CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuOccupancyMaxPotentialBlockSize(&minGrid, &blockSize, nullptr, nullptr, 0, 0),
              CUDA_ERROR_INVALID_HANDLE);

    size_t available = 0;
    // Asks how much dynamic shared memory each block may use if 4 blocks of 128 threads are to be
    // resident. The next two checks bracket the answer: that amount still allows 4 blocks, and
    // 1024 bytes more does not.
    ASSERT_EQ(sg::cuOccupancyAvailableDynamicSMemPerBlock(&available, limited, 4, 128), CUDA_SUCCESS);
    int blocks = 0;
    ASSERT_EQ(sg::cuOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, limited, 128, available), CUDA_SUCCESS);
    EXPECT_GE(blocks, 4);
    ASSERT_EQ(sg::cuOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, limited, 128, available + 1024), CUDA_SUCCESS);
    EXPECT_LT(blocks, 4);
    // 64 blocks of 128 threads would be 8192 threads on one multiprocessor.
    ASSERT_EQ(sg::cuOccupancyAvailableDynamicSMemPerBlock(&available, limited, 64, 128), CUDA_SUCCESS);
    EXPECT_EQ(available, 0u);  // more blocks than ever fit
}

// ---- lookup --------------------------------------------------------------------------

TEST_F(DeviceTest, ProcAddressLooksUpTheNewestFormTheCallerKnows) {
    sg::softgpuReset();  // before cuInit, as a runtime looks up cuInit itself
    // The version stands for the interface the caller was built against. The lookup returns the
    // newest form that is not newer than it, so cuCtxCreate leads to three different functions at
    // 3020, 11040 and 13000.
    const struct {
        const char* symbol;
        int version;
        const char* expected;
    } cases[] = {
        {"cuInit", 12000, "cuInit"},
        {"cuMemAlloc", 12000, "cuMemAlloc_v2"},
        {"cuCtxCreate", 3020, "cuCtxCreate_v2"},
        {"cuCtxCreate", 11040, "cuCtxCreate_v3"},
        {"cuCtxCreate", 13000, "cuCtxCreate_v4"},
        {"cuDevicePrimaryCtxSetFlags", 10000, "cuDevicePrimaryCtxSetFlags"},
        {"cuDevicePrimaryCtxSetFlags", 11000, "cuDevicePrimaryCtxSetFlags_v2"},
        {"cuGetProcAddress", 11030, "cuGetProcAddress"},
        {"cuGetProcAddress", 12000, "cuGetProcAddress_v2"},
        {"cuEventElapsedTime", 13000, "cuEventElapsedTime_v2"},
    };
    for (const auto& c : cases) {
        // None of these functions depends on a default stream, so the three flag values must give
        // the same address.
        for (const cuuint64_t flags : {0ull, 1ull, 2ull}) {
            void* function = nullptr;
            CUdriverProcAddressQueryResult status = -1;
            EXPECT_EQ(sg::cuGetProcAddress_v2(c.symbol, &function, c.version, flags, &status), CUDA_SUCCESS)
                << c.symbol;
            EXPECT_EQ(status, CU_GET_PROC_ADDRESS_SUCCESS);
            EXPECT_EQ(function, dlsym(sg::library, c.expected)) << c.symbol << " " << c.version;
            // Guards the comparison above: if the expected name were not exported, both sides
            // could be null and still be equal.
            EXPECT_NE(function, nullptr);
        }
    }
    // Separates a name the library does not know from one it knows only for later versions. The
    // call fails in the same way for both, so the status is the only means to tell them apart.
    const struct {
        const char* symbol;
        int version;
        CUdriverProcAddressQueryResult status;
    } missing[] = {
        {"cuNoSuchFunction", 13000, CU_GET_PROC_ADDRESS_SYMBOL_NOT_FOUND},
        {"cuMemAlloc_v2", 13000, CU_GET_PROC_ADDRESS_SYMBOL_NOT_FOUND},   // symbols carry no suffix
        {"cuTexRefCreate", 13000, CU_GET_PROC_ADDRESS_SYMBOL_NOT_FOUND},  // a feature the device lacks
        {"cuGetErrorString", 5050, CU_GET_PROC_ADDRESS_VERSION_NOT_SUFFICIENT},
    };
    for (const auto& m : missing) {
        // Starts as its own address, simply a value that is not null, to show that a failed lookup
        // clears the pointer.
        void* function = &function;
        CUdriverProcAddressQueryResult status = -1;
        EXPECT_EQ(sg::cuGetProcAddress_v2(m.symbol, &function, m.version, 0, &status), CUDA_ERROR_NOT_FOUND)
            << m.symbol;
        EXPECT_EQ(status, m.status) << m.symbol;
        EXPECT_EQ(function, nullptr);
    }
    void* function = nullptr;
    // The older form has no status argument; it must answer without one and still refuse null
    // arguments and the unknown flag 4.
    EXPECT_EQ(sg::cuGetProcAddress("cuInit", &function, 12000, 0), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuGetProcAddress(nullptr, &function, 12000, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuGetProcAddress("cuInit", nullptr, 12000, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuGetProcAddress("cuInit", &function, 12000, 4), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(DeviceTest, NewerNamesAnswerAsTheirBase) {
    // Every name of the device's own list is exported; a newer one counts
    // with its base.
#define CUDA_DRIVER_EXTRA_ENTRY(name, version, params) EXPECT_NE(sg::name, nullptr) << #name;
// The included list expands once through both macros. An entry must fill its slot in the binding,
// and an alias must have the same address as its target. Names added to the list are checked
// without further work here.
#define CUDA_DRIVER_EXTRA_ALIAS(name, target, version) \
    EXPECT_EQ(dlsym(sg::library, #name), dlsym(sg::library, #target)) << #name;
#include "cuda_driver_extra_entry_points.def"
    CUuuid uuid{};
    ASSERT_EQ(sg::cuDeviceGetUuid_v2(&uuid, 0), CUDA_SUCCESS);
    // A single call was made, through the newer name, and it counts under both names. Looking
    // functions up does not add to the counter.
    EXPECT_EQ(Query("calls:cuDeviceGetUuid"), 1);
    EXPECT_EQ(Query("calls:cuDeviceGetUuid_v2"), 1);
}

// ---- streams, host calls and the rest ------------------------------------------------

namespace {

// Carries results from the host functions back to the test through their void* argument. It must
// live until the stream is synchronised, and the fields may be read only after that. The status
// starts at -1 so that success has to be delivered.
struct HostCalls {
    std::vector<int> order;
    unsigned seen = 0;
    const unsigned* watched = nullptr;
    CUstream callbackStream = nullptr;
    CUresult callbackStatus = -1;
};

void FirstHostCall(void* data) {
    auto* calls = static_cast<HostCalls*>(data);
    calls->order.push_back(1);
    // Reads device memory directly at the moment this call's turn comes, so the value shows which
    // earlier work on the stream had finished.
    calls->seen = *calls->watched;  // device memory is host memory
}

// The older callback form also receives the stream and a status, which the test compares with what
// it queued.
void SecondHostCall(CUstream stream, CUresult status, void* data) {
    auto* calls = static_cast<HostCalls*>(data);
    calls->order.push_back(2);
    calls->callbackStream = stream;
    calls->callbackStatus = status;
}

}  // namespace

TEST_F(DeviceTest, HostCallsRunInStreamOrder) {
    WithContext();
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, MiB), CUDA_SUCCESS);
    CUstream stream = nullptr;
    ASSERT_EQ(sg::cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS);
    // Runs once on a created stream and once on the null stream. The cast gives both list elements
    // one type, without which the loop would not compile.
    for (const CUstream on : {stream, static_cast<CUstream>(nullptr)}) {
        HostCalls calls;
        calls.watched = reinterpret_cast<const unsigned*>(block);
        ASSERT_EQ(sg::cuMemsetD32Async(block, 0, MiB / 4, on), CUDA_SUCCESS);
        // Two fills with different values: seeing 5 proves that the host call waited for both, and
        // seeing 0 would mean that it overtook the second.
        ASSERT_EQ(sg::cuMemsetD32Async(block, 5, MiB / 4, on), CUDA_SUCCESS);
        ASSERT_EQ(sg::cuLaunchHostFunc(on, FirstHostCall, &calls), CUDA_SUCCESS);
        ASSERT_EQ(sg::cuStreamAddCallback(on, SecondHostCall, &calls, 0), CUDA_SUCCESS);
        // Has to come before the checks and before calls goes out of scope, since the queued
        // functions write into it.
        ASSERT_EQ(sg::cuStreamSynchronize(on), CUDA_SUCCESS);
        EXPECT_EQ(calls.order, (std::vector<int>{1, 2}));
        EXPECT_EQ(calls.seen, 5u);
        EXPECT_EQ(calls.callbackStream, on);
        EXPECT_EQ(calls.callbackStatus, CUDA_SUCCESS);
    }
    // A fresh record for the refused calls. Its order must still be empty at the end, which shows
    // that none of them queued its function.
    HostCalls calls;
    EXPECT_EQ(sg::cuStreamAddCallback(stream, SecondHostCall, &calls, 1), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuLaunchHostFunc(stream, nullptr, &calls), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuLaunchHostFunc(reinterpret_cast<CUstream>(8), FirstHostCall, &calls), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_TRUE(calls.order.empty());
}

TEST_F(DeviceTest, StreamsReportPriorityFlagsAndContext) {
    const CUcontext context = WithContext();
    // A request outside the range is moved to the nearest end and not refused. The rows show a
    // range from -5 to 0: -100 becomes -5 and 7 becomes 0.
    const struct {
        int asked;
        int kept;
    } priorities[] = {{0, 0}, {-3, -3}, {-100, -5}, {7, 0}};
    for (const auto& p : priorities) {
        CUstream stream = nullptr;
        ASSERT_EQ(sg::cuStreamCreateWithPriority(&stream, CU_STREAM_NON_BLOCKING, p.asked), CUDA_SUCCESS);
        int priority = 99;
        unsigned flags = 99;
        CUcontext owner = nullptr;
        ASSERT_EQ(sg::cuStreamGetPriority(stream, &priority), CUDA_SUCCESS);
        ASSERT_EQ(sg::cuStreamGetFlags(stream, &flags), CUDA_SUCCESS);
        ASSERT_EQ(sg::cuStreamGetCtx(stream, &owner), CUDA_SUCCESS);
        EXPECT_EQ(priority, p.kept) << p.asked;
        EXPECT_EQ(flags, unsigned{CU_STREAM_NON_BLOCKING});
        EXPECT_EQ(owner, context);
        ASSERT_EQ(sg::cuStreamDestroy(stream), CUDA_SUCCESS);
    }
    int priority = 99;
    unsigned flags = 99;
    CUcontext owner = nullptr;
    // The null stream answers the same questions without having been created: priority 0, no
    // flags, and the current context as its owner.
    ASSERT_EQ(sg::cuStreamGetPriority(nullptr, &priority), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuStreamGetFlags(nullptr, &flags), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuStreamGetCtx(nullptr, &owner), CUDA_SUCCESS);
    EXPECT_EQ(priority, 0);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(owner, context);
    EXPECT_EQ(sg::cuStreamGetFlags(reinterpret_cast<CUstream>(8), &flags), CUDA_ERROR_INVALID_HANDLE);
    // The stream is valid here, so only the null result pointer can cause the refusal.
    EXPECT_EQ(sg::cuStreamGetPriority(nullptr, nullptr), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(DeviceTest, EventsRecordWithFlags) {
    WithContext();
    CUevent event = nullptr;
    ASSERT_EQ(sg::cuEventCreate(&event, 0), CUDA_SUCCESS);
    // Recorded twice on the null stream, because an event may be recorded again; the external flag
    // is accepted as well as the default.
    EXPECT_EQ(sg::cuEventRecordWithFlags(event, nullptr, CU_EVENT_RECORD_DEFAULT), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuEventRecordWithFlags(event, nullptr, CU_EVENT_RECORD_EXTERNAL), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuEventSynchronize(event), CUDA_SUCCESS);
    // The flag is wrong and the event is valid; in the next call it is the other way round, so
    // each error has one cause.
    EXPECT_EQ(sg::cuEventRecordWithFlags(event, nullptr, 2), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuEventRecordWithFlags(nullptr, nullptr, 0), CUDA_ERROR_INVALID_HANDLE);
}

TEST_F(DeviceTest, ContextIdsProfilerAndManagedMemory) {
    const CUcontext first = WithContext();
    // Creating the second context makes it the current one. A null context in cuCtxGetId asks for
    // the current one, which must therefore give the second id.
    const CUcontext second = WithContext();
    unsigned long long firstId = 0, secondId = 0, current = 0;
    ASSERT_EQ(sg::cuCtxGetId(first, &firstId), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuCtxGetId(second, &secondId), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuCtxGetId(nullptr, &current), CUDA_SUCCESS);
    EXPECT_NE(firstId, secondId);
    EXPECT_EQ(current, secondId);
    // Destroys a context that is not current. Its id was readable before and is refused
    // afterwards, so a stale handle is recognised.
    ASSERT_EQ(sg::cuCtxDestroy(first), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuCtxGetId(first, &firstId), CUDA_ERROR_INVALID_CONTEXT);

    EXPECT_EQ(sg::cuProfilerStart(), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuProfilerStop(), CUDA_SUCCESS);
    CUdeviceptr managed = 0;
    // The code for an unsupported feature, in keeping with attribute 83, which reports no managed
    // memory.
    EXPECT_EQ(sg::cuMemAllocManaged(&managed, MiB, 1), 801);
}
