"""The mailbox through the daemon: mailbox.* commands on standard input and
POST /op, two roots each with its real vmr_data, a directory mailbox that
PyNaCl can open, the namespace gate and the status line."""
import json
import os
import re
import unittest
import urllib.request

from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt, crypto_aead_xchacha20poly1305_ietf_encrypt
import hashlib
import hmac
import time

from p2p_test import DataService, P2PTest, ServiceDaemon, StdioDaemon, fresh_env, temp_dir, write_seed

PERSON_SEED = bytes(range(100, 132))


def device_root(person=True):
    root = temp_dir()
    if person:
        write_seed(os.path.join(root, "p2p", "identity", "person.key"), PERSON_SEED)
    return root


def mailbox_key(label):
    root = hmac.new(b"velmora mailbox v1", PERSON_SEED, hashlib.sha512).digest()[:32]
    return hmac.new(label, root, hashlib.sha512).digest()[:32]


def open_object(data):
    return crypto_aead_xchacha20poly1305_ietf_decrypt(data[32:], data[:8], data[8:32],
                                                       mailbox_key(b"velmora mailbox data v1"))


def put_object(box, ns, created_ms, batch):
    """Seals a batch as any device of the person would and stores it in a
    directory mailbox under the key of the given time."""
    magic, nonce = b"ZORUVI1\n", os.urandom(24)
    data = magic + nonce + crypto_aead_xchacha20poly1305_ietf_encrypt(
        json.dumps(batch, sort_keys=True, separators=(",", ":")).encode(), magic, nonce,
        mailbox_key(b"velmora mailbox data v1"))
    name = object_name(ns, created_ms, mailbox_tag(data))
    with open(os.path.join(box, name), "wb") as f:
        f.write(data)
    return name


def mailbox_tag(data):
    return hmac.new(mailbox_key(b"velmora mailbox names v1"), data, hashlib.sha256).hexdigest()[:16]


def object_name(ns, created_ms, content_tag):
    """The file name of an object key in a directory mailbox."""
    return "m1__%s__%013d-%s" % (mailbox_tag(ns.encode()), created_ms, content_tag)


class Mailbox(P2PTest):
    def test_two_devices_carry_operations_through_a_directory(self):
        box = os.path.join(temp_dir(), "box")
        ra, rb = device_root(), device_root()
        da, db = DataService(ra), DataService(rb)
        self.addCleanup(da.close)
        self.addCleanup(db.close)
        with StdioDaemon(root=ra, env=fresh_env(VELMORA_ROOT=ra)) as a, \
                StdioDaemon(root=rb, env=fresh_env(VELMORA_ROOT=rb)) as b:
            reply = a.call("mailbox.set", {"kind": "fs", "path": box})
            self.assertEqual(reply["result"], {
                "configured": True, "cursor_set": False, "last_drain_unix": 0, "last_push_unix": 0,
                "mailbox": {"bucket": "", "endpoint": "", "kind": "fs", "path": box, "prefix": "",
                            "region": "auto", "retain_seconds": 604800},
                "our_objects": 0, "pushed_vector": "", "unreadable_objects": 0})
            with open(os.path.join(ra, "p2p", "mailbox.json")) as f:
                text = f.read()
            self.assertEqual(text.count("\n"), 1)
            self.assertEqual(list(json.loads(text)), sorted(json.loads(text)))
            self.assertEqual(len(json.loads(text)), 9)
            self.assertEqual(os.stat(os.path.join(ra, "p2p", "mailbox.json")).st_mode & 0o777, 0o600)
            self.assertIn("result", b.call("mailbox.set", {"kind": "fs", "path": box}))

            da.request("POST", "/ns/velmora/records/contacts_person", json.dumps({"id": "p1", "columns": {"display_name": "Ada"}}))
            reply = a.call("mailbox.sync")
            self.assertEqual(reply["result"]["pushed"], 1)
            self.assertIn({"event": "mailbox_pushed", "n": 1}, a.backlog)  # written before the reply

            names = os.listdir(box)
            self.assertEqual(len(names), 1)
            self.assertRegex(names[0], r"^m1__[0-9a-f]{16}__[0-9]{13}-[0-9a-f]{16}$")
            with open(os.path.join(box, names[0]), "rb") as f:
                data = f.read()
            self.assertEqual(data[:8], b"ZORUVI1\n")
            plain = open_object(data)
            self.assertEqual(len(data), len(plain) + 48)
            batch = json.loads(plain)
            self.assertEqual((batch["kind"], batch["ns"], batch["v"]), ("ops", "velmora", 1))
            self.assertEqual(batch["device"], a.id)

            reply = b.call("mailbox.sync")
            self.assertEqual(reply["result"], {"applied": 1, "conflicts": 0, "deleted": 0, "drained": 1,
                                               "ns": "velmora", "ok": True, "pushed": 0, "rejected": 0, "skipped": 0})
            events = [o for o in b.backlog if "event" in o]
            self.assertEqual(events, [{"event": "mailbox_drained", "n": 1}])
            a_since = da.request("GET", "/ns/velmora/sync/state")["since"]
            self.assertEqual(db.request("GET", "/ns/velmora/sync/state")["since"], a_since)
            b.backlog.clear()
            reply = b.call("mailbox.sync")
            self.assertEqual([reply["result"][k] for k in ("applied", "drained", "pushed")], [0, 0, 0])
            self.assertEqual([o for o in b.backlog if "event" in o], [])

            # The namespace gate answers before the runner: no event.
            b.backlog.clear()
            self.assertEqual(b.call("mailbox.sync", {"ns": "a.b"})["error"]["message"], "`a.b` is not a namespace name")
            self.assertEqual(b.call("mailbox.sync", {"ns": "notes_x"})["error"]["message"],
                             "`notes_x` is another profile's records")
            self.assertEqual([o for o in b.backlog if "event" in o], [])

            reply = a.call("mailbox.clear", {"objects": True})
            self.assertEqual(reply["result"], {"configured": False, "deleted": 1, "ok": True})
            self.assertEqual(os.listdir(box), [])
            self.assertEqual(a.call("mailbox.status")["result"], {"configured": False})

    def test_a_lagging_writer_and_a_refused_operation_stop_nothing(self):
        box = os.path.join(temp_dir(), "box")
        ra, rb = device_root(), device_root()
        da, db = DataService(ra), DataService(rb)
        self.addCleanup(da.close)
        self.addCleanup(db.close)
        with StdioDaemon(root=rb, env=fresh_env(VELMORA_ROOT=rb)) as b:
            self.assertIn("result", b.call("mailbox.set", {"kind": "fs", "path": box}))
            # B's own object puts B's cursor at its clock's now.
            db.request("POST", "/ns/velmora/records/contacts_person", json.dumps({"id": "b1", "columns": {"display_name": "Bo"}}))
            self.assertEqual(b.call("mailbox.sync")["result"]["pushed"], 1)

            # A device whose clock is ten minutes behind puts a batch that
            # holds one operation the data service refuses and one it takes.
            da.request("POST", "/ns/velmora/records/contacts_person", json.dumps({"id": "a1", "columns": {"display_name": "Ada"}}))
            req = urllib.request.Request("http://127.0.0.1:%d/ns/velmora/sync/ops?since=" % da.port,
                                         headers={"X-Velmora-Token": da.token})
            ops = urllib.request.urlopen(req, timeout=30).read().decode()
            lagging_ms = int(time.time() * 1000) - 600000
            put_object(box, "velmora", lagging_ms, {
                "created_ms": lagging_ms, "device": "aa" * 32, "kind": "ops", "ns": "velmora", "v": 1,
                "ndjson": '{"table_name":"contacts_person"}\n' + ops})

            reply = b.call("mailbox.sync")
            self.assertEqual(reply["result"], {"applied": 1, "conflicts": 0, "deleted": 0, "drained": 1,
                                               "ns": "velmora", "ok": True, "pushed": 0, "rejected": 1, "skipped": 0})
            line = b.wait_stderr("the data service refused 1 operation(s): ")
            self.assertTrue(line.startswith("vmr-p2p: mailbox: m1/"), line)
            a_since = da.request("GET", "/ns/velmora/sync/state")["since"]
            self.assertIn(a_since, db.request("GET", "/ns/velmora/sync/state")["since"])
            # Read once: the next sync has nothing to do and succeeds.
            reply = b.call("mailbox.sync")
            self.assertEqual([reply["result"][k] for k in ("drained", "rejected")], [0, 0])

    def test_hostile_files_in_the_folder_are_passed_over_and_counted(self):
        box = os.path.join(temp_dir(), "box")
        os.makedirs(box)
        ra, rb = device_root(), device_root()
        da, db = DataService(ra), DataService(rb)
        self.addCleanup(da.close)
        self.addCleanup(db.close)
        req = urllib.request.Request("http://127.0.0.1:%d/ns/velmora/sync/ops?since=" % da.port,
                                     headers={"X-Velmora-Token": da.token})

        def put_ops(created_ms):
            ops = urllib.request.urlopen(req, timeout=30).read().decode()
            return put_object(box, "velmora", created_ms, {
                "created_ms": created_ms, "device": "aa" * 32, "kind": "ops", "ns": "velmora", "v": 1, "ndjson": ops})

        now = int(time.time() * 1000)
        da.request("POST", "/ns/velmora/records/contacts_person", json.dumps({"id": "a1", "columns": {"display_name": "Ada"}}))
        with open(os.path.join(box, put_ops(now - 9000)), "rb") as f:
            good = f.read()
        def write(data):
            def make(p):
                with open(p, "wb") as f:
                    f.write(data)
            return make

        hostile = {
            "garbage": write(b"not an object"),
            "flipped": write(good[:40] + bytes([good[40] ^ 1]) + good[41:]),
            "half": write(good[:len(good) // 2]),
            "zero": lambda p: os.symlink("/dev/zero", p),
            "fifo": lambda p: os.mkfifo(p),
        }
        for i, make in enumerate(hostile.values()):
            make(os.path.join(box, object_name("velmora", now - 8000 + i, "0123456789abcdef")))
        da.request("POST", "/ns/velmora/records/contacts_person", json.dumps({"id": "a2", "columns": {"display_name": "Bo"}}))
        put_ops(now - 7000)

        with StdioDaemon(root=rb, env=fresh_env(VELMORA_ROOT=rb)) as b:
            self.assertIn("result", b.call("mailbox.set", {"kind": "fs", "path": box}))
            reply = b.call("mailbox.sync")
            self.assertEqual(reply["result"], {"applied": 2, "conflicts": 0, "deleted": 0, "drained": 2,
                                               "ns": "velmora", "ok": True, "pushed": 0, "rejected": 5, "skipped": 1})
            for reason in ("that object is not a Velmora mailbox object",
                           "that mailbox object was not written by this person's key",
                           "that mailbox object is not a regular file"):
                self.assertTrue(b.wait_stderr(reason).startswith("vmr-p2p: mailbox: passed over m1/"))
            self.assertEqual(b.call("mailbox.status")["result"]["unreadable_objects"], 5)
            self.assertEqual(db.request("GET", "/ns/velmora/sync/state")["since"],
                             da.request("GET", "/ns/velmora/sync/state")["since"])

            # Passed over once: later syncs leave them be and still drain.
            reply = b.call("mailbox.sync")
            self.assertEqual([reply["result"][k] for k in ("drained", "rejected")], [0, 0])
            os.unlink(os.path.join(box, object_name("velmora", now - 8000, "0123456789abcdef")))
            da.request("POST", "/ns/velmora/records/contacts_person", json.dumps({"id": "a3", "columns": {"display_name": "Cy"}}))
            put_ops(now - 6000)
            reply = b.call("mailbox.sync")
            self.assertEqual([reply["result"][k] for k in ("applied", "drained", "rejected")], [1, 1, 0])
            self.assertEqual(b.call("mailbox.status")["result"]["unreadable_objects"], 4)

    def test_failures_emit_mailbox_failed_before_the_reply(self):
        root = device_root(person=False)
        with StdioDaemon(root=root, env=fresh_env(VELMORA_ROOT=root)) as d:
            reply = d.call("mailbox.sync")
            message = "no mailbox configured \u2014 run `mailbox.set` first"
            self.assertEqual(reply["error"]["message"], message)
            self.assertIn({"event": "mailbox_failed", "reason": message}, d.backlog)
            d.call("mailbox.set", {"kind": "fs", "path": os.path.join(root, "box")})
            reply = d.call("mailbox.sync")
            self.assertEqual(reply["error"]["message"],
                             "this device does not hold the person key, so it cannot read the mailbox \u2014 "
                             "recover the person here with the recovery phrase")

    def test_status_line_follows_the_mailbox(self):
        root = device_root()
        with ServiceDaemon(root=root, env=fresh_env(VELMORA_ROOT=root)) as s:
            self.assertEqual(s.op("mailbox.set", {"kind": "fs", "path": os.path.join(root, "box")})["result"]["configured"], True)
            self.assertTrue(s.get("/-/status", token=False)[1]["detail"].endswith("mailbox on (push never, drain never)"))
            self.assertEqual(s.op("mailbox.clear", {"objects": True})["result"]["configured"], False)
            self.assertTrue(s.get("/-/status", token=False)[1]["detail"].endswith("mailbox off"))


if __name__ == "__main__":
    unittest.main()
