// How a sync batch applies the operations of collection tables ("c_<name>"):
// the collections area implements CollectionBatch (make_collection_batch),
// and the HTTP sync route hands its factory to apply_sync_batch.
//
// Per batch, under the Database lock: the factory runs before BEGIN (it reads
// the collection clock), `apply` runs inside the transaction for each
// collection operation in batch order, `finish` before COMMIT (it stores the
// clock), `committed` after a successful COMMIT (it notifies the change-feed
// followers). A batch that fails is rolled back and `committed` never runs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/database.h"
#include "sync/oplog.h"
#include "sync/sync_op.h"
#include "vmr/common/result.h"

namespace vmr::data {

// Received collection operations that wait in the log for a declaration
// that takes them: (device_key, seq) of each, created by the collections area.
// They are exported onward like every replicated operation.
inline constexpr const char* kHeldOpsTable = "records.coll_held";

class CollectionBatch {
 public:
  virtual ~CollectionBatch() = default;
  // "applied", "skipped", "stale" or "held" (kept in the log until a
  // declaration takes it), or an error that fails the batch.
  virtual Result<std::string> apply(const SyncOp& op) = 0;
  virtual Status finish() = 0;
  virtual void committed() = 0;
};

using CollectionBatchFactory = std::function<Result<std::unique_ptr<CollectionBatch>>(
    DatabaseState& state, StoreSession& session, const SharedCollectionSet& collections)>;

}  // namespace vmr::data
