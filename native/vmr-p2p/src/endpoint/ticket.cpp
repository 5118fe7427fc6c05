/*
 * Turns an endpoint address into ticket text and back, and builds a JSON description that embeds
 * the same ticket beside the readable addresses.
 */
#include "endpoint/ticket.h"

#include "vmr/common/encoding.h"

namespace vmr::p2p {

std::string encode_ticket(const identity::EndpointAddress& addr) {
  std::string json;
  identity::serialize_endpoint_addr(addr, json);
  return base64url_encode_unpadded(json);
}

Result<identity::EndpointAddress> decode_ticket(std::string_view text) {
  // Text that fails the base64url step returns here, before the JSON reader sees any bytes.
  VMR_ASSIGN_OR_RETURN(std::string bytes, base64url_decode_strict(text));
  return identity::deserialize_endpoint_addr(bytes);
}

Json build_endpoint_info(const identity::EndpointAddress& addr) {
  Json ips = Json::array();
  Json relays = Json::array();
  // Both arrays are set below even when no address fills them, so their keys stay present.
  for (const auto& t : addr.addrs) {
    if (auto* ip = std::get_if<identity::SocketAddress>(&t)) ips.push_back(identity::socket_address_text(*ip));
    if (auto* relay = std::get_if<identity::RelayUrl>(&t)) relays.push_back(relay->text());
  }
  Json out = Json::object();
  out.set("endpoint_id", identity::to_hex(addr.id));
  out.set("ip_addrs", std::move(ips));
  out.set("relay_urls", std::move(relays));
  out.set("ticket", encode_ticket(addr));
  return out;
}

}  // namespace vmr::p2p
