/*
 * Drives the merge, export and conflict routines through a test store and checks counters, rows
 * and whole-store state. Most tests build operations as JSON lines with `line`, feed them through
 * `apply_body` and compare the report as one string from `counts`; the tracked-write tests start
 * from `write_tracked_record` and may pass the operation it returns back into the merge. Stamps
 * are zero-padded to a fixed width, so text order is stamp order, and many expected values depend
 * on that. Steps within a test share a store and build on what earlier steps left, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include "sync/apply.h"
#include "sync/conflicts.h"
#include "sync/export.h"
#include "sync/oplog.h"
#include "sync/test_store.h"
#include "sync/tracked.h"
#include "vmr/test_support/numbered.h"

namespace vmr::data {

namespace {

using testing::TestStore;

// Takes the value without looking at the result first, so it is meant for text known to be valid
// JSON, such as the literals in these tests.
Json parse(std::string_view text) { return parse_json_text(text).value(); }

// Builds one operation as a JSON line. The device name goes through `device_key_for`, but the
// other values are pasted in without escaping, so they must contain no quotes or backslashes, and
// `columns` must itself be a JSON object. The closing newline lets calls be joined with `+` into a
// batch.
std::string line(std::string_view dk, int64_t seq, std::string_view hlc, std::string_view table,
                 std::string_view pk, std::string_view op, std::string_view columns = "{}") {
  return R"({"device_key":")" + testing::device_key_for(dk) + R"(","seq":)" + std::to_string(seq) + R"(,"hlc":")" +
         std::string(hlc) + R"(","table_name":")" + std::string(table) + R"(","pk":")" + std::string(pk) +
         R"(","op":")" + std::string(op) + R"(","columns":)" + std::string(columns) + "}\n";
}

// A refused batch is recorded as a test failure with its message, but the test goes on with a
// default Json. A refused single operation does not fail here: it is listed under `rejected` in a
// report that is still ok.
Json apply_body(const TestStore& s, const std::string& body) {
  auto r = apply_sync_batch(s.db(), body, nullptr);
  EXPECT_TRUE(r.ok()) << r.message();
  return r.ok() ? *r : Json();
}

// The keys are written in a fixed order with a space after each number, so expected strings must
// end in a space too. Rejected operations are not part of the string and need their own check.
std::string counts(const Json& report) {
  std::string out;
  for (const char* k : {"total", "applied", "skipped", "stale", "conflicts"})
    out += std::string(k) + "=" + std::to_string(report.find(k)->as_int()) + " ";
  return out;
}

// A tracked write leaves the store (rows, cells, log, conflicts) and answers
// the outcome exactly as the engine's merge of the same operation, applied
// one operation at a time, does.
TEST(TrackedWrite, StoreAndOutcomesAsTheEnginesMergeOfTheSameOperations) {
  const std::string capture = R"({"kind":"note","at":"2026-09-19T08:05","author_key":"a"})";
  // The capture names three columns, but its id is hashed over all six, with the absent ones as
  // explicit nulls. Hashing the shorter text would give a different id, and the write would no
  // longer match its content.
  const std::string id = canonical_json_sha256(parse(
      R"({"kind":"note","at":"2026-09-19T08:05","author_key":"a","fix":null,"subject":null,"body":null})"));
  struct Write {
    const char* table;
    std::string body;
  };
  // The order is part of the test: p1 is created, changed, touched with no columns, deleted and
  // then written again, while p2 is deleted without ever existing. The capture appears twice so
  // that its second write meets the row left by the first.
  const Write writes[] = {
      {"contacts_person", R"({"id":"p1","columns":{"display_name":"Ada","family_name":"L"}})"},
      {"contacts_person", R"({"id":"p1","columns":{"given_name":"A","display_name":"Ada L"}})"},
      {"contacts_person", R"({"id":"p1","columns":{}})"},
      {"contacts_email", R"({"pk":"e1","columns":{"person_id":"p1","address":"a@x","label":42}})"},
      {"contacts_person", R"({"id":"p2","op":"delete"})"},
      {"contacts_person", R"({"id":"p1","op":"delete"})"},
      {"contacts_person", R"({"id":"p1","columns":{"org_name":"O","source":null}})"},
      {"accounting_entry", R"({"columns":{"account":"cash","amount_cents":"+0012","currency":"EUR"}})"},
      {"field_capture", R"({"id":")" + id + R"(","columns":)" + capture + "}"},
      {"field_capture", R"({"id":")" + id + R"(","columns":)" + capture + "}"},
  };
  // `direct` takes the local writes and `engine` replays the operations they produced, so the two
  // stores can be compared in full at the end.
  TestStore direct, engine;
  for (const Write& w : writes) {
    SCOPED_TRACE(std::string(w.table) + " " + w.body);
    auto written = write_tracked_record(direct.db(), w.table, parse(w.body));
    ASSERT_TRUE(written.ok()) << written.message();
    // The returned operation already carries the device key, sequence number and stamp given by
    // `direct`. Replaying it as it stands, instead of writing the body again, is what makes the
    // logs and cells of both stores comparable.
    const Json& op = *written->find("op");
    auto merged = apply_sync_batch(engine.db(), to_json_text(op), nullptr, BatchMergePath::per_operation);
    ASSERT_TRUE(merged.ok()) << merged.message();
    std::string outcome;
    // The batch holds one operation, so the counter that equals 1 names its outcome. If the
    // operation was rejected, no counter matches and `outcome` stays empty, which fails the
    // comparison below.
    for (const char* k : {"applied", "skipped", "stale", "conflicts"})
      if (merged->find(k)->as_int() == 1) outcome = k;
    EXPECT_EQ(written->find("outcome")->as_string(), outcome);
  }
  EXPECT_EQ(direct.state(), engine.state());
}

TEST(TrackedWrite, ContactsLedgerAndCapture) {
  TestStore s;
  const Json body = parse(R"({"id":"p1","columns":{"display_name":"Ada"}})");
  auto first = write_tracked_record(s.db(), "contacts_person", body);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(first->find("outcome")->as_string(), "applied");
  auto again = write_tracked_record(s.db(), "contacts_person", body);
  EXPECT_EQ(again->find("outcome")->as_string(), "applied");  // newer stamp wins the cell again
  EXPECT_EQ(again->find("op")->find("seq")->as_int(), 2);
  // The stamps are compared as text, which gives their true order because their parts have a fixed
  // width.
  EXPECT_GT(again->find("op")->find("hlc")->as_string(), first->find("op")->find("hlc")->as_string());

  // Deleting a row that was never there still counts as applied, because the tombstone is new
  // information: it must beat an older upsert that arrives later.
  auto del = write_tracked_record(s.db(), "contacts_person", parse(R"({"op":"delete","id":"nobody"})"));
  EXPECT_EQ(del->find("outcome")->as_string(), "applied");

  auto entry = write_tracked_record(s.db(), "accounting_entry",
                                    parse(R"({"columns":{"account":"cash","amount_cents":"-0012"}})"));
  ASSERT_TRUE(entry.ok()) << entry.message();
  const std::string key = entry->find("key")->as_string();
  // Sequence numbers run across tables, not per table. The two upserts took 1 and 2 and the delete
  // took 3, so this first ledger entry gets 4.
  EXPECT_EQ(key, entry->find("op")->find("device_key")->as_string() + ":4");
  EXPECT_EQ(key, entry->find("op")->find("pk")->as_string());
  // A reversal is an ordinary new entry that names the earlier key. The earlier entry has to be in
  // the store already, since a key that is not an entry here is refused.
  auto reversal = write_tracked_record(
      s.db(), "accounting_entry", parse(R"({"columns":{"account":"cash","amount_cents":12,"reverses":")" + key + "\"}}"));
  EXPECT_TRUE(reversal.ok()) << reversal.message();
  EXPECT_EQ(s.rows("SELECT amount_cents FROM records.accounting_entry"),
            (std::vector<std::string>{"{'amount_cents': -12}", "{'amount_cents': 12}"}));

  const std::string capture = R"({"kind":"note","at":"2026-09-19T08:05","author_key":"a"})";
  const std::string id = canonical_json_sha256(parse(
      R"({"kind":"note","at":"2026-09-19T08:05","author_key":"a","fix":null,"subject":null,"body":null})"));
  std::string upper = id;
  // The cast to unsigned char is the usual guard for `toupper`, whose behaviour is undefined for
  // negative char values. The upper-case id must be accepted and answered in lower case, so that
  // both spellings address one row.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto c1 = write_tracked_record(s.db(), "field_capture", parse(R"({"id":")" + upper + R"(","columns":)" + capture + "}"));
  ASSERT_TRUE(c1.ok()) << c1.message();
  EXPECT_EQ(c1->find("id")->as_string(), id);
  // This time the key is given as `pk` instead of `id`. The repeated content adds no row and is
  // skipped, yet its operation still takes the next sequence number.
  auto c2 = write_tracked_record(s.db(), "field_capture", parse(R"({"pk":")" + id + R"(","columns":)" + capture + "}"));
  EXPECT_EQ(c2->find("outcome")->as_string(), "skipped");
  EXPECT_EQ(c2->find("op")->find("seq")->as_int(), c1->find("op")->find("seq")->as_int() + 1);
  EXPECT_EQ(s.rows("SELECT id FROM records.field_capture").size(), 1u);
}

TEST(TrackedWrite, LedgerAmountTravelsAsTheWholeNumberStored) {
  TestStore s;
  std::string redelivered;
  // The first three amounts include their quotes and so arrive as JSON strings; the last is a bare
  // JSON number. They cover a plus sign, leading zeros, a negative zero and a plain negative.
  for (const char* amount : {R"("+12")", R"("007")", R"("-0")", "-3"}) {
    auto entry = write_tracked_record(
        s.db(), "accounting_entry", parse(std::string(R"({"columns":{"account":"cash","amount_cents":)") + amount + "}}"));
    ASSERT_TRUE(entry.ok()) << entry.message();
    // The operation must carry the parsed number, not the caller's spelling: "007" travels as 7. A
    // redelivered operation then agrees with the stored entry.
    const Json* cents = entry->find("op")->find("columns")->find("amount_cents");
    EXPECT_TRUE(cents->is_integer()) << amount;
    redelivered += to_json_text(*entry->find("op")) + "\n";
  }
  // The expected rows are in text order, with 12 before 7, not in the order they were written (12,
  // 7, 0, -3).
  EXPECT_EQ(s.rows("SELECT amount_cents FROM records.accounting_entry"),
            (std::vector<std::string>{"{'amount_cents': -3}", "{'amount_cents': 0}", "{'amount_cents': 12}",
                                      "{'amount_cents': 7}"}));
  // The store's own operations come back (a redelivery): nothing is parked.
  for (int round = 0; round < 2; ++round)
    EXPECT_EQ(counts(apply_body(s, redelivered)), "total=4 applied=0 skipped=4 stale=0 conflicts=0 ");
  EXPECT_TRUE(s.rows("SELECT pk FROM records.pending_conflicts").empty());
}

TEST(TrackedWrite, RefusesBadBodies) {
  TestStore s;
  // Several cases sit on a boundary. A numeric `id` is refused even with a usable `pk` beside it,
  // and a ledger `pk` is refused for being present, even as null. "12.0" is refused although its
  // value is whole, and 9223372036854775808 is one more than a signed 64-bit integer can hold.
  // "nocolon" fails on the form of the key, while ":7" has the form and fails because no such
  // entry exists.
  struct Case {
    const char* table;
    const char* body;
    // Null means that the refusal is checked but its wording is not.
    const char* want;
  } cases[] = {
      {"contacts", "{}", "`contacts` is not a synced table"},
      {"contacts_person", R"({"op":"insert","id":"p"})", "op must be `upsert` or `delete`"},
      {"contacts_person", R"({"id":"p","columns":[]})", "columns must be an object"},
      {"contacts_person", R"({"id":5,"pk":"p"})", "a record write needs `id`"},
      {"contacts_person", R"({"columns":{"id":"p"}})", "`id` is not a writable column of `contacts_person`"},
      {"contacts_person", R"({"id":"p","columns":{"a-b":1}})", "`a-b` is not a writable column of `contacts_person`"},
      {"contacts_person", R"({"id":"p","columns":{"nosuch":1}})", nullptr},  // the database's own message
      {"accounting_entry", R"({"op":"delete"})",
       "an accounting entry is immutable: `delete` is refused — correct it with a new entry whose `reverses` names this one"},
      {"accounting_entry", R"({"pk":null})",
       "an entry's key is `(device_key, seq)` and is assigned by the writing root — a caller cannot address an existing entry"},
      {"accounting_entry", R"({"columns":{"account":"a","amount_cents":1,"tax":1}})",
       "`tax` is not a writable column of `accounting_entry`"},
      {"accounting_entry", R"({"columns":{"amount_cents":1}})", "an entry needs an `account`"},
      {"accounting_entry", R"({"columns":{"account":"a","amount_cents":1.5}})", "`amount_cents` must be a whole number of cents"},
      {"accounting_entry", R"({"columns":{"account":"a","amount_cents":"12.0"}})", "`amount_cents` must be a whole number of cents"},
      {"accounting_entry", R"({"columns":{"account":"a","amount_cents":"-"}})", "`amount_cents` must be a whole number of cents"},
      {"accounting_entry", R"({"columns":{"account":"a","amount_cents":"9223372036854775808"}})",
       "`amount_cents` must be a whole number of cents"},
      {"accounting_entry", R"({"columns":{"account":"a","amount_cents":1,"reverses":"nocolon"}})",
       "`reverses` must be an entry key `<device_key>:<seq>`"},
      {"accounting_entry", R"({"columns":{"account":"a","amount_cents":1,"reverses":":7"}})",
       "`reverses` names `:7`, which is not an entry here"},
      {"field_capture", R"({"op":"delete"})",
       "a field capture is immutable: `delete` is refused — a capture is a thing that happened, and correcting it means recording another"},
  };
  for (const auto& c : cases) {
    auto r = write_tracked_record(s.db(), c.table, parse(c.body));
    ASSERT_FALSE(r.ok()) << c.body;
    if (c.want) {
      EXPECT_EQ(r.message(), c.want);
    }
  }
  // All cases ran on this one store, so an empty log shows that none of the refused writes left an
  // operation behind or used up a sequence number.
  EXPECT_TRUE(s.rows("SELECT * FROM records.sync_ops").empty());
}

// Row p has upserts at 5, 4 and 2 and a delete at 3. Its newest upsert beats the delete, so the
// row exists; the values from 5 and 4 show, and `org_name` from 2 is NULL. Row q gets two values
// for `kind` at stamp 6, and the one from device B wins.
TEST(LwwMerge, StateDependsOnTheSetOfOperationsNotTheirOrder) {
  // An upsert newer than a delete keeps the row; values older than the delete
  // vanish; equal hlc stamps are settled by the greater device key.
  const std::vector<std::string> ops{
      line("A", 1, "0000000000005-00000", "contacts_person", "p", "upsert", R"({"display_name":"a5"})"),
      line("B", 1, "0000000000003-00000", "contacts_person", "p", "delete"),
      line("C", 1, "0000000000004-00000", "contacts_person", "p", "upsert", R"({"given_name":"c4","family_name":"c4"})"),
      line("A", 2, "0000000000002-00000", "contacts_person", "p", "upsert", R"({"org_name":"a2"})"),
      line("B", 2, "0000000000006-00000", "contacts_person", "q", "upsert", R"({"kind":"B"})"),
      line("A", 3, "0000000000006-00000", "contacts_person", "q", "upsert", R"({"kind":"A"})"),
  };
  std::vector<std::string> first_state;
  for (int order = 0; order < 4; ++order) {
    TestStore s;
    std::vector<std::string> shuffled = ops;
    // The two bits of `order` give four arrangements: as listed, reversed, rotated by two, and
    // reversed then rotated. Rotation puts the delete of p last, after all its upserts; reversal
    // makes device A's operations arrive with sequence numbers 3, 2, 1. Both must end in the same
    // state.
    if (order & 1) std::reverse(shuffled.begin(), shuffled.end());
    if (order & 2) std::rotate(shuffled.begin(), shuffled.begin() + 2, shuffled.end());
    for (const auto& op : shuffled) apply_body(s, op);  // one operation per batch
    // The first arrangement is checked against written-out rows and then becomes the reference.
    // Comparing the arrangements with each other alone would miss a mistake they all share.
    if (order == 0) {
      first_state = s.state();
      EXPECT_EQ(s.rows("SELECT id, display_name, given_name, org_name, kind FROM records.contacts_person"),
                (std::vector<std::string>{
                    "{'id': p, 'display_name': a5, 'given_name': c4, 'org_name': NULL, 'kind': NULL}",
                    "{'id': q, 'display_name': NULL, 'given_name': NULL, 'org_name': NULL, 'kind': B}"}));
    } else {
      EXPECT_EQ(s.state(), first_state) << "order " << order;
    }
  }
}

// One operation per batch, each the newest of its row unless noted: the
// outcomes and the row the plain per-column rule gives.
TEST(LwwMerge, OutcomesInStampOrder) {
  TestStore s;
  auto outcome = [](const Json& report) -> std::string {
    for (const char* k : {"applied", "skipped", "stale", "conflicts"})
      if (report.find(k)->as_int() == 1) return k;
    return "none";
  };
  const char* t = "contacts_person";
  // The steps run in order on one store. The delete at stamp 1 makes the upsert at 0-00001 stale,
  // and the upsert at 2 then brings the row into being. The last step at 3-00001 is older than the
  // value set at 4, so it loses its cell although it arrives later.
  struct Step {
    std::string op;
    const char* want;
  } steps[] = {
      {line("A", 1, "0000000000001-00000", t, "p", "delete"), "applied"},  // no row, no tombstone yet
      {line("A", 1, "0000000000001-00000", t, "p", "delete"), "skipped"},  // the same operation again
      {line("A", 2, "0000000000001-00000", t, "p", "delete"), "stale"},    // stamp equal to the tombstone
      {line("B", 1, "0000000000000-00001", t, "p", "upsert", R"({"display_name":"old"})"), "stale"},  // older than it
      {line("A", 3, "0000000000002-00000", t, "p", "upsert"), "applied"},  // creates the row with its key only
      {line("A", 4, "0000000000003-00000", t, "p", "upsert"), "stale"},    // row exists, nothing to change
      {line("A", 5, "0000000000004-00000", t, "p", "upsert",
            R"({"display_name":42,"given_name":true,"family_name":{"b":[1]},"id":"zz","org-name":"x"})"),
       "applied"},
      {line("B", 2, "0000000000003-00001", t, "p", "upsert", R"({"display_name":"late"})"), "stale"},  // loses its cell
  };
  for (const auto& step : steps) EXPECT_EQ(outcome(apply_body(s, step.op)), step.want) << step.op;
  // The members `id` and `org-name` of the seventh step are passed over: the key stays p and
  // `org_name` stays NULL. A local write is stricter and refuses such names. The nested object is
  // stored as its JSON text.
  EXPECT_EQ(s.rows("SELECT id, display_name, given_name, family_name, org_name FROM records.contacts_person"),
            (std::vector<std::string>{
                R"({'id': p, 'display_name': 42, 'given_name': true, 'family_name': '{"b":[1]}', 'org_name': NULL})"}));
  // Eight steps leave seven log rows. Stale operations are logged like applied ones; the repeat of
  // an operation already seen adds nothing.
  EXPECT_EQ(s.rows("SELECT count(*) AS n FROM records.sync_ops"), (std::vector<std::string>{"{'n': 7}"}));

  // A member naming the row's own cells is no column of the table: the
  // operation is refused on its own and changes nothing.
  const auto before = s.state();
  // Stamp 9 is newer than anything in the store, so the refusal cannot be mistaken for a stale
  // outcome. The batch itself still succeeds and lists the operation under `rejected`.
  for (const char* columns : {R"({"__row":"x"})", R"({"__live":"y"})"}) {
    auto r = apply_sync_batch(s.db(), line("C", 1, "0000000000009-00000", t, "p", "upsert", columns), nullptr);
    ASSERT_TRUE(r.ok()) << columns << ": " << r.message();
    EXPECT_EQ(r->find("rejected")->as_array().size(), 1u) << columns;
    EXPECT_EQ(s.state(), before) << columns;
  }
}

// The newest stamp and the next sequence number come from the log itself,
// whichever store was read before and whatever arrived since.
TEST(OpLog, NewestStampAndNextSequence) {
  TestStore big, small;
  auto read = [](const TestStore& s, const char* device) {
    // The guard is declared before the session, so it is destroyed after it and the lock is held
    // for as long as the session uses the connection.
    auto guard = s.db()->lock();
    StoreSession session(guard->connection());
    return max_op_hlc(session).value().value_or("none") + " " +
           std::to_string(next_op_seq(session, testing::device_key_for(device)).value());
  };
  EXPECT_EQ(read(small, "A"), "none 1");
  // The newest stamp is taken over all devices, the next sequence number per device. After this
  // batch the newest stamp is B's 9-00003 even when asking for A, while A continues at 8, B at 4
  // and the unseen device C at 1. The stamp prefix leaves room for one digit, so `i` must stay
  // below 10.
  std::string batch;
  for (int i = 1; i <= 7; ++i)
    batch += line("A", i, "000000000000" + std::to_string(i) + "-00000", "contacts_person", "a", "upsert");
  for (int i = 1; i <= 3; ++i) batch += line("B", i, "0000000000009-0000" + std::to_string(i), "contacts_person", "b", "upsert");
  apply_body(big, batch);
  apply_body(small, line("A", 1, "0000000000001-00000", "contacts_person", "a", "upsert"));
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(read(big, "A"), "0000000000009-00003 8");
    EXPECT_EQ(read(big, "B"), "0000000000009-00003 4");
    EXPECT_EQ(read(big, "C"), "0000000000009-00003 1");
    EXPECT_EQ(read(small, "A"), "0000000000001-00000 2");
  }
  // Arrivals above and below what was read before.
  apply_body(small, line("A", 5, "0000000000008-00000", "contacts_person", "a", "upsert") +
                        line("B", 1, "0000000000002-00000", "contacts_person", "a", "upsert"));
  // A's log now holds 1 and 5. The answer is 6, one past the greatest number, so the gap is not
  // filled. B's older stamp 2 does not lower the newest stamp, which is A's 8.
  EXPECT_EQ(read(small, "A"), "0000000000008-00000 6");
  EXPECT_EQ(read(big, "A"), "0000000000009-00003 8");
}

TEST(BatchApply, FormsOutcomesAndAtomicity) {
  TestStore s;
  const std::string a1 = line("A", 1, "0000000000001-00000", "contacts_person", "p", "upsert", R"({"display_name":"x"})");
  const std::string a2 = line("A", 2, "0000000000002-00000", "contacts_person", "p", "upsert", R"({"display_name":"y"})");
  // An empty body, or an `ops` member that is not a list, counts as a batch without operations and
  // is not an error.
  EXPECT_EQ(counts(apply_body(s, "")), "total=0 applied=0 skipped=0 stale=0 conflicts=0 ");
  EXPECT_EQ(counts(apply_body(s, R"({"ops": 5})")), "total=0 applied=0 skipped=0 stale=0 conflicts=0 ");

  // NDJSON with CRLF, a blank line, a line that is not JSON and a refused op.
  Json r = apply_body(s, a2.substr(0, a2.size() - 1) + "\r\n\r\n{oops\n" + line("A", 0, "h", "contacts_person", "p", "upsert") + a1);
  EXPECT_EQ(counts(r), "total=2 applied=2 skipped=0 stale=0 conflicts=0 ");  // sorted: a1 then a2
  ASSERT_EQ(r.find("rejected")->size(), 2u);
  EXPECT_EQ(r.find("rejected")->as_array()[1].as_string(), "an op needs device_key, seq, hlc and pk");
  EXPECT_EQ(s.rows("SELECT display_name FROM records.contacts_person"), (std::vector<std::string>{"{'display_name': y}"}));

  // Its own export re-applied (as an array this time) changes nothing.
  std::string exported = export_sync_ops(s.db(), "").value();
  std::string array = "[";
  // Turns the exported lines into array elements. It relies on a newline after the last operation
  // too; a line without one would be dropped.
  for (size_t at = 0, nl; (nl = exported.find('\n', at)) != std::string::npos; at = nl + 1) {
    if (at) array += ",";
    array.append(exported, at, nl - at);
  }
  EXPECT_EQ(counts(apply_body(s, array + "]")), "total=2 applied=0 skipped=2 stale=0 conflicts=0 ");

  // The fourth operation (a capture whose id is not its content) is refused
  // on its own when received: the first three apply.
  const auto before = s.state();
  std::string batch = line("B", 1, "0000000000010-00000", "contacts_person", "r", "upsert", R"({"display_name":"r"})") +
                      line("B", 2, "0000000000011-00000", "accounting_entry", "B:2", "insert", R"({"account":"a"})") +
                      line("B", 3, "0000000000012-00000", "contacts_person", "p", "delete") +
                      line("B", 4, "0000000000013-00000", "field_capture", std::string(64, 'f'), "insert",
                           R"({"kind":"note","at":"2026-09-19T08:05","author_key":"a"})");
  auto refused = apply_sync_batch(s.db(), batch, nullptr);
  ASSERT_TRUE(refused.ok()) << refused.message();
  EXPECT_EQ(counts(*refused), "total=3 applied=3 skipped=0 stale=0 conflicts=0 ");
  const Json::Array& rejected = refused->find("rejected")->as_array();
  ASSERT_EQ(rejected.size(), 1u);
  // `rfind` with position 0 tests whether the message starts with this text; whatever follows is
  // left open.
  EXPECT_EQ(rejected[0].as_string().rfind("that capture id is not the SHA-256 of its canonical content", 0), 0u);
  EXPECT_NE(s.state(), before);

  // Unlike one bad line, invalid UTF-8 refuses the whole body. The index is a zero-based byte
  // offset: the bracket is byte 0 and the bad byte is 1.
  auto bad_utf8 = apply_sync_batch(s.db(), "[\xff]", nullptr);
  EXPECT_EQ(bad_utf8.message(), "invalid utf-8 sequence of 1 bytes from index 1");
}

TEST(ExportAndState, VectorSelectsWhatAPeerLacks) {
  TestStore s;
  EXPECT_EQ(to_json_text(sync_state(s.db()).value()), R"({"have":{},"since":""})");
  EXPECT_EQ(export_sync_ops(s.db(), "").value(), "");
  std::string batch;
  // A gets the even stamps 2, 4, 6 and B the odd stamps 3, 5, so stamp order interleaves the
  // devices as a1 b1 a2 b2 a3. An export grouped by device would be noticed.
  for (int i = 1; i <= 3; ++i)
    batch += line("A", i, test_support::numbered("000000000000", 2 * i) + "-00000", "contacts_person", test_support::numbered("a", i), "upsert");
  for (int i = 1; i <= 2; ++i)
    batch += line("B", i, test_support::numbered("000000000000", 2 * i + 1) + "-00000", "contacts_person", test_support::numbered("b", i), "upsert");
  apply_body(s, batch);
  const std::string a = testing::device_key_for("A"), b = testing::device_key_for("B");
  EXPECT_EQ(sync_state(s.db())->find("have")->find(a)->as_int(), 3);
  // Reads the exported lines back and joins their keys, so both the selection and the order show
  // in one string.
  auto pks = [&](std::string_view since) {
    std::string out;
    std::string body = export_sync_ops(s.db(), since).value();
    for (size_t at = 0, nl; (nl = body.find('\n', at)) != std::string::npos; at = nl + 1)
      out += parse(body.substr(at, nl - at)).find("pk")->as_string() + " ";
    return out;
  };
  // The vector says what the peer has. With A at 2, a3 is all it lacks from A; B is not named, so
  // everything from B is sent.
  EXPECT_EQ(pks(a + ":2"), "b1 b2 a3 ");  // in hlc order
  EXPECT_EQ(pks(""), "a1 b1 a2 b2 a3 ");
  EXPECT_EQ(pks(a + ":3," + b + ":2"), "");
  // Naming A twice, at 2 and at 0, gives the same export as 0 alone. The next check accepts spaces
  // around the parts, and B at -1 again selects all of B's operations.
  EXPECT_EQ(pks(a + ":2," + a + ":0"), "a1 b1 a2 b2 a3 ");
  EXPECT_EQ(pks(" " + a + ": 2 ," + b + ":-1"), "b1 b2 a3 ");
}

TEST(Conflicts, LedgerCollisionParkedAndResolved) {
  TestStore s;
  const std::string d(64, 'd'), d7 = d + ":7", d8 = d + ":8";
  // Both operations claim the key of sequence number 7 with different accounts. The ledger has no
  // last writer: the second one's newer stamp does not let it replace the entry, and it is parked
  // instead.
  const std::string mine = line(d, 7, "0000000000001-00000", "accounting_entry", d7, "insert",
                                R"({"account":"cash","amount_cents":1200})");
  const std::string theirs = line(d, 7, "0000000000002-00000", "accounting_entry", d7, "insert",
                                  R"({"account":"bank","amount_cents":"+1200"})");
  EXPECT_EQ(counts(apply_body(s, mine)), "total=1 applied=1 skipped=0 stale=0 conflicts=0 ");
  EXPECT_EQ(counts(apply_body(s, mine)), "total=1 applied=0 skipped=1 stale=0 conflicts=0 ");
  EXPECT_EQ(counts(apply_body(s, theirs)), "total=1 applied=0 skipped=0 stale=0 conflicts=1 ");
  EXPECT_EQ(counts(apply_body(s, theirs)), "total=1 applied=0 skipped=0 stale=0 conflicts=1 ");  // re-parked, not doubled

  Json list = list_pending_conflicts(s.db()).value();
  ASSERT_EQ(list.find("count")->as_int(), 1);
  const Json& item = list.find("conflicts")->as_array()[0];
  EXPECT_EQ(item.find("pk")->as_string(), d7);
  // The parked version keeps the amount as it was received, "+1200" as text, and lists the columns
  // it did not give as nulls.
  EXPECT_EQ(to_json_text(*item.find("versions")->find("remote")),
            R"({"account":"bank","amount_cents":"+1200","currency":null,"entry_date":null,"memo":null,"reverses":null})");

  // The choice is case-sensitive. The key d8 is well formed but has no parked version, which is a
  // different refusal from a malformed key.
  struct Bad {
    std::string pk;
    const char* choice;
    std::string want;
  } bad[] = {
      {d7, "Keep_Local", "choice must be `keep_local` or `take_remote`, not `Keep_Local`"},
      {"abc", "keep_local", "`abc` is not an entry key `<device>:<seq>`"},
      {d8, "keep_local", "no open conflict on `" + d8 + "`"},
  };
  for (const auto& b : bad) EXPECT_EQ(resolve_conflict(s.db(), b.pk, b.choice).message(), b.want);

  auto taken = resolve_conflict(s.db(), d7, "take_remote");
  ASSERT_TRUE(taken.ok()) << taken.message();
  // Taking the remote version rewrites both the entry and its logged operation, so later exports
  // carry the chosen version. The row holds the number 1200, while the log keeps the received text
  // "+1200".
  EXPECT_EQ(s.rows("SELECT account, amount_cents FROM records.accounting_entry"),
            (std::vector<std::string>{"{'account': bank, 'amount_cents': 1200}"}));
  EXPECT_EQ(s.rows("SELECT columns_json FROM records.sync_ops"),
            (std::vector<std::string>{
                R"({'columns_json': '{"account":"bank","amount_cents":"+1200","currency":null,"entry_date":null,"memo":null,"reverses":null}'})"}));
  EXPECT_EQ(resolve_conflict(s.db(), d7, "keep_local").message(), "no open conflict on `" + d7 + "`");

  // The roles are now swapped: the bank version is the local one and the returning cash version is
  // parked against it. Keeping the local version closes the conflict and leaves the bank entry in
  // place.
  apply_body(s, mine);  // the old version comes back from a peer: parked again
  ASSERT_TRUE(resolve_conflict(s.db(), d7, "keep_local").ok());
  EXPECT_EQ(list_pending_conflicts(s.db())->find("count")->as_int(), 0);
  EXPECT_EQ(s.rows("SELECT account FROM records.accounting_entry"), (std::vector<std::string>{"{'account': bank}"}));
}

}  // namespace
}  // namespace vmr::data
