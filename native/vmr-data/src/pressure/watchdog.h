// Error classes of engine errors and the statement watchdog.
//
// A Watchdog gives one statement a time limit. Every watch of the process
// sits in one timer queue served by one thread, which sleeps until the
// earliest deadline and interrupts that statement's connection when it
// passes (through the interrupt the watch was started with; on a Connection,
// start_query_watchdog in engine/query_watchdog.h). The caller runs its
// statement on that connection, calls finish()
// on every path (which takes the watch out of the queue), and after a
// failure reads fired() to word the time-out itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace vmr::data {

enum class DbErrorClass { Pressure, Timeout, Other };

// Memory pressure ("out of memory", "failed to pin block", "could not
// allocate", or "temporary directory" with "size"), then time-out
// ("interrupt"), else other; ASCII case ignored.
DbErrorClass classify_db_error(std::string_view text);

class Watchdog {
 public:
  // `mu` orders finish() against the interrupt: once finish() returns, the
  // timer can no longer interrupt the connection (so a fast statement's
  // successor is never hit by a late interrupt).
  struct Flags {
    std::mutex mu;
    std::atomic<bool> done{false};
    std::atomic<bool> fired{false};
    uint64_t ticket = 0;  // the watch's place in the timer queue; 0: none
  };

  Watchdog() : flags_(std::make_shared<Flags>()) {}
  Watchdog(std::shared_ptr<Flags> flags, uint64_t timeout_s)
      : flags_(std::move(flags)), timeout_s_(timeout_s) {}
  Watchdog(Watchdog&&) noexcept = default;
  Watchdog& operator=(Watchdog&&) noexcept = default;
  // Ends the watch if the caller has not.
  ~Watchdog() { finish(); }

  // Marks the statement ended and leaves the timer queue.
  void finish();
  bool fired() const { return flags_ && flags_->fired.load(); }
  uint64_t timeout_s() const { return timeout_s_; }

 private:
  std::shared_ptr<Flags> flags_;
  uint64_t timeout_s_ = 0;
};

// Calls `interrupt` (from the timer thread) when the watch is still running
// `timeout_s` seconds from now. A limit of 0 watches nothing (fired stays
// false).
Watchdog start_watchdog(uint64_t timeout_s, std::function<void()> interrupt);

}  // namespace vmr::data
