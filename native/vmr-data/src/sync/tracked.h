// Tracked-record writes: a local change to a synced table becomes one
// operation stamped with this records directory's device key, the next
// sequence number and a fresh clock stamp, and is merged by the same routine
// as operations from peers, in one transaction.
#pragma once

#include <string_view>

#include "engine/database.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

// Body: {"op","id"|"pk","columns"} checked against the table's policy before
// the lock is taken. Answers {"ok","op","outcome"} plus "key" (ledger) or
// "id" (capture).
Result<Json> write_tracked_record(const SharedDatabase& db, std::string_view table, const Json& body);

}  // namespace vmr::data
