/* A second process for the SQLite extension tests.
 *
 *   helper writer <extension> <file> <rows> <tag>
 *       creates t if missing and inserts rows (<tag>, 0..rows-1), alternating autocommit
 *       statements and explicit transactions; exits 1 on any failure.
 *   helper crash <extension> <file>
 *       commits batches of 10 rows (batch, i) into t forever and prints each
 *       batch number after its COMMIT returned.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "duckdb.h"

static duckdb_database db;
static duckdb_connection con;

/* Every way out of main closes the database, so the process ends holding
 * nothing (a leak checker sees no leak). */
static void close_database(void) {
	duckdb_disconnect(&con);
	duckdb_close(&db);
}

static int run(const char *sql) {
	duckdb_result result;
	if (duckdb_query(con, sql, &result) != DuckDBSuccess) {
		fprintf(stderr, "%s: %s\n", sql, duckdb_result_error(&result));
		duckdb_destroy_result(&result);
		return 0;
	}
	duckdb_destroy_result(&result);
	return 1;
}

int main(int argc, char **argv) {
	if (argc < 4) {
		fprintf(stderr, "usage: helper writer|crash <extension> <file> [rows tag]\n");
		return 2;
	}
	duckdb_config config;
	char *error = NULL;
	duckdb_create_config(&config);
	duckdb_set_config(config, "allow_unsigned_extensions", "true");
	duckdb_set_config(config, "autoinstall_known_extensions", "false");
	if (duckdb_open_ext(NULL, &db, config, &error) != DuckDBSuccess) {
		fprintf(stderr, "open: %s\n", error ? error : "?");
		return 1;
	}
	duckdb_destroy_config(&config);
	duckdb_connect(db, &con);
	atexit(close_database);

	char sql[4096];
	snprintf(sql, sizeof sql, "LOAD '%s'", argv[2]);
	if (!run(sql)) {
		return 1;
	}
	snprintf(sql, sizeof sql, "ATTACH '%s' AS records (TYPE SQLITE, JOURNAL_MODE 'WAL', BUSY_TIMEOUT 60000)",
	         argv[3]);
	if (!run(sql)) {
		return 1;
	}

	if (strcmp(argv[1], "writer") == 0 && argc == 6) {
		int rows = atoi(argv[4]);
		int failures = 0;
		if (!run("CREATE TABLE IF NOT EXISTS records.t (w VARCHAR, i BIGINT, PRIMARY KEY (w, i))")) {
			return 1;
		}
		for (int i = 0; i < rows; i++) {
			snprintf(sql, sizeof sql, "INSERT INTO records.t VALUES ('%s', %d)", argv[5], i);
			if (i % 2) {
				if (!run(sql)) {
					failures++;
				}
			} else if (!run("BEGIN TRANSACTION") || !run("SELECT count(*) FROM records.t") || !run(sql) ||
			           !run("COMMIT")) {
				failures++;
				run("ROLLBACK");
			}
		}
		return failures == 0 ? 0 : 1;
	}
	if (strcmp(argv[1], "crash") == 0) {
		if (!run("CREATE TABLE IF NOT EXISTS records.t (batch BIGINT, i BIGINT, PRIMARY KEY (batch, i))")) {
			return 1;
		}
		for (int batch = 0;; batch++) {
			if (!run("BEGIN TRANSACTION")) {
				return 1;
			}
			for (int i = 0; i < 10; i++) {
				snprintf(sql, sizeof sql, "INSERT INTO records.t VALUES (%d, %d)", batch, i);
				if (!run(sql)) {
					return 1;
				}
			}
			if (!run("COMMIT")) {
				return 1;
			}
			printf("%d\n", batch);
			fflush(stdout);
		}
	}
	fprintf(stderr, "unknown mode %s\n", argv[1]);
	return 2;
}
