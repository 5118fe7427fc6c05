// The read pool: slots lent in rotation, a waiter that waits for its own
// slot, and the reader count from the environment.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "engine/database.h"
#include "engine/read_pool.h"

namespace vmr::data {
namespace {

// The state letter of one of this process's threads ('S': asleep), '?' when
// it cannot be read.
char thread_state(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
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

// try_pick lends a free reader in rotation and never waits: with every
// slot busy it gives none, and a freed slot is found whatever the counter.
TEST(ReadPool, TryPickNeverWaits) {
  setenv("VMR_DATA_READERS", "2", 1);
  auto opened = open_database(":memory:");
  ASSERT_TRUE(opened.ok()) << opened.message();
  auto pool = ReadPool::create(opened->connection);
  unsetenv("VMR_DATA_READERS");
  ASSERT_EQ(pool->size(), 2u);
  auto a = pool->try_pick();  // counter 0 -> slot 0
  auto b = pool->try_pick();  // 1 -> slot 1
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->slot(), 0u);
  EXPECT_EQ(b->slot(), 1u);
  EXPECT_FALSE(pool->try_pick());  // 2: both busy
  a.reset();
  auto c = pool->try_pick();  // 3 -> slot 1 busy, slot 0 free
  ASSERT_TRUE(c);
  EXPECT_EQ(c->slot(), 0u);
  setenv("VMR_DATA_READERS", "0", 1);
  EXPECT_FALSE(ReadPool::create(opened->connection)->try_pick());
  unsetenv("VMR_DATA_READERS");
}

}  // namespace
}  // namespace vmr::data
