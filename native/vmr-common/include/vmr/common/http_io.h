// Buffered blocking socket I/O of one HTTP connection.
//
// A connection reads through one 8 KiB buffer and writes through another.
// The reader lets its caller look at what it has buffered and take only the
// bytes of the head, so that nothing past the blank line is consumed; the
// leftover bytes stay for the body or the next pipelined request. The writer keeps small writes in its buffer and sends
// anything larger than its free space straight to the socket after flushing,
// so a response goes out in order with few system calls. Neither class owns
// the descriptor.
#pragma once

#include <chrono>
#include <optional>

#include <cstddef>
#include <string>
#include <string_view>

#include "vmr/common/result.h"

namespace vmr {

class BufReader {
 public:
  explicit BufReader(int fd, size_t capacity = 8192);
  // Bytes read off the socket before this reader took it over: they are
  // read first, as if buffered (the buffer grows to hold them).
  void preload(std::string_view bytes);
  // One byte; 0 bytes read = the peer closed (eof() then answers true).
  // An error value for a failed read, the idle time-out included.
  Result<bool> read_byte(char& out);
  // Reads from the socket only when nothing is buffered: false when the
  // peer closed. An error value as read_byte.
  Result<bool> await_bytes();
  // The bytes read and not yet taken, and taking the first n of them.
  std::string_view buffered() const { return std::string_view(buf_).substr(pos_, len_ - pos_); }
  void consume(size_t n) { pos_ += n; }
  // Appends exactly n bytes to out; false when the peer closed first.
  Result<bool> read_exact(size_t n, std::string& out);
  // Reads that need the socket fail once `deadline` has passed (the
  // socket's receive time-out is shortened to the time left before each
  // read); none: the socket's own time-out alone applies.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  Status fill();  // refills an empty buffer; sets eof_ on a zero read
  void set_receive_timeout(long long ms);
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  long long idle_timeout_ms_ = -1;  // the socket's own receive time-out, read once
  long long receive_timeout_ms_ = -1;  // the time-out the socket has now (0: none)
};

class BufWriter {
 public:
  explicit BufWriter(int fd, size_t capacity = 8192);
  // A writer that appends everything to *sink instead of a socket (a reply
  // put together before it is sent).
  explicit BufWriter(std::string* sink) : fd_(-1), capacity_(0), sink_(sink) {}
  Status write(std::string_view bytes);
  Status flush();

 private:
  Status send_all(std::string_view bytes);
  int fd_;
  std::string buf_;
  size_t capacity_;
  std::string* sink_ = nullptr;
};

// Writes every byte to a socket (MSG_NOSIGNAL: a gone peer is an error, never
// a signal).
Status send_all_fd(int fd, std::string_view bytes);

}  // namespace vmr
