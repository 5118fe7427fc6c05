// Owned DuckDB handles.
//
// A `DuckInstance` is one open DuckDB database; every `Connection` made on it
// (the main one and the clones of the read pool) keeps it alive, so the
// instance closes only after its last connection. A `Connection` is move-only
// and disconnects when destroyed. Its `InterruptHandle` may be copied to
// another thread (the query watchdog): interrupting through it never touches
// a connection that has already been closed.
#pragma once

#include <duckdb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "vmr/common/result.h"

namespace vmr::data {

class BindValue;

class DuckInstance {
 public:
  explicit DuckInstance(duckdb_database db) : db_(db) {}
  ~DuckInstance();
  DuckInstance(const DuckInstance&) = delete;
  DuckInstance& operator=(const DuckInstance&) = delete;
  duckdb_database get() const { return db_; }

 private:
  duckdb_database db_;
};

// Shared between a connection and the interrupt handles taken from it. The
// mutex orders an interrupt against the disconnect.
struct ConnectionCore {
  std::mutex mu;
  duckdb_connection con = nullptr;  // null once closed
  // Statements kept between calls by their text (see Connection::take_kept),
  // each with the caller's tag; destroyed before the disconnect.
  struct Kept {
    duckdb_prepared_statement stmt = nullptr;
    uint64_t tag = 0;
  };
  std::map<std::string, Kept, std::less<>> kept;
};

class InterruptHandle {
 public:
  InterruptHandle() = default;
  explicit InterruptHandle(std::weak_ptr<ConnectionCore> core) : core_(std::move(core)) {}
  // Interrupts the statement running on the connection, if it is still open.
  void interrupt() const;

 private:
  std::weak_ptr<ConnectionCore> core_;
};

class Connection {
 public:
  Connection() = default;
  Connection(std::shared_ptr<DuckInstance> instance, duckdb_connection con);
  ~Connection();
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_open() const { return core_ && core_->con != nullptr; }
  duckdb_connection get() const { return core_ ? core_->con : nullptr; }
  const std::shared_ptr<DuckInstance>& instance() const { return instance_; }
  InterruptHandle interrupt_handle() const { return InterruptHandle(core_); }

  // A new connection to the same open database (same data, same loaded
  // extensions).
  Result<Connection> clone() const;
  // Runs a text of one or more statements, discarding results; the error is
  // DuckDB's own text.
  Status execute_batch(std::string_view sql) const;
  // Enters a read-only transaction that stays open across statements until
  // rollback() (what "BEGIN TRANSACTION READ ONLY" does, taken on the
  // connection's client context without running a statement; a write in it
  // fails). Fails inside an open transaction. Rolls back the open
  // transaction, whoever began it; fails when none is open. The caller
  // alone uses the connection meanwhile (it holds the database lock), and no
  // result of the connection is still open. Errors are the engine's texts.
  Status begin_read_only() const;
  Status rollback() const;
  // Whether objects of this connection's own session exist: temporary
  // tables, views, macros, sequences or types, or a schema of the temporary
  // catalogue. Another connection to the database cannot see them. True when
  // it cannot be told. The connection must be idle (no statement running).
  bool holds_session_objects() const;
  // Makes this connection's session settings (the values SET gave it, such
  // as an extension's option) those of `from`; nothing when they already
  // are. Both connections must be idle.
  void copy_session_settings(const Connection& from) const;
  // Plans statement `index` of `extracted`, which takes parameters, with
  // `values` bound by position, and starts it (streaming its result when
  // `stream`), in ONE plan: a prepared statement with parameters is planned
  // again with the values when it runs. The values are bound as the C API
  // binds them. Nothing when the values do not match the statement's
  // parameters in number or kind, or when planning fails, so that nothing ran
  // yet: the caller then prepares, binds and runs as usual, which gives the
  // error in its own words. Otherwise the engine's state and `out`, as
  // duckdb_execute_prepared(_streaming) gives them.
  std::optional<duckdb_state> run_with_values(duckdb_extracted_statements extracted, idx_t index,
                                              const std::vector<BindValue>& values, bool stream,
                                              duckdb_result* out) const;
  // A statement kept on this connection between calls, so a repeated text
  // is parsed and planned once: `take_kept` hands out the statement kept
  // under `sql` with the same `tag` (null when there is none; one kept under
  // another tag is destroyed), `keep` stores one back. The engine re-plans a
  // kept statement itself when the catalogue changes; the tag lets callers
  // drop statements older than something they track (the tile renderer
  // passes its cache generation). At most kMaxKept texts are kept. Callers
  // hold the connection exclusively, as for any statement.
  static constexpr size_t kMaxKept = 64;
  duckdb_prepared_statement take_kept(std::string_view sql, uint64_t tag) const;
  void keep(std::string_view sql, uint64_t tag, duckdb_prepared_statement stmt) const;
  void close();

 private:
  std::shared_ptr<DuckInstance> instance_;
  std::shared_ptr<ConnectionCore> core_;
};

}  // namespace vmr::data
