/*
 * Runs functions on a shared pool of detached worker threads and fans lines of text out to
 * subscribers. spawn() queues a function, which wakes an idle worker, starts a thread or waits for
 * a busy one. Broadcast numbers its lines and keeps the newest, so a receiver holds just its next
 * number and can tell how many lines it lost.
 */
#include "core/runtime.h"

#include <thread>

namespace vmr::p2p {

namespace {

class Pool {
 public:
  void submit(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(std::move(fn));
    if (idle_ > 0) {
      cv_.notify_one();
      return;
    }
    if (threads_ >= kMaxTaskThreads) return;  // a worker takes it when free
    ++threads_;
    // threads_ is raised before unlocking, so concurrent submits count this thread against the
    // limit.
    lock.unlock();
    std::thread([this] { work(); }).detach();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      if (queue_.empty()) {
        ++idle_;
        bool got = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !queue_.empty(); });
        --idle_;
        if (!got) {
          --threads_;
          return;
        }
      }
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      // Destroys the captures while unlocked; a destructor that calls submit() would otherwise
      // deadlock on mu_.
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: workers may outlive main
  return *p;
}

}  // namespace

void spawn(std::function<void()> fn) { pool().submit(std::move(fn)); }

void spawn_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  spawn([delay, fn = std::move(fn)] {
    // The sleep occupies a worker for the whole delay.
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
  // Starts one past the newest line, so earlier lines are not delivered.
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
