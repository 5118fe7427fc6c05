// One DuckDB database the service serves (the main one of start-up or a
// namespace's), with everything kept beside its connection, behind ONE lock.
//
// Lock rules: every field of DatabaseState is read or written only through a
// DatabaseGuard. The lock is held for one method or one statement and released
// between them; no code holds one Database's lock while taking another's. When
// a fault (an exception) escapes while a guard is held, the lock is poisoned
// for the rest of the process and every later taker gets "the database lock is
// poisoned".
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/collections.h"
#include "engine/connection.h"
#include "engine/errors.h"
#include "engine/extensions.h"
#include "engine/read_pool.h"
#include "engine/warm_up.h"
#include "pool/tile_cache.h"
#include "vmr/common/result.h"

namespace vmr::data {

struct DatabaseState {
  std::string path;  // the path opened, or ":memory:"
  Connection connection;
  ExtensionStatus spatial;
  std::shared_ptr<ReadPool> readers;
  std::shared_ptr<TileCache> tiles;
  // Set when the Database is created and never changed (load_collections).
  CollectionsLoader collections_loader;
  std::optional<CollectionsCacheEntry> collections_cache;
  std::shared_ptr<CollectionsAreaState> collections_area;
  bool layers_ready = false;
  // The records namespace's database, and any namespace once its collection
  // store is attached: SQL reads it but never writes.
  bool managed_records = false;
  // The records namespace: its store holds the tracked tables. Another
  // namespace's store holds collections only, so a batch applied there
  // refuses tracked-table operations one by one rather than failing whole.
  bool tracked_tables = false;
  // Client SQL may not write files (COPY ... TO, EXPORT DATABASE): set for
  // every database whose file access is locked down, so a client cannot
  // create, replace or append to the files the database runs on.
  bool file_writes_refused = false;
  // Client SQL reseeded the random numbers of the main connection's session
  // (setseed): from then on every client statement runs there, so the
  // sequence goes on where the client expects it.
  bool session_seeded = false;
};

// The fields of a DatabaseState that the service routes report (path and
// spatial status), as they were when the last guard that changed them was
// released. Read without the database's lock.
struct DatabaseFacts {
  std::string path;
  ExtensionStatus spatial;
};

class Database;

// Exclusive access to a Database's fields while it lives.
class DatabaseGuard {
 public:
  DatabaseGuard(DatabaseGuard&& other) noexcept;
  DatabaseGuard& operator=(DatabaseGuard&&) = delete;
  DatabaseGuard(const DatabaseGuard&) = delete;
  ~DatabaseGuard();

  DatabaseState& operator*() const { return *state_; }
  DatabaseState* operator->() const { return state_; }
  DatabaseState& state() const { return *state_; }
  // The main connection (the handle statements are prepared on).
  const Connection& connection() const { return state_->connection; }
  duckdb_connection con() const { return state_->connection.get(); }

 private:
  friend class Database;
  DatabaseGuard(Database* db, std::unique_lock<std::mutex> lock);
  Database* db_;
  DatabaseState* state_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_;
};

class Database {
 public:
  // Builds the read pool from the connection and an empty tile cache;
  // collections_cache empty, layers_ready and managed_records false.
  // `collections` reads the database's declared collections; nullptr: it
  // serves none.
  static std::shared_ptr<Database> create(Connection connection, std::string path,
                                          ExtensionStatus spatial, CollectionsLoader collections);

  // Waits for the lock; "the database lock is poisoned" when poisoned.
  Result<DatabaseGuard> lock();
  // Neither waits for the lock.
  bool is_poisoned() const;
  std::shared_ptr<const DatabaseFacts> facts() const;

  // Starts the warm-up of the layer tables (engine/warm_up.h) on a
  // connection of its own; `label` starts its log line. Called once, by the
  // opener, before the database is shared. Every lock() holds it back for a
  // moment (engine/warm_up.h); the destructor stops it first.
  void start_warm_up(std::string label);
  // After an open moved the database to another file (with its lock held):
  // stops the warm-up of the file it had, which lets go of that file, and
  // starts one for the file it has now.
  void restart_warm_up(std::string label);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

 private:
  friend class DatabaseGuard;
  Database() = default;
  // Called by a guard as it lets go: publishes the facts when they changed.
  void publish_facts();
  mutable std::mutex mu_;
  std::atomic<bool> poisoned_{false};  // set with mu_ held
  DatabaseState state_;
  mutable std::mutex facts_mu_;  // held only to swap or copy facts_
  std::shared_ptr<const DatabaseFacts> facts_;
  std::mutex warm_up_mu_;  // held only to read or swap warm_up_
  std::unique_ptr<WarmUp> warm_up_;
};

using SharedDatabase = std::shared_ptr<Database>;

// The error of a poisoned lock.
Error database_lock_poisoned();

struct OpenedDatabase {
  Connection connection;
  ExtensionStatus spatial;
};

// Opens a file database (creating its parent directories) or ":memory:" with
// the service's fixed settings, loads the extensions found beside the program
// and records the SQLite store status of the first open of the process.
// Spill directories are created 0700. `own_spill` names a subdirectory the
// database spills into when its spill directory would be the process-wide one
// (a namespace's spilled data is its own); empty: none. A failed open of a
// file that did not exist before leaves no file behind.
Result<OpenedDatabase> open_database(const std::string& path, const std::string& own_spill = "");

}  // namespace vmr::data
