// A connection of this process's own to a records store kept in SQLite, for
// the paths that read or write the file directly instead of through the
// engine's attachment: the set-based merge of a sync batch, the export's
// log reads and the collection change counters.
//
// A handle's connection writes through the system's default VFS, except that
// the frames a commit adds to a write-ahead log go to the file in one write
// (the same bytes, all before the log is synced or its frames published).
//
// SqliteHandle owns the connection; SqliteStatement owns one prepared
// statement; SqliteRun binds a statement's values in order and steps it. A
// handle is used by one thread at a time (it may move between threads);
// statements die before their handle. Every failure is an error value with
// SQLite's message, prefixed by the handle's context when it has one:
// "records store: database is locked".
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vmr/common/result.h"

namespace vmr::data {

// The storage class of a column's value.
enum class SqliteType {
  integer = SQLITE_INTEGER,
  real = SQLITE_FLOAT,
  text = SQLITE_TEXT,
  blob = SQLITE_BLOB,
  null = SQLITE_NULL,
};

struct SqliteOpenOptions {
  // Starts every error message of the handle and its statements ("{context}:
  // {message}"); empty: SQLite's message alone.
  std::string context;
  // Closing leaves the write-ahead log as it is instead of checkpointing it
  // into the file: for a handle that is not the file's last connection.
  bool keep_wal_on_close = false;
};

class SqliteHandle;

class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(SqliteStatement&& other) noexcept : st_(other.st_), db_(other.db_) { other.st_ = nullptr; }
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement() { sqlite3_finalize(st_); }

  // Parameters count from 1. The text is copied.
  Status bind_text(int i, std::string_view v);
  Status bind_int(int i, int64_t v);
  // True with a row, false when done.
  inline Result<bool> step();
  // Back to the start; bound values stay.
  void reset() { sqlite3_reset(st_); }

  // Columns of the current row, counted from 0. A text stays valid until the
  // next step or reset.
  SqliteType type(int i) const { return static_cast<SqliteType>(sqlite3_column_type(st_, i)); }
  std::string_view column_text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st_, i))) : std::string_view();
  }
  int64_t column_int(int i) const { return sqlite3_column_int64(st_, i); }
  // The statement's result columns and their names.
  int column_count() const { return sqlite3_column_count(st_); }
  std::string_view column_name(int i) const {
    const char* p = sqlite3_column_name(st_, i);
    return p ? std::string_view(p) : std::string_view();
  }

 private:
  friend class SqliteHandle;
  friend class SqliteRun;
  SqliteStatement(sqlite3_stmt* st, const SqliteHandle* db) : st_(st), db_(db) {}
  sqlite3_stmt* st_ = nullptr;
  const SqliteHandle* db_ = nullptr;
};

class SqliteHandle {
 public:
  // Opens the existing file at `path` for reading and writing (a symbolic
  // link is refused), waiting up to 5 s for another connection's lock.
  // Error: "cannot open {path}: {message}".
  static Result<std::unique_ptr<SqliteHandle>> open(const std::string& path, SqliteOpenOptions options = {});
  SqliteHandle(const SqliteHandle&) = delete;
  SqliteHandle& operator=(const SqliteHandle&) = delete;
  ~SqliteHandle();

  // Runs statements that return no rows (several, separated by ';').
  Status exec(const char* sql);
  // Runs one statement that returns no rows, prepared once and kept
  // (cached()): for those a connection runs again and again, such as BEGIN
  // and COMMIT, which exec() would parse every time.
  Status run(const std::string& sql);
  // A statement to run many times.
  Result<SqliteStatement> prepare(std::string_view sql);
  // The statement of this text prepared before, else prepared now and kept
  // until clear_cached(). The pointer stays valid until then.
  Result<SqliteStatement*> cached(const std::string& sql);
  size_t cached_count() const { return cache_.size(); }
  void clear_cached() { cache_.clear(); }

  // No transaction is open.
  bool idle() const { return sqlite3_get_autocommit(db_) != 0; }
  // The last failure on this connection, as the handle's errors read.
  Error error() const;

 private:
  SqliteHandle(sqlite3* db, std::string context) : db_(db), context_(std::move(context)) {}
  sqlite3* db_;
  std::string context_;
  std::unordered_map<std::string, SqliteStatement> cache_;
};

Result<bool> SqliteStatement::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_->error();
}

// One run of a statement: values bound in order from the first parameter,
// then stepped; the statement is reset when the run ends. Bound texts are not
// copied: they must outlive the run.
class SqliteRun {
 public:
  explicit SqliteRun(SqliteStatement& st) : st_(st) {}
  SqliteRun(const SqliteRun&) = delete;
  SqliteRun& operator=(const SqliteRun&) = delete;
  ~SqliteRun() { st_.reset(); }

  SqliteRun& text(std::string_view v) {
    sqlite3_bind_text(st_.st_, ++at_, v.data() ? v.data() : "", static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  SqliteRun& opt_text(const std::optional<std::string>& v) { return v ? text(*v) : null(); }
  SqliteRun& bigint(int64_t v) {
    sqlite3_bind_int64(st_.st_, ++at_, v);
    return *this;
  }
  SqliteRun& opt_bigint(const std::optional<int64_t>& v) { return v ? bigint(*v) : null(); }
  SqliteRun& real(double v) {
    sqlite3_bind_double(st_.st_, ++at_, v);
    return *this;
  }
  SqliteRun& opt_double(const std::optional<double>& v) { return v ? real(*v) : null(); }
  SqliteRun& null() {
    sqlite3_bind_null(st_.st_, ++at_);
    return *this;
  }

  // True on a row, false when done.
  Result<bool> next() { return st_.step(); }
  // Runs a statement without rows to its end.
  Status done() {
    VMR_ASSIGN_OR_RETURN(bool row, next());
    (void)row;
    return {};
  }

  SqliteType type(int i) const { return st_.type(i); }
  std::string_view column_text(int i) const { return st_.column_text(i); }
  int64_t column_int(int i) const { return st_.column_int(i); }
  int column_count() const { return st_.column_count(); }
  std::string_view column_name(int i) const { return st_.column_name(i); }

 private:
  SqliteStatement& st_;
  int at_ = 0;
};

}  // namespace vmr::data
