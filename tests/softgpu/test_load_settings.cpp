// The settings read from the environment when the library loads: what is
// refused, what the device says about it on standard error, and what it goes
// on with. Each case loads a fresh copy of the library, a device of its own.
#include <dlfcn.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "device_test.h"

namespace {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Holds a handle from dlopen and the text captured during that one load. It has no destructor, so
// copying or dropping the struct never closes the library, and function pointers taken from it
// outlive it. Check that library is not null before using either method: on Linux dlsym takes a
// null handle as RTLD_DEFAULT and would search the whole process instead of failing.
struct LoadedCopy {
    void* library = nullptr;
    std::string errors;  // what the device wrote on standard error as it loaded

    // Function is a plain function type, such as CUresult(int*), and the pointer to it is formed
    // here. The lookup goes through this copy's own handle because several copies with the same
    // symbol names are loaded at once.
    template <typename Function>
    Function* Symbol(const char* name) const {
        return reinterpret_cast<Function*>(dlsym(library, name));
    }
    // Goes through the copy's exported softgpuQuery, so the answer comes from that copy's state
    // and not from the library loaded by sg::Load. Besides settings it takes counters such as
    // "hung_calls" and "calls:cuDriverGetVersion".
    long long Query(const std::string& name) const {
        return Symbol<long long(const char*)>("softgpuQuery")(name.c_str());
    }
};

// Loads a copy of the library with exactly the given VELORIA_SOFTGPU_
// variables and Slurm node name (those of the test's own environment set
// aside meanwhile). The copy stays loaded: a driver keeps its state for the
// whole process.
LoadedCopy LoadWith(const Environment& environment) {
    // The library itself first: a copy shares its name, and the management
    // library, loaded later, must find the library rather than a copy.
    sg::Load();
    // The loader hands back the existing handle, and runs no initialisation, when asked for a path
    // it has already loaded. So each load needs a name never used before in this process, even
    // though the earlier files are deleted; the process id keeps test processes running side by
    // side apart.
    static int copies = 0;
    const std::filesystem::path copy =
        std::filesystem::temp_directory_path() /
        ("softgpu-load-" + std::to_string(getpid()) + "-" + std::to_string(++copies) + ".so");
    // Overwriting matters when an earlier process with the same id left a file behind: without it
    // copy_file would throw.
    std::filesystem::copy_file(VELORIA_SOFTGPU_PATH, copy, std::filesystem::copy_options::overwrite_existing);
    Environment aside;
    // Only collects here and unsets afterwards, since unsetenv rearranges the environ array and
    // could make this walk skip entries. The pairs own their strings, so they stay valid once the
    // entries are gone.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view assignment(*entry);
        // The first '=' ends the name; later ones belong to the value.
        const std::size_t equals = assignment.find('=');
        // The Slurm name is matched together with its '=', so a longer variable that merely starts
        // the same way is left alone. The other is a bare prefix, meant to take in every variable
        // that begins with it.
        const bool ours = assignment.starts_with("VELORIA_SOFTGPU_") || assignment.starts_with("SLURMD_NODENAME=");
        if (ours && equals != std::string_view::npos)
            aside.emplace_back(assignment.substr(0, equals), assignment.substr(equals + 1));
    }
    for (const auto& [name, value] : aside) unsetenv(name.c_str());
    // Comes after the unsetting, so a variable that is both in the test's own environment and in
    // the case holds the case's value during the load.
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);

    // A temporary file takes any amount of output without blocking the writer, as a full pipe
    // would with nobody reading it. It has no lasting name and vanishes when the deleter closes
    // it.
    std::unique_ptr<FILE, int (*)(FILE*)> capture(std::tmpfile(), std::fclose);
    // Anything still buffered from before must reach the real standard error now, or it would land
    // in the capture and break the exact comparison of messages.
    std::fflush(stderr);
    // Redirects the descriptor rather than the FILE object, so output is caught whichever way the
    // copy writes it. The duplicate is the only way back to the real standard error.
    const int standardError = dup(STDERR_FILENO);
    dup2(fileno(capture.get()), STDERR_FILENO);
    LoadedCopy loaded;
    // The copy reads its settings while dlopen runs its initialisers, so this call has to sit
    // between setting and restoring the environment, and inside the redirection. RTLD_LOCAL keeps
    // the copy's symbols out of the global scope, where they could otherwise answer for another
    // copy's. A failure leaves library null for the caller to check.
    loaded.library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Flushed before the descriptor is switched back, so that buffered text goes to the capture
    // and not to the terminal.
    std::fflush(stderr);
    dup2(standardError, STDERR_FILENO);
    close(standardError);

    // The case's variables go first and the saved ones return after them. In the other order, a
    // variable found in both would be restored and then deleted, and later tests would run without
    // it.
    for (const auto& [name, value] : environment) unsetenv(name.c_str());
    for (const auto& [name, value] : aside) setenv(name.c_str(), value.c_str(), 1);
    // Deleting the file does not disturb the loaded copy: its mapping keeps the contents alive.
    std::filesystem::remove(copy);
    // The duplicated descriptor shares its file offset with the capture, so after the copy has
    // written, the position is at the end and reading from there would give nothing.
    std::rewind(capture.get());
    char buffer[4096];
    for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, capture.get())) > 0;)
        loaded.errors.append(buffer, read);
    return loaded;
}

// One refused setting, or several, with the exact text expected for it. The name becomes part of
// the test's name, so it must be unique in the table and made of letters, digits or underscores.
struct RefusalCase {
    const char* name;
    Environment environment;
    const char* message;  // the whole of standard error
    // Null where no number is checked, and inUse is then ignored. It may also name a companion
    // setting that was accepted: "kernel_delay_ms" with 5 shows that two refusals beside it did
    // not stop a correct value from counting.
    const char* setting;  // a numeric setting that keeps the value the message names
    long long inUse;
};

// Carries no state of its own, as every case loads a separate copy and no case can see another's
// settings.
class Refused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refused, NamesTheSettingTheReasonAndTheValueUsed) {
    const RefusalCase& c = GetParam();
    const LoadedCopy loaded = LoadWith(c.environment);
    ASSERT_NE(loaded.library, nullptr) << dlerror();
    // Compares the whole output, so an extra line, a missing newline or a second message fails the
    // case as surely as a wrong word.
    EXPECT_EQ(loaded.errors, c.message);
    if (c.setting != nullptr) {
        EXPECT_EQ(loaded.Query(c.setting), c.inUse);
    }
}

// Sizes use binary suffixes, so 1000M:64M ends at 1064M, past the default 1024M (1073741824
// bytes). With "1@256M" only device 1 shrinks: its region 200M:100M ends at 300M and is refused,
// while device 0 still reports 1073741824. The cell at offset 256M of a 256M device is the first
// one outside it. One bad entry drops its whole list, good entries included. In the last case the
// driver version is reported before the kernel threads although the environment gives them the
// other way round, so the order of lines does not follow the environment.
INSTANTIATE_TEST_SUITE_P(
    Settings, Refused,
    ::testing::Values(
        RefusalCase{"NotANumber",
                    {{"VELORIA_SOFTGPU_BANDWIDTH", "fast"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_BANDWIDTH=\"fast\" is not a number; using 16000000000\n",
                    "bandwidth",
                    16000000000},
        RefusalCase{"OutOfRange",
                    {{"VELORIA_SOFTGPU_DEVICE_COUNT", "65"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_DEVICE_COUNT=\"65\" is out of range (0 to 64); using 1\n",
                    "device_count",
                    1},
        RefusalCase{"NotAPowerOfTwo",
                    {{"VELORIA_SOFTGPU_GRANULARITY", "3000"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_GRANULARITY=\"3000\" is not a power of two from 256 to "
                    "1099511627776; using 2097152\n",
                    "granularity",
                    2097152},
        RefusalCase{"NotAClock",
                    {{"VELORIA_SOFTGPU_CLOCK", "modelled"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_CLOCK=\"modelled\" is not real or model; using real\n",
                    "clock",
                    0},
        RefusalCase{"MemoryTooSmall",
                    {{"VELORIA_SOFTGPU_MEMORY_SIZE", "1K"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_MEMORY_SIZE=\"1K\" is out of range (1048576 to "
                    "1099511627776); using 1073741824\n",
                    "memory_size",
                    1073741824},
        RefusalCase{"DeviceNotOffered",
                    {{"VELORIA_SOFTGPU_SLOW_REGION", "1@0:1M:2"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_SLOW_REGION=\"1@0:1M:2\" names device 1, which is not "
                    "offered (the device count is 1); using no region\n",
                    nullptr,
                    0},
        RefusalCase{"NameOfADeviceNotOffered",
                    {{"VELORIA_SOFTGPU_DEVICE_COUNT", "2"}, {"VELORIA_SOFTGPU_DEVICE_NAME", "First,1@Second,2@Third"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_DEVICE_NAME=\"First,1@Second,2@Third\" names device 2, which "
                    "is not offered (the device count is 2); using \"Veloria Software Device\"\n",
                    "device_count",
                    2},
        RefusalCase{"RegionBeyondTheMemory",
                    {{"VELORIA_SOFTGPU_BAD_REGION", "1000M:64M:0x1"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_BAD_REGION=\"1000M:64M:0x1\" places the region beyond the "
                    "1073741824 bytes of device 0; using no region\n",
                    nullptr,
                    0},
        // The count and the memory sizes are read first, whatever the
        // environment's order.
        RefusalCase{"RegionBeyondTheMemoryOfItsDevice",
                    {{"VELORIA_SOFTGPU_SLOW_REGION", "0@0:512M:2,1@200M:100M:4"},
                     {"VELORIA_SOFTGPU_MEMORY_SIZE", "1@256M"},
                     {"VELORIA_SOFTGPU_DEVICE_COUNT", "2"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_SLOW_REGION=\"0@0:512M:2,1@200M:100M:4\" places the region "
                    "beyond the 268435456 bytes of device 1; using no region\n",
                    "memory_size",
                    1073741824},
        RefusalCase{"BadRegionOfNoChance",
                    {{"VELORIA_SOFTGPU_BAD_REGION", "0:1M:0x1:0:0"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_BAD_REGION=\"0:1M:0x1:0:0\" has a probability out of range "
                    "(above 0, up to 1); using no region\n",
                    nullptr,
                    0},
        RefusalCase{"BadRegionBeforeTheStart",
                    {{"VELORIA_SOFTGPU_BAD_REGION", "0:1M:0x1:-0.5"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_BAD_REGION=\"0:1M:0x1:-0.5\" has a time out of range (0 to "
                    "1000000000 seconds); using no region\n",
                    nullptr,
                    0},
        RefusalCase{"CoupledCellsBetweenElements",
                    {{"VELORIA_SOFTGPU_COUPLED_CELLS", "8:64:0x1"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_COUPLED_CELLS=\"8:64:0x1\" has an offset that is not a "
                    "multiple of 16; using no coupling\n",
                    nullptr,
                    0},
        RefusalCase{"CoupledCellsBeyondTheMemory",
                    {{"VELORIA_SOFTGPU_MEMORY_SIZE", "256M"}, {"VELORIA_SOFTGPU_COUPLED_CELLS", "0:256M:0x1"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_COUPLED_CELLS=\"0:256M:0x1\" places an element beyond the "
                    "268435456 bytes of device 0; using no coupling\n",
                    "memory_size",
                    268435456},
        RefusalCase{"ThrottleWithoutReasons",
                    {{"VELORIA_SOFTGPU_THROTTLE_REGION", "0:64M:0"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_THROTTLE_REGION=\"0:64M:0\" has reasons that are not "
                    "clock-event reasons (a mask of bits within 0x1ff); using no region\n",
                    nullptr,
                    0},
        RefusalCase{"ThrottleOfAnUnknownReason",
                    {{"VELORIA_SOFTGPU_DEVICE_COUNT", "2"}, {"VELORIA_SOFTGPU_THROTTLE_REGION", "1@0:64M:0x400"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_THROTTLE_REGION=\"1@0:64M:0x400\" has reasons that are not "
                    "clock-event reasons (a mask of bits within 0x1ff); using no region\n",
                    "device_count",
                    2},
        RefusalCase{"ThrottleBeyondTheMemory",
                    {{"VELORIA_SOFTGPU_MEMORY_SIZE", "256M"}, {"VELORIA_SOFTGPU_THROTTLE_REGION", "255M:2M:0x4"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_THROTTLE_REGION=\"255M:2M:0x4\" places the region beyond the "
                    "268435456 bytes of device 0; using no region\n",
                    "memory_size",
                    268435456},
        RefusalCase{"EccRegionOfTheWrongShape",
                    {{"VELORIA_SOFTGPU_ECC_REGION", "0:1M"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_ECC_REGION=\"0:1M\" is not "
                    "<offset>:<size>:<corrected>[:<uncorrected>]; using no region\n",
                    nullptr,
                    0},
        RefusalCase{"TooManyErrorsALaunch",
                    {{"VELORIA_SOFTGPU_ECC_REGION", "0:1M:1:2000000"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_ECC_REGION=\"0:1M:1:2000000\" has an error count out of "
                    "range (0 to 1000000); using no region\n",
                    nullptr,
                    0},
        RefusalCase{"EccRegionOfADeviceNotOffered",
                    {{"VELORIA_SOFTGPU_ECC_REGION", "0@0:1M:1,1@0:1M:1"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_ECC_REGION=\"0@0:1M:1,1@0:1M:1\" names device 1, which is not "
                    "offered (the device count is 1); using no region\n",
                    nullptr,
                    0},
        RefusalCase{"RemappedRowsPendingTwice",
                    {{"VELORIA_SOFTGPU_REMAPPED_ROWS", "4:0:2:0"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_REMAPPED_ROWS=\"4:0:2:0\" has a pending or failed flag other "
                    "than 0 or 1; using 0:0:0:0\n",
                    nullptr,
                    0},
        RefusalCase{"MoreRemappedRowsThanSpareOnes",
                    {{"VELORIA_SOFTGPU_REMAPPED_ROWS", "400:200:0:0"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_REMAPPED_ROWS=\"400:200:0:0\" remaps more rows than the 512 "
                    "spare ones; using 0:0:0:0\n",
                    nullptr,
                    0},
        RefusalCase{"EccNeitherOnNorOff",
                    {{"VELORIA_SOFTGPU_ECC", "off"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_ECC=\"off\" is not 0 or 1; using 1\n",
                    "ecc",
                    1},
        RefusalCase{"FaultOfAMisspeltEntry",
                    {{"VELORIA_SOFTGPU_FAIL", "cuMemAloc:1:2"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_FAIL=\"cuMemAloc:1:2\" names no entry point \"cuMemAloc\" "
                    "(did you mean cuMemAlloc?); using no fault\n",
                    nullptr,
                    0},
        RefusalCase{"FaultOfTheWrongShape",
                    {{"VELORIA_SOFTGPU_FAIL", "cuInit:1:999,cuInit:2"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_FAIL=\"cuInit:1:999,cuInit:2\" holds \"cuInit:2\", not "
                    "<entry point>:<n>:<code>; using no fault\n",
                    nullptr,
                    0},
        RefusalCase{"HangOfCallZero",
                    {{"VELORIA_SOFTGPU_HANG", "cuEventSynchronize:0"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_HANG=\"cuEventSynchronize:0\" counts calls from 1, not \"0\"; "
                    "using no hang\n",
                    nullptr,
                    0},
        RefusalCase{"EachRefusalOnALineOfItsOwn",
                    {{"VELORIA_SOFTGPU_KERNEL_THREADS", "-1"},
                     {"VELORIA_SOFTGPU_KERNEL_DELAY_MS", "5"},
                     {"VELORIA_SOFTGPU_DRIVER_VERSION", "12.4"}},
                    "veloria-softgpu: VELORIA_SOFTGPU_DRIVER_VERSION=\"12.4\" is not a number; using 12040\n"
                    "veloria-softgpu: VELORIA_SOFTGPU_KERNEL_THREADS=\"-1\" is out of range (0 to 1024); using 0\n",
                    "kernel_delay_ms",
                    5}),
    [](const auto& test) { return std::string(test.param.name); });

// Has no value or fallback, unlike RefusalCase: here it is the variable's name that is wrong, so
// there is no setting to fall back on.
struct UnknownCase {
    const char* name;
    const char* variable;
    const char* message;
};

class Unknown : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(Unknown, IsReportedWithTheNearestSetting) {
    const UnknownCase& c = GetParam();
    // The bandwidth of 1000 differs from the default of 16000000000, so reading it back proves
    // that the setting was applied and not merely left alone.
    const LoadedCopy loaded = LoadWith({{c.variable, "1"}, {"VELORIA_SOFTGPU_BANDWIDTH", "1000"}});
    ASSERT_NE(loaded.library, nullptr) << dlerror();
    EXPECT_EQ(loaded.errors, c.message);
    EXPECT_EQ(loaded.Query("bandwidth"), 1000);  // the known ones still count
}

// The first name lacks one letter and the second differs only in case, and both bring a
// suggestion. The third resembles no setting closely enough, so its message ends without one.
INSTANTIATE_TEST_SUITE_P(
    Variables, Unknown,
    ::testing::Values(UnknownCase{"Misspelt", "VELORIA_SOFTGPU_BANDWITH",
                                  "veloria-softgpu: VELORIA_SOFTGPU_BANDWITH is not a setting; did you mean "
                                  "VELORIA_SOFTGPU_BANDWIDTH?\n"},
                      UnknownCase{"LowerCase", "VELORIA_SOFTGPU_clock",
                                  "veloria-softgpu: VELORIA_SOFTGPU_clock is not a setting; did you mean "
                                  "VELORIA_SOFTGPU_CLOCK?\n"},
                      UnknownCase{"NothingNear", "VELORIA_SOFTGPU_TURBO",
                                  "veloria-softgpu: VELORIA_SOFTGPU_TURBO is not a setting\n"}),
    [](const auto& test) { return std::string(test.param.name); });

// Every setting at once, at the edges of what it takes: nothing is said.
TEST(LoadSettings, CorrectSettingsPrintNothing) {
    // Many values sit exactly on a limit. Device 2 has 1M, so its bad region 1020K:4K ends on the
    // last byte, and its coupled cell at 1048560 is the last 16-byte element (1048560 + 16 =
    // 1048576). On device 0, with 256M, 268435440 + 16 = 268435456 does the same. Remapping 512
    // rows uses up every spare one. Changing the device count or a memory size here means
    // recomputing the regions and offsets that depend on it.
    const LoadedCopy loaded = LoadWith({
        {"VELORIA_SOFTGPU_DRIVER_VERSION", "12080"},
        {"VELORIA_SOFTGPU_DEVICE_COUNT", "3"},
        {"VELORIA_SOFTGPU_DEVICE_NAME", "Bench GPU, rev. 2,2@Other"},
        {"VELORIA_SOFTGPU_MEMORY_SIZE", "256M,2@1M"},
        {"VELORIA_SOFTGPU_UUID", "2@gpu-FFFFFFFF-ffff-ffff-ffff-ffffffffffff,0@00000000-0000-0000-0000-000000000000"},
        {"VELORIA_SOFTGPU_GRANULARITY", "4K"},
        {"VELORIA_SOFTGPU_CONTEXT_SHARE", "0"},
        {"VELORIA_SOFTGPU_ALLOCATION_EXTRA", "1024G"},
        {"VELORIA_SOFTGPU_SLOW_REGION", "1@0:256M:1000"},
        {"VELORIA_SOFTGPU_BAD_REGION", "2@1020K:4K:0xffffffffffffffff,0@0:1M:0x1:1000000000:1"},
        {"VELORIA_SOFTGPU_COUPLED_CELLS", "0@0:268435440:0x1,2@1048560:0:0xffffffffffffffff"},
        {"VELORIA_SOFTGPU_THROTTLE_REGION", "0@0:256M:0x1ff,2@0:1M:4"},
        {"VELORIA_SOFTGPU_ECC_REGION", "1@128M:128M:1000000:1000000,2@0:1M:0"},
        {"VELORIA_SOFTGPU_REMAPPED_ROWS", "0@512:0:1:1,1@0:0:0:0"},
        {"VELORIA_SOFTGPU_ECC", "0,2@1"},
        {"VELORIA_SOFTGPU_KERNEL_THREADS", "1024"},
        {"VELORIA_SOFTGPU_KERNEL_DELAY_MS", "0"},
        {"VELORIA_SOFTGPU_APPROXIMATE_ULPS", "-64"},
        {"VELORIA_SOFTGPU_CHECK_ALL_ITEMS", "1"},
        {"VELORIA_SOFTGPU_CLOCK", "model"},
        {"VELORIA_SOFTGPU_BANDWIDTH", "1"},
        {"VELORIA_SOFTGPU_FAIL", "cuMemAlloc_v2:1:2,cuInit:2:999"},
        {"VELORIA_SOFTGPU_HANG", "cuEventSynchronize:1000"},
    });
    ASSERT_NE(loaded.library, nullptr) << dlerror();
    EXPECT_EQ(loaded.errors, "");
    EXPECT_EQ(loaded.Query("device_count"), 3);
    // The entry without a device number, 256M, is what the query reports; the 1M given to device 2
    // alone does not show in it.
    EXPECT_EQ(loaded.Query("memory_size"), 256LL << 20);
    EXPECT_EQ(loaded.Query("bandwidth"), 1);
    // The query gives the clock as a number: 1 for model, and 0 for real, as the refused clock
    // above expects.
    EXPECT_EQ(loaded.Query("clock"), 1);
    // The 0 comes from the entry without a device number; the 1 was given for device 2 only.
    EXPECT_EQ(loaded.Query("ecc"), 0);
}

TEST(LoadSettings, EmptyRegionsAndFaultsPrintNothing) {
    const LoadedCopy loaded = LoadWith({{"VELORIA_SOFTGPU_SLOW_REGION", ""},
                                        {"VELORIA_SOFTGPU_BAD_REGION", ""},
                                        {"VELORIA_SOFTGPU_COUPLED_CELLS", ""},
                                        {"VELORIA_SOFTGPU_THROTTLE_REGION", ""},
                                        {"VELORIA_SOFTGPU_ECC_REGION", ""},
                                        {"VELORIA_SOFTGPU_REMAPPED_ROWS", ""},
                                        {"VELORIA_SOFTGPU_ECC", ""},
                                        {"VELORIA_SOFTGPU_UUID", ""},
                                        {"VELORIA_SOFTGPU_FAIL", ""},
                                        {"VELORIA_SOFTGPU_HANG", ""}});
    ASSERT_NE(loaded.library, nullptr) << dlerror();
    EXPECT_EQ(loaded.errors, "");
}

// A hang given in the environment: its call counts from the load, and a
// reset arms it again.
TEST(LoadSettings, HangFromTheEnvironment) {
    // The second call is chosen so that one call before it and one after it can be seen to return
    // normally.
    const LoadedCopy loaded = LoadWith({{"VELORIA_SOFTGPU_HANG", "cuDriverGetVersion:2"}});
    ASSERT_NE(loaded.library, nullptr) << dlerror();
    EXPECT_EQ(loaded.errors, "");
    auto version = loaded.Symbol<CUresult(int*)>("cuDriverGetVersion");
    ASSERT_NE(version, nullptr);
    int reported = 0;
    EXPECT_EQ(version(&reported), CUDA_SUCCESS);
    // The hanging call needs a thread of its own, detached because a join would wait on it. It
    // captures the function pointer by value and writes to its own local, so it touches nothing on
    // the test's stack. The wait that follows also fixes the order: were the test's next call to
    // overtake this one, it would be the second and would hang the test itself.
    std::thread([version] {
        int hung = 0;
        version(&hung);
    }).detach();
    while (loaded.Query("hung_calls") < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A call is counted when it enters, so the one still hanging is included.
    EXPECT_EQ(loaded.Query("calls:cuDriverGetVersion"), 2);
    EXPECT_EQ(version(&reported), CUDA_SUCCESS);  // the third call

    // The reset starts the call count again, making the next call the first and the thread's the
    // second. The count of hung calls is not cleared, which is why the wait below is for 2. The
    // call count, however, ends at 2 and not at 5, the three calls before the reset being
    // forgotten.
    loaded.Symbol<void()>("softgpuReset")();
    EXPECT_EQ(version(&reported), CUDA_SUCCESS);
    std::thread([version] {
        int hung = 0;
        version(&hung);
    }).detach();
    while (loaded.Query("hung_calls") < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(loaded.Query("calls:cuDriverGetVersion"), 2);
}

// What a loaded copy's driver says of a device's identity; its bus id also
// finds the device again.
struct Identity {
    // Raw bytes, zeros included, so the length counts and the string must not be treated as C
    // text.
    std::string uuid;   // the 16 bytes
    std::string busId;  // cuDeviceGetPCIBusId's
    // Starts at -1, so a query that failed to fill it in does not pass for domain 0.
    int domain = -1;    // the PCI attributes
    int bus = -1;
    // Compares all four fields, so a single EXPECT_EQ on identities, or on vectors of them, covers
    // the identifier, the bus id and the attributes together.
    bool operator==(const Identity&) const = default;
};

// Uses EXPECT throughout because the fatal ASSERT macros of GoogleTest work only in functions
// returning void. The order matters at the start: the driver's other calls are refused until
// cuInit has run, and each copy has to be initialised for itself.
Identity IdentityOf(const LoadedCopy& loaded, CUdevice device) {
    Identity identity;
    EXPECT_EQ(loaded.Symbol<CUresult(unsigned)>("cuInit")(0), CUDA_SUCCESS);
    CUuuid uuid{};
    EXPECT_EQ(loaded.Symbol<CUresult(CUuuid*, CUdevice)>("cuDeviceGetUuid")(&uuid, device), CUDA_SUCCESS);
    // The explicit length keeps bytes after a zero, where assigning it as C text would stop.
    identity.uuid.assign(uuid.bytes, sizeof uuid.bytes);
    char id[32] = {};
    EXPECT_EQ(loaded.Symbol<CUresult(char*, int, CUdevice)>("cuDeviceGetPCIBusId")(id, sizeof id, device),
              CUDA_SUCCESS);
    identity.busId = id;
    const auto attribute = loaded.Symbol<CUresult(int*, CUdevice_attribute, CUdevice)>("cuDeviceGetAttribute");
    EXPECT_EQ(attribute(&identity.domain, CU_DEVICE_ATTRIBUTE_PCI_DOMAIN_ID, device), CUDA_SUCCESS);
    EXPECT_EQ(attribute(&identity.bus, CU_DEVICE_ATTRIBUTE_PCI_BUS_ID, device), CUDA_SUCCESS);
    CUdevice found = -1;
    // Feeds the id just received back to the same copy, so the text form must be one that the
    // lookup accepts and must lead to this very device.
    EXPECT_EQ(loaded.Symbol<CUresult(CUdevice*, const char*)>("cuDeviceGetByPCIBusId")(&found, id), CUDA_SUCCESS);
    EXPECT_EQ(found, device) << id;
    return identity;
}

// "GPU-" and the bytes grouped 8-4-4-4-12, as a refusal names the value used.
std::string UuidText(const std::string& bytes) {
    std::string text = "GPU-";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char digits[3];
        // Without the cast to unsigned char, a byte such as 0xab could be negative, widen to
        // ffffffab and be cut to "ff" by the three-character buffer, which holds two digits and
        // the terminator.
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(bytes[i]));
        // The hyphens go before bytes 4, 6, 8 and 10, giving groups of 4, 2, 2, 2 and 6 bytes,
        // which are 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits;
    }
    return text;
}

// Returns an empty string if uname fails.
std::string SystemNodeName() {
    utsname system{};
    return uname(&system) == 0 ? system.nodename : "";
}

// The same host gives the same identities on every load, another host other
// ones: results keyed by them keep the nodes of a fleet apart. Within a
// Slurm job the host is the job's node name.
TEST(DeviceIdentity, FollowsTheHost) {
    // Loads a new two-device copy for each call and returns both identities. A null node leaves
    // SLURMD_NODENAME unset, which holds even inside a Slurm job because LoadWith removes the
    // job's own value for the duration of the load.
    const auto load = [](const char* node) {
        Environment environment = {{"VELORIA_SOFTGPU_DEVICE_COUNT", "2"}};
        if (node != nullptr) environment.emplace_back("SLURMD_NODENAME", node);
        const LoadedCopy loaded = LoadWith(environment);
        EXPECT_NE(loaded.library, nullptr) << dlerror();
        EXPECT_EQ(loaded.errors, "");
        return std::vector<Identity>{IdentityOf(loaded, 0), IdentityOf(loaded, 1)};
    };
    const std::string system = SystemNodeName();
    const auto first = load("node-a"), again = load("node-a"), other = load("node-b");
    const auto unnamed = load(nullptr), named = load(system.c_str());
    // The two copies were loaded from different file names, so equality also shows that the path
    // plays no part in the identity.
    EXPECT_EQ(first, again);
    EXPECT_EQ(unnamed, named) << "without SLURMD_NODENAME, the system's node name " << system;
    for (std::size_t device = 0; device < 2; ++device) {
        SCOPED_TRACE(device);
        EXPECT_NE(first[device].uuid, other[device].uuid);
        EXPECT_NE(first[device].busId, other[device].busId);
        for (const auto& identities : {first, other, unnamed}) {
            const Identity& identity = identities[device];
            // A version 4 identifier of the RFC 4122 variant, as a GPU's is.
            EXPECT_EQ(static_cast<unsigned char>(identity.uuid[6]) >> 4, 4);
            // The variant is the top two bits of byte 8, binary 10: a byte of 0x89, for instance,
            // shifted right by 6 gives 2.
            EXPECT_EQ(static_cast<unsigned char>(identity.uuid[8]) >> 6, 2);
            char fromAttributes[32];
            // Rebuilds the bus id from the attributes in hexadecimal, with device and function
            // zero: domain 1 and bus 26 would give "0001:1a:00.0".
            std::snprintf(fromAttributes, sizeof fromAttributes, "%04x:%02x:00.0", identity.domain, identity.bus);
            EXPECT_EQ(identity.busId, fromAttributes);
        }
    }
    // A host's devices differ, on one domain and neighbouring buses.
    for (const auto& identities : {first, other, unnamed}) {
        EXPECT_NE(identities[0].uuid, identities[1].uuid);
        EXPECT_EQ(identities[0].domain, identities[1].domain);
        EXPECT_EQ(identities[0].bus + 1, identities[1].bus);
    }
}

// VELORIA_SOFTGPU_UUID sets a device's identifier, with or without "GPU-",
// in hexadecimal of either case; the others keep the host's.
TEST(DeviceIdentity, TheUuidSettingSetsADevicesIdentifier) {
    // The same node and device count without the UUID setting: the baseline that shows what the
    // setting changes and what it leaves alone.
    const LoadedCopy derived = LoadWith({{"VELORIA_SOFTGPU_DEVICE_COUNT", "2"}, {"SLURMD_NODENAME", "node-a"}});
    const LoadedCopy set = LoadWith({{"VELORIA_SOFTGPU_DEVICE_COUNT", "2"},
                                     {"SLURMD_NODENAME", "node-a"},
                                     {"VELORIA_SOFTGPU_UUID", "1@GPU-0123ABCD-4567-89ab-cdef-0123456789AB"}});
    ASSERT_NE(set.library, nullptr) << dlerror();
    EXPECT_EQ(set.errors, "");
    EXPECT_EQ(IdentityOf(set, 0), IdentityOf(derived, 0));
    const Identity given = IdentityOf(set, 1);
    // The input mixes cases and the comparison is in lower case, so it is the bytes that are
    // checked. Byte 6 is 0x89, whose upper digit is not 4: a given identifier is kept as written
    // and not bent into the version 4 form that derived ones have.
    EXPECT_EQ(UuidText(given.uuid), "GPU-0123abcd-4567-89ab-cdef-0123456789ab");
    EXPECT_EQ(given.busId, IdentityOf(derived, 1).busId) << "the bus stays the host's";
}

// The device count decides more than what is offered: it also sets the form in which the message
// lists the identifiers in use. The reason is only the middle of the message; the test builds the
// rest around it.
struct UuidRefusal {
    const char* name;
    int devices;
    const char* value;
    const char* reason;
};

class UuidRefused : public ::testing::TestWithParam<UuidRefusal> {};

// A refused identifier leaves every device the one derived from the host,
// which the message names.
TEST_P(UuidRefused, NamesTheReasonAndTheIdentifiersUsed) {
    const UuidRefusal& c = GetParam();
    const std::string devices = std::to_string(c.devices);
    const LoadedCopy loaded = LoadWith(
        {{"VELORIA_SOFTGPU_DEVICE_COUNT", devices}, {"SLURMD_NODENAME", "node-a"}, {"VELORIA_SOFTGPU_UUID", c.value}});
    // A second copy with the same node and count but no UUID setting supplies the identities that
    // the refused one must fall back to.
    const LoadedCopy derived = LoadWith({{"VELORIA_SOFTGPU_DEVICE_COUNT", devices}, {"SLURMD_NODENAME", "node-a"}});
    ASSERT_NE(loaded.library, nullptr) << dlerror();
    std::string inUse;
    for (int device = 0; device < c.devices; ++device) {
        const Identity identity = IdentityOf(loaded, device);
        EXPECT_EQ(identity, IdentityOf(derived, device));
        // A single device is listed as a bare identifier, while two give "0@GPU-...,1@GPU-...", in
        // device order and without spaces. The text is built from what the loaded copy reports, so
        // the message is held to the identifiers really in force.
        inUse += c.devices == 1 ? UuidText(identity.uuid)
                                : (device == 0 ? "" : ",") + std::to_string(device) + "@" + UuidText(identity.uuid);
    }
    EXPECT_EQ(loaded.errors, std::string("veloria-softgpu: VELORIA_SOFTGPU_UUID=\"") + c.value + "\" " + c.reason +
                                 "; using " + inUse + "\n");
}

// The first identifier for two devices has a g as its last digit in the first group; the regrouped
// one has 13 digits in its last group instead of 12. Device 2 is refused with a count of 2 because
// numbering starts at 0. In the last case the value is well formed, but without a device number it
// applies to both devices, which may not share an identifier.
INSTANTIATE_TEST_SUITE_P(Settings, UuidRefused,
                         ::testing::Values(UuidRefusal{"TooShort", 1, "GPU-1234",
                                                       "is not a UUID ([GPU-]xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)"},
                                           UuidRefusal{"NotHexadecimal", 2, "1@0123456g-4567-89ab-cdef-0123456789ab",
                                                       "is not a UUID ([GPU-]xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)"},
                                           UuidRefusal{"GroupedOtherwise", 1, "01234567-89ab-cdef-0123-456789abcdef0",
                                                       "is not a UUID ([GPU-]xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)"},
                                           UuidRefusal{"DeviceNotOffered", 2, "2@01234567-89ab-cdef-0123-456789abcdef",
                                                       "names device 2, which is not offered (the device count is 2)"},
                                           UuidRefusal{"OneForTwoDevices", 2, "01234567-89ab-cdef-0123-456789abcdef",
                                                       "gives devices 0 and 1 one UUID"}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
