/*
 * Carries values into and out of DuckDB through its C API. SQL is prepared into a
 * PreparedStatement, BindValues are bound to it by position, and running it yields a RowCursor
 * that owns the result. rows_next walks that result chunk by chunk and hands out Rows, which hold
 * no data of their own: their getters decode cells straight from the cursor's current chunk. A Row
 * is therefore usable only until the cursor fetches again, moves or dies. The single-row helpers
 * at the end run this whole path and copy the first row out before the cursor goes.
 */
#include "engine/rows.h"

#include <limits>

#include <cmath>
#include <cstring>

namespace vmr::data {

// ---- bind values ------------------------------------------------------------

#define VMR_BV(fn, K, field, T)              \
  BindValue BindValue::fn(T v) {             \
    BindValue b;                             \
    b.kind_ = Kind::K;                       \
    b.field = v;                             \
    return b;                                \
  }
// The three whole-number kinds share i_, and kind_ alone tells them apart when binding; a boolean
// is kept there as 0 or 1.
VMR_BV(boolean, Boolean, i_, bool)
VMR_BV(integer, Integer, i_, int32_t)
VMR_BV(bigint, BigInt, i_, int64_t)
VMR_BV(dbl, Double, d_, double)
#undef VMR_BV

BindValue BindValue::text(std::string v) {
  BindValue b;
  b.kind_ = Kind::Text;
  b.s_ = std::move(v);
  return b;
}
// Shares s_ with text; the kind decides whether the bytes are bound as BLOB or VARCHAR. Both are
// bound with their length, so zero bytes inside survive.
BindValue BindValue::blob(std::string bytes) {
  BindValue b;
  b.kind_ = Kind::Blob;
  b.s_ = std::move(bytes);
  return b;
}
// Making such a value succeeds; the failure comes when it is bound, and s_ holds the kind's name
// for that message.
BindValue BindValue::unsupported(std::string kind_name) {
  BindValue b;
  b.kind_ = Kind::Unsupported;
  b.s_ = std::move(kind_name);
  return b;
}
// An absent value becomes SQL NULL, while a present but empty string stays an empty text.
BindValue BindValue::opt_text(const std::optional<std::string>& v) { return v ? text(*v) : null(); }
BindValue BindValue::opt_bigint(const std::optional<int64_t>& v) { return v ? bigint(*v) : null(); }

// ---- prepared statements ----------------------------------------------------

PreparedStatement::~PreparedStatement() {
  if (stmt_) duckdb_destroy_prepare(&stmt_);
}

// The old statement is destroyed before the new handle is taken, and the source is nulled so that
// the handle is destroyed once. Without the self check, a self-assignment would destroy the
// statement it keeps.
PreparedStatement& PreparedStatement::operator=(PreparedStatement&& o) noexcept {
  if (this != &o) {
    if (stmt_) duckdb_destroy_prepare(&stmt_);
    stmt_ = o.stmt_;
    o.stmt_ = nullptr;
  }
  return *this;
}

uint64_t PreparedStatement::param_count() const { return stmt_ ? duckdb_nparams(stmt_) : 0; }

// The SQL is copied first because duckdb_prepare wants a terminated string and a string_view need
// not end in a zero byte.
Result<PreparedStatement> prepare(duckdb_connection con, std::string_view sql) {
  if (!con) return make_error("the connection is closed");
  std::string text(sql);
  duckdb_prepared_statement stmt = nullptr;
  if (duckdb_prepare(con, text.c_str(), &stmt) != DuckDBSuccess) {
    // DuckDB hands back a statement object even when preparing fails, and the error text lives
    // inside it. The text is copied before the object is destroyed.
    const char* e = stmt ? duckdb_prepare_error(stmt) : nullptr;
    std::string msg = e ? e : "could not prepare the statement";
    if (stmt) duckdb_destroy_prepare(&stmt);
    return make_error(std::move(msg));
  }
  return PreparedStatement(stmt);
}

Result<PreparedStatement> prepare(const Connection& con, std::string_view sql) { return prepare(con.get(), sql); }

// ---- binding ----------------------------------------------------------------

namespace {

Error bind_error(duckdb_prepared_statement stmt) {
  const char* e = duckdb_prepare_error(stmt);
  return make_error(e && *e ? e : "could not bind the parameter");
}

Error count_error(size_t got, uint64_t needed) {
  return make_error("Wrong number of parameters passed to query. Got " + std::to_string(got) + ", needed " +
                    std::to_string(needed));
}

// Binds by position, counting from 1, and succeeds only when the counts match exactly. Values that
// fit are bound before the count is judged, so a value that cannot be bound is reported ahead of a
// wrong count. With 3 good values for 2 parameters, two are bound, the loop stops at the third,
// and the error reads "Got 3, needed 2". Each failure clears the bindings, so a reused statement
// keeps none of a half-finished set.
Status bind_all(PreparedStatement& stmt, const BindValues& values) {
  uint64_t n = stmt.param_count();
  for (size_t i = 0; i < values.size(); ++i) {
    if (i + 1 > n) break;
    Status s = bind_value_at(stmt.get(), i + 1, values[i]);
    if (!s.ok()) {
      duckdb_clear_bindings(stmt.get());
      return s;
    }
  }
  if (values.size() != n) {
    duckdb_clear_bindings(stmt.get());
    return count_error(values.size(), n);
  }
  return Status();
}

// Expects the parameters to be bound already. A failed result must be destroyed too, and it owns
// its error text, so the text is copied first. On success the result passes to the RowCursor,
// which destroys it.
Result<RowCursor> execute(PreparedStatement& stmt) {
  duckdb_result res;
  if (duckdb_execute_prepared(stmt.get(), &res) != DuckDBSuccess) {
    const char* e = duckdb_result_error(&res);
    std::string msg = e ? e : "could not execute the statement";
    duckdb_destroy_result(&res);
    return make_error(std::move(msg));
  }
  return RowCursor(res);
}

}  // namespace

namespace {

// Tells whether v lies in T's range. The upper bound is compared as unsigned and only for v of 0
// or more, since a negative v cast to unsigned would look huge. For int8_t, 200 passes the lower
// bound of -128 but fails the upper one of 127; for uint32_t, -1 fails at the lower bound of 0.
template <typename T>
bool fits(int64_t v) {
  return v >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
         (v < 0 || static_cast<uint64_t>(v) <= static_cast<uint64_t>(std::numeric_limits<T>::max()));
}

// A whole number is bound as the type the statement expects when the value
// fits it: bound as BIGINT where the plan wants INTEGER (a JSON number
// against an INTEGER column, say), the statement would be planned again.
duckdb_state bind_whole_number(duckdb_prepared_statement stmt, uint64_t pos, int64_t v) {
  // Each case that cannot hold the value breaks out to the BIGINT bind at the end, so no cast here
  // ever cuts a value short.
  switch (duckdb_param_type(stmt, pos)) {
    case DUCKDB_TYPE_INTEGER:
      if (fits<int32_t>(v)) return duckdb_bind_int32(stmt, pos, static_cast<int32_t>(v));
      break;
    case DUCKDB_TYPE_SMALLINT:
      if (fits<int16_t>(v)) return duckdb_bind_int16(stmt, pos, static_cast<int16_t>(v));
      break;
    case DUCKDB_TYPE_TINYINT:
      if (fits<int8_t>(v)) return duckdb_bind_int8(stmt, pos, static_cast<int8_t>(v));
      break;
    case DUCKDB_TYPE_UBIGINT:
      // Every int64_t of 0 or more fits in 64 unsigned bits, so the sign is the whole test.
      if (v >= 0) return duckdb_bind_uint64(stmt, pos, static_cast<uint64_t>(v));
      break;
    case DUCKDB_TYPE_UINTEGER:
      if (fits<uint32_t>(v)) return duckdb_bind_uint32(stmt, pos, static_cast<uint32_t>(v));
      break;
    case DUCKDB_TYPE_USMALLINT:
      if (fits<uint16_t>(v)) return duckdb_bind_uint16(stmt, pos, static_cast<uint16_t>(v));
      break;
    case DUCKDB_TYPE_UTINYINT:
      if (fits<uint8_t>(v)) return duckdb_bind_uint8(stmt, pos, static_cast<uint8_t>(v));
      break;
    case DUCKDB_TYPE_HUGEINT: {
      // Widens to 128 bits in two's complement: the upper half repeats the sign. -1 becomes an
      // upper half of -1 over a lower half with all bits set, and 5 becomes 0 over 5.
      duckdb_hugeint h{static_cast<uint64_t>(v), v < 0 ? -1 : 0};
      return duckdb_bind_hugeint(stmt, pos, h);
    }
    case DUCKDB_TYPE_DOUBLE:
      // Doubles hold every whole number up to 2^53 exactly.
      if (v >= -(int64_t{1} << 53) && v <= (int64_t{1} << 53)) return duckdb_bind_double(stmt, pos, static_cast<double>(v));
      break;
    default:
      break;
  }
  // Reached by unlisted parameter types and by values outside the expected type, such as 300 for a
  // UTINYINT. The full value goes to the engine, which decides whether it can be converted.
  return duckdb_bind_int64(stmt, pos, v);
}

}  // namespace

// pos counts from 1. Only the BigInt kind adapts to the type the statement expects; the other
// kinds bind as what they are. Earlier bindings are left in place on failure, so clearing them is
// the caller's job.
Status bind_value_at(duckdb_prepared_statement stmt, uint64_t pos, const BindValue& v) {
  duckdb_state st = DuckDBSuccess;
  using K = BindValue::Kind;
  switch (v.kind_) {
    case K::Null: st = duckdb_bind_null(stmt, pos); break;
    case K::Boolean: st = duckdb_bind_boolean(stmt, pos, v.i_ != 0); break;
    // The cast loses nothing, because the integer factory took an int32_t in the first place.
    case K::Integer: st = duckdb_bind_int32(stmt, pos, static_cast<int32_t>(v.i_)); break;
    case K::BigInt: st = bind_whole_number(stmt, pos, v.i_); break;
    case K::Double: st = duckdb_bind_double(stmt, pos, v.d_); break;
    case K::Text: st = duckdb_bind_varchar_length(stmt, pos, v.s_.data(), v.s_.size()); break;
    case K::Blob: st = duckdb_bind_blob(stmt, pos, v.s_.data(), v.s_.size()); break;
    // Returns at once: no bind call was made, so the statement holds no error for bind_error to
    // read.
    case K::Unsupported: return make_error("binding " + v.s_ + " parameters is not yet supported");
  }
  if (st != DuckDBSuccess) return bind_error(stmt);
  return Status();
}

Status bind_json_params(PreparedStatement& stmt, const BindValues& values) { return bind_all(stmt, values); }
Status bind_params(PreparedStatement& stmt, const BindValues& values) { return bind_all(stmt, values); }

// The count is judged apart from the binding here: with 0 or several parameters the count error is
// returned whatever the text bind gave, for example "Got 1, needed 3". A failure to bind the text
// itself is reported only when the statement has exactly one parameter.
Status bind_one_text_param(PreparedStatement& stmt, std::string_view text) {
  uint64_t n = stmt.param_count();
  if (n != 1) {
    if (n >= 1) {
      // bind what fits before failing the count, as every binding does
      Status s = bind_value_at(stmt.get(), 1, BindValue::text(std::string(text)));
      (void)s;
    }
    duckdb_clear_bindings(stmt.get());
    return count_error(1, n);
  }
  Status s = bind_value_at(stmt.get(), 1, BindValue::text(std::string(text)));
  if (!s.ok()) duckdb_clear_bindings(stmt.get());
  return s;
}

// Binding the empty list is what checks the count: a statement that has parameters fails with "Got
// 0, needed n" instead of running on bindings left from an earlier call.
Result<RowCursor> query_rows_no_params(PreparedStatement& stmt) {
  VMR_TRY(bind_all(stmt, {}));
  return execute(stmt);
}

Result<RowCursor> query_rows_one_text_param(PreparedStatement& stmt, std::string_view text) {
  VMR_TRY(bind_one_text_param(stmt, text));
  return execute(stmt);
}

Result<RowCursor> query_rows_with_params(PreparedStatement& stmt, const BindValues& values) {
  VMR_TRY(bind_all(stmt, values));
  return execute(stmt);
}

// The cursor lives only for this call, so rows the statement returns are dropped and just the
// change count survives.
Result<uint64_t> execute_no_params(PreparedStatement& stmt) {
  VMR_ASSIGN_OR_RETURN(RowCursor c, query_rows_no_params(stmt));
  return c.rows_changed();
}
Result<uint64_t> execute_with_params(PreparedStatement& stmt, const BindValues& values) {
  VMR_ASSIGN_OR_RETURN(RowCursor c, query_rows_with_params(stmt, values));
  return c.rows_changed();
}
// Prepares anew on each call and destroys the statement on return; for repeated runs, keep a
// PreparedStatement and use execute_with_params.
Result<uint64_t> execute_sql(const Connection& con, std::string_view sql, const BindValues& values) {
  VMR_ASSIGN_OR_RETURN(PreparedStatement stmt, prepare(con, sql));
  return execute_with_params(stmt, values);
}

// ---- cursor -----------------------------------------------------------------

RowCursor::RowCursor(duckdb_result result) : result_(result), owned_(true) {}

// The chunk and the result are owned separately: the chunk by a non-null pointer, the result by
// owned_. A moved-from cursor has both cleared and frees nothing.
RowCursor::~RowCursor() {
  if (chunk_) duckdb_destroy_data_chunk(&chunk_);
  if (owned_) duckdb_destroy_result(&result_);
}

// Rows taken before the move still point at the old cursor, which has no chunk any more, so take
// them again from the new one.
RowCursor::RowCursor(RowCursor&& o) noexcept
    : result_(o.result_), owned_(o.owned_), chunk_(o.chunk_), chunk_size_(o.chunk_size_), pos_(o.pos_),
      fetched_(o.fetched_) {
  o.owned_ = false;
  o.chunk_ = nullptr;
}

RowCursor& RowCursor::operator=(RowCursor&& o) noexcept {
  if (this != &o) {
    if (chunk_) duckdb_destroy_data_chunk(&chunk_);
    if (owned_) duckdb_destroy_result(&result_);
    result_ = o.result_;
    owned_ = o.owned_;
    chunk_ = o.chunk_;
    chunk_size_ = o.chunk_size_;
    pos_ = o.pos_;
    fetched_ = o.fetched_;
    o.owned_ = false;
    o.chunk_ = nullptr;
  }
  return *this;
}

// The const_cast is there because the C API takes a non-const result even for reading a name. A
// moved-from cursor, or an index with no name, gives an empty string.
std::string RowCursor::column_name(uint64_t i) const {
  const char* n = owned_ ? duckdb_column_name(const_cast<duckdb_result*>(&result_), i) : nullptr;
  return n ? n : "";
}

uint64_t RowCursor::rows_changed() { return owned_ ? duckdb_rows_changed(&result_) : 0; }

// Gives the next row, an empty optional at the end, or an error. The loop replaces a used-up chunk
// and also skips chunks with no rows. After a first chunk of 2048 rows, call 2049 destroys it,
// which leaves all Rows from it dangling.
Result<std::optional<Row>> rows_next(RowCursor& c) {
  if (!c.owned_) return std::optional<Row>();
  while (!c.chunk_ || c.pos_ >= c.chunk_size_) {
    if (c.chunk_) duckdb_destroy_data_chunk(&c.chunk_);
    c.chunk_ = duckdb_fetch_chunk(c.result_);
    c.pos_ = 0;
    // A null chunk can mean the end or a failure, so fetch_end_error has to tell them apart before
    // the end is reported.
    if (!c.chunk_) {
      if (auto e = fetch_end_error(&c.result_, c.fetched_)) return make_error(std::move(*e));
      c.chunk_size_ = 0;
      return std::optional<Row>();
    }
    c.chunk_size_ = duckdb_data_chunk_get_size(c.chunk_);
    // Counts rows as their chunk arrives, not as they are read, so that at the end the sum can be
    // compared with the result's own total.
    c.fetched_ += c.chunk_size_;
  }
  return std::optional<Row>(Row(&c, c.pos_++));
}

// Judges why fetching stopped; nullopt means a true end. The engine's own error comes first. A
// streaming result has no known total, so without an error its end is accepted. For a materialized
// result the total is known: 4096 rows fetched out of 5000 is an error, where the caller would
// otherwise take a cut result for a complete one.
std::optional<std::string> fetch_end_error(duckdb_result* result, uint64_t rows_fetched) {
  const char* e = duckdb_result_error(result);
  if (e && *e) return std::string(e);
  if (duckdb_result_is_streaming(*result)) return std::nullopt;
  const uint64_t total = duckdb_row_count(result);
  if (rows_fetched >= total) return std::nullopt;
  return "the result could not be read whole: the engine handed out " + std::to_string(rows_fetched) + " of its " +
         std::to_string(total) + " rows (out of memory?)";
}

// ---- reading columns ---------------------------------------------------------

namespace {

// Spells types for error messages only; a type missing from the list reads as "OTHER".
const char* type_name(duckdb_type t) {
  switch (t) {
    case DUCKDB_TYPE_BOOLEAN: return "BOOLEAN";
    case DUCKDB_TYPE_TINYINT: return "TINYINT";
    case DUCKDB_TYPE_SMALLINT: return "SMALLINT";
    case DUCKDB_TYPE_INTEGER: return "INTEGER";
    case DUCKDB_TYPE_BIGINT: return "BIGINT";
    case DUCKDB_TYPE_UTINYINT: return "UTINYINT";
    case DUCKDB_TYPE_USMALLINT: return "USMALLINT";
    case DUCKDB_TYPE_UINTEGER: return "UINTEGER";
    case DUCKDB_TYPE_UBIGINT: return "UBIGINT";
    case DUCKDB_TYPE_FLOAT: return "FLOAT";
    case DUCKDB_TYPE_DOUBLE: return "DOUBLE";
    case DUCKDB_TYPE_TIMESTAMP: return "TIMESTAMP";
    case DUCKDB_TYPE_DATE: return "DATE";
    case DUCKDB_TYPE_TIME: return "TIME";
    case DUCKDB_TYPE_INTERVAL: return "INTERVAL";
    case DUCKDB_TYPE_HUGEINT: return "HUGEINT";
    case DUCKDB_TYPE_UHUGEINT: return "UHUGEINT";
    case DUCKDB_TYPE_VARCHAR: return "VARCHAR";
    case DUCKDB_TYPE_BLOB: return "BLOB";
    case DUCKDB_TYPE_DECIMAL: return "DECIMAL";
    case DUCKDB_TYPE_LIST: return "LIST";
    case DUCKDB_TYPE_STRUCT: return "STRUCT";
    case DUCKDB_TYPE_MAP: return "MAP";
    case DUCKDB_TYPE_UUID: return "UUID";
    case DUCKDB_TYPE_SQLNULL: return "NULL";
    default: return "OTHER";
  }
}

// One cell as seen inside its vector. data points at the start of the whole column in chunk
// memory, so it is indexed by row and dies with the chunk. Only the logical type is owned, and a
// copied Cell would destroy it twice, which is why cells travel in a unique_ptr.
struct Cell {
  duckdb_type type;
  void* data;
  bool valid;
  uint64_t row;
  duckdb_logical_type logical;  // owned
  ~Cell() {
    if (logical) duckdb_destroy_logical_type(&logical);
  }
};

}  // namespace

struct RowAccess {
  // Locates column i of the given row in the cursor's current chunk. The index is checked before
  // the vector is fetched; the row is not, since it comes from rows_next. A NULL cell is no error
  // here: it comes back with valid false, and each getter decides what that means.
  static Result<std::unique_ptr<Cell>> cell(const RowCursor* c, uint64_t row, uint64_t i) {
    if (i >= duckdb_data_chunk_get_column_count(c->chunk_)) {
      return make_error("Invalid column index: " + std::to_string(i));
    }
    duckdb_vector vec = duckdb_data_chunk_get_vector(c->chunk_, i);
    auto out = std::make_unique<Cell>();
    // The caller owns the type DuckDB returns here; storing it in the Cell at once leaves its
    // release to the destructor. It is kept beyond the type id because decimals need their scale
    // and storage type from it.
    out->logical = duckdb_vector_get_column_type(vec);
    out->type = duckdb_get_type_id(out->logical);
    out->data = duckdb_vector_get_data(vec);
    uint64_t* validity = duckdb_vector_get_validity(vec);
    // DuckDB gives no validity mask when the vector has no NULLs, so a null pointer counts as
    // valid.
    out->valid = validity == nullptr || duckdb_validity_row_is_valid(validity, row);
    out->row = row;
    return out;
  }
};

namespace {

// For a NULL cell the message says NULL in place of the column's type, for example "Invalid column
// type NULL at index: 0, name: id".
Error type_error(const RowCursor* c, const Cell& cell, uint64_t i) {
  return make_error(std::string("Invalid column type ") + (cell.valid ? type_name(cell.type) : "NULL") +
                    " at index: " + std::to_string(i) + ", name: " + c->column_name(i));
}

// The cell is passed by pointer because a short string is stored inside the duckdb_string_t
// itself, and a pointer into a local copy would dangle. BLOB cells have the same layout, so
// opt_blob uses this too. The optional is always filled.
std::optional<std::string> string_at(const Cell& cell) {
  auto* s = static_cast<duckdb_string_t*>(cell.data) + cell.row;
  return std::string(duckdb_string_t_data(s), duckdb_string_t_length(*s));
}

// Integer value of an integer-kind cell; none when the kind is not integer.
std::optional<Result<int64_t>> integer_at(const Cell& cell, uint64_t i) {
  // Two kinds of failure stay apart: nullopt says the column is no integer type, while an error
  // inside says the type is right but the value does not fit in int64_t. The cast must match the
  // column's storage width, or r would step to the wrong bytes.
  const uint64_t r = cell.row;
  switch (cell.type) {
    case DUCKDB_TYPE_TINYINT: return Result<int64_t>(static_cast<int8_t*>(cell.data)[r]);
    case DUCKDB_TYPE_SMALLINT: return Result<int64_t>(static_cast<int16_t*>(cell.data)[r]);
    case DUCKDB_TYPE_INTEGER: return Result<int64_t>(static_cast<int32_t*>(cell.data)[r]);
    case DUCKDB_TYPE_BIGINT: return Result<int64_t>(static_cast<int64_t*>(cell.data)[r]);
    case DUCKDB_TYPE_UTINYINT: return Result<int64_t>(static_cast<uint8_t*>(cell.data)[r]);
    case DUCKDB_TYPE_USMALLINT: return Result<int64_t>(static_cast<uint16_t*>(cell.data)[r]);
    case DUCKDB_TYPE_UINTEGER: return Result<int64_t>(static_cast<uint32_t*>(cell.data)[r]);
    case DUCKDB_TYPE_UBIGINT: {
      uint64_t v = static_cast<uint64_t*>(cell.data)[r];
      if (v > static_cast<uint64_t>(INT64_MAX)) {
        return Result<int64_t>(make_error("Integer " + std::to_string(v) + " out of range at index " + std::to_string(i)));
      }
      return Result<int64_t>(static_cast<int64_t>(v));
    }
    case DUCKDB_TYPE_HUGEINT: {
      duckdb_hugeint h = static_cast<duckdb_hugeint*>(cell.data)[r];
      // The value is upper times 2^64 plus lower. It fits when upper is 0 and lower is below 2^63,
      // or when upper is -1 and lower is at least 2^63. For -1, upper is -1 and lower is 2^64 - 1,
      // whose low 64 bits cast back to -1.
      bool fits = (h.upper == 0 && h.lower <= static_cast<uint64_t>(INT64_MAX)) ||
                  (h.upper == -1 && h.lower >= static_cast<uint64_t>(INT64_MAX) + 1);
      if (!fits) {
        return Result<int64_t>(make_error("Integer " + std::to_string(duckdb_hugeint_to_double(h)) +
                                          " out of range at index " + std::to_string(i)));
      }
      return Result<int64_t>(static_cast<int64_t>(h.lower));
    }
    default: return std::nullopt;
  }
}

// Widens any numeric cell to double, with rounding for large values; nullopt means the type is not
// numeric. UBIGINT and HUGEINT are handled here because integer_at would refuse values beyond
// int64_t.
std::optional<double> double_at(const Cell& cell) {
  const uint64_t r = cell.row;
  switch (cell.type) {
    case DUCKDB_TYPE_FLOAT: return static_cast<float*>(cell.data)[r];
    case DUCKDB_TYPE_DOUBLE: return static_cast<double*>(cell.data)[r];
    case DUCKDB_TYPE_UBIGINT: return static_cast<double>(static_cast<uint64_t*>(cell.data)[r]);
    case DUCKDB_TYPE_HUGEINT: return duckdb_hugeint_to_double(static_cast<duckdb_hugeint*>(cell.data)[r]);
    case DUCKDB_TYPE_DECIMAL: {
      // A decimal is stored as a whole number scaled by a power of ten, in an integer whose width
      // depends on the precision. 12.34 as DECIMAL(4,2) is the int16_t 1234 with scale 2, and 1234
      // / 10^2 gives 12.34.
      uint8_t scale = duckdb_decimal_scale(cell.logical);
      double v;
      switch (duckdb_decimal_internal_type(cell.logical)) {
        case DUCKDB_TYPE_SMALLINT: v = static_cast<int16_t*>(cell.data)[r]; break;
        case DUCKDB_TYPE_INTEGER: v = static_cast<int32_t*>(cell.data)[r]; break;
        case DUCKDB_TYPE_BIGINT: v = static_cast<double>(static_cast<int64_t*>(cell.data)[r]); break;
        default: v = duckdb_hugeint_to_double(static_cast<duckdb_hugeint*>(cell.data)[r]); break;
      }
      return v / std::pow(10.0, scale);
    }
    default: {
      // The index only appears in out-of-range messages, and the types that can raise one were
      // handled above, so 0 will do.
      auto i = integer_at(cell, 0);
      if (i && i->ok()) return static_cast<double>(**i);
      return std::nullopt;
    }
  }
}

}  // namespace

// NULL gives an empty optional, but any type other than VARCHAR is an error: numbers are not
// turned into text.
Result<std::optional<std::string>> Row::opt_text(uint64_t i) const {
  VMR_ASSIGN_OR_RETURN(auto cell, RowAccess::cell(cursor_, index_, i));
  if (!cell->valid) return std::optional<std::string>();
  if (cell->type != DUCKDB_TYPE_VARCHAR) return type_error(cursor_, *cell, i);
  return string_at(*cell);
}

// Unlike opt_text, a NULL is an error here.
Result<std::string> Row::text(uint64_t i) const {
  VMR_ASSIGN_OR_RETURN(auto cell, RowAccess::cell(cursor_, index_, i));
  if (!cell->valid || cell->type != DUCKDB_TYPE_VARCHAR) return type_error(cursor_, *cell, i);
  return *string_at(*cell);
}

Result<std::optional<int64_t>> Row::opt_integer(uint64_t i) const {
  VMR_ASSIGN_OR_RETURN(auto cell, RowAccess::cell(cursor_, index_, i));
  if (!cell->valid) return std::optional<int64_t>();
  auto v = integer_at(*cell, i);
  if (!v) return type_error(cursor_, *cell, i);
  // An out-of-range value keeps its own message instead of becoming a type error.
  if (!v->ok()) return v->error();
  return std::optional<int64_t>(**v);
}

Result<int64_t> Row::integer(uint64_t i) const {
  VMR_ASSIGN_OR_RETURN(auto cell, RowAccess::cell(cursor_, index_, i));
  if (!cell->valid) return type_error(cursor_, *cell, i);
  auto v = integer_at(*cell, i);
  if (!v) return type_error(cursor_, *cell, i);
  return std::move(*v);
}

Result<std::optional<double>> Row::opt_double(uint64_t i) const {
  VMR_ASSIGN_OR_RETURN(auto cell, RowAccess::cell(cursor_, index_, i));
  if (!cell->valid) return std::optional<double>();
  auto v = double_at(*cell);
  if (!v) return type_error(cursor_, *cell, i);
  return std::optional<double>(*v);
}

// Takes VARCHAR as well as BLOB and returns the raw bytes of either.
Result<std::optional<std::string>> Row::opt_blob(uint64_t i) const {
  VMR_ASSIGN_OR_RETURN(auto cell, RowAccess::cell(cursor_, index_, i));
  if (!cell->valid) return std::optional<std::string>();
  if (cell->type != DUCKDB_TYPE_VARCHAR && cell->type != DUCKDB_TYPE_BLOB) return type_error(cursor_, *cell, i);
  return string_at(*cell);
}

// ---- single-row queries -------------------------------------------------------

namespace {

// Runs read on the first row and ignores the rest. The cursor is taken by value, so its chunk
// lives until read returns; read must copy out what it keeps. No row at all is an error, which
// callers can tell from a row whose value is NULL.
template <class F>
auto first_row(Result<RowCursor> cursor, F read) -> decltype(read(std::declval<const Row&>())) {
  if (!cursor.ok()) return cursor.error();
  auto row = rows_next(*cursor);
  if (!row.ok()) return row.error();
  if (!row->has_value()) return make_error("Query returned no rows");
  return read(**row);
}

}  // namespace

Result<std::optional<std::string>> query_row_tile_mvt(PreparedStatement& stmt, const BindValues& params) {
  return first_row(query_rows_with_params(stmt, params), [](const Row& r) { return r.opt_blob(0); });
}
Result<std::optional<std::string>> query_row_optional_text(PreparedStatement& stmt) {
  return first_row(query_rows_no_params(stmt), [](const Row& r) { return r.opt_text(0); });
}
Result<std::optional<std::string>> query_row_parked_conflict(PreparedStatement& stmt, const BindValues& params) {
  return first_row(query_rows_with_params(stmt, params), [](const Row& r) { return r.opt_text(0); });
}
Result<std::optional<int64_t>> query_row_schema_version(PreparedStatement& stmt) {
  return first_row(query_rows_no_params(stmt), [](const Row& r) { return r.opt_integer(0); });
}
// Columns are read by position, so the SELECT list must keep this order. The first column that
// fails ends the read with its error.
Result<LedgerEntryRow> query_row_ledger_entry(PreparedStatement& stmt, const BindValues& params) {
  return first_row(query_rows_with_params(stmt, params), [](const Row& r) -> Result<LedgerEntryRow> {
    LedgerEntryRow out;
    VMR_ASSIGN_OR_RETURN(out.entry_date, r.opt_text(0));
    VMR_ASSIGN_OR_RETURN(out.account, r.opt_text(1));
    VMR_ASSIGN_OR_RETURN(auto amount, r.opt_integer(2));
    // The amount must come from an integer column and is passed on as decimal digits, 1250 as
    // "1250"; for NULL the field keeps its default.
    if (amount) out.amount_cents = std::to_string(*amount);
    VMR_ASSIGN_OR_RETURN(out.currency, r.opt_text(3));
    VMR_ASSIGN_OR_RETURN(out.memo, r.opt_text(4));
    VMR_ASSIGN_OR_RETURN(out.reverses, r.opt_text(5));
    return out;
  });
}
Result<CollectionRow> query_row_collection_row(PreparedStatement& stmt, std::string_view text) {
  return first_row(query_rows_one_text_param(stmt, text), [](const Row& r) -> Result<CollectionRow> {
    CollectionRow out;
    VMR_ASSIGN_OR_RETURN(out.c0, r.text(0));
    VMR_ASSIGN_OR_RETURN(auto doc, r.opt_text(1));
    if (doc) {
      // Text that does not parse as JSON leaves doc at its default, just as NULL does, and the row
      // still succeeds.
      auto parsed = parse_json_text(*doc);
      if (parsed.ok()) out.doc = std::move(parsed).value();
    }
    VMR_ASSIGN_OR_RETURN(out.c2, r.opt_text(2));
    VMR_ASSIGN_OR_RETURN(out.c3, r.opt_text(3));
    VMR_ASSIGN_OR_RETURN(out.c4, r.opt_text(4));
    return out;
  });
}
Result<std::string> query_row_text(PreparedStatement& stmt) {
  return first_row(query_rows_no_params(stmt), [](const Row& r) { return r.text(0); });
}
// Both columns must be non-NULL text, or the call fails.
Result<std::pair<std::string, std::string>> query_row_layer_tile_meta(PreparedStatement& stmt) {
  return first_row(query_rows_no_params(stmt), [](const Row& r) -> Result<std::pair<std::string, std::string>> {
    VMR_ASSIGN_OR_RETURN(auto a, r.text(0));
    VMR_ASSIGN_OR_RETURN(auto b, r.text(1));
    return std::make_pair(std::move(a), std::move(b));
  });
}
Result<std::pair<std::string, std::string>> query_row_cell_clock(PreparedStatement& stmt, const BindValues& params) {
  return first_row(query_rows_with_params(stmt, params), [](const Row& r) -> Result<std::pair<std::string, std::string>> {
    VMR_ASSIGN_OR_RETURN(auto a, r.text(0));
    VMR_ASSIGN_OR_RETURN(auto b, r.text(1));
    return std::make_pair(std::move(a), std::move(b));
  });
}
// The row count is required, but each bound may be NULL, as min and max are over no rows; such a
// bound comes out empty rather than as 0.
Result<LayerBboxRow> query_row_layer_bbox(PreparedStatement& stmt) {
  return first_row(query_rows_no_params(stmt), [](const Row& r) -> Result<LayerBboxRow> {
    LayerBboxRow out;
    VMR_ASSIGN_OR_RETURN(out.rows, r.integer(0));
    VMR_ASSIGN_OR_RETURN(out.min_x, r.opt_double(1));
    VMR_ASSIGN_OR_RETURN(out.min_y, r.opt_double(2));
    VMR_ASSIGN_OR_RETURN(out.max_x, r.opt_double(3));
    VMR_ASSIGN_OR_RETURN(out.max_y, r.opt_double(4));
    return out;
  });
}
Result<int64_t> query_row_count_by_key(PreparedStatement& stmt, std::string_view text) {
  return first_row(query_rows_one_text_param(stmt, text), [](const Row& r) { return r.integer(0); });
}
Result<int64_t> query_row_op_seen(PreparedStatement& stmt, const BindValues& params) {
  return first_row(query_rows_with_params(stmt, params), [](const Row& r) { return r.integer(0); });
}

// Doubles each single quote and wraps the text, so O'Brien becomes 'O''Brien'. Other characters,
// backslashes included, pass unchanged.
std::string quote_sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Wraps a name in double quotes. A name that is empty or holds a double quote is refused rather
// than escaped, so callers must handle the error; in that case out carries the message instead of
// the quoted name.
Result<std::string> quote_sql_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  if (name.empty() || name.find('"') != std::string_view::npos) {
    out.append("`").append(name).append("` is not a usable SQL name");
    return make_error(std::move(out));
  }
  out.append("\"").append(name).append("\"");
  return out;
}

}  // namespace vmr::data
