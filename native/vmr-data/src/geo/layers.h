// Geodata layers of a namespace's database and their vector tiles.
//
// A layer is a table of features (`fid` BIGINT, property columns, `geom` in
// EPSG:3857) with an RTREE index "<layer>_geom_rtree", listed in the catalogue
// table `layers` of the same database. The import writes both; the tile
// renderer reads them through the database's read pool and tile cache. Each
// entry point takes the Database lock itself: callers must not hold it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/connection.h"
#include "engine/database.h"
#include "engine/extensions.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

// The params' `layer`, trimmed of Unicode white space: 1 to 64 ASCII
// letters, digits, '_' or '-'.
Result<std::string> check_layer_name(const Json& params);
// Creates the catalogue when missing and adds its `tile_columns` column.
Status ensure_layers_table(const Connection& con);
// Whether the catalogue is there with its `tile_columns` column: a table or
// view named exactly `layers` in the current database and schema with a
// column named exactly `tile_columns`.
Result<bool> layers_catalogue_complete(const Connection& con);
// Nothing when loaded, else "the spatial extension is not loaded: <why>".
Status spatial_not_loaded_error(const ExtensionStatus& spatial);
// The default tile columns of a layer with these property columns (see
// import.cpp), or the names of `requested` that are properties when it is an
// array.
std::vector<std::string> choose_tile_columns(const std::vector<std::string>& props, const Json* requested);

// The statement of one tile of a layer: its RTREE candidates meeting the
// buffered square `filter`, put into tile units of the square `bounds`
// (min x, min y, max x, max y in EPSG:3857) by ST_AsMVTGeom and encoded by
// ST_AsMVT with `fid` as the id and the other columns as tags.
struct TileStatement {
  std::string layer;                 // also its table
  std::vector<std::string> columns;  // "fid", then the tile columns
  double filter[4] = {0, 0, 0, 0};
  double bounds[4] = {0, 0, 0, 0};
  uint64_t extent = 4096;
  uint64_t buffer = 64;
  // The most bytes the renderer's working geometry for the tile may hold at
  // once (0: the database's memory limit).
  uint64_t work_bytes = 0;
};
// Its SQL text, the envelopes' corners being parameters 1 to 8 (filter, then
// bounds); "`<name>` is not a usable SQL name" for a name it cannot quote.
Result<std::string> tile_statement_sql(const TileStatement& t);
// Its bytes from the spatial extension's tile renderer on `con`, run on the
// calling thread; nothing when the renderer cannot answer for it (no
// renderer, no RTREE index on the layer, ...): then run the statement. An
// interrupt of `con` stops it. The renderer keeps decoded geometries between
// tiles of one tile cache generation (read before the render's transaction
// begins), up to `geometry_bytes`; `current_generation` gives the generation
// as it stands, read again once the transaction has begun.
Result<std::optional<std::string>> render_tile_direct(const Connection& con, const TileStatement& t,
                                                      uint64_t generation, uint64_t geometry_bytes,
                                                      std::function<uint64_t()> current_generation);
// The statement run on `con` (prepared there and kept, tagged `generation`).
Result<std::optional<std::string>> render_tile_sql(const Connection& con, const TileStatement& t, uint64_t generation);

// {"layers": [...]} in ascending layer order.
Result<Json> list_layers(const SharedDatabase& db);
// Reads a geodata file into a layer and records it in the catalogue.
Result<Json> import_layer(const SharedDatabase& db, const Json& params);
// One vector tile; with `binary` true the bytes go to `binary_out`.
Result<Json> render_tile(const SharedDatabase& db, const Json& params, std::optional<std::string>& binary_out);

}  // namespace vmr::data
