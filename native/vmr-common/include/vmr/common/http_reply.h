// Reading one HTTP/1.1 reply as a client, as the reply's bytes arrive.
//
// The caller owns the connection and its read loop: it feeds every piece it
// reads and stops when the reader is complete or the stream ends, then asks
// for the reply. The reader never does I/O, so the same code serves a plain
// socket and a TLS stream, and is tested without either.
//
// The head ends at the first CR LF CR LF. Its first line (up to the first LF,
// a CR before it dropped, invalid UTF-8 replaced) is split at runs of Unicode
// white space; the second piece, a decimal number of at most 65535 with an
// optional '+', is the status. Where the body ends depends on the framing the
// caller chose (ReplyFraming). No more than `cap` bytes, the head included,
// are taken.
//
// Errors name the peer the caller gave, e.g. with "the mailbox":
//   "the mailbox answered more than {cap} bytes — refusing to read on"
//   "the mailbox sent no complete header"
//   "the mailbox sent no status line"
//   "the mailbox reply was cut short"   (fewer bytes than Content-Length)
// and, for a chunked body, "a chunked body had no length", "a chunked body
// was cut short", "a chunked body ended mid-header".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vmr/common/result.h"

namespace vmr {

struct HttpReply {
  uint16_t status = 0;
  std::string body;  // chunked coding already removed
};

enum class ReplyFraming {
  // The head says where the body ends: Content-Length (two different values
  // leave it to the end of the stream), else chunked coding (a
  // Transfer-Encoding line naming "chunked"; trailers are ignored), else the
  // end of the stream. Statuses 1xx, 204 and 304 carry no body. The reply is
  // complete as soon as its framing says so, so a server that keeps the
  // connection open does not hold the client until a time-out.
  Head,
  // Every byte after the head, up to the end of the stream, is the body; no
  // header but the status line is read. For a client that asked the server
  // to close the connection after the reply.
  ToClose,
};

class HttpReplyReader {
 public:
  // `peer` begins the reader's error messages ("the data service").
  HttpReplyReader(std::string peer, size_t cap, ReplyFraming framing);

  // Appends bytes; once complete, further bytes are ignored. Fails once more
  // than `cap` bytes were fed, on a head without a status line, and on a
  // malformed chunked body.
  Status feed(std::string_view bytes);
  // True once the head has arrived (status() is then known).
  bool head_complete() const { return head_done_; }
  uint16_t status() const { return status_; }
  // True once the head and the whole body have arrived (Head framing only).
  bool complete() const { return complete_; }
  // The reply; call when complete() or when the stream has ended. A reply
  // that is not complete at the end of the stream fails with what is
  // missing. Leaves the reader empty.
  Result<HttpReply> finish();
  // The bytes fed after the head so far, as they came (chunked coding not
  // removed), for a caller that reads the rest of the body off the stream
  // itself. Call once the head is complete; leaves the reader empty.
  std::string take_body_bytes();

 private:
  Status parse_head(size_t head_end);
  Status advance_chunks();
  Error error(std::string_view what) const;

  std::string peer_;
  size_t cap_;
  ReplyFraming framing_;
  std::string buf_;
  bool head_done_ = false;
  bool complete_ = false;
  size_t body_start_ = 0;
  uint16_t status_ = 0;
  bool chunked_ = false;
  std::optional<uint64_t> content_length_;
  // Chunked decoding state: the offset in buf_ of the next size line, the
  // decoded body so far and, while waiting, what is missing.
  size_t chunk_pos_ = 0;
  std::string decoded_;
  std::string missing_;
};

}  // namespace vmr
