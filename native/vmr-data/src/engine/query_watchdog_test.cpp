// The statement watchdog on live connections: the limit, the one timer
// thread, and an interrupt that never reaches a statement after finish().
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "engine/database.h"
#include "engine/query_watchdog.h"

namespace vmr::data {
namespace {

TEST(Watchdog, FastStatementAndZeroLimit) {
  auto opened = open_database(":memory:");
  ASSERT_TRUE(opened.ok());
  Watchdog none = start_query_watchdog(opened->connection, 0);
  none.finish();
  EXPECT_FALSE(none.fired());

  Watchdog w = start_query_watchdog(opened->connection, 1);
  ASSERT_TRUE(opened->connection.execute_batch("select 1").ok());
  w.finish();
  // A watch of the same limit started after it interrupts a long statement
  // on another connection: by then the timer has passed w's deadline.
  auto other = opened->connection.clone();
  ASSERT_TRUE(other.ok());
  Watchdog later = start_query_watchdog(*other, 1);
  Status slow = other->execute_batch("select count(*) from range(100000000000) a where a.range % 7 = 3");
  later.finish();
  ASSERT_TRUE(later.fired()) << slow.message();
  EXPECT_FALSE(w.fired());
  // The connection was never interrupted after finish().
  EXPECT_TRUE(opened->connection.execute_batch("select 2").ok());
}

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Watchdog, OneTimerThreadServesEveryWatch) {
  auto opened = open_database(":memory:");
  ASSERT_TRUE(opened.ok());
  Watchdog first = start_query_watchdog(opened->connection, 30);
  const size_t before = thread_count();
  std::vector<Watchdog> watches;
  for (int i = 0; i < 50; ++i) watches.push_back(start_query_watchdog(opened->connection, 30));
  EXPECT_EQ(thread_count(), before);
  for (auto& w : watches) w.finish();
  first.finish();
}

TEST(Watchdog, InterruptsAtTheLimit) {
  auto opened = open_database(":memory:");
  ASSERT_TRUE(opened.ok());
  auto other = opened->connection.clone();
  ASSERT_TRUE(other.ok());
  // A later deadline queued first, still watched or already finished (the
  // timer then sleeps toward it), does not hold back an earlier one.
  for (bool later_finished_first : {false, true}) {
    Watchdog later = start_query_watchdog(*other, 20);
    if (later_finished_first) later.finish();
    Watchdog w = start_query_watchdog(opened->connection, 1);
    Status s = opened->connection.execute_batch("select count(*) from range(100000000000) a where a.range % 7 = 3");
    w.finish();
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(w.fired()) << later_finished_first;
    EXPECT_EQ(classify_db_error(s.message()), DbErrorClass::Timeout) << s.message();
    EXPECT_TRUE(opened->connection.execute_batch("select 1").ok());
    later.finish();
    EXPECT_FALSE(later.fired());
  }
}

}  // namespace
}  // namespace vmr::data
