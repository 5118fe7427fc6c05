/*
 * Exercises the task runtime and the event helpers through short scenarios with fixed expected
 * results. The pool tests make pools of their own, while the status, clock and exit tests use the
 * process-wide state, so values set by one test can be seen by the next. Long waits are upper
 * bounds that turn a hang into a failure.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/events.h"
#include "runtime/runtime.h"

namespace vmr::p2p {
namespace {

using namespace std::chrono_literals;

// "before" has number 0, so the slow reader starts at 1 and the 300 lines are numbered 1 to 300.
// The ring keeps the last 256, from 45 on, so 45 - 1 = 44 lines are lost and the next one read is
// number 45, whose text is "44".
TEST(Broadcast, SlowReaderIsToldWhatItMissedAndSendNeverWaits) {
  auto b = std::make_shared<Broadcast>(256);
  b->send("before");  // sent before the subscriber joined: never seen
  Broadcast::Receiver slow = b->subscribe();
  for (int i = 0; i < 300; ++i) b->send(std::to_string(i));
  auto first = slow.recv(10ms);
  ASSERT_TRUE(std::holds_alternative<Broadcast::Lagged>(first));
  EXPECT_EQ(std::get<Broadcast::Lagged>(first).missed, 44u);
  auto next = slow.recv(10ms);
  ASSERT_TRUE(std::holds_alternative<std::string>(next));
  EXPECT_EQ(std::get<std::string>(next), "44");
  // Joins at the end of the ring, so the lines still held do not count as new and the wait runs
  // out.
  Broadcast::Receiver idle = b->subscribe();
  EXPECT_TRUE(std::holds_alternative<Broadcast::TimedOut>(idle.recv(20ms)));
}

TEST(OneShot, AnswerAfterTheWaiterGaveUpIsNotDelivered) {
  OneShot<int> slot;
  int v = 0;
  EXPECT_EQ(slot.wait_for(5ms, v), OneShot<int>::Wait::TimedOut);
  // The time-out left the slot given up for good, so the sender learns that nobody will take the
  // value.
  EXPECT_FALSE(slot.send(1));
  OneShot<int> closed;
  closed.close();
  EXPECT_EQ(closed.wait_for(5ms, v), OneShot<int>::Wait::Closed);
  OneShot<int> given;
  EXPECT_TRUE(given.send(7));
  // The value was there before the wait began, so this returns at once.
  EXPECT_EQ(given.wait_for(5ms, v), OneShot<int>::Wait::Value);
  EXPECT_EQ(v, 7);
}

// Two tasks queued together while one worker waits: each must start at once,
// so a first task that waits for the second one finishes.
TEST(TaskPool, TasksQueuedTogetherNeverShareOneIdleWorker) {
  // Eight threads leave room for a second worker, and the long idle life keeps the warmed one from
  // leaving before the two tasks arrive.
  TaskPool pool(8, std::chrono::minutes(1));
  std::promise<void> warmed;
  pool.submit([&] { warmed.set_value(); });
  warmed.get_future().wait();
  while (pool.idle_workers() < 1) std::this_thread::yield();  // the worker is back in its wait

  // The tasks share ownership of the promises because these locals are destroyed before the pool,
  // whose destructor is what waits for the workers. A worker may still be inside set_value when
  // the test ends.
  auto second_ran = std::make_shared<std::promise<void>>();
  auto first_saw_second = std::make_shared<std::promise<bool>>();
  std::shared_future<void> second = second_ran->get_future().share();
  std::future<bool> first = first_saw_second->get_future();
  pool.submit([second, first_saw_second] {
    // If both tasks were left to one worker, the first would block the second. The limit then
    // yields false instead of hanging forever.
    first_saw_second->set_value(second.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
  });
  pool.submit([second_ran] { second_ran->set_value(); });
  EXPECT_TRUE(first.get());
}

// A task that throws ends only itself, with a log line: the one worker of
// the pool lives on and runs the next task.
TEST(TaskPool, ATaskThatThrowsEndsOnlyItselfAndIsLogged) {
  struct Case {
    const char* name;
    std::function<void()> task;
    const char* logged;
  };
  const Case cases[] = {
      {"a standard exception", [] { throw std::runtime_error("the task broke"); },
       "a task ended on an internal fault: the task broke"},
      {"anything else", [] { throw 7; }, "a task ended on an internal fault: not a standard exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a single thread allowed, the second task can run only if the worker survived the first.
    TaskPool pool(1, std::chrono::minutes(1));
    // Capturing starts before the task is queued. The text is read after the second task has run,
    // and the one worker takes tasks in order, so the log line is already written.
    testing::internal::CaptureStderr();
    pool.submit(c.task);
    std::promise<void> next;
    pool.submit([&next] { next.set_value(); });
    const bool ran = next.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ran);
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
  }
}

// Each case is read at time 1000. In the third, the peer count of -1 shows as 0, the push at 999
// is 1 s old, and the drain at 1005 lies ahead and shows as 0 s.
TEST(StatusLine, CountsSyncAndMailbox) {
  StatusCounters& c = status_counters();
  struct Case { int64_t peers, sync, on, push, drain; const char* want; };
  const Case cases[] = {
      {0, 0, 0, 0, 0, "abcd1234 \xC2\xB7 0 peers connected \xC2\xB7 no sync yet \xC2\xB7 mailbox off"},
      {1, 988, 1, 0, 0, "abcd1234 \xC2\xB7 1 peer connected \xC2\xB7 last sync 12s ago \xC2\xB7 mailbox on (push never, drain never)"},
      {-1, 1000, 1, 999, 1005, "abcd1234 \xC2\xB7 0 peers connected \xC2\xB7 last sync 0s ago \xC2\xB7 mailbox on (push 1s ago, drain 0s ago)"},
      {2, 0, 0, 0, 0, "abcd1234 \xC2\xB7 2 peers connected \xC2\xB7 no sync yet \xC2\xB7 mailbox off"},
  };
  for (const Case& k : cases) {
    c.connected_peers = k.peers;
    c.last_sync_unix = k.sync;
    c.mailbox_on = k.on != 0;
    c.last_push_unix = k.push;
    c.last_drain_unix = k.drain;
    EXPECT_EQ(service_status_line("abcd1234", 1000), k.want);
  }
  // The counters belong to the whole process, so they are put back for tests that run later.
  c.connected_peers = 0;
  c.last_sync_unix = 0;
  c.mailbox_on = false;
}

TEST(Events, TextHelpers) {
  // The accented letter takes two bytes, so two characters are three bytes here; cutting by bytes
  // would lose the "t".
  EXPECT_EQ(take_chars("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
  EXPECT_EQ(take_chars("abc", 8), "abc");
  Json ok = Json::object();
  ok.set("ns", "velmora");
  ok.set("sent", 2);
  ok.set("received", 0);
  EXPECT_EQ(format_namespace_summaries({ok, Json::object()}),
            (std::vector<std::string>{"velmora sent 2 received 0", "? sent null received null"}));
}

// One call must set the sync clock, the contact clock and the wall-clock counter. The first line
// also shows that an unmarked peer is not recent.
TEST(PeerClocks, SyncMarksContactToo) {
  EXPECT_FALSE(synced_recently("never"));
  note_peer_synced("p");
  EXPECT_TRUE(synced_recently("p"));
  EXPECT_TRUE(elapsed_since_mark(PeerClock::LastContact, "p").has_value());
  EXPECT_GT(status_counters().last_sync_unix.load(), 0);
}

// A connection's task may still be noting its peer, or telling of it, while
// the process exits: the exit must not pull the clocks or the event sink
// from under it.
TEST(PeerClocks, ATaskStillRunningAtExitDoesNotCrashIt) {
  // This style runs the test program anew for the child process, which avoids forking while pool
  // threads from earlier tests are alive.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Many peers noted from several tasks, so the exit lands inside the
        // clocks' work.
        const auto& peers = *new std::vector<std::string>([] {
          std::vector<std::string> v;
          // The long, distinct names make the maps grow to 4000 entries each, so the tasks spend
          // much of their time inside them.
          for (int i = 0; i < 4000; ++i) v.push_back(std::string(40, 'p') + std::to_string(i));
          return v;
        }());
        std::atomic<int> started{0};
        for (int t = 0; t < 6; ++t) {
          // Capturing `started` by reference works because std::exit does not unwind this block,
          // so the counter still exists while the endless tasks run.
          spawn([&started, &peers] {
            started.fetch_add(1);
            for (size_t n = 0;; ++n) {
              note_peer_synced(peers[n % peers.size()]);
              (void)synced_recently(peers[(n * 7) % peers.size()]);
              (void)event_sink();
            }
          });
        }
        while (started.load() < 6) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vmr::p2p
