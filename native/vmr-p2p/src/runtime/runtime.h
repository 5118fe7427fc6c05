// The daemon's small task runtime: plain threads, not coroutines.
//
// A task is a function run on a worker thread of one process-wide pool that
// grows on demand up to 512 threads (the blocking work of a task, a network
// wait or a file write, simply blocks its worker); tasks beyond that wait in
// order for a free worker. A task starts at once while the pool is below its
// cap, so no task ever waits behind another. Idle workers leave after 10 s.
// An exception escaping a task is logged and ends only that task.
//
// OneShot<T> carries one value from one sender to one waiter; Broadcast is a
// ring of the last N text lines that any number of subscribers read at their
// own pace: a subscriber that falls more than N lines behind is told how many
// it lost, and a send never waits for a subscriber.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace vmr::p2p {

inline constexpr size_t kMaxTaskThreads = 512;

// A pool of worker threads that grows on demand up to max_threads; a worker
// that finds nothing to do for idle_life leaves. spawn() uses one such pool
// for the whole process; tests make their own.
class TaskPool {
 public:
  TaskPool(size_t max_threads, std::chrono::milliseconds idle_life)
      : max_threads_(max_threads), idle_life_(idle_life) {}
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Runs what is queued, then waits until every worker has left.
  ~TaskPool();

  // Queues fn; never blocks the caller. fn goes to a worker that waits for
  // work and no other queued task has claimed, else to a new worker.
  void submit(std::function<void()> fn);
  // Workers that wait for work now.
  size_t idle_workers();

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;  // workers inside their wait, woken or not
  bool stopping_ = false;
  std::condition_variable left_;
  const size_t max_threads_;
  const std::chrono::milliseconds idle_life_;
};

// Runs fn on the pool; never blocks the caller.
void spawn(std::function<void()> fn);

// Runs fn on the pool after the delay (a task that sleeps first).
void spawn_after(std::chrono::milliseconds delay, std::function<void()> fn);

template <class T>
class OneShot {
 public:
  enum class Wait { Value, TimedOut, Closed };

  // Hands the value over; true when the waiter still waits (or has not
  // started waiting yet), false when it gave up or the slot was closed.
  bool send(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || gave_up_ || value_) return false;
    value_ = std::move(value);
    cv_.notify_all();
    return true;
  }
  // Closes the slot without a value; a waiter sees Closed.
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Waits up to the timeout; the slot stays given up after a time-out.
  Wait wait_for(std::chrono::milliseconds timeout, T& out) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return value_.has_value() || closed_; });
    if (value_) {
      out = std::move(*value_);
      value_.reset();
      gave_up_ = true;
      return Wait::Value;
    }
    gave_up_ = true;
    return closed_ ? Wait::Closed : Wait::TimedOut;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool closed_ = false;
  bool gave_up_ = false;
};

class Broadcast : public std::enable_shared_from_this<Broadcast> {
 public:
  explicit Broadcast(size_t capacity) : capacity_(capacity) {}

  struct Lagged { uint64_t missed; };
  struct TimedOut {};
  using Item = std::variant<std::string, Lagged, TimedOut>;

  class Receiver {
   public:
    // The next line, a lag notice (the position then moves to the oldest
    // line still held), or TimedOut after the timeout with nothing new.
    Item recv(std::chrono::milliseconds timeout);

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Broadcast> b, uint64_t next) : b_(std::move(b)), next_(next) {}
    std::shared_ptr<Broadcast> b_;
    uint64_t next_;
  };

  // Keeps the line for subscribers present now; never waits.
  void send(std::string line);
  // A receiver that sees lines sent from now on.
  Receiver subscribe();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t capacity_;
  std::deque<std::string> lines_;
  uint64_t first_seq_ = 0;  // sequence number of lines_.front()
};

}  // namespace vmr::p2p
