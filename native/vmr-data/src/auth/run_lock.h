// The run lock and token files of a data service that serves a data root.
//
// Files (owned by this component for the life of the service):
//   <data root>/vmr-data.lock   the lock record, always
//   <parent>/run/data.lock      the same record when the data root is a
//                               folder named exactly "data" with a parent
//   <data root>/token           the root token and "\n"
// The lock record is one compact JSON line (keys in byte order) naming the
// process, its port and the token file; it never holds the token itself.
// Both kinds of file lead to the root secret, so they are created readable by
// this user only (0600) and the run/ directory is made 0700.
//
// The data root's directory is locked by the system for the life of the
// service (hold_directory_lock): a second service started on it, even at the
// same instant, stops before writing anything. Once that lock is held, a
// lock file that names a port where something answers still means another
// service owns the data root; a lock whose port is silent is stale and taken over
// (reading, probing and writing as in vmr/common/run_lock.h).
#pragma once

#include <string>

#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

class AccessConfig;

// Probes existing locks, writes the lock files and the token file, and
// records them in cfg.lock_files / cfg.token_file.
Status write_run_files(AccessConfig& cfg);

// Deletes every written lock, then the token file; failures are ignored.
void remove_run_files(const AccessConfig& cfg);

// The lock record (without its newline) as written for cfg at unix time `now`.
Json lock_record(const AccessConfig& cfg, uint64_t started_unix);

}  // namespace vmr::data
