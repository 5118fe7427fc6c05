/*
 * Lists ledger collisions waiting for a decision and settles one at a time. Both entry points take
 * the database lock first and hold it until they return. Settling reads the parked JSON, then
 * inside one transaction optionally overwrites the ledger entry and its logged operation with the
 * remote version, and removes the parked row. An error from any of those steps rolls all of them
 * back, so the conflict stays open.
 */
#include "sync/conflicts.h"

#include "engine/errors.h"
#include "engine/rows.h"
#include "sync/catalogue.h"
#include "sync/ledger.h"
#include "sync/oplog.h"

namespace vmr::data {

Result<Json> list_pending_conflicts(const SharedDatabase& db) {
  VMR_ASSIGN_OR_RETURN(DatabaseGuard guard, db->lock());
  VMR_ASSIGN_OR_RETURN(
      PreparedStatement stmt,
      prepare(guard.connection(),
              "SELECT table_name, pk, column_name, hlc, device_key, value, reason, noticed_at\n"
              "           FROM records.pending_conflicts ORDER BY noticed_at, pk"));
  VMR_ASSIGN_OR_RETURN(RowCursor rows, query_rows_no_params(stmt));
  Json::Array items;
  for (;;) {
    VMR_ASSIGN_OR_RETURN(auto row, rows_next(rows));
    if (!row) break;
    VMR_ASSIGN_OR_RETURN(std::string table_name, row->text(0));
    VMR_ASSIGN_OR_RETURN(std::string pk, row->text(1));
    VMR_ASSIGN_OR_RETURN(std::string column_name, row->text(2));
    VMR_ASSIGN_OR_RETURN(std::string hlc, row->text(3));
    VMR_ASSIGN_OR_RETURN(std::string device_key, row->text(4));
    VMR_ASSIGN_OR_RETURN(auto value, row->opt_text(5));
    VMR_ASSIGN_OR_RETURN(std::string reason, row->text(6));
    VMR_ASSIGN_OR_RETURN(std::string noticed_at, row->text(7));
    // A null or unparsable value leaves this at its default, so one damaged row is still listed
    // and does not fail the whole reply.
    Json versions;
    if (value) {
      if (auto parsed = parse_json_text(*value); parsed.ok()) versions = std::move(*parsed);
    }
    Json::Object item;
    item.emplace("column_name", Json(std::move(column_name)));
    item.emplace("device_key", Json(std::move(device_key)));
    item.emplace("hlc", Json(std::move(hlc)));
    item.emplace("noticed_at", Json(std::move(noticed_at)));
    item.emplace("pk", Json(std::move(pk)));
    item.emplace("reason", Json(std::move(reason)));
    item.emplace("resolve_with", strings_to_json_array({"keep_local", "take_remote"}));
    item.emplace("table_name", Json(std::move(table_name)));
    item.emplace("versions", std::move(versions));
    items.push_back(Json(std::move(item)));
  }
  Json::Object reply;
  // The count has to be taken before the next statement moves the items away.
  reply.emplace("count", Json(static_cast<unsigned long long>(items.size())));
  reply.emplace("conflicts", Json(std::move(items)));
  return Json(std::move(reply));
}

namespace {

// Steps of a resolution inside its transaction; the caller rolls back on error.
Status apply_resolution(StoreSession& s, std::string_view pk, std::string_view choice,
                        const Json& parked, const std::string& device_key, int64_t seq) {
  // Keeping the local entry needs no write to the ledger or the log; that choice goes straight to
  // removing the parked row.
  if (choice == "take_remote") {
    const Json* remote = parked.find("remote");
    if (!remote || !remote->is_object()) return make_error("the parked conflict has no remote version");
    // The fields come back by position in the order the update binds them: date, account, amount,
    // currency, memo, reverses. The amount is held as text, so "1250" is turned into the integer
    // 1250 for its bigint column, and an absent amount stays null.
    LedgerFields f = ledger_fields_from_columns(&remote->as_object());
    std::optional<int64_t> amount;
    if (f[2]) amount = parse_signed_decimal(*f[2]);
    VMR_TRY(s.execute(
        "UPDATE records.accounting_entry SET entry_date = ?, account = ?, amount_cents = ?,\n"
        "                        currency = ?, memo = ?, reverses = ? WHERE device_key = ? AND seq = ?",
        {BindValue::opt_text(f[0]), BindValue::opt_text(f[1]), BindValue::opt_bigint(amount),
         BindValue::opt_text(f[3]), BindValue::opt_text(f[4]), BindValue::opt_text(f[5]),
         BindValue::text(device_key), BindValue::bigint(seq)}));
    // The log row for the same device and seq is rewritten as well, because exports read
    // columns_json from the log and not the ledger table. Without this, other devices would still
    // be sent the version that was just given up.
    VMR_TRY(s.execute("UPDATE records.sync_ops SET columns_json = ? WHERE device_key = ? AND seq = ?",
                      {BindValue::text(to_json_text(ledger_fields_json(f))), BindValue::text(device_key),
                       BindValue::bigint(seq)}));
  }
  // Runs for both choices and in the same transaction as the updates, so a conflict disappears
  // only together with its outcome.
  VMR_TRY(s.execute("DELETE FROM records.pending_conflicts WHERE table_name = ? AND pk = ?",
                    {BindValue::text("accounting_entry"), BindValue::text(std::string(pk))}));
  return {};
}

}  // namespace

Result<Json> resolve_conflict(const SharedDatabase& db, std::string_view pk, std::string_view choice) {
  if (choice != "keep_local" && choice != "take_remote")
    return make_error("choice must be `keep_local` or `take_remote`, not `" + std::string(choice) + "`");
  // The key is checked before the lock is taken. A pk of "k:7" splits into device "k" and seq 7,
  // which address the ledger and log rows, while the parked row is found by the whole text.
  auto key = parse_entry_key(pk);
  if (!key) return make_error(backtick(pk) + " is not an entry key `<device>:<seq>`");

  VMR_ASSIGN_OR_RETURN(DatabaseGuard guard, db->lock());
  StoreSession s(guard.connection());
  VMR_ASSIGN_OR_RETURN(PreparedStatement * stmt,
                       s.statement("SELECT value FROM records.pending_conflicts WHERE table_name = ? AND pk = ?"));
  VMR_ASSIGN_OR_RETURN(RowCursor rows, query_rows_with_params(*stmt, {BindValue::text("accounting_entry"),
                                                                      BindValue::text(std::string(pk))}));
  VMR_ASSIGN_OR_RETURN(std::optional<Row> parked_row, rows_next(rows));
  std::optional<std::string> value;
  if (parked_row) {
    VMR_ASSIGN_OR_RETURN(value, parked_row->opt_text(0));
  }
  // A missing row and a row whose value is null both end here, since neither holds a version to
  // choose from.
  if (!value) return make_error("no open conflict on " + backtick(pk));
  // Parsing comes before BEGIN, so unreadable JSON returns an error with no transaction to undo.
  VMR_ASSIGN_OR_RETURN(Json parked, parse_json_text(*value));

  VMR_TRY(s.execute_batch("BEGIN TRANSACTION"));
  if (Status st = apply_resolution(s, pk, choice, parked, key->first, key->second); !st.ok()) {
    (void)s.execute_batch("ROLLBACK");
    // The rollback result is ignored so that the caller gets the error that caused it.
    return st.error();
  }
  VMR_TRY(s.execute_batch("COMMIT"));
  log_line("sync: owner resolved ledger collision " + std::string(pk) + " — " + std::string(choice));

  Json::Object reply;
  reply.emplace("choice", Json(std::string(choice)));
  reply.emplace("ok", Json(true));
  reply.emplace("pk", Json(std::string(pk)));
  return Json(std::move(reply));
}

}  // namespace vmr::data
