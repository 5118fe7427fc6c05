// Unicode White_Space handling for the trims the service's texts need
// (command lines, SQL rules, sizes). Input is UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

namespace vmr::data {

// Byte length of the White_Space character starting at s[at], 0 when none.
size_t unicode_space_len(std::string_view s, size_t at);
std::string_view trim_unicode_space(std::string_view s);

}  // namespace vmr::data
