// Reads of the operation log straight from a records store kept in SQLite
// (records.sqlite attached as `records`), through its (device_key, seq) key,
// so a version vector and a limited export cost what they answer rather than
// a scan of the whole log through the engine.
//
// The file belongs to the data service's namespace; this reader opens its
// own SQLite connection for one call, reads inside one read transaction and
// never writes. The caller holds the namespace's Database lock, so no write
// of this process is half done. Each function answers none when this path
// cannot answer exactly as the engine's query would (no SQLite store, a
// value of an unexpected type or not UTF-8, any SQLite error); the caller
// then runs the query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/connection.h"
#include "sync/version_vector.h"

namespace vmr::data {

// The file of the attached `records` database when it is a SQLite store.
std::optional<std::string> sqlite_records_file(const Connection& con);

// Each device of the log with its highest seq, in byte order of device_key.
std::optional<std::vector<std::pair<std::string, int64_t>>> read_log_heads(const std::string& file);

// Which collection operations may leave: those of tables named in
// `replicated`, and those held for a later replay (listed in coll_held when
// `held_table` is true). Operations on other tables always leave.
struct ExportFilter {
  std::vector<std::string> replicated;  // "c_<name>" of collections declared replicate true
  bool held_table = false;
};

// The NDJSON export of every logged operation above `since`, in the export's
// order (sync/export.h), filtered by `filter`, stopping after `limit` lines
// when set. Each device's operations are read in seq order and merged by the
// highest hlc of each device read so far.
std::optional<std::string> read_log_export(const std::string& file, const VersionVector& since,
                                           const ExportFilter& filter, std::optional<int64_t> limit);

}  // namespace vmr::data
