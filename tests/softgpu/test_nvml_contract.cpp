// The management library's contract: initialisation and its count, the
// answers to wrong arguments, buffers too small and calls before
// initialisation, and the error strings.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nvml_test.h"

namespace {

// Holds the management library to its return codes, mostly through tables of named calls, each a
// closure with the code it should return. ValidDeviceCalls() builds one such table for a given
// handle, and the tests run it in different states: initialised, shut down, with foreign handles,
// and with a device withdrawn. What a valid call returns thus depends on the library's state and
// on the handle alone. Further tests cover the initialisation count, wrong arguments, armed
// failures and hangs, a start without devices, and the error texts. Handles and identifiers are
// fetched while the library is initialised, before a test shuts it down.
struct CallCase {
    const char* name;
    std::function<nvmlReturn_t()> call;
    nvmlReturn_t expected;
};

// A call of every device entry point with valid arguments.
std::vector<CallCase> ValidDeviceCalls(nvmlDevice_t device) {
    // The outputs are static because the closures run after this function has returned. A static
    // is not captured by [=] but used in place, so the pointers stay valid. All tables share the
    // same variables, so calls from two tables must not run at the same time, and a value lasts
    // only until the next call that writes it.
    static unsigned value;
    static unsigned long long wide;
    static int major, minor;
    static char text[128];
    static nvmlEnableState_t current, pending;
    static nvmlMemory_t memory;
    static nvmlMemory_v2_t memory2;
    static nvmlPciInfo_t pci;
    static nvmlPciInfoV1_t pci1;
    static nvmlUtilization_t utilization;
    static nvmlViolationTime_t violation;
    static nvmlEccErrorCounts_t counts;
    static nvmlRowRemapperHistogramValues_t histogram;
    static unsigned rows[4];
    // The caller states the structure's version before the call; without it the answer would be a
    // version mismatch and not the expected success.
    memory2.version = nvml::Memory_v2;
    value = 0;
    return {
        {"Index", [=] { return nv::nvmlDeviceGetIndex(device, &value); }, nvml::Success},
        {"Name", [=] { return nv::nvmlDeviceGetName(device, text, sizeof text); }, nvml::Success},
        {"UUID", [=] { return nv::nvmlDeviceGetUUID(device, text, sizeof text); }, nvml::Success},
        {"PciInfo_v3", [=] { return nv::nvmlDeviceGetPciInfo_v3(device, &pci); }, nvml::Success},
        {"PciInfo", [=] { return nv::nvmlDeviceGetPciInfo(device, &pci1); }, nvml::Success},
        {"ComputeCapability", [=] { return nv::nvmlDeviceGetCudaComputeCapability(device, &major, &minor); },
         nvml::Success},
        {"MemoryInfo", [=] { return nv::nvmlDeviceGetMemoryInfo(device, &memory); }, nvml::Success},
        {"MemoryInfo_v2", [=] { return nv::nvmlDeviceGetMemoryInfo_v2(device, &memory2); }, nvml::Success},
        {"ClockInfo", [=] { return nv::nvmlDeviceGetClockInfo(device, nvml::ClockMemory, &value); }, nvml::Success},
        {"MaxClockInfo", [=] { return nv::nvmlDeviceGetMaxClockInfo(device, nvml::ClockSm, &value); }, nvml::Success},
        {"Clock", [=] { return nv::nvmlDeviceGetClock(device, nvml::ClockGraphics, nvml::ClockIdCurrent, &value); },
         nvml::Success},
        {"BusWidth", [=] { return nv::nvmlDeviceGetMemoryBusWidth(device, &value); }, nvml::Success},
        {"Temperature", [=] { return nv::nvmlDeviceGetTemperature(device, nvml::TemperatureGpu, &value); },
         nvml::Success},
        {"Power", [=] { return nv::nvmlDeviceGetPowerUsage(device, &value); }, nvml::Success},
        {"PowerLimit", [=] { return nv::nvmlDeviceGetEnforcedPowerLimit(device, &value); }, nvml::Success},
        {"Utilization", [=] { return nv::nvmlDeviceGetUtilizationRates(device, &utilization); }, nvml::Success},
        {"CurrentReasons", [=] { return nv::nvmlDeviceGetCurrentClocksEventReasons(device, &wide); }, nvml::Success},
        {"SupportedReasons", [=] { return nv::nvmlDeviceGetSupportedClocksEventReasons(device, &wide); },
         nvml::Success},
        {"Violation", [=] { return nv::nvmlDeviceGetViolationStatus(device, nvml::PolicyPower, &violation); },
         nvml::Success},
        {"EccMode", [=] { return nv::nvmlDeviceGetEccMode(device, &current, &pending); }, nvml::Success},
        {"TotalEcc",
         [=] { return nv::nvmlDeviceGetTotalEccErrors(device, nvml::ErrorCorrected, nvml::VolatileEcc, &wide); },
         nvml::Success},
        {"ErrorCounter",
         [=] {
             // Corrected and uncorrected errors, and the volatile and aggregate counters, are each
             // asked for somewhere among the three ECC entries, so both values of either argument
             // are seen to be accepted.
             return nv::nvmlDeviceGetMemoryErrorCounter(device, nvml::ErrorUncorrected, nvml::AggregateEcc,
                                                        nvml::LocationDeviceMemory, &wide);
         },
         nvml::Success},
        {"DetailedEcc",
         [=] { return nv::nvmlDeviceGetDetailedEccErrors(device, nvml::ErrorCorrected, nvml::AggregateEcc, &counts); },
         nvml::Success},
        {"RetiredPages",
         [=] {
             // The count goes in as the buffer's capacity and comes out as the number of pages.
             // Zero with a null buffer asks for the number only. It has to be reset inside the
             // closure, since earlier entries such as Index and ClockInfo leave their readings in
             // the same variable, and a capacity above zero with no buffer is a wrong argument.
             value = 0;
             return nv::nvmlDeviceGetRetiredPages(device, nvml::RetiredDoubleBit, &value, nullptr);
         },
         nvml::Success},
        {"RetiredPending", [=] { return nv::nvmlDeviceGetRetiredPagesPendingStatus(device, &current); }, nvml::Success},
        {"RemappedRows", [=] { return nv::nvmlDeviceGetRemappedRows(device, rows, rows + 1, rows + 2, rows + 3); },
         nvml::Success},
        {"Histogram", [=] { return nv::nvmlDeviceGetRowRemapperHistogram(device, &histogram); }, nvml::Success},
    };
}

// The fixture hands each test a library already initialised once, which the counts below rely on.
class NvmlContract : public NvmlTest {};

TEST_F(NvmlContract, InitialisationIsCounted) {
    unsigned count = 0;
    // With the fixture's own initialisation these two make three. Both entry points add to the one
    // count, whichever of them was called.
    EXPECT_EQ(nv::nvmlInit(), nvml::Success);
    EXPECT_EQ(nv::nvmlInitWithFlags(0), nvml::Success);
    // Three initialisations: the third shutdown ends it.
    for (int i = 0; i < 3; ++i) {
        // Asked before each shutdown, so in the last round a single remaining initialisation still
        // keeps the library answering.
        EXPECT_EQ(nv::nvmlDeviceGetCount_v2(&count), nvml::Success) << i;
        EXPECT_EQ(nv::nvmlShutdown(), nvml::Success) << i;
    }
    EXPECT_EQ(nv::nvmlDeviceGetCount_v2(&count), nvml::ErrorUninitialized);
    // A shutdown too many is refused and does not push the count below zero: the one
    // initialisation that follows is enough to make the library answer again.
    EXPECT_EQ(nv::nvmlShutdown(), nvml::ErrorUninitialized);
    EXPECT_EQ(nv::nvmlInit(), nvml::Success);
    EXPECT_EQ(nv::nvmlDeviceGetCount(&count), nvml::Success);
    EXPECT_EQ(count, 1u);
}

TEST_F(NvmlContract, EveryDeviceCallBeforeInitialisationAnswersUninitialized) {
    // The handle and both identifiers must be read before the shutdown. They are then right in
    // themselves, and the missing initialisation is the one reason left for the calls below to
    // fail.
    const nvmlDevice_t device = Handle(0);
    const std::string uuid = Uuid(device);
    const std::string busId = BusId(device);
    ShutDownFully();
    // The table's own expected codes are passed over here: they are for an initialised library.
    for (const CallCase& c : ValidDeviceCalls(device)) EXPECT_EQ(c.call(), nvml::ErrorUninitialized) << c.name;
    unsigned count = 0;
    nvmlDevice_t found = nullptr;
    char text[96];
    EXPECT_EQ(nv::nvmlDeviceGetCount_v2(&count), nvml::ErrorUninitialized);
    // The lookups get an index and identifiers that would find the device, so an answer of not
    // found or invalid argument would mean that the arguments were looked at before the state.
    EXPECT_EQ(nv::nvmlDeviceGetHandleByIndex_v2(0, &found), nvml::ErrorUninitialized);
    EXPECT_EQ(nv::nvmlDeviceGetHandleByUUID(uuid.c_str(), &found), nvml::ErrorUninitialized);
    EXPECT_EQ(nv::nvmlDeviceGetHandleByPciBusId_v2(busId.c_str(), &found), nvml::ErrorUninitialized);
    EXPECT_EQ(nv::nvmlSystemGetDriverVersion(text, sizeof text), nvml::ErrorUninitialized);
    // The library's and the driver's versions answer before it starts.
    int version = 0;
    EXPECT_EQ(nv::nvmlSystemGetCudaDriverVersion(&version), nvml::Success);
    EXPECT_EQ(nv::nvmlSystemGetNVMLVersion(text, sizeof text), nvml::Success);
}

TEST_F(NvmlContract, EveryDeviceCallWithAHandleNotOfADeviceAnswersInvalidArgument) {
    // With two devices the test can later withdraw one and still have a device left, so the handle
    // goes stale while the library stays initialised.
    ASSERT_TRUE(Set("device_count", "2"));
    const nvmlDevice_t second = Handle(1);
    int unrelated = 0;
    // The second handle is not null but the address of a local that the library never handed out.
    // A check for null alone would let it through; the handle has to be compared with those of the
    // devices.
    const nvmlDevice_t foreign[] = {nullptr, reinterpret_cast<nvmlDevice_t>(&unrelated)};
    for (const nvmlDevice_t device : foreign)
        for (const CallCase& c : ValidDeviceCalls(device)) EXPECT_EQ(c.call(), nvml::ErrorInvalidArgument) << c.name;
    // The same table with a real handle, to show that the refusals above came from the handle and
    // not from the other arguments.
    for (const CallCase& c : ValidDeviceCalls(second)) EXPECT_EQ(c.call(), c.expected) << c.name;
    // A device no longer offered.
    ASSERT_TRUE(Set("device_count", "1"));
    for (const CallCase& c : ValidDeviceCalls(second)) EXPECT_EQ(c.call(), nvml::ErrorInvalidArgument) << c.name;
}

TEST_F(NvmlContract, WrongArgumentsAndSmallBuffers) {
    const nvmlDevice_t d = Handle(0);
    unsigned value = 0, rows[4];
    unsigned long long wide = 0, pages[4];
    int number = 0;
    // Larger than every length passed below. The short lengths are what the calls are told, not
    // the room there is, so what is tested is the check of the length against the text with its
    // terminator: the identifier has 40 characters, so 40 is refused and 41 is enough.
    char text[128];
    nvmlEnableState_t state;
    nvmlDevice_t found = nullptr;
    // Zeroed, so its version is 0 when the first call with it runs.
    nvmlMemory_v2_t memory2{};
    nvmlViolationTime_t violation;
    // The one device's bus id, on another bus of its domain, and of another function.
    const std::string busId = BusId(d);
    std::string noDevice = busId, otherFunction = busId;
    // In an id written as dddd:bb:dd.f this is the first digit of the bus. Swapping between 0 and
    // 1 makes it differ from the real one whatever that is, and keeps the id well formed, so the
    // answer is not found and not invalid argument.
    noDevice[5] = noDevice[5] == '0' ? '1' : '0';
    otherFunction.back() = '1';
    // These closures capture by reference, which is sound because the loop at the end of this test
    // runs them while the locals still exist. They run in the order written, and some change what
    // they share: the entry for version 1 overwrites the zero version that the entry before it
    // needs. In each entry one argument is wrong and the rest are valid, so the code can be put
    // down to that one.
    const CallCase cases[] = {
        {"count to null", [&] { return nv::nvmlDeviceGetCount_v2(nullptr); }, nvml::ErrorInvalidArgument},
        {"index beyond the devices", [&] { return nv::nvmlDeviceGetHandleByIndex_v2(1, &found); },
         nvml::ErrorInvalidArgument},
        {"handle to null", [&] { return nv::nvmlDeviceGetHandleByIndex_v2(0, nullptr); }, nvml::ErrorInvalidArgument},
        {"no identifier", [&] { return nv::nvmlDeviceGetHandleByUUID(nullptr, &found); }, nvml::ErrorInvalidArgument},
        {"not an identifier", [&] { return nv::nvmlDeviceGetHandleByUUID("GPU-1234", &found); },
         nvml::ErrorInvalidArgument},
        {"identifier of no device",
         [&] { return nv::nvmlDeviceGetHandleByUUID("GPU-00000000-0000-4000-8000-000000000000", &found); },
         nvml::ErrorNotFound},
        {"not a bus id", [&] { return nv::nvmlDeviceGetHandleByPciBusId_v2("0000:00", &found); },
         nvml::ErrorInvalidArgument},
        {"bus id with more", [&] { return nv::nvmlDeviceGetHandleByPciBusId_v2((busId + "x").c_str(), &found); },
         nvml::ErrorInvalidArgument},
        {"bus id of no device", [&] { return nv::nvmlDeviceGetHandleByPciBusId_v2(noDevice.c_str(), &found); },
         nvml::ErrorNotFound},
        {"another function", [&] { return nv::nvmlDeviceGetHandleByPciBusId_v2(otherFunction.c_str(), &found); },
         nvml::ErrorNotFound},
        {"name one byte short", [&] { return nv::nvmlDeviceGetName(d, text, 23); }, nvml::ErrorInsufficientSize},
        {"name to null", [&] { return nv::nvmlDeviceGetName(d, nullptr, 64); }, nvml::ErrorInvalidArgument},
        {"identifier one byte short", [&] { return nv::nvmlDeviceGetUUID(d, text, 40); }, nvml::ErrorInsufficientSize},
        {"identifier in just its bytes", [&] { return nv::nvmlDeviceGetUUID(d, text, 41); }, nvml::Success},
        {"driver version one byte short", [&] { return nv::nvmlSystemGetDriverVersion(text, 4); },
         nvml::ErrorInsufficientSize},
        {"library version one byte short", [&] { return nv::nvmlSystemGetNVMLVersion(text, 7); },
         nvml::ErrorInsufficientSize},
        {"driver version to null", [&] { return nv::nvmlSystemGetCudaDriverVersion(nullptr); },
         nvml::ErrorInvalidArgument},
        {"memory of no version", [&] { return nv::nvmlDeviceGetMemoryInfo_v2(d, &memory2); },
         nvml::ErrorArgumentVersionMismatch},
        {"memory of version 1",
         [&] {
             // The size packed into the version is right and only the number is not, so a check of
             // the size alone would miss it.
             memory2.version = nvml::StructVersion(sizeof memory2, 1);
             return nv::nvmlDeviceGetMemoryInfo_v2(d, &memory2);
         },
         nvml::ErrorArgumentVersionMismatch},
        {"pci info to null", [&] { return nv::nvmlDeviceGetPciInfo_v3(d, nullptr); }, nvml::ErrorInvalidArgument},
        {"clock of no type", [&] { return nv::nvmlDeviceGetClockInfo(d, 4, &value); }, nvml::ErrorInvalidArgument},
        {"clock of a negative type", [&] { return nv::nvmlDeviceGetMaxClockInfo(d, -1, &value); },
         nvml::ErrorInvalidArgument},
        {"clock of no id", [&] { return nv::nvmlDeviceGetClock(d, nvml::ClockMemory, 4, &value); },
         nvml::ErrorInvalidArgument},
        {"clock to null", [&] { return nv::nvmlDeviceGetClockInfo(d, nvml::ClockMemory, nullptr); },
         nvml::ErrorInvalidArgument},
        {"no such sensor", [&] { return nv::nvmlDeviceGetTemperature(d, 1, &value); }, nvml::ErrorInvalidArgument},
        {"no such policy", [&] { return nv::nvmlDeviceGetViolationStatus(d, 6, &violation); },
         nvml::ErrorInvalidArgument},
        {"violation to null", [&] { return nv::nvmlDeviceGetViolationStatus(d, nvml::PolicyPower, nullptr); },
         nvml::ErrorInvalidArgument},
        {"reasons to null", [&] { return nv::nvmlDeviceGetCurrentClocksEventReasons(d, nullptr); },
         nvml::ErrorInvalidArgument},
        {"mode to null", [&] { return nv::nvmlDeviceGetEccMode(d, &state, nullptr); }, nvml::ErrorInvalidArgument},
        {"no such error type", [&] { return nv::nvmlDeviceGetTotalEccErrors(d, 2, nvml::VolatileEcc, &wide); },
         nvml::ErrorInvalidArgument},
        {"no such counter", [&] { return nv::nvmlDeviceGetTotalEccErrors(d, nvml::ErrorCorrected, 2, &wide); },
         nvml::ErrorInvalidArgument},
        {"no such location",
         [&] { return nv::nvmlDeviceGetMemoryErrorCounter(d, nvml::ErrorCorrected, nvml::VolatileEcc, 8, &wide); },
         nvml::ErrorInvalidArgument},
        {"a location this generation lacks",
         [&] {
             // This location is one the interface knows, so the answer is not supported, whereas 8
             // in the entry above is no location at all and makes an invalid argument.
             return nv::nvmlDeviceGetMemoryErrorCounter(d, nvml::ErrorCorrected, nvml::VolatileEcc,
                                                        nvml::LocationTextureMemory, &wide);
         },
         nvml::ErrorNotSupported},
        {"no such retirement cause",
         [&] {
             // As many as pages holds, so the cause is the only thing wrong. It is set again in
             // each of these entries because other calls write to it.
             value = 4;
             return nv::nvmlDeviceGetRetiredPages(d, 2, &value, pages);
         },
         nvml::ErrorInvalidArgument},
        {"pages without a buffer",
         [&] {
             // Room for four pages is claimed and no buffer given. The null pointer alone is not
             // the error: with a count of 0 the same call succeeds, as in ValidDeviceCalls().
             value = 4;
             return nv::nvmlDeviceGetRetiredPages(d, nvml::RetiredDoubleBit, &value, nullptr);
         },
         nvml::ErrorInvalidArgument},
        {"pages without timestamps",
         [&] {
             // The second version also returns timestamps. The page buffer is good here, so the
             // null timestamps have to be noticed separately.
             value = 4;
             return nv::nvmlDeviceGetRetiredPages_v2(d, nvml::RetiredDoubleBit, &value, pages, nullptr);
         },
         nvml::ErrorInvalidArgument},
        {"rows to null", [&] { return nv::nvmlDeviceGetRemappedRows(d, rows, rows + 1, nullptr, rows + 3); },
         nvml::ErrorInvalidArgument},
        {"histogram to null", [&] { return nv::nvmlDeviceGetRowRemapperHistogram(d, nullptr); },
         nvml::ErrorInvalidArgument},
        {"capability to null", [&] { return nv::nvmlDeviceGetCudaComputeCapability(d, &number, nullptr); },
         nvml::ErrorInvalidArgument},
    };
    for (const CallCase& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
}

// Every function answers once initialised, under every name it has.
TEST_F(NvmlContract, EveryNameAnswers) {
    // The table goes through one name for most functions; the calls after it add the other names
    // of those that have several.
    for (const CallCase& c : ValidDeviceCalls(Handle(0))) EXPECT_EQ(c.call(), c.expected) << c.name;
    unsigned count = 0;
    int version = 0;
    nvmlDevice_t device = nullptr;
    nvmlPciInfo_t pci{};
    unsigned long long reasons = 0;
    EXPECT_EQ(nv::nvmlDeviceGetCount(&count), nvml::Success);
    EXPECT_EQ(nv::nvmlDeviceGetHandleByIndex(0, &device), nvml::Success);
    // Success alone would not show that the older name finds the same device, so the handles are
    // compared too.
    EXPECT_EQ(device, Handle(0));
    EXPECT_EQ(nv::nvmlDeviceGetHandleByPciBusId(BusId(Handle(0)).c_str(), &device), nvml::Success);
    EXPECT_EQ(nv::nvmlSystemGetCudaDriverVersion_v2(&version), nvml::Success);
    EXPECT_EQ(nv::nvmlDeviceGetPciInfo_v2(device, &pci), nvml::Success);
    EXPECT_EQ(nv::nvmlDeviceGetCurrentClocksThrottleReasons(device, &reasons), nvml::Success);
    // Nothing has been queued on the device, so idleness is the one reason reported. This has to
    // be checked before the next call, which writes to the same variable.
    EXPECT_EQ(reasons, nvml::ReasonGpuIdle);
    EXPECT_EQ(nv::nvmlDeviceGetSupportedClocksThrottleReasons(device, &reasons), nvml::Success);
    EXPECT_EQ(reasons, 0x1ffULL);
}

// The library's calls are counted and faulted as the driver's are: by base
// name (an older name counts with the function that answers it), the n-th
// call from now.
TEST_F(NvmlContract, CallsFailAsArmed) {
    const nvmlDevice_t device = Handle(0);
    unsigned value = 0;
    unsigned long long reasons = 0;
    struct Case {
        // Function name, which call from now, and the code to return, separated by colons. In the
        // second and third cases the name armed differs from the one called, which shows that both
        // lead to one counter.
        const char* armed;
        std::function<nvmlReturn_t()> call;
    };
    const Case cases[] = {
        {"nvmlDeviceGetTemperature:2:999",
         [&] { return nv::nvmlDeviceGetTemperature(device, nvml::TemperatureGpu, &value); }},
        {"nvmlDeviceGetCurrentClocksThrottleReasons:2:999",
         [&] { return nv::nvmlDeviceGetCurrentClocksEventReasons(device, &reasons); }},
        {"nvmlInit:2:999", [] { return nv::nvmlInit_v2(); }},
    };
    for (const Case& c : cases) {
        // Counting starts at the arming, so nothing may call the same function between here and
        // the checks.
        ASSERT_TRUE(Set("fail", c.armed)) << c.armed;
        // With n = 2 the first call passes, the second returns the 999 from the setting, and the
        // third passes again: a fault fires once and is then spent.
        EXPECT_EQ(c.call(), nvml::Success) << c.armed;
        EXPECT_EQ(c.call(), 999) << c.armed;
        EXPECT_EQ(c.call(), nvml::Success) << c.armed;
    }
    // A name the library does not have is refused when it is set, so a misspelt fault shows up at
    // once and does not simply never fire.
    EXPECT_FALSE(Set("fail", "nvmlDeviceGetNoSuchReading:1:999"));
}

// A hung reading blocks its thread for good, as a management library stuck
// in a call would, while the other calls, that entry point's included, go on.
TEST_F(NvmlContract, ACallArmedToHangNeverReturns) {
    const nvmlDevice_t device = Handle(0);
    // A hung call never leaves this count, and earlier tests in the same process may have added to
    // it, so the test waits for a rise of one and not for a fixed number.
    const long long hung = Query("hung_calls");
    ASSERT_TRUE(Set("hang", "nvmlDeviceGetClockInfo:1"));
    // Shared with the thread, which outlives the test.
    auto returned = std::make_shared<std::atomic<bool>>(false);
    // Detached, because joining a thread that never returns would hang the test as well. It copies
    // the handle and the shared flag and has a clock variable of its own, as it may touch nothing
    // on the stack of a test that will be gone.
    std::thread([returned, device] {
        unsigned clock = 0;
        nv::nvmlDeviceGetClockInfo(device, nvml::ClockMemory, &clock);
        returned->store(true);
    }).detach();
    while (Query("hung_calls") < hung + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The wait above must come first. Only the first call after the arming hangs, and without the
    // wait this call could be that one and block the test itself.
    unsigned clock = 0;
    EXPECT_EQ(nv::nvmlDeviceGetClockInfo(device, nvml::ClockMemory, &clock), nvml::Success);
    EXPECT_GT(clock, 0u);
    // Read after another call to the same function has come back, so that call did not release the
    // hung one.
    EXPECT_FALSE(returned->load());
}

TEST_F(NvmlContract, WithoutDevicesOnlyAStartThatAllowsItSucceeds) {
    // All initialisations have to go first: with one still held, the calls below would not be a
    // first start, and the failed one could not be seen to leave the library uninitialised.
    ShutDownFully();
    ASSERT_TRUE(Set("device_count", "0"));
    EXPECT_EQ(nv::nvmlInit_v2(), nvml::ErrorGpuNotFound);
    // Starts at a number that is not the answer, so the zero at the end must have been written by
    // the call.
    unsigned count = 7;
    EXPECT_EQ(nv::nvmlDeviceGetCount_v2(&count), nvml::ErrorUninitialized);
    // Follows a failed start without a shutdown between them, so the failure must not have left
    // anything that stands in the way.
    EXPECT_EQ(nv::nvmlInitWithFlags(nvml::InitFlagNoGpus), nvml::Success);
    EXPECT_EQ(nv::nvmlDeviceGetCount_v2(&count), nvml::Success);
    EXPECT_EQ(count, 0u);
    nvmlDevice_t device = nullptr;
    // With no devices even index 0 is out of range, and the answer is the one for any index beyond
    // the devices.
    EXPECT_EQ(nv::nvmlDeviceGetHandleByIndex_v2(0, &device), nvml::ErrorInvalidArgument);
}

TEST_F(NvmlContract, EveryReturnCodeHasAText) {
    std::vector<nvmlReturn_t> codes;
    // The codes from 0 to 30 without a gap, and the unknown error apart from them, make 32 codes.
    for (nvmlReturn_t code = 0; code <= 30; ++code) codes.push_back(code);
    codes.push_back(nvml::ErrorUnknown);
    // A set keeps equal texts once, so two codes sharing a text would leave it smaller than the
    // list of codes.
    std::set<std::string> texts;
    for (const nvmlReturn_t code : codes) {
        const char* text = nv::nvmlErrorString(code);
        // ASSERT and not EXPECT, since building a string from a null pointer in the next line is
        // undefined.
        ASSERT_NE(text, nullptr) << code;
        EXPECT_FALSE(std::string(text).empty()) << code;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), codes.size()) << "each code a text of its own";
    // A code that no version knows still has a text.
    ASSERT_NE(nv::nvmlErrorString(12345), nullptr);
    // The text for an unlisted code matches none of the 32, the unknown error's included, so a
    // reader can tell the two apart.
    EXPECT_EQ(texts.count(nv::nvmlErrorString(12345)), 0u);
}

}  // namespace
