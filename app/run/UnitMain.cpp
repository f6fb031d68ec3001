/*
 * Measures the memory bandwidth of a CUDA device block by block and, on request, checks the memory
 * for errors, with results going to a log, two charts and mRecord. FormCreate builds the driver
 * objects and runs the set-up steps; ButtonRunClick then divides the free memory into blocks, and
 * MeasureBlock allocates, checks and times each one. Set-up, teardown and timing are chains of
 * steps in which the first failure is logged and stops the chain. Kernel arguments are pointers to
 * members and block handles, which have to stay in place until the launch.
 */
#include "UnitMain.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "exceptions.h"
#include "executable_directory.h"
#include "integer_text.h"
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

namespace {

constexpr int MinimumDriverVersion = 4000;
constexpr double BytesPerGibibyte = 1073741824.0;

}  // namespace

// The empty path comes first, and joined to the file name it leaves the name alone, so the working
// directory is searched before the executable's. An unknown executable directory is left out
// instead of adding a second empty entry.
std::vector<std::filesystem::path> DefaultKernelModuleDirectories() {
    std::vector<std::filesystem::path> directories{std::filesystem::path()};
    if (std::filesystem::path executable = ExecutableDirectory(); !executable.empty()) {
        directories.push_back(std::move(executable));
    }
    return directories;
}

// The first directory with a regular file of that name wins. With none, the bare name is returned,
// so that it is the load step of set-up that meets the missing file.
std::string KernelModulePath(const std::vector<std::filesystem::path>& directories) {
    for (const std::filesystem::path& directory : directories) {
        const std::filesystem::path candidate = directory / KernelModuleFileName;
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate.string();
    }
    return KernelModuleFileName;
}

// In the default rounding mode a half goes to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
std::int64_t GibibytesRounded(std::uint64_t bytes) {
    return static_cast<std::int64_t>(std::nearbyint(static_cast<double>(bytes) / BytesPerGibibyte));
}

// 7,000,000 kHz on a 256-bit bus gives 7,000,000,000 * 256 / 4 = 448,000,000,000 bytes a second.
std::int64_t EstimateBandwidth(int memoryClockInKhz, int busWidthInBits) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(memoryClockInKhz), std::int64_t{1000}, &product) ||
        __builtin_mul_overflow(product, static_cast<std::int64_t>(busWidthInBits), &product)) {
        // An overflow leaves a wrapped product whose sign means nothing, so the sign comes from
        // the inputs and the product stops at the end of the range.
        const bool negative = (memoryClockInKhz < 0) != (busWidthInBits < 0);
        product = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return product / 4;
}

TFormMain::TFormMain(WindowFace& face, std::vector<std::filesystem::path> kernelDirectories)
    : mFace(face), mKernelDirectories(std::move(kernelDirectories)) {}

TFormMain::~TFormMain() {
    if (mCudaLibrary) FormDestroy();
}

void TFormMain::Report(const std::string& ParaString) { mFace.AppendLogLine(ParaString); }

void TFormMain::ReportError(const std::string& ParaString) { Report("Error: " + ParaString); }

// Reads the error the object holds at this moment, so it has to run before that object makes
// another call.
void TFormMain::ReportCudaError(const std::string& ParaHeaderString, const TCudaDriverBase& ParaCudaBase) {
    Report(ParaHeaderString);
    Report("Cuda Error Code: " + std::to_string(static_cast<std::int32_t>(ParaCudaBase.CudaErrorCode())));
    Report("Cuda Error String: " + ParaCudaBase.CudaErrorString());
    Report("Cuda Error Description: " + ParaCudaBase.CudaErrorDescription());
}

// Runs the steps in order and stops at the first that returns false. Steps already done are not
// undone, so the caller has to deal with a chain that ended half way.
bool TFormMain::RunChain(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        if (!step.run()) {
            if (step.report) step.report();
            return false;
        }
    }
    return true;
}

// The report keeps the header pointer and a reference to the object, not copies, so both must
// outlive the chain.
TFormMain::Step TFormMain::CudaStep(const char* header, const TCudaDriverBase& object, std::function<bool()> run) {
    return Step{std::move(run), [this, header, &object] { ReportCudaError(header, object); }};
}

// Makes the driver objects first, since the steps hold references to them, then runs one chain
// from library to kernel. mCudaSetup becomes true only when the whole chain passed. The fill and
// check kernels are left to PrepareMemoryCheck, when a run first asks for them.
void TFormMain::FormCreate() {
    mCudaSetup = false;
    mRecord.setupSucceeded = false;
    mRecord.device.reset();
    mCudaLibrary = std::make_unique<TCudaDriverLibrary>();
    mCudaVersionManagement = std::make_unique<TCudaDriverVersionManagement>();
    mCudaDeviceManagement = std::make_unique<TCudaDriverDeviceManagement>();
    mCudaDevice = std::make_unique<TCudaDriverDevice>();
    mCudaContext = std::make_unique<TCudaDriverContext>();
    mCudaModule = std::make_unique<TCudaDriverModule>();
    // Kept in a member because its step holds only a pointer to the text, which a temporary string
    // would leave dangling.
    mDeviceHandleHeader = "mCudaDevice.GetHandle( " + std::to_string(mDeviceNumber) + " )";
    mCudaKernelBandwidth = std::make_unique<TCudaDriverKernel>();
    mCudaStream = std::make_unique<TCudaDriverStream>();
    mCudaStartEvent = std::make_unique<TCudaDriverEvent>();
    mCudaStopEvent = std::make_unique<TCudaDriverEvent>();

    TCudaDriverDevice& device = *mCudaDevice;
    // Wraps an action without a result as a step that succeeds. It needs no report, since RunChain
    // looks for one only after a failure.
    const auto always = [](std::function<void()> action) {
        return Step{[action = std::move(action)] {
                        action();
                        return true;
                    },
                    nullptr};
    };
    // The device's four reads, made before the context and again inside it.
    const std::vector<Step> deviceReads = {
        CudaStep("mCudaDevice.GetName", device, [&device] { return device.GetName(); }),
        CudaStep("mCudaDevice.GetComputeCapability", device, [&device] { return device.GetComputeCapability(); }),
        CudaStep("mCudaDevice.GetMemorySize", device, [&device] { return device.GetMemorySize(); }),
        CudaStep("mCudaDevice.GetProperties", device, [&device] { return device.GetProperties(); }),
    };
    std::vector<Step> steps = {
        CudaStep("mCudaLibrary.Initialize", *mCudaLibrary, [this] { return mCudaLibrary->Initialize(); }),
        CudaStep("mCudaVersionManagement.GetVersion", *mCudaVersionManagement,
                 [this] { return mCudaVersionManagement->GetVersion(); }),
        Step{[this] { return mCudaVersionManagement->Version() >= MinimumDriverVersion; },
             [this] {
                 // The version was read without error but is too low, so there is no driver error
                 // to show and the failed comparison is logged instead.
                 ReportError("mCudaVersionManagement.Version(" + std::to_string(mCudaVersionManagement->Version()) +
                             ") >= " + std::to_string(MinimumDriverVersion));
             }},
        CudaStep("mCudaDeviceManagement.GetDeviceCount", *mCudaDeviceManagement,
                 [this] { return mCudaDeviceManagement->GetDeviceCount(); }),
        Step{[this] { return mCudaDeviceManagement->DeviceCount() > 0; },
             [this] {
                 ReportError("mCudaDeviceManagement.DeviceCount(" +
                             std::to_string(mCudaDeviceManagement->DeviceCount()) + ") > 0");
             }},
        CudaStep(mDeviceHandleHeader.c_str(), device,
                 [this, &device] { return device.GetHandle(static_cast<unsigned>(mDeviceNumber)); }),
    };
    steps.insert(steps.end(), deviceReads.begin(), deviceReads.end());
    // Recorded before the context is opened, so a device that fails in a later step is still named
    // in the record and in the chart's title.
    steps.push_back(always([this] {
        RecordDevice();
        AddTitleLines();
    }));
    steps.push_back(CudaStep("mCudaContext.Open", *mCudaContext,
                             [this] { return mCudaContext->Open(0, mCudaDevice.get(), false); }));
    steps.push_back(CudaStep("mCudaContext.Enter", *mCudaContext, [this] { return mCudaContext->Enter(); }));
    steps.insert(steps.end(), deviceReads.begin(), deviceReads.end());
    // GetAttributes comes before SetEstimatedBandwidth, which reads the clock and bus width from
    // it. The module is loaded before SetName looks for the kernel in it, and the stream is opened
    // before SetupKernels hands it to the kernel.
    steps.insert(
        steps.end(),
        {
            CudaStep("mCudaDevice.GetAttributes", device, [&device] { return device.GetAttributes(); }),
            always([this] { SetEstimatedBandwidth(); }),
            CudaStep("mCudaModule.LoadFile", *mCudaModule,
                     [this] { return mCudaModule->LoadFile(KernelModulePath(mKernelDirectories)); }),
            CudaStep("mCudaStartEvent.Open", *mCudaStartEvent, [this] { return mCudaStartEvent->Open(false, false); }),
            CudaStep("mCudaStopEvent.Open", *mCudaStopEvent, [this] { return mCudaStopEvent->Open(false, false); }),
            CudaStep("mCudaStream.Open", *mCudaStream, [this] { return mCudaStream->Open(); }),
            CudaStep("mCudaKernelBandwidth.SetName", *mCudaKernelBandwidth,
                     [this] {
                         return mCudaKernelBandwidth->SetName(mCudaDevice.get(), mCudaModule.get(),
                                                              BandwidthKernelName);
                     }),
            CudaStep("mCudaKernelBandwidth.GetAttributes", *mCudaKernelBandwidth,
                     [this] { return mCudaKernelBandwidth->GetAttributes(); }),
            Step{[this] { return SetupKernels(); }, [this] { ReportError("SetupKernel failed"); }},
        });
    mCudaSetup = RunChain(steps);
    mRecord.setupSucceeded = mCudaSetup;
    // After the set-up, so that its driver calls come first and alone.
    if (mCudaDeviceManagement->DeviceCount() > 0) ListDevices();
}

// Called even after a failed set-up if devices were counted, so that another one can still be
// chosen.
void TFormMain::ListDevices() {
    mDeviceList.clear();
    for (int number = 0; number < mCudaDeviceManagement->DeviceCount(); ++number) {
        // Quietly: the list is for choosing; the chosen one's reads are logged.
        TCudaDriverDevice listed;
        // A device that cannot be read keeps its place as "?", so that the position in the list
        // remains the device number.
        const bool named = listed.GetHandle(static_cast<unsigned>(number)) && listed.GetName();
        mDeviceList.push_back(std::to_string(number) + ": " + (named ? listed.Name() : std::string("?")));
    }
    mFace.SetDeviceList(mDeviceList, mDeviceNumber);
}

// Choosing the same device again does nothing once it is set up, but after a failed set-up it
// tries again. FormDestroy runs first, because FormCreate would otherwise replace the objects
// without the closing steps.
void TFormMain::ChooseDevice(int number) {
    if (number == mDeviceNumber && mCudaSetup) return;
    FormDestroy();
    mDeviceNumber = number;
    mFace.ClearTitleLines(WindowChart::Bandwidth);
    FormCreate();
}

void TFormMain::RecordDevice() {
    mCudaDevice->ReadIdentity();
    mRecord.device = DeviceRecord{mDeviceNumber,
                                  mCudaDevice->Name(),
                                  mCudaDevice->MemorySize(),
                                  mCudaDevice->ComputeCapability().mMajor,
                                  mCudaDevice->ComputeCapability().mMinor,
                                  mCudaDevice->Uuid(),
                                  mCudaDevice->PciBusId()};
}

void TFormMain::AddTitleLines() {
    mFace.AddTitleLine(WindowChart::Bandwidth, "Device: " + mCudaDevice->Name());
    mFace.AddTitleLine(WindowChart::Bandwidth,
                       "Memory: " + std::to_string(GibibytesRounded(mCudaDevice->MemorySize())) + " GB");
}

// Puts the estimate in the window's field as well as the member. ReadRunFields reads the field
// back at each run, so a figure typed there replaces this one.
void TFormMain::SetEstimatedBandwidth() {
    const PCudaDriverDeviceAttributes attributes = mCudaDevice->Attributes();
    mEstimatedBandwidth =
        EstimateBandwidth(attributes->mMemoryClockFrequencyInKhz, attributes->mGlobalMemoryBusWidthInBits);
    mFace.SetFieldText(WindowField::EstimatedBandwidth, std::to_string(mEstimatedBandwidth));
}

// Runs as a chain inside the set-up chain: a failure logs the driver's error here and then the
// outer step's own line.
bool TFormMain::SetupKernels() {
    mCudaKernelBandwidth->SetStream(mCudaStream.get());
    return RunChain({CudaStep("mCudaKernelBandwidth.SetCachePreference", *mCudaKernelBandwidth, [this] {
        return mCudaKernelBandwidth->SetCachePreference(
            CudaDriverKernelCachePreferenceLargerL1CacheSmallerSharedMemory);
    })});
}

// Without mCudaLibrary there is nothing to take down, so a second call returns at once. After a
// set-up that failed part way the closing steps are skipped and the objects are only destroyed.
void TFormMain::FormDestroy() {
    if (!mCudaLibrary) return;
    if (mCudaSetup) {
        RunChain({
            CudaStep("mCudaStream.Close", *mCudaStream, [this] { return mCudaStream->Close(); }),
            CudaStep("mCudaStopEvent.Close", *mCudaStopEvent, [this] { return mCudaStopEvent->Close(); }),
            CudaStep("mCudaStartEvent.Close", *mCudaStartEvent, [this] { return mCudaStartEvent->Close(); }),
            CudaStep("mCudaModule.Unload", *mCudaModule, [this] { return mCudaModule->Unload(); }),
        });
        // A chain of its own, so that a failure to close the stream, an event or the module does
        // not keep the context from being left and closed.
        RunChain({
            CudaStep("mCudaContext.Leave", *mCudaContext, [this] { return mCudaContext->Leave(); }),
            CudaStep("mCudaContext.Close", *mCudaContext, [this] { return mCudaContext->Close(); }),
        });
    }
    mCudaSetup = false;
    mCudaStopEvent.reset();
    mCudaStartEvent.reset();
    mCudaStream.reset();
    // Cleared along with the module they came from; PrepareMemoryCheck keeps a kernel it finds,
    // and would otherwise launch one made for the previous device.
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

// Writes the bitmap, then the metafile; the first failure ends the save and
// becomes one error line.
void TFormMain::ButtonSaveChartToFileClick() {
    using Save = bool (WindowFace::*)(WindowChart, const std::string&, std::string&);
    struct Target {
        const char* name;
        Save save;
    };
    for (const Target& target : {Target{BitmapFileName, &WindowFace::SaveChartToBitmapFile},
                                 Target{MetafileFileName, &WindowFace::SaveChartToMetafile}}) {
        std::string error;
        if (!(mFace.*target.save)(WindowChart::Bandwidth, target.name, error)) {
            ReportError(std::string("Saving the chart to ") + target.name + " failed: " + error);
            return;
        }
    }
}

namespace {

// The run's unit of memory traffic: one 16-byte element per work item.
constexpr std::int64_t ElementSize = 16;

// The number's decimal text, as every log line writes it.
template <typename Number>
std::string Text(Number value) {
    return std::to_string(value);
}

}  // namespace

void TFormMain::RecordRunParameters() {
    const auto read = [this](WindowField field, auto& value) {
        // The number takes the type of the record's own field. A failed parse empties that field,
        // so no value of an earlier run remains.
        std::remove_reference_t<decltype(*value)> number{};
        if (ParseInteger(mFace.FieldText(field), number)) {
            value = number;
        } else {
            value.reset();
        }
    };
    read(WindowField::MemoryBlockSize, mRecord.parameters.memoryBlockSize);
    read(WindowField::Rounds, mRecord.parameters.rounds);
    read(WindowField::EstimatedBandwidth, mRecord.parameters.estimatedBandwidth);
}

// Fills the record before judging, so it shows what was typed even when the run is refused. Only
// the first bad field is logged, and blockSize and rounds are written once all three have parsed.
bool TFormMain::ReadRunFields(std::int32_t& blockSize, std::int32_t& rounds) {
    RecordRunParameters();
    const RunParameters& read = mRecord.parameters;
    const struct {
        WindowField field;
        const char* name;
        bool valid;
    } fields[] = {
        {WindowField::MemoryBlockSize, "MemoryBlockSize", read.memoryBlockSize.has_value()},
        {WindowField::Rounds, "Rounds", read.rounds.has_value()},
        {WindowField::EstimatedBandwidth, "EstimatedBandwidth", read.estimatedBandwidth.has_value()},
    };
    for (const auto& field : fields) {
        if (!field.valid) {
            ReportError(std::string(field.name) + " is invalid: " + mFace.FieldText(field.field));
            return false;
        }
    }
    blockSize = *read.memoryBlockSize;
    rounds = *read.rounds;
    mEstimatedBandwidth = *read.estimatedBandwidth;
    // blockSize later divides the free memory as an unsigned number, where 0 would be a division
    // by zero and -1 a huge divisor.
    if (blockSize <= 0 || rounds <= 0 || mEstimatedBandwidth <= 0) {
        ReportError("MemoryBlockSize, Rounds, EstimatedBandwidth must all be greater than 0");
        return false;
    }
    return true;
}

// Runs one measurement over the free device memory: read the fields, prepare the check if asked,
// count the blocks, measure each. An early return leaves the record without blocks.
void TFormMain::ButtonRunClick() {
    mFace.SetButtonEnabled(WindowButton::Run, false);
    mFace.SetButtonEnabled(WindowButton::SaveChartToFile, false);
    // Whatever ends the run, an exception included, frees its blocks and
    // gives the buttons back.
    struct RunEnd {
        TFormMain& form;
        ~RunEnd() {
            // The blocks stay allocated until this point, so each new one gets memory that no
            // earlier block of the run holds.
            for (auto& block : form.mCudaMemoryBlock) block.reset();
            form.mCudaMemoryBlock.clear();
            // A null mCudaCheckResult is what tells MeasureBlock not to check, so it must not
            // survive into a run without the check.
            form.mCudaCheckResult.reset();
            form.mCheckResult.reset();
            form.mFace.ShowProgress(0, 0);
            form.mFace.SetButtonEnabled(WindowButton::Run, true);
            form.mFace.SetButtonEnabled(WindowButton::SaveChartToFile, true);
        }
    } runEnd{*this};

    mRecord.parameters = {};
    mRecord.memoryBlockCount.reset();
    mRecord.blocks.clear();
    std::int32_t blockSize = 0;
    std::int32_t rounds = 0;
    if (!ReadRunFields(blockSize, rounds)) return;
    // The elements of one second at the estimated bandwidth: 448,000,000,000 / 16 =
    // 28,000,000,000. Each timed launch is sized by this and not by the block.
    mEstimatedBandwidthItemCount = mEstimatedBandwidth / ElementSize;
    // Comes before the free memory is read, so the check's result buffer on the device is already
    // taken out of the figure that sets the number of blocks.
    if (mFace.VerifyMemory() && !PrepareMemoryCheck()) return;

    size_t memoryFree = 0;
    size_t memoryTotal = 0;
    if (!TCudaDriverMemoryManagement::GetMemoryInformation(memoryFree, memoryTotal)) {
        ReportError("GetMemoryInformation failed.");
        return;
    }
    Report("Memory Total: " + Text(memoryTotal));
    Report("Memory Free: " + Text(memoryFree));

    // Rounded down: 8,000,000,000 free bytes with blocks of 134,217,728 give 59, and the rest is
    // not measured. ReadRunFields let only positive sizes through, so the cast keeps the value.
    const std::uint64_t blockCount = memoryFree / static_cast<std::uint64_t>(blockSize);
    // The blocks are numbered in 32 bits; more would also mean billions of
    // allocations, so such a run is refused.
    if (blockCount > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        ReportError("Memory Blocks:" + Text(blockCount) + " is more than " +
                    Text(std::numeric_limits<std::int32_t>::max()) + "; choose a larger MemoryBlockSize");
        return;
    }
    mCudaMemoryBlock.resize(blockCount);
    mRecord.memoryBlockCount = static_cast<std::int32_t>(blockCount);
    Report("Memory Blocks:" + Text(blockCount));
    const int bandwidthSeries = mFace.NewSeries(WindowChart::Bandwidth);
    const int overheadSeries = mFace.NewSeries(WindowChart::Overhead);

    // Carried from block to block by reference, so that an overhead is measured against the last
    // reading and not the first.
    std::uint64_t freeMemory = memoryFree;
    const int count = static_cast<int>(blockCount);
    for (int number = 1; number <= count; ++number) {
        mFace.ShowProgress(number, count);
        MeasureBlock(number, blockSize, rounds, freeMemory, bandwidthSeries, overheadSeries);
    }
}

// Takes one block from allocation through overhead and check to the timed rounds. A failure
// handled here is logged and at most ends this block; the run goes on with the next.
void TFormMain::MeasureBlock(int number, std::int32_t blockSize, std::int32_t rounds, std::uint64_t& freeMemory,
                             int bandwidthSeries, int overheadSeries) {
    Report("");
    Report("Memory Block Number: " + Text(number));
    auto& block = mCudaMemoryBlock[static_cast<std::size_t>(number - 1)];
    block = std::make_unique<TCudaDriverMemory>();
    // Added before the allocation can fail, so a block that got no memory still has a record, with
    // its number only.
    BlockRecord& measured = mRecord.blocks.emplace_back();
    measured.number = number;
    const std::string label = Text(number);
    try {
        block->SetSize(blockSize);
        if (!mCudaContext->Synchronize()) ReportError("Synchronize failed.");

        size_t newMemoryFree = 0;
        size_t memoryTotal = 0;
        if (TCudaDriverMemoryManagement::GetMemoryInformation(newMemoryFree, memoryTotal)) {
            Report("NewMemoryFree: " + Text(newMemoryFree));
            Report("FreeMemory: " + Text(freeMemory));
            // Zero when the free memory fell by exactly the block size, negative when it fell by
            // more. With 1000 free before, a block of 128 and 870 free after, it is 870 + 128 -
            // 1000 = -2, hence the signed terms.
            const std::int64_t overhead =
                static_cast<std::int64_t>(newMemoryFree) + blockSize - static_cast<std::int64_t>(freeMemory);
            Report("Overhead: " + Text(overhead));
            measured.overhead = overhead;
            mFace.AddXY(WindowChart::Overhead, overheadSeries, number, static_cast<double>(overhead), label,
                        SeriesOwnColour);
            freeMemory = newMemoryFree;
        } else {
            ReportError("GetMemoryInformation failed.");
        }

        mMemoryBlockItemCount = static_cast<std::int32_t>(blockSize / ElementSize);
        if (!CalculateOptimalDimensions(*mCudaKernelBandwidth, mEstimatedBandwidthItemCount)) {
            ReportError("CalculateOptimalDimensions( mCudaKernelBandwidth ) failed");
            return;
        }
        // A block of fewer than 16 bytes holds no element to read; a launch
        // over it would time nothing and chart a meaningless figure.
        if (mMemoryBlockItemCount == 0) {
            ReportError("Memory Block holds no 16-byte element; the kernel is not launched");
            return;
        }
        // If the check itself fails, errors stays empty and the block is still timed.
        if (mCudaCheckResult) {
            std::vector<std::int64_t> offsets;
            measured.errors = CheckMemoryBlock(*block, offsets);
            if (measured.errors) {
                Report("Memory Block Errors: " + Text(*measured.errors));
                if (!offsets.empty()) {
                    std::string list;
                    for (const std::int64_t offset : offsets) list += (list.empty() ? "" : ", ") + Text(offset);
                    Report("Memory Block Error Offsets: " + list);
                }
            }
        }
        SetupKernelBandwidthParameters(*block);
        for (int round = 1; round <= rounds; ++round) {
            if (!ExecuteKernel(*mCudaKernelBandwidth)) {
                // An empty entry keeps the list in step with the rounds: the second entry is the
                // second round even when the first failed.
                measured.roundMilliseconds.push_back(std::nullopt);
                ReportError("ExecuteKernel( mCudaKernelBandwidth ) failed");
                continue;
            }
            measured.roundMilliseconds.push_back(mCudaKernelExecutionTimeInMilliseconds);
            // Only the last round gives the bandwidth. With 3 rounds that is round 3, and if it
            // fails the block has none.
            if (round != rounds) continue;
            // A launch too short for the events' resolution has no finite
            // bandwidth; it is reported rather than charted.
            if (!(mCudaKernelExecutionTimeInMilliseconds > 0.0f)) {
                ReportError("mCudaKernelExecutionTimeInMilliseconds is 0; no bandwidth is charted");
                continue;
            }
            // A launch is sized to read mEstimatedBandwidth bytes, so 448,000,000,000 in 1120 ms
            // make 400,000,000,000 bytes a second.
            const double bandwidth = static_cast<double>(mEstimatedBandwidth) /
                                     static_cast<double>(mCudaKernelExecutionTimeInMilliseconds) * 1000.0;
            measured.bandwidth = bandwidth;
            // value_or(0) gives a block that was not checked, or whose check failed, the series'
            // own colour.
            mFace.AddXY(WindowChart::Bandwidth, bandwidthSeries, number, bandwidth, label,
                        measured.errors.value_or(0) > 0 ? ErrorColour : SeriesOwnColour);
            mFace.Repaint();
        }
    } catch (const Exception& exception) {
        // Takes an Exception from any part of the block's work, not only from SetSize.
        ReportError("Memory Block Allocation Failed: " + exception.Message());
    }
}

// Makes the two check kernels and the result buffers. The kernels stay for later runs, while the
// buffers go when the run ends. False means the reason is already logged and the run must not
// start.
bool TFormMain::PrepareMemoryCheck() {
    const auto prepare = [this](std::unique_ptr<TCudaDriverKernel>& kernel, const char* name) {
        if (kernel) return true;
        // Built apart and moved in only when complete, so a failed SetName leaves the member empty
        // and the next run tries again.
        auto made = std::make_unique<TCudaDriverKernel>();
        if (!made->SetName(mCudaDevice.get(), mCudaModule.get(), name)) {
            ReportCudaError(std::string("mCudaKernel.SetName( ") + name + " )", *made);
            return false;
        }
        made->SetStream(mCudaStream.get());
        kernel = std::move(made);
        return true;
    };
    if (!mCudaSetup || !prepare(mCudaKernelFill, FillKernelName) || !prepare(mCudaKernelCheck, CheckKernelName)) {
        ReportError("The memory check cannot run; the run is not started");
        return false;
    }
    // One 32-bit count, then one 32-bit element index for each kept offset; were
    // CheckedOffsetCount 8, that would be 4 * 9 = 36 bytes. CheckMemoryBlock reads the buffer in
    // this layout.
    const std::int64_t resultBytes = 4 * (1 + CheckedOffsetCount);
    try {
        auto result = std::make_unique<TCudaDriverMemory>();
        result->SetSize(resultBytes);
        mCudaCheckResult = std::move(result);
        mCheckResult = std::make_unique<THostMemory>();
        mCheckResult->SetSize(resultBytes);
    } catch (const Exception& exception) {
        ReportError("The memory check's result buffer: " + exception.Message());
        return false;
    }
    return true;
}

bool TFormMain::LaunchMemoryCheckKernel(TCudaDriverKernel& kernel) {
    // Quietly: any launch covers the block, so the shape need not be logged.
    kernel.Parameters().SetProblemSize(mMemoryBlockItemCount);
    kernel.FillLaunchLimits(*mCudaDevice);
    // This failure logs nothing itself; the caller's line about the failed check is the only
    // trace.
    if (!kernel.Parameters().CalculateOptimalDimensions()) return false;
    if (kernel.Launch()) return true;
    ReportCudaError("mCudaKernel.Launch( " + kernel.Name() + " )", kernel);
    return false;
}

// Fills and checks the block twice, once for each value of mCheckComplement. The result adds up
// both passes, so an element wrong in both counts 2 but has one offset. It is empty when a launch
// or copy failed; offsets may then hold the first pass's entries and must not be used.
std::optional<std::int64_t> TFormMain::CheckMemoryBlock(TCudaDriverMemory& block, std::vector<std::int64_t>& offsets) {
    mCudaKernelFill->SetParameterCount(3);
    mCudaKernelFill->SetParameter(0, const_cast<CUdeviceptr*>(&block.Handle()));
    mCudaKernelFill->SetParameter(1, &mMemoryBlockItemCount);
    // A pointer to the member, so the value set in the loop reaches the kernel without setting the
    // parameters again.
    mCudaKernelFill->SetParameter(2, &mCheckComplement);
    mCudaKernelCheck->SetParameterCount(4);
    mCudaKernelCheck->SetParameter(0, const_cast<CUdeviceptr*>(&block.Handle()));
    mCudaKernelCheck->SetParameter(1, &mMemoryBlockItemCount);
    mCudaKernelCheck->SetParameter(2, &mCheckComplement);
    mCudaKernelCheck->SetParameter(3, const_cast<CUdeviceptr*>(&mCudaCheckResult->Handle()));
    std::int64_t errors = 0;
    try {
        for (const std::uint32_t complement : {0u, 1u}) {
            mCheckComplement = complement;
            // A zero count, and every offset slot empty (all ones).
            std::memset(mCheckResult->Handle(), 0xff, static_cast<std::size_t>(mCheckResult->Size()));
            std::memset(mCheckResult->Handle(), 0, 4);
            // Without this copy the second pass would start from the count and indices of the
            // first.
            mCudaCheckResult->CopyFrom(*mCheckResult);
            if (!LaunchMemoryCheckKernel(*mCudaKernelFill) || !LaunchMemoryCheckKernel(*mCudaKernelCheck)) {
                ReportError("The memory check of the block failed");
                return std::nullopt;
            }
            mCudaCheckResult->CopyTo(*mCheckResult);
            std::uint32_t words[1 + CheckedOffsetCount];
            std::memcpy(words, mCheckResult->Handle(), sizeof words);
            errors += words[0];
            // Each pass keeps its lowest elements in ascending order.
            const std::uint32_t kept = std::min<std::uint32_t>(words[0], CheckedOffsetCount);
            // The count may go past the slots, so only the kept entries are read. Element 5
            // becomes byte offset 80.
            for (std::uint32_t i = 0; i < kept; ++i) offsets.push_back(std::int64_t{words[1 + i]} * ElementSize);
        }
    } catch (const Exception& exception) {
        ReportError("The memory check of the block failed: " + exception.Message());
        return std::nullopt;
    }
    // The lowest of both passes, an element wrong in both named once.
    std::sort(offsets.begin(), offsets.end());
    // unique drops only equal neighbours, which is why the sort comes first. Two passes can bring
    // up to twice CheckedOffsetCount entries, and after the sort the cut below leaves the lowest.
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    if (offsets.size() > CheckedOffsetCount) offsets.resize(CheckedOffsetCount);
    return errors;
}

// Works out the kernel's launch shape for the problem size and logs it. The shape stays in the
// kernel's own parameters; after false the kernel must not be launched.
bool TFormMain::CalculateOptimalDimensions(TCudaDriverKernel& ParaCudaKernel, std::int64_t ParaProblemSize) {
    TKernelLaunchParameters& parameters = ParaCudaKernel.Parameters();
    parameters.SetProblemSize(ParaProblemSize);
    ParaCudaKernel.FillLaunchLimits(*mCudaDevice);

    const std::string prefix = "ParaCudaKernel.Parameters.";
    Report(prefix + "ProblemSize: " + Text(parameters.ProblemSize()));
    if (!parameters.CalculateOptimalDimensions()) {
        Report(prefix + "CalculateOptimalDimensions failed.");
        return false;
    }
    Report(prefix + "CalculateOptimalDimensions successfull.");
    Report(prefix + "ComputeCapability: " + Text(parameters.ComputeCapabilityMajor()) + "." +
           Text(parameters.ComputeCapabilityMinor()));
    // A table of names and getters, so the order here is the order in the log.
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

bool TFormMain::SetupKernelBandwidthParameters(TCudaDriverMemory& ParaCudaDriverMemory) {
    mCudaKernelBandwidth->SetParameterCount(2);
    // The kernel reads both through these pointers at launch, so they point
    // at the block's and the window's own values.
    mCudaKernelBandwidth->SetParameter(0, const_cast<CUdeviceptr*>(&ParaCudaDriverMemory.Handle()));
    // A member and not a local, because the pointer is still used after this method has returned.
    mCudaKernelBandwidth->SetParameter(1, &mMemoryBlockItemCount);
    return true;
}

// Times one launch with two events on the stream. Waiting for the start event lets earlier work on
// the stream finish outside the measurement; waiting for the stop event makes sure the kernel is
// done before Interval is asked. On failure mCudaKernelExecutionTimeInMilliseconds may still hold
// an earlier round's time, so the caller must go by the return value.
bool TFormMain::ExecuteKernel(TCudaDriverKernel& ParaCudaKernel) {
    const bool executed = RunChain({
        CudaStep("mCudaStream.RecordEvent( mCudaStartEvent )", *mCudaStream,
                 [this] { return mCudaStream->RecordEvent(*mCudaStartEvent); }),
        CudaStep("mCudaStartEvent.WaitFor", *mCudaStartEvent, [this] { return mCudaStartEvent->WaitFor(); }),
        CudaStep("mCudaKernel.Launch", ParaCudaKernel, [&ParaCudaKernel] { return ParaCudaKernel.Launch(); }),
        CudaStep("mCudaStream.RecordEvent( mCudaStopEvent )", *mCudaStream,
                 [this] { return mCudaStream->RecordEvent(*mCudaStopEvent); }),
        CudaStep("mCudaStopEvent.WaitFor", *mCudaStopEvent, [this] { return mCudaStopEvent->WaitFor(); }),
        CudaStep("mCudaStartEvent.Interval", *mCudaStartEvent,
                 [this] { return mCudaStartEvent->Interval(mCudaKernelExecutionTimeInMilliseconds, *mCudaStopEvent); }),
    });
    if (!executed) return false;
    // The log shows whole milliseconds, 0 for 0.4, while the member keeps the fraction for the
    // bandwidth.
    Report("mCudaKernelExecutionTimeInMilliseconds: " +
           Text(static_cast<std::int64_t>(std::nearbyint(mCudaKernelExecutionTimeInMilliseconds))));
    return true;
}
