/*
 * Reads one HTTP request: waits for its first bytes, gathers the head up to the blank line, then
 * reads the body that Content-Length announces. A connection with nothing buffered is registered
 * as idle during the wait and can be closed to make room. A refusal carries the status to answer
 * with; a closed peer or an oversized head gives a result that is neither request nor refusal.
 */
#include "vmr/common/http_read.h"

#include <chrono>

#include "vmr/common/http_connection.h"

namespace vmr {

namespace {

RequestRead refused(uint16_t status, std::string message) {
  RequestRead r;
  r.kind = RequestRead::Kind::Refused;
  r.status = status;
  r.message = std::move(message);
  return r;
}

std::chrono::steady_clock::time_point in_seconds(int seconds) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

// Lifts the deadline on every way out, errors included, so that it does not carry over to later
// reads.
struct ClearDeadline {
  BufReader& r;
  ~ClearDeadline() { r.set_deadline(std::nullopt); }
};

// The head must be whole by head_deadline.
Result<RequestRead> read_request_by(BufReader& reader, std::chrono::steady_clock::time_point head_deadline) {
  ClearDeadline clear{reader};
  RequestRead out;
  // One collector per thread: its buffer serves every request it reads.
  thread_local HeadCollector head;
  head.reset();
  reader.set_deadline(head_deadline);
  HeadCollector::Step step = HeadCollector::Step::NeedMore;
  while (step == HeadCollector::Step::NeedMore) {
    VMR_ASSIGN_OR_RETURN(bool got, reader.await_bytes());
    if (!got) return out;  // the peer closed
    size_t taken = 0;
    step = head.push(reader.buffered(), taken);
    // Only bytes of the head are consumed; a body that arrived with it stays buffered for
    // read_exact.
    reader.consume(taken);
  }
  if (step == HeadCollector::Step::TooLarge) return out;

  out.request = parse_request_head(head.bytes());
  const HttpRequest& req = out.request;
  if (req.transfer_encoding)
    return refused(501, "a body with Transfer-Encoding is not read here \xE2\x80\x94 send it with Content-Length");
  if (req.bad_content_length) return refused(400, "Content-Length must be one whole number of bytes");
  if (req.content_length > kMaxBodyBytes)
    return refused(413, "the body is larger than " + std::to_string(kMaxBodyBytes) + " bytes");
  if (req.content_length > 0) {
    // The body gets a time of its own, whatever the head left over.
    reader.set_deadline(in_seconds(kBodyReadTimeoutSeconds));
    out.request.body.reserve(static_cast<size_t>(req.content_length));
    VMR_ASSIGN_OR_RETURN(bool got, reader.read_exact(static_cast<size_t>(req.content_length), out.request.body));
    if (!got) return RequestRead{};
  }
  out.kind = RequestRead::Kind::Request;
  return out;
}

}  // namespace

Result<RequestRead> read_request(BufReader& reader, IdleConnections& idle, int fd) {
  // Starts before the idle wait, so waiting for the first byte uses up the head's time.
  auto head_deadline = in_seconds(kHeadReadTimeoutSeconds);
  if (reader.buffered().empty()) {
    ClearDeadline clear{reader};
    reader.set_deadline(head_deadline);
    uint64_t wait = idle.begin(fd);
    Result<bool> got = reader.await_bytes();
    // Asked before the read's result is looked at, so that a connection closed to make room does
    // not count as a read error. It also ends the registration on every path.
    if (!idle.end(wait)) return RequestRead{};  // closed to make room
    if (!got.ok()) return got.error();
    if (!*got) return RequestRead{};  // the peer closed
  }
  return read_request_by(reader, head_deadline);
}

}  // namespace vmr
