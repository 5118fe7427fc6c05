/*
 * Merges sync operations into the stored rows of collections and records them in the operation
 * log. apply_collection_op handles one operation under the collection's policy: lww merges field
 * by field through stamped cells, while the other policies keep one whole row per key. Batch runs
 * it for received operations inside the caller's transaction and sets aside those that the
 * declarations do not accept yet. apply_held_ops later replays these in a transaction of its own.
 * Both collect change entries and hand them to followers only after the commit.
 */
#include "collections/apply.h"

#include "collections/clock.h"
#include "collections/declarations.h"
#include "collections/feed.h"
#include "collections/row_cache.h"
#include "engine/rows.h"
#include "sync/sync_op.h"

namespace vmr::data {

namespace {

// The cells of one row by column ("__row", "__put", ".<field>"); a failing
// read is an error.
using Cells = std::map<std::string, Stamp, std::less<>>;

Result<Cells> read_cells(StoreSession& s, const std::string& table, const std::string& pk) {
  VMR_ASSIGN_OR_RETURN(PreparedStatement * stmt,
                       s.statement("SELECT column_name, hlc, device_key FROM records.sync_cells\n"
                                   "          WHERE table_name = ? AND pk = ?"));
  VMR_ASSIGN_OR_RETURN(RowCursor rows, query_rows_with_params(*stmt, {BindValue::text(table), BindValue::text(pk)}));
  Cells cells;
  for (;;) {
    VMR_ASSIGN_OR_RETURN(auto row, rows_next(rows));
    if (!row) break;
    VMR_ASSIGN_OR_RETURN(std::string column, row->text(0));
    VMR_ASSIGN_OR_RETURN(std::string hlc, row->text(1));
    VMR_ASSIGN_OR_RETURN(std::string device, row->text(2));
    cells.insert_or_assign(std::move(column), Stamp{std::move(hlc), std::move(device)});
  }
  return cells;
}

// Stores the cells an operation set: new ones inserted, and when any existing
// one changed, the row's cells deleted and all written again (two statements
// however many fields the operation sets).
Status write_cells(StoreSession& s, const std::string& table, const std::string& pk, const Cells& all,
                   const Cells& before, const std::vector<std::string>& changed) {
  // One overwritten cell is enough to rewrite the row. The delete removes unchanged cells too, so
  // the whole map is inserted again; without a rewrite only the new cells are.
  bool rewrite = false;
  for (const std::string& c : changed)
    if (before.count(c)) rewrite = true;
  // Points into `all`, which stays unchanged for the whole call, so no stamps are copied.
  std::vector<const std::pair<const std::string, Stamp>*> rows;
  if (rewrite) {
    VMR_TRY(s.execute("DELETE FROM records.sync_cells WHERE table_name = ? AND pk = ?",
                      {BindValue::text(table), BindValue::text(pk)}));
    for (const auto& cell : all) rows.push_back(&cell);
  } else {
    for (const std::string& c : changed) rows.push_back(&*all.find(c));
  }
  // Bounds the size of one statement: 130 cells go out as 64, 64 and 2. With no cells the loop
  // sends nothing.
  constexpr size_t kPerStatement = 64;
  for (size_t from = 0; from < rows.size(); from += kPerStatement) {
    const size_t n = std::min(kPerStatement, rows.size() - from);
    std::string sql = "INSERT INTO records.sync_cells VALUES ";
    BindValues values;
    for (size_t i = 0; i < n; ++i) {
      sql += i ? ", (?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?)";
      const auto& [column, stamp] = *rows[from + i];
      // The INSERT names no columns, so this order must match that of the table.
      for (const std::string* v : {&table, &pk, &column, &stamp.hlc, &stamp.device_key})
        values.push_back(BindValue::text(*v));
    }
    VMR_TRY(s.execute(sql, values));
  }
  return {};
}

// An operation is identified by its device and sequence number. Held operations are in the log as
// well, so a repeat of one is also found here.
Result<bool> logged(StoreSession& s, const SyncOp& op) {
  VMR_ASSIGN_OR_RETURN(PreparedStatement * stmt,
                       s.statement("SELECT count(*) FROM records.sync_ops WHERE device_key = ? AND seq = ?"));
  VMR_ASSIGN_OR_RETURN(int64_t n, query_row_op_seen(*stmt, {BindValue::text(op.device_key), BindValue::bigint(op.seq)}));
  return n > 0;
}

// The smallest device key among the logged operations of this row with the
// given stamp: the writer of an append or content row stored with it.
Result<std::optional<std::string>> row_writer(StoreSession& s, const SyncOp& op, const std::string& hlc) {
  VMR_ASSIGN_OR_RETURN(PreparedStatement * stmt,
                       s.statement("SELECT min(device_key) FROM records.sync_ops WHERE table_name = ? AND pk = ? AND hlc = ?"));
  VMR_ASSIGN_OR_RETURN(RowCursor rows, query_rows_with_params(*stmt, {BindValue::text(op.table_name),
                                                                      BindValue::text(op.pk), BindValue::text(hlc)}));
  // An aggregate without GROUP BY returns one row even when nothing matches; its NULL then becomes
  // an empty optional.
  VMR_ASSIGN_OR_RETURN(auto row, rows_next(rows));
  if (!row) return std::optional<std::string>();
  return row->opt_text(0);
}

std::string first12(std::string_view s) { return std::string(s.substr(0, 12)); }

struct LwwResult {
  bool store = false;
};

// Merges one put or remove into `row` in place, deciding per field by stamp, and reports whether
// the row must be stored. For a new row the caller has already set the key and hlc. Cells are
// written here, the row itself by the caller.
Result<LwwResult> merge_lww(StoreSession& s, const SyncOp& op, const Json::Object& doc, StoredRow& row,
                            bool exists) {
  const Stamp mine{op.hlc, op.device_key};
  const std::string& table = op.table_name;
  // Cells exist only beside a stored row (the first put or remove of a key
  // stores it in the same transaction), so a new row has none to read.
  Cells before;
  if (exists) {
    VMR_ASSIGN_OR_RETURN(before, read_cells(s, table, op.pk));
  }
  // `before` stays as it was read, so that write_cells can tell replaced cells from new ones.
  Cells cells = before;
  std::vector<std::string> set;  // the cells this operation writes
  auto cell = [&](const std::string& column) -> std::optional<Stamp> {
    auto it = cells.find(column);
    return it == cells.end() ? std::nullopt : std::optional<Stamp>(it->second);
  };
  auto put = [&](const std::string& column) {
    cells.insert_or_assign(column, mine);
    set.push_back(column);
  };
  // Copied before any put() below changes the map, so the decisions compare with the state before
  // this operation.
  const std::optional<Stamp> row_cell = cell("__row"), put_cell_stamp = cell("__put");
  bool changed = !exists;
  if (op.op == "put") {
    for (const auto& [field, value] : doc) {
      // The dot keeps document fields apart from the markers: a field called "__row" is stored as
      // ".__row".
      const std::string column = "." + field;
      const std::optional<Stamp> have_cell = cell(column);
      // Skips this field only. With .a at t1 and .b at t3, a put of both at t2 changes a and
      // leaves b.
      if (have_cell && !stamp_is_newer(mine, *have_cell)) continue;
      auto have = row.doc.find(field);
      // Equal values do not count as a change, but the cell still takes the newer stamp below, so
      // that later operations are compared with it.
      if (!have_cell || have == row.doc.end() || canonical_json(have->second) != canonical_json(value)) changed = true;
      row.doc.insert_or_assign(field, value);
      put(column);
    }
    // The newest put known for the row, whether this one or an earlier one, is what the last
    // remove is measured against.
    Stamp winner = mine;
    if (!put_cell_stamp || stamp_is_newer(mine, *put_cell_stamp)) {
      put("__put");
    } else {
      winner = *put_cell_stamp;
    }
    // With a remove at t3, a late put at t2 updates its fields but the row stays deleted; a put at
    // t4 brings it back.
    if (row.deleted && !(row_cell && stamp_is_newer(*row_cell, winner))) {
      row.deleted.reset();
      changed = true;
    }
  } else {  // remove
    bool removes = true;
    if (row_cell && !stamp_is_newer(mine, *row_cell)) {
      removes = false;
    } else {
      // The stamp is kept even if a newer put outranks this remove, because puts that arrive later
      // still have to be compared with it.
      put("__row");
      if (put_cell_stamp && !stamp_is_newer(mine, *put_cell_stamp)) removes = false;
    }
    if (removes && row.deleted != op.hlc) {
      row.deleted = op.hlc;
      changed = true;
    }
  }
  // When the operation won no cell, `set` is empty and no statement runs.
  VMR_TRY(write_cells(s, table, op.pk, cells, before, set));
  // The row's hlc is the greatest of all its operations'.
  if (row.hlc < op.hlc) {
    // A newer stamp alone makes the row worth storing, even if each value was equal. So for an
    // existing row "stale" means that neither its content nor its hlc moved.
    row.hlc = op.hlc;
    changed = true;
  }
  return LwwResult{changed};
}

}  // namespace

// Runs inside the caller's transaction and returns "applied", "stale" or "skipped". A stored row
// is appended to `changes`, and `clock` is advanced in memory only; the caller must write it back.
Result<std::string> apply_collection_op(StoreSession& s, const CollectionSet& set, std::string_view name,
                                        const SyncOp& op, OpSource source, std::optional<std::string>& clock,
                                        std::vector<ChangeEntry>& changes) {
  const CollectionDecl* decl = set.find(name);
  if (!decl) return make_error("`" + std::string(name) + "` is not a collection in this namespace");
  VMR_TRY(check_op_for_policy(decl->policy, op.op));
  // Held operations must not take this check: they were logged when they were set aside, so each
  // would be skipped.
  if (source == OpSource::received) {
    VMR_ASSIGN_OR_RETURN(bool in_log, logged(s, op));
    if (in_log) return std::string("skipped");
  }
  // Raised before row.seen is drawn from the clock below, so that stamp starts from the greatest
  // one met so far.
  if (source != OpSource::local && is_collection_stamp(op.hlc) && (!clock || *clock < op.hlc)) clock = op.hlc;

  Json::Object doc;
  auto d = op.columns.find(std::string_view("doc"));
  if (d != op.columns.end() && d->second.is_object()) {
    doc = d->second.as_object();
  } else if (!((d == op.columns.end() || d->second.is_null()) && op.op == "remove")) {
    return make_error("a " + op.op + " write carries its row as `doc`, an object");
  }

  VMR_ASSIGN_OR_RETURN(std::optional<StoredRow> current, read_collection_row(s, name, op.pk));
  const bool exists = current.has_value();
  std::string outcome = "applied";
  bool store = false;
  StoredRow row;
  if (decl->policy == CollectionPolicy::lww) {
    if (exists) {
      row = std::move(*current);
    } else {
      row.pk = op.pk;
      row.hlc = op.hlc;
    }
    VMR_ASSIGN_OR_RETURN(LwwResult r, merge_lww(s, op, doc, row, exists));
    store = r.store;
    if (!store) outcome = "stale";
  } else {
    if (decl->policy == CollectionPolicy::content) {
      // Checked before the row is read for a conflict or written, so a key always agrees with the
      // content stored under it.
      std::string hash = canonical_json_sha256(Json(doc));
      if (hash != op.pk)
        return make_error("a content row's key is the SHA-256 of its canonical JSON (computed " + first12(hash) +
                          "…, given " + first12(op.pk) + "…)");
    }
    // A local write to a taken key never replaces the row. Received at t3, an operation replaces a
    // row stored at t5; at t5 as well, the smaller device key wins.
    bool replaces = false;
    if (exists && source != OpSource::local) {
      // Two writers of one key: the oldest (hlc, device_key) is kept.
      if (op.hlc < current->hlc) {
        replaces = true;
      } else if (op.hlc == current->hlc) {
        // The stored row does not say which device wrote it, so the log is asked. If no writer is
        // found there, the row stays.
        VMR_ASSIGN_OR_RETURN(std::optional<std::string> writer, row_writer(s, op, current->hlc));
        replaces = writer && op.device_key < *writer;
      }
    }
    if (!exists || replaces) {
      row.pk = op.pk;
      row.doc = std::move(doc);
      row.hlc = op.hlc;
      auto g = op.columns.find(std::string_view("group"));
      if (g != op.columns.end() && g->second.is_string()) row.grp = g->second.as_string();
      store = true;
    } else {
      outcome = "skipped";
    }
  }
  if (store) {
    // `seen` is separate from hlc because an operation from elsewhere may carry an old stamp. Such
    // a row takes a fresh stamp from the clock, while a local write uses its own.
    if (source == OpSource::local) {
      row.seen = op.hlc;
    } else {
      VMR_ASSIGN_OR_RETURN(row.seen, next_collection_stamp(clock));
    }
    VMR_TRY(store_collection_row(s, name, row, exists));
    changes.push_back(ChangeEntry{std::string(name), std::move(row)});
  }
  // Stale and skipped operations are logged too, which lets logged() recognise a repeat. A held
  // one is already in the log.
  if (source != OpSource::held) VMR_TRY(insert_sync_op(s, op));
  return outcome;
}

namespace {

// Sorted by stamp, then device and sequence, so the replay order does not depend on the order of
// arrival.
Result<std::vector<SyncOp>> held_ops_in_order(StoreSession& s) {
  VMR_ASSIGN_OR_RETURN(PreparedStatement * stmt,
                       s.statement("SELECT o.device_key, o.seq, o.hlc, o.table_name, o.pk, o.op, o.columns_json\n"
                                   "  FROM records.sync_ops o JOIN records.coll_held h\n"
                                   "    ON o.device_key = h.device_key AND o.seq = h.seq\n"
                                   "  ORDER BY o.hlc, o.device_key, o.seq"));
  VMR_ASSIGN_OR_RETURN(RowCursor rows, query_rows_with_params(*stmt, {}));
  std::vector<SyncOp> out;
  for (;;) {
    VMR_ASSIGN_OR_RETURN(auto row, rows_next(rows));
    if (!row) break;
    VMR_ASSIGN_OR_RETURN(SyncOp op, sync_op_without_columns(*row));
    VMR_ASSIGN_OR_RETURN(std::optional<std::string> cols, row->opt_text(6));
    // Columns that are missing or do not parse to an object leave op.columns empty, which
    // apply_collection_op accepts only for a remove.
    if (cols)
      if (auto parsed = parse_json_text(*cols); parsed.ok() && parsed->is_object()) op.columns = parsed->as_object();
    out.push_back(std::move(op));
  }
  return out;
}

// Writes two records: the full operation in the log and a marker with its device and sequence.
// held_ops_in_order joins them again.
Status hold(StoreSession& s, const SyncOp& op) {
  VMR_TRY(insert_sync_op(s, op));
  VMR_TRY(s.execute(std::string("INSERT INTO ") + kHeldOpsTable + " VALUES (?, ?)",
                    {BindValue::text(op.device_key), BindValue::bigint(op.seq)}));
  return {};
}

// Expected order: start, any number of apply calls, finish before the caller's commit, and
// committed after it. The state and session are held by reference and must outlive the batch.
class Batch : public CollectionBatch {
 public:
  Batch(DatabaseState& state, StoreSession& s, SharedCollectionSet set)
      : state_(state), s_(s), set_(std::move(set)), kept_(state) {}

  Status start() {
    if (set_) {
      VMR_ASSIGN_OR_RETURN(clock_, read_collection_clock(s_));
    } else {
      // Nothing declared (yet): the operations are kept in the log.
      VMR_TRY(prepare_collection_store(state_));
    }
    return {};
  }

  Result<std::string> apply(const SyncOp& op) override {
    // Drops the two-character prefix of the table name. A shorter name would make substr throw, so
    // callers must pass only prefixed names.
    std::string_view name = std::string_view(op.table_name).substr(2);
    // An operation that fails this check is held instead of failing the batch.
    if (set_ && check_collection_op(set_, name, op.op).ok())
      return apply_collection_op(s_, *set_, name, op, OpSource::received, clock_, changes_);
    VMR_ASSIGN_OR_RETURN(bool in_log, logged(s_, op));
    if (in_log) return std::string("skipped");
    VMR_TRY(hold(s_, op));
    return std::string("held");
  }

  // Runs before the commit, so the clock is saved in the same transaction as the rows stamped from
  // it.
  Status finish() override {
    VMR_TRY(write_collection_clock(s_, clock_));
    kept_.before_commit(s_, changes_);
    return {};
  }

  void committed() override {
    // Must come before the notification, which moves the entries away.
    kept_.committed(changes_);
    (void)notify_collection_followers(state_.path, std::move(changes_));
  }

 private:
  DatabaseState& state_;
  StoreSession& s_;
  SharedCollectionSet set_;
  std::optional<std::string> clock_;
  std::vector<ChangeEntry> changes_;
  RowCacheCommit kept_;
};

}  // namespace

Result<std::unique_ptr<CollectionBatch>> make_collection_batch(DatabaseState& state, StoreSession&,
                                                               const SharedCollectionSet& set) {
  // The batch's statements run on the area's session: the same connection
  // and transaction as the caller's, prepared once.
  auto batch = std::make_unique<Batch>(state, collections_session(state), set);
  VMR_TRY(batch->start());
  return std::unique_ptr<CollectionBatch>(std::move(batch));
}

// Replays every held operation that the given declarations now accept, all or none. The others
// keep their markers and wait for a later call.
Status apply_held_ops(DatabaseState& state, const SharedCollectionSet& set) {
  StoreSession& s = collections_session(state);
  VMR_ASSIGN_OR_RETURN(std::vector<SyncOp> held, held_ops_in_order(s));
  std::vector<SyncOp> ready;
  for (SyncOp& op : held)
    if (check_collection_op(set, std::string_view(op.table_name).substr(2), op.op).ok()) ready.push_back(std::move(op));
  // Leaves before a transaction is opened when there is nothing to replay.
  if (ready.empty()) return {};
  VMR_ASSIGN_OR_RETURN(std::optional<std::string> clock, read_collection_clock(s));
  VMR_TRY(s.execute_batch("BEGIN TRANSACTION"));
  std::vector<ChangeEntry> changes;
  RowCacheCommit kept(state);
  // Wrapped in a lambda so that any failing step, the COMMIT included, ends at the single ROLLBACK
  // below.
  auto run = [&]() -> Status {
    for (const SyncOp& op : ready) {
      VMR_TRY(apply_collection_op(s, *set, std::string_view(op.table_name).substr(2), op, OpSource::held, clock,
                                  changes));
      // Removes only the marker; the operation itself stays in the log.
      VMR_TRY(s.execute(std::string("DELETE FROM ") + kHeldOpsTable + " WHERE device_key = ? AND seq = ?",
                        {BindValue::text(op.device_key), BindValue::bigint(op.seq)}));
    }
    VMR_TRY(write_collection_clock(s, clock));
    kept.before_commit(s, changes);
    return s.execute_batch("COMMIT");
  };
  if (Status st = run(); !st.ok()) {
    (void)s.execute_batch("ROLLBACK");
    return st;
  }
  kept.committed(changes);
  (void)notify_collection_followers(state.path, std::move(changes));
  return {};
}

}  // namespace vmr::data
