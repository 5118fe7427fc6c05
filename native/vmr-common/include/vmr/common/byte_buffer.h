// A growable run of bytes for large replies that are built piece by piece and
// then written out once (an Arrow stream, its base64 text, JSON rows).
//
// Unlike std::string, growing never zero-fills and never copies what is
// already written: past a small size the bytes live in their own anonymous
// mapping, which grows in place or is moved by the kernel (mremap) and is
// marked for transparent huge pages, so a reply of tens of megabytes costs a
// few dozen page faults rather than thousands. When such a buffer is
// released its mapping is kept (up to 128 MiB in all, process-wide) and the
// next buffer that outgrows malloc takes it, pages and all, so replies of
// similar sizes in a row fault nothing in. The buffer owns its memory; it is
// move-only.
#pragma once

#include <cstddef>
#include <string_view>

namespace vmr {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Makes room for `n` more bytes and returns where they go; their content
  // is unspecified until written. The size grows by `n` at once (see
  // shrink_by for a reservation that was not used in full). Throws
  // std::bad_alloc when no memory is left.
  char* extend(size_t n);
  void append(std::string_view bytes);
  void append(char c) { *extend(1) = c; }
  // Gives back the last `n` bytes of the size (not the memory).
  void shrink_by(size_t n) { size_ -= n < size_ ? n : size_; }
  // Empties the buffer and keeps its memory for reuse.
  void clear() { size_ = 0; }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char* data() const { return data_; }
  std::string_view view() const { return {data_, size_}; }

  // The most bytes released buffers keep for reuse, process-wide (0 keeps
  // nothing, the default). Lowering it gives back what no longer fits at
  // once. Safe to call at any time from any thread.
  static void set_keep_limit(size_t bytes);
  // The bytes kept now (mapped and resident, held by no buffer).
  static size_t kept_bytes();

 private:
  void grow(size_t at_least);
  void release();
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;  // data_ is an anonymous mapping, else from malloc
};

}  // namespace vmr
