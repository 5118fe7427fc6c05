#include "vmr/common/gate.h"

#include <algorithm>

namespace vmr {

GatePermit& GatePermit::operator=(GatePermit&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = other.gate_;
    other.gate_ = nullptr;
  }
  return *this;
}

void GatePermit::release() {
  if (gate_) {
    gate_->release_one();
    gate_ = nullptr;
  }
}

bool PressureGate::try_take() {
  uint64_t n = in_flight_.load();
  while (n < max_) {
    if (in_flight_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

std::optional<GatePermit> PressureGate::acquire(std::chrono::milliseconds wait) {
  // A free slot is taken at once unless others are already waiting: those
  // go first.
  if ((waiters_.load() == 0 || wait.count() <= 0) && try_take()) return GatePermit(this);
  if (wait.count() > 0) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock<std::mutex> lock(mu_);
    Waiter me;
    queue_.push_back(&me);
    ++waiters_;
    // Leaving the queue: when a slot is still free, the next in line is
    // woken to take it.
    auto leave = [&] {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
      --waiters_;
      if (!queue_.empty() && in_flight_.load() < max_) queue_.front()->cv.notify_one();
    };
    for (;;) {
      if (queue_.front() == &me && try_take()) {
        leave();
        return GatePermit(this);
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      me.cv.wait_until(lock, deadline);
    }
    leave();
  }
  refused_.fetch_add(1);
  return std::nullopt;
}

std::optional<GatePermit> PressureGate::try_acquire() {
  if (!try_take()) return std::nullopt;
  return GatePermit(this);
}

void PressureGate::release_one() {
  uint64_t n = in_flight_.load();
  while (n > 0 && !in_flight_.compare_exchange_weak(n, n - 1)) {
  }
  // A waiter counted itself before it last looked at the count, under the
  // lock, and sleeps without letting go of it in between: taking the lock
  // here means it is asleep (or has not looked yet) when woken.
  if (waiters_.load() > 0) {
    std::lock_guard<std::mutex> g(mu_);
    if (!queue_.empty()) queue_.front()->cv.notify_one();
  }
}

uint64_t PressureGate::in_flight() const { return in_flight_.load(); }

}  // namespace vmr
