// MailboxStore: the one interface through which the mailbox reaches the
// place its objects live. Keys are opaque texts ("/" separates levels),
// bodies opaque bytes; keys compare as byte strings.
//
// DirStore keeps each object as one regular file directly in its directory,
// named by dir_object_name. It owns nothing but the objects' files; other
// devices may change the directory at any time. Writes go to a dot-named
// temporary file first, fsync'd, then link(2)ed (create-only) or renamed to
// the final name, so no reader ever sees a short object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailbox/config.h"
#include "runtime/time_limits.h"
#include "s3/s3_store.h"
#include "vmr/common/result.h"

namespace vmr::mailbox {

using ListedObject = s3::ListedObject;

// What `get` found under a key: the object's bytes, or, when what the store
// holds there can never be read as an object (it is not a regular file, or
// it is larger than the reader's limit), why not. A store that cannot answer
// at this moment is an error instead, and a later read may succeed.
struct FetchedObject {
  std::string bytes;
  std::optional<std::string> refused;

  static FetchedObject refusal(std::string reason) { return {std::string(), std::move(reason)}; }
};

// The refusal of an object larger than `max_bytes`.
std::string too_large_reason(uint64_t max_bytes);

class MailboxStore {
 public:
  virtual ~MailboxStore() = default;
  // true = create_only and an object already held the key (nothing written).
  virtual Result<bool> put(const std::string& key, std::string_view bytes, bool create_only) = 0;
  // One page: keys starting with prefix, strictly after start_after, ascending.
  virtual Result<std::vector<ListedObject>> list(const std::string& prefix, const std::string& start_after,
                                                 uint64_t max_keys) = 0;
  // Never holds more than max_bytes + 1 bytes of the object in memory.
  virtual Result<FetchedObject> get(const std::string& key, uint64_t max_bytes) = 0;
  // Deleting a missing object succeeds.
  virtual Status del(const std::string& key) = 0;
};

// The file name of a key: "/" becomes "__"; a "_" next to another "_" or a
// "/" becomes "%5F", and a "%" followed by "25" or "5F" becomes "%25", so
// dir_object_key reads every name back to the key it was made from. A key
// with none of those is named as it always was ("/" as "__", nothing else
// changed), so files named before the escapes existed still list, read and
// delete under their keys.
std::string dir_object_name(std::string_view key);
std::string dir_object_key(std::string_view name);

class DirStore : public MailboxStore {
 public:
  explicit DirStore(std::string root) : root_(std::move(root)) {}
  std::string object_path(std::string_view key) const;
  Result<bool> put(const std::string& key, std::string_view bytes, bool create_only) override;
  Result<std::vector<ListedObject>> list(const std::string& prefix, const std::string& start_after,
                                         uint64_t max_keys) override;
  // Only a regular file is an object: a symbolic link is not followed, and
  // a FIFO or device is refused without a read (or a wait on its open).
  Result<FetchedObject> get(const std::string& key, uint64_t max_bytes) override;
  Status del(const std::string& key) override;

 private:
  std::string root_;
};

class S3MailboxStore : public MailboxStore {
 public:
  explicit S3MailboxStore(s3::S3Store store) : store_(std::move(store)) {}
  Result<bool> put(const std::string& key, std::string_view bytes, bool create_only) override {
    return store_.put(key, bytes, create_only);
  }
  Result<std::vector<ListedObject>> list(const std::string& prefix, const std::string& start_after,
                                         uint64_t max_keys) override {
    return store_.list(prefix, start_after, max_keys);
  }
  Result<FetchedObject> get(const std::string& key, uint64_t max_bytes) override;
  Status del(const std::string& key) override { return store_.del(key); }

 private:
  s3::S3Store store_;
};

Result<std::unique_ptr<MailboxStore>> open_mailbox_store(const MailboxConfig& config,
                                                        const p2p::MailboxStoreTimes& times);

}  // namespace vmr::mailbox
