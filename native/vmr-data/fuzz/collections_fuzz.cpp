// Fuzz harness for the collections area's readers of outside text: the
// declarations file (collections.json) and the body of a collection query.
// Each input is read as a declarations file, and as a query body run over a
// small store whose `notes` collection holds rows of mixed kinds. A query
// answers at most the rows the collection holds, none twice, and the same
// body answers the same rows again.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "collections/apply.h"
#include "collections/declarations.h"
#include "collections/query.h"
#include "engine/database.h"
#include "ns/records_store.h"
#include "sync/apply.h"

namespace {

using namespace vmr;
using namespace vmr::data;

constexpr const char* kDeclarations =
    R"({"collections": {"notes": {"policy": "lww", "key": "id"}, "log": {"policy": "append"}}})";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "collections fuzz fixture: %s\n", what.c_str());
  std::abort();
}

std::string op_line(int seq, const std::string& pk, const std::string& doc) {
  char hlc[32];
  std::snprintf(hlc, sizeof hlc, "1700000000%03d-00000", seq);
  return R"({"device_key":")" + std::string(64, 'a') + R"(","seq":)" + std::to_string(seq) + R"(,"hlc":")" + hlc +
         R"(","table_name":"c_notes","pk":")" + pk + R"(","op":"put","columns":{"doc":)" + doc + "}}\n";
}

// A namespace database in a fresh directory with `notes` declared and
// filled; removed at exit.
struct Store {
  std::string dir;
  SharedDatabase db;
  size_t rows = 0;

  Store() {
    char tmpl[] = "/tmp/vmr-collections-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) fail("no temporary directory");
    dir = tmpl;
    const std::string path = dir + "/app.duckdb";
    auto opened = open_database(path);
    if (!opened.ok()) fail(opened.message());
    Json status = open_records_store(opened->connection, dir);
    const Json* ok = status.find("ok");
    if (!ok || !ok->is_bool() || !ok->as_bool()) {
      // Without the SQLite extension the same schema lives in a DuckDB file.
      if (!opened->connection.execute_batch("ATTACH '" + dir + "/records.duckdb' AS records").ok())
        fail("cannot attach a records store");
      for (auto schema : RECORDS_SCHEMAS)
        if (!opened->connection.execute_batch("CREATE SCHEMA IF NOT EXISTS " + std::string(schema)).ok())
          fail("cannot create the records schemas");
      for (const auto& m : RECORDS_MIGRATIONS)
        if (Status st = opened->connection.execute_batch(m.sql); !st.ok()) fail(st.message());
    }
    db = Database::create(std::move(opened->connection), path, opened->spatial, load_declared_collections);
    std::ofstream(dir + "/collections.json") << kDeclarations;
    const char* docs[] = {R"({"id":"a","n":3,"t":"Zebra","tags":["x"]})",
                          R"({"id":"b","n":"10","t":"apple"})",
                          R"({"id":"c","n":null,"t":"ÄPFEL","w":true})",
                          R"({"id":"d","n":-0.5,"t":"😀","w":false})",
                          R"({"id":"e","t":"\uff5e","o":{"k":1}})",
                          R"({"id":"f","n":" 7 ","t":""})"};
    std::string body;
    int seq = 0;
    for (const char* doc : docs) {
      ++seq;
      body += op_line(seq, std::string(1, static_cast<char>('a' + seq - 1)), doc);
    }
    rows = seq;
    auto applied = apply_sync_batch(db, body, make_collection_batch);
    if (!applied.ok()) fail(applied.message());
    const Json* count = applied->find("applied");
    if (!count || count->get_u64().value_or(0) != rows) fail("the fixture rows were not applied: " + to_json_text(*applied));
  }
  ~Store() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Store& store() {
  static Store s;
  return s;
}

// The `_pk` of each answered row.
std::vector<std::string> answered_keys(const Json& answer) {
  std::vector<std::string> keys;
  const Json* rows = answer.find("rows");
  if (!rows || !rows->is_array()) __builtin_trap();
  for (const Json& row : rows->as_array()) {
    const Json* pk = row.find("_pk");
    if (!pk || !pk->is_string()) __builtin_trap();
    keys.push_back(pk->as_string());
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The extensions the store needs are looked up beside the program first.
  if (!::getenv("VMR_DUCKDB_EXTENSION_DIR")) ::setenv("VMR_DUCKDB_EXTENSION_DIR", VMR_FUZZ_EXTENSION_DIR, 0);
  store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto declared = parse_collections_text(text);
  if (declared.ok() && !*declared) __builtin_trap();

  auto body = parse_json_text(text);
  if (!body.ok()) return 0;
  Store& s = store();
  auto first = query_collection(s.db, "notes", *body);
  if (!first.ok()) return 0;
  std::vector<std::string> keys = answered_keys(*first);
  if (keys.size() > s.rows || std::set<std::string>(keys.begin(), keys.end()).size() != keys.size()) __builtin_trap();
  auto again = query_collection(s.db, "notes", *body);
  if (!again.ok() || to_json_text(*again) != to_json_text(*first)) __builtin_trap();
  return 0;
}
