// A tile through the spatial extension's tile renderer, on the connection's
// own client context (see vmr_spatial/tile_renderer.hpp).
#include <exception>

#include "engine/engine_internals.h"
#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/storage/object_cache.hpp"
#include "geo/layers.h"
#include "vmr_spatial/tile_renderer.hpp"

namespace vmr::data {

// Copies the tile statement into the renderer's query and reports one of three outcomes. A
// rendered tile comes back as bytes, a closed connection or a thrown exception as an error. An
// empty optional means that no renderer is registered or that it declined; render_tile then runs
// the tile statement instead.
Result<std::optional<std::string>> render_tile_direct(const Connection& con, const TileStatement& t,
                                                      uint64_t generation, uint64_t geometry_bytes,
                                                      std::function<uint64_t()> current_generation) {
  if (!con.is_open()) return make_error("the connection is closed");
  try {
    auto& context = *engine_connection(con.get()).context;
    auto renderer = duckdb::ObjectCache::GetObjectCache(context).Get<vmr_spatial::TileRenderer>(
        vmr_spatial::TileRenderer::ObjectType());
    if (!renderer) return std::optional<std::string>();
    vmr_spatial::TileQuery q;
    q.table = t.layer;
    q.layer = t.layer;
    q.columns = t.columns;
    for (int i = 0; i < 4; ++i) {
      q.filter[i] = t.filter[i];
      q.bounds[i] = t.bounds[i];
    }
    q.extent = static_cast<int32_t>(t.extent);
    q.buffer = static_cast<int32_t>(t.buffer);
    q.work_bytes = t.work_bytes;
    q.generation = generation;
    q.geometry_cache_bytes = geometry_bytes;
    // q.generation stays at the value the caller read earlier, while this callback reads the
    // present one, so a write in between shows as a difference.
    q.current_generation = std::move(current_generation);
    std::string tile;
    if (!renderer->Render(context, q, tile)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(tile));
  } catch (const std::exception& e) {
    // DuckDB exceptions carry JSON in what(); ErrorData parses it to get the readable message.
    return make_error(duckdb::ErrorData(e).Message());
  }
}

}  // namespace vmr::data
