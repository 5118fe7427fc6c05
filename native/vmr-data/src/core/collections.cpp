#include "core/collections.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/database.h"
#include "vmr/common/files.h"

namespace vmr::data {

Result<SharedCollectionSet> load_collections(DatabaseState& state) {
  if (state.path.empty() || state.path == ":memory:") return SharedCollectionSet();
  std::filesystem::path dir = std::filesystem::path(state.path).parent_path();
  std::string file = (dir.empty() ? std::filesystem::path("collections.json") : dir / "collections.json").string();
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      state.collections_cache.reset();
      return SharedCollectionSet();
    }
    return make_error(os_error_text(errno));
  }
  if (state.collections_cache && state.collections_cache->mtime.tv_sec == st.st_mtim.tv_sec &&
      state.collections_cache->mtime.tv_nsec == st.st_mtim.tv_nsec) {
    return state.collections_cache->set;
  }
  // Declared collections are served by the collections service, which this
  // build does not include yet.
  return make_error("collections.json is declared, but this build has no collections service");
}

}  // namespace vmr::data
