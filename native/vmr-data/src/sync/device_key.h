// The replication identity of a records directory: the file `device-key`,
// 64 lowercase hex digits and a line feed, created once and never rewritten,
// renamed or deleted by this service.
//
// Creation is race-free across threads and processes without a lock: each
// creator writes a complete key into its own exclusive temporary file
// `.actor-<pid>-<key>`, fsyncs it and hard-links it to `device-key`. link(2)
// fails when the name exists, so exactly one key ever reaches the name and
// every creator then reads that one back. The name never points at a partial
// file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vmr/common/result.h"

namespace vmr::data {

// None when the file does not exist; the key (trimmed, case kept) when it
// holds exactly 64 hex digits; an error otherwise.
Result<std::optional<std::string>> read_device_key(const std::string& path);

// The key of `<directory>/device-key`, creating directory and key when absent.
Result<std::string> load_or_create_device_key(const std::string& directory);

// The key under which this device logs the writes of collections that never
// leave it (declared replicate false), derived from its own key. Those writes
// keep a counter of their own, so the operations other devices receive from
// this one are numbered without gaps.
std::string local_only_device_key(std::string_view device_key);

}  // namespace vmr::data
