// What a device checks of each operation it receives before any of the
// batch is merged. An operation that fails a check is refused on its own (it
// joins the batch's `rejected` list and is never merged nor logged), so one
// bad operation never fails the rest of its batch, here or on any device it
// would otherwise have travelled to.
//
//  - Content: an upsert of a tracked lww table writes only columns its table
//    has (not the row's own cells "__row" and "__live", nor any name the
//    table lacks); a capture passes validate_capture; a collection write
//    carries its row as an object, and a row of a declared content
//    collection is keyed by its content.
//  - Position: operations are not signed, so a device trusts no received
//    operation under its own key beyond what its log already holds (those
//    are skipped as before), and none whose seq lies more than kMostOpsAhead
//    past the highest seq it holds of that writer, counting the writer's
//    operations taken earlier in the same batch. Honest tails begin where
//    the receiver's position ends and leave each writer's operations in seq
//    order, so neither check refuses them; what it stops is an operation
//    that would make this device's position claim operations it never got.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "engine/collections.h"
#include "engine/database.h"
#include "sync/oplog.h"
#include "sync/sync_op.h"
#include "vmr/common/result.h"

namespace vmr::data {

// How far past the highest seq held of a writer a received operation may
// lie: more operations than any one batch can carry (an apply body is at
// most 1 MiB and an operation line is longer than 128 bytes), so an honest
// batch that follows one this device could not take is still taken.
inline constexpr int64_t kMostOpsAhead = 8192;

class ReceiptCheck {
 public:
  // `state` is the namespace's, under the caller's Database lock, which the
  // caller holds for as long as the check is used; nothing is read until the
  // first operation is checked.
  ReceiptCheck(DatabaseState& state, SharedCollectionSet collections)
      : state_(state), collections_(std::move(collections)) {}

  // None when `op` may be merged (its seq then counts as taken); else the
  // refusal. A store that cannot be read is the error.
  Result<std::optional<std::string>> refusal(const SyncOp& op);

  // The batch is read again from its start: what it took so far is forgotten.
  void restart() { taken_.clear(); }

 private:
  Result<std::optional<std::string>> content_refusal(const SyncOp& op);
  Status load_positions();

  DatabaseState& state_;
  SharedCollectionSet collections_;
  bool loaded_ = false;
  bool has_store_ = false;  // the namespace's records store is attached
  std::set<std::string, std::less<>> own_keys_;
  std::map<std::string, int64_t, std::less<>> held_;   // highest seq in the log, per writer
  std::map<std::string, int64_t, std::less<>> taken_;  // highest seq taken in this batch, per writer
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> columns_;  // lower-cased, per table
};

}  // namespace vmr::data
