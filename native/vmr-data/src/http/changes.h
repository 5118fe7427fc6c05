// GET /ns/{ns}/changes: one chunked NDJSON reply, one change line per chunk.
// First every change recorded after the cursor `since`, then, when
// following, each new change as it commits, with a heartbeat chunk after
// TimeLimits::change_heartbeat (15 s) of silence. The request slot is given back after the first batch so
// long-lived followers do not count against the request concurrency.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collections/feed.h"
#include "vmr/common/http_io.h"
#include "http/response.h"
#include "engine/database.h"
#include "pressure/gate.h"
#include "vmr/common/result.h"

namespace vmr::data {

Result<bool> stream_changes(BufWriter& w, const SharedDatabase& db, const std::string& since,
                            bool follow, GatePermit& slot, bool keep_alive,
                            const std::optional<CorsInfo>& cors);

}  // namespace vmr::data
