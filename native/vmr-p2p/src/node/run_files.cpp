#include "node/run_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <optional>

#include "runtime/events.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"
#include "vmr/common/json.h"
#include "vmr/common/run_lock.h"
#include "vmr/common/text.h"
#include "vmr/identity/keys.h"

namespace vmr::p2p {

namespace {

// A token this program makes: 32 random bytes as lowercase hexadecimal.
constexpr size_t kServiceTokenChars = 64;
// Room for such a token with some white space around it.
constexpr size_t kMaxTokenFileBytes = 256;

Result<std::string> make_private_dir(const std::string& dir) {
  Status s = create_dirs(dir, 0700);
  if (!s.ok()) return make_error("cannot make " + dir + ": " + s.error().message);
  return dir;
}

// The token of the file at path when it is one this program would make (64
// lowercase hexadecimal digits, white space around them allowed) in a
// regular file; its mode is set to 0600 when it is not. None for anything
// else (missing, a link, another form), which is then replaced.
std::optional<std::string> read_kept_token(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);  // a FIFO never blocks
  if (fd < 0) return std::nullopt;
  std::optional<std::string> kept;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxTokenFileBytes) {
    char buf[kMaxTokenFileBytes];
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      std::string_view t = trim_unicode_space(std::string_view(buf, static_cast<size_t>(n)));
      if (is_lower_hex(t, kServiceTokenChars) &&
          ((st.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0)) {
        kept = std::string(t);
      }
    }
  }
  ::close(fd);
  return kept;
}

}  // namespace

Status write_file(const std::string& path, std::string_view bytes, unsigned mode) {
  return write_file_atomic(path, bytes, static_cast<mode_t>(mode));
}

void remove_file_quiet(const std::string& path) { ::unlink(path.c_str()); }

Result<std::string> ensure_p2p_dir(const std::string& root) { return make_private_dir(join_path(root, "p2p")); }

Result<std::string> p2p_key_path(const std::string& root) {
  VMR_ASSIGN_OR_RETURN(std::string dir, ensure_p2p_dir(root));
  return join_path(dir, "p2p.key");
}

Result<std::string> load_or_create_service_token(const std::string& root) {
  VMR_ASSIGN_OR_RETURN(std::string dir, ensure_p2p_dir(root));
  std::string path = join_path(dir, "token");
  if (std::optional<std::string> kept = read_kept_token(path)) return *kept;
  uint8_t raw[32];
  VMR_TRY(identity::random_bytes(raw, sizeof raw));
  std::string token = hex_encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  VMR_TRY(write_token_file(path, token));
  return token;
}

Result<std::string> acquire_run_lock(const std::string& root, uint16_t port, std::string_view managed,
                                     std::string_view version) {
  VMR_ASSIGN_OR_RETURN(std::string path, run_lock_path(root, "p2p"));
  // The daemon's own directory is locked for the life of the process: of
  // two daemons started on one root together, the one that does not get it
  // stops here, before the lock or the token is written.
  VMR_ASSIGN_OR_RETURN(std::string own_dir, ensure_p2p_dir(root));
  VMR_ASSIGN_OR_RETURN(bool held, hold_directory_lock(own_dir));
  if (!held) {
    std::optional<LockHolder> holder = read_lock_holder(path);
    if (holder && process_exists(holder->pid)) {
      return make_error("another vmr-p2p (pid " + std::to_string(holder->pid) + ") already serves this root on port " +
                        std::to_string(holder->port) + " \xE2\x80\x94 stop it or serve a different root (" + path + ")");
    }
    return make_error("another vmr-p2p is starting on this root \xE2\x80\x94 stop it or serve a different root (" + path +
                      ")");
  }
  if (std::optional<LockHolder> old = read_lock_holder(path)) {
    // Only a daemon of this very root holds it; a program that accepts but
    // gives no complete answer is taken for one.
    LockProbe probe;
    probe.own_port = port;
    probe.confirm = [&root](const Json& status) {
      const Json* service = status.find("service");
      const Json* theirs = status.find("root");
      if (!service || !service->is_string() || service->as_string() != "p2p" || !theirs || !theirs->is_string()) {
        return false;
      }
      std::error_code ec;
      return theirs->as_string() == root || std::filesystem::equivalent(theirs->as_string(), root, ec);
    };
    if (lock_holder_live(*old, probe)) {
      return make_error("another vmr-p2p (pid " + std::to_string(old->pid) + ") already serves this root on port " +
                        std::to_string(old->port) + " \xE2\x80\x94 stop it or serve a different root (" + path + ")");
    }
    log_line("taking over a stale lock (pid " + std::to_string(old->pid) + ", port " + std::to_string(old->port) + ")");
  }
  Json lock = Json::object();
  lock.set("base", "http://127.0.0.1:" + std::to_string(port));
  lock.set("managed", managed);
  lock.set("pid", static_cast<uint64_t>(::getpid()));
  lock.set("port", static_cast<uint64_t>(port));
  lock.set("root", utf8_lossy(root));
  lock.set("service", "p2p");
  lock.set("started_unix", unix_seconds_now());
  lock.set("token", "token");
  lock.set("token_file", utf8_lossy(join_path(join_path(root, "p2p"), "token")));
  lock.set("transport", "http");
  lock.set("version", version);
  VMR_TRY(write_lock_file(path, lock));
  return path;
}

}  // namespace vmr::p2p
