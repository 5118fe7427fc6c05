/*
 * Registers a file system with the database that claims just two paths, the database file and its
 * log, and passes their operations to a local file system. The one thing it changes is creation: a
 * new file is opened with the private flag. Files that already exist are handled apart, by a mode
 * change once the file system is registered.
 */
#include "engine/private_files.h"
#include "engine/engine_internals.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "duckdb.hpp"
#include "duckdb/main/config.hpp"

namespace vmr::data {

namespace {

namespace fs = std::filesystem;

// Makes paths comparable as text: "/data/./a.db" becomes "/data/a.db". Links are not resolved, and
// a relative path depends on the working directory at the time of the call.
std::string normal(const std::string& path) { return fs::absolute(fs::path(path)).lexically_normal().string(); }

// lstat looks at the entry itself, so a link whose target is gone still counts as existing.
bool exists_here(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Sets an existing file of this user to 0600; a link or another user's
// file is left as it is.
void make_private(const std::string& path) {
  struct stat st{};
  // Mode 0644 masked with 0077 gives 044, so the file is changed; 0600 gives 0 and is left alone.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 0077) != 0) {
    ::chmod(path.c_str(), 0600);
  }
}

class PrivateFiles : public duckdb::FileSystem {
 public:
  explicit PrivateFiles(std::vector<std::string> paths)
      : paths_(std::move(paths)), local_(duckdb::FileSystem::CreateLocal()) {}

  std::string GetName() const override { return "vmr_private_files"; }

  // The stored paths went through the same normal(), so different spellings of one path still
  // match.
  bool CanHandleFile(const std::string& path) override {
    if (path.empty() || path.find("://") != std::string::npos) return false;
    const std::string p = normal(path);
    for (const auto& own : paths_)
      if (p == own) return true;
    return false;
  }

  duckdb::unique_ptr<duckdb::FileHandle> OpenFile(const std::string& path, duckdb::FileOpenFlags flags,
                                                  duckdb::optional_ptr<duckdb::FileOpener> opener) override {
    const bool creates = flags.OpenForWriting() && (flags.CreateFileIfNotExists() || flags.OverwriteExistingFile());
    // Reads, opens that can't create, requests already private and existing files need no change
    // of flags.
    if (!creates || flags.CreatePrivateFile() || exists_here(path)) return local_->OpenFile(path, flags, opener);
    // A private create refuses a file that exists: one made meanwhile is
    // opened as it is.
    try {
      return local_->OpenFile(path, flags | duckdb::FileFlags::FILE_FLAGS_PRIVATE, opener);
    } catch (const duckdb::IOException&) {
      // If the file still isn't there, the failure had another cause and goes on to the engine.
      if (!exists_here(path)) throw;
      return local_->OpenFile(path, flags, opener);
    }
  }
  // The engine sends the other operations on a claimed path here as well, so this and the methods
  // below forward them unchanged.
  bool FileExists(const std::string& f, duckdb::optional_ptr<duckdb::FileOpener> o) override {
    return local_->FileExists(f, o);
  }
  bool IsPipe(const std::string& f, duckdb::optional_ptr<duckdb::FileOpener> o) override {
    return local_->IsPipe(f, o);
  }
  bool DirectoryExists(const std::string& d, duckdb::optional_ptr<duckdb::FileOpener> o) override {
    return local_->DirectoryExists(d, o);
  }
  void RemoveFile(const std::string& f, duckdb::optional_ptr<duckdb::FileOpener> o) override {
    local_->RemoveFile(f, o);
  }
  bool TryRemoveFile(const std::string& f, duckdb::optional_ptr<duckdb::FileOpener> o) override {
    return local_->TryRemoveFile(f, o);
  }
  void MoveFile(const std::string& s, const std::string& t, duckdb::optional_ptr<duckdb::FileOpener> o) override {
    local_->MoveFile(s, t, o);
  }

 private:
  std::vector<std::string> paths_;
  duckdb::unique_ptr<duckdb::FileSystem> local_;
};

}  // namespace

Status keep_database_files_private(const Connection& con, const std::string& db_path) {
  const std::string file = normal(db_path);
  const std::vector<std::string> paths{file, file + ".wal"};
  try {
    // The cast behind engine_connection() holds only for the library version checked at start-up.
    auto& context = *engine_connection(con.get()).context;
    duckdb::DBConfig::GetConfig(context).file_system->RegisterSubSystem(duckdb::make_uniq<PrivateFiles>(paths));
  } catch (const std::exception& e) {
    return make_error(std::string("could not keep the database files private: ") + e.what());
  }
  // This runs after registration, so a log the engine creates in between is already made private
  // by the file system above.
  for (const auto& p : paths) make_private(p);
  return Status();
}

}  // namespace vmr::data
