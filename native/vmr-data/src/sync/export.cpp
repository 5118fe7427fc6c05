#include "sync/export.h"

#include <set>
#include <utility>

#include "core/rows.h"
#include "sync/catalogue.h"
#include "sync/collection_batch.h"
#include "sync/sync_op.h"
#include "sync/version_vector.h"

namespace vmr::data {

namespace {

bool exported_collection(const SharedCollectionSet& collections, std::string_view name) {
  if (!collections) return false;
  const CollectionDecl* d = collections->find(name);
  return d && d->replicate;
}

// The held collection operations: (device_key, seq) pairs; none when the
// table does not exist.
std::set<std::pair<std::string, int64_t>> held_ops(const Connection& con) {
  std::set<std::pair<std::string, int64_t>> out;
  auto stmt = prepare(con, std::string("SELECT device_key, seq FROM ") + kHeldOpsTable);
  if (!stmt.ok()) return out;
  auto rows = query_rows_no_params(*stmt);
  if (!rows.ok()) return out;
  for (;;) {
    auto row = rows_next(*rows);
    if (!row.ok() || !*row) break;
    auto key = (*row)->text(0);
    auto seq = (*row)->integer(1);
    if (key.ok() && seq.ok()) out.emplace(std::move(*key), *seq);
  }
  return out;
}

}  // namespace

Result<Json> sync_state(const SharedDatabase& db) {
  VMR_ASSIGN_OR_RETURN(DatabaseGuard guard, db->lock());
  VMR_ASSIGN_OR_RETURN(PreparedStatement stmt,
                       prepare(guard.connection(),
                               "SELECT device_key, max(seq) FROM records.sync_ops GROUP BY device_key"));
  VMR_ASSIGN_OR_RETURN(RowCursor rows, query_rows_no_params(stmt));
  Json::Object have;
  std::string since;
  for (;;) {
    VMR_ASSIGN_OR_RETURN(auto row, rows_next(rows));
    if (!row) break;
    VMR_ASSIGN_OR_RETURN(std::string key, row->text(0));
    VMR_ASSIGN_OR_RETURN(int64_t seq, row->integer(1));
    if (!since.empty()) since.push_back(',');
    since.append(format_entry_key(key, seq));
    have.insert_or_assign(std::move(key), Json(static_cast<long long>(seq)));
  }
  Json::Object reply;
  reply.emplace("have", Json(std::move(have)));
  reply.emplace("since", Json(std::move(since)));
  return Json(std::move(reply));
}

Result<std::string> export_sync_ops(const SharedDatabase& db, std::string_view since_text) {
  const VersionVector since = parse_version_vector(since_text);
  VMR_ASSIGN_OR_RETURN(DatabaseGuard guard, db->lock());
  SharedCollectionSet collections;
  if (auto loaded = load_collections(guard.state()); loaded.ok()) collections = *loaded;
  VMR_ASSIGN_OR_RETURN(
      PreparedStatement stmt,
      prepare(guard.connection(),
              "SELECT device_key, seq, hlc, table_name, pk, op, columns_json FROM records.sync_ops\n"
              "          ORDER BY hlc, device_key, seq"));
  VMR_ASSIGN_OR_RETURN(RowCursor rows, query_rows_no_params(stmt));
  std::string body;
  std::optional<std::set<std::pair<std::string, int64_t>>> held;
  for (;;) {
    VMR_ASSIGN_OR_RETURN(auto row, rows_next(rows));
    if (!row) break;
    SyncOp op;
    VMR_ASSIGN_OR_RETURN(op.device_key, row->text(0));
    VMR_ASSIGN_OR_RETURN(op.seq, row->integer(1));
    VMR_ASSIGN_OR_RETURN(op.hlc, row->text(2));
    VMR_ASSIGN_OR_RETURN(op.table_name, row->text(3));
    VMR_ASSIGN_OR_RETURN(op.pk, row->text(4));
    VMR_ASSIGN_OR_RETURN(op.op, row->text(5));
    VMR_ASSIGN_OR_RETURN(std::string columns, row->text(6));
    auto known = since.find(op.device_key);
    if (op.seq <= (known == since.end() ? 0 : known->second)) continue;
    if (op.table_name.rfind("c_", 0) == 0 &&
        !exported_collection(collections, std::string_view(op.table_name).substr(2))) {
      if (!held) held = held_ops(guard.connection());
      if (!held->count({op.device_key, op.seq})) continue;
    }
    if (auto parsed = parse_json_text(columns); parsed.ok() && parsed->is_object())
      op.columns = std::move(parsed->as_object());
    append_sync_op_line(op, body);
  }
  return body;
}

}  // namespace vmr::data
