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

std::optional<GatePermit> PressureGate::acquire(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (in_flight_ < max_) {
      ++in_flight_;
      return GatePermit(this);
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && in_flight_ >= max_) break;
  }
  refused_.fetch_add(1);
  return std::nullopt;
}

std::optional<GatePermit> PressureGate::try_acquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (in_flight_ >= max_) return std::nullopt;
  ++in_flight_;
  return GatePermit(this);
}

void PressureGate::release_one() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (in_flight_ > 0) --in_flight_;
  }
  cv_.notify_one();
}

uint64_t PressureGate::in_flight() const {
  std::lock_guard<std::mutex> g(mu_);
  return in_flight_;
}

}  // namespace vmr
