// Sizes and bandwidths as people write and read them: "128M", "1G" and
// "64KiB" read as bytes; bytes shown as "128 MiB", a bandwidth as "1.25 GB/s".
// The files keep exact numbers; these are for the console and the pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A whole number of bytes (a plus sign allowed), with an optional unit right after it: K, M, G, T
// and KiB, MiB, GiB, TiB are powers of 1024; kB, MB, GB, TB powers of 1000.
// Missing for anything else, a negative number, or more than an int64 holds.
std::optional<std::int64_t> ParseSize(std::string_view text);

// "128 MiB", "1.5 GiB", "100 bytes": the largest binary unit the size reaches,
// to two decimals at most.
std::string SizeText(std::int64_t bytes);

// "1.25 GB/s", decimal units as GPU makers give bandwidths; below a GB/s in
// MB/s, kB/s or B/s.
std::string BandwidthText(double bytesPerSecond);
