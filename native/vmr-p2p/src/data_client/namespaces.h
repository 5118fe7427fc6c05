// Which namespaces of the data root peer sync and the mailbox exchange.
//
// A data root may hold the namespaces of several profiles; only those of one
// records area (VELMORA_RECORDS_AREA, read again at every use) are synced.
// The area of a name is what follows its first "_" (none: the empty area);
// `velmora`, the tracked records, belongs to every area. Nothing is cached.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vmr/common/result.h"

namespace vmr::p2p {

inline constexpr std::string_view RECORDS_NAMESPACE = "velmora";

// 1 to 64 bytes, each an ASCII letter, digit, "_" or "-".
bool is_namespace_name(std::string_view name);

bool namespace_in_area(std::string_view name, std::string_view area);

// A valid name other than `velmora`, inside the area.
bool sync_namespace_filter(std::string_view name, std::string_view area);

// VELMORA_RECORDS_AREA, untrimmed; unset or not valid UTF-8 gives "".
std::string records_area();

// `velmora`, then the namespaces of the data root that declare collections
// (collections.json) and pass the filter, in byte order. The data root is the
// `data_root` of <root>/run/data.lock, else <root>/data. Errors only for the
// lock file: "data service not running (no {})", "{} is not JSON: {}".
Result<std::vector<std::string>> list_sync_namespaces(const std::string& root, std::string_view area);

}  // namespace vmr::p2p
