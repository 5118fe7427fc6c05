#include "sync/records_file.h"

#include "engine/engine_internals.h"

#include <exception>

#include "duckdb.hpp"
#include "duckdb/catalog/catalog.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/transaction/transaction_context.hpp"

namespace vmr::data {

std::optional<std::string> attached_records_file(const Connection& con) {
  if (!con.get()) return std::nullopt;
  try {
    auto& context = *engine_connection(con.get()).context;
    // Attached databases belong to the database, not to one connection; the
    // manager's own lock guards the lookup.
    duckdb::shared_ptr<duckdb::AttachedDatabase> db = duckdb::DatabaseManager::Get(context).GetDatabase("records");
    if (!db || db->IsSystem() || db->IsTemporary()) return std::nullopt;
    duckdb::Catalog& catalog = db->GetCatalog();
    if (catalog.GetCatalogType() != "sqlite" || catalog.InMemory()) return std::nullopt;
    std::string path = catalog.GetDBPath();
    if (path.empty()) return std::nullopt;
    return path;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool has_open_transaction(const Connection& con) {
  if (!con.get()) return false;
  try {
    return !engine_connection(con.get()).context->transaction.IsAutoCommit();
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace vmr::data
