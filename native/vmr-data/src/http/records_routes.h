// The tracked-record and sync handlers the router calls, on a namespace's
// database. Each takes the database lock itself.
#pragma once

#include <string>
#include <string_view>

#include "main/database.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

Result<Json> route_write_tracked_record(const SharedDatabase& db, std::string_view table, const Json& body);
Result<Json> route_apply_sync_batch(const SharedDatabase& db, std::string_view raw_body);
Result<std::string> route_export_sync_ops(const SharedDatabase& db, std::string_view since);
Result<Json> route_sync_state(const SharedDatabase& db);
Result<Json> route_list_pending_conflicts(const SharedDatabase& db);
Result<Json> route_resolve_conflict(const SharedDatabase& db, std::string_view pk, std::string_view choice);

}  // namespace vmr::data
