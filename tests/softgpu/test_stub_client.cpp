// A program linked against the vendor's stub driver runs on the device when
// the device's driver folder is on its library path, and only then.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct ClientRun {
    int status = -1;
    std::string output;
};

ClientRun RunClient(const std::string& libraryPath) {
    const std::string command = "env -u LD_LIBRARY_PATH " +
                                (libraryPath.empty() ? std::string() : "LD_LIBRARY_PATH=" + libraryPath + " ") +
                                VELORIA_STUB_CLIENT + " 2>&1";
    ClientRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) run.output += buffer;
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class StubClient : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::strlen(VELORIA_STUB_CLIENT) == 0) GTEST_SKIP() << "no vendor header and stub driver on this machine";
    }
};

TEST_F(StubClient, RunsOnTheDeviceThroughItsDriverFolder) {
    const ClientRun run = RunClient(VELORIA_SOFTGPU_DRIVER_DIR);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("compute capability 8.6"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\nok\n"), std::string::npos) << run.output;
}

TEST_F(StubClient, FindsNotTheDeviceWithoutTheFolder) {
    // The build's other folders do not stand in for the driver: the client
    // finds the machine's own driver, or none.
    const ClientRun run = RunClient("");
    EXPECT_EQ(run.output.find("Veloria Software Device"), std::string::npos) << run.output;
}

}  // namespace
