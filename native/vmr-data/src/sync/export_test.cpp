// Reads of the log through a SQLite store's key against the engine's query:
// the same version vector and byte for byte the same exports, whatever the
// position and the limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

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

  // A device whose stamps fall as its seq rises: the key path still answers,
  // as the query does.
  add(store, {"dd", 1, "0010", "contacts_person", "{}"});
  add(store, {"dd", 2, "0002", "contacts_person", "{}"});
  EXPECT_TRUE(read_log_export(*file, {}, filter, std::nullopt).has_value());
  expect_same_answers(store);
}

// Each device's operations leave in seq order, whatever their stamps, so a
// run of limited exports, each from the position the lines before it
// raised, reads every operation exactly once; the whole export places
// devices by their stamps as before.
TEST(LogReads, ALimitedExportGoesOnFromThePositionItsLinesRaise) {
  TestStore store;
  const Op log[] = {
      {"aa", 1, "0005", "contacts_person", "{}"}, {"aa", 2, "0003", "contacts_person", "{}"},
      {"aa", 3, "0001", "contacts_person", "{}"}, {"aa", 4, "0007", "contacts_person", "{}"},
      {"bb", 1, "0002", "contacts_person", "{}"}, {"bb", 2, "0004", "contacts_person", "{}"},
      {"bb", 3, "0006", "contacts_person", "{}"}, {"cc", 1, "0009", "contacts_person", "{}"},
      {"cc", 2, "0008", "contacts_person", "{}"},
  };
  for (const Op& op : log) add(store, op);
  auto keys = [](const std::string& body) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < body.size()) {
      const size_t nl = body.find('\n', at);
      auto line = parse_json_text(std::string_view(body).substr(at, nl - at));
      at = nl + 1;
      if (!line.ok()) return std::vector<std::string>{"not json"};
      out.push_back(line->find("device_key")->as_string() + ":" + std::to_string(*line->find("seq")->get_i64()));
    }
    return out;
  };
  for (LogReadPath path : {LogReadPath::best, LogReadPath::engine}) {
    SCOPED_TRACE(path == LogReadPath::best ? "key path" : "query");
    EXPECT_EQ(keys(exported(store, "", std::nullopt, path)),
              (std::vector<std::string>{"bb:1", "bb:2", "aa:1", "aa:2", "aa:3", "bb:3", "aa:4", "cc:1", "cc:2"}));
    EXPECT_EQ(keys(exported(store, "aa:1", std::nullopt, path)),
              (std::vector<std::string>{"bb:1", "aa:2", "aa:3", "bb:2", "bb:3", "aa:4", "cc:1", "cc:2"}));
    for (int64_t limit : {1, 2, 4}) {
      std::map<std::string, int64_t> at;
      std::vector<std::string> read;
      for (int round = 0; round < 20; ++round) {
        std::string since;
        for (const auto& [key, seq] : at) since += (since.empty() ? "" : ",") + key + ":" + std::to_string(seq);
        std::vector<std::string> got = keys(exported(store, since, limit, path));
        for (const std::string& k : got) {
          read.push_back(k);
          at[k.substr(0, 2)] = std::stoll(k.substr(3));
        }
        if (static_cast<int64_t>(got.size()) < limit) break;
      }
      std::sort(read.begin(), read.end());
      EXPECT_EQ(read, (std::vector<std::string>{"aa:1", "aa:2", "aa:3", "aa:4", "bb:1", "bb:2", "bb:3", "cc:1",
                                                "cc:2"}))
          << "limit " << limit;
    }
  }
}

}  // namespace

}  // namespace vmr::data
