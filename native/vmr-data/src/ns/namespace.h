// Namespaces of a data root and the registry that owns the open ones.
//
// A namespace is a directory `<data root>/namespaces/<ns>/` with its own
// DuckDB database file, the attachments of its attach.json and, for the
// records namespace `velmora`, the migrated records store; a namespace that
// declares collections gets the records store with its operation log and its
// collection tables. The registry opens a namespace on first use, completely
// (so every route finds the same namespace, whichever comes first), and keeps
// it, unchanged, until the process ends: entries are only ever added.
//
// Locks: the registry lock guards only the map and the set of opens in
// flight. It is never held while a namespace opens (database, attachments,
// migrations) and never taken while a Database lock is held. A second caller
// that asks for a namespace while its first open is running waits for that
// open and receives the same Database, so one process never opens a
// namespace's file twice (two DuckDB instances on one file would both
// checkpoint it).
//
// Once set up, a namespace's SQL may touch only the files it owns: its
// directory, the spill directory and the files its attachments read at query
// time. External access is then switched off and its configuration locked.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "vmr/common/json.h"

namespace vmr::data {

inline constexpr std::string_view RECORDS_NAMESPACE = "velmora";

// 1 to 64 bytes of ASCII letters, digits, '_' or '-'.
bool is_valid_namespace_name(std::string_view name);

struct Namespace {
  std::string db_path;
  Json::Array attachments;  // one result per attach.json entry, then the records store status
  SharedDatabase db;
};

class NamespaceRegistry {
 public:
  // Data-root mode: namespaces open from `<data_root>/namespaces/<name>`,
  // each Database with `collections` as its loader (nullptr: none).
  NamespaceRegistry(std::string data_root, SharedDatabase main, CollectionsLoader collections);
  // Single-file mode: the one namespace `default` is the main database.
  static std::shared_ptr<NamespaceRegistry> single_file_namespaces(SharedDatabase main, std::string path);

  const std::optional<std::string>& data_root() const { return data_root_; }
  const SharedDatabase& main() const { return main_; }

 private:
  NamespaceRegistry() = default;
  friend SharedDatabase open_namespace(NamespaceRegistry& registry, std::string_view name);
  friend std::vector<std::string> list_namespace_names(const NamespaceRegistry& registry);
  friend Json namespace_summaries(const NamespaceRegistry& registry);

  std::optional<std::string> data_root_;
  SharedDatabase main_;
  CollectionsLoader collections_;  // set once, by the constructor
  mutable std::mutex mu_;
  std::condition_variable opened_;                          // signalled when an open ends
  std::map<std::string, Namespace, std::less<>> namespaces_;  // guarded by mu_
  std::set<std::string, std::less<>> opening_;              // guarded by mu_
};

using SharedRegistry = std::shared_ptr<NamespaceRegistry>;

// The namespace's Database, opening it on first use; nullptr when the name is
// invalid, the directory does not exist or the open fails (logged).
SharedDatabase open_namespace(NamespaceRegistry& registry, std::string_view name);
// Nothing when the namespace's database keeps records: an operation log with
// its cell clocks and parked conflicts, as the records namespace and a
// namespace that declares collections (or holds operations received for
// collections it has not declared yet) do. Otherwise the error that says so,
// or why its collections.json cannot be used. Caller holds the Database lock.
Status check_keeps_records(DatabaseState& state, std::string_view name);
// Directory names that obey the name rule, plus every open name; sorted.
std::vector<std::string> list_namespace_names(const NamespaceRegistry& registry);
// [{"attachments","db","name","open"}] per listed name.
Json namespace_summaries(const NamespaceRegistry& registry);

}  // namespace vmr::data
