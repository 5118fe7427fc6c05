"""Tracked records and replication through the real vmr_data over HTTP, as
the sync daemon drives them: the records namespace's store, tracked writes,
export (with its limit), apply and parked ledger collisions between two data
roots, the counts of an apply's report, the stamps an apply refuses, write
permission and the owner-only conflict route."""

import hashlib
import json
import os
import re
import shutil
import socket
import tempfile
import unittest

import test_http_front
import vmr_test

BIN = os.environ.get("VMR_DATA_BIN", "vmr_data")


class Service(vmr_test.Service):
    """`vmr_data serve <data root> --port 0`, started at once, with its ready line read."""

    def __init__(self, user_root):
        self.user = user_root
        self.data = os.path.join(user_root, "data")
        os.makedirs(os.path.join(self.data, "namespaces", "velmora"), exist_ok=True)
        super().__init__("--port", "0", env=dict(os.environ, VELMORA_ROOT=user_root), program=BIN)
        self.start()

    def call(self, method, path, body=None, raw=None):
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else b"")
        head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                f"X-Velmora-Token: {self.token}\r\nContent-Length: {len(data)}\r\n\r\n")
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(head.encode() + data)
            buf = b""
            while chunk := s.recv(65536):
                buf += chunk
        head, _, payload = buf.partition(b"\r\n\r\n")
        status = int(head.split(b" ")[1])
        return status, payload

    def json(self, method, path, body=None, raw=None, expect=200):
        status, payload = self.call(method, path, body, raw)
        assert status == expect, (status, payload)
        return json.loads(payload)

    def write(self, table, body, expect=200):
        return self.json("POST", f"/ns/velmora/records/{table}", body, expect=expect)

    def rows(self, sql):
        return self.json("POST", "/ns/velmora/query", {"sql": sql, "format": "json"})["rows"]

    def stop(self, kill=False):
        return super().stop(kill=kill, timeout=20, kill_late=False)


class RecordsOverHttp(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vmr-records-")
        self.a = Service(os.path.join(self.tmp, "a"))
        self.b = Service(os.path.join(self.tmp, "b"))

    def tearDown(self):
        for s in (self.a, self.b):
            if s.proc.poll() is None:
                s.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_store_writes_and_replication(self):
        a, b = self.a, self.b
        self.assertEqual(a.json("GET", "/ns/velmora/sync/state"), {"have": {}, "since": ""})

        body = {"id": "p1", "columns": {"display_name": "Ada"}}
        first = a.write("contacts_person", body)
        second = a.write("contacts_person", body)
        self.assertEqual((first["outcome"], second["outcome"]), ("applied", "applied"))
        self.assertEqual(second["op"]["seq"], first["op"]["seq"] + 1)
        self.assertEqual(a.rows("select id, display_name from contacts.person"), [{"id": "p1", "display_name": "Ada"}])

        key_file = os.path.join(a.data, "namespaces", "velmora", "device-key")
        with open(key_file, "rb") as f:
            key = f.read()
        self.assertRegex(key.decode(), r"^[0-9a-f]{64}\n$")
        entry = a.write("accounting_entry", {"columns": {"account": "cash", "amount_cents": -1250}})
        self.assertEqual(entry["key"], f"{key.decode().strip()}:3")
        err = a.write("accounting_entry", {"id": "x", "columns": {}}, expect=400)
        self.assertIn("assigned by the writing root", err["error"]["message"])

        # A's log replicates to B; B holds the same rows; A's own export is
        # skipped when it comes back.
        exported = a.call("GET", "/ns/velmora/sync/ops?since=")[1]
        self.assertEqual(exported.count(b"\n"), 3)
        report = b.json("POST", "/ns/velmora/sync/apply", raw=exported)
        self.assertEqual((report["total"], report["applied"], report["skipped"]), (3, 3, 0))
        self.assertEqual(b.rows("select id, display_name from contacts.person"), [{"id": "p1", "display_name": "Ada"}])
        self.assertEqual(b.json("GET", "/ns/velmora/sync/state"), a.json("GET", "/ns/velmora/sync/state"))
        again = a.json("POST", "/ns/velmora/sync/apply", raw=exported)
        self.assertEqual((again["total"], again["skipped"]), (3, 3))
        since = a.json("GET", "/ns/velmora/sync/state")["since"]
        self.assertEqual(a.call("GET", f"/ns/velmora/sync/ops?since={since}")[1], b"")

        # A second version of A's ledger entry reaches B: parked, then settled.
        op = json.loads(exported.splitlines()[-1])
        op["columns"]["memo"] = "edited elsewhere"
        parked = b.json("POST", "/ns/velmora/sync/apply", {"ops": [op]})
        self.assertEqual(parked["conflicts"], 1)
        listing = b.json("GET", "/ns/velmora/sync/conflicts")
        self.assertEqual(listing["count"], 1)
        self.assertEqual(listing["conflicts"][0]["versions"]["remote"]["memo"], "edited elsewhere")
        pk = listing["conflicts"][0]["pk"]
        taken = b.json("POST", "/ns/velmora/sync/conflicts", {"pk": pk, "choice": "take_remote"})
        self.assertEqual(taken, {"choice": "take_remote", "ok": True, "pk": pk})
        self.assertEqual(b.rows("select memo from accounting.entry"), [{"memo": "edited elsewhere"}])
        self.assertEqual(b.json("GET", "/ns/velmora/sync/conflicts"), {"conflicts": [], "count": 0})

        # Migrations ran once, with their log lines.
        a.stop()
        self.assertEqual(re.findall(r"velmora migration (\d) ", a.log), ["1", "2", "3", "4"])

    def test_apply_counts_every_accepted_operation_once(self):
        """applied + conflicts + held + skipped + stale = total over batches
        that mix every outcome, merged one at a time (a collection operation
        is in the batch) and set-based (none is); refusals stay out of total."""
        a, b = self.a, self.b
        a.write("accounting_entry", {"columns": {"account": "cash", "amount_cents": -1250}})
        entry = json.loads(a.call("GET", "/ns/velmora/sync/ops?since=")[1].splitlines()[-1])

        def op(device, seq, ms, pk, table="contacts_person", kind="upsert", columns=None):
            return {"columns": columns or {"display_name": pk}, "device_key": device, "hlc": "%013d-00000" % ms,
                    "op": kind, "pk": pk, "seq": seq, "table_name": table}

        d, e = "d" * 64, "e" * 64
        for n, with_collection in ((0, True), (1, False)):
            first = [entry, op(d, 1 + 10 * n, 1000 + n, "kept%d" % n), op(d, 2 + 10 * n, 5000, "later%d" % n)]
            report = b.json("POST", "/ns/velmora/sync/apply", {"ops": first})
            self.assertEqual((report["total"], report["rejected"]), (3, []), report)
            edited = dict(entry, columns=dict(entry["columns"], memo="edited %d" % n))
            mixed = [
                op(d, 3 + 10 * n, 6000, "new%d" % n),                 # applied
                edited,                                                # conflict: the same entry, other columns
                op(d, 1 + 10 * n, 1000 + n, "kept%d" % n),             # skipped: already in the log
                op(d, 3 + 10 * n, 6000, "new%d" % n),                 # skipped: twice in the batch
                op(e, 1 + 10 * n, 4000, "later%d" % n),                # stale: older than the row holds
                op("x" * 64, 1, 3000, "bad"),                          # refused: not a device key
            ]
            if with_collection:
                mixed.append(op(e, 2, 7000, "n1", table="c_notes", kind="put", columns={"doc": {"id": "n1"}}))
            body = "".join(json.dumps(o) + "\n" for o in mixed) + "not json\n"
            report = b.json("POST", "/ns/velmora/sync/apply", raw=body.encode())
            counted = {k: report[k] for k in ("applied", "conflicts", "held", "skipped", "stale")}
            self.assertEqual(counted, {"applied": 1, "conflicts": 1, "held": 1 if with_collection else 0,
                                       "skipped": 2, "stale": 1}, report)
            self.assertEqual(sum(counted.values()), report["total"], report)
            self.assertEqual(len(report["rejected"]), 2, report)


class RecordsWithGrants(unittest.TestCase):
    """Two data roots served with grants: write permission and the owner-only
    conflict route, export limits and stamps refused on apply."""


    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vmr-http-records-")
        cls.services = []
        for name in ("a", "b"):
            root = os.path.join(cls.dir, name)
            os.makedirs(os.path.join(root, "namespaces", "velmora"))
            with open(os.path.join(root, "grants.json"), "w") as f:
                json.dump([{"id": "suite-app", "kind": "suite"}, {"id": "viewer", "namespaces": ["velmora"]}], f)
            cls.services.append(test_http_front.Service([root, "--port", "0"]))
        cls.a, cls.b = cls.services

    @classmethod
    def tearDownClass(cls):
        for s in cls.services:
            s.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @staticmethod
    def call(svc, method, path, body=None, token=None):
        raw = json.dumps(body).encode() if isinstance(body, (dict, list)) else (body or b"")
        status, headers, data = test_http_front.request(svc, method, path, raw, {"X-Velmora-Token": token or svc.token})
        return status, dict(headers), data

    @staticmethod
    def app_token(svc, app_id):
        return hashlib.sha256((svc.token + "/" + app_id).encode()).hexdigest()

    def test_write_export_apply(self):
        status, _, data = self.call(self.a, "POST", "/ns/velmora/records/contacts_person",
                                    {"id": "p1", "columns": {"display_name": "Ada"}})
        self.assertEqual(status, 200, data)
        reply = json.loads(data)
        self.assertEqual((reply["ok"], reply["outcome"]), (True, "applied"))
        device = reply["op"]["device_key"]

        status, _, data = self.call(self.a, "GET", "/ns/velmora/sync/state")
        self.assertEqual(status, 200)
        state = json.loads(data)
        self.assertEqual(state["have"], {device: reply["op"]["seq"]})

        status, headers, ops = self.call(self.a, "GET", "/ns/velmora/sync/ops?since=")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/x-ndjson")
        self.assertEqual(headers["Cache-Control"], "no-store")
        lines = [json.loads(l) for l in ops.decode().splitlines()]
        self.assertEqual([l["pk"] for l in lines], ["p1"])

        # The vector of A covers everything: nothing more to export.
        since = state["since"]
        status, _, rest = self.call(self.a, "GET", "/ns/velmora/sync/ops?since=" + since.replace(":", "%3A"))
        self.assertEqual((status, rest), (200, b""))

        status, _, data = self.call(self.b, "POST", "/ns/velmora/sync/apply", ops)
        self.assertEqual(status, 200, data)
        status, _, data = self.call(self.b, "GET", "/ns/velmora/sync/state")
        self.assertIn(device, json.loads(data)["have"])
        status, _, data = self.call(self.b, "POST", "/ns/velmora/query",
                                    {"sql": "select display_name from contacts.person where id = 'p1'",
                                     "format": "json"})
        self.assertEqual(status, 200, data)
        self.assertEqual(json.loads(data)["rows"], [{"display_name": "Ada"}])

    def test_export_limit(self):
        # on B, whose log the other tests do not read whole
        def export(query):
            status, _, data = self.call(self.b, "GET", "/ns/velmora/sync/ops?" + query)
            return status, data

        _, _, data = self.call(self.b, "GET", "/ns/velmora/sync/state")
        since = json.loads(data)["since"].replace(":", "%3A")
        for pk in ("l1", "l2", "l3"):
            status, _, data = self.call(self.b, "POST", "/ns/velmora/records/contacts_person",
                                        {"id": pk, "columns": {"display_name": pk}})
            self.assertEqual(status, 200, data)
        status, tail = export("since=" + since)
        self.assertEqual(status, 200)
        self.assertEqual([json.loads(l)["pk"] for l in tail.decode().splitlines()], ["l1", "l2", "l3"])
        status, whole = export("since=")
        lines = whole.decode().splitlines(keepends=True)
        self.assertGreaterEqual(len(lines), 3)

        cases = [  # (query, expected body): the limit counts after the position filter
            ("since=" + since + "&limit=1", tail.decode().splitlines(keepends=True)[0].encode()),
            ("since=" + since + "&limit=2", "".join(tail.decode().splitlines(keepends=True)[:2]).encode()),
            ("since=" + since + "&limit=1000", tail),
            ("since=&limit=1", lines[0].encode()),
            ("limit=2&since=", "".join(lines[:2]).encode()),
            ("since=&limit=" + str(len(lines) + 5), whole),
        ]
        for query, body in cases:
            with self.subTest(query=query):
                self.assertEqual(export(query), (200, body))

        for bad in ("0", "-1", "", "abc", "1.5", "+3", "2x", "99999999999999999999"):
            with self.subTest(limit=bad):
                status, data = export("since=&limit=" + bad)
                self.assertEqual(status, 400, data)
                self.assertIn("limit", json.loads(data)["error"]["message"])

    def test_apply_refuses_stamps_of_another_form_or_far_ahead(self):
        def op(seq, hlc, name):
            return json.dumps({"device_key": "f" * 64, "seq": seq, "hlc": hlc, "table_name": "contacts_person",
                               "pk": "p9", "op": "upsert", "columns": {"display_name": name}}) + "\n"
        body = (op(1, "zzzz", "forged") + op(2, "9999999999999-99999", "forged") + op(3, "99999999999999-1", "forged"))
        status, _, data = self.call(self.b, "POST", "/ns/velmora/sync/apply", body.encode())
        self.assertEqual(status, 200, data)
        self.assertEqual(json.loads(data)["rejected"], [
            "`hlc` must be 13 digits, a hyphen and 5 digits",
            "`hlc` 9999999999999-99999 is more than a day ahead of this machine's clock",
            "`hlc` must be 13 digits, a hyphen and 5 digits"])
        # the owner's own write still wins and the clock was not dragged along
        status, _, data = self.call(self.b, "POST", "/ns/velmora/records/contacts_person",
                                    {"id": "p9", "columns": {"display_name": "owner"}})
        self.assertEqual(status, 200, data)
        reply = json.loads(data)
        self.assertEqual(reply["outcome"], "applied")
        self.assertLess(reply["op"]["hlc"], "9")

    def test_permissions(self):
        viewer = self.app_token(self.a, "viewer")
        suite = self.app_token(self.a, "suite-app")
        cases = [
            ("POST", "/ns/velmora/records/contacts_person", {"id": "p2"}, viewer, 403,
             "write refused in `velmora`: this token holds the namespace `ro`"),
            ("POST", "/ns/velmora/sync/apply", b"", viewer, 403,
             "write refused in `velmora`: this token holds the namespace `ro`"),
            ("POST", "/ns/velmora/sync/conflicts", {"pk": "x:1", "choice": "keep"}, suite, 403,
             "only the owner resolves a ledger collision — this needs the root token"),
            ("POST", "/ns/velmora/records/nope", {"id": "p2"}, suite, 400, "`nope` is not a synced table"),
            ("POST", "/ns/velmora/records/contacts_person", b"{", suite, 400, None),
        ]
        for method, path, body, token, status, message in cases:
            with self.subTest(path=path, status=status):
                got, _, data = self.call(self.a, method, path, body, token)
                self.assertEqual(got, status, data)
                if message:
                    self.assertEqual(json.loads(data), {"error": {"message": message}})
        status, _, data = self.call(self.a, "GET", "/ns/velmora/sync/conflicts", token=viewer)
        self.assertEqual(status, 200, data)


if __name__ == "__main__":
    unittest.main()
