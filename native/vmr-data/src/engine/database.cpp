#include "engine/database.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <filesystem>

#include "engine/rtree_guard.h"
#include "engine/statement_check.h"
#include "limits/limits.h"
#include "vmr/common/files.h"

namespace vmr::data {

namespace fs = std::filesystem;

Error database_lock_poisoned() { return Error{std::string(kLockPoisoned)}; }

DatabaseGuard::DatabaseGuard(Database* db, std::unique_lock<std::mutex> lock)
    : db_(db), state_(&db->state_), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}

DatabaseGuard::DatabaseGuard(DatabaseGuard&& o) noexcept
    : db_(o.db_), state_(o.state_), lock_(std::move(o.lock_)), uncaught_(o.uncaught_) {
  o.db_ = nullptr;
}

DatabaseGuard::~DatabaseGuard() {
  // A fault unwinding through the holder leaves the fields in an unknown
  // state: nobody may use them again.
  if (db_ && lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) db_->poisoned_ = true;
  if (db_ && lock_.owns_lock() && !db_->poisoned_) db_->publish_facts();
}

void Database::publish_facts() {
  {
    std::lock_guard<std::mutex> g(facts_mu_);
    if (facts_ && facts_->path == state_.path && facts_->spatial == state_.spatial) return;
  }
  auto fresh = std::make_shared<const DatabaseFacts>(DatabaseFacts{state_.path, state_.spatial});
  std::lock_guard<std::mutex> g(facts_mu_);
  facts_ = std::move(fresh);
}

std::shared_ptr<const DatabaseFacts> Database::facts() const {
  std::lock_guard<std::mutex> g(facts_mu_);
  return facts_;
}

std::shared_ptr<Database> Database::create(Connection connection, std::string path, ExtensionStatus spatial,
                                           CollectionsLoader collections) {
  auto db = std::shared_ptr<Database>(new Database());
  db->state_.collections_loader = std::move(collections);
  db->state_.readers = ReadPool::create(connection);
  db->state_.path = std::move(path);
  db->state_.tiles = TileCache::create();
  db->state_.connection = std::move(connection);
  db->state_.spatial = std::move(spatial);
  db->publish_facts();
  return db;
}

void Database::start_warm_up(std::string label) {
  std::lock_guard<std::mutex> g(warm_up_mu_);
  // Only tiles read what it reads: without the spatial extension there are none.
  if (warm_up_ || state_.path == ":memory:" || !state_.spatial.loaded) return;
  warm_up_ = WarmUp::start(state_.connection, state_.tiles, std::move(label));
}

void Database::restart_warm_up(std::string label) {
  std::unique_ptr<WarmUp> old;
  {
    std::lock_guard<std::mutex> g(warm_up_mu_);
    old = std::move(warm_up_);
  }
  // Interrupted and waited for; its connection to the old file closes with it.
  old.reset();
  start_warm_up(std::move(label));
}

Database::~Database() {
  // The warm-up first (interrupted, then waited for), then the read
  // connections, then the main connection; the instance closes
  // with the last of them.
  warm_up_.reset();
  state_.readers.reset();
  state_.connection.close();
}

Result<DatabaseGuard> Database::lock() {
  // Every client request takes the lock: the warm-up gives way to it.
  {
    std::lock_guard<std::mutex> g(warm_up_mu_);
    if (warm_up_) warm_up_->client_arrived();
  }
  std::unique_lock<std::mutex> l(mu_);
  if (poisoned_) return database_lock_poisoned();
  return DatabaseGuard(this, std::move(l));
}

bool Database::is_poisoned() const { return poisoned_; }

namespace {

std::atomic<bool> g_spill_warning_logged{false};

Status set_config(duckdb_config config, const char* name, const std::string& value) {
  if (duckdb_set_config(config, name, value.c_str()) != DuckDBSuccess) {
    return make_error("could not set " + std::string(name) + " to " + value);
  }
  return Status();
}

}  // namespace

Result<OpenedDatabase> open_database(const std::string& path, const std::string& own_spill) {
  auto dirs = extension_dir_candidates();
  Result<std::string> spatial_file = make_error("");
  if (auto f = find_extension_file(dirs, "spatial")) spatial_file = *f;
  else spatial_file = make_error("no spatial.duckdb_extension in " + format_dir_list(dirs));

  std::string temp_dir = temp_directory_for(path);
  const SpillDir& spill = init_spill_dir();
  if (!own_spill.empty() && temp_dir == spill.dir) temp_dir = (fs::path(temp_dir) / own_spill).string();
  // What DuckDB spills is the database's data: this user's only.
  (void)vmr::create_dirs(temp_dir, 0700);
  if (spill.warning && !g_spill_warning_logged.exchange(true)) log_line(*spill.warning);

  duckdb_config config = nullptr;
  if (duckdb_create_config(&config) != DuckDBSuccess) return make_error("could not create a DuckDB configuration");
  struct ConfigGuard {
    duckdb_config* c;
    ~ConfigGuard() { duckdb_destroy_config(c); }
  } config_guard{&config};
  VMR_TRY(set_config(config, "autoinstall_known_extensions", "false"));
  VMR_TRY(set_config(config, "storage_compatibility_version", "v1.0.0"));
  VMR_TRY(set_config(config, "memory_limit", std::to_string(per_database_bytes()) + "B"));
  VMR_TRY(set_config(config, "threads", std::to_string(db_threads())));
  VMR_TRY(set_config(config, "temp_directory", temp_dir));
  if (auto m = max_temp_directory_size()) VMR_TRY(set_config(config, "max_temp_directory_size", *m));
  // Our own extension builds are unsigned.
  VMR_TRY(set_config(config, "allow_unsigned_extensions", "true"));

  if (path != ":memory:") {
    // Directories made for a database hold its data: this user's only.
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) VMR_TRY(vmr::create_dirs(parent.string(), 0700));
  }

  duckdb_database raw_db = nullptr;
  char* open_error = nullptr;
  const char* open_path = path == ":memory:" ? nullptr : path.c_str();
  const bool existed = open_path && vmr::path_exists(path);
  if (duckdb_open_ext(open_path, &raw_db, config, &open_error) != DuckDBSuccess) {
    std::string msg = open_error ? open_error : "could not open the database";
    if (open_error) duckdb_free(open_error);
    // A first open that failed half way (a full disk) would leave a file the
    // next open cannot use: nothing of it is kept.
    if (open_path && !existed) {
      ::unlink(path.c_str());
      ::unlink((path + ".wal").c_str());
    }
    return make_error(std::move(msg));
  }
  auto instance = std::make_shared<DuckInstance>(raw_db);
  duckdb_connection raw_con = nullptr;
  if (duckdb_connect(instance->get(), &raw_con) != DuckDBSuccess) {
    return make_error("could not connect to the database");
  }
  Connection con(instance, raw_con);
  install_plan_check(con);

  ExtensionStatus spatial = ensure_spatial_extension(con, spatial_file);
  if (spatial.loaded) log_line("spatial " + spatial.version.value_or("?") + " loaded");
  else if (spatial.error) log_line("spatial not loaded: " + *spatial.error);
  check_rtree_indexes(con, spatial);

  ExtensionStatus sqlite = ensure_sqlite_store_extension(con);
  if (record_sqlite_store_status(sqlite)) {
    if (sqlite.loaded) log_line("sqlite store " + sqlite.version.value_or("?") + " loaded");
    else if (sqlite.error) log_line("sqlite store not loaded: " + *sqlite.error);
  }
  return OpenedDatabase{std::move(con), std::move(spatial)};
}

}  // namespace vmr::data
