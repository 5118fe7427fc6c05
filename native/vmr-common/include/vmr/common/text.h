// Small text helpers shared by both programs: ASCII case folding, the
// Unicode White_Space trim, whole decimal numbers and sync positions. Input
// is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vmr {

std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Byte length of the White_Space character starting at s[at], 0 when none.
size_t unicode_space_len(std::string_view s, size_t at);
std::string_view trim_unicode_space(std::string_view s);
// Without leading and trailing ASCII white space (space, \t \n \v \f \r).
std::string_view trim_ascii_space(std::string_view s);
// The non-empty pieces between commas, in order.
std::vector<std::string> split_comma_list(std::string_view text);

// A whole number: optional leading '+', ASCII digits only, fits u64.
std::optional<uint64_t> parse_whole_number(std::string_view text);
// A signed decimal: optional '+' or '-', ASCII digits only, fits i64.
std::optional<int64_t> parse_signed_decimal(std::string_view text);
// A whole hexadecimal number, as chunk sizes write it: optional leading '+',
// hexadecimal digits only (a-f in either case), fits u64.
std::optional<uint64_t> parse_hex_number(std::string_view text);

// A sync position (version vector): for each writing device, the highest seq
// held. As text, "<device_key>:<seq>" entries joined by commas, read
// leniently, the same way by the data service and the sync daemon:
// comma-separated pieces, each trimmed of ASCII white space; the first colon
// splits key and signed decimal; pieces that do not parse are skipped; a
// later entry for the same device wins.
using VersionVector = std::map<std::string, int64_t, std::less<>>;
VersionVector parse_version_vector(std::string_view text);

}  // namespace vmr
