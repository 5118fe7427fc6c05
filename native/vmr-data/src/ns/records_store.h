// The records store: `records.sqlite` of a namespace directory, attached in
// the namespace's DuckDB database as the schema `records` through the SQLite
// extension, and brought up to date by four embedded migrations.
//
// This file owns the store's schema. Every statement of the migration scripts
// is idempotent (IF NOT EXISTS / OR REPLACE) and there is no enclosing
// transaction: a migration that failed half way has no schema_version row and
// runs again from its first statement at the next open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/connection.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

struct Migration {
  std::string_view name;
  uint64_t version;
  std::string_view sql;
};

extern const std::vector<Migration> RECORDS_MIGRATIONS;
// DuckDB schemas created in the namespace database before each migration.
extern const std::vector<std::string_view> RECORDS_SCHEMAS;

// All three take a connection the caller holds exclusively and the namespace
// directory; every failure is reported inside the returned status object
// (alias, applied, error, journal_mode, kind, ok, options, path, read_only,
// schema_version), never raised.
Json attach_records_store(const Connection& con, const std::string& directory);
Json open_records_store(const Connection& con, const std::string& directory);
Json attach_records_oplog(const Connection& con, const std::string& directory);
// The highest version in records.schema_version (none when it is empty), or
// the read's error.
Result<std::optional<int64_t>> records_schema_version(const Connection& con);

// "wal", "delete" or none, read from the SQLite file header.
std::optional<std::string> records_journal_mode(const std::string& store_path);

}  // namespace vmr::data
