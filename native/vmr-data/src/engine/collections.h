// The declared document collections of a namespace (collections.json beside
// its database file): the types every area shares, and how a database reaches
// its loader.
//
// The collections area (src/collections) owns the file, the collection tables
// and their merge. The program's start-up hands its loader to every Database
// it opens (Database::create); areas below it (the dispatcher, the namespaces,
// the sync routes) only call load_collections.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vmr/common/result.h"

namespace vmr::data {

struct DatabaseState;
// What the collections area keeps beside a database between requests
// (defined there).
struct CollectionsAreaState;

enum class CollectionPolicy { append = 0, lww = 1, content = 2 };

struct CollectionDecl {
  std::string name;
  CollectionPolicy policy = CollectionPolicy::append;
  std::optional<std::string> key;  // lww only
  bool replicate = true;
};

// Immutable once built; shared by whoever loaded it.
struct CollectionSet {
  std::map<std::string, CollectionDecl, std::less<>> collections;
  const CollectionDecl* find(std::string_view name) const {
    auto it = collections.find(name);
    return it == collections.end() ? nullptr : &it->second;
  }
};

using SharedCollectionSet = std::shared_ptr<const CollectionSet>;

// What the cached set was built from. A file counts as unchanged only when
// all of these still match; one whose last write was under a second old when
// it was read is read again next time (`recent`) and compared by content, as
// a same-size rewrite within one file-time tick keeps every stamp.
struct CollectionsFileStamp {
  struct timespec mtime {};
  struct timespec ctime {};
  off_t size = 0;
  ino_t ino = 0;
  dev_t dev = 0;
};

struct CollectionsCacheEntry {
  SharedCollectionSet set;
  CollectionsFileStamp stamp;
  bool recent = false;
  std::string text;  // the file's text the set was built from
};

// Reads a database's declared collections (the collections area's
// load_declared_collections): none (nullptr) when the database has no file
// path or no collections.json exists beside it; the cached set when the file
// has not changed; an error when the file cannot be read or used.
using CollectionsLoader = std::function<Result<SharedCollectionSet>(DatabaseState&)>;

// The answer of the database's own loader; none (nullptr) for a database
// created without one, which serves no collections (a test of an area below
// the collections area builds such databases). Caller holds the database lock.
Result<SharedCollectionSet> load_collections(DatabaseState& state);

}  // namespace vmr::data
