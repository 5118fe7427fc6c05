// Ledger collisions parked for the owner (records.pending_conflicts): listing
// them, and settling one by keeping the local entry or taking the remote one.
#pragma once

#include <string_view>

#include "engine/database.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

// {"conflicts":[...],"count":n}, ordered by noticed_at, pk.
Result<Json> list_pending_conflicts(const SharedDatabase& db);

// `choice` is "keep_local" or "take_remote"; one transaction. Answers
// {"choice","ok":true,"pk"}.
Result<Json> resolve_conflict(const SharedDatabase& db, std::string_view pk, std::string_view choice);

}  // namespace vmr::data
