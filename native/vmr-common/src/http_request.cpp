#include "vmr/common/http_request.h"

#include <vector>

#include "vmr/common/text.h"
#include "vmr/common/encoding.h"

namespace vmr {

HeadCollector::Step HeadCollector::push(char c) {
  head_.push_back(c);
  if (head_.size() > kMaxHeadBytes) return Step::TooLarge;
  size_t n = head_.size();
  if (n >= 4 && head_[n - 4] == '\r' && head_[n - 3] == '\n' && head_[n - 2] == '\r' &&
      head_[n - 1] == '\n') {
    return Step::Complete;
  }
  return Step::NeedMore;
}

uint64_t parse_content_length(std::string_view value) { return parse_whole_number(value).value_or(0); }

namespace {

// Splits at every CR LF; the piece after the last separator is kept too.
std::vector<std::string_view> split_crlf(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t at = s.find("\r\n", start);
    if (at == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, at - start));
    start = at + 2;
  }
}

}  // namespace

HttpRequest parse_request_head(std::string_view raw) {
  HttpRequest req;
  std::string head = utf8_lossy(raw);
  std::vector<std::string_view> lines = split_crlf(head);

  // Request line: pieces split at every single space.
  std::string_view first = lines.empty() ? std::string_view() : lines[0];
  std::string_view pieces[3];
  {
    size_t idx = 0, start = 0;
    while (idx < 3) {
      size_t sp = first.find(' ', start);
      pieces[idx++] = first.substr(start, sp == std::string_view::npos ? std::string_view::npos
                                                                       : sp - start);
      if (sp == std::string_view::npos) break;
      start = sp + 1;
    }
  }
  req.method = std::string(pieces[0]);
  req.target = std::string(pieces[1]);
  req.keep_alive = pieces[2] != "HTTP/1.0";

  bool token_taken = false;
  bool seen_length = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = ascii_lower(line.substr(0, colon));
    std::string_view value = trim_unicode_space(line.substr(colon + 1));
    if (name == "accept") {
      req.accept = ascii_lower(value);
    } else if (name == "origin") {
      req.origin = std::string(value);
    } else if (name == "connection") {
      req.keep_alive = !ascii_iequals(value, "close");
    } else if (name == "authorization") {
      if (!token_taken && value.size() >= 7 &&
          (value.substr(0, 7) == "Bearer " || value.substr(0, 7) == "bearer ")) {
        req.token = std::string(trim_unicode_space(value.substr(7)));
        token_taken = true;
      }
    } else if (name == "content-length") {
      const uint64_t n = parse_content_length(value);
      // 0 comes back for anything that is not a number as well.
      const bool number = n != 0 || (!value.empty() && value.find_first_not_of("+0") == std::string_view::npos &&
                                     value != "+");
      if (!number || (seen_length && n != req.content_length)) req.bad_content_length = true;
      req.content_length = n;
      seen_length = true;
    } else if (name == "transfer-encoding") {
      req.transfer_encoding = true;
    } else if (name == "x-velmora-token") {
      // An explicit token header always wins over a Bearer line.
      req.token = std::string(value);
      token_taken = true;
    } else if (name == "access-control-request-private-network") {
      req.private_network = ascii_iequals(value, "true");
    }
  }
  return req;
}

}  // namespace vmr
