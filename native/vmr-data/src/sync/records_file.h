// Where the engine's `records` attachment reads its store, and whether a
// connection is inside a transaction, asked of the engine's own state: no
// statement runs, so each costs about a map lookup and always tells how
// things are now (a store detached or attached again since is seen at once).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/connection.h"
#include "vmr/common/result.h"

namespace vmr::data {

// The SQLite file the database of `con` has attached as `records`; none when
// nothing is attached under that name or it is not a SQLite store.
std::optional<std::string> attached_records_file(const Connection& con);

// The tables of the `records` attachment, each column a (table, column)
// pair in the catalogue's order: what duckdb_columns() lists for that
// database, read from the engine's catalogue in a transaction of `con`
// (its own, or the one it has open) without running a statement. None when
// nothing is attached as `records`; the catalogue's failure is the error.
Result<std::optional<std::vector<std::pair<std::string, std::string>>>> records_columns(const Connection& con);

// Whether `con` is inside a transaction of its own (BEGIN ... not yet ended):
// then what it reads may differ from the committed state another connection
// reads. False for a closed connection.
bool has_open_transaction(const Connection& con);

}  // namespace vmr::data
