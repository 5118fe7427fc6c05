/*
 * Stamps are parsed into a wall and counter pair, advanced, and printed back at a fixed width, so
 * comparing texts compares times. hlc_tick takes any last stamp that parses, whatever its width,
 * while refuse_received_hlc insists on the exact form before it parses and weighs the wall against
 * the local clock.
 */
#include "sync/hlc.h"

#include <cstdio>
#include <limits>

#include "vmr/common/text.h"

namespace vmr::data {

namespace {

// A whole decimal number (optional '+') no larger than `max`.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  std::optional<uint64_t> v = parse_whole_number(text);
  if (!v || *v > max) return std::nullopt;
  return v;
}

constexpr uint64_t kWallLimit = HLC_MAX_WALL_MS + 1;  // first 14-digit wall

}  // namespace

std::optional<Hlc> parse_hlc(std::string_view text) {
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto wall = parse_unsigned(text.substr(0, dash), std::numeric_limits<uint64_t>::max());
  if (!wall) return std::nullopt;
  auto counter = parse_unsigned(text.substr(dash + 1), std::numeric_limits<uint32_t>::max());
  if (!counter) return std::nullopt;
  return Hlc{*wall, static_cast<uint32_t>(*counter)};
}

std::string format_hlc(Hlc h) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%013llu-%05u", static_cast<unsigned long long>(h.wall),
                static_cast<unsigned>(h.counter));
  return buf;
}

std::string hlc_tick(uint64_t now, std::optional<std::string_view> last) {
  std::optional<Hlc> prev = last ? parse_hlc(*last) : std::nullopt;
  Hlc next;
  if (prev) {
    // The parser accepts walls longer than 13 digits, which would break the fixed width, so such a
    // stamp pins the result at the top.
    if (prev->wall >= kWallLimit) {
      next = {HLC_MAX_WALL_MS, HLC_MAX_COUNTER};
    } else if (now > prev->wall && now < kWallLimit) {
      next = {now, 0};
    } else if (prev->counter < HLC_MAX_COUNTER) {
      // The clock stands still, runs behind or is out of range, so only the counter moves: last
      // 5-7 at now 5 or 3 gives wall 5, counter 8.
      next = {prev->wall, prev->counter + 1};
    } else if (prev->wall == HLC_MAX_WALL_MS) {
      next = {HLC_MAX_WALL_MS, HLC_MAX_COUNTER};
    } else {
      next = {prev->wall + 1, 0};
    }
  } else if (now >= 1 && now <= HLC_MAX_WALL_MS) {
    next = {now, 0};
  } else {
    // Without a usable last stamp or clock, the counter starts at 1, so the result sorts above the
    // all-zero stamp.
    next = {0, 1};
  }
  return format_hlc(next);
}

std::optional<std::string> refuse_received_hlc(std::string_view text, uint64_t now) {
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i)
      if (text[i] < '0' || text[i] > '9') return false;
    return true;
  };
  // The length test must come first, since the indexing after it relies on there being 19
  // characters.
  if (text.size() != 19 || text[13] != '-' || !digits(0, 13) || !digits(14, 5)) {
    return std::string("`hlc` must be 13 digits, a hyphen and 5 digits");
  }
  auto h = parse_hlc(text);
  if (!h || h->wall > now + HLC_MAX_AHEAD_MS) {
    return "`hlc` " + std::string(text) + " is more than a day ahead of this machine's clock";
  }
  return std::nullopt;
}

}  // namespace vmr::data
