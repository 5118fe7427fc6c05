#include "sync/export_log.h"

#include <algorithm>
#include <memory>
#include <queue>
#include <string_view>

#include "engine/rows.h"
#include "sqlite/handle.h"
#include "sync/batch_merge.h"
#include "sync/records_file.h"
#include "sync/sync_op.h"
#include "vmr/common/encoding.h"

namespace vmr::data {

namespace {

// A connection that only reads, inside one read transaction while it lives.
class LogFile {
 public:
  ~LogFile() {
    if (db_ && !db_->idle()) (void)db_->exec("COMMIT");
  }
  bool open(const std::string& file) {
    auto db = SqliteHandle::open(file);
    if (!db.ok()) return false;
    db_ = std::move(*db);
    return db_->exec("PRAGMA query_only = 1").ok() && db_->exec("BEGIN").ok();
  }
  SqliteHandle& handle() { return *db_; }
  bool prepare(const char* sql, SqliteStatement& out) {
    auto st = db_->prepare(sql);
    if (!st.ok()) return false;
    out = std::move(*st);
    return true;
  }

 private:
  std::unique_ptr<SqliteHandle> db_;
};

// A column that must be text (valid UTF-8) as the engine would read it.
bool column_text(const SqliteStatement& st, int i, std::string& out) {
  if (st.type(i) != SqliteType::text) return false;
  std::string_view text = st.column_text(i);
  if (!is_valid_utf8(text)) return false;
  out.assign(text);
  return true;
}

// Steps `st`; 1 with a row, 0 at the end, -1 on an error.
int step(SqliteStatement& st) {
  Result<bool> row = st.step();
  if (!row.ok()) return -1;
  return *row ? 1 : 0;
}

// The device keys of the log, in byte order: one seek on the key each,
// through statements `db` keeps, inside the caller's read transaction.
std::optional<std::vector<std::pair<std::string, int64_t>>> heads(SqliteHandle& db) {
  auto unkeyed = db.cached("SELECT 1 FROM sync_ops WHERE device_key IS NULL LIMIT 1");
  auto first = db.cached("SELECT min(device_key) FROM sync_ops");
  auto next = db.cached("SELECT min(device_key) FROM sync_ops WHERE device_key > ?1");
  auto top = db.cached("SELECT max(seq) FROM sync_ops WHERE device_key = ?1");
  if (!unkeyed.ok() || !first.ok() || !next.ok() || !top.ok()) return std::nullopt;
  // The engine refuses a row without a device; so does the caller's query.
  {
    SqliteRun q(**unkeyed);
    Result<bool> row = q.next();
    if (!row.ok() || *row) return std::nullopt;
  }
  std::vector<std::pair<std::string, int64_t>> out;
  std::string key;
  for (bool any = false;; any = true) {
    {
      SqliteRun q(any ? **next : **first);
      if (any) q.text(key);
      Result<bool> row = q.next();
      if (!row.ok() || !*row) return std::nullopt;
      if (q.type(0) == SqliteType::null) break;
      if (q.type(0) != SqliteType::text || !is_valid_utf8(q.column_text(0))) return std::nullopt;
      key.assign(q.column_text(0));
    }
    SqliteRun q(**top);
    q.text(key);
    Result<bool> row = q.next();
    if (!row.ok() || !*row || q.type(0) != SqliteType::integer) return std::nullopt;
    out.emplace_back(key, q.column_int(0));
  }
  return out;
}

// One device's operations above its position, in seq order. `lead` is the
// highest hlc of the run up to and including `head`: runs are merged by it,
// so each device's operations leave in seq order even where its stamps fall.
struct DeviceRun {
  std::string device_key;
  SqliteStatement rows;
  SyncOp head;  // the next operation, while `live`
  std::string columns;
  std::string lead;
  bool live = false;
};

// Reads the next operation of `run`; false on an error or a value of an
// unexpected type (the run is then not live either).
bool advance(DeviceRun& run) {
  SqliteStatement& s = run.rows;
  const int got = step(s);
  run.live = false;
  if (got == 0) return true;
  if (got < 0 || s.type(0) != SqliteType::integer) return false;
  SyncOp& op = run.head;
  op.device_key = run.device_key;
  op.seq = s.column_int(0);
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

std::optional<std::string> sqlite_records_file(const Connection& con) { return attached_records_file(con); }

std::optional<std::vector<std::pair<std::string, int64_t>>> read_log_heads(const std::string& file) {
  // Every batch received reads the heads (its receipt check), and every sync
  // the version vector they make: the kept connection reads them without
  // opening the file and reading its schema again.
  std::optional<std::vector<std::pair<std::string, int64_t>>> out;
  if (!read_store(file, [&](SqliteHandle& db) { out = heads(db); })) return std::nullopt;
  return out;
}

std::optional<std::string> read_log_export(const std::string& file, const VersionVector& since,
                                           const ExportFilter& filter, std::optional<int64_t> limit) {
  LogFile log;
  if (!log.open(file)) return std::nullopt;
  auto devices = heads(log.handle());
  if (!devices) return std::nullopt;
  SqliteStatement held;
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
        !run->rows.bind_text(1, key).ok() || !run->rows.bind_int(2, from).ok() ||
        !advance(*run))
      return std::nullopt;
    if (run->live) next.push(run.get());
    runs.push_back(std::move(run));
  }

  auto leaves = [&](const SyncOp& op) -> std::optional<bool> {
    if (op.table_name.rfind("c_", 0) != 0) return true;
    if (std::find(filter.replicated.begin(), filter.replicated.end(), op.table_name) != filter.replicated.end())
      return true;
    if (!filter.held_table) return false;
    held.reset();
    if (!held.bind_text(1, op.device_key).ok() || !held.bind_int(2, op.seq).ok()) return std::nullopt;
    const int got = step(held);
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
