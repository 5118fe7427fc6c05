/*
 * Opens namespaces for real on a temporary data root and checks what callers, the log and the disk
 * show afterwards. The fixture lays out the `velmora` directory and an in-memory main database,
 * and each test builds registries over them. A registry keeps what it has opened, so a test that
 * wants the open path to run again takes a new registry. Tests whose results depend on the SQLite
 * store skip themselves when its extension is not loaded.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/rows.h"
#include "sql/sql.h"
#include "ns/namespace.h"
#include "vmr/common/files.h"
#include "vmr/test_support/temp_dir.h"

namespace vmr::data {
namespace {

namespace fs = std::filesystem;

class DataRoot : public test_support::TempDirTest {
 protected:
  // Makes only the directory, with no database file in it, so the first open of `velmora` falls
  // back to a new app.duckdb.
  void SetUp() override {
    fs::create_directories(root_ + "/namespaces/velmora");
    auto main = open_database(":memory:");
    ASSERT_TRUE(main.ok()) << main.message();
    main_ = Database::create(std::move(main->connection), ":memory:", main->spatial, nullptr);
  }

  // Each call returns a registry with an empty map. Opening through it therefore runs the attach
  // and migration steps again, even for a namespace that an earlier registry opened.
  std::shared_ptr<NamespaceRegistry> registry() const {
    return std::make_shared<NamespaceRegistry>(root_, main_, nullptr);
  }
  // The records store status of a fresh open of `velmora`, and the log.
  std::pair<Json, std::string> open_velmora() const {
    auto r = registry();
    ::testing::internal::CaptureStderr();
    SharedDatabase db = open_namespace(*r, "velmora");
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(db);
    Json summaries = namespace_summaries(*r);
    // The records store status is pushed after the attach.json results, so it is the last element
    // of the attachments.
    for (const Json& s : summaries.as_array())
      if (s.find("name")->as_string() == "velmora") return {s.find("attachments")->as_array().back(), log};
    return {Json(), log};
  }
  // Runs statements on the store file through a database of its own.
  void on_store(const std::string& sql) const {
    // The in-memory database attaches the SQLite file as `s`, so the statements name their tables
    // `s.<table>` and the namespace's own app.duckdb is not involved.
    auto other = open_database(":memory:");
    ASSERT_TRUE(other.ok());
    Status st = other->connection.execute_batch("ATTACH '" + root_ + "/namespaces/velmora/records.sqlite' AS s (TYPE SQLITE); " + sql);
    ASSERT_TRUE(st.ok()) << st.message();
  }

  const std::string root_ = dir_;
  SharedDatabase main_;
};

bool sqlite_available() { return sqlite_store_status().loaded; }

TEST_F(DataRoot, RecordsStoreMigratesOnceAndReportsItsState) {
  if (!sqlite_available()) GTEST_SKIP() << "no sqlite_scanner extension";
  auto [fresh, log] = open_velmora();
  // The whole text is compared, so the keys must come out in alphabetical order and no `error` key
  // may be present. `options` true means the first ATTACH, with WAL and the busy timeout, was
  // accepted.
  EXPECT_EQ(to_json_text(fresh),
            R"({"alias":"records","applied":["001-contacts","002-oplog","003-ledger","004-field-capture"],)"
            R"("journal_mode":"wal","kind":"sqlite","ok":true,"options":true,"path":")" +
                root_ + R"(/namespaces/velmora/records.sqlite","read_only":false,"schema_version":4})");
  EXPECT_NE(log.find("velmora migration 1 001-contacts applied"), std::string::npos);
  EXPECT_NE(log.find("velmora migration 4 004-field-capture applied"), std::string::npos);
  // There is no attach.json here, so the one attachment counted is the records store itself.
  EXPECT_NE(log.find("namespace velmora open on " + root_ + "/namespaces/velmora/app.duckdb (1 attachments)"),
            std::string::npos);

  // The store now records version 4, so each migration has a number at or below it and is skipped.
  auto [again, log2] = open_velmora();
  EXPECT_EQ(again.find("applied")->size(), 0u);
  EXPECT_EQ(log2.find("migration"), std::string::npos);

  // Leaves 2 as the highest recorded version while the tables of 3 and 4 still exist. Both scripts
  // run a second time over them, which works only because they use IF NOT EXISTS and OR REPLACE.
  on_store("DELETE FROM s.schema_version WHERE version > 2");
  auto [from2, log3] = open_velmora();
  EXPECT_EQ(to_json_text(*from2.find("applied")), R"(["003-ledger","004-field-capture"])");
  EXPECT_EQ(from2.find("schema_version")->as_int(), 4);

  // A version above the known ones must neither fail nor be lowered: nothing is applied and 9 is
  // reported as found.
  on_store("INSERT INTO s.schema_version VALUES (9, 'later', 'x')");
  auto [from9, log4] = open_velmora();
  EXPECT_EQ(from9.find("applied")->size(), 0u);
  EXPECT_EQ(from9.find("schema_version")->as_int(), 9);
  EXPECT_TRUE(from9.find("ok")->as_bool());
}

TEST_F(DataRoot, StoreThatIsNotSqliteStillOpensTheNamespace) {
  if (!sqlite_available()) GTEST_SKIP() << "no sqlite_scanner extension";
  // Text in place of a database makes the ATTACH with options fail, which the log line checked
  // below proves. The failure stays in the status object, and `applied` is missing because it is
  // set only after the migrations succeed.
  ASSERT_TRUE(write_file_atomic(root_ + "/namespaces/velmora/records.sqlite", "just some text, not a database\n").ok());
  auto [status, log] = open_velmora();
  EXPECT_FALSE(status.find("ok")->as_bool());
  EXPECT_FALSE(status.find("options")->as_bool());
  EXPECT_TRUE(status.find("error")->is_string());
  EXPECT_EQ(status.find("applied"), nullptr);
  EXPECT_NE(log.find("; attaching without options"), std::string::npos);
}

TEST_F(DataRoot, ConcurrentFirstOpensShareOneDatabase) {
  auto r = registry();
  std::vector<SharedDatabase> got(6);
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  // Each thread writes its own element of `got`, which is not resized meanwhile, so no lock is
  // needed; the joins come before the first read.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = open_namespace(*r, "velmora"); });
  for (auto& t : threads) t.join();
  std::string log = ::testing::internal::GetCapturedStderr();
  // Six null pointers would pass this comparison too, so the assertion on `got[0]` has to follow
  // it.
  for (const auto& db : got) EXPECT_EQ(db.get(), got[0].get());
  ASSERT_TRUE(got[0]);
  size_t opens = 0;
  // `at` is both the start of the search and the last hit; the increment moves past that hit so it
  // is not counted twice.
  for (size_t at = 0; (at = log.find("namespace velmora open on", at)) != std::string::npos; ++at) ++opens;
  EXPECT_EQ(opens, 1u);
}

TEST_F(DataRoot, NamesAndDatabaseFileChoice) {
  fs::create_directories(root_ + "/namespaces/b");
  fs::create_directories(root_ + "/namespaces/a");
  fs::create_directories(root_ + "/namespaces/has blank");
  ASSERT_TRUE(write_file_atomic(root_ + "/namespaces/plain", "x").ok());
  auto r = registry();
  // `has blank` breaks the name rule and `plain` is a file, so neither is listed.
  EXPECT_EQ(list_namespace_names(*r), (std::vector<std::string>{"a", "b", "velmora"}));
  for (const char* bad : {"", "a.b", "a b", "a/b", "é", "../namespaces"}) EXPECT_FALSE(open_namespace(*r, bad)) << bad;
  // One byte over the limit of 64.
  EXPECT_FALSE(open_namespace(*r, std::string(65, 'a')));
  EXPECT_FALSE(open_namespace(*r, "missing"));

  // Two candidate files: a new app.duckdb is made; an upper-case .DB is none.
  fs::create_directories(root_ + "/namespaces/two");
  // Extensions are compared case-sensitively, so `x.DB` is no candidate and the choice falls back
  // to app.duckdb.
  std::ofstream(root_ + "/namespaces/two/x.DB") << "";
  ASSERT_TRUE(open_namespace(*r, "two"));
  EXPECT_TRUE(fs::exists(root_ + "/namespaces/two/app.duckdb"));
  Json summaries = namespace_summaries(*r);
  for (const Json& s : summaries.as_array()) {
    // `a` was listed but not opened, so its database path and attachments are null.
    if (s.find("name")->as_string() == "a") {
      EXPECT_EQ(to_json_text(s), R"({"attachments":null,"db":null,"name":"a","open":false})");
    }
  }
}

// Runs one statement on a namespace's own connection (no statement rules):
// what the file-access lock alone allows.
Status run_raw(const SharedDatabase& db, const std::string& sql) {
  auto guard = db->lock();
  if (!guard.ok()) return guard.error();
  return guard->connection().execute_batch(sql);
}

TEST_F(DataRoot, NamespaceSqlCannotReachFilesItDoesNotOwn) {
  fs::create_directories(root_ + "/namespaces/shop");
  fs::create_directories(root_ + "/gis");
  ASSERT_TRUE(write_file_atomic(root_ + "/token", "secret\n").ok());
  ASSERT_TRUE(write_file_atomic(root_ + "/elsewhere.csv", "a\n1\n").ok());
  // Written through the main database, which has no file restriction; the namespace gets at the
  // file only through its attach.json entry.
  ASSERT_TRUE(run_raw(main_, "COPY (SELECT 42 AS v) TO '" + root_ + "/gis/parcels.parquet' (FORMAT parquet)").ok());
  ASSERT_TRUE(write_file_atomic(root_ + "/namespaces/shop/attach.json",
                                R"({"attach":[{"alias":"parcels","path":"gis/parcels.parquet"}]})").ok());
  auto r = registry();
  SharedDatabase shop = open_namespace(*r, "shop");
  ASSERT_TRUE(shop);

  const std::string ns_dir = root_ + "/namespaces/shop";
  // The second path starts inside the namespace's directory but climbs out to the same token file.
  // The two SET statements try to lift the restriction itself, which the locked configuration must
  // refuse.
  for (const std::string& sql : std::vector<std::string>{
           "SELECT * FROM read_text('" + root_ + "/token')",
           "SELECT * FROM read_text('" + ns_dir + "/../../token')",
           "COPY (SELECT 1) TO '" + root_ + "/out.csv'",
           "SELECT * FROM read_csv('" + root_ + "/elsewhere.csv')",
           "SELECT * FROM read_csv('/etc/passwd')",
           "SET enable_external_access = true",
           "SET allowed_directories = ['/']",
       }) {
    EXPECT_FALSE(run_raw(shop, sql).ok()) << sql;
  }
  EXPECT_FALSE(fs::exists(root_ + "/out.csv"));
  // The permitted side: its own tables, the Parquet view declared in attach.json, and a file
  // written into its own directory.
  for (const std::string& sql : std::vector<std::string>{
           std::string("CREATE TABLE t AS SELECT 1 AS a; SELECT * FROM t"),
           std::string("SELECT v FROM parcels"),
           "COPY (SELECT 1) TO '" + ns_dir + "/mine.csv'",
       }) {
    Status st = run_raw(shop, sql);
    EXPECT_TRUE(st.ok()) << sql << ": " << st.message();
  }
  // The reader's own database keeps full access.
  EXPECT_TRUE(run_raw(main_, "SELECT * FROM read_text('" + root_ + "/token')").ok());

  if (sqlite_available()) {
    SharedDatabase velmora = open_namespace(*r, "velmora");
    ASSERT_TRUE(velmora);
    // The store was attached before access was restricted, so its tables and the views over them
    // stay readable although new file reads are refused.
    EXPECT_TRUE(run_raw(velmora, "SELECT count(*) FROM records.sync_ops; SELECT * FROM contacts.person").ok());
    EXPECT_FALSE(run_raw(velmora, "SELECT * FROM read_text('" + root_ + "/token')").ok());
    auto rows = run_query(velmora, parse_json_text(R"({"sql":"select count(*) as n from contacts.person"})").value());
    EXPECT_TRUE(rows.ok()) << rows.message();
  }
}

}  // namespace
}  // namespace vmr::data
