// A program that loads the driver and the management library from their
// folders, in either order and with RTLD_LOCAL, finds one device in the
// process and the same state through both; one that loads only the
// management library finds the device behind it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct ClientRun {
    int status = -1;
    std::string output;
};

ClientRun RunClient(const std::string& order, const std::string& environment) {
    const std::string command = "env -u LD_LIBRARY_PATH " + environment + " " + VELORIA_NVML_CLIENT + " " + order +
                                " " + VELORIA_SOFTGPU_DRIVER_DIR + " " + VELORIA_SOFTGPU_NVML_DIR + " 2>&1";
    ClientRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) run.output += buffer;
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(NvmlLibraries, DriverAndManagementLibraryShareOneDeviceInEitherOrder) {
    for (const char* order : {"driver-first", "nvml-first"}) {
        const ClientRun run = RunClient(order, "");
        EXPECT_EQ(run.status, 0) << order << "\n" << run.output;
        EXPECT_EQ(run.output, "ok\n") << order;
    }
}

TEST(NvmlLibraries, TheManagementLibraryAloneBringsTheDevice) {
    const ClientRun run = RunClient("nvml-only", "VELORIA_SOFTGPU_DEVICE_COUNT=3");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "ok\n");
}

}  // namespace
