// Integer text as the run's fields take it: decimal with an optional sign,
// the whole text, within the range of the target type; anything else is
// invalid.
#pragma once

#include <charconv>
#include <string_view>
#include <type_traits>

template <typename Integer>
bool ParseInteger(std::string_view text, Integer& value) {
    static_assert(std::is_integral_v<Integer>);
    // from_chars takes a minus sign but not a plus sign.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    Integer parsed{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed, 10);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return false;
    value = parsed;
    return true;
}
