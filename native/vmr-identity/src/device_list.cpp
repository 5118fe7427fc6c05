/*
 * Keeps a person's device list as a file of signed entries, one JSON line each, and turns it into
 * the current set of devices. Reading parses the lines into entries, and replay then checks
 * numbering, signature and add/revoke rules entry by entry to build the records. Appending runs
 * under a DeviceListLock: the stored list is replayed, a new entry is signed and replayed with it,
 * and only then is its line written and synced. Replacement rewrites the whole file under the same
 * lock. Because each entry's number depends on those before it, the lock has to be held from
 * reading the list to writing it.
 */
#include "vmr/identity/device_list.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sodium_init.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"
#include "vmr/common/json.h"
#include "vmr/common/text.h"
#include "vmr/identity/wire.h"

namespace vmr::identity {

std::string_view op_name(Op op) { return op == Op::add ? "add" : "revoke"; }

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::phone: return "phone";
    case Kind::reader: return "reader";
    case Kind::kivo: return "kivo";
  }
  return "reader";
}

// Builds the exact bytes that are signed and verified, so any change to order, separators or
// number format makes existing signatures fail. The name is the one field with a length prefix:
// "my pc" is written as "5:my pc". The sig field is left out, since it is made from this text.
std::string entry_signing_text(const Entry& e) {
  std::string t;
  t.reserve(ENTRY_SIGNING_LABEL.size() + e.device_key.size() + e.name.size() + e.hlc.size() + 48);
  t += ENTRY_SIGNING_LABEL;
  t += '\n';
  t += op_name(e.op);
  t += '\n';
  t += e.device_key;
  t += '\n';
  t += kind_name(e.kind);
  t += '\n';
  t += std::to_string(e.name.size());  // the length keeps names with line feeds unambiguous
  t += ':';
  t += e.name;
  t += '\n';
  t += e.hlc;
  t += '\n';
  t += std::to_string(e.seq);
  return t;
}

Result<PublicKey> parse_device_key(std::string_view text) {
  return parse_public_key_hex(text, "device_key", "device key");
}

Result<Kind> parse_kind(std::string_view text) {
  if (text == "phone") return Kind::phone;
  if (text == "reader") return Kind::reader;
  if (text == "kivo") return Kind::kivo;
  // describe() puts the word string and a space, 7 characters, before the quoted text; substr(7)
  // drops them and keeps the quotes and escapes.
  std::string quoted = Json(text).describe();  // string "<text>", escaped
  return make_error("kind must be phone|reader|kivo, not " + quoted.substr(7));
}

Result<std::vector<Entry>> read_entries(const std::string& path) {
  std::vector<Entry> entries;
  struct stat st;
  // A path that stat cannot resolve reads as an empty list, which is how the first append to a new
  // list gets seq 1.
  if (::stat(path.c_str(), &st) != 0) return entries;
  auto text = read_file(path);
  if (!text.ok() || !is_valid_utf8(*text)) return make_error("reading " + path);
  std::string_view rest = *text;
  size_t line_no = 0;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a line feed is still parsed; rest then becomes empty and ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are skipped but already counted, so the number in an error matches the line in
    // the file.
    if (line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) continue;
    auto entry = entry_from_text(line);
    if (!entry.ok()) return make_error("line " + std::to_string(line_no) + " of " + path + " is not an entry");
    entries.push_back(std::move(*entry));
  }
  return entries;
}

namespace {
bool verify(const Signature& sig, std::string_view message, const PublicKey& key) {
  ensure_sodium();
  return crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}
}  // namespace

// Replays the entries in order from an empty set and stops at the first fault, so a caller gets
// either the whole result or an error. A revoked device stays in the records with its flag set,
// which means its key can be neither revoked again nor added again. Records keep the order in
// which devices were added.
Result<std::vector<DeviceRecord>> replay_device_list(const std::vector<Entry>& entries, const PublicKey& person) {
  std::vector<DeviceRecord> records;
  for (size_t n = 0; n < entries.size(); ++n) {
    const Entry& e = entries[n];
    const std::string i = std::to_string(n + 1);
    // Numbers start at 1 without gaps: with the second of three entries removed, the next one has
    // seq 3 where 2 is expected. Entries missing from the end leave no gap, so this test does not
    // notice them.
    if (e.seq != n + 1)
      return make_error("entry " + i + " has seq " + std::to_string(e.seq) + ", expected " + i +
                        ": the list was cut or reordered");
    VMR_ASSIGN_OR_RETURN(std::string sig_bytes, decode_hex_exact(e.sig, "signature", 64));
    Signature sig;
    std::copy(sig_bytes.begin(), sig_bytes.end(), sig.begin());
    // The signature covers the seq and every other field but sig, so an entry cannot be renumbered
    // without signing it again.
    if (!verify(sig, entry_signing_text(e), person)) return make_error("entry " + i + " is not signed by this person key");
    VMR_TRY(parse_device_key(e.device_key));
    auto it = std::find_if(records.begin(), records.end(),
                           [&](const DeviceRecord& r) { return r.device_key == e.device_key; });
    if (e.op == Op::revoke) {
      if (it == records.end()) return make_error("entry " + i + ": revoking a device that was never added");
      if (it->revoked) return make_error("entry " + i + ": that device is already revoked");
      it->revoked = true;
    } else {
      if (it != records.end())
        return make_error("entry " + i + ": device " + e.device_key.substr(0, 8) + " is already on the list (" +
                          (it->revoked ? "revoked" : "active") + ")");
      records.push_back(DeviceRecord{e.device_key, e.name, e.kind, false});
    }
  }
  return records;
}

Result<std::vector<DeviceRecord>> read_device_list(const std::string& path, const PublicKey& person) {
  VMR_ASSIGN_OR_RETURN(std::vector<Entry> entries, read_entries(path));
  return replay_device_list(entries, person);
}

// ---------------------------------------------------------------------------
// The device-list lock

namespace {
// One mutex serves every list path in the process. It is not recursive, so a thread that holds a
// DeviceListLock must not acquire another, even for a different path.
std::mutex& process_list_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

// Takes the process mutex first and the file lock second, and blocks until both are free. Each
// step is recorded in the lock object as soon as it succeeds, so on an early return the destructor
// gives back just what was taken.
Result<DeviceListLock> DeviceListLock::acquire(const std::string& devices_path) {
  const std::string dir = parent_dir(devices_path);
  if (!create_dirs(dir, 0700).ok()) return make_error("creating " + dir);
  DeviceListLock lock;
  lock.path_ = devices_path;
  process_list_mutex().lock();
  lock.holds_mutex_ = true;
  // The lock lives on its own file: a whole-file replacement renames a new
  // devices.jsonl into place, and a lock on the old inode would not exclude
  // a writer that opened the new one.
  const std::string lock_path = devices_path + ".lock";
  lock.fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock.fd_ < 0) return make_error(os_error_text(errno));
  // A signal can interrupt the wait with EINTR; that only means trying again.
  while (::flock(lock.fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return make_error(os_error_text(errno));
  }
  return lock;
}

// The source is emptied so that its destructor neither closes the descriptor nor unlocks the mutex
// a second time.
DeviceListLock::DeviceListLock(DeviceListLock&& o) noexcept
    : path_(std::move(o.path_)), fd_(o.fd_), holds_mutex_(o.holds_mutex_) {
  o.fd_ = -1;
  o.holds_mutex_ = false;
}

DeviceListLock& DeviceListLock::operator=(DeviceListLock&& o) noexcept {
  if (this != &o) {
    // Whatever this object already holds is given back before it takes over the other lock;
    // otherwise that descriptor and mutex would be lost.
    release();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    holds_mutex_ = o.holds_mutex_;
    o.fd_ = -1;
    o.holds_mutex_ = false;
  }
  return *this;
}

DeviceListLock::~DeviceListLock() { release(); }

// Undoes acquire in reverse order and may be called repeatedly, since each part is marked as
// released. A std::mutex must be unlocked by the thread that locked it, so the lock has to end on
// the thread that acquired it.
void DeviceListLock::release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
  if (holds_mutex_) {
    process_list_mutex().unlock();
    holds_mutex_ = false;
  }
}

// ---------------------------------------------------------------------------
// Writers

Result<Entry> append_signed_entry(const std::string& path, const PersonKey& person, Op op,
                                  std::string_view device_key, std::string_view name, Kind kind) {
  // Acquires the lock itself; a caller that already holds one must use the overload below, or it
  // would lock the same mutex twice.
  VMR_ASSIGN_OR_RETURN(DeviceListLock lock, DeviceListLock::acquire(path));
  return append_signed_entry(lock, person, op, device_key, name, kind);
}

Result<Entry> append_signed_entry(const DeviceListLock& lock, const PersonKey& person, Op op,
                                  std::string_view device_key, std::string_view name, Kind kind) {
  VMR_ASSIGN_OR_RETURN(Entry e, prepare_signed_entry(lock, person, op, device_key, name, kind));
  VMR_TRY(append_prepared_entry(lock, e));
  return e;
}

// Signs the next entry without writing it. The result fits only the list as it stands now, so the
// same lock must be kept until append_prepared_entry has run.
Result<Entry> prepare_signed_entry(const DeviceListLock& lock, const PersonKey& person, Op op,
                                   std::string_view device_key, std::string_view name, Kind kind) {
  VMR_ASSIGN_OR_RETURN(std::vector<Entry> entries, read_entries(lock.path()));
  // A stored list that does not verify under this person key is refused before anything is signed
  // on top of it.
  VMR_TRY(replay_device_list(entries, person.key.public_key()));
  Entry e;
  e.op = op;
  e.seq = entries.size() + 1;
  e.device_key = ascii_lower(device_key);
  e.name.assign(name);
  e.kind = kind;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Milliseconds since the epoch, then the seq: entry 3 at 1700000000000 ms gets
  // "1700000000000-3". A clock set before 1970 counts as 0.
  e.hlc = std::to_string(ms < 0 ? 0 : ms) + "-" + std::to_string(e.seq);
  VMR_TRY(parse_device_key(e.device_key));
  e.sig = to_hex(person.key.sign(entry_signing_text(e)));
  entries.push_back(e);
  // Replaying with the new entry applies the add and revoke rules to it, such as refusing a second
  // add of one device, while the file is still untouched.
  VMR_TRY(replay_device_list(entries, person.key.public_key()));
  return e;
}

Status append_prepared_entry(const DeviceListLock& lock, const Entry& e) {
  const std::string& path = lock.path();
  std::string line;
  entry_write_json(e, line);
  line.push_back('\n');
  // The list is append-only and signed line by line: a torn line would make
  // the whole file unreadable, so a failed append is cut back to where it
  // started, and a successful one is on disk before the entry is reported.
  const bool existed = path_exists(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return make_error(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return make_error(os_error_text(err));
  }
  // The size before the write is the point to cut back to if the write or the sync fails.
  const off_t start = st.st_size;
  Status written = write_all(fd, line);
  if (written.ok()) written = fsync_fd(fd);
  if (!written.ok()) {
    // The cut is best effort; the caller gets the first error whether or not it works.
    if (::ftruncate(fd, start) == 0) (void)fsync_fd(fd);
    ::close(fd);
    return written;
  }
  if (::close(fd) != 0) return make_error(os_error_text(errno));
  // A newly created file also needs its directory synced, or a crash could lose the name although
  // the contents reached the disk.
  if (!existed) VMR_TRY(fsync_dir(parent_dir(path)));
  return {};
}

Status replace_device_list(const std::string& path, const std::vector<Entry>& entries) {
  VMR_ASSIGN_OR_RETURN(DeviceListLock lock, DeviceListLock::acquire(path));
  return replace_device_list(lock, entries);
}

// Writes the entries as given, without replaying them. An empty vector leaves an empty file, which
// reads back as an empty list.
Status replace_device_list(const DeviceListLock& lock, const std::vector<Entry>& entries) {
  std::string text;
  for (const auto& e : entries) {
    entry_write_json(e, text);
    text.push_back('\n');
  }
  return write_file_atomic(lock.path(), text, 0600);
}

Result<DeviceRecord> check_device_listed(const std::vector<DeviceRecord>& records, std::string_view device_key) {
  // find_device_record compares text exactly, so the key is lowered first to match the lowercase
  // keys that prepare_signed_entry stores.
  const std::string key = ascii_lower(device_key);
  auto found = find_device_record(records, key);
  if (!found) return make_error("that device is not on this person's list");
  if (found->revoked) return make_error("that device was revoked");
  return *found;
}

std::optional<DeviceRecord> find_device_record(const std::vector<DeviceRecord>& records, std::string_view device_key) {
  for (const auto& r : records)
    if (r.device_key == device_key) return r;
  return std::nullopt;
}

}  // namespace vmr::identity
