// IP address texts shared by socket addresses and URL hosts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vmr::identity::detail {

// Strict dotted decimal: four numbers 0 to 255, no leading zeros.
bool parse_ipv4(std::string_view text, std::array<uint8_t, 4>& out);
// The IPv6 text forms of RFC 4291 section 2.2 (no zone).
bool parse_ipv6(std::string_view text, std::array<uint8_t, 16>& out);

std::string ipv4_text(const uint8_t* bytes);
// RFC 5952: lowercase hex without leading zeros, the first longest run of two
// or more zero groups as "::". With mapped_as_ipv4, an IPv4-mapped address
// ends in dotted decimal (::ffff:192.0.2.1) as section 5 recommends; URL
// hosts never use that form.
std::string ipv6_text(const std::array<uint8_t, 16>& bytes, bool mapped_as_ipv4);

}  // namespace vmr::identity::detail
