// Hybrid logical clock stamps.
//
// A stamp is wall-clock milliseconds and a counter, written as 13 zero-padded
// digits, '-', 5 zero-padded digits. Every stamp this service ticks has that
// exact width, so the byte order of two stamps is their causal order. The
// clock keeps no state: the latest stamp is read back from the operation log
// (max_op_hlc) before each tick, which also covers stamps received from peers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vmr::data {

inline constexpr uint64_t HLC_MAX_WALL_MS = 9999999999999ULL;
inline constexpr uint32_t HLC_MAX_COUNTER = 99999;

struct Hlc {
  uint64_t wall = 0;
  uint32_t counter = 0;
};

// "<wall>-<counter>", each an optional '+' and digits within u64 / u32. The
// widths are not checked ("5-7" is wall 5, counter 7).
std::optional<Hlc> parse_hlc(std::string_view text);

// The text form, zero-padded to 13 and 5 digits.
std::string format_hlc(Hlc h);

// The next stamp after `last` (when it parses) at wall time `now`. Never goes
// backwards against `last`; a spent counter moves the wall 1 ms ahead instead
// of waiting, and at the top the stamp saturates at 9999999999999-99999.
std::string hlc_tick(uint64_t now, std::optional<std::string_view> last);

}  // namespace vmr::data
