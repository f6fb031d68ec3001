// The main window's logic: reporting into the log, the GPU set-up and
// tear-down, the bandwidth run with the record of what it measured, and
// saving the bandwidth chart. It reaches the window only through WindowFace,
// so it runs the same behind the Qt window and headless.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run_constants.h"
#include "run_record.h"
#include "window_face.h"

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
inline constexpr const char* FillKernelName = "FillMemoryKernel";
inline constexpr const char* CheckKernelName = "CheckMemoryKernel";
// Differing elements whose offsets the check keeps, as the kernel does.
inline constexpr int CheckedOffsetCount = 8;

// Where the kernel module file is looked for, in order: the current
// directory, then the executable's own.
std::vector<std::filesystem::path> DefaultKernelModuleDirectories();

// The name handed to the driver: the file name as is when the current
// directory has it, else the first directory that holds it; as is again
// when none does, so that the driver reports the missing file.
std::string KernelModulePath(const std::vector<std::filesystem::path>& directories);

// "Memory: " line of the chart title: bytes in gibibytes, halves to even.
std::int64_t GibibytesRounded(std::uint64_t bytes);

// Memory clock (kHz) x 1000 x bus width (bits) div 4, in 64-bit arithmetic;
// a product beyond 64 bits is held at the largest value instead of wrapping.
std::int64_t EstimateBandwidth(int memoryClockInKhz, int busWidthInBits);

class TFormMain {
public:
    explicit TFormMain(WindowFace& face,
                       std::vector<std::filesystem::path> kernelDirectories = DefaultKernelModuleDirectories());
    // Tears down whatever FormCreate set up if FormDestroy has not run yet.
    ~TFormMain();
    TFormMain(const TFormMain&) = delete;
    TFormMain& operator=(const TFormMain&) = delete;

    void FormCreate();
    void FormDestroy();
    // The device the set-up takes (0 at start). Choosing another tears the
    // GPU objects down and sets them up again on it, with the same log lines
    // as at start.
    int DeviceNumber() const { return mDeviceNumber; }
    void SetDeviceNumber(int number) { mDeviceNumber = number; }
    void ChooseDevice(int number);
    // "<n>: <name>" of every device the set-up found.
    const std::vector<std::string>& DeviceList() const { return mDeviceList; }
    bool SetupKernels();

    void Report(const std::string& ParaString);
    void ReportError(const std::string& ParaString);
    void ReportCudaError(const std::string& ParaHeaderString, const TCudaDriverBase& ParaCudaBase);

    void ButtonSaveChartToFileClick();

    // The bandwidth run: every block of the free device memory in turn.
    void ButtonRunClick();
    bool CalculateOptimalDimensions(TCudaDriverKernel& ParaCudaKernel, std::int64_t ParaProblemSize);
    bool SetupKernelBandwidthParameters(TCudaDriverMemory& ParaCudaDriverMemory);
    bool ExecuteKernel(TCudaDriverKernel& ParaCudaKernel);

    bool CudaSetup() const { return mCudaSetup; }
    std::int64_t EstimatedBandwidth() const { return mEstimatedBandwidth; }
    std::int64_t EstimatedBandwidthItemCount() const { return mEstimatedBandwidthItemCount; }
    std::int32_t MemoryBlockItemCount() const { return mMemoryBlockItemCount; }
    float CudaKernelExecutionTimeInMilliseconds() const { return mCudaKernelExecutionTimeInMilliseconds; }
    std::size_t MemoryBlockCount() const { return mCudaMemoryBlock.size(); }
    WindowFace& Face() { return mFace; }

    // What the set-up and the latest run learnt. The set-up fills the device
    // part, each run replaces the parameters and the blocks; the driver part
    // is left to whoever chose the driver.
    const RunRecord& Record() const { return mRecord; }
    // Records the three fields as a run would read them, without a run.
    void RecordRunParameters();

    // The GPU objects, for the run and for tests; null once freed.
    TCudaDriverDevice* CudaDevice() const { return mCudaDevice.get(); }
    TCudaDriverContext* CudaContext() const { return mCudaContext.get(); }
    TCudaDriverModule* CudaModule() const { return mCudaModule.get(); }
    TCudaDriverKernel* CudaKernelBandwidth() const { return mCudaKernelBandwidth.get(); }
    TCudaDriverStream* CudaStream() const { return mCudaStream.get(); }
    TCudaDriverEvent* CudaStartEvent() const { return mCudaStartEvent.get(); }
    TCudaDriverEvent* CudaStopEvent() const { return mCudaStopEvent.get(); }

private:
    // One step of a chain: what it does and how its failure is reported.
    struct Step {
        std::function<bool()> run;
        std::function<void()> report;
    };
    // Runs the steps in order up to the first failure, which is reported.
    static bool RunChain(const std::vector<Step>& steps);
    Step CudaStep(const char* header, const TCudaDriverBase& object, std::function<bool()> run);
    void RecordDevice();
    void ListDevices();
    void AddTitleLines();
    void SetEstimatedBandwidth();
    // Reads and checks the three fields; false (reported) when the run cannot
    // go on with them.
    bool ReadRunFields(std::int32_t& blockSize, std::int32_t& rounds);
    void MeasureBlock(int number, std::int32_t blockSize, std::int32_t rounds, std::uint64_t& freeMemory,
                      int bandwidthSeries, int overheadSeries);
    // The memory check's kernels and result buffer, before the run reads the
    // free memory; false (reported) when they cannot be had.
    bool PrepareMemoryCheck();
    // Fills the block with the address pattern and checks it, then with the
    // complement: the count of differing elements (the byte offsets of the
    // lowest ones in offsets, ascending), or nullopt when a step failed (reported).
    std::optional<std::int64_t> CheckMemoryBlock(TCudaDriverMemory& block, std::vector<std::int64_t>& offsets);
    bool LaunchMemoryCheckKernel(TCudaDriverKernel& kernel);

    WindowFace& mFace;
    std::vector<std::filesystem::path> mKernelDirectories;

    bool mCudaSetup = false;
    int mDeviceNumber = 0;
    std::string mDeviceHandleHeader;  // the step's header, which names the device
    std::vector<std::string> mDeviceList;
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

    // The run's blocks, freed when the run ends.
    std::vector<std::unique_ptr<TCudaDriverMemory>> mCudaMemoryBlock;
    // The memory check's: its kernels, kept with the module, and the check's
    // result on the device and the host, kept for one run; the values its
    // launches read through their argument pointers.
    std::unique_ptr<TCudaDriverKernel> mCudaKernelFill;
    std::unique_ptr<TCudaDriverKernel> mCudaKernelCheck;
    std::unique_ptr<TCudaDriverMemory> mCudaCheckResult;
    std::unique_ptr<THostMemory> mCheckResult;
    std::uint32_t mCheckComplement = 0;
    float mCudaKernelExecutionTimeInMilliseconds = 0.0f;
    std::int64_t mEstimatedBandwidth = 0;
    std::int64_t mEstimatedBandwidthItemCount = 0;
    std::int32_t mMemoryBlockItemCount = 0;

    RunRecord mRecord;
};
