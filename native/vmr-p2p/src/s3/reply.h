// Reading one S3 reply off a connection, and the error text of a refusal.
//
// A reply's body ends where its head says: by Content-Length, else by chunked
// framing, else when the server closes the connection. Statuses 1xx, 204 and
// 304 carry no body. So a keep-alive server never holds the client until its
// time-out, and a body that stops short of what the head announced is an
// error, never a whole reply. No reply is read past S3_REPLY_CAP bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vmr/common/result.h"

namespace vmr::s3 {

inline constexpr size_t S3_REPLY_CAP = 9437184;  // 9 MiB

struct S3Reply {
  uint16_t status = 0;
  std::string body;  // chunked coding already removed
};

// Takes the bytes of one reply as they arrive.
class ReplyReader {
 public:
  // Appends bytes; fails once the reply grows past S3_REPLY_CAP, or on a
  // head without a status line or a malformed chunked body.
  Status feed(std::string_view bytes);
  // True once the head and the whole body have arrived.
  bool complete() const { return complete_; }
  // The reply; call when complete() or when the stream has ended. A reply
  // that is not complete at the end of the stream fails with what is missing.
  Result<S3Reply> finish();

 private:
  Status parse_head(size_t head_end);
  Status advance_chunks();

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

// A whole reply, read until the connection closed.
Result<S3Reply> parse_s3_reply(std::string_view bytes);

// The decoded text of the first <tag>...</tag> (tags with attributes do not
// match). &amp; &lt; &gt; &quot; &apos; and numeric character references are
// decoded in one left-to-right pass; anything else stays as written.
std::optional<std::string> xml_field(std::string_view text, std::string_view tag);

// "the object store answered {status} {Code}: {Message}", or
// "the object store answered {status}" when the body names neither. For a
// RequestTimeTooSkewed refusal, "; this machine's clock reads {amz_date}" is
// added when the request time is known.
std::string s3_error_from_reply(uint16_t status, std::string_view body, std::string_view amz_date = {});

}  // namespace vmr::s3
