#include <gtest/gtest.h>

#include "sqlite/handle.h"
#include "sync/apply.h"
#include "sync/conflicts.h"
#include "sync/oplog.h"
#include "sync/test_store.h"
#include "sync/tracked.h"

namespace vmr::data {

namespace {

using testing::TestStore;

// A log that cannot be read gives its error to every reader, and a write
// fails with it: a write must never take seq 1 or a stamp from nowhere
// because the log it numbers from could not be read.
TEST(OpLog, AFailedReadIsAnErrorNotAnEmptyLog) {
  struct Case {
    const char* name;
    const char* breakage;  // run on the store's own connection
    const char* message;   // a part of every reader's error
  };
  const Case cases[] = {
      {"the log's table is gone", "DROP TABLE records.sync_ops", "sync_ops"},
      {"the store is detached", "DETACH records", "records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestStore s;
    const Json record = parse_json_text(R"({"id":"p1","columns":{"display_name":"Ada"}})").value();
    // One write first, so that the log has a stamp and a number to lose.
    ASSERT_TRUE(write_tracked_record(s.db(), "contacts_person", record).ok());
    {
      auto guard = s.db()->lock();
      ASSERT_TRUE(guard.ok());
      Status broken = guard->connection().execute_batch(c.breakage);
      ASSERT_TRUE(broken.ok()) << broken.message();
      StoreSession session(guard->connection());
      auto exists = op_exists(session, "A", 1);
      auto hlc = max_op_hlc(session);
      auto seq = next_op_seq(session, "A");
      ASSERT_FALSE(exists.ok());
      ASSERT_FALSE(hlc.ok()) << hlc->value_or("none");
      ASSERT_FALSE(seq.ok()) << *seq;
      for (const std::string& m : {exists.message(), hlc.message(), seq.message()})
        EXPECT_NE(m.find(c.message), std::string::npos) << m;
    }
    auto written = write_tracked_record(s.db(), "contacts_person", record);
    ASSERT_FALSE(written.ok()) << to_json_text(*written);
    EXPECT_NE(written.message().find(c.message), std::string::npos) << written.message();
  }
}

// The newest stamp and the next sequence always answer what the engine's own
// query of the log answers: the committed log when the connection is outside
// a transaction (another writer's rows included, the moment they are
// committed), the connection's own uncommitted rows inside one, and what the
// engine makes of a stamp stored as another type than text.
TEST(OpLog, NewestStampAndNextSequenceAnswerAsTheEnginesQuery) {
  struct Case {
    const char* name;
    const char* other_writer;  // run on a SQLite connection of its own, committed
    const char* own_rows;      // run through the engine inside a transaction, then rolled back
  };
  const Case cases[] = {
      {"an empty log", nullptr, nullptr},
      {"another writer's newer stamp",
       "INSERT INTO sync_ops VALUES ('B', 7, '9999999999990-00000', 'contacts_person', 'p', 'upsert', '{}', 'x')",
       nullptr},
      {"the transaction's own rows", nullptr,
       "INSERT INTO records.sync_ops VALUES ('B', 9, '9999999999991-00000', 'contacts_person', 'p', 'upsert', '{}', "
       "'x')"},
      // SQLite orders a blob after every text; the engine reads it as text.
      {"a stamp stored as a blob",
       "INSERT INTO sync_ops VALUES ('B', 2, '0000000000005-00000', 'contacts_person', 'p', 'upsert', '{}', 'x');"
       "INSERT INTO sync_ops VALUES ('B', 3, X'30', 'contacts_person', 'p', 'upsert', '{}', 'x')",
       nullptr},
      // SQLite orders the text after every number; the engine reads it as
      // no number at all.
      {"a sequence stored as text",
       "INSERT INTO sync_ops VALUES ('B', 3, '0000000000001-00000', 'contacts_person', 'p', 'upsert', '{}', 'x');"
       "INSERT INTO sync_ops VALUES ('B', 'four', '0000000000002-00000', 'contacts_person', 'p', 'upsert', '{}', "
       "'x')",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestStore s;
    if (c.other_writer) {
      auto other = SqliteHandle::open(s.dir() + "/records.sqlite");
      ASSERT_TRUE(other.ok()) << other.message();
      Status wrote = (*other)->exec(c.other_writer);
      ASSERT_TRUE(wrote.ok()) << wrote.message();
    }
    auto guard = s.db()->lock();
    ASSERT_TRUE(guard.ok());
    const Connection& con = guard->connection();
    if (c.own_rows) {
      ASSERT_TRUE(con.execute_batch("BEGIN TRANSACTION").ok());
      ASSERT_TRUE(con.execute_batch(c.own_rows).ok());
    }
    // The engine's query, beside the readers.
    auto engine = [&](const std::string& sql) {
      auto stmt = prepare(con, sql);
      EXPECT_TRUE(stmt.ok()) << stmt.message();
      auto text = query_row_optional_text(*stmt);
      EXPECT_TRUE(text.ok()) << text.message();
      return text.ok() ? *text : std::nullopt;
    };
    const std::optional<std::string> newest = engine("SELECT max(hlc) FROM records.sync_ops");
    const std::optional<std::string> top = engine("SELECT max(seq)::VARCHAR FROM records.sync_ops WHERE device_key = 'B'");
    StoreSession session(con);
    auto hlc = max_op_hlc(session);
    auto seq = next_op_seq(session, "B");
    ASSERT_TRUE(hlc.ok()) << hlc.message();
    ASSERT_TRUE(seq.ok()) << seq.message();
    EXPECT_EQ(*hlc, newest);
    EXPECT_EQ(*seq, top ? std::stoll(*top) + 1 : 1);
    if (c.own_rows) {
      ASSERT_TRUE(con.execute_batch("ROLLBACK").ok());
    }
  }
}

// Cells, ledger entries and parked conflicts: absent is none, unreadable is
// the error.
TEST(OpLog, CellLedgerAndConflictReadsTellAbsentFromUnreadable) {
  TestStore s;
  {
    auto guard = s.db()->lock();
    ASSERT_TRUE(guard.ok());
    StoreSession session(guard->connection());
    auto cell = read_cell_clock(session, "contacts_person", "p", "display_name");
    auto entry = read_ledger_entry(session, "A", 1);
    ASSERT_TRUE(cell.ok()) << cell.message();
    ASSERT_TRUE(entry.ok()) << entry.message();
    EXPECT_FALSE(*cell);
    EXPECT_FALSE(*entry);
  }
  // A cell stamped by a merged operation reads back as that stamp.
  const std::string device = testing::device_key_for("A");
  auto merged = apply_sync_batch(s.db(),
                                 R"({"device_key":")" + device +
                                     R"(","seq":1,"hlc":"0000000000005-00000","table_name":"contacts_person",)"
                                     R"("pk":"p","op":"upsert","columns":{"display_name":"Ada"}})",
                                 nullptr);
  ASSERT_TRUE(merged.ok()) << merged.message();
  {
    auto guard = s.db()->lock();
    ASSERT_TRUE(guard.ok());
    StoreSession session(guard->connection());
    auto cell = read_cell_clock(session, "contacts_person", "p", "display_name");
    ASSERT_TRUE(cell.ok() && *cell) << cell.message();
    EXPECT_EQ((*cell)->hlc + " " + (*cell)->device_key, "0000000000005-00000 " + device);
  }
  EXPECT_EQ(resolve_conflict(s.db(), "A:1", "keep_local").message(), "no open conflict on `A:1`");

  {
    auto guard = s.db()->lock();
    ASSERT_TRUE(guard.ok());
    for (const char* table : {"sync_cells", "accounting_entry", "pending_conflicts"})
      ASSERT_TRUE(guard->connection().execute_batch(std::string("DROP TABLE records.") + table).ok()) << table;
    StoreSession session(guard->connection());
    auto cell = read_cell_clock(session, "contacts_person", "p", "display_name");
    auto entry = read_ledger_entry(session, "A", 1);
    ASSERT_FALSE(cell.ok());
    ASSERT_FALSE(entry.ok());
    EXPECT_NE(cell.message().find("sync_cells"), std::string::npos) << cell.message();
    EXPECT_NE(entry.message().find("accounting_entry"), std::string::npos) << entry.message();
  }
  const std::string unreadable = resolve_conflict(s.db(), "A:1", "keep_local").message();
  EXPECT_NE(unreadable.find("pending_conflicts"), std::string::npos) << unreadable;
}

}  // namespace

}  // namespace vmr::data
