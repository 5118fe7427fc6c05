// The receiving half of replication: one batch of operations from another
// device, validated, ordered by (hlc, device_key, seq) and merged in ONE
// transaction of the namespace's records store, so a batch applies completely
// or not at all.
#pragma once

#include <string_view>

#include "engine/database.h"
#include "sync/collection_batch.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

// How a batch is merged: one operation at a time, or set-based (see
// batch_merge.h), which is the faster one whatever the batch's size.
// `automatic` takes the set-based path for any batch without collection
// operations, falling back to one at a time when it declines the batch; the
// other two force a path (tests prove both give the same stores).
enum class BatchMergePath { automatic, per_operation, set_based };

// `body` is an object with an `ops` array, an array, or NDJSON (raw bytes,
// which must be UTF-8). Answers {"applied","conflicts","ok","rejected",
// "skipped","stale","total"}; refused operations appear only in `rejected`.
// The batch's collection operations go through the collections area's
// `make_collection_batch`; a caller without one (a test of this area) sends
// none: a batch that holds some then fails whole. `path` picks the merge
// path for this batch only.
Result<Json> apply_sync_batch(const SharedDatabase& db, std::string_view body,
                              const CollectionBatchFactory& make_collection_batch,
                              BatchMergePath path = BatchMergePath::automatic);

}  // namespace vmr::data
