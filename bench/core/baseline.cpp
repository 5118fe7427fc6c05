// Baseline for the data service's core benchmarks: the same work done directly
// on DuckDB's C API, in one process that answers lines on standard input with
// lines on standard output, as the service does.
//
//   baseline arrow   each input line is one SQL text: run it (streaming, as
//                    the service runs reads), convert every chunk to Arrow,
//                    write it into the same IPC stream with the same writer,
//                    and send the stream's base64 in one reply line. The text
//                    goes out as each batch is encoded; nothing is held.
//   baseline arrow-whole   the same, but the reply line is written whole
//                    once the stream is complete, as the service must (an
//                    error may come at any batch, and a reply is one line).
//   baseline arrow-plain   the same work as arrow-whole with none of the
//                    service's code: DuckDB's own Arrow export of each chunk,
//                    written as an IPC stream and encoded as base64 by the
//                    independent writer of plain_ipc.h.
//   baseline small   each input line is a whole number i: prepare
//                    "select ?::INTEGER + 1", bind i, execute, read the value
//                    and answer one short JSON line.
//
// The engine runs with VMR_DATA_THREADS threads (default 4), like the service.
#include <duckdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "output/result_stream.h"
#include "plain_ipc.h"
#include "vmr/common/encoding.h"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "baseline: %s\n", what.c_str());
  std::exit(1);
}

void write_out(std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }

// One query's result read as Arrow through the C API's own export: its
// schema, then one array per chunk.
struct ArrowQuery {
  duckdb_prepared_statement stmt = nullptr;
  duckdb_result res{};
  duckdb_arrow_options opts = nullptr;
  ArrowSchema schema{};

  ArrowQuery(duckdb_connection con, const std::string& sql) {
    if (duckdb_prepare(con, sql.c_str(), &stmt) != DuckDBSuccess) die(duckdb_prepare_error(stmt));
    if (duckdb_execute_prepared_streaming(stmt, &res) != DuckDBSuccess) die(duckdb_result_error(&res));
    opts = duckdb_result_get_arrow_options(&res);
    const idx_t ncols = duckdb_column_count(&res);
    std::vector<duckdb_logical_type> types(ncols);
    std::vector<const char*> names(ncols);
    for (idx_t i = 0; i < ncols; ++i) {
      types[i] = duckdb_column_logical_type(&res, i);
      names[i] = duckdb_column_name(&res, i);
    }
    if (duckdb_to_arrow_schema(opts, types.data(), names.data(), ncols, &schema)) die("schema");
    for (auto& t : types) duckdb_destroy_logical_type(&t);
  }
  ~ArrowQuery() {
    schema.release(&schema);
    duckdb_destroy_arrow_options(&opts);
    duckdb_destroy_result(&res);
    duckdb_destroy_prepare(&stmt);
  }
  // The next chunk as `arr`; false at the end.
  bool next(ArrowArray& arr) {
    duckdb_data_chunk chunk = duckdb_fetch_chunk(res);
    if (!chunk) return false;
    if (duckdb_error_data err = duckdb_data_chunk_to_arrow(opts, chunk, &arr)) die(duckdb_error_data_message(err));
    duckdb_destroy_data_chunk(&chunk);
    return true;
  }
};

void arrow_reply(duckdb_connection con, const std::string& sql, bool whole) {
  ArrowQuery q(con, sql);
  ArrowSchema& schema = q.schema;

  vmr::ByteBuffer ipc, text;
  vmr::Base64Writer b64(text);
  vmr::data::IpcStreamWriter writer;
  uint64_t ipc_bytes = 0, rows = 0;
  auto send = [&] {
    b64.add(ipc.view());
    ipc_bytes += ipc.size();
    ipc.clear();
    if (whole) return;
    write_out(text.view());
    text.clear();
  };
  std::string head = "{\"id\":1,\"result\":{\"base64\":\"";
  if (!whole) write_out(head);
  if (!writer.begin(schema, ipc).ok()) die("ipc schema");
  send();
  for (;;) {
    ArrowArray arr{};
    if (!q.next(arr)) break;
    rows += static_cast<uint64_t>(arr.length);
    if (!writer.write_batch(arr, ipc).ok()) die("ipc batch");
    arr.release(&arr);
    send();
  }
  writer.end(ipc);
  send();
  b64.finish();
  if (whole) write_out(head);
  write_out(text.view());
  text.clear();
  std::string tail = "\",\"bytes\":" + std::to_string(ipc_bytes) + ",\"format\":\"arrow\",\"rows\":" +
                     std::to_string(rows) + "}}\n";
  write_out(tail);
  std::fflush(stdout);
}

// arrow-whole through plain_ipc.h: the reply line is written whole once
// the stream is complete.
void arrow_plain_reply(duckdb_connection con, const std::string& sql) {
  ArrowQuery q(con, sql);
  ArrowSchema& schema = q.schema;

  // Both buffers keep their memory from one reply to the next, as the
  // service keeps its reply buffers.
  static std::string ipc, text;
  ipc.clear();
  text.assign("{\"id\":1,\"result\":{\"base64\":\"");
  plain_ipc::Base64 b64(text);
  plain_ipc::StreamWriter writer;
  uint64_t ipc_bytes = 0, rows = 0;
  auto send = [&] {
    b64.add(ipc);
    ipc_bytes += ipc.size();
    ipc.clear();
  };
  writer.begin(schema, ipc);
  send();
  for (;;) {
    ArrowArray arr{};
    if (!q.next(arr)) break;
    rows += static_cast<uint64_t>(arr.length);
    writer.write_batch(arr, ipc);
    arr.release(&arr);
    send();
  }
  plain_ipc::StreamWriter::end(ipc);
  send();
  b64.finish();
  text += "\",\"bytes\":" + std::to_string(ipc_bytes) + ",\"format\":\"arrow\",\"rows\":" + std::to_string(rows) +
          "}}\n";
  write_out(text);
  std::fflush(stdout);
}

void small_reply(duckdb_connection con, long long i) {
  duckdb_prepared_statement stmt;
  if (duckdb_prepare(con, "select ?::INTEGER + 1", &stmt) != DuckDBSuccess) die("prepare");
  duckdb_bind_int64(stmt, 1, i);
  duckdb_result res;
  if (duckdb_execute_prepared(stmt, &res) != DuckDBSuccess) die(duckdb_result_error(&res));
  duckdb_data_chunk chunk = duckdb_fetch_chunk(res);
  int32_t v = static_cast<int32_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)))[0];
  duckdb_destroy_data_chunk(&chunk);
  duckdb_destroy_result(&res);
  duckdb_destroy_prepare(&stmt);
  std::string line = "{\"id\":" + std::to_string(i) + ",\"result\":{\"rows\":[{\"v\":" + std::to_string(v) + "}]}}\n";
  write_out(line);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: baseline arrow|arrow-whole|arrow-plain|small");
  const std::string mode = argv[1];
  const char* threads = std::getenv("VMR_DATA_THREADS");
  duckdb_config config;
  duckdb_create_config(&config);
  duckdb_set_config(config, "threads", threads && *threads ? threads : "4");
  duckdb_database db;
  duckdb_connection con;
  char* err = nullptr;
  if (duckdb_open_ext(nullptr, &db, config, &err) != DuckDBSuccess || duckdb_connect(db, &con) != DuckDBSuccess) {
    die(err ? err : "open");
  }
  duckdb_destroy_config(&config);
  vmr::ByteBuffer::set_keep_limit(vmr::data::kept_reply_bytes());  // as the service keeps reply buffers
  write_out("{\"event\":\"ready\"}\n");
  std::fflush(stdout);
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (mode == "arrow" || mode == "arrow-whole") arrow_reply(con, line, mode == "arrow-whole");
    else if (mode == "arrow-plain") arrow_plain_reply(con, line);
    else small_reply(con, std::atoll(line.c_str()));
  }
  duckdb_disconnect(&con);
  duckdb_close(&db);
  return 0;
}
