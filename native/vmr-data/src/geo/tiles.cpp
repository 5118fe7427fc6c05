// render_tile: one Mapbox vector tile of one layer, from the tile cache or
// rendered on a reader of the read pool (the main connection when the pool
// gives none) under the tile watchdog: by the spatial extension's tile
// renderer on this thread, or else by the tile statement. The layer's
// catalogue texts and the prepared tile statement (kept on the connection)
// are reused until the tile cache's generation moves, that is until the next
// import or write.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/query_watchdog.h"
#include "engine/rows.h"
#include "geo/layers.h"
#include "limits/limits.h"
#include "output/result_stream.h"
#include "vmr/common/encoding.h"
#include "vmr/common/text.h"
#include "limits/time_limits.h"

namespace vmr::data {

namespace {

constexpr double R = 20037508.342789244;

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count();
  return (ns / 1000000000) * 1000 + (ns % 1000000000) / 1000000;
}

// A non-negative whole number, kept in 64 bits so nothing past 32 bits wraps
// into range.
std::optional<uint64_t> whole(const Json& params, std::string_view key) {
  const Json* v = params.find(key);
  if (!v) return std::nullopt;
  if (auto u = v->get_u64()) return u;
  // A whole float counts inside the 64-bit range (outside it the conversion
  // is undefined).
  if (v->is_float() && std::floor(v->as_double()) == v->as_double() && v->as_double() >= 0 &&
      v->as_double() < 9223372036854775808.0) {
    return static_cast<uint64_t>(v->as_double());
  }
  return std::nullopt;
}

Json reply(const std::string& layer, uint64_t z, uint64_t x, uint64_t y, uint64_t extent, uint64_t buffer,
           bool binary, const std::string& base64, uint64_t bytes, bool cached,
           const std::vector<std::string>* columns, int64_t query_ms, int64_t encode_ms,
           std::chrono::steady_clock::time_point started) {
  Json out = Json::object();
  out.set("base64", base64);
  out.set("binary", binary);
  out.set("buffer", buffer);
  out.set("bytes", bytes);
  out.set("cached", cached);
  if (columns) out.set("columns", strings_to_json_array(*columns));
  out.set("content_type", "application/vnd.mapbox-vector-tile");
  out.set("extent", extent);
  out.set("layer", layer);
  out.set("ms", query_ms);
  out.set("x", x);
  out.set("y", y);
  out.set("z", z);
  Json timing = Json::object();
  timing.set("encode", encode_ms);
  timing.set("query", query_ms);
  timing.set("total", elapsed_ms(started));
  out.set("timing", std::move(timing));
  return out;
}

}  // namespace

Result<std::string> tile_statement_sql(const TileStatement& t) {
  std::string column_list;
  for (auto& c : t.columns) {
    VMR_ASSIGN_OR_RETURN(std::string q, quote_sql_name(c));
    column_list += (column_list.empty() ? "" : ", ") + q;
  }
  VMR_ASSIGN_OR_RETURN(std::string table, quote_sql_name(t.layer));
  std::string e = std::to_string(t.extent);
  return "WITH cand AS MATERIALIZED (\n"
         "             SELECT " + column_list + ", geom FROM " + table + "\n"
         "             WHERE ST_Intersects(geom, ST_MakeEnvelope(?, ?, ?, ?))\n"
         "         )\n"
         "         SELECT ST_AsMVT(t, " + quote_sql_literal(t.layer) + ", " + e + ", 'geom', 'fid') FROM (\n"
         "             SELECT " + column_list + ", ST_AsMVTGeom(geom, ST_Extent(ST_MakeEnvelope(?, ?, ?, ?)), " +
         e + ", " + std::to_string(t.buffer) + ", true) AS geom\n"
         "             FROM cand\n"
         "         ) t WHERE t.geom IS NOT NULL";
}

Result<std::optional<std::string>> render_tile_sql(const Connection& con, const TileStatement& t, uint64_t generation) {
  VMR_ASSIGN_OR_RETURN(std::string sql, tile_statement_sql(t));
  // Kept on the connection between renders: its text depends only on the
  // layer, columns, extent and buffer. A statement from before the last
  // import or write is prepared afresh.
  PreparedStatement stmt(con.take_kept(sql, generation));
  if (!stmt.get()) {
    VMR_ASSIGN_OR_RETURN(stmt, prepare(con, sql));
  }
  BindValues params;
  for (double v : t.filter) params.push_back(BindValue::dbl(v));
  for (double v : t.bounds) params.push_back(BindValue::dbl(v));
  auto value = query_row_tile_mvt(stmt, params);
  if (value.ok()) con.keep(sql, generation, stmt.release());
  return value;
}

Result<Json> render_tile(const SharedDatabase& db, const Json& params, std::optional<std::string>& binary_out) {
  auto started = std::chrono::steady_clock::now();
  VMR_ASSIGN_OR_RETURN(std::string layer, check_layer_name(params));
  auto z = whole(params, "z");
  if (!z) return make_error("tile needs z");
  auto x = whole(params, "x");
  if (!x) return make_error("tile needs x");
  auto y = whole(params, "y");
  if (!y) return make_error("tile needs y");
  uint64_t extent = whole(params, "extent").value_or(4096);
  extent = std::clamp<uint64_t>(extent, 256, 16384);
  uint64_t buffer = std::min<uint64_t>(whole(params, "buffer").value_or(64), 1024);
  bool binary = false;
  if (const Json* b = params.find("binary"); b && b->is_bool()) binary = b->as_bool();
  if (*z > 24) return make_error("z must be 0..=24");
  double n = std::ldexp(1.0, static_cast<int>(*z));
  if (static_cast<double>(*x) >= n || static_cast<double>(*y) >= n) {
    return make_error("x and y must be 0.." + std::to_string(uint64_t{1} << *z) + " at z" + std::to_string(*z));
  }
  double s = 40075016.68557849 / n;
  double xmin = static_cast<double>(*x) * s + (-R);
  double xmax = s + xmin;
  double ymax = R - static_cast<double>(*y) * s;
  double ymin = ymax - s;
  double b = (s * static_cast<double>(buffer)) / static_cast<double>(extent);

  std::shared_ptr<ReadPool> readers;
  std::shared_ptr<TileCache> cache;
  uint64_t generation = 0;
  {
    VMR_ASSIGN_OR_RETURN(DatabaseGuard guard, db->lock());
    VMR_TRY(spatial_not_loaded_error(guard->spatial));
    if (!guard->layers_ready) {
      VMR_TRY(ensure_layers_table(guard.connection()));
      guard->layers_ready = true;
    }
    readers = guard->readers;
    cache = guard->tiles;
    // Read under the lock that writes and imports clear the cache under.
    generation = cache->generation();
  }

  const Json* columns_param = params.find("columns");
  std::string key = layer + "|" + std::to_string(*z) + "/" + std::to_string(*x) + "/" + std::to_string(*y) + "|" +
                    std::to_string(extent) + "|" + std::to_string(buffer) + "|" +
                    (columns_param ? to_json_text(*columns_param) : std::string());
  if (Tile hit = cache->get(key)) {
    std::string base64;
    if (binary) binary_out = *hit;
    else base64 = base64_encode(*hit);
    return reply(layer, *z, *x, *y, extent, buffer, binary, base64, hit->size(), true, nullptr, 0, 0, started);
  }

  std::optional<Reader> reader = readers ? readers->pick() : std::nullopt;
  std::optional<DatabaseGuard> main_guard;
  if (!reader) {
    VMR_ASSIGN_OR_RETURN(DatabaseGuard g, db->lock());
    main_guard.emplace(std::move(g));
  }
  const Connection& con = reader ? reader->connection() : main_guard->connection();

  // The catalogue texts: kept by the tile cache until the next import or
  // write, else read on the chosen connection.
  std::string props_text, tile_columns_text;
  if (auto meta = cache->layer_meta(layer, generation)) {
    props_text = std::move(meta->props);
    tile_columns_text = std::move(meta->tile_columns);
  } else {
    auto stmt = prepare(con, "SELECT props, coalesce(tile_columns, '') FROM layers WHERE layer = " +
                                 quote_sql_literal(layer));
    if (!stmt.ok()) return make_error("no layer " + layer + " — import it first");
    auto row = query_row_layer_tile_meta(*stmt);
    if (!row.ok()) return make_error("no layer " + layer + " — import it first");
    props_text = row->first;
    tile_columns_text = row->second;
    cache->put_layer_meta_if_current(layer, LayerMeta{props_text, tile_columns_text}, generation);
  }
  std::vector<std::string> props = split_comma_list(props_text);
  std::vector<std::string> chosen;
  if (columns_param) {
    chosen = choose_tile_columns(props, columns_param);
  } else {
    chosen = split_comma_list(tile_columns_text);
    if (chosen.empty()) chosen = props;
  }
  TileStatement statement;
  statement.layer = layer;
  statement.columns.push_back("fid");
  for (auto& c : chosen) {
    bool known = false;
    for (auto& p : props) known = known || p == c;
    if (!known) return make_error("layer " + layer + " has no tile column " + c);
    VMR_TRY(quote_sql_name(c));
    statement.columns.push_back(c);
  }
  double filter[4] = {xmin - b, ymin - b, xmax + b, ymax + b};
  double bounds[4] = {xmin, ymin, xmax, ymax};
  std::copy(filter, filter + 4, statement.filter);
  std::copy(bounds, bounds + 4, statement.bounds);
  statement.extent = extent;
  statement.buffer = buffer;
  // A tile is one reply: its work stays within what one reply may hold.
  statement.work_bytes = reply_byte_bound();

  auto query_started = std::chrono::steady_clock::now();
  Watchdog watchdog = start_query_watchdog(con, watchdog_seconds(time_limits().tile));
  // The extension's renderer answers on this thread; the statement, run by
  // the engine's workers, where it cannot (a layer without its index).
  auto value = render_tile_direct(con, statement, generation, cache->geometry_budget(),
                                  [&cache] { return cache->generation(); });
  if (value.ok() && !value->has_value()) value = render_tile_sql(con, statement, generation);
  watchdog.finish();
  if (!value.ok()) {
    if (watchdog.fired()) {
      return make_error("this tile ran longer than " + std::to_string(watchdog.timeout_s()) + "s and was interrupted");
    }
    return value.error();
  }
  int64_t query_ms = elapsed_ms(query_started);
  reader.reset();
  main_guard.reset();

  std::optional<std::string> tile = std::move(*value);
  if (tile) cache->put_if_current(key, std::make_shared<const std::string>(*tile), generation);
  auto encode_started = std::chrono::steady_clock::now();
  uint64_t bytes = tile ? tile->size() : 0;
  std::string base64;
  if (binary) {
    if (tile) binary_out = std::move(*tile);
  } else if (tile) {
    base64 = base64_encode(*tile);
  }
  int64_t encode_ms = elapsed_ms(encode_started);
  return reply(layer, *z, *x, *y, extent, buffer, binary, base64, bytes, false, &chosen, query_ms, encode_ms, started);
}

}  // namespace vmr::data
