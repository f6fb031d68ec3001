// The management library describes the driver's devices as the driver does:
// the same identifiers, bus ids, names and memory, and the driver's version
// and fixed figures.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "nvml_test.h"

namespace {

// Asks the same question twice, once of the driver through sg:: calls by ordinal and once of the
// management library through nv:: calls by handle, and compares the answers. DriverUuid,
// DriverBusId and Attribute fetch the driver's side; a test changes the devices with Set first and
// then reads both sides, so a setting has to reach both. Helpers that return a value check with
// EXPECT, since ASSERT can leave only a function that returns void.
class NvmlDevices : public NvmlTest {
protected:
    // The driver's identifier in the management library's text form.
    static std::string DriverUuid(CUdevice device) {
        // Sixteen bytes become 32 lower-case hex digits, with a dash before bytes 4, 6, 8 and 10,
        // which groups the digits 8-4-4-4-12. The cast keeps a byte above 0x7f from being
        // sign-extended: 0xab would otherwise print as ffffffab and be cut to "ff" by the
        // three-character buffer.
        CUuuid uuid{};
        EXPECT_EQ(sg::cuDeviceGetUuid(&uuid, device), CUDA_SUCCESS);
        std::string text = "GPU-";
        for (int i = 0; i < 16; ++i) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(uuid.bytes[i]));
            if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
            text += digits;
        }
        return text;
    }

    static std::string DriverBusId(CUdevice device) {
        // Zeroed, so that a failed call yields an empty text instead of whatever the stack held.
        char text[32] = {};
        EXPECT_EQ(sg::cuDeviceGetPCIBusId(text, sizeof text, device), CUDA_SUCCESS);
        return text;
    }

    static int Attribute(CUdevice_attribute attribute, CUdevice device = 0) {
        int value = 0;
        EXPECT_EQ(sg::cuDeviceGetAttribute(&value, attribute, device), CUDA_SUCCESS);
        return value;
    }

    static std::string Upper(std::string text) {
        // The lambda takes unsigned char because toupper is undefined for negative values other
        // than EOF.
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return text;
    }
};

TEST_F(NvmlDevices, EachDeviceHasTheDriversIdentifierBusIdAndName) {
    ASSERT_TRUE(Set("device_count", "3"));
    // An entry "n@text" is meant for device n. Three different names make an answer taken from the
    // wrong device show up.
    ASSERT_TRUE(Set("device_name", "First,1@Second,2@Third"));
    unsigned count = 0;
    ASSERT_EQ(nv::nvmlDeviceGetCount_v2(&count), nvml::Success);
    // Must stop the test on a mismatch: a larger count would index past the three elements of
    // uuids.
    ASSERT_EQ(count, 3u);
    std::string uuids[3];
    for (unsigned index = 0; index < count; ++index) {
        SCOPED_TRACE(index);
        const auto ordinal = static_cast<CUdevice>(index);
        const nvmlDevice_t device = Handle(index);
        uuids[index] = Uuid(device);
        EXPECT_EQ(uuids[index], DriverUuid(ordinal));
        char driverName[256] = {}, name[nvml::DeviceNameV2BufferSize] = {};
        ASSERT_EQ(sg::cuDeviceGetName(driverName, sizeof driverName, ordinal), CUDA_SUCCESS);
        ASSERT_EQ(nv::nvmlDeviceGetName(device, name, sizeof name), nvml::Success);
        EXPECT_STREQ(name, driverName);
        // The driver's form has four domain digits, the long form eight, so 0000:01:00.0 becomes
        // 00000000:01:00.0. The older structure has room for the short form alone.
        const std::string legacy = DriverBusId(ordinal);
        nvmlPciInfo_t pci{};
        ASSERT_EQ(nv::nvmlDeviceGetPciInfo_v3(device, &pci), nvml::Success);
        EXPECT_EQ(pci.busIdLegacy, legacy);
        EXPECT_EQ(pci.busId, "0000" + legacy);
        EXPECT_EQ(pci.bus, static_cast<unsigned>(Attribute(CU_DEVICE_ATTRIBUTE_PCI_BUS_ID, ordinal)));
        EXPECT_EQ(pci.domain, static_cast<unsigned>(Attribute(CU_DEVICE_ATTRIBUTE_PCI_DOMAIN_ID, ordinal)));
        EXPECT_EQ(pci.device, 0u);
        nvmlPciInfoV1_t first{};
        ASSERT_EQ(nv::nvmlDeviceGetPciInfo(device, &first), nvml::Success);
        EXPECT_EQ(first.busId, legacy);
        EXPECT_EQ(first.pciDeviceId, pci.pciDeviceId);
        // Starts at a value that is no valid index here, so that a call that succeeds without
        // writing fails the comparison even for device 0.
        unsigned reported = 99;
        ASSERT_EQ(nv::nvmlDeviceGetIndex(device, &reported), nvml::Success);
        EXPECT_EQ(reported, index);
        int major = 0, minor = 0;
        ASSERT_EQ(nv::nvmlDeviceGetCudaComputeCapability(device, &major, &minor), nvml::Success);
        // Compute capability 8.6, folded into one number: 8 * 10 + 6.
        EXPECT_EQ(major * 10 + minor, 86);
    }
    // Agreement with the driver would also hold if the devices shared one identifier, so
    // neighbours are compared with each other too.
    EXPECT_NE(uuids[0], uuids[1]);
    EXPECT_NE(uuids[1], uuids[2]);
}

TEST_F(NvmlDevices, HandlesAreFoundByIdentifierAndByBusIdInEveryForm) {
    ASSERT_TRUE(Set("device_count", "3"));
    for (unsigned index = 0; index < 3; ++index) {
        const nvmlDevice_t device = Handle(index);
        const std::string uuid = Uuid(device);
        const std::string legacy = DriverBusId(static_cast<CUdevice>(index));  // "dddd:bb:00.0"
        // In "dddd:bb:00.0" the domain takes characters 0 to 3 and the bus characters 5 and 6.
        const std::string domain = legacy.substr(0, 4), bus = legacy.substr(5, 2);
        // Drops leading zeros but keeps at least one digit: "0001" becomes "1". For "0000" the
        // search returns npos, which the minimum turns into 3, leaving "0" where substr would
        // otherwise throw.
        const std::string shortDomain = domain.substr(std::min(domain.find_first_not_of('0'), std::size_t{3}));
        // The forms vary the number of domain digits, the case and the number of device digits;
        // the last two also leave out the function. They must all lead to the same handle.
        const std::string forms[] = {
            legacy,
            "0000" + legacy,
            Upper("0000" + legacy),
            shortDomain + ":" + bus + ":0",
            "0000" + domain + ":" + bus + ":00",
        };
        for (const std::string& form : forms) {
            // Cleared for each form, so that a handle left by the previous lookup cannot pass for
            // this one.
            nvmlDevice_t found = nullptr;
            EXPECT_EQ(nv::nvmlDeviceGetHandleByPciBusId_v2(form.c_str(), &found), nvml::Success) << form;
            EXPECT_EQ(found, device) << form;
        }
        // Without a domain a bus id is on domain 0.
        nvmlDevice_t onDomainZero = nullptr;
        // The test does not presume a domain: it reads it from the driver's text and expects the
        // lookup to fail for a device on another one.
        EXPECT_EQ(nv::nvmlDeviceGetHandleByPciBusId_v2((bus + ":00.0").c_str(), &onDomainZero),
                  domain == "0000" ? nvml::Success : nvml::ErrorNotFound);
        // Hex digits are matched in either case. The prefix is cut off first and put back, so the
        // digits are what Upper changes.
        for (const std::string& form : {uuid, Upper(uuid.substr(4)).insert(0, "GPU-")}) {
            nvmlDevice_t found = nullptr;
            EXPECT_EQ(nv::nvmlDeviceGetHandleByUUID(form.c_str(), &found), nvml::Success) << form;
            EXPECT_EQ(found, device) << form;
        }
    }
}

// The uuid setting gives one device an identifier of its own: the driver and
// the library report it and find the device by it; the other device keeps
// the one derived from the host.
TEST_F(NvmlDevices, AnIdentifierSetForOneDevice) {
    ASSERT_TRUE(Set("device_count", "2"));
    // Read before the setting changes, to show afterwards that device 0 is unaffected.
    const std::string derived = DriverUuid(0);
    const std::string given = "GPU-0123abcd-4567-89ab-cdef-0123456789ab";
    // Given without the "GPU-" prefix and in upper case; it must read back in lower case with the
    // prefix.
    ASSERT_TRUE(Set("uuid", "1@" + Upper(given.substr(4))));
    EXPECT_EQ(DriverUuid(0), derived);
    EXPECT_EQ(DriverUuid(1), given);
    EXPECT_EQ(Uuid(Handle(1)), given);
    nvmlDevice_t found = nullptr;
    EXPECT_EQ(nv::nvmlDeviceGetHandleByUUID(given.c_str(), &found), nvml::Success);
    EXPECT_EQ(found, Handle(1));
    // Two devices offered with one identifier are refused; an empty text
    // brings back the derived one.
    EXPECT_FALSE(Set("uuid", "1@" + derived));
    // Without an ordinal the text applies to both devices, which would then share it. The next
    // check shows that a refused setting leaves the earlier one in force.
    EXPECT_FALSE(Set("uuid", given));
    EXPECT_EQ(DriverUuid(1), given);
    ASSERT_TRUE(Set("uuid", "1@"));
    EXPECT_NE(DriverUuid(1), given);
    // The derived text held here is device 0's, and device 1's own must differ from it.
    EXPECT_NE(DriverUuid(1), derived);
}

// Long names are cut to the buffer size that the reference promises to be
// enough.
TEST_F(NvmlDevices, LongNamesFitTheLargestNameBuffer) {
    const std::string name(200, 'n');
    ASSERT_TRUE(Set("device_name", name));
    char text[nvml::DeviceNameV2BufferSize];
    ASSERT_EQ(nv::nvmlDeviceGetName(Handle(0), text, sizeof text), nvml::Success);
    // The last place goes to the terminator, so one character less than the buffer size survives.
    // A name that is too long is still a success, not an error.
    EXPECT_EQ(text, name.substr(0, nvml::DeviceNameV2BufferSize - 1));
}

TEST_F(NvmlDevices, MemoryIsWhatTheDriverReportsForTheDevice) {
    ASSERT_TRUE(Set("device_count", "2"));
    ASSERT_TRUE(Set("memory_size", "1@256M"));
    // No context yet: all of each device is free.
    nvmlMemory_t memory{};
    ASSERT_EQ(nv::nvmlDeviceGetMemoryInfo(Handle(1), &memory), nvml::Success);
    EXPECT_EQ(memory.total, 256 * MiB);
    EXPECT_EQ(memory.free, 256 * MiB);
    EXPECT_EQ(memory.used, 0u);

    CUcontext context = nullptr;
    // The arguments are flags 0 and device 1. The new context becomes current, so the allocation
    // and cuMemGetInfo below concern device 1.
    ASSERT_EQ(sg::cuCtxCreate(&context, 0, 1), CUDA_SUCCESS);
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, 40 * MiB), CUDA_SUCCESS);
    size_t free = 0, total = 0;
    ASSERT_EQ(sg::cuMemGetInfo(&free, &total), CUDA_SUCCESS);
    ASSERT_EQ(nv::nvmlDeviceGetMemoryInfo(Handle(1), &memory), nvml::Success);
    EXPECT_EQ(memory.total, total);
    // Compared with the driver's figure and not with 256 - 40 MiB, so the test holds whatever a
    // context itself takes up.
    EXPECT_EQ(memory.free, free);
    EXPECT_EQ(memory.used, total - free);
    nvmlMemory_v2_t memory2{};
    // The caller has to fill in the version before the call; it tells the library which structure
    // layout it was handed.
    memory2.version = nvml::Memory_v2;
    ASSERT_EQ(nv::nvmlDeviceGetMemoryInfo_v2(Handle(1), &memory2), nvml::Success);
    EXPECT_EQ(memory2.total, total);
    EXPECT_EQ(memory2.free, free);
    EXPECT_EQ(memory2.used, total - free);
    // The other device is untouched.
    ASSERT_EQ(nv::nvmlDeviceGetMemoryInfo(Handle(0), &memory), nvml::Success);
    EXPECT_EQ(memory.total, 1024 * MiB);
    EXPECT_EQ(memory.free, 1024 * MiB);

    ASSERT_EQ(sg::cuMemFree(block), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemGetInfo(&free, &total), CUDA_SUCCESS);
    ASSERT_EQ(nv::nvmlDeviceGetMemoryInfo(Handle(1), &memory), nvml::Success);
    // The context still exists, so the driver's figure is again the measure, not the full size.
    EXPECT_EQ(memory.free, free);
}

TEST_F(NvmlDevices, VersionsFollowTheDriverVersion) {
    // The number is major * 1000 + minor * 10: 12040 gives major 12 and minor 4, hence "12.4". The
    // library's text puts the major number in front once more: "12.12.4".
    const struct {
        const char* setting;
        int version;
        const char* driverText;
        const char* libraryText;
    } cases[] = {
        {"12040", 12040, "12.4", "12.12.4"},
        {"12080", 12080, "12.8", "12.12.8"},
        {"11020", 11020, "11.2", "11.11.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        ASSERT_TRUE(Set("driver_version", c.setting));
        int driver = 0, cuda = 0;
        ASSERT_EQ(sg::cuDriverGetVersion(&driver), CUDA_SUCCESS);
        ASSERT_EQ(nv::nvmlSystemGetCudaDriverVersion(&cuda), nvml::Success);
        EXPECT_EQ(cuda, driver);
        EXPECT_EQ(cuda, c.version);
        char text[nvml::SystemDriverVersionBufferSize];
        ASSERT_EQ(nv::nvmlSystemGetDriverVersion(text, sizeof text), nvml::Success);
        EXPECT_STREQ(text, c.driverText);
        ASSERT_EQ(nv::nvmlSystemGetNVMLVersion(text, sizeof text), nvml::Success);
        EXPECT_STREQ(text, c.libraryText);
    }
}

// The memory clock and bus width are the driver's, so that both promise the
// same peak bandwidth.
TEST_F(NvmlDevices, FixedFiguresAgreeWithTheDriversAttributes) {
    const nvmlDevice_t device = Handle(0);
    unsigned memoryMHz = 0, smMHz = 0, width = 0;
    ASSERT_EQ(nv::nvmlDeviceGetMaxClockInfo(device, nvml::ClockMemory, &memoryMHz), nvml::Success);
    ASSERT_EQ(nv::nvmlDeviceGetMaxClockInfo(device, nvml::ClockSm, &smMHz), nvml::Success);
    ASSERT_EQ(nv::nvmlDeviceGetMemoryBusWidth(device, &width), nvml::Success);
    // The management library counts in MHz, the driver's attribute in kHz.
    EXPECT_EQ(memoryMHz * 1000, static_cast<unsigned>(Attribute(CU_DEVICE_ATTRIBUTE_MEMORY_CLOCK_RATE)));
    EXPECT_EQ(smMHz * 1000, static_cast<unsigned>(Attribute(CU_DEVICE_ATTRIBUTE_CLOCK_RATE)));
    EXPECT_EQ(width, static_cast<unsigned>(Attribute(CU_DEVICE_ATTRIBUTE_GLOBAL_MEMORY_BUS_WIDTH)));
    // Two transfers a clock, times the bus width in bytes, must give 20 GB/s. The 2ULL makes the
    // whole product 64-bit; it reaches 160,000,000,000 before the division by 8.
    EXPECT_EQ(2ULL * memoryMHz * 1'000'000 * width / 8, 20'000'000'000ULL);
    // Applications run at the highest clocks.
    for (const nvmlClockId_t id :
         {nvml::ClockIdApplicationTarget, nvml::ClockIdApplicationDefault, nvml::ClockIdCustomerBoostMax}) {
        unsigned clock = 0;
        ASSERT_EQ(nv::nvmlDeviceGetClock(device, nvml::ClockMemory, id, &clock), nvml::Success);
        EXPECT_EQ(clock, memoryMHz) << id;
    }
}

}  // namespace
