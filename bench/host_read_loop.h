// The plain host loop the benchmarks compare the software device's kernel
// with: every thread reads its share of a block with 16-byte loads, four
// streams at a time, passes times over.
#pragma once

#include <emmintrin.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace bench {

// Keeps the loaded values alive so that no load can be left out.
inline std::atomic<long long> hostLoopSink{0};

// Bytes per second read; elementCount 16-byte elements from block.
inline double HostReadLoopBytesPerSecond(const __m128i* block, std::size_t elementCount, unsigned passes, int threads) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([=] {
            const std::size_t begin = elementCount * t / threads / 4 * 4;
            const std::size_t end = elementCount * (t + 1) / threads / 4 * 4;
            __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
            for (unsigned pass = 0; pass < passes; ++pass) {
                asm volatile("" ::: "memory");  // every pass loads again
                for (std::size_t i = begin; i < end; i += 4) {
                    a = _mm_or_si128(a, _mm_load_si128(block + i));
                    b = _mm_or_si128(b, _mm_load_si128(block + i + 1));
                    c = _mm_or_si128(c, _mm_load_si128(block + i + 2));
                    d = _mm_or_si128(d, _mm_load_si128(block + i + 3));
                }
            }
            const __m128i sum = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
            hostLoopSink.fetch_or(_mm_cvtsi128_si64(sum));
        });
    }
    for (auto& worker : workers) worker.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(elementCount) * 16 * passes / seconds;
}

}  // namespace bench
