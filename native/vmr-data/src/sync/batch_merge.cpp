#include "sync/batch_merge.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "engine/errors.h"
#include "engine/rows.h"
#include "sqlite/handle.h"
#include "sync/capture.h"
#include "sync/catalogue.h"
#include "sync/ledger.h"
#include "vmr/common/encoding.h"
#include "vmr/common/json.h"

namespace vmr::data {

namespace {

constexpr std::string_view kTombstone = "__row";
constexpr std::string_view kLive = "__live";

using OptText = std::optional<std::string>;

// A value waiting in a multi-row INSERT.
struct Value {
  enum Kind : uint8_t { null, text, integer, real } kind = null;
  std::string_view s;
  int64_t i = 0;
  double d = 0;
};

// Rows given to one statement through a VALUES list of many rows: `head`,
// then "(?, ...), (?, ...)", then `tail` (an INSERT ... VALUES, or an
// UPDATE ... FROM (VALUES with its join after). Full statements run as rows
// come, the rest at finish(). A lone row runs `single` instead when given:
// the plain statement of one row, with the row's values as parameters 1 to
// width. An UPDATE ... FROM builds its join in a temporary table, whose pages
// are allocated and let go again by every run: for one row the plain UPDATE
// changes the same rows without it.
class BulkValues {
 public:
  BulkValues(SqliteHandle& db, std::string head, size_t width, std::string tail = {}, std::string single = {})
      : db_(db), head_(std::move(head)), tail_(std::move(tail)), single_(std::move(single)), width_(width),
        per_statement_(std::max<size_t>(1, kMaxValues / width)) {
    values_.reserve(width_);
  }

  BulkValues& text(std::string_view v) { return push({Value::text, v}); }
  // A text the insert keeps until it has run.
  BulkValues& owned_text(std::string v) { return text(owned_.emplace_back(std::move(v))); }
  BulkValues& opt_text(const OptText& v) { return v ? text(*v) : push({}); }
  BulkValues& bigint(int64_t v) { return push({Value::integer, {}, v}); }
  BulkValues& opt_bigint(const std::optional<int64_t>& v) { return v ? bigint(*v) : push({}); }
  BulkValues& opt_double(const std::optional<double>& v) { return v ? push({Value::real, {}, 0, *v}) : push({}); }
  // An lww value as stored: NULL, the string, or compact JSON.
  BulkValues& json(const Json* v) {
    if (!v || v->is_null()) return push({});
    if (v->is_string()) return text(v->as_string());
    return owned_text(*value_to_opt_text(*v));
  }

  Status end_row() {
    if (values_.size() == per_statement_ * width_) return flush();
    return {};
  }
  Status finish() { return values_.empty() ? Status() : flush(); }

 private:
  static constexpr size_t kMaxValues = 512;

  BulkValues& push(Value v) {
    values_.push_back(v);
    return *this;
  }

  Status flush() {
    const size_t rows = values_.size() / width_;
    std::string sql;
    if (rows == 1 && !single_.empty()) {
      sql = single_;
    } else {
      std::string row = "(";
      for (size_t i = 0; i < width_; ++i) row += i ? ", ?" : "?";
      row += ")";
      sql = head_;
      for (size_t r = 0; r < rows; ++r) sql += (r ? ", " : " ") + row;
      sql += tail_;
    }
    VMR_ASSIGN_OR_RETURN(SqliteStatement * st, db_.cached(sql));
    SqliteRun run(*st);
    for (const Value& v : values_) {
      switch (v.kind) {
        case Value::null: run.null(); break;
        case Value::text: run.text(v.s); break;
        case Value::integer: run.bigint(v.i); break;
        case Value::real: run.real(v.d); break;
      }
    }
    VMR_TRY(run.done());
    values_.clear();
    owned_.clear();
    return {};
  }

  SqliteHandle& db_;
  std::string head_, tail_, single_;
  size_t width_, per_statement_;
  std::vector<Value> values_;
  std::deque<std::string> owned_;
};

std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// ---- the model of what the batch touches -------------------------------------

// A stamp whose texts live in the batch's operations or in the merge's pool
// of texts read from the store.
struct StampRef {
  std::string_view hlc, device_key;
};
bool newer(const StampRef& a, const StampRef& b) { return stamp_is_newer(a.hlc, a.device_key, b.hlc, b.device_key); }

// Names and texts below are views: into the batch's operations, the merge's
// pool of texts read from the store, or constants.
struct Cell {
  std::string_view column;
  StampRef stamp;
  bool stored = false;  // the row exists in sync_cells
  bool dirty = false;   // changed by this batch
};
// A row's few cells, in the order they were met.
using Cells = std::vector<Cell>;

// A column's new value: a member of an operation's columns; null for NULL.
struct Assigned {
  std::string_view column;
  const Json* value;
};

// One row of an lww table. `reset`: the stored row is gone (deleted, maybe
// inserted anew), so the columns not in `assigned` are NULL rather than what
// the store holds.
struct RowState {
  bool stored = false;  // present before the batch
  bool exists = false;
  bool reset = false;
  std::vector<Assigned> assigned;
  Cells cells;
};

// The rows one lww table's operations touch, by key (byte order).
struct TableRows {
  std::string name, key_column;
  std::vector<std::string> columns;  // as the file declares them, in order
  std::map<std::string_view, RowState, std::less<>> rows;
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

// (device_key, seq) of an operation, its texts in the batch.
struct OpKey {
  std::string_view device;
  int64_t seq;
  bool operator==(const OpKey& o) const { return seq == o.seq && device == o.device; }
};
struct OpKeyHash {
  size_t operator()(const OpKey& k) const {
    return std::hash<std::string_view>()(k.device) * 31 + std::hash<int64_t>()(k.seq);
  }
};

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

// Keys looked up together: a sorted run this long is read with one range
// read when its range holds few other rows.
constexpr size_t kRun = 64;

class BatchMerge {
 public:
  BatchMerge(SqliteHandle& db, std::span<const SyncOp> ops) : db_(db), ops_(ops) {}

  // None when the batch does not suit this path (nothing written then).
  Result<std::optional<MergeCounts>> run_all() {
    VMR_ASSIGN_OR_RETURN(bool fits, check_and_collect());
    if (!fits) return std::optional<MergeCounts>();
    VMR_ASSIGN_OR_RETURN(bool readable, load());
    if (!readable) return std::optional<MergeCounts>();
    // Stored cells may name columns; a name no column carries exactly sends
    // the batch to the per-operation merge, which reports it as it always has.
    for (auto& [name, t] : lww_)
      for (auto& [pk, row] : t.rows)
        for (const Cell& cell : row.cells)
          if (merges_column(t.name, cell.column) && !has_column(t, cell.column)) return std::optional<MergeCounts>();
    MergeCounts counts;
    for (size_t i = 0; i < ops_.size(); ++i) {
      std::string_view outcome = decide(i);
      if (outcome == "stale") ++counts.stale;
      else if (outcome == "conflict") ++counts.conflicts;
      else if (outcome == "skipped") ++counts.skipped;
      else ++counts.applied;
    }
    VMR_TRY(write());
    return std::optional<MergeCounts>(counts);
  }

 private:
  static bool merges_column(std::string_view table, std::string_view column) {
    return column != kTombstone && column != kLive && is_writable_column(table, column);
  }
  static bool has_column(const TableRows& t, std::string_view column) {
    return std::find(t.columns.begin(), t.columns.end(), column) != t.columns.end();
  }

  // The columns the file declares for `table`, exactly as named: those of a
  // kept statement reading the table (SQLite prepares it again when the
  // schema has changed, which its first step does), else those the table's
  // pragma lists (none for a table the file does not have).
  Result<std::vector<std::string>> table_columns(std::string_view table) {
    if (auto whole = db_.cached("SELECT * FROM " + quoted(table) + " LIMIT 0"); whole.ok()) {
      SqliteRun q(**whole);
      VMR_ASSIGN_OR_RETURN(bool row, q.next());
      (void)row;
      std::vector<std::string> out;
      for (int i = 0; i < q.column_count(); ++i) out.emplace_back(q.column_name(i));
      return out;
    }
    VMR_ASSIGN_OR_RETURN(SqliteStatement * st, db_.cached("SELECT name FROM pragma_table_info(?)"));
    SqliteRun q(*st);
    q.text(table);
    std::vector<std::string> out;
    for (;;) {
      VMR_ASSIGN_OR_RETURN(bool row, q.next());
      if (!row) return out;
      out.emplace_back(q.column_text(0));
    }
  }

  // Whether every operation can be merged here; gathers the keys to read.
  Result<bool> check_and_collect() {
    op_table_.resize(ops_.size(), nullptr);
    policy_.reserve(ops_.size());
    logged_.reserve(ops_.size());
    new_log_.reserve(ops_.size());
    capture_ids_.resize(ops_.size());
    for (size_t i = 0; i < ops_.size(); ++i) {
      const SyncOp& op = ops_[i];
      auto t = synced_table(op.table_name);
      if (!t) return false;
      policy_.push_back(t->policy);
      if (t->policy == SyncPolicy::lww) {
        auto it = lww_.find(op.table_name);
        if (it == lww_.end()) {
          it = lww_.emplace(op.table_name, TableRows()).first;
          it->second.name = op.table_name;
          it->second.key_column = t->key_column;
          VMR_ASSIGN_OR_RETURN(it->second.columns, table_columns(op.table_name));
          if (it->second.columns.empty()) return false;
        }
        TableRows& rows = it->second;
        op_table_[i] = &rows;
        if (op.op != "delete")
          for (const auto& member : op.columns)
            if (is_writable_column(op.table_name, member.first) && !has_column(rows, member.first)) return false;
        rows.rows.try_emplace(op.pk);
      } else if (t->policy == SyncPolicy::capture) {
        const Json capture(op.columns);
        auto id = validate_capture(&capture, op.pk);
        if (!id.ok()) return false;
        capture_ids_[i] = *id;
        captures_.emplace(*id, CaptureState());
      } else {
        any_ledger_ = true;
      }
      by_device_[op.device_key].push_back(op.seq);
    }
    return true;
  }

  // A text read from the store, kept for the length of the merge.
  std::string_view keep(std::string_view text) { return pool_.emplace_back(text); }

  // ---- reading what the batch touches --------------------------------------------

  // False when a stored value is not of the type this merge reads.
  Result<bool> load() {
    VMR_TRY(load_logged());
    for (auto& [name, t] : lww_) {
      VMR_ASSIGN_OR_RETURN(bool cells_ok, load_cells(t));
      if (!cells_ok) return false;
      VMR_TRY(load_rows(t));
    }
    if (any_ledger_) {
      VMR_ASSIGN_OR_RETURN(bool ledger_ok, load_ledger());
      if (!ledger_ok) return false;
    }
    if (!captures_.empty()) {
      VMR_ASSIGN_OR_RETURN(bool captures_ok, load_captures());
      if (!captures_ok) return false;
    }
    return true;
  }

  // Which operations the log holds already: per device, its sequence numbers
  // in order, a dense run with one range read of the log's key.
  Status load_logged() {
    VMR_ASSIGN_OR_RETURN(SqliteStatement * range,
                         db_.cached("SELECT seq FROM sync_ops WHERE device_key = ? AND seq BETWEEN ? AND ?"));
    VMR_ASSIGN_OR_RETURN(SqliteStatement * one, db_.cached("SELECT 1 FROM sync_ops WHERE device_key = ? AND seq = ?"));
    for (auto& [device, seqs] : by_device_) {
      std::sort(seqs.begin(), seqs.end());
      seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
      for (size_t from = 0; from < seqs.size(); from += kRun) {
        const size_t to = std::min(seqs.size(), from + kRun);
        const int64_t lo = seqs[from], hi = seqs[to - 1];
        // At most a few times the keys asked for: one read of the range.
        if (static_cast<uint64_t>(hi - lo) < 4 * (to - from) + 16) {
          SqliteRun q(*range);
          q.text(device).bigint(lo).bigint(hi);
          for (;;) {
            VMR_ASSIGN_OR_RETURN(bool row, q.next());
            if (!row) break;
            const int64_t seq = q.column_int(0);
            if (std::binary_search(seqs.begin() + static_cast<ptrdiff_t>(from),
                                   seqs.begin() + static_cast<ptrdiff_t>(to), seq))
              logged_.insert(OpKey{device, seq});
          }
          continue;
        }
        for (size_t i = from; i < to; ++i) {
          SqliteRun q(*one);
          q.text(device).bigint(seqs[i]);
          VMR_ASSIGN_OR_RETURN(bool row, q.next());
          if (row) logged_.insert(OpKey{device, seqs[i]});
        }
      }
    }
    return {};
  }

  // The stored cells of the touched rows: each run of keys with one range
  // read, unless the range holds more cells than its rows could have; then
  // (and for the rest of the table) a read per row.
  Result<bool> load_cells(TableRows& t) {
    VMR_ASSIGN_OR_RETURN(SqliteStatement * range,
                         db_.cached("SELECT pk, column_name, hlc, device_key FROM sync_cells "
                                    "WHERE table_name = ? AND pk BETWEEN ? AND ? LIMIT ?"));
    VMR_ASSIGN_OR_RETURN(SqliteStatement * one,
                         db_.cached("SELECT pk, column_name, hlc, device_key FROM sync_cells "
                                    "WHERE table_name = ? AND pk = ?"));
    struct Found {
      RowState* row;
      Cell cell;
    };
    std::vector<Found> found;
    // Every row of the read, those of the batch's rows into `found`; false
    // on a value of another type than text.
    auto read = [&](SqliteRun& q, int64_t& seen) -> Result<bool> {
      for (;;) {
        VMR_ASSIGN_OR_RETURN(bool row, q.next());
        if (!row) return true;
        ++seen;
        for (int c = 0; c < 4; ++c)
          if (q.type(c) != SqliteType::text) return false;
        auto it = t.rows.find(q.column_text(0));
        if (it == t.rows.end()) continue;
        found.push_back(Found{&it->second, Cell{keep(q.column_text(1)),
                                                StampRef{keep(q.column_text(2)), keep(q.column_text(3))}, true, false}});
      }
    };
    bool ranges = true;
    const int64_t per_row = static_cast<int64_t>(t.columns.size()) + 2;
    std::vector<std::string_view> run;
    for (auto it = t.rows.begin(); it != t.rows.end();) {
      run.clear();
      for (; it != t.rows.end() && run.size() < kRun; ++it) run.push_back(it->first);
      found.clear();
      bool read_whole = false;
      if (ranges) {
        const int64_t limit = per_row * static_cast<int64_t>(run.size()) + 16;
        int64_t seen = 0;
        SqliteRun q(*range);
        q.text(t.name).text(run.front()).text(run.back()).bigint(limit);
        VMR_ASSIGN_OR_RETURN(bool ok, read(q, seen));
        if (!ok) return false;
        read_whole = seen < limit;
        ranges = read_whole;
      }
      if (!read_whole) {
        found.clear();
        for (std::string_view pk : run) {
          int64_t seen = 0;
          SqliteRun q(*one);
          q.text(t.name).text(pk);
          VMR_ASSIGN_OR_RETURN(bool ok, read(q, seen));
          if (!ok) return false;
        }
      }
      for (const Found& f : found) {
        if (Cell* c = find(f.row->cells, f.cell.column)) {
          *c = f.cell;
        } else {
          f.row->cells.push_back(f.cell);
        }
      }
    }
    return true;
  }

  // Which touched rows the table holds, the same way through its key index.
  Status load_rows(TableRows& t) {
    const std::string table = quoted(t.name), key = quoted(t.key_column);
    VMR_ASSIGN_OR_RETURN(SqliteStatement * range,
                         db_.cached("SELECT " + key + " FROM " + table + " WHERE " + key + " BETWEEN ? AND ? LIMIT ?"));
    VMR_ASSIGN_OR_RETURN(SqliteStatement * one,
                         db_.cached("SELECT 1 FROM " + table + " WHERE " + key + " = ? LIMIT 1"));
    bool ranges = true;
    std::vector<std::pair<std::string_view, RowState*>> run;
    for (auto it = t.rows.begin(); it != t.rows.end();) {
      run.clear();
      for (; it != t.rows.end() && run.size() < kRun; ++it) run.emplace_back(it->first, &it->second);
      if (ranges) {
        const int64_t limit = 4 * static_cast<int64_t>(run.size()) + 16;
        std::vector<std::string> found;
        {
          SqliteRun q(*range);
          q.text(run.front().first).text(run.back().first).bigint(limit);
          for (;;) {
            VMR_ASSIGN_OR_RETURN(bool row, q.next());
            if (!row) break;
            if (q.type(0) == SqliteType::text) found.emplace_back(q.column_text(0));
            else found.emplace_back();  // counts toward the limit only
          }
        }
        if (static_cast<int64_t>(found.size()) < limit) {
          for (const std::string& pk : found) {
            auto stored = t.rows.find(pk);
            if (stored != t.rows.end()) stored->second.stored = stored->second.exists = true;
          }
          continue;
        }
        ranges = false;
      }
      for (const auto& [pk, row] : run) {
        SqliteRun q(*one);
        q.text(pk);
        VMR_ASSIGN_OR_RETURN(bool present, q.next());
        if (present) row->stored = row->exists = true;
      }
    }
    return {};
  }

  Result<bool> load_ledger() {
    VMR_ASSIGN_OR_RETURN(SqliteStatement * st,
                         db_.cached("SELECT entry_date, account, amount_cents, currency, memo, reverses "
                                    "FROM accounting_entry WHERE device_key = ? AND seq = ?"));
    for (size_t i = 0; i < ops_.size(); ++i) {
      if (policy_[i] != SyncPolicy::ledger) continue;
      const SyncOp& op = ops_[i];
      const OpKey key{op.device_key, op.seq};
      if (ledger_.count(key)) continue;
      SqliteRun q(*st);
      q.text(op.device_key).bigint(op.seq);
      VMR_ASSIGN_OR_RETURN(bool row, q.next());
      if (!row) continue;
      LedgerFields f;
      for (int c = 0; c < 6; ++c) {
        const SqliteType type = q.type(c);
        if (type == SqliteType::null) continue;
        if (c == 2 ? type != SqliteType::integer : type != SqliteType::text) return false;
        f[static_cast<size_t>(c)] = c == 2 ? std::to_string(q.column_int(c)) : std::string(q.column_text(c));
      }
      ledger_.emplace(key, std::move(f));
    }
    return true;
  }

  Result<bool> load_captures() {
    VMR_ASSIGN_OR_RETURN(SqliteStatement * st, db_.cached("SELECT created_hlc FROM field_capture WHERE id = ?"));
    for (auto& [id, c] : captures_) {
      SqliteRun q(*st);
      q.text(id);
      VMR_ASSIGN_OR_RETURN(bool row, q.next());
      if (!row) continue;
      const SqliteType type = q.type(0);
      if (type != SqliteType::null && type != SqliteType::text) return false;
      c.exists = c.stored = true;
      if (type == SqliteType::text) c.created_hlc = std::string(q.column_text(0));
    }
    return true;
  }

  // ---- the merge of one operation, on the model ------------------------------

  std::string_view decide(size_t i) {
    switch (policy_[i]) {
      case SyncPolicy::lww:
        return decide_lww(ops_[i], *op_table_[i]);
      case SyncPolicy::ledger:
        return decide_ledger(ops_[i]);
      case SyncPolicy::capture:
        return decide_capture(ops_[i], capture_ids_[i]);
    }
    return "applied";
  }

  bool logged(const SyncOp& op) const { return logged_.count(OpKey{op.device_key, op.seq}) > 0; }
  void log(const SyncOp& op) {
    logged_.insert(OpKey{op.device_key, op.seq});
    new_log_.push_back(&op);
  }

  static Cell* find(Cells& cells, std::string_view column) {
    for (Cell& c : cells)
      if (c.column == column) return &c;
    return nullptr;
  }
  static const Cell* find(const Cells& cells, std::string_view column) {
    for (const Cell& c : cells)
      if (c.column == column) return &c;
    return nullptr;
  }

  static void assign(RowState& row, std::string_view column, const Json* value) {
    for (Assigned& a : row.assigned)
      if (a.column == column) {
        a.value = value;
        return;
      }
    row.assigned.push_back(Assigned{column, value});
  }

  static void raise(RowState& row, const std::vector<std::string_view>& columns, const StampRef& stamp) {
    for (std::string_view c : columns) {
      if (Cell* cell = find(row.cells, c)) {
        cell->stamp = stamp;
        cell->dirty = true;
      } else {
        row.cells.push_back(Cell{c, stamp, false, true});
      }
    }
  }

  std::string_view decide_lww(const SyncOp& op, TableRows& t) {
    if (logged(op)) return "skipped";
    RowState& row = t.rows.find(op.pk)->second;
    const StampRef stamp{op.hlc, op.device_key};
    std::string_view outcome = op.op == "delete" ? lww_delete(t, row, stamp) : lww_upsert(op, row, stamp);
    log(op);
    return outcome;
  }

  // Reads row.cells before raise() changes them.
  std::string_view lww_delete(const TableRows& t, RowState& row, const StampRef& stamp) {
    const Cells& cells = row.cells;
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
      for (const Cell& cell : cells)
        if (merges_column(t.name, cell.column) && newer(stamp, cell.stamp)) assign(row, cell.column, nullptr);
    }
    raised_.assign(1, kTombstone);
    raise(row, raised_, stamp);
    return "applied";
  }

  std::string_view lww_upsert(const SyncOp& op, RowState& row, const StampRef& stamp) {
    const Cells& cells = row.cells;
    std::vector<std::string_view>& raised = raised_;
    raised.clear();
    const Cell* live = find(cells, kLive);
    if (!live || newer(stamp, live->stamp)) raised.push_back(kLive);
    auto& winners = winners_;
    winners.clear();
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
    if (row.cells.empty()) row.cells.reserve(winners.size() + 2);
    for (const auto* w : winners) assign(row, w->first, &w->second);
    raise(row, raised, stamp);
    return changes > 0 ? "applied" : "stale";
  }

  std::string_view decide_ledger(const SyncOp& op) {
    LedgerFields incoming = ledger_fields_from_columns(&op.columns);
    const OpKey key{op.device_key, op.seq};
    auto stored = ledger_.find(key);
    if (stored == ledger_.end()) {
      if (logged(op)) return "skipped";
      std::optional<int64_t> amount;
      if (incoming[2]) amount = parse_signed_decimal(*incoming[2]);
      new_entries_.push_back({&op, incoming, amount});
      // What a later read of the entry gives back.
      LedgerFields readback = incoming;
      readback[2] = amount ? std::optional<std::string>(std::to_string(*amount)) : std::nullopt;
      ledger_.emplace(key, std::move(readback));
      log(op);
      return "applied";
    }
    const LedgerFields& local = stored->second;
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
    for (auto& [name, t] : lww_) {
      VMR_TRY(write_rows(t));
      VMR_TRY(write_cells(t));
    }
    VMR_TRY(write_ledger());
    VMR_TRY(write_captures());
    if (!new_log_.empty()) {
      const std::string now = iso_utc_now();
      BulkValues log(db_, "INSERT INTO sync_ops VALUES", 8);
      for (const SyncOp* op : new_log_) {
        log.text(op->device_key).bigint(op->seq).text(op->hlc).text(op->table_name).text(op->pk).text(op->op)
            .owned_text(columns_json_text(op->columns)).text(now);
        VMR_TRY(log.end_row());
      }
      VMR_TRY(log.finish());
    }
    return {};
  }

  Status write_rows(const TableRows& t) {
    const std::string table = quoted(t.name), key = quoted(t.key_column);
    std::string names;
    for (const auto& c : t.columns) names += (names.empty() ? "" : ", ") + quoted(c);
    VMR_ASSIGN_OR_RETURN(SqliteStatement * gone, db_.cached("DELETE FROM " + table + " WHERE " + key + " = ?"));
    for (const auto& [pk, row] : t.rows) {
      if (!row.stored || (!row.reset && row.exists)) continue;
      SqliteRun q(*gone);
      q.text(pk);
      VMR_TRY(q.done());
    }
    BulkValues fresh(db_, "INSERT INTO " + table + " (" + names + ") VALUES", t.columns.size());
    for (const auto& [pk, row] : t.rows) {
      if (!row.exists || (row.stored && !row.reset)) continue;
      for (const auto& c : t.columns) {
        if (c == t.key_column) {
          fresh.text(pk);
          continue;
        }
        const Assigned* a = nullptr;
        for (const Assigned& x : row.assigned)
          if (x.column == c) a = &x;
        fresh.json(a ? a->value : nullptr);
      }
      VMR_TRY(fresh.end_row());
    }
    VMR_TRY(fresh.finish());
    // Stored rows given new values: one UPDATE ... FROM (VALUES ...) per set
    // of columns assigned (usually one set for the whole batch).
    std::map<std::vector<std::string_view>, std::vector<std::pair<std::string_view, const RowState*>>> updates;
    for (const auto& [pk, row] : t.rows) {
      if (!row.exists || !row.stored || row.reset || row.assigned.empty()) continue;
      std::vector<std::string_view> columns;
      columns.reserve(row.assigned.size());
      for (const auto& a : row.assigned) columns.push_back(a.column);
      updates[std::move(columns)].emplace_back(pk, &row);
    }
    for (const auto& [columns, rows] : updates) {
      std::string set, set_one;
      for (size_t i = 0; i < columns.size(); ++i) {
        set += (i ? ", " : " ") + quoted(columns[i]) + " = v.column" + std::to_string(i + 2);
        set_one += (i ? ", " : " ") + quoted(columns[i]) + " = ?" + std::to_string(i + 2);
      }
      BulkValues changed(db_, "UPDATE " + table + " SET" + set + " FROM (VALUES", columns.size() + 1,
                         ") AS v WHERE " + table + "." + key + " = v.column1",
                         "UPDATE " + table + " SET" + set_one + " WHERE " + key + " = ?1");
      for (const auto& [pk, row] : rows) {
        changed.text(pk);
        for (const auto& a : row->assigned) changed.json(a.value);
        VMR_TRY(changed.end_row());
      }
      VMR_TRY(changed.finish());
    }
    return {};
  }

  Status write_cells(const TableRows& t) {
    BulkValues changed(db_, "UPDATE sync_cells SET hlc = v.column4, device_key = v.column5 FROM (VALUES", 5,
                       ") AS v WHERE sync_cells.table_name = v.column1 AND sync_cells.pk = v.column2 "
                       "AND sync_cells.column_name = v.column3",
                       "UPDATE sync_cells SET hlc = ?4, device_key = ?5 "
                       "WHERE table_name = ?1 AND pk = ?2 AND column_name = ?3");
    BulkValues fresh(db_, "INSERT INTO sync_cells VALUES", 5);
    for (const auto& [pk, row] : t.rows)
      for (const Cell& cell : row.cells) {
        if (!cell.dirty) continue;
        BulkValues& to = cell.stored ? changed : fresh;
        to.text(t.name).text(pk).text(cell.column).text(cell.stamp.hlc).text(cell.stamp.device_key);
        VMR_TRY(to.end_row());
      }
    VMR_TRY(changed.finish());
    return fresh.finish();
  }

  Status write_ledger() {
    if (!new_entries_.empty()) {
      BulkValues st(db_, "INSERT INTO accounting_entry VALUES", 9);
      for (const auto& e : new_entries_) {
        st.text(e.op->device_key).bigint(e.op->seq).opt_text(e.fields[0]).opt_text(e.fields[1]).opt_bigint(e.amount)
            .opt_text(e.fields[3]).opt_text(e.fields[4]).opt_text(e.fields[5]).text(e.op->hlc);
        VMR_TRY(st.end_row());
      }
      VMR_TRY(st.finish());
    }
    if (!conflicts_.empty()) {
      const std::string now = iso_utc_now();
      VMR_ASSIGN_OR_RETURN(SqliteStatement * clear,
                           db_.cached("DELETE FROM pending_conflicts WHERE table_name = 'accounting_entry' "
                                      "AND pk = ?"));
      VMR_ASSIGN_OR_RETURN(SqliteStatement * add,
                           db_.cached("INSERT INTO pending_conflicts VALUES ('accounting_entry', ?, '__entry', ?, "
                                      "?, ?, 'needs_owner', ?)"));
      for (const auto& [entry, c] : conflicts_) {
        SqliteRun q(*clear);
        q.text(entry);
        VMR_TRY(q.done());
      }
      for (const auto& [entry, c] : conflicts_) {
        SqliteRun q(*add);
        q.text(entry).text(c.op->hlc).text(c.op->device_key).text(c.value).text(now);
        VMR_TRY(q.done());
      }
    }
    return {};
  }

  Status write_captures() {
    if (!new_captures_.empty()) {
      VMR_ASSIGN_OR_RETURN(SqliteStatement * st,
                           db_.cached("INSERT INTO field_capture VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
      for (const auto& c : new_captures_) {
        const Json capture(c.op->columns);
        const Json* fix = object_member(capture, "fix");
        const Json* subject = object_member(capture, "subject");
        const Json* body = object_member(capture, "body");
        const CaptureState& state = captures_.at(c.id);
        const OptText kind = member_text(&capture, "kind"), at = member_text(&capture, "at"),
                      author = member_text(&capture, "author_key"), fix_json = canonical_member(capture, "fix"),
                      subject_type = member_text(subject, "type"), subject_id = member_text(subject, "id"),
                      text = member_text(body, "text"), media = canonical_member(capture, "media"),
                      track = canonical_member(capture, "track");
        SqliteRun q(*st);
        q.text(c.id).opt_text(kind).opt_text(at).opt_text(author).opt_double(member_double(fix, "lat"))
            .opt_double(member_double(fix, "lng")).opt_text(fix_json).opt_text(subject_type).opt_text(subject_id)
            .opt_text(text).opt_text(media).opt_text(track).opt_text(state.created_hlc);
        VMR_TRY(q.done());
      }
    }
    VMR_ASSIGN_OR_RETURN(SqliteStatement * relabel,
                         db_.cached("UPDATE field_capture SET created_hlc = ? WHERE id = ?"));
    for (const auto& [id, c] : captures_) {
      if (!c.stored || !c.hlc_dirty) continue;
      SqliteRun q(*relabel);
      q.opt_text(c.created_hlc).text(id);
      VMR_TRY(q.done());
    }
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

  SqliteHandle& db_;
  std::span<const SyncOp> ops_;
  std::vector<SyncPolicy> policy_;
  std::vector<TableRows*> op_table_;
  std::vector<std::string> capture_ids_;
  std::map<std::string, TableRows, std::less<>> lww_;
  std::map<std::string, std::vector<int64_t>, std::less<>> by_device_;
  bool any_ledger_ = false;
  std::unordered_set<OpKey, OpKeyHash> logged_;
  std::unordered_map<OpKey, LedgerFields, OpKeyHash> ledger_;
  std::map<std::string, CaptureState> captures_;
  std::vector<const SyncOp*> new_log_;
  std::vector<NewEntry> new_entries_;
  std::map<std::string, Conflict> conflicts_;
  std::vector<NewCapture> new_captures_;
  std::deque<std::string> pool_;
  std::vector<std::string_view> raised_;
  std::vector<const std::pair<const std::string, Json>*> winners_;
};

// The merge's connections, kept from one batch to the next by file: a fresh
// one reads the schema and prepares every statement again. A kept one is
// taken only while the path still names the file it opened (the same device
// and inode); one to a file deleted or replaced since is closed, which never
// touches the files at the path now (the connection does not checkpoint or
// remove the write-ahead log on close, and its locks are on the old inode).
class KeptConnections {
 public:
  struct Entry {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    std::unique_ptr<SqliteHandle> db;
  };

  // The kept connection to the file `path` names, or a new one; `keep` in
  // the answer is false when the file could not be pinned down.
  Result<Entry> take(const std::string& path) {
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) return make_error("cannot open " + path + ": no such file");
    std::unique_ptr<SqliteHandle> stale;
    {
      std::lock_guard<std::mutex> hold(mu_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->path != path) continue;
        Entry e = std::move(*it);
        entries_.erase(it);
        if (e.dev == before.st_dev && e.ino == before.st_ino) return e;
        stale = std::move(e.db);
        break;
      }
    }
    stale.reset();
    Entry e{path, before.st_dev, before.st_ino, nullptr};
    // The service's own connection to the file stays open, so ours leaves the
    // write-ahead log to the checkpoints that follow commits instead of
    // copying it back into the file and removing it on every close.
    VMR_ASSIGN_OR_RETURN(e.db, SqliteHandle::open(path, {.context = "records store", .keep_wal_on_close = true}));
    // Named the same file before and after the open: the one opened.
    struct stat after {};
    if (::stat(path.c_str(), &after) != 0 || after.st_dev != e.dev || after.st_ino != e.ino) e.path.clear();
    return e;
  }

  // Kept for the next batch when idle and pinned down; closed otherwise.
  void give_back(Entry e) {
    if (e.path.empty() || !e.db || !e.db->idle()) return;
    // Statements prepared for many batches are let go now and then (the last
    // statement of a bulk insert has as many rows as the batch leaves).
    if (e.db->cached_count() >= 256) e.db->clear_cached();
    std::unique_ptr<SqliteHandle> evicted;
    std::lock_guard<std::mutex> hold(mu_);
    if (entries_.size() >= kMax) {
      evicted = std::move(entries_.front().db);
      entries_.erase(entries_.begin());
    }
    entries_.push_back(std::move(e));
  }

 private:
  static constexpr size_t kMax = 8;
  std::mutex mu_;
  std::vector<Entry> entries_;
};

KeptConnections& kept_connections() {
  static KeptConnections* kept = new KeptConnections();  // lives to the end of the process
  return *kept;
}

}  // namespace

struct SetBasedMerge::Connection {
  KeptConnections::Entry kept;
  SqliteHandle& db() { return *kept.db; }
};

SetBasedMerge::SetBasedMerge(std::unique_ptr<Connection> db) : db_(std::move(db)) {}

SetBasedMerge::~SetBasedMerge() {
  if (open_ && db_->db().run("ROLLBACK").ok()) open_ = false;
  // Kept only after a clean end: committed, or rolled back without error.
  if (!open_ && !failed_) kept_connections().give_back(std::move(db_->kept));
}

Result<std::unique_ptr<SetBasedMerge>> SetBasedMerge::open(const std::string& store_path) {
  auto db = std::make_unique<Connection>();
  VMR_ASSIGN_OR_RETURN(db->kept, kept_connections().take(store_path));
  // The write lock from the start: what is read stays what is written over.
  VMR_TRY(db->db().run("BEGIN IMMEDIATE"));
  return std::unique_ptr<SetBasedMerge>(new SetBasedMerge(std::move(db)));
}

Result<bool> SetBasedMerge::add(std::span<const SyncOp> ops) {
  if (!open_) return make_error("records store: the merge was ended");
  for (size_t from = 0; from < ops.size(); from += kMergeSlice) {
    const std::span<const SyncOp> slice = ops.subspan(from, std::min(kMergeSlice, ops.size() - from));
    Result<std::optional<MergeCounts>> merged = BatchMerge(db_->db(), slice).run_all();
    if (!merged.ok() || !*merged) {
      if (!db_->db().run("ROLLBACK").ok() || !merged.ok()) failed_ = true;
      open_ = false;
      if (!merged.ok()) return merged.error();
      return false;
    }
    counts_.applied += (*merged)->applied;
    counts_.conflicts += (*merged)->conflicts;
    counts_.skipped += (*merged)->skipped;
    counts_.stale += (*merged)->stale;
  }
  return true;
}

Status SetBasedMerge::commit() {
  if (!open_) return make_error("records store: the merge was ended");
  open_ = false;
  if (Status st = db_->db().run("COMMIT"); !st.ok()) {
    (void)db_->db().run("ROLLBACK");
    failed_ = true;
    return st.error();
  }
  return {};
}

namespace {

// The log's top through the file's indexes, inside the caller's transaction.
Result<std::optional<LogTop>> log_top_of(SqliteHandle& db, std::string_view device_key) {
  LogTop top;
  // The engine reads the column as text: values of another type (which sort
  // below text, or above it for blobs) would read otherwise, so the ends of
  // the index must both be text.
  {
    VMR_ASSIGN_OR_RETURN(SqliteStatement * lowest,
                         db.cached("SELECT hlc FROM sync_ops WHERE hlc IS NOT NULL ORDER BY hlc LIMIT 1"));
    SqliteRun q(*lowest);
    VMR_ASSIGN_OR_RETURN(bool row, q.next());
    if (row && q.type(0) != SqliteType::text) return std::optional<LogTop>();
  }
  {
    VMR_ASSIGN_OR_RETURN(SqliteStatement * newest, db.cached("SELECT max(hlc) FROM sync_ops"));
    SqliteRun q(*newest);
    VMR_ASSIGN_OR_RETURN(bool row, q.next());
    if (row && q.type(0) != SqliteType::null) {
      if (q.type(0) != SqliteType::text || !is_valid_utf8(q.column_text(0))) return std::optional<LogTop>();
      top.newest_hlc = std::string(q.column_text(0));
    }
  }
  {
    VMR_ASSIGN_OR_RETURN(SqliteStatement * highest, db.cached("SELECT max(seq) FROM sync_ops WHERE device_key = ?"));
    SqliteRun q(*highest);
    q.text(device_key);
    VMR_ASSIGN_OR_RETURN(bool row, q.next());
    if (row && q.type(0) != SqliteType::null) {
      if (q.type(0) != SqliteType::integer) return std::optional<LogTop>();
      top.next_seq = q.column_int(0) + 1;
    }
  }
  return std::optional<LogTop>(std::move(top));
}

}  // namespace

Result<std::optional<LogTop>> SetBasedMerge::log_top(std::string_view device_key) {
  if (!open_) return make_error("records store: the merge was ended");
  return log_top_of(db_->db(), device_key);
}

Result<std::optional<LogTop>> read_log_top(const std::string& store_path, std::string_view device_key) {
  VMR_ASSIGN_OR_RETURN(KeptConnections::Entry kept, kept_connections().take(store_path));
  SqliteHandle& db = *kept.db;
  // A read transaction (no write lock): both reads see one state of the file.
  VMR_TRY(db.run("BEGIN"));
  Result<std::optional<LogTop>> top = log_top_of(db, device_key);
  const bool ended = db.run("COMMIT").ok() || db.run("ROLLBACK").ok();
  if (ended) kept_connections().give_back(std::move(kept));
  return top;
}

bool read_store(const std::string& store_path, const std::function<void(SqliteHandle&)>& read) {
  auto kept = kept_connections().take(store_path);
  if (!kept.ok()) return false;
  SqliteHandle& db = *kept->db;
  if (!db.run("BEGIN").ok()) return false;
  read(db);
  const bool ended = db.run("COMMIT").ok() || db.run("ROLLBACK").ok();
  if (ended) kept_connections().give_back(std::move(*kept));
  return true;
}

Result<bool> SetBasedMerge::has_ledger_entry(std::string_view device_key, int64_t seq) {
  if (!open_) return make_error("records store: the merge was ended");
  VMR_ASSIGN_OR_RETURN(SqliteStatement * st,
                       db_->db().cached("SELECT 1 FROM accounting_entry WHERE device_key = ? AND seq = ?"));
  SqliteRun q(*st);
  q.text(device_key).bigint(seq);
  return q.next();
}

Result<std::optional<MergeCounts>> merge_batch_set_based(const std::string& store_path,
                                                         const std::vector<SyncOp>& ops) {
  VMR_ASSIGN_OR_RETURN(std::unique_ptr<SetBasedMerge> merge, SetBasedMerge::open(store_path));
  VMR_ASSIGN_OR_RETURN(bool fits, merge->add(ops));
  if (!fits) return std::optional<MergeCounts>();
  VMR_TRY(merge->commit());
  return std::optional<MergeCounts>(merge->counts());
}

}  // namespace vmr::data
