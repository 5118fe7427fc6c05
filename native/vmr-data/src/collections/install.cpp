/*
 * Registers the collections loader and the collection batch factory through the two setters that
 * take them.
 */
#include "collections/install.h"

#include "collections/apply.h"
#include "collections/declarations.h"
#include "sync/collection_batch.h"

namespace vmr::data {

void install_collections() {
  set_collections_loader(load_declared_collections);
  set_collection_batch_factory(make_collection_batch);
}

}  // namespace vmr::data
