// Rows of the collection tables records.c_<name> and their reply form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/oplog.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

struct StoredRow {
  std::string pk;
  Json::Object doc;                    // NULL or a text that is no object: empty
  std::string hlc;                     // see the merge rules (apply.h)
  std::optional<std::string> grp;      // write group of an append
  std::optional<std::string> deleted;  // set on a removed row
  std::string seen;                    // local change stamp: the feed's cursor
};

// One changed row of one commit, for the change feed.
struct ChangeEntry {
  std::string collection;
  StoredRow row;
};

// SELECT pk, doc, hlc, grp, deleted, seen FROM records.c_<name> WHERE
// <filter> ORDER BY pk (no parameter) or seen, pk (one text parameter).
Result<std::vector<StoredRow>> select_collection_rows(StoreSession& s, std::string_view name,
                                                      std::string_view filter,
                                                      const std::optional<std::string>& param);
// The row keyed `pk`, none when there is none; a failing read is an error.
Result<std::optional<StoredRow>> read_collection_row(StoreSession& s, std::string_view name, std::string_view pk);
// Inserts a new row or updates an existing one.
Status store_collection_row(StoreSession& s, std::string_view name, const StoredRow& row, bool exists);

// The reply form of a live row: its document with _pk, _at and (when it has
// a group) _group set on top; none for a removed row.
std::optional<Json> collection_row_json(const StoredRow& row);

}  // namespace vmr::data
