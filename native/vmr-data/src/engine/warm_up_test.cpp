// The warm-up of the layer tables: it reads every layer while the memory
// limit leaves room, stops at half of it, gives way to clients, and a stop
// ends it at once.
#include "engine/warm_up.h"

#include <duckdb.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace vmr::data {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kRows = 300000;

Connection open_file(const std::string& path, const std::string& memory_limit) {
  duckdb_config config = nullptr;
  EXPECT_EQ(duckdb_create_config(&config), DuckDBSuccess);
  EXPECT_EQ(duckdb_set_config(config, "memory_limit", memory_limit.c_str()), DuckDBSuccess);
  EXPECT_EQ(duckdb_set_config(config, "threads", "2"), DuckDBSuccess);
  duckdb_database db = nullptr;
  char* error = nullptr;
  EXPECT_EQ(duckdb_open_ext(path.c_str(), &db, config, &error), DuckDBSuccess) << (error ? error : "");
  duckdb_destroy_config(&config);
  auto instance = std::make_shared<DuckInstance>(db);
  duckdb_connection con = nullptr;
  EXPECT_EQ(duckdb_connect(db, &con), DuckDBSuccess);
  return Connection(instance, con);
}

// A layer of kRows rows whose geometry column holds 320 hex digits a row
// (about 50 MB stored), written to a file: after a reopen nothing of it is
// in memory.
class WarmUpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(fs::temp_directory_path() / ("vmr-warm-up-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    Connection con = open_file(path(), "1GB");
    std::string make =
        "CREATE TABLE layers (layer VARCHAR PRIMARY KEY, props VARCHAR, tile_columns VARCHAR);"
        "INSERT INTO layers VALUES ('big', 'name', NULL), ('gone', 'name', NULL);"
        "CREATE TABLE big AS SELECT i AS fid, 'n' || i AS name, ("
        "  md5(i::VARCHAR) || md5((i + 1)::VARCHAR) || md5((i + 2)::VARCHAR) || md5((i + 3)::VARCHAR) ||"
        "  md5((i + 4)::VARCHAR) || md5((i + 5)::VARCHAR) || md5((i + 6)::VARCHAR) || md5((i + 7)::VARCHAR) ||"
        "  md5((i + 8)::VARCHAR) || md5((i + 9)::VARCHAR))::BLOB AS geom FROM range(" +
        std::to_string(kRows) + ") t(i);"
        "CHECKPOINT;";
    Status st = con.execute_batch(make);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string path() { return *dir_ + "/layers.duckdb"; }
  static std::string* dir_;
};

std::string* WarmUpTest::dir_ = nullptr;

TEST_F(WarmUpTest, ReadsEveryLayerOrStopsAtHalfTheMemoryLimit) {
  struct Case {
    const char* memory_limit;
    const char* ended;
    bool every_row;
  };
  // A layer in the catalogue without its table ("gone") is passed over.
  for (const Case& c : {Case{"1GB", "all read", true}, Case{"64MB", "stopped at half the memory limit", false}}) {
    SCOPED_TRACE(c.memory_limit);
    Connection con = open_file(path(), c.memory_limit);
    auto tiles = TileCache::create();
    auto warm = WarmUp::start(con, tiles, "test");
    ASSERT_TRUE(warm);
    WarmUpReport report = warm->wait();
    EXPECT_EQ(report.ended, c.ended);
    EXPECT_EQ(report.tables, 1u);
    if (c.every_row) EXPECT_EQ(report.rows, static_cast<uint64_t>(kRows));
    else EXPECT_LT(report.rows, static_cast<uint64_t>(kRows));
    auto memory = engine_buffer_memory(con);
    ASSERT_TRUE(memory.ok()) << memory.message();
    if (c.every_row) EXPECT_GT(memory->used, 40u << 20);  // the layer's blocks (about 50 MB stored) are in the pool
    // One step past half the limit at most.
    else EXPECT_LT(memory->used, memory->limit / 2 + (8u << 20));
  }
}

TEST_F(WarmUpTest, StopsAtOnceGivesWayToClientsAndFindsNothingWithoutLayers) {
  Connection con = open_file(path(), "1GB");
  auto tiles = TileCache::create();
  // A stop right after the start: the thread has ended when stop returns,
  // whether it was reading or had finished.
  auto warm = WarmUp::start(con, tiles, "test");
  ASSERT_TRUE(warm);
  WarmUpReport stopped = warm->stop();
  EXPECT_TRUE(stopped.ended == "stopped by the close" || stopped.ended == "all read") << stopped.ended;
  EXPECT_EQ(warm->stop().ended, stopped.ended);  // idempotent
  warm.reset();

  // A client that keeps arriving holds every step back.
  warm = WarmUp::start(con, tiles, "test");
  ASSERT_TRUE(warm);
  const auto until = std::chrono::steady_clock::now() + 3 * WarmUp::kQuiet;
  while (std::chrono::steady_clock::now() < until) warm->client_arrived();
  WarmUpReport held = warm->stop();
  EXPECT_EQ(held.steps, 0u);
  EXPECT_EQ(held.ended, "stopped by the close");
  warm.reset();

  // A database without a catalogue has nothing to warm.
  Connection bare = open_file(*dir_ + "/bare.duckdb", "1GB");
  auto none = WarmUp::start(bare, tiles, "test");
  ASSERT_TRUE(none);
  WarmUpReport nothing = none->wait();
  EXPECT_EQ(nothing.tables, 0u);
  EXPECT_EQ(nothing.ended, "");
}

}  // namespace
}  // namespace vmr::data
