// Namespace attachments: the entries of a namespace directory's attach.json,
// applied once when the namespace opens. DuckDB and SQLite files are attached
// under their alias; a Parquet file becomes a temporary view named by the
// alias. A bad entry never stops the namespace from opening: its result object
// says what went wrong.
#pragma once

#include <string>

#include "engine/connection.h"
#include "vmr/common/json.h"

namespace vmr::data {

// What an entry may reach. A Parquet path or pattern is read by the
// namespace's SQL at query time, so it becomes an allowed path (or, for a
// pattern, its directory) of the namespace's lockdown: it is normalised first
// (no "..", wildcards only in the file name) and refused when it would open
// the data root's own files or another namespace's to this namespace's SQL. A
// records store of any namespace is attached read-only whatever the entry
// says: it is written only through the tracked records API of its namespace.
//
// One result object per entry of `<namespace_dir>/attach.json`, in file order;
// empty when the file cannot be read; one {"error":"attach.json: ..."} when it
// is not JSON. Relative paths resolve against the data root.
Json::Array load_attachments(const Connection& con, const std::string& namespace_dir,
                             const std::string& data_root);
// `namespace_dir` is the directory of the namespace the entries are applied
// to (empty: none, so no namespace's files may be read).
Json::Array attach_all_entries(const Connection& con, const std::string& data_root,
                               const Json::Array& entries, const std::string& namespace_dir = "");
Json attach_entry(const Connection& con, const std::string& data_root, const Json& entry,
                  const std::string& namespace_dir = "");

}  // namespace vmr::data
