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

namespace vmr::data {

// Arms the guard on `con`'s database instance: `con` and every connection
// opened on the instance afterwards. Call once, at open, before other
// connections exist.
void refuse_file_writes(const Connection& con, const std::string& message);

}  // namespace vmr::data
