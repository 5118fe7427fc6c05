// The replicated operation and its JSON forms.
//
// A SyncOp is one change to one row of a synced table or of a collection
// table, identified everywhere by (device_key, seq). On the wire it is a JSON
// object with exactly seven members in byte order (columns, device_key, hlc,
// op, pk, seq, table_name), one compact object per NDJSON line. In the log
// (records.sync_ops) `columns` is stored as the ordinary compact JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/collections.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

struct SyncOp {
  std::string device_key;
  int64_t seq = 0;
  std::string hlc;
  std::string table_name;
  std::string pk;
  std::string op;
  Json::Object columns;
};

// Checks one incoming JSON value and appends it either to `accepted` (as a
// SyncOp) or to `refused` (as one message). Never fails: the target check
// comes first, then the required members device_key, seq >= 1, hlc and pk,
// then the device key's form (64 lowercase hex digits, as every device
// writes it) and the stamp.
void parse_sync_op(const SharedCollectionSet& collections, const Json& value,
                   std::vector<SyncOp>& accepted, std::vector<std::string>& refused);
// The same, taking the columns out of `value` instead of copying them.
void parse_sync_op(const SharedCollectionSet& collections, Json&& value,
                   std::vector<SyncOp>& accepted, std::vector<std::string>& refused);

// The same checks, in the same order, for an operation whose members were
// read already (absent ones empty, seq 0).
void accept_sync_op(const SharedCollectionSet& collections, SyncOp&& op, std::vector<SyncOp>& accepted,
                    std::vector<std::string>& refused);

Json sync_op_to_json(const SyncOp& op);
// The compact JSON text of the columns, "{}" when empty.
std::string columns_json_text(const Json::Object& columns);
// The NDJSON line of an operation (with its line feed) appended to `out`.
void append_sync_op_line(const SyncOp& op, std::string& out);

// Which op texts a collection policy takes.
Status check_op_for_policy(CollectionPolicy policy, std::string_view op);

// The operation vocabulary of collection tables ("c_<name>"): whether `op`
// suits the named collection's policy and may be applied from another device
// now. Without collections, or for an undeclared or non-replicated
// collection, it may not.
Status check_collection_op(const SharedCollectionSet& collections, std::string_view name,
                           std::string_view op);
// A received operation that cannot be applied now but may be once the
// declarations change (not declared, another policy): it is kept in the log
// and held, not refused. A local-only collection or an unknown op word never
// takes it.
bool collection_op_can_wait(const SharedCollectionSet& collections, std::string_view name,
                            std::string_view op);
// 13 digits, '-', 5 digits: the only stamps collection operations carry.
bool is_collection_stamp(std::string_view hlc);

// Rust-style UTF-8 check: none when valid, else "invalid utf-8 sequence of
// <n> bytes from index <i>" or "incomplete utf-8 byte sequence from index <i>".
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace vmr::data
