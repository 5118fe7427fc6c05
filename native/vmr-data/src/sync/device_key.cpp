#include "sync/device_key.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

Result<std::optional<std::string>> read_device_key(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return make_error(os_error_text(errno));
  }
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
    return make_error("replication actor must be a regular file: " + path);
  VMR_ASSIGN_OR_RETURN(std::string text, read_file(path));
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
