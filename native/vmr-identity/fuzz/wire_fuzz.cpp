// Fuzz harness for the identity wire-record readers: a device-list line read
// straight from text, an endpoint address's JSON, and every record read from
// a parsed JSON value. What reads must write back what reads equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vmr/common/json.h"
#include "vmr/identity/endpoint_addr.h"
#include "vmr/identity/wire.h"

namespace {

// Whatever reads must write a text that reads back equal and writes the same
// bytes again (device-list lines and tickets depend on it).
template <class Read, class Write>
void check_round_trip(std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first.ok()) return;
  std::string out;
  write(*first, out);
  auto again = read(out);
  if (!again.ok() || !(*again == *first)) __builtin_trap();
  std::string out2;
  write(*again, out2);
  if (out2 != out) __builtin_trap();
}

// The value form of a record reads back equal.
template <class Read, class Write>
void check_value_round_trip(const vmr::Json& value, Read read, Write write) {
  auto first = read(value);
  if (!first.ok()) return;
  auto again = read(write(*first));
  if (!again.ok() || !(*again == *first)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_round_trip(text, vmr::identity::entry_from_text, vmr::identity::entry_write_json);
  check_round_trip(text, vmr::identity::deserialize_endpoint_addr, vmr::identity::serialize_endpoint_addr);
  auto value = vmr::parse_json_bytes(text);
  if (value.ok()) {
    (void)vmr::identity::entry_from_json_row(*value);
    check_value_round_trip(*value, vmr::identity::entry_from_json, vmr::identity::entry_to_json);
    check_value_round_trip(*value, vmr::identity::sealed_from_json, vmr::identity::sealed_to_json);
    check_value_round_trip(*value, vmr::identity::response_from_json, vmr::identity::response_to_json);
    if (value->is_array()) (void)vmr::identity::collect_device_rows(value->as_array());
    (void)vmr::canonical_json(*value);
    (void)vmr::to_json_text(*value);
  }
  return 0;
}
