/*
 * Moves rows between a collection's table and StoredRow, and turns a live row into its reply
 * object. Both readers select the same six columns in one order, which map_row reads by position,
 * and the insert in store_collection_row lists its values in that order too. The caller's
 * StoreSession runs every statement, so reads and writes belong to the transaction open on it.
 */
#include "collections/rows.h"

#include "collections/declarations.h"
#include "engine/rows.h"

namespace vmr::data {

namespace {

Result<StoredRow> map_row(const Row& r) {
  StoredRow row;
  VMR_ASSIGN_OR_RETURN(row.pk, r.text(0));
  VMR_ASSIGN_OR_RETURN(std::optional<std::string> doc, r.opt_text(1));
  // A text that does not parse is no error: the row comes back with an empty doc, so one bad
  // document does not fail a whole select.
  if (doc) {
    if (auto parsed = parse_json_text(*doc); parsed.ok() && parsed->is_object())
      row.doc = std::move(parsed->as_object());
  }
  VMR_ASSIGN_OR_RETURN(std::optional<std::string> hlc, r.opt_text(2));
  row.hlc = hlc.value_or("");
  VMR_ASSIGN_OR_RETURN(row.grp, r.opt_text(3));
  VMR_ASSIGN_OR_RETURN(row.deleted, r.opt_text(4));
  VMR_ASSIGN_OR_RETURN(std::optional<std::string> seen, r.opt_text(5));
  row.seen = seen.value_or("");
  return row;
}

BindValue opt(const std::optional<std::string>& v) { return v ? BindValue::text(*v) : BindValue::null(); }

}  // namespace

Result<std::vector<StoredRow>> select_collection_rows(StoreSession& s, std::string_view name,
                                                      std::string_view filter,
                                                      const std::optional<std::string>& param) {
  // The filter becomes part of the SQL text and only param is bound. With the filter "seen > ?"
  // and a param, rows of equal seen come in key order.
  std::string sql = "SELECT pk, doc, hlc, grp, deleted, seen FROM " + collection_table(name) + " WHERE " +
                    std::string(filter) + (param ? " ORDER BY seen, pk" : " ORDER BY pk");
  VMR_ASSIGN_OR_RETURN(PreparedStatement * stmt, s.statement(sql));
  BindValues values;
  if (param) values.push_back(BindValue::text(*param));
  VMR_ASSIGN_OR_RETURN(RowCursor rows, query_rows_with_params(*stmt, values));
  std::vector<StoredRow> out;
  for (;;) {
    VMR_ASSIGN_OR_RETURN(auto row, rows_next(rows));
    if (!row) break;
    VMR_ASSIGN_OR_RETURN(StoredRow mapped, map_row(*row));
    out.push_back(std::move(mapped));
  }
  return out;
}

Result<std::optional<StoredRow>> read_collection_row(StoreSession& s, std::string_view name, std::string_view pk) {
  VMR_ASSIGN_OR_RETURN(PreparedStatement * stmt,
                       s.statement("SELECT pk, doc, hlc, grp, deleted, seen FROM " + collection_table(name) +
                                   " WHERE pk = ?"));
  VMR_ASSIGN_OR_RETURN(RowCursor rows, query_rows_with_params(*stmt, {BindValue::text(std::string(pk))}));
  VMR_ASSIGN_OR_RETURN(auto row, rows_next(rows));
  if (!row) return std::optional<StoredRow>();
  VMR_ASSIGN_OR_RETURN(StoredRow mapped, map_row(*row));
  return std::optional<StoredRow>(std::move(mapped));
}

// The flag `exists` picks the statement and is not checked against the table, so the caller has to
// know whether the key is there. An update replaces every column but pk: a grp or deleted left
// unset in `row` is stored as NULL.
Status store_collection_row(StoreSession& s, std::string_view name, const StoredRow& row, bool exists) {
  std::string doc;
  write_json_object(row.doc, doc);
  if (exists) {
    VMR_TRY(s.execute("UPDATE " + collection_table(name) +
                          " SET doc = ?, hlc = ?, grp = ?, deleted = ?, seen = ? WHERE pk = ?",
                      {BindValue::text(std::move(doc)), BindValue::text(row.hlc), opt(row.grp), opt(row.deleted),
                       BindValue::text(row.seen), BindValue::text(row.pk)}));
  } else {
    VMR_TRY(s.execute("INSERT INTO " + collection_table(name) + " VALUES (?, ?, ?, ?, ?, ?)",
                      {BindValue::text(row.pk), BindValue::text(std::move(doc)), BindValue::text(row.hlc),
                       opt(row.grp), opt(row.deleted), BindValue::text(row.seen)}));
  }
  return {};
}

// A row counts as removed as soon as deleted holds a value, even an empty text. The fields are set
// on a copy of the document, so a doc with its own "_pk":"x" in row "a" answers "_pk":"a".
std::optional<Json> collection_row_json(const StoredRow& row) {
  if (row.deleted) return std::nullopt;
  Json::Object o = row.doc;
  o.insert_or_assign("_pk", Json(row.pk));
  o.insert_or_assign("_at", Json(row.hlc));
  if (row.grp) o.insert_or_assign("_group", Json(*row.grp));
  return Json(std::move(o));
}

}  // namespace vmr::data
