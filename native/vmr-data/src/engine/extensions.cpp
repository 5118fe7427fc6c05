/*
 * Finds DuckDB extension files on disk, loads them into a connection and reports the outcome as
 * data instead of failing the caller. A lookup walks the candidate directories in order and takes
 * the first match; the result, a file or a not-found message, goes through one shared path that
 * runs LOAD, applies settings and reads the version. One status, guarded by a mutex, outlives the
 * connections, and the first one recorded stays for the life of the process.
 */
#include "engine/extensions.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "engine/errors.h"
#include "engine/rows.h"
#include "vmr/common/encoding.h"

namespace vmr::data {

namespace fs = std::filesystem;

// writes_refused is not part of this JSON, so a reader of it sees only the load outcome.
Json ExtensionStatus::to_json() const {
  Json o = Json::object();
  o.set("error", error ? Json(*error) : Json());
  o.set("loaded", loaded);
  o.set("path", path ? Json(*path) : Json());
  o.set("version", version ? Json(*version) : Json());
  return o;
}

std::vector<std::string> extension_dir_candidates() {
  std::vector<std::string> out;
  // A value that is not valid UTF-8 is skipped as if the variable were unset.
  if (const char* v = std::getenv("VMR_DUCKDB_EXTENSION_DIR"); v && is_valid_utf8(v)) out.emplace_back(v);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without a readable executable link, only the environment's directory remains and the list may
  // be empty.
  if (!ec) {
    fs::path canon = fs::canonical(exe, ec);
    if (ec) canon = exe;
    fs::path dir = canon.parent_path();
    // For /A/Contents/Helpers/prog, dir is /A/Contents/Helpers, so the two directories added are
    // /A/Contents/MacOS/duckdb and /A/Contents/Resources/duckdb.
    if (dir.parent_path().filename() == "Contents") {
      out.push_back((dir.parent_path() / "MacOS" / "duckdb").string());
      out.push_back((dir.parent_path() / "Resources" / "duckdb").string());
    }
    fs::path own = exe.parent_path() / "duckdb";
    bool listed = false;
    for (const auto& c : out) {
      // A program in Contents/MacOS already has its own directory in the list from the step above.
      if (fs::path(c) == own) listed = true;
    }
    if (!listed) out.push_back(own.string());
  }
  return out;
}

std::optional<std::string> find_extension_file(const std::vector<std::string>& dirs, const std::string& name) {
  for (const auto& d : dirs) {
    std::string p = (fs::path(d) / (name + ".duckdb_extension")).string();
    struct stat st;
    // Existence is the whole test; whether the file can be loaded shows only at LOAD. An empty
    // directory entry leaves a bare file name, looked up in the working directory.
    if (::stat(p.c_str(), &st) == 0) return p;
  }
  return std::nullopt;
}

std::string format_dir_list(const std::vector<std::string>& dirs) {
  std::string out = "[";
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : utf8_lossy(dirs[i])) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += "]";
  return out;
}

namespace {

ExtensionStatus load_extension_file(const Connection& con, const std::string& name, const std::string& file) {
  ExtensionStatus st;
  // The reported path is made valid UTF-8 for output, while LOAD below gets the original bytes.
  st.path = utf8_lossy(file);
  Status loaded = con.execute_batch("LOAD " + quote_sql_literal(file) + ";");
  if (!loaded.ok()) {
    st.error = loaded.message();
    return st;
  }
  if (name == "spatial") {
    // A failure here is only logged: the extension still counts as loaded.
    Status s = con.execute_batch("SET geometry_always_xy = true;");
    if (!s.ok()) log_line("geometry_always_xy: " + s.message());
  }
  // The name goes into the SQL unquoted, so callers must pass fixed names. If this query fails,
  // the version stays absent and loaded is still true.
  auto stmt = prepare(con, "select extension_version from duckdb_extensions() where extension_name = '" + name + "'");
  if (stmt.ok()) {
    auto v = query_row_text(*stmt);
    if (v.ok()) st.version = std::move(v).value();
  }
  st.loaded = true;
  return st;
}

ExtensionStatus ensure_named(const Connection& con, const std::string& name, const Result<std::string>& found) {
  if (!found.ok()) {
    ExtensionStatus st;
    st.error = found.message();
    return st;
  }
  return load_extension_file(con, name, *found);
}

std::mutex g_sqlite_mu;
std::optional<ExtensionStatus> g_sqlite_status;

}  // namespace

ExtensionStatus ensure_spatial_extension(const Connection& con, const Result<std::string>& found) {
  return ensure_named(con, "spatial", found);
}

ExtensionStatus ensure_sqlite_store_extension(const Connection& con) {
  auto dirs = extension_dir_candidates();
  auto file = find_extension_file(dirs, "sqlite_scanner");
  if (!file) return ensure_named(con, "sqlite_scanner", make_error("no sqlite_scanner.duckdb_extension in " + format_dir_list(dirs)));
  return ensure_named(con, "sqlite_scanner", *file);
}

ExtensionStatus sqlite_store_status() {
  std::lock_guard<std::mutex> g(g_sqlite_mu);
  return g_sqlite_status.value_or(ExtensionStatus{});
}

bool record_sqlite_store_status(const ExtensionStatus& status) {
  std::lock_guard<std::mutex> g(g_sqlite_mu);
  // Later opens get false and leave the first outcome in place.
  if (g_sqlite_status) return false;
  g_sqlite_status = status;
  return true;
}

std::string duckdb_version(const Connection& con) {
  auto stmt = prepare(con, "select version()");
  if (!stmt.ok()) return "unknown";
  auto v = query_row_text(*stmt);
  return v.ok() ? std::move(v).value() : "unknown";
}

}  // namespace vmr::data
