// The synced tables of the records store, the column rule for writes to
// them, ledger entry keys and the two clocks every operation reads.
//
// The catalogue is a constant: five tables, each with its key column and the
// policy by which its operations merge. Only catalogue names are ever spliced
// into SQL text by the merge, so this table is also the allow-list that keeps
// caller-chosen table names out of statements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vmr/common/text.h"

namespace vmr::data {

enum class SyncPolicy { lww, ledger, capture };

struct SyncedTable {
  std::string_view name;
  std::string_view key_column;
  SyncPolicy policy;
};

// Exact, case-sensitive lookup among the five synced tables.
std::optional<SyncedTable> synced_table(std::string_view table_name);

// Whether a write may set `column` of `table`: the six ledger fields, the
// eight capture keys, or for lww tables any [A-Za-z0-9_]+ name other than the
// key column (in any letter case). False for tables outside the catalogue.
bool is_writable_column(std::string_view table, std::string_view column);

// "<device_key>:<seq>", the key of a ledger entry.
std::string format_entry_key(std::string_view device_key, int64_t seq);
// Splits at the first ':'; the tail must be an optional sign and digits that
// fit a signed 64-bit integer.
std::optional<std::pair<std::string, int64_t>> parse_entry_key(std::string_view text);

// The name between backticks, as messages quote names.
std::string backtick(std::string_view name);

// Wall-clock milliseconds since 1970 (0 before 1970).
uint64_t unix_ms_now();
// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (the epoch before 1970).
std::string iso_utc_now();

}  // namespace vmr::data
