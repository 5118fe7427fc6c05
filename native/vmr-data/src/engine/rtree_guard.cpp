// The RTREE check at open: rebuild what a close without the spatial
// extension left behind, or arm the write guard when the extension is missing.
#include "engine/rtree_guard.h"

#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/rows.h"

namespace vmr::data {

void check_rtree_indexes(const Connection& con, ExtensionStatus& spatial) {
  // With the extension loaded, it lists the indexes as the engine's listing
  // does, leaving out those its last checkpoint showed to cover every row of
  // their table (the listing of every index costs more than that).
  auto stmt = prepare(con, spatial.loaded
                               ? "SELECT table_name, index_name, expressions, sql FROM rtree_indexes_to_check()"
                               : "SELECT table_name, index_name, expressions, sql FROM duckdb_indexes() "
                                 "WHERE database_name = current_database() AND sql ILIKE '%USING RTREE%' "
                                 "ORDER BY index_name");
  if (!stmt.ok()) return;
  auto cursor = query_rows_no_params(*stmt);
  if (!cursor.ok()) return;
  struct Found {
    std::string table, index, column, sql;
  };
  std::vector<Found> found;
  while (true) {
    auto row = rows_next(*cursor);
    if (!row.ok() || !*row) break;
    Found f;
    auto t = (*row)->text(0);
    auto i = (*row)->text(1);
    auto e = (*row)->opt_text(2);
    auto q = (*row)->text(3);
    if (!t.ok() || !i.ok() || !e.ok() || !q.ok()) continue;
    f.table = *t;
    f.index = *i;
    f.column = e->value_or("");
    if (f.column.size() >= 2 && f.column.front() == '[' && f.column.back() == ']') {
      f.column = f.column.substr(1, f.column.size() - 2);
    }
    f.sql = *q;
    found.push_back(std::move(f));
  }
  if (found.empty()) return;
  if (!spatial.loaded) {
    spatial.writes_refused = "this database holds RTREE indexes (" + found[0].index +
                             (found.size() > 1 ? " and more" : "") +
                             ") and the spatial extension is not loaded, so writes and checkpoints are refused: " +
                             spatial.error.value_or("no reason recorded");
    log_line(*spatial.writes_refused);
    refuse_file_writes(con, *spatial.writes_refused);
    return;
  }
  for (auto& f : found) {
    auto table = quote_sql_name(f.table);
    auto index = quote_sql_name(f.index);
    auto column = quote_sql_name(f.column);
    if (!table.ok() || !index.ok() || !column.ok()) continue;
    // Rows with a geometry that the index does not hold.
    auto check = prepare(con, "SELECT count(*)::VARCHAR FROM " + *table + " WHERE ST_XMin(" + *column +
                                  ") IS NOT NULL AND rowid NOT IN (SELECT row_id FROM rtree_index_row_ids(" +
                                  quote_sql_literal(f.table) + ", " + quote_sql_literal(f.index) + "))");
    if (!check.ok()) continue;
    auto missing = query_row_text(*check);
    if (!missing.ok() || *missing == "0") continue;
    Status rebuilt = con.execute_batch("DROP INDEX " + *index + "; " + f.sql);
    log_line("RTREE index " + f.index + " missed " + *missing + " rows of " + f.table + ": " +
             (rebuilt.ok() ? std::string("rebuilt") : "rebuild failed: " + rebuilt.message()));
  }
}

}  // namespace vmr::data
