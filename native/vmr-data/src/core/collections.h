// The declared document collections of a namespace (collections.json beside
// its database file). Only what the core needs is here: whether a namespace
// declares collections and what they are called.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vmr/common/result.h"

namespace vmr::data {

struct DatabaseState;

struct CollectionDecl {
  std::string name;
  std::string policy;  // "lww", "append" or "content"
  bool replicate = true;
};

struct CollectionSet {
  std::vector<CollectionDecl> collections;
};

using SharedCollectionSet = std::shared_ptr<const CollectionSet>;

// None (nullptr) when the database has no file path or no collections.json
// exists beside it; the cached set when the file has not changed; an error
// when the file cannot be read or used.
Result<SharedCollectionSet> load_collections(DatabaseState& state);

}  // namespace vmr::data
