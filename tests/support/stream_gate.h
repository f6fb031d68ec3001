// Work that holds a stream until the test lets it go: a host function queued
// on the stream that waits for the gate to open. Work queued behind it is
// pending for as long as the test needs, however slowly the machine runs.
#pragma once

#include <atomic>
#include <thread>

struct Gate {
    std::atomic<bool> open{false};
    std::thread::id ranOn;

    // The host function, with the gate as its data.
    static void Hold(void* data) {
        auto* gate = static_cast<Gate*>(data);
        gate->ranOn = std::this_thread::get_id();
        gate->open.wait(false);
    }

    void Open() {
        open.store(true);
        open.notify_all();
    }
};
