#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/rows.h"
#include "geo/layers.h"
#include "vmr/test_support/temp_dir.h"

namespace vmr::data {
namespace {

std::string text_of(const Connection& con, const std::string& sql) {
  auto stmt = prepare(con, sql);
  if (!stmt.ok()) return "error: " + stmt.message();
  auto v = query_row_text(*stmt);
  return v.ok() ? *v : "error: " + v.message();
}

// The catalogue check answers what the column listing answers, names
// compared exactly, tables and views alike, in the current database and
// schema only.
TEST(LayersCatalogue, CompleteExactlyWhenTheListingSaysSo) {
  const char* listing =
      "SELECT (count(*) > 0)::VARCHAR FROM duckdb_columns() WHERE database_name = current_database() "
      "AND schema_name = current_schema() AND table_name = 'layers' AND column_name = 'tile_columns'";
  struct Case {
    const char* setup;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"create table layers (layer varchar)", false},
      {"create table layers (layer varchar, tile_columns varchar)", true},
      {"create table \"LAYERS\" (tile_columns varchar)", false},
      {"create table layers (\"Tile_Columns\" varchar)", false},
      {"create view layers as select 'a' as tile_columns", true},
      {"create view layers (tile_columns) as select 'a' as other", true},
      {"create schema s; create table s.layers (tile_columns varchar)", false},
      {"create schema s; create table s.layers (tile_columns varchar); set schema = 's'", true},
      {"create temp table layers (tile_columns varchar)", false},
  };
  for (auto& c : cases) {
    auto opened = open_database(":memory:");
    ASSERT_TRUE(opened.ok()) << opened.message();
    const Connection& con = opened->connection;
    if (*c.setup) {
      ASSERT_TRUE(con.execute_batch(c.setup).ok()) << c.setup;
    }
    auto complete = layers_catalogue_complete(con);
    ASSERT_TRUE(complete.ok()) << complete.message();
    EXPECT_EQ(*complete, c.complete) << c.setup;
    EXPECT_EQ(text_of(con, listing), c.complete ? "true" : "false") << c.setup;
  }
}

// An RTREE index knows, across a checkpoint and a reopen, that it was given
// every row of its table: built over the whole table or appended to since.
// Where the table holds rows it cannot vouch for (the last ones deleted
// before the build), it says it does not know, and the open walks the table:
// it is then among the indexes to check, listed as the engine lists it.
TEST(RtreeCoverage, KnownAfterCheckpointAndReopen) {
  struct Case {
    const char* name;
    const char* before_index;
    const char* after_index;
    const char* covers;
  };
  const std::vector<Case> cases = {
      {"built", "", "", "true"},
      {"appended", "", "insert into t select i, ST_MakeEnvelope(i, i, i + 1, i + 1) from range(10, 20) t(i);", "true"},
      {"appended without geometry", "", "insert into t select i, NULL from range(10, 20) t(i);", "true"},
      {"empty table", "delete from t;", "", "false"},
      {"last rows deleted", "delete from t where i >= 8;", "", "false"},
      {"middle rows deleted", "delete from t where i between 3 and 5;", "", "true"},
  };
  for (auto& c : cases) {
    test_support::TempDir tmp("vmr-rtree-covers");
    std::string path = tmp.path() + "/c.duckdb";
    {
      auto opened = open_database(path);
      ASSERT_TRUE(opened.ok()) << opened.message();
      ASSERT_TRUE(opened->spatial.loaded) << opened->spatial.error.value_or("");
      const Connection& con = opened->connection;
      ASSERT_TRUE(con.execute_batch("create table t (i integer, geom GEOMETRY);"
                                    "insert into t select i, ST_MakeEnvelope(i, i, i + 1, i + 1) from range(10) t(i);")
                      .ok());
      ASSERT_TRUE(con.execute_batch(c.before_index).ok()) << c.name;
      ASSERT_TRUE(con.execute_batch("create index t_rtree on t using rtree (geom);").ok()) << c.name;
      ASSERT_TRUE(con.execute_batch(c.after_index).ok()) << c.name;
      ASSERT_TRUE(con.execute_batch("checkpoint").ok()) << c.name;
    }
    auto again = open_database(path);
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(text_of(again->connection, "select covers::VARCHAR from rtree_index_covers_table('t', 't_rtree')"),
              c.covers)
        << c.name;
    // The open's list of indexes to walk: this one unless it covers, with
    // the engine's own listing's columns.
    EXPECT_EQ(text_of(again->connection, "select count(*)::VARCHAR from rtree_indexes_to_check()"),
              std::string(c.covers) == "true" ? "0" : "1")
        << c.name;
    EXPECT_EQ(text_of(again->connection,
                      "select count(*)::VARCHAR from rtree_indexes_to_check() c join duckdb_indexes() i "
                      "on c.table_name = i.table_name and c.index_name = i.index_name "
                      "and c.expressions = i.expressions and c.sql = i.sql"),
              std::string(c.covers) == "true" ? "0" : "1")
        << c.name;
  }
}

}  // namespace
}  // namespace vmr::data
