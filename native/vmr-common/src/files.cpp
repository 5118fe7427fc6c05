#include "vmr/common/files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace vmr {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may answer a static text instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

namespace {

Error os_error(int err) { return make_error(os_error_text(err)); }

std::string temp_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char* alnum = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s = ".tmp.";
  uint64_t v = gen();
  for (int i = 0; i < 10; ++i, v /= 36) s.push_back(alnum[v % 36]);
  return s;
}

// Creates `path` only when nothing is there, with exactly `mode`: the umask
// may have narrowed the mode, and a secret file must still be 0600 while a
// shared one must not end up narrower than asked. Answers the descriptor, or
// -errno.
int open_new(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return -err;
  }
  return fd;
}

// Writes `content`, fsyncs and closes `fd` (closed whatever the outcome).
Status fill_and_close(int fd, std::string_view content) {
  Status st = write_all(fd, content);
  if (st.ok()) st = fsync_fd(fd);
  if (::close(fd) != 0 && st.ok()) st = os_error(errno);
  return st;
}

// Fills the new temporary file `fd` and gives it the name `path`; the
// temporary name is gone afterwards.
Result<bool> finish_publish(int fd, const std::string& temp_path, const std::string& path, std::string_view content,
                            Publish how) {
  Status st = fill_and_close(fd, content);
  bool placed = true;
  bool renamed = false;
  if (st.ok()) {
    if (how == Publish::replace) {
      if (::rename(temp_path.c_str(), path.c_str()) == 0) renamed = true;
      else st = os_error(errno);
    } else if (::link(temp_path.c_str(), path.c_str()) != 0) {
      // EEXIST: another writer's file is there already, and it stays.
      if (errno == EEXIST) placed = false;
      else st = os_error(errno);
    }
  }
  if (!renamed) ::unlink(temp_path.c_str());
  if (!st.ok()) return st.error();
  VMR_TRY(fsync_dir(parent_dir(path)));
  return placed;
}

}  // namespace

Status write_all(int fd, std::string_view content) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Status fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return {};
}

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  // Read straight into the result, sized from the file's size and grown
  // while more arrives: no large buffer on the stack, whose pages every
  // fresh thread would fault in (small files are read on request threads).
  struct stat st {};
  size_t want = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
  std::string out;
  size_t used = 0;
  for (;;) {
    if (out.size() - used < 1) out.resize(std::max(want, out.size() * 2));
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return out;
}

Status write_file_atomic(const std::string& path, std::string_view content, mode_t mode) {
  // The temporary file lives beside the target so rename(2) stays within one
  // file system and replaces the target in one step.
  std::string tmp;
  int fd = -EEXIST;
  for (int attempt = 0; attempt < 16 && fd == -EEXIST; ++attempt) {
    tmp = path + temp_suffix();
    fd = open_new(tmp, mode);
  }
  if (fd < 0) return os_error(-fd);
  VMR_TRY(finish_publish(fd, tmp, path, content, Publish::replace));
  return {};
}

Status write_file_exclusive(const std::string& path, std::string_view content, mode_t mode) {
  int fd = open_new(path, mode);
  if (fd < 0) return os_error(-fd);
  return fill_and_close(fd, content);
}

Result<bool> publish_file(const std::string& temp_path, const std::string& path, std::string_view content,
                          mode_t mode, Publish how) {
  int fd = open_new(temp_path, mode);
  if (fd < 0) return os_error(-fd);
  return finish_publish(fd, temp_path, path, content, how);
}

Status create_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  if (is_directory(path)) return {};
  // Create each missing ancestor in turn, from the top down.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), mode) != 0) {
      int err = errno;
      if (err == EEXIST && is_directory(prefix)) continue;
      return os_error(err);
    }
    // mkdir(2) applies the umask; directories for secrets must keep `mode`.
    ::chmod(prefix.c_str(), mode);
  }
  return {};
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status fsync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  Status st = fsync_fd(fd);
  ::close(fd);
  return st;
}

std::string parent_dir(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string join_path(std::string_view a, std::string_view b) {
  if (a.empty() || (!b.empty() && b.front() == '/')) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out += b;
  return out;
}

Result<std::string> resolve_user_root() {
  const char* root = std::getenv("VELMORA_ROOT");
  if (root && *root) return std::string(root);
  // LOCALAPPDATA counts even when empty; HOME is taken before USERPROFILE, and
  // an empty HOME is not passed over.
  if (const char* local = std::getenv("LOCALAPPDATA")) return join_path(local, "Velmora");
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home || !*home) return make_error("no HOME: pass VELMORA_ROOT");
  return join_path(home, "AppData/Local/Velmora");
}

Result<std::string> executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return os_error(errno);
  buf[n] = '\0';
  char resolved[PATH_MAX];
  if (!::realpath(buf, resolved)) return os_error(errno);
  return parent_dir(resolved);
}

uint64_t env_u64(const char* name, uint64_t fallback, uint64_t min, uint64_t max) {
  const char* raw = std::getenv(name);
  if (!raw) return fallback;
  std::string_view s(raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fallback;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fallback;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return fallback;
    v = v * 10 + d;
  }
  if (v < min || v > max) return fallback;
  return v;
}

}  // namespace vmr
