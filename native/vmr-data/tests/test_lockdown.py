"""What a client's SQL can reach, tried over HTTP with grant tokens against a
real vmr_data process and real files: the files a namespace runs on, the
data root, paths widened through attach.json, the spill directories, and
single-file mode served with grants."""

import hashlib
import json
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from test_http_front import Service, request

NAMESPACE_FILES = ["app.duckdb", "app.duckdb.wal", "records.sqlite", "records.sqlite-wal", "records.sqlite-shm",
                   "device-key", "attach.json", "collections.json"]
ROOT_FILES = ["token", "grants.json", "vmr-data.lock"]


def snapshot(paths):
    out = {}
    for p in paths:
        try:
            with open(p, "rb") as f:
                out[p] = hashlib.sha256(f.read()).hexdigest()
        except FileNotFoundError:
            out[p] = None
    return out


def make_parquet(path):
    """Writes a one-row Parquet file with a scratch vmr_data on standard input."""
    cmd = {"id": 1, "method": "query", "params": {"sql": f"copy (select 7 as a) to '{path}' (format parquet)",
                                                   "write": True}}
    p = subprocess.run([os.environ["VMR_DATA_BIN"], "serve", ":memory:"], input=(json.dumps(cmd) + "\n").encode(),
                       capture_output=True, timeout=60)
    assert os.path.exists(path), p.stdout + p.stderr


class Client:
    def __init__(self, svc):
        self.svc = svc

    def token(self, app_id=None):
        if app_id is None:
            return self.svc.token
        return hashlib.sha256((self.svc.token + "/" + app_id).encode()).hexdigest()

    def query(self, ns, sql, app=None, write=False):
        body = json.dumps({"sql": sql, "write": write}).encode()
        status, _, data = request(self.svc, "POST", f"/ns/{ns}/query", body,
                                  {"X-Velmora-Token": self.token(app), "Accept": "application/json"})
        return status, json.loads(data) if data else None

    def refused(self, ns, sql, app=None, write=False):
        status, reply = self.query(ns, sql, app, write)
        assert status != 200, f"{sql!r} answered 200: {reply}"
        return reply["error"]["message"]

    def rows(self, ns, sql, app=None, write=False):
        status, reply = self.query(ns, sql, app, write)
        assert status == 200, f"{sql!r} failed: {reply}"
        return reply["rows"]


class NamespaceLockdown(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.user = tempfile.mkdtemp(prefix="vmr-lockdown-")
        cls.data = os.path.join(cls.user, "data")
        cls.spill = os.path.join(cls.user, "spill")
        for ns in ("velmora", "notes", "other", "climb"):
            os.makedirs(os.path.join(cls.data, "namespaces", ns))
        # links a user left inside a namespace directory, leading out of it
        cls.outside = os.path.join(cls.user, "outside")
        os.makedirs(cls.outside)
        with open(os.path.join(cls.outside, "secret.csv"), "w") as f:
            f.write("s\nhidden\n")
        os.symlink(cls.outside, os.path.join(cls.data, "namespaces", "notes", "out"))
        os.symlink(os.path.join(cls.outside, "secret.csv"), os.path.join(cls.data, "namespaces", "notes", "s.csv"))
        os.symlink(cls.data, os.path.join(cls.data, "namespaces", "notes", "root"))
        # geodata out of the namespace, reached through links: a file, a
        # directory, and the attribute file beside a shapefile
        with open(os.path.join(cls.outside, "g.geojson"), "w") as f:
            json.dump({"type": "FeatureCollection", "features": [{"type": "Feature", "properties": {"n": 1},
                       "geometry": {"type": "Point", "coordinates": [1, 2]}}]}, f)
        subprocess.run(["ogr2ogr", "-f", "ESRI Shapefile", os.path.join(cls.outside, "p.shp"),
                        os.path.join(cls.outside, "g.geojson")], check=True, capture_output=True)
        notes = os.path.join(cls.data, "namespaces", "notes")
        os.symlink(os.path.join(cls.outside, "g.geojson"), os.path.join(notes, "g.geojson"))
        for ext in ("shp", "shx"):
            shutil.copy(os.path.join(cls.outside, "p." + ext), notes)
        os.symlink(os.path.join(cls.outside, "p.dbf"), os.path.join(notes, "p.dbf"))
        os.makedirs(os.path.join(notes, "inner"))
        shutil.copy(os.path.join(cls.outside, "g.geojson"), os.path.join(notes, "inner", "own.geojson"))
        os.makedirs(os.path.join(cls.data, "gis"))
        make_parquet(os.path.join(cls.data, "gis", "p.parquet"))
        # The data root's first component, for a climb hidden behind a wildcard.
        top, first = cls.data.split("/")[1], cls.data.split("/")[1][0]
        climb_path = f"/{top}/../[{first}]{top[1:]}/" + "/".join(cls.data.split("/")[2:]) + "/gis/*.parquet"
        with open(os.path.join(cls.data, "namespaces", "climb", "attach.json"), "w") as f:
            json.dump({"attach": [
                {"alias": "hidden_climb", "path": climb_path},
                {"alias": "relative_climb", "path": "gis/../../../*.parquet"},
                {"alias": "root_token", "path": "token", "kind": "parquet"},
                {"alias": "root_itself", "path": "*.parquet"},
                {"alias": "device_key", "path": "namespaces/velmora/device-key", "kind": "parquet"},
                {"alias": "all_namespaces", "path": "namespaces/*/x.parquet"},
                {"alias": "wild_dir", "path": "gis/*/p.parquet"},
                {"alias": "parcels", "path": "gis/*.parquet"},
                {"alias": "store", "path": "namespaces/velmora/records.sqlite", "read_only": False},
                {"alias": "other_db", "path": "namespaces/other/app.duckdb", "read_only": False},
                {"alias": "other_db_read", "path": "namespaces/other/app.duckdb"},
                {"alias": "other_dir_db", "path": "namespaces/other/made.db", "read_only": False},
                {"alias": "root_token_db", "path": "token", "kind": "duckdb"},
                {"alias": "device_key_db", "path": "namespaces/velmora/device-key", "kind": "sqlite"},
                {"alias": "linked_root_db", "path": "namespaces/notes/root/made.duckdb", "read_only": False},
                {"alias": "made_outside", "path": os.path.join(cls.user, "made.duckdb"), "read_only": False},
                {"alias": "made_outside_sqlite", "path": os.path.join(cls.outside, "made.sqlite"),
                 "read_only": False},
                {"alias": "scratch", "path": "gis/scratch.duckdb", "read_only": False},
            ]}, f)
        with open(os.path.join(cls.data, "grants.json"), "w") as f:
            json.dump({"apps": [
                {"id": "reader", "namespaces": ["velmora", "notes", "other", "climb"]},
                {"id": "writer", "namespaces": [{"name": n, "mode": "rw"} for n in ("notes", "other", "climb")]},
            ]}, f)
        cls.svc = Service(["--port", "0"], env={"VELMORA_ROOT": cls.user, "VMR_DATA_TEMP_DIR": cls.spill})
        cls.c = Client(cls.svc)
        # A tracked write makes the records store, its WAL and the device key.
        status, _, data = request(cls.svc, "POST", "/ns/velmora/records/contacts_person",
                                  json.dumps({"id": "p1", "columns": {"display_name": "Ada"}}).encode(),
                                  {"X-Velmora-Token": cls.svc.token})
        assert status == 200, data

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()
        shutil.rmtree(cls.user, ignore_errors=True)

    def ns_dir(self, ns):
        return os.path.join(self.data, "namespaces", ns)

    def test_files_a_namespace_runs_on_are_no_copy_target(self):
        targets = [os.path.join(self.ns_dir(ns), f) for ns in ("velmora", "notes") for f in NAMESPACE_FILES]
        targets += [os.path.join(self.data, f) for f in ROOT_FILES]
        self.c.rows("notes", "create table if not exists t as select 1 as a", app="writer", write=True)
        before = snapshot(targets)
        for target in targets:
            copy = f"copy (select repeat('0', 64) as k) to '{target}' (header false)"
            with self.subTest(target=target):
                # a read-only token, through EXPLAIN ANALYZE, on either namespace
                for ns in ("velmora", "notes"):
                    self.c.refused(ns, "explain analyze " + copy, app="reader")
                # a token with write access, as a write
                self.c.refused("notes", copy, app="writer", write=True)
                self.c.refused("notes", "explain analyze " + copy, app="writer", write=True)
        for sql in [f"export database '{self.ns_dir('notes')}'", f"copy t to '{self.ns_dir('notes')}/t.csv'",
                    f"copy t to '{self.ns_dir('notes')}' (format csv, partition_by (a), overwrite)"]:
            with self.subTest(sql=sql):
                self.c.refused("notes", sql, app="writer", write=True)
        self.assertEqual(snapshot(targets), before)
        self.assertFalse(os.path.exists(os.path.join(self.ns_dir("notes"), "t.csv")))
        # everything keeps serving
        self.assertEqual(self.c.rows("velmora", "select display_name from records.contacts_person"),
                         [{"display_name": "Ada"}])
        self.assertEqual(self.c.rows("notes", "select a from t", app="reader"), [{"a": 1}])

    def test_state_of_a_namespace_cannot_be_changed_through_a_read(self):
        cases = ["explain analyze set search_path = 'records'", "explain analyze pragma enable_profiling",
                 "select * from enable_logging(storage='file', storage_config={'path':'/nonexistent/x'})"]
        for sql in cases:
            with self.subTest(sql=sql):
                self.c.refused("velmora", sql, app="reader")
        self.assertEqual(self.c.rows("velmora", "select current_setting('search_path') as p"), [{"p": ""}])
        status, _, data = request(self.svc, "POST", "/ns/velmora/records/contacts_person",
                                  json.dumps({"id": "p2", "columns": {"display_name": "Bo"}}).encode(),
                                  {"X-Velmora-Token": self.svc.token})
        self.assertEqual(status, 200, data)

    def test_no_statement_runs_outside_the_rules_and_the_time_limit(self):
        breaks_logging = "select * from enable_logging(storage=''file'', storage_config={''path'':''/nonexistent/x''})"
        runs_long = "select sum(hash(i)) as s from range(12000000000) t(i)"
        hidden = [
            f"select * from json_execute_serialized_sql(json_serialize_sql('{breaks_logging}'))",
            f"select * from json_execute_serialized_sql(json_serialize_sql('{runs_long}'))",
            "select * from json_execute_serialized_sql(json_serialize_sql('select 42 as a'))",
            "select 1 as a where exists (from json_execute_serialized_sql(json_serialize_sql('select 1')))",
            "select * from query('from json_execute_serialized_sql(json_serialize_sql(''select 42 as a''))')",
            "select * from query(concat('select * from enable', '_logging()'))",
        ]
        for sql in hidden:
            with self.subTest(sql=sql):
                self.assertIn("is not allowed", self.c.refused("notes", sql, app="reader"))
                self.assertIn("is not allowed", self.c.refused("notes", sql, app="writer", write=True))
        # Stored by an app with write access, the call runs for no later reader.
        stored = {
            "stored_sql": "create or replace view stored_sql as "
                          "select * from json_execute_serialized_sql(json_serialize_sql('select 42 as a'))",
            "stored_logging": "create or replace view stored_logging as select * from disable_logging()",
            "stored_macro()": "create or replace macro stored_macro() as table "
                              "select * from json_execute_serialized_sql(json_serialize_sql('select 42 as a'))",
        }
        for name, create in stored.items():
            with self.subTest(stored=name):
                self.c.query("notes", create, app="writer", write=True)
                for app, write in (("reader", False), ("writer", True)):
                    self.assertIn("is not allowed", self.c.refused("notes", f"select * from {name}", app=app,
                                                                   write=write))
        # the namespace keeps serving, and so does the records namespace
        self.assertEqual(self.c.rows("notes", "select 1 as a", app="reader"), [{"a": 1}])
        status, _, data = request(self.svc, "POST", "/ns/velmora/records/contacts_person",
                                  json.dumps({"id": "p3", "columns": {"display_name": "Cy"}}).encode(),
                                  {"X-Velmora-Token": self.svc.token})
        self.assertEqual(status, 200, data)

    def test_attach_json_cannot_widen_what_sql_reads(self):
        status, _, data = request(self.svc, "GET", "/ns", b"", {"X-Velmora-Token": self.svc.token})
        self.c.rows("climb", "select 1 as a", app="reader")  # opens it
        status, _, data = request(self.svc, "GET", "/ns", b"", {"X-Velmora-Token": self.svc.token})
        climb = [n for n in json.loads(data)["namespaces"] if n["name"] == "climb"][0]
        results = {a["alias"]: a for a in climb["attachments"]}
        for alias in ("hidden_climb", "relative_climb", "root_token", "root_itself", "device_key",
                      "all_namespaces", "wild_dir", "other_db", "other_db_read", "other_dir_db", "root_token_db",
                      "device_key_db", "linked_root_db", "made_outside", "made_outside_sqlite"):
            with self.subTest(alias=alias):
                self.assertFalse(results[alias]["ok"], results[alias])
                self.assertNotIn("..", results[alias].get("path", ""))
        for made in [os.path.join(self.user, "made.duckdb"), os.path.join(self.outside, "made.sqlite"),
                     os.path.join(self.data, "made.duckdb"), os.path.join(self.ns_dir("other"), "made.db")]:
            self.assertFalse(os.path.exists(made), made)
        self.assertEqual((results["scratch"]["ok"], results["scratch"]["read_only"]), (True, False))
        self.assertTrue(results["parcels"]["ok"])
        self.assertEqual(self.c.rows("climb", "select a from parcels", app="reader"), [{"a": 7}])
        # nothing outside the namespace became readable
        for path in [os.path.join(self.data, "token"), os.path.join(self.data, "grants.json"), "/etc/hostname",
                     os.path.join(self.ns_dir("velmora"), "device-key")]:
            with self.subTest(path=path):
                self.assertIn("ermission", self.c.refused("climb", f"select content from read_text('{path}')",
                                                          app="reader"))
        # another namespace's records store is attached read-only
        self.assertEqual((results["store"]["ok"], results["store"]["read_only"]), (True, True))
        self.c.refused("climb", "create table store.evil (a int)", app="writer", write=True)
        self.c.refused("climb", "delete from store.contacts_person", app="writer", write=True)
        self.assertEqual(self.c.rows("velmora", "select count(*) as n from records.contacts_person where id = 'p1'"),
                         [{"n": 1}])

    def test_links_inside_a_namespace_do_not_lead_out_of_it(self):
        notes = self.ns_dir("notes")
        for sql in [f"select * from read_csv('{notes}/out/secret.csv')", f"select * from read_csv('{notes}/s.csv')",
                    f"select * from glob('{notes}/out/*')", f"select content from read_text('{notes}/root/token')",
                    f"select * from read_csv('{notes}/*/secret.csv')",
                    # the geodata reader opens files itself
                    f"select * from ST_Read('{notes}/g.geojson')", f"select * from ST_Read('{notes}/out/g.geojson')",
                    f"select * from ST_Read('{notes}/p.shp')"]:
            with self.subTest(sql=sql):
                self.c.refused("notes", sql, app="reader")
        # a pattern lists no entry of a directory that lies out of the namespace
        for pattern in (f"{notes}/*/*", f"{notes}/**", f"{notes}/*/*.csv", f"{notes}/[io]*/*"):
            with self.subTest(pattern=pattern):
                listed = [r["file"] for r in self.c.rows("notes", f"select file from glob('{pattern}')", app="reader")]
                self.assertFalse([f for f in listed if "/out/" in f or "/root/" in f], listed)
        self.assertIn(f"{notes}/inner/own.geojson",
                      [r["file"] for r in self.c.rows("notes", f"select file from glob('{notes}/*/*')", app="reader")])
        self.assertEqual(self.c.rows("notes", f"select n from ST_Read('{notes}/inner/own.geojson')", app="reader"),
                         [{"n": 1}])
        # nor does an import
        for path in (f"{notes}/g.geojson", f"{notes}/out/g.geojson", f"{notes}/p.shp"):
            with self.subTest(path=path):
                status, _, data = request(self.svc, "POST", "/ns/notes/call", json.dumps(
                    {"method": "import", "params": {"layer": "leak", "path": path}}).encode(),
                    {"X-Velmora-Token": self.c.token("writer")})
                self.assertNotEqual(status, 200, data)
        # the namespace's own files are reached as before
        self.c.rows("notes", "create table if not exists t as select 1 as a", app="writer", write=True)
        self.assertEqual(self.c.rows("notes", "select a from t", app="reader"), [{"a": 1}])

    def test_spill_and_records_files_are_private_to_their_namespace(self):
        dirs = {}
        for ns in ("notes", "other"):
            d = self.c.rows(ns, "select current_setting('temp_directory') as d", app="reader")[0]["d"]
            self.assertEqual(os.path.dirname(d), self.spill)
            self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o700)
            dirs[ns] = d
        self.assertNotEqual(dirs["notes"], dirs["other"])
        self.c.refused("other", f"select * from glob('{dirs['notes']}/*')", app="writer", write=True)
        self.c.refused("other", f"select * from read_csv('{dirs['notes']}/drop.csv')", app="reader")
        for f in ("records.sqlite", "records.sqlite-wal", "records.sqlite-shm"):
            p = os.path.join(self.ns_dir("velmora"), f)
            if os.path.exists(p):
                with self.subTest(file=f):
                    self.assertEqual(stat.S_IMODE(os.stat(p).st_mode), 0o600)
        # a namespace's database and its log, new or left by an earlier run, and its directory
        self.c.rows("other", "create table if not exists w as select 1 as a", app="writer", write=True)
        for ns in ("notes", "other", "velmora"):
            with self.subTest(ns=ns):
                self.assertEqual(stat.S_IMODE(os.stat(self.ns_dir(ns)).st_mode), 0o700)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.ns_dir(ns), "app.duckdb")).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.ns_dir("other"), "app.duckdb.wal")).st_mode), 0o600)


class SingleFileServedWithGrants(unittest.TestCase):
    def test_a_grant_reaches_no_more_than_in_a_namespace(self):
        d = tempfile.mkdtemp(prefix="vmr-single-")
        self.addCleanup(shutil.rmtree, d, True)
        outside = tempfile.mkdtemp(prefix="vmr-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        with open(os.path.join(outside, "secret.csv"), "w") as f:
            f.write("s\nhidden\n")
        with open(os.path.join(d, "mine.csv"), "w") as f:
            f.write("a\n1\n")
        grants = os.path.join(d, "g.json")
        with open(grants, "w") as f:
            json.dump([{"id": "reader", "namespaces": ["default"]}], f)
        # The database sits in a home directory that also holds the user root.
        os.makedirs(os.path.join(d, "tmp"))
        os.makedirs(os.path.join(d, "user", "data"))
        with open(os.path.join(d, "user", "data", "token"), "w") as f:
            f.write("0" * 64 + "\n")
        with open(os.path.join(d, "tmp", "shared.csv"), "w") as f:
            f.write("a\n2\n")
        svc = Service([os.path.join(d, "x.duckdb"), "--port", "0", "--grants", grants],
                      env={"VELMORA_ROOT": os.path.join(d, "user")})
        c = Client(svc)
        try:
            c.rows("default", "create table t as select 1 as a", write=True)
            self.assertEqual(c.rows("default", "select a from t", app="reader"), [{"a": 1}])
            spill = c.rows("default", "select current_setting('temp_directory') as d", app="reader")[0]["d"]
            self.assertEqual(c.rows("default", f"select count(*) as n from glob('{spill}/*')", app="reader"), [{"n": 0}])
            for sql in [f"select * from read_csv('{outside}/secret.csv')", "select content from read_text('/etc/hostname')",
                        f"explain analyze load '{outside}/x.duckdb_extension'",
                        f"explain analyze copy (select 1) to '{outside}/w.csv'",
                        # nothing beside the database file
                        f"select a from read_csv('{d}/mine.csv')", f"select content from read_text('{grants}')",
                        f"select * from glob('{d}/*')", f"select content from read_text('{d}/user/data/token')",
                        f"select a from read_csv('{d}/tmp/shared.csv')"]:
                with self.subTest(sql=sql):
                    c.refused("default", sql, app="reader")
            # not even the root token writes files
            for sql in [f"copy (select 1) to '{outside}/w.csv'", f"copy (select 1) to '{d}/x.duckdb.wal'"]:
                with self.subTest(sql=sql):
                    c.refused("default", sql, write=True)
            self.assertEqual(os.listdir(outside), ["secret.csv"])
            # standard input shares the lockdown
            svc.proc.stdin.write((json.dumps({"id": 7, "method": "query", "params": {
                "sql": f"select * from read_csv('{outside}/secret.csv')"}}) + "\n").encode())
            svc.proc.stdin.flush()
            self.assertIn("error", json.loads(svc.proc.stdout.readline()))
        finally:
            log = svc.stop(timeout=30, kill_late=False)
        self.assertIn("standard input included", log)


class ReplyBound(unittest.TestCase):
    def test_a_reply_is_bounded_in_bytes_on_both_channels(self):
        d = tempfile.mkdtemp(prefix="vmr-reply-")
        self.addCleanup(shutil.rmtree, d, True)
        # a 256 MiB budget: one reply carries at most 32 MiB
        svc = Service([os.path.join(d, "x.duckdb"), "--port", "0"],
                      env={"VMR_DATA_MEMORY_LIMIT": "256MB", "VELMORA_ROOT": os.path.join(d, "user")})
        c = Client(svc)
        too_big = "this result is larger than 33554432 bytes, the most one reply carries — select fewer rows or columns"
        try:
            for sql in ["select repeat('x', 1000000) as s from range(40)",
                        "select repeat('x', 100) as s from range(400000) limit 400000"]:
                with self.subTest(sql=sql):
                    self.assertEqual(c.refused("default", sql), too_big)
                    self.assertEqual(c.refused("default", sql, write=True), too_big)
                    svc.proc.stdin.write((json.dumps({"id": 2, "method": "query", "params": {"sql": sql}}) + "\n").encode())
                    svc.proc.stdin.flush()
                    self.assertEqual(json.loads(svc.proc.stdout.readline())["error"]["message"], too_big)
            self.assertEqual(len(c.rows("default", "select repeat('x', 1000000) as s from range(3)")), 3)
        finally:
            svc.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
