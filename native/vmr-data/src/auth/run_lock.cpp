/*
 * Claims a data root for one service and leaves the files by which local clients find it.
 * write_run_files first takes the system's lock on the directory, then probes the lock files
 * already there, and only then writes its own locks and last the token file. Each path is recorded
 * in the AccessConfig once written, and remove_run_files deletes exactly those recorded paths.
 */
#include "auth/run_lock.h"

#include <unistd.h>

#include <optional>

#include "auth/access.h"
#include "process/dispatcher.h"
#include "engine/errors.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"
#include "vmr/common/run_lock.h"

namespace vmr::data {

namespace {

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
  // "/srv/data" gives "/srv" and "/data" gives "/", while a bare "data" gives "", which means no
  // run/ lock.
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace

// Needs cfg.data_root to be set. Paths go through utf8_lossy because a file name may hold bytes
// that are not valid UTF-8, which JSON text must be.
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
  rec.set("version", kSidecarVersion);
  return rec;
}

Status write_run_files(AccessConfig& cfg) {
  const std::string& root = *cfg.data_root;
  std::vector<std::string> locks{join_path(root, "vmr-data.lock")};
  // Trimmed so that "/srv/data/" is also recognised as a folder named "data".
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

  // The data root's directory lock decides between two services started on
  // it together: the one that does not get it stops before writing anything.
  VMR_ASSIGN_OR_RETURN(bool held, hold_directory_lock(root));
  if (!held) {
    // The record serves only the message here; the start fails either way. The process is checked
    // because the file may be left over from an earlier run.
    std::optional<LockHolder> holder = read_lock_holder(locks[0]);
    if (holder && process_exists(holder->pid)) {
      return make_error("another vmr-data (pid " + std::to_string(holder->pid) +
                        ") already serves this data root on port " + std::to_string(holder->port % 65536) +
                        " — stop it or serve a different root (" + utf8_lossy(locks[0]) + ")");
    }
    return make_error("another vmr-data is starting on this data root — stop it or serve a different root (" +
                      utf8_lossy(locks[0]) + ")");
  }

  // Every lock is probed before any is written, so a refusal leaves all of them untouched.
  for (const std::string& lock : locks) {
    std::optional<LockHolder> holder = read_lock_holder(lock);
    if (!holder) continue;
    // A port is read as its low 16 bits; whatever accepts on it holds the root.
    holder->port %= 65536;
    if (lock_holder_live(*holder, LockProbe{})) {
      return make_error("another vmr-data (pid " + std::to_string(holder->pid) +
                        ") already serves this data root on port " + std::to_string(holder->port) +
                        " — stop it or serve a different root (" + utf8_lossy(lock) + ")");
    }
    log_line("auth: taking over a stale lock (pid " + std::to_string(holder->pid) + ", port " +
             std::to_string(holder->port) + ")");
  }

  // Built once, so both files carry the same start time and the same bytes.
  Json record = lock_record(cfg, unix_seconds_now());
  for (size_t i = 0; i < locks.size(); ++i) {
    Status written = write_lock_file(locks[i], record);
    if (!written.ok()) {
      // The lock in the data root is required; the copy under run/ is optional, and its failure is
      // only logged.
      if (i == 0) return written;
      log_line("auth: " + written.message());
      continue;
    }
    cfg.lock_files.push_back(locks[i]);
  }

  std::string token_path = join_path(root, "token");
  // Comes after all the refusals above, so a start that is turned away does not overwrite the
  // token file of the running service.
  VMR_TRY(write_token_file(token_path, cfg.root_token));
  cfg.token_file = token_path;
  return {};
}

void remove_run_files(const AccessConfig& cfg) {
  for (const std::string& lock : cfg.lock_files) ::unlink(lock.c_str());
  if (cfg.token_file) ::unlink(cfg.token_file->c_str());
}

}  // namespace vmr::data
