// The command dispatcher: one method name and its params against one
// Database. Callers: the command channel on standard input (always the main
// Database) and the HTTP call route (the namespace's Database; that route
// refuses `open` and `close` itself). Holds no lock of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/database.h"
#include "vmr/common/byte_buffer.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

inline constexpr const char* kSidecarVersion = "0.1.1";

// A member of a command's result kept out of the Json tree for its size
// (a query's rows or Arrow stream): its value is `text` as it is, in double
// quotes when `quoted` (the text then needs no escaping).
struct InlineMember {
  std::string key;
  ByteBuffer text;
  bool quoted = false;
};

// Only `tile` may fill `binary`, and only `query` `member`; a failure leaves
// both empty.
Result<Json> dispatch_command(const SharedDatabase& db, std::string_view method, const Json& params,
                              std::optional<std::string>& binary, std::optional<InlineMember>& member);
// The same with the member put into the result.
Result<Json> dispatch_command(const SharedDatabase& db, std::string_view method,
                              const Json& params, std::optional<std::string>& binary);

}  // namespace vmr::data
