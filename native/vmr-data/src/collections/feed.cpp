/*
 * Turns changed rows into JSON lines along two paths that meet in change_lines: one reads rows
 * back from the store after a cursor, the other takes a commit's entries and queues the resulting
 * lines for the followers of a key. Subscribing puts a Channel in a process-wide list and hands
 * its reading end to the caller, so the two sides share ownership of it. The writer queues whole
 * commits while the reader takes single lines. Offers are made with the list locked, so the list
 * lock comes before a channel's lock.
 */
#include "collections/feed.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <algorithm>
#include <unordered_map>

#include "collections/declarations.h"
#include "limits/limits.h"
#include "engine/query_watchdog.h"
#include "limits/time_limits.h"

namespace vmr::data {

namespace {

// One follower's channel: a queue of commits, each a list of lines.
class Channel {
 public:
  // False when full or when the receiver is gone: the caller drops it.
  bool offer(const std::shared_ptr<const std::vector<FollowedChange>>& commit) {
    std::lock_guard lock(mu_);
    // The bound counts commits, not lines, and a commit read only in part still counts: with 256
    // queued, the next one is refused.
    if (receiver_gone_ || queue_.size() >= kFollowerBound) return false;
    queue_.push_back(commit);
    cv_.notify_one();
    return true;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_one();
  }
  void receiver_dropped() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
  }
  ChangeReceiver::Wait next(std::chrono::milliseconds timeout, FollowedChange& out) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; })) return ChangeReceiver::Wait::Timeout;
    // Testing the queue before reporting Closed lets a dropped follower drain what it already has.
    if (queue_.empty()) return ChangeReceiver::Wait::Closed;
    // The line is copied because the commit's vector is shared with other followers. A queued
    // commit must hold at least one line; notify_collection_followers ensures it by returning
    // early when there are no entries.
    out = (*queue_.front())[pos_++];
    if (pos_ >= queue_.front()->size()) {
      queue_.pop_front();
      pos_ = 0;
    }
    return ChangeReceiver::Wait::Item;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const std::vector<FollowedChange>>> queue_;
  // Index of the next line within the front commit, set back to 0 when that commit is popped.
  size_t pos_ = 0;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

class Receiver : public ChangeReceiver {
 public:
  explicit Receiver(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  // Only marks the channel; its list entry goes when the next commit for that key is refused.
  ~Receiver() override { ch_->receiver_dropped(); }
  Wait next(std::chrono::milliseconds timeout, FollowedChange& out) override { return ch_->next(timeout, out); }

 private:
  std::shared_ptr<Channel> ch_;
};

struct FollowerList {
  std::mutex mu;
  std::vector<std::pair<std::string, std::shared_ptr<Channel>>> entries;
};

FollowerList& followers() {
  static FollowerList* list = new FollowerList();  // lives to the end of the process
  return *list;
}

ChangeLine make_line(const std::string& collection, std::vector<StoredRow>& rows) {
  ChangeLine line;
  line.collection = collection;
  Json::Array live, removed;
  for (StoredRow& r : rows) {
    // Raised before the row is sorted into a list, so a row that yields no JSON still moves the
    // stamp forward.
    if (line.at < r.seen) line.at = r.seen;
    if (r.deleted) {
      removed.push_back(Json(r.pk));
    } else if (auto j = collection_row_json(r)) {
      live.push_back(std::move(*j));
    }
  }
  Json::Object o;
  o.emplace("at", Json(line.at));
  o.emplace("collection", Json(collection));
  o.emplace("removed", Json(std::move(removed)));
  o.emplace("rows", Json(std::move(live)));
  line.value = Json(std::move(o));
  return line;
}

}  // namespace

// For entries a/1, a/2, b/1, a/1 the first is skipped as superseded, and the rest give three
// lines: a with row 2, b with row 1, a with row 1.
std::vector<ChangeLine> change_lines(std::vector<ChangeEntry> entries) {
  // Keep each row's last state only, at its place.
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < entries.size(); ++i) last[entries[i].collection + '\n' + entries[i].row.pk] = i;
  std::vector<ChangeLine> lines;
  std::string current;
  std::vector<StoredRow> run;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (last[entries[i].collection + '\n' + entries[i].row.pk] != i) continue;
    if (!run.empty() && entries[i].collection != current) {
      lines.push_back(make_line(current, run));
      run.clear();
    }
    current = entries[i].collection;
    // Moving the row out is fine here because later steps read only entries further on.
    run.push_back(std::move(entries[i].row));
  }
  if (!run.empty()) lines.push_back(make_line(current, run));
  return lines;
}

Result<ChangeBatch> read_collection_changes(DatabaseState& state, const std::string& since) {
  VMR_ASSIGN_OR_RETURN(SharedCollectionSet set, load_declared_collections(state));
  // The cursor starts at the caller's own, so a read that finds nothing returns it unchanged.
  ChangeBatch batch{{}, since};
  if (!set || set->collections.empty()) return batch;
  StoreSession s(state.connection);
  Watchdog watchdog = start_query_watchdog(state.connection, watchdog_seconds(time_limits().statement));
  std::vector<ChangeEntry> entries;
  for (const auto& [name, decl] : set->collections) {
    auto rows = select_collection_rows(s, name, "seen > ?", since);
    if (!rows.ok()) {
      watchdog.finish();
      return rows.error();
    }
    for (StoredRow& r : *rows) entries.push_back(ChangeEntry{name, std::move(r)});
  }
  // The time limit covers the reads only; sorting and building lines come after it.
  watchdog.finish();
  // One order over all collections: by seen, then collection, then pk.
  std::stable_sort(entries.begin(), entries.end(), [](const ChangeEntry& a, const ChangeEntry& b) {
    if (a.row.seen != b.row.seen) return a.row.seen < b.row.seen;
    return a.collection < b.collection;
  });
  for (ChangeLine& line : change_lines(std::move(entries))) {
    if (batch.cursor < line.at) batch.cursor = line.at;
    batch.lines.push_back(to_json_text(line.value));
  }
  return batch;
}

std::unique_ptr<ChangeReceiver> subscribe_collection_changes(const std::string& key) {
  auto ch = std::make_shared<Channel>();
  FollowerList& f = followers();
  std::lock_guard lock(f.mu);
  f.entries.emplace_back(key, ch);
  return std::make_unique<Receiver>(ch);
}

std::vector<ChangeLine> notify_collection_followers(const std::string& key, std::vector<ChangeEntry> entries) {
  if (entries.empty()) return {};
  std::vector<ChangeLine> lines = change_lines(std::move(entries));
  auto commit = std::make_shared<std::vector<FollowedChange>>();
  for (const ChangeLine& l : lines) commit->push_back(FollowedChange{l.at, to_json_text(l.value)});
  FollowerList& f = followers();
  std::lock_guard lock(f.mu);
  auto& list = f.entries;
  for (size_t i = 0; i < list.size();) {
    // A refused offer erases the entry without advancing i, since the next entry slides into its
    // place.
    if (list[i].first == key && !list[i].second->offer(commit)) {
      list[i].second->close();
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  return lines;
}

}  // namespace vmr::data
