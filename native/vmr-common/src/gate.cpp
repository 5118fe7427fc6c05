#include "vmr/common/gate.h"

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
  if (try_take()) return GatePermit(this);
  auto deadline = std::chrono::steady_clock::now() + wait;
  if (wait.count() > 0) {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiters_;
    for (;;) {
      if (try_take()) {
        --waiters_;
        return GatePermit(this);
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      cv_.wait_until(lock, deadline);
    }
    --waiters_;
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
    cv_.notify_one();
  }
}

uint64_t PressureGate::in_flight() const { return in_flight_.load(); }

}  // namespace vmr
