#include "vmr/common/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vmr {
namespace {

using std::chrono::milliseconds;

TEST(PressureGate, AdmitsUpToMaxAndCountsRefusals) {
  PressureGate gate(2);
  auto a = gate.acquire(milliseconds(0));
  auto b = gate.acquire(milliseconds(0));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(gate.acquire(milliseconds(0)));
  EXPECT_EQ(gate.refused(), 1u);
  EXPECT_EQ(gate.in_flight(), 2u);

  // A waiter is admitted as soon as a slot frees within its wait...
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(50));
    a.reset();
  });
  auto c = gate.acquire(milliseconds(2000));
  releaser.join();
  EXPECT_TRUE(c);
  // ...and refused after it otherwise.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(gate.acquire(milliseconds(100)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(100));
  EXPECT_EQ(gate.refused(), 2u);
  // Trying without waiting is no refusal.
  EXPECT_FALSE(gate.try_acquire());
  EXPECT_EQ(gate.refused(), 2u);
  b->release();
  b->release();  // given back once only
  auto d = gate.try_acquire();
  EXPECT_TRUE(d);
  d.reset();
  c.reset();
  EXPECT_EQ(gate.in_flight(), 0u);
}

// Waiters are admitted in the order they came, and a newcomer never takes a
// slot given back while others wait: it joins the end of the queue.
TEST(PressureGate, WaitersAreAdmittedInTheOrderTheyCame) {
  PressureGate gate(1);
  auto held = gate.acquire(milliseconds(0));
  std::optional<GatePermit> first;
  std::thread a([&] { first = gate.acquire(milliseconds(30000)); });
  while (gate.waiting() == 0) std::this_thread::yield();
  held.reset();
  EXPECT_FALSE(gate.acquire(milliseconds(1)));
  a.join();
  EXPECT_TRUE(first);
  first.reset();

  held = gate.acquire(milliseconds(0));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto permit = gate.acquire(milliseconds(30000));
      std::lock_guard<std::mutex> g(mu);
      if (permit) order.push_back(i);
    });
    while (gate.waiting() < static_cast<uint64_t>(i + 1)) std::this_thread::yield();
  }
  held.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(gate.in_flight(), 0u);
}

// Taking and giving back slots from many threads at once: never more
// holders than slots, and a slot given back while a caller waits for one
// is its at once (a lost wake-up would leave it waiting out its 30 s).
TEST(PressureGate, ManyThreadsNeverOverfillItAndWaitersAreWoken) {
  PressureGate gate(3);
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::atomic<uint64_t> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto permit = t % 2 ? gate.try_acquire() : gate.acquire(milliseconds(30000));
        if (!permit) {
          if (t % 2 == 0) ++refused;
          continue;
        }
        int now = ++holders;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --holders;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(refused.load(), 0u);
  EXPECT_EQ(gate.refused(), 0u);
  EXPECT_EQ(gate.in_flight(), 0u);

  // One slot, handed from one holder to a waiter, over and over.
  PressureGate one(1);
  for (int i = 0; i < 500; ++i) {
    auto held = one.acquire(milliseconds(0));
    ASSERT_TRUE(held);
    std::atomic<bool> taken{false};
    std::thread waiter([&] { taken = one.acquire(milliseconds(30000)).has_value(); });
    held.reset();
    waiter.join();
    ASSERT_TRUE(taken.load()) << i;
  }
}

}  // namespace
}  // namespace vmr
