// The tile cache; the read pool is tested in engine/read_pool_test.cpp.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "pool/tile_cache.h"

namespace vmr::data {
namespace {

// Builds a tile of n bytes, so each test sets the byte count charged to the budget exactly.
Tile tile_of(size_t n, char c = 'x') { return std::make_shared<const std::string>(n, c); }

TEST(TileCache, EvictsLeastRecentlyUsed) {
  TileCache cache(1048576);
  cache.put("A", tile_of(400 * 1024));
  cache.put("B", tile_of(400 * 1024));
  // This read moves A behind B. Storing C then brings the total to 3 x 409600 = 1228800 bytes,
  // over the cap of 1048576, and dropping B alone leaves 819200.
  ASSERT_TRUE(cache.get("A"));
  cache.put("C", tile_of(400 * 1024));
  EXPECT_TRUE(cache.get("A"));
  EXPECT_FALSE(cache.get("B"));
  EXPECT_TRUE(cache.get("C"));
  Json s = cache.stats_json();
  // The hits are A twice and C once, the miss is B.
  EXPECT_EQ(to_json_text(s), R"({"bytes":819200,"cap_bytes":1048576,"entries":2,"hits":3,"misses":1})");
  // Clearing empties the tiles and the byte count, but the hit and miss counters run on.
  cache.clear();
  EXPECT_EQ(to_json_text(cache.stats_json()), R"({"bytes":0,"cap_bytes":1048576,"entries":0,"hits":3,"misses":1})");
}

TEST(TileCache, SizeLimitsAndReplacement) {
  TileCache cache(1000);
  cache.put("a", tile_of(10));
  cache.put("big", tile_of(1000));  // exactly the budget: stored, evicts the rest
  EXPECT_FALSE(cache.get("a"));
  EXPECT_TRUE(cache.get("big"));
  cache.put("huge", tile_of(1001));  // one byte over: not stored
  EXPECT_FALSE(cache.get("huge"));
  EXPECT_TRUE(cache.get("big"));

  cache.clear();
  cache.put("k", tile_of(100, 'a'));
  cache.put("j", tile_of(100));
  cache.put("k", tile_of(300, 'b'));  // replaces, moves k to the back
  // The 100 bytes of j plus the 300 of the new k; the old k's 100 are no longer counted.
  EXPECT_EQ(cache.stats_json().find("bytes")->as_uint(), 400u);
  // 400 + 650 = 1050 exceeds 1000; without j it is 950, so eviction stops before k.
  cache.put("m", tile_of(650));  // evicts j (front), keeps k
  EXPECT_FALSE(cache.get("j"));
  ASSERT_TRUE(cache.get("k"));
  EXPECT_EQ(*cache.get("k"), std::string(300, 'b'));

  // With a cap of 0, get returns before counting, so even the failed lookup leaves misses at 0.
  TileCache off(0);
  off.put("a", tile_of(1));
  EXPECT_FALSE(off.get("a"));
  EXPECT_EQ(to_json_text(off.stats_json()), R"({"bytes":0,"cap_bytes":0,"entries":0,"hits":0,"misses":0})");
}

TEST(TileCache, BudgetFromEnvironment) {
  // Values are in MiB: 5000 is cut to 1024, 12abc does not parse whole and leaves the default 64,
  // and +2 is read as 2.
  const std::pair<const char*, uint64_t> cases[] = {{"0", 0}, {"5000", 1073741824}, {"12abc", 67108864}, {"+2", 2097152}};
  for (const auto& [value, want] : cases) {
    setenv("VMR_DATA_TILE_CACHE_MB", value, 1);
    EXPECT_EQ(TileCache::create()->cap_bytes(), want) << value;
  }
  unsetenv("VMR_DATA_TILE_CACHE_MB");
}

}  // namespace
}  // namespace vmr::data
