// The receiving half of replication: one batch of operations from another
// device, validated, ordered by (hlc, device_key, seq) and merged in ONE
// transaction of the namespace's records store, so a batch applies completely
// or not at all.
#pragma once

#include <string_view>

#include "main/database.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

// `body` is an object with an `ops` array, an array, or NDJSON (raw bytes,
// which must be UTF-8). Answers {"applied","conflicts","ok","rejected",
// "skipped","stale","total"}; refused operations appear only in `rejected`.
Result<Json> apply_sync_batch(const SharedDatabase& db, std::string_view body);

// Rust-style UTF-8 check: none when valid, else "invalid utf-8 sequence of
// <n> bytes from index <i>" or "incomplete utf-8 byte sequence from index <i>".
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace vmr::data
