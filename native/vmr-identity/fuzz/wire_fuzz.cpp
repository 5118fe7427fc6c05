// libFuzzer target for the identity wire-record readers: a device-list line
// read straight from text, and every record read from a parsed JSON value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vmr/common/json.h"
#include "vmr/identity/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto line = vmr::identity::entry_from_text(text);
  if (line.ok()) {
    // A line that reads must write back to a line that reads the same.
    std::string out;
    vmr::identity::entry_write_json(*line, out);
    auto again = vmr::identity::entry_from_text(out);
    if (!again.ok() || !(*again == *line)) __builtin_trap();
  }
  auto value = vmr::parse_json_bytes(text);
  if (value.ok()) {
    (void)vmr::identity::entry_from_json(*value);
    (void)vmr::identity::sealed_from_json(*value);
    (void)vmr::identity::response_from_json(*value);
    (void)vmr::canonical_json(*value);
    (void)vmr::to_json_text(*value);
  }
  return 0;
}
