// The front's view of the namespace registry: open a namespace's database,
// list names and summaries, the data root.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "vmr/common/json.h"

namespace vmr::data {

// The namespace's database, or nullptr when the name is not valid, its
// directory is missing, there is no data root or it fails to open.
SharedDatabase front_open_namespace(const FrontState& state, std::string_view name);
std::vector<std::string> front_namespace_names(const FrontState& state);
Json front_namespace_summaries(const FrontState& state);
std::optional<std::string> front_data_root(const FrontState& state);

}  // namespace vmr::data
