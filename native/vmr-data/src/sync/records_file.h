// Where the engine's `records` attachment reads its store, asked of the
// engine's own list of attached databases: no statement runs, so it costs the
// same as a map lookup and always tells the attachment as it is now (a store
// detached or attached again since is seen at once).
#pragma once

#include <optional>
#include <string>

#include "engine/connection.h"

namespace vmr::data {

// The SQLite file the database of `con` has attached as `records`; none when
// nothing is attached under that name or it is not a SQLite store.
std::optional<std::string> attached_records_file(const Connection& con);

}  // namespace vmr::data
