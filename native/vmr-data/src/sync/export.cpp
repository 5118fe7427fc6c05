/*
 * Reads the operation log for replication: the highest seq held per device, and the operations a
 * peer lacks as lines of text. Both first try a direct read of a SQLite records file when the path
 * allows it, and otherwise run a query in the engine. The peer's position text becomes a version
 * vector that excludes what it already has, and the collection declarations decide which
 * collection operations may leave. The lock is held from before the first read until the result is
 * built.
 */
#include "sync/export.h"

#include <optional>
#include <string>
#include <utility>

#include "engine/rows.h"
#include "sync/catalogue.h"
#include "sync/collection_batch.h"
#include "sync/export_log.h"
#include "sync/oplog.h"
#include "sync/sync_op.h"
#include "sync/version_vector.h"

namespace vmr::data {

namespace {

// True when the held collection operations table exists.
bool has_held_ops(const Connection& con) {
  // Preparing the statement is the whole test: it fails when the table does not exist, and no row
  // is ever fetched.
  return prepare(con, std::string("SELECT 1 FROM ") + kHeldOpsTable + " LIMIT 0").ok();
}

}  // namespace

Result<std::vector<std::pair<std::string, int64_t>>> log_heads(const Connection& con, LogReadPath path) {
  std::optional<std::string> file;
  if (path == LogReadPath::best) file = sqlite_records_file(con);
  if (file) {
    // When the direct read gives no result, control falls through to the query, so the shortcut
    // can decline without failing the call.
    if (auto heads = read_log_heads(*file)) return std::move(*heads);
  }
  VMR_ASSIGN_OR_RETURN(PreparedStatement stmt, prepare(con,
                                                       "SELECT device_key, max(seq) FROM records.sync_ops\n"
                                                       " GROUP BY device_key ORDER BY device_key"));
  VMR_ASSIGN_OR_RETURN(RowCursor rows, query_rows_no_params(stmt));
  std::vector<std::pair<std::string, int64_t>> heads;
  for (;;) {
    VMR_ASSIGN_OR_RETURN(auto row, rows_next(rows));
    if (!row) break;
    VMR_ASSIGN_OR_RETURN(std::string key, row->text(0));
    VMR_ASSIGN_OR_RETURN(int64_t seq, row->integer(1));
    heads.emplace_back(std::move(key), seq);
  }
  return heads;
}

Result<Json> sync_state(const SharedDatabase& db, LogReadPath path) {
  VMR_ASSIGN_OR_RETURN(DatabaseGuard guard, db->lock());
  Json::Object have;
  std::string since;
  VMR_ASSIGN_OR_RETURN(auto heads, log_heads(guard.connection(), path));
  for (auto& [key, seq] : heads) {
    if (!since.empty()) since.push_back(',');
    // The key is formatted before the next line moves it into the map. Heads A 2 and B 3 give
    // "A:2,B:3", the same form that parse_version_vector accepts as a position.
    since.append(format_entry_key(key, seq));
    have.insert_or_assign(std::move(key), Json(static_cast<long long>(seq)));
  }
  Json::Object reply;
  reply.emplace("have", Json(std::move(have)));
  reply.emplace("since", Json(std::move(since)));
  return Json(std::move(reply));
}

Result<std::string> export_sync_ops(const SharedDatabase& db, std::string_view since_text,
                                    std::optional<int64_t> limit, LogReadPath path) {
  const VersionVector since = parse_version_vector(since_text);
  VMR_ASSIGN_OR_RETURN(DatabaseGuard guard, db->lock());
  SharedCollectionSet collections;
  // A failed load leaves the set null. Collection operations are then left out unless they are
  // held, while those of the other tables are still exported.
  if (auto loaded = load_collections(guard.state()); loaded.ok()) collections = *loaded;
  const bool held = has_held_ops(guard.connection());

  // A SQLite store answers through its key, device by device.
  std::optional<std::string> file;
  if (path == LogReadPath::best) file = sqlite_records_file(guard.connection());
  if (file) {
    // This filter has to express the same rule as the WHERE clause built below, or the two read
    // paths would export different operations.
    ExportFilter filter;
    filter.held_table = held;
    if (collections) {
      for (const auto& [name, decl] : collections->collections)
        if (decl.replicate) filter.replicated.push_back("c_" + name);
    }
    if (std::optional<std::string> body = read_log_export(*file, since, filter, limit)) return std::move(*body);
  }

  // Otherwise the position filter, the order, the collection filter and the
  // limit all run in the engine's query. `lead` places each operation by the
  // highest hlc of its device up to its seq (above the position), so each
  // device's operations keep their seq order.
  BindValues params;
  // The running maximum keeps a device's operations in seq order even when its stamps go
  // backwards. With hlc 9 at seq 1 and hlc 4 at seq 2, both get lead 9 and seq decides; ordering
  // by hlc alone would send seq 2 first.
  std::string sql =
      "SELECT o.device_key, o.seq, o.hlc, o.table_name, o.pk, o.op, o.columns_json\n"
      "  FROM (SELECT o.*, max(o.hlc) OVER (PARTITION BY o.device_key ORDER BY o.seq\n"
      "                                     ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS lead\n"
      "          FROM records.sync_ops o";
  // The left join keeps devices the peer has never named, and coalesce starts them at 0. With a
  // position of "A:2", device A is sent from seq 3 and device B from seq 1.
  if (!since.empty()) {
    sql += " LEFT JOIN (VALUES ";
    bool first = true;
    for (const auto& [key, seq] : since) {
      if (!first) sql += ", ";
      first = false;
      sql += "(CAST(? AS VARCHAR), CAST(? AS BIGINT))";
      params.push_back(BindValue::text(key));
      params.push_back(BindValue::bigint(seq));
    }
    sql += ") AS v(k, s) ON v.k = o.device_key\n         WHERE o.seq > coalesce(v.s, 0)) o";
  } else {
    sql += "\n         WHERE o.seq > 0) o";
  }
  // Collection operations leave only for collections declared with replicate
  // true, or when held back for a later replay.
  sql += "\n WHERE (NOT starts_with(o.table_name, 'c_')";
  if (collections) {
    std::string names;
    for (const auto& [name, decl] : collections->collections) {
      if (!decl.replicate) continue;
      if (!names.empty()) names += ", ";
      names += "?";
      // Placeholders are filled by position, so these names must be added after the position
      // pairs, in the order their question marks appear in the text.
      params.push_back(BindValue::text("c_" + name));
    }
    if (!names.empty()) sql += " OR o.table_name IN (" + names + ")";
  }
  // The held table is named in the query only when it exists, since preparing the statement would
  // fail otherwise.
  if (held) {
    sql += std::string(" OR EXISTS (SELECT 1 FROM ") + kHeldOpsTable +
           " h WHERE h.device_key = o.device_key AND h.seq = o.seq)";
  }
  sql += ")\n ORDER BY o.lead, o.device_key, o.seq";
  // The cut comes after the ordering, so what is sent of each device is an unbroken run from the
  // start of its selected operations. A peer that then asks again from its highest seq misses
  // nothing in between.
  if (limit) sql += " LIMIT " + std::to_string(*limit);

  VMR_ASSIGN_OR_RETURN(PreparedStatement stmt, prepare(guard.connection(), sql));
  VMR_ASSIGN_OR_RETURN(RowCursor rows, query_rows_with_params(stmt, params));
  std::string body;
  for (;;) {
    VMR_ASSIGN_OR_RETURN(auto row, rows_next(rows));
    if (!row) break;
    VMR_ASSIGN_OR_RETURN(SyncOp op, sync_op_without_columns(*row));
    VMR_ASSIGN_OR_RETURN(std::string columns, row->text(6));
    // Text that is not a JSON object does not stop the export; the operation goes out with the
    // columns it had before this check.
    if (auto parsed = parse_json_text(columns); parsed.ok() && parsed->is_object())
      op.columns = std::move(parsed->as_object());
    append_sync_op_line(op, body);
  }
  return body;
}

}  // namespace vmr::data
