/*
 * Checks the write guard on a database in a temporary directory, with a second database attached
 * beside it. The guard is armed after the tables exist, then the same statements run on the arming
 * connection and on a later one.
 */
#include "engine/rtree_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/database.h"
#include "engine/rows.h"
#include "vmr/test_support/temp_dir.h"

namespace vmr::data {
namespace {

// Every writer that reaches the file is refused, on the connection the
// guard was armed on and on connections opened later (the read pool's);
// reads, temporary tables and the other attached store are not the file.
TEST(RtreeFileGuard, RefusesFileWritesAndCheckpointsOnEveryConnection) {
  test_support::TempDir tmp("vmr-guard");
  const std::filesystem::path dir = tmp.path();
  auto opened = open_database((dir / "g.duckdb").string());
  ASSERT_TRUE(opened.ok()) << opened.message();
  Connection& con = opened->connection;
  // Must come before arming, since creating and filling `t` would be refused afterwards.
  ASSERT_TRUE(con.execute_batch("create table t (a int); insert into t values (1);"
                                "attach '" + (dir / "side.duckdb").string() + "' as side;"
                                "create table side.s (a int);").ok());
  refuse_file_writes(con, "no writes here");
  // Cloned after arming, so its guard can only come from the callback for new connections.
  auto later = con.clone();
  ASSERT_TRUE(later.ok()) << later.message();

  for (const Connection* c : {&con, &*later}) {
    for (const char* sql : {"insert into t values (2)", "update t set a = 3", "delete from t",
                            "create table u (a int)", "drop table t", "alter table t add column b int",
                            "create index ti on t (a)", "checkpoint", "force checkpoint", "vacuum t",
                            "begin; insert into t values (4); commit"}) {
      SCOPED_TRACE(sql);
      Status st = c->execute_batch(sql);
      ASSERT_FALSE(st.ok());
      // Checking the text matters: a statement failing for another reason, such as a missing
      // table, would otherwise pass as refused.
      EXPECT_NE(st.message().find("no writes here"), std::string::npos) << st.message();
      (void)c->execute_batch("rollback");
    }
    auto stmt = prepare(*c, "select count(*)::VARCHAR from t");
    ASSERT_TRUE(stmt.ok()) << stmt.message();
    auto n = query_row_text(*stmt);
    ASSERT_TRUE(n.ok()) << n.message();
    // Still the one row inserted at the start, so none of the refused statements took effect.
    EXPECT_EQ(*n, "1");
    // Runs once per connection.
    EXPECT_TRUE(c->execute_batch("create or replace temp table tmp as select 1 as a; insert into tmp values (2);"
                                 "insert into side.s values (1);").ok());
  }
  later->close();
  con.close();
}

}  // namespace
}  // namespace vmr::data
