#include "pressure/watchdog.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>

#include "vmr/common/text.h"

namespace vmr::data {

DbErrorClass classify_db_error(std::string_view text) {
  const std::string lower = ascii_lower(text);
  auto has = [&](const char* s) { return lower.find(s) != std::string::npos; };
  if (has("out of memory") || has("failed to pin block") || has("could not allocate")) return DbErrorClass::Pressure;
  if (has("temporary directory") && has("size")) return DbErrorClass::Pressure;
  if (has("interrupt")) return DbErrorClass::Timeout;
  return DbErrorClass::Other;
}

namespace {

// Deadlines of every watched statement, served by one thread started on
// first use. It lives as long as the process (never destroyed, so a watch
// ending during exit finds it intact).
class TimerQueue {
 public:
  static TimerQueue& get() {
    static TimerQueue* queue = new TimerQueue();
    return *queue;
  }

  // False when no timer thread can run: the statement then has no limit.
  bool add(std::chrono::steady_clock::time_point deadline, const std::shared_ptr<Watchdog::Flags>& flags,
           std::function<void()> interrupt) {
    std::lock_guard lock(mu_);
    if (!started_) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      started_ = true;
    }
    flags->ticket = ++last_ticket_;
    entries_.emplace(Key{deadline, flags->ticket}, Entry{flags, std::move(interrupt)});
    by_ticket_.emplace(flags->ticket, deadline);
    // The thread wakes by itself at the time it sleeps until (a watch taken
    // out meanwhile does not move it); only an earlier deadline needs it
    // woken, so statements each shorter than the limit cost no wake-up.
    if (deadline < sleeping_until_) wake_.notify_one();
    return true;
  }

  void remove(uint64_t ticket) {
    std::lock_guard lock(mu_);
    auto it = by_ticket_.find(ticket);
    if (it == by_ticket_.end()) return;
    entries_.erase(Key{it->second, ticket});
    by_ticket_.erase(it);
  }

 private:
  using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
  struct Entry {
    std::shared_ptr<Watchdog::Flags> flags;
    std::function<void()> interrupt;
  };

  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        sleeping_until_ = std::chrono::steady_clock::time_point::max();
        wake_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (std::chrono::steady_clock::now() < first->first.first) {
        sleeping_until_ = first->first.first;
        wake_.wait_until(lock, sleeping_until_);
        continue;
      }
      sleeping_until_ = std::chrono::steady_clock::time_point::min();  // awake
      Entry due = std::move(first->second);
      by_ticket_.erase(first->first.second);
      entries_.erase(first);
      lock.unlock();
      {
        std::lock_guard g(due.flags->mu);
        if (!due.flags->done.load()) {
          due.flags->fired.store(true);
          due.interrupt();
        }
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool started_ = false;
  // When the thread next looks at the queue by itself (max: only when woken).
  std::chrono::steady_clock::time_point sleeping_until_ = std::chrono::steady_clock::time_point::max();
  uint64_t last_ticket_ = 0;
  std::map<Key, Entry> entries_;
  std::unordered_map<uint64_t, std::chrono::steady_clock::time_point> by_ticket_;
};

}  // namespace

void Watchdog::finish() {
  if (!flags_) return;
  {
    std::lock_guard<std::mutex> g(flags_->mu);
    if (flags_->done.exchange(true)) return;
  }
  if (flags_->ticket) TimerQueue::get().remove(flags_->ticket);
}

Watchdog start_watchdog(uint64_t timeout_s, std::function<void()> interrupt) {
  auto flags = std::make_shared<Watchdog::Flags>();
  if (timeout_s == 0) return Watchdog(flags, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  TimerQueue::get().add(deadline, flags, std::move(interrupt));
  return Watchdog(flags, timeout_s);
}

}  // namespace vmr::data
