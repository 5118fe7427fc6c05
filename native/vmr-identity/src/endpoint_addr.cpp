/*
 * Converts endpoint addresses between C++ values, text and JSON. The writers append to a string
 * the caller owns, one function for each level: address, set of transport addresses, single
 * transport address, socket text. The readers follow the same levels but share one JsonCursor,
 * each taking its part and leaving the cursor for the next. Endpoint ids from text or JSON pass
 * through parse_endpoint_id, which ends in the curve test of public_key_from_bytes. Failures come
 * back as results and stop the read.
 */
#include "vmr/identity/endpoint_addr.h"

#include <algorithm>
#include <optional>

#include "ip_text.h"
#include "record_text.h"
#include "vmr/common/encoding.h"

namespace vmr::identity {

// ---------------------------------------------------------------------------
// Socket addresses

SocketAddress SocketAddress::v4(const std::array<uint8_t, 4>& ip, uint16_t port) {
  SocketAddress a;
  a.family = Family::v4;
  // Fills only the first four of the sixteen address bytes; the others, flowinfo and scope_id keep
  // the type's defaults.
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  a.port = port;
  return a;
}

SocketAddress SocketAddress::v6(const std::array<uint8_t, 16>& ip, uint16_t port, uint32_t flowinfo,
                                uint32_t scope_id) {
  SocketAddress a;
  a.family = Family::v6;
  a.ip = ip;
  a.port = port;
  a.flowinfo = flowinfo;
  a.scope_id = scope_id;
  return a;
}

// IPv6 goes in brackets so that its own colons stay apart from the port's: ::1 with scope 3 and
// port 80 gives [::1%3]:80. A zero scope is left out, and flowinfo is not written at all, so it
// does not survive a round trip through text.
std::string socket_address_text(const SocketAddress& a) {
  std::string out;
  if (a.family == SocketAddress::Family::v4) {
    out += detail::ipv4_text(a.ip.data());
  } else {
    out += '[';
    out += detail::ipv6_text(a.ip, true);
    if (a.scope_id != 0) {
      out += '%';
      out += std::to_string(a.scope_id);
    }
    out += ']';
  }
  out += ':';
  out += std::to_string(a.port);
  return out;
}

namespace {

// 1 to `max_digits` ASCII digits with a value up to `max`.
bool parse_decimal(std::string_view s, size_t max_digits, uint64_t max, uint64_t& out) {
  // Limiting the digits before the loop keeps the sum from overflowing: the callers allow at most
  // 10 digits, far below the 64-bit limit. Leading zeros count as digits, so 00080 reads as 80 but
  // 000080 is too long for a port.
  if (s.empty() || s.size() > max_digits) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return out <= max;
}

}  // namespace

Result<SocketAddress> parse_socket_address(std::string_view text) {
  const Error bad = make_error("invalid socket address syntax");
  // The last colon is the one before the port, even when the host holds colons: [::1]:80 splits
  // into [::1] and 80.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad;
  uint64_t port = 0;
  if (!parse_decimal(text.substr(colon + 1), 5, 65535, port)) return bad;
  std::string_view host = text.substr(0, colon);
  // A host without an opening bracket can only be IPv4, so a bare ::1:80 ends in the IPv4 parser
  // and is refused there.
  if (host.empty() || host.front() != '[') {
    std::array<uint8_t, 4> ip;
    if (!detail::parse_ipv4(host, ip)) return bad;
    return SocketAddress::v4(ip, static_cast<uint16_t>(port));
  }
  // Two bytes are the least that can hold both brackets, and they keep size() - 2 from wrapping
  // around.
  if (host.size() < 2 || host.back() != ']') return bad;
  host = host.substr(1, host.size() - 2);
  uint64_t scope = 0;
  // The zone is cut off here because parse_ipv6 takes none. It must be a decimal number that fits
  // 32 bits, so an interface name such as %eth0 is refused.
  if (size_t pct = host.find('%'); pct != std::string_view::npos) {
    if (!parse_decimal(host.substr(pct + 1), 10, UINT32_MAX, scope)) return bad;
    host = host.substr(0, pct);
  }
  std::array<uint8_t, 16> ip;
  if (!detail::parse_ipv6(host, ip)) return bad;
  return SocketAddress::v6(ip, static_cast<uint16_t>(port), 0, static_cast<uint32_t>(scope));
}

// ---------------------------------------------------------------------------
// Ids

Result<PublicKey> parse_endpoint_id(std::string_view text) {
  std::string bytes;
  // The length alone picks the form. 32 bytes need 64 hex digits but only 52 unpadded base32
  // characters, so no valid base32 id can land in the hex branch.
  if (text.size() == 64) {
    // The written form: lowercase only, so one key has one hex text.
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
        return make_error("endpoint id is not lowercase hex: invalid symbol at " + std::to_string(i));
    }
    // The loop has left an even count of hex digits, so the result is used without a test.
    bytes = *hex_decode(text);
  } else {
    // Base32 ids are accepted in either case: ASCII lowercase letters are raised before decoding
    // and other characters stay as they are for the decoder to judge.
    std::string upper(text);
    for (auto& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    auto decoded = base32_decode_unpadded(upper);
    if (!decoded) return make_error("endpoint id is neither 64 hex digits nor base32");
    // The length has to be settled here, since public_key_from_bytes only asserts it.
    if (decoded->size() != 32)
      return make_error("endpoint id is " + std::to_string(decoded->size()) + " bytes, expected 32");
    bytes = std::move(*decoded);
  }
  return public_key_from_bytes(bytes, "endpoint id");
}

Result<PublicKey> endpoint_id_from_json(JsonCursor& c) {
  VMR_ASSIGN_OR_RETURN(std::string text, detail::read_text(c));
  auto id = parse_endpoint_id(text);
  // The parser knows nothing of the JSON around the text, so its message is reported again through
  // the cursor.
  if (!id.ok()) return c.error_here(id.message());
  return id;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Hex digits need no JSON escaping, so the quotes are written by hand.
void write_display_field(const PublicKey& id, std::string& out) {
  out += "\"id\":\"";
  out += to_hex(id);
  out += "\"";
}

void write_socket_addr(const SocketAddress& a, std::string& out) { write_json_string(socket_address_text(a), out); }

// Gives numbers rather than text because the data may be arbitrary bytes: 00 ff becomes
// "data":[0,255]. Without the unsigned cast, a platform with signed char would write ff as -1.
void write_bytes_field(std::string_view data, std::string& out) {
  out += "\"data\":[";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(static_cast<unsigned char>(data[i]));
  }
  out += "]";
}

void write_transport_addrs_field(const std::set<TransportAddress>& addrs, std::string& out) {
  out += "\"addrs\":[";
  bool first = true;
  for (const auto& a : addrs) {  // the set's order is the written order
    if (!first) out.push_back(',');
    first = false;
    serialize_transport_addr(a, out);
  }
  out += "]";
}

}  // namespace

// Each kind is an object with one key, the kind's name, as in {"Custom":{"id":7,"data":[1,2]}}.
// The names must match kKinds, which the reader uses.
void serialize_transport_addr(const TransportAddress& addr, std::string& out) {
  if (const auto* relay = std::get_if<RelayUrl>(&addr)) {
    out += "{\"Relay\":";
    write_json_string(relay->text(), out);
  } else if (const auto* ip = std::get_if<SocketAddress>(&addr)) {
    out += "{\"Ip\":";
    write_socket_addr(*ip, out);
  } else {
    const auto& custom = std::get<CustomAddress>(addr);
    out += "{\"Custom\":{\"id\":";
    out += std::to_string(custom.id);
    out += ",";
    write_bytes_field(custom.data, out);
    out += "}";
  }
  // Closes the outer object opened in each branch; the Custom branch has already closed its inner
  // one.
  out += "}";
}

void serialize_endpoint_addr(const EndpointAddress& addr, std::string& out) {
  out += "{";
  write_display_field(addr.id, out);
  out += ",";
  write_transport_addrs_field(addr.addrs, out);
  out += "}";
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// The record callbacks get a field's position in these tables, not its name: 0 is id and the other
// is the second field. Reordering a table means changing its callback.
constexpr detail::FieldRule kAddressFields[] = {{"id"}, {"addrs"}};
constexpr detail::FieldRule kCustomFields[] = {{"id"}, {"data"}};
// The order sets the case numbers in read_transport_addr.
constexpr std::string_view kKinds[] = {"Relay", "Ip", "Custom"};

// `data`: an array of integers 0 to 255, or a string whose bytes are taken.
Result<std::string> read_bytes(JsonCursor& c) {
  if (c.peek() == '"' && !c.at_end()) return c.read_string();
  if (c.peek() != '[' || c.at_end()) return detail::invalid_type_at(c, "a byte array");
  std::string bytes;
  VMR_TRY(detail::read_sequence(c, "a byte array", [&]() -> Status {
    // The limit of 255 means the cast to char below loses no bits.
    VMR_ASSIGN_OR_RETURN(uint64_t b, detail::read_unsigned(c, 255, "u8"));
    bytes.push_back(static_cast<char>(b));
    return {};
  }));
  return bytes;
}

Result<CustomAddress> read_custom(JsonCursor& c) {
  CustomAddress custom;
  VMR_TRY(detail::read_record(c, "struct CustomAddress", kCustomFields, [&](size_t i) -> Status {
    if (i == 0) {
      VMR_ASSIGN_OR_RETURN(custom.id, detail::read_unsigned(c, UINT64_MAX, "u64"));
    } else {
      VMR_ASSIGN_OR_RETURN(custom.data, read_bytes(c));
    }
    return {};
  }));
  return custom;
}

// A text value that `parse` must accept; its refusal names the text.
template <class T, class Parse>
Result<T> read_parsed_text(JsonCursor& c, std::string_view expected, Parse parse) {
  VMR_ASSIGN_OR_RETURN(std::string text, detail::read_text(c, expected));
  auto parsed = parse(text);
  // Joins the parser's reason to a description of the text without its first seven characters. The
  // description must be at least that long, as substr throws when it starts past the end.
  if (!parsed.ok()) return c.error_here(parsed.message() + ": " + Json(text).describe().substr(7));
  return parsed;
}

Status read_transport_addr(JsonCursor& c, std::set<TransportAddress>& addrs) {
  // Starts empty because the kind is known only once the cursor has read it; the callback then
  // fills in the matching alternative.
  std::optional<TransportAddress> read;
  auto content = [&](size_t kind, bool braced) -> Status {
    // Each kind carries a value, so a kind named without one is refused.
    if (!braced) return c.error_here("invalid type: unit variant, expected newtype variant");
    switch (kind) {
      case 0: {
        VMR_ASSIGN_OR_RETURN(RelayUrl url, read_parsed_text<RelayUrl>(c, "a URL string", RelayUrl::parse));
        read.emplace(std::move(url));
        break;
      }
      case 1: {
        VMR_ASSIGN_OR_RETURN(SocketAddress ip,
                             read_parsed_text<SocketAddress>(c, "a socket address string", parse_socket_address));
        read.emplace(ip);
        break;
      }
      default: {
        VMR_ASSIGN_OR_RETURN(CustomAddress custom, read_custom(c));
        read.emplace(std::move(custom));
      }
    }
    return {};
  };
  VMR_TRY(detail::read_variant(c, kKinds, "one of `Relay`, `Ip`, `Custom`", content));
  // The callback fills the optional on each path that reports success, and VMR_TRY has already
  // returned on failure.
  addrs.insert(std::move(*read));  // an address read before stays once
  return {};
}

}  // namespace

Result<EndpointAddress> deserialize_endpoint_addr(std::string_view bytes) {
  JsonCursor c(bytes);
  EndpointAddress addr;
  VMR_TRY(detail::read_record(c, "struct EndpointAddress", kAddressFields, [&](size_t i) -> Status {
    if (i == 0) {
      VMR_ASSIGN_OR_RETURN(addr.id, endpoint_id_from_json(c));
      return {};
    }
    // Each element goes straight into addr.addrs, so duplicates in the input leave the set smaller
    // than the array.
    return detail::read_sequence(c, "a sequence", [&] { return read_transport_addr(c, addr.addrs); });
  }));
  // Only this outermost reader finishes the cursor; the nested ones stop in the middle of the
  // text.
  VMR_TRY(c.finish());
  return addr;
}

}  // namespace vmr::identity
