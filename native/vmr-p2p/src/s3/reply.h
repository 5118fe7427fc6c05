// Reading one S3 reply off a connection, and the error text of a refusal.
//
// A reply is read by the shared HTTP reply reader with the head's framing:
// its body ends where its head says (Content-Length, else chunked framing,
// else when the server closes the connection; statuses 1xx, 204 and 304 carry
// no body). So a keep-alive server never holds the client until its
// time-out, and a body that stops short of what the head announced is an
// error, never a whole reply. No reply is read past S3_REPLY_CAP bytes; the
// reader's messages name "the mailbox".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vmr/common/http_reply.h"
#include "vmr/common/result.h"

namespace vmr::s3 {

inline constexpr size_t S3_REPLY_CAP = 9437184;  // 9 MiB

using S3Reply = HttpReply;

// Takes the bytes of one reply as they arrive (see vmr/common/http_reply.h).
class ReplyReader : public HttpReplyReader {
 public:
  ReplyReader() : HttpReplyReader("the mailbox", S3_REPLY_CAP, ReplyFraming::Head) {}
};

// A whole reply, read until the connection closed.
Result<S3Reply> parse_s3_reply(std::string_view bytes);

// The decoded text of the first <tag>...</tag> (tags with attributes do not
// match). &amp; &lt; &gt; &quot; &apos; and numeric character references are
// decoded in one left-to-right pass; anything else stays as written.
std::optional<std::string> xml_field(std::string_view text, std::string_view tag);

// Text the store chose, as a message may carry it: control characters become
// spaces, and past STORE_TEXT_CHARS characters the rest is cut and "…"
// marks the cut.
inline constexpr size_t STORE_TEXT_CHARS = 200;
std::string store_text(std::string_view text);

// "the object store answered {status} {Code}: {Message}" (Code and Message
// through store_text), or
// "the object store answered {status}" when the body names neither. For a
// RequestTimeTooSkewed refusal, "; this machine's clock reads {amz_date}" is
// added when the request time is known.
std::string s3_error_from_reply(uint16_t status, std::string_view body, std::string_view amz_date = {});

}  // namespace vmr::s3
