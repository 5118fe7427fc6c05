"""A day of one person's three machines, with the real programs only.

Each machine is a root with its own `vmr_data serve <root>/data --port 0` and
service-mode `vmr_p2p serve <root> --port 0`. A starts the person, B joins as
an owner (so it can use the mailbox) and C as a member. Every round writes
every kind of record on every machine: a tracked contact (and the one contact
all of them edit), a ledger entry, a field capture, and a document of each
collection policy in a namespace that declares collections. Between rounds the
data services and the daemons restart, one at a time and all together. The
rounds travel by `sync.now` (C only ever reaches A) and through both mailbox
stores (a directory, and S3 served by moto over TLS) between the owners A and
B. After each round every machine holds the same operation log, the same
version vector, the same table rows and the same collection documents.

Two hostile things lie in the path: C's data service receives a batch that
holds one poison operation (a column its table lacks, on a row whose newer
writes make it stale) beside a good one, and a garbage file under a valid
object name waits in the directory mailbox. Neither stops the day.

The scenario is the STEPS table below, run in order by one loop."""
import hashlib
import hmac
import json
import os
import ssl
import subprocess
import time
import unittest
import urllib.error
import urllib.request

from p2p_test import P2PTest, ServiceDaemon, fresh_env, temp_dir, vmr_test

HERE = os.path.dirname(os.path.abspath(__file__))
Service = vmr_test.Service
JOURNAL = "journal"  # a namespace that declares collections; synced beside `velmora`
COLLECTIONS = {"notes": "lww", "log": "append", "blobs": "content"}
NAMESPACES = ("velmora", JOURNAL)
TABLES = {"contacts_person": "id", "accounting_entry": "device_key, seq", "field_capture": "id"}
ROUNDS = 4

STEPS = [
    ("start", "ABC"),
    ("identity.init", "A"),
    ("pair", "B", "owner"),
    ("pair", "C", "member"),
    # Round 1: peer sync alone.
    ("write", 1),
    ("sync.now", "B", "A"),
    ("sync.now", "C", "A"),
    ("sync.now", "A", None),
    ("equal", 1),
    # Round 2: A and B meet through a directory. B's data service restarts
    # and the mailbox is its first caller.
    ("mailbox.set", "AB", "fs"),
    ("restart data", "B"),
    ("mailbox.sync", "B"),
    ("write", 2),
    ("poison", "C"),
    ("garbage", "velmora"),
    ("sync.now", "C", "A"),
    ("mailbox.sync", "B"),
    ("mailbox.sync", "A"),
    ("mailbox.sync", "B"),
    ("sync.now", "C", "A"),
    ("equal", 2),
    # Round 3: A's daemon restarts; B and C dial it where it is now.
    ("restart daemon", "A"),
    ("sync.now", "B", "A"),
    ("write", 3),
    ("sync.now", "B", "A"),
    ("sync.now", "C", "A"),
    ("sync.now", "A", None),
    ("equal", 3),
    # Round 4: every data service and daemon restarts at once, and peer sync
    # is their first caller; then A and B meet through S3, C reaches A by
    # peer sync.
    ("stop", "ABC"),
    ("start", "ABC"),
    ("sync.now", "C", "A"),
    ("write", 4),
    ("mailbox.set", "AB", "s3"),
    ("sync.now", "C", "A"),
    ("mailbox.sync", "B"),
    ("mailbox.sync", "A"),
    ("mailbox.sync", "B"),
    ("sync.now", "C", "A"),
    ("equal", 4),
]


POISONER = "9" * 64  # a writer only the poison batch names


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def capture(machine, r):
    """A field capture and its content id (the SHA-256 of its canonical JSON)."""
    doc = {"kind": "note", "at": "2026-12-18T0%d:00:00Z" % r, "author_key": machine.device,
           "fix": {"lat": 52.5, "lng": 13.4}, "subject": None, "body": {"text": "%s round %d" % (machine.name, r)}}
    return doc, hashlib.sha256(canonical(doc).encode()).hexdigest()


class Machine:
    """One root with its data service and its service-mode daemon."""

    def __init__(self, name, extra_ca):
        self.name = name
        self.root = temp_dir()
        self.env = fresh_env(VELMORA_ROOT=self.root, VELMORA_RECORDS_AREA=None, VMR_MAILBOX_EXTRA_CA=extra_ca,
                             VMR_DATA_THREADS="2", VMR_DATA_READERS="1")
        os.makedirs(os.path.join(self.root, "data", "namespaces", "velmora"))
        os.makedirs(os.path.join(self.root, "data", "namespaces", JOURNAL))
        declared = {c: ({"policy": p, "key": "id"} if p == "lww" else {"policy": p}) for c, p in COLLECTIONS.items()}
        with open(os.path.join(self.root, "data", "namespaces", JOURNAL, "collections.json"), "w") as f:
            f.write(json.dumps({"collections": declared}))
        self.data = self.daemon = None
        self.device = None

    def start(self):
        self.data = Service(os.path.join(self.root, "data"), "--port", "0", env=self.env).__enter__()
        self.daemon = ServiceDaemon(root=self.root, args=["--port", "0"], env=self.env)
        self.device = self.daemon.op("status")["result"]["endpoint_id"]

    def stop_data(self):
        reply, status = self.data.close()
        assert status == 0, (self.name, reply, status, "".join(self.data.stderr_lines))
        self.data.__exit__(None, None, None)
        self.data = None

    def stop_daemon(self):
        assert self.daemon.op("close") == {"id": 1, "result": {"closing": True}}
        assert self.daemon.proc.wait(timeout=30) == 0, self.name
        self.daemon.close()
        self.daemon = None

    def close(self):
        if self.daemon is not None:
            self.daemon.close()
        if self.data is not None:
            self.data.proc.kill()  # with --port it serves on after its input ends
            self.data.__exit__(None, None, None)

    def http(self, method, path, body=None, raw=False):
        port, token = self.data.ready["http_port"], self.data.ready["http_token"]
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method,
                                     data=json.dumps(body).encode() if body is not None else None,
                                     headers={"X-Velmora-Token": token, "Accept": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                data = r.read()
        except urllib.error.HTTPError as e:
            raise AssertionError("%s: %s %s answered %d %s" % (self.name, method, path, e.code, e.read()[:400]))
        return data if raw else json.loads(data)

    def op(self, method, params=None):
        reply = self.daemon.op(method, params)
        if "error" in reply:
            raise AssertionError("%s: %s failed: %s" % (self.name, method, reply["error"]["message"]))
        return reply["result"]

    def snapshot(self):
        """Everything that must be equal on every machine."""
        view = {}
        for ns in NAMESPACES:
            lines = self.http("GET", "/ns/%s/sync/ops?since=" % ns, raw=True).decode().splitlines()
            view["ops " + ns] = sorted(line for line in lines if line)
            view["have " + ns] = self.http("GET", "/ns/%s/sync/state" % ns)["have"]
        for table, key in TABLES.items():
            view["table " + table] = self.http("POST", "/ns/velmora/query", {
                "sql": "select * from records.%s order by %s" % (table, key), "format": "json"})["rows"]
        for coll in COLLECTIONS:
            rows = self.http("POST", "/ns/%s/collections/%s/query" % (JOURNAL, coll), {})["rows"]
            view["collection " + coll] = sorted(rows, key=canonical)
        return view


class SystemDay(P2PTest):
    def setUp(self):
        tls = temp_dir()
        subprocess.run(["python3", os.path.join(HERE, "mailbox", "tls_fixture.py"), "ca", tls], check=True)
        self.ca = os.path.join(tls, "ca.pem")
        # moto starts while the machines do; its port is read when S3 is first set.
        self.moto = subprocess.Popen(["python3", os.path.join(HERE, "mailbox", "tls_fixture.py"), "moto", tls],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_moto)
        self.s3_endpoint = None
        self.box = os.path.join(temp_dir(), "box")
        self.m = {n: Machine(n, self.ca) for n in "ABC"}
        self.poisoned = 0  # good operations of POISONER's batch taken
        for machine in self.m.values():
            self.addCleanup(machine.close)

    def stop_moto(self):
        self.moto.stdin.close()
        self.moto.wait(timeout=30)
        self.moto.stdout.close()

    def s3(self):
        if self.s3_endpoint is None:
            line = self.moto.stdout.readline()
            self.assertTrue(line.startswith("port "), "moto did not start: %r" % line)
            self.s3_endpoint = "https://127.0.0.1:%d/" % int(line.split()[1])
            ctx = ssl.create_default_context(cafile=self.ca)
            made = urllib.request.urlopen(urllib.request.Request(self.s3_endpoint + "day", method="PUT"),
                                          context=ctx, timeout=30)
            self.assertEqual(made.status, 200)
        return {"endpoint": self.s3_endpoint, "bucket": "day", "prefix": "person/", "access_key_id": "AKIDDAY",
                "secret_access_key": "day-secret"}

    # One method per kind of step.

    def do_start(self, names):
        for n in names:
            self.m[n].start()

    def do_stop(self, names):
        for n in names:
            self.m[n].stop_daemon()
            self.m[n].stop_data()

    def do_restart_data(self, name):
        self.m[name].stop_data()
        self.m[name].data = Service(os.path.join(self.m[name].root, "data"), "--port", "0",
                                    env=self.m[name].env).__enter__()

    def do_restart_daemon(self, name):
        machine = self.m[name]
        machine.stop_daemon()
        machine.daemon = ServiceDaemon(root=machine.root, args=["--port", "0"], env=machine.env)
        self.assertEqual(machine.op("status")["endpoint_id"], machine.device)

    def do_identity_init(self, name):
        self.assertTrue(self.m[name].op("identity.init", {"name": name})["listed"])

    def do_pair(self, name, role):
        offer = self.m["A"].op("pair.offer", {"role": role, "seconds": 120})
        joined = self.m[name].op("pair.join", {"payload": offer, "role": role, "name": name})
        self.assertEqual((joined["role"], joined["peer"], joined["device_key"]), (role, self.m["A"].device,
                                                                                   self.m[name].device))

    def do_write(self, r):
        for machine in self.m.values():
            tag = "%s%d" % (machine.name, r)
            for pk in (tag, "shared"):
                reply = machine.http("POST", "/ns/velmora/records/contacts_person",
                                     {"id": pk, "columns": {"display_name": "written on %s" % tag}})
                self.assertEqual(reply["outcome"], "applied", reply)
            entry = machine.http("POST", "/ns/velmora/records/accounting_entry", {"columns": {
                "account": "cash", "amount_cents": -100 * r, "currency": "EUR", "memo": tag, "entry_date": "2026-12-18"}})
            self.assertEqual(entry["outcome"], "applied", entry)
            doc, cid = capture(machine, r)
            reply = machine.http("POST", "/ns/velmora/records/field_capture", {"id": cid, "columns": doc})
            self.assertEqual((reply["outcome"], reply["id"]), ("applied", cid))
            writes = {
                "notes": [{"op": "put", "doc": {"id": "n-" + tag, "title": tag}},
                          {"op": "put", "doc": {"id": "n-shared", "title": "last put on " + tag}}],
                "log": [{"op": "append", "doc": {"tag": tag}}],
                "blobs": [{"op": "append", "doc": {"tag": tag, "bytes": "b" * r}}],
            }
            for coll, ws in writes.items():
                machine.http("POST", "/ns/%s/collections/%s/write" % (JOURNAL, coll), {"writes": ws})

    def do_poison(self, name):
        def op(seq, ms, pk, columns):
            return {"columns": columns, "device_key": POISONER, "hlc": "%013d-00000" % ms, "op": "upsert",
                    "pk": pk, "seq": seq, "table_name": "contacts_person"}
        # An early stamp makes the first one stale against "shared".
        batch = [op(1, 1000, "shared", {"nosuchcol": "x"}), op(2, 2000, "from the poisoner", {"display_name": "kept"})]
        report = self.m[name].http("POST", "/ns/velmora/sync/apply", {"ops": batch})
        self.assertEqual((report["total"], report["applied"], len(report["rejected"])), (1, 1, 1), report)
        self.poisoned = 1

    def do_garbage(self, ns):
        """A file under a valid object name of the namespace that no device can open."""
        with open(os.path.join(self.m["A"].root, "p2p", "identity", "person.key"), "rb") as f:
            seed = f.read()
        root = hmac.new(b"velmora mailbox v1", seed, hashlib.sha512).digest()[:32]
        names = hmac.new(b"velmora mailbox names v1", root, hashlib.sha512).digest()[:32]
        tag = hmac.new(names, ns.encode(), hashlib.sha256).hexdigest()[:16]
        with open(os.path.join(self.box, "m1__%s__%013d-%s" % (tag, int(time.time() * 1000), "0" * 16)), "wb") as f:
            f.write(b"ZORUVI1\n" + os.urandom(300))

    def do_sync_now(self, name, peer):
        params = {"peer": self.m[peer].device} if peer else {}
        result = self.m[name].op("sync.now", params)
        self.assertTrue(result["ok"], result)
        self.assertEqual([ns["ns"] for ns in result["namespaces"]], list(NAMESPACES), result)
        failed = [(ns["ns"], p) for ns in result["namespaces"] for p in ns["peers"] if "error" in p]
        self.assertEqual(failed, [], result)
        want = {self.m[peer].device} if peer else {m.device for m in self.m.values() if m.name != name}
        for ns in result["namespaces"]:
            self.assertEqual({p["peer"] for p in ns["peers"]}, want, result)

    def do_mailbox_set(self, names, kind):
        params = {"kind": "fs", "path": self.box} if kind == "fs" else self.s3()
        for n in names:
            self.assertTrue(self.m[n].op("mailbox.set", params)["configured"])

    def do_mailbox_sync(self, name):
        for ns in NAMESPACES:
            result = self.m[name].op("mailbox.sync", {"ns": ns})
            self.assertEqual((result["ok"], result["ns"]), (True, ns), result)

    def do_equal(self, rounds):
        views = {n: m.snapshot() for n, m in self.m.items()}
        for n in "BC":
            for part in views["A"]:
                self.assertEqual(views[n][part], views["A"][part], "%s differs on %s and A" % (part, n))
        view = views["A"]
        per_round = 3 * rounds
        counts = {"table contacts_person": per_round + 1 + self.poisoned, "table accounting_entry": per_round,
                  "table field_capture": per_round, "collection notes": per_round + 1,
                  "collection log": per_round, "collection blobs": per_round}
        self.assertEqual({k: len(view[k]) for k in counts}, counts)
        # Each round writes 4 operations per machine in each namespace, and
        # each machine's records stamp them with a device key of their own;
        # the poison batch's good operation travels with them.
        self.assertEqual([len(view["ops " + ns]) for ns in NAMESPACES], [4 * per_round + self.poisoned, 4 * per_round])
        for ns in NAMESPACES:
            keys = {json.loads(line)["device_key"] for line in view["ops " + ns]}
            self.assertEqual(len(keys - {POISONER}), 3, ns)
        self.assertEqual(POISONER in {json.loads(line)["device_key"] for line in view["ops velmora"]},
                         bool(self.poisoned))

    def test_a_day_of_three_machines(self):
        for i, (what, *args) in enumerate(STEPS):
            step = getattr(self, "do_" + what.replace(".", "_").replace(" ", "_"))
            try:
                step(*args)
            except AssertionError as e:
                raise AssertionError("step %d %s %s: %s" % (i, what, " ".join(map(str, args)), e)) from None


if __name__ == "__main__":
    unittest.main()
