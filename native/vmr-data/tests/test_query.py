"""The statement rules of `query`, the row bound, and the bypasses the rules
must not allow."""
import os
import unittest

from vmr_test import Service, fresh_env, main, temp_dir

REFUSED = "is not allowed: extensions and attachments are vmr-data's own"
SCANNER = "is not allowed: the records store is attached by vmr-data itself"
NOT_RO = "is not a read-only statement — pass write: true to run it"


class Rules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = temp_dir()
        cls.svc = Service(os.path.join(cls.dir, "main.duckdb")).__enter__()
        cls.svc.rows("create table t as select range as i from range(60000)", write=True)

    @classmethod
    def tearDownClass(cls):
        cls.svc.__exit__(None, None, None)

    def test_refusals_by_text(self):
        other = os.path.join(self.dir, "other.duckdb")
        cases = [
            ({"sql": ""}, "query needs sql"),
            ({"sql": "-- only a comment"}, "query needs sql"),
            ({"sql": ";;"}, "query needs sql"),
            ({"sql": " \t\n"}, "query needs sql"),
            ({"sql": 5}, "query needs sql"),
            ({"sql": "select 1; select 2"}, "one statement per query"),
            ({"sql": "select ';'"}, "one statement per query"),
            ({"sql": f"ATTACH '{other}' AS x", "write": True}, "`attach` " + REFUSED),
            ({"sql": "FORCE INSTALL spatial", "write": True}, "`force` " + REFUSED),
            ({"sql": "select * from SQLITE_SCAN('a.db','t')", "write": True}, "`sqlite_scan` " + SCANNER),
            ({"sql": "insert into t values (1)"}, "`insert` " + NOT_RO),
            ({"sql": "insert into t values (1)", "write": "true"}, "`insert` " + NOT_RO),
            # comments cannot hide the leading keyword
            ({"sql": f"/* x */ ATTACH '{other}' AS x", "write": True}, "`attach` " + REFUSED),
            ({"sql": f"/* a /* nested */ b */ -- c\n  detach x", "write": True}, "`detach` " + REFUSED),
            ({"sql": "/* hi */ insert into t values (1)"}, "`insert` " + NOT_RO),
        ]
        for params, message in cases:
            with self.subTest(params=params):
                self.assertEqual(self.svc.call("query", params)["error"]["message"], message)

    def test_refusals_by_statement_type(self):
        other = os.path.join(self.dir, "other2.duckdb")
        cases = [
            # reads: only SELECT and EXPLAIN statements run; a statement that
            # never runs is named as such, not sent off to pass write
            ({"sql": "pragma enable_profiling"}, "`pragma` " + REFUSED),
            ({"sql": "begin"}, "`begin` " + REFUSED),
            ({"sql": "with x as (select 1) insert into t select * from x limit 0"}, "`with` " + NOT_RO),
            # writes: session, transaction and extension statements never run
            ({"sql": "begin transaction", "write": True}, "`begin` " + REFUSED),
            ({"sql": "commit", "write": True}, "`commit` " + REFUSED),
            ({"sql": "set threads = 1", "write": True}, "`set` " + REFUSED),
            ({"sql": "reset threads", "write": True}, "`reset` " + REFUSED),
            ({"sql": "pragma threads = 1", "write": True}, "`pragma` " + REFUSED),
            ({"sql": "prepare p as select 1", "write": True}, "`prepare` " + REFUSED),
            ({"sql": f"export database '{self.dir}/exp'", "write": True}, "`export` " + REFUSED),
            ({"sql": "use main", "write": True}, "`use` " + REFUSED),
        ]
        for params, message in cases:
            with self.subTest(params=params):
                self.assertEqual(self.svc.call("query", params)["error"]["message"], message)
        self.assertFalse(os.path.exists(other))
        self.assertEqual(self.svc.rows("select current_setting('threads') as n")[0]["n"], 2)

    def test_explain_analyze_meets_the_rules_of_what_it_runs(self):
        out = os.path.join(self.dir, "explained.csv")
        ext = os.path.join(self.dir, "x.duckdb_extension")
        inner = [
            ("begin transaction", "`begin` " + REFUSED),
            ("set search_path = 'main'", "`set` " + REFUSED),
            ("set variable v = 1", "`set` " + REFUSED),
            ("pragma enable_profiling", "`pragma` " + REFUSED),
            ("prepare p as select 1", "`prepare` " + REFUSED),
            ("execute p", "`execute` " + REFUSED),
            (f"load '{ext}'", "`load` " + REFUSED),
            (f"copy (select 'x' as g) to '{out}'", "`copy` " + NOT_RO),
            ("insert into t values (1)", "`insert` " + NOT_RO),
        ]
        for sql, message in inner:
            for prefix in ["explain analyze ", "EXPLAIN ANALYZE /* c */ "]:
                with self.subTest(sql=prefix + sql):
                    self.assertEqual(self.svc.error(prefix + sql), message)
            # with write the session statements stay refused
            if REFUSED in message:
                self.assertEqual(self.svc.error("explain analyze " + sql, write=True), message)
        self.assertFalse(os.path.exists(out))
        self.assertEqual(self.svc.rows("select current_setting('search_path') as p"), [{"p": ""}])
        # a plain EXPLAIN runs nothing, so it is a read whatever it wraps
        for sql in [f"explain copy (select 1) to '{out}'", "explain select 1",
                    "explain analyze select 1"]:
            with self.subTest(sql=sql):
                self.assertEqual(self.svc.query(sql, format="json")["result"]["count"], 1)
        self.assertFalse(os.path.exists(out))

    def test_table_functions_that_change_state_are_refused(self):
        state = "is not allowed: it changes the database's configuration or state"
        self.svc.rows("create or replace macro hidden_logging() as table select * from enable_logging()", write=True)
        cases = [
            ({"sql": "select * from enable_logging(storage='file', storage_config={'path':'/nonexistent/x'})"},
             "`enable_logging` " + state),
            ({"sql": "select * from system.main.disable_logging()"}, "`disable_logging` " + state),
            ({"sql": "from truncate_duckdb_logs()"}, "`truncate_duckdb_logs` " + state),
            ({"sql": "select * from hidden_logging()"}, "`enable_logging` " + state),
            ({"sql": "select * from hidden_logging() where ? = 1", "params": [1]}, "`enable_logging` " + state),
            ({"sql": "explain analyze select * from enable_logging()"}, "`enable_logging` " + state),
            ({"sql": "checkpoint", "write": True}, "`checkpoint` " + state),
            ({"sql": "call force_checkpoint()", "write": True}, "`force_checkpoint` " + state),
        ]
        for params, message in cases:
            with self.subTest(params=params):
                self.assertEqual(self.svc.call("query", params)["error"]["message"], message)
        self.assertEqual(self.svc.rows("select count(*) as n from duckdb_logs"), [{"n": 0}])
        self.assertEqual(self.svc.rows("select 1 as a"), [{"a": 1}])

    def test_text_the_engine_would_see_differently_or_cut(self):
        # a NUL would end the text the engine reads after the rules checked all of it
        self.assertEqual(self.svc.error("select 1 as a\u0000; attach 'x.duckdb' as x"),
                         "sql must not hold a NUL character")
        # an engine message holding a character cut in two still makes a valid reply line
        self.assertIn("\ufffd", self.svc.error("select '\\xf\u2028'::blob"))
        # a whole float outside the 64-bit range is no tile coordinate
        for z in [1e300, -1e300, 9.3e18]:
            with self.subTest(z=z):
                r = self.svc.call("tile", {"layer": "roads", "z": z, "x": 0, "y": 0})
                self.assertEqual(r["error"]["message"], "tile needs z")

    def test_a_quoted_comment_marker_cannot_smuggle_a_second_statement(self):
        other = os.path.join(self.dir, "smuggled.duckdb")
        msg = self.svc.call("query", {"sql": f"select '--'; attach '{other}' as s; select 1", "write": True})
        self.assertEqual(msg["error"]["message"], "one statement per query")
        self.assertFalse(os.path.exists(other))
        self.assertNotIn("s", [r["database_name"] for r in self.svc.rows("select database_name from duckdb_databases()")])

    def test_reads_cannot_write(self):
        self.svc.rows("create table w (a int)", write=True)
        for sql in ["explain analyze insert into w values (1)",
                    "select * from (explain analyze delete from t)"]:
            with self.subTest(sql=sql):
                self.svc.query(sql)
        self.assertEqual(self.svc.rows("select count(*) as n from w"), [{"n": 0}])
        self.assertEqual(self.svc.rows("select count(*) as n from t"), [{"n": 60000}])

    def test_no_transaction_survives_a_statement(self):
        self.svc.rows("create table tx (a int)", write=True)
        self.svc.rows("insert into tx values (1)", write=True)
        # The write was committed on its own; a refused BEGIN left nothing open.
        self.svc.call("query", {"sql": "begin", "write": True})
        self.svc.rows("insert into tx values (2)", write=True)
        self.assertEqual(self.svc.rows("select count(*) as n from tx"), [{"n": 2}])

    def test_bound_and_truncated(self):
        cases = [
            ("select * from t", 50000, True),
            ("select * from t;", 50000, True),
            ("(select * from t)", 50000, True),
            ("select * from t -- all", 50000, True),
            ("/* lead */ select * from t", 50000, True),
            ("select * from t limit 60000", 60000, False),
            ("select * from t where i < 50000", 50000, True),
            ("select count(*) from t", 1, False),
            ("select 1;;", 1, False),
            ("select 1 -- a; b", 1, False),
        ]
        for sql, count, truncated in cases:
            with self.subTest(sql=sql):
                r = self.svc.query(sql, format="json")["result"]
                self.assertEqual((r["count"], len(r["rows"]), r["truncated"]), (count, count, truncated))
        r = self.svc.query("select * from t", write=True)["result"]
        self.assertEqual((r["rows"], r["truncated"], r["format"]), (60000, False, "arrow"))
        # a bounded read runs as sent: its text cannot reach outside it
        self.assertIn("syntax error", self.svc.error("select 1) as a, (select 2"))
        # a read cut at the bound leaves no stream or transaction behind: the next write commits
        self.assertTrue(self.svc.query("select * from t")["result"]["truncated"])
        self.svc.rows("create table after_bound as select 1 as a", write=True)
        self.assertEqual(self.svc.rows("select a from after_bound"), [{"a": 1}])
        self.assertEqual(self.svc.query("show tables", format="JSON")["result"]["format"], "json")

    def test_json_rows(self):
        q = self.svc.query
        r = q("select 2 as b, 1 as a", format="json")["result"]
        self.assertEqual(r, {"count": 1, "format": "json", "rows": [{"a": 1, "b": 2}],
                             "schema": [{"name": "b", "type": "Int32"}, {"name": "a", "type": "Int32"}],
                             "truncated": False})
        # bounded or not, a duplicate column name keeps its name and the later value
        for sql in ["select 1 as x, 2 as x", "select 1 as x, 2 as x limit 1"]:
            self.assertEqual(self.svc.rows(sql), [{"x": 2}])
        self.assertEqual(self.svc.rows("select null::int as n, 'nan'::double as d, '\\x00\\xff'::blob as b"),
                         [{"b": "00ff", "d": None}])
        self.assertEqual(self.svc.rows("select 9223372036854775807 as i, 18446744073709551615::ubigint as u, "
                                       "(10::hugeint ** 20)::decimal(38,0) as d, 1.50::decimal(4,2) as f"),
                         [{"d": 1e20, "f": 1.5, "i": 9223372036854775807, "u": 18446744073709551615}])
        empty = q("select * from t where false", format="json")["result"]
        self.assertEqual((empty["rows"], empty["count"]), ([], 0))
        for fmt in ["csv", 5, None]:
            params = {"sql": "select 1 as a"} if fmt is None else {"sql": "select 1 as a", "format": fmt}
            self.assertEqual(self.svc.call("query", params)["result"]["format"], "arrow")

    def test_params(self):
        self.assertEqual(self.svc.rows("select ? as a, ? as b, ? as c, ? as d, ? as e, ? as f",
                                       params=[None, True, -3, 2.5, "s", {"k": [1]}]),
                         [{"b": True, "c": -3, "d": 2.5, "e": "s", "f": '{"k":[1]}'}])
        # params that are not an array count as none
        self.assertEqual(self.svc.error("select ?", params={"a": 1}),
                         "Wrong number of parameters passed to query. Got 0, needed 1")


class Zones(unittest.TestCase):
    def test_rows_of_a_timestamp_with_zone_agree_with_its_schema(self):
        sql = ("select TIMESTAMPTZ '2024-01-01 12:00:00+00' as w, TIMESTAMPTZ '2024-07-01 12:00:00+00' as s, "
               "TIMESTAMPTZ '2050-07-01 12:00:00+00' as f")
        cases = [("Europe/Berlin", {"w": "2024-01-01T13:00:00+01:00", "s": "2024-07-01T14:00:00+02:00",
                                    "f": "2050-07-01T14:00:00+02:00"}),
                 ("America/St_Johns", {"w": "2024-01-01T08:30:00-03:30", "s": "2024-07-01T09:30:00-02:30",
                                       "f": "2050-07-01T09:30:00-02:30"}),
                 ("UTC", {"w": "2024-01-01T12:00:00+00:00", "s": "2024-07-01T12:00:00+00:00",
                          "f": "2050-07-01T12:00:00+00:00"})]
        for zone, rows in cases:
            with self.subTest(zone=zone), Service(":memory:", env=fresh_env(TZ=zone)) as svc:
                r = svc.query(sql, format="json")["result"]
                self.assertEqual(r["rows"], [rows])
                self.assertIn(f'"{zone}"' if zone != "UTC" else "Timestamp(", r["schema"][0]["type"])



def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


class MemoryBudget(unittest.TestCase):
    def test_large_values_are_refused_before_the_engine_holds_them_all(self):
        # Under a 1 GiB budget one reply carries at most 128 MiB; the engine
        # builds up to 2048 rows at once, so a few hundred values of 10 MB
        # each took gigabytes before any reply limit saw a row. Its working
        # memory outside the buffer pools stops at three eighths of the budget.
        refused = "Out of Memory Error: the engine's working memory is at its limit of 402653184 bytes — " \
                  "select fewer rows or smaller values"
        with Service(":memory:", "--memory-limit", "1GB") as svc:
            for rows, fmt in [(150, "json"), (300, "arrow")]:
                with self.subTest(rows=rows, format=fmt):
                    self.assertEqual(svc.error(f"select repeat('x', 10000000) as v from range({rows})", format=fmt),
                                     refused)
            # A written statement's result is held whole, then handed out a
            # chunk at a time: a chunk the engine cannot copy out is an error,
            # never the end of a shorter result.
            self.assertEqual(svc.error("select repeat('x', 10000000) as v from range(14)", write=True),
                             "the result could not be read whole: the engine handed out 0 of its 14 rows "
                             "(out of memory?)")
            # Before: 1.5 GiB and 3 GiB. The bound leaves a wide margin.
            self.assertLess(peak_kib(svc.proc.pid), 768 * 1024)
            r = svc.query("select length(repeat('x', 10000000) || range) as n from range(30)", format="json")
            self.assertEqual(r["result"]["count"], 30)
            self.assertEqual(svc.query("select repeat('x', 10000000) as v from range(3)")["result"]["rows"], 3)

    def test_json_rows_count_their_text_against_the_reply_bound(self):
        # Under a 256 MiB budget a reply carries at most 32 MiB. Six million
        # control characters are 6 MB of values but 36 MB of JSON text, and
        # 8 MB of bytes are 16 MB as hex; the text is counted as it is written.
        too_big = "this result is larger than 33554432 bytes, the most one reply carries — select fewer rows or columns"
        escaped = "select repeat(chr(1), 6000000) as s"
        blobs = "select repeat('\\xff'::blob, 8000000) as b from range(3)"
        with Service(":memory:", env=fresh_env(VMR_DATA_MEMORY_LIMIT="256MB")) as svc:
            self.assertEqual(svc.error(escaped, format="json"), too_big)
            self.assertEqual(svc.error(blobs, format="json"), too_big)
            self.assertEqual(svc.query(escaped)["result"]["rows"], 1)  # the Arrow form: 6 MB
            self.assertEqual(len(svc.rows("select repeat(chr(1), 1000000) as s")[0]["s"]), 1000000)


if __name__ == "__main__":
    main()
