// The layers catalogue, the layer-name and SQL-name rules, and the listing.
#include "geo/layers.h"

#include "engine/errors.h"
#include "engine/rows.h"
#include "vmr/common/text.h"

namespace vmr::data {

namespace {

// This form lacks `tile_columns`, which kAddTileColumns adds. IF NOT EXISTS in both statements
// lets them run over a table that already has either part.
constexpr const char* kEnsureLayers =
    "CREATE TABLE IF NOT EXISTS layers (\n"
    "             layer VARCHAR PRIMARY KEY, source VARCHAR, source_srid INTEGER, stored_srid INTEGER,\n"
    "             row_count BIGINT, id_column VARCHAR, props VARCHAR,\n"
    "             min_lon DOUBLE, min_lat DOUBLE, max_lon DOUBLE, max_lat DOUBLE,\n"
    "             imported_at TIMESTAMP)";
constexpr const char* kAddTileColumns = "ALTER TABLE layers ADD COLUMN IF NOT EXISTS tile_columns VARCHAR";
// layer_row_json reads these columns by position, 0 for `layer` to 11 for `tile_columns`, so a
// change of order here must be made there too. The coalesce gives rows with a NULL `tile_columns`
// an empty text.
constexpr const char* kListLayers =
    "SELECT layer, source, source_srid, stored_srid, row_count, id_column, props,\n"
    "                min_lon, min_lat, max_lon, max_lat, coalesce(tile_columns, '') FROM layers ORDER BY layer";

// Plain ASCII ranges, independent of the locale: a byte of a multibyte UTF-8 character fails, so
// for an accepted name bytes and characters count the same.
bool layer_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

Json opt_number(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

// The first column that cannot be read ends the row with its error, and list_layers then returns
// that error instead of a partial list.
Result<Json> layer_row_json(const Row& row) {
  Json out = Json::object();
  Json bbox = Json::array();
  // Columns 7 to 10 are min_lon, min_lat, max_lon, max_lat. A missing bound still takes its place,
  // so the box has four entries in that order.
  for (uint64_t i = 7; i <= 10; ++i) {
    VMR_ASSIGN_OR_RETURN(auto v, row.opt_double(i));
    bbox.push_back(opt_number(v));
  }
  out.set("bbox", std::move(bbox));
  VMR_ASSIGN_OR_RETURN(auto id_column, row.text(5));
  out.set("id_column", std::move(id_column));
  VMR_ASSIGN_OR_RETURN(auto layer, row.text(0));
  out.set("layer", std::move(layer));
  VMR_ASSIGN_OR_RETURN(auto props, row.text(6));
  out.set("props", strings_to_json_array(split_comma_list(props)));
  VMR_ASSIGN_OR_RETURN(auto rows, row.integer(4));
  out.set("rows", rows);
  VMR_ASSIGN_OR_RETURN(auto source, row.text(1));
  out.set("source", std::move(source));
  VMR_ASSIGN_OR_RETURN(auto source_srid, row.integer(2));
  out.set("source_srid", source_srid);
  VMR_ASSIGN_OR_RETURN(auto stored_srid, row.integer(3));
  out.set("stored_srid", stored_srid);
  VMR_ASSIGN_OR_RETURN(auto tile_columns, row.text(11));
  out.set("tile_columns", strings_to_json_array(split_comma_list(tile_columns)));
  return out;
}

}  // namespace

Result<std::string> check_layer_name(const Json& params) {
  const Json* layer = params.find("layer");
  if (layer && layer->is_string()) {
    // Trimming comes before the length check, so surrounding white space does not count towards
    // the 64.
    std::string_view s = trim_unicode_space(layer->as_string());
    bool ok = !s.empty() && s.size() <= 64;
    for (char c : s) ok = ok && layer_char(c);
    if (ok) return std::string(s);
  }
  return make_error("layer must be 1-64 chars of letters, digits, _ or -");
}

Status ensure_layers_table(const Connection& con) {
  // A catalogue that is complete takes no statement that counts as a write
  // (a database whose writes are refused still lists and renders).
  VMR_ASSIGN_OR_RETURN(bool complete, layers_catalogue_complete(con));
  if (complete) return Status();
  // The table must exist before ALTER can add to it; where it exists without the column, the first
  // statement does nothing and the second completes it.
  VMR_TRY(con.execute_batch(kEnsureLayers));
  return con.execute_batch(kAddTileColumns);
}

Status spatial_not_loaded_error(const ExtensionStatus& spatial) {
  if (spatial.loaded) return Status();
  return make_error("the spatial extension is not loaded: " + spatial.error.value_or("no reason recorded"));
}

std::vector<std::string> choose_tile_columns(const std::vector<std::string>& props, const Json* requested) {
  std::vector<std::string> out;
  auto is_prop = [&](const std::string& n) {
    for (auto& p : props) {
      if (p == n) return true;
    }
    return false;
  };
  // An array replaces the defaults altogether: its order is kept, the limit of five does not
  // apply, and one that names no property gives an empty list.
  if (requested && requested->is_array()) {
    for (auto& item : requested->as_array()) {
      if (item.is_string() && is_prop(item.as_string())) out.push_back(item.as_string());
    }
    return out;
  }
  auto chosen = [&](const std::string& n) {
    for (auto& c : out) {
      if (c == n) return true;
    }
    return false;
  };
  // Each hint takes the first property that equals it or ends in "_" plus it, ignoring ASCII case:
  // "Road_ID" is lowered to "road_id", whose tail from position 4 is "_id", while "grid" does not
  // match. The size test keeps that position from wrapping below zero.
  for (std::string hint : {"id", "slug"}) {
    for (auto& p : props) {
      std::string lower;
      for (char c : p) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      bool match = lower == hint ||
                   (lower.size() > hint.size() && lower.compare(lower.size() - hint.size() - 1, std::string::npos,
                                                                "_" + hint) == 0);
      if (match) {
        if (!chosen(p)) out.push_back(p);
        break;
      }
    }
  }
  // The rest fill up in property order to five: name, kind, road_id, slug, a, b gives road_id,
  // slug, name, kind, a.
  for (auto& p : props) {
    if (out.size() >= 5) break;
    if (!chosen(p)) out.push_back(p);
  }
  return out;
}

Result<Json> list_layers(const SharedDatabase& db) {
  VMR_ASSIGN_OR_RETURN(DatabaseGuard guard, db->lock());
  // Runs under the lock taken above and before the SELECT is prepared, so a database without a
  // catalogue lists no layers instead of failing.
  VMR_TRY(ensure_layers_table(guard.connection()));
  VMR_ASSIGN_OR_RETURN(auto stmt, prepare(guard.connection(), kListLayers));
  VMR_ASSIGN_OR_RETURN(auto cursor, query_rows_no_params(stmt));
  Json layers = Json::array();
  while (true) {
    VMR_ASSIGN_OR_RETURN(auto row, rows_next(cursor));
    if (!row) break;
    VMR_ASSIGN_OR_RETURN(auto item, layer_row_json(*row));
    layers.push_back(std::move(item));
  }
  Json out = Json::object();
  out.set("layers", std::move(layers));
  return out;
}

}  // namespace vmr::data
