/*
 * Maps a method name to its handler and returns the handler's result or error. Large output leaves
 * by side channels: a tile's bytes through binary, a query's body through member, and the shorter
 * overload folds that member back into the result. Handlers here that touch the database state
 * take its lock themselves, so a caller should not come in holding it. Opening another file
 * prepares the new connection first and then swaps it into the shared state under the lock.
 */
#include "process/dispatcher.h"

#include "engine/lockdown.h"
#include "geo/layers.h"
#include "output/result_stream.h"
#include "sql/sql.h"

namespace vmr::data {

namespace {

Result<Json> info(const SharedDatabase& db) {
  // The guard lives until the return, so all fields describe the same database even if an open is
  // waiting.
  VMR_ASSIGN_OR_RETURN(DatabaseGuard guard, db->lock());
  Json out = Json::object();
  out.set("arrow_ipc", true);
  out.set("db", guard->path);
  out.set("duckdb", duckdb_version(guard.connection()));
  out.set("name", "vmr-data");
  out.set("read_only_default", true);
  out.set("readers", static_cast<uint64_t>(guard->readers ? guard->readers->size() : 0));
  out.set("sidecar", kSidecarVersion);
  out.set("spatial", guard->spatial.to_json());
  out.set("tile_cache", guard->tiles->stats_json());
  return out;
}

Result<Json> open(const SharedDatabase& db, const Json& params) {
  const Json* path = params.find("path");
  if (!path || !path->is_string()) return make_error("open needs a path");
  const std::string& p = path->as_string();
  // The slow open happens before the lock, so other users wait only for the swap.
  VMR_ASSIGN_OR_RETURN(OpenedDatabase opened, open_database(p));
  // Both values are taken now because the connection and spatial status are moved into the state
  // further down.
  std::string version = duckdb_version(opened.connection);
  Json spatial = opened.spatial.to_json();
  auto guard = db->lock();
  if (!guard.ok()) {
    opened.connection.close();
    return guard.error();
  }
  DatabaseState& st = guard->state();
  // A locked-down database stays locked down whatever file it moves to.
  if (st.file_writes_refused) {
    // Done before any field of the state changes, so a failure here leaves the old database in
    // service.
    if (Status locked = lock_down_to_own_files(opened.connection, p); !locked.ok()) {
      opened.connection.close();
      return locked.error();
    }
  }
  // Must come before the connection is moved away below, since the pool is created from it.
  st.readers = ReadPool::create(opened.connection);
  // Also starts a new generation, so a render begun on the old file cannot store its tile for the
  // new one.
  st.tiles->clear();
  st.layers_ready = false;
  st.collections_area.reset();  // its statements belong to the old connection
  st.connection = std::move(opened.connection);
  st.path = p;
  st.spatial = std::move(opened.spatial);
  db->restart_warm_up("database " + p);
  log_line("open " + p);
  Json out = Json::object();
  out.set("db", p);
  out.set("duckdb", std::move(version));
  out.set("spatial", std::move(spatial));
  return out;
}

Result<Json> query(const SharedDatabase& db, const Json& params, std::optional<InlineMember>& member) {
  {
    auto guard = db->lock();
    // Collections are refreshed for their side effects only: neither the
    // result nor an error concerns the query.
    if (guard.ok()) (void)load_collections(guard->state());
  }
  // Only "json" in any ASCII case selects rows; a missing, non-string or unknown format gives
  // Arrow.
  std::string format = "arrow";
  if (const Json* f = params.find("format"); f && f->is_string()) {
    format = f->as_string();
    for (char& c : format) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  const bool json = format == "json";
  VMR_ASSIGN_OR_RETURN(QueryReply reply,
                       run_query_reply(db, params, json ? ReplyForm::JsonRows : ReplyForm::ArrowBase64));
  // Base64 needs quotes around it, while the rows are already JSON and must go out bare.
  member = InlineMember{json ? "rows" : "base64", std::move(reply.body), !json};
  return std::move(reply.fields);
}

}  // namespace

Result<Json> dispatch_command(const SharedDatabase& db, std::string_view method, const Json& params,
                              std::optional<std::string>& binary) {
  std::optional<InlineMember> member;
  VMR_ASSIGN_OR_RETURN(Json result, dispatch_command(db, method, params, binary, member));
  if (member) {
    std::string text(member->text.view());
    // Rows are inserted as raw JSON; a plain string value would turn them into one quoted text.
    result.set(member->key, member->quoted ? Json(std::move(text)) : Json::raw(std::move(text)));
  }
  return result;
}

Result<Json> dispatch_command(const SharedDatabase& db, std::string_view method, const Json& params,
                              std::optional<std::string>& binary, std::optional<InlineMember>& member) {
  // Clears what a caller may have left from an earlier command, so methods that fill neither
  // return both empty.
  binary.reset();
  member.reset();
  if (method.empty()) return make_error("a command line needs a method");
  if (method == "info") return info(db);
  if (method == "open") return open(db, params);
  // Nothing is shut down here; handle_command_line reports the successful close to its caller.
  if (method == "close") {
    Json out = Json::object();
    out.set("closing", true);
    return out;
  }
  if (method == "query") {
    auto r = query(db, params, member);
    // Drops a partly filled output so that a failure carries only its error.
    if (!r.ok()) member.reset();
    return r;
  }
  if (method == "tile") {
    auto r = render_tile(db, params, binary);
    if (!r.ok()) binary.reset();
    return r;
  }
  if (method == "import") return import_layer(db, params);
  if (method == "layers") return list_layers(db);
  return make_error("unknown method " + std::string(method));
}

}  // namespace vmr::data
