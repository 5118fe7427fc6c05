/*
 * Turns a list of directories and files into DuckDB settings that confine a connection's database
 * to them, then locks the configuration. The symbolic link guard gets the same lists and must
 * install first: if it fails, no setting is changed and the error goes back to the caller.
 */
#include "engine/lockdown.h"

#include <filesystem>

#include "engine/link_guard.h"
#include "engine/rows.h"

namespace vmr::data {

namespace {

std::string sql_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(", ");
    out.append(quote_sql_literal(items[i]));
  }
  out.push_back(']');
  return out;
}

}  // namespace

Status restrict_file_access(const Connection& con, const std::string& dir, const std::vector<std::string>& files) {
  std::vector<std::string> dirs;
  if (!dir.empty()) dirs.push_back(dir);
  // A failed query or an empty setting adds no directory; with no other directory given, the call
  // then ends in the error below.
  if (auto stmt = prepare(con, "SELECT current_setting('temp_directory')"); stmt.ok()) {
    if (auto spill = query_row_text(*stmt); spill.ok() && !spill->empty()) dirs.push_back(*spill);
  }
  if (dirs.empty()) return make_error("no directory to lock the database down to");
  std::vector<std::string> paths;
  for (const auto& f : files) {
    // A pattern names files that exist only at query time: allow the
    // directory that holds it.
    if (f.find_first_of("*?[") == std::string::npos) {
      paths.push_back(f);
    } else {
      size_t slash = f.rfind('/');
      dirs.push_back(slash == std::string::npos ? std::string(".") : f.substr(0, slash));
    }
  }
  VMR_TRY(refuse_links_out_of(con, dirs, paths));
  std::string sql = "SET allowed_directories = " + sql_list(dirs) + ";\n";
  if (!paths.empty()) sql += "SET allowed_paths = " + sql_list(paths) + ";\n";
  // The order matters: the allowed lists can't be changed once external access is off, and no
  // setting can once the configuration is locked.
  sql += "SET enable_external_access = false;\nSET lock_configuration = true;";
  return con.execute_batch(sql);
}

Status lock_down_to_own_files(const Connection& con, const std::string& db_path) {
  if (db_path == ":memory:") return restrict_file_access(con, "", {});
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(db_path, ec);
  if (ec) return make_error("cannot resolve " + db_path + ": " + ec.message());
  const std::string file = abs.lexically_normal().string();
  // For "a.db" opened in /data, this allows /data/a.db and /data/a.db.wal.
  return restrict_file_access(con, "", {file, file + ".wal"});
}

}  // namespace vmr::data
