#include "sync/receipt.h"

#include <algorithm>

#include "engine/rows.h"
#include "sync/capture.h"
#include "sync/catalogue.h"
#include "sync/device_key.h"
#include "sync/export.h"
#include "sync/records_file.h"
#include "vmr/common/files.h"

namespace vmr::data {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string position(const SyncOp& op) { return backtick(format_entry_key(op.device_key, op.seq)); }

}  // namespace

Status ReceiptCheck::load_positions() {
  const std::string key_file = join_path(parent_dir(state_.path), "device-key");
  VMR_ASSIGN_OR_RETURN(std::optional<std::string> own, read_device_key(key_file));
  if (own) {
    own_keys_.insert(lower_ascii(*own));
    own_keys_.insert(local_only_device_key(*own));
  }
  loaded_ = true;
  // A namespace whose store is not made yet has no log: the batch's first
  // collection operation makes it. The columns of the tracked tables are read
  // now: later slices of a batch may be read while the merge writes the store
  // through a connection of its own. (Both from the engine's catalogue: a
  // query of its listings would list every table of every database first.)
  VMR_ASSIGN_OR_RETURN(auto columns, records_columns(state_.connection));
  has_store_ = columns.has_value();
  if (!has_store_) return {};
  VMR_ASSIGN_OR_RETURN(auto heads, log_heads(state_.connection));
  for (auto& [key, seq] : heads) held_.insert_or_assign(std::move(key), seq);
  for (auto& [table, column] : *columns)
    if (auto t = synced_table(table); t && t->policy == SyncPolicy::lww)
      columns_[std::move(table)].insert(lower_ascii(column));
  return {};
}

Result<std::optional<std::string>> ReceiptCheck::content_refusal(const SyncOp& op) {
  using Refusal = std::optional<std::string>;
  if (op.table_name.rfind("c_", 0) == 0) {
    // What apply_collection_op would fail the whole batch with.
    auto doc = op.columns.find(std::string_view("doc"));
    const bool object = doc != op.columns.end() && doc->second.is_object();
    if (!object && !((doc == op.columns.end() || doc->second.is_null()) && op.op == "remove"))
      return Refusal("a " + op.op + " write carries its row as `doc`, an object");
    const std::string_view name = std::string_view(op.table_name).substr(2);
    const CollectionDecl* decl = collections_ ? collections_->find(name) : nullptr;
    if (object && decl && decl->policy == CollectionPolicy::content &&
        check_collection_op(collections_, name, op.op).ok()) {
      const std::string hash = canonical_json_sha256(doc->second);
      if (hash != op.pk)
        return Refusal("a content row's key is the SHA-256 of its canonical JSON (computed " + hash.substr(0, 12) +
                       "…, given " + op.pk.substr(0, 12) + "…)");
    }
    return Refusal();
  }
  auto t = synced_table(op.table_name);
  if (!t) return Refusal();
  switch (t->policy) {
    case SyncPolicy::lww: {
      // A delete writes no column: its members are never read.
      // Without a store there are no tables to check against: the merge
      // fails such a batch, as a namespace without records answers.
      if (op.op == "delete" || !has_store_) return Refusal();
      const auto known = columns_.find(op.table_name);
      for (const auto& member : op.columns) {
        // Names the merge passes over (the key, names it could not splice).
        if (!is_writable_column(op.table_name, member.first)) continue;
        // The database resolves a column's name without regard to case.
        if (known == columns_.end() || !known->second.count(lower_ascii(member.first)))
          return Refusal(backtick(member.first) + " is not a writable column of " + backtick(op.table_name));
      }
      return Refusal();
    }
    case SyncPolicy::capture: {
      const Json capture(op.columns);
      auto id = validate_capture(&capture, op.pk);
      if (!id.ok()) return Refusal(id.message());
      return Refusal();
    }
    case SyncPolicy::ledger:
      return Refusal();  // members other than the six fields are never read
  }
  return Refusal();
}

Result<std::optional<std::string>> ReceiptCheck::refusal(const SyncOp& op) {
  using Refusal = std::optional<std::string>;
  if (!loaded_) VMR_TRY(load_positions());
  VMR_ASSIGN_OR_RETURN(Refusal bad, content_refusal(op));
  if (bad) return bad;
  auto at = held_.find(op.device_key);
  const int64_t held = at == held_.end() ? 0 : at->second;
  if (own_keys_.count(op.device_key)) {
    // What the log holds comes back from peers and is skipped; anything
    // else under this device's key was written by someone else.
    if (op.seq > held)
      return Refusal(position(op) + " carries this device's own key, but this device never wrote it");
    return Refusal();
  }
  int64_t& taken = taken_[op.device_key];
  const int64_t top = std::max(held, taken);
  if (op.seq - top > kMostOpsAhead)
    return Refusal(position(op) + " lies too far past the last operation held from its writer (seq " +
                   std::to_string(top) + "): a batch never skips more than " + std::to_string(kMostOpsAhead));
  taken = std::max(taken, op.seq);
  return Refusal();
}

}  // namespace vmr::data
