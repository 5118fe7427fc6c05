#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/database.h"
#include "engine/rows.h"
#include "geo/layers.h"
#include "vmr/test_support/temp_dir.h"

namespace vmr::data {
namespace {

namespace fs = std::filesystem;

constexpr double R = 20037508.342789244;

TileStatement tile(uint64_t z, uint64_t x, uint64_t y, uint64_t extent, uint64_t buffer,
                   std::vector<std::string> columns) {
  TileStatement t;
  t.layer = "mix";
  t.columns = std::move(columns);
  double s = 2 * R / std::ldexp(1.0, static_cast<int>(z));
  double xmin = static_cast<double>(x) * s - R, ymax = R - static_cast<double>(y) * s;
  double b = s * static_cast<double>(buffer) / static_cast<double>(extent);
  double bounds[4] = {xmin, ymax - s, xmin + s, ymax};
  for (int i = 0; i < 4; ++i) {
    t.bounds[i] = bounds[i];
    t.filter[i] = bounds[i] + (i < 2 ? -b : b);
  }
  t.extent = extent;
  t.buffer = buffer;
  return t;
}

std::string ring(double x0, double y0, double x1, double y1, bool clockwise) {
  std::ostringstream o;
  if (clockwise) {
    o << "[[" << x0 << "," << y0 << "],[" << x0 << "," << y1 << "],[" << x1 << "," << y1 << "],[" << x1 << "," << y0
      << "],[" << x0 << "," << y0 << "]]";
  } else {
    o << "[[" << x0 << "," << y0 << "],[" << x1 << "," << y0 << "],[" << x1 << "," << y1 << "],[" << x0 << "," << y1
      << "],[" << x0 << "," << y0 << "]]";
  }
  return o.str();
}

// Points, lines, polygons with holes and their multi kinds over a grid, a
// jagged polygon larger than a z2 tile, multi geometries of many members
// spread over several tiles, a feature without a geometry, and NULLs among
// the tags.
void write_fixture(const fs::path& path) {
  std::ofstream out(path);
  out << R"({"type":"FeatureCollection","features":[)";
  for (int i = 0; i < 240; ++i) {
    double x = (i % 20) * 4.1 - 40, y = (i / 20) * 5.3 - 30;
    std::ostringstream g;
    switch (i % 5) {
      case 0:
        g << R"({"type":"Polygon","coordinates":[)" << ring(x, y, x + 3, y + 3, false) << ","
          << ring(x + 1, y + 1, x + 2, y + 2, true) << "]}";
        break;
      case 1:
        g << R"({"type":"MultiPolygon","coordinates":[[)" << ring(x, y, x + 1, y + 1, false) << "],["
          << ring(x + 1.5, y + 1.5, x + 2.5, y + 4, false) << "]]}";
        break;
      case 2:
        g << R"({"type":"LineString","coordinates":[[)" << x << "," << y << "],[" << x + 2 << "," << y + 3 << "],["
          << x + 4 << "," << y - 1 << "],[" << x + 9 << "," << y + 2 << "]]}";
        break;
      case 3:
        g << R"({"type":"Point","coordinates":[)" << x + 0.001 * i << "," << y << "]}";
        break;
      default:
        g << R"({"type":"MultiPoint","coordinates":[[)" << x << "," << y << "],[" << x + 0.7 << "," << y + 0.2
          << "]]}";
    }
    out << (i ? "," : "") << R"({"type":"Feature","properties":{"n":)" << i << R"(,"name":)"
        << (i % 7 ? "\"f" + std::to_string(i) + "\"" : std::string("null")) << R"(,"h":)"
        << (i % 3 ? std::to_string(i * 0.25) : std::string("null")) << R"(,"flag":)" << (i % 2 ? "true" : "false")
        << R"(,"big":)" << int64_t{3000000000} * i << R"(},"geometry":)" << g.str() << "}";
  }
  std::ostringstream jag;
  jag << "[";
  for (int k = 0; k <= 72; ++k) {
    double a = k * M_PI / 36, r = (k % 2 ? 50 : 35);
    jag << (k ? "," : "") << "[" << (k == 72 ? r * 1 : r * std::cos(a)) << "," << (k == 72 ? 0 : r * std::sin(a) * 0.7)
        << "]";
  }
  jag << "]";
  out << R"(,{"type":"Feature","properties":{"n":1000,"name":"jagged"},"geometry":{"type":"Polygon","coordinates":[)"
      << jag.str() << "," << ring(-5, -5, 5, 5, true) << "]}}";
  // Large multi geometries, spread wide, whose members mostly miss a tile.
  std::ostringstream islands, lines, points;
  for (int k = 0; k < 40; ++k) {
    double x = (k % 8) * 20 - 80, y = (k / 8) * 15 - 40;
    islands << (k ? "," : "") << "[" << ring(x, y, x + 2 + k % 3, y + 1.5, k % 2 == 0) << "]";
    lines << (k ? "," : "") << "[[" << x << "," << y << "],[" << x + 3 << "," << y + 7 << "],[" << x + 11 << ","
          << y - 2 << "]]";
    for (int j = 0; j < 3; ++j) points << (k || j ? "," : "") << "[" << x + j * 0.3 << "," << y + j * 0.2 << "]";
  }
  out << R"(,{"type":"Feature","properties":{"n":1002,"name":"islands"},"geometry":{"type":"MultiPolygon","coordinates":[)"
      << islands.str() << "]}}";
  out << R"(,{"type":"Feature","properties":{"n":1003,"name":"rivers"},"geometry":{"type":"MultiLineString","coordinates":[)"
      << lines.str() << "]}}";
  out << R"(,{"type":"Feature","properties":{"n":1004,"name":"towns"},"geometry":{"type":"MultiPoint","coordinates":[)"
      << points.str() << "]}}";
  out << R"(,{"type":"Feature","properties":{"n":1001,"name":"nowhere"},"geometry":null})";
  out << "]}";
}

// A generation that stands still.
std::function<uint64_t()> at(uint64_t generation) {
  return [generation] { return generation; };
}

std::string describe(const Result<std::optional<std::string>>& r) {
  if (!r.ok()) return "error: " + r.message();
  if (!r->has_value()) return "no answer";
  return "bytes " + std::to_string((*r)->size());
}

// The extension's renderer gives the tile statement's bytes, tile for tile,
// over every kind of geometry, tags with NULLs, other extents and buffers,
// and an index changed by writes, whether it reads the large geometries or
// takes them decoded from earlier tiles; a write under a new generation is
// seen at once; it leaves to the statement a layer without its index and a
// transaction holding rows of its own.
TEST(TileRenderer, GivesTheTileStatementsBytes) {
  test_support::TempDir tmp("vmr-tiles");
  const fs::path dir = tmp.path();
  write_fixture(dir / "mix.geojson");
  std::string path = (dir / "t.duckdb").string();
  auto opened = open_database(path);
  ASSERT_TRUE(opened.ok()) << opened.message();
  ASSERT_TRUE(opened->spatial.loaded) << opened->spatial.error.value_or("");
  SharedDatabase db = Database::create(std::move(opened->connection), path, opened->spatial, nullptr);
  auto params = parse_json_text(R"({"layer":"mix","path":")" + (dir / "mix.geojson").string() + R"("})");
  ASSERT_TRUE(params.ok());
  auto reply = import_layer(db, *params);
  ASSERT_TRUE(reply.ok()) << reply.message();
  std::shared_ptr<ReadPool> readers;
  {
    auto g = db->lock();
    ASSERT_TRUE(g.ok());
    readers = (*g)->readers;
    // Committed writes the index follows: new rows, moved and removed ones.
    ASSERT_TRUE(g->connection()
                    .execute_batch("insert into mix (fid, n, name, geom) select 5000 + i, i, 'added', "
                                   "ST_MakeEnvelope(i * 2e5, -1e6, i * 2e5 + 3e5, 2e6) from range(30) t(i);"
                                   "insert into mix (fid, n, name, geom) values (6000, 1, 'null geometry', NULL);"
                                   "update mix set geom = ST_MakeEnvelope(-3e6, fid * 1e4, -2e6, fid * 1e4 + 5e5) "
                                   "where fid % 17 = 3;"
                                   "delete from mix where fid % 13 = 5;")
                    .ok());
  }
  auto reader = readers->pick();
  ASSERT_TRUE(reader.has_value());
  const Connection& con = reader->connection();

  std::vector<std::string> all = {"fid", "n", "name", "h", "flag", "big"};
  std::vector<TileStatement> tiles;
  for (uint64_t z = 0; z <= 3; ++z) {
    for (uint64_t x = 0; x < (1u << z); ++x) {
      for (uint64_t y = 0; y < (1u << z); ++y) tiles.push_back(tile(z, x, y, 4096, 64, all));
    }
  }
  for (uint64_t x = 14; x < 18; ++x) {
    for (uint64_t y = 14; y < 18; ++y) tiles.push_back(tile(5, x, y, 4096, 64, all));
  }
  tiles.push_back(tile(2, 1, 1, 256, 0, {"fid"}));
  tiles.push_back(tile(2, 2, 1, 512, 16, {"fid", "name"}));
  tiles.push_back(tile(7, 64, 64, 16384, 1024, all));
  size_t drawn = 0;
  for (auto& t : tiles) {
    SCOPED_TRACE(std::to_string(t.bounds[0]) + " " + std::to_string(t.bounds[3]) + " extent " +
                 std::to_string(t.extent));
    auto statement = render_tile_sql(con, t, 1);
    ASSERT_TRUE(statement.ok() && statement->has_value()) << describe(statement);
    // Without kept geometries, then keeping them (the first render of a
    // tile reads those its neighbours did not, the second takes all), then
    // in a budget of a few geometries, each render evicting others.
    for (uint64_t kept : {uint64_t{0}, uint64_t{1} << 26, uint64_t{1} << 26, uint64_t{12000}}) {
      auto direct = render_tile_direct(con, t, 1, kept, at(1));
      ASSERT_TRUE(direct.ok() && direct->has_value()) << describe(direct);
      EXPECT_EQ(**direct, **statement) << "keeping " << kept << " bytes";
    }
    drawn += (*statement)->empty() ? 0 : 1;
  }
  EXPECT_GT(drawn, 30u);

  // The table made anew, as a re-import does, its rows under other row ids,
  // in the next generation: the geometries kept in the last one are not
  // used, and renders of an older generation keep nothing. First a render
  // that read its generation before the write moved it, and began its
  // transaction after the write committed: it sees the new table and must
  // not take the geometries kept under the old rows' ids.
  for (size_t i = 0; i < 5; ++i) ASSERT_TRUE(render_tile_direct(con, tiles[i], 1, uint64_t{1} << 26, at(1)).ok());
  {
    auto g = db->lock();
    ASSERT_TRUE(g.ok());
    ASSERT_TRUE(g->connection()
                    .execute_batch("create or replace table mix as select * from mix order by n desc;"
                                   "create index mix_geom_rtree on mix using rtree (geom);")
                    .ok());
  }
  for (size_t i = 0; i < 5; ++i) {
    auto statement = render_tile_sql(con, tiles[i], 5);
    ASSERT_TRUE(statement.ok() && statement->has_value()) << describe(statement);
    auto raced = render_tile_direct(con, tiles[i], 1, uint64_t{1} << 26, at(2));
    ASSERT_TRUE(raced.ok() && raced->has_value()) << describe(raced);
    EXPECT_EQ(**raced, **statement) << "tile " << i << " read in the generation before the write";
  }
  for (size_t i = 0; i < 5; ++i) {
    auto statement = render_tile_sql(con, tiles[i], 5);
    ASSERT_TRUE(statement.ok() && statement->has_value()) << describe(statement);
    for (uint64_t generation : {2, 2, 1}) {
      auto direct = render_tile_direct(con, tiles[i], generation, uint64_t{1} << 26, at(generation));
      ASSERT_TRUE(direct.ok() && direct->has_value()) << describe(direct);
      EXPECT_EQ(**direct, **statement) << "tile " << i << " generation " << generation;
    }
  }

  // The statement names the index scan.
  {
    auto sql = tile_statement_sql(tiles[0]);
    ASSERT_TRUE(sql.ok());
    auto plan = prepare(con, "EXPLAIN " + *sql);
    ASSERT_TRUE(plan.ok()) << plan.message();
    BindValues values;
    for (double v : tiles[0].filter) values.push_back(BindValue::dbl(v));
    for (double v : tiles[0].bounds) values.push_back(BindValue::dbl(v));
    auto cursor = query_rows_with_params(*plan, values);
    ASSERT_TRUE(cursor.ok()) << cursor.message();
    auto row = rows_next(*cursor);
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_NE((**row).text(1)->find("RTREE_INDEX_SCAN"), std::string::npos);
  }

  // Rows of the connection's own transaction: the statement answers.
  TileStatement z0 = tile(0, 0, 0, 4096, 64, all);
  ASSERT_TRUE(con.execute_batch("begin; insert into mix (fid, n, geom) values (7000, 7, ST_MakeEnvelope(0, 0, 1e6, 1e6));")
                  .ok());
  EXPECT_EQ(describe(render_tile_direct(con, z0, 3, 0, at(3))), "no answer");
  auto own = render_tile_sql(con, z0, 2);
  ASSERT_TRUE(con.execute_batch("rollback").ok());
  auto committed = render_tile_sql(con, z0, 3);
  ASSERT_TRUE(own.ok() && committed.ok() && own->has_value() && committed->has_value());
  EXPECT_GT((*own)->size(), (*committed)->size());

  // Without its index.
  ASSERT_TRUE(con.execute_batch("drop index mix_geom_rtree").ok());
  EXPECT_EQ(describe(render_tile_direct(con, z0, 3, 0, at(3))), "no answer");
  auto scanned = render_tile_sql(con, z0, 4);
  ASSERT_TRUE(scanned.ok() && scanned->has_value()) << describe(scanned);
  EXPECT_EQ(**scanned, **committed);

  reader.reset();
  readers.reset();
  db.reset();
}

}  // namespace
}  // namespace vmr::data
