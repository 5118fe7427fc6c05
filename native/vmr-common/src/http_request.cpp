#include "vmr/common/http_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

#include "vmr/common/text.h"
#include "vmr/common/encoding.h"

namespace vmr {

HeadCollector::Step HeadCollector::push(std::string_view bytes, size_t& taken) {
  // Never more than one byte past the limit is kept; the blank line is
  // looked for from where the new bytes could have begun it.
  size_t before = head_.size();
  size_t take = std::min(bytes.size(), kMaxHeadBytes + 1 - before);
  head_.append(bytes.data(), take);
  size_t at = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
  if (at != std::string::npos && at + 4 <= kMaxHeadBytes) {
    taken = at + 4 - before;
    head_.resize(at + 4);
    return Step::Complete;
  }
  taken = take;
  return head_.size() > kMaxHeadBytes ? Step::TooLarge : Step::NeedMore;
}

bool host_names_this_machine(std::string_view host, const std::vector<std::string>& also) {
  // The name, and a port of 1 to 5 digits when one follows.
  std::string_view name = host;
  std::string_view port;
  bool has_port = false;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      has_port = true;
    }
    in6_addr a6{};
    if (::inet_pton(AF_INET6, std::string(name).c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) name = "::1";
  } else {
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      has_port = true;
    }
  }
  if (has_port && (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)) {
    return false;
  }
  if (name.empty()) return false;
  if (name == "::1" || ascii_iequals(name, "localhost")) return true;
  in_addr a4{};
  if (::inet_pton(AF_INET, std::string(name).c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127) return true;
  for (const std::string& other : also) {
    if (!other.empty() && ascii_iequals(name, other)) return true;
  }
  return false;
}

uint64_t parse_content_length(std::string_view value) { return parse_whole_number(value).value_or(0); }

namespace {

bool is_ascii(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// trim_unicode_space of a header value; the usual one (ASCII spaces before
// it, a printable ASCII character at either end) without the scan for the
// other spaces, which neither end can then begin or end.
std::string_view trim_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  auto printable = [](char c) { return c > ' ' && c < 0x7f; };
  if (!v.empty() && printable(v.front()) && printable(v.back())) return v;
  return trim_unicode_space(v);
}

}  // namespace

HttpRequest parse_request_head(std::string_view raw) {
  HttpRequest req;
  // Invalid UTF-8 is read with replacement characters; a valid head (the
  // usual case) is read where it lies.
  std::string lossy;
  std::string_view head = raw;
  if (!is_ascii(raw) && !is_valid_utf8(raw)) {
    lossy = utf8_lossy(raw);
    head = lossy;
  }
  // Lines end at every CR LF; the piece after the last one is a line too.
  size_t line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);

  // Request line: pieces split at every single space.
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
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim_value(line.substr(colon + 1));
    if (ascii_iequals(name, "accept")) {
      req.accept = ascii_lower(value);
    } else if (ascii_iequals(name, "origin")) {
      req.origin = std::string(value);
    } else if (ascii_iequals(name, "connection")) {
      req.keep_alive = !ascii_iequals(value, "close");
    } else if (ascii_iequals(name, "authorization")) {
      if (!token_taken && value.size() >= 7 &&
          (value.substr(0, 7) == "Bearer " || value.substr(0, 7) == "bearer ")) {
        req.token = std::string(trim_unicode_space(value.substr(7)));
        token_taken = true;
      }
    } else if (ascii_iequals(name, "content-length")) {
      const uint64_t n = parse_content_length(value);
      // 0 comes back for anything that is not a number as well.
      const bool number = n != 0 || (!value.empty() && value.find_first_not_of("+0") == std::string_view::npos &&
                                     value != "+");
      if (!number || (seen_length && n != req.content_length)) req.bad_content_length = true;
      req.content_length = n;
      seen_length = true;
    } else if (ascii_iequals(name, "transfer-encoding")) {
      req.transfer_encoding = true;
    } else if (ascii_iequals(name, "host")) {
      req.host = std::string(value);
    } else if (ascii_iequals(name, "x-velmora-token")) {
      // An explicit token header always wins over a Bearer line.
      req.token = std::string(value);
      token_taken = true;
    } else if (ascii_iequals(name, "access-control-request-private-network")) {
      req.private_network = ascii_iequals(value, "true");
    }
  }
  return req;
}

}  // namespace vmr
