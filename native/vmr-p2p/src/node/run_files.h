// The files service mode announces itself with, all owned by this area:
//   <root>/p2p/token     the service token, one line (0600; <root>/p2p 0700)
//   <root>/run/p2p.lock  which process serves the root on which port (0600;
//                        <root>/run 0700 when made here)
// Both are written whole through a temporary file, fsync and rename. The
// token outlives the process; the lock is removed by the close command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vmr/common/result.h"

namespace vmr::p2p {

inline constexpr std::string_view kVersion = "0.2.0";

// <root>/p2p, made with its parents: "cannot make {}: {}".
Result<std::string> ensure_p2p_dir(const std::string& root);
// <root>/p2p/p2p.key (making <root>/p2p first).
Result<std::string> p2p_key_path(const std::string& root);
// The trimmed token of <root>/p2p/token when it has the form this program
// makes (64 lowercase hex digits in a regular file, which is set to 0600),
// else a new one written in its place.
Result<std::string> load_or_create_service_token(const std::string& root);

// Holds the lock of the system on <root>/p2p for the life of the process
// (refusing when another process holds it: another daemon of this root, maybe
// still starting), then takes over a stale lock (logging "taking over a stale lock (pid P, port
// Q)") or refuses when a live daemon of this root answers on the lock's
// port; writes the lock and returns its path. A lock naming the port this
// process has just bound is stale; otherwise the port is probed (250 ms to
// connect, then up to 1 s for GET /-/status): a daemon of this root, or a
// program that accepts but gives no complete HTTP answer, counts as live;
// any other complete answer, or nothing accepting, as stale.
Result<std::string> acquire_run_lock(const std::string& root, uint16_t port, std::string_view managed,
                                     std::string_view version);

// The core's whole-file write: temporary file, fsync, rename; same bytes.
Status write_file(const std::string& path, std::string_view bytes, unsigned mode = 0600);
void remove_file_quiet(const std::string& path);

}  // namespace vmr::p2p
