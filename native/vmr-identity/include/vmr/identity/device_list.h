// The person's signed, append-only device list: <identity>/devices.jsonl.
//
// Each line is one Entry in its compact text form (wire.h), signed by the
// person key over entry_signing_text. Replaying the list from the first line
// tells which devices belong to the person; any entry out of place, unsigned
// or breaking the add/revoke rules makes the whole list invalid.
//
// Writers: append_signed_entry (one new line; also in two halves,
// prepare_signed_entry and append_prepared_entry) and replace_device_list (the
// whole file, through temp file + fsync + rename). Both hold the device-list
// lock: a process-wide mutex plus flock(2) on "<devices.jsonl>.lock", so the
// standard-input front and the service sharing one identity folder never
// interleave a read-check-append or lose a line to a replacement. A caller
// that must read, compare and then replace as one step takes a DeviceListLock
// itself and uses the overloads that take it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vmr/common/result.h"
#include "vmr/identity/keys.h"

namespace vmr::identity {

enum class Op { add, revoke };
enum class Kind { phone, reader, kivo };

std::string_view op_name(Op op);
std::string_view kind_name(Kind kind);

struct Entry {
  Op op = Op::add;
  std::string device_key;
  std::string name;
  Kind kind = Kind::reader;
  std::string hlc;
  uint64_t seq = 0;
  std::string sig;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct DeviceRecord {
  std::string device_key;
  std::string name;
  Kind kind = Kind::reader;
  bool revoked = false;
  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

// The bytes the person key signs: the label, op, device_key, kind,
// "<byte length>:<name>", hlc and seq, separated by line feeds (no final one).
std::string entry_signing_text(const Entry& entry);

Result<PublicKey> parse_device_key(std::string_view text);
Result<Kind> parse_kind(std::string_view text);

Result<std::vector<Entry>> read_entries(const std::string& path);
Result<std::vector<DeviceRecord>> replay_device_list(const std::vector<Entry>& entries, const PublicKey& person);
Result<std::vector<DeviceRecord>> read_device_list(const std::string& path, const PublicKey& person);

// Holds the device-list lock of one devices.jsonl until destroyed.
class DeviceListLock {
 public:
  static Result<DeviceListLock> acquire(const std::string& devices_path);
  DeviceListLock(DeviceListLock&&) noexcept;
  DeviceListLock& operator=(DeviceListLock&&) noexcept;
  ~DeviceListLock();
  const std::string& path() const { return path_; }

 private:
  DeviceListLock() = default;
  void release();
  std::string path_;
  int fd_ = -1;
  bool holds_mutex_ = false;
};

Result<Entry> append_signed_entry(const std::string& path, const PersonKey& person, Op op,
                                  std::string_view device_key, std::string_view name, Kind kind);
Result<Entry> append_signed_entry(const DeviceListLock& lock, const PersonKey& person, Op op,
                                  std::string_view device_key, std::string_view name, Kind kind);
// The two halves of append_signed_entry, for a caller that must build what
// depends on the new line before the list changes: the signed entry that
// would come next, checked by replaying the list with it (nothing written),
// and its append, under the same hold of `lock`.
Result<Entry> prepare_signed_entry(const DeviceListLock& lock, const PersonKey& person, Op op,
                                   std::string_view device_key, std::string_view name, Kind kind);
Status append_prepared_entry(const DeviceListLock& lock, const Entry& entry);
// Rewrites the whole list (one text-form line per entry); the caller has
// replayed `entries` first.
Status replace_device_list(const std::string& path, const std::vector<Entry>& entries);
Status replace_device_list(const DeviceListLock& lock, const std::vector<Entry>& entries);

Result<DeviceRecord> check_device_listed(const std::vector<DeviceRecord>& records, std::string_view device_key);
std::optional<DeviceRecord> find_device_record(const std::vector<DeviceRecord>& records, std::string_view device_key);

}  // namespace vmr::identity
