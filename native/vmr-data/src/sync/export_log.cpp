#include "sync/export_log.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <queue>
#include <string_view>

#include "core/rows.h"
#include "sync/sync_op.h"
#include "vmr/common/encoding.h"

namespace vmr::data {

namespace {

// One statement, finalized when it goes.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt); }
};

// A connection that only reads, inside one read transaction while it lives.
class LogFile {
 public:
  ~LogFile() {
    if (!db_) return;
    if (in_transaction_) (void)sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
  }
  bool open(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK)
      return false;
    sqlite3_busy_timeout(db_, 5000);
    if (sqlite3_exec(db_, "PRAGMA query_only = 1", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    in_transaction_ = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    return in_transaction_;
  }
  bool prepare(const char* sql, Statement& out) {
    return sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &out.stmt, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3* db_ = nullptr;
  bool in_transaction_ = false;
};

// A column that must be text (valid UTF-8) as the engine would read it.
bool column_text(sqlite3_stmt* stmt, int i, std::string& out) {
  if (sqlite3_column_type(stmt, i) != SQLITE_TEXT) return false;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  std::string_view text(p, static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
  if (!is_valid_utf8(text)) return false;
  out.assign(text);
  return true;
}

bool bind_text(sqlite3_stmt* stmt, int i, std::string_view text) {
  return sqlite3_bind_text(stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

// Steps `stmt`; 1 with a row, 0 at the end, -1 on an error.
int step(sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return 1;
  return rc == SQLITE_DONE ? 0 : -1;
}

// The device keys of the log, in byte order: one seek on the key each.
std::optional<std::vector<std::pair<std::string, int64_t>>> heads(LogFile& log) {
  Statement unkeyed, first, next, top;
  // The engine refuses a row without a device; so does the caller's query.
  if (!log.prepare("SELECT 1 FROM sync_ops WHERE device_key IS NULL LIMIT 1", unkeyed) || step(unkeyed.stmt) != 0)
    return std::nullopt;
  if (!log.prepare("SELECT min(device_key) FROM sync_ops", first) ||
      !log.prepare("SELECT min(device_key) FROM sync_ops WHERE device_key > ?1", next) ||
      !log.prepare("SELECT max(seq) FROM sync_ops WHERE device_key = ?1", top))
    return std::nullopt;
  std::vector<std::pair<std::string, int64_t>> out;
  sqlite3_stmt* ask = first.stmt;
  for (;;) {
    if (step(ask) != 1) return std::nullopt;
    if (sqlite3_column_type(ask, 0) == SQLITE_NULL) break;
    std::string key;
    if (!column_text(ask, 0, key)) return std::nullopt;
    sqlite3_reset(ask);
    sqlite3_reset(top.stmt);
    if (!bind_text(top.stmt, 1, key) || step(top.stmt) != 1 || sqlite3_column_type(top.stmt, 0) != SQLITE_INTEGER)
      return std::nullopt;
    out.emplace_back(key, sqlite3_column_int64(top.stmt, 0));
    ask = next.stmt;
    sqlite3_reset(ask);
    if (!bind_text(ask, 1, key)) return std::nullopt;
  }
  return out;
}

// One device's operations above its position, in seq order. `lead` is the
// highest hlc of the run up to and including `head`: runs are merged by it,
// so each device's operations leave in seq order even where its stamps fall.
struct DeviceRun {
  std::string device_key;
  Statement rows;
  SyncOp head;  // the next operation, while `live`
  std::string columns;
  std::string lead;
  bool live = false;
};

// Reads the next operation of `run`; false on an error or a value of an
// unexpected type (the run is then not live either).
bool advance(DeviceRun& run) {
  sqlite3_stmt* s = run.rows.stmt;
  const int got = step(s);
  run.live = false;
  if (got == 0) return true;
  if (got < 0 || sqlite3_column_type(s, 0) != SQLITE_INTEGER) return false;
  SyncOp& op = run.head;
  op.device_key = run.device_key;
  op.seq = sqlite3_column_int64(s, 0);
  if (!column_text(s, 1, op.hlc) || !column_text(s, 2, op.table_name) || !column_text(s, 3, op.pk) ||
      !column_text(s, 4, op.op) || !column_text(s, 5, run.columns))
    return false;
  if (run.lead < op.hlc) run.lead = op.hlc;
  run.live = true;
  return true;
}

bool runs_before(const DeviceRun* a, const DeviceRun* b) {
  if (int c = a->lead.compare(b->lead); c != 0) return c < 0;
  if (int c = a->device_key.compare(b->device_key); c != 0) return c < 0;
  return a->head.seq < b->head.seq;
}

}  // namespace

std::optional<std::string> sqlite_records_file(const Connection& con) {
  auto stmt = prepare(con, "SELECT path FROM duckdb_databases() WHERE database_name = 'records' AND type = 'sqlite'");
  if (!stmt.ok()) return std::nullopt;
  auto path = query_row_optional_text(*stmt);
  if (!path.ok() || !*path || (*path)->empty()) return std::nullopt;
  return **path;
}

std::optional<std::vector<std::pair<std::string, int64_t>>> read_log_heads(const std::string& file) {
  LogFile log;
  if (!log.open(file)) return std::nullopt;
  return heads(log);
}

std::optional<std::string> read_log_export(const std::string& file, const VersionVector& since,
                                           const ExportFilter& filter, std::optional<int64_t> limit) {
  LogFile log;
  if (!log.open(file)) return std::nullopt;
  auto devices = heads(log);
  if (!devices) return std::nullopt;
  Statement held;
  if (filter.held_table &&
      !log.prepare("SELECT 1 FROM coll_held WHERE device_key = ?1 AND seq = ?2", held))
    return std::nullopt;

  // Each device with operations above its position, read in seq order.
  std::vector<std::unique_ptr<DeviceRun>> runs;
  auto later = [](const DeviceRun* a, const DeviceRun* b) { return runs_before(b, a); };
  std::priority_queue<DeviceRun*, std::vector<DeviceRun*>, decltype(later)> next(later);
  for (auto& [key, top] : *devices) {
    auto at = since.find(key);
    const int64_t from = at == since.end() ? 0 : at->second;
    if (top <= from) continue;
    auto run = std::make_unique<DeviceRun>();
    run->device_key = key;
    if (!log.prepare("SELECT seq, hlc, table_name, pk, op, columns_json FROM sync_ops\n"
                     " WHERE device_key = ?1 AND seq > ?2 ORDER BY seq",
                     run->rows) ||
        !bind_text(run->rows.stmt, 1, key) || sqlite3_bind_int64(run->rows.stmt, 2, from) != SQLITE_OK ||
        !advance(*run))
      return std::nullopt;
    if (run->live) next.push(run.get());
    runs.push_back(std::move(run));
  }

  auto leaves = [&](const SyncOp& op) -> std::optional<bool> {
    if (op.table_name.rfind("c_", 0) != 0) return true;
    if (std::find(filter.replicated.begin(), filter.replicated.end(), op.table_name) != filter.replicated.end())
      return true;
    if (!held.stmt) return false;
    sqlite3_reset(held.stmt);
    if (!bind_text(held.stmt, 1, op.device_key) || sqlite3_bind_int64(held.stmt, 2, op.seq) != SQLITE_OK)
      return std::nullopt;
    const int got = step(held.stmt);
    if (got < 0) return std::nullopt;
    return got == 1;
  };

  std::string body;
  int64_t written = 0;
  while (!next.empty() && (!limit || written < *limit)) {
    DeviceRun* run = next.top();
    next.pop();
    std::optional<bool> out = leaves(run->head);
    if (!out) return std::nullopt;
    if (*out) {
      if (auto parsed = parse_json_text(run->columns); parsed.ok() && parsed->is_object())
        run->head.columns = std::move(parsed->as_object());
      else
        run->head.columns.clear();
      append_sync_op_line(run->head, body);
      ++written;
    }
    if (!advance(*run)) return std::nullopt;
    if (run->live) next.push(run);
  }
  return body;
}

}  // namespace vmr::data
