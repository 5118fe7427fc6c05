/*
 * Turns a namespace's collections.json into a shared set of declarations, creates the tables the
 * set needs and keeps the result in state.collections_cache. Lookups by name go through the loader
 * each time: it stats the file, then either answers from the cache or reads, validates, attaches
 * the store and creates tables, in that order. The cache entry is replaced only after those steps
 * succeed, so a failed load leaves the old entry and the next call tries again. Held operations
 * are applied last, against the new set.
 */
#include "collections/declarations.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "collections/apply.h"
#include "collections/row_cache.h"
#include "engine/errors.h"
#include "ns/records_store.h"
#include "vmr/common/files.h"

namespace vmr::data {

namespace {

constexpr const char* kShapeError = "collections.json: data must be { collections: { name: { policy } } }";

// Accepts 1 to 64 characters, the first a lowercase letter: "notes_2" passes, "2notes" and "_x" do
// not. The name goes unquoted into SQL text through collection_table, so loosening this rule would
// change what those statements mean.
bool valid_name(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  if (n[0] < 'a' || n[0] > 'z') return false;
  for (char c : n.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Adds every complaint it finds to the list, so one error can name them all. It stops early only
// for a bad name or a declaration that is no object, since the later checks look up members.
void check_declaration(const std::string& name, const Json& decl, std::vector<std::string>& out) {
  const std::string prefix = "data.collections." + name;
  if (!valid_name(name)) {
    out.push_back(prefix + ": a name is lowercase letters, digits and _");
    return;
  }
  if (!decl.is_object()) {
    out.push_back(prefix + " must be { policy, … }");
    return;
  }
  const Json* policy = decl.find("policy");
  // A missing or non-text policy becomes empty text, which fails the policy check and also counts
  // as not lww. So { "key": "id" } alone draws two complaints, one for the policy and one for the
  // key.
  std::string p = policy && policy->is_string() ? policy->as_string() : std::string();
  if (p != "append" && p != "lww" && p != "content") out.push_back(prefix + ".policy must be one of append, lww, content");
  const Json* key = decl.find("key");
  if (p == "lww" && (!key || !key->is_string() || key->as_string().empty()))
    out.push_back(prefix + ": an lww collection names its key field");
  if (p != "lww" && key) out.push_back(prefix + ": only lww names a key (append and content keys are given)");
  if (const Json* r = decl.find("replicate"); r && !r->is_bool()) out.push_back(prefix + ".replicate must be true or false");
  if (const Json* s = decl.find("search")) {
    // An empty list passes; a single entry that is empty or not text fails the whole list.
    bool ok = s->is_array();
    if (ok)
      for (const Json& e : s->as_array())
        if (!e.is_string() || e.as_string().empty()) ok = false;
    if (!ok) out.push_back(prefix + ".search must be a list of fields");
  }
  // Unknown members are refused, so a misspelt "replicat" is reported instead of being silently
  // ignored.
  for (const auto& [member, value] : decl.as_object()) {
    if (member != "policy" && member != "key" && member != "replicate" && member != "search")
      out.push_back(prefix + ": unknown key \"" + member + "\"");
  }
}

std::string collections_path(const std::string& db_path) {
  return join_path(parent_dir(db_path), "collections.json");
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Time and size alone can miss a change: a file renamed over the old one with the same mtime and
// size still differs in inode, and setting mtime back moves ctime.
bool same_stamp(const CollectionsFileStamp& a, const CollectionsFileStamp& b) {
  return same_time(a.mtime, b.mtime) && same_time(a.ctime, b.ctime) && a.size == b.size && a.ino == b.ino &&
         a.dev == b.dev;
}

CollectionsFileStamp stamp_of(const struct stat& st) {
  CollectionsFileStamp s;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  s.size = st.st_size;
  s.ino = st.st_ino;
  s.dev = st.st_dev;
  return s;
}

// A last write under a second before now: another write within the same
// file-time tick would leave every stamp as it is.
bool written_recently(const struct timespec& mtime) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The nanosecond part may be negative: now 10.1 s and mtime 9.9 s give 1 - 0.8 = 0.2, which is
  // recent. An mtime in the future gives a negative result and counts as recent too.
  const long double diff = (now.tv_sec - mtime.tv_sec) + (now.tv_nsec - mtime.tv_nsec) / 1e9L;
  return diff < 1.0L;
}

}  // namespace

std::string collection_table(std::string_view name) { return "records.c_" + std::string(name); }

Result<SharedCollectionSet> parse_collections_text(std::string_view text) {
  Result<Json> parsed = parse_json_text(text);
  if (!parsed.ok()) return make_error("collections.json: " + parsed.message());
  const Json* colls = parsed->find("collections");
  if (!colls || !colls->is_object()) return make_error(kShapeError);
  std::vector<std::string> complaints;
  for (const auto& [member, value] : parsed->as_object())
    if (member != "collections") complaints.push_back("data: unknown key \"" + member + "\"");
  for (const auto& [name, decl] : colls->as_object()) check_declaration(name, decl, complaints);
  if (!complaints.empty()) {
    std::string msg = "collections.json: ";
    for (size_t i = 0; i < complaints.size(); ++i) {
      if (i) msg += "; ";
      msg += complaints[i];
    }
    return make_error(std::move(msg));
  }
  // Built only when there are no complaints, so below each declaration is an object with a valid
  // policy, and a key is present only for lww.
  auto set = std::make_shared<CollectionSet>();
  for (const auto& [name, decl] : colls->as_object()) {
    CollectionDecl d;
    d.name = name;
    const std::string& p = decl.find("policy")->as_string();
    d.policy = p == "lww" ? CollectionPolicy::lww : p == "content" ? CollectionPolicy::content : CollectionPolicy::append;
    if (const Json* k = decl.find("key"); k && k->is_string()) d.key = k->as_string();
    if (const Json* r = decl.find("replicate"); r && r->is_bool()) d.replicate = r->as_bool();
    set->collections.emplace(name, std::move(d));
  }
  return SharedCollectionSet(std::move(set));
}

// Runs again on every full load, so each step has to accept a store that is already prepared.
Status prepare_collection_store(DatabaseState& state) {
  Json status = attach_records_oplog(state.connection, parent_dir(state.path));
  const Json* ok = status.find("ok");
  // Attaching reports through a JSON object, not a Status. Anything but a literal true in "ok" is
  // a failure, and a missing "error" prints as null.
  if (!ok || !ok->is_bool() || !ok->as_bool()) {
    const Json* err = status.find("error");
    return make_error("the collection store did not open: " + to_json_text(err ? *err : Json()));
  }
  // From here on the namespace's database holds replicated records: SQL may
  // read them, never write them.
  state.managed_records = true;
  VMR_TRY(state.connection.execute_batch("CREATE TABLE IF NOT EXISTS records.coll_clock (id BIGINT PRIMARY KEY, last VARCHAR)"));
  VMR_TRY(state.connection.execute_batch(
      "CREATE TABLE IF NOT EXISTS records.coll_held (device_key VARCHAR, seq BIGINT, PRIMARY KEY (device_key, seq))"));
  return {};
}

Result<SharedCollectionSet> load_declared_collections(DatabaseState& state) {
  // A database in memory has no directory to hold the file. The empty pointer means "declares
  // nothing" and is not an error.
  if (state.path.empty() || state.path == ":memory:") return SharedCollectionSet();
  const std::string file = collections_path(state.path);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    // A file that is gone also drops the cache, so one that comes back goes through the full load.
    // Other stat failures are returned as errors and leave the cache alone.
    if (errno == ENOENT || errno == ENOTDIR) {
      state.collections_cache.reset();
      return SharedCollectionSet();
    }
    return make_error(os_error_text(errno));
  }
  // The stamp is taken before the text is read. If the file changes in between, the next stat
  // differs from the cached stamp and the file is loaded again.
  const CollectionsFileStamp stamp = stamp_of(st);
  auto& cache = state.collections_cache;
  // An entry marked recent is not trusted by its stamp alone. A file written at 10.2 s and loaded
  // at 10.5 s is read and compared again on each call, until one comes a second or more after the
  // write.
  if (cache && cache->set && same_stamp(cache->stamp, stamp) && !cache->recent) return cache->set;

  VMR_ASSIGN_OR_RETURN(std::string text, read_file(file));
  const bool recent = written_recently(st.st_mtim);
  // Same stamp and same text: only the recent mark is renewed, with no parsing or table work.
  if (cache && cache->set && same_stamp(cache->stamp, stamp) && cache->text == text) {
    cache->recent = recent;
    return cache->set;
  }
  // Validation comes before any store work, so a bad file creates no tables.
  VMR_ASSIGN_OR_RETURN(SharedCollectionSet set, parse_collections_text(text));
  VMR_TRY(prepare_collection_store(state));
  std::vector<std::string> names;
  for (const auto& [name, decl] : set->collections) {
    VMR_TRY(state.connection.execute_batch("CREATE TABLE IF NOT EXISTS " + collection_table(name) +
                                           " (\n                 pk VARCHAR PRIMARY KEY, doc VARCHAR, hlc VARCHAR, "
                                           "grp VARCHAR, deleted VARCHAR, seen VARCHAR)"));
    names.push_back(name);
  }
  // Without the counters queries still answer, reading the table each time.
  forget_collection_rows(state);
  if (Status counted = install_change_counters(join_path(parent_dir(state.path), "records.sqlite"), names);
      !counted.ok())
    log_line("collections: " + counted.message());
  log_line("collections: " + std::to_string(set->collections.size()) + " declared in " + file);
  cache = CollectionsCacheEntry{set, stamp, recent, std::move(text)};
  // Operations received before a declaration took them apply now.
  if (Status held = apply_held_ops(state, set); !held.ok())
    log_line("collections: held operations stay held: " + held.message());
  return set;
}

Result<FoundCollection> find_collection(DatabaseState& state, std::string_view name) {
  VMR_ASSIGN_OR_RETURN(SharedCollectionSet set, load_declared_collections(state));
  // A null set and an unknown name get different messages, so the caller can tell a namespace
  // without declarations from a wrong name.
  if (!set)
    return make_error("this namespace declares no collections — the host writes namespaces/<ns>/collections.json");
  const CollectionDecl* d = set->find(name);
  if (!d) return make_error("no collection `" + std::string(name) + "` in this namespace");
  // The declaration is copied and the set is shared, so the result stays valid after a later load
  // replaces the cache entry.
  return FoundCollection{*d, set};
}

}  // namespace vmr::data
