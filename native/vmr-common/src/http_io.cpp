#include "vmr/common/http_io.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "vmr/common/files.h"

namespace vmr {

BufReader::BufReader(int fd, size_t capacity) : fd_(fd), buf_(capacity, '\0') {}

Status BufReader::fill() {
  while (true) {
    ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return {};
    }
    if (n == 0) {
      eof_ = true;
      return {};
    }
    if (errno == EINTR) continue;
    return make_error(os_error_text(errno));
  }
}

Result<bool> BufReader::read_byte(char& out) {
  if (pos_ == len_) {
    if (eof_) return false;
    VMR_TRY(fill());
    if (eof_) return false;
  }
  out = buf_[pos_++];
  return true;
}

Result<bool> BufReader::read_exact(size_t n, std::string& out) {
  while (n > 0) {
    if (pos_ == len_) {
      if (eof_) return false;
      VMR_TRY(fill());
      if (eof_) return false;
    }
    size_t take = std::min(n, len_ - pos_);
    out.append(buf_.data() + pos_, take);
    pos_ += take;
    n -= take;
  }
  return true;
}

Status send_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

BufWriter::BufWriter(int fd, size_t capacity) : fd_(fd), capacity_(capacity) {
  buf_.reserve(capacity);
}

Status BufWriter::send_all(std::string_view bytes) { return send_all_fd(fd_, bytes); }

Status BufWriter::write(std::string_view bytes) {
  if (buf_.size() + bytes.size() <= capacity_) {
    buf_.append(bytes);
    return {};
  }
  VMR_TRY(flush());
  if (bytes.size() >= capacity_) return send_all(bytes);
  buf_.append(bytes);
  return {};
}

Status BufWriter::flush() {
  if (buf_.empty()) return {};
  Status s = send_all(buf_);
  buf_.clear();
  return s;
}

}  // namespace vmr
