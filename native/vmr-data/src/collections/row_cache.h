// The live rows of queried collections, kept in memory between queries, and
// the change counters that say exactly when a copy is current.
//
// Every collection table records.c_<name> has a counter in
// records.coll_version (name, n), raised by SQLite triggers on every row
// inserted, updated or deleted, whoever writes: this service, or any other
// program that opens records.sqlite. The table and the triggers belong to
// this area and are made when a declaration is loaded.
//
// A copy is current while the counter still holds the value it was read at.
// Our own commits move the copy forward instead of dropping it: inside the
// transaction (the SQLite write lock held, so no other writer can commit in
// between) the counter is read once more before COMMIT; it must equal the
// copy's value plus the rows this transaction stored, or another writer was
// there and the copy is dropped. Without the counter (an older file whose
// triggers could not be made) nothing is kept and every query reads the
// table. The copies of one database together stay under an eighth of its
// memory share (what DuckDB may use for it comes on top of them): a
// collection that would pass that is read afresh by each query instead.
// Everything here runs under the database lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collections/rows.h"
#include "engine/database.h"
#include "sync/oplog.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

struct CachedRow {
  Json::Object doc;  // the stored text parsed; empty when it is no object
  std::string hlc;
  std::optional<std::string> grp;
};

// One collection's live rows by key (byte order) at counter `version`.
struct CachedCollection {
  int64_t version = 0;
  std::map<std::string, CachedRow, std::less<>> rows;
  uint64_t bytes = 0;  // estimated memory held by `rows`
};

// What the area keeps beside a database between requests; dropped when the
// declarations change.
struct CollectionsAreaState {
  // Changed in place by the commits that move them forward.
  std::map<std::string, std::shared_ptr<CachedCollection>, std::less<>> collections;
  uint64_t kept_bytes = 0;  // the sum of the kept copies' `bytes`
  // The statements of writes and merges, prepared once on the connection.
  duckdb_connection prepared_on = nullptr;
  std::unique_ptr<StoreSession> session;
};

// The area's session on the database's connection (a new one when the
// connection was replaced).
StoreSession& collections_session(DatabaseState& state);

// Makes records.coll_version, the counter rows of `names` and their
// triggers, through a connection of our own to the store file (the engine's
// attachment cannot make triggers). Idempotent.
Status install_change_counters(const std::string& store_path, const std::vector<std::string>& names);

// The current rows of collection `name`: the kept copy when its counter has
// not moved, else read from the table (and kept when the counter held still
// while reading). Never null on success; use it only while the lock is held.
Result<std::shared_ptr<const CachedCollection>> current_collection_rows(DatabaseState& state, StoreSession& s,
                                                        std::string_view name);

// What the kept copies of one database may hold together.
uint64_t kept_rows_cap_bytes();

// Forgets every kept copy and statement (declarations changed).
void forget_collection_rows(DatabaseState& state);

// The kept copies' side of one write transaction. `before_commit` runs inside
// the transaction after its last write, `committed` after a successful COMMIT
// with the same changes; a transaction that rolls back calls neither.
class RowCacheCommit {
 public:
  explicit RowCacheCommit(DatabaseState& state) : state_(state) {}
  void before_commit(StoreSession& s, const std::vector<ChangeEntry>& changes);
  void committed(const std::vector<ChangeEntry>& changes);

 private:
  DatabaseState& state_;
  std::map<std::string, std::optional<int64_t>, std::less<>> next_;  // none: drop the copy
};

}  // namespace vmr::data
