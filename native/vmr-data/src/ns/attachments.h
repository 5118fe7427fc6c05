// Namespace attachments: the entries of a namespace directory's attach.json,
// applied once when the namespace opens. DuckDB and SQLite files are attached
// under their alias; a Parquet file becomes a temporary view named by the
// alias. A bad entry never stops the namespace from opening: its result object
// says what went wrong.
#pragma once

#include <string>

#include "core/connection.h"
#include "vmr/common/json.h"

namespace vmr::data {

// One result object per entry of `<namespace_dir>/attach.json`, in file order;
// empty when the file cannot be read; one {"error":"attach.json: ..."} when it
// is not JSON. Relative paths resolve against the data root.
Json::Array load_attachments(const Connection& con, const std::string& namespace_dir,
                             const std::string& data_root);
Json::Array attach_all_entries(const Connection& con, const std::string& data_root,
                               const Json::Array& entries);
Json attach_entry(const Connection& con, const std::string& data_root, const Json& entry);

}  // namespace vmr::data
