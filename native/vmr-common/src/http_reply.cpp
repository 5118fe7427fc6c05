/*
 * Assembles one HTTP reply from bytes fed in pieces of any size. feed keeps them in buf_ up to the
 * cap, and once the blank line is there parse_head settles whether chunks, a length or the end of
 * the stream bounds the body. Whole chunks are decoded as they arrive; other bodies are cut out of
 * buf_ by finish. finish moves the body away, so it is meant to be called once, after the last
 * feed.
 */
#include "vmr/common/http_reply.h"

#include "vmr/common/encoding.h"
#include "vmr/common/text.h"

namespace vmr {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The status of a status line: its second piece between runs of white space.
std::optional<uint16_t> status_of(std::string_view line) {
  std::string_view pieces[2];
  size_t found = 0;
  size_t i = 0;
  while (i < line.size() && found < 2) {
    size_t n;
    while (i < line.size() && (n = unicode_space_len(line, i)) > 0) i += n;
    const size_t start = i;
    while (i < line.size() && unicode_space_len(line, i) == 0) ++i;
    // For HTTP/1.1 200 OK the pieces are HTTP/1.1 and 200; the loop stops there and the reason
    // text is not looked at.
    if (i > start) pieces[found++] = line.substr(start, i - start);
  }
  if (found < 2) return std::nullopt;
  std::optional<uint64_t> v = parse_whole_number(pieces[1]);
  // The number is parsed as 64 bits, so 65536 is turned down here instead of being cut to 0.
  if (!v || *v > 0xffff) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

// The next line of `rest` (up to LF, a CR before it dropped); false at the end.
bool next_line(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  const size_t lf = rest.find('\n');
  line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

}  // namespace

HttpReplyReader::HttpReplyReader(std::string peer, size_t cap, ReplyFraming framing)
    : peer_(std::move(peer)), cap_(cap), framing_(framing) {}

Error HttpReplyReader::error(std::string_view what) const { return make_error(peer_ + " " + std::string(what)); }

Status HttpReplyReader::feed(std::string_view bytes) {
  // Bytes after a complete reply are dropped and do not count towards the cap.
  if (complete_) return {};
  const size_t old = buf_.size();
  buf_.append(bytes);
  if (buf_.size() > cap_)
    return error("answered more than " + std::to_string(cap_) + " bytes \xE2\x80\x94 refusing to read on");
  if (!head_done_) {
    // The blank line may be split between two pieces, so the search starts three bytes back: with
    // 100 bytes held before, at 97.
    const size_t end = buf_.find(kHeadEnd, old >= 3 ? old - 3 : 0);
    if (end == std::string::npos) return {};
    VMR_TRY(parse_head(end));
  }
  if (complete_ || framing_ == ReplyFraming::ToClose) return {};
  if (chunked_) return advance_chunks();
  if (content_length_ && buf_.size() - body_start_ >= *content_length_) complete_ = true;
  return {};
}

Status HttpReplyReader::parse_head(size_t head_end) {
  head_done_ = true;
  body_start_ = head_end + kHeadEnd.size();
  chunk_pos_ = body_start_;
  const std::string_view raw = std::string_view(buf_).substr(0, head_end);
  // Holds the repaired text that head then points into. Repair can change the length, which is why
  // the body's start was taken from the raw bytes above.
  std::string lossy;
  std::string_view head = raw;
  if (!is_valid_utf8(raw)) {
    lossy = utf8_lossy(raw);
    head = lossy;
  }
  std::string_view first;
  next_line(head, first);
  std::optional<uint16_t> status = status_of(first);
  if (!status) return error("sent no status line");
  status_ = *status;
  // Read to the close, the header lines have no say: even a chunked body is returned as it came.
  if (framing_ == ReplyFraming::ToClose) return {};

  std::string_view line;
  while (next_line(head, line)) {
    if (line.empty()) continue;
    const std::string l = ascii_lower(line);
    // 18 is the length of the name with its colon, as 15 is for content-length below, so only the
    // value is searched.
    if (l.rfind("transfer-encoding:", 0) == 0 && l.find("chunked", 18) != std::string::npos) chunked_ = true;
    if (l.rfind("content-length:", 0) == 0) {
      std::optional<uint64_t> v = parse_whole_number(trim_ascii_space(std::string_view(l).substr(15)));
      // Two different lengths leave the body to the end of the stream.
      if (!v || (content_length_ && *content_length_ != *v)) {
        content_length_.reset();
      } else {
        content_length_ = v;
      }
    }
  }
  // These statuses have no body, whatever length the head announced.
  if ((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304) complete_ = true;
  return {};
}

// Decodes each whole chunk from chunk_pos_ on. A partial one is left in place and its size line is
// read again at the next feed; missing_ keeps the error that finish reports if no more comes.
Status HttpReplyReader::advance_chunks() {
  while (true) {
    const std::string_view rest = std::string_view(buf_).substr(chunk_pos_);
    const size_t crlf = rest.find("\r\n");
    if (rest.size() < 2 || crlf == std::string_view::npos) {
      missing_ = "a chunked body ended mid-header";
      return {};
    }
    std::string_view size_line = rest.substr(0, crlf);
    // Drops a chunk extension: 1a;x=1 is read as 1a, which is 26 bytes.
    size_line = trim_ascii_space(size_line.substr(0, size_line.find(';')));
    std::optional<uint64_t> size = parse_hex_number(size_line);
    if (!size) return make_error("a chunked body had no length");
    // The zero chunk ends the reply at once; trailer lines after it are not waited for.
    if (*size == 0) {
      complete_ = true;
      return {};
    }
    const size_t data = crlf + 2;
    // Compared by subtraction, because data plus a size near the 64-bit limit would wrap round.
    if (rest.size() - data < *size) {
      missing_ = "a chunked body was cut short";
      return {};
    }
    const size_t next = data + *size;
    // The CR LF after the data; wait for it unless the stream ends.
    if (rest.size() - next < 2) {
      missing_ = "a chunked body ended mid-header";
      return {};
    }
    decoded_.append(rest.substr(data, *size));
    chunk_pos_ += next + 2;
  }
}

Result<HttpReply> HttpReplyReader::finish() {
  if (!head_done_) return error("sent no complete header");
  HttpReply r;
  r.status = status_;
  if (framing_ == ReplyFraming::Head) {
    if (complete_ && (status_ < 200 || status_ == 204 || status_ == 304)) return r;
    if (chunked_) {
      if (!complete_) return make_error(missing_.empty() ? "a chunked body ended mid-header" : missing_);
      r.body = std::move(decoded_);
      return r;
    }
    if (content_length_) {
      if (buf_.size() - body_start_ < *content_length_) return error("reply was cut short");
      // Bytes past the announced length are cut off and do not reach the body.
      buf_.resize(body_start_ + static_cast<size_t>(*content_length_));
    }
  }
  r.body = take_body_bytes();
  return r;
}

std::string HttpReplyReader::take_body_bytes() {
  buf_.erase(0, body_start_);
  body_start_ = 0;
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

}  // namespace vmr
