// Whether the layers catalogue is complete, read from the engine's catalogue
// directly: the same question as
//
//   SELECT count(*) FROM duckdb_columns() WHERE database_name = current_database()
//     AND schema_name = current_schema() AND table_name = 'layers' AND column_name = 'tile_columns'
//
// without listing every column of every attached database (the first such
// listing after an open costs several milliseconds, paid by the first tile).
#include <exception>

#include "engine/engine_internals.h"
#include "duckdb.hpp"
#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/catalog/catalog_entry/view_catalog_entry.hpp"
#include "duckdb/catalog/catalog_search_path.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/database_manager.hpp"
#include "geo/layers.h"

namespace vmr::data {

Result<bool> layers_catalogue_complete(const Connection& con) {
  if (!con.is_open()) return make_error("the connection is closed");
  try {
    auto& context = *engine_connection(con.get()).context;
    bool complete = false;
    context.RunFunctionInTransaction([&]() {
      auto database = duckdb::DatabaseManager::GetDefaultDatabase(context);
      auto schema = duckdb::ClientData::Get(context).catalog_search_path->GetDefault().schema;
      auto catalog = duckdb::Catalog::GetCatalogEntry(context, database);
      if (!catalog) return;
      auto entry =
          catalog->GetEntry(context, duckdb::CatalogType::TABLE_ENTRY, schema, "layers", duckdb::OnEntryNotFound::RETURN_NULL);
      // Names compare exactly, as the listing's equalities do (the lookup
      // itself ignores case).
      if (!entry || entry->name != "layers") return;
      if (entry->type == duckdb::CatalogType::TABLE_ENTRY) {
        for (auto& column : entry->template Cast<duckdb::TableCatalogEntry>().GetColumns().Logical()) {
          complete = complete || column.Name() == "tile_columns";
        }
      } else if (entry->type == duckdb::CatalogType::VIEW_ENTRY) {
        auto& view = entry->template Cast<duckdb::ViewCatalogEntry>();
        for (size_t i = 0; i < view.names.size(); i++) {
          complete = complete || (i < view.aliases.size() ? view.aliases[i] : view.names[i]) == "tile_columns";
        }
      }
    });
    return complete;
  } catch (const std::exception& e) {
    return make_error(duckdb::ErrorData(e).Message());
  }
}

}  // namespace vmr::data
