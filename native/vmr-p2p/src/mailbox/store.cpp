/*
 * Stores mailbox objects either as files in one flat directory or in an S3 bucket, behind one
 * interface chosen by the configuration. For the directory, each key passes through a reversible
 * name encoding, so a listing can rebuild keys from file names alone. Writes go to a temporary
 * file that is then published under the final name, and reads check the opened file before taking
 * its bytes. No lock is held on the directory, so entries may appear or vanish between any two
 * steps.
 */
#include "mailbox/store.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "vmr/common/encoding.h"
#include "vmr/common/files.h"

namespace vmr::mailbox {
namespace {

// The process id alone could repeat between devices sharing the directory, so a random number is
// added. The generator is per thread and needs no lock.
std::string temp_name() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return ".put-" + std::to_string(::getpid()) + "-" + std::to_string(gen());
}

}  // namespace

std::string dir_object_name(std::string_view key) {
  std::string name;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c == '/') {
      name += "__";
    } else if (c == '_') {
      // A "_" beside another "_" or a "/" would run into the "__" of a
      // separator; such a one is escaped. A lone one stays as it is.
      auto joins = [](char n) { return n == '_' || n == '/'; };
      // Neighbours are looked up in the key, not in the name built so far, so both underscores of
      // "a__b" are escaped, giving "a%5F%5Fb", and "p_/m" becomes "p%5F__m".
      bool escape = (i > 0 && joins(key[i - 1])) || (i + 1 < key.size() && joins(key[i + 1]));
      name += escape ? "%5F" : "_";
    } else if (c == '%') {
      // Only a "%" that would read as an escape is escaped itself.
      std::string_view next = key.substr(i + 1, 2);
      // The key "p%25" becomes "p%2525", which reads back as "%" followed by a plain "25". Left
      // alone it would read back as "p%".
      name += next == "25" || next == "5F" ? "%25" : "%";
    } else {
      name.push_back(c);
    }
  }
  return name;
}

// The key a file name stands for: "__" is "/", "%5F" is "_" and "%25" is
// "%"; every other byte, a "%" that starts no such escape included, is
// itself.
std::string dir_object_key(std::string_view name) {
  std::string key;
  for (size_t i = 0; i < name.size(); ++i) {
    std::string_view rest = name.substr(i);
    // Pairs are taken from the left, so "___" reads as "/_". The loop's own ++i skips one byte of
    // each sequence, and the branches skip the rest.
    if (rest.rfind("__", 0) == 0) {
      key.push_back('/');
      ++i;
    } else if (rest.rfind("%5F", 0) == 0) {
      key.push_back('_');
      i += 2;
    } else if (rest.rfind("%25", 0) == 0) {
      key.push_back('%');
      i += 2;
    } else {
      key.push_back(name[i]);
    }
  }
  return key;
}

std::string too_large_reason(uint64_t max_bytes) {
  return "a mailbox object is larger than " + std::to_string(max_bytes) + " bytes — refusing to read it";
}

std::string DirStore::object_path(std::string_view key) const { return join_path(root_, dir_object_name(key)); }

Result<bool> DirStore::put(const std::string& key, std::string_view bytes, bool create_only) {
  VMR_TRY(create_dirs(root_, 0755));
  std::string path = object_path(key);
  struct stat st {};
  // A shortcut that saves writing a temporary file. Another writer may still take the name after
  // this check, so publish_file gets the create-only mode too. lstat also counts a dangling link
  // as holding the key.
  if (create_only && ::lstat(path.c_str(), &st) == 0) return true;
  // The temporary file sits in the same directory because link and rename cannot cross file
  // systems.
  VMR_ASSIGN_OR_RETURN(bool placed, publish_file(join_path(root_, temp_name()), path, bytes, 0644,
                                                  create_only ? Publish::create_only : Publish::replace));
  return !placed;
}

Result<std::vector<ListedObject>> DirStore::list(const std::string& prefix, const std::string& start_after,
                                                 uint64_t max_keys) {
  std::vector<ListedObject> out;
  DIR* dir = ::opendir(root_.c_str());
  // The directory is made by the first put, so before that a listing is simply empty.
  if (!dir) return out;
  int dfd = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string key = dir_object_key(utf8_lossy(name));
    if (key.compare(0, prefix.size(), prefix) != 0 || key.size() < prefix.size()) continue;
    if (!(key > start_after)) continue;
    struct stat st {};
    // An entry deleted since readdir returned it is skipped. The lookup uses the raw file name,
    // not the decoded key.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back({std::move(key), static_cast<uint64_t>(st.st_size)});
  }
  ::closedir(dir);
  // readdir gives no useful order, so all matches are collected and sorted before the cut. Cutting
  // first could drop a smaller key, which a caller continuing after the last key would never see.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  if (out.size() > max_keys) out.resize(max_keys);
  return out;
}

Result<FetchedObject> DirStore::get(const std::string& key, uint64_t max_bytes) {
  const std::string not_regular = "that mailbox object is not a regular file";
  // O_NOFOLLOW: a link fails with ELOOP; O_NONBLOCK: opening a FIFO does not
  // wait for a writer (a socket fails with ENXIO).
  int fd = ::open(object_path(key).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENXIO) return FetchedObject::refusal(not_regular);
    return make_error(os_error_text(err));
  }
  // Closes the descriptor on each return below, errors and refusals included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_error(os_error_text(errno));
  // Directories and FIFOs open without error, so the type is checked here, on the descriptor,
  // which stays bound to the opened file even if the name is replaced.
  if (!S_ISREG(st.st_mode)) return FetchedObject::refusal(not_regular);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return FetchedObject::refusal(too_large_reason(max_bytes));
  // The file may grow while it is read: the read itself stops one byte past
  // the limit.
  FetchedObject out;
  // The spare byte lets an unchanged file reach its end without growing the buffer: 10 bytes get a
  // buffer of 11, then a read returns 0.
  out.bytes.resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  while (true) {
    if (have == out.bytes.size()) {
      if (have > max_bytes) return FetchedObject::refusal(too_large_reason(max_bytes));
      // The new size is always above have, because have is at most max_bytes here. A read of
      // length zero would look like the end of the file. With have 11 and a limit of 1000, the
      // buffer grows to 1001.
      out.bytes.resize(static_cast<size_t>(std::min<uint64_t>(max_bytes + 1, uint64_t{have} * 2 + 65536)));
    }
    ssize_t n = ::read(fd, out.bytes.data() + have, out.bytes.size() - have);
    if (n < 0) {
      // An interrupted read delivered nothing, so it is repeated at the same offset.
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > max_bytes) return FetchedObject::refusal(too_large_reason(max_bytes));
  // Drops the unused tail, so the size equals the bytes read even if the file shrank.
  out.bytes.resize(have);
  return out;
}

Status DirStore::del(const std::string& key) {
  ::unlink(object_path(key).c_str());
  // A file that is already gone counts as deleted.
  return {};
}

Result<FetchedObject> S3MailboxStore::get(const std::string& key, uint64_t max_bytes) {
  VMR_ASSIGN_OR_RETURN(std::string bytes, store_.get(key));
  if (bytes.size() > max_bytes) return FetchedObject::refusal(too_large_reason(max_bytes));
  return FetchedObject{std::move(bytes), std::nullopt};
}

Result<std::unique_ptr<MailboxStore>> open_mailbox_store(const MailboxConfig& config,
                                                        const p2p::MailboxStoreTimes& times) {
  // Any kind other than "fs" is opened as S3. Building a DirStore does not touch the disk.
  if (config.kind == "fs") return std::unique_ptr<MailboxStore>(new DirStore(config.path));
  // The fields are filled by position, so this order must follow the declaration of S3Settings.
  s3::S3Settings s{config.endpoint, config.region, config.bucket, config.access_key_id, config.secret_access_key,
                   times};
  VMR_ASSIGN_OR_RETURN(s3::S3Store store, s3::S3Store::open(s));
  return std::unique_ptr<MailboxStore>(new S3MailboxStore(std::move(store)));
}

}  // namespace vmr::mailbox
