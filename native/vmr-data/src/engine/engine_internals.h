// The one step from DuckDB's C API to its C++ internals, and the version check
// that makes the step safe.
//
// Layout assumption: DuckDB v1.4.4's duckdb_connect allocates a
// duckdb::Connection and hands out its address as the duckdb_connection
// handle (src/main/capi/duckdb-c.cpp), so the handle can be turned back into
// the Connection it stands for. The C API promises nothing of the kind; another
// DuckDB version may wrap the connection differently, and the code that
// reaches the client context through it (statement checks, the read-only
// transaction, the link guard, tile rendering) would then read garbage.
// So the program runs only against the library it was built for: start-up
// calls check_engine_library() before opening anything, and the sources that
// reach the internals (*_engine.cpp) get there through engine_connection()
// alone.
#pragma once

#include <cstring>
#include <string>

#include "duckdb.h"
#include "vmr/common/result.h"

namespace duckdb {
class Connection;
}

namespace vmr::data {

// The engine version this program was built for; start-up refuses any other.
inline constexpr const char* kRequiredDuckdbVersion = "v1.4.4";

// Whether the loaded DuckDB library is the one the layout assumption above
// holds for; otherwise "this build needs DuckDB v1.4.4, but the loaded library
// is <version or unknown>".
inline Status check_engine_library() {
  const char* loaded = duckdb_library_version();
  if (loaded && std::strcmp(loaded, kRequiredDuckdbVersion) == 0) return {};
  return make_error(std::string("this build needs DuckDB ") + kRequiredDuckdbVersion +
                    ", but the loaded library is " + (loaded ? loaded : "unknown"));
}

// The duckdb::Connection behind an open C API connection handle.
inline duckdb::Connection& engine_connection(duckdb_connection con) {
  return *reinterpret_cast<duckdb::Connection*>(con);
}

}  // namespace vmr::data
