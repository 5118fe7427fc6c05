#include "vmr/common/byte_buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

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

}  // namespace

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
  if (mapped_) ::munmap(data_, capacity_);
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
    void* p = map_bytes(want);
    advise_huge(p, want);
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
