// Layers and vector tiles of a namespace's database. They need the spatial
// extension; without it every call answers the extension's own error.
// Each call takes the Database lock itself.
#pragma once

#include <optional>
#include <string>

#include "core/database.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

// Trimmed layer name of 1-64 letters, digits, '_' or '-'.
Result<std::string> check_layer_name(const Json& params);
Result<Json> import_layer(const SharedDatabase& db, const Json& params);
Result<Json> list_layers(const SharedDatabase& db);
Result<Json> render_tile(const SharedDatabase& db, const Json& params,
                         std::optional<std::string>& binary);

}  // namespace vmr::data
