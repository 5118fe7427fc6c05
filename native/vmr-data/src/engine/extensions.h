// The two DuckDB extensions the service loads from files shipped beside the
// program (never downloaded): `spatial` and the SQLite scanner that holds the
// records store. Each database open searches the candidate directories,
// `LOAD`s the file and keeps the outcome as an `ExtensionStatus`. The SQLite
// outcome of the first open of the process is kept process-wide.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/connection.h"
#include "engine/engine_internals.h"
#include "vmr/common/json.h"

namespace vmr::data {

struct ExtensionStatus {
  bool loaded = false;
  std::optional<std::string> version;
  std::optional<std::string> path;
  std::optional<std::string> error;
  // Set at open when the database holds RTREE indexes and this extension
  // did not load: writes and checkpoints are refused with this message.
  std::optional<std::string> writes_refused;

  // {"error","loaded","path","version"}: each absent text as null.
  Json to_json() const;
  bool operator==(const ExtensionStatus&) const = default;
};

// VMR_DUCKDB_EXTENSION_DIR (when set, even empty), then for an executable in
// an application bundle's Contents/<dir>: Contents/MacOS/duckdb and
// Contents/Resources/duckdb, then <exe dir>/duckdb unless already listed.
std::vector<std::string> extension_dir_candidates();
// The first "<dir>/<name>.duckdb_extension" that exists, in order.
std::optional<std::string> find_extension_file(const std::vector<std::string>& dirs,
                                               const std::string& name);
// Candidate directories in list notation: ["a", "b"] with \ and " escaped.
std::string format_dir_list(const std::vector<std::string>& dirs);

// `found` is the extension file, or the not-found message.
ExtensionStatus ensure_spatial_extension(const Connection& con,
                                         const Result<std::string>& found);
ExtensionStatus ensure_sqlite_store_extension(const Connection& con);

// The process-wide status of the SQLite store extension; before the first
// open stored it: not loaded, texts absent.
ExtensionStatus sqlite_store_status();
// Stores `status` when the cell is empty; true when this call filled it.
bool record_sqlite_store_status(const ExtensionStatus& status);

// "select version()" on the connection, "unknown" when it fails.
std::string duckdb_version(const Connection& con);

}  // namespace vmr::data
