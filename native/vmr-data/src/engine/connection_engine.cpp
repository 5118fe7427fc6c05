// The read-only transaction of a client read, entered and left on the
// connection's client context directly: the same steps the engine's own
// BEGIN TRANSACTION READ ONLY and ROLLBACK take, without parsing, planning
// and running a statement for each.
#include "engine/connection.h"
#include "engine/engine_internals.h"

#include <exception>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/valid_checker.hpp"
#include "duckdb/transaction/meta_transaction.hpp"
#include "duckdb/transaction/transaction_context.hpp"

namespace vmr::data {

namespace {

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

}  // namespace vmr::data
