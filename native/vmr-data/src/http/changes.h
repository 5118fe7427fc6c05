// GET /ns/{ns}/changes: one chunked NDJSON reply, one change line per chunk.
// First every change recorded after the cursor `since`, then, when
// following, each new change as it commits, with a heartbeat chunk after
// 15 s of silence. The request slot is given back after the first batch so
// long-lived followers do not count against the request concurrency.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vmr/common/http_io.h"
#include "http/response.h"
#include "core/database.h"
#include "pressure/gate.h"
#include "vmr/common/result.h"

namespace vmr::data {

struct FollowedChange {
  std::string at;    // the change's stamp
  std::string line;  // compact JSON of its change line
};

// The receiving end of one follower's bounded channel.
class ChangeReceiver {
 public:
  enum class Wait { Item, Timeout, Closed };
  virtual ~ChangeReceiver() = default;
  virtual Wait next(std::chrono::milliseconds timeout, FollowedChange& out) = 0;
};

struct ChangeBatch {
  std::vector<std::string> lines;  // compact JSON texts, in order
  std::string cursor;
};

// SEAM (collections): the change feed of a namespace's declared
// collections. Until collections exist no namespace declares any: a read
// gives no lines and keeps the cursor, a subscription never receives.
Result<ChangeBatch> read_changes_since(DatabaseGuard& db, const std::string& since);
std::unique_ptr<ChangeReceiver> subscribe_changes(const std::string& db_path);

inline constexpr std::chrono::seconds kHeartbeatInterval{15};

Result<bool> stream_changes(BufWriter& w, const SharedDatabase& db, const std::string& since,
                            bool follow, GatePermit& slot, bool keep_alive,
                            const std::optional<CorsInfo>& cors);

}  // namespace vmr::data
