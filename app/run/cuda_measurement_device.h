// The measurement device over the CUDA driver's framework: its set-up and
// tear-down as the log tells them call by call, the blocks as driver
// allocations, the read and the check as kernels of the module, timed by
// the stream's events.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cuda_driver_types.h"
#include "driver_failure.h"
#include "measurement_device.h"

class TCudaDriverBase;
class TCudaDriverLibrary;
class TCudaDriverVersionManagement;
class TCudaDriverDeviceManagement;
class TCudaDriverDevice;
class TCudaDriverContext;
class TCudaDriverModule;
class TCudaDriverKernel;
class TCudaDriverStream;
class TCudaDriverEvent;
class TCudaDriverMemory;
class THostMemory;

inline constexpr const char* KernelModuleFileName = "QelKernelV3.ptx";
inline constexpr const char* BandwidthKernelName = "BenchMarkDRAMKernel";
inline constexpr const char* FillKernelName = "FillPatternKernel";
inline constexpr const char* CheckKernelName = "CheckPatternKernel";
inline constexpr const char* InvertKernelName = "InvertPatternKernel";

// Where the kernel module file is looked for, in order: the current
// directory, then the executable's own.
std::vector<std::filesystem::path> DefaultKernelModuleDirectories();

// The name handed to the driver: the file name as is when the current
// directory has it, else the first directory that holds it; as is again
// when none does, so that the driver reports the missing file.
std::string KernelModulePath(const std::vector<std::filesystem::path>& directories);

// Memory clock (kHz) x 1000 x bus width (bits) div 4, in 64-bit arithmetic;
// a product beyond 64 bits is held at the largest value instead of wrapping.
std::int64_t EstimateBandwidth(int memoryClockInKhz, int busWidthInBits);

// The four lines of a failed framework call: the call, then the code, name
// and description of the object's last result.
std::vector<std::string> CudaErrorLines(const std::string& header, const TCudaDriverBase& object);

// A failure of the driver with its result, as the log tells it.
DeviceFailure CudaFailure(std::string call, const DriverFailure& failure);

class CudaMeasurementDevice final : public MeasurementDevice {
public:
    CudaMeasurementDevice(DeviceHost& host, std::vector<std::filesystem::path> kernelDirectories);
    ~CudaMeasurementDevice() override;

    bool SetUp(int deviceNumber, SetupFinished& finished, const std::function<void()>& identified) override;
    void TearDown() override;
    std::int64_t Peak() const override;
    bool ReadCovers(std::int64_t items) override;
    DeviceOutcome<MemoryInformation> QueryMemory() override;
    std::optional<std::uint64_t> AllocationGranularity() override;
    void ReserveBlocks(std::size_t count) override;
    std::size_t BlockCount() const override { return mBlocks.size(); }
    DeviceStatus Allocate(std::size_t block, std::int64_t bytes) override;
    bool Allocated(std::size_t block) const override;
    void FreeBlocks() override;
    DeviceStatus Synchronize() override;
    bool PlanRead(std::int64_t items) override;
    DeviceOutcome<float> TimeRead(std::size_t block, std::int32_t blockItems,
                                  const std::function<void()>& launched) override;
    DeviceStatus PrepareCheck() override;
    DeviceOutcome<CheckCounts> Check(std::size_t block, std::int32_t blockItems, const CheckLaunch& launch) override;
    bool StartClock() override;
    std::optional<double> ClockSeconds() override;
    std::optional<double> ClockSecondsAtLastRead() override;
    void StopClock() override;

    // The framework's objects, for what a face or a test reads of them.
    TCudaDriverDevice* Device() const { return mCudaDevice.get(); }
    TCudaDriverContext* Context() const { return mCudaContext.get(); }
    TCudaDriverModule* Module() const { return mCudaModule.get(); }
    TCudaDriverKernel* KernelBandwidth() const { return mCudaKernelBandwidth.get(); }
    TCudaDriverStream* Stream() const { return mCudaStream.get(); }
    TCudaDriverEvent* StartEvent() const { return mCudaStartEvent.get(); }
    TCudaDriverEvent* StopEvent() const { return mCudaStopEvent.get(); }

private:
    // A set-up or tear-down call, whose failure the log tells in four lines.
    struct Step {
        std::function<bool()> run;
        std::function<void()> report;
    };
    static bool RunChain(const std::vector<Step>& steps);
    Step CudaStep(const char* header, const TCudaDriverBase& object, std::function<bool()> run);
    std::vector<Step> DeviceReads();
    std::vector<Step> ContextSteps(SetupFinished& finished);
    void Report(const std::string& line) { mHost.Report(line); }
    void ReportCudaError(const std::string& header, const TCudaDriverBase& object);
    void ListDevices(SetupFinished& finished);
    void RecordDevice(SetupFinished& finished);
    // A launch of the kernel, bounded, with its failure told and returned.
    DeviceStatus Launch(TCudaDriverKernel& kernel, const std::string& header);
    void PointCheckKernel(TCudaDriverKernel& kernel, std::size_t block, bool down, bool result);

    DeviceHost& mHost;
    std::vector<std::filesystem::path> mKernelDirectories;
    bool mSetUp = false;
    std::string mDeviceHandleHeader;  // the step's header, which names the device
    std::unique_ptr<TCudaDriverLibrary> mCudaLibrary;
    std::unique_ptr<TCudaDriverVersionManagement> mCudaVersionManagement;
    std::unique_ptr<TCudaDriverDeviceManagement> mCudaDeviceManagement;
    std::unique_ptr<TCudaDriverDevice> mCudaDevice;
    std::unique_ptr<TCudaDriverContext> mCudaContext;
    std::unique_ptr<TCudaDriverModule> mCudaModule;
    std::unique_ptr<TCudaDriverKernel> mCudaKernelBandwidth;
    std::unique_ptr<TCudaDriverStream> mCudaStream;
    std::unique_ptr<TCudaDriverEvent> mCudaStartEvent;
    std::unique_ptr<TCudaDriverEvent> mCudaStopEvent;

    std::vector<std::unique_ptr<TCudaDriverMemory>> mBlocks;
    // The check's kernels, kept with the module, and its result on the
    // device and the host, kept for one run.
    std::unique_ptr<TCudaDriverKernel> mCudaKernelFill;
    std::unique_ptr<TCudaDriverKernel> mCudaKernelCheck;
    std::unique_ptr<TCudaDriverKernel> mCudaKernelInvert;
    std::unique_ptr<TCudaDriverMemory> mCudaCheckResult;
    std::unique_ptr<THostMemory> mCheckResult;
    // The values the launches read through their argument pointers.
    std::int32_t mBlockItems = 0;
    CheckLaunch mLaunch;

    std::unique_ptr<TCudaDriverEvent> mRunStartEvent;
    std::unique_ptr<TCudaDriverEvent> mRunNowEvent;
    bool mClockRunning = false;
    bool mReadSinceClock = false;  // the stop event holds a read's end since StartClock
};
