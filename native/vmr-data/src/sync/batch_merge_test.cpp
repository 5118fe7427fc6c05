// The set-based merge against the per-operation merge: for each case, two
// fresh stores get the same earlier batch (one operation at a time), then
// the same batch, one store through each path; replies (or errors) and the
// replicated state must be identical.
#include <gtest/gtest.h>

#include <algorithm>

#include "sync/apply.h"
#include "sync/batch_merge.h"
#include "sync/capture.h"
#include "sync/test_store.h"

namespace vmr::data {

namespace {

using testing::TestStore;

std::string line(std::string_view dk, int64_t seq, std::string_view hlc, std::string_view table,
                 std::string_view pk, std::string_view op, std::string_view columns = "{}") {
  return R"({"device_key":")" + testing::device_key_for(dk) + R"(","seq":)" + std::to_string(seq) + R"(,"hlc":")" +
         std::string(hlc) + R"(","table_name":")" + std::string(table) + R"(","pk":")" + std::string(pk) +
         R"(","op":")" + std::string(op) + R"(","columns":)" + std::string(columns) + "}\n";
}

std::string person(std::string_view dk, int64_t seq, std::string_view hlc, std::string_view pk,
                   std::string_view columns) {
  return line(dk, seq, hlc, "contacts_person", pk, "upsert", columns);
}

std::string capture_line(std::string_view dk, int64_t seq, std::string_view hlc, std::string_view body) {
  const Json c = parse_json_text(body).value();
  const std::string id = validate_capture(&c, canonical_json_sha256(canonical_capture(&c))).value();
  return line(dk, seq, hlc, "field_capture", id, "insert", body);
}

struct Outcome {
  std::string reply;  // the reply's JSON text, or "error: <message>"
  std::vector<std::string> state;
};

Outcome run(BatchMergePath path, const std::string& before, const std::string& batch) {
  TestStore store;
  if (!before.empty()) {
    EXPECT_TRUE(apply_sync_batch(store.db(), before, nullptr, BatchMergePath::per_operation).ok());
  }
  auto r = apply_sync_batch(store.db(), batch, nullptr, path);
  return {r.ok() ? to_json_text(*r) : "error: " + r.message(), store.state()};
}

TEST(SetBasedMerge, SameRepliesAndStoresAsOneOperationAtATime) {
  const std::string cap = R"({"kind":"note","at":"2026-09-19T08:00","author_key":"dev-a","body":{"text":"hi"},)"
                          R"("fix":{"lat":51,"lng":-0.5}})";
  struct Case {
    const char* name;
    std::string before, batch;
    const char* reply;  // a part the reply must contain
  };
  const std::vector<Case> cases = {
      {"lww rows created, updated, deleted and re-created",
       person("a", 1, "0000000000001-00000", "p1", R"({"display_name":"x","given_name":"g"})") +
           person("a", 2, "0000000000001-00001", "p2", R"({"display_name":"y"})") +
           line("a", 3, "0000000000009-00000", "contacts_person", "p3", "delete"),
       // p1: an older write loses its column, a newer one wins, a delete
       // older than the newest upsert only clears what it is newer than.
       person("b", 1, "0000000000000-00005", "p1", R"({"display_name":"old","family_name":"f"})") +
           person("b", 2, "0000000000002-00000", "p1", R"({"given_name":"G2"})") +
           line("c", 1, "0000000000001-00005", "contacts_person", "p1", "delete") +
           // p2 deleted then written again; p3 written before its tombstone.
           line("b", 3, "0000000000003-00000", "contacts_person", "p2", "delete") +
           person("b", 4, "0000000000004-00000", "p2", R"({"org_name":"o","display_name":null})") +
           person("b", 5, "0000000000005-00000", "p3", R"({"display_name":"late"})") +
           // equal hlc: the greater device key wins whatever the order.
           person("z", 1, "0000000000006-00000", "p4", R"({"kind":"z"})") +
           person("y", 1, "0000000000006-00000", "p4", R"({"kind":"y","source":42,"id":"ignored"})") +
           line("a", 1, "0000000000001-00000", "contacts_person", "p1", "delete") +  // already logged
           person("b", 1, "0000000000000-00005", "p1", "{}"),                         // repeat in batch
       R"("skipped":2)"},
      {"ledger entries, repeats and collisions",
       line("d", 1, "0000000000001-00000", "accounting_entry", "d:1", "insert", R"({"account":"cash","amount_cents":1200})") +
           line("d", 2, "0000000000001-00001", "accounting_entry", "d:2", "insert", R"({"account":"bank"})"),
       line("d", 1, "0000000000001-00000", "accounting_entry", "d:1", "insert", R"({"account":"cash","amount_cents":"1200"})") +
           line("d", 1, "0000000000001-00000", "accounting_entry", "d:1", "insert", R"({"account":"cash","amount_cents":"+1200"})") +
           line("d", 2, "0000000000001-00001", "accounting_entry", "d:2", "insert", R"({"account":"other"})") +
           line("d", 2, "0000000000001-00001", "accounting_entry", "d:2", "insert", R"({"account":"third"})") +
           line("e", 1, "0000000000002-00000", "accounting_entry", "e:1", "insert", R"({"amount_cents":12.5,"memo":"m"})") +
           line("e", 1, "0000000000002-00000", "accounting_entry", "e:1", "insert", R"({"amount_cents":12.5,"memo":"m"})") +
           line("e", 2, "0000000000002-00001", "accounting_entry", "e:2", "insert", R"({"amount_cents":"-0012"})") +
           line("e", 2, "0000000000002-00001", "accounting_entry", "e:2", "insert", R"({"amount_cents":"-12"})"),
       R"("conflicts":4)"},
      {"captures relayed with earlier and later stamps",
       capture_line("a", 1, "0000000000005-00000", cap),
       capture_line("b", 1, "0000000000003-00000", cap) + capture_line("c", 1, "0000000000007-00000", cap) +
           capture_line("a", 1, "0000000000005-00000", cap) +
           capture_line("d", 1, "0000000000004-00000", R"({"kind":"photo","at":"2026-09-19T09:00","author_key":"d","media":[1]})") +
           capture_line("e", 1, "0000000000002-00000", R"({"kind":"photo","at":"2026-09-19T09:00","author_key":"d","media":[1]})"),
       R"("applied":1)"},
      {"a member naming no column is refused on its own",
       "",
       person("a", 1, "0000000000001-00000", "p1", R"({"display_name":"x"})") +
           person("a", 2, "0000000000002-00000", "p1", R"({"no_such_column":"x"})"),
       R"("rejected":["`no_such_column` is not a writable column of `contacts_person`"])"},
      {"a member differing from its column in case",
       person("a", 1, "0000000000001-00000", "p1", R"({"display_name":"x"})"),
       person("a", 2, "0000000000002-00000", "p1", R"({"Display_Name":"y"})") +
           person("a", 3, "0000000000003-00000", "p2", R"({"display_name":"z"})"),
       R"("applied":2)"},
      {"a capture whose content does not match its key is refused on its own",
       "",
       person("a", 1, "0000000000001-00000", "p1", R"({"display_name":"x"})") +
           line("a", 2, "0000000000002-00000", "field_capture", std::string(64, 'a'), "insert", cap),
       R"("rejected":["that capture id is not the SHA-256)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome one = run(BatchMergePath::per_operation, c.before, c.batch);
    const Outcome set = run(BatchMergePath::set_based, c.before, c.batch);
    EXPECT_NE(one.reply.find(c.reply), std::string::npos) << one.reply;
    EXPECT_EQ(set.reply, one.reply);
    EXPECT_EQ(set.state, one.state);
  }
}

// A batch larger than one slice of the set-based merge: later slices update,
// delete and re-create rows the earlier ones wrote, repeat logged operations
// and collide with ledger entries written before them.
TEST(SetBasedMerge, SlicesOfALargeBatchSeeWhatTheOnesBeforeWrote) {
  std::string batch;
  char hlc[32];
  for (int i = 0; i < 2300; ++i) {
    std::snprintf(hlc, sizeof hlc, "%013d-00000", 100 + i);
    std::string pk = "p";
    pk += std::to_string(i % 40);
    if (i % 9 == 4) {
      batch += line("a", i + 1, hlc, "contacts_person", pk, "delete");
    } else {
      std::string columns = R"({"display_name":"n)";
      columns += std::to_string(i);
      columns += R"(","kind":")";
      columns += std::to_string(i % 3);
      columns += R"("})";
      batch += person("a", i + 1, hlc, pk, columns);
    }
  }
  // Repeats of operations logged in the first slice, and ledger entries
  // first written in the first slice, met again (changed) at the end.
  batch += person("a", 5, "0000000000105-00000", "p4", R"({"display_name":"again"})");
  batch += line("d", 1, "0000000000050-00000", "accounting_entry", "d:1", "insert", R"({"account":"x"})");
  batch = line("d", 1, "0000000000050-00000", "accounting_entry", "d:1", "insert", R"({"account":"cash"})") + batch;
  const Outcome one = run(BatchMergePath::per_operation, "", batch);
  const Outcome set = run(BatchMergePath::set_based, "", batch);
  EXPECT_NE(one.reply.find(R"("conflicts":1)"), std::string::npos) << one.reply;
  EXPECT_EQ(set.reply, one.reply);
  EXPECT_EQ(set.state, one.state);
}

// A batch in apply order is read and merged a slice at a time; the same
// operations in another order are read whole and sorted first. Both must
// give the same store.
TEST(SetBasedMerge, ABatchReadSliceBySliceEndsAsOneReadWhole) {
  std::vector<std::string> lines;
  char hlc[32];
  for (int i = 0; i < 2 * static_cast<int>(kMergeSlice) + 100; ++i) {
    std::snprintf(hlc, sizeof hlc, "%013d-00000", 100 + i / 2);  // pairs of equal stamps
    std::string pk = "p", columns = R"({"display_name":"n)";
    pk += std::to_string(i % 300);
    columns += std::to_string(i);
    columns += R"("})";
    const char* device = i % 2 ? "b" : "a";
    lines.push_back(i % 7 == 3 ? line(device, i + 1, hlc, "contacts_person", pk, "delete")
                               : person(device, i + 1, hlc, pk, columns));
  }
  const auto join = [&](std::initializer_list<std::pair<size_t, size_t>> ranges) {
    std::string out;
    for (auto [from, to] : ranges)
      for (size_t i = from; i < to; ++i) out += lines[i];
    return out;
  };
  const size_t n = lines.size(), slice = kMergeSlice;
  const Outcome sliced = run(BatchMergePath::set_based, "", join({{0, n}}));
  EXPECT_NE(sliced.reply.find("\"total\":" + std::to_string(n)), std::string::npos) << sliced.reply;
  std::string reversed;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) reversed += *it;
  // Out of order within the first slice; then each slice in order, the
  // second one starting before the first one's end.
  for (const std::string& other : {reversed, join({{slice, 2 * slice}, {0, slice}, {2 * slice, n}})}) {
    const Outcome whole = run(BatchMergePath::set_based, "", other);
    EXPECT_EQ(sliced.reply, whole.reply);
    EXPECT_EQ(sliced.state, whole.state);
  }
}

// A slice the set-based merge declines, or a merge never committed, leaves
// nothing of the slices merged before it.
TEST(SetBasedMerge, NothingRemainsOfAMergeDeclinedOrNotCommitted) {
  auto op = [](int64_t seq, std::string column) {
    SyncOp o;
    o.device_key = "a";
    o.seq = seq;
    o.hlc = "0000000000001-0000";
    o.hlc += std::to_string(seq);
    o.table_name = "contacts_person";
    o.pk = "p";
    o.pk += std::to_string(seq);
    o.op = "upsert";
    o.columns.emplace(std::move(column), Json("x"));
    return o;
  };
  const std::vector<SyncOp> good{op(1, "display_name"), op(2, "given_name")}, bad{op(3, "no_such_column")};
  TestStore store;
  const std::vector<std::string> before = store.state();
  const std::string path = store.dir() + "/records.sqlite";
  {
    auto merge = SetBasedMerge::open(path);
    ASSERT_TRUE(merge.ok()) << merge.message();
    EXPECT_TRUE((*merge)->add(good).value());
    EXPECT_FALSE((*merge)->add(bad).value());
    EXPECT_FALSE((*merge)->commit().ok());
  }
  EXPECT_EQ(store.state(), before);
  {
    auto merge = SetBasedMerge::open(path);
    ASSERT_TRUE(merge.ok()) << merge.message();
    EXPECT_TRUE((*merge)->add(good).value());
  }
  EXPECT_EQ(store.state(), before);
  auto merge = SetBasedMerge::open(path);
  ASSERT_TRUE(merge.ok()) << merge.message();
  EXPECT_TRUE((*merge)->add(good).value());
  ASSERT_TRUE((*merge)->commit().ok());
  EXPECT_EQ(store.state().size(), before.size() + 8);  // two rows, four cells, two log rows
}

// The merge keeps its connection to the records file between batches; once
// the file is deleted and made again, a batch goes to the new file, and the
// old connection leaves the new file's write-ahead log alone.
TEST(SetBasedMerge, ABatchAfterTheFileIsMadeAgainGoesToTheNewFile) {
  TestStore store;
  const std::string path = store.dir() + "/records.sqlite";
  auto apply = [&](int64_t seq) {
    std::string pk = "p";
    pk += std::to_string(seq);
    auto r = apply_sync_batch(store.db(), person("a", seq, "0000000000001-00000", pk, R"({"display_name":"x"})"),
                              nullptr, BatchMergePath::set_based);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->find("applied")->as_int(), 1);
  };
  apply(1);
  {
    auto guard = store.db()->lock();
    ASSERT_TRUE(guard.ok());
    ASSERT_TRUE(guard->connection().execute_batch("DETACH records").ok());
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    Json status = open_records_store(guard->connection(), store.dir());
    ASSERT_TRUE(status.find("ok")->as_bool()) << to_json_text(status);
  }
  apply(2);
  apply(3);
  EXPECT_EQ(store.rows("SELECT id FROM records.contacts_person"), (std::vector<std::string>{"{'id': p2}", "{'id': p3}"}));
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
}

// NDJSON lines of the usual shape are read by a shortcut; every line must be
// taken or refused exactly as the same values sent as a JSON array are.
TEST(ApplyBody, LinesReadAsTheSameValuesInAnArray) {
  const std::vector<std::string> lines = {
      R"({"columns":{"display_name":"a\u00e9\"q"},"device_key":"d","hlc":"0000000000001-00000","op":"upsert","pk":"p1","seq":1,"table_name":"contacts_person"})",
      R"( { "seq" : 2 , "pk":"p2", "table_name":"contacts_person","op":"upsert","hlc":"0000000000001-00001","device_key":"d","columns":{"kind":{"x":[1,2]},"org_name":7} } )",
      R"({"pk":"p3","seq":3,"table_name":"contacts_person","op":"delete","hlc":"0000000000001-00002","device_key":"d"})",
      R"({"pk":"p4","seq":4,"seq":5,"table_name":"contacts_person","op":"upsert","hlc":"0000000000001-00003","device_key":"d","columns":{}})",
      R"({"pk":"p5","seq":6,"extra":1,"table_name":"contacts_person","op":"upsert","hlc":"0000000000001-00004","device_key":"d","columns":{}})",
      R"({"pk":"p6","seq":7.0,"table_name":"contacts_person","op":"upsert","hlc":"0000000000001-00005","device_key":"d","columns":{}})",
      R"({"pk":"p7","seq":"8","table_name":"contacts_person","op":"upsert","hlc":"0000000000001-00006","device_key":"d","columns":{}})",
      R"({"pk":"p8","seq":-9,"table_name":"contacts_person","op":"upsert","hlc":"0000000000001-00007","device_key":"d","columns":{}})",
      R"({"pk":"p9","seq":10,"table_name":"contacts_person","op":"upsert","hlc":"0000000000001-00008","device_key":"d","columns":"{\"given_name\":\"t\"}"})",
      R"({"seq":11,"table_name":"contacts_person","op":"upsert","hlc":"0000000000001-00009","device_key":"d","columns":{}})",
      R"({"pk":"p10","seq":12,"table_name":"contacts_person","op":"upsert","hlc":"soon","device_key":"d","columns":{}})",
      R"({"pk":"p11","seq":13,"table_name":"nowhere","op":"upsert","hlc":"0000000000001-00010","device_key":"d","columns":{}})",
      R"({"pk":"p12","seq":14,"table_name":"contacts_person","op":"insert","hlc":"0000000000001-00011","device_key":"d","columns":{}})",
      R"({"pk":12,"seq":15,"table_name":"contacts_person","op":"upsert","hlc":"0000000000001-00012","device_key":"d","columns":{}})",
      R"({"pk":"p13","seq":16,"table_name":"contacts_person","op":"upsert","hlc":"0000000000001-00013","device_key":"d,1","columns":{}})",
      R"({})",
  };
  std::string ndjson, array = "[";
  for (std::string l : lines) {
    // "d" stands for a key of the form every device writes.
    for (size_t at; (at = l.find(R"("device_key":"d")")) != std::string::npos;)
      l.replace(at, 16, R"("device_key":")" + std::string(64, 'd') + "\"");
    ndjson += l + "\r\n";
    array += (array.size() > 1 ? "," : "") + l;
  }
  array += "]";
  for (BatchMergePath path : {BatchMergePath::per_operation, BatchMergePath::set_based}) {
    const Outcome as_lines = run(path, "", ndjson);
    const Outcome as_array = run(path, "", array);
    EXPECT_NE(as_lines.reply.find(R"("applied":6)"), std::string::npos) << as_lines.reply;
    EXPECT_EQ(as_lines.reply, as_array.reply);
    EXPECT_EQ(as_lines.state, as_array.state);
  }
}

}  // namespace
}  // namespace vmr::data
