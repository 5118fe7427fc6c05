/*
 * Keeps parsed live rows of collections in memory, each copy tagged with the value of a change
 * counter that triggers in the store raise on every row written. A query compares tag and counter
 * and rereads the table when they differ. A commit made through RowCacheCommit can instead carry a
 * copy forward: before_commit checks that the counter moved by exactly the rows it knows of, and
 * committed then edits the copy in place. Copies are therefore to be used under the database lock.
 * A running byte estimate limits what one database keeps.
 */
#include "collections/row_cache.h"

#include <algorithm>

#include "collections/declarations.h"
#include "engine/rows.h"
#include "limits/limits.h"
#include "sqlite/handle.h"

namespace vmr::data {

namespace {

CollectionsAreaState& area(DatabaseState& state) {
  // Created on first use; code that must not create it tests the pointer itself.
  if (!state.collections_area) state.collections_area = std::make_shared<CollectionsAreaState>();
  return *state.collections_area;
}

// The counter of `name`; none when the file has no counters for it.
Result<std::optional<int64_t>> read_counter(StoreSession& s, std::string_view name) {
  auto stmt = s.statement("SELECT n FROM records.coll_version WHERE name = ?");
  // Reported as no counter rather than an error: queries still work on such a file, but their rows
  // are read each time and not kept.
  if (!stmt.ok()) return std::optional<int64_t>();  // no counter table in this file
  VMR_ASSIGN_OR_RETURN(RowCursor rows, query_rows_with_params(**stmt, {BindValue::text(std::string(name))}));
  VMR_ASSIGN_OR_RETURN(auto row, rows_next(rows));
  if (!row) return std::optional<int64_t>();
  return row->opt_integer(0);
}

// A rough count of the heap a parsed value holds: its node, its text and,
// for containers, their members (a map node costs about four pointers).
uint64_t held_bytes(const Json& v) {
  uint64_t n = sizeof(Json);
  switch (v.type()) {
    case Json::Type::String:
      n += v.as_string().capacity();
      break;
    case Json::Type::Array:
      for (const Json& item : v.as_array()) n += held_bytes(item);
      break;
    case Json::Type::Object:
      for (const auto& [key, item] : v.as_object()) n += 4 * sizeof(void*) + key.capacity() + held_bytes(item);
      break;
    default:
      break;
  }
  return n;
}

// An estimate that must be computed the same way when a row is added and when it is removed, or
// the running totals drift.
uint64_t row_bytes(std::string_view pk, const CachedRow& r) {
  uint64_t n = 8 * sizeof(void*) + sizeof(CachedRow) + pk.size() + r.hlc.capacity() + (r.grp ? r.grp->capacity() : 0);
  for (const auto& [key, item] : r.doc) n += 4 * sizeof(void*) + key.capacity() + held_bytes(item);
  return n;
}

// A missing, unreadable or non-object document becomes an empty object, so the row still counts as
// live under its key.
Json::Object parse_doc(const std::optional<std::string>& text) {
  if (!text) return {};
  auto parsed = parse_json_text(*text);
  if (!parsed.ok() || !parsed->is_object()) return {};
  return std::move(parsed->as_object());
}

// Stops at the first failure with out partly filled, so the caller must discard it on error.
Status read_live_rows(StoreSession& s, std::string_view name, CachedCollection& out) {
  VMR_ASSIGN_OR_RETURN(PreparedStatement * stmt,
                       s.statement("SELECT pk, doc, hlc, grp FROM " + collection_table(name) + " WHERE deleted IS NULL"));
  VMR_ASSIGN_OR_RETURN(RowCursor cursor, query_rows_with_params(*stmt, {}));
  for (;;) {
    VMR_ASSIGN_OR_RETURN(auto row, rows_next(cursor));
    if (!row) break;
    VMR_ASSIGN_OR_RETURN(std::string pk, row->text(0));
    CachedRow r;
    VMR_ASSIGN_OR_RETURN(std::optional<std::string> doc, row->opt_text(1));
    r.doc = parse_doc(doc);
    VMR_ASSIGN_OR_RETURN(std::optional<std::string> hlc, row->opt_text(2));
    r.hlc = hlc.value_or("");
    VMR_ASSIGN_OR_RETURN(r.grp, row->opt_text(3));
    out.bytes += row_bytes(pk, r);
    out.rows.insert_or_assign(std::move(pk), std::move(r));
  }
  return {};
}

}  // namespace

// Can be run again on the same file: existing tables and triggers are left alone and a counter
// already there keeps its value. For a collection notes, the trigger c_notes_counts_insert on
// c_notes adds 1 for each inserted row.
Status install_change_counters(const std::string& store_path, const std::vector<std::string>& names) {
  VMR_ASSIGN_OR_RETURN(std::unique_ptr<SqliteHandle> db, SqliteHandle::open(store_path));
  // Names passed the declaration rules: lowercase letters, digits and _.
  std::string sql =
      "BEGIN IMMEDIATE;\n"
      "CREATE TABLE IF NOT EXISTS coll_version (name TEXT PRIMARY KEY, n INTEGER NOT NULL);\n";
  for (const std::string& name : names) {
    sql += "INSERT OR IGNORE INTO coll_version VALUES ('" + name + "', 0);\n";
    for (const char* event : {"insert", "update", "delete"}) {
      sql += "CREATE TRIGGER IF NOT EXISTS \"c_" + name + "_counts_" + event + "\" AFTER " + event + " ON \"c_" +
             name + "\" BEGIN UPDATE coll_version SET n = n + 1 WHERE name = '" + name + "'; END;\n";
    }
  }
  sql += "COMMIT;";
  if (Status made = db->exec(sql.c_str()); !made.ok()) {
    (void)db->exec("ROLLBACK");
    return make_error("the collection change counters were not made: " + made.message());
  }
  return {};
}

// A limit on the sum of a database's kept copies, not on each: with 64 MiB per database, 8 MiB may
// be kept.
uint64_t kept_rows_cap_bytes() { return per_database_bytes() / 8; }

Result<std::shared_ptr<const CachedCollection>> current_collection_rows(DatabaseState& state, StoreSession& s,
                                                                        std::string_view name) {
  CollectionsAreaState& a = area(state);
  auto& kept = a.collections;
  VMR_ASSIGN_OR_RETURN(std::optional<int64_t> before, read_counter(s, name));
  auto it = kept.find(name);
  if (it != kept.end() && before && it->second->version == *before)
    return std::shared_ptr<const CachedCollection>(it->second);
  // The stale copy goes before the reread, so a failed read leaves nothing outdated behind and the
  // space check below does not count it.
  if (it != kept.end()) {
    a.kept_bytes -= it->second->bytes;
    kept.erase(it);
  }
  auto fresh = std::make_shared<CachedCollection>();
  VMR_TRY(read_live_rows(s, name, *fresh));
  VMR_ASSIGN_OR_RETURN(std::optional<int64_t> after, read_counter(s, name));
  // Kept only when no write came between the two counter reads.
  if (before && after && *before == *after && a.kept_bytes + fresh->bytes <= kept_rows_cap_bytes()) {
    fresh->version = *before;
    a.kept_bytes += fresh->bytes;
    kept.emplace(std::string(name), fresh);
  }
  // The fresh rows are returned whether or not they were kept.
  return std::shared_ptr<const CachedCollection>(std::move(fresh));
}

// Drops the kept session along with the rows, as both live in the area; the next use builds a new
// one.
void forget_collection_rows(DatabaseState& state) { state.collections_area.reset(); }

StoreSession& collections_session(DatabaseState& state) {
  CollectionsAreaState& a = area(state);
  // The session belongs to one connection, so it is rebuilt once the state holds a different one.
  if (!a.session || a.prepared_on != state.connection.get()) {
    a.session = std::make_unique<StoreSession>(state.connection);
    a.prepared_on = state.connection.get();
  }
  return *a.session;
}

void RowCacheCommit::before_commit(StoreSession& s, const std::vector<ChangeEntry>& changes) {
  if (!state_.collections_area) return;
  auto& kept = state_.collections_area->collections;
  std::map<std::string, int64_t, std::less<>> stored;  // rows stored per collection
  for (const ChangeEntry& c : changes)
    if (kept.count(c.collection)) ++stored[c.collection];
  for (const auto& [name, n] : stored) {
    auto counter = read_counter(s, name);
    // With the copy at 40 and three changes, the counter must read 43. Any other value means
    // writes this commit does not list, and the empty entry tells committed to drop the copy.
    const int64_t expected = kept.find(name)->second->version + n;
    next_[name] = counter.ok() && *counter && **counter == expected ? *counter : std::optional<int64_t>();
  }
}

void RowCacheCommit::committed(const std::vector<ChangeEntry>& changes) {
  if (!state_.collections_area) return;
  CollectionsAreaState& a = *state_.collections_area;
  auto& kept = a.collections;
  for (const auto& [name, next] : next_) {
    auto it = kept.find(name);
    if (it == kept.end()) continue;
    if (!next) {
      a.kept_bytes -= it->second->bytes;
      kept.erase(it);
      continue;
    }
    CachedCollection& copy = *it->second;
    // Taken out of the total while the copy is edited and added back at the end, so dropping an
    // overgrown copy needs no further subtraction.
    a.kept_bytes -= copy.bytes;
    // Changes are applied in order, so a row listed twice ends in its last state.
    for (const ChangeEntry& c : changes) {
      if (c.collection != name) continue;
      if (auto old = copy.rows.find(c.row.pk); old != copy.rows.end()) {
        // The old row's size is estimated anew and may differ from what was once added; the
        // minimum keeps the unsigned total from wrapping below zero.
        copy.bytes -= std::min(copy.bytes, row_bytes(old->first, old->second));
        copy.rows.erase(old);
      }
      if (!c.row.deleted) {
        CachedRow r{c.row.doc, c.row.hlc, c.row.grp};
        copy.bytes += row_bytes(c.row.pk, r);
        copy.rows.emplace(c.row.pk, std::move(r));
      }
    }
    copy.version = *next;
    // A copy grown past what may be kept is read afresh by the next query.
    if (a.kept_bytes + copy.bytes > kept_rows_cap_bytes()) {
      kept.erase(it);
      continue;
    }
    a.kept_bytes += copy.bytes;
  }
}

}  // namespace vmr::data
