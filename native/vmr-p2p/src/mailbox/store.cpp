#include "mailbox/store.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "vmr/common/encoding.h"
#include "vmr/common/files.h"

namespace vmr::mailbox {
namespace {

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
      bool escape = (i > 0 && joins(key[i - 1])) || (i + 1 < key.size() && joins(key[i + 1]));
      name += escape ? "%5F" : "_";
    } else if (c == '%') {
      // Only a "%" that would read as an escape is escaped itself.
      std::string_view next = key.substr(i + 1, 2);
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

std::string DirStore::object_path(std::string_view key) const { return join_path(root_, dir_object_name(key)); }

Result<bool> DirStore::put(const std::string& key, std::string_view bytes, bool create_only) {
  VMR_TRY(create_dirs(root_, 0755));
  std::string path = object_path(key);
  struct stat st {};
  if (create_only && ::lstat(path.c_str(), &st) == 0) return true;
  VMR_ASSIGN_OR_RETURN(bool placed, publish_file(join_path(root_, temp_name()), path, bytes, 0644,
                                                  create_only ? Publish::create_only : Publish::replace));
  return !placed;
}

Result<std::vector<ListedObject>> DirStore::list(const std::string& prefix, const std::string& start_after,
                                                 uint64_t max_keys) {
  std::vector<ListedObject> out;
  DIR* dir = ::opendir(root_.c_str());
  if (!dir) return out;
  int dfd = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string key = dir_object_key(utf8_lossy(name));
    if (key.compare(0, prefix.size(), prefix) != 0 || key.size() < prefix.size()) continue;
    if (!(key > start_after)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back({std::move(key), static_cast<uint64_t>(st.st_size)});
  }
  ::closedir(dir);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  if (out.size() > max_keys) out.resize(max_keys);
  return out;
}

Result<std::string> DirStore::get(const std::string& key) { return read_file(object_path(key)); }

Status DirStore::del(const std::string& key) {
  ::unlink(object_path(key).c_str());
  return {};
}

Result<std::unique_ptr<MailboxStore>> open_mailbox_store(const MailboxConfig& config) {
  if (config.kind == "fs") return std::unique_ptr<MailboxStore>(new DirStore(config.path));
  s3::S3Settings s{config.endpoint, config.region, config.bucket, config.access_key_id, config.secret_access_key};
  VMR_ASSIGN_OR_RETURN(s3::S3Store store, s3::S3Store::open(s));
  return std::unique_ptr<MailboxStore>(new S3MailboxStore(std::move(store)));
}

}  // namespace vmr::mailbox
