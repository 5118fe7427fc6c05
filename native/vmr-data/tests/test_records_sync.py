"""Tracked records and replication through the real vmr_data over HTTP: the
records namespace's store, tracked writes, export, apply and parked ledger
collisions between two data roots, and the counts of an apply's report."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

BIN = os.environ.get("VMR_DATA_BIN", "vmr_data")


class Service:
    """`vmr_data serve <data root> --port 0` with its ready line read."""

    def __init__(self, user_root):
        self.user = user_root
        self.data = os.path.join(user_root, "data")
        os.makedirs(os.path.join(self.data, "namespaces", "velmora"), exist_ok=True)
        env = dict(os.environ, VELMORA_ROOT=user_root)
        self.proc = subprocess.Popen([BIN, "serve", "--port", "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("no ready line: " + self.proc.stderr.read().decode())
        ready = json.loads(line)
        self.port, self.token = ready["http_port"], ready["http_token"]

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
        if kill:
            self.proc.kill()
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


if __name__ == "__main__":
    unittest.main()
