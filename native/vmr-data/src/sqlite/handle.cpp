#include "sqlite/handle.h"

namespace vmr::data {

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(st_);
    st_ = other.st_;
    db_ = other.db_;
    other.st_ = nullptr;
  }
  return *this;
}

Status SqliteStatement::bind_text(int i, std::string_view v) {
  if (sqlite3_bind_text(st_, i, v.data() ? v.data() : "", static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return db_->error();
  return {};
}

Status SqliteStatement::bind_int(int i, int64_t v) {
  if (sqlite3_bind_int64(st_, i, v) != SQLITE_OK) return db_->error();
  return {};
}

Result<std::unique_ptr<SqliteHandle>> SqliteHandle::open(const std::string& path, SqliteOpenOptions options) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return make_error("cannot open " + path + ": " + message);
  }
  sqlite3_busy_timeout(db, 5000);
  if (options.keep_wal_on_close) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return std::unique_ptr<SqliteHandle>(new SqliteHandle(db, std::move(options.context)));
}

SqliteHandle::~SqliteHandle() {
  cache_.clear();
  sqlite3_close_v2(db_);
}

Error SqliteHandle::error() const {
  if (context_.empty()) return make_error(sqlite3_errmsg(db_));
  return make_error(context_ + ": " + sqlite3_errmsg(db_));
}

Status SqliteHandle::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return error();
  return {};
}

Status SqliteHandle::run(const std::string& sql) {
  VMR_ASSIGN_OR_RETURN(SqliteStatement * st, cached(sql));
  return SqliteRun(*st).done();
}

Result<SqliteStatement> SqliteHandle::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
      SQLITE_OK)
    return error();
  return SqliteStatement(st, this);
}

Result<SqliteStatement*> SqliteHandle::cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return &it->second;
  VMR_ASSIGN_OR_RETURN(SqliteStatement st, prepare(sql));
  return &cache_.emplace(sql, std::move(st)).first->second;
}

}  // namespace vmr::data
