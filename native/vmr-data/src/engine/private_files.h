// A namespace's database file and its write-ahead log are this user's only:
// created 0600, like the namespace's other files. The engine creates the log
// anew after each checkpoint with the process's default mode, so the
// database's file system is told to create these two files private.
#pragma once

#include <string>

#include "engine/connection.h"
#include "vmr/common/result.h"

namespace vmr::data {

// From now on the database of `con` creates `db_path` and `db_path`.wal
// 0600; the ones that exist are set to 0600 now (when they are this user's
// regular files).
Status keep_database_files_private(const Connection& con, const std::string& db_path);

}  // namespace vmr::data
