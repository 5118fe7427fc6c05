"""Declared collections through the real vmr_data over HTTP: collections.json,
writes, queries, the change stream and replication between data roots."""

import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("VMR_DATA_BIN", "vmr_data")

APP = {"collections": {"notes": {"policy": "lww", "key": "id"}, "log": {"policy": "append"},
                       "blobs": {"policy": "content"}, "local": {"policy": "append", "replicate": False}}}
STAMP = r"^\d{13}-\d{5}$"


class Service:
    """`vmr_data serve --port 0` on a data root under VELMORA_ROOT."""

    def __init__(self, user_root, declare=APP, ns="app"):
        self.user = user_root
        self.data = os.path.join(user_root, "data")
        self.ns_dir = os.path.join(self.data, "namespaces", ns)
        os.makedirs(self.ns_dir, exist_ok=True)
        if declare is not None:
            self.declare(declare)
        self.start()

    def start(self):
        env = dict(os.environ, VELMORA_ROOT=self.user)
        self.proc = subprocess.Popen([BIN, "serve", "--port", "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("no ready line: " + self.proc.stderr.read().decode())
        ready = json.loads(line)
        self.port, self.token = ready["http_port"], ready["http_token"]

    def declare(self, value, text=None):
        path = os.path.join(self.ns_dir, "collections.json")
        with open(path, "w") as f:
            f.write(text if text is not None else json.dumps(value))

    def call(self, method, path, body=None, raw=None):
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else b"")
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request(method, path, data, {"X-Velmora-Token": self.token})
        r = c.getresponse()
        payload = r.read()
        c.close()
        return r.status, payload

    def json(self, method, path, body=None, raw=None, expect=200):
        status, payload = self.call(method, path, body, raw)
        assert status == expect, (status, payload)
        return json.loads(payload)

    def error(self, path, body=None, raw=None, expect=400):
        return self.json("POST", path, body, raw, expect=expect)["error"]["message"]

    def write(self, coll, *writes, ns="app", expect=200):
        return self.json("POST", f"/ns/{ns}/collections/{coll}/write", {"writes": list(writes)}, expect=expect)

    def query(self, coll, body=None, ns="app"):
        return self.json("POST", f"/ns/{ns}/collections/{coll}/query", body if body is not None else {})["rows"]

    def sql(self, sql, ns="app"):
        return self.json("POST", f"/ns/{ns}/query", {"sql": sql, "format": "json"})["rows"]

    def changes(self, since="", ns="app"):
        status, payload = self.call("GET", f"/ns/{ns}/changes?follow=0&since={since}")
        assert status == 200, payload
        return [json.loads(l) for l in payload.decode().splitlines() if l]

    def ops(self, since="", ns="app"):
        status, payload = self.call("GET", f"/ns/{ns}/sync/ops?since={since}")
        assert status == 200, payload
        return payload

    def apply(self, body, ns="app"):
        return self.json("POST", f"/ns/{ns}/sync/apply", raw=body)

    def stop(self, kill=False):
        if kill:
            self.proc.send_signal(signal.SIGKILL)
        else:
            try:
                self.proc.stdin.write(b'{"id":1,"method":"close"}\n')
                self.proc.stdin.flush()
            except BrokenPipeError:
                pass
        self.proc.wait(20)
        self.log = self.proc.stderr.read().decode()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            f.close()
        return self.log


class Follower:
    """A raw-socket follower of /changes that reads chunk by chunk."""

    def __init__(self, svc, since="", ns="app", rcvbuf=None):
        self.s = socket.socket()
        if rcvbuf:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.s.connect(("127.0.0.1", svc.port))
        self.s.settimeout(30)
        self.s.sendall(f"GET /ns/{ns}/changes?since={since} HTTP/1.1\r\nHost: x\r\n"
                       f"X-Velmora-Token: {svc.token}\r\n\r\n".encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.s.recv(65536)
        self.head, _, self.buf = self.buf.partition(b"\r\n\r\n")

    def _need(self, n):
        while len(self.buf) < n:
            got = self.s.recv(1 << 20)
            if not got:
                raise EOFError
            self.buf += got

    def chunk(self):
        """The payload of the next chunk (b"" for the end chunk), checking its framing."""
        while b"\r\n" not in self.buf:
            self._need(len(self.buf) + 1)
        size_line, _, self.buf = self.buf.partition(b"\r\n")
        size = int(size_line, 16)
        assert size_line == b"%x" % size, size_line
        self._need(size + 2)
        data, self.buf = self.buf[:size], self.buf[size + 2:]
        return data

    def line(self):
        data = self.chunk()
        assert data.endswith(b"\n") and data.count(b"\n") == 1, data[:80]
        return json.loads(data)

    def close(self):
        self.s.close()


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.services = []

    def tearDown(self):
        for s in self.services:
            if s.proc.poll() is None:
                s.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def service(self, name="a", **kw):
        s = Service(os.path.join(self.tmp, name), **kw)
        self.services.append(s)
        return s


class Declarations(Base):
    def test_bad_files_answer_their_complaints(self):
        svc = self.service(declare=None)
        self.assertEqual(svc.error("/ns/app/collections/notes/write", {"writes": []}),
                         "this namespace declares no collections — the host writes namespaces/<ns>/collections.json")
        p = "collections.json: data.collections."
        q = "data.collections."
        cases = [
            ("[]", "collections.json: data must be { collections: { name: { policy } } }"),
            ('{"collections": null}', "collections.json: data must be { collections: { name: { policy } } }"),
            ('{"collections": {}, "version": 1}', 'collections.json: data: unknown key "version"'),
            ('{"collections": {"Notes": {"policy": "lww"}}}', p + "Notes: a name is lowercase letters, digits and _"),
            ('{"collections": {"a": {"policy": "append", "key": null}}}',
             p + "a: only lww names a key (append and content keys are given)"),
            ('{"collections": {"a": {"policy": "lww", "key": 5}}}', p + "a: an lww collection names its key field"),
            ('{"collections": {"a": {"policy": "set", "key": "x"}}}',
             p + "a.policy must be one of append, lww, content; " + q +
             "a: only lww names a key (append and content keys are given)"),
            ('{"collections": {"a": {"policy": "append", "replicate": "no", "search": ["x", ""], "extra": 1}}}',
             p + "a.replicate must be true or false; " + q + "a.search must be a list of fields; " + q +
             'a: unknown key "extra"'),
            ('{"collections": {"a": 7, "' + "b" * 65 + '": {}}}',
             p + "a must be { policy, … }; " + q + "b" * 65 + ": a name is lowercase letters, digits and _"),
        ]
        for text, want in cases:
            svc.declare(None, text)
            self.assertEqual(svc.error("/ns/app/collections/notes/query"), want, text)
        svc.declare(None, "{")
        self.assertTrue(svc.error("/ns/app/collections/notes/query").startswith("collections.json: "))
        # The service keeps serving; a valid file is taken at the next call.
        svc.declare(APP)
        self.assertEqual(svc.query("notes"), [])
        log = svc.stop()
        self.assertEqual(log.count("vmr-data: collections: 4 declared in "), 1, log)
        self.assertIn("collections: 4 declared in " + os.path.join(svc.ns_dir, "collections.json"), log)

    def test_same_size_rewrite_is_seen_and_unchanged_file_is_not_reread(self):
        svc = self.service(declare={"collections": {"aaaa": {"policy": "append"}}})
        svc.write("aaaa", {"op": "append", "pk": "1", "doc": {}})
        svc.declare({"collections": {"bbbb": {"policy": "append"}}})  # same size, same second
        svc.write("bbbb", {"op": "append", "pk": "1", "doc": {}})
        self.assertEqual(svc.error("/ns/app/collections/aaaa/query"), "no collection `aaaa` in this namespace")
        time.sleep(1.1)
        for _ in range(3):
            svc.query("bbbb")
        log = svc.stop()
        self.assertEqual(log.count("collections: 1 declared in"), 2, log)

    def test_sql_reads_the_store_and_never_writes_it(self):
        svc = self.service()
        # The very first request is SQL: it loads the declarations first.
        self.assertEqual(svc.error("/ns/app/query", {"sql": "create table t (a int)", "write": True}),
                         "managed records accept writes only through the tracked records API; "
                         "use a separate namespace for scratch SQL")
        svc.write("notes", {"op": "put", "doc": {"id": "a", "title": "x"}})
        rows = svc.sql("select pk, doc from records.c_notes")
        self.assertEqual(rows, [{"pk": "a", "doc": '{"id":"a","title":"x"}'}])


class Writes(Base):
    def test_replies_keys_and_groups(self):
        svc = self.service()
        r = svc.write("notes", {"op": "put", "doc": {"id": "a", "title": "x"}})
        self.assertEqual(r["removed"], [])
        self.assertRegex(r["rows"][0]["_at"], STAMP)
        self.assertEqual(r, {"removed": [], "rows": [{"_at": r["rows"][0]["_at"], "_pk": "a", "id": "a", "title": "x"}]})
        # The same value again changes no field but is the row's newest
        # operation: the row is stored with its new stamp.
        again = svc.write("notes", {"op": "put", "doc": {"id": "a", "title": "x"}})["rows"]
        self.assertEqual([r["title"] for r in again], ["x"])
        self.assertGreater(again[0]["_at"], r["rows"][0]["_at"])
        self.assertEqual(svc.write("notes", {"op": "put", "doc": {"id": 5}})["rows"][0]["_pk"], "5")
        self.assertEqual(svc.write("notes", {"op": "put", "pk": "b", "doc": {}})["rows"][0]["id"], "b")
        self.assertEqual(svc.write("notes", {"op": "remove", "pk": "b"}), {"removed": ["b"], "rows": []})

        r = svc.write("blobs", {"op": "append", "doc": {"b": 1, "a": "x"}})
        self.assertEqual(r["rows"][0]["_pk"], "cdab067e9f3beb32d1252cfd63e492592fecbf591b0d08cadb24bb17f3864246")
        self.assertEqual(r["rows"][0]["_pk"], hashlib.sha256(b'{"a":"x","b":1}').hexdigest())

        with open(os.path.join(svc.ns_dir, "device-key")) as f:
            device = f.read().strip()
        rows = svc.write("log", *[{"op": "append", "doc": {"n": i}} for i in range(3)])["rows"]
        seq = int(rows[0]["_pk"].split(":")[1])
        self.assertEqual([r["_pk"] for r in rows], [f"{device}:{seq + i}" for i in range(3)])
        self.assertEqual({r["_group"] for r in rows}, {f"g:{device}:{seq}"})
        rows = svc.write("log", {"op": "append", "doc": {}, "group": 7}, {"op": "append", "doc": {}})["rows"]
        self.assertTrue(all("_group" not in r for r in rows))
        rows = svc.write("log", {"op": "append", "doc": {}, "group": None}, {"op": "append", "doc": {}})["rows"]
        self.assertEqual(len({r["_group"] for r in rows}), 1)
        self.assertNotIn("_group", svc.write("log", {"op": "append", "doc": {}})["rows"][0])
        self.assertEqual(svc.write("log", {"op": "append", "pk": 7, "doc": {}})["rows"][0]["_pk"], "7")
        self.assertEqual(svc.write("log", {"op": "append", "pk": 7, "doc": {"again": 1}}), {"removed": [], "rows": []})

    def test_refusals_leave_nothing(self):
        svc = self.service()
        w = "/ns/app/collections/{}/write"
        cases = [
            ("notes", {"writes": 1}, "a write is { writes: [{ op, pk?, doc?, group? }] }"),
            ("nope", {"writes": []}, "no collection `nope` in this namespace"),
            ("notes", {"writes": [{"op": "append", "doc": {}}]}, "notes is an lww collection: put, not append"),
            ("log", {"writes": [{"op": "put", "doc": {}}]}, "log is an append collection: rows never change"),
            ("blobs", {"writes": [{"op": "remove", "pk": "x"}]}, "blobs is a content collection: rows never change"),
            ("log", {"writes": [{"op": "update"}]}, "op must be append, put or remove, not `update`"),
            ("log", {"writes": [5]}, "op must be append, put or remove, not ``"),
            ("notes", {"writes": [{"op": "put", "doc": []}]}, "`doc` must be an object"),
            ("notes", {"writes": [{"op": "put", "pk": "a", "doc": {"id": "b"}}]},
             'notes: `pk` a and the doc\'s "id" b disagree'),
            ("notes", {"writes": [{"op": "put", "doc": {"t": 1}}]}, 'notes: a row needs its key "id"'),
            ("notes", {"writes": [{"op": "put", "pk": "a"}]}, "notes: `put` needs a `doc`"),
            ("blobs", {"writes": [{"op": "append"}]}, "blobs: a content row needs its `doc`"),
            ("blobs", {"writes": [{"op": "append", "pk": "ab", "doc": {}}]},
             "blobs: a content row's key is the hash of its doc, not the one given"),
            # The third write fails: the first two are not kept.
            ("notes", {"writes": [{"op": "put", "doc": {"id": "k1"}}, {"op": "put", "doc": {"id": "k2"}},
                                  {"op": "put", "doc": {}}]}, 'notes: a row needs its key "id"'),
        ]
        for coll, body, want in cases:
            self.assertEqual(svc.error(w.format(coll), body), want, body)
        self.assertEqual(svc.error(w.format("notes"), raw=b"{"),
                         svc.error(w.format("notes"), raw=b"{"))  # not JSON: refused before the call
        self.assertEqual(svc.sql("select count(*) as n from records.c_notes"), [{"n": 0}])
        self.assertEqual(svc.ops(), b"")


class Queries(Base):
    def test_rules(self):
        svc = self.service()
        docs = [{"id": "a", "n": 1.0, "t": "Joanna", "tags": ["a", "b", "c"], "s": "5"},
                {"id": "b", "n": 2, "t": "ΟΔΟΣ", "s": " 7 ", "x": None},
                {"id": "c", "n": "10", "t": "B", "s": "abc", "x": ""},
                {"id": "d", "t": "b", "s": True, "_pk": "spoof"}]
        svc.write("notes", *[{"op": "put", "doc": d} for d in docs])
        cases = [
            ({}, "abcd"), (None, "abcd"), ({"where": 5}, "abcd"), ({"where": []}, "abcd"),
            ({"where": {"n": 1}}, "a"), ({"where": {"s": "5"}}, "a"), ({"where": {"n": []}}, ""),
            ({"where": {"n": {"in": []}}}, ""), ({"where": {"n": {"in": [2, "10", [1]]}}}, "bc"),
            ({"where": {"n": {"zzz": 1}}}, "abcd"), ({"where": {"s": {"gt": 0}}}, "abd"),
            ({"where": {"x": {"gte": 0}}}, "bc"), ({"where": {"t": {"has": "ANN"}}}, "a"),
            ({"where": {"t": {"has": "οδος"}}}, "b"), ({"where": {"t": {"has": "ς"}}}, "b"),
            ({"where": {"t": {"has": ""}}}, "abcd"), ({"where": {"tags": {"has": "b,c"}}}, "a"),
            ({"where": {"t": {"gt": "a"}}}, "bd"), ({"where": {"_pk": {"lte": "b"}}}, "ab"),
            ({"order": ["-n"]}, "cbad"), ({"order": ["t"]}, "cadb"), ({"order": []}, "abcd"),
            ({"order": ["-missing"]}, "abcd"),
            ({"offset": 1, "limit": 1e20}, "bcd"), ({"offset": 1e300}, ""), ({"limit": 1.0}, "a"),
        ]
        for body, want in cases:
            got = "".join(r["id"] for r in svc.query("notes", body))
            self.assertEqual(got, want, body)
        self.assertEqual(svc.query("notes", {"where": {"id": "d"}})[0]["_pk"], "d")
        q = "/ns/app/collections/notes/query"
        errors = [
            ([], "a query is { where?, order?, limit?, offset? }"),
            ({"limit": -1}, "query.limit is a whole number"), ({"limit": 1.5}, "query.limit is a whole number"),
            ({"limit": None}, "query.limit is a whole number"), ({"offset": "1"}, "query.offset is a whole number"),
            ({"order": "t"}, 'query.order is a list of fields ("-field" = descending)'),
            ({"order": [1]}, 'query.order is a list of fields ("-field" = descending)'),
            ({"zz": 1, "limit": -1}, 'query: unknown key "zz"; query.limit is a whole number'),
        ]
        for body, want in errors:
            self.assertEqual(svc.error(q, body), want, body)

    def test_mixed_kinds_return_every_row_once(self):
        svc = self.service()
        values = [1, "x", "3", None, True, 2.5, "", "10", "9", False, [1], {"a": 1}] * 2
        svc.write("notes", *[{"op": "put", "doc": {"id": f"r{i:02}", "v": v}} for i, v in enumerate(values)])
        for order in (["v"], ["-v", "id"]):
            rows = svc.query("notes", {"order": order})
            self.assertEqual(sorted(r["id"] for r in rows), [f"r{i:02}" for i in range(len(values))])


class Feed(Base):
    def test_resuming_from_any_line_loses_nothing(self):
        svc = self.service()
        svc.write("notes", {"op": "put", "doc": {"id": "p1"}})
        svc.write("log", {"op": "append", "pk": "q1", "doc": {}})
        svc.write("notes", {"op": "put", "doc": {"id": "p2"}})
        svc.write("notes", {"op": "put", "doc": {"id": "p1", "v": 2}})
        lines = svc.changes()
        self.assertEqual([(l["collection"], [r["_pk"] for r in l["rows"]]) for l in lines],
                         [("log", ["q1"]), ("notes", ["p2", "p1"])])
        self.assertEqual(lines[1]["rows"][1]["v"], 2)
        seen = set()
        for line in lines:
            rest = svc.changes(line["at"])
            seen |= {r["_pk"] for l in rest for r in l["rows"]}
        self.assertEqual(svc.changes(lines[-1]["at"]), [])
        # Every row after each cursor: resuming after q1 still gets p1.
        self.assertEqual([r["_pk"] for l in svc.changes(lines[0]["at"]) for r in l["rows"]], ["p2", "p1"])
        svc.write("notes", {"op": "remove", "pk": "p2"})
        self.assertEqual(svc.changes(lines[-1]["at"])[0]["removed"], ["p2"])
        self.assertEqual(self.service("b", declare=None).changes(), [])

    def test_followers_get_commits_and_a_stalled_one_is_dropped(self):
        svc = self.service(ns="app")
        os.makedirs(os.path.join(svc.data, "namespaces", "other"))
        with open(os.path.join(svc.data, "namespaces", "other", "collections.json"), "w") as f:
            json.dump(APP, f)
        fast = Follower(svc)
        self.assertIn(b"Transfer-Encoding: chunked", fast.head)
        self.assertIn(b"Connection: close", fast.head)
        r = svc.write("notes", {"op": "put", "doc": {"id": "a"}}, {"op": "put", "doc": {"id": "b"}})
        line = fast.line()
        self.assertEqual(line["rows"], r["rows"])
        svc.write("notes", {"op": "put", "doc": {"id": "z"}}, ns="other")
        svc.write("log", {"op": "append", "pk": "x", "doc": {}})
        self.assertEqual(fast.line()["collection"], "log")  # nothing of `other` came in between
        fast.close()

        slow = Follower(svc, since=svc.changes()[-1]["at"], rcvbuf=4096)
        big = "x" * 100_000
        last = None
        for i in range(300):
            last = svc.write("notes", {"op": "put", "doc": {"id": f"k{i}", "big": big}})["rows"][0]["_at"]
        got = []
        while True:
            data = slow.chunk()
            if data == b"":
                break
            if data != b"\n":  # a heartbeat
                got.append(json.loads(data))
        self.assertLess(len(got), 300)
        self.assertEqual([l["rows"][0]["_pk"] for l in got], [f"k{i}" for i in range(len(got))])
        rest = svc.changes(got[-1]["at"])
        self.assertEqual([r["_pk"] for l in rest for r in l["rows"]], [f"k{i}" for i in range(len(got), 300)])
        self.assertEqual(rest[-1]["at"], last)
        slow.close()


def sync(src, dst, ns="app"):
    return dst.apply(src.ops(ns=ns), ns=ns)


class Replication(Base):
    def test_ops_replicate_with_the_same_rows(self):
        a, b = self.service("a"), self.service("b")
        follower = Follower(b)
        a.write("notes", {"op": "put", "doc": {"id": "n", "title": "x"}})
        a.write("log", {"op": "append", "doc": {"n": 1}}, {"op": "append", "doc": {"n": 2}})
        a.write("blobs", {"op": "append", "doc": {"k": 1}})
        a.write("local", {"op": "append", "doc": {"secret": 1}})
        self.assertNotIn(b"c_local", a.ops())
        report = sync(a, b)
        self.assertEqual((report["total"], report["applied"], report["rejected"]), (4, 4, []))
        for coll in ("notes", "log", "blobs"):
            self.assertEqual(a.query(coll), b.query(coll), coll)
        self.assertEqual(b.query("local"), [])
        got = [follower.line()["collection"] for _ in range(3)]
        self.assertEqual(sorted(got), ["blobs", "log", "notes"])
        self.assertEqual(sync(a, b)["skipped"], 4)
        follower.close()

    def test_lww_stamps_and_collisions_do_not_depend_on_arrival(self):
        a, b = self.service("a"), self.service("b")
        a.write("notes", {"op": "put", "doc": {"id": "n", "title": "x"}})
        time.sleep(0.01)
        b.write("notes", {"op": "put", "doc": {"id": "n", "title": "x"}})
        a.write("log", {"op": "append", "pk": "k", "doc": {"from": "a"}})
        b.write("log", {"op": "append", "pk": "k", "doc": {"from": "b"}})
        sync(a, b)
        sync(b, a)
        self.assertEqual(a.query("notes"), b.query("notes"))
        self.assertEqual(a.query("log"), b.query("log"))
        self.assertEqual(a.query("log")[0]["from"], "a")

    def test_bad_stamps_are_refused(self):
        a = self.service()
        op = {"columns": {"doc": {"id": "x"}}, "device_key": "d" * 64, "hlc": "1-0", "op": "put", "pk": "x",
              "seq": 1, "table_name": "c_notes"}
        r = a.apply(json.dumps(op).encode())
        self.assertEqual(r["rejected"], ["`hlc` must be 13 digits, a hyphen and 5 digits"])
        op.update(hlc="9999999999999-99998")
        self.assertEqual(a.apply(json.dumps(op).encode())["applied"], 1)  # its `seen` takes the last stamp
        self.assertEqual(a.error("/ns/app/collections/notes/write", {"writes": [{"op": "put", "doc": {"id": "y"}}]}),
                         "the collection clock cannot advance past 9999999999999-99999")

    def test_undeclared_ops_are_held_exported_and_applied_once_declared(self):
        a = self.service("a")
        b = self.service("b", declare={"collections": {"log": {"policy": "lww", "key": "id"}}})
        c = self.service("c", declare=None)
        a.write("notes", {"op": "put", "doc": {"id": "n", "v": 1}})
        a.write("log", {"op": "append", "pk": "k", "doc": {}})
        report = sync(a, b)
        self.assertEqual((report["held"], report["rejected"], report["total"]), (2, [], 2))
        a.write("notes", {"op": "put", "doc": {"id": "n", "v": 2}})
        self.assertEqual(sync(a, b)["held"], 1)
        self.assertEqual(sync(a, b)["skipped"], 3)
        # b passes them on although it applies none of them.
        self.assertEqual(sync(b, c)["held"], 3)
        follower = Follower(b)
        b.declare(APP)
        self.assertEqual(b.query("notes"), a.query("notes"))
        self.assertEqual(b.query("log"), a.query("log"))
        self.assertEqual(sorted(follower.line()["collection"] for _ in range(2)), ["log", "notes"])
        follower.close()
        c.declare(APP)
        self.assertEqual(c.query("notes")[0]["v"], 2)


class Durability(Base):
    def test_sigkill_loses_no_acknowledged_write(self):
        svc = self.service()
        import threading
        acked = []
        stop = threading.Event()

        def writer():
            i = 0
            while not stop.is_set():
                try:
                    r = svc.write("log", *[{"op": "append", "pk": f"w{i}-{j}", "doc": {}} for j in range(5)])
                except Exception:
                    return
                acked.append(i)
                i += 1

        t = threading.Thread(target=writer)
        t.start()
        time.sleep(1.0)
        svc.stop(kill=True)
        stop.set()
        t.join()
        last = svc.query  # noqa
        svc.start()
        pks = {r["_pk"] for r in svc.query("log")}
        for i in acked:
            self.assertTrue({f"w{i}-{j}" for j in range(5)} <= pks, i)
        batches = {pk.split("-")[0] for pk in pks}
        for b in batches:  # whole batches only
            self.assertEqual(sum(1 for pk in pks if pk.split("-")[0] == b), 5, b)
        before = max(r["_at"] for r in svc.query("log"))
        after = svc.write("log", {"op": "append", "doc": {}})["rows"][0]["_at"]
        self.assertGreater(after, before)
        self.assertGreater(len(acked), 0)


if __name__ == "__main__":
    unittest.main()
