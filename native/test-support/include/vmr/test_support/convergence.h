// The generator of the convergence tests: operations of three devices whose
// stamps collide now and then, delivered to a replica in a random order, in
// random batches, with repeats. Seeded, so a failing round can be replayed;
// every draw comes from one engine in a fixed order.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vmr/common/json.h"

namespace vmr::test_support {

// The whole number in environment variable `name`, or `fallback` when it is
// unset or empty: lets a longer run be asked for by hand.
int env_int(const char* name, int fallback);

class ConvergenceGenerator {
 public:
  explicit ConvergenceGenerator(uint32_t seed) : rng_(seed) {}

  // A whole number from 0 to n - 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::mt19937& rng() { return rng_; }

  // What an operation carries besides its writer, seq and stamp: `fill`
  // adds table_name, op, pk and columns to `op` for the i-th operation.
  using Fill = std::function<void(Json::Object& op, const std::string& device_key, int64_t seq, int i)>;

  // `count` operations as compact JSON text (no newline), each by one of
  // three devices (keys of 64 'a', 'b' or 'c'). A device's wall clock starts
  // at `first_wall` and moves 0 to 2 ms per operation, so equal stamps
  // across devices occur.
  std::vector<std::string> operations(int count, uint64_t first_wall, const Fill& fill);

  // Hands `ops` to `apply` shuffled, in batches of 1 to `max_batch` lines
  // (each ending in a newline); a batch after the first sometimes ends with
  // an earlier operation again. A false from `apply` ends the delivery.
  void deliver(std::vector<std::string> ops, int max_batch, const std::function<bool(const std::string&)>& apply);

 private:
  std::mt19937 rng_;
};

}  // namespace vmr::test_support
