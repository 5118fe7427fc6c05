// The set-based merge of a batch of operations.
//
// It gives the store exactly what apply_sync_op run on each operation in the
// same order would give -- rows, cells, log rows, parked conflicts, outcome
// counts -- while doing less work than running the per-operation statements:
// it works on records.sqlite through a SQLite connection of its own, reads
// only the keys the batch touches through the file's indexes (in key order,
// a run of neighbouring keys with one range read), decides the merge of
// every operation in memory in order, and writes the results back with
// statements prepared once per batch, many rows per INSERT, all inside one
// SQLite write transaction (BEGIN IMMEDIATE ... COMMIT): the batch applies
// whole or not at all, a crash included.
//
// The caller holds the Database lock and has no transaction open on the
// records attachment, so no other writer of this process holds the file's
// write lock; DuckDB's view of the file reads the committed batch from its
// next transaction on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sqlite/handle.h"
#include "sync/oplog.h"
#include "sync/sync_op.h"
#include "vmr/common/result.h"

namespace vmr::data {

struct MergeCounts {
  int64_t applied = 0, conflicts = 0, skipped = 0, stale = 0;
};

// The newest stamp of the log and the next seq of one device.
struct LogTop {
  std::optional<std::string> newest_hlc;  // none: the log is empty
  int64_t next_seq = 1;
};

// The log's top read from the SQLite file at `store_path` directly, through
// its indexes, in a read transaction of its own (no write lock): what the
// engine's reads of the committed log give, on a log of any length. None
// when the file holds a value the engine would read otherwise (as
// SetBasedMerge::log_top).
Result<std::optional<LogTop>> read_log_top(const std::string& store_path, std::string_view device_key);

// Runs `read` on this process's kept connection to the SQLite file at
// `store_path` (the one the merge writes through, its schema read and its
// statements prepared already), inside a read transaction of its own (no
// write lock): what it reads is one committed state of the file. `read` only
// reads. False, without running it, when the file cannot be opened or the
// transaction not begun.
bool read_store(const std::string& store_path, const std::function<void(SqliteHandle&)>& read);

// Operations merged together; a larger batch is merged slice by slice. Kept
// small so a slice's operations and merge state fit in heap memory the slice
// before it freed: fresh pages cost a page fault each, and the engine hands
// the process's free pages back to the system whenever it opens a database
// or its threads fall idle. Larger slices save little: each slice reads its
// keys as sorted runs anyway.
constexpr size_t kMergeSlice = 256;

// A set-based merge fed slice by slice, all inside one write transaction of
// its own on the SQLite file (BEGIN IMMEDIATE at open, COMMIT at commit()).
// Each slice reads what the ones before it wrote, so a caller reading a
// large batch slice by slice never holds all of its operations. Destroying
// it before commit() rolls the whole batch back.
class SetBasedMerge {
 public:
  ~SetBasedMerge();
  SetBasedMerge(const SetBasedMerge&) = delete;
  SetBasedMerge& operator=(const SetBasedMerge&) = delete;

  static Result<std::unique_ptr<SetBasedMerge>> open(const std::string& store_path);

  // The next `ops` in apply order (the caller keeps them until add returns).
  // False, with nothing of the batch kept, when the slice holds something only
  // the per-operation merge carries (see merge_batch_set_based); an error
  // rolls the batch back as well. After either, the merge takes no more.
  Result<bool> add(std::span<const SyncOp> ops);
  Status commit();

  // Reads inside the merge's transaction, so what they answer holds until
  // commit(): no other writer can log between them and the COMMIT. Each goes
  // through the file's indexes (the hlc index, the log's and the ledger's
  // keys), so it costs the same on a log of any length. None when the file
  // holds a value the engine would read otherwise (a stamp or seq of another
  // type, a stamp that is not UTF-8): the caller then asks the engine.
  Result<std::optional<LogTop>> log_top(std::string_view device_key);
  // Whether the ledger holds the entry (device_key, seq).
  Result<bool> has_ledger_entry(std::string_view device_key, int64_t seq);
  const MergeCounts& counts() const { return counts_; }

 private:
  struct Connection;
  explicit SetBasedMerge(std::unique_ptr<Connection> db);
  std::unique_ptr<Connection> db_;
  MergeCounts counts_;
  bool open_ = true;
  bool failed_ = false;
};

// `ops` in apply order, merged into the SQLite file at `store_path` in one
// transaction of its own. None, before anything is written, when the batch
// holds something only the per-operation merge carries (a collection
// operation, a table outside the catalogue, a capture that fails its checks,
// an lww member or stored cell that names no column of its table exactly, a
// stored value of another type than the merge writes): the caller then
// applies the batch one operation at a time. An error leaves nothing of the
// batch.
Result<std::optional<MergeCounts>> merge_batch_set_based(const std::string& store_path,
                                                         const std::vector<SyncOp>& ops);

}  // namespace vmr::data
