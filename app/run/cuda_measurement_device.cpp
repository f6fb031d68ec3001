/*
 * Drives one CUDA device for the measurement: opens it, holds its memory blocks, times reads over
 * them, runs the check kernels and keeps a clock made of stream events. Longer sequences of driver
 * calls are lists of steps, run in order up to the first failure, which reports itself. SetUp
 * comes first, then ReserveBlocks before Allocate, PlanRead before TimeRead and PrepareCheck
 * before Check, because each leaves state in members that the later call uses. Reads, check
 * kernels and the clock share one stream, so an event marks the end of the work queued before it.
 */
#include "cuda_measurement_device.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "cuda_exception.h"
#include "exceptions.h"
#include "executable_directory.h"
#include "provenance.h"
#include "unit_TCudaDriverContext_version_022.h"
#include "unit_TCudaDriverDeviceManagement_version_022.h"
#include "unit_TCudaDriverDevice_version_022.h"
#include "unit_TCudaDriverEvent_version_022.h"
#include "unit_TCudaDriverKernel_version_022.h"
#include "unit_TCudaDriverLibrary_version_022.h"
#include "unit_TCudaDriverMemoryManagement_version_022.h"
#include "unit_TCudaDriverMemory_version_022.h"
#include "unit_TCudaDriverModule_version_022.h"
#include "unit_TCudaDriverStream_version_022.h"
#include "unit_TCudaDriverVersionManagement_version_022.h"
#include "unit_THostMemory_version_022.h"
#include "unit_cuda_driver_api_error_messages_version_015.h"

namespace {

// SetUp compares the driver's reported number with this and stops below it, before the devices are
// counted.
constexpr int MinimumDriverVersion = 4000;

template <typename Number>
std::string Text(Number value) {
    return std::to_string(value);
}

// The check kernels' result as they lay it out.
struct CheckResultLayout {
    std::uint32_t count;
    std::uint32_t stuck;
    std::uint32_t lowest[CheckedOffsetCount];
    std::uint32_t highest;
    // Fills the gap before bits, which then starts at byte 48, a multiple of 8, with no hidden
    // padding.
    std::uint32_t reserved;
    std::uint64_t bits;
};
// Beside the offset slots the fields take 24 bytes, so 56 leaves 32 for the slots: eight of four
// bytes. Changing CheckedOffsetCount stops the build here until the kernels' layout is changed
// with it.
static_assert(sizeof(CheckResultLayout) == 56, "as the kernels lay it out");

// A framework exception as a failure: the driver's result where it gave one.
DeviceFailure FailureOf(const Exception& exception) {
    // The message stands in for the name of the call. Without a driver result the code stays
    // empty, and so does its name.
    if (const auto* cuda = dynamic_cast<const CudaException*>(&exception))
        return CudaFailure(exception.Message(), cuda->Failure());
    return DeviceFailure{exception.Message(), std::nullopt, "", {}, false, ""};
}

}  // namespace

std::vector<std::filesystem::path> DefaultKernelModuleDirectories() {
    // An empty directory joined with the file name gives the bare relative name, so the working
    // directory is searched first and the executable's own directory second.
    std::vector<std::filesystem::path> directories{std::filesystem::path()};
    if (std::filesystem::path executable = ExecutableDirectory(); !executable.empty()) {
        directories.push_back(std::move(executable));
    }
    return directories;
}

std::string KernelModulePath(const std::vector<std::filesystem::path>& directories) {
    for (const std::filesystem::path& directory : directories) {
        const std::filesystem::path candidate = directory / KernelModuleFileName;
        // With an error code passed in, a directory that cannot be read counts as no match instead
        // of throwing.
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate.string();
    }
    // With no match the bare name goes back to the caller, so the load itself fails and reports
    // through its own step.
    return KernelModuleFileName;
}

// Multiplies the clock in Hz by the bus width and divides by 4. A clock of 1000000 kHz on a
// 256-bit bus gives 1000000000 * 256 / 4 = 64000000000 bytes a second.
std::int64_t EstimateBandwidth(int memoryClockInKhz, int busWidthInBits) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(memoryClockInKhz), std::int64_t{1000}, &product) ||
        __builtin_mul_overflow(product, static_cast<std::int64_t>(busWidthInBits), &product)) {
        // After an overflow the product holds a wrapped value whose sign means nothing, so the
        // sign is taken from the factors. The limit chosen is still divided by 4 below.
        const bool negative = (memoryClockInKhz < 0) != (busWidthInBits < 0);
        product = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return product / 4;
}

std::vector<std::string> CudaErrorLines(const std::string& header, const TCudaDriverBase& object) {
    return {
        header,
        "Cuda Error Code: " + std::to_string(static_cast<std::int32_t>(object.CudaErrorCode())),
        "Cuda Error String: " + object.CudaErrorString(),
        "Cuda Error Description: " + object.CudaErrorDescription(),
    };
}

// The failure starts out as not reported: its lines are carried along for the caller to log.
// Callers in this class that log the error themselves set the flag afterwards.
DeviceFailure CudaFailure(std::string call, const DriverFailure& failure) {
    const auto code = static_cast<std::int32_t>(failure.code);
    const std::string name = failure.Name();
    return DeviceFailure{
        std::move(call), code,        name, {"Cuda Error Code: " + std::to_string(code), "Cuda Error String: " + name},
        false,           failure.call};
}

CudaMeasurementDevice::CudaMeasurementDevice(DeviceHost& host, std::vector<std::filesystem::path> kernelDirectories)
    : mHost(host), mKernelDirectories(std::move(kernelDirectories)) {}

// Defined where the driver classes are complete, as unique_ptr needs in order to delete them. The
// ordered closing is TearDown's work and is not started from here.
CudaMeasurementDevice::~CudaMeasurementDevice() = default;

void CudaMeasurementDevice::ReportCudaError(const std::string& header, const TCudaDriverBase& object) {
    for (const std::string& line : CudaErrorLines(header, object)) Report(line);
}

// Steps already done are not undone when a later one fails. A step without a report fails
// silently, which suits steps that return true in every case.
bool CudaMeasurementDevice::RunChain(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        if (!step.run()) {
            if (step.report) step.report();
            return false;
        }
    }
    return true;
}

CudaMeasurementDevice::Step CudaMeasurementDevice::CudaStep(const char* header, const TCudaDriverBase& object,
                                                            std::function<bool()> run) {
    // Keeps the header's pointer and a reference to the object, not copies, so both must outlive
    // the chain. The error is read from the object when the report runs, directly after the failed
    // call.
    return Step{std::move(run), [this, header, &object] { ReportCudaError(header, object); }};
}

// ---------------------------------------------------------------------------
// Set-up and tear-down

std::vector<CudaMeasurementDevice::Step> CudaMeasurementDevice::DeviceReads() {
    // The lambdas bind to the device object itself, not to this local name, so the steps stay
    // valid after the function returns, for as long as mCudaDevice holds the same object.
    TCudaDriverDevice& device = *mCudaDevice;
    return {
        CudaStep("mCudaDevice.GetName", device, [&device] { return device.GetName(); }),
        CudaStep("mCudaDevice.GetComputeCapability", device, [&device] { return device.GetComputeCapability(); }),
        CudaStep("mCudaDevice.GetMemorySize", device, [&device] { return device.GetMemorySize(); }),
        CudaStep("mCudaDevice.GetProperties", device, [&device] { return device.GetProperties(); }),
    };
}

// These steps rely on a context already entered and on their own order: the attributes before
// Peak, the module before the kernel's name, the stream before SetStream. They write to finished
// by reference, so it must live until the chain has run.
std::vector<CudaMeasurementDevice::Step> CudaMeasurementDevice::ContextSteps(SetupFinished& finished) {
    return {
        CudaStep("mCudaDevice.GetAttributes", *mCudaDevice, [this] { return mCudaDevice->GetAttributes(); }),
        Step{[this, &finished] {
                 // Peak reads the attributes that the step before has just fetched.
                 finished.estimatedBandwidth = Peak();
                 return true;
             },
             nullptr},
        CudaStep("mCudaModule.LoadFile", *mCudaModule,
                 [this, &finished] {
                     const std::string path = KernelModulePath(mKernelDirectories);
                     std::error_code error;
                     const std::filesystem::path absolute = std::filesystem::absolute(path, error);
                     // Recorded before the load, so that a load that fails still leaves the file's
                     // path and hash in the record. If the absolute path cannot be formed, the
                     // path as found is kept.
                     finished.kernelFile = KernelFileRecord{error ? path : absolute.string(), FileSha256(path)};
                     return mCudaModule->LoadFile(path);
                 }),
        CudaStep("mCudaStartEvent.Open", *mCudaStartEvent, [this] { return mCudaStartEvent->Open(false, false); }),
        CudaStep("mCudaStopEvent.Open", *mCudaStopEvent, [this] { return mCudaStopEvent->Open(false, false); }),
        CudaStep("mCudaStream.Open", *mCudaStream, [this] { return mCudaStream->Open(); }),
        CudaStep("mCudaKernelBandwidth.SetName", *mCudaKernelBandwidth,
                 [this] {
                     return mCudaKernelBandwidth->SetName(mCudaDevice.get(), mCudaModule.get(), BandwidthKernelName);
                 }),
        CudaStep("mCudaKernelBandwidth.GetAttributes", *mCudaKernelBandwidth,
                 [this] { return mCudaKernelBandwidth->GetAttributes(); }),
        Step{[this] {
                 // The inner chain logs the driver's error itself; its false result then makes the
                 // outer step add the line about SetupKernel, so a failure here leaves both in the
                 // log, the cause first.
                 mCudaKernelBandwidth->SetStream(mCudaStream.get());
                 return RunChain({CudaStep("mCudaKernelBandwidth.SetCachePreference", *mCudaKernelBandwidth, [this] {
                     return mCudaKernelBandwidth->SetCachePreference(
                         CudaDriverKernelCachePreferenceLargerL1CacheSmallerSharedMemory);
                 })});
             },
             [this] { Report("Error: SetupKernel failed"); }},
    };
}

// Builds fresh driver objects, lists the steps and then runs them as one chain. identified is
// called once the device is recorded and before its context is opened. A repeated set-up needs
// TearDown first, because the check kernels are not remade here and belong to the module loaded
// before.
bool CudaMeasurementDevice::SetUp(int deviceNumber, SetupFinished& finished, const std::function<void()>& identified) {
    mSetUp = false;
    mCudaLibrary = std::make_unique<TCudaDriverLibrary>();
    mCudaVersionManagement = std::make_unique<TCudaDriverVersionManagement>();
    mCudaDeviceManagement = std::make_unique<TCudaDriverDeviceManagement>();
    mCudaDevice = std::make_unique<TCudaDriverDevice>();
    mCudaContext = std::make_unique<TCudaDriverContext>();
    mCudaModule = std::make_unique<TCudaDriverModule>();
    // Kept in a member because its step stores just the character pointer.
    mDeviceHandleHeader = "mCudaDevice.GetHandle( " + std::to_string(deviceNumber) + " )";
    mCudaKernelBandwidth = std::make_unique<TCudaDriverKernel>();
    mCudaStream = std::make_unique<TCudaDriverStream>();
    mCudaStartEvent = std::make_unique<TCudaDriverEvent>();
    mCudaStopEvent = std::make_unique<TCudaDriverEvent>();

    // Building the list calls nothing in the driver; the calls start in RunChain, in this order.
    std::vector<Step> steps = {
        CudaStep("mCudaLibrary.Initialize", *mCudaLibrary, [this] { return mCudaLibrary->Initialize(); }),
        CudaStep("mCudaVersionManagement.GetVersion", *mCudaVersionManagement,
                 [this] { return mCudaVersionManagement->GetVersion(); }),
        Step{[this] { return mCudaVersionManagement->Version() >= MinimumDriverVersion; },
             [this] {
                 Report("Error: mCudaVersionManagement.Version(" + std::to_string(mCudaVersionManagement->Version()) +
                        ") >= " + std::to_string(MinimumDriverVersion));
             }},
        CudaStep("mCudaDeviceManagement.GetDeviceCount", *mCudaDeviceManagement,
                 [this] { return mCudaDeviceManagement->GetDeviceCount(); }),
        Step{[this] { return mCudaDeviceManagement->DeviceCount() > 0; },
             [this] {
                 Report("Error: mCudaDeviceManagement.DeviceCount(" +
                        std::to_string(mCudaDeviceManagement->DeviceCount()) + ") > 0");
             }},
        CudaStep(mDeviceHandleHeader.c_str(), *mCudaDevice,
                 [this, deviceNumber] { return mCudaDevice->GetHandle(static_cast<unsigned>(deviceNumber)); }),
    };
    // The device's four reads, made before the context and again inside it.
    const std::vector<Step> reads = DeviceReads();
    // Copies the steps, so the same four can be appended again after the context is entered.
    steps.insert(steps.end(), reads.begin(), reads.end());
    // Placed ahead of the context, so that a device whose context or module fails is still named
    // in the result.
    steps.push_back(Step{[this, deviceNumber, &finished, &identified] {
                             finished.deviceNumber = deviceNumber;
                             RecordDevice(finished);
                             identified();
                             return true;
                         },
                         nullptr});
    steps.push_back(CudaStep("mCudaContext.Open", *mCudaContext,
                             [this] { return mCudaContext->Open(0, mCudaDevice.get(), false); }));
    steps.push_back(CudaStep("mCudaContext.Enter", *mCudaContext, [this] { return mCudaContext->Enter(); }));
    steps.insert(steps.end(), reads.begin(), reads.end());
    const std::vector<Step> inside = ContextSteps(finished);
    steps.insert(steps.end(), inside.begin(), inside.end());
    // Stays false after a partial set-up, which makes TearDown skip the explicit closing and
    // PrepareCheck refuse.
    mSetUp = RunChain(steps);
    // After the set-up, so that its driver calls come first and alone.
    if (mCudaDeviceManagement->DeviceCount() > 0) ListDevices(finished);
    return mSetUp;
}

void CudaMeasurementDevice::ListDevices(SetupFinished& finished) {
    for (int number = 0; number < mCudaDeviceManagement->DeviceCount(); ++number) {
        // Quietly: the list is for choosing; the chosen one's reads are logged.
        TCudaDriverDevice listed;
        const bool named = listed.GetHandle(static_cast<unsigned>(number)) && listed.GetName();
        // A device that cannot be read still gets its entry, such as "1: ?", so that an entry's
        // place in the list agrees with its device number.
        finished.deviceList.push_back(std::to_string(number) + ": " + (named ? listed.Name() : std::string("?")));
    }
}

void CudaMeasurementDevice::RecordDevice(SetupFinished& finished) {
    // A plain call and not a step of its own: its result is not consulted, so the set-up goes on.
    // The name, memory size and compute capability come from the reads made just before.
    mCudaDevice->ReadIdentity();
    finished.device = DeviceRecord{finished.deviceNumber,
                                   mCudaDevice->Name(),
                                   mCudaDevice->MemorySize(),
                                   mCudaDevice->ComputeCapability().mMajor,
                                   mCudaDevice->ComputeCapability().mMinor,
                                   mCudaDevice->Uuid(),
                                   mCudaDevice->PciBusId()};
}

// Can be called again, since the missing library marks everything as already gone. StopClock and
// FreeBlocks come before it, while the context is still open: the clock's events, the blocks and
// the check's buffers are not released here.
void CudaMeasurementDevice::TearDown() {
    if (!mCudaLibrary) return;
    if (mSetUp) {
        RunChain({
            CudaStep("mCudaStream.Close", *mCudaStream, [this] { return mCudaStream->Close(); }),
            CudaStep("mCudaStopEvent.Close", *mCudaStopEvent, [this] { return mCudaStopEvent->Close(); }),
            CudaStep("mCudaStartEvent.Close", *mCudaStartEvent, [this] { return mCudaStartEvent->Close(); }),
            CudaStep("mCudaModule.Unload", *mCudaModule, [this] { return mCudaModule->Unload(); }),
        });
        // A chain of its own, so that a stream, event or module that fails to close does not keep
        // the context from being left and closed.
        RunChain({
            CudaStep("mCudaContext.Leave", *mCudaContext, [this] { return mCudaContext->Leave(); }),
            CudaStep("mCudaContext.Close", *mCudaContext, [this] { return mCudaContext->Close(); }),
        });
    }
    mSetUp = false;
    mCudaStopEvent.reset();
    mCudaStartEvent.reset();
    mCudaStream.reset();
    // Dropped with the module they were looked up in, so that PrepareCheck makes new ones after
    // the next set-up.
    mCudaKernelInvert.reset();
    mCudaKernelCheck.reset();
    mCudaKernelFill.reset();
    mCudaKernelBandwidth.reset();
    mCudaModule.reset();
    mCudaContext.reset();
    mCudaDevice.reset();
    mCudaDeviceManagement.reset();
    mCudaVersionManagement.reset();
    mCudaLibrary.reset();
}

std::int64_t CudaMeasurementDevice::Peak() const {
    // Needs the attributes read in ContextSteps; before that step there is no clock or bus width
    // to work from.
    const PCudaDriverDeviceAttributes attributes = mCudaDevice->Attributes();
    return EstimateBandwidth(attributes->mMemoryClockFrequencyInKhz, attributes->mGlobalMemoryBusWidthInBits);
}

bool CudaMeasurementDevice::ReadCovers(std::int64_t items) {
    // Works on the read kernel's own parameters and leaves this size in them, so PlanRead has to
    // plan again before a read is timed. Unlike PlanRead it logs nothing.
    TKernelLaunchParameters& parameters = mCudaKernelBandwidth->Parameters();
    parameters.SetProblemSize(items);
    mCudaKernelBandwidth->FillLaunchLimits(*mCudaDevice);
    return parameters.CalculateOptimalDimensions();
}

// ---------------------------------------------------------------------------
// Blocks

DeviceOutcome<MemoryInformation> CudaMeasurementDevice::QueryMemory() {
    size_t memoryFree = 0;
    size_t memoryTotal = 0;
    // The call is static and has no object to ask afterwards, so its failure is fetched from the
    // class at once.
    if (!TCudaDriverMemoryManagement::GetMemoryInformation(memoryFree, memoryTotal))
        return CudaFailure("GetMemoryInformation", TCudaDriverMemoryManagement::LastFailure());
    return MemoryInformation{memoryFree, memoryTotal};
}

std::optional<std::uint64_t> CudaMeasurementDevice::AllocationGranularity() {
    // A driver older than the call, or one that does not answer it, leaves
    // the blocks planned by their size.
    if (!mCudaDevice) return std::nullopt;
    CUmemAllocationProp properties{};
    properties.type = CU_MEM_ALLOCATION_TYPE_PINNED;
    properties.location = {CU_MEM_LOCATION_TYPE_DEVICE, mCudaDevice->Handle()};
    std::size_t granularity = 0;
    // Zero is treated as no answer because the caller divides by the granularity.
    if (InvokeDriver(cudadriver::cuMemGetAllocationGranularity, &granularity, &properties,
                     CU_MEM_ALLOC_GRANULARITY_MINIMUM) != CUDA_SUCCESS ||
        granularity == 0)
        return std::nullopt;
    return granularity;
}

void CudaMeasurementDevice::ReserveBlocks(std::size_t count) {
    // Clearing first frees the blocks held so far; resize alone would keep those that fit the new
    // count. The new slots are empty until Allocate fills them, and a count of 0 simply frees. The
    // check's buffers are separate and stay.
    mBlocks.clear();
    mBlocks.resize(count);
}

DeviceStatus CudaMeasurementDevice::Allocate(std::size_t block, std::int64_t bytes) {
    // A slot beyond the reserved count throws std::out_of_range, which the handler below does not
    // cover.
    auto& memory = mBlocks.at(block);
    // Whatever the slot held is released here, before the new size is requested, so the two never
    // need room together.
    memory = std::make_unique<TCudaDriverMemory>();
    try {
        // If this throws, the object remains in its slot, which is why Allocated asks for the size
        // as well as the pointer.
        memory->SetSize(bytes);
    } catch (const Exception& exception) {
        return FailureOf(exception);
    }
    return Done{};
}

bool CudaMeasurementDevice::Allocated(std::size_t block) const {
    return block < mBlocks.size() && mBlocks[block] && mBlocks[block]->Size() > 0;
}

void CudaMeasurementDevice::FreeBlocks() {
    for (auto& block : mBlocks) block.reset();
    mBlocks.clear();
    // The check's buffers go with the blocks, so the next checked run needs PrepareCheck again; it
    // finds its kernels still in place and remakes the buffers.
    mCudaCheckResult.reset();
    mCheckResult.reset();
}

DeviceStatus CudaMeasurementDevice::Synchronize() {
    // The bound ends when the function returns, so it covers the wait in full.
    BoundedCall bound(mHost, "mCudaContext.Synchronize");
    if (mCudaContext->Synchronize()) return Done{};
    return CudaFailure("mCudaContext.Synchronize", mCudaContext->LastFailure());
}

// ---------------------------------------------------------------------------
// The read

bool CudaMeasurementDevice::PlanRead(std::int64_t items) {
    // The items are the work of one launch and need not equal the block's element count, which
    // TimeRead hands to the kernel separately. The shape found stays in the kernel's parameters
    // for the rounds that follow.
    TKernelLaunchParameters& parameters = mCudaKernelBandwidth->Parameters();
    parameters.SetProblemSize(items);
    mCudaKernelBandwidth->FillLaunchLimits(*mCudaDevice);

    const std::string prefix = "ParaCudaKernel.Parameters.";
    Report(prefix + "ProblemSize: " + Text(parameters.ProblemSize()));
    if (!parameters.CalculateOptimalDimensions()) {
        Report(prefix + "CalculateOptimalDimensions failed.");
        Report("Error: CalculateOptimalDimensions( mCudaKernelBandwidth ) failed");
        return false;
    }
    Report(prefix + "CalculateOptimalDimensions successfull.");
    Report(prefix + "ComputeCapability: " + Text(parameters.ComputeCapabilityMajor()) + "." +
           Text(parameters.ComputeCapabilityMinor()));
    // Reached after a successful calculation, so dimensions of a failed one are not logged. The
    // member pointers keep each name beside the getter it prints.
    const struct {
        const char* name;
        std::int32_t (TKernelLaunchParameters::*value)() const;
    } values[] = {
        {"MaxResidentThreadsPerMultiProcessor", &TKernelLaunchParameters::MaxResidentThreadsPerMultiProcessor},
        {"MaxResidentWarpsPerMultiProcessor", &TKernelLaunchParameters::MaxResidentWarpsPerMultiProcessor},
        {"MaxResidentBlocksPerMultiProcessor", &TKernelLaunchParameters::MaxResidentBlocksPerMultiProcessor},
        {"OptimalThreadsPerBlock", &TKernelLaunchParameters::OptimalThreadsPerBlock},
        {"OptimalWarpsPerBlock", &TKernelLaunchParameters::OptimalWarpsPerBlock},
        {"ThreadWidth", &TKernelLaunchParameters::ThreadWidth},
        {"ThreadHeight", &TKernelLaunchParameters::ThreadHeight},
        {"ThreadDepth", &TKernelLaunchParameters::ThreadDepth},
        {"BlockWidth", &TKernelLaunchParameters::BlockWidth},
        {"BlockHeight", &TKernelLaunchParameters::BlockHeight},
        {"BlockDepth", &TKernelLaunchParameters::BlockDepth},
        {"RemainingProblemSize", &TKernelLaunchParameters::RemainingProblemSize},
    };
    for (const auto& value : values) Report(prefix + value.name + ": " + Text((parameters.*value.value)()));
    return true;
}

// Times one launch between two events. Waiting for the start event first lets earlier work on the
// stream finish, so that it is not counted; waiting for the stop event makes the interval
// readable. The shape must have been planned by PlanRead.
DeviceOutcome<float> CudaMeasurementDevice::TimeRead(std::size_t block, std::int32_t blockItems,
                                                     const std::function<void()>& launched) {
    // The kernel reads both through these pointers at launch, so they point
    // at the block's and the device's own values.
    mBlockItems = blockItems;
    // Cleared before the stop event is recorded anew, so that a read that fails leaves no end time
    // for ClockSecondsAtLastRead.
    mReadSinceClock = false;
    mCudaKernelBandwidth->SetParameterCount(2);
    // The cast just removes const for the parameter's pointer type. The address stays good through
    // the launch because the memory object lives on the heap and is not moved with its slot.
    mCudaKernelBandwidth->SetParameter(0, const_cast<CUdeviceptr*>(&mBlocks.at(block)->Handle()));
    mCudaKernelBandwidth->SetParameter(1, &mBlockItems);

    float milliseconds = 0.0f;
    // Filled by the report of the step that fails. Each step below is made by the same helper, so
    // a broken chain has always set it.
    std::optional<DeviceFailure> failure;
    // Each step that may wait on the device is bounded.
    const auto step = [this, &failure](const char* header, const TCudaDriverBase& object, std::function<bool()> run) {
        return Step{[this, header, run = std::move(run)] {
                        BoundedCall bound(mHost, header);
                        return run();
                    },
                    [this, header, &object, &failure] {
                        DeviceFailure failed = CudaFailure(header, object.LastFailure());
                        // Marks that the error lines are logged here, so that the caller does not
                        // log them again.
                        failed.reported = true;
                        failure = std::move(failed);
                        ReportCudaError(header, object);
                    }};
    };
    TCudaDriverKernel& kernel = *mCudaKernelBandwidth;
    const bool executed = RunChain({
        step("mCudaStream.RecordEvent( mCudaStartEvent )", *mCudaStream,
             [this] { return mCudaStream->RecordEvent(*mCudaStartEvent); }),
        step("mCudaStartEvent.WaitFor", *mCudaStartEvent, [this] { return mCudaStartEvent->WaitFor(); }),
        step("mCudaKernel.Launch", kernel,
             [&kernel, &launched] {
                 const bool started = kernel.Launch();
                 // From the moment the kernel may run.
                 if (launched) launched();
                 return started;
             }),
        step("mCudaStream.RecordEvent( mCudaStopEvent )", *mCudaStream,
             [this] { return mCudaStream->RecordEvent(*mCudaStopEvent); }),
        step("mCudaStopEvent.WaitFor", *mCudaStopEvent, [this] { return mCudaStopEvent->WaitFor(); }),
        step("mCudaStartEvent.Interval", *mCudaStartEvent,
             [this, &milliseconds] { return mCudaStartEvent->Interval(milliseconds, *mCudaStopEvent); }),
    });
    if (!executed) {
        Report("Error: ExecuteKernel( mCudaKernelBandwidth ) failed");
        return *failure;
    }
    // The log gets whole milliseconds, while the caller gets the unrounded value: 1234.6 is logged
    // as 1235 and returned as 1234.6.
    Report("mCudaKernelExecutionTimeInMilliseconds: " + Text(static_cast<std::int64_t>(std::nearbyint(milliseconds))));
    // The stop event has completed by now and can be measured against the run's start, provided
    // there is a running clock to measure from.
    mReadSinceClock = mClockRunning;
    return milliseconds;
}

// ---------------------------------------------------------------------------
// The check

DeviceStatus CudaMeasurementDevice::PrepareCheck() {
    const auto prepare = [this](std::unique_ptr<TCudaDriverKernel>& kernel, const char* name) {
        // Kernels made for an earlier run are kept. A new one enters its member after its name was
        // found, so a failed attempt is made afresh the next time.
        if (kernel) return true;
        auto made = std::make_unique<TCudaDriverKernel>();
        if (!made->SetName(mCudaDevice.get(), mCudaModule.get(), name)) {
            ReportCudaError(std::string("mCudaKernel.SetName( ") + name + " )", *made);
            return false;
        }
        made->SetStream(mCudaStream.get());
        kernel = std::move(made);
        return true;
    };
    // mSetUp is tested first because the kernels need the loaded module and the stream.
    if (!mSetUp || !prepare(mCudaKernelFill, FillKernelName) || !prepare(mCudaKernelCheck, CheckKernelName) ||
        !prepare(mCudaKernelInvert, InvertKernelName)) {
        return DeviceFailure{"the check's kernels", std::nullopt, "", {}, true, ""};
    }
    // The host and device buffers have the same size, since the result is copied whole in both
    // directions. The engine prepares the check before it reads the free memory, so this
    // allocation is already taken out of the memory it divides.
    const std::int64_t resultBytes = sizeof(CheckResultLayout);
    try {
        auto result = std::make_unique<TCudaDriverMemory>();
        result->SetSize(resultBytes);
        mCudaCheckResult = std::move(result);
        mCheckResult = std::make_unique<THostMemory>();
        mCheckResult->SetSize(resultBytes);
    } catch (const Exception& exception) {
        return FailureOf(exception);
    }
    return Done{};
}

void CudaMeasurementDevice::PointCheckKernel(TCudaDriverKernel& kernel, std::size_t block, bool down, bool result) {
    // Every kernel reads its arguments through these pointers at launch.
    kernel.SetParameterCount(5 + (down ? 1 : 0) + (result ? 1 : 0));
    // The first five arguments are common to the three kernels. A fill takes just these, a check
    // adds the result as argument 5, and an inversion puts down at 5 and the result at 6, which
    // makes 5, 6 and 7 arguments. The pointers lead to members because the values must still be
    // there at launch.
    kernel.SetParameter(0, const_cast<CUdeviceptr*>(&mBlocks.at(block)->Handle()));
    kernel.SetParameter(1, &mBlockItems);
    kernel.SetParameter(2, &mLaunch.kind);
    kernel.SetParameter(3, &mLaunch.seed);
    kernel.SetParameter(4, &mLaunch.invert);
    if (down) kernel.SetParameter(5, &mLaunch.down);
    if (result) kernel.SetParameter(down ? 6 : 5, const_cast<CUdeviceptr*>(&mCudaCheckResult->Handle()));
}

DeviceStatus CudaMeasurementDevice::Launch(TCudaDriverKernel& kernel, const std::string& header) {
    // Quietly: any launch covers the block, so the shape need not be logged.
    kernel.Parameters().SetProblemSize(mBlockItems);
    // Planned again for every launch, as the number of items can differ from the one before. Each
    // check kernel has its own parameters, so the read's shape is not disturbed.
    kernel.FillLaunchLimits(*mCudaDevice);
    if (!kernel.Parameters().CalculateOptimalDimensions())
        return DeviceFailure{"no launch shape of " + kernel.Name(), std::nullopt, "", {}, true, ""};
    BoundedCall bound(mHost, header);
    // Success means that the kernel was started, not that it has finished.
    if (kernel.Launch()) return Done{};
    ReportCudaError(header, kernel);
    DeviceFailure failure = CudaFailure(header, kernel.LastFailure());
    failure.reported = true;
    return failure;
}

// Runs one fill, check or inversion over a block. For the last two it sends a blank result to the
// device, launches, and copies the result back. The kernels, the buffers and the block must
// already be in place.
DeviceOutcome<CheckCounts> CudaMeasurementDevice::Check(std::size_t block, std::int32_t blockItems,
                                                        const CheckLaunch& launch) {
    mBlockItems = blockItems;
    // Copied into the member because the kernel's parameters point there and not at the caller's
    // object.
    mLaunch = launch;
    TCudaDriverKernel& kernel = launch.kernel == CheckKernel::Fill    ? *mCudaKernelFill
                                : launch.kernel == CheckKernel::Check ? *mCudaKernelCheck
                                                                      : *mCudaKernelInvert;
    const bool counts = launch.kernel != CheckKernel::Fill;
    PointCheckKernel(kernel, block, launch.kernel == CheckKernel::Invert, counts);
    const std::string header = "mCudaKernel.Launch( " + kernel.Name() + " )";
    try {
        // A fill counts nothing, so it returns once launched, with empty counts and without
        // touching the result buffers.
        if (!counts) {
            if (DeviceStatus launched = Launch(kernel, header); !launched) return launched.Failure();
            return CheckCounts{};
        }
        // A zero count, no highest, no bits, and every offset slot empty.
        CheckResultLayout result{};
        std::fill(std::begin(result.lowest), std::end(result.lowest), 0xffffffffu);
        std::memcpy(mCheckResult->Handle(), &result, sizeof result);
        {
            // The braces end this bound before Launch opens its own, so each wait is bounded under
            // its own name.
            BoundedCall bound(mHost, "mCudaCheckResult.CopyFrom");
            mCudaCheckResult->CopyFrom(*mCheckResult);
        }
        if (DeviceStatus launched = Launch(kernel, header); !launched) return launched.Failure();
        {
            // Waits for the launches before it.
            BoundedCall bound(mHost, "mCudaCheckResult.CopyTo");
            mCudaCheckResult->CopyTo(*mCheckResult);
        }
        std::memcpy(&result, mCheckResult->Handle(), sizeof result);
        CheckCounts found;
        found.count = result.count;
        found.stuck = result.stuck;
        // Slots the kernel left alone arrive as 0xffffffff, so the receiver has to tell them from
        // offsets.
        std::copy(std::begin(result.lowest), std::end(result.lowest), found.lowest.begin());
        found.highest = result.highest;
        found.bits = result.bits;
        return found;
    } catch (const Exception& exception) {
        // The copies throw where the launches return a status; both reach the caller as a
        // DeviceFailure.
        return FailureOf(exception);
    }
}

// ---------------------------------------------------------------------------
// The run's clock

bool CudaMeasurementDevice::StartClock() {
    auto start = std::make_unique<TCudaDriverEvent>();
    auto now = std::make_unique<TCudaDriverEvent>();
    // The start is recorded but not waited for, so time runs from the moment the stream reaches
    // it. The first call to fail skips the rest and leaves the clock off.
    mClockRunning = start->Open(false, false) && now->Open(false, false) && mCudaStream->RecordEvent(*start);
    // Stored even after a failure, so that StopClock finds the events and closes those that were
    // opened.
    mRunStartEvent = std::move(start);
    mRunNowEvent = std::move(now);
    mReadSinceClock = false;
    return mClockRunning;
}

std::optional<double> CudaMeasurementDevice::ClockSeconds() {
    if (!mClockRunning) return std::nullopt;
    float milliseconds = 0;
    bool read = false;
    {
        BoundedCall bound(mHost, "mRunNowEvent.WaitFor");
        // The event is queued behind the work already on the stream, so the wait lasts until that
        // work is done and the seconds include it. The same event is recorded again at each call.
        read = mCudaStream->RecordEvent(*mRunNowEvent) && mRunNowEvent->WaitFor() &&
               mRunStartEvent->Interval(milliseconds, *mRunNowEvent);
    }
    if (read) return static_cast<double>(milliseconds) / 1000.0;
    // Once the clock fails, the run keeps the host's throughout.
    mClockRunning = false;
    return std::nullopt;
}

std::optional<double> CudaMeasurementDevice::ClockSecondsAtLastRead() {
    // Set by a TimeRead that succeeded while the clock was running, so the stop event holds the
    // end of that read and not of an earlier one.
    if (!mClockRunning || !mReadSinceClock) return std::nullopt;
    // Both events have completed: the interval waits on nothing.
    float milliseconds = 0;
    bool read = false;
    {
        BoundedCall bound(mHost, "mRunStartEvent.Interval");
        read = mRunStartEvent->Interval(milliseconds, *mCudaStopEvent);
    }
    // Unlike in ClockSeconds, a failure here leaves the clock running.
    if (!read) return std::nullopt;
    return static_cast<double>(milliseconds) / 1000.0;
}

void CudaMeasurementDevice::StopClock() {
    // The list holds pointers because a unique_ptr cannot be copied into it. Events that were
    // never made or never opened are passed over, so this also works after a failed or missing
    // StartClock.
    for (auto* event : {&mRunStartEvent, &mRunNowEvent}) {
        if (*event && (*event)->IsOpen()) (*event)->Close();
        event->reset();
    }
    mClockRunning = false;
    mReadSinceClock = false;
}
