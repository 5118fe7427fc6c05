#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/database.h"
#include "engine/rows.h"
#include "geo/layers.h"
#include "vmr/test_support/temp_dir.h"

namespace vmr::data {
namespace {

namespace fs = std::filesystem;

std::string text_of(const Connection& con, const std::string& sql) {
  auto stmt = prepare(con, sql);
  if (!stmt.ok()) return "error: " + stmt.message();
  auto v = query_row_text(*stmt);
  return v.ok() ? *v : "error: " + v.message();
}

// An import whose checkpoint the engine refuses (another connection of the
// database holds a write transaction, as a long read on a reader can) goes
// on and says so in the log; the file left at that moment, as a process
// killed right then leaves it, opens with the layer, its catalogue row and
// its index, which answers like a scan.
TEST(LayerImport, RefusedCheckpointIsLoggedAndTheLogAloneRestoresTheLayer) {
  test_support::TempDir tmp("vmr-import");
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "copy");
  {
    std::ofstream out(dir / "pts.geojson");
    out << R"({"type":"FeatureCollection","features":[)";
    for (int i = 0; i < 400; ++i) {
      out << (i ? "," : "") << R"({"type":"Feature","properties":{"n":)" << i
          << R"(},"geometry":{"type":"Point","coordinates":[)" << (i % 20) * 9 - 90 << "," << (i / 20) * 4 - 40
          << "]}}";
    }
    out << "]}";
  }
  std::string path = (dir / "g.duckdb").string();
  auto opened = open_database(path);
  ASSERT_TRUE(opened.ok()) << opened.message();
  ASSERT_TRUE(opened->spatial.loaded) << opened->spatial.error.value_or("");
  SharedDatabase db = Database::create(std::move(opened->connection), path, opened->spatial, nullptr);
  std::shared_ptr<ReadPool> readers;
  {
    auto g = db->lock();
    ASSERT_TRUE(g.ok());
    ASSERT_TRUE(g->connection().execute_batch("create table busy (a int)").ok());
    readers = (*g)->readers;
  }
  auto reader = readers->pick();
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->connection().execute_batch("begin; insert into busy values (1);").ok());

  auto params = parse_json_text(R"({"layer":"pts","path":")" + (dir / "pts.geojson").string() + R"("})");
  ASSERT_TRUE(params.ok());
  testing::internal::CaptureStderr();
  auto reply = import_layer(db, *params);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(reply->find("rows")->get_u64(), 400u);
  EXPECT_NE(log.find("import pts: checkpoint skipped: "), std::string::npos) << log;
  EXPECT_NE(log.find("Cannot CHECKPOINT"), std::string::npos) << log;

  // What a kill now leaves: the last checkpoint's file and the log.
  fs::copy_file(path, dir / "copy" / "g.duckdb");
  ASSERT_TRUE(fs::exists(path + ".wal"));
  fs::copy_file(path + ".wal", dir / "copy" / "g.duckdb.wal");
  ASSERT_TRUE(reader->connection().execute_batch("rollback").ok());

  auto again = open_database((dir / "copy" / "g.duckdb").string());
  ASSERT_TRUE(again.ok()) << again.message();
  const Connection& con = again->connection;
  EXPECT_EQ(text_of(con, "select layer || ':' || row_count from layers"), "pts:400");
  EXPECT_EQ(text_of(con, "select index_name || ' ' || sql from duckdb_indexes()"),
            "pts_geom_rtree CREATE INDEX pts_geom_rtree ON pts USING RTREE (geom);");
  const char* box = "ST_MakeEnvelope(-3e6, -2e6, 4e6, 3e6)";
  auto plan = prepare(con, std::string("explain select fid from pts where ST_Intersects(geom, ") + box + ")");
  ASSERT_TRUE(plan.ok()) << plan.message();
  auto cursor = query_rows_no_params(*plan);
  ASSERT_TRUE(cursor.ok());
  auto row = rows_next(*cursor);
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_NE((**row).text(1)->find("RTREE_INDEX_SCAN"), std::string::npos);
  std::string indexed = text_of(con, std::string("select list(n order by n)::VARCHAR from pts where ST_Intersects(geom, ") + box + ")");
  std::string scanned =
      text_of(con, std::string("select list(n order by n)::VARCHAR from pts where ST_Intersects(ST_GeomFromWKB(geom), ") + box + ")");
  EXPECT_EQ(indexed, scanned);
  EXPECT_GT(indexed.size(), 20u);

  reader.reset();
  readers.reset();
  db.reset();
}

// Rows are stored in spatial order, but ids without an id column count the
// features in the file's order, and `limit` keeps the file's first ones.
TEST(LayerImport, IdsAndLimitFollowTheFileOrder) {
  test_support::TempDir tmp("vmr-import-order");
  const fs::path dir = tmp.path();
  {
    // North to south and east to west: the reverse of the stored order.
    std::ofstream out(dir / "rev.geojson");
    out << R"({"type":"FeatureCollection","features":[)";
    for (int i = 0; i < 6; ++i) {
      out << (i ? "," : "") << R"({"type":"Feature","properties":{"name":"f)" << i
          << R"("},"geometry":{"type":"Point","coordinates":[)" << 50 - i * 10 << "," << 60 - i * 10 << "]}}";
    }
    out << "]}";
  }
  std::string path = (dir / "g.duckdb").string();
  auto opened = open_database(path);
  ASSERT_TRUE(opened.ok()) << opened.message();
  SharedDatabase db = Database::create(std::move(opened->connection), path, opened->spatial, nullptr);
  const std::string file = (dir / "rev.geojson").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "f0=1,f1=2,f2=3,f3=4,f4=5,f5=6"},
      {R"(,"limit":2)", "f0=1,f1=2"},
  };
  for (auto& [extra, want] : cases) {
    auto params = parse_json_text(R"({"layer":"rev","path":")" + file + "\"" + extra + "}");
    ASSERT_TRUE(params.ok());
    auto reply = import_layer(db, *params);
    ASSERT_TRUE(reply.ok()) << reply.message();
    auto g = db->lock();
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(text_of(g->connection(), "select string_agg(name || '=' || fid, ',' order by fid) from rev"), want)
        << extra;
    // Stored south first.
    EXPECT_EQ(text_of(g->connection(), "select first(name) from rev"), want.size() > 10 ? "f5" : "f1") << extra;
  }
  db.reset();
}

}  // namespace
}  // namespace vmr::data
