// The run lock and token files through which a service announces itself to
// the other local programs: a lock says which process serves a root, on
// which loopback port, and where the token file is; the token file holds
// the secret a client presents. What a lock record holds and where the
// files lie is each program's own; reading, probing and writing them is
// done here, the same way for both.
//
// Who serves a root is decided by an exclusive lock of the operating system
// on one of the root's directories (hold_directory_lock), held for the life
// of the process: of two services starting on one root at the same instant
// exactly one gets it, and a holder that ends, however it ends, lets it go.
// The lock file itself stays a plain file (other programs read it): once
// the directory lock is held, a lock file whose port still answers keeps
// the root, one whose port is silent is stale and taken over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr {

// How long a probe waits for the lock's port to accept a connection.
inline constexpr std::chrono::milliseconds kLockProbeConnectTimeout{250};
// How long a probe that asks for the status waits for the whole answer.
inline constexpr std::chrono::milliseconds kLockStatusTimeout{1000};

// "<root>/run/<name>.lock", after creating <root>/run (0700) with its
// parents; the error "cannot make <dir>: <error>".
Result<std::string> run_lock_path(const std::string& root, std::string_view name);

// Who an existing lock names.
struct LockHolder {
  uint64_t pid = 0;   // the `pid` member when a non-negative whole number, else 0
  uint64_t port = 0;  // the `port` member, read the same way
};

// The holder named by the lock at path; none when the file cannot be read
// as UTF-8 text (a missing file included). Text that is not JSON names pid
// 0 and port 0.
std::optional<LockHolder> read_lock_holder(const std::string& path);

// How a holder's port is probed.
struct LockProbe {
  // The port this process has bound itself: a lock naming it is stale
  // without a probe, since this process's own listener would answer (0:
  // none).
  uint16_t own_port = 0;
  // Unset: a program that accepts the connection holds the lock. Set: the
  // program is asked GET /-/status and holds the lock when it gives no
  // complete answer within kLockStatusTimeout, or when confirm says yes to
  // the JSON body of its answer; any other complete answer means stale.
  std::function<bool(const Json& status)> confirm;
};

// Whether the holder still serves: something on 127.0.0.1:<port> accepts
// within kLockProbeConnectTimeout (and passes probe.confirm when set). Port
// 0 and ports above 65535 are never probed: stale.
bool lock_holder_live(const LockHolder& holder, const LockProbe& probe);

// Writes record as one compact JSON line ending in "\n", readable by this
// user only (0600), replacing the file whole; the error "cannot write
// <path>: <error>".
Status write_lock_file(const std::string& path, const Json& record);

// Replaces the token file whole with token and "\n", 0600; the error
// "cannot write <path>: <error>".
Status write_token_file(const std::string& path, std::string_view token);

// Holds an exclusive OS lock (flock) on the directory dir until this
// process ends: true once this process holds it (also when it held it
// already), false while another process holds it. The error "cannot lock
// <dir>: <error>".
Result<bool> hold_directory_lock(const std::string& dir);

// Whether a process with this id exists (one of another user included).
bool process_exists(uint64_t pid);

// Whole seconds since the Unix epoch by the wall clock; 0 before it.
uint64_t unix_seconds_now();

}  // namespace vmr
