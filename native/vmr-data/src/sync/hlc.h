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

// How far ahead of this machine's clock a received stamp may be: one day.
// An operation from further ahead would win every later write to its row for
// as long as the gap lasts and drag this clock along with it, so it is
// refused (its sender offers it again on later syncs, and it is taken once
// this clock has come within a day of it). A day leaves room for machines
// whose clocks are set badly by hours, not for stamps from another era.
inline constexpr uint64_t HLC_MAX_AHEAD_MS = 24ULL * 60 * 60 * 1000;

// Why a stamp received from elsewhere cannot be taken at wall time `now`:
// not exactly 13 digits, '-', 5 digits, or more than HLC_MAX_AHEAD_MS ahead.
std::optional<std::string> refuse_received_hlc(std::string_view text, uint64_t now);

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
