// The read-only transaction of a client read, entered and left on the
// connection's client context directly: the same steps the engine's own
// BEGIN TRANSACTION READ ONLY and ROLLBACK take, without parsing, planning
// and running a statement for each.
#include "engine/connection.h"
#include "engine/engine_internals.h"

#include <exception>

#include "duckdb.hpp"
#include "duckdb/catalog/catalog_entry/schema_catalog_entry.hpp"
#include "duckdb/catalog/duck_catalog.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/capi/capi_internal.hpp"
#include "duckdb/main/materialized_query_result.hpp"
#include "duckdb/main/pending_query_result.hpp"
#include "engine/rows.h"
#include "duckdb/main/valid_checker.hpp"
#include "duckdb/transaction/meta_transaction.hpp"
#include "duckdb/transaction/transaction_context.hpp"

namespace vmr::data {

namespace {

// The reference belongs to the connection's client context, so callers check is_open() first and
// do not hold it past the call.
duckdb::TransactionContext& transaction_of(duckdb_connection con) {
  return engine_connection(con).context->transaction;
}

}  // namespace

Status Connection::begin_read_only() const {
  if (!is_open()) return make_error("the connection is closed");
  try {
    auto& tx = transaction_of(core_->con);
    if (!tx.IsAutoCommit()) return make_error("cannot start a transaction within a transaction");
    // Leaving auto-commit starts the transaction and keeps it open past the
    // next statement; marking it read-only makes any write in it fail.
    tx.SetAutoCommit(false);
    // Must follow SetAutoCommit: the mark goes on the active transaction, and there is none
    // before.
    tx.SetReadOnly();
    return {};
  } catch (const std::exception& e) {
    return make_error(duckdb::ErrorData(e).RawMessage());
  }
}

Status Connection::rollback() const {
  if (!is_open()) return make_error("the connection is closed");
  try {
    auto& tx = transaction_of(core_->con);
    if (tx.IsAutoCommit()) return make_error("cannot rollback - no transaction is active");
    // A transaction the engine has already invalidated is rolled back with that reason as its
    // error, any other with none.
    auto& valid = duckdb::ValidChecker::Get(tx.ActiveTransaction());
    if (valid.IsInvalidated()) {
      duckdb::ErrorData error(duckdb::ExceptionType::TRANSACTION, valid.InvalidatedMessage());
      tx.Rollback(error);
    } else {
      tx.Rollback(nullptr);
    }
    return {};
  } catch (const std::exception& e) {
    return make_error(duckdb::ErrorData(e).RawMessage());
  }
}

// Looks through the schemas of the session's temporary catalogue and stops caring at the first
// object found. A catalogue of another kind or an exception gives true, so doubt is not mistaken
// for an empty session.
bool Connection::holds_session_objects() const {
  if (!is_open()) return false;
  try {
    auto& context = *engine_connection(core_->con).context;
    auto& temp = duckdb::ClientData::Get(context).temporary_objects;
    if (!temp) return false;
    auto* catalog = dynamic_cast<duckdb::DuckCatalog*>(&temp->GetCatalog());
    if (!catalog) return true;
    // Every kind of entry a schema keeps; the committed ones only, so a
    // dropped object no longer counts.
    static constexpr duckdb::CatalogType kKinds[] = {
        duckdb::CatalogType::TABLE_ENTRY,          duckdb::CatalogType::INDEX_ENTRY,
        duckdb::CatalogType::TABLE_FUNCTION_ENTRY, duckdb::CatalogType::COPY_FUNCTION_ENTRY,
        duckdb::CatalogType::PRAGMA_FUNCTION_ENTRY, duckdb::CatalogType::SCALAR_FUNCTION_ENTRY,
        duckdb::CatalogType::SEQUENCE_ENTRY,       duckdb::CatalogType::COLLATION_ENTRY,
        duckdb::CatalogType::TYPE_ENTRY};
    bool any = false;
    catalog->ScanSchemas([&](duckdb::SchemaCatalogEntry& schema) {
      // ScanSchemas has no early stop, so once something is found the remaining schemas return at
      // once.
      if (any) return;
      // A schema besides the default one is itself a session object, even when empty.
      if (schema.name != DEFAULT_SCHEMA) {
        any = true;
        return;
      }
      // Views are kept in the same set as tables, scalar macros with the scalar functions and
      // table macros with the table functions, so scanning those kinds finds them too.
      for (auto kind : kKinds) {
        schema.Scan(kind, [&](duckdb::CatalogEntry&) { any = true; });
        if (any) return;
      }
    });
    return any;
  } catch (const std::exception&) {
    return true;
  }
}

void Connection::copy_session_settings(const Connection& from) const {
  if (!is_open() || !from.is_open()) return;
  auto& mine = duckdb::ClientConfig::GetConfig(*engine_connection(core_->con).context).set_variables;
  const auto& theirs = duckdb::ClientConfig::GetConfig(*engine_connection(from.get()).context).set_variables;
  // Equal sizes plus each of their names found here means the same set of names, so one pass over
  // theirs is enough.
  bool same = mine.size() == theirs.size();
  for (auto it = theirs.begin(); same && it != theirs.end(); ++it) {
    auto m = mine.find(it->first);
    // The types are compared as well because the value comparison casts across types: INTEGER 1
    // and BIGINT 1 would pass as equal. Two NULLs of one type count as equal.
    same = m != mine.end() && m->second.type() == it->second.type() &&
           duckdb::Value::NotDistinctFrom(m->second, it->second);
  }
  // Replaces the whole map, so a setting only this connection has goes away: {a, b} against {a}
  // differs in size, 2 to 1, and becomes {a}.
  if (!same) mine = theirs;
}

std::optional<duckdb_state> Connection::run_with_values(duckdb_extracted_statements extracted, idx_t index,
                                                        const BindValues& values, bool stream,
                                                        duckdb_result* out) const {
  if (!is_open()) return std::nullopt;
  auto* wrapper = reinterpret_cast<duckdb::ExtractStatementsWrapper*>(extracted);
  // A slot can be empty inside the range: duckdb_prepare_extracted_statement moves the statement
  // out of it, so one already prepared cannot be run from here.
  if (!wrapper || index >= wrapper->statements.size() || !wrapper->statements[index]) return std::nullopt;
  const auto& statement = *wrapper->statements[index];
  const auto& names = statement.named_param_map;  // parameter name -> position
  // A name used twice in the statement counts once, so $1 + $1 takes one value. A statement
  // without parameters is left to the caller's usual way.
  if (names.empty() || names.size() != values.size()) return std::nullopt;
  try {
    // The value of each position under its parameter's name, made as the
    // C API's duckdb_bind_* make them.
    duckdb::case_insensitive_map_t<duckdb::BoundParameterData> bound;
    for (const auto& [name, position] : names) {
      // Positions start at 1: with two values, position 2 reads values[1], and 0 or 3 is turned
      // down.
      if (position < 1 || position > values.size()) return std::nullopt;
      const BindValue& v = values[position - 1];
      duckdb::Value value;
      switch (v.kind()) {
        case BindValue::Kind::Null: break;
        case BindValue::Kind::Boolean: value = duckdb::Value::BOOLEAN(v.i64() != 0); break;
        case BindValue::Kind::Integer: value = duckdb::Value::INTEGER(static_cast<int32_t>(v.i64())); break;
        case BindValue::Kind::BigInt: value = duckdb::Value::BIGINT(v.i64()); break;
        case BindValue::Kind::Double: value = duckdb::Value::DOUBLE(v.f64()); break;
        case BindValue::Kind::Text: value = duckdb::Value(v.bytes()); break;
        case BindValue::Kind::Blob:
          value = duckdb::Value::BLOB(duckdb::const_data_ptr_cast(v.bytes().data()), v.bytes().size());
          break;
        default: return std::nullopt;
      }
      bound[name] = duckdb::BoundParameterData(std::move(value));
    }
    auto& context = *engine_connection(core_->con).context;
    // PendingQuery takes ownership of the statement it is given; the copy leaves the extracted one
    // in place for a caller that falls back to preparing it.
    auto pending = context.PendingQuery(statement.Copy(), bound, stream);
    if (!pending) return std::nullopt;
    if (pending->HasError()) {
      // An interrupt (the time limit) is final: the statement is not run
      // again by the other way.
      if (pending->GetErrorType() != duckdb::ExceptionType::INTERRUPT) return std::nullopt;
      return duckdb::DuckDBTranslateResult(duckdb::make_uniq<duckdb::MaterializedQueryResult>(pending->GetErrorObject()),
                                           out);
    }
    // An error in the result of the run goes back through out with an error state, not as nothing,
    // which would tell the caller to run the statement again.
    return duckdb::DuckDBTranslateResult(pending->Execute(), out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vmr::data
