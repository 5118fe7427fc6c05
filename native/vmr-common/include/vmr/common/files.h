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
// Creates the file only when it does not exist (O_CREAT|O_EXCL), with exactly
// `mode`, and fsyncs it; the error message of an existing file contains
// "File exists".
Status write_file_exclusive(const std::string& path, std::string_view content, mode_t mode = 0600);

// How a finished temporary file takes the name of its target.
enum class Publish {
  replace,      // rename(2): any file at the target is replaced in one step
  create_only,  // link(2): a file already at the target is kept as it is
};
// Writes `content` into the new file `temp_path` (O_EXCL, exactly `mode`),
// fsyncs it and gives it the name `path` in one step as `how` says, so a
// reader sees the old file (or none) or the complete new one. `temp_path`
// must lie in the directory of `path` and is gone afterwards; the caller
// picks it so that it cannot be mistaken for a target. Once `path` holds a
// file, the directory is fsync'd so that its name survives a crash. Answers
// true when `content` is now at `path`, false when create_only found a file
// there (left untouched).
Result<bool> publish_file(const std::string& temp_path, const std::string& path, std::string_view content,
                          mode_t mode, Publish how);

// The whole of `content` written to `fd`, across short writes and EINTR.
Status write_all(int fd, std::string_view content);
// fsync(2), repeated after EINTR.
Status fsync_fd(int fd);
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
