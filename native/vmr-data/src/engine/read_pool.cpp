/*
 * Lends a database's cloned connections, each guarded by its own mutex, to one borrower at a time.
 * Both ways of picking advance one shared counter and scan the slots from it; a Reader then
 * carries the locked mutex of its slot until its destructor unlocks it. A Reader also keeps the
 * pool alive, and must be dropped on the thread that took it, as std::mutex requires.
 */
#include "engine/read_pool.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "engine/errors.h"
#include "limits/limits.h"
#include "vmr/common/encoding.h"

namespace vmr::data {

// A value of 0 is honoured and gives an empty pool, 100 becomes 32, and text that does not parse
// falls through to the machine's parallelism.
size_t ReadPool::reader_count() {
  if (const char* v = std::getenv("VMR_DATA_READERS"); v && is_valid_utf8(v)) {
    if (auto n = parse_whole_number(v)) return static_cast<size_t>(std::min<uint64_t>(*n, 32));
  }
  if (auto p = available_parallelism()) return static_cast<size_t>(std::clamp<uint64_t>(*p, 2, 8));
  return 4;
}

std::shared_ptr<ReadPool> ReadPool::create(const Connection& main) {
  auto pool = std::shared_ptr<ReadPool>(new ReadPool());
  size_t n = reader_count();
  for (size_t i = 0; i < n; ++i) {
    auto c = main.clone();
    if (!c.ok()) {
      log_line("read pool: " + c.message());
      break;
    }
    auto slot = std::make_unique<Slot>();
    slot->con = std::move(c).value();
    pool->slots_.push_back(std::move(slot));
  }
  return pool;
}

// The first sound reader free now, trying the slots in turn from `start`.
std::optional<Reader> ReadPool::first_free(uint64_t start) {
  size_t n = slots_.size();
  for (size_t k = 0; k < n; ++k) {
    size_t idx = static_cast<size_t>((start + k) % n);
    Slot& s = *slots_[idx];
    if (s.mu.try_lock()) {
      if (!s.abandoned) return Reader(shared_from_this(), idx);
      s.mu.unlock();
    }
  }
  return std::nullopt;
}

std::optional<Reader> ReadPool::pick() {
  size_t n = slots_.size();
  if (n == 0) return std::nullopt;
  uint64_t start = next_.fetch_add(1);
  if (auto r = first_free(start)) return r;
  size_t idx = static_cast<size_t>(start % n);
  Slot& s = *slots_[idx];
  s.mu.lock();
  // The holder may have abandoned the slot while this thread waited, so the flag is read under the
  // lock.
  if (s.abandoned) {
    s.mu.unlock();
    return std::nullopt;
  }
  return Reader(shared_from_this(), idx);
}

std::optional<Reader> ReadPool::try_pick() {
  if (slots_.empty()) return std::nullopt;
  return first_free(next_.fetch_add(1));
}

Reader::Reader(std::shared_ptr<ReadPool> pool, size_t index)
    : pool_(std::move(pool)), index_(index), uncaught_(std::uncaught_exceptions()) {}

// Empties the source's pool_, so just one of the two destructors unlocks the slot.
Reader::Reader(Reader&& o) noexcept : pool_(std::move(o.pool_)), index_(o.index_), uncaught_(o.uncaught_) {}

Reader::~Reader() {
  if (!pool_) return;
  auto& slot = *pool_->slots_[index_];
  if (std::uncaught_exceptions() > uncaught_) slot.abandoned = true;
  slot.mu.unlock();
}

const Connection& Reader::connection() const { return pool_->slots_[index_]->con; }

}  // namespace vmr::data
