/*
 * Answers each tracked-record and sync handler with one and the same error, leaving the database
 * argument unused and its lock untaken, so a caller gets a failed Result and no partial effect on
 * the namespace.
 */
#include "http/records_routes.h"

namespace vmr::data {

namespace {
Error not_built() { return make_error("the records store is not part of this build"); }
}  // namespace

Result<Json> route_write_tracked_record(const SharedDatabase&, std::string_view, const Json&) { return not_built(); }
Result<Json> route_apply_sync_batch(const SharedDatabase&, std::string_view) { return not_built(); }
Result<std::string> route_export_sync_ops(const SharedDatabase&, std::string_view) { return not_built(); }
Result<Json> route_sync_state(const SharedDatabase&) { return not_built(); }
Result<Json> route_list_pending_conflicts(const SharedDatabase&) { return not_built(); }
Result<Json> route_resolve_conflict(const SharedDatabase&, std::string_view, std::string_view) { return not_built(); }

}  // namespace vmr::data
