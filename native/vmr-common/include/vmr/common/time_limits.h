// The test setting that shortens a program's time limits. Each program keeps
// its limits in one options value with the defaults users get; tests that
// would otherwise wait for a default to run out set one environment variable
// (not part of the user-facing interface) to a list of
//   name=milliseconds[,name=milliseconds...]
// e.g. "statement_ms=2000,head_ms=1000". A value can only shorten its limit:
// one at or above the limit leaves it as it is. An unknown name, a repeated
// name, a value that is not a positive whole number or a malformed list is an
// error naming the variable.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "vmr/common/result.h"

namespace vmr {

struct TimeLimitField {
  std::string_view name;  // "statement_ms"
  std::chrono::milliseconds* limit;
};

Status shorten_time_limits(std::string_view variable, std::optional<std::string_view> text,
                           const std::vector<TimeLimitField>& fields);

}  // namespace vmr
