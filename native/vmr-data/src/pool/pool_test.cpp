#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "core/database.h"
#include "pool/read_pool.h"
#include "pool/tile_cache.h"

namespace vmr::data {
namespace {

Tile tile_of(size_t n, char c = 'x') { return std::make_shared<const std::string>(n, c); }

// The state letter of one of this process's threads ('S': asleep), '?' when
// it cannot be read.
char thread_state(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(TileCache, EvictsLeastRecentlyUsed) {
  TileCache cache(1048576);
  cache.put("A", tile_of(400 * 1024));
  cache.put("B", tile_of(400 * 1024));
  ASSERT_TRUE(cache.get("A"));
  cache.put("C", tile_of(400 * 1024));
  EXPECT_TRUE(cache.get("A"));
  EXPECT_FALSE(cache.get("B"));
  EXPECT_TRUE(cache.get("C"));
  Json s = cache.stats_json();
  EXPECT_EQ(to_json_text(s), R"({"bytes":819200,"cap_bytes":1048576,"entries":2,"hits":3,"misses":1})");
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
  EXPECT_EQ(cache.stats_json().find("bytes")->as_uint(), 400u);
  cache.put("m", tile_of(650));  // evicts j (front), keeps k
  EXPECT_FALSE(cache.get("j"));
  ASSERT_TRUE(cache.get("k"));
  EXPECT_EQ(*cache.get("k"), std::string(300, 'b'));

  TileCache off(0);
  off.put("a", tile_of(1));
  EXPECT_FALSE(off.get("a"));
  EXPECT_EQ(to_json_text(off.stats_json()), R"({"bytes":0,"cap_bytes":0,"entries":0,"hits":0,"misses":0})");
}

TEST(TileCache, BudgetFromEnvironment) {
  const std::pair<const char*, uint64_t> cases[] = {{"0", 0}, {"5000", 1073741824}, {"12abc", 67108864}, {"+2", 2097152}};
  for (const auto& [value, want] : cases) {
    setenv("VMR_DATA_TILE_CACHE_MB", value, 1);
    EXPECT_EQ(TileCache::create()->cap_bytes(), want) << value;
  }
  unsetenv("VMR_DATA_TILE_CACHE_MB");
}

TEST(ReadPool, RotatesAndWaitsForItsOwnSlot) {
  setenv("VMR_DATA_READERS", "3", 1);
  auto opened = open_database(":memory:");
  ASSERT_TRUE(opened.ok()) << opened.message();
  auto pool = ReadPool::create(opened->connection);
  ASSERT_EQ(pool->size(), 3u);
  for (size_t want : {0u, 1u, 2u, 0u}) {
    auto r = pool->pick();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->slot(), want);
  }
  // All busy: the next pick waits for slot (counter mod n), not the first freed.
  auto a = pool->pick();  // counter 4 -> slot 1
  auto b = pool->pick();  // 5 -> 2
  auto c = pool->pick();  // 6 -> 0
  ASSERT_TRUE(a && b && c);
  std::atomic<size_t> got{99};
  std::atomic<pid_t> waiter_tid{0};
  std::thread waiter([&] {
    waiter_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    auto d = pool->pick();  // 7 -> waits for slot 1
    got = d->slot();
  });
  // The waiter found every slot busy once it sleeps (it blocks nowhere else).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((waiter_tid == 0 || thread_state(waiter_tid) != 'S') && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(thread_state(waiter_tid), 'S');
  c.reset();  // frees slot 0: not the one the waiter waits for
  auto e = pool->pick();  // 8 -> slot 2 is busy, slot 0 is free: the waiter left it
  ASSERT_TRUE(e);
  EXPECT_EQ(e->slot(), 0u);
  EXPECT_EQ(got, 99u);
  a.reset();
  waiter.join();
  EXPECT_EQ(got, 1u);
  e.reset();

  setenv("VMR_DATA_READERS", "0", 1);
  EXPECT_FALSE(ReadPool::create(opened->connection)->pick());
  setenv("VMR_DATA_READERS", "100", 1);
  EXPECT_EQ(ReadPool::reader_count(), 32u);
  setenv("VMR_DATA_READERS", "-1", 1);
  size_t def = ReadPool::reader_count();
  EXPECT_GE(def, 2u);
  EXPECT_LE(def, 8u);
  unsetenv("VMR_DATA_READERS");
}

}  // namespace
}  // namespace vmr::data
