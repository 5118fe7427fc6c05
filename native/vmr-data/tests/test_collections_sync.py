"""Collection operations between real vmr_data services: export and apply,
order-independent merges, held operations, and durability under SIGKILL."""

import hashlib
import json
import os
import threading
import time
import unittest

from collections_util import APP, STAMP, Base, Follower, Service  # noqa: F401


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
        self.assertEqual(a.query("notes"), [])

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

    def test_a_bad_operation_is_refused_alone_and_passes_to_no_one(self):
        a = self.service("a")
        b = self.service("b", declare=None)  # holds what it cannot apply yet
        c = self.service("c")
        a.write("notes", {"op": "put", "doc": {"id": "n", "title": "x"}})
        good = [json.loads(line) for line in a.ops().splitlines()]

        def op(seq, **kw):
            o = dict(good[0], seq=seq, pk="p%d" % seq, device_key="d" * 64)
            o.update(kw)
            return o

        bad = [op(1, columns={}), op(2, columns={"doc": "text"}), op(3, op="append", table_name="c_log", columns={})]
        body = "".join(json.dumps(o) + "\n" for o in bad + [op(4)]).encode()
        for svc, kept in ((b, "held"), (c, "applied")):
            r = svc.apply(body)
            self.assertEqual((r[kept], r["total"]), (1, 1), r)
            self.assertEqual(r["rejected"], ["a put write carries its row as `doc`, an object"] * 2 +
                             ["a append write carries its row as `doc`, an object"], r)
        # A content row whose key is not its content, where it is declared.
        blob = op(5, table_name="c_blobs", op="append", columns={"doc": {"k": 1}}, pk="0" * 64)
        r = c.apply(json.dumps(blob).encode())
        self.assertEqual(r["total"], 0)
        self.assertIn("SHA-256 of its canonical JSON", r["rejected"][0])
        # b passes on only what it kept, and later rounds go through.
        report = sync(b, c)
        self.assertEqual((report["skipped"], report["rejected"]), (1, []))
        self.assertEqual(sync(a, c)["applied"], 1)
        self.assertEqual(sorted(r["_pk"] for r in c.query("notes")), ["n", "p4"])

    def test_positions_no_honest_device_could_have_written_are_refused(self):
        a, b = self.service("a"), self.service("b")
        # Many local-only writes between two that leave: the receiver sees
        # the writer's operations numbered without a gap.
        a.write("notes", {"op": "put", "doc": {"id": "n1"}})
        a.write("local", *[{"op": "append", "doc": {"i": i}} for i in range(300)])
        a.write("notes", {"op": "put", "doc": {"id": "n2"}})
        shipped = [json.loads(line) for line in a.ops().splitlines()]
        self.assertEqual([o["seq"] for o in shipped], [1, 2])
        self.assertEqual(sync(a, b)["applied"], 2)
        own = shipped[0]["device_key"]
        forged = dict(shipped[0], seq=3, pk="forged")
        far = dict(shipped[0], device_key="e" * 64, seq=9000, pk="far")
        r = a.apply("".join(json.dumps(o) + "\n" for o in shipped + [forged, far]).encode())
        self.assertEqual((r["skipped"], r["total"]), (2, 2), r)
        self.assertIn("own key", r["rejected"][0])
        self.assertIn("too far past", r["rejected"][1])
        local_only = hashlib.sha256(("local-only writes of " + own).encode()).hexdigest()
        self.assertEqual(a.json("GET", "/ns/app/sync/state")["have"], {own: 2, local_only: 300})


class FirstRouteAfterStart(Base):
    """Whichever sync route comes first after a start finds the namespace open
    completely: records store attached, operation log made, collections ready."""

    def test_each_sync_route_answers_as_the_first_route_after_a_start(self):
        a, b = self.service("a"), self.service("b")
        held = self.service("held", declare=None)
        a.write("notes", {"op": "put", "doc": {"id": "n", "title": "x"}})
        ops = a.ops()
        device = json.loads(ops)["device_key"]
        self.assertEqual(held.apply(ops)["held"], 1)
        empty = {"have": {}, "since": ""}
        state = {"have": {device: 1}, "since": f"{device}:1"}
        no_conflicts = {"conflicts": [], "count": 0}
        resolve = json.dumps({"pk": f"{device}:1", "choice": "keep_local"}).encode()
        cases = [
            # service, method, route, body, status, answer
            (a, "GET", "sync/state", None, 200, state),
            (a, "GET", "sync/conflicts", None, 200, no_conflicts),
            (a, "GET", "sync/ops", None, 200, ops),
            (a, "POST", "sync/conflicts", resolve, 400, f"no open conflict on `{device}:1`"),
            (b, "GET", "sync/state", None, 200, empty),
            (b, "GET", "sync/conflicts", None, 200, no_conflicts),
            (b, "POST", "sync/apply", ops, 200, 1),
            (b, "GET", "sync/state", None, 200, state),
            # Operations held for collections not declared (yet) stay reachable.
            (held, "GET", "sync/state", None, 200, state),
            (held, "GET", "sync/conflicts", None, 200, no_conflicts),
            (held, "GET", "sync/ops", None, 200, ops),
        ]
        for svc, method, route, body, status, answer in cases:
            with self.subTest(service=os.path.basename(svc.user), method=method, route=route):
                svc.stop()
                svc.start()
                got, payload = svc.call(method, f"/ns/app/{route}", raw=body)
                self.assertEqual(got, status, payload)
                if route == "sync/ops":
                    self.assertEqual(payload, answer)
                elif route == "sync/apply":
                    self.assertEqual(json.loads(payload)["applied"], answer, payload)
                elif status == 400:
                    self.assertEqual(json.loads(payload)["error"]["message"], answer)
                else:
                    self.assertEqual(json.loads(payload), answer)

    def test_tracked_operations_are_refused_alone_in_a_collections_namespace(self):
        a, b = self.service("a"), self.service("b")
        a.write("notes", {"op": "put", "doc": {"id": "n", "title": "x"}})
        tracked = json.dumps({"columns": {"display_name": "x"}, "device_key": "d" * 64, "hlc": "0000000000001-00000",
                              "op": "upsert", "pk": "p", "seq": 1, "table_name": "contacts_person"})
        reply = b.apply((tracked + "\n").encode() + a.ops())
        self.assertEqual((reply["applied"], reply["rejected"]),
                         (1, ["`contacts_person` is not synced in this namespace: it keeps collections, "
                              "not tracked tables"]), reply)

    def test_a_namespace_without_records_says_so_on_every_sync_route(self):
        svc = self.service(declare=None)
        op = {"columns": {"display_name": "x"}, "device_key": "d" * 64, "hlc": "0000000000001-00000",
              "op": "upsert", "pk": "p", "seq": 1, "table_name": "contacts_person"}
        message = ("namespace `app` keeps no records: only `velmora` and a namespace that declares collections "
                   "(collections.json) have an operation log to sync")
        for method, route, body in [("GET", "sync/state", None), ("GET", "sync/ops", None),
                                    ("GET", "sync/conflicts", None), ("POST", "sync/apply", json.dumps(op).encode()),
                                    ("POST", "sync/conflicts", b'{"pk":"a:1","choice":"keep_local"}')]:
            with self.subTest(method=method, route=route):
                status, payload = svc.call(method, f"/ns/app/{route}", raw=body)
                self.assertEqual((status, json.loads(payload)["error"]["message"]), (400, message))
        # A declaration written while the service runs counts from the next route.
        svc.declare(APP)
        self.assertEqual(svc.json("GET", "/ns/app/sync/state"), {"have": {}, "since": ""})


class Durability(Base):
    def test_sigkill_loses_no_acknowledged_write(self):
        svc = self.service()
        acked = []
        stop = threading.Event()

        def writer():
            i = 0
            while not stop.is_set():
                try:
                    svc.write("log", *[{"op": "append", "pk": f"w{i}-{j}", "doc": {}} for j in range(5)])
                except Exception:
                    return
                acked.append(i)
                i += 1

        t = threading.Thread(target=writer)
        t.start()
        deadline = time.time() + 60
        # Some batches acknowledged, and the writer on to later ones: kill it mid-write.
        while len(acked) < 6 and time.time() < deadline:
            time.sleep(0.05)
        svc.stop(kill=True)
        stop.set()
        t.join()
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
