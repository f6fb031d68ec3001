// What the memory, array and device-list tests share: a context on the
// software device, current on the test's thread, and helpers for random data
// and whole-block transfers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "softgpu_fixture.h"
#include "unit_TCudaDriverContext_version_022.h"
#include "unit_TCudaDriverDevice_version_022.h"
#include "unit_TCudaDriverMemoryManagement_version_022.h"

using Bytes = std::vector<std::uint8_t>;

inline Bytes RandomBytes(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes data(count);
    for (auto& value : data) value = static_cast<std::uint8_t>(byte(generator));
    return data;
}

inline Bytes Download(CUdeviceptr address, size_t count) {
    Bytes data(count);
    EXPECT_TRUE(TCudaDriverMemoryManagement::CopyMemoryFromDeviceToHostSynchronous(data.data(), address, count));
    return data;
}

inline void Upload(CUdeviceptr address, const Bytes& data) {
    EXPECT_TRUE(TCudaDriverMemoryManagement::CopyMemoryFromHostToDeviceSynchronous(address, data.data(), data.size()));
}

template <typename Entry>
struct SlotForwarder;

template <typename... Args>
struct SlotForwarder<CUresult (*)(Args...)> {
    template <auto& Slot>
    struct For {
        static inline CUresult (*forward)(Args...) = nullptr;
        static inline std::function<void(CUresult, Args...)> observe;
        static CUresult Call(Args... args) {
            const CUresult result = forward(args...);
            observe(result, args...);
            return result;
        }
    };
};

// For one scope the driver slot Slot forwards each call to the entry it held
// and then shows the result and the arguments to an observer.
template <auto& Slot>
class SlotObserver {
    using Forwarder = typename SlotForwarder<std::remove_reference_t<decltype(Slot)>>::template For<Slot>;

public:
    template <typename Observer>
    explicit SlotObserver(Observer observer) {
        Forwarder::observe = std::move(observer);
        Forwarder::forward = std::exchange(Slot, &Forwarder::Call);
    }
    ~SlotObserver() { Slot = Forwarder::forward; }
    SlotObserver(const SlotObserver&) = delete;
    SlotObserver& operator=(const SlotObserver&) = delete;
};

// A device and a context made current on the test's thread for the test.
class MemoryTest : public SoftGpuFixture {
protected:
    void SetUp() override {
        SoftGpuFixture::SetUp();
        InitDriver();
        ASSERT_TRUE(device.GetHandle(0));
        ASSERT_TRUE(context.Open(0, &device, false));
        ASSERT_TRUE(context.Enter());
    }
    void TearDown() override {
        context.Leave();
        context.Close();
        SoftGpuFixture::TearDown();
    }

    // Device memory for one test; what a test does not free goes with its context.
    CUdeviceptr Allocate(size_t size) {
        CUdeviceptr address = 0;
        EXPECT_TRUE(TCudaDriverMemoryManagement::AllocateMemory(address, size));
        return address;
    }

    // The next call of entry (base or _v2 name) answers code.
    void FailNextCall(const std::string& entry, CUresult code) { ASSERT_TRUE(Fail(entry, 1, code)); }

    TCudaDriverDevice device;
    TCudaDriverContext context;
};
