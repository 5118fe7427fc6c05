/*
 * Wraps raw DuckDB handles so that each is released in a fixed order. A connection's raw handle
 * and its kept statements sit in a shared core; interrupt handles hold that core weakly and take
 * the same mutex as close(). Prepared statements leave the core through take_kept and return
 * through keep, and those still there are destroyed before the disconnect. The instance is let go
 * last, since the database closes with its last owner.
 */
#include "engine/connection.h"

#include <cstdio>
#include <string>

#include "engine/errors.h"

namespace vmr::data {

DuckInstance::~DuckInstance() {
  if (db_) duckdb_close(&db_);
}

void InterruptHandle::interrupt() const {
  auto core = core_.lock();
  if (!core) return;
  // Held across the interrupt, so close() on another thread cannot disconnect the handle between
  // the null check and the call.
  std::lock_guard<std::mutex> g(core->mu);
  if (core->con) duckdb_interrupt(core->con);
}

Connection::Connection(std::shared_ptr<DuckInstance> instance, duckdb_connection con)
    : instance_(std::move(instance)), core_(std::make_shared<ConnectionCore>()) {
  core_->con = con;
}

Connection::~Connection() { close(); }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Assigning over core_ alone would drop the raw handle without disconnecting it.
    close();
    instance_ = std::move(other.instance_);
    core_ = std::move(other.core_);
  }
  return *this;
}

void Connection::close() {
  if (core_) {
    std::lock_guard<std::mutex> g(core_->mu);
    for (auto& [sql, k] : core_->kept) {
      if (k.stmt) duckdb_destroy_prepare(&k.stmt);
    }
    core_->kept.clear();
    if (core_->con) duckdb_disconnect(&core_->con);
    core_->con = nullptr;
  }
  core_.reset();
  instance_.reset();
}

Result<Connection> Connection::clone() const {
  if (!instance_ || !is_open()) return make_error("the connection is closed");
  duckdb_connection con = nullptr;
  if (duckdb_connect(instance_->get(), &con) != DuckDBSuccess) {
    return make_error("could not open another connection to the database");
  }
  return Connection(instance_, con);
}

namespace {

// The outcome of a statement whose result is discarded; the error is
// DuckDB's own text. The result is destroyed either way.
Status discard_result(duckdb_state state, duckdb_result& res) {
  Status out;
  if (state != DuckDBSuccess) {
    const char* e = duckdb_result_error(&res);
    out = make_error(e ? e : "query failed");
  }
  duckdb_destroy_result(&res);
  return out;
}

}  // namespace

Status Connection::execute_batch(std::string_view sql) const {
  if (!is_open()) return make_error("the connection is closed");
  duckdb_result res;
  // duckdb_query needs a terminated string, which a view does not promise.
  std::string text(sql);
  return discard_result(duckdb_query(get(), text.c_str(), &res), res);
}

duckdb_prepared_statement Connection::take_kept(std::string_view sql, uint64_t tag) const {
  if (!is_open()) return nullptr;
  auto it = core_->kept.find(sql);
  if (it == core_->kept.end()) return nullptr;
  duckdb_prepared_statement stmt = it->second.stmt;
  bool current = it->second.tag == tag;
  // The entry leaves the map either way: a statement handed out belongs to the caller, who
  // destroys it or gives it back through keep.
  core_->kept.erase(it);
  if (!current) {
    if (stmt) duckdb_destroy_prepare(&stmt);
    return nullptr;
  }
  return stmt;
}

void Connection::keep(std::string_view sql, uint64_t tag, duckdb_prepared_statement stmt) const {
  if (!stmt) return;
  if (!is_open()) {
    duckdb_destroy_prepare(&stmt);
    return;
  }
  auto& kept = core_->kept;
  auto it = kept.find(sql);
  // Only a new text can empty the map: with 64 kept, storing a known text replaces its entry,
  // while a 65th clears them all and leaves one.
  if (it == kept.end() && kept.size() >= kMaxKept) {
    // Full: start again rather than track use.
    for (auto& [text, k] : kept) {
      if (k.stmt) duckdb_destroy_prepare(&k.stmt);
    }
    kept.clear();
    it = kept.end();
  }
  if (it != kept.end()) {
    if (it->second.stmt && it->second.stmt != stmt) duckdb_destroy_prepare(&it->second.stmt);
    it->second = {stmt, tag};
    return;
  }
  kept.emplace(std::string(sql), ConnectionCore::Kept{stmt, tag});
}

void log_line(std::string_view message) {
  std::string line = "vmr-data: ";
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}


}  // namespace vmr::data
