// The change feed of a namespace's collections: reading every row changed
// since a cursor, and handing each commit's changes to the followers.
//
// Changes are state, not history: a row changed several times appears once,
// in its last state. Lines follow `seen` order; a new line starts whenever
// the collection changes, so every line's `at` (its greatest `seen`) is a
// safe cursor: nothing at or below it is left for a later line. A commit that
// touches one collection is one line.
//
// Followers are registered by the namespace key (the Database path). Each
// has a bounded channel of 256 commits; a notification never waits: a full or
// closed channel drops its follower, whose stream still gets what was queued
// and then sees the channel closed. Lock order: database lock, then the
// follower list lock, never the reverse.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "collections/rows.h"
#include "engine/database.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

inline constexpr size_t kFollowerBound = 256;  // commits queued per follower

struct FollowedChange {
  std::string at;    // the line's stamp
  std::string line;  // compact JSON of the change line
};

// The receiving end of one follower's channel.
class ChangeReceiver {
 public:
  enum class Wait { Item, Timeout, Closed };
  virtual ~ChangeReceiver() = default;
  // Closed once the follower was dropped and every queued line was taken.
  virtual Wait next(std::chrono::milliseconds timeout, FollowedChange& out) = 0;
};

struct ChangeBatch {
  std::vector<std::string> lines;  // compact JSON texts, in order
  std::string cursor;
};  // commits queued per follower

struct ChangeLine {
  std::string at;
  std::string collection;
  Json value;  // {at, collection, removed, rows}
};

// Entries (in commit or `seen` order) to lines: each row once, at the place
// of its last state; one line per run of one collection.
std::vector<ChangeLine> change_lines(std::vector<ChangeEntry> entries);

// Every row whose `seen` is after `since`, as lines, and the new cursor.
// Caller holds the database lock.
Result<ChangeBatch> read_collection_changes(DatabaseState& state, const std::string& since);

std::unique_ptr<ChangeReceiver> subscribe_collection_changes(const std::string& key);

// Sends the commit's lines to the followers of `key` and returns them.
std::vector<ChangeLine> notify_collection_followers(const std::string& key, std::vector<ChangeEntry> entries);

}  // namespace vmr::data
