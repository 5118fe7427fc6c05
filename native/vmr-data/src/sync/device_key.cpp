#include "sync/device_key.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "vmr/common/encoding.h"
#include "vmr/common/files.h"

namespace vmr::data {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Result<std::string> random_key() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    got += static_cast<size_t>(n);
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Key files kept open by path: a tracked write reads its directory's key
// every time, and reading it through a descriptor opened before takes one
// call instead of four. The descriptor is used only while the path still
// names the file it opened (the same device and inode, which no other file
// can take while it is open); its bytes are read afresh each time.
class OpenKeyFiles {
 public:
  // The bytes of the file `path` names, whose lstat gave `st`; none when
  // they are not read this way (the caller reads the file by its path).
  std::optional<std::string> read(const std::string& path, const struct stat& st) {
    if (st.st_size < 0 || st.st_size >= kMostBytes) return std::nullopt;
    std::lock_guard<std::mutex> hold(mu_);
    Entry* e = find(path, st);
    if (!e) return std::nullopt;
    char buf[kMostBytes];
    ssize_t n;
    do {
      n = ::pread(e->fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || n >= kMostBytes) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  ~OpenKeyFiles() {
    for (Entry& e : entries_) ::close(e.fd);
  }

 private:
  static constexpr ssize_t kMostBytes = 4096;
  static constexpr size_t kMostFiles = 16;

  struct Entry {
    std::string path;
    dev_t dev;
    ino_t ino;
    int fd;
  };

  // The open file for path when it is still the one `st` describes, else a
  // new one (none when it cannot be opened as that file).
  Entry* find(const std::string& path, const struct stat& st) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->path != path) continue;
      if (it->dev == st.st_dev && it->ino == st.st_ino) return &*it;
      ::close(it->fd);
      entries_.erase(it);
      break;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      ::close(fd);
      return nullptr;
    }
    if (entries_.size() >= kMostFiles) {
      ::close(entries_.front().fd);
      entries_.erase(entries_.begin());
    }
    entries_.push_back(Entry{path, st.st_dev, st.st_ino, fd});
    return &entries_.back();
  }

  std::mutex mu_;
  std::vector<Entry> entries_;
};

OpenKeyFiles& open_key_files() {
  static OpenKeyFiles* files = new OpenKeyFiles();  // lives to the end of the process
  return *files;
}

}  // namespace

Result<std::optional<std::string>> read_device_key(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return make_error(os_error_text(errno));
  }
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
    return make_error("replication actor must be a regular file: " + path);
  std::optional<std::string> held = open_key_files().read(path, st);
  if (!held) {
    VMR_ASSIGN_OR_RETURN(std::string text, read_file(path));
    held = std::move(text);
  }
  const std::string& text = *held;
  if (!is_valid_utf8(text)) return make_error("stream did not contain valid UTF-8");
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  std::string key = text.substr(b, e - b);
  bool valid = key.size() == 64;
  for (char c : key) valid = valid && is_hex(c);
  if (!valid) return make_error("invalid replication actor; preserve " + path + " for explicit recovery");
  return std::optional<std::string>(std::move(key));
}

Result<std::string> load_or_create_device_key(const std::string& directory) {
  const std::string path = join_path(directory, "device-key");
  {
    VMR_ASSIGN_OR_RETURN(auto existing, read_device_key(path));
    if (existing) return std::move(*existing);
  }
  VMR_TRY(create_dirs(directory));
  VMR_ASSIGN_OR_RETURN(std::string key, random_key());
  const std::string tmp =
      join_path(directory, ".actor-" + std::to_string(::getpid()) + "-" + key);
  // The link never replaces a key another process linked first; the key on
  // disk is read back below either way.
  VMR_TRY(publish_file(tmp, path, key + "\n", 0600, Publish::create_only));

  VMR_ASSIGN_OR_RETURN(auto stored, read_device_key(path));
  if (!stored) return make_error("replication actor disappeared during initialization");
  return std::move(*stored);
}

std::string local_only_device_key(std::string_view device_key) {
  std::string seed = "local-only writes of ";
  for (char c : device_key) seed.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  return sha256_hex(seed);
}

}  // namespace vmr::data
