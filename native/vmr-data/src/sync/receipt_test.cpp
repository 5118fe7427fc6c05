// Operations a device refuses one by one when it receives them: a bad one
// joins `rejected`, is neither merged nor logged, and the rest of its batch
// applies, by either merge path.
#include <gtest/gtest.h>

#include <algorithm>

#include "sync/apply.h"
#include "sync/device_key.h"
#include "sync/export.h"
#include "sync/receipt.h"
#include "sync/records_file.h"
#include "sync/test_store.h"
#include "sync/tracked.h"

namespace vmr::data {

namespace {

using testing::TestStore;

std::string stamp(int64_t n) {
  std::string digits = std::to_string(n);
  return std::string(13 - digits.size(), '0') + digits + "-00000";
}

std::string line(std::string_view dk, int64_t seq, int64_t hlc, std::string_view table, std::string_view pk,
                 std::string_view op, std::string_view columns = "{}") {
  return R"({"columns":)" + std::string(columns) + R"(,"device_key":")" + testing::device_key_for(dk) +
         R"(","hlc":")" + stamp(hlc) + R"(","op":")" + std::string(op) + R"(","pk":")" + std::string(pk) +
         R"(","seq":)" + std::to_string(seq) + R"(,"table_name":")" + std::string(table) + "\"}\n";
}

std::string person(std::string_view dk, int64_t seq, int64_t hlc, std::string_view pk, std::string_view columns) {
  return line(dk, seq, hlc, "contacts_person", pk, "upsert", columns);
}

struct Reply {
  int64_t applied = -1, skipped = -1, stale = -1, total = -1;
  std::vector<std::string> rejected;
  std::string error;
};

Reply apply_batch(const TestStore& store, const std::string& body, BatchMergePath path = BatchMergePath::automatic) {
  auto r = apply_sync_batch(store.db(), body, nullptr, path);
  Reply out;
  if (!r.ok()) {
    out.error = r.message();
    return out;
  }
  out.applied = r->find("applied")->get_i64().value();
  out.skipped = r->find("skipped")->get_i64().value();
  out.stale = r->find("stale")->get_i64().value();
  out.total = r->find("total")->get_i64().value();
  for (const Json& m : r->find("rejected")->as_array()) out.rejected.push_back(m.as_string());
  return out;
}

// The texts of a query's one column, named x.
std::vector<std::string> texts(const TestStore& store, const std::string& select) {
  std::vector<std::string> out;
  for (std::string row : store.rows(select)) {
    const std::string head = "{'x': ";
    if (row.rfind(head, 0) == 0 && row.size() > head.size()) row = row.substr(head.size(), row.size() - head.size() - 1);
    if (row.size() >= 2 && row.front() == '\'' && row.back() == '\'') row = row.substr(1, row.size() - 2);
    out.push_back(std::move(row));
  }
  return out;
}

// The (device, seq) pairs of the log, as "<key>:<seq>" texts.
std::vector<std::string> logged(const TestStore& store) {
  return texts(store, "SELECT device_key || ':' || seq AS x FROM records.sync_ops");
}

std::string pos(std::string_view dk, int64_t seq) { return testing::device_key_for(dk) + ":" + std::to_string(seq); }

const BatchMergePath kPaths[] = {BatchMergePath::per_operation, BatchMergePath::set_based,
                                 BatchMergePath::automatic};

}  // namespace

// One bad operation among good ones, whatever the merge of its row would
// have come to (applied, or stale behind a newer delete): the good ones all
// apply, the bad one is refused with its reason and left out of the log, and
// the batch applied again changes nothing and still does not fail.
TEST(ReceivedOperations, ABadOneIsRefusedAndTheRestApply) {
  const std::string capture = R"({"kind":"note","at":"2026-09-19T08:00","author_key":"a"})";
  struct Case {
    const char* name;
    std::string before;  // applied first
    std::string bad;     // a's seq 2, between two good operations
    const char* reason;  // a part of its refusal
  };
  const std::vector<Case> cases = {
      {"a column the table lacks", "", person("a", 2, 2, "p2", R"({"nosuchcol":"x"})"),
       "`nosuchcol` is not a writable column of `contacts_person`"},
      {"a column the table lacks, behind a newer delete (once stored as stale)",
       line("b", 1, 9, "contacts_person", "p2", "delete"), person("a", 2, 2, "p2", R"({"nosuchcol":"x"})"),
       "`nosuchcol` is not a writable column"},
      {"the row's liveness cell", "", person("a", 2, 2, "p2", R"({"__live":"x"})"), "`__live` is not a writable"},
      {"the row's tombstone cell", line("b", 1, 1, "contacts_person", "p2", "delete"),
       person("a", 2, 2, "p2", R"({"__row":"x","display_name":"y"})"), "`__row` is not a writable"},
      {"a capture whose key is not its content", "",
       line("a", 2, 2, "field_capture", std::string(64, 'a'), "insert", capture), "not the SHA-256"},
      {"a capture with a key outside the eight", "",
       line("a", 2, 2, "field_capture", std::string(64, 'a'), "insert",
            R"({"kind":"note","at":"2026-09-19T08:00","author_key":"a","lat":1})"),
       "`lat` is not part of a capture"},
  };
  for (const Case& c : cases) {
    for (BatchMergePath path : kPaths) {
      SCOPED_TRACE(std::string(c.name) + " / path " + std::to_string(static_cast<int>(path)));
      TestStore store;
      if (!c.before.empty()) {
        ASSERT_EQ(apply_batch(store, c.before).error, "");
      }
      const std::string batch = person("a", 1, 1, "p1", R"({"display_name":"one"})") + c.bad +
                                person("a", 3, 3, "p3", R"({"display_name":"three","given_name":"g"})");
      Reply r = apply_batch(store, batch, path);
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.applied, 2);
      EXPECT_EQ(r.total, 2);
      ASSERT_EQ(r.rejected.size(), 1u);
      EXPECT_NE(r.rejected[0].find(c.reason), std::string::npos) << r.rejected[0];
      EXPECT_EQ(texts(store, "SELECT id || '=' || display_name AS x FROM records.contacts_person "
                             "WHERE display_name IS NOT NULL"),
                (std::vector<std::string>{"p1=one", "p3=three"}));
      const std::vector<std::string> log = logged(store);
      EXPECT_EQ(std::count(log.begin(), log.end(), pos("a", 2)), 0);
      EXPECT_EQ(std::count(log.begin(), log.end(), pos("a", 3)), 1);

      // A second round: the same batch again, and the store's own export
      // taken by another device, both go through.
      Reply again = apply_batch(store, batch, path);
      ASSERT_EQ(again.error, "");
      EXPECT_EQ(again.skipped, 2);
      EXPECT_EQ(again.rejected.size(), 1u);
      auto exported = export_sync_ops(store.db(), "");
      ASSERT_TRUE(exported.ok()) << exported.message();
      TestStore other;
      Reply relayed = apply_batch(other, *exported, path);
      ASSERT_EQ(relayed.error, "");
      EXPECT_TRUE(relayed.rejected.empty()) << relayed.rejected[0];
      EXPECT_EQ(other.state(), store.state());
    }
  }
}

// A member the merge passes over (the key, a name it could not write) is no
// reason to refuse; nor is a name differing from its column only in case, nor
// a delete, whose members are never written.
TEST(ReceivedOperations, WhatTheMergePassesOverIsNotRefused) {
  TestStore store;
  const std::string batch = person("a", 1, 1, "p1", R"({"display_name":"x","id":"other","bad-name":1})") +
                            person("a", 2, 2, "p1", R"({"Given_Name":"g","ID":"other"})") +
                            line("a", 3, 3, "contacts_person", "p2", "delete", R"({"nosuchcol":1})");
  Reply r = apply_batch(store, batch);
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.rejected.empty()) << r.rejected[0];
  EXPECT_EQ(r.applied, 3);
  EXPECT_EQ(texts(store, "SELECT id || '/' || display_name || '/' || given_name AS x FROM records.contacts_person"),
            std::vector<std::string>{"p1/x/g"});
}

// Positions: nothing under this device's own key that its log does not hold,
// and nothing far past the last operation held from its writer; honest tails,
// which begin where this device's position ends, are taken whole.
TEST(ReceivedOperations, PositionsThatCannotBeHonestAreRefused) {
  for (BatchMergePath path : kPaths) {
    SCOPED_TRACE(static_cast<int>(path));
    TestStore store;
    const std::string own = load_or_create_device_key(store.dir()).value();
    Json write = parse_json_text(R"({"id":"mine","columns":{"display_name":"m"}})").value();
    ASSERT_TRUE(write_tracked_record(store.db(), "contacts_person", write).ok());
    ASSERT_EQ(apply_batch(store, person("b", 1, 1, "b1", R"({"display_name":"b"})")).error, "");

    std::string tail;  // b's honest tail, longer than one slice of the merge
    for (int64_t seq = 2; seq <= 600; ++seq) {
      std::string id = "b";
      id += std::to_string(seq);
      tail += person("b", seq, seq, id, "{}");
    }
    struct Case {
      const char* name;
      std::string op;
      const char* reason;  // empty: taken
    };
    const std::vector<Case> cases = {
        {"own key, a seq this device never wrote", person(own, 2, 5, "mine", R"({"display_name":"forged"})"),
         "carries this device's own key"},
        {"own key, already held: skipped as before", person(own, 1, 5, "mine", "{}"), ""},
        {"a writer far ahead of what is held", person("b", 600 + kMostOpsAhead + 1, 7, "far", "{}"),
         "lies too far past the last operation held from its writer (seq 600)"},
        {"a writer never seen, far ahead", person("c", kMostOpsAhead + 1, 7, "far", "{}"), "(seq 0)"},
        {"a writer never seen, within one batch", person("d", kMostOpsAhead, 7, "near", "{}"), ""},
        {"b just within one batch of the tail", person("b", 600 + kMostOpsAhead, 8, "b-next", "{}"), ""},
    };
    std::string batch = tail;
    for (const Case& c : cases) batch += c.op;
    Reply r = apply_batch(store, batch, path);
    ASSERT_EQ(r.error, "");
    std::vector<std::string> reasons;
    for (const Case& c : cases)
      if (*c.reason) reasons.push_back(c.reason);
    ASSERT_EQ(r.rejected.size(), reasons.size());
    for (size_t i = 0; i < reasons.size(); ++i)
      EXPECT_NE(r.rejected[i].find(reasons[i]), std::string::npos) << r.rejected[i];
    EXPECT_EQ(r.applied, 599 + 2);
    EXPECT_EQ(r.skipped, 1);
    EXPECT_EQ(texts(store, "SELECT display_name AS x FROM records.contacts_person WHERE id = 'mine'"),
              std::vector<std::string>{"m"});
    auto state = sync_state(store.db());
    ASSERT_TRUE(state.ok());
    const Json* have = state->find("have");
    EXPECT_EQ(have->find(own)->get_i64(), 1);
    EXPECT_EQ(have->find(testing::device_key_for("b"))->get_i64(), 600 + kMostOpsAhead);
    EXPECT_EQ(have->find(testing::device_key_for("c")), nullptr);
  }
}

// The columns a receipt check reads of the records attachment are those the
// engine's listing gives for it, tables of any letter case included; with
// nothing attached as `records` there are none.
TEST(ReceivedOperations, TheStoresColumnsAreTheEnginesListingOfThem) {
  TestStore store;
  auto guard = store.db()->lock();
  ASSERT_TRUE(guard.ok());
  const Connection& con = guard->connection();
  ASSERT_TRUE(con.execute_batch("CREATE TABLE records.\"Mixed_Case\" (\"Id\" VARCHAR PRIMARY KEY, \"Name\" VARCHAR)").ok());
  auto listed = [&] {
    std::vector<std::string> out;
    auto stmt = prepare(con, "SELECT table_name || '.' || column_name FROM duckdb_columns() "
                             "WHERE database_name = 'records'");
    EXPECT_TRUE(stmt.ok()) << stmt.message();
    if (!stmt.ok()) return out;
    auto rows = query_rows_no_params(*stmt);
    EXPECT_TRUE(rows.ok()) << rows.message();
    for (;;) {
      auto row = rows_next(*rows);
      if (!row.ok() || !*row) break;
      out.push_back((*row)->text(0).value());
    }
    return out;
  };
  auto read = [&] {
    std::vector<std::string> out;
    auto columns = records_columns(con);
    EXPECT_TRUE(columns.ok()) << columns.message();
    if (!columns.ok() || !*columns) return out;
    for (const auto& [table, column] : **columns) out.push_back(table + "." + column);
    return out;
  };
  const std::vector<std::string> want = listed();
  EXPECT_NE(std::find(want.begin(), want.end(), "Mixed_Case.Name"), want.end());
  EXPECT_NE(std::find(want.begin(), want.end(), "contacts_person.display_name"), want.end());
  EXPECT_EQ(read(), want);
  // Inside a transaction of the connection's own, too.
  ASSERT_TRUE(con.execute_batch("BEGIN TRANSACTION").ok());
  EXPECT_EQ(read(), want);
  ASSERT_TRUE(con.execute_batch("COMMIT").ok());

  ASSERT_TRUE(con.execute_batch("DETACH records").ok());
  auto none = records_columns(con);
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_FALSE(none->has_value());
}

}  // namespace vmr::data
