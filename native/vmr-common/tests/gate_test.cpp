#include "vmr/common/gate.h"

#include <gtest/gtest.h>

#include <thread>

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
}}  // namespace
}  // namespace vmr
