#include "runtime/runtime.h"

#include <exception>
#include <thread>

#include "runtime/events.h"

namespace vmr::p2p {

namespace {

// A fault escaping a task ends only that task: it is logged, and the worker
// goes on (escaping the thread, it would end the whole process).
void run_task(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log_line(std::string("a task ended on an internal fault: ") + e.what());
  } catch (...) {
    log_line("a task ended on an internal fault: not a standard exception");
  }
}

}  // namespace

void TaskPool::submit(std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(std::move(fn));
  // A notified worker counts as idle until it wakes and takes the lock, so
  // every queued task needs a waiting worker of its own: a second task queued
  // before the first one's worker woke gets a new thread, not the same one.
  if (queue_.size() <= idle_) {
    cv_.notify_one();
    return;
  }
  if (threads_ >= max_threads_) return;  // a worker takes it when free
  ++threads_;
  lock.unlock();
  std::thread([this] { work(); }).detach();
}

TaskPool::~TaskPool() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  left_.wait(lock, [&] { return threads_ == 0; });
}

size_t TaskPool::idle_workers() {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_;
}

void TaskPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (queue_.empty()) {
      ++idle_;
      bool got = cv_.wait_for(lock, idle_life_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!got || queue_.empty()) {
        --threads_;
        left_.notify_all();
        return;
      }
    }
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_task(fn);
    fn = nullptr;
    lock.lock();
  }
}

namespace {

TaskPool& pool() {
  // never destroyed: workers may outlive main
  static TaskPool* p = new TaskPool(kMaxTaskThreads, std::chrono::seconds(10));
  return *p;
}

}  // namespace

void spawn(std::function<void()> fn) { pool().submit(std::move(fn)); }

void spawn_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  spawn([delay, fn = std::move(fn)] {
    std::this_thread::sleep_for(delay);
    fn();
  });
}

void Broadcast::send(std::string line) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(std::move(line));
  if (lines_.size() > capacity_) {
    lines_.pop_front();
    ++first_seq_;
  }
  cv_.notify_all();
}

Broadcast::Receiver Broadcast::subscribe() {
  std::lock_guard<std::mutex> lock(mu_);
  return Receiver(shared_from_this(), first_seq_ + lines_.size());
}

Broadcast::Item Broadcast::Receiver::recv(std::chrono::milliseconds timeout) {
  Broadcast& b = *b_;
  std::unique_lock<std::mutex> lock(b.mu_);
  auto end_seq = [&] { return b.first_seq_ + b.lines_.size(); };
  if (!b.cv_.wait_for(lock, timeout, [&] { return next_ < end_seq(); })) return TimedOut{};
  if (next_ < b.first_seq_) {
    uint64_t missed = b.first_seq_ - next_;
    next_ = b.first_seq_;
    return Lagged{missed};
  }
  return b.lines_[static_cast<size_t>(next_++ - b.first_seq_)];
}

}  // namespace vmr::p2p
