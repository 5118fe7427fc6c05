// Test-only: a namespace database whose records store is real, in a fresh
// temporary directory. With the SQLite extension available the store is
// records.sqlite attached as in production; without it, a DuckDB file is
// attached under the same alias so the merge logic can still be exercised.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "engine/rows.h"
#include "ns/records_store.h"
#include "vmr/test_support/temp_dir.h"

namespace vmr::data::testing {

// A device key of the form every device writes (64 lowercase hex digits)
// for a short name: its bytes in hex, padded with zeros, so names keep
// their byte order.
inline std::string device_key_for(std::string_view name) {
  if (name.size() == 64) return std::string(name);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char c : name) {
    key.push_back(kHex[c >> 4]);
    key.push_back(kHex[c & 15]);
  }
  key.resize(64, '0');
  return key;
}

class TestStore {
 public:
  // `collections`: the Database's collections loader (nullptr: none).
  explicit TestStore(CollectionsLoader collections = nullptr) {
    auto opened = open_database(path_);
    if (!opened.ok()) {
      ADD_FAILURE() << opened.message();
      return;
    }
    Json status = open_records_store(opened->connection, dir_);
    const Json* ok = status.find("ok");
    if (!ok || !ok->as_bool()) {
      // No SQLite extension here: same schema in an attached DuckDB file.
      EXPECT_TRUE(opened->connection.execute_batch("ATTACH '" + dir_ + "/records.duckdb' AS records").ok());
      for (auto schema : RECORDS_SCHEMAS)
        EXPECT_TRUE(opened->connection.execute_batch("CREATE SCHEMA IF NOT EXISTS " + std::string(schema)).ok());
      for (const auto& m : RECORDS_MIGRATIONS) {
        Status st = opened->connection.execute_batch(m.sql);
        EXPECT_TRUE(st.ok()) << st.message();
      }
    }
    db_ = Database::create(std::move(opened->connection), path_, opened->spatial, std::move(collections));
  }
  ~TestStore() { db_.reset(); }
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  const SharedDatabase& db() const { return db_; }
  const std::string& dir() const { return dir_; }

  // Every row of a query as one text each, in the query's order.
  std::vector<std::string> rows(const std::string& select) const {
    std::vector<std::string> out;
    auto guard = db_->lock();
    EXPECT_TRUE(guard.ok());
    auto stmt = prepare(guard->connection(), "SELECT t::VARCHAR AS r FROM (" + select + ") t ORDER BY r");
    EXPECT_TRUE(stmt.ok()) << stmt.message();
    if (!stmt.ok()) return out;
    auto cursor = query_rows_no_params(*stmt);
    EXPECT_TRUE(cursor.ok()) << cursor.message();
    if (!cursor.ok()) return out;
    for (;;) {
      auto row = rows_next(*cursor);
      if (!row.ok() || !*row) break;
      out.push_back((*row)->text(0).value());
    }
    return out;
  }

  // The replicated state: tables, cells, log (without the local applied_at)
  // and parked conflicts (without the local noticed_at).
  std::vector<std::string> state() const {
    std::vector<std::string> all;
    for (const char* q : {"SELECT 'person', * FROM records.contacts_person",
                          "SELECT 'email', * FROM records.contacts_email",
                          "SELECT 'entry', * FROM records.accounting_entry",
                          "SELECT 'capture', * FROM records.field_capture",
                          "SELECT 'cell', * FROM records.sync_cells",
                          "SELECT 'op', * EXCLUDE (applied_at) FROM records.sync_ops",
                          "SELECT 'conflict', * EXCLUDE (noticed_at) FROM records.pending_conflicts"}) {
      auto r = rows(q);
      all.insert(all.end(), r.begin(), r.end());
    }
    return all;
  }

 private:
  test_support::TempDir tmp_{"vmr-records"};  // declared first: removed after the database closed
  const std::string dir_ = tmp_.path();
  const std::string path_ = dir_ + "/app.duckdb";
  SharedDatabase db_;
};

}  // namespace vmr::data::testing
