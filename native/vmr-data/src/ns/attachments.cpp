#include "ns/attachments.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "engine/rows.h"
#include "ns/namespace.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"
#include "vmr/common/text.h"

namespace vmr::data {

namespace {

std::string default_kind(const std::string& full_path) {
  std::string p = ascii_lower(full_path);
  if (p.ends_with(".duckdb")) return "duckdb";
  if (p.ends_with(".sqlite") || p.ends_with(".sqlite3") || p.ends_with(".db")) return "sqlite";
  return "parquet";
}

namespace fs = std::filesystem;

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (n.has_relative_path() && !n.has_filename()) n = n.parent_path();  // "a/b/" -> "a/b"
  return n;
}

// The path as written and as resolved through the symbolic links that exist.
std::vector<fs::path> both_forms(const fs::path& p) {
  std::vector<fs::path> forms{normal(p)};
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  if (!ec && normal(real) != forms[0]) forms.push_back(normal(real));
  return forms;
}

// The error of a Parquet path or pattern a namespace may not read; none when
// it may. `target` is normalised and its wildcards sit in the file name only.
std::optional<std::string> refuse_readable(const fs::path& target, bool pattern, const std::string& data_root,
                                           const std::string& namespace_dir) {
  const char* const outside = "path reaches files that are vmr-data's own";
  // A pattern is allowed by its directory, so that directory is what it opens.
  const fs::path reach = pattern ? target.parent_path() : target;
  for (const fs::path& r : both_forms(reach)) {
    for (const fs::path& root : both_forms(data_root)) {
      // The data root's own files: the token, grants, the lock files.
      if (is_within(root, r) || (!pattern && r.parent_path() == root)) return outside;
      const fs::path namespaces = root / "namespaces";
      if (is_within(namespaces, r)) return outside;
      if (is_within(r, namespaces)) {
        bool own = false;
        if (!namespace_dir.empty()) {
          for (const fs::path& nd : both_forms(namespace_dir)) own = own || is_within(r, nd);
        }
        if (!own) return outside;
      }
    }
  }
  return std::nullopt;
}

// A records store of some namespace: `<data root>/namespaces/<ns>/records.sqlite`.
bool is_records_store(const fs::path& full, const std::string& data_root) {
  for (const fs::path& f : both_forms(full)) {
    for (const fs::path& root : both_forms(data_root)) {
      if (f.filename() == "records.sqlite" && f.parent_path().parent_path() == root / "namespaces") return true;
    }
  }
  return false;
}

bool exists_following_links(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

Json result(std::initializer_list<std::pair<const char*, Json>> members) {
  Json::Object o;
  for (const auto& [k, v] : members) o.emplace(k, v);
  return Json(std::move(o));
}

}  // namespace

Json attach_entry(const Connection& con, const std::string& data_root, const Json& entry,
                  const std::string& namespace_dir) {
  const std::string alias = text_member(entry, "alias");
  const std::string path = text_member(entry, "path");
  // The alias rule keeps quotes out of the quoted identifier below.
  if (!is_valid_namespace_name(alias))
    return result({{"alias", Json(alias)},
                   {"error", Json("alias must be 1-64 chars of letters, digits, _ or -")},
                   {"ok", Json(false)}});
  if (path.empty() || path.find('\'') != std::string::npos)
    return result({{"alias", Json(alias)}, {"error", Json("path is empty or carries a quote")}, {"ok", Json(false)}});
  // Normalised, so what is attached or allowed is what the checks below saw.
  const std::string full = normal(path[0] == '/' ? fs::path(path) : fs::path(data_root) / path).string();
  const Json* ro = entry.find("read_only");
  const Json* kind_member = entry.find("kind");
  const std::string kind = kind_member && kind_member->is_string() ? ascii_lower(kind_member->as_string())
                                                                   : default_kind(full);
  const bool read_only = (ro && ro->is_bool() ? ro->as_bool() : true) || is_records_store(full, data_root);
  if (kind == "parquet") {
    const fs::path p(full);
    const bool pattern = p.filename().string().find_first_of("*?[") != std::string::npos;
    std::optional<std::string> refusal;
    if (p.parent_path().string().find_first_of("*?[") != std::string::npos) {
      refusal = "a path pattern may hold wildcards only in its file name";
    } else {
      refusal = refuse_readable(p, pattern, data_root, namespace_dir);
    }
    if (refusal)
      return result({{"alias", Json(alias)}, {"error", Json(*refusal)}, {"kind", Json(kind)}, {"ok", Json(false)},
                     {"path", Json(full)}});
  } else if (kind == "duckdb" || kind == "sqlite") {
    // The same reach as a Parquet file, except that another namespace's
    // records store may be read (it is attached read-only, above). A
    // database file another namespace runs on is never attached: its own
    // connection writes it. A file the attach would create must lie in the
    // data root.
    std::optional<std::string> refusal;
    if (!is_records_store(full, data_root)) refusal = refuse_readable(fs::path(full), false, data_root, namespace_dir);
    if (!refusal && !read_only && !exists_following_links(full)) {
      // As written and through its links.
      bool inside = true;
      for (const fs::path& f : both_forms(full)) {
        bool in_root = false;
        for (const fs::path& root : both_forms(data_root)) in_root = in_root || (is_within(f, root) && f != root);
        inside = inside && in_root;
      }
      if (!inside) refusal = "path would create a file outside the data root";
    }
    if (refusal)
      return result({{"alias", Json(alias)}, {"error", Json(*refusal)}, {"kind", Json(kind)}, {"ok", Json(false)},
                     {"path", Json(full)}});
  }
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

Json::Array attach_all_entries(const Connection& con, const std::string& data_root, const Json::Array& entries,
                               const std::string& namespace_dir) {
  Json::Array out;
  for (const Json& e : entries) out.push_back(attach_entry(con, data_root, e, namespace_dir));
  return out;
}

Json::Array load_attachments(const Connection& con, const std::string& namespace_dir,
                             const std::string& data_root) {
  auto text = read_file(join_path(namespace_dir, "attach.json"));
  if (!text.ok() || !is_valid_utf8(*text)) return {};
  auto doc = parse_json_text(*text);
  if (!doc.ok()) return {result({{"error", Json("attach.json: " + doc.message())}})};
  const Json* list = doc->find("attach");
  if (list && list->is_array()) return attach_all_entries(con, data_root, list->as_array(), namespace_dir);
  if (doc->is_array()) return attach_all_entries(con, data_root, doc->as_array(), namespace_dir);
  return {};
}

}  // namespace vmr::data
