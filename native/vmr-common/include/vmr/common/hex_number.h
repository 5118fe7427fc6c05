// Whole hexadecimal numbers, as chunk sizes and character references write
// them. Kept apart from the decimal helpers in text.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vmr {

// An optional leading '+', then hexadecimal digits only (a-f in either case),
// fitting 64 bits; none for anything else, the empty text included.
std::optional<uint64_t> parse_hex_number(std::string_view text);

}  // namespace vmr
