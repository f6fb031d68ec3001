/*
 * Settles which driver library the process runs on and describes that choice for the output and
 * the run's record. StartChosenDriver comes first, because the other functions work from the
 * ChosenDriver it returns. The kind in that result, not the library's path, selects the management
 * library and the wording. The started driver itself is state shared through cudadriver, so
 * DescribeDriver asks whichever driver is loaded when it is called.
 */
#include "driver_choice.h"

#include "executable_directory.h"
#include "nvml_api.h"
#include "unit_TCudaDriverDeviceManagement_version_022.h"
#include "unit_TCudaDriverLibrary_version_022.h"
#include "unit_TCudaDriverVersionManagement_version_022.h"
#include "unit_cuda_driver_api_version_015.h"

// An executable folder that cannot be told is an empty path, which leaves just the bare file name.
std::filesystem::path SoftwareDevicePath() { return ExecutableDirectory() / SoftwareDeviceFileName; }

ChosenDriver StartChosenDriver(const std::string& driver) {
    if (driver != AutoDriver) {
        cudadriver::StartCudaDriver(driver);
        return {driver, GivenDriverKind};
    }
    cudadriver::StartCudaDriver(cudadriver::DefaultDriverLibrary);
    bool offersDevice = false;
    if (cudadriver::CudaDriverLoaded) {
        TCudaDriverLibrary library;
        TCudaDriverDeviceManagement devices;
        // Evaluated left to right: devices are counted only once the driver initialises, and the
        // count is read only after that query succeeds.
        offersDevice = library.Initialize() && devices.GetDeviceCount() && devices.DeviceCount() > 0;
    }
    if (offersDevice) return {cudadriver::DefaultDriverLibrary, NvidiaDriverKind};
    cudadriver::StopCudaDriver();
    cudadriver::ResetCudaDriverBinding();
    const std::string software = SoftwareDevicePath().string();
    cudadriver::StartCudaDriver(software);
    // Returned whether or not the library loaded; CudaDriverLoaded tells which.
    return {software, SoftwareDriverKind};
}

std::string ChosenNvml(const ChosenDriver& driver, const std::string& asked) {
    // A driver given by name has another kind, so it keeps the library asked for even if it names
    // the software device's own file.
    if (driver.kind == SoftwareDriverKind && asked == nvml::DefaultLibrary) {
        return (ExecutableDirectory() / SoftwareNvmlFileName).string();
    }
    return asked;
}

std::string DriverLine(const ChosenDriver& driver) {
    if (driver.kind == NvidiaDriverKind) return "Driver: NVIDIA " + driver.library;
    if (driver.kind == SoftwareDriverKind) return "Driver: software device (" + driver.library + ")";
    return "Driver: " + driver.library;
}

DriverRecord DescribeDriver(const ChosenDriver& driver) {
    DriverRecord record{driver.library, driver.kind, std::nullopt};
    // The version needs no initialised driver, so a failed set-up still has it.
    TCudaDriverVersionManagement version;
    if (cudadriver::CudaDriverLoaded && version.GetVersion()) record.version = version.Version();
    return record;
}
