#include "vmr/common/byte_buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace vmr {

namespace {

// Below this a buffer comes from malloc; above, from its own mapping.
constexpr size_t kMapThreshold = size_t{1} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

void* map_bytes(size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void advise_huge(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
  // Only a hint: without transparent huge pages the buffer works the same.
  (void)::madvise(p, n, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

// Mappings of released buffers, kept for the next large buffer: their pages
// are already there, while a fresh mapping faults every page in again (in a
// virtual machine several microseconds each, tens of milliseconds for a
// reply of tens of megabytes). At most limit_ bytes in all are kept, and at
// most kKeptMappings of them; the pages stay resident while kept.
constexpr size_t kKeptMappings = 4;

struct Mapping {
  void* data;
  size_t capacity;
};

class KeptMappings {
 public:
  // The largest kept mapping when it holds at least `n` bytes; else none.
  std::optional<Mapping> take(size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    size_t best = kept_.size();
    for (size_t i = 0; i < kept_.size(); ++i) {
      if (kept_[i].capacity >= n && (best == kept_.size() || kept_[i].capacity > kept_[best].capacity)) best = i;
    }
    if (best == kept_.size()) return std::nullopt;
    Mapping m = kept_[best];
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
    bytes_ -= m.capacity;
    return m;
  }
  // Keeps `m`, or its first part when it alone is larger than the limit,
  // giving back the smallest kept mappings to make room; what is not kept
  // is unmapped.
  void give(Mapping m) {
    std::lock_guard<std::mutex> g(mu_);
    const size_t fits = limit_ / kHugePage * kHugePage;
    if (m.capacity > fits) {
      if (fits < kMapThreshold) {
        ::munmap(m.data, m.capacity);
        return;
      }
      ::munmap(static_cast<char*>(m.data) + fits, m.capacity - fits);
      m.capacity = fits;
    }
    while (!kept_.empty() && (bytes_ + m.capacity > limit_ || kept_.size() >= kKeptMappings)) {
      const size_t smallest = smallest_index();
      if (kept_[smallest].capacity > m.capacity) break;
      drop(smallest);
    }
    if (bytes_ + m.capacity <= limit_ && kept_.size() < kKeptMappings) {
      kept_.push_back(m);
      bytes_ += m.capacity;
      return;
    }
    ::munmap(m.data, m.capacity);
  }
  void set_limit(size_t bytes) {
    std::lock_guard<std::mutex> g(mu_);
    limit_ = bytes;
    while (bytes_ > limit_) drop(smallest_index());
  }
  size_t bytes() {
    std::lock_guard<std::mutex> g(mu_);
    return bytes_;
  }

 private:
  size_t smallest_index() const {
    size_t smallest = 0;
    for (size_t i = 1; i < kept_.size(); ++i) {
      if (kept_[i].capacity < kept_[smallest].capacity) smallest = i;
    }
    return smallest;
  }
  void drop(size_t i) {
    ::munmap(kept_[i].data, kept_[i].capacity);
    bytes_ -= kept_[i].capacity;
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  std::mutex mu_;
  std::vector<Mapping> kept_;
  size_t bytes_ = 0;
  size_t limit_ = 0;
};

KeptMappings& kept_mappings() {
  static KeptMappings* kept = new KeptMappings();  // never destroyed: buffers may outlive static destruction
  return *kept;
}

}  // namespace

void ByteBuffer::set_keep_limit(size_t bytes) { kept_mappings().set_limit(bytes); }

size_t ByteBuffer::kept_bytes() { return kept_mappings().bytes(); }

ByteBuffer::~ByteBuffer() { release(); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void ByteBuffer::release() {
  if (!data_) return;
  if (mapped_) kept_mappings().give(Mapping{data_, capacity_});
  else std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

void ByteBuffer::grow(size_t at_least) {
  size_t want = capacity_ ? capacity_ : 256;
  while (want < at_least) want *= 2;
  if (want < kMapThreshold) {
    void* p = std::realloc(data_, want);
    if (!p) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = want;
    return;
  }
  want = round_up(want, kHugePage);
  if (!mapped_) {
    void* p;
    if (std::optional<Mapping> kept = kept_mappings().take(want)) {
      p = kept->data;
      want = kept->capacity;
    } else {
      p = map_bytes(want);
      advise_huge(p, want);
    }
    if (size_) std::memcpy(p, data_, size_);
    std::free(data_);
    data_ = static_cast<char*>(p);
  } else {
    void* p = ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    advise_huge(p, want);
    data_ = static_cast<char*>(p);
  }
  capacity_ = want;
  mapped_ = true;
}

char* ByteBuffer::extend(size_t n) {
  if (capacity_ - size_ < n) grow(size_ + n);
  char* at = data_ + size_;
  size_ += n;
  return at;
}

void ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
}

}  // namespace vmr
