#include "sync/merge.h"

#include <map>
#include <vector>

#include "engine/errors.h"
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

using Cells = std::map<std::string, Stamp, std::less<>>;

// Every cell of one row (its columns, "__row" and "__live") in one read, or
// the read's error: a row merged against cells it could not read would let
// an older change win.
Result<Cells> read_row_cells(StoreSession& s, const std::string& table, const std::string& pk) {
  Cells cells;
  VMR_ASSIGN_OR_RETURN(PreparedStatement * stmt,
                       s.statement("SELECT column_name, hlc, device_key FROM records.sync_cells\n"
                                   "          WHERE table_name = ? AND pk = ?"));
  VMR_ASSIGN_OR_RETURN(RowCursor rows, query_rows_with_params(*stmt, {text(table), text(pk)}));
  for (;;) {
    VMR_ASSIGN_OR_RETURN(std::optional<Row> row, rows_next(rows));
    if (!row) break;
    VMR_ASSIGN_OR_RETURN(std::string column, row->text(0));
    VMR_ASSIGN_OR_RETURN(std::string hlc, row->text(1));
    VMR_ASSIGN_OR_RETURN(std::string device, row->text(2));
    cells[column] = Stamp{std::move(hlc), std::move(device)};
  }
  return cells;
}

// A name whose cell holds a column's stamp. The row's own cells "__row" and
// "__live" pass is_writable_column but are no columns.
bool merges_column(const std::string& table, std::string_view column) {
  return column != kTombstone && column != kLive && is_writable_column(table, column);
}

const Stamp* find_cell(const Cells& cells, std::string_view column) {
  auto it = cells.find(column);
  return it == cells.end() ? nullptr : &it->second;
}

// Sets the named cells of a row to `stamp`: the ones that exist in one
// UPDATE, the new ones in one multi-row INSERT.
Status set_cells(StoreSession& s, const std::string& table, const std::string& pk,
                 const std::vector<std::string>& columns, const Cells& existing, const Stamp& stamp) {
  std::vector<const std::string*> update, insert;
  for (const auto& c : columns) (existing.count(c) ? update : insert).push_back(&c);
  if (!update.empty()) {
    std::string sql = "UPDATE records.sync_cells SET hlc = ?, device_key = ?\n"
                      "          WHERE table_name = ? AND pk = ? AND column_name IN (";
    BindValues values{text(stamp.hlc), text(stamp.device_key), text(table), text(pk)};
    for (size_t i = 0; i < update.size(); ++i) {
      sql += i ? ", ?" : "?";
      values.push_back(text(*update[i]));
    }
    VMR_TRY(s.execute(sql + ")", values));
  }
  if (!insert.empty()) {
    std::string sql = "INSERT INTO records.sync_cells VALUES ";
    BindValues values;
    for (size_t i = 0; i < insert.size(); ++i) {
      sql += i ? ", (?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?)";
      for (auto v : {std::string_view(table), std::string_view(pk), std::string_view(*insert[i]),
                     std::string_view(stamp.hlc), std::string_view(stamp.device_key)})
        values.push_back(text(v));
    }
    VMR_TRY(s.execute(sql, values));
  }
  return {};
}

// lww rows, and why each row keeps a "__live" cell.
//
// The plain rule -- a delete removes the row and leaves a "__row" tombstone;
// an upsert not older than the tombstone (re-)creates the row with the
// columns whose cells it wins -- makes a store depend on the order in which
// operations arrive, so replicas drift apart. Row p, three operations:
//   U1 upsert {display_name: "x"} at stamp 4, D delete at 2,
//   U2 upsert {given_name: "y"} at 3.
// In stamp order (D, U2, U1) p ends as {display_name: x, given_name: y}.
// Arriving U1, D, U2: D sees no tombstone and removes p, U2 re-creates it,
// and display_name stays NULL although its write is the newest of all.
// Arriving U1, U2, D: p is gone. The cells table differs as well: an upsert
// refused by a newer tombstone left no cells, the same upsert arriving
// before that delete did.
//
// What a store holds must depend only on the set of operations it has seen.
// Per row, with T the newest delete and L the newest upsert:
//  - the row exists while L is not older than T;
//  - a column shows its newest written value when that write is newer than
//    T, else NULL;
//  - every cell ("__row", "__live", each column) holds the newest stamp
//    offered to it, whether or not the value shows.
// Keeping that true needs L, which no column cell records (an upsert whose
// columns all lose, or that has none, still keeps its row alive): "__live"
// holds it. Nothing else changes: operations, the log and what peers
// exchange are as before, and "__live" is local state like every cell.
// Delivered in stamp order, each operation is the newest seen yet, so a
// delete never meets a newer "__live" and an upsert never meets a newer
// tombstone: the two extra branches below never run and the plain rule's
// results are unchanged.

Result<ApplyOutcome> apply_lww_delete(StoreSession& s, const SyncOp& op, const SyncedTable& t,
                                      const Stamp& stamp, const Cells& cells) {
  const std::string table(t.name), key(t.key_column);
  const Stamp* tomb = find_cell(cells, kTombstone);
  if (tomb && !stamp_is_newer(stamp, *tomb)) return ApplyOutcome("stale");
  VMR_TRY(set_cells(s, table, op.pk, {std::string(kTombstone)}, cells, stamp));

  const Stamp* live = find_cell(cells, kLive);
  if (!live || stamp_is_newer(stamp, *live)) {
    // No upsert is as new as this delete: the row goes.
    VMR_TRY(s.execute("DELETE FROM records." + table + " WHERE " + key + " = ?", {text(op.pk)}));
    return ApplyOutcome("applied");
  }
  // A newer upsert keeps the row alive; only the values the delete is newer
  // than disappear.
  std::string assignments;
  for (const auto& [column, cell] : cells) {
    if (!merges_column(table, column) || !stamp_is_newer(stamp, cell)) continue;
    assignments += (assignments.empty() ? "" : ", ") + column + " = NULL";
  }
  if (!assignments.empty())
    VMR_TRY(s.execute("UPDATE records." + table + " SET " + assignments + " WHERE " + key + " = ?", {text(op.pk)}));
  return ApplyOutcome("applied");
}

Result<ApplyOutcome> apply_lww_upsert(StoreSession& s, const SyncOp& op, const SyncedTable& t,
                                      const Stamp& stamp, const Cells& cells) {
  const std::string table(t.name), key(t.key_column);
  std::vector<std::string> raised;  // cells that take this stamp
  const Stamp* live = find_cell(cells, kLive);
  if (!live || stamp_is_newer(stamp, *live)) raised.emplace_back(kLive);
  std::vector<const std::pair<const std::string, Json>*> winners;
  for (const auto& member : op.columns) {
    if (!is_writable_column(table, member.first)) continue;
    // A member named "__live" has no cell of its own, so it always reaches
    // the table write, which refuses it like any name the table lacks.
    const Stamp* cell = member.first == kLive ? nullptr : find_cell(cells, member.first);
    if (cell && !stamp_is_newer(stamp, *cell)) continue;
    winners.push_back(&member);
  }

  const Stamp* tomb = find_cell(cells, kTombstone);
  if (tomb && stamp_is_newer(*tomb, stamp)) {
    // Deleted after this upsert: its values stay hidden, but the cells still
    // learn the stamp so every store ends with the same cells.
    for (const auto* w : winners)
      if (merges_column(table, w->first)) raised.push_back(w->first);
    VMR_TRY(set_cells(s, table, op.pk, raised, cells, stamp));
    return ApplyOutcome("stale");
  }
  for (const auto* w : winners) raised.push_back(w->first);

  VMR_ASSIGN_OR_RETURN(PreparedStatement * counter,
                       s.statement("SELECT count(*) FROM records." + table + " WHERE " + key + " = ?"));
  VMR_ASSIGN_OR_RETURN(const int64_t count, query_row_count_by_key(*counter, op.pk));
  int changes = static_cast<int>(winners.size());
  BindValues values;
  if (count <= 0) {
    std::string names = key, marks = "?";
    values.push_back(text(op.pk));
    for (const auto* w : winners) {
      names += ", " + w->first;
      marks += ", ?";
      values.push_back(lww_value(w->second));
    }
    VMR_TRY(s.execute("INSERT INTO records." + table + " (" + names + ") VALUES (" + marks + ")", values));
    ++changes;
  } else if (!winners.empty()) {
    std::string assignments;
    for (const auto* w : winners) {
      assignments += (assignments.empty() ? "" : ", ") + w->first + " = ?";
      values.push_back(lww_value(w->second));
    }
    values.push_back(text(op.pk));
    VMR_TRY(s.execute("UPDATE records." + table + " SET " + assignments + " WHERE " + key + " = ?", values));
  }
  VMR_TRY(set_cells(s, table, op.pk, raised, cells, stamp));
  return ApplyOutcome(changes > 0 ? "applied" : "stale");
}

Result<ApplyOutcome> apply_lww(StoreSession& s, const SyncOp& op, const SyncedTable& t) {
  VMR_ASSIGN_OR_RETURN(const bool logged, op_exists(s, op.device_key, op.seq));
  if (logged) return ApplyOutcome("skipped");
  const Stamp stamp{op.hlc, op.device_key};
  VMR_ASSIGN_OR_RETURN(const Cells cells, read_row_cells(s, std::string(t.name), op.pk));
  Result<ApplyOutcome> outcome = op.op == "delete" ? apply_lww_delete(s, op, t, stamp, cells)
                                                   : apply_lww_upsert(s, op, t, stamp, cells);
  if (!outcome.ok()) return outcome;
  VMR_TRY(insert_sync_op(s, op));
  return outcome;
}

Result<ApplyOutcome> apply_ledger(StoreSession& s, const SyncOp& op) {
  LedgerFields incoming = ledger_fields_from_columns(&op.columns);
  VMR_ASSIGN_OR_RETURN(const std::optional<LedgerFields> stored, read_ledger_entry(s, op.device_key, op.seq));
  if (!stored) {
    VMR_ASSIGN_OR_RETURN(const bool logged, op_exists(s, op.device_key, op.seq));
    if (logged) return ApplyOutcome("skipped");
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
  VMR_ASSIGN_OR_RETURN(PreparedStatement * counter, s.statement("SELECT count(*) FROM records.field_capture WHERE id = ?"));
  VMR_ASSIGN_OR_RETURN(const int64_t count, query_row_count_by_key(*counter, id));
  VMR_ASSIGN_OR_RETURN(const bool logged, op_exists(s, op.device_key, op.seq));
  if (count > 0) {
    if (logged) return ApplyOutcome("skipped");
    // A relayed copy: the row keeps the earliest stamp any copy carried, so
    // the row is the same whichever copy arrived first.
    VMR_TRY(s.execute("UPDATE records.field_capture SET created_hlc = ? WHERE id = ? AND created_hlc > ?",
                      {text(op.hlc), text(id), text(op.hlc)}));
    VMR_TRY(insert_sync_op(s, op));
    return ApplyOutcome("skipped");
  }
  if (logged) return ApplyOutcome("skipped");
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
