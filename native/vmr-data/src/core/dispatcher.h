// The command dispatcher: one method name and its params against one
// Database. Callers: the command channel on standard input (always the main
// Database) and the HTTP call route (the namespace's Database; that route
// refuses `open` and `close` itself). Holds no lock of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/database.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

inline constexpr const char* kSidecarVersion = "0.1.1";

// Only `tile` may fill `binary`; a failure leaves it empty.
Result<Json> dispatch_command(const SharedDatabase& db, std::string_view method,
                              const Json& params, std::optional<std::string>& binary);

}  // namespace vmr::data
