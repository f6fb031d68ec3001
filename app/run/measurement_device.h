// The engine's one way to a device: set it up, give it blocks of memory,
// fill and check them, time a read of each, read its clock, free them. The
// CUDA driver's framework implements it; the loop, the check and the soak
// know nothing else of the device, so another kind of device is another
// implementation of this, not another loop.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "run_events.h"

// What a device refused: the call, in the device's words, and its result.
struct DeviceFailure {
    std::string call;
    // The device's result code, its name and the lines that tell it in the
    // log; empty where the failure came without one.
    std::optional<std::int32_t> code;
    std::string codeName;
    std::vector<std::string> resultLines;
    // The device's log has the call's own lines already.
    bool reported = false;
    // The device's own function that refused, where known ("cuMemAlloc_v2").
    std::string function;

    // "<call> <name>", or the call alone without a result.
    std::string Text(const char* separator = " ") const {
        return codeName.empty() ? call : call + separator + codeName;
    }
};

// A value, or the failure that kept it from being made.
template <typename T>
class DeviceOutcome {
public:
    DeviceOutcome(T value) : mState(std::move(value)) {}
    DeviceOutcome(DeviceFailure failure) : mState(std::move(failure)) {}
    explicit operator bool() const { return std::holds_alternative<T>(mState); }
    const T& operator*() const { return std::get<T>(mState); }
    const T* operator->() const { return &std::get<T>(mState); }
    const DeviceFailure& Failure() const { return std::get<DeviceFailure>(mState); }

private:
    std::variant<T, DeviceFailure> mState;
};

struct Done {};
using DeviceStatus = DeviceOutcome<Done>;

struct MemoryInformation {
    std::uint64_t free = 0;
    std::uint64_t total = 0;
};

// The memory check's kernels: a pattern written, checked, or checked and
// written inverted (one pass of moving inversions).
enum class CheckKernel { Fill, Check, Invert };

// One launch of the check, with the values its kernel takes.
struct CheckLaunch {
    CheckKernel kernel = CheckKernel::Fill;
    std::uint32_t kind = 0;  // the pattern, as the kernels number it
    std::uint64_t seed = 0;
    std::uint32_t invert = 0;
    std::uint32_t down = 0;
};

// Differing elements whose offsets a check launch keeps.
inline constexpr int CheckedOffsetCount = 8;

// What a check or invert launch counted, in elements.
struct CheckCounts {
    std::uint32_t count = 0;
    std::uint32_t stuck = 0;
    std::array<std::uint32_t, CheckedOffsetCount> lowest{};  // ascending; the first count of them hold
    std::uint32_t highest = 0;
    std::uint64_t bits = 0;
};

// What the device may ask of the engine while it works.
class DeviceHost {
public:
    virtual ~DeviceHost() = default;
    virtual void Report(const std::string& line) = 0;
    // A call that may wait on the device is bounded between these two.
    virtual void BeginWait(const std::string& call) = 0;
    virtual void EndWait() = 0;
};

// Bounds the call in its scope.
class BoundedCall {
public:
    BoundedCall(DeviceHost& host, const std::string& call) : mHost(host) { mHost.BeginWait(call); }
    ~BoundedCall() { mHost.EndWait(); }
    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

private:
    DeviceHost& mHost;
};

class MeasurementDevice {
public:
    virtual ~MeasurementDevice() = default;

    // Opens the device and readies the read; fills what it learns into
    // finished (its record, the device list, the estimate, the kernel file).
    // identified runs once the device's identity is in finished, before
    // anything is made on it.
    virtual bool SetUp(int deviceNumber, SetupFinished& finished, const std::function<void()>& identified) = 0;
    // Releases whatever SetUp made; nothing when it made nothing.
    virtual void TearDown() = 0;

    // The device's memory clock times its bus width, in bytes per second.
    virtual std::int64_t Peak() const = 0;
    // Whether a read launch can be shaped over this many elements; quietly.
    virtual bool ReadCovers(std::int64_t items) = 0;

    virtual DeviceOutcome<MemoryInformation> QueryMemory() = 0;
    // Room for count blocks, none of them allocated yet.
    // The unit the device's allocations are rounded up to, where its driver
    // tells it: a block off it costs more memory than its size.
    virtual std::optional<std::uint64_t> AllocationGranularity() { return std::nullopt; }
    // Room for count blocks, none of them allocated: blocks held before are
    // freed.
    virtual void ReserveBlocks(std::size_t count) = 0;
    virtual std::size_t BlockCount() const = 0;
    virtual DeviceStatus Allocate(std::size_t block, std::int64_t bytes) = 0;
    virtual bool Allocated(std::size_t block) const = 0;
    // Frees every block and what the check kept.
    virtual void FreeBlocks() = 0;
    // Waits for all the device's work so far.
    virtual DeviceStatus Synchronize() = 0;

    // Shapes the read over items elements and tells the shape in the log.
    virtual bool PlanRead(std::int64_t items) = 0;
    // One timed read of the block's blockItems elements, in milliseconds;
    // launched runs once the read may have begun.
    virtual DeviceOutcome<float> TimeRead(std::size_t block, std::int32_t blockItems,
                                          const std::function<void()>& launched) = 0;

    // Readies the check's kernels and its result; the log says why not.
    virtual DeviceStatus PrepareCheck() = 0;
    // One launch of the check over the block; a fill counts nothing.
    virtual DeviceOutcome<CheckCounts> Check(std::size_t block, std::int32_t blockItems, const CheckLaunch& launch) = 0;

    // The device's own clock for a run, which its reads are timed by.
    virtual bool StartClock() = 0;
    // Seconds since StartClock; none once the clock failed.
    virtual std::optional<double> ClockSeconds() = 0;
    // Seconds from StartClock to the end of the last read timed since,
    // without waiting on the device; none when unknown.
    virtual std::optional<double> ClockSecondsAtLastRead() { return std::nullopt; }
    virtual void StopClock() = 0;
};
