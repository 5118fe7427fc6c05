#include "s3/reply.h"

#include <vector>

#include "vmr/common/encoding.h"
#include "vmr/common/text.h"

namespace vmr::s3 {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal with an optional '+', no more than `max`.
std::optional<uint64_t> parse_dec(std::string_view s, uint64_t max) {
  auto v = parse_whole_number(s);
  if (!v || *v > max) return std::nullopt;
  return v;
}

std::optional<uint64_t> parse_hex(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (v >> 60) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

// The code point of "#123" or "#x7B" when it is a character XML allows.
std::optional<uint32_t> numeric_reference(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::optional<uint64_t> v;
  if (name[1] == 'x' || name[1] == 'X') {
    std::string_view digits = name.substr(2);
    if (digits.empty() || digits.size() > 8 || digits.front() == '+') return std::nullopt;
    v = parse_hex(digits);
  } else {
    std::string_view digits = name.substr(1);
    if (digits.size() > 10 || digits.front() == '+') return std::nullopt;
    v = parse_dec(digits, 0xFFFFFFFFull);
  }
  if (!v || *v == 0 || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

}  // namespace

Status ReplyReader::feed(std::string_view bytes) {
  if (complete_) return {};
  size_t old = buf_.size();
  buf_.append(bytes);
  if (buf_.size() > S3_REPLY_CAP)
    return make_error("the mailbox answered more than " + std::to_string(S3_REPLY_CAP) +
                      " bytes — refusing to read on");
  if (!head_done_) {
    size_t from = old >= 3 ? old - 3 : 0;
    size_t end = buf_.find("\r\n\r\n", from);
    if (end == std::string::npos) return {};
    VMR_TRY(parse_head(end));
  }
  if (complete_) return {};
  if (chunked_) return advance_chunks();
  if (content_length_ && buf_.size() - body_start_ >= *content_length_) complete_ = true;
  return {};
}

Status ReplyReader::parse_head(size_t head_end) {
  head_done_ = true;
  body_start_ = head_end + 4;
  chunk_pos_ = body_start_;
  std::string head = utf8_lossy(std::string_view(buf_).substr(0, head_end));
  std::vector<std::string_view> lines;
  std::string_view rest = head;
  while (true) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  // Status: the second white-space separated word of the first line.
  std::string_view first = lines.empty() ? std::string_view() : lines[0];
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < first.size()) {
    while (i < first.size() && is_space(first[i])) ++i;
    size_t j = i;
    while (j < first.size() && !is_space(first[j])) ++j;
    if (j > i) words.push_back(first.substr(i, j - i));
    i = j;
  }
  std::optional<uint64_t> status = words.size() >= 2 ? parse_dec(words[1], 65535) : std::nullopt;
  if (!status) return make_error("the mailbox sent no status line");
  status_ = static_cast<uint16_t>(*status);
  for (size_t k = 1; k < lines.size(); ++k) {
    if (lines[k].empty()) continue;
    std::string l = ascii_lower(lines[k]);
    if (l.rfind("transfer-encoding:", 0) == 0 && l.find("chunked", 18) != std::string::npos) chunked_ = true;
    if (l.rfind("content-length:", 0) == 0) {
      auto v = parse_dec(trim(std::string_view(l).substr(15)), UINT64_MAX);
      // Two different lengths leave the body to the end of the stream.
      if (!v || (content_length_ && *content_length_ != *v)) {
        content_length_.reset();
      } else {
        content_length_ = v;
      }
    }
  }
  if ((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304) complete_ = true;
  return {};
}

Status ReplyReader::advance_chunks() {
  while (true) {
    std::string_view rest = std::string_view(buf_).substr(chunk_pos_);
    size_t crlf = rest.find("\r\n");
    if (rest.size() < 2 || crlf == std::string_view::npos) {
      missing_ = "a chunked body ended mid-header";
      return {};
    }
    std::string_view size_line = rest.substr(0, crlf);
    size_line = trim(size_line.substr(0, size_line.find(';')));
    std::optional<uint64_t> size = parse_hex(size_line);
    if (!size) return make_error("a chunked body had no length");
    if (*size == 0) {
      complete_ = true;
      return {};
    }
    size_t data = crlf + 2;
    if (rest.size() - data < *size) {
      missing_ = "a chunked body was cut short";
      return {};
    }
    size_t next = data + *size;
    // The CR LF after the data; wait for it unless the stream ends.
    if (rest.size() - next < 2) {
      missing_ = "a chunked body ended mid-header";
      return {};
    }
    decoded_.append(rest.substr(data, *size));
    chunk_pos_ += next + 2;
  }
}

Result<S3Reply> ReplyReader::finish() {
  if (!head_done_) return make_error("the mailbox sent no complete header");
  S3Reply r;
  r.status = status_;
  if (complete_ && (status_ < 200 || status_ == 204 || status_ == 304)) return r;
  if (chunked_) {
    if (!complete_) return make_error(missing_.empty() ? "a chunked body ended mid-header" : missing_);
    r.body = std::move(decoded_);
    return r;
  }
  std::string_view body = std::string_view(buf_).substr(body_start_);
  if (content_length_) {
    if (body.size() < *content_length_) return make_error("the mailbox reply was cut short");
    body = body.substr(0, *content_length_);
  }
  r.body = std::string(body);
  return r;
}

Result<S3Reply> parse_s3_reply(std::string_view bytes) {
  ReplyReader reader;
  VMR_TRY(reader.feed(bytes));
  return reader.finish();
}

std::optional<std::string> xml_field(std::string_view text, std::string_view tag) {
  std::string open(1, '<');
  open.append(tag).push_back('>');
  std::string close("</");
  close.append(tag).push_back('>');
  size_t a = text.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  size_t b = text.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view raw = text.substr(a, b - a);
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] == '&') {
      size_t semi = raw.find(';', i + 1);
      if (semi != std::string_view::npos && semi - i <= 12) {
        std::string_view name = raw.substr(i + 1, semi - i - 1);
        const char* named = name == "amp" ? "&" : name == "lt" ? "<" : name == "gt" ? ">"
                          : name == "quot" ? "\"" : name == "apos" ? "'" : nullptr;
        if (named) {
          out += named;
          i = semi + 1;
          continue;
        }
        if (auto cp = numeric_reference(name)) {
          append_utf8(*cp, out);
          i = semi + 1;
          continue;
        }
      }
    }
    out.push_back(raw[i++]);
  }
  return out;
}

std::string s3_error_from_reply(uint16_t status, std::string_view body, std::string_view amz_date) {
  std::string text = utf8_lossy(body);
  auto code = xml_field(text, "Code");
  auto message = xml_field(text, "Message");
  bool named = (code && !code->empty()) || (message && !message->empty());
  if (!named) return "the object store answered " + std::to_string(status);
  std::string out = "the object store answered " + std::to_string(status) + " " + code.value_or("") + ": " +
                    message.value_or("");
  if (code && *code == "RequestTimeTooSkewed" && !amz_date.empty())
    out += "; this machine's clock reads " + std::string(amz_date);
  return out;
}

}  // namespace vmr::s3
