// A peer endpoint's address (its id and the transport addresses it can be
// reached at) and the JSON text of that address.
//
// The text travels to other machines and to users inside tickets, so writing
// is deterministic: the same address always gives the same bytes. It is
// compact and written field by field, `id` then `addrs`:
//   {"id":"<64 lowercase hex>","addrs":[{"Relay":"https://relay.example/"},
//    {"Ip":"192.0.2.1:4433"},{"Ip":"[2001:db8::1%3]:7"},{"Custom":{"id":1,"data":[1,2]}}]}
// `addrs` is an ordered set: relays first (by the bytes of their URL text),
// then IP addresses (IPv4 before IPv6; by address bytes, then port, then
// flow information, then scope id), then custom addresses (by id, then data
// bytes). Each distinct address appears once.
//
// Reading accepts the object form (keys in any order, other keys skipped,
// repeated or missing fields refused) and the array form [id, addrs], drops
// repeated addresses, and reports the first fault as "<reason> at line L
// column C". An id is 64 lowercase hex digits or, at any other length,
// unpadded RFC 4648 base32 in either case; it must be a curve point.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "vmr/common/json.h"
#include "vmr/common/result.h"
#include "vmr/identity/keys.h"

namespace vmr::identity {

// A relay server's URL, kept in the normalised form a URL parser keeps:
// scheme and (for http, https, ws, wss and ftp) host in lowercase, the
// scheme's default port left out, dot segments resolved, an empty path of
// those schemes written "/", characters outside the URL alphabet
// percent-encoded. Only URLs that name a host are accepted; file URLs,
// hosts outside ASCII and URLs without "//" are refused rather than guessed.
class RelayUrl {
 public:
  // A relative text fails with "relative URL without a base".
  static Result<RelayUrl> parse(std::string_view text);
  const std::string& text() const { return text_; }
  friend auto operator<=>(const RelayUrl&, const RelayUrl&) = default;
  friend bool operator==(const RelayUrl&, const RelayUrl&) = default;

 private:
  explicit RelayUrl(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// An IP socket address. Member order is the sort order.
struct SocketAddress {
  enum class Family : uint8_t { v4, v6 };
  Family family = Family::v4;
  std::array<uint8_t, 16> ip{};  // IPv4: the first 4 bytes, the rest zero
  uint16_t port = 0;
  uint32_t flowinfo = 0;  // IPv6 only; never written, so 0 when read
  uint32_t scope_id = 0;  // IPv6 only

  static SocketAddress v4(const std::array<uint8_t, 4>& ip, uint16_t port);
  static SocketAddress v6(const std::array<uint8_t, 16>& ip, uint16_t port, uint32_t flowinfo = 0,
                          uint32_t scope_id = 0);
  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

// "192.0.2.1:4433", or "[<RFC 5952 text>%<scope id>]:<port>" with the scope
// part only when the scope id is not 0.
std::string socket_address_text(const SocketAddress& addr);
// Reads that form back (flow information 0); "invalid socket address syntax".
Result<SocketAddress> parse_socket_address(std::string_view text);

struct CustomAddress {
  uint64_t id = 0;
  std::string data;  // bytes
  friend auto operator<=>(const CustomAddress&, const CustomAddress&) = default;
};

// Relay, Ip, Custom: the variant order is the sort order of the kinds.
using TransportAddress = std::variant<RelayUrl, SocketAddress, CustomAddress>;

struct EndpointAddress {
  PublicKey id{};
  std::set<TransportAddress> addrs;
  friend bool operator==(const EndpointAddress&, const EndpointAddress&) = default;
};

// Appends the JSON text; cannot fail.
void serialize_endpoint_addr(const EndpointAddress& addr, std::string& out);
void serialize_transport_addr(const TransportAddress& addr, std::string& out);
// `bytes` must be exactly one JSON text (whitespace around it allowed).
Result<EndpointAddress> deserialize_endpoint_addr(std::string_view bytes);

// The id parser: 64 lowercase hex digits, or unpadded base32 of 32 bytes
// (letters in either case), naming a point of the curve.
Result<PublicKey> parse_endpoint_id(std::string_view text);
// Reads a JSON string at the cursor and parses it as an id; errors carry the
// position.
Result<PublicKey> endpoint_id_from_json(JsonCursor& cursor);

}  // namespace vmr::identity
