// A counting admission gate: at most `max` holders at once, each proven by a
// GatePermit; a caller may wait a bounded time for a slot. The HTTP server
// bounds its connections with one, and the data service its requests in
// work. The count is atomic: taking a free slot and giving one back need no
// lock. The gate's lock is only for callers that wait: one that finds the
// gate full (or others already waiting) joins the queue of waiters under the
// lock before it looks again and sleeps, and a slot given back while anyone
// waits wakes the first in the queue through the lock, so no wake-up is
// lost. Waiters are admitted in the order they came, and a newcomer never
// takes a slot ahead of them, so no request waits behind many later ones.
// `refused` is atomic too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace vmr {

class PressureGate;

// Proof of one admission; gives its slot back exactly once (on release() or
// destruction).
class GatePermit {
 public:
  GatePermit(GatePermit&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
  GatePermit& operator=(GatePermit&& other) noexcept;
  GatePermit(const GatePermit&) = delete;
  GatePermit& operator=(const GatePermit&) = delete;
  ~GatePermit() { release(); }
  void release();
  PressureGate* gate() const { return gate_; }

 private:
  friend class PressureGate;
  explicit GatePermit(PressureGate* gate) : gate_(gate) {}
  PressureGate* gate_;
};

class PressureGate {
 public:
  explicit PressureGate(uint64_t max) : max_(max) {}

  // A permit, or none after `wait` (zero: no waiting) with the gate full;
  // each refusal is counted.
  std::optional<GatePermit> acquire(std::chrono::milliseconds wait);
  // A permit when a slot is free now; none otherwise, not counted as a
  // refusal (the caller tries again by another way).
  std::optional<GatePermit> try_acquire();
  uint64_t in_flight() const;
  uint64_t max() const { return max_; }
  uint64_t refused() const { return refused_.load(); }
  // Callers waiting for a slot now.
  uint64_t waiting() const { return waiters_.load(); }

 private:
  friend class GatePermit;
  void release_one();

  bool try_take();

  // One waiting caller, woken through its own condition.
  struct Waiter {
    std::condition_variable cv;
  };

  std::mutex mu_;
  std::deque<Waiter*> queue_;  // under mu_; first come first
  std::atomic<uint64_t> in_flight_{0};
  std::atomic<uint64_t> waiters_{0};
  const uint64_t max_;
  std::atomic<uint64_t> refused_{0};
};

}  // namespace vmr
