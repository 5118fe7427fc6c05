/*
 * Exercises the connection, prepared statements and runs against a real database file in a
 * temporary directory, comparing exact error texts, row contents and which files remain on disk. A
 * fixture creates the table before each test; the handle under test then opens the same path. The
 * later tests watch the log from outside: one checks whether it outlives the handle, the other
 * reads through a second, plain SQLite connection while the handle writes, so bytes still held in
 * memory at a commit would show up as missing rows.
 */
#include "sqlite/handle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "vmr/test_support/temp_dir.h"
#include "vmr/test_support/numbered.h"

namespace vmr::data {
namespace {

namespace fs = std::filesystem;

class SqliteHandleTest : public test_support::TempDirTest {
 protected:
  // Also called directly by OthersReadEveryCommitWhole to rebuild the database. The old file must
  // be gone by then, or CREATE TABLE fails because t already exists.
  void SetUp() override {
    // The handle opens existing files only; make one with a table.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, r REAL)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }

  // Initialized after the base class, so dir_ must have its value once the base is constructed.
  const std::string path_ = dir_ + "/records.sqlite";
};

TEST_F(SqliteHandleTest, OpensOnlyAnExistingFileThatIsNoLink) {
  const std::string missing = dir_ + "/missing.sqlite";
  EXPECT_EQ(SqliteHandle::open(missing).message(), "cannot open " + missing + ": unable to open database file");
  // A failed open must not leave an empty database behind, which would make the next open succeed.
  EXPECT_FALSE(fs::exists(missing));
  const std::string link = dir_ + "/link.sqlite";
  fs::create_symlink(path_, link);
  Result<std::unique_ptr<SqliteHandle>> through_link = SqliteHandle::open(link);
  ASSERT_FALSE(through_link.ok());
  // Searching backwards from position 0 can match only at the start, so this pins the prefix and
  // leaves SQLite's own wording open.
  EXPECT_EQ(through_link.message().rfind("cannot open " + link + ": ", 0), 0u) << through_link.message();
  EXPECT_TRUE(SqliteHandle::open(path_).ok());
}

TEST_F(SqliteHandleTest, ErrorsCarrySqlitesMessageAfterTheContext) {
  auto plain = SqliteHandle::open(path_);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)->exec("BOGUS").message(), "near \"BOGUS\": syntax error");
  auto db = SqliteHandle::open(path_, {.context = "records store", .keep_wal_on_close = false});
  ASSERT_TRUE(db.ok());
  EXPECT_EQ((*db)->exec("BOGUS").message(), "records store: near \"BOGUS\": syntax error");
  EXPECT_EQ((*db)->prepare("SELECT nope FROM t").message(), "records store: no such column: nope");
  ASSERT_TRUE((*db)->exec("INSERT INTO t VALUES ('a', 1, NULL)").ok());
  auto insert = (*db)->prepare("INSERT INTO t VALUES (?, ?, NULL)");
  ASSERT_TRUE(insert.ok());
  ASSERT_TRUE(insert->bind_text(1, "a").ok());
  ASSERT_TRUE(insert->bind_int(2, 2).ok());
  // Binding a duplicate key succeeds; the constraint is checked when the statement runs, so the
  // error comes from step().
  EXPECT_EQ(insert->step().message(), "records store: UNIQUE constraint failed: t.k");
}

TEST_F(SqliteHandleTest, RunsBindInOrderAndLeaveTheStatementReadyForTheNext) {
  auto opened = SqliteHandle::open(path_);
  ASSERT_TRUE(opened.ok());
  SqliteHandle& db = **opened;
  Result<SqliteStatement*> insert = db.cached("INSERT INTO t VALUES (?, ?, ?)");
  ASSERT_TRUE(insert.ok());
  for (int i = 0; i < 3; ++i) {
    const std::string key = test_support::numbered("k", i);
    // Declared after key because the run does not copy the text: it is destroyed first, and its
    // destructor resets the statement so the next iteration can bind again.
    SqliteRun run(**insert);
    run.text(key).opt_bigint(i == 1 ? std::nullopt : std::optional<int64_t>(i)).opt_double(i * 0.5);
    ASSERT_TRUE(run.done().ok()) << i;
  }
  // The same text gives the statement prepared before.
  EXPECT_EQ(*db.cached("INSERT INTO t VALUES (?, ?, ?)"), *insert);
  EXPECT_EQ(db.cached_count(), 1u);

  Result<SqliteStatement*> select = db.cached("SELECT k, n, r FROM t WHERE k >= ? ORDER BY k");
  ASSERT_TRUE(select.ok());
  // The second pass shows that a finished run rewinds the statement and that a new run binds from
  // the first parameter again.
  for (int pass = 0; pass < 2; ++pass) {
    SqliteRun q(**select);
    q.text("k1");
    std::vector<std::string> got;
    for (;;) {
      Result<bool> row = q.next();
      ASSERT_TRUE(row.ok()) << row.message();
      if (!*row) break;
      got.push_back(std::string(q.column_text(0)) + "|" +
                    (q.type(1) == SqliteType::null ? "null" : std::to_string(q.column_int(1))) + "|" +
                    (q.type(2) == SqliteType::real ? "real" : "?"));
    }
    // k0 sorts before the bound k1 and is left out; k1 has the null given for i == 1, and k2 has n
    // = 2 and r = 1.0.
    EXPECT_EQ(got, (std::vector<std::string>{"k1|null|real", "k2|2|real"})) << "pass " << pass;
  }
  // This finalizes the statements, so the pointers in insert and select must not be used
  // afterwards.
  db.clear_cached();
  EXPECT_EQ(db.cached_count(), 0u);
}

// A statement stepped after the text it was bound from is gone still reads
// the value: bind_text copies.
TEST_F(SqliteHandleTest, BoundTextsOfAStatementAreCopies) {
  auto opened = SqliteHandle::open(path_);
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE((*opened)->exec("INSERT INTO t VALUES ('abcdefghijklmnopqrstuvwxyz', 7, NULL)").ok());
  auto st = (*opened)->prepare("SELECT n FROM t WHERE k = ?");
  ASSERT_TRUE(st.ok());
  {
    std::string key = "abcdefghijklmnopqrstuvwxyz";
    ASSERT_TRUE(st->bind_text(1, key).ok());
    // Overwrites the characters at the same length before the step, so a statement that had kept a
    // pointer to them would look for a row of x's and find none.
    key.assign(key.size(), 'x');
  }
  Result<bool> row = st->step();
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(st->column_int(0), 7);
}

TEST_F(SqliteHandleTest, IdleUntilATransactionOpens) {
  auto opened = SqliteHandle::open(path_);
  ASSERT_TRUE(opened.ok());
  SqliteHandle& db = **opened;
  EXPECT_TRUE(db.idle());
  ASSERT_TRUE(db.exec("BEGIN IMMEDIATE").ok());
  EXPECT_FALSE(db.idle());
  ASSERT_TRUE(db.exec("COMMIT").ok());
  EXPECT_TRUE(db.idle());
}

// The last connection to close checkpoints the write-ahead log and removes
// it, unless the handle was opened to keep it.
TEST_F(SqliteHandleTest, KeepingTheWriteAheadLogOnClose) {
  for (bool keep : {false, true}) {
    {
      auto db = SqliteHandle::open(path_, {.context = "", .keep_wal_on_close = keep});
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE((*db)->exec("PRAGMA journal_mode = WAL").ok());
      ASSERT_TRUE((*db)->exec(keep ? "INSERT INTO t VALUES ('kept', 1, NULL)" : "DELETE FROM t").ok());
      EXPECT_TRUE(fs::exists(path_ + "-wal"));
    }
    EXPECT_EQ(fs::exists(path_ + "-wal"), keep) << keep;
  }
}

// What a handle commits is in its write-ahead log before anyone sees it:
// another connection (of the default VFS) reads each commit whole, whatever
// the synchronous setting, a transaction larger than the page cache reads
// back what it spilled and commits or rolls it back whole, a commit of many
// frames lands whole, and the file checks clean after the handle closes.
TEST_F(SqliteHandleTest, OthersReadEveryCommitWhole) {
  for (const char* synchronous : {"FULL", "NORMAL", "OFF"}) {
    SCOPED_TRACE(synchronous);
    fs::remove(path_);
    fs::remove(path_ + "-wal");
    fs::remove(path_ + "-shm");
    SetUp();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    // Returns the first column of the first row as text, so it serves both row counts and
    // integrity_check. Finalizing ends the read, letting the next call see newer commits.
    auto count = [&](sqlite3* db, const char* sql = "SELECT count(*) FROM t") {
      sqlite3_stmt* st = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      EXPECT_EQ(sqlite3_step(st), SQLITE_ROW) << sqlite3_errmsg(db);
      const auto* column = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      std::string text = column ? column : "";
      sqlite3_finalize(st);
      return text;
    };
    {
      auto opened = SqliteHandle::open(path_, {.context = "", .keep_wal_on_close = true});
      ASSERT_TRUE(opened.ok());
      SqliteHandle& db = **opened;
      ASSERT_TRUE(db.exec("PRAGMA journal_mode = WAL").ok());
      ASSERT_TRUE(db.exec((std::string("PRAGMA synchronous = ") + synchronous).c_str()).ok());
      // Eight pages cannot hold the roughly 1 MB inserted below, so SQLite must write pages to the
      // log before the transaction ends.
      ASSERT_TRUE(db.exec("PRAGMA cache_size = 8").ok());
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(db.exec(("INSERT INTO t VALUES ('small" + std::to_string(i) + "', 1, NULL)").c_str()).ok());
        EXPECT_EQ(count(other), std::to_string(i + 1));
      }
      const char* spill =
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
          "INSERT INTO t SELECT 'big' || i || printf('%.500c', 'x'), i, NULL FROM n";
      // ROLLBACK goes first: the second pass inserts the same keys, which would break the primary
      // key if any row had survived.
      for (const char* end : {"ROLLBACK", "COMMIT"}) {
        SCOPED_TRACE(end);
        ASSERT_TRUE(db.exec("BEGIN").ok());
        ASSERT_TRUE(db.exec(spill).ok());
        Result<SqliteStatement> sum = db.prepare("SELECT count(*), sum(n) FROM t");
        ASSERT_TRUE(sum.ok());
        ASSERT_EQ(*sum->step(), true);
        EXPECT_EQ(sum->column_int(0), 2003);
        // The three small rows add 1 each and the big ones 1 to 2000: 3 + 2001000 = 2001003.
        EXPECT_EQ(sum->column_int(1), 3 + 2000 * 2001 / 2);
        sum->reset();
        // Spilled frames may already be in the log, but without a commit frame other connections
        // still see only the three small rows.
        EXPECT_EQ(count(other), "3");
        ASSERT_TRUE(db.exec(end).ok());
      }
      EXPECT_EQ(count(other), "2003");
      // A commit of many frames, none spilled before it: written in parts.
      ASSERT_TRUE(db.exec("PRAGMA cache_size = 4000").ok());
      // Touches every row, about 1 MB of pages, far beyond the 64 KiB held at once.
      ASSERT_TRUE(db.exec("UPDATE t SET r = 0.5").ok());
      EXPECT_EQ(count(other, "SELECT count(*) FROM t WHERE r = 0.5"), "2003");
      EXPECT_EQ(count(other, "PRAGMA integrity_check"), "ok");
    }
    // The handle is already closed, so this is the last connection and its close checkpoints the
    // log; fresh then reads the rows from the database file itself.
    sqlite3_close(other);
    sqlite3* fresh = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &fresh), SQLITE_OK);
    EXPECT_EQ(count(fresh), "2003");
    EXPECT_EQ(count(fresh, "PRAGMA integrity_check"), "ok");
    sqlite3_close(fresh);
  }
}

}  // namespace
}  // namespace vmr::data
