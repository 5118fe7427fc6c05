// File lockdown of a database: what the SQL run on it may read and write.
//
// Once locked, a database's SQL reaches only the directories and files given
// here and its own spill directory; external access is off (no extension
// downloads, no other file) and the configuration is locked, so no later
// statement can widen it. Client SQL on a locked database writes no files
// at all (DatabaseState::file_writes_refused, set by the caller).
#pragma once

#include <string>
#include <vector>

#include "engine/connection.h"
#include "vmr/common/result.h"

namespace vmr::data {

// `dir` (empty: none) and the spill directory are allowed directories;
// `files` are allowed files, except those holding a wildcard in their file
// name (a pattern), which allow the directory that holds them. Callers pass
// normalised paths whose wildcards sit in the file name only.
Status restrict_file_access(const Connection& con, const std::string& dir, const std::vector<std::string>& files);

// A database served on its own (single-file mode): its file, the file's
// write-ahead log and its spill directory, nothing else beside them (the
// file's directory may be a home directory); ":memory:" gets the spill
// directory alone.
Status lock_down_to_own_files(const Connection& con, const std::string& db_path);

}  // namespace vmr::data
