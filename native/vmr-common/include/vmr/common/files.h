// File helpers shared by both programs.
//
// Whole-file rewrites go through a temporary file in the same directory,
// fsync of the file, rename(2) over the target and fsync of the directory, so
// a reader sees the old or the new content and never a short file. Files that
// hold secrets are created with mode 0600; directories the programs create for
// secrets with 0700.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include <cstdint>

#include "vmr/common/result.h"

namespace vmr {

// "<strerror text> (os error N)".
std::string os_error_text(int err);

Result<std::string> read_file(const std::string& path);
// Atomic replace (temporary file, fsync, rename, fsync of the directory).
Status write_file_atomic(const std::string& path, std::string_view content, mode_t mode = 0644);
// Creates the file only when it does not exist (O_CREAT|O_EXCL); the error
// message of an existing file contains "File exists".
Status write_file_exclusive(const std::string& path, std::string_view content, mode_t mode = 0600);
// mkdir -p; directories created here get `mode`.
Status create_dirs(const std::string& path, mode_t mode = 0755);
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
Status fsync_dir(const std::string& dir);
std::string parent_dir(const std::string& path);   // "." when there is none
std::string join_path(std::string_view a, std::string_view b);

// The user root shared by both programs: VELMORA_ROOT when set and not empty,
// else "<LOCALAPPDATA>/Velmora", else "<HOME or USERPROFILE>/AppData/Local/Velmora",
// else the error "no HOME: pass VELMORA_ROOT".
Result<std::string> resolve_user_root();

// Directory holding the running executable (/proc/self/exe, realpath'd).
Result<std::string> executable_dir();

// Reads a whole-number environment variable: optional leading '+', ASCII
// digits only, within [min, max]; anything else gives `fallback` silently.
uint64_t env_u64(const char* name, uint64_t fallback, uint64_t min, uint64_t max);

}  // namespace vmr
