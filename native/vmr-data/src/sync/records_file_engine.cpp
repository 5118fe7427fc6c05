/*
 * Answers questions about the `records` attachment straight from DuckDB's objects, reached through
 * the client context behind a Connection. The functions share no state and look everything up
 * again on each call. A closed connection is tested for first in all three, and an engine
 * exception becomes a return value, a different one for each function.
 */
#include "sync/records_file.h"

#include "engine/engine_internals.h"

#include <exception>

#include "duckdb.hpp"
#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/schema_catalog_entry.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/catalog/catalog_entry/view_catalog_entry.hpp"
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
    // A database that is missing, or is the engine's own system or temporary one, counts as no
    // store.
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

Result<std::optional<std::vector<std::pair<std::string, std::string>>>> records_columns(const Connection& con) {
  using Columns = std::vector<std::pair<std::string, std::string>>;
  // A closed connection is an error here, so that it can't be mistaken for a database without the
  // attachment.
  if (!con.get()) return make_error("the connection is closed");
  std::optional<Columns> out;
  try {
    auto& context = *engine_connection(con.get()).context;
    // The listing duckdb_columns() makes, for the one database: each schema's
    // table entries (views among them), each with its columns in order.
    context.RunFunctionInTransaction([&] {
      out.reset();
      duckdb::optional_ptr<duckdb::AttachedDatabase> db =
          duckdb::DatabaseManager::Get(context).GetDatabase(context, "records");
      // Returning before `emplace` keeps two answers apart: none when nothing is attached, an
      // empty list when the attachment has no tables.
      if (!db) return;
      out.emplace();
      db->GetCatalog().ScanSchemas(context, [&](duckdb::SchemaCatalogEntry& schema) {
        schema.Scan(context, duckdb::CatalogType::TABLE_ENTRY, [&](duckdb::CatalogEntry& entry) {
          if (entry.type == duckdb::CatalogType::TABLE_ENTRY) {
            auto& table = entry.Cast<duckdb::TableCatalogEntry>();
            for (auto& column : table.GetColumns().Logical()) out->emplace_back(table.name, column.Name());
          } else if (entry.type == duckdb::CatalogType::VIEW_ENTRY) {
            auto& view = entry.Cast<duckdb::ViewCatalogEntry>();
            // The alias list may be shorter than the column list: aliases {a} over names {x, y}
            // list as a, y.
            for (size_t i = 0; i < view.types.size(); ++i)
              out->emplace_back(view.name, i < view.aliases.size() ? view.aliases[i] : view.names[i]);
          }
        });
      });
    });
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
  return out;
}

bool has_open_transaction(const Connection& con) {
  if (!con.get()) return false;
  try {
    return !engine_connection(con.get()).context->transaction.IsAutoCommit();
  } catch (const std::exception&) {
    // When the state can't be read the answer is yes, so a caller treats its reads as possibly
    // differing from the committed ones.
    return true;
  }
}

}  // namespace vmr::data
