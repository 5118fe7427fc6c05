// Reads of the log through a SQLite store's key against the engine's query:
// the same version vector and byte for byte the same exports, whatever the
// position and the limit.
#include <gtest/gtest.h>

#include "sync/export.h"
#include "sync/export_log.h"
#include "sync/test_store.h"

namespace vmr::data {

namespace {

using testing::TestStore;

struct Op {
  const char* device;
  int seq;
  const char* hlc;
  const char* table;
  const char* columns;
};

// Three devices whose stamps interleave, with a tie between two devices,
// collection operations (one held for replay) and columns stored in other
// forms than the compact one.
const Op kLog[] = {
    {"aa", 1, "0001", "contacts_person", R"({"display_name":"a1"})"},
    {"bb", 1, "0002", "contacts_person", R"({ "given_name" : "b1", "display_name": "B" })"},
    {"aa", 2, "0003", "contacts_person", "not json"},
    {"bb", 2, "0003", "contacts_person", R"({"display_name":"tie"})"},
    {"cc", 1, "0004", "c_notes", R"({"doc":{"t":1}})"},
    {"aa", 3, "0005", "contacts_person", R"({})"},
    {"aa", 4, "0005", "contacts_person", R"({"display_name":"same stamp"})"},
    {"cc", 2, "0006", "c_notes", R"({"doc":{"t":2}})"},
    {"bb", 3, "0007", "contacts_person", R"({"display_name":"\u00e9"})"},
    {"cc", 3, "0008", "contacts_person", R"({"display_name":"c3"})"},
    {"aa", 5, "0009", "contacts_person", R"({"display_name":"a5"})"},
};

void add(TestStore& store, const Op& op) {
  auto guard = store.db()->lock();
  ASSERT_TRUE(guard.ok());
  auto stmt = prepare(guard->connection(), "INSERT INTO records.sync_ops VALUES (?, ?, ?, ?, ?, 'upsert', ?, 'x')");
  ASSERT_TRUE(stmt.ok()) << stmt.message();
  auto n = execute_with_params(*stmt, {BindValue::text(op.device), BindValue::bigint(op.seq), BindValue::text(op.hlc),
                                       BindValue::text(op.table), BindValue::text(std::string("pk") + op.hlc),
                                       BindValue::text(op.columns)});
  ASSERT_TRUE(n.ok()) << n.message();
}

std::string exported(const TestStore& store, const std::string& since, std::optional<int64_t> limit,
                     LogReadPath path) {
  auto body = export_sync_ops(store.db(), since, limit, path);
  return body.ok() ? *body : "error: " + body.message();
}

void expect_same_answers(const TestStore& store) {
  for (const char* since : {"", "aa:2", "aa:2,bb:1,cc:9", "zz:4", "aa:-1", "aa:5,bb:3,cc:3", "bb:2,cc:1"}) {
    for (std::optional<int64_t> limit : {std::optional<int64_t>(), std::optional<int64_t>(1),
                                         std::optional<int64_t>(2), std::optional<int64_t>(5)}) {
      SCOPED_TRACE(std::string("since ") + since + " limit " + (limit ? std::to_string(*limit) : "none"));
      EXPECT_EQ(exported(store, since, limit, LogReadPath::best), exported(store, since, limit, LogReadPath::engine));
    }
  }
  auto best = sync_state(store.db(), LogReadPath::best);
  auto engine = sync_state(store.db(), LogReadPath::engine);
  ASSERT_TRUE(best.ok() && engine.ok());
  EXPECT_EQ(to_json_text(*best), to_json_text(*engine));
}

TEST(LogReads, KeyReadsAnswerAsTheQueryDoes) {
  TestStore store;
  std::optional<std::string> file;
  {
    auto guard = store.db()->lock();
    ASSERT_TRUE(guard.ok());
    file = sqlite_records_file(guard->connection());
  }
  if (!file) GTEST_SKIP() << "no SQLite store here";

  // Empty log.
  EXPECT_EQ(exported(store, "", std::nullopt, LogReadPath::best), "");
  EXPECT_EQ(to_json_text(*sync_state(store.db())), R"({"have":{},"since":""})");

  for (const Op& op : kLog) add(store, op);
  {
    auto guard = store.db()->lock();
    ASSERT_TRUE(guard.ok());
    ASSERT_TRUE(guard->connection()
                    .execute_batch("CREATE TABLE records.coll_held (device_key VARCHAR, seq BIGINT, "
                                   "PRIMARY KEY (device_key, seq)); INSERT INTO records.coll_held VALUES ('cc', 2)")
                    .ok());
  }
  // The key path answers this log itself; the held collection operation
  // leaves, the other does not.
  ExportFilter filter;
  filter.held_table = true;
  std::optional<std::string> direct = read_log_export(*file, {}, filter, std::nullopt);
  ASSERT_TRUE(direct.has_value());
  EXPECT_NE(direct->find("\"seq\":2,\"table_name\":\"c_notes\""), std::string::npos) << *direct;
  EXPECT_EQ(direct->find("\"seq\":1,\"table_name\":\"c_notes\""), std::string::npos) << *direct;
  EXPECT_EQ(to_json_text(*sync_state(store.db())),
            R"({"have":{"aa":5,"bb":3,"cc":3},"since":"aa:5,bb:3,cc:3"})");
  expect_same_answers(store);

  // A device whose stamps fall as its seq rises: the query orders it.
  add(store, {"dd", 1, "0010", "contacts_person", "{}"});
  add(store, {"dd", 2, "0002", "contacts_person", "{}"});
  EXPECT_FALSE(read_log_export(*file, {}, filter, std::nullopt).has_value());
  expect_same_answers(store);
}

}  // namespace

}  // namespace vmr::data
