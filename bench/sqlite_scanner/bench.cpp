// Throughput of the SQLite extension against libsqlite3 used directly, with
// the same file and connection settings (WAL, the same synchronous level,
// no per-connection mutex). Prints figures
// and ratios; not a test.
//   bench <extension file> <work dir> [rows=100000, 0 for the scan only] [scan rows=1000000]
#include <sqlite3.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>
#include <algorithm>

#include "duckdb.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
	return std::chrono::duration<double>(Clock::now() - start).count();
}

//! CPU time of the whole process: less disturbed than elapsed time when
//! other work shares the machine.
double CpuSeconds() {
	timespec now {};
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
	return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

//! The elapsed and CPU times of several runs.
struct Runs {
	std::vector<double> wall, cpu;
	void Add(double wall_secs, double cpu_secs) {
		wall.push_back(wall_secs);
		cpu.push_back(cpu_secs);
	}
	static double Best(const std::vector<double> &v) {
		return *std::min_element(v.begin(), v.end());
	}
	static double Median(std::vector<double> v) {
		std::sort(v.begin(), v.end());
		auto n = v.size();
		return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
	}
};

[[noreturn]] void Die(const std::string &what) {
	std::fprintf(stderr, "bench: %s\n", what.c_str());
	std::exit(1);
}

// ---- direct SQLite ---------------------------------------------------------
struct Lite {
	sqlite3 *db = nullptr;
	explicit Lite(const std::string &path) {
		// One thread uses each connection, so SQLite's own per-connection
		// mutex is left out, as the extension leaves it out.
		if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
		                    nullptr) != SQLITE_OK) {
			Die(sqlite3_errmsg(db));
		}
		sqlite3_busy_timeout(db, 5000);
		Exec("PRAGMA journal_mode=WAL");
	}
	~Lite() {
		sqlite3_close(db);
	}
	void Exec(const std::string &sql) {
		char *error = nullptr;
		if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
			Die(sql + ": " + (error ? error : "?"));
		}
	}
	sqlite3_stmt *Prepare(const std::string &sql) {
		sqlite3_stmt *stmt = nullptr;
		if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
			Die(sql + ": " + sqlite3_errmsg(db));
		}
		return stmt;
	}
	void Step(sqlite3_stmt *stmt) {
		int rc = sqlite3_step(stmt);
		if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
			Die(sqlite3_errmsg(db));
		}
		sqlite3_reset(stmt);
	}
	int64_t Int(const std::string &sql) {
		auto stmt = Prepare(sql);
		sqlite3_step(stmt);
		auto v = sqlite3_column_int64(stmt, 0);
		sqlite3_finalize(stmt);
		return v;
	}
};

// ---- DuckDB with the extension ---------------------------------------------
struct Duck {
	duckdb_database db;
	duckdb_connection con;
	//! With an empty path, no SQLite file is attached and "records" is a
	//! schema of DuckDB's own in-memory database: the engine's own cost of the
	//! same statements, for reference.
	Duck(const std::string &extension, const std::string &path) {
		duckdb_config config;
		duckdb_create_config(&config);
		duckdb_set_config(config, "allow_unsigned_extensions", "true");
		duckdb_set_config(config, "autoinstall_known_extensions", "false");
		char *error = nullptr;
		if (duckdb_open_ext(nullptr, &db, config, &error) != DuckDBSuccess) {
			Die(error ? error : "open");
		}
		duckdb_destroy_config(&config);
		duckdb_connect(db, &con);
		Exec("LOAD '" + extension + "'");
		if (auto threads = std::getenv("BENCH_THREADS")) {
			Exec(std::string("SET threads = ") + threads);
		}
		if (path.empty()) {
			Exec("CREATE SCHEMA records");
		} else {
			Exec("ATTACH '" + path + "' AS records (TYPE SQLITE, JOURNAL_MODE 'WAL', BUSY_TIMEOUT 5000)");
		}
	}
	~Duck() {
		duckdb_disconnect(&con);
		duckdb_close(&db);
	}
	void Exec(const std::string &sql) {
		duckdb_result result;
		if (duckdb_query(con, sql.c_str(), &result) != DuckDBSuccess) {
			Die(sql + ": " + duckdb_result_error(&result));
		}
		duckdb_destroy_result(&result);
	}
	duckdb_prepared_statement Prepare(const std::string &sql) {
		duckdb_prepared_statement stmt;
		if (duckdb_prepare(con, sql.c_str(), &stmt) != DuckDBSuccess) {
			Die(sql + ": " + duckdb_prepare_error(stmt));
		}
		return stmt;
	}
	idx_t Run(duckdb_prepared_statement stmt) {
		duckdb_result result;
		if (duckdb_execute_prepared(stmt, &result) != DuckDBSuccess) {
			Die(duckdb_result_error(&result));
		}
		auto changed = duckdb_rows_changed(&result);
		duckdb_destroy_result(&result);
		return changed;
	}
};

const char *CELLS = "CREATE TABLE sync_cells (table_name VARCHAR, pk VARCHAR, column_name VARCHAR, hlc VARCHAR, "
                    "device_key VARCHAR, PRIMARY KEY (table_name, pk, column_name))";
const char *UPDATE_CELL = "UPDATE sync_cells SET hlc = ?, device_key = ? WHERE table_name = ? AND pk = ? AND "
                          "column_name = ?";
const char *INSERT_CELL = "INSERT INTO sync_cells VALUES (?, ?, ?, ?, ?)";

std::string Key(int i) {
	char buf[32];
	std::snprintf(buf, sizeof buf, "row-%07d", i);
	return buf;
}
std::string Hlc(int i) {
	char buf[32];
	std::snprintf(buf, sizeof buf, "%013d-00000", i);
	return buf;
}

void Report(const char *name, double lite, double duck, double limit) {
	std::printf("%-44s sqlite %8.3f s   via DuckDB %8.3f s   ratio %6.2fx (target <= %.0fx)\n", name, lite, duck,
	            duck / lite, limit);
}

} // namespace

int main(int argc, char **argv) {
	if (argc < 3) {
		Die("usage: bench <sqlite_scanner.duckdb_extension> <work dir> [rows] [scan rows]");
	}
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	std::string extension = argv[1];
	std::filesystem::path dir = argv[2];
	int rows = argc > 3 ? std::atoi(argv[3]) : 10000;
	int scan_rows = argc > 4 ? std::atoi(argv[4]) : 1000000;
	std::filesystem::create_directories(dir);
	auto fresh = [&](const std::string &name) {
		for (auto suffix : {"", "-wal", "-shm"}) {
			std::filesystem::remove(dir / (name + suffix));
		}
		return (dir / name).string();
	};
	{
		Lite probe(fresh("probe.sqlite"));
		std::printf("libsqlite3 %s, journal_mode=wal, synchronous=%lld, %d rows\n", sqlite3_libversion(),
		            (long long)probe.Int("PRAGMA synchronous"), rows);
	}

	// Rows = 0 runs the scan only.
	if (rows > 0) {
		// 1. Single-row INSERTs into a composite-key table in one transaction.
		double lite_insert, duck_insert;
		{
			Lite lite(fresh("lite_insert.sqlite"));
			lite.Exec("CREATE TABLE t (device_key VARCHAR, seq BIGINT, hlc VARCHAR, PRIMARY KEY (device_key, seq))");
			auto stmt = lite.Prepare("INSERT INTO t VALUES (?, ?, ?)");
			auto start = Clock::now();
			lite.Exec("BEGIN");
			for (int i = 0; i < rows; i++) {
				auto device = Key(i % 7);
				auto hlc = Hlc(i);
				sqlite3_bind_text(stmt, 1, device.c_str(), -1, SQLITE_TRANSIENT);
				sqlite3_bind_int64(stmt, 2, i);
				sqlite3_bind_text(stmt, 3, hlc.c_str(), -1, SQLITE_TRANSIENT);
				lite.Step(stmt);
			}
			lite.Exec("COMMIT");
			lite_insert = Seconds(start);
			sqlite3_finalize(stmt);
		}
		auto duck_insert_run = [&](const std::string &path) {
			Duck duck(extension, path);
			duck.Exec("CREATE TABLE records.t (device_key VARCHAR, seq BIGINT, hlc VARCHAR, PRIMARY KEY (device_key, seq))");
			auto stmt = duck.Prepare("INSERT INTO records.t VALUES (?, ?, ?)");
			auto start = Clock::now();
			duck.Exec("BEGIN TRANSACTION");
			for (int i = 0; i < rows; i++) {
				auto device = Key(i % 7);
				auto hlc = Hlc(i);
				duckdb_bind_varchar(stmt, 1, device.c_str());
				duckdb_bind_int64(stmt, 2, i);
				duckdb_bind_varchar(stmt, 3, hlc.c_str());
				duck.Run(stmt);
			}
			duck.Exec("COMMIT");
			auto secs = Seconds(start);
			duckdb_destroy_prepare(&stmt);
			return secs;
		};
		duck_insert = duck_insert_run(fresh("duck_insert.sqlite"));
		double native_insert = duck_insert_run("");
		// The same rows in one statement: the extension's own write path without
		// DuckDB's per-statement cost.
		double bulk_insert;
		{
			Duck duck(extension, fresh("duck_bulk.sqlite"));
			duck.Exec("CREATE TABLE records.t (device_key VARCHAR, seq BIGINT, hlc VARCHAR, PRIMARY KEY (device_key, seq))");
			auto start = Clock::now();
			duck.Exec("INSERT INTO records.t SELECT printf('row-%07d', range % 7), range, printf('%013d-00000', range) "
			          "FROM range(" + std::to_string(rows) + ")");
			bulk_insert = Seconds(start);
		}
		Report("INSERT, one transaction", lite_insert, duck_insert, 2);
		Report("  (same statements on a DuckDB table)", lite_insert, native_insert, 2);
		Report("  (the same rows as one INSERT ... SELECT)", lite_insert, bulk_insert, 2);

		// 2. Autocommit UPDATE, then INSERT when the UPDATE changed nothing.
		// Keys repeat once, so half the pairs insert and half update.
		double lite_cells, duck_cells;
		{
			Lite lite(fresh("lite_cells.sqlite"));
			lite.Exec(CELLS);
			auto update = lite.Prepare(UPDATE_CELL);
			auto insert = lite.Prepare(INSERT_CELL);
			auto start = Clock::now();
			for (int i = 0; i < rows; i++) {
				auto pk = Key(i % (rows / 2));
				auto hlc = Hlc(i);
				sqlite3_bind_text(update, 1, hlc.c_str(), -1, SQLITE_TRANSIENT);
				sqlite3_bind_text(update, 2, "device", -1, SQLITE_STATIC);
				sqlite3_bind_text(update, 3, "contacts_person", -1, SQLITE_STATIC);
				sqlite3_bind_text(update, 4, pk.c_str(), -1, SQLITE_TRANSIENT);
				sqlite3_bind_text(update, 5, "display_name", -1, SQLITE_STATIC);
				lite.Step(update);
				if (sqlite3_changes(lite.db) == 0) {
					sqlite3_bind_text(insert, 1, "contacts_person", -1, SQLITE_STATIC);
					sqlite3_bind_text(insert, 2, pk.c_str(), -1, SQLITE_TRANSIENT);
					sqlite3_bind_text(insert, 3, "display_name", -1, SQLITE_STATIC);
					sqlite3_bind_text(insert, 4, hlc.c_str(), -1, SQLITE_TRANSIENT);
					sqlite3_bind_text(insert, 5, "device", -1, SQLITE_STATIC);
					lite.Step(insert);
				}
			}
			lite_cells = Seconds(start);
			sqlite3_finalize(update);
			sqlite3_finalize(insert);
		}
		auto duck_cells_run = [&](const std::string &path) {
			Duck duck(extension, path);
			duck.Exec(std::string(CELLS).replace(0, 13, "CREATE TABLE records."));
			auto update = duck.Prepare(std::string(UPDATE_CELL).replace(0, 7, "UPDATE records."));
			auto insert = duck.Prepare(std::string(INSERT_CELL).replace(0, 12, "INSERT INTO records."));
			auto start = Clock::now();
			for (int i = 0; i < rows; i++) {
				auto pk = Key(i % (rows / 2));
				auto hlc = Hlc(i);
				duckdb_bind_varchar(update, 1, hlc.c_str());
				duckdb_bind_varchar(update, 2, "device");
				duckdb_bind_varchar(update, 3, "contacts_person");
				duckdb_bind_varchar(update, 4, pk.c_str());
				duckdb_bind_varchar(update, 5, "display_name");
				if (duck.Run(update) == 0) {
					duckdb_bind_varchar(insert, 1, "contacts_person");
					duckdb_bind_varchar(insert, 2, pk.c_str());
					duckdb_bind_varchar(insert, 3, "display_name");
					duckdb_bind_varchar(insert, 4, hlc.c_str());
					duckdb_bind_varchar(insert, 5, "device");
					duck.Run(insert);
				}
			}
			auto secs = Seconds(start);
			duckdb_destroy_prepare(&update);
			duckdb_destroy_prepare(&insert);
			return secs;
		};
		duck_cells = duck_cells_run(fresh("duck_cells.sqlite"));
		double native_cells = duck_cells_run("");
		Report("UPDATE-then-INSERT pairs, autocommit", lite_cells, duck_cells, 3);
		Report("  (same statements on a DuckDB table)", lite_cells, native_cells, 3);
	}

	// 3. Full scan of a large table into DuckDB, against SQLite's own step
	// loop reading every value of every row. Both run on one thread: a
	// DuckDB transaction reads through one SQLite connection, so the scan
	// cannot be split, and with more threads DuckDB's own thread only waits
	// for the one scanning (BENCH_THREADS sets another count). Each side runs
	// five times (BENCH_ROUNDS), interleaved, on its own connection (the file
	// is in the OS cache for both); the best and median times are printed,
	// with the median of the rounds' ratios.
	{
		auto path = fresh("scan.sqlite");
		{
			Lite lite(path);
			lite.Exec("CREATE TABLE big (id INTEGER PRIMARY KEY, name TEXT, amount REAL, note TEXT)");
			lite.Exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
			          std::to_string(scan_rows) +
			          ") INSERT INTO big SELECT x, 'name-' || x, x * 0.5, CASE WHEN x % 3 = 0 THEN NULL ELSE "
			          "'some note text' END FROM c");
		}
		// The bare loop fetches each value (text as pointer and length); the
		// materialising loop also copies the values into columns of 2,048
		// rows, text bytes into an arena, as a consumer keeping them must.
		auto lite_scan = [&](bool materialise, Runs &runs) {
			Lite lite(path);
			auto stmt = lite.Prepare("SELECT id, name, amount, note FROM big");
			constexpr int CHUNK = 2048;
			std::vector<int64_t> ids(CHUNK);
			std::vector<double> amounts(CHUNK);
			std::vector<std::pair<uint32_t, uint32_t>> names(CHUNK), notes(CHUNK);
			std::vector<bool> note_null(CHUNK);
			std::string arena;
			int64_t count = 0, check = 0;
			auto start = Clock::now();
			auto cpu_start = CpuSeconds();
			int row = 0;
			auto keep = [&](int column, std::pair<uint32_t, uint32_t> &slot) {
				auto text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
				auto size = sqlite3_column_bytes(stmt, column);
				slot = {uint32_t(arena.size()), uint32_t(size)};
				arena.append(text, size_t(size));
			};
			while (sqlite3_step(stmt) == SQLITE_ROW) {
				if (materialise) {
					ids[row] = sqlite3_column_int64(stmt, 0);
					keep(1, names[row]);
					amounts[row] = sqlite3_column_double(stmt, 2);
					note_null[row] = sqlite3_column_type(stmt, 3) == SQLITE_NULL;
					if (!note_null[row]) {
						keep(3, notes[row]);
					}
					if (++row == CHUNK) {
						check += ids[CHUNK - 1] + int64_t(arena.size());
						arena.clear();
						row = 0;
					}
				} else {
					check += sqlite3_column_int64(stmt, 0) > 0;
					check += (sqlite3_column_text(stmt, 1) != nullptr) + sqlite3_column_bytes(stmt, 1);
					check += sqlite3_column_double(stmt, 2) > 0;
					check += (sqlite3_column_text(stmt, 3) != nullptr) + sqlite3_column_bytes(stmt, 3);
				}
				count++;
			}
			runs.Add(Seconds(start), CpuSeconds() - cpu_start);
			sqlite3_finalize(stmt);
			if (count != scan_rows || check == 0) {
				Die("scan read the wrong rows");
			}
		};
		Runs bare, kept, duck_scan;
		std::string threads = std::getenv("BENCH_THREADS") ? std::getenv("BENCH_THREADS") : "1";
		int rounds = std::getenv("BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("BENCH_ROUNDS"))) : 5;
		{
			Duck duck(extension, path);
			duck.Exec("SET threads = " + threads);
			for (int run = 0; run < rounds; run++) {
				lite_scan(false, bare);
				lite_scan(true, kept);
				auto start = Clock::now();
				auto cpu_start = CpuSeconds();
				duck.Exec("SELECT count(id), count(name), sum(amount), count(note) FROM records.big");
				duck_scan.Add(Seconds(start), CpuSeconds() - cpu_start);
			}
		}
		auto line = [&](const char *name, const Runs &runs) {
			std::printf("  %-42s best %.3f s (cpu %.3f s) = %5.2f M rows/s; median %.3f s (cpu %.3f s)\n", name,
			            Runs::Best(runs.wall), Runs::Best(runs.cpu), scan_rows / Runs::Best(runs.wall) / 1e6,
			            Runs::Median(runs.wall), Runs::Median(runs.cpu));
		};
		// Each round's ratio compares runs made moments apart, so their
		// median follows the machine's load less than the best times do.
		auto round_ratios = [&](const Runs &base) {
			std::vector<double> ratios;
			for (size_t i = 0; i < base.wall.size(); i++) {
				ratios.push_back(base.wall[i] / duck_scan.wall[i]);
			}
			return ratios;
		};
		std::printf("full scan of %d rows, %d interleaved rounds, DuckDB threads = %s:\n", scan_rows, rounds,
		            threads.c_str());
		line("sqlite step loop, values fetched", bare);
		line("sqlite step loop, values kept in columns", kept);
		line("extension into DuckDB", duck_scan);
		auto fetched = round_ratios(bare), kept_ratios = round_ratios(kept);
		std::printf("  speed of the extension (target >= 0.8x):\n");
		std::printf("    of fetched: best times %.2fx, median of rounds %.2fx (lowest %.2fx), best CPU %.2fx\n",
		            Runs::Best(bare.wall) / Runs::Best(duck_scan.wall), Runs::Median(fetched), Runs::Best(fetched),
		            Runs::Best(bare.cpu) / Runs::Best(duck_scan.cpu));
		std::printf("    of kept:    best times %.2fx, median of rounds %.2fx (lowest %.2fx), best CPU %.2fx\n",
		            Runs::Best(kept.wall) / Runs::Best(duck_scan.wall), Runs::Median(kept_ratios),
		            Runs::Best(kept_ratios), Runs::Best(kept.cpu) / Runs::Best(duck_scan.cpu));
	}
	return 0;
}
