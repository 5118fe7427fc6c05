#include "engine/link_guard.h"
#include "engine/engine_internals.h"

#include <stdlib.h>

#include <filesystem>

#include "duckdb.hpp"
#include "duckdb/main/config.hpp"

namespace vmr::data {

namespace {

namespace fs = std::filesystem;

// The path with every link of its existing part resolved, the rest appended.
fs::path resolved(const fs::path& p) {
  fs::path head = p;
  fs::path tail;
  while (!head.empty()) {
    char* real = ::realpath(head.c_str(), nullptr);
    if (real) {
      fs::path out(real);
      ::free(real);
      return (out / tail).lexically_normal();
    }
    if (!head.has_relative_path()) break;
    tail = head.filename() / tail;
    head = head.parent_path();
  }
  return p.lexically_normal();
}

bool within(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end() || (std::next(o) == outer.end() && o->empty());
}

// A pattern with a wildcard before its last separator lists the entries of
// the directories it matches, links among them included.
bool lists_inside_matched_dirs(const std::string& text) {
  size_t wild = text.find_first_of("*?[");
  return wild != std::string::npos && wild < text.rfind('/');
}

class LinkGuard : public duckdb::FileSystem {
 public:
  LinkGuard(std::vector<fs::path> dirs, std::vector<fs::path> real_dirs, std::vector<fs::path> real_files)
      : dirs_(std::move(dirs)), real_dirs_(std::move(real_dirs)), real_files_(std::move(real_files)),
        local_(duckdb::FileSystem::CreateLocal()) {}

  std::string GetName() const override { return "vmr_link_guard"; }

  // Claims the paths inside an allowed directory (by their text) that lead
  // out of every one of them, and the patterns that would list entries of
  // linked directories: those are listed here, without what lies out.
  bool CanHandleFile(const std::string& path) override {
    if (path.empty() || path.find("://") != std::string::npos) return false;
    const fs::path p = fs::absolute(fs::path(path)).lexically_normal();
    bool inside = false;
    for (const auto& d : dirs_) inside = inside || within(p, d);
    if (!inside) return false;  // the engine's own check decides
    return leads_out(p) || lists_inside_matched_dirs(p.string());
  }

  [[noreturn]] void refuse(const std::string& path) const {
    throw duckdb::PermissionException("%s leads out of the allowed directories through a symbolic link", path);
  }
  // A claimed pattern that stays inside is served by the local file system.
  duckdb::FileSystem& inside_only(const std::string& path) const {
    if (leads_out(fs::absolute(fs::path(path)).lexically_normal())) refuse(path);
    return *local_;
  }
  duckdb::unique_ptr<duckdb::FileHandle> OpenFile(const std::string& path, duckdb::FileOpenFlags flags,
                                                  duckdb::optional_ptr<duckdb::FileOpener> opener) override {
    return inside_only(path).OpenFile(path, flags, opener);
  }
  bool DirectoryExists(const std::string& d, duckdb::optional_ptr<duckdb::FileOpener> o) override {
    return inside_only(d).DirectoryExists(d, o);
  }
  void CreateDirectory(const std::string& d, duckdb::optional_ptr<duckdb::FileOpener>) override { refuse(d); }
  void RemoveDirectory(const std::string& d, duckdb::optional_ptr<duckdb::FileOpener>) override { refuse(d); }
  bool ListFiles(const std::string& d, const std::function<void(const std::string&, bool)>& callback,
                 duckdb::FileOpener* o) override {
    return inside_only(d).ListFiles(d, callback, o);
  }
  void MoveFile(const std::string& s, const std::string&, duckdb::optional_ptr<duckdb::FileOpener>) override {
    refuse(s);
  }
  bool FileExists(const std::string& f, duckdb::optional_ptr<duckdb::FileOpener> o) override {
    return inside_only(f).FileExists(f, o);
  }
  bool IsPipe(const std::string& f, duckdb::optional_ptr<duckdb::FileOpener> o) override {
    return inside_only(f).IsPipe(f, o);
  }
  void RemoveFile(const std::string& f, duckdb::optional_ptr<duckdb::FileOpener>) override { refuse(f); }
  bool TryRemoveFile(const std::string& f, duckdb::optional_ptr<duckdb::FileOpener>) override { refuse(f); }
  duckdb::vector<duckdb::OpenFileInfo> Glob(const std::string& p, duckdb::FileOpener* opener) override {
    auto found = inside_only(p).Glob(p, opener);
    duckdb::vector<duckdb::OpenFileInfo> kept;
    for (auto& f : found) {
      // Listed from a directory that lies inside, through its links.
      const fs::path dir = resolved(fs::absolute(fs::path(f.path)).lexically_normal().parent_path());
      bool inside = false;
      for (const auto& d : real_dirs_) inside = inside || within(dir, d);
      if (inside) kept.push_back(std::move(f));
    }
    return kept;
  }

 private:
  // Inside an allowed directory by its text, but with its links resolved
  // inside none of them (and no allowed file). A pattern is resolved up to
  // its first wildcard.
  bool leads_out(const fs::path& p) const {
    std::string text = p.string();
    size_t wild = text.find_first_of("*?[");
    const fs::path r = resolved(wild == std::string::npos ? p : fs::path(text.substr(0, text.rfind('/', wild))));
    for (const auto& d : real_dirs_)
      if (within(r, d)) return false;
    for (const auto& f : real_files_)
      if (r == f) return false;
    return true;
  }

  std::vector<fs::path> dirs_, real_dirs_, real_files_;
  duckdb::unique_ptr<duckdb::FileSystem> local_;
};

}  // namespace

Status refuse_links_out_of(const Connection& con, const std::vector<std::string>& dirs,
                           const std::vector<std::string>& files) {
  std::vector<fs::path> lexical, real_dirs, real_files;
  for (const auto& d : dirs) {
    lexical.push_back(fs::absolute(fs::path(d)).lexically_normal());
    real_dirs.push_back(resolved(fs::absolute(fs::path(d))));
  }
  for (const auto& f : files) real_files.push_back(resolved(fs::absolute(fs::path(f))));
  try {
    auto& context = *engine_connection(con.get()).context;
    duckdb::DBConfig::GetConfig(context).file_system->RegisterSubSystem(duckdb::make_uniq<LinkGuard>(std::move(lexical), std::move(real_dirs), std::move(real_files)));
  } catch (const std::exception& e) {
    return make_error(std::string("could not guard against links: ") + e.what());
  }
  return Status();
}

}  // namespace vmr::data
