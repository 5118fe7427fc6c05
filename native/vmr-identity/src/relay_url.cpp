// A small parser for relay URLs: the hierarchical subset of the WHATWG URL
// standard (scheme "://" [userinfo "@"] host [":" port] path ["?" query]
// ["#" fragment]), normalised as a URL parser keeps a parsed URL so that
// equal URLs give equal texts and a written text reads back unchanged.
//
// What it does not do it refuses instead of guessing: file URLs, URLs with
// no "//" authority (opaque ones like mailto:), empty hosts, and hosts
// outside ASCII (which would need IDNA mapping).
#include <array>
#include <optional>
#include <vector>

#include "ip_text.h"
#include "vmr/common/text.h"
#include "vmr/identity/endpoint_addr.h"

namespace vmr::identity {

namespace {

// Schemes whose URLs always have a host and a path, with their default port.
struct SpecialScheme {
  std::string_view name;
  uint32_t default_port;
};
constexpr SpecialScheme kSpecialSchemes[] = {{"ftp", 21}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Gives -1 for a byte that is no hex digit, so callers must test the sign before using the value.
int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// Bytes outside printable ASCII are always encoded; each set adds its own.
enum class EncodeSet { Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// '%' is in none of the sets, so escapes already in the input pass through untouched. Encoding it
// would turn "%20" into "%2520" on a second parse and break the promise that a written text reads
// back unchanged.
bool must_encode(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  std::string_view extra;
  switch (set) {
    case EncodeSet::Control: return false;
    case EncodeSet::Fragment: extra = " \"<>`"; break;
    case EncodeSet::Query: extra = " \"#<>"; break;
    case EncodeSet::SpecialQuery: extra = " \"#<>'"; break;
    case EncodeSet::Path: extra = " \"#<>?`{}"; break;
    case EncodeSet::Userinfo: extra = " \"#<>?`{}/:;=@[\\]^|"; break;
  }
  return extra.find(static_cast<char>(c)) != std::string_view::npos;
}

void percent_encode(std::string_view s, EncodeSet set, std::string& out) {
  static const char* hex = "0123456789ABCDEF";
  // The loop variable is unsigned so that bytes from 0x80 up give a table index of 0 to 15; byte
  // 0xE2 becomes "%E2".
  for (unsigned char c : s) {
    if (!must_encode(c, set)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs both hex digits inside the text; a broken one such as "%4" or "%zz" is
    // copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Returns at least one part, even for empty text, so callers may use back() freely. A trailing
// separator yields an empty last part: "a." gives "a" and "".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// An IPv4 part as URL hosts write it: "0x" hex, a leading 0 for octal, else
// decimal; values beyond any valid address saturate.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  // Only text empty from the start is refused: "0x" leaves no digits after its prefix and counts
  // as 0.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : s) {
    int d = hex_digit(c);
    if (d < 0 || d >= radix) return std::nullopt;
    // Capping at 2^40 keeps the next multiplication by at most 16 well within 64 bits, and the cap
    // is still above the 2^32 limit that ipv4_host sets at its widest, so a saturated part is
    // refused there.
    v = std::min<uint64_t>(v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d), uint64_t{1} << 40);
  }
  return v;
}

// A host whose last label is a number is an IPv4 address (or invalid).
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  // One trailing dot is ignored, so "1.2.3.4." is still treated as an address.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  bool digits = !last.empty();
  for (char c : last) digits = digits && is_digit(c);
  // The digit test is needed beside ipv4_number: in "a.09" the last label is not valid octal, yet
  // it must count as a number so that ipv4_host refuses the host instead of it passing as a
  // domain.
  return digits || ipv4_number(last).has_value();
}

Result<std::string> ipv4_host(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return make_error("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return make_error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  const size_t n = numbers.size();
  for (size_t i = 0; i + 1 < n; ++i)
    if (numbers[i] > 255) return make_error("invalid IPv4 address");
  // The last part fills all the bytes the others left.
  if (numbers.back() >= uint64_t{1} << (8 * (5 - n))) return make_error("invalid IPv4 address");
  // With n parts the last may use 5 - n bytes, so its limit is 2^32 for one part, 2^24 for two and
  // 256 for four. "127.1" becomes (127 << 24) + 1, written as 127.0.0.1.
  uint64_t value = numbers.back();
  for (size_t i = 0; i + 1 < n; ++i) value += numbers[i] << (8 * (3 - i));
  const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return detail::ipv4_text(bytes);
}

Result<std::string> ipv6_host(std::string_view host) {
  std::array<uint8_t, 16> bytes;
  // Callers have seen the opening '['; the size test keeps a lone "[" from making size() - 2 wrap
  // around. Writing the address back from its bytes gives different spellings of it one text.
  if (host.size() < 2 || host.back() != ']' || !detail::parse_ipv6(host.substr(1, host.size() - 2), bytes))
    return make_error("invalid IPv6 address");
  std::string out = "[";
  out += detail::ipv6_text(bytes, false);
  out += ']';
  return out;
}

bool forbidden_in_host(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' ||
         std::string_view("#/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// Hosts of special schemes are domains (lowercased) or IP addresses.
Result<std::string> special_host(std::string_view raw) {
  // front() needs a non-empty host, which parse makes sure of before calling.
  if (raw.front() == '[') return ipv6_host(raw);
  // Decoding comes before every check, so an escape cannot carry a forbidden byte past them: "%2F"
  // turns into '/' and is refused, while "ex%41mple.com" ends up as "example.com". A '%' still
  // present after decoding is refused too.
  std::string host = percent_decode(raw);
  for (unsigned char c : host)
    if (c >= 0x80) return make_error("hosts outside ASCII are not supported");
  host = ascii_lower(host);
  for (unsigned char c : host)
    if (forbidden_in_host(c) || c < 0x20 || c == '%' || c == 0x7F) return make_error("invalid domain character");
  if (host.empty()) return make_error("empty host");
  if (ends_in_number(host)) return ipv4_host(host);
  return host;
}

// Hosts of other schemes are kept as written (an IPv6 address aside), with
// controls and non-ASCII bytes percent-encoded.
Result<std::string> opaque_host(std::string_view raw) {
  if (raw.front() == '[') return ipv6_host(raw);
  // The raw bytes are tested without decoding, so an escape such as "%2F" stays in the host as
  // written, and letter case is kept.
  for (unsigned char c : raw)
    if (forbidden_in_host(c)) return make_error("invalid domain character");
  std::string out;
  percent_encode(raw, EncodeSet::Control, out);
  return out;
}

// Dots written as "%2e" in either case count as dots, so an escaped form cannot escape the path
// folding in parse.
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

Result<RelayUrl> RelayUrl::parse(std::string_view text) {
  // Surrounding controls and spaces, and every tab and line break, are not
  // part of a URL.
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string input;
  for (char c : text.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  size_t colon = 0;
  if (input.empty() || !is_alpha(input[0])) return make_error("relative URL without a base");
  while (colon < input.size() &&
         (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' || input[colon] == '-' ||
          input[colon] == '.'))
    ++colon;
  if (colon == input.size() || input[colon] != ':') return make_error("relative URL without a base");
  const std::string scheme = ascii_lower(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  if (scheme == "file") return make_error("file URLs are not supported");
  // Null for any other scheme. This pointer selects the separators, the host rules, the default
  // port, the path given when there is none, and the query encoding.
  const SpecialScheme* special = nullptr;
  for (const auto& s : kSpecialSchemes)
    if (scheme == s.name) special = &s;
  auto is_separator = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (special) {
    while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return make_error("URL without a host");
  }

  size_t authority_end = 0;
  while (authority_end < rest.size() && !is_separator(rest[authority_end]) && rest[authority_end] != '?' &&
         rest[authority_end] != '#')
    ++authority_end;
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  std::string out = scheme + "://";
  // The last '@' ends the userinfo, and earlier ones are encoded as part of it: "a@b@h" is written
  // "a%40b@h".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // Only the first ':' separates user from password; later ones belong to the password and
    // become "%3A".
    size_t split_at = userinfo.find(':');
    std::string user, password;
    percent_encode(userinfo.substr(0, split_at), EncodeSet::Userinfo, user);
    if (split_at != std::string_view::npos)
      percent_encode(userinfo.substr(split_at + 1), EncodeSet::Userinfo, password);
    // Empty parts vanish together with their punctuation: "@h" becomes "h" and "u:@h" becomes
    // "u@h", but ":p@h" keeps its colon.
    if (!user.empty() || !password.empty()) {
      out += user;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
  }

  // Colons inside brackets belong to an IPv6 address, so "[::1]:8080" is cut after the ']'.
  size_t host_end = 0;
  for (bool in_brackets = false; host_end < authority.size(); ++host_end) {
    char c = authority[host_end];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) break;
  }
  std::string_view host = authority.substr(0, host_end);
  if (host.empty()) return make_error("empty host");
  VMR_ASSIGN_OR_RETURN(std::string host_text, special ? special_host(host) : opaque_host(host));
  out += host_text;
  if (host_end < authority.size()) {
    std::string_view port_text = authority.substr(host_end + 1);
    // The range is tested after every digit, so the number never grows far enough to overflow
    // however long the text is. Leading zeros disappear: "0080" is port 80.
    uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return make_error("invalid port number");
      port = port * 10 + static_cast<uint32_t>(c - '0');
      if (port > 65535) return make_error("invalid port number");
    }
    // A colon with no digits after it is dropped, as is the scheme's default port.
    if (!port_text.empty() && !(special && port == special->default_port)) out += ":" + std::to_string(port);
  }

  const size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
  std::string_view path = rest.substr(0, path_end);
  rest.remove_prefix(path_end);
  if (path.empty()) {
    if (special) out += "/";
  } else {
    // The path starts with the separator that ended the authority.
    std::vector<std::string> segments;
    std::vector<std::string_view> pieces;
    // A trailing separator leaves an empty last piece, which becomes an empty segment and so keeps
    // the final slash: "/a/" gives "a" and "".
    std::string_view p = path.substr(1);
    for (;;) {
      size_t at = 0;
      while (at < p.size() && !is_separator(p[at])) ++at;
      pieces.push_back(p.substr(0, at));
      if (at == p.size()) break;
      p.remove_prefix(at + 1);
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
      const bool last = i + 1 == pieces.size();
      // ".." removes the previous segment and has no effect at the root. As the last piece it also
      // adds an empty segment, so "/a/b/.." becomes "/a/" and not "/a".
      if (is_double_dot(pieces[i])) {
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (is_single_dot(pieces[i])) {
        if (last) segments.emplace_back();
      } else {
        segments.emplace_back();
        percent_encode(pieces[i], EncodeSet::Path, segments.back());
      }
    }
    // The last piece adds a segment in each of the three branches above, so segments is not empty
    // and the path is at least "/".
    for (const auto& s : segments) out += "/" + s;
  }

  if (!rest.empty() && rest.front() == '?') {
    // The query stops at the first '#', so a '?' after that belongs to the fragment. An empty
    // query keeps its "?", which leaves "h/?" distinct from "h/".
    const size_t query_end = std::min(rest.find('#'), rest.size());
    out += "?";
    percent_encode(rest.substr(1, query_end - 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query, out);
    rest.remove_prefix(query_end);
  }
  if (!rest.empty()) {  // a fragment
    out += "#";
    percent_encode(rest.substr(1), EncodeSet::Fragment, out);
  }
  return RelayUrl(std::move(out));
}

}  // namespace vmr::identity
