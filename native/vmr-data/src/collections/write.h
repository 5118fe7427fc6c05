// POST /ns/{ns}/collections/{name}/write: every write of the request becomes
// one operation of the log (this device's key, the next seq numbers, fresh
// collection stamps), applied in one transaction; the reply is the commit's
// change line: {"removed": [...], "rows": [...]}.
#pragma once

#include <string_view>

#include "engine/database.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

Result<Json> write_collection(const SharedDatabase& db, std::string_view name, const Json& body);

// The text form of a JSON value: row keys and the `has` condition.
// Missing or null: ""; text: itself; bool, number: canonical JSON; array:
// elements' text forms joined by ","; object: "[object Object]".
std::string json_value_text(const Json* v);

}  // namespace vmr::data
