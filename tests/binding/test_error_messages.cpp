#include <gtest/gtest.h>

#include "softgpu_fixture.h"
#include "unit_cuda_driver_api_error_messages_version_015.h"

using cudadriver::CudaErrorToDescription;
using cudadriver::CudaErrorToString;

namespace {

constexpr std::string_view Undefined = "CUDA_ERROR_UNDEFINED";
constexpr std::string_view UndefinedDescription =
    "The api call returned a new api error code unknown to this software.";

// The table's own texts: no driver loaded that could name a code otherwise.
class ResultCodes : public ::testing::Test {
protected:
    void SetUp() override { cudadriver::ResetCudaDriverBinding(); }
};

TEST_F(ResultCodes, NamesByCode) {
    const struct {
        CUresult code;
        std::string_view name;
    } cases[] = {
        {0, "CUDA_SUCCESS"},
        {8, "CUDA_ERROR_PROFILER_ALREADY_STOPPED"},
        {100, "CUDA_ERROR_NO_DEVICE"},
        {101, "CUDA_ERROR_INVALID_DEVICE"},
        {200, "CUDA_ERROR_INVALID_IMAGE"},
        {202, "CUDA_ERROR_CONTEXT_ALREADY_CURRENT"},
        {205, "CUDA_ERROR_MAP_FAILED"},
        {216, "CUDA_ERROR_CONTEXT_ALREADY_IN_USE"},
        {300, "CUDA_ERROR_INVALID_SOURCE"},
        {304, "CUDA_ERROR_OPERATING_SYSTEM"},
        {400, "CUDA_ERROR_INVALID_HANDLE"},
        {500, "CUDA_ERROR_NOT_FOUND"},
        {600, "CUDA_ERROR_NOT_READY"},
        {700, "CUDA_ERROR_LAUNCH_FAILED"},
        {705, "CUDA_ERROR_PEER_ACCESS_NOT_ENABLED"},
        {708, "CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE"},
        {709, "CUDA_ERROR_CONTEXT_IS_DESTROYED"},
        {999, "CUDA_ERROR_UNKNOWN"},
        {8888, "NO_CUDA_ERROR"},
        {8889, "CUDA_ERROR_API_FUNCTION_MISSING"},
        // Only the low 16 bits count.
        {65536, "CUDA_SUCCESS"},
        {65536 + 8888, "NO_CUDA_ERROR"},
        // Between and beyond the groups, and -1 (low bits 65535).
        // clang-format off
        {9, Undefined}, {99, Undefined}, {102, Undefined}, {203, Undefined}, {204, Undefined},
        {217, Undefined}, {305, Undefined}, {401, Undefined}, {706, Undefined}, {707, Undefined},
        {710, Undefined}, {998, Undefined}, {1000, Undefined}, {8887, Undefined}, {8890, Undefined},
        // clang-format on
        {-1, Undefined},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CudaErrorToString(c.code), c.name) << c.code;
        if (c.name == Undefined) {
            EXPECT_EQ(CudaErrorToDescription(c.code), UndefinedDescription) << c.code;
        }
    }
}

TEST_F(ResultCodes, DescriptionsByCode) {
    const struct {
        CUresult code;
        std::string_view description;
    } cases[] = {
        {0,
         "The API call returned with no errors. In the case of query calls, this can also mean that the operation "
         "being queried is complete (see cuEventQuery() and cuStreamQuery())."},
        {304, "This indicates that an OS call failed. "},
        {600,
         "This indicates that asynchronous operations issued previously have not completed yet. This result is "
         "not actually an error, but must be indicated differently than // CUDA_SUCCESS (which indicates "
         "completion). Calls that may return this value include cuEventQuery() and cuStreamQuery()."},
        {8888, "No cuda error code is present so it's most likely a non-cuda error/problem."},
        {8889, "This indicates a cuda api function is missing in the driver/dll."},
        {65536 + 8889, "This indicates a cuda api function is missing in the driver/dll."},
    };
    for (const auto& c : cases) EXPECT_EQ(CudaErrorToDescription(c.code), c.description) << c.code;
    EXPECT_TRUE(CudaErrorToDescription(202).starts_with(
        "This indicated that the context being supplied as a parameter to the API call was already the active "
        "context. \\deprecated This error return is deprecated as of CUDA 3.2."));
}

// With a driver that names codes itself: its texts for the codes that the
// table lacks or names otherwise, the table's for the rest.
class ResultCodesOfTheDriver : public SoftGpuFixture {};

TEST_F(ResultCodesOfTheDriver, TodaysNamesWhereTheTableDiffers) {
    const struct {
        CUresult code;
        std::string_view name;
    } cases[] = {
        {700, "CUDA_ERROR_ILLEGAL_ADDRESS"},  // the table's name of 700 is older
        {719, "CUDA_ERROR_LAUNCH_FAILED"},    // unknown to the table
        {222, "CUDA_ERROR_UNSUPPORTED_PTX_VERSION"},
        {1, "CUDA_ERROR_INVALID_VALUE"},            // the same in both
        {8889, "CUDA_ERROR_API_FUNCTION_MISSING"},  // the table's own, unknown to the driver
        {9, Undefined},                             // unknown to both
    };
    for (const auto& c : cases) EXPECT_EQ(CudaErrorToString(c.code), c.name) << c.code;
    const char* driverText = nullptr;
    ASSERT_EQ(cudadriver::cuGetErrorString(700, &driverText), CUDA_SUCCESS);
    EXPECT_EQ(CudaErrorToDescription(700), driverText);
    // Where the names agree the table's description stands.
    ASSERT_EQ(cudadriver::cuGetErrorString(1, &driverText), CUDA_SUCCESS);
    EXPECT_NE(CudaErrorToDescription(1), driverText);
    EXPECT_EQ(CudaErrorToDescription(9), UndefinedDescription);

    // Once the driver is released, what it said still reads, and the table
    // answers again.
    const std::string_view said = CudaErrorToString(719);
    // A reference of our own keeps the library loaded for the fixture.
    ASSERT_NE(dlopen(LibraryPath, RTLD_NOW | RTLD_NOLOAD), nullptr);
    cudadriver::StopCudaDriver();
    EXPECT_EQ(cudadriver::cuGetErrorName, nullptr);
    EXPECT_EQ(said, "CUDA_ERROR_LAUNCH_FAILED");
    EXPECT_EQ(CudaErrorToString(700), "CUDA_ERROR_LAUNCH_FAILED");
    EXPECT_EQ(CudaErrorToString(719), Undefined);
}

}  // namespace
