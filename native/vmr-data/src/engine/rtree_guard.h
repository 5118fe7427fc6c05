// The write guard of a database file that holds RTREE indexes while the
// spatial extension is not loaded. The engine cannot bind such an index
// then: the second write to its table hangs and any checkpoint with work to
// do fails fatally. So, from the moment the guard is armed, every statement
// on any connection of that database instance that would change the file
// (inserts, updates, deletes, DDL) or checkpoint it is refused when it is
// prepared, with the given message; reads go on. Temporary objects and
// other attached stores (the records store is SQLite) are not the file and
// stay writable.
#pragma once

#include <string>

#include "engine/connection.h"
#include "engine/extensions.h"

namespace vmr::data {

// Arms the guard on `con`'s database instance: `con` and every connection
// opened on the instance afterwards. Call once, at open, before other
// connections exist.
void refuse_file_writes(const Connection& con, const std::string& message);

// At open, right after the extensions load. With spatial loaded, an RTREE
// index missing rows of its table (left so by a close without the
// extension) is rebuilt. Without it, a database holding RTREE indexes gets
// `spatial.writes_refused` and the guard above is armed.
void check_rtree_indexes(const Connection& con, ExtensionStatus& spatial);

}  // namespace vmr::data
