#include "ns/namespace.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "engine/collections.h"
#include "engine/errors.h"
#include "engine/lockdown.h"
#include "engine/private_files.h"
#include "engine/rows.h"
#include "ns/attachments.h"
#include "ns/records_store.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"

namespace vmr::data {

namespace {

bool is_dir_following_links(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::vector<std::string>> list_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return names;
}

// app.duckdb when present; else the one entry ending in .duckdb or .db; else
// app.duckdb (created by the open).
std::string choose_database_file(const std::string& dir) {
  const std::string app = join_path(dir, "app.duckdb");
  struct stat st{};
  if (::lstat(app.c_str(), &st) == 0) return app;
  auto names = list_dir(dir);
  if (!names) return app;
  std::vector<std::string> candidates;
  for (const auto& n : *names) {
    size_t dot = n.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    std::string_view ext = std::string_view(n).substr(dot + 1);
    if (ext == "duckdb" || ext == "db") candidates.push_back(n);
  }
  return candidates.size() == 1 ? join_path(dir, candidates[0]) : app;
}

// Paths the attachments read at query time: Parquet views. DuckDB and SQLite
// attachments are open already and stay reachable.
std::vector<std::string> query_time_files(const Json::Array& attachments) {
  std::vector<std::string> files;
  for (const Json& a : attachments) {
    const Json* kind = a.find("kind");
    const Json* ok = a.find("ok");
    const Json* path = a.find("path");
    if (kind && kind->is_string() && kind->as_string() == "parquet" && ok && ok->is_bool() &&
        ok->as_bool() && path && path->is_string())
      files.push_back(path->as_string());
  }
  return files;
}

// A namespace's directory holds this user's data: 0700, like the data root.
// Only a directory of this user is changed, never one reached through a link.
void make_directory_private(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) != 0) {
    ::chmod(dir.c_str(), 0700);
  }
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// A namespace other than the records namespace keeps an operation log in its
// records store when it declares collections, or when its directory holds a
// records store already: operations of collections it had not declared when
// they arrived are kept there for a later declaration.
bool keeps_collection_log(const std::string& dir) {
  return exists(join_path(dir, "collections.json")) || exists(join_path(dir, "records.sqlite"));
}

std::optional<Namespace> open_namespace_files(const std::string& data_root, const std::string& name,
                                             const CollectionsLoader& collections) {
  const std::string dir = join_path(join_path(data_root, "namespaces"), name);
  make_directory_private(dir);
  const std::string db_path = utf8_lossy(choose_database_file(dir));
  // A namespace spills into its own directory, allowed to it alone.
  auto opened = open_database(db_path, "ns-" + name);
  if (!opened.ok()) {
    log_line("namespace " + name + ": " + opened.message());
    return std::nullopt;
  }
  Connection& con = opened->connection;
  if (Status st = keep_database_files_private(con, db_path); !st.ok()) log_line("namespace " + name + ": " + st.message());
  Json::Array attachments = load_attachments(con, dir, data_root);
  std::vector<std::string> files = query_time_files(attachments);
  // Every route finds the records store attached with its operation log,
  // whichever route opens the namespace.
  bool keeps_records = false;
  if (name == RECORDS_NAMESPACE) {
    attachments.push_back(open_records_store(con, dir));
    keeps_records = true;
  } else if (keeps_collection_log(dir)) {
    Json store = attach_records_oplog(con, dir);
    const Json* ok = store.find("ok");
    keeps_records = ok && ok->is_bool() && ok->as_bool();
    if (!keeps_records) {
      const Json* error = store.find("error");
      log_line("namespace " + name + ": the records store did not open: " + to_json_text(error ? *error : Json()));
    }
  }
  if (Status st = restrict_file_access(con, dir, files); !st.ok()) {
    // Fail closed: a namespace whose SQL could reach any file is not served.
    log_line("namespace " + name + ": " + st.message());
    return std::nullopt;
  }
  log_line("namespace " + name + " open on " + db_path + " (" + std::to_string(attachments.size()) +
           " attachments)");
  SharedDatabase db = Database::create(std::move(con), db_path, std::move(opened->spatial), collections);
  {
    auto guard = db->lock();
    if (guard.ok()) {
      (*guard)->managed_records = keeps_records;
      (*guard)->tracked_tables = name == RECORDS_NAMESPACE;
      (*guard)->file_writes_refused = true;
      // Declared collections get their tables, their clock and the
      // operations held for them now, not at the first collection route.
      if (auto loaded = load_collections(guard->state()); !loaded.ok())
        log_line("namespace " + name + ": " + loaded.message());
    }
  }
  db->start_warm_up("namespace " + name);
  return Namespace{db_path, std::move(attachments), std::move(db)};
}

}  // namespace

bool is_valid_namespace_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

NamespaceRegistry::NamespaceRegistry(std::string data_root, SharedDatabase main, CollectionsLoader collections)
    : data_root_(std::move(data_root)), main_(std::move(main)), collections_(std::move(collections)) {}

std::shared_ptr<NamespaceRegistry> NamespaceRegistry::single_file_namespaces(SharedDatabase main, std::string path) {
  std::shared_ptr<NamespaceRegistry> r(new NamespaceRegistry());
  r->main_ = main;
  r->namespaces_.emplace("default", Namespace{std::move(path), {}, std::move(main)});
  return r;
}

SharedDatabase open_namespace(NamespaceRegistry& r, std::string_view name) {
  if (!is_valid_namespace_name(name)) return nullptr;
  {
    std::lock_guard lock(r.mu_);
    if (auto it = r.namespaces_.find(name); it != r.namespaces_.end()) return it->second.db;
  }
  if (!r.data_root_) return nullptr;
  const std::string key(name);
  const std::string dir = join_path(join_path(*r.data_root_, "namespaces"), key);
  if (!is_dir_following_links(dir)) return nullptr;
  {
    std::unique_lock lock(r.mu_);
    // Wait out an open of the same name that is running on another thread;
    // when it failed, this caller tries itself.
    r.opened_.wait(lock, [&] { return r.opening_.count(key) == 0; });
    if (auto it = r.namespaces_.find(key); it != r.namespaces_.end()) return it->second.db;
    r.opening_.insert(key);
  }
  std::optional<Namespace> opened;
  try {
    opened = open_namespace_files(*r.data_root_, key, r.collections_);
  } catch (...) {
    std::lock_guard lock(r.mu_);
    r.opening_.erase(key);
    r.opened_.notify_all();
    throw;
  }
  std::lock_guard lock(r.mu_);
  r.opening_.erase(key);
  r.opened_.notify_all();
  if (!opened) return nullptr;
  auto [it, inserted] = r.namespaces_.emplace(key, std::move(*opened));
  return it->second.db;
}

Status check_keeps_records(DatabaseState& state, std::string_view name) {
  if (state.managed_records) return {};
  // A declaration written since the namespace opened counts from its first
  // load.
  VMR_TRY(load_collections(state));
  if (state.managed_records) return {};
  return make_error("namespace `" + std::string(name) + "` keeps no records: only `" +
                    std::string(RECORDS_NAMESPACE) +
                    "` and a namespace that declares collections (collections.json) have an operation log to sync");
}

std::vector<std::string> list_namespace_names(const NamespaceRegistry& r) {
  std::vector<std::string> names;
  if (r.data_root_) {
    const std::string root = join_path(*r.data_root_, "namespaces");
    if (auto entries = list_dir(root)) {
      for (auto& n : *entries)
        if (is_valid_namespace_name(n) && is_dir_following_links(join_path(root, n))) names.push_back(n);
    }
  }
  {
    std::lock_guard lock(r.mu_);
    for (const auto& [n, ns] : r.namespaces_) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Json namespace_summaries(const NamespaceRegistry& r) {
  std::vector<std::string> names = list_namespace_names(r);
  Json::Array out;
  std::lock_guard lock(r.mu_);
  for (const auto& n : names) {
    auto it = r.namespaces_.find(n);
    Json::Object s;
    s.emplace("attachments", it == r.namespaces_.end() ? Json() : Json(it->second.attachments));
    s.emplace("db", it == r.namespaces_.end() ? Json() : Json(it->second.db_path));
    s.emplace("name", Json(n));
    s.emplace("open", Json(it != r.namespaces_.end()));
    out.push_back(Json(std::move(s)));
  }
  return Json(std::move(out));
}

}  // namespace vmr::data
