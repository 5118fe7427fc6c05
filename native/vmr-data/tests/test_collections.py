"""Declared collections through the real vmr_data over HTTP: collections.json,
writes and queries."""

import hashlib
import json
import os
import sqlite3
import threading
import time
import unittest

from collections_util import APP, STAMP, Base, Follower, Service  # noqa: F401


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
        # A file written under a second ago is read again at every call; wait
        # until its last write is older than that.
        path = os.path.join(svc.ns_dir, "collections.json")
        while time.time() - os.stat(path).st_mtime < 1.05:
            time.sleep(0.05)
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

    def test_a_failed_read_fails_the_write_and_numbers_are_read_under_the_write_lock(self):
        svc = self.service()
        follower = Follower(svc)
        svc.write("notes", {"op": "put", "doc": {"id": "a", "title": "x"}})
        follower.line()
        store = sqlite3.connect(os.path.join(svc.ns_dir, "records.sqlite"), isolation_level=None)
        path = "/ns/app/collections/notes/write"

        def put(pk):
            return svc.call("POST", path, {"writes": [{"op": "put", "doc": {"id": pk, "title": "y"}}]})

        # A cell that cannot be read fails the write instead of counting as absent.
        store.execute("UPDATE sync_cells SET hlc = NULL WHERE pk = 'a' AND column_name = '.title'")
        ops, changes = svc.ops(), svc.changes()
        self.assertEqual(put("a")[0], 400)
        self.assertEqual((svc.query("notes")[0]["title"], svc.ops(), svc.changes()), ("x", ops, changes))
        store.execute("DELETE FROM sync_cells WHERE pk = 'a' AND column_name = '.title'")

        # Another program holds the write lock and logs this device's next
        # operation number while the service waits for the lock: the service
        # reads its numbers under that lock, so it takes the one after.
        device = json.loads(svc.ops().splitlines()[-1])["device_key"]
        store.execute("BEGIN IMMEDIATE")
        reply = {}
        t = threading.Thread(target=lambda: reply.update(r=put("b")))
        t.start()
        time.sleep(0.3)
        seq = store.execute("SELECT max(seq) + 1 FROM sync_ops WHERE device_key = ?", (device,)).fetchone()[0]
        store.execute("INSERT INTO sync_ops VALUES (?, ?, '0000000000001-00000', 'c_other', 'z', 'put', "
                      "'{\"doc\":{}}', '')", (device, seq))
        store.execute("COMMIT")
        t.join()
        self.assertEqual(reply["r"][0], 200, reply["r"])
        self.assertEqual(json.loads(svc.ops().splitlines()[-1])["seq"], seq + 1)
        # Nobody was told of the failed write.
        svc.write("notes", {"op": "put", "doc": {"id": "c"}})
        told = []
        while "c" not in told:
            told += [r["_pk"] for r in follower.line()["rows"]]
        self.assertEqual(told, ["b", "c"])
        follower.close()
        store.close()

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

    def test_order_and_where_are_bounded(self):
        # An order of tens of thousands of keys or a `has` of hundreds of KB
        # held the namespace for minutes; they are refused before the lock.
        svc = self.service()
        svc.write("notes", *[{"op": "put", "doc": {"id": f"r{i}", "t": "x" * 100}} for i in range(50)])
        q = "/ns/app/collections/notes/query"
        fits_where = {"t": {"has": "x" * (32768 - len('{"t":{"has":""}}'))}}
        self.assertEqual(len(svc.query("notes", {"order": ["id"] * 32, "where": fits_where})), 0)
        refused = [
            ({"order": ["id"] * 33}, "query.order has 33 fields, more than the 32 a query may order by"),
            ({"order": [f"f{i}" for i in range(50000)]},
             "query.order has 50000 fields, more than the 32 a query may order by"),
            ({"where": {"t": {"has": "x" * (32768 - len('{"t":{"has":""}}') + 1)}}},
             "query.where is 32769 bytes of JSON, more than the 32768 a query may carry"),
            ({"where": {"t": {"has": "y" * 300000}}},
             "query.where is 300016 bytes of JSON, more than the 32768 a query may carry"),
            ({"where": {"id": {"in": [f"r{i}" for i in range(10000)]}}, "order": ["id"] * 40, "limit": -1},
             "query.order has 40 fields, more than the 32 a query may order by; query.limit is a whole number; "
             "query.where is 78905 bytes of JSON, more than the 32768 a query may carry"),
        ]
        for body, want in refused:
            self.assertEqual(svc.error(q, body), want, str(body)[:80])
        self.assertEqual(len(svc.query("notes", {"where": {"t": {"has": "X"}}, "order": ["-id"]})), 50)

    def test_every_write_path_is_seen_by_the_next_query(self):
        svc = self.service(declare={"collections": dict(APP["collections"], later={"policy": "append"})})
        other = self.service("b", declare={"collections": dict(APP["collections"], later={"policy": "lww", "key": "id"})})
        store = sqlite3.connect(os.path.join(svc.ns_dir, "records.sqlite"))

        def rows(coll="notes"):
            return [(r["id"], r.get("v")) for r in svc.query(coll, {"order": ["id"]})]

        def foreign(sql, *args):  # another program writing the store file
            store.execute(sql, args)
            store.commit()

        svc.write("notes", {"op": "put", "doc": {"id": "a", "v": 1}})
        self.assertEqual(rows(), [("a", 1)])
        steps = [
            (lambda: svc.write("notes", {"op": "put", "doc": {"id": "a", "v": 2}}, {"op": "put", "doc": {"id": "b"}}),
             [("a", 2), ("b", None)]),
            (lambda: svc.write("notes", {"op": "remove", "pk": "b"}), [("a", 2)]),
            (lambda: (other.write("notes", {"op": "put", "doc": {"id": "c", "v": 3}}), svc.apply(other.ops())),
             [("a", 2), ("c", 3)]),
            (lambda: foreign("UPDATE c_notes SET doc = ? WHERE pk = 'a'", '{"id":"a","v":9}'), [("a", 9), ("c", 3)]),
            # Another program's write just before one of ours: both are seen.
            (lambda: (foreign("DELETE FROM c_notes WHERE pk = 'c'"), svc.write("notes", {"op": "put", "doc": {"id": "d"}})),
             [("a", 9), ("d", None)]),
            (lambda: foreign("INSERT INTO c_notes VALUES ('e', '{\"id\":\"e\"}', '0000000000001-00000', NULL, NULL, "
                             "'0000000000001-00000')"), [("a", 9), ("d", None), ("e", None)]),
        ]
        for i, (write, want) in enumerate(steps):
            write()
            self.assertEqual(rows(), want, i)
        # Held operations applied when a declaration takes them.
        other.write("later", {"op": "put", "doc": {"id": "x", "v": 1}})
        self.assertEqual(svc.apply(other.ops())["held"], 1)
        self.assertEqual(rows("later"), [])
        svc.declare({"collections": dict(APP["collections"], later={"policy": "lww", "key": "id"})})
        self.assertEqual(rows("later"), [("x", 1)])
        store.close()

    def test_mixed_kinds_return_every_row_once(self):
        svc = self.service()
        values = [1, "x", "3", None, True, 2.5, "", "10", "9", False, [1], {"a": 1}] * 2
        svc.write("notes", *[{"op": "put", "doc": {"id": f"r{i:02}", "v": v}} for i, v in enumerate(values)])
        for order in (["v"], ["-v", "id"]):
            rows = svc.query("notes", {"order": order})
            self.assertEqual(sorted(r["id"] for r in rows), [f"r{i:02}" for i in range(len(values))])


if __name__ == "__main__":
    unittest.main()
