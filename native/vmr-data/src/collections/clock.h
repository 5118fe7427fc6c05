// The collection clock of a namespace: the stamps `hlc` and `seen` of
// collection rows. Stored in records.coll_clock (one row, id 1) and read back
// before every batch, together with the operation log's newest stamp, so
// stamps never go back: not behind the log, not behind any stamp handed out
// before, and not behind the wall clock while it moves forward.
//
// Per batch, under the database lock: read once (a write request reads it
// inside its transaction, under the store's write lock; a sync batch before
// BEGIN), next() for every stamp, write once before COMMIT (a ROLLBACK takes
// it back).
#pragma once

#include <optional>
#include <string>

#include "sync/oplog.h"
#include "vmr/common/result.h"

namespace vmr::data {

inline constexpr const char* kClockSaturated = "the collection clock cannot advance past 9999999999999-99999";

// The greater of the stored clock and the log's newest stamp, counting only
// stamps of the exact shape 13 digits, '-', 5 digits; none when neither
// exists. A failing read is an error.
Result<std::optional<std::string>> read_collection_clock(StoreSession& s);
Status write_collection_clock(StoreSession& s, const std::optional<std::string>& clock);
// The next stamp after `clock` at the current wall time; `clock` becomes it.
Result<std::string> next_collection_stamp(std::optional<std::string>& clock);
// The same at a given wall time (Unix milliseconds).
Result<std::string> next_collection_stamp_at(uint64_t now_ms, std::optional<std::string>& clock);

}  // namespace vmr::data
