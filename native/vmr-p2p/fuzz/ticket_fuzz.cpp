// Fuzz harness for tickets: what decodes must encode to a ticket that decodes
// equal, and encoding that again gives the same text; the endpoint
// description of a decoded address always builds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "endpoint/ticket.h"
#include "vmr/common/encoding.h"

namespace {

void check_ticket(std::string_view text) {
  auto addr = vmr::p2p::decode_ticket(text);
  if (!addr.ok()) return;
  std::string ticket = vmr::p2p::encode_ticket(*addr);
  auto again = vmr::p2p::decode_ticket(ticket);
  if (!again.ok() || !(*again == *addr)) __builtin_trap();
  if (vmr::p2p::encode_ticket(*again) != ticket) __builtin_trap();
  vmr::Json info = vmr::p2p::build_endpoint_info(*addr);
  const vmr::Json* t = info.find("ticket");
  if (!t || !t->is_string() || t->as_string() != ticket) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The input as a ticket, and as the address JSON a ticket carries.
  check_ticket(text);
  check_ticket(vmr::base64url_encode_unpadded(text));
  return 0;
}
