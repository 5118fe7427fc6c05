/*
 * Lowers time limits from a text such as "name=milliseconds,name=milliseconds", writing through
 * the pointers in the given fields. Absent text changes nothing, while an empty one is an error
 * because its single item has no equals sign. Items are applied in order as they are read, so
 * those before a refused item have already taken effect.
 */
#include "vmr/common/time_limits.h"

#include <charconv>
#include <cstdint>
#include <set>
#include <string>

namespace vmr {

Status shorten_time_limits(std::string_view variable, std::optional<std::string_view> text,
                           const std::vector<TimeLimitField>& fields) {
  if (!text) return {};
  const std::string where(variable);
  std::set<std::string_view> seen;
  std::string_view rest = *text;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      return make_error(where + ": \"" + std::string(item) + "\" is not name=milliseconds");
    }
    const std::string_view name = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    const TimeLimitField* field = nullptr;
    for (const TimeLimitField& f : fields) {
      if (f.name == name) field = &f;
    }
    if (!field) return make_error(where + ": unknown time limit \"" + std::string(name) + "\"");
    if (!seen.insert(name).second) return make_error(where + ": " + std::string(name) + " is given twice");
    uint64_t ms = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // from_chars stops at the first character it cannot use, so the end check refuses "5s".
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || ms == 0 ||
        ms > 86400000) {
      return make_error(where + ": " + std::string(name) + " must be a whole number of milliseconds from 1 to 86400000");
    }
    const std::chrono::milliseconds asked{static_cast<int64_t>(ms)};
    // A limit of 5000 becomes 2000 when 2000 is asked, but stays 5000 when 9000 is.
    if (asked < *field->limit) *field->limit = asked;
    if (comma == std::string_view::npos) return {};
    // After a trailing comma rest is empty, and the next pass refuses it.
    rest = rest.substr(comma + 1);
  }
}

}  // namespace vmr
