// A sync position: for each writing device, the highest seq already held.
// As text, "<device_key>:<seq>" entries joined by commas.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vmr::data {

using VersionVector = std::map<std::string, int64_t, std::less<>>;

// Lenient: comma-separated pieces, each trimmed; the first colon splits key
// and number; pieces that do not parse are skipped; a later entry for the
// same device wins.
VersionVector parse_version_vector(std::string_view text);

}  // namespace vmr::data
