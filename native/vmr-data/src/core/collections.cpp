/*
 * Answers which collections a database's namespace declares, through a loader installed at run
 * time or, when there is none, by a file check of its own.
 */
#include "core/collections.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/database.h"
#include "vmr/common/files.h"

namespace vmr::data {

namespace {

// Built on first use, so a loader can be installed even during static initialization.
CollectionsLoader& loader() {
  static CollectionsLoader l;
  return l;
}

}  // namespace

void set_collections_loader(CollectionsLoader l) { loader() = std::move(l); }

Result<SharedCollectionSet> load_collections(DatabaseState& state) {
  if (loader()) return loader()(state);
  // Without the collections area a namespace that declares collections
  // cannot be served.
  if (state.path.empty() || state.path == ":memory:") return SharedCollectionSet();
  std::string file = join_path(parent_dir(state.path), "collections.json");
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    // Only a missing file means no collections; a failure such as denied access stays an error.
    if (errno == ENOENT || errno == ENOTDIR) {
      state.collections_cache.reset();
      return SharedCollectionSet();
    }
    return make_error(os_error_text(errno));
  }
  return make_error("collections.json is declared, but this build has no collections service");
}

}  // namespace vmr::data
