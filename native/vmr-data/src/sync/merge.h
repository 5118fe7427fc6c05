// The one merge routine of tracked records: a local write and every
// operation received from a peer take the same path, so all devices merge by
// the same rules.
//
//  - lww (contacts): per-column last writer wins by (hlc, device_key) stamps
//    kept in records.sync_cells. Row deletes are tombstone cells ("__row").
//    The newest upsert stamp of a row is kept as the cell "__live", so that
//    what a store holds depends only on the SET of operations it has seen,
//    never on their order: a row exists while its newest upsert is not older
//    than its newest delete, and a column shows its newest value only while
//    that value is not older than the newest delete (else it is NULL).
//  - ledger (accounting_entry): immutable entries keyed (device_key, seq); a
//    different second version of a key is parked for the owner.
//  - capture (field_capture): immutable rows keyed by content; relayed copies
//    collapse into one row whose created_hlc is the earliest stamp seen.
//
// The caller holds the Database lock and has begun a transaction; any error
// leaves partial changes that the caller rolls back.
#pragma once

#include <string>

#include "sync/oplog.h"
#include "sync/sync_op.h"
#include "vmr/common/result.h"

namespace vmr::data {

// "applied", "skipped", "stale" or "conflict".
using ApplyOutcome = std::string;

Result<ApplyOutcome> apply_sync_op(StoreSession& s, const SyncOp& op);

// "`<table>` is not a synced table"
Error not_a_synced_table(std::string_view table);

}  // namespace vmr::data
