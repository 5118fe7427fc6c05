// Reading a request target: path segments, query parameters and tile paths.
// Segments are compared byte for byte and never percent-decoded; only query
// parameter values are decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vmr/common/json.h"

namespace vmr::data {

// The pieces between separators, in order, untrimmed, empty ones left out.
std::vector<std::string> collect_nonempty_pieces(std::string_view text, char sep);

// The target up to its first '?' or '#', split at '/'.
std::vector<std::string> path_segments(std::string_view target);

// The decoded value of the first parameter "<name>=..." of the target's
// query; none when absent or when its decoded bytes are not UTF-8.
std::optional<std::string> query_param(std::string_view target, std::string_view name);

// The segments after "tiles" ({layer}, {z}, {x}, {y}.mvt) as the params
// object {"binary":true,"layer":..,"x":..,"y":..,"z":..}; none when the
// shape or a number is wrong.
std::optional<Json> parse_tile_path(const std::vector<std::string>& after_tiles);

}  // namespace vmr::data
