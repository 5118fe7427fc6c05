// The set-based merge of a large batch of operations.
//
// It gives the store exactly what apply_sync_op run on each operation in the
// same order would give -- rows, cells, log rows, parked conflicts, outcome
// counts -- with a fixed number of statements per batch instead of several
// per operation: the keys the batch touches are staged in temporary tables
// with DuckDB's appender, the stored log rows, cells, rows, entries and
// captures they meet are read with one join per table, the merge of every
// operation is decided in memory in order, and the results are written back
// with one statement per table and kind of change.
//
// The caller holds the Database lock and has begun the transaction; an error
// leaves partial changes that the caller rolls back. The temporary tables
// live in the connection's temp catalogue and are dropped before returning.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sync/oplog.h"
#include "sync/sync_op.h"
#include "vmr/common/result.h"

namespace vmr::data {

struct MergeCounts {
  int64_t applied = 0, conflicts = 0, skipped = 0, stale = 0;
};

// `ops` in apply order. None, before anything is written, when the batch
// holds something only the per-operation merge carries (a collection
// operation, a table outside the catalogue, a capture that fails its checks,
// an lww member or stored cell that names no column of its table exactly):
// the caller then applies the batch one operation at a time.
Result<std::optional<MergeCounts>> merge_batch_set_based(StoreSession& s, const std::vector<SyncOp>& ops);

}  // namespace vmr::data
