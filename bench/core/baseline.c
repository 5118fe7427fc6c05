/* Baseline for the data service benchmarks: the same work done directly on
 * DuckDB's C API, in one process.
 *   baseline arrow <sql>     run <sql> on an in-memory database and export every
 *                            chunk as Arrow arrays (the direct Arrow export)
 *   baseline small <n>       n times: prepare "select ?::INTEGER + 1", bind,
 *                            execute, read the value; prints microseconds per loop
 */
#include <duckdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct ArrowArray {
  int64_t length, null_count, offset, n_buffers, n_children;
  const void **buffers;
  struct ArrowArray **children;
  struct ArrowArray *dictionary;
  void (*release)(struct ArrowArray *);
  void *private_data;
};

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static void die(const char *what) {
  fprintf(stderr, "baseline: %s\n", what);
  exit(1);
}

int main(int argc, char **argv) {
  if (argc < 3) die("usage: baseline arrow <sql> | baseline small <n>");
  duckdb_database db;
  duckdb_connection con;
  if (duckdb_open(NULL, &db) != DuckDBSuccess || duckdb_connect(db, &con) != DuckDBSuccess) die("open");
  if (strcmp(argv[1], "arrow") == 0) {
    duckdb_prepared_statement stmt;
    if (duckdb_prepare(con, argv[2], &stmt) != DuckDBSuccess) die(duckdb_prepare_error(stmt));
    duckdb_result res;
    if (duckdb_execute_prepared(stmt, &res) != DuckDBSuccess) die(duckdb_result_error(&res));
    duckdb_arrow_options opts = duckdb_result_get_arrow_options(&res);
    int64_t rows = 0;
    for (;;) {
      duckdb_data_chunk chunk = duckdb_fetch_chunk(res);
      if (!chunk) break;
      struct ArrowArray arr;
      duckdb_error_data err = duckdb_data_chunk_to_arrow(opts, chunk, &arr);
      if (err) die(duckdb_error_data_message(err));
      rows += arr.length;
      arr.release(&arr);
      duckdb_destroy_data_chunk(&chunk);
    }
    duckdb_destroy_arrow_options(&opts);
    duckdb_destroy_result(&res);
    duckdb_destroy_prepare(&stmt);
    printf("%lld\n", (long long)rows);
  } else {
    int n = atoi(argv[2]);
    double t0 = now_us();
    long long sum = 0;
    for (int i = 0; i < n; i++) {
      duckdb_prepared_statement stmt;
      if (duckdb_prepare(con, "select ?::INTEGER + 1", &stmt) != DuckDBSuccess) die("prepare");
      duckdb_bind_int64(stmt, 1, i);
      duckdb_result res;
      if (duckdb_execute_prepared(stmt, &res) != DuckDBSuccess) die(duckdb_result_error(&res));
      duckdb_data_chunk chunk = duckdb_fetch_chunk(res);
      sum += ((int32_t *)duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)))[0];
      duckdb_destroy_data_chunk(&chunk);
      duckdb_destroy_result(&res);
      duckdb_destroy_prepare(&stmt);
    }
    printf("%.2f %lld\n", (now_us() - t0) / n, sum);
  }
  duckdb_disconnect(&con);
  duckdb_close(&db);
  return 0;
}
