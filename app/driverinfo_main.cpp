// Loads a driver library, initialises it and prints the driver version, or
// the failure with its code, name and description.
#include <cstdio>
#include <cstring>
#include <string>

#include "run_record.h"
#include "unit_TCudaDriverLibrary_version_022.h"
#include "unit_TCudaDriverVersionManagement_version_022.h"

namespace {

// Takes the base class so that one routine serves each driver call. Pass the very object whose
// call failed, as the code and texts are read from it.
void PrintFailure(const char* step, const TCudaDriverBase& object) {
    std::printf("%s failed\n", step);
    std::printf("Cuda Error Code: %d\n", object.CudaErrorCode());
    std::printf("Cuda Error String: %s\n", object.CudaErrorString().c_str());
    std::printf("Cuda Error Description: %s\n", object.CudaErrorDescription().c_str());
}

// Returns the exit status: 0 once the version is printed, 1 when either driver call fails.
int Run(const std::string& library) {
    std::printf("Driver library: %s\n", library.c_str());
    if (!cudadriver::CudaDriverLoaded) {
        std::printf("The driver library could not be loaded: %s\n", cudadriver::CudaDriverLoadError().c_str());
    }
    TCudaDriverLibrary driver;
    if (!driver.Initialize()) {
        PrintFailure("cuInit", driver);
        return 1;
    }
    TCudaDriverVersionManagement version;
    if (!version.GetVersion()) {
        PrintFailure("cuDriverGetVersion", version);
        return 1;
    }
    std::printf("Driver version: %d (%s)\n", version.Version(), DriverVersionText(version.Version()).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string library = cudadriver::DefaultDriverLibrary;
    for (int i = 1; i < argc; ++i) {
        // A trailing --driver with no value fails this test and ends in the usage text with status
        // 2. If the option is repeated, the last one counts.
        if (std::strcmp(argv[i], "--driver") == 0 && i + 1 < argc) {
            library = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--driver <driver library>]\n", argv[0]);
            return 2;
        }
    }
    cudadriver::StartCudaDriver(library);
    // The status is kept so that the driver is stopped after failures too. The driver objects are
    // local to Run and are gone before StopCudaDriver.
    const int status = Run(library);
    cudadriver::StopCudaDriver();
    return status;
}
