// The mailbox's two files in the p2p folder of the daemon's root, owned by
// this area:
//   mailbox.json        MailboxConfig: where the mailbox lives and its S3
//                       credentials; one compact line, keys sorted, mode 0600
//   mailbox.state.json  MailboxState: how far this device pushed and drained;
//                       one compact line, keys sorted, mode 0600
// Both are rewritten whole through a temporary file, fsync and rename.
// Commands that change them (set, sync, clear) hold MailboxLock, so two of
// them never interleave their load and save.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::mailbox {

inline constexpr uint64_t RETAIN_SECONDS_DEFAULT = 604800;
inline constexpr size_t APPLIED_CAP = 512;
// Kept large so that an evicted upload (which retention never deletes) is
// rare: at one push per minute, 45 days of uploads.
inline constexpr size_t UPLOADED_CAP = 65536;
// Most objects per namespace that `handled` remembers.
inline constexpr size_t HANDLED_CAP = 65536;

struct MailboxConfig {
  std::string kind = "s3";
  std::string endpoint;
  std::string region = "auto";
  std::string bucket;
  std::string prefix;
  std::string path;
  std::string access_key_id;
  std::string secret_access_key;
  uint64_t retain_seconds = RETAIN_SECONDS_DEFAULT;

  static Result<MailboxConfig> from_json(const Json& params);
  // Everything but the two credentials.
  Json public_json() const;
  Json file_json() const;
  static Result<MailboxConfig> load(const std::string& root);
  static Status save(const std::string& root, const MailboxConfig& config);
};

using VectorMap = std::map<std::string, int64_t>;

struct MailboxState {
  // Per namespace tag, the greatest object key a drain of that namespace
  // has listed; `cursor` is the greatest of them, kept for older readers.
  std::map<std::string, std::string> cursors;
  std::string cursor;
  std::vector<std::string> applied;
  // Per namespace tag, the objects of other devices that a drain has dealt
  // with (read, or passed over as unreadable), each as its key without the
  // namespace prefix, for as long as the store still lists them. Objects
  // keyed by another device's clock can appear below any cursor, so a drain
  // also sweeps the whole namespace, a few pages each time, and reads what
  // this set does not hold.
  std::map<std::string, std::set<std::string>> handled;
  // Per namespace tag, those of `handled` that were passed over because they
  // can never be read (not a regular file, too large, not sealed by this
  // person, not JSON), kept and forgotten with them; the status counts them.
  std::map<std::string, std::set<std::string>> unreadable;
  // Per namespace tag, the key after which the next sweep goes on; absent or
  // "" = from the namespace's first key.
  std::map<std::string, std::string> sweeps;
  // Per namespace, the version vector this device has put into the mailbox
  // or taken out of it. Each namespace numbers its operations on its own, so
  // one vector for all would hide one namespace's operations behind
  // another's. `pushed_vector` is the "velmora" namespace's, as shown by the
  // status.
  std::map<std::string, std::string> pushed_vectors;
  std::string pushed_vector;
  std::map<std::string, uint64_t> uploaded;
  uint64_t last_push_unix = 0;
  uint64_t last_drain_unix = 0;

  static MailboxState load(const std::string& root);  // never fails
  static Status save(const std::string& root, const MailboxState& state);
  Json to_json() const;
  static MailboxState from_json(const Json& value);

  // Notes one put; past UPLOADED_CAP the oldest upload by time goes.
  void record_upload(const std::string& key, uint64_t unix_seconds);
  // Notes an object read; past APPLIED_CAP the oldest goes.
  void record_applied(const std::string& key);
  std::string& vector_for(const std::string& ns);
  // Raises the namespace's cursor (and `cursor`) to key when greater.
  void raise_cursor(const std::string& tag, const std::string& key);
  // Notes an object of the namespace as dealt with; past HANDLED_CAP the
  // smallest key goes (a sweep then reads it once more).
  void record_handled(const std::string& tag, const std::string& rest_of_key);
  // Notes an object of the namespace as dealt with and unreadable.
  void record_unreadable(const std::string& tag, const std::string& rest_of_key);
  // How many objects the store still lists that drains passed over.
  uint64_t unreadable_count() const;
};

std::string mailbox_config_path(const std::string& root);
std::string mailbox_state_path(const std::string& root);
bool mailbox_configured(const std::string& root);

// Serialises the mailbox commands that change the files: a process-wide
// mutex, then flock(2) on p2p/mailbox.lock against other processes.
//
// A change of the settings (set, clear) does not queue behind a sync: while
// it waits, change_waiting() is true, and a running sync stops at its next
// step (each store request is bounded by its own time limit), saves what it
// did and lets the change go first.
class MailboxLock {
 public:
  enum class Purpose { sync, change };
  static Result<MailboxLock> acquire(const std::string& root, Purpose purpose);
  static bool change_waiting();
  MailboxLock(MailboxLock&& other) noexcept;
  MailboxLock& operator=(MailboxLock&&) = delete;
  ~MailboxLock();

 private:
  MailboxLock(std::unique_lock<std::mutex> guard, int fd) : guard_(std::move(guard)), fd_(fd) {}
  std::unique_lock<std::mutex> guard_;
  int fd_ = -1;
};

std::optional<std::pair<std::string, int64_t>> parse_vector_entry(std::string_view device, std::string_view number);
VectorMap parse_vector_text(std::string_view text);
void merge_vector_text(std::string& text, const VectorMap& increments);

}  // namespace vmr::mailbox
