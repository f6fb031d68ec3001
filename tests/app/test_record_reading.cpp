// A device's result file read back into its record: whatever the writer put
// in it comes back, and what no run writes is refused with its reason.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "record_reading.h"
#include "result_files.h"
#include "result_reading.h"

namespace {

// The text read by both parsers, which must agree on the record or on the
// reason it is refused.
std::optional<RunRecord> ReadBoth(const std::string& text, std::string& reason) {
    const JsonFile file = ParseJsonObject(text);
    std::string qtReason = file.reason;
    std::optional<RunRecord> qt;
    // A text that did not parse keeps the parser's reason; the object is read only when there is
    // one to read.
    if (qtReason.empty()) qt = ReadRunRecord(file.object, qtReason);
    const std::optional<RunRecord> fast = ReadRunRecordText(text, reason);
    // Compared on success too, so neither reader may leave a text behind that the other does not.
    EXPECT_EQ(reason, qtReason);
    EXPECT_EQ(fast.has_value(), qt.has_value());
    if (fast && qt) {
        // The records are compared as the text the writers make of them, so a difference shows as
        // soon as it would change either file.
        EXPECT_EQ(FormatJson(*fast), FormatJson(*qt));
        EXPECT_EQ(FormatCsv(*fast), FormatCsv(*qt));
    }
    return fast;
}

// A run that completed over four blocks on a device its management library
// knew.
RunRecord Completed() {
    // The base that the other sample records below change, all but SetupFailed(). A value altered
    // here reaches them too, for example the ECC counts.
    RunRecord record;
    record.driver = {"/usr/lib/libcuda.so.1", "system", 12040};
    record.kernelFile = KernelFileRecord{"/opt/veloria/kernels.ptx", "ab12"};
    record.started = "2026-12-16T10:00:00Z";
    record.ended = "2026-12-16T10:01:30Z";
    record.setupSucceeded = true;
    record.device = DeviceRecord{1, "Big GPU", 1ull << 34, 9, 0, "GPU-1234", "0000:41:00.0"};
    record.parameters = {134217728, 2, 900000000000};
    record.memoryBlockCount = 4;
    record.plan = RunPlan{};
    record.plan->estimatedSeconds = 12.5;
    record.end = RunEnd{RunOutcome::Completed, "", std::nullopt, 1, 11.25};
    GpuRecord gpu;
    gpu.available = true;
    gpu.library = "libnvidia-ml.so.1";
    gpu.matchedBy = "uuid";
    gpu.nvmlVersion = "12.550.54";
    gpu.driverVersion = "550.54.14";
    gpu.memoryBusWidthBits = 5120;
    gpu.maxMemoryClockMHz = 1593;
    // Worked out from the clock and the bus width, which must be set before it.
    gpu.peakBandwidth = PeakBandwidth(gpu.maxMemoryClockMHz, gpu.memoryBusWidthBits);
    gpu.before = GpuHealth{};
    gpu.before->eccEnabled = true;
    gpu.before->eccCorrectedVolatile = 3;
    // Copied from the readings before the run, so that just the values set next differ: corrected
    // ECC errors go from 3 to 5, a rise of 2 during the run.
    gpu.after = gpu.before;
    gpu.after->eccCorrectedVolatile = 5;
    gpu.after->rowRemappingPending = true;
    record.gpu = gpu;
    for (int number = 1; number <= 4; ++number) {
        BlockRecord block;
        block.number = number;
        // Each block's bandwidth is its own, 812500000001 for block 1 and 812500000004 for block
        // 4, so blocks read back in the wrong place would show.
        block.bandwidth = 8.125e11 + number;
        block.overhead = -4096 * number;
        block.roundMilliseconds = {0.25, 0.125};
        block.memoryClockLowest = 1593;
        block.temperatureHighest = 61;
        block.powerHighest = 301.5;
        block.gpuSamples = 4;
        block.passes = {{1, block.bandwidth, std::nullopt, {}, {}, {}}};
        record.blocks.push_back(block);
    }
    return record;
}

// Blocks 2 and 3 lost: a launch that failed, and block 3 missing altogether
// (the run was stopped before it).
RunRecord WithGaps() {
    RunRecord record = Completed();
    record.blocks[1].bandwidth.reset();
    // The first round was timed and the second was not; the empty entry keeps the round's place in
    // the list.
    record.blocks[1].roundMilliseconds = {0.25, std::nullopt};
    record.blocks[1].failure = "the launch failed (CUDA_ERROR_LAUNCH_FAILED)";
    record.blocks[1].gap = CoverageGap::Launch;
    record.blocks[1].gapResult = "CUDA_ERROR_LAUNCH_FAILED";
    // Removes block 3, after which block 4 sits at index 2. Changes made by index belong before
    // this, and a reader may not take a block's position for its number.
    record.blocks.erase(record.blocks.begin() + 2);
    record.end = RunEnd{RunOutcome::Stopped, "stopped by a signal", 4, 1, 7.5};
    return record;
}

// A thorough check that found errors in block 2.
RunRecord WithErrors() {
    RunRecord record = Completed();
    record.plan->verify = true;
    record.plan->thorough = true;
    record.plan->seed = 123456789;
    for (BlockRecord& block : record.blocks) {
        // 0 says the block was checked and no error was found, which an unset count would not say.
        block.errors = 0;
        block.errorsByPattern = {0, 0, 0, 0};
    }
    BlockRecord& bad = record.blocks[1];
    // The figures agree with one another: 5 stuck and 2 transient make 7, as do 0, 3 and 4 by
    // pattern, with no count for the fourth pattern.
    bad.errors = 7;
    bad.errorsStuck = 5;
    bad.errorsTransient = 2;
    bad.errorOffsetLowest = 4096;
    bad.errorOffsetHighest = 1 << 20;
    // Bits 0 and 63. The top bit puts the mask beyond a signed 64-bit integer, and it has to come
    // back all the same.
    bad.errorBits = BitMask{0x8000000000000001ull};
    bad.errorsByPattern = {0, 3, 4, std::nullopt};
    bad.errorOffsets = {4096, 8192, 1 << 20};
    return record;
}

// The GPU held its clocks down in blocks 1 and 3 and counted ECC errors in 4.
RunRecord WithThrottlingAndEcc() {
    RunRecord record = Completed();
    record.blocks[0].clockEventReasons = 0x4 | 0x1;
    record.blocks[0].powerViolation = 2500;
    record.blocks[2].thermalViolation = 1000;
    record.blocks[2].smClockLowest = 900;
    record.blocks[2].smClockHighest = 1410;
    record.blocks[2].peakShare = 0.5;
    // The 2 corrected errors match the rise from 3 to 5 that Completed() gives the GPU's counter,
    // and the 1 uncorrected matches the counter set to 1 below.
    record.blocks[3].eccCorrected = 2;
    record.blocks[3].eccUncorrected = 1;
    record.gpu->after->eccUncorrectedVolatile = 1;
    record.gpu->after->remappedRowsCorrected = 2;
    return record;
}

// A soak of three passes, the second of which found errors in block 2.
RunRecord Soak() {
    RunRecord record = WithErrors();
    record.plan->durationSeconds = 60;
    record.end->passes = 3;
    for (BlockRecord& block : record.blocks) {
        // The 7 errors stand in pass 2 of block 2 alone and equal the block's total that
        // WithErrors() has set; the other passes hold 0, meaning checked.
        block.passes = {
            {1, 8e11, 0, {}, {}, {}}, {2, 7.5e11, block.number == 2 ? 7 : 0, {}, {}, {}}, {3, 8.25e11, 0, {}, {}, {}}};
        block.pass = 3;
        block.passCount = 3;
        // The median of 8e11, 7.5e11 and 8.25e11, which also serves as the block's bandwidth. The
        // spread of 0.75e11 over it gives a variation of 0.09375.
        block.bandwidth = block.bandwidthMedian = 8e11;
        block.bandwidthLowest = 7.5e11;
        block.bandwidthHighest = 8.25e11;
        block.bandwidthVariation = 0.75e11 / 8e11;
        if (block.number == 2) block.firstErrorPass = 2;
    }
    return record;
}

// A set-up that failed before the device or its management library was
// read: no GPU's account, no plan, no blocks.
RunRecord SetupFailed() {
    RunRecord record;
    record.driver = {"/nowhere/libcuda.so.1", "path", std::nullopt};
    record.parameters = {134217728, 2, std::nullopt};
    return record;
}

// Without the management library: its reason, and blocks without its readings.
RunRecord WithoutGpuReadings() {
    RunRecord record = Completed();
    // A fresh record drops every GPU value that Completed() set, leaving the reason in their
    // place.
    record.gpu = GpuRecord{};
    record.gpu->unavailableReason = "no management library was asked for";
    record.kernelFile = KernelFileRecord{"/opt/veloria/kernels.ptx", std::nullopt};
    for (BlockRecord& block : record.blocks) {
        block.memoryClockLowest.reset();
        block.temperatureHighest.reset();
        block.powerHighest.reset();
        block.gpuSamples.reset();
    }
    return record;
}

TEST(RecordReading, WhatTheWriterWroteReadsBackAsTheSameRecord) {
    const struct {
        const char* name;
        std::function<RunRecord()> record;
    } cases[] = {
        {"completed", Completed},
        {"gaps", WithGaps},
        {"errors", WithErrors},
        {"throttling and ECC", WithThrottlingAndEcc},
        {"soak", Soak},
        {"set-up failed", SetupFailed},
        {"no GPU readings", WithoutGpuReadings},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunRecord original = c.record();
        const std::string json = FormatJson(original);
        std::string reason;
        const std::optional<RunRecord> read = ReadBoth(json, reason);
        ASSERT_TRUE(read) << reason;
        // Every value the file holds, and what the writer works out of them.
        EXPECT_EQ(FormatJson(*read), json);
        EXPECT_EQ(FormatCsv(*read), FormatCsv(original));
        // The parts the report judges by, one by one.
        EXPECT_EQ(read->setupSucceeded, original.setupSucceeded);
        EXPECT_EQ(read->device.has_value(), original.device.has_value());
        EXPECT_EQ(read->gpu.has_value(), original.gpu.has_value());
        EXPECT_EQ(read->plan.has_value(), original.plan.has_value());
        EXPECT_EQ(read->end.has_value(), original.end.has_value());
        EXPECT_EQ(EccErrorsDuringRun(*read), EccErrorsDuringRun(original));
        // Equal sizes are required before the loop indexes both lists together.
        ASSERT_EQ(read->blocks.size(), original.blocks.size());
        for (std::size_t i = 0; i < original.blocks.size(); ++i) {
            const BlockRecord& block = read->blocks[i];
            EXPECT_EQ(block.number, original.blocks[i].number);
            EXPECT_EQ(block.pass, original.blocks[i].pass);
            EXPECT_EQ(block.gap, original.blocks[i].gap);
            EXPECT_EQ(block.gapResult, original.blocks[i].gapResult);
            EXPECT_EQ(block.errorOffsets, original.blocks[i].errorOffsets);
            EXPECT_EQ(block.errorsByPattern, original.blocks[i].errorsByPattern);
            EXPECT_EQ(block.roundMilliseconds, original.blocks[i].roundMilliseconds);
            EXPECT_EQ(Throttled(block), Throttled(original.blocks[i]));
            ASSERT_EQ(block.passes.size(), original.blocks[i].passes.size());
            for (std::size_t p = 0; p < block.passes.size(); ++p) {
                EXPECT_EQ(block.passes[p].pass, original.blocks[i].passes[p].pass);
                EXPECT_EQ(block.passes[p].bandwidth, original.blocks[i].passes[p].bandwidth);
                EXPECT_EQ(block.passes[p].errors, original.blocks[i].passes[p].errors);
            }
        }
    }
}

TEST(RecordReading, WhatNoRunWritesIsRefusedWithItsReason) {
    // Each text has a single fault, as a second one could answer with its own reason. The cases
    // without a schema_version get as far as other reasons, so a missing version is not refused,
    // while 2.0 or a bare number is. A null bandwidth is a legal entry, which is why the duplicate
    // case reaches its own reason, but a bandwidth left out is refused.
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {R"({"schema_version": "2.0", "setup_succeeded": true, "blocks": []})",
         "has schema version 2.0, newer than this program reads (1.x)"},
        {R"({"schema_version": 1, "setup_succeeded": true, "blocks": []})", "is not \"<major>.<minor>\""},
        {R"({"blocks": []})", "no \"setup_succeeded\""},
        {R"({"setup_succeeded": true, "device": 3, "blocks": []})", "\"device\" is not an object"},
        {R"({"setup_succeeded": true, "device": {"uuid": 7}, "blocks": []})", "the device's entries"},
        {R"({"setup_succeeded": true})", "no \"blocks\" list"},
        {R"({"setup_succeeded": true, "blocks": [{"block": 0, "bandwidth_bytes_per_second": 1}]})",
         "block entry 1 has no \"block\" number from 1"},
        {R"({"setup_succeeded": true, "blocks": [7]})", "block entry 1 is not an object"},
        {R"({"setup_succeeded": true, "blocks": [{"block": 1}]})",
         "block entry 1 has no \"bandwidth_bytes_per_second\""},
        {R"({"setup_succeeded": true, "blocks": [{"block": 1, "bandwidth_bytes_per_second": 1, "errors": 0.5}]})",
         "block entry 1 has \"errors\" of the wrong type"},
        {R"({"setup_succeeded": true, "blocks": [{"block": 2, "bandwidth_bytes_per_second": 1, "gpu_samples": -1}]})",
         "block 2 has a negative \"gpu_samples\""},
        {R"({"setup_succeeded": true, "blocks": [{"block": 1, "bandwidth_bytes_per_second": null},
                                                 {"block": 1, "bandwidth_bytes_per_second": 2}]})",
         "block 1 stands in it twice"},
        {R"({"setup_succeeded": true, "blocks": [], "run": {"verify": "yes"}})", "\"run\" is not what a result holds"},
        {R"({"setup_succeeded": true, "blocks": [], "gpu": {"available": 1}})", "\"gpu\" is not what a result holds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string reason;
        EXPECT_FALSE(ReadBoth(c.text, reason));
        // ReadBoth has already required the full reason to be the same from both readers, so a
        // part of it is enough here.
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
}

// Values nothing is judged by were never checked: one of another type is
// left out rather than the result lost. A temperature and an overhead may
// be below zero.
TEST(RecordReading, ValuesNothingIsJudgedByAreLeftOutWhenNotOfTheirType) {
    std::string reason;
    // The entries of a wrong type share their objects with good ones, so the test shows the one
    // dropped and the other kept: run_ended is 7 and goes, run_started stays.
    const std::optional<RunRecord> read = ReadBoth(R"({"setup_succeeded": true,
                  "provenance": {"kernel_file": 5, "run_ended": 7, "run_started": "2026-12-16T10:00:00Z"},
                  "driver": "libcuda", "run": {"rounds": "two", "outcome": "exploded", "verify": null},
                  "device": {"number": 2, "name": "G", "compute_capability": "high"},
                  "blocks": [{"block": 1, "bandwidth_bytes_per_second": 5, "overhead_bytes": -8,
                              "temperature_highest_celsius": -3, "failure": 4,
                              "round_milliseconds": ["fast"], "pass_results": 9}]})",
                                                   reason);
    ASSERT_TRUE(read) << reason;
    EXPECT_FALSE(read->kernelFile);
    EXPECT_FALSE(read->ended);
    EXPECT_EQ(read->started, "2026-12-16T10:00:00Z");
    EXPECT_FALSE(read->parameters.rounds);
    // "exploded" is no outcome the reader knows, and without an outcome there is no end.
    EXPECT_FALSE(read->end);
    // A null verify counts as no plan, whereas "yes" in its place refuses the whole result in the
    // test above.
    EXPECT_FALSE(read->plan);
    ASSERT_TRUE(read->device);
    EXPECT_EQ(read->device->number, 2);
    // "high" is dropped, so the number stays 0 while the device itself is kept.
    EXPECT_EQ(read->device->computeCapabilityMajor, 0);
    ASSERT_EQ(read->blocks.size(), 1u);
    EXPECT_EQ(read->blocks[0].overhead, -8);
    EXPECT_EQ(read->blocks[0].temperatureHighest, -3);
    EXPECT_TRUE(read->blocks[0].failure.empty());
    EXPECT_TRUE(read->blocks[0].roundMilliseconds.empty());
    EXPECT_TRUE(read->blocks[0].passes.empty());
}

// What the fast parser refuses is read as Qt reads it: text that holds a
// lone surrogate is read, and bytes that are not UTF-8, a whole number
// beyond any integer or a text cut short are refused in Qt's words.
TEST(RecordReading, TextTheFastParserRefusesReadsAsQtReadsIt) {
    const std::string good = FormatJson(Completed());
    // Must match the writer's spacing exactly, which has no blank after the colon.
    const std::string named = R"("name":"Big GPU")";
    // A find that fails would make replace throw in withName.
    ASSERT_NE(good.find(named), std::string::npos);
    // Takes the new value as raw JSON, quotes included, so a number can stand where a string
    // belongs.
    const auto withName = [&](const std::string& name) {
        std::string text = good;
        return text.replace(text.find(named), named.size(), R"("name":)" + name);
    };
    const struct {
        const char* name;
        std::string text;
        bool read;
    } cases[] = {
        {"not UTF-8", withName("\"Big \xff GPU\""), false},
        {"lone surrogate", withName(R"("Big \ud800 GPU")"), true},
        {"huge whole number", withName("100000000000000000000000"), false},
        {"cut short", good.substr(0, good.size() / 2), false},
        {"an array", "[1, 2]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        EXPECT_EQ(ReadBoth(c.text, reason).has_value(), c.read) << reason;
    }
    std::string reason;
    // The text in the brackets is the parser's own wording, so the check stops at the opening one.
    EXPECT_FALSE(ReadBoth(good.substr(0, 20), reason));
    EXPECT_EQ(reason.rfind("is not valid JSON (", 0), 0u) << reason;
    // Empty text goes to the fast reader alone here, and its reason is compared whole.
    EXPECT_FALSE(ReadRunRecordText("", reason));
    EXPECT_EQ(reason, "is empty");
}

}  // namespace
