#include "sync/merge.h"

#include <vector>

#include "main/errors.h"
#include "sync/capture.h"
#include "sync/catalogue.h"
#include "vmr/common/json.h"

namespace vmr::data {

namespace {

constexpr std::string_view kTombstone = "__row";
constexpr std::string_view kLive = "__live";

BindValue text(std::string_view v) { return BindValue::text(std::string(v)); }

// The value of an lww column as stored: NULL, the string, or compact JSON.
BindValue lww_value(const Json& v) { return BindValue::opt_text(value_to_opt_text(v)); }

// Raises a cell to `stamp` when the stamp is newer (or the cell is absent).
// Answers whether it did.
Result<bool> raise_cell(StoreSession& s, std::string_view table, std::string_view pk,
                        std::string_view column, const Stamp& stamp) {
  auto cell = read_cell_clock(s, table, pk, column);
  if (cell && !stamp_is_newer(stamp, *cell)) return false;
  VMR_TRY(write_cell_clock(s, table, pk, column, stamp.hlc, stamp.device_key));
  return true;
}

Result<ApplyOutcome> apply_lww_delete(StoreSession& s, const SyncOp& op, const SyncedTable& t,
                                      const Stamp& stamp) {
  const std::string table(t.name), key(t.key_column);
  auto tomb = read_cell_clock(s, table, op.pk, kTombstone);
  if (tomb && !stamp_is_newer(stamp, *tomb)) return ApplyOutcome("stale");
  VMR_TRY(write_cell_clock(s, table, op.pk, kTombstone, stamp.hlc, stamp.device_key));

  auto live = read_cell_clock(s, table, op.pk, kLive);
  if (!live || stamp_is_newer(stamp, *live)) {
    // No upsert is as new as this delete: the row goes.
    VMR_TRY(s.execute("DELETE FROM records." + table + " WHERE " + key + " = ?", {text(op.pk)}));
    return ApplyOutcome("applied");
  }
  // A newer upsert keeps the row alive; only the values the delete is newer
  // than disappear.
  VMR_ASSIGN_OR_RETURN(PreparedStatement * list,
                       s.statement("SELECT column_name, hlc, device_key FROM records.sync_cells\n"
                                   "          WHERE table_name = ? AND pk = ?"));
  VMR_ASSIGN_OR_RETURN(RowCursor rows, query_rows_with_params(*list, {text(table), text(op.pk)}));
  std::vector<std::string> cleared;
  for (;;) {
    VMR_ASSIGN_OR_RETURN(auto row, rows_next(rows));
    if (!row) break;
    VMR_ASSIGN_OR_RETURN(std::string column, row->text(0));
    VMR_ASSIGN_OR_RETURN(std::string hlc, row->text(1));
    VMR_ASSIGN_OR_RETURN(std::string device, row->text(2));
    if (is_writable_column(table, column) && stamp_is_newer(stamp, Stamp{hlc, device}))
      cleared.push_back(std::move(column));
  }
  for (const auto& column : cleared) {
    VMR_TRY(s.execute("UPDATE records." + table + " SET " + column + " = NULL WHERE " + key + " = ?",
                      {text(op.pk)}));
  }
  return ApplyOutcome("applied");
}

Result<ApplyOutcome> apply_lww_upsert(StoreSession& s, const SyncOp& op, const SyncedTable& t,
                                      const Stamp& stamp) {
  const std::string table(t.name), key(t.key_column);
  auto tomb = read_cell_clock(s, table, op.pk, kTombstone);
  VMR_TRY(raise_cell(s, table, op.pk, kLive, stamp));

  if (tomb && stamp_is_newer(*tomb, stamp)) {
    // Deleted after this upsert: its values stay hidden, but the cells still
    // learn the stamp so every store ends with the same cells.
    for (const auto& [name, value] : op.columns) {
      if (!is_writable_column(table, name)) continue;
      VMR_TRY(raise_cell(s, table, op.pk, name, stamp));
    }
    return ApplyOutcome("stale");
  }

  int changes = 0;
  {
    auto count_stmt = s.statement("SELECT count(*) FROM records." + table + " WHERE " + key + " = ?");
    int64_t count = 0;
    if (count_stmt.ok()) {
      auto n = query_row_count_by_key(**count_stmt, op.pk);
      if (n.ok()) count = *n;
    }
    if (count <= 0) {
      VMR_TRY(s.execute("INSERT INTO records." + table + " (" + key + ") VALUES (?)", {text(op.pk)}));
      changes = 1;
    }
  }
  for (const auto& [name, value] : op.columns) {
    if (!is_writable_column(table, name)) continue;
    auto cell = read_cell_clock(s, table, op.pk, name);
    if (cell && !stamp_is_newer(stamp, *cell)) continue;
    VMR_TRY(s.execute("UPDATE records." + table + " SET " + name + " = ? WHERE " + key + " = ?",
                      {lww_value(value), text(op.pk)}));
    VMR_TRY(write_cell_clock(s, table, op.pk, name, stamp.hlc, stamp.device_key));
    ++changes;
  }
  return ApplyOutcome(changes > 0 ? "applied" : "stale");
}

Result<ApplyOutcome> apply_lww(StoreSession& s, const SyncOp& op, const SyncedTable& t) {
  if (op_exists(s, op.device_key, op.seq)) return ApplyOutcome("skipped");
  const Stamp stamp{op.hlc, op.device_key};
  Result<ApplyOutcome> outcome = op.op == "delete" ? apply_lww_delete(s, op, t, stamp)
                                                   : apply_lww_upsert(s, op, t, stamp);
  if (!outcome.ok()) return outcome;
  VMR_TRY(insert_sync_op(s, op));
  return outcome;
}

Result<ApplyOutcome> apply_ledger(StoreSession& s, const SyncOp& op) {
  LedgerFields incoming = ledger_fields_from_columns(&op.columns);
  auto stored = read_ledger_entry(s, op.device_key, op.seq);
  if (!stored) {
    if (op_exists(s, op.device_key, op.seq)) return ApplyOutcome("skipped");
    std::optional<int64_t> amount;
    if (incoming[2]) amount = parse_signed_decimal(*incoming[2]);
    VMR_TRY(s.execute("INSERT INTO records.accounting_entry VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      {text(op.device_key), BindValue::bigint(op.seq), BindValue::opt_text(incoming[0]),
                       BindValue::opt_text(incoming[1]), BindValue::opt_bigint(amount),
                       BindValue::opt_text(incoming[3]), BindValue::opt_text(incoming[4]),
                       BindValue::opt_text(incoming[5]), text(op.hlc)}));
    VMR_TRY(insert_sync_op(s, op));
    return ApplyOutcome("applied");
  }
  std::string local_hash = ledger_fields_digest(*stored);
  std::string remote_hash = ledger_fields_digest(incoming);
  if (local_hash == remote_hash) return ApplyOutcome("skipped");

  const std::string key = format_entry_key(op.device_key, op.seq);
  VMR_TRY(s.execute("DELETE FROM records.pending_conflicts WHERE table_name = ? AND pk = ?",
                    {text("accounting_entry"), text(key)}));
  Json::Object value;
  value.emplace("local", ledger_fields_json(*stored));
  value.emplace("local_hash", Json(local_hash));
  value.emplace("remote", ledger_fields_json(incoming));
  value.emplace("remote_hash", Json(remote_hash));
  VMR_TRY(s.execute("INSERT INTO records.pending_conflicts VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                    {text("accounting_entry"), text(key), text("__entry"), text(op.hlc),
                     text(op.device_key), BindValue::text(to_json_text(Json(std::move(value)))),
                     text("needs_owner"), BindValue::text(iso_utc_now())}));
  log_line("sync: ledger collision on " + key + " parked for the owner");
  return ApplyOutcome("conflict");
}

BindValue member_text(const Json* obj, std::string_view key) {
  const Json* m = obj ? obj->find(key) : nullptr;
  if (m && m->is_string()) return BindValue::text(m->as_string());
  return BindValue::null();
}

BindValue member_double(const Json* obj, std::string_view key) {
  const Json* m = obj ? obj->find(key) : nullptr;
  if (m && m->is_number()) return BindValue::dbl(m->as_double());
  return BindValue::null();
}

BindValue canonical_member(const Json& capture, std::string_view key) {
  const Json* m = capture.find(key);
  if (m && !m->is_null()) return BindValue::text(canonical_json(*m));
  return BindValue::null();
}

Result<ApplyOutcome> apply_capture(StoreSession& s, const SyncOp& op) {
  const Json capture(op.columns);
  VMR_ASSIGN_OR_RETURN(std::string id, validate_capture(&capture, op.pk));
  int64_t count = 0;
  if (auto stmt = s.statement("SELECT count(*) FROM records.field_capture WHERE id = ?"); stmt.ok()) {
    auto n = query_row_count_by_key(**stmt, id);
    if (n.ok()) count = *n;
  }
  if (count > 0) {
    if (op_exists(s, op.device_key, op.seq)) return ApplyOutcome("skipped");
    // A relayed copy: the row keeps the earliest stamp any copy carried, so
    // the row is the same whichever copy arrived first.
    VMR_TRY(s.execute("UPDATE records.field_capture SET created_hlc = ? WHERE id = ? AND created_hlc > ?",
                      {text(op.hlc), text(id), text(op.hlc)}));
    VMR_TRY(insert_sync_op(s, op));
    return ApplyOutcome("skipped");
  }
  if (op_exists(s, op.device_key, op.seq)) return ApplyOutcome("skipped");
  const Json* fix = capture.find("fix");
  const Json* subject = capture.find("subject");
  const Json* body = capture.find("body");
  const Json* fix_obj = fix && fix->is_object() ? fix : nullptr;
  const Json* subject_obj = subject && subject->is_object() ? subject : nullptr;
  const Json* body_obj = body && body->is_object() ? body : nullptr;
  VMR_TRY(s.execute(
      "INSERT INTO records.field_capture VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {text(id), member_text(&capture, "kind"), member_text(&capture, "at"),
       member_text(&capture, "author_key"), member_double(fix_obj, "lat"), member_double(fix_obj, "lng"),
       canonical_member(capture, "fix"), member_text(subject_obj, "type"), member_text(subject_obj, "id"),
       member_text(body_obj, "text"), canonical_member(capture, "media"),
       canonical_member(capture, "track"), text(op.hlc)}));
  VMR_TRY(insert_sync_op(s, op));
  return ApplyOutcome("applied");
}

}  // namespace

Error not_a_synced_table(std::string_view table) {
  return make_error(backtick(table) + " is not a synced table");
}

Result<ApplyOutcome> apply_sync_op(StoreSession& s, const SyncOp& op) {
  auto t = synced_table(op.table_name);
  if (!t) return not_a_synced_table(op.table_name);
  switch (t->policy) {
    case SyncPolicy::lww:
      return apply_lww(s, op, *t);
    case SyncPolicy::ledger:
      return apply_ledger(s, op);
    case SyncPolicy::capture:
      return apply_capture(s, op);
  }
  return not_a_synced_table(op.table_name);
}

}  // namespace vmr::data
