/*
 * Passes the request on to the loader the database was created with, if any.
 */
#include "engine/collections.h"

#include "engine/database.h"

namespace vmr::data {

Result<SharedCollectionSet> load_collections(DatabaseState& state) {
  if (!state.collections_loader) return SharedCollectionSet();
  return state.collections_loader(state);
}

}  // namespace vmr::data
