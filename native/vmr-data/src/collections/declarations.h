// collections.json: reading, validating and caching a namespace's declared
// collections, and preparing their store.
//
// The file sits beside the namespace's database file and belongs to the host
// application; this service only reads it. The tables it leads to live in the
// namespace's records.sqlite (schema `records`) and belong to this area:
//   records.coll_clock  the collection clock (one row, id 1)
//   records.coll_held   received operations waiting for a declaration
//   records.c_<name>    one table per collection; never dropped or altered,
//                       so a collection declared again finds its rows.
// Everything here runs under the namespace's database lock.
#pragma once

#include <string>
#include <string_view>

#include "engine/collections.h"
#include "engine/database.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

// Validates the file's text; the error is "collections.json: " and the
// complaints joined by "; ".
Result<SharedCollectionSet> parse_collections_text(std::string_view text);

// The loader every Database of the program carries (engine/collections.h): none without a file path or without
// the file; the cached set while the file is unchanged; otherwise reads,
// validates, prepares the store, logs "collections: N declared in <path>",
// caches, and applies held operations that the new declarations take.
Result<SharedCollectionSet> load_declared_collections(DatabaseState& state);

struct FoundCollection {
  CollectionDecl decl;
  SharedCollectionSet set;
};
Result<FoundCollection> find_collection(DatabaseState& state, std::string_view name);

// The SQL name of a collection's table: records.c_<name>. Only names that
// passed the declaration rules reach it.
std::string collection_table(std::string_view name);

// Attaches the records store with its operation log and creates the clock
// and held tables; marks the database as holding managed records.
Status prepare_collection_store(DatabaseState& state);

}  // namespace vmr::data
