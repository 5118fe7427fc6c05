/*
 * Buffers reads and writes on a socket. The reader hands out the bytes between pos_ and len_ and
 * refills with one recv when none are left; an optional deadline bounds a series of such reads
 * through the socket's receive time-out. The end of the stream is no error: it is kept in eof_ and
 * reported as false. The writer gathers small pieces in order, and they stay in memory until flush
 * or until a piece no longer fits.
 */
#include "vmr/common/http_io.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "vmr/common/files.h"

namespace vmr {

BufReader::BufReader(int fd, size_t capacity) : fd_(fd), buf_(capacity, '\0') {}

// Puts the bytes behind those still unread. The unread part is copied out first because it lies in
// the buffer that is rewritten here.
void BufReader::preload(std::string_view bytes) {
  std::string rest(buffered());
  rest.append(bytes);
  if (buf_.size() < rest.size()) buf_.resize(rest.size());
  rest.copy(buf_.data(), rest.size());
  pos_ = 0;
  len_ = rest.size();
}

void BufReader::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  deadline_ = deadline;
}

void BufReader::set_receive_timeout(long long ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  receive_timeout_ms_ = ms;
}

Status BufReader::fill() {
  while (true) {
    // Negative means not asked yet. The socket's own setting is read before the first change to
    // it, since it is the idle limit to go back to when no deadline is set.
    if (idle_timeout_ms_ < 0) {
      timeval tv{};
      socklen_t len = sizeof tv;
      idle_timeout_ms_ = ::getsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) == 0
                             ? static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000
                             : 0;
      receive_timeout_ms_ = idle_timeout_ms_;
    }
    if (deadline_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      // Less than one millisecond counts as 0 and fails here, because a time-out of 0 would let
      // the socket wait without limit.
      if (left.count() <= 0) return make_error("the request took too long to arrive");
      long long wait = left.count();
      if (idle_timeout_ms_ > 0 && idle_timeout_ms_ < wait) wait = idle_timeout_ms_;
      // The socket's time-out is changed only when a read could outlast the
      // deadline or would wake far too early; a read that times out before
      // the deadline just reads again. Successive requests on one connection
      // thus reuse one setting instead of two system calls each.
      if (receive_timeout_ms_ == 0 || receive_timeout_ms_ > wait || receive_timeout_ms_ < wait / 2) {
        // With 3000 ms left, a setting of 2000 is kept, while 5000 or 1000 is replaced.
        set_receive_timeout(wait);
      }
    } else if (receive_timeout_ms_ != idle_timeout_ms_) {
      set_receive_timeout(idle_timeout_ms_);
    }
    // Overwrites the buffer from its start, so fill may run only when every byte has been
    // consumed.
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
    // A read that waited less than the idle time-out stopped for the
    // deadline, which the next round checks; one that waited the idle
    // time-out fails here.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && deadline_ &&
        (idle_timeout_ms_ == 0 || receive_timeout_ms_ < idle_timeout_ms_)) {
      continue;
    }
    return make_error(os_error_text(errno));
  }
}

Result<bool> BufReader::read_byte(char& out) {
  if (pos_ == len_) {
    if (eof_) return false;
    VMR_TRY(fill());
    // fill also succeeds at the end of the stream, when the buffer holds nothing new.
    if (eof_) return false;
  }
  out = buf_[pos_++];
  return true;
}

Result<bool> BufReader::await_bytes() {
  if (pos_ == len_) {
    if (eof_) return false;
    VMR_TRY(fill());
    if (eof_) return false;
  }
  return true;
}

// Bytes are appended as they come, so after false or an error out may hold part of the n bytes.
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
    // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE. A send may take
    // only part; the loop goes on with the rest.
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
  if (sink_) {
    sink_->append(bytes);
    return {};
  }
  if (buf_.size() + bytes.size() <= capacity_) {
    buf_.append(bytes);
    return {};
  }
  // Held bytes go first to keep the order. A piece as large as the buffer is then sent directly,
  // without a copy.
  VMR_TRY(flush());
  if (bytes.size() >= capacity_) return send_all(bytes);
  buf_.append(bytes);
  return {};
}

Status BufWriter::flush() {
  if (buf_.empty()) return {};
  Status s = send_all(buf_);
  // Cleared after a failure too: part may have gone out, and a second flush would repeat it.
  buf_.clear();
  return s;
}

}  // namespace vmr
