#include "sync/batch_merge.h"

#include <duckdb.h>

#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/errors.h"
#include "sync/capture.h"
#include "sync/catalogue.h"
#include "sync/ledger.h"
#include "vmr/common/json.h"

namespace vmr::data {

namespace {

constexpr std::string_view kTombstone = "__row";
constexpr std::string_view kLive = "__live";

using OptText = std::optional<std::string>;

// ---- staging tables ----------------------------------------------------------

// A temporary table filled through DuckDB's appender. Values are appended
// column by column, a row ended with end_row; the first failure is kept and
// reported by close().
class Stage {
 public:
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  Stage(Stage&& o) noexcept : app_(o.app_), error_(std::move(o.error_)) { o.app_ = nullptr; }
  ~Stage() {
    if (app_) duckdb_appender_destroy(&app_);
  }

  // CREATE OR REPLACE TEMP TABLE <name> (<columns>) and an appender on it.
  static Result<Stage> create(StoreSession& s, const std::string& name, const std::string& columns) {
    VMR_TRY(s.execute_batch("CREATE OR REPLACE TEMP TABLE " + name + " (" + columns + ")"));
    duckdb_appender app = nullptr;
    if (duckdb_appender_create_ext(s.connection().get(), "temp", "main", name.c_str(), &app) != DuckDBSuccess) {
      std::string message = app ? duckdb_appender_error(app) : "cannot append to " + name;
      if (app) duckdb_appender_destroy(&app);
      return make_error(message);
    }
    return Stage(app);
  }

  // An appender whose rows feed `sql`, which reads them as the table `name`
  // with the given columns (each VARCHAR, or BIGINT when its name is in
  // `integers`): the rows go straight into the statement, with no table
  // in between. The statement runs when the appender is closed, and again
  // for each large slice of rows before that.
  static Result<Stage> feeding(StoreSession& s, const std::string& sql, const std::string& name,
                               const std::vector<std::string>& columns, const std::set<std::string>& integers = {}) {
    std::vector<duckdb_logical_type> types;
    std::vector<const char*> names;
    for (const auto& c : columns) {
      types.push_back(duckdb_create_logical_type(integers.count(c) ? DUCKDB_TYPE_BIGINT : DUCKDB_TYPE_VARCHAR));
      names.push_back(c.c_str());
    }
    duckdb_appender app = nullptr;
    duckdb_state st = duckdb_appender_create_query(s.connection().get(), sql.c_str(), columns.size(), types.data(),
                                                   name.c_str(), names.data(), &app);
    for (auto& t : types) duckdb_destroy_logical_type(&t);
    if (st != DuckDBSuccess) {
      std::string message = app ? duckdb_appender_error(app) : "cannot prepare " + sql;
      if (app) duckdb_appender_destroy(&app);
      return make_error(message);
    }
    return Stage(app);
  }

  Stage& text(std::string_view v) {
    check(duckdb_append_varchar_length(app_, v.data(), v.size()));
    return *this;
  }
  Stage& opt_text(const OptText& v) {
    if (v) return text(std::string_view(*v));
    check(duckdb_append_null(app_));
    return *this;
  }
  Stage& bigint(int64_t v) {
    check(duckdb_append_int64(app_, v));
    return *this;
  }
  Stage& opt_bigint(const std::optional<int64_t>& v) {
    check(v ? duckdb_append_int64(app_, *v) : duckdb_append_null(app_));
    return *this;
  }
  Stage& opt_double(const std::optional<double>& v) {
    check(v ? duckdb_append_double(app_, *v) : duckdb_append_null(app_));
    return *this;
  }
  void end_row() { check(duckdb_appender_end_row(app_)); }

  // Flushes what was appended; the first failure's message.
  Status close() {
    if (!error_ && duckdb_appender_close(app_) != DuckDBSuccess) error_ = duckdb_appender_error(app_);
    if (error_) return make_error(*error_);
    return {};
  }

 private:
  explicit Stage(duckdb_appender app) : app_(app) {}
  void check(duckdb_state st) {
    if (st != DuckDBSuccess && !error_) {
      const char* e = duckdb_appender_error(app_);
      error_ = e && *e ? e : "appending to a staging table failed";
    }
  }
  duckdb_appender app_ = nullptr;
  std::optional<std::string> error_;
};

// Runs a query and hands each row to `each`; stops at the first error.
template <typename Each>
Status for_each_row(StoreSession& s, const std::string& sql, Each each) {
  VMR_ASSIGN_OR_RETURN(PreparedStatement stmt, prepare(s.connection(), sql));
  VMR_ASSIGN_OR_RETURN(RowCursor rows, query_rows_no_params(stmt));
  for (;;) {
    VMR_ASSIGN_OR_RETURN(auto row, rows_next(rows));
    if (!row) return {};
    VMR_TRY(each(*row));
  }
}

Status run(StoreSession& s, const std::string& sql) { return s.execute_batch(sql); }

// ---- the model of what the batch touches -------------------------------------

// A stamp whose texts live in the batch's operations or in the merge's pool
// of texts read from the store.
struct StampRef {
  std::string_view hlc, device_key;
};
bool newer(const StampRef& a, const StampRef& b) { return stamp_is_newer(a.hlc, a.device_key, b.hlc, b.device_key); }

struct Cell {
  StampRef stamp;
  bool stored = false;  // the row exists in records.sync_cells
  bool dirty = false;   // changed by this batch
};
using CellMap = std::map<std::string, Cell, std::less<>>;

// One row of an lww table. `reset`: the stored row is gone (deleted, maybe
// inserted anew), so the columns not in `assigned` are NULL rather than what
// the store holds.
struct RowState {
  std::string table, pk;
  bool stored = false;  // present before the batch
  bool exists = false;
  bool reset = false;
  std::map<std::string, OptText> assigned;
  CellMap cells;
};

struct LedgerState {
  LedgerFields fields;
};

struct CaptureState {
  bool exists = false;
  OptText created_hlc;
  bool stored = false;
  bool hlc_dirty = false;
};

struct NewCapture {
  const SyncOp* op;
  std::string id;
};

std::string join_key(std::string_view a, std::string_view b) {
  std::string k(a);
  k.push_back('\0');
  k.append(b);
  return k;
}

std::string op_key(std::string_view device, int64_t seq) { return join_key(device, std::to_string(seq)); }

OptText member_text(const Json* obj, std::string_view key) {
  const Json* m = obj ? obj->find(key) : nullptr;
  if (m && m->is_string()) return m->as_string();
  return std::nullopt;
}

std::optional<double> member_double(const Json* obj, std::string_view key) {
  const Json* m = obj ? obj->find(key) : nullptr;
  if (m && m->is_number()) return m->as_double();
  return std::nullopt;
}

OptText canonical_member(const Json& capture, std::string_view key) {
  const Json* m = capture.find(key);
  if (m && !m->is_null()) return canonical_json(*m);
  return std::nullopt;
}

const Json* object_member(const Json& obj, std::string_view key) {
  const Json* m = obj.find(key);
  return m && m->is_object() ? m : nullptr;
}

class BatchMerge {
 public:
  BatchMerge(StoreSession& s, const std::vector<SyncOp>& ops) : s_(s), ops_(ops) {}

  Result<std::optional<MergeCounts>> run_all() {
    VMR_ASSIGN_OR_RETURN(bool fits, check_and_collect());
    if (!fits) return std::optional<MergeCounts>();
    VMR_TRY(load());
    // Stored cells may name columns; a name no column carries exactly sends
    // the batch to the per-operation merge, which reports it as it always has.
    for (auto& [key, row] : rows_)
      for (auto& [column, cell] : row.cells)
        if (merges_column(row.table, column) && !has_column(row.table, column)) return std::optional<MergeCounts>();
    MergeCounts counts;
    for (const SyncOp& op : ops_) {
      std::string_view outcome = decide(op);
      if (outcome == "stale") ++counts.stale;
      else if (outcome == "conflict") ++counts.conflicts;
      else if (outcome == "skipped") ++counts.skipped;
      else ++counts.applied;
    }
    VMR_TRY(write());
    VMR_TRY(drop_stages());
    return std::optional<MergeCounts>(counts);
  }

 private:
  static bool merges_column(const std::string& table, std::string_view column) {
    return column != kTombstone && column != kLive && is_writable_column(table, column);
  }
  bool has_column(const std::string& table, std::string_view column) const {
    auto it = columns_.find(table);
    if (it == columns_.end()) return false;
    for (const auto& c : it->second)
      if (c == column) return true;
    return false;
  }

  // Whether every operation can be merged here; gathers the keys to read.
  Result<bool> check_and_collect() {
    for (const SyncOp& op : ops_) {
      auto t = synced_table(op.table_name);
      if (!t) return false;
      if (t->policy == SyncPolicy::lww) lww_tables_.insert(op.table_name);
    }
    if (!lww_tables_.empty()) {
      std::string names;
      for (const auto& t : lww_tables_) names += (names.empty() ? "'" : ", '") + t + "'";
      VMR_TRY(for_each_row(s_,
                           "SELECT table_name, column_name FROM duckdb_columns() WHERE database_name = 'records' "
                           "AND schema_name = 'main' AND table_name IN (" + names + ") ORDER BY column_index",
                           [&](const Row& r) -> Status {
                             VMR_ASSIGN_OR_RETURN(std::string table, r.text(0));
                             VMR_ASSIGN_OR_RETURN(std::string column, r.text(1));
                             columns_[table].push_back(std::move(column));
                             return {};
                           }));
    }
    capture_ids_.resize(ops_.size());
    for (size_t i = 0; i < ops_.size(); ++i) {
      const SyncOp& op = ops_[i];
      const SyncedTable t = *synced_table(op.table_name);
      if (t.policy == SyncPolicy::lww) {
        if (op.op != "delete")
          for (const auto& member : op.columns)
            if (is_writable_column(op.table_name, member.first) && !has_column(op.table_name, member.first))
              return false;
        std::string key = join_key(op.table_name, op.pk);
        if (!rows_.count(key)) {
          RowState& row = rows_[key];
          row.table = op.table_name;
          row.pk = op.pk;
        }
      } else if (t.policy == SyncPolicy::capture) {
        const Json capture(op.columns);
        auto id = validate_capture(&capture, op.pk);
        if (!id.ok()) return false;
        capture_ids_[i] = *id;
        captures_.emplace(*id, CaptureState());
      }
      op_keys_.emplace(op_key(op.device_key, op.seq), &op);
    }
    return true;
  }

  Result<Stage> stage(const std::string& name, const std::string& columns) {
    stages_.push_back(name);
    return Stage::create(s_, name, columns);
  }

  Status load() {
    // Which operations the log holds already.
    VMR_ASSIGN_OR_RETURN(Stage keys, stage("vmr_batch_keys", "device_key VARCHAR, seq BIGINT"));
    for (const auto& [key, op] : op_keys_) keys.text(op->device_key).bigint(op->seq).end_row();
    VMR_TRY(keys.close());
    VMR_TRY(for_each_row(s_,
                         "SELECT o.device_key, o.seq FROM records.sync_ops o JOIN temp.main.vmr_batch_keys k "
                         "ON o.device_key = k.device_key AND o.seq = k.seq",
                         [&](const Row& r) -> Status {
                           VMR_ASSIGN_OR_RETURN(std::string device, r.text(0));
                           VMR_ASSIGN_OR_RETURN(int64_t seq, r.integer(1));
                           logged_.insert(op_key(device, seq));
                           return {};
                         }));

    if (!rows_.empty()) {
      VMR_ASSIGN_OR_RETURN(Stage touched, stage("vmr_batch_rows", "table_name VARCHAR, pk VARCHAR"));
      for (const auto& [key, row] : rows_) touched.text(row.table).text(row.pk).end_row();
      VMR_TRY(touched.close());
      VMR_TRY(for_each_row(
          s_,
          "SELECT c.table_name, c.pk, c.column_name, c.hlc, c.device_key FROM records.sync_cells c "
          "JOIN temp.main.vmr_batch_rows r ON c.table_name = r.table_name AND c.pk = r.pk",
          [&](const Row& r) -> Status {
            VMR_ASSIGN_OR_RETURN(std::string table, r.text(0));
            VMR_ASSIGN_OR_RETURN(std::string pk, r.text(1));
            VMR_ASSIGN_OR_RETURN(std::string column, r.text(2));
            VMR_ASSIGN_OR_RETURN(std::string hlc, r.text(3));
            VMR_ASSIGN_OR_RETURN(std::string device, r.text(4));
            auto it = rows_.find(join_key(table, pk));
            if (it != rows_.end()) it->second.cells[column] = Cell{StampRef{keep(std::move(hlc)), keep(std::move(device))}, true, false};
            return {};
          }));
      for (const auto& table : lww_tables_) {
        const std::string key_column(synced_table(table)->key_column);
        VMR_TRY(for_each_row(s_,
                             "SELECT DISTINCT t." + key_column + " FROM records." + table +
                                 " t JOIN temp.main.vmr_batch_rows r ON r.pk = t." + key_column +
                                 " WHERE r.table_name = '" + table + "'",
                             [&](const Row& r) -> Status {
                               VMR_ASSIGN_OR_RETURN(std::string pk, r.text(0));
                               auto it = rows_.find(join_key(table, pk));
                               if (it != rows_.end()) it->second.stored = it->second.exists = true;
                               return {};
                             }));
      }
    }

    if (has_policy(SyncPolicy::ledger)) {
      VMR_TRY(for_each_row(
          s_,
          "SELECT e.device_key, e.seq, e.entry_date, e.account, e.amount_cents, e.currency, e.memo, e.reverses "
          "FROM records.accounting_entry e JOIN temp.main.vmr_batch_keys k "
          "ON e.device_key = k.device_key AND e.seq = k.seq",
          [&](const Row& r) -> Status {
            VMR_ASSIGN_OR_RETURN(std::string device, r.text(0));
            VMR_ASSIGN_OR_RETURN(int64_t seq, r.integer(1));
            LedgerFields f;
            VMR_ASSIGN_OR_RETURN(f[0], r.opt_text(2));
            VMR_ASSIGN_OR_RETURN(f[1], r.opt_text(3));
            VMR_ASSIGN_OR_RETURN(auto amount, r.opt_integer(4));
            if (amount) f[2] = std::to_string(*amount);
            VMR_ASSIGN_OR_RETURN(f[3], r.opt_text(5));
            VMR_ASSIGN_OR_RETURN(f[4], r.opt_text(6));
            VMR_ASSIGN_OR_RETURN(f[5], r.opt_text(7));
            ledger_.emplace(op_key(device, seq), LedgerState{f});
            return {};
          }));
    }

    if (!captures_.empty()) {
      VMR_ASSIGN_OR_RETURN(Stage ids, stage("vmr_batch_ids", "id VARCHAR"));
      for (const auto& [id, c] : captures_) ids.text(id).end_row();
      VMR_TRY(ids.close());
      VMR_TRY(for_each_row(s_,
                           "SELECT c.id, c.created_hlc FROM records.field_capture c "
                           "JOIN temp.main.vmr_batch_ids i ON c.id = i.id",
                           [&](const Row& r) -> Status {
                             VMR_ASSIGN_OR_RETURN(std::string id, r.text(0));
                             VMR_ASSIGN_OR_RETURN(OptText hlc, r.opt_text(1));
                             auto it = captures_.find(id);
                             if (it != captures_.end() && !it->second.exists) {
                               it->second.exists = it->second.stored = true;
                               it->second.created_hlc = std::move(hlc);
                             }
                             return {};
                           }));
    }
    return {};
  }

  bool has_policy(SyncPolicy p) const {
    for (const SyncOp& op : ops_)
      if (synced_table(op.table_name)->policy == p) return true;
    return false;
  }

  // ---- the merge of one operation, on the model ------------------------------

  std::string_view decide(const SyncOp& op) {
    switch (synced_table(op.table_name)->policy) {
      case SyncPolicy::lww:
        return decide_lww(op);
      case SyncPolicy::ledger:
        return decide_ledger(op);
      case SyncPolicy::capture:
        return decide_capture(op, capture_ids_[&op - ops_.data()]);
    }
    return "applied";
  }

  // A text read from the store, kept for the length of the merge.
  std::string_view keep(std::string text) { return pool_.emplace_back(std::move(text)); }

  bool logged(const SyncOp& op) const { return logged_.count(op_key(op.device_key, op.seq)) > 0; }
  void log(const SyncOp& op) {
    logged_.insert(op_key(op.device_key, op.seq));
    new_log_.push_back(&op);
  }

  static const Cell* find(const CellMap& cells, std::string_view column) {
    auto it = cells.find(column);
    return it == cells.end() ? nullptr : &it->second;
  }

  static void raise(RowState& row, const std::vector<std::string>& columns, const StampRef& stamp) {
    for (const auto& c : columns) {
      Cell& cell = row.cells[c];
      cell.stamp = stamp;
      cell.dirty = true;
    }
  }

  std::string_view decide_lww(const SyncOp& op) {
    if (logged(op)) return "skipped";
    RowState& row = rows_.at(join_key(op.table_name, op.pk));
    const StampRef stamp{op.hlc, op.device_key};
    std::string_view outcome =
        op.op == "delete" ? lww_delete(row, stamp, row.cells) : lww_upsert(op, row, stamp, row.cells);
    log(op);
    return outcome;
  }

  // `cells` is row.cells, which only raise() changes, and only once the
  // operation has read what it needs.
  std::string_view lww_delete(RowState& row, const StampRef& stamp, const CellMap& cells) {
    const Cell* tomb = find(cells, kTombstone);
    if (tomb && !newer(stamp, tomb->stamp)) return "stale";
    const Cell* live = find(cells, kLive);
    if (!live || newer(stamp, live->stamp)) {
      if (row.exists) {
        row.exists = false;
        row.reset = true;
        row.assigned.clear();
      }
    } else if (row.exists) {
      // A newer upsert keeps the row; the values the delete is newer than go.
      for (const auto& [column, cell] : cells)
        if (merges_column(row.table, column) && newer(stamp, cell.stamp)) row.assigned[column] = std::nullopt;
    }
    raise(row, {std::string(kTombstone)}, stamp);
    return "applied";
  }

  std::string_view lww_upsert(const SyncOp& op, RowState& row, const StampRef& stamp, const CellMap& cells) {
    std::vector<std::string> raised;
    const Cell* live = find(cells, kLive);
    if (!live || newer(stamp, live->stamp)) raised.emplace_back(kLive);
    std::vector<const std::pair<const std::string, Json>*> winners;
    for (const auto& member : op.columns) {
      if (!is_writable_column(op.table_name, member.first)) continue;
      const Cell* cell = find(cells, member.first);
      if (cell && !newer(stamp, cell->stamp)) continue;
      winners.push_back(&member);
    }
    const Cell* tomb = find(cells, kTombstone);
    if (tomb && newer(tomb->stamp, stamp)) {
      for (const auto* w : winners)
        if (merges_column(op.table_name, w->first)) raised.push_back(w->first);
      raise(row, raised, stamp);
      return "stale";
    }
    for (const auto* w : winners) raised.push_back(w->first);
    int changes = static_cast<int>(winners.size());
    if (!row.exists) {
      row.exists = true;
      row.reset = true;
      row.assigned.clear();
      ++changes;
    }
    for (const auto* w : winners) row.assigned[w->first] = value_to_opt_text(w->second);
    raise(row, raised, stamp);
    return changes > 0 ? "applied" : "stale";
  }

  std::string_view decide_ledger(const SyncOp& op) {
    LedgerFields incoming = ledger_fields_from_columns(&op.columns);
    const std::string key = op_key(op.device_key, op.seq);
    auto stored = ledger_.find(key);
    if (stored == ledger_.end()) {
      if (logged(op)) return "skipped";
      std::optional<int64_t> amount;
      if (incoming[2]) amount = parse_signed_decimal(*incoming[2]);
      new_entries_.push_back({&op, incoming, amount});
      // What a later read of the entry gives back.
      LedgerFields readback = incoming;
      readback[2] = amount ? std::optional<std::string>(std::to_string(*amount)) : std::nullopt;
      ledger_.emplace(key, LedgerState{readback});
      log(op);
      return "applied";
    }
    const LedgerFields& local = stored->second.fields;
    std::string local_hash = ledger_fields_digest(local);
    std::string remote_hash = ledger_fields_digest(incoming);
    if (local_hash == remote_hash) return "skipped";
    const std::string entry = format_entry_key(op.device_key, op.seq);
    Json::Object value;
    value.emplace("local", ledger_fields_json(local));
    value.emplace("local_hash", Json(local_hash));
    value.emplace("remote", ledger_fields_json(incoming));
    value.emplace("remote_hash", Json(remote_hash));
    conflicts_[entry] = Conflict{&op, to_json_text(Json(std::move(value)))};
    log_line("sync: ledger collision on " + entry + " parked for the owner");
    return "conflict";
  }

  std::string_view decide_capture(const SyncOp& op, const std::string& id) {
    CaptureState& c = captures_.at(id);
    if (c.exists) {
      if (logged(op)) return "skipped";
      if (c.created_hlc && *c.created_hlc > op.hlc) {
        c.created_hlc = op.hlc;
        c.hlc_dirty = true;
      }
      log(op);
      return "skipped";
    }
    if (logged(op)) return "skipped";
    c.exists = true;
    c.created_hlc = op.hlc;
    new_captures_.push_back({&op, id});
    log(op);
    return "applied";
  }

  // ---- writing the outcome -----------------------------------------------------

  Status write() {
    VMR_TRY(write_rows());
    VMR_TRY(write_cells());
    VMR_TRY(write_ledger());
    VMR_TRY(write_captures());
    if (!new_log_.empty()) {
      const std::string now = iso_utc_now();
      VMR_ASSIGN_OR_RETURN(Stage log, Stage::feeding(s_, "INSERT INTO records.sync_ops SELECT * FROM vmr_batch_log",
                                                     "vmr_batch_log",
                                                     {"device_key", "seq", "hlc", "table_name", "pk", "op",
                                                      "columns_json", "applied_at"},
                                                     {"seq"}));
      for (const SyncOp* op : new_log_)
        log.text(op->device_key).bigint(op->seq).text(op->hlc).text(op->table_name).text(op->pk).text(op->op)
            .text(columns_json_text(op->columns)).text(now).end_row();
      VMR_TRY(log.close());
    }
    return {};
  }

  Status write_rows() {
    for (const auto& table : lww_tables_) {
      const std::string key_column(synced_table(table)->key_column);
      const std::vector<std::string>& columns = columns_[table];
      std::vector<const RowState*> gone, fresh;
      std::map<std::vector<std::string>, std::vector<const RowState*>> changed;  // by the columns they set
      for (const auto& [key, row] : rows_) {
        if (row.table != table) continue;
        if (row.stored && (row.reset || !row.exists)) gone.push_back(&row);
        if (row.exists && (row.reset || !row.stored)) fresh.push_back(&row);
        if (row.exists && row.stored && !row.reset && !row.assigned.empty()) {
          std::vector<std::string> shape;
          for (const auto& a : row.assigned) shape.push_back(a.first);
          changed[shape].push_back(&row);
        }
      }
      const std::string target = "records." + table;
      std::string staged_columns = "vmr_shape BIGINT";
      for (const auto& c : columns) staged_columns += ", \"" + c + "\" VARCHAR";
      if (!gone.empty()) {
        VMR_ASSIGN_OR_RETURN(Stage st, stage("vmr_batch_gone", "pk VARCHAR"));
        for (const RowState* row : gone) st.text(row->pk).end_row();
        VMR_TRY(st.close());
        VMR_TRY(run(s_, "DELETE FROM " + target + " WHERE " + key_column +
                            " IN (SELECT pk FROM temp.main.vmr_batch_gone)"));
      }
      std::string names;
      for (const auto& c : columns) names += (names.empty() ? "\"" : ", \"") + c + "\"";
      auto append = [&](Stage& st, const RowState& row) {
        for (const auto& c : columns) {
          if (c == key_column) {
            st.text(row.pk);
            continue;
          }
          auto it = row.assigned.find(c);
          st.opt_text(it == row.assigned.end() ? OptText() : it->second);
        }
        st.end_row();
      };
      if (!fresh.empty()) {
        VMR_ASSIGN_OR_RETURN(Stage st, Stage::feeding(s_, "INSERT INTO " + target + " (" + names + ") SELECT " + names +
                                                          " FROM vmr_batch_fresh",
                                                      "vmr_batch_fresh", columns));
        for (const RowState* row : fresh) append(st, *row);
        VMR_TRY(st.close());
      }
      if (changed.empty()) continue;
      VMR_ASSIGN_OR_RETURN(Stage st, stage("vmr_batch_values", staged_columns));
      int shape_id = 0;
      for (const auto& [shape, rows] : changed) {
        ++shape_id;
        for (const RowState* row : rows) {
          st.opt_bigint(shape_id);
          append(st, *row);
        }
      }
      VMR_TRY(st.close());
      shape_id = 0;
      for (const auto& [shape, rows] : changed) {
        ++shape_id;
        std::string set;
        for (const auto& c : shape) set += (set.empty() ? "\"" : ", \"") + c + "\" = v.\"" + c + "\"";
        VMR_TRY(run(s_, "UPDATE " + target + " AS t SET " + set + " FROM temp.main.vmr_batch_values v WHERE v.vmr_shape = " +
                            std::to_string(shape_id) + " AND t." + key_column + " = v." + key_column));
      }
    }
    return {};
  }

  Status write_cells() {
    bool any_new = false, any_changed = false;
    for (const auto& [key, row] : rows_)
      for (const auto& [column, cell] : row.cells) {
        if (!cell.dirty) continue;
        (cell.stored ? any_changed : any_new) = true;
      }
    if (any_new) {
      VMR_ASSIGN_OR_RETURN(Stage st, Stage::feeding(s_, "INSERT INTO records.sync_cells SELECT * FROM vmr_batch_cells",
                                                    "vmr_batch_cells",
                                                    {"table_name", "pk", "column_name", "hlc", "device_key"}));
      for (const auto& [key, row] : rows_)
        for (const auto& [column, cell] : row.cells)
          if (cell.dirty && !cell.stored)
            st.text(row.table).text(row.pk).text(column).text(cell.stamp.hlc).text(cell.stamp.device_key).end_row();
      VMR_TRY(st.close());
    }
    if (any_changed) {
      VMR_ASSIGN_OR_RETURN(Stage st, stage("vmr_batch_cells",
                                           "table_name VARCHAR, pk VARCHAR, column_name VARCHAR, hlc VARCHAR, "
                                           "device_key VARCHAR"));
      for (const auto& [key, row] : rows_)
        for (const auto& [column, cell] : row.cells)
          if (cell.dirty && cell.stored)
            st.text(row.table).text(row.pk).text(column).text(cell.stamp.hlc).text(cell.stamp.device_key).end_row();
      VMR_TRY(st.close());
      VMR_TRY(run(s_,
                  "UPDATE records.sync_cells AS c SET hlc = v.hlc, device_key = v.device_key "
                  "FROM temp.main.vmr_batch_cells v WHERE c.table_name = v.table_name "
                  "AND c.pk = v.pk AND c.column_name = v.column_name"));
    }
    return {};
  }

  Status write_ledger() {
    if (!new_entries_.empty()) {
      VMR_ASSIGN_OR_RETURN(Stage st, stage("vmr_batch_entries",
                                           "device_key VARCHAR, seq BIGINT, entry_date VARCHAR, account VARCHAR, "
                                           "amount_cents BIGINT, currency VARCHAR, memo VARCHAR, reverses VARCHAR, "
                                           "created_hlc VARCHAR"));
      for (const auto& e : new_entries_)
        st.text(e.op->device_key).bigint(e.op->seq).opt_text(e.fields[0]).opt_text(e.fields[1]).opt_bigint(e.amount)
            .opt_text(e.fields[3]).opt_text(e.fields[4]).opt_text(e.fields[5]).text(e.op->hlc).end_row();
      VMR_TRY(st.close());
      VMR_TRY(run(s_, "INSERT INTO records.accounting_entry SELECT * FROM temp.main.vmr_batch_entries"));
    }
    if (!conflicts_.empty()) {
      const std::string now = iso_utc_now();
      VMR_ASSIGN_OR_RETURN(Stage st, stage("vmr_batch_conflicts",
                                           "table_name VARCHAR, pk VARCHAR, column_name VARCHAR, hlc VARCHAR, "
                                           "device_key VARCHAR, value VARCHAR, reason VARCHAR, noticed_at VARCHAR"));
      for (const auto& [entry, c] : conflicts_)
        st.text("accounting_entry").text(entry).text("__entry").text(c.op->hlc).text(c.op->device_key).text(c.value)
            .text("needs_owner").text(now).end_row();
      VMR_TRY(st.close());
      VMR_TRY(run(s_,
                  "DELETE FROM records.pending_conflicts WHERE table_name = 'accounting_entry' "
                  "AND pk IN (SELECT pk FROM temp.main.vmr_batch_conflicts)"));
      VMR_TRY(run(s_, "INSERT INTO records.pending_conflicts SELECT * FROM temp.main.vmr_batch_conflicts"));
    }
    return {};
  }

  Status write_captures() {
    if (!new_captures_.empty()) {
      VMR_ASSIGN_OR_RETURN(Stage st, stage("vmr_batch_captures",
                                           "id VARCHAR, kind VARCHAR, \"at\" VARCHAR, author_key VARCHAR, lat DOUBLE, "
                                           "lng DOUBLE, fix_json VARCHAR, subject_type VARCHAR, subject_id VARCHAR, "
                                           "body_text VARCHAR, media_json VARCHAR, track_json VARCHAR, "
                                           "created_hlc VARCHAR"));
      for (const auto& c : new_captures_) {
        const Json capture(c.op->columns);
        const Json* fix = object_member(capture, "fix");
        const Json* subject = object_member(capture, "subject");
        const Json* body = object_member(capture, "body");
        const CaptureState& state = captures_.at(c.id);
        st.text(c.id).opt_text(member_text(&capture, "kind")).opt_text(member_text(&capture, "at"))
            .opt_text(member_text(&capture, "author_key")).opt_double(member_double(fix, "lat"))
            .opt_double(member_double(fix, "lng")).opt_text(canonical_member(capture, "fix"))
            .opt_text(member_text(subject, "type")).opt_text(member_text(subject, "id")).opt_text(member_text(body, "text"))
            .opt_text(canonical_member(capture, "media")).opt_text(canonical_member(capture, "track"))
            .opt_text(state.created_hlc).end_row();
      }
      VMR_TRY(st.close());
      VMR_TRY(run(s_, "INSERT INTO records.field_capture SELECT * FROM temp.main.vmr_batch_captures"));
    }
    bool relabel = false;
    for (const auto& [id, c] : captures_) relabel = relabel || (c.stored && c.hlc_dirty);
    if (relabel) {
      VMR_ASSIGN_OR_RETURN(Stage st, stage("vmr_batch_capture_hlc", "id VARCHAR, created_hlc VARCHAR"));
      for (const auto& [id, c] : captures_)
        if (c.stored && c.hlc_dirty) st.text(id).opt_text(c.created_hlc).end_row();
      VMR_TRY(st.close());
      VMR_TRY(run(s_,
                  "UPDATE records.field_capture AS f SET created_hlc = v.created_hlc "
                  "FROM temp.main.vmr_batch_capture_hlc v WHERE f.id = v.id"));
    }
    return {};
  }

  Status drop_stages() {
    std::set<std::string> names(stages_.begin(), stages_.end());
    for (const auto& name : names) VMR_TRY(run(s_, "DROP TABLE IF EXISTS temp.main." + name));
    return {};
  }

  struct NewEntry {
    const SyncOp* op;
    LedgerFields fields;
    std::optional<int64_t> amount;
  };
  struct Conflict {
    const SyncOp* op;
    std::string value;
  };

  StoreSession& s_;
  const std::vector<SyncOp>& ops_;
  std::set<std::string> lww_tables_;
  std::unordered_map<std::string, std::vector<std::string>> columns_;
  std::vector<std::string> capture_ids_;
  std::map<std::string, const SyncOp*> op_keys_;
  std::unordered_set<std::string> logged_;
  std::map<std::string, RowState> rows_;
  std::unordered_map<std::string, LedgerState> ledger_;
  std::map<std::string, CaptureState> captures_;
  std::vector<const SyncOp*> new_log_;
  std::vector<NewEntry> new_entries_;
  std::map<std::string, Conflict> conflicts_;
  std::vector<NewCapture> new_captures_;
  std::vector<std::string> stages_;
  std::deque<std::string> pool_;
};

}  // namespace

Result<std::optional<MergeCounts>> merge_batch_set_based(StoreSession& s, const std::vector<SyncOp>& ops) {
  return BatchMerge(s, ops).run_all();
}

}  // namespace vmr::data
