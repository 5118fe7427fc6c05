// Applying one collection operation (a SyncOp of table c_<name>) to its
// table, inside the caller's transaction. Local writes and operations
// received from other devices take the same path, so every store merges by
// the same rules, and what a store ends with depends only on the SET of
// operations it has seen, never on their order or batch split:
//
//  - append and content rows never change once written. When two devices
//    write one key, every store keeps the version with the oldest
//    (hlc, device_key); a received older one replaces the row.
//  - lww rows merge field by field: each field keeps the value of the newest
//    put that set it (stamps in records.sync_cells as ".<field>"); "__put"
//    holds the newest put, "__row" the newest remove. A remove newer than the
//    newest put marks the row removed (its fields stay), a newer put brings
//    it back. The row's hlc is the greatest hlc of all its puts and removes;
//    an operation that raises it stores the row even when no value changes.
//
// Every changed row goes to the caller's change list with a fresh `seen`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collections/rows.h"
#include "engine/collections.h"
#include "engine/database.h"
#include "sync/collection_batch.h"
#include "sync/oplog.h"

namespace vmr::data {

enum class OpSource {
  local,     // this device's write route: seen = hlc; numbers read under the write lock
  received,  // a sync batch: a logged (device, seq) is "skipped"
  held,      // a held operation, already in the log, applied now
};

// "applied", "skipped" or "stale", or an error (the caller rolls back).
Result<std::string> apply_collection_op(StoreSession& s, const CollectionSet& set, std::string_view name,
                                        const SyncOp& op, OpSource source, std::optional<std::string>& clock,
                                        std::vector<ChangeEntry>& changes);

// Applies, in stamp order and in one transaction, the held operations that
// `set` now takes, and notifies the followers. Caller holds the lock.
Status apply_held_ops(DatabaseState& state, const SharedCollectionSet& set);

// The sync batch's collection half (installed as the batch factory).
Result<std::unique_ptr<CollectionBatch>> make_collection_batch(DatabaseState& state, StoreSession& s,
                                                               const SharedCollectionSet& set);

}  // namespace vmr::data
