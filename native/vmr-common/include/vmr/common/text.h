// Small text helpers shared by both programs: ASCII case folding, the
// Unicode White_Space trim, and whole decimal numbers. Input is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vmr {

std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Byte length of the White_Space character starting at s[at], 0 when none.
size_t unicode_space_len(std::string_view s, size_t at);
std::string_view trim_unicode_space(std::string_view s);

// A whole number: optional leading '+', ASCII digits only, fits u64.
std::optional<uint64_t> parse_whole_number(std::string_view text);

}  // namespace vmr
