// The program itself, run headless: the driver option, what it prints and
// its exit status.
#include <array>
#include <cstdio>
#include <memory>

#include "UnitMain.h"
#include "app_test_support.h"

namespace {

struct Outcome {
    // Holds -1 when the shell could not be started or did not exit normally, so no expected status
    // matches by accident.
    int status;
    std::string output;
};

Outcome RunProgram(const std::string& arguments) {
    const std::filesystem::path program = DefaultKernelModuleDirectories().back() / "veloria";
    // The single quotes keep a program path with spaces one word for the shell. The arguments go
    // in as they are, so a caller quotes its own paths. Standard error is dropped, leaving the
    // output to hold standard output alone.
    std::string command = "'" + program.string() + "' " + arguments + " 2>/dev/null";
    Outcome outcome{-1, ""};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return outcome;
    std::array<char, 4096> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) outcome.output += buffer.data();
    // Waits for the command to end, so it comes after the reading loop has met end of file.
    const int status = pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(DefaultKernelModuleDirectories().back() / "veloria")) {
            GTEST_SKIP() << "the program is not built";
        }
    }
};

TEST_F(ProgramTest, RunsOnTheDriverItIsGiven) {
    app_test::ScratchDirectory scratch;  // the kernel file comes from beside the program
    const Outcome outcome = RunProgram(std::string("--headless --driver '") + VELORIA_SOFTGPU_PATH + "'");
    EXPECT_EQ(outcome.status, 0);
    // rfind from position 0 giving 0 means the output starts with this text; the measured figure
    // after it differs between runs and is left open.
    EXPECT_EQ(outcome.output.rfind("Device: Veloria Software Device\nMemory: 1 GB\nEstimated Bandwidth: ", 0), 0u)
        << outcome.output;
}

TEST_F(ProgramTest, MissingDriverLibraryIsReportedInTheLog) {
    const Outcome outcome = RunProgram("--headless --driver /nonexistent/libcuda.so.1");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output.rfind("Estimated Bandwidth: 0\nmCudaLibrary.Initialize\nCuda Error Code: 8888\n", 0), 0u)
        << outcome.output;
}

TEST_F(ProgramTest, DriverOptionNeedsAPath) {
    EXPECT_EQ(RunProgram("--headless --driver").status, 2);
}

}  // namespace
