#include "auth/run_lock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "auth/access.h"
#include "core/errors.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"

namespace vmr::data {

namespace {

constexpr int kProbeTimeoutMs = 250;

// Whether something accepts a TCP connection on 127.0.0.1:port within the
// probe time-out.
bool port_answers(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kProbeTimeoutMs) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return connected;
}

// The path without trailing separators ("/" stays "/").
std::string strip_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string last_component(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The parent as written: "" for a bare name, "/" for a child of the root.
std::string parent_of(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

uint64_t unix_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace

Result<std::string> run_lock_path(const std::string& root, const std::string& name) {
  std::string dir = join_path(root, "run");
  Status made = create_dirs(dir, 0700);
  if (!made.ok()) return make_error("cannot make " + dir + ": " + made.message());
  return join_path(dir, name + ".lock");
}

Json lock_record(const AccessConfig& cfg, uint64_t started_unix) {
  const std::string& root = *cfg.data_root;
  Json rec = Json::object();
  rec.set("base", "http://127.0.0.1:" + std::to_string(cfg.port));
  rec.set("data_root", utf8_lossy(root));
  rec.set("managed", cfg.managed);
  rec.set("pid", static_cast<uint64_t>(::getpid()));
  rec.set("port", static_cast<uint64_t>(cfg.port));
  rec.set("service", "data");
  rec.set("started_unix", started_unix);
  rec.set("token", "token");
  rec.set("token_file", utf8_lossy(join_path(root, "token")));
  rec.set("version", "0.1.1");
  return rec;
}

Status write_run_files(AccessConfig& cfg) {
  const std::string& root = *cfg.data_root;
  std::vector<std::string> locks{join_path(root, "vmr-data.lock")};
  std::string trimmed = strip_trailing_slashes(root);
  std::string parent = parent_of(trimmed);
  if (last_component(trimmed) == "data" && !parent.empty()) {
    Result<std::string> second = run_lock_path(parent, "data");
    if (second.ok()) {
      locks.push_back(*second);
    } else {
      log_line("auth: no run/ lock (" + second.message() + ")");
    }
  }

  for (const std::string& lock : locks) {
    Result<std::string> text = read_file(lock);
    if (!text.ok() || !is_valid_utf8(*text)) continue;
    Result<Json> doc = parse_json_text(*text);
    Json value = doc.ok() ? std::move(*doc) : Json();
    uint64_t port = 0, pid = 0;
    if (const Json* p = value.find("port")) port = p->get_u64().value_or(0) % 65536;
    if (const Json* p = value.find("pid")) pid = p->get_u64().value_or(0);
    if (port != 0 && port_answers(static_cast<uint16_t>(port))) {
      return make_error("another vmr-data (pid " + std::to_string(pid) +
                        ") already serves this data root on port " + std::to_string(port) +
                        " — stop it or serve a different root (" + utf8_lossy(lock) + ")");
    }
    log_line("auth: taking over a stale lock (pid " + std::to_string(pid) + ", port " +
              std::to_string(port) + ")");
  }

  std::string line = to_json_text(lock_record(cfg, unix_now()));
  line.push_back('\n');
  for (size_t i = 0; i < locks.size(); ++i) {
    Status written = write_file_atomic(locks[i], line, 0600);
    if (!written.ok()) {
      std::string msg = "cannot write " + utf8_lossy(locks[i]) + ": " + written.message();
      if (i == 0) return make_error(msg);
      log_line("auth: " + msg);
      continue;
    }
    cfg.lock_files.push_back(locks[i]);
  }

  std::string token_path = join_path(root, "token");
  ::unlink(token_path.c_str());
  Status token_written = write_file_exclusive(token_path, cfg.root_token + "\n", 0600);
  if (!token_written.ok()) {
    return make_error("cannot write " + utf8_lossy(token_path) + ": " + token_written.message());
  }
  cfg.token_file = token_path;
  return {};
}

void remove_run_files(const AccessConfig& cfg) {
  for (const std::string& lock : cfg.lock_files) ::unlink(lock.c_str());
  if (cfg.token_file) ::unlink(cfg.token_file->c_str());
}

}  // namespace vmr::data
