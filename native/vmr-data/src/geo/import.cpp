// import_layer: a geodata file becomes a layer table with its RTREE index and
// a catalogue row. The whole import holds the Database lock.
#include <duckdb.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "engine/errors.h"
#include "engine/query_watchdog.h"
#include "engine/rows.h"
#include "engine/statement_check.h"
#include "geo/layers.h"
#include "limits/limits.h"
#include "vmr/common/text.h"
#include "limits/time_limits.h"

namespace vmr::data {

namespace fs = std::filesystem;

namespace {

constexpr double R = 20037508.342789244;

// The catalogue row is updated in place when present: deleting it and
// inserting it again fails ("Duplicate key") while a render that began
// before the delete still reads.
constexpr const char* kUpdateLayer =
    "UPDATE layers SET source = ?, source_srid = ?, stored_srid = ?, row_count = ?, id_column = ?, props = ?,\n"
    "                  min_lon = ?, min_lat = ?, max_lon = ?, max_lat = ?, imported_at = now(), tile_columns = ?\n"
    "         WHERE layer = ?";
constexpr const char* kInsertLayer =
    "INSERT INTO layers (layer, source, source_srid, stored_srid, row_count, id_column, props,\n"
    "                             min_lon, min_lat, max_lon, max_lat, imported_at, tile_columns)\n"
    "         VALUES (?,?,?,?,?,?,?,?,?,?,?, now(), ?)";

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count();
  return (ns / 1000000000) * 1000 + (ns % 1000000000) / 1000000;
}

// Runs exactly one statement: a text that holds more (a `where` that ends
// the statement and adds another) fails before anything runs.
Status run_single_statement(const Connection& con, const std::string& sql) {
  duckdb_extracted_statements extracted = nullptr;
  idx_t count = duckdb_extract_statements(con.get(), sql.c_str(), &extracted);
  struct Guard {
    duckdb_extracted_statements* e;
    ~Guard() { duckdb_destroy_extracted(e); }
  } guard{&extracted};
  if (count == 0) {
    const char* err = duckdb_extract_statements_error(extracted);
    return make_error(err ? err : "could not parse the import statement");
  }
  if (count != 1) {
    return make_error("`where` must be one filter over the source's columns: it may not end the statement or add another");
  }
  duckdb_prepared_statement raw = nullptr;
  if (duckdb_prepare_extracted_statement(con.get(), extracted, 0, &raw) != DuckDBSuccess) {
    std::string msg = duckdb_prepare_error(raw) ? duckdb_prepare_error(raw) : "could not prepare the import statement";
    duckdb_destroy_prepare(&raw);
    return make_error(std::move(msg));
  }
  PreparedStatement stmt(raw);
  VMR_TRY(execute_no_params(stmt));
  return Status();
}

// Runs the statement that fills the layer table. A `where` is client SQL
// inside it: the statement then meets the plan rules of a client write that
// writes no files, and the query time limit.
Status load_rows(const Connection& con, const std::string& insert, bool has_where) {
  if (!has_where) return run_single_statement(con, insert);
  Watchdog watchdog = start_query_watchdog(con, watchdog_seconds(time_limits().statement));
  PlanCheckScope plan_check(con, ClientSqlPolicy{true, false});
  Status loaded = run_single_statement(con, insert);
  watchdog.finish();
  if (loaded.ok()) return loaded;
  if (auto r = plan_check.refusal()) return make_error(*r);
  if (watchdog.fired()) {
    return make_error("this import ran longer than " + std::to_string(watchdog.timeout_s()) +
                      "s and was interrupted: an import with a `where` has the time limit of a query");
  }
  return loaded;
}

// For a namespace whose database is locked down (external access off), the
// folder its files must lie in; none for the service's main database.
Result<std::optional<std::string>> locked_folder(const SharedDatabase& db) {
  VMR_ASSIGN_OR_RETURN(DatabaseGuard guard, db->lock());
  VMR_ASSIGN_OR_RETURN(auto stmt, prepare(guard.connection(), "SELECT current_setting('enable_external_access')::VARCHAR"));
  VMR_ASSIGN_OR_RETURN(auto value, query_row_text(stmt));
  if (value != "false") return std::optional<std::string>();
  if (guard->path == ":memory:") return std::optional<std::string>(std::string());
  return std::optional<std::string>(fs::path(guard->path).parent_path().lexically_normal().string());
}

bool inside_folder(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  fs::path p(path);
  if (!p.is_absolute()) return false;
  auto normal = p.lexically_normal().string();
  std::string base = folder;
  if (base.back() != '/') base += '/';
  return normal.size() > base.size() && normal.compare(0, base.size(), base) == 0;
}

struct Column {
  std::string name;
  std::string type;
};

const Column* find_column(const std::vector<Column>& cols, std::string_view name) {
  for (auto& c : cols) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool is_tile_property_column(const Column& c, std::string_view geom) {
  if (c.name == geom || c.name == "fid") return false;
  return c.type == "FLOAT" || c.type == "DOUBLE" || c.type == "BIGINT" || c.type == "VARCHAR" || c.type == "INTEGER" ||
         c.type == "BOOLEAN";
}

double to_lon(double x) { return (x / R) * 180.0; }
double to_lat(double y) {
  return (2.0 * std::atan(std::exp((y / R) * 3.141592653589793)) - 1.5707963267948966) * 57.29577951308232;
}

}  // namespace

Result<Json> import_layer(const SharedDatabase& db, const Json& params) {
  VMR_ASSIGN_OR_RETURN(std::string layer, check_layer_name(params));
  if (ascii_lower(layer) == "layers") {
    return make_error("`" + layer + "` names the layers catalogue — choose another layer name");
  }
  const Json* path_param = params.find("path");
  std::string path;
  if (path_param && path_param->is_string()) path = std::string(trim_unicode_space(path_param->as_string()));
  if (path.empty()) return make_error("import needs a path");
  VMR_ASSIGN_OR_RETURN(auto folder, locked_folder(db));
  if (folder && !inside_folder(path, *folder)) return make_error("no file at " + path);
  // The engine judges the path by its text; the readers follow links.
  if (folder && !folder->empty()) {
    std::error_code path_ec, folder_ec;
    const fs::path real = fs::canonical(path, path_ec);
    const fs::path real_folder = fs::canonical(*folder, folder_ec);
    if (!path_ec && !folder_ec && !inside_folder(real.string(), real_folder.string())) {
      return make_error(path + " leads out of the namespace through a symbolic link");
    }
  }
  {
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return make_error("no file at " + path);
  }
  uint32_t source_srid = 4326;
  if (const Json* s = params.find("source_srid")) {
    if (auto v = s->get_u64(); v && *v <= UINT32_MAX) source_srid = static_cast<uint32_t>(*v);
  }
  std::string where;
  if (const Json* w = params.find("where"); w && w->is_string()) where = std::string(trim_unicode_space(w->as_string()));
  std::optional<uint64_t> limit;
  if (const Json* l = params.find("limit")) limit = l->get_u64();

  VMR_ASSIGN_OR_RETURN(DatabaseGuard guard, db->lock());
  VMR_TRY(spatial_not_loaded_error(guard->spatial));
  const Connection& con = guard.connection();

  // A name differing from a catalogued layer only in letter case would reach
  // that layer's table (the engine matches names without regard to case).
  VMR_TRY(ensure_layers_table(con));
  {
    VMR_ASSIGN_OR_RETURN(auto stmt, prepare(con, "SELECT layer FROM layers WHERE lower(layer) = lower(?) AND layer <> ? LIMIT 1"));
    VMR_ASSIGN_OR_RETURN(auto cursor, query_rows_with_params(stmt, {BindValue::text(layer), BindValue::text(layer)}));
    VMR_ASSIGN_OR_RETURN(auto row, rows_next(cursor));
    if (row) {
      VMR_ASSIGN_OR_RETURN(auto existing, row->text(0));
      return make_error("layer " + layer + " differs from layer " + existing +
                        " only in letter case — import it as " + existing + " to replace it");
    }
  }

  guard->tiles->clear();

  std::string lower_path = ascii_lower(path);
  std::string source = (lower_path.ends_with(".parquet") || lower_path.ends_with(".pq"))
                           ? "read_parquet(" + quote_sql_literal(path) + ")"
                           : "ST_Read(" + quote_sql_literal(path) + ")";

  std::vector<Column> columns;
  {
    VMR_ASSIGN_OR_RETURN(auto stmt, prepare(con, "DESCRIBE SELECT * FROM " + source));
    VMR_ASSIGN_OR_RETURN(auto cursor, query_rows_no_params(stmt));
    while (true) {
      VMR_ASSIGN_OR_RETURN(auto row, rows_next(cursor));
      if (!row) break;
      VMR_ASSIGN_OR_RETURN(auto name, row->text(0));
      VMR_ASSIGN_OR_RETURN(auto type, row->text(1));
      columns.push_back({std::move(name), std::move(type)});
    }
  }

  const Column* geom_col = nullptr;
  if (const Json* g = params.find("geom_column"); g && g->is_string()) {
    geom_col = find_column(columns, g->as_string());
    if (!geom_col) return make_error(path + " has no column " + g->as_string());
  } else {
    for (auto& c : columns) {
      if (c.type == "GEOMETRY") {
        geom_col = &c;
        break;
      }
    }
    if (!geom_col) {
      for (auto& c : columns) {
        if (c.type == "BLOB") {
          geom_col = &c;
          break;
        }
      }
    }
    if (!geom_col) return make_error(path + " has no GEOMETRY or BLOB column — pass geom_column");
  }
  VMR_ASSIGN_OR_RETURN(std::string geom_quoted, quote_sql_name(geom_col->name));
  std::string geom_expr = geom_col->type == "GEOMETRY" ? geom_quoted : "ST_GeomFromWKB(" + geom_quoted + ")";
  if (source_srid != 3857) {
    geom_expr = "ST_Transform(" + geom_expr + ", 'EPSG:" + std::to_string(source_srid) + "', 'EPSG:3857')";
  }

  std::optional<std::string> id_column;
  if (const Json* i = params.find("id_column"); i && i->is_string()) {
    id_column = i->as_string();
  } else {
    for (auto& c : columns) {
      if (c.name != geom_col->name && (c.type == "INTEGER" || c.type == "BIGINT")) {
        id_column = c.name;
        break;
      }
    }
  }
  std::string id_expr = "CAST(row_number() OVER () AS BIGINT)";
  if (id_column) {
    VMR_ASSIGN_OR_RETURN(std::string q, quote_sql_name(*id_column));
    id_expr = "CAST(" + q + " AS BIGINT)";
  }

  // Every column is stored uncompressed: tiles fetch their rows by row id,
  // and a row of a compressed segment (FSST strings above all) costs a
  // decode of much of its segment, a stored one a copy.
  constexpr const char* kStored = " USING COMPRESSION uncompressed";
  std::vector<std::string> props;
  std::string select = id_expr + " AS fid";
  std::string definition = std::string("fid BIGINT") + kStored;
  for (auto& c : columns) {
    if (!is_tile_property_column(c, geom_col->name)) continue;
    VMR_ASSIGN_OR_RETURN(std::string q, quote_sql_name(c.name));
    select += ", " + q;
    definition += ", " + q + " " + c.type + kStored;
    props.push_back(c.name);
  }
  select += ", " + geom_expr + " AS geom";
  definition += std::string(", geom GEOMETRY") + kStored;

  VMR_ASSIGN_OR_RETURN(std::string table, quote_sql_name(layer));
  std::string rows = "SELECT " + select + " FROM " + source;
  if (!where.empty()) rows += " WHERE " + where;
  if (limit) rows += " LIMIT " + std::to_string(*limit);
  // Stored in rows of square cells (the size of a zoom 12 tile), west to
  // east within a row: the features of one tile then sit close together in
  // the table, and a tile fetches them from a few runs of nearby rows
  // instead of from all over the table. The ids come from the source order.
  std::string insert = "INSERT INTO " + table + " SELECT * FROM (" + rows +
                       ") ORDER BY floor(ST_YMin(geom) / 9783.939620502), floor(ST_XMin(geom) / 9783.939620502)";

  // One transaction: a source that fails part way replaces nothing.
  auto started = std::chrono::steady_clock::now();
  VMR_TRY(con.execute_batch("BEGIN TRANSACTION"));
  Status loaded = con.execute_batch("CREATE OR REPLACE TABLE " + table + " (" + definition + ")");
  if (loaded.ok()) loaded = load_rows(con, insert, !where.empty());
  if (loaded.ok()) loaded = con.execute_batch("COMMIT");
  if (!loaded.ok()) {
    (void)con.execute_batch("ROLLBACK");  // refused when a failed COMMIT already ended it
    return loaded.error();
  }
  int64_t load_ms = elapsed_ms(started);

  VMR_ASSIGN_OR_RETURN(std::string index, quote_sql_name(layer + "_geom_rtree"));
  auto index_started = std::chrono::steady_clock::now();
  VMR_TRY(con.execute_batch("DROP INDEX IF EXISTS " + index + "; CREATE INDEX " + index + " ON " + table +
                            " USING RTREE (geom);"));
  // Alone, after the index: a render still reading on another connection
  // makes the engine refuse it, and the write-ahead log keeps the data then.
  if (Status cp = con.execute_batch("CHECKPOINT;"); !cp.ok()) {
    log_line("import " + layer + ": checkpoint skipped: " + cp.message());
  } else {
    // The checkpoint wrote the new index out and let go of its nodes in
    // memory. Read back on demand, each buffer of them costs the tile that
    // first needs it milliseconds; they are read back here, all at once.
    std::string walk = "SELECT count(*) FROM rtree_index_row_ids(" + quote_sql_literal(layer) + ", " +
                       quote_sql_literal(layer + "_geom_rtree") + ")";
    if (Status read = con.execute_batch(walk); !read.ok()) {
      log_line("import " + layer + ": index not read back: " + read.message());
    }
  }
  int64_t index_ms = elapsed_ms(index_started);

  LayerBboxRow bbox;
  {
    VMR_ASSIGN_OR_RETURN(auto stmt, prepare(con, "SELECT count(*), min(ST_XMin(geom)), min(ST_YMin(geom)), "
                                                  "max(ST_XMax(geom)), max(ST_YMax(geom)) FROM " + table));
    VMR_ASSIGN_OR_RETURN(bbox, query_row_layer_bbox(stmt));
  }
  bool has_bbox = bbox.min_x && bbox.min_y && bbox.max_x && bbox.max_y;
  std::optional<double> min_lon, min_lat, max_lon, max_lat;
  if (has_bbox) {
    min_lon = to_lon(*bbox.min_x);
    min_lat = to_lat(*bbox.min_y);
    max_lon = to_lon(*bbox.max_x);
    max_lat = to_lat(*bbox.max_y);
  }

  VMR_TRY(ensure_layers_table(con));
  std::vector<std::string> tile_columns = choose_tile_columns(props, params.find("tile_columns"));
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      out += v[i];
    }
    return out;
  };
  auto opt_double = [](const std::optional<double>& v) { return v ? BindValue::dbl(*v) : BindValue::null(); };
  BindValues row = {BindValue::text(path), BindValue::integer(static_cast<int32_t>(source_srid)), BindValue::integer(3857),
                    BindValue::bigint(bbox.rows), BindValue::text(id_column.value_or("")), BindValue::text(join(props)),
                    opt_double(min_lon), opt_double(min_lat), opt_double(max_lon), opt_double(max_lat),
                    BindValue::text(join(tile_columns))};
  BindValues update = row;
  update.push_back(BindValue::text(layer));
  VMR_ASSIGN_OR_RETURN(uint64_t updated, execute_sql(con, kUpdateLayer, update));
  if (updated == 0) {
    BindValues insert = {BindValue::text(layer)};
    insert.insert(insert.end(), row.begin(), row.end());
    VMR_TRY(execute_sql(con, kInsertLayer, insert));
  }

  Json out = Json::object();
  if (has_bbox) {
    Json b = Json::array();
    for (double v : {*min_lon, *min_lat, *max_lon, *max_lat}) b.push_back(v);
    out.set("bbox", std::move(b));
  } else {
    out.set("bbox", Json());
  }
  out.set("id_column", id_column ? Json(*id_column) : Json());
  out.set("index_ms", index_ms);
  out.set("layer", layer);
  out.set("load_ms", load_ms);
  out.set("props", strings_to_json_array(props));
  out.set("rows", bbox.rows);
  out.set("source", path);
  out.set("source_srid", static_cast<uint64_t>(source_srid));
  out.set("stored_srid", 3857);
  out.set("tile_columns", strings_to_json_array(tile_columns));
  out.set("ms", elapsed_ms(started));
  return out;
}

}  // namespace vmr::data
