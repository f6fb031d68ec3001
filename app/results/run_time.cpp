/*
 * Turns a run's planned traffic into seconds, corrects that figure by the pace seen so far, and
 * converts durations to and from text. EstimateRunTime gives the figure before a run; SecondsLeft
 * passes it through PacedEstimate on the way to a remaining time. ProgressText words the result
 * with DurationText. The functions keep no state between calls, so the caller hands in the
 * estimate and the counts each time.
 */
#include "run_time.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

std::optional<RunTimeEstimate> EstimateRunTime(const RunTimeInputs& inputs) {
    if (inputs.estimatedBandwidth <= 0) return std::nullopt;
    const double bandwidth = static_cast<double>(inputs.estimatedBandwidth);
    // With 1,000,000,000 bytes a second, 10 rounds of 1,000,000,000 bytes and a check that moves a
    // 125,000,000-byte block 4 times, a block takes 10 + 0.5 = 10.5 seconds. The factors become
    // doubles first, so their product cannot overflow an integer.
    const double block = static_cast<double>(inputs.rounds) * static_cast<double>(inputs.launchBytes) / bandwidth +
                         static_cast<double>(inputs.checkTraffic) * static_cast<double>(inputs.blockSize) / bandwidth;
    RunTimeEstimate estimate;
    estimate.passSeconds = block * static_cast<double>(inputs.blockCount);
    // A pass of zero seconds keeps the count at 1 instead of being divided by; the clamp keeps the
    // count within an int.
    if (inputs.durationSeconds && estimate.passSeconds > 0) {
        const double passes = std::ceil(*inputs.durationSeconds / estimate.passSeconds);
        estimate.passCount = static_cast<int>(std::clamp(passes, 1.0, 1e9));
    }
    estimate.seconds = estimate.passSeconds * estimate.passCount;
    return estimate;
}

RunTimeEstimate PacedEstimate(const RunTimeEstimate& estimate, std::int64_t done, std::int64_t blocksPerPass,
                              double elapsed, std::optional<double> durationSeconds) {
    if (blocksPerPass <= 0 || done <= 0 || !(estimate.passSeconds > 0) || !(elapsed > 0)) return estimate;
    const double planned = estimate.passSeconds * static_cast<double>(done) / static_cast<double>(blocksPerPass);
    RunTimeEstimate paced = estimate;
    // This comes to elapsed * blocksPerPass / done: a 100-second pass of 10 blocks with 5 done in
    // 75 seconds was planned at 50, so it becomes 150.
    paced.passSeconds = estimate.passSeconds * elapsed / planned;
    if (durationSeconds) {
        // A pass begins while the soak's time lasts.
        const double passes =
            std::max(std::ceil(*durationSeconds / paced.passSeconds), static_cast<double>(done / blocksPerPass + 1));
        paced.passCount = static_cast<int>(std::clamp(passes, 1.0, 1e9));
    }
    paced.seconds = paced.passSeconds * paced.passCount;
    return paced;
}

double SecondsLeft(const RunTimeEstimate& estimate, std::int64_t done, std::int64_t blocksPerPass, double elapsed,
                   std::optional<double> durationSeconds) {
    double left = PacedEstimate(estimate, done, blocksPerPass, elapsed, durationSeconds).seconds - elapsed;
    // The floor matters where the estimate falls short of the soak, as with a pass of zero
    // seconds, whose total is 0.
    if (durationSeconds) left = std::max(left, *durationSeconds - elapsed);
    return std::max(left, 0.0);
}

std::string DurationText(double seconds) {
    char text[64];
    if (!(seconds >= 0)) seconds = 0;
    if (seconds < 10) {
        std::snprintf(text, sizeof text, "%.1f s", seconds);
        return text;
    }
    // Rounded before a form is chosen, so 59.6 becomes "1 min 00 s" and not "60 s".
    const auto whole = static_cast<long long>(std::llround(seconds));
    if (whole < 60) {
        std::snprintf(text, sizeof text, "%lld s", whole);
    } else if (whole < 3600) {
        std::snprintf(text, sizeof text, "%lld min %02lld s", whole / 60, whole % 60);
    } else {
        const long long minutes = (whole + 30) / 60;
        std::snprintf(text, sizeof text, "%lld h %02lld min", minutes / 60, minutes % 60);
    }
    return text;
}

std::optional<double> ParseDuration(std::string_view text) {
    struct Unit {
        char letter;
        double seconds;
    };
    // Largest first: parts must come in this order, each unit once.
    static constexpr Unit Units[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
    if (text.empty()) return std::nullopt;
    double total = 0;
    // The unit of the part before; a later part must be smaller than it, so
    // that "1h99m", "1m1m" and "5s30m" are refused rather than guessed at.
    const Unit* larger = nullptr;
    while (!text.empty()) {
        double value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars reads "inf" and "nan" as numbers, so they are turned away here.
        if (error != std::errc() || !std::isfinite(value) || value < 0) return std::nullopt;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        // A bare number is seconds, and only as the last part.
        const Unit* unit = &Units[std::size(Units) - 1];
        if (!text.empty()) {
            unit = std::find_if(std::begin(Units), std::end(Units),
                                [&text](const Unit& candidate) { return candidate.letter == text.front(); });
            if (unit == std::end(Units)) return std::nullopt;
            text.remove_prefix(1);
        }
        // Units stand largest first, so a pointer no greater than the last one means a repeated or
        // larger unit. "1h60m" fails because 3600 reaches the hour; "1h59m" gives 7140.
        if (larger != nullptr && (unit <= larger || value * unit->seconds >= larger->seconds)) return std::nullopt;
        larger = unit;
        total += value * unit->seconds;
    }
    if (!(total > 0) || !std::isfinite(total)) return std::nullopt;
    return total;
}

std::string ProgressText(const RunProgress& progress) {
    std::string text = "Block " + std::to_string(progress.block) + " of " + std::to_string(progress.blockCount);
    if (progress.passCount > 1 || progress.pass > 1) {
        // The total shown is never below the pass under way, even when passCount lags behind it.
        text += " \u00b7 pass " + std::to_string(progress.pass) + " of " +
                std::to_string(std::max(progress.pass, progress.passCount));
    }
    if (progress.estimatedSeconds) text += " \u00b7 estimated " + DurationText(*progress.estimatedSeconds);
    if (progress.secondsLeft) text += " \u00b7 " + DurationText(*progress.secondsLeft) + " left";
    return text;
}
