#include "ns/attachments.h"

#include "core/rows.h"
#include "ns/namespace.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"

namespace vmr::data {

namespace {

std::string text_member(const Json& entry, std::string_view key) {
  const Json* m = entry.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string default_kind(const std::string& full_path) {
  std::string p = ascii_lower(full_path);
  if (ends_with(p, ".duckdb")) return "duckdb";
  if (ends_with(p, ".sqlite") || ends_with(p, ".sqlite3") || ends_with(p, ".db")) return "sqlite";
  return "parquet";
}

Json result(std::initializer_list<std::pair<const char*, Json>> members) {
  Json::Object o;
  for (const auto& [k, v] : members) o.emplace(k, v);
  return Json(std::move(o));
}

}  // namespace

Json attach_entry(const Connection& con, const std::string& data_root, const Json& entry) {
  const std::string alias = text_member(entry, "alias");
  const std::string path = text_member(entry, "path");
  // The alias rule keeps quotes out of the quoted identifier below.
  if (!is_valid_namespace_name(alias))
    return result({{"alias", Json(alias)},
                   {"error", Json("alias must be 1-64 chars of letters, digits, _ or -")},
                   {"ok", Json(false)}});
  if (path.empty() || path.find('\'') != std::string::npos)
    return result({{"alias", Json(alias)}, {"error", Json("path is empty or carries a quote")}, {"ok", Json(false)}});
  const std::string full = path[0] == '/' ? path : join_path(data_root, path);
  const Json* ro = entry.find("read_only");
  const bool read_only = ro && ro->is_bool() ? ro->as_bool() : true;
  const Json* kind_member = entry.find("kind");
  const std::string kind = kind_member && kind_member->is_string() ? ascii_lower(kind_member->as_string())
                                                                   : default_kind(full);
  const std::string lit = quote_sql_literal(full);
  const std::string quoted = "\"" + alias + "\"";
  std::string sql;
  if (kind == "duckdb") {
    sql = "ATTACH IF NOT EXISTS " + lit + " AS " + quoted + (read_only ? " (READ_ONLY)" : "");
  } else if (kind == "sqlite") {
    sql = "ATTACH IF NOT EXISTS " + lit + " AS " + quoted + (read_only ? " (TYPE SQLITE, READ_ONLY)" : " (TYPE SQLITE)");
  } else if (kind == "parquet") {
    sql = "CREATE OR REPLACE TEMP VIEW " + quoted + " AS SELECT * FROM read_parquet(" + lit + ")";
  } else {
    return result({{"alias", Json(alias)},
                   {"error", Json("kind `" + kind + "` is not parquet, duckdb or sqlite")},
                   {"ok", Json(false)}});
  }
  if (Status st = con.execute_batch(sql); !st.ok())
    return result({{"alias", Json(alias)}, {"error", Json(st.message())}, {"kind", Json(kind)},
                   {"ok", Json(false)}, {"path", Json(full)}});
  return result({{"alias", Json(alias)}, {"kind", Json(kind)}, {"ok", Json(true)}, {"path", Json(full)},
                 {"read_only", Json(read_only)}});
}

Json::Array attach_all_entries(const Connection& con, const std::string& data_root, const Json::Array& entries) {
  Json::Array out;
  for (const Json& e : entries) out.push_back(attach_entry(con, data_root, e));
  return out;
}

Json::Array load_attachments(const Connection& con, const std::string& namespace_dir,
                             const std::string& data_root) {
  auto text = read_file(join_path(namespace_dir, "attach.json"));
  if (!text.ok() || !is_valid_utf8(*text)) return {};
  auto doc = parse_json_text(*text);
  if (!doc.ok()) return {result({{"error", Json("attach.json: " + doc.message())}})};
  const Json* list = doc->find("attach");
  if (list && list->is_array()) return attach_all_entries(con, data_root, list->as_array());
  if (doc->is_array()) return attach_all_entries(con, data_root, doc->as_array());
  return {};
}

}  // namespace vmr::data
