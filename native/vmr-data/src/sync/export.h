// The read side of replication on one namespace: its version vector, and the
// operations a peer's vector does not cover, as NDJSON in causal order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/database.h"
#include "sync/version_vector.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

// How the log is read: `best` through a SQLite store's key when it can,
// `engine` by the engine's query alone (the answer the other must match).
enum class LogReadPath { best, engine };

// Each device of the log with its highest seq, in byte order of device_key,
// on a connection whose Database lock the caller holds. A SQLite store is
// read through its key (sync/export_log.h).
Result<std::vector<std::pair<std::string, int64_t>>> log_heads(const Connection& con,
                                                                LogReadPath path = LogReadPath::best);

// {"have":{<device_key>: max seq}, "since":"<key>:<seq>,..."}, devices in
// byte order. A SQLite store is read through its key (sync/export_log.h).
Result<Json> sync_state(const SharedDatabase& db, LogReadPath path = LogReadPath::best);

// Every logged operation whose seq is above the vector's entry for its device
// (0 when absent); collection operations only for collections declared with
// replicate true (or held for replay). One compact line each. With a limit
// (>= 1), only the first that many of them.
//
// Order: by hlc, device_key, seq, except that each device's operations leave
// in seq order, always: an operation is placed by the highest hlc among its
// device's operations above `since` up to its seq, those that stay behind
// included (that is its own hlc while the device's stamps rise with its seq,
// as every writer's clock makes them). So the lines of any beginning of an
// export, each raising `since` to its device's seq, give the position from
// which a further export answers exactly the rest, and a receiver that
// applied any beginning of it holds, for each device, all the operations
// below the highest seq it holds of that device. A SQLite store is read
// device by device through its key, and a limited export reads little more
// than it answers (sync/export_log.h).
Result<std::string> export_sync_ops(const SharedDatabase& db, std::string_view since,
                                    std::optional<int64_t> limit = std::nullopt,
                                    LogReadPath path = LogReadPath::best);

}  // namespace vmr::data
