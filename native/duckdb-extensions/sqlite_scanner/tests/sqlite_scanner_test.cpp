// SQL-level tests of the SQLite storage extension, through DuckDB's C API.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "duckdb.h"
#include "vmr/test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using Param = std::variant<std::nullptr_t, int64_t, double, std::string>;

// Result of one statement in a form that tests can compare as text. When ok is false just error is
// filled, and rows and changed keep their defaults.
struct Outcome {
	bool ok = false;
	std::string error;
	std::string rows; // "a|b;c|d"
	uint64_t changed = 0;
};

// Takes over the result and destroys it on both paths, so callers must not touch it afterwards.
// The texts are copied into the Outcome first, because they belong to the result.
Outcome Collect(duckdb_state state, duckdb_result &result) {
	Outcome out;
	if (state != DuckDBSuccess) {
		// The C API may return a null message, which a std::string cannot be built from.
		out.error = duckdb_result_error(&result) ? duckdb_result_error(&result) : "unknown error";
		duckdb_destroy_result(&result);
		return out;
	}
	out.ok = true;
	out.changed = duckdb_rows_changed(&result);
	auto columns = duckdb_column_count(&result);
	auto rows = duckdb_row_count(&result);
	for (idx_t r = 0; r < rows; r++) {
		if (r) {
			out.rows += ";";
		}
		for (idx_t c = 0; c < columns; c++) {
			if (c) {
				out.rows += "|";
			}
			// Tested first because duckdb_value_varchar returns a null pointer for NULL. In the
			// output a NULL therefore reads the same as the text 'NULL'.
			if (duckdb_value_is_null(&result, c, r)) {
				out.rows += "NULL";
			} else {
				// The caller owns this string and has to release it with duckdb_free.
				char *text = duckdb_value_varchar(&result, c, r);
				out.rows += text;
				duckdb_free(text);
			}
		}
	}
	duckdb_destroy_result(&result);
	return out;
}

// A DuckDB instance of its own with the extension loaded, plus one main connection and any extra
// ones a test asks for. Two Db objects in one test share nothing except the SQLite files that both
// attach.
class Db {
public:
	// An empty path opens an in-memory database.
	explicit Db(const std::string &path = "", bool load = true) {
		duckdb_config config;
		duckdb_create_config(&config);
		// This option can be set only when the database is opened. Without it DuckDB would refuse
		// to load a locally built extension that has no signature.
		duckdb_set_config(config, "allow_unsigned_extensions", "true");
		// Keeps DuckDB from fetching an extension by itself, so the tests run against the one
		// loaded below.
		duckdb_set_config(config, "autoinstall_known_extensions", "false");
		char *error = nullptr;
		if (duckdb_open_ext(path.empty() ? nullptr : path.c_str(), &db, config, &error) != DuckDBSuccess) {
			ADD_FAILURE() << "open: " << (error ? error : "?");
		}
		duckdb_free(error);
		duckdb_destroy_config(&config);
		con = Connect();
		if (load) {
			Must("LOAD '" SQLITE_EXTENSION_PATH "'");
		}
	}
	// Connections are closed before the database they belong to. Threads that use an extra
	// connection must have been joined by then.
	~Db() {
		for (auto c : extra) {
			duckdb_disconnect(&c);
		}
		duckdb_disconnect(&con);
		duckdb_close(&db);
	}
	duckdb_connection Connect() {
		duckdb_connection c;
		duckdb_connect(db, &c);
		return c;
	}
	// The new connection stays owned by this object and is closed in the destructor. The list has
	// no lock, so call this from one thread, before handing the connection to a worker.
	duckdb_connection Extra() {
		extra.push_back(Connect());
		return extra.back();
	}
	// A null connection stands for the main one.
	Outcome Run(const std::string &sql, duckdb_connection c = nullptr) {
		duckdb_result result;
		auto state = duckdb_query(c ? c : con, sql.c_str(), &result);
		return Collect(state, result);
	}
	// A failed ASSERT returns from Must alone: the test is marked as failed, but its next line
	// still runs.
	void Must(const std::string &sql, duckdb_connection c = nullptr) {
		auto out = Run(sql, c);
		ASSERT_TRUE(out.ok) << sql << ": " << out.error;
	}
	// Uses EXPECT because ASSERT macros need a function that returns void. After a failure the
	// returned text is empty.
	std::string Rows(const std::string &sql, duckdb_connection c = nullptr) {
		auto out = Run(sql, c);
		EXPECT_TRUE(out.ok) << sql << ": " << out.error;
		return out.rows;
	}

	duckdb_database db;
	duckdb_connection con;
	std::vector<duckdb_connection> extra;
};

// Old bindings are cleared first, so a prepared statement can be run again with other values.
Outcome Execute(duckdb_prepared_statement stmt, const std::vector<Param> &params) {
	duckdb_clear_bindings(stmt);
	for (size_t i = 0; i < params.size(); i++) {
		// DuckDB numbers parameters from 1.
		idx_t index = i + 1;
		std::visit(
		    [&](auto &&v) {
			    using T = std::decay_t<decltype(v)>;
			    // The alternatives are told apart at compile time, so each bind function is
			    // instantiated with just the type it accepts. What is left for the last branch is
			    // the string.
			    if constexpr (std::is_same_v<T, std::nullptr_t>) {
				    duckdb_bind_null(stmt, index);
			    } else if constexpr (std::is_same_v<T, int64_t>) {
				    duckdb_bind_int64(stmt, index, v);
			    } else if constexpr (std::is_same_v<T, double>) {
				    duckdb_bind_double(stmt, index, v);
			    } else {
				    duckdb_bind_varchar(stmt, index, v.c_str());
			    }
		    },
		    params[i]);
	}
	duckdb_result result;
	auto state = duckdb_execute_prepared(stmt, &result);
	return Collect(state, result);
}

//! One statement with its expected outcome: "ok", "err:<text in the error>",
//! "changed:<n>", or the exact rows ("a|b;c|d", "" for none).
struct Step {
	std::string sql;
	std::string expect;
	// When left empty, the step runs as a plain query. Otherwise the SQL is prepared and these
	// values are bound in order.
	std::vector<Param> params = {};
};

// Steps run in order on one connection and may build on each other. A failed expectation does not
// stop the list, so one early failure can bring further ones after it.
void RunSteps(Db &db, const std::vector<Step> &steps, duckdb_connection con = nullptr) {
	for (auto &step : steps) {
		Outcome out;
		if (step.params.empty()) {
			out = db.Run(step.sql, con);
		} else {
			duckdb_prepared_statement stmt;
			if (duckdb_prepare(con ? con : db.con, step.sql.c_str(), &stmt) != DuckDBSuccess) {
				// The message belongs to the statement, so it is copied before the destroy call
				// below. A statement that failed to prepare still has to be destroyed.
				out.error = duckdb_prepare_error(stmt);
			} else {
				out = Execute(stmt, step.params);
			}
			duckdb_destroy_prepare(&stmt);
		}
		// Calling rfind with position 0 tests for a prefix. This branch comes first because a
		// failure is what the step wants; after it, a statement that failed is reported with its
		// error before the remaining forms are compared.
		if (step.expect.rfind("err:", 0) == 0) {
			EXPECT_FALSE(out.ok) << step.sql << " succeeded with " << out.rows;
			EXPECT_NE(out.error.find(step.expect.substr(4)), std::string::npos) << step.sql << ": " << out.error;
		} else if (!out.ok) {
			ADD_FAILURE() << step.sql << ": " << out.error;
		} else if (step.expect == "ok") {
		} else if (step.expect.rfind("changed:", 0) == 0) {
			// The 8 skips the length of "changed:", so "changed:3000" compares "3000" with the
			// reported count.
			EXPECT_EQ(std::to_string(out.changed), step.expect.substr(8)) << step.sql;
		} else {
			EXPECT_EQ(out.rows, step.expect) << step.sql;
		}
	}
}

class SqliteScanner : public vmr::test_support::TempDirTest {
protected:
	std::string Path(const std::string &name) {
		return path(name);
	}
	std::string AttachRecords(const std::string &file = "records.sqlite") {
		// IF NOT EXISTS lets a test send the same ATTACH twice without an error. The busy timeout
		// is in milliseconds, so a lock is waited for up to five seconds.
		return "ATTACH IF NOT EXISTS '" + Path(file) +
		       "' AS \"records\" (TYPE SQLITE, JOURNAL_MODE 'WAL', BUSY_TIMEOUT 5000)";
	}
	//! Runs SQL on the file directly through libsqlite3.
	void Sqlite(const std::string &file, const std::string &sql) {
		// This connection is independent of the extension, so it can prepare tables, views and odd
		// values that DuckDB would not write itself. It is closed before returning and holds no
		// lock while the test goes on.
		sqlite3 *handle = nullptr;
		ASSERT_EQ(sqlite3_open(Path(file).c_str(), &handle), SQLITE_OK);
		char *error = nullptr;
		EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
		sqlite3_free(error);
		sqlite3_close(handle);
	}
	// Reads one byte of SQLite's 100-byte file header, so offset must be below 100. The result is
	// -1 when the file is missing or ends before that byte; the unsigned cast keeps values above
	// 127 from turning negative and being mistaken for that.
	int HeaderByte(const std::string &file, int offset) {
		std::ifstream in(Path(file), std::ios::binary);
		std::vector<char> header(100);
		in.read(header.data(), 100);
		return in.gcount() > offset ? static_cast<unsigned char>(header[offset]) : -1;
	}

};

TEST_F(SqliteScanner, AttachOptions) {
	Db db;
	// The text is longer than SQLite's 100-byte header, so the file is judged by its content and
	// not for being too short.
	std::ofstream(Path("text.sqlite")) << "this is plain text, not a database file at all........................"
	                                      "..................................................................";
	// The refused options all aim at c.db and the read-only attach at missing.db, so the later
	// checks can tell whether a failed ATTACH touched the disk. The list of databases must show
	// just the three that succeeded.
	RunSteps(db, {
	                 {AttachRecords(), "ok"},
	                 {AttachRecords(), "ok"}, // the second ATTACH IF NOT EXISTS does nothing
	                 {"ATTACH '" + Path("a.db") + "' AS a (TYPE SQLITE, BUSY_TIMEOUT 10)", "ok"},
	                 {"ATTACH '" + Path("b.db") + "' AS b (TYPE SQLITE, JOURNAL_MODE 'delete')", "ok"},
	                 {"ATTACH '" + Path("c.db") + "' AS c (TYPE SQLITE, CACHE_SIZE 10)", "err:cache_size"},
	                 {"ATTACH '" + Path("c.db") + "' AS c (TYPE SQLITE, JOURNAL_MODE 'fast')", "err:JOURNAL_MODE"},
	                 {"ATTACH '" + Path("c.db") + "' AS c (TYPE SQLITE, BUSY_TIMEOUT 'soon')", "err:BUSY_TIMEOUT"},
	                 {"ATTACH '" + Path("missing.db") + "' AS m (TYPE SQLITE, READ_ONLY)", "err:missing.db"},
	                 {"ATTACH '" + Path("text.sqlite") + "' AS t (TYPE SQLITE)", "err:not a database"},
	                 {"ATTACH ':memory:' AS mem (TYPE SQLITE)", "err:file path"},
	                 {"SELECT database_name FROM duckdb_databases() WHERE type = 'sqlite' ORDER BY 1", "a;b;records"},
	                 {"SELECT extension_version FROM duckdb_extensions() WHERE extension_name = 'sqlite_scanner'",
	                  "v1.0.0"},
	             });
	// Byte 18 of the header is the write version of the file format: 2 for WAL, 1 for a rollback
	// journal. It shows that the option reached the file itself.
	EXPECT_EQ(HeaderByte("records.sqlite", 18), 2); // WAL
	// A read-only attach must fail on an absent file, where a default SQLite open would create it.
	EXPECT_FALSE(fs::exists(Path("missing.db")));
	EXPECT_FALSE(fs::exists(Path("c.db")));
}

// With external access locked down, only files inside the allowed
// directories or named in the allowed paths can be attached (and created).
TEST_F(SqliteScanner, ExternalAccessPolicyIsHonoured) {
	fs::create_directories(Path("allowed/sub"));
	// The name starts with that of the allowed directory, which catches a check that compares bare
	// string prefixes instead of whole path components.
	fs::create_directories(Path("allowed2"));
	fs::create_directories(Path("outside"));
	Sqlite("outside/existing.sqlite", "CREATE TABLE t (x BIGINT); INSERT INTO t VALUES (7);");
	Db db;
	// The two lists have to be set while external access is still on, because DuckDB refuses to
	// change them once it is off. Loading the extension, done when db was constructed, also comes
	// before the lockdown.
	db.Must("SET allowed_directories = ['" + Path("allowed") + "']");
	db.Must("SET allowed_paths = ['" + Path("outside/existing.sqlite") + "']");
	db.Must("SET enable_external_access = false");
	auto attach = [&](const std::string &file, const std::string &alias) {
		return "ATTACH '" + file + "' AS " + alias + " (TYPE SQLITE)";
	};
	// The refused paths differ in kind: a plain outside file, a directory that shares a prefix, a
	// path that leaves the allowed directory through "..", a relative path, and an allowed file
	// name with a suffix added.
	RunSteps(db, {
	                 {attach(Path("allowed/in.sqlite"), "a"), "ok"},
	                 {attach(Path("allowed/sub/deeper.sqlite"), "b"), "ok"},
	                 {attach(Path("outside/existing.sqlite"), "c"), "ok"},
	                 {"SELECT x FROM c.t", "7"},
	                 {attach(Path("outside/new.sqlite"), "d"), "err:Cannot access file"},
	                 {attach(Path("allowed2/prefix.sqlite"), "e"), "err:Cannot access file"},
	                 {attach(Path("allowed") + "/../outside/dots.sqlite", "f"), "err:Cannot access file"},
	                 {attach("relative.sqlite", "g"), "err:Cannot access file"},
	                 {attach(Path("outside/existing.sqlite") + "-other", "h"), "err:Cannot access file"},
	             });
	// An error alone is not enough: a check made after SQLite opened the path would already have
	// left a file behind.
	for (auto file : {"outside/new.sqlite", "allowed2/prefix.sqlite", "outside/dots.sqlite",
	                  "outside/existing.sqlite-other"}) {
		EXPECT_FALSE(fs::exists(Path(file))) << file;
	}
	EXPECT_FALSE(fs::exists("relative.sqlite"));
	EXPECT_TRUE(fs::exists(Path("allowed/sub/deeper.sqlite")));
}

// The statement shapes the records store runs, in order, on one connection.
TEST_F(SqliteScanner, RecordsStatementShapes) {
	// The steps depend on one another. After the inserts dev-a holds seq 1 and 2 and dev-b holds
	// seq 1, which is why the update of dev-a changes 2 rows and the delete of dev-b leaves 2.
	// Adding or moving a step shifts the counts that follow.
	Db db;
	db.Must(AttachRecords());
	RunSteps(
	    db,
	    {
	        {"CREATE TABLE IF NOT EXISTS records.schema_version (\nversion BIGINT, name VARCHAR, applied_at VARCHAR)",
	         "ok"},
	        {"CREATE TABLE IF NOT EXISTS records.sync_ops (device_key VARCHAR, seq BIGINT, hlc VARCHAR, table_name "
	         "VARCHAR, pk VARCHAR, op VARCHAR, columns_json VARCHAR, applied_at VARCHAR, PRIMARY KEY (device_key, seq))",
	         "ok"},
	        {"CREATE TABLE IF NOT EXISTS records.sync_ops (x VARCHAR)", "ok"},
	        {"CREATE TABLE IF NOT EXISTS records.field_capture (id VARCHAR PRIMARY KEY, kind VARCHAR, \"at\" VARCHAR, "
	         "lat DOUBLE, lng DOUBLE)",
	         "ok"},
	        {"CREATE TABLE IF NOT EXISTS records.coll_clock (id BIGINT PRIMARY KEY, last VARCHAR)", "ok"},
	        {"CREATE TABLE records.coll_clock (id BIGINT)", "err:already exists"},
	        {"INSERT INTO records.schema_version VALUES (1, '001-contacts', strftime(now()::TIMESTAMP, "
	         "'%Y-%m-%dT%H:%M:%SZ'))",
	         "changed:1"},
	        {"SELECT count(*) FROM records.schema_version WHERE applied_at LIKE '____-__-__T__:__:__Z'", "1"},
	        {"SELECT max(version) FROM records.schema_version", "1"},
	        {"INSERT INTO records.sync_ops VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
	         "changed:1",
	         {"dev-a", int64_t(1), "0000000000001-00000", "contacts_person", "p1", "put", "{}", "now"}},
	        {"INSERT INTO records.sync_ops VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
	         "changed:1",
	         {"dev-a", int64_t(2), "0000000000002-00000", "contacts_person", "p2", "put", "{}", nullptr}},
	        {"INSERT INTO records.sync_ops VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
	         "changed:1",
	         {"dev-b", int64_t(1), "0000000000003-00000", "contacts_person", "p1", "del", "{}", "now"}},
	        {"INSERT INTO records.sync_ops VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
	         "err:UNIQUE constraint failed",
	         {"dev-a", int64_t(1), "x", "t", "p", "put", "{}", "now"}},
	        {"INSERT INTO records.sync_ops (device_key, seq) VALUES (?, ?)", "err:NOT NULL", {nullptr, int64_t(9)}},
	        // Indexes are SQLite's own, made in the transaction.
	        {"CREATE INDEX IF NOT EXISTS sync_ops_hlc ON records.sync_ops (hlc)", "ok"},
	        {"CREATE INDEX IF NOT EXISTS sync_ops_hlc ON records.sync_ops (hlc)", "ok"},
	        {"CREATE INDEX sync_ops_hlc ON records.sync_ops (hlc)", "err:already exists"},
	        {"CREATE INDEX sync_ops_x ON records.sync_ops (no_such_column)", "err:no_such_column"},
	        {"CREATE INDEX sync_ops_x ON records.sync_ops (lower(hlc))", "err:plain columns"},
	        {"CREATE UNIQUE INDEX sync_ops_hlc_unique ON records.sync_ops (hlc, \"op\")", "ok"},
	        {"INSERT INTO records.sync_ops VALUES ('dev-c', 1, '0000000000003-00000', 't', 'p', 'del', '{}', 'now')",
	         "err:UNIQUE constraint failed"},
	        {"SELECT device_key FROM records.sync_ops WHERE hlc = '0000000000002-00000'", "dev-a"},
	        {"SELECT count(*) FROM records.sync_ops WHERE device_key = ? AND seq = ?", "1", {"dev-a", int64_t(2)}},
	        {"SELECT max(seq) FROM records.sync_ops WHERE device_key = ?", "2", {"dev-a"}},
	        {"SELECT max(seq) FROM records.sync_ops WHERE device_key = ?", "NULL", {"nobody"}},
	        {"SELECT device_key, max(seq) FROM records.sync_ops GROUP BY device_key ORDER BY device_key",
	         "dev-a|2;dev-b|1"},
	        {"SELECT max(hlc) FROM records.sync_ops", "0000000000003-00000"},
	        {"SELECT device_key, seq FROM records.sync_ops WHERE hlc > ? ORDER BY hlc",
	         "dev-a|2;dev-b|1",
	         {"0000000000001-00000"}},
	        {"SELECT seq FROM records.sync_ops WHERE seq >= 2 AND seq < 3", "2"},
	        {"SELECT seq FROM records.sync_ops WHERE device_key IN ('dev-b', 'x') OR seq = 2 ORDER BY seq", "1;2"},
	        {"SELECT device_key FROM records.sync_ops WHERE applied_at IS NULL", "dev-a"},
	        {"SELECT typeof(device_key), typeof(seq) FROM records.sync_ops LIMIT 1", "VARCHAR|BIGINT"},
	        {"UPDATE records.sync_ops SET columns_json = ? WHERE device_key = ? AND seq = ?",
	         "changed:1",
	         {"{\"a\":1}", "dev-a", int64_t(1)}},
	        {"UPDATE records.sync_ops SET columns_json = ? WHERE device_key = ? AND seq = ?",
	         "changed:0",
	         {"{}", "dev-z", int64_t(1)}},
	        {"UPDATE records.sync_ops SET op = 'x' WHERE device_key = 'dev-a'", "changed:2"},
	        {"UPDATE records.sync_ops SET seq = 1 WHERE device_key = 'dev-a' AND seq = 2",
	         "err:UNIQUE constraint failed"},
	        {"SELECT columns_json, op FROM records.sync_ops WHERE seq = 1 ORDER BY device_key", "{\"a\":1}|x;{}|del"},
	        {"DELETE FROM records.sync_ops WHERE device_key = ?", "changed:1", {"dev-b"}},
	        {"SELECT count(*) FROM records.sync_ops", "2"},
	        // Text orders by bytes: upper case before lower case before non-ASCII.
	        {"INSERT INTO records.field_capture VALUES ('b', 'note', '2024', 1.5, NULL), ('B', NULL, NULL, NULL, 2), "
	         "('\xC3\xA9', 'note', NULL, -0.25, 0)",
	         "changed:3"},
	        {"SELECT id, \"at\", lat, lng FROM records.field_capture ORDER BY id",
	         "B|NULL|NULL|2.0;b|2024|1.5|NULL;\xC3\xA9|NULL|-0.25|0.0"},
	        {"SELECT typeof(lat) FROM records.field_capture LIMIT 1", "DOUBLE"},
	        {"SELECT id FROM records.field_capture WHERE id > 'a' ORDER BY id", "b;\xC3\xA9"},
	        {"INSERT INTO records.coll_clock (id) VALUES (1)", "changed:1"},
	        {"UPDATE records.coll_clock SET last = ? WHERE id = 1", "changed:1", {"0000000000009-00000"}},
	        {"SELECT last FROM records.coll_clock WHERE id = 1", "0000000000009-00000"},
	        {"INSERT INTO records.coll_clock (last, id) VALUES ('z', 2)", "changed:1"},
	        {"SELECT id, last FROM records.coll_clock ORDER BY id DESC", "2|z;1|0000000000009-00000"},
	        {"SELECT table_name FROM duckdb_tables() WHERE database_name = 'records' ORDER BY 1",
	         "coll_clock;field_capture;schema_version;sync_ops"},
	        {"SELECT column_name, data_type FROM information_schema.columns WHERE table_catalog = 'records' AND "
	         "table_name = 'coll_clock' ORDER BY ordinal_position",
	         "id|BIGINT;last|VARCHAR"},
	        {"INSERT INTO records.no_such_table VALUES (1)", "err:no_such_table"},
	        {"INSERT INTO records.coll_clock VALUES (2, 'x') RETURNING id", "err:RETURNING"},
	        {"DROP TABLE records.coll_clock", "ok"},
	        {"SELECT * FROM records.coll_clock", "err:coll_clock"},
	    });
	// Views in DuckDB read through the attachment.
	RunSteps(db, {
	                 {"CREATE SCHEMA IF NOT EXISTS \"field\"", "ok"},
	                 {"CREATE OR REPLACE VIEW field.capture AS SELECT * FROM records.field_capture", "ok"},
	                 {"SELECT count(*), min(id) FROM field.capture WHERE lat IS NOT NULL", "2|b"},
	             });
}

// The keys start as 0 to 2999 and the copy adds 3000 to 5999. The update moves them to 10000 to
// 15999, far enough that no new key meets one still in use. Of those, 10000 to 10009 lie below
// 10010, hence the 10 copied rows. With 3000 rows the data also spans more than one DuckDB chunk
// of 2048.
TEST_F(SqliteScanner, InsertReadsSameTable) {
	Db db;
	db.Must(AttachRecords());
	RunSteps(db, {
	                 {"CREATE TABLE records.t (k BIGINT PRIMARY KEY, v VARCHAR)", "ok"},
	                 {"INSERT INTO records.t SELECT range, 'v' || range FROM range(3000)", "changed:3000"},
	                 // Reading and writing one table: must terminate and write exactly the rows read.
	                 {"INSERT INTO records.t SELECT k + 3000, v FROM records.t", "changed:3000"},
	                 {"UPDATE records.t SET k = k + 10000", "changed:6000"},
	                 {"SELECT count(*), min(k), max(k) FROM records.t", "6000|10000|15999"},
	                 {"CREATE TABLE records.copy AS SELECT * FROM records.t WHERE k < 10010", "ok"},
	                 {"SELECT count(*) FROM records.copy", "10"},
	             });
}

TEST_F(SqliteScanner, Transactions) {
	Db db(Path("main.duckdb"));
	db.Must(AttachRecords());
	db.Must("CREATE TABLE records.t (k VARCHAR PRIMARY KEY, n BIGINT)");
	db.Must("CREATE SCHEMA s");
	// Used further down to read the same attachment both through a view and directly within one
	// query.
	db.Must("CREATE VIEW s.v AS SELECT * FROM records.t");
	// Covers own writes seen before commit, an error that blocks the transaction until ROLLBACK, a
	// table created and filled in the same transaction, a rolled-back CREATE TABLE, and a
	// read-only transaction. At the end t holds ('a', 1) and u holds 7, and the prepared
	// statements below start from there.
	RunSteps(db, {
	                 {"BEGIN TRANSACTION", "ok"},
	                 {"INSERT INTO records.t VALUES ('a', 1), ('b', 2)", "changed:2"},
	                 {"UPDATE records.t SET n = n + 10 WHERE k = 'a'", "changed:1"},
	                 {"SELECT k, n FROM records.t ORDER BY k", "a|11;b|2"}, // own writes are visible
	                 {"ROLLBACK", "ok"},
	                 {"SELECT count(*) FROM records.t", "0"},
	                 {"BEGIN TRANSACTION", "ok"},
	                 {"INSERT INTO records.t VALUES ('a', 1)", "changed:1"},
	                 {"INSERT INTO records.t VALUES ('a', 2)", "err:UNIQUE"},
	                 {"SELECT 1", "err:aborted"},
	                 {"ROLLBACK", "ok"},
	                 {"SELECT count(*) FROM records.t", "0"},
	                 {"BEGIN TRANSACTION", "ok"},
	                 {"INSERT INTO records.t VALUES ('a', 1)", "changed:1"},
	                 {"CREATE TABLE records.u (x BIGINT)", "ok"},
	                 {"INSERT INTO records.u VALUES (7)", "changed:1"},
	                 {"COMMIT", "ok"},
	                 {"SELECT (SELECT count(*) FROM records.t), (SELECT sum(x) FROM records.u)", "1|7"},
	                 {"BEGIN TRANSACTION", "ok"},
	                 {"CREATE TABLE records.w (x BIGINT)", "ok"},
	                 {"ROLLBACK", "ok"},
	                 {"SELECT * FROM records.w", "err:w"},
	                 {"BEGIN TRANSACTION READ ONLY", "ok"},
	                 {"SELECT v.k, t.n FROM s.v JOIN records.t t USING (k)", "a|1"},
	                 {"INSERT INTO records.t VALUES ('z', 0)", "err:read-only"},
	                 {"ROLLBACK", "ok"},
	             });

	// Prepared statements survive transactions and later CREATE TABLEs.
	duckdb_prepared_statement insert, count;
	ASSERT_EQ(duckdb_prepare(db.con, "INSERT INTO records.t VALUES (?, ?)", &insert), DuckDBSuccess);
	ASSERT_EQ(duckdb_prepare(db.con, "SELECT count(*) FROM records.t WHERE n >= ?", &count), DuckDBSuccess);
	// Runs outside an explicit transaction, so it commits by itself. The next call uses the same
	// prepared statement inside one.
	EXPECT_EQ(Execute(insert, {"b", int64_t(2)}).changed, 1u);
	db.Must("BEGIN TRANSACTION");
	EXPECT_EQ(Execute(insert, {"c", int64_t(3)}).changed, 1u);
	db.Must("CREATE TABLE records.later (x BIGINT)");
	// Counts b with 2 and c with 3, although c is not committed yet; a has n = 1 and is left out.
	EXPECT_EQ(Execute(count, {int64_t(2)}).rows, "2");
	db.Must("COMMIT");
	db.Must("CREATE TABLE records.later2 (x BIGINT)");
	EXPECT_EQ(Execute(insert, {"d", int64_t(4)}).changed, 1u);
	// Now b, c and d qualify, which shows that both statements still work after two tables were
	// added to the catalog.
	EXPECT_EQ(Execute(count, {int64_t(2)}).rows, "3");
	// Prepared statements have to go before the connection, which db closes at the end of the
	// test.
	duckdb_destroy_prepare(&insert);
	duckdb_destroy_prepare(&count);
}

TEST_F(SqliteScanner, FailedCommitLeavesNoTransaction) {
	Db db;
	// The short timeout makes the expected lock failure arrive quickly. The DELETE journal matters
	// too, because in WAL mode a reader would not block the commit.
	db.Must("ATTACH '" + Path("r.sqlite") + "' AS r (TYPE SQLITE, JOURNAL_MODE 'DELETE', BUSY_TIMEOUT 50)");
	db.Must("CREATE TABLE r.t (x BIGINT)");
	// A reader in another connection holds a shared lock, so in rollback
	// journal mode the commit cannot get its exclusive lock.
	sqlite3 *reader = nullptr;
	ASSERT_EQ(sqlite3_open(Path("r.sqlite").c_str(), &reader), SQLITE_OK);
	// BEGIN alone takes no lock in SQLite; the SELECT is what acquires the shared one, and the
	// open transaction keeps it.
	sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t;", nullptr, nullptr, nullptr);
	RunSteps(db, {
	                 {"BEGIN TRANSACTION", "ok"},
	                 {"INSERT INTO r.t VALUES (1)", "changed:1"},
	                 {"COMMIT", "err:locked"},
	             });
	// Ends the read transaction, so the shared lock is gone before the steps below try to write
	// again.
	sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
	sqlite3_close(reader);
	// The count of 0 shows that the row of the failed commit was rolled back. The second BEGIN and
	// COMMIT show that no half-open SQLite transaction stayed behind on the connection.
	RunSteps(db, {
	                 {"SELECT count(*) FROM r.t", "0"},
	                 {"BEGIN TRANSACTION", "ok"},
	                 {"INSERT INTO r.t VALUES (2)", "changed:1"},
	                 {"COMMIT", "ok"},
	                 {"SELECT x FROM r.t", "2"},
	             });
}

// Lists of keys (`k IN (...)`, `k = a OR k = b`) reach SQLite, so that it
// looks them up through its indexes: the scan hands DuckDB only the rows
// asked for. DuckDB still checks every row against the whole condition.
TEST_F(SqliteScanner, KeyListsAreLookedUpInSqlite) {
	// Row x holds 'k-x', x and x * 0.5, for x from 1 to 5000. The columns k and n have an index
	// and r has none, so the cases cover lists with and without one.
	Sqlite("records.sqlite", "CREATE TABLE kv (k TEXT PRIMARY KEY, n INTEGER, r REAL); CREATE INDEX kv_n ON kv (n);"
	                         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000) "
	                         "INSERT INTO kv SELECT 'k-' || x, x, x * 0.5 FROM c;");
	Db db;
	db.Must(AttachRecords());
	// A long list, as a sync batch's keys make.
	std::string many = "0";
	// The list becomes 0, 2, 4 and so on up to 66000, which is 33001 values and more than the
	// 32766 parameters that SQLite allows in one statement by default. The even n from 2 to 5000
	// match, giving 2500 rows.
	for (int i = 1; i <= 33000; i++) {
		many += ", " + std::to_string(i * 2);
	}
	struct Case {
		std::string sql, rows;
		// Rows that the table scan handed to DuckDB. If the filter were not pushed down this would
		// be 5000, even though the query's result would be the same.
		int scanned;
	};
	// In the first case 'nope' matches nothing, so three rows are scanned for four keys. In the
	// case with n >= 2, two scanned rows for three keys show that both conditions took effect
	// inside SQLite.
	std::vector<Case> cases = {
	    {"SELECT n FROM records.kv WHERE k IN ('k-5', 'k-77', 'k-4999', 'nope') ORDER BY n", "5;77;4999", 3},
	    {"SELECT k FROM records.kv WHERE k = 'k-10' OR k = 'k-20' ORDER BY k", "k-10;k-20", 2},
	    {"SELECT k FROM records.kv WHERE n IN (3, 30, 300, 3000) ORDER BY n", "k-3;k-30;k-300;k-3000", 4},
	    {"SELECT n FROM records.kv WHERE r IN (1.5, 2.5, 7) ORDER BY n", "3;5;14", 3},
	    {"SELECT k FROM records.kv WHERE k IN ('k-1', 'k-2', 'k-3') AND n >= 2 ORDER BY k", "k-2;k-3", 2},
	    {"SELECT count(*) FROM records.kv WHERE n IN (" + many + ")", "2500", 2500},
	};
	for (auto &c : cases) {
		// The text is cut in messages because the case with the long list would flood the output.
		EXPECT_EQ(db.Rows(c.sql), c.rows) << c.sql.substr(0, 200);
		// Runs the query a second time under profiling. The row count is searched from the
		// position of the scan's type onward, so counts printed before it are not picked up by
		// mistake.
		auto plan = db.Rows("EXPLAIN (ANALYZE, FORMAT JSON) " + c.sql);
		auto scan = plan.find("\"operator_type\": \"TABLE_SCAN\"");
		ASSERT_NE(scan, std::string::npos) << plan;
		auto field = std::string("\"operator_cardinality\": ");
		auto at = plan.find(field, scan);
		ASSERT_NE(at, std::string::npos) << plan;
		// atoi stops at the first character that is not a digit, so the rest of the JSON does no
		// harm.
		EXPECT_EQ(std::atoi(plan.c_str() + at + field.size()), c.scanned) << c.sql.substr(0, 200);
	}
}

TEST_F(SqliteScanner, UserFilesReadLoosely) {
	// SQLite keeps a value that does not fit the declared type, so the rows of loose mix fitting
	// and unfitting ones. 'abc' in the INTEGER column and 19 in the DATE column must read as NULL,
	// while 42 in the TEXT column was turned into text by SQLite. The bytes c3 28 are not valid
	// UTF-8: the first becomes the replacement character and the second is "(".
	Sqlite("user.db", "CREATE TABLE loose (i INTEGER, r REAL, t TEXT, b BLOB, n, d DATE);"
	                  "INSERT INTO loose VALUES (1, 1.5, 'one', x'00ff', 'n', '2024-02-29');"
	                  "INSERT INTO loose VALUES ('abc', 'def', 42, 'text', 3.5, 'not a date');"
	                  "INSERT INTO loose VALUES (2.0, 7, x'c328', NULL, x'01', 19);"
	                  "CREATE VIEW loose_view AS SELECT i, t FROM loose WHERE i IS NOT NULL;"
	                  "CREATE TABLE names (name TEXT COLLATE NOCASE PRIMARY KEY);"
	                  "INSERT INTO names VALUES ('a'), ('B'), ('b2');"
	                  "CREATE TABLE flags (f BOOLEAN, i INTEGER);"
	                  "INSERT INTO flags VALUES (1, 16), ('true', '0x10'), (0, 1000), ('false', '1_000');"
	                  "CREATE TABLE words (t TEXT);"
	                  "INSERT INTO words VALUES ('0123456789abcdef'), (CAST(x'3031323334353637383961ff62' AS TEXT)),"
	                  " ('12345678 na\xC3\xAFve'), (CAST(x'3031323334353637e282' AS TEXT));");
	Db db;
	// Read-only, which the last step relies on when it expects its INSERT to be refused.
	db.Must("ATTACH '" + Path("user.db") + "' AS u (TYPE SQLITE, READ_ONLY)");
	// The NOCASE column tests that pushed filters keep DuckDB's meaning: SQLite would match 'A'
	// with the stored 'a', but DuckDB compares bytes, so the answer is empty. Likewise name > 'a'
	// leaves out 'B', whose byte is lower. In flags, '0x10' and '1_000' stay text and read as
	// NULL, so i > 100 OR i IS NULL counts 1000 and two NULLs, which is 3.
	RunSteps(db, {
	                 {"SELECT typeof(i), typeof(r), typeof(t), typeof(b), typeof(n), typeof(d) FROM u.loose LIMIT 1",
	                  "BIGINT|DOUBLE|VARCHAR|BLOB|VARCHAR|DATE"},
	                 {"SELECT i, r, t, b, n, d FROM u.loose ORDER BY rowid",
	                  "1|1.5|one|\\x00\\xFF|n|2024-02-29;NULL|NULL|42|text|3.5|NULL;2|7.0|\xEF\xBF\xBD(|NULL|\x01|NULL"},
	                 // 'abc' passes SQLite's IS NOT NULL and reads as NULL in the BIGINT column.
	                 {"SELECT * FROM u.loose_view ORDER BY i", "1|one;2|\xEF\xBF\xBD(;NULL|42"},
	                 {"SELECT count(*) FROM u.loose_view", "3"},
	                 // Filters agree with the values as DuckDB reads them.
	                 {"SELECT i FROM u.loose WHERE i > 0 ORDER BY i", "1;2"},
	                 {"SELECT t FROM u.loose WHERE i IS NULL", "42"},
	                 {"SELECT count(*) FROM u.loose WHERE r >= 1.5 AND r IS NOT NULL", "2"},
	                 {"SELECT i FROM u.loose WHERE n = '3.5'", "NULL"},
	                 {"SELECT name FROM u.names WHERE name = 'A'", ""},
	                 {"SELECT name FROM u.names WHERE name > 'a' ORDER BY name", "b2"},
	                 {"SELECT name FROM u.names WHERE name IN ('b', 'B') ORDER BY name", "B"},
	                 {"SELECT name FROM u.names WHERE name = 'a' OR name = 'b' OR name = 'B2' ORDER BY name", "a"},
	                 {"SELECT count(*) FROM u.flags WHERE i IN (16, 1000, 7)", "2"},
	                 {"SELECT i FROM u.loose WHERE i = 2 OR i = 3", "2"},
	                 // Filters agree with what is read: text SQLite kept in a numeric
	                 // column is not a number to SQLite, so it is not one here either.
	                 {"SELECT f, i FROM u.flags ORDER BY rowid", "true|16;true|NULL;false|1000;false|NULL"},
	                 {"SELECT count(*) FROM u.flags WHERE f = true", "2"},
	                 {"SELECT count(*) FROM u.flags WHERE NOT f", "2"},
	                 {"SELECT count(*) FROM u.flags WHERE i = 16", "1"},
	                 {"SELECT count(*) FROM u.flags WHERE i > 100 OR i IS NULL", "3"},
	                 // Long text, the odd byte past the first eight.
	                 {"SELECT t FROM u.words ORDER BY rowid",
	                  "0123456789abcdef;0123456789a\xEF\xBF\xBD" "b;12345678 na\xC3\xAFve;01234567\xEF\xBF\xBD\xEF\xBF\xBD"},
	                 {"INSERT INTO u.loose (i) VALUES (1)", "err:read-only"},
	             });
}

// Text is copied in word-sized pieces, by length class: every length from
// empty to past the inline limit, with the first non-ASCII byte first, last
// or absent, must read back as the same DuckDB string (padding included, which
// DuckDB's own comparisons see), over enough rows to cross chunks.
TEST_F(SqliteScanner, TextOfEveryLength) {
	auto hex = [](const std::string &bytes) {
		std::string out;
		// Room for two hex digits and the terminating zero that snprintf writes.
		char buf[3];
		// Unsigned, because a negative char would be widened and print as more than two digits.
		for (unsigned char c : bytes) {
			std::snprintf(buf, sizeof buf, "%02x", c);
			out += buf;
		}
		return out;
	};
	const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
	// A byte that is not valid UTF-8 is expected back as U+FFFD, which takes three bytes. The
	// replaced text is therefore two bytes longer than the stored one.
	const std::string bad = "\xFF", replaced = "\xEF\xBF\xBD", e_acute = "\xC3\xA9";
	std::string stored = "BEGIN; CREATE TABLE base (id INTEGER PRIMARY KEY, t TEXT);";
	std::string expected = "CREATE TABLE expected AS SELECT * FROM (VALUES ";
	int id = 0;
	// Adds one case to both scripts under the same id: the raw bytes for SQLite and the text
	// DuckDB should read. The bytes travel as a hex literal, so invalid UTF-8 reaches the file
	// unchanged. The id is raised in the first statement and reused in the second, so their order
	// matters.
	auto add = [&](const std::string &bytes, const std::string &read) {
		stored += "INSERT INTO base VALUES (" + std::to_string(++id) + ", CAST(x'" + hex(bytes) + "' AS TEXT));";
		expected += (id > 1 ? ", (" : "(") + std::to_string(id) + ", '" + read + "')";
	};
	// Length 0 adds 1 case, length 1 adds 3, and the 39 lengths from 2 to 40 add 4 each, which
	// makes 160. The range passes 12 bytes, the longest string that DuckDB stores inline.
	for (size_t len = 0; len <= 40; len++) {
		add(letters.substr(0, len), letters.substr(0, len));
		if (len >= 2) {
			// The accented letter takes two bytes, so the prefix is two shorter and the total
			// stays at len.
			add(letters.substr(0, len - 2) + e_acute, letters.substr(0, len - 2) + e_acute);
		}
		if (len >= 1) {
			// A bad first byte makes the copy deal with non-ASCII from the start; the line below
			// puts it last, after a run of plain letters.
			add(bad + letters.substr(0, len - 1), replaced + letters.substr(0, len - 1));
			add(letters.substr(0, len - 1) + bad, letters.substr(0, len - 1) + replaced);
		}
	}
	// Writes 20 copies of the 160 cases with ids k * 1000 + id, and one NULL under an id that none
	// of them reaches. That makes 3201 rows, more than one DuckDB chunk. The BEGIN at the head of
	// stored pairs with this COMMIT, so the whole load is one transaction.
	Sqlite("text.db", stored + "CREATE TABLE texts (id INTEGER PRIMARY KEY, t TEXT);"
	                           "WITH RECURSIVE r(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM r WHERE k < 19) "
	                           "INSERT INTO texts SELECT k * 1000 + id, t FROM base, r;"
	                           "INSERT INTO texts VALUES (999999, NULL); COMMIT;");
	Db db;
	db.Must("ATTACH '" + Path("text.db") + "' AS x (TYPE SQLITE, READ_ONLY)");
	// Crossing the cases with range(20) gives the 20 copies on the DuckDB side, matched later by
	// the same k * 1000 + id.
	db.Must(expected + ") v(id, t), range(20) r(k)");
	auto rows = std::to_string(20 * id);
	// The join must find 3200 equal pairs, and the next query must find no pair that differs in
	// content or length. The distinct count is one less than id, because at length 1 the bad byte
	// is both first and last and the two cases coincide.
	RunSteps(db, {
	                 {"SELECT count(*), count(t) FROM x.texts", std::to_string(20 * id + 1) + "|" + rows},
	                 {"SELECT count(*) FROM x.texts s JOIN expected e ON s.id = e.k * 1000 + e.id AND s.t = e.t", rows},
	                 {"SELECT s.id, s.t FROM x.texts s JOIN expected e ON s.id = e.k * 1000 + e.id WHERE s.t <> e.t "
	                  "OR length(s.t) <> length(e.t) LIMIT 3",
	                  ""},
	                 {"SELECT count(DISTINCT t) FROM x.texts", std::to_string(id - 1)},
	             });
}

TEST_F(SqliteScanner, InterruptStopsSqliteRead) {
	// A view that keeps SQLite busy inside a single step for minutes.
	Sqlite("slow.db", "CREATE VIEW slow AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
	                  "WHERE x < 4000000000) SELECT x FROM c WHERE x = 0;");
	Db db;
	db.Must("ATTACH '" + Path("slow.db") + "' AS s (TYPE SQLITE, READ_ONLY)");
	// The engine clears the interrupt when a statement begins, so one sent
	// before the read started would be lost: interrupt again until it ends.
	std::atomic<bool> ended {false};
	// Interrupting from a second thread is needed because the main one is blocked inside Run.
	std::thread interrupter([&] {
		while (true) {
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
			// Checked after the sleep and right before the interrupt, so the thread stops within
			// about one interval once the query has ended.
			if (ended) {
				return;
			}
			duckdb_interrupt(db.con);
		}
	});
	auto start = std::chrono::steady_clock::now();
	auto out = db.Run("SELECT count(*) FROM s.slow");
	ended = true;
	// Joining before the next query makes sure that no late interrupt can hit the SELECT 42 below.
	interrupter.join();
	EXPECT_FALSE(out.ok);
	std::string lower = out.error;
	// Lower-cased so that the check does not depend on how the message is capitalised.
	for (auto &c : lower) {
		c = char(tolower(c));
	}
	EXPECT_NE(lower.find("interrupt"), std::string::npos) << out.error;
	// A generous bound, yet far below the time needed to count to four billion, so a read that
	// ignored the interrupt would fail here.
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
	EXPECT_EQ(db.Rows("SELECT 42"), "42"); // the connection stays usable
}

// Writers on many threads, spread over two databases in one process (two
// namespaces, each with its own attachment and connection pool) that share
// one SQLite file.
TEST_F(SqliteScanner, ConcurrentWritersOnThreads) {
	Db first, second;
	first.Must(AttachRecords());
	second.Must(AttachRecords());
	first.Must("CREATE TABLE records.t (w BIGINT, i BIGINT, PRIMARY KEY (w, i))");
	constexpr int threads = 6, rows = 150;
	std::atomic<int> failures {0};
	std::vector<std::thread> workers;
	// Even workers use the first database and odd ones the second, three each. Their rows differ
	// in w, so no two workers can collide on the primary key.
	for (int w = 0; w < threads; w++) {
		Db *db = w % 2 ? &second : &first;
		// Taken on the main thread, since Extra changes a list that has no lock.
		auto con = db->Extra();
		// The loop variables are captured by value because they are gone or changed by the time
		// the thread runs.
		workers.emplace_back([&failures, db, con, w] {
			for (int i = 0; i < rows; i++) {
				std::string insert = "INSERT INTO records.t VALUES (" + std::to_string(w) + ", " + std::to_string(i) + ")";
				// Of 150 rows, 50 take the explicit form and 100 commit by themselves, so the two
				// kinds of transaction compete.
				if (i % 3 == 0) {
					// Explicit transaction: read, then write, then commit.
					auto a = db->Run("BEGIN TRANSACTION", con);
					// Reading before writing is the hard case in WAL mode: a SQLite transaction
					// that began as a reader cannot turn into a writer once another connection has
					// committed, however long the busy timeout is.
					auto b = db->Run("SELECT count(*) FROM records.t WHERE w = " + std::to_string(w), con);
					auto c = db->Run(insert, con);
					auto d = db->Run("COMMIT", con);
					if (!a.ok || !b.ok || !c.ok || !d.ok) {
						failures++;
						// Leaves the failed transaction, so the next row starts clean and one
						// failure is not counted again for the rows that follow.
						db->Run("ROLLBACK", con);
					}
				} else if (!db->Run(insert, con).ok) {
					failures++;
				}
			}
		});
	}
	for (auto &t : workers) {
		t.join();
	}
	EXPECT_EQ(failures.load(), 0);
	for (auto *db : {&first, &second}) {
		// Both databases must see the rows of all six workers, 900 in total, including those
		// written through the other one.
		EXPECT_EQ(db->Rows("SELECT count(*), count(DISTINCT w) FROM records.t"),
		          std::to_string(threads * rows) + "|" + std::to_string(threads));
	}
}

// The branches of a UNION ALL run on DuckDB's threads at once, each scan
// stepping its own statement on the transaction's one SQLite connection, and
// a writer's transaction then reads and writes on that connection while its
// scans run. Wrong sums or a crash here mean a call made on the connection
// without holding it.
TEST_F(SqliteScanner, ScansOfOneQueryOnManyThreads) {
	// Table b repeats a with the prefix 'b-', so the 40000 texts are distinct. They are too long
	// for DuckDB's inline form, which means that a scan has to hand over memory outside the string
	// itself.
	Sqlite("records.sqlite", "CREATE TABLE a (k INTEGER PRIMARY KEY, t TEXT, r REAL); "
	                         "CREATE TABLE b (k INTEGER PRIMARY KEY, t TEXT, r REAL); "
	                         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) "
	                         "INSERT INTO a SELECT x, printf('a-%d-long enough to leave the inline form', x), x * 0.5 "
	                         "FROM c; INSERT INTO b SELECT k, replace(t, 'a-', 'b-'), r FROM a;");
	Db db;
	// Fixed so that the branches can run side by side whatever the machine's default is.
	db.Must("SET threads = 4");
	db.Must(AttachRecords());
	// Aggregates that do not depend on the order of their input, so that
	// DuckDB runs the branches side by side.
	const std::string scan = "SELECT count(*), min(t), max(t), min(r), max(r), count(DISTINCT t) FROM (SELECT t, r FROM records.a UNION ALL "
	                         "SELECT t, r FROM records.b UNION ALL SELECT t, r FROM records.a WHERE k % 2 = 0 "
	                         "UNION ALL SELECT t, r FROM records.b WHERE t >= 'b-5')";
	auto expected = db.Rows(scan);
	ASSERT_FALSE(expected.empty());
	// The branches give 20000, 20000, 10000 and 5555 rows. The last is the number of x up to 20000
	// that begin with a digit from 5 to 9: 5, 50, 500 and 5000 of them with one to four digits,
	// and none with five.
	EXPECT_EQ(expected.substr(0, expected.find('|')), "55555");
	// Repeated because a race between the scans would show up in some runs and not in others.
	for (int i = 0; i < 20; i++) {
		ASSERT_EQ(db.Rows(scan), expected) << "run " << i;
	}
	// Inside one transaction the copy reads the tables it is not writing.
	RunSteps(db, {{"BEGIN TRANSACTION", "ok"},
	              {"CREATE TABLE records.c AS SELECT t, r FROM records.a UNION ALL SELECT t, r FROM records.b", "ok"},
	              {"INSERT INTO records.c SELECT t, r FROM records.a UNION ALL SELECT t, r FROM records.b", "changed:40000"},
	              {"COMMIT", "ok"},
	              {"SELECT count(*), count(DISTINCT t) FROM records.c", "80000|40000"}});
}

// Scans cut short by LIMIT end after their transaction handed the connection
// back; more clients than pooled connections make some connections close.
TEST_F(SqliteScanner, ShortScansOnManyClients) {
	Db db;
	db.Must(AttachRecords());
	// More rows than one chunk of 2048 holds, so LIMIT 1 is satisfied while the scan still has
	// rows left.
	db.Must("CREATE TABLE records.t AS SELECT range AS k FROM range(5000)");
	std::atomic<int> wrong {0};
	std::vector<std::thread> workers;
	for (int w = 0; w < 16; w++) {
		// Opened on the main thread for the same reason as in the test above: the list behind
		// Extra is not locked.
		auto con = db.Extra();
		workers.emplace_back([&, con] {
			for (int i = 0; i < 40; i++) {
				// The keys were written in ascending order and are scanned in that order, so the
				// first match is 100.
				auto out = db.Run("SELECT k FROM records.t WHERE k >= 100 LIMIT 1", con);
				if (!out.ok || out.rows != "100") {
					wrong++;
				}
			}
		});
	}
	for (auto &t : workers) {
		t.join();
	}
	EXPECT_EQ(wrong.load(), 0);
	// A scan that still held its read or its connection could get in the way of this write. The
	// count is the 5000 original rows and the new one.
	RunSteps(db, {{"INSERT INTO records.t VALUES (-1)", "changed:1"}, {"SELECT count(*) FROM records.t", "5001"}});
}

// Starts a program and returns its process id without waiting; pass the id to Wait. A stdout_fd of
// 0 or more becomes the child's standard output, while the default leaves the output shared with
// the test.
int Spawn(const std::vector<std::string> &args, int stdout_fd = -1) {
	pid_t pid = fork();
	if (pid == 0) {
		if (stdout_fd >= 0) {
			dup2(stdout_fd, 1);
		}
		std::vector<char *> argv;
		for (auto &a : args) {
			// The cast is needed because execvp takes non-const pointers; it does not change the
			// strings.
			argv.push_back(const_cast<char *>(a.c_str()));
		}
		// execvp finds the end of the arguments by this null pointer.
		argv.push_back(nullptr);
		execvp(argv[0], argv.data());
		// Reached just when execvp failed. Using _exit skips the exit handlers copied from the
		// test process, and 127 is the code a shell gives for a command it cannot find.
		_exit(127);
	}
	return pid;
}

// Returns the exit code, or -1 when a signal ended the process, so a crash cannot be taken for the
// success code 0.
int Wait(int pid) {
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SqliteScanner, TwoProcessesAndShellWriteOneFile) {
	// All three writers create the table if it is missing, racing each other.
	auto file = Path("shared.sqlite");
	{
		// Creates the file in WAL mode and closes it again before the writers start. SQLite stores
		// that mode in the file, so the shell below, which sets no journal mode, uses it as well.
		Db db;
		db.Must(AttachRecords("shared.sqlite"));
	}
	// The helper exits with 1 if one of its statements failed, so the exit codes checked below
	// cover the 400 inserts of each process.
	auto a = Spawn({SQLITE_HELPER_PATH, "writer", SQLITE_EXTENSION_PATH, file, "400", "a"});
	auto b = Spawn({SQLITE_HELPER_PATH, "writer", SQLITE_EXTENSION_PATH, file, "400", "b"});
	// Uses the helper's table layout, since any of the three may be the one that creates it. The
	// timeout equals the helper's, so the shell waits for locks just as long.
	std::string script = ".timeout 60000\nCREATE TABLE IF NOT EXISTS t (w VARCHAR NOT NULL, i BIGINT NOT NULL, "
	                     "PRIMARY KEY (w, i));\n";
	for (int i = 0; i < 200; i++) {
		script += "INSERT INTO t VALUES ('shell', " + std::to_string(i) + ");\n";
	}
	std::ofstream(Path("shell.sql")) << script;
	// With -bail the shell stops at the first error and exits with a failure, which Wait then
	// reports.
	auto shell = Spawn({"sh", "-c", "sqlite3 -bail '" + file + "' < '" + Path("shell.sql") + "'"});
	EXPECT_EQ(Wait(a), 0);
	EXPECT_EQ(Wait(b), 0);
	EXPECT_EQ(Wait(shell), 0);
	Db db;
	db.Must(AttachRecords("shared.sqlite"));
	// The three tags keep the keys apart, so a lost or doubled write would show in the count of
	// its own writer.
	EXPECT_EQ(db.Rows("SELECT w, count(*) FROM records.t GROUP BY w ORDER BY w"), "a|400;b|400;shell|200");
}

TEST_F(SqliteScanner, KilledWriterLeavesOnlyWholeTransactions) {
	auto file = Path("crash.sqlite");
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	auto pid = Spawn({SQLITE_HELPER_PATH, "crash", SQLITE_EXTENSION_PATH, file}, fds[1]);
	// The parent has to drop its copy of the write end. Otherwise the read loop would wait
	// forever, instead of seeing end of file, if the helper died early.
	close(fds[1]);
	// The helper prints the number of each batch after its COMMIT returned.
	FILE *in = fdopen(fds[0], "r");
	// Starts at -1, so a helper that printed nothing fails the check after the loop.
	int last_committed = -1, batch = 0;
	// Stops once batch 40 is known to be committed, or at end of file. By then batches 0 to 40
	// have been reported.
	while (last_committed < 40 && fscanf(in, "%d", &batch) == 1) {
		last_committed = batch;
	}
	// SIGKILL cannot be caught, so the helper gets no chance to roll back or close the file. It is
	// usually in the middle of a batch at this moment.
	kill(pid, SIGKILL);
	// Waiting makes sure that the process and its file locks are gone before the file is opened
	// again.
	Wait(pid);
	fclose(in);
	ASSERT_GE(last_committed, 40);

	// The sqlite3 shell checks the file without the extension. It prints the integrity result,
	// then the number of batches that do not have 10 rows, then the lowest, highest and distinct
	// batch numbers separated by bars, such as "0|41|42".
	std::string query = "sqlite3 '" + file +
	                    "' 'PRAGMA integrity_check; SELECT count(*) FROM (SELECT batch FROM t GROUP BY batch HAVING "
	                    "count(*) <> 10); SELECT min(batch), max(batch), count(DISTINCT batch) FROM t;'";
	FILE *out = popen(query.c_str(), "r");
	ASSERT_NE(out, nullptr);
	char check[64] = {0};
	int partial = -1, min_batch = -1, max_batch = -1, batches = -1;
	// The width 63 leaves room for the terminating zero in check. If the integrity check reports
	// problems, its words do not fit the numbers that follow, so fewer than 5 fields are read.
	ASSERT_EQ(fscanf(out, "%63s %d %d|%d|%d", check, &partial, &min_batch, &max_batch, &batches), 5);
	EXPECT_EQ(pclose(out), 0);
	EXPECT_STREQ(check, "ok");
	EXPECT_EQ(partial, 0);
	EXPECT_EQ(min_batch, 0);
	// The last batch read from the pipe is a lower bound: the helper may have committed more
	// before the kill took effect.
	EXPECT_GE(max_batch, last_committed);
	// Batches count up from 0, so a highest number of 41 needs 42 distinct ones. A smaller count
	// would mean that a committed batch in between was lost.
	EXPECT_EQ(batches, max_batch + 1);
}

} // namespace
