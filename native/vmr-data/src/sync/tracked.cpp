#include "sync/tracked.h"

#include <memory>
#include <span>

#include "sync/batch_merge.h"
#include "sync/capture.h"
#include "sync/catalogue.h"
#include "sync/device_key.h"
#include "sync/hlc.h"
#include "sync/merge.h"
#include "sync/oplog.h"
#include "sync/records_file.h"
#include "vmr/common/files.h"

namespace vmr::data {

namespace {

struct Checked {
  SyncedTable table;
  std::string op;
  std::string pk;  // lww key or capture id; ledger keys are assigned later
  Json::Object columns;
  std::optional<std::string> reverses;  // a text `reverses` to check under the lock
};

std::optional<std::string> optional_text_member(const Json& body, std::string_view key) {
  const Json* m = body.find(key);
  if (m && m->is_string()) return m->as_string();
  return std::nullopt;
}

Status read_columns(const Json& body, Json::Object& out) {
  const Json* cols = body.find("columns");
  if (!cols) return {};
  if (!cols->is_object()) return make_error("columns must be an object");
  out = cols->as_object();
  return {};
}

Error not_writable(std::string_view column, std::string_view table) {
  return make_error(backtick(column) + " is not a writable column of " + backtick(table));
}

std::optional<int64_t> whole_cents(const Json& v) {
  if (v.is_integer()) return v.get_i64();
  if (v.is_string()) return parse_signed_decimal(v.as_string());
  return std::nullopt;
}

Result<Checked> check_body(std::string_view table_name, const Json& body) {
  auto t = synced_table(table_name);
  if (!t) return not_a_synced_table(table_name);
  Checked c{*t, {}, {}, {}, {}};
  auto op = optional_text_member(body, "op");
  switch (t->policy) {
    case SyncPolicy::lww: {
      c.op = op.value_or("upsert");
      if (c.op != "upsert" && c.op != "delete") return make_error("op must be `upsert` or `delete`");
      VMR_TRY(read_columns(body, c.columns));
      if (auto id = optional_text_member(body, "id")) {
        c.pk = *id;
      } else if (!body.find("id") && optional_text_member(body, "pk")) {
        c.pk = *optional_text_member(body, "pk");
      } else {
        auto inner = c.columns.find(std::string_view("id"));
        if (inner == c.columns.end() || !inner->second.is_string())
          return make_error("a record write needs `id`");
        c.pk = inner->second.as_string();
      }
      for (const auto& [name, value] : c.columns)
        if (!is_writable_column(table_name, name)) return not_writable(name, table_name);
      break;
    }
    case SyncPolicy::ledger: {
      c.op = op.value_or("insert");
      if (c.op != "insert")
        return make_error("an accounting entry is immutable: `" + c.op +
                          "` is refused — correct it with a new entry whose `reverses` names this one");
      if (body.find("id") || body.find("pk"))
        return make_error("an entry's key is `(device_key, seq)` and is assigned by the writing root — "
                          "a caller cannot address an existing entry");
      VMR_TRY(read_columns(body, c.columns));
      for (const auto& [name, value] : c.columns)
        if (!is_writable_column(table_name, name)) return not_writable(name, table_name);
      auto account = c.columns.find(std::string_view("account"));
      if (account == c.columns.end() || !account->second.is_string() || account->second.as_string().empty())
        return make_error("an entry needs an `account`");
      auto amount = c.columns.find(std::string_view("amount_cents"));
      std::optional<int64_t> cents;
      if (amount != c.columns.end()) cents = whole_cents(amount->second);
      if (!cents) return make_error("`amount_cents` must be a whole number of cents");
      // The operation carries the amount as the whole number the entry
      // stores, so "+12" or "007" travels as 12 and the operation always
      // equals the entry it wrote (no false conflict when it comes back).
      amount->second = Json(*cents);
      auto reverses = c.columns.find(std::string_view("reverses"));
      if (reverses != c.columns.end() && reverses->second.is_string()) c.reverses = reverses->second.as_string();
      break;
    }
    case SyncPolicy::capture: {
      c.op = op.value_or("insert");
      if (c.op != "insert")
        return make_error("a field capture is immutable: `" + c.op +
                          "` is refused — a capture is a thing that happened, and correcting it means "
                          "recording another");
      VMR_TRY(read_columns(body, c.columns));
      std::string given;
      if (auto id = optional_text_member(body, "id")) {
        given = *id;
      } else if (!body.find("id")) {
        given = optional_text_member(body, "pk").value_or("");
      }
      for (char& ch : given)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      const Json capture(c.columns);
      VMR_ASSIGN_OR_RETURN(c.pk, validate_capture(body.find("columns") ? &capture : nullptr, given));
      break;
    }
  }
  return c;
}

// The reply to a write whose operation `op` ended with `outcome`.
Json reply_for(const Checked& c, const SyncOp& op, std::string_view outcome) {
  Json::Object reply;
  if (c.table.policy == SyncPolicy::ledger) reply.emplace("key", Json(op.pk));
  if (c.table.policy == SyncPolicy::capture) reply.emplace("id", Json(op.pk));
  reply.emplace("ok", Json(true));
  reply.emplace("op", sync_op_to_json(op));
  reply.emplace("outcome", Json(std::string(outcome)));
  return Json(std::move(reply));
}

// The operation of the write, stamped and numbered from the log's top.
SyncOp local_op(const Checked& c, const std::string& device_key, const std::optional<std::string>& last, int64_t seq) {
  SyncOp op;
  op.device_key = device_key;
  op.hlc = hlc_tick(unix_ms_now(), last);
  op.seq = seq;
  op.table_name = std::string(c.table.name);
  op.op = c.op;
  op.columns = c.columns;
  op.pk = c.table.policy == SyncPolicy::ledger ? format_entry_key(device_key, op.seq) : c.pk;
  return op;
}

// The write made on the store's SQLite file directly, in one write
// transaction of its own (BEGIN IMMEDIATE ... COMMIT): the reverses check,
// the log's top and the merge all inside it, through the file's indexes, with
// the set-based merge that gives what apply_sync_op gives. None, with nothing
// written, when this path does not answer exactly as the engine's would: the
// merge does not take the operation, a value reads otherwise, a `reverses`
// names no entry (the engine's path gives the message), or any SQLite error.
// The device key is read (or created) as the engine's path would, after the
// reverses check.
std::optional<Json> write_on_store(const std::string& store, const std::string& directory, const Checked& c) {
  auto opened = SetBasedMerge::open(store);
  if (!opened.ok()) return std::nullopt;
  std::unique_ptr<SetBasedMerge> merge = std::move(*opened);  // rolls back unless committed
  if (c.reverses) {
    auto target = parse_entry_key(*c.reverses);
    if (!target) return std::nullopt;
    auto found = merge->has_ledger_entry(target->first, target->second);
    if (!found.ok() || !*found) return std::nullopt;
  }
  auto device_key = load_or_create_device_key(directory);
  if (!device_key.ok()) return std::nullopt;
  auto top = merge->log_top(*device_key);
  if (!top.ok() || !*top) return std::nullopt;
  SyncOp op = local_op(c, *device_key, (*top)->newest_hlc, (*top)->next_seq);
  auto added = merge->add(std::span<const SyncOp>(&op, 1));
  if (!added.ok() || !*added) return std::nullopt;
  if (!merge->commit().ok()) return std::nullopt;
  const MergeCounts& n = merge->counts();
  const std::string_view outcome = n.applied ? "applied" : n.stale ? "stale" : n.skipped ? "skipped" : "conflict";
  return reply_for(c, op, outcome);
}

}  // namespace

Result<Json> write_tracked_record(const SharedDatabase& db, std::string_view table, const Json& body) {
  VMR_ASSIGN_OR_RETURN(Checked c, check_body(table, body));
  VMR_ASSIGN_OR_RETURN(DatabaseGuard guard, db->lock());
  StoreSession s(guard.connection());

  if (std::optional<std::string> store = attached_records_file(guard.connection())) {
    if (std::optional<Json> reply = write_on_store(*store, parent_dir(guard->path), c)) return std::move(*reply);
  }

  // Through the engine: the store is not a SQLite file, or the direct path
  // left the write to this one (which answers as it always has).
  if (c.reverses) {
    auto target = parse_entry_key(*c.reverses);
    if (!target) return make_error("`reverses` must be an entry key `<device_key>:<seq>`");
    VMR_ASSIGN_OR_RETURN(std::optional<LedgerFields> reversed, read_ledger_entry(s, target->first, target->second));
    if (!reversed)
      return make_error("`reverses` names `" + *c.reverses + "`, which is not an entry here");
  }

  VMR_ASSIGN_OR_RETURN(std::string device_key, load_or_create_device_key(parent_dir(guard->path)));
  VMR_ASSIGN_OR_RETURN(std::optional<std::string> last, max_op_hlc(s));
  VMR_ASSIGN_OR_RETURN(int64_t seq, next_op_seq(s, device_key));
  SyncOp op = local_op(c, device_key, last, seq);

  VMR_TRY(s.execute_batch("BEGIN TRANSACTION"));
  Result<ApplyOutcome> outcome = apply_sync_op(s, op);
  if (!outcome.ok()) {
    (void)s.execute_batch("ROLLBACK");
    return outcome.error();
  }
  VMR_TRY(s.execute_batch("COMMIT"));
  return reply_for(c, op, *outcome);
}

}  // namespace vmr::data
