// Parameter binding and row access: the one path every statement the service
// prepares takes to the engine.
//
// Binding rule shared by every operation: values are bound at positions 1, 2,
// ... up to the statement's parameter count; when the number of values given
// differs from that count the call fails with "Wrong number of parameters
// passed to query. Got <got>, needed <n>". After any binding failure the
// statement's bindings are cleared so it can be bound afresh.
#pragma once

#include <duckdb.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/connection.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

// One positional parameter value.
class BindValue {
 public:
  enum class Kind {
    Null, Boolean, Integer, BigInt, Double, Text, Blob,
    Unsupported,  // a kind that cannot be bound (list, struct, ...)
  };

  BindValue() = default;  // NULL
  static BindValue null() { return BindValue(); }
  static BindValue boolean(bool v);
  static BindValue integer(int32_t v);
  static BindValue bigint(int64_t v);
  static BindValue dbl(double v);
  static BindValue text(std::string v);
  static BindValue blob(std::string bytes);
  static BindValue unsupported(std::string kind_name);  // "list", "struct", ...
  // Optional helpers: none binds NULL.
  static BindValue opt_text(const std::optional<std::string>& v);
  static BindValue opt_bigint(const std::optional<int64_t>& v);

  Kind kind() const { return kind_; }
  const std::string& bytes() const { return s_; }  // text, blob, unsupported kind name
  int64_t i64() const { return i_; }
  double f64() const { return d_; }
  bool is_null() const { return kind_ == Kind::Null; }

 private:
  friend Status bind_value_at(duckdb_prepared_statement, uint64_t, const BindValue&);
  Kind kind_ = Kind::Null;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
};

using BindValues = std::vector<BindValue>;

// An owned prepared statement, finalized on destruction.
class PreparedStatement {
 public:
  PreparedStatement() = default;
  explicit PreparedStatement(duckdb_prepared_statement stmt) : stmt_(stmt) {}
  ~PreparedStatement();
  PreparedStatement(PreparedStatement&& o) noexcept : stmt_(o.stmt_) { o.stmt_ = nullptr; }
  PreparedStatement& operator=(PreparedStatement&& o) noexcept;
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;

  duckdb_prepared_statement get() const { return stmt_; }
  // Gives up ownership (for Connection::keep).
  duckdb_prepared_statement release() {
    duckdb_prepared_statement s = stmt_;
    stmt_ = nullptr;
    return s;
  }
  uint64_t param_count() const;

 private:
  duckdb_prepared_statement stmt_ = nullptr;
};

// Prepares `sql` on the connection (DuckDB runs every statement of the text
// but the last and prepares the last). The error is the engine's text.
Result<PreparedStatement> prepare(const Connection& con, std::string_view sql);
Result<PreparedStatement> prepare(duckdb_connection con, std::string_view sql);

class Row;

// An executed statement's result, read chunk by chunk.
class RowCursor {
 public:
  RowCursor() = default;
  explicit RowCursor(duckdb_result result);
  ~RowCursor();
  RowCursor(RowCursor&& o) noexcept;
  RowCursor& operator=(RowCursor&& o) noexcept;
  RowCursor(const RowCursor&) = delete;
  RowCursor& operator=(const RowCursor&) = delete;

  duckdb_result* result() { return &result_; }
  std::string column_name(uint64_t i) const;
  uint64_t rows_changed();

 private:
  friend class Row;
  friend struct RowAccess;
  friend Result<std::optional<Row>> rows_next(RowCursor& cursor);
  duckdb_result result_{};
  bool owned_ = false;
  duckdb_data_chunk chunk_ = nullptr;
  uint64_t chunk_size_ = 0;
  uint64_t pos_ = 0;      // next row in chunk_
  uint64_t fetched_ = 0;  // rows of the chunks fetched so far
};

// Why duckdb_fetch_chunk handed out no chunk after `rows_fetched` rows: the
// result's error; or, for a materialized result that holds more rows, the
// failure the C API swallowed (it hands out nothing when copying a chunk out
// fails, as for memory) — "the result could not be read whole: ...". None
// when the result has really ended.
std::optional<std::string> fetch_end_error(duckdb_result* result, uint64_t rows_fetched);

// One row of a cursor; valid until the next rows_next on that cursor.
class Row {
 public:
  Result<std::string> text(uint64_t i) const;
  Result<std::optional<std::string>> opt_text(uint64_t i) const;
  Result<int64_t> integer(uint64_t i) const;
  Result<std::optional<int64_t>> opt_integer(uint64_t i) const;
  Result<std::optional<double>> opt_double(uint64_t i) const;
  Result<std::optional<std::string>> opt_blob(uint64_t i) const;

 private:
  friend Result<std::optional<Row>> rows_next(RowCursor& cursor);
  Row(const RowCursor* cursor, uint64_t index) : cursor_(cursor), index_(index) {}
  const RowCursor* cursor_;
  uint64_t index_;
};

Status bind_value_at(duckdb_prepared_statement stmt, uint64_t position, const BindValue& v);
Status bind_json_params(PreparedStatement& stmt, const BindValues& values);
Status bind_params(PreparedStatement& stmt, const BindValues& values);
Status bind_one_text_param(PreparedStatement& stmt, std::string_view text);

Result<RowCursor> query_rows_no_params(PreparedStatement& stmt);
Result<RowCursor> query_rows_one_text_param(PreparedStatement& stmt, std::string_view text);
Result<RowCursor> query_rows_with_params(PreparedStatement& stmt, const BindValues& values);
Result<std::optional<Row>> rows_next(RowCursor& cursor);

// Statements run for their effect: bound by the same rules, executed; the
// result is the engine's changed-row count.
Result<uint64_t> execute_no_params(PreparedStatement& stmt);
Result<uint64_t> execute_with_params(PreparedStatement& stmt, const BindValues& values);
// Prepare + execute_with_params in one call.
Result<uint64_t> execute_sql(const Connection& con, std::string_view sql, const BindValues& values = {});

// Single-row queries: bind, execute, take the first row ("Query returned no
// rows" when there is none), read fixed columns; later rows are ignored.
Result<std::optional<std::string>> query_row_tile_mvt(PreparedStatement& stmt, const BindValues& params);
Result<std::optional<std::string>> query_row_optional_text(PreparedStatement& stmt);
Result<std::optional<std::string>> query_row_parked_conflict(PreparedStatement& stmt, const BindValues& params);
Result<std::optional<int64_t>> query_row_schema_version(PreparedStatement& stmt);

// entry_date, account, amount_cents (as decimal text), currency, memo, reverses
struct LedgerEntryRow {
  std::optional<std::string> entry_date, account, amount_cents, currency, memo, reverses;
};
Result<LedgerEntryRow> query_row_ledger_entry(PreparedStatement& stmt, const BindValues& params);

struct CollectionRow {
  std::string c0;
  Json doc;  // column 1 parsed as JSON; NULL or unparsable text gives null
  std::optional<std::string> c2, c3, c4;
};
Result<CollectionRow> query_row_collection_row(PreparedStatement& stmt, std::string_view text);
Result<std::string> query_row_text(PreparedStatement& stmt);
Result<std::pair<std::string, std::string>> query_row_layer_tile_meta(PreparedStatement& stmt);
Result<std::pair<std::string, std::string>> query_row_cell_clock(PreparedStatement& stmt, const BindValues& params);

struct LayerBboxRow {
  int64_t rows = 0;
  std::optional<double> min_x, min_y, max_x, max_y;
};
Result<LayerBboxRow> query_row_layer_bbox(PreparedStatement& stmt);
Result<int64_t> query_row_count_by_key(PreparedStatement& stmt, std::string_view text);
Result<int64_t> query_row_op_seen(PreparedStatement& stmt, const BindValues& params);

// 'text' with every single quote doubled.
std::string quote_sql_literal(std::string_view text);
// "\"<name>\"", or "`<name>` is not a usable SQL name" when empty or holding '"'.
Result<std::string> quote_sql_name(std::string_view name);

}  // namespace vmr::data
