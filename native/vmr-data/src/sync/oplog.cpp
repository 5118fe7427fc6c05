#include "sync/oplog.h"

#include <mutex>
#include <unordered_map>

#include "sync/batch_merge.h"
#include "sync/catalogue.h"
#include "sync/records_file.h"

namespace vmr::data {

Result<PreparedStatement*> StoreSession::statement(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    VMR_ASSIGN_OR_RETURN(PreparedStatement stmt, prepare(con_, sql));
    it = cache_.emplace(sql, std::move(stmt)).first;
  }
  return &it->second;
}

Result<uint64_t> StoreSession::execute(const std::string& sql, const BindValues& values) {
  VMR_ASSIGN_OR_RETURN(PreparedStatement * stmt, statement(sql));
  return execute_with_params(*stmt, values);
}

bool stamp_is_newer(std::string_view a_hlc, std::string_view a_device, std::string_view b_hlc,
                    std::string_view b_device) {
  int c = a_hlc.compare(b_hlc);
  if (c != 0) return c > 0;
  return a_device.compare(b_device) > 0;
}

Result<bool> op_exists(StoreSession& s, std::string_view device_key, int64_t seq) {
  VMR_ASSIGN_OR_RETURN(PreparedStatement * stmt,
                       s.statement("SELECT count(*) FROM records.sync_ops WHERE device_key = ? AND seq = ?"));
  VMR_ASSIGN_OR_RETURN(int64_t n,
                       query_row_op_seen(*stmt, {BindValue::text(std::string(device_key)), BindValue::bigint(seq)}));
  return n > 0;
}

Status insert_sync_op(StoreSession& s, const SyncOp& op) {
  auto r = s.execute("INSERT INTO records.sync_ops VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     {BindValue::text(op.device_key), BindValue::bigint(op.seq),
                      BindValue::text(op.hlc), BindValue::text(op.table_name),
                      BindValue::text(op.pk), BindValue::text(op.op),
                      BindValue::text(columns_json_text(op.columns)),
                      BindValue::text(iso_utc_now())});
  if (!r.ok()) return r.error();
  return {};
}

Result<SyncOp> sync_op_without_columns(const Row& row) {
  SyncOp op;
  VMR_ASSIGN_OR_RETURN(op.device_key, row.text(0));
  VMR_ASSIGN_OR_RETURN(op.seq, row.integer(1));
  VMR_ASSIGN_OR_RETURN(op.hlc, row.text(2));
  VMR_ASSIGN_OR_RETURN(op.table_name, row.text(3));
  VMR_ASSIGN_OR_RETURN(op.pk, row.text(4));
  VMR_ASSIGN_OR_RETURN(op.op, row.text(5));
  return op;
}

namespace {

// The log only grows (rows are never deleted and no statement changes a
// stored hlc or seq), so the newest hlc and a device's highest seq only
// rise. Each is read first above a bound remembered from an earlier read:
// when some row lies at or above the bound, the maximum of those rows is the
// maximum of the whole log, read through the (device_key, seq) key for the
// sequence and without carrying the log into the engine for the stamp. When
// no row does (another store, a rolled-back batch), the whole log is read.
// A bound is only ever a starting point, never an answer.
class Bounds {
 public:
  std::optional<std::string> get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& key, std::string value) {
    std::lock_guard lock(mutex_);
    if (map_.size() >= 256) map_.clear();
    map_[key] = std::move(value);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> map_;
};

Bounds& bounds() {
  static Bounds b;
  return b;
}

// What `read` makes of the first row of the statement; none when it answers
// no row. A failure to prepare, run or read is the error.
template <typename T, typename Read>
Result<std::optional<T>> read_first(StoreSession& s, const std::string& sql, const BindValues& values, Read read) {
  VMR_ASSIGN_OR_RETURN(PreparedStatement * stmt, s.statement(sql));
  VMR_ASSIGN_OR_RETURN(RowCursor rows, query_rows_with_params(*stmt, values));
  VMR_ASSIGN_OR_RETURN(std::optional<Row> row, rows_next(rows));
  if (!row) return std::optional<T>();
  VMR_ASSIGN_OR_RETURN(T value, read(*row));
  return std::optional<T>(std::move(value));
}

// The value of a one-row aggregate such as max(...); none when it is NULL.
template <typename T, typename Read>
Result<std::optional<T>> read_aggregate(StoreSession& s, const std::string& sql, const BindValues& values,
                                        Read read) {
  VMR_ASSIGN_OR_RETURN(std::optional<std::optional<T>> value, read_first<std::optional<T>>(s, sql, values, read));
  if (!value) return std::optional<T>();
  return std::move(*value);
}

// Outside a transaction of the connection's own, the log's committed state
// is what a read gives: it is read from the records file directly, through
// its hlc index and its (device_key, seq) key, so the read costs the same on
// a log of any length, the first read after an open included. None when that
// cannot answer as the engine would (no SQLite store, a value of another
// type, any SQLite error): the engine reads the log then.
std::optional<LogTop> committed_log_top(StoreSession& s, std::string_view device_key) {
  if (has_open_transaction(s.connection())) return std::nullopt;
  std::optional<std::string> file = attached_records_file(s.connection());
  if (!file) return std::nullopt;
  auto top = read_log_top(*file, device_key);
  if (!top.ok() || !*top) return std::nullopt;
  return std::move(**top);
}

}  // namespace

Result<std::optional<std::string>> max_op_hlc(StoreSession& s) {
  if (std::optional<LogTop> top = committed_log_top(s, "")) return std::move(top->newest_hlc);
  auto text = [](const Row& r) { return r.opt_text(0); };
  const std::string key = "hlc\n" + std::to_string(reinterpret_cast<uintptr_t>(&s.connection()));
  if (auto bound = bounds().get(key)) {
    VMR_ASSIGN_OR_RETURN(std::optional<std::string> v,
                         read_aggregate<std::string>(s, "SELECT max(hlc) FROM records.sync_ops WHERE hlc >= ?",
                                                     {BindValue::text(*bound)}, text));
    if (v) {
      bounds().put(key, *v);
      return v;
    }
  }
  VMR_ASSIGN_OR_RETURN(std::optional<std::string> v,
                       read_aggregate<std::string>(s, "SELECT max(hlc) FROM records.sync_ops", {}, text));
  if (v) bounds().put(key, *v);
  return v;
}

Result<int64_t> next_op_seq(StoreSession& s, std::string_view device_key) {
  if (std::optional<LogTop> top = committed_log_top(s, device_key)) return top->next_seq;
  auto integer = [](const Row& r) { return r.opt_integer(0); };
  const std::string key = "seq\n" + std::string(device_key);
  const BindValue device = BindValue::text(std::string(device_key));
  std::optional<int64_t> max;
  if (auto bound = bounds().get(key)) {
    VMR_ASSIGN_OR_RETURN(max, read_aggregate<int64_t>(
                                  s, "SELECT max(seq) FROM records.sync_ops WHERE device_key = ? AND seq >= ?",
                                  {device, BindValue::bigint(std::stoll(*bound))}, integer));
  }
  if (!max) {
    VMR_ASSIGN_OR_RETURN(max, read_aggregate<int64_t>(s, "SELECT max(seq) FROM records.sync_ops WHERE device_key = ?",
                                                      {device}, integer));
  }
  if (!max) return int64_t{1};
  bounds().put(key, std::to_string(*max));
  return *max + 1;
}

Result<std::optional<Stamp>> read_cell_clock(StoreSession& s, std::string_view table, std::string_view pk,
                                             std::string_view column) {
  return read_first<Stamp>(s,
                           "SELECT hlc, device_key FROM records.sync_cells\n"
                           "          WHERE table_name = ? AND pk = ? AND column_name = ?",
                           {BindValue::text(std::string(table)), BindValue::text(std::string(pk)),
                            BindValue::text(std::string(column))},
                           [](const Row& r) -> Result<Stamp> {
                             VMR_ASSIGN_OR_RETURN(std::string hlc, r.text(0));
                             VMR_ASSIGN_OR_RETURN(std::string device, r.text(1));
                             return Stamp{std::move(hlc), std::move(device)};
                           });
}

Result<std::optional<LedgerFields>> read_ledger_entry(StoreSession& s, std::string_view device_key,
                                                      int64_t seq) {
  return read_first<LedgerFields>(
      s,
      "SELECT entry_date, account, amount_cents, currency, memo, reverses\n"
      "           FROM records.accounting_entry WHERE device_key = ? AND seq = ?",
      {BindValue::text(std::string(device_key)), BindValue::bigint(seq)}, [](const Row& r) -> Result<LedgerFields> {
        LedgerFields f;
        for (uint64_t i = 0; i < f.size(); ++i) {
          if (i == 2) {
            VMR_ASSIGN_OR_RETURN(std::optional<int64_t> amount, r.opt_integer(i));
            if (amount) f[i] = std::to_string(*amount);
          } else {
            VMR_ASSIGN_OR_RETURN(f[i], r.opt_text(i));
          }
        }
        return f;
      });
}

}  // namespace vmr::data
