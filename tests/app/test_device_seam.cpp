// The engine reaches a device only through MeasurementDevice: a device that
// is not the driver's (here a table of free memory, read times and bad
// cells kept in the test) is divided, allocated, checked and timed by the
// same loop, and its failures reach the record with their call and result.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "measurement_engine.h"
#include "run_listeners.h"

namespace {

// The block size handed to the engine, 1 MiB. The table's free memory is stated in multiples of
// it.
constexpr std::int64_t BlockBytes = 1 << 20;

// Stands in for hardware by bookkeeping alone: allocations just raise a byte count, and reads and
// checks look their results up by block. Results therefore don't depend on timing, and tests can
// compare exact numbers.
class TableDevice final : public MeasurementDevice {
public:
    struct Table {
        // Room for four whole blocks and a 4096-byte remainder too small for a fifth, which is why
        // the tests expect four blocks.
        std::uint64_t freeBytes = 4 * BlockBytes + 4096;
        std::map<std::size_t, float> milliseconds;         // by block; 10 where not given
        std::map<std::size_t, std::uint32_t> badElements;  // by block: the lowest bad element
        // Lies beyond the four blocks, so by default no allocation is refused.
        std::size_t refusedBlock = 99;                     // its allocation is refused
        // Affects launches of the Check kernel only; fills still succeed.
        bool checkLaunchFails = false;
    };

    // Keeps a reference to the host, which must outlive the device, and its own copy of the table.
    TableDevice(DeviceHost& host, Table table) : mHost(host), mTable(std::move(table)) {}

    // The device record is filled in before the identified callback runs, so whoever is called
    // finds the device described.
    bool SetUp(int deviceNumber, SetupFinished& finished, const std::function<void()>& identified) override {
        finished.device =
            DeviceRecord{deviceNumber, "Table device", mTable.freeBytes, 1, 0, std::nullopt, std::nullopt};
        identified();
        finished.estimatedBandwidth = 160000;  // 10000 elements a launch
        return true;
    }
    void TearDown() override {}
    std::int64_t Peak() const override { return 160000; }
    bool ReadCovers(std::int64_t) override { return true; }
    // Free memory follows the allocations made so far, which lets the engine work out a block's
    // overhead from readings around an allocation.
    DeviceOutcome<MemoryInformation> QueryMemory() override {
        return MemoryInformation{mTable.freeBytes - mUsed, mTable.freeBytes};
    }
    // Has to come before Allocate and Allocated, which index the vector without a bounds check. It
    // also starts the byte count afresh.
    void ReserveBlocks(std::size_t count) override {
        mAllocated.assign(count, false);
        mUsed = 0;
    }
    std::size_t BlockCount() const override { return mAllocated.size(); }
    DeviceStatus Allocate(std::size_t block, std::int64_t bytes) override {
        // The refusal returns before any bookkeeping, so a refused block uses no memory and stays
        // unallocated.
        if (block == mTable.refusedBlock)
            return DeviceFailure{"allocate", 2, "OUT_OF_MEMORY", {"Table Error: 2"}, false, "table_allocate"};
        // Each allocation costs a 4 KiB page beside its bytes.
        mUsed += static_cast<std::uint64_t>(bytes) + 4096;
        mAllocated[block] = true;
        return Done{};
    }
    bool Allocated(std::size_t block) const override { return mAllocated[block]; }
    // Drops the slots as well as the bytes, so BlockCount is 0 until blocks are reserved again.
    void FreeBlocks() override {
        mAllocated.clear();
        mUsed = 0;
    }
    DeviceStatus Synchronize() override { return Done{}; }
    bool PlanRead(std::int64_t) override { return true; }
    DeviceOutcome<float> TimeRead(std::size_t block, std::int32_t, const std::function<void()>& launched) override {
        // Lives to the end of the function, so the launched callback runs inside the bounded call.
        BoundedCall bound(mHost, "read");
        // Callers may pass an empty function, and calling one would throw.
        if (launched) launched();
        ++reads;
        const auto found = mTable.milliseconds.find(block);
        return found == mTable.milliseconds.end() ? 10.0f : found->second;
    }
    DeviceStatus PrepareCheck() override { return Done{}; }
    DeviceOutcome<CheckCounts> Check(std::size_t block, std::int32_t, const CheckLaunch& launch) override {
        // Recorded before the failure is decided, so a refused launch is in the list too.
        launches.push_back(launch.kernel);
        if (mTable.checkLaunchFails && launch.kernel == CheckKernel::Check) {
            // Goes out through the host, and the failure test looks for this line in the run's
            // log.
            mHost.Report("launch check: refused");
            return DeviceFailure{"launch check", 719, "LAUNCH_FAILED", {}, true, "table_launch"};
        }
        CheckCounts counts;
        const auto bad = mTable.badElements.find(block);
        // A fill only writes, so it finds nothing. Every other launch on a bad block reports its
        // one element again, which is why two checks count two errors.
        if (launch.kernel != CheckKernel::Fill && bad != mTable.badElements.end()) {
            counts.count = 1;
            counts.lowest[0] = bad->second;
            counts.highest = bad->second;
            counts.bits = 0x4;
        }
        return counts;
    }
    // There is no device clock: starting it fails and its reading stays empty.
    bool StartClock() override { return false; }
    std::optional<double> ClockSeconds() override { return std::nullopt; }
    void StopClock() override {}

    int reads = 0;
    std::vector<CheckKernel> launches;

private:
    DeviceHost& mHost;
    Table mTable;
    std::uint64_t mUsed = 0;
    std::vector<bool> mAllocated;
};

// Keeps lines in the order they arrive, which the refusal test needs to find a detail right after
// its error.
class LogLines : public RunListener {
public:
    void OnLogLine(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
};

// Holds copies, so a test can look at them once the engine and its device are gone.
struct SeamRun {
    RunRecord record;
    std::vector<std::string> log;
    int reads = 0;
    std::vector<CheckKernel> launches;
};

// Runs one whole measurement. The recorder, log and stop request are declared before the engine
// and so outlive it, as the engine is given their addresses or a reference.
SeamRun RunOn(TableDevice::Table table, bool verify) {
    RunRecorder recorder;
    LogLines log;
    StopRequest stop;
    // Does not own the device. It is set by the factory below and is good only while the engine
    // keeps the device alive.
    TableDevice* device = nullptr;
    SeamRun result;
    {
        MeasurementEngine engine({&recorder, &log}, stop, [&](DeviceHost& host) {
            auto made = std::make_unique<TableDevice>(host, table);
            device = made.get();
            return made;
        });
        engine.Setup(0);
        RunSettings settings;
        settings.memoryBlockSize = BlockBytes;
        settings.verify = verify;
        engine.Run(settings);
        // The counters are read only after the engine is idle; before that the run might still be
        // changing them.
        engine.WaitUntilIdle();
        // Copied inside the scope, because the pointer must not be used after the engine ends.
        result.reads = device->reads;
        result.launches = device->launches;
    }
    result.record = recorder.Snapshot();
    result.log = log.lines;
    return result;
}

TEST(DeviceSeam, AnotherDeviceIsMeasuredBlockByBlockThroughTheSameLoop) {
    TableDevice::Table table;
    // Keys count from 0, so key 1 is the record's second block.
    table.milliseconds = {{1, 40.0f}};  // the second block is four times slower
    const SeamRun run = RunOn(table, false);

    ASSERT_EQ(run.record.blocks.size(), 4u);
    // Exactly one timed read per round and block, with none added for warming up.
    EXPECT_EQ(run.reads, 4 * DefaultRounds);
    for (const BlockRecord& block : run.record.blocks) {
        ASSERT_TRUE(block.bandwidth) << block.number;
        EXPECT_EQ(block.overhead, -4096) << block.number;  // free memory fell by the page more than the block
        EXPECT_TRUE(block.failure.empty()) << block.failure;
    }
    // The 160000 bytes of a launch in 10 ms make 16,000,000 bytes per second; 40 ms make
    // 4,000,000.
    EXPECT_DOUBLE_EQ(*run.record.blocks[0].bandwidth, 160000.0 / 10.0 * 1000.0);
    EXPECT_DOUBLE_EQ(*run.record.blocks[1].bandwidth, 160000.0 / 40.0 * 1000.0);
    EXPECT_NE(std::find(run.log.begin(), run.log.end(), "Memory Blocks:4"), run.log.end());
    EXPECT_NE(std::find(run.log.begin(), run.log.end(), "Overhead: -4096"), run.log.end());
}

TEST(DeviceSeam, TheChecksPatternsRunOnTheDeviceAndItsCountsBecomeTheBlocksErrors) {
    TableDevice::Table table;
    // Element 5 of the third block is bad.
    table.badElements = {{2, 5}};
    const SeamRun run = RunOn(table, true);

    ASSERT_EQ(run.record.blocks.size(), 4u);
    // The quick check per block: the address pattern and its complement,
    // each written and then checked.
    const std::vector<CheckKernel> quick = {CheckKernel::Fill, CheckKernel::Check, CheckKernel::Fill,
                                            CheckKernel::Check};
    // Four launches for each of four blocks, 16 in all. The order is then compared for the first
    // block only.
    ASSERT_EQ(run.launches.size(), 4 * quick.size());
    EXPECT_TRUE(std::equal(quick.begin(), quick.end(), run.launches.begin()));
    const BlockRecord& bad = run.record.blocks[2];
    EXPECT_EQ(bad.errors, 2);  // once for each check
    // The device reports an element index and the record holds a byte offset within the block,
    // hence the factor.
    EXPECT_EQ(bad.errorOffsetLowest, 5 * ElementSize);
    // Both checks find the same element, yet its offset is listed once while the error count is 2.
    EXPECT_EQ(bad.errorOffsets, std::vector<std::int64_t>{5 * ElementSize});
    EXPECT_EQ(run.record.blocks[0].errors, 0);
}

TEST(DeviceSeam, ADevicesFailuresReachTheRecordWithTheirCallAndResult) {
    TableDevice::Table refused;
    // Index 3 is the last of the four blocks, so the three before it are allocated as usual.
    refused.refusedBlock = 3;
    const SeamRun full = RunOn(refused, false);
    ASSERT_EQ(full.record.blocks.size(), 4u);
    const BlockRecord& last = full.record.blocks[3];
    EXPECT_EQ(last.gap, CoverageGap::Allocation);
    // The gap keeps the bare result name, while the failure text joins the call and the result.
    EXPECT_EQ(last.gapResult, "OUT_OF_MEMORY");
    EXPECT_EQ(last.failure, "allocate OUT_OF_MEMORY");
    EXPECT_FALSE(last.bandwidth);
    const auto error = std::find(full.log.begin(), full.log.end(), "Error: Memory Block Allocation Failed: allocate");
    ASSERT_NE(error, full.log.end());
    // The detail is expected directly after the error line, so there must be a next line before it
    // is read.
    ASSERT_NE(error + 1, full.log.end());
    EXPECT_EQ(*(error + 1), "Table Error: 2");

    TableDevice::Table failing;
    failing.checkLaunchFails = true;
    const SeamRun check = RunOn(failing, true);
    ASSERT_EQ(check.record.blocks.size(), 4u);
    for (const BlockRecord& block : check.record.blocks) {
        EXPECT_EQ(block.gap, CoverageGap::Check) << block.number;
        EXPECT_EQ(block.gapResult, "LAUNCH_FAILED");
        EXPECT_EQ(block.failure, "the memory check failed");
        // The check's failure costs the check, not the bandwidth.
        EXPECT_TRUE(block.bandwidth) << block.number;
    }
    // Two lines are expected for one failure: the device's own report and the engine's error about
    // the block.
    EXPECT_NE(std::find(check.log.begin(), check.log.end(), "launch check: refused"), check.log.end());
    EXPECT_NE(std::find(check.log.begin(), check.log.end(), "Error: The memory check of the block failed"),
              check.log.end());
}

}  // namespace
