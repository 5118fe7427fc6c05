#include "sqlite/handle.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace vmr::data {

namespace {

// The files of the handles' connections: those of the system's default VFS,
// with the writes to a write-ahead log gathered. SQLite writes each frame of
// a commit as two writes (its 24-byte header, then its page), a system call
// each; here a run of writes that each begin where the last one ended is
// held and goes to the file as one write once the page of a commit frame
// (the only frame whose header gives the database's size, bytes 4-7) is
// added: before SQLite syncs the log or publishes the frames in the shared
// index, whatever the synchronous setting. Any other call on the log (a
// read, sync, size, truncation, file control, closing) and any write that
// does not continue the run first writes what is held; a write that does not
// continue the run is made at once. The bytes on disk and their order are
// those SQLite wrote, and all of them are written before the log is synced:
// only the number of calls changes. Every other file passes straight
// through.
struct GatheringFile {
  sqlite3_file base;
  sqlite3_file* real;  // the default VFS's file, in the same allocation after this one
  bool gathers;        // a write-ahead log
  bool commit_page_next;
  char* held;  // sqlite3_malloc'd
  int held_len;
  int held_cap;
  sqlite3_int64 held_at;
  sqlite3_int64 last_end;  // where the last write ended; -1: none yet
};

// The most bytes held, and so written in one call: a longer run is written
// in parts (the default VFS takes less than 128 KiB per write).
constexpr int kMostHeld = 64 << 10;
// The header of a log frame.
constexpr int kFrameHeaderBytes = 24;

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<GatheringFile*>(f)->real; }

int write_held(GatheringFile* g) {
  if (g->held_len == 0) return SQLITE_OK;
  const int len = g->held_len;
  g->held_len = 0;
  return g->real->pMethods->xWrite(g->real, g->held, len, g->held_at);
}

int gather_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  auto* g = reinterpret_cast<GatheringFile*>(f);
  if (!g->gathers) return g->real->pMethods->xWrite(g->real, data, amount, offset);
  const bool continues = offset == g->last_end;
  const bool commit_page = continues && g->commit_page_next;
  g->last_end = offset + amount;
  g->commit_page_next = false;
  if (!continues || g->held_len + amount > kMostHeld) {
    if (int rc = write_held(g); rc != SQLITE_OK) return rc;
  }
  if (!continues || amount > kMostHeld) return g->real->pMethods->xWrite(g->real, data, amount, offset);
  if (g->held_cap < g->held_len + amount) {
    const int cap = std::min(kMostHeld, std::max(g->held_cap * 2, g->held_len + amount + 4096 * 8));
    auto* grown = static_cast<char*>(sqlite3_realloc(g->held, cap));
    if (!grown) {
      if (int rc = write_held(g); rc != SQLITE_OK) return rc;
      return g->real->pMethods->xWrite(g->real, data, amount, offset);
    }
    g->held = grown;
    g->held_cap = cap;
  }
  if (g->held_len == 0) g->held_at = offset;
  std::memcpy(g->held + g->held_len, data, static_cast<size_t>(amount));
  g->held_len += amount;
  if (commit_page) return write_held(g);
  if (amount == kFrameHeaderBytes) {
    const auto* b = static_cast<const unsigned char*>(data);
    g->commit_page_next = (b[4] | b[5] | b[6] | b[7]) != 0;
  }
  return SQLITE_OK;
}

int gather_close(sqlite3_file* f) {
  auto* g = reinterpret_cast<GatheringFile*>(f);
  int rc = write_held(g);
  const int closed = g->real->pMethods->xClose(g->real);
  sqlite3_free(g->held);
  g->held = nullptr;
  return rc != SQLITE_OK ? rc : closed;
}

// Writes what is held, then does `call` on the real file.
template <typename Call>
int after_held(sqlite3_file* f, Call call) {
  if (int rc = write_held(reinterpret_cast<GatheringFile*>(f)); rc != SQLITE_OK) return rc;
  return call(real_of(f));
}

const sqlite3_io_methods kGatheringMethods = {
    3,
    gather_close,
    [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
      return after_held(f, [&](sqlite3_file* r) { return r->pMethods->xRead(r, data, amount, offset); });
    },
    gather_write,
    [](sqlite3_file* f, sqlite3_int64 size) {
      return after_held(f, [&](sqlite3_file* r) { return r->pMethods->xTruncate(r, size); });
    },
    [](sqlite3_file* f, int flags) {
      return after_held(f, [&](sqlite3_file* r) { return r->pMethods->xSync(r, flags); });
    },
    [](sqlite3_file* f, sqlite3_int64* size) {
      return after_held(f, [&](sqlite3_file* r) { return r->pMethods->xFileSize(r, size); });
    },
    [](sqlite3_file* f, int lock) { return real_of(f)->pMethods->xLock(real_of(f), lock); },
    [](sqlite3_file* f, int lock) { return real_of(f)->pMethods->xUnlock(real_of(f), lock); },
    [](sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); },
    [](sqlite3_file* f, int op, void* arg) {
      return after_held(f, [&](sqlite3_file* r) { return r->pMethods->xFileControl(r, op, arg); });
    },
    [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); },
    [](sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); },
    [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
      sqlite3_file* r = real_of(f);
      return r->pMethods->iVersion >= 2 && r->pMethods->xShmMap ? r->pMethods->xShmMap(r, region, size, extend, out)
                                                                 : SQLITE_IOERR_SHMMAP;
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
      sqlite3_file* r = real_of(f);
      return r->pMethods->iVersion >= 2 && r->pMethods->xShmLock ? r->pMethods->xShmLock(r, offset, n, flags)
                                                                  : SQLITE_IOERR_SHMLOCK;
    },
    [](sqlite3_file* f) {
      sqlite3_file* r = real_of(f);
      if (r->pMethods->iVersion >= 2 && r->pMethods->xShmBarrier) r->pMethods->xShmBarrier(r);
    },
    [](sqlite3_file* f, int remove) {
      sqlite3_file* r = real_of(f);
      return r->pMethods->iVersion >= 2 && r->pMethods->xShmUnmap ? r->pMethods->xShmUnmap(r, remove) : SQLITE_OK;
    },
    [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
      sqlite3_file* r = real_of(f);
      if (r->pMethods->iVersion >= 3 && r->pMethods->xFetch) return r->pMethods->xFetch(r, offset, amount, out);
      *out = nullptr;
      return SQLITE_OK;
    },
    [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
      sqlite3_file* r = real_of(f);
      return r->pMethods->iVersion >= 3 && r->pMethods->xUnfetch ? r->pMethods->xUnfetch(r, offset, page)
                                                                  : SQLITE_OK;
    },
};

sqlite3_vfs* root_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// The size of GatheringFile rounded up so that the real file after it is
// aligned for any of its members.
constexpr int kGatheringBytes =
    static_cast<int>((sizeof(GatheringFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                     alignof(std::max_align_t));

int gather_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* g = reinterpret_cast<GatheringFile*>(file);
  std::memset(g, 0, sizeof *g);
  g->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kGatheringBytes);
  g->gathers = (flags & SQLITE_OPEN_WAL) != 0;
  g->last_end = -1;
  sqlite3_vfs* root = root_vfs(vfs);
  const int rc = root->xOpen(root, name, g->real, flags, out_flags);
  // Closed through these methods whenever the real file has any.
  file->pMethods = g->real->pMethods ? &kGatheringMethods : nullptr;
  return rc;
}

// The gathering VFS, registered once (not as the default): the system's
// default VFS with the log's writes gathered; none when there is no default.
sqlite3_vfs* gathering_vfs() {
  static sqlite3_vfs* vfs = []() -> sqlite3_vfs* {
    sqlite3_vfs* root = sqlite3_vfs_find(nullptr);
    if (!root) return nullptr;
    static sqlite3_vfs v;
    v.iVersion = 1;
    v.szOsFile = kGatheringBytes + root->szOsFile;
    v.mxPathname = root->mxPathname;
    v.zName = "vmr-gathering";
    v.pAppData = root;
    v.xOpen = gather_open;
    v.xDelete = [](sqlite3_vfs* p, const char* n, int sync) { return root_vfs(p)->xDelete(root_vfs(p), n, sync); };
    v.xAccess = [](sqlite3_vfs* p, const char* n, int flags, int* out) {
      return root_vfs(p)->xAccess(root_vfs(p), n, flags, out);
    };
    v.xFullPathname = [](sqlite3_vfs* p, const char* n, int size, char* out) {
      return root_vfs(p)->xFullPathname(root_vfs(p), n, size, out);
    };
    v.xDlOpen = [](sqlite3_vfs* p, const char* n) { return root_vfs(p)->xDlOpen(root_vfs(p), n); };
    v.xDlError = [](sqlite3_vfs* p, int size, char* out) { root_vfs(p)->xDlError(root_vfs(p), size, out); };
    v.xDlSym = [](sqlite3_vfs* p, void* h, const char* n) { return root_vfs(p)->xDlSym(root_vfs(p), h, n); };
    v.xDlClose = [](sqlite3_vfs* p, void* h) { root_vfs(p)->xDlClose(root_vfs(p), h); };
    v.xRandomness = [](sqlite3_vfs* p, int size, char* out) {
      return root_vfs(p)->xRandomness(root_vfs(p), size, out);
    };
    v.xSleep = [](sqlite3_vfs* p, int us) { return root_vfs(p)->xSleep(root_vfs(p), us); };
    v.xCurrentTime = [](sqlite3_vfs* p, double* out) { return root_vfs(p)->xCurrentTime(root_vfs(p), out); };
    v.xGetLastError = [](sqlite3_vfs* p, int size, char* out) {
      return root_vfs(p)->xGetLastError(root_vfs(p), size, out);
    };
    if (sqlite3_vfs_register(&v, 0) != SQLITE_OK) return nullptr;
    return &v;
  }();
  return vfs;
}

}  // namespace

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
  sqlite3_vfs* vfs = gathering_vfs();
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                 vfs ? vfs->zName : nullptr);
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
