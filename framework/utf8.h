#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), as JSON text needs it.
namespace framework::utf8 {

struct CodePoint {
    char32_t value;
    std::size_t length; // bytes taken
};

// The well-formed sequence that starts at `at`, or nothing.
[[nodiscard]] std::optional<CodePoint> decode(std::string_view text, std::size_t at = 0);
[[nodiscard]] bool valid(std::string_view text);
// Every byte that starts no well-formed sequence becomes U+FFFD.
[[nodiscard]] std::string make_valid(std::string_view text);

} // namespace framework::utf8
