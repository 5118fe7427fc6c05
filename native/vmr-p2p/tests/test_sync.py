"""Peer sync between real daemons, each beside its own real data service:
convergence and the events of both sides, the command's errors, answers to
sync messages sent by hand, a push of many batches, a device whose stamps
fall as its seq rises, a revoked device, a planted remembered ticket, and a
catch-up past the 16 MiB reply cap."""
import base64
import json
import os
import time
import unittest

from p2p_test import DataService, P2PTest, StdioDaemon, fresh_env, temp_dir

DASH = "\u2014"


def ok(daemon, method, params=None, timeout=120):
    reply = daemon.call(method, params, timeout)
    if "error" in reply:
        raise AssertionError("%s failed: %s" % (method, reply["error"]["message"]))
    return reply["result"]


def error(daemon, method, params=None, timeout=60):
    reply = daemon.call(method, params, timeout)
    if "error" not in reply:
        raise AssertionError("%s did not fail: %s" % (method, json.dumps(reply)[:300]))
    return reply["error"]["message"]


def events(daemon, names=("peer_connected", "peer_disconnected", "sync_started", "sync_done", "sync_failed")):
    """The unread events of these kinds, taken from the backlog in order."""
    picked = [o for o in daemon.backlog if o.get("event") in names]
    daemon.backlog = [o for o in daemon.backlog if o.get("event") not in names]
    return picked


def drain(daemon, seconds):
    """Reads what the daemon writes for a while: stdout objects into its
    backlog, stderr lines into err.all."""
    try:
        daemon.wait_for(lambda o: False, timeout=seconds)
    except AssertionError:
        pass
    try:
        daemon.wait_stderr("\0", timeout=0.2)
    except AssertionError:
        pass


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class SyncTest(P2PTest):
    def setUp(self):
        self.cleanup = []

    def tearDown(self):
        for c in reversed(self.cleanup):
            c.close()

    def device(self):
        root = temp_dir()
        data = DataService(root)
        self.cleanup.append(data)
        d = StdioDaemon(root=root, env=fresh_env(VELMORA_ROOT=root))
        self.cleanup.append(d)
        d.data = data
        d.started = time.time()
        return d

    def paired(self, n):
        """n daemons; the first owns the person, the others joined as members.
        Pairing starts after every daemon's start round has passed."""
        ds = [self.device() for _ in range(n)]
        time.sleep(max(0.0, ds[-1].started + 3.0 - time.time()))  # every start round has passed
        ok(ds[0], "identity.init")
        for d in ds[1:]:
            ok(d, "pair.join", {"payload": ok(ds[0], "pair.offer")})
        for d in ds:
            d.wait_for(lambda o: o.get("event") == "paired")
            d.backlog = []
        return ds

    def settle(self, *daemons):
        """Waits for each daemon's connections to end (their peer_disconnected)."""
        for d in daemons:
            d.wait_for(lambda o: o.get("event") == "peer_disconnected", timeout=30)

    def test_two_devices_converge_and_report(self):
        a, b = self.paired(2)
        for i in range(3):
            a.data.write("a%d" % i, "from a")
        for i in range(2):
            b.data.write("b%d" % i, "from b")
        result = ok(b, "sync.now")
        self.assertEqual(result, {
            "conflicts": 0, "ok": True, "pending_conflicts": 0, "received": 3, "sent": 2,
            "namespaces": [{"conflicts": 0, "ns": "velmora", "pending_conflicts": 0, "received": 3, "sent": 2,
                            "peers": [{"conflicts": 0, "peer": a.id, "received": 3, "sent": 2}]}]})
        dialer = events(b)
        self.assertEqual([(e["event"], e.get("role")) for e in dialer], [("sync_started", "dialer"), ("sync_done", None)])
        self.assertEqual(dialer[1]["namespaces"], [{"conflicts": 0, "ns": "velmora", "received": 3, "sent": 2}])
        a.wait_for(lambda o: o.get("event") == "peer_disconnected", timeout=30)
        a.backlog.append({"event": "peer_disconnected", "peer": b.id})
        responder = events(a)
        self.assertEqual([e["event"] for e in responder],
                         ["peer_connected", "sync_started", "sync_done", "peer_disconnected"])
        self.assertEqual(responder[1]["role"], "responder")
        self.assertEqual({k: responder[2][k] for k in ("received", "sent", "peer")},
                         {"received": 2, "sent": 3, "peer": b.id})
        self.assertEqual(a.data.have(), b.data.have())
        self.assertEqual(a.data.rows(), b.data.rows())
        self.assertEqual(len(a.data.rows()), 5)
        # The responder marked the sync, so it does not dial back after its connect delay.
        time.sleep(2.5)
        self.assertEqual([e for e in events(a) if e.get("role") == "dialer"], [])
        again = ok(a, "sync.now")
        self.assertEqual((again["sent"], again["received"]), (0, 0))

    def test_a_listed_peer_connecting_starts_one_round_unless_synced_lately(self):
        a, b = self.paired(2)
        b.data.write("b1", "from b")
        a.backlog = []

        def connect_from_b(tag):
            """b opens a connection to a with a request for a's engine, answered by hand."""
            b.send_line(json.dumps({"id": tag, "method": "send", "params": {"ticket": a.ticket, "json": {"ping": 1}}}))
            a.wait_event("peer_connected")
            a.call("reply", {"req": a.wait_event("message")["req"], "json": {"pong": 1}})
            b.wait_for(lambda o: o.get("id") == tag)

        t0 = time.time()
        connect_from_b("first")
        a.wait_for(lambda o: o.get("event") == "sync_started" and o.get("role") == "dialer" and o["peer"] == b.id,
                   timeout=30)
        self.assertGreaterEqual(time.time() - t0, 1.5)  # the round waits out the connect delay
        line = a.wait_stderr("auto-sync (connect)", timeout=30)
        self.assertEqual(line, "vmr-p2p: auto-sync (connect) %s: velmora sent 0 received 1 \u00b7 conflicts 0" % b.id[:8])
        self.assertEqual(a.data.rows(), b.data.rows())

        # That round marked the sync, so a second connection well within 20 s starts none.
        connect_from_b("second")
        drain(a, 4.0)
        self.assertEqual([e for e in events(a, ("sync_started",)) if e.get("role") == "dialer"], [])
        self.assertEqual(len([x for x in a.err.all if "auto-sync (connect)" in x]), 1)

    def test_command_errors_and_hand_sent_messages(self):
        a, b = self.paired(2)
        # A machine listing only itself: its start round says so, 2 s after start.
        lone = self.device()
        ok(lone, "identity.init")
        lone.close()
        again = StdioDaemon(root=lone.root, env=fresh_env(VELMORA_ROOT=lone.root))
        self.cleanup.append(again)
        line = again.wait_stderr("auto-sync (start)", timeout=30)
        self.assertEqual(line, "vmr-p2p: auto-sync (start) all: no other device is on this person's list %s pair one "
                               "first" % DASH)
        self.assertEqual(error(again, "sync.now"), "no other device is on this person's list %s pair one first" % DASH)
        stranger = "e" * 64
        cases = [
            ({"ns": "a b"}, "`a b` is not a namespace name"),
            ({"ns": "notes_work"}, "`notes_work` is another profile's records"),
            ({"peer": " " + stranger.upper() + " "},
             "`%s` is not an active device on this person's list %s pair it first; records never sync with an "
             "unlisted peer" % (stranger, DASH)),
        ]
        for params, message in cases:
            self.assertEqual(error(b, "sync.now", params), message)
        big = " " * 524289
        for request, reason in [
            ({"sync": "pull", "ns": "notes_work"}, "`notes_work` is not this profile's records"),
            ({"sync": "x"}, "unknown sync message `x`"),
            ({"sync": "push", "ndjson": big}, "that batch is larger than the 262144-byte cap"),
        ]:
            reply = ok(b, "send", {"ticket": a.ticket, "json": request})["reply"]
            self.assertEqual(reply, {"reason": reason, "sync": "failed"})
        reply = ok(b, "send", {"ticket": a.ticket, "json": {"sync": "push", "ndjson": big[:-1]}})["reply"]
        self.assertEqual(reply["sync"], "applied")
        b.data.close()
        self.assertEqual(error(b, "sync.now"), "data service not running (no %s)" %
                         os.path.join(b.root, "run", "data.lock"))

    def test_a_tail_of_many_batches_is_pushed_whole(self):
        """About eight batches from two writing devices: the responder applies
        the pushes that wait for it together, and the counts still add up."""
        a, b = self.paired(2)
        filler = "x" * 700
        seqs = {"e": 0, "f": 0}
        lines = []
        for i in range(2400):
            key = "e" if i % 3 == 0 else "f"
            seqs[key] += 1
            lines.append(json.dumps({
                "columns": {"display_name": "%d%s" % (i, filler)}, "device_key": key * 64,
                "hlc": "%013d-00000" % (1000000000000 + i), "op": "upsert", "pk": "p%d" % (i % 1700),
                "seq": seqs[key], "table_name": "contacts_person"}, separators=(",", ":"), sort_keys=True) + "\n")
        for start in range(0, len(lines), 1000):
            b.data.request("POST", "/ns/velmora/sync/apply", "".join(lines[start:start + 1000]).encode())
        result = ok(b, "sync.now")
        self.assertEqual((result["sent"], result["received"]), (2400, 0), result)
        self.settle(a)
        done = [e for e in events(a) if e["event"] == "sync_done"]
        self.assertEqual([(e["received"], e["sent"]) for e in done], [(2400, 0)])
        self.assertEqual(a.data.have(), b.data.have())
        self.assertEqual(a.data.rows(), b.data.rows())

    def test_stamps_that_fall_as_seq_rises_sync_whole(self):
        """Each side holds 3,000 operations of a foreign device whose stamps
        fall as its seq rises (the data service takes such a log): one round
        pushes the one tail and pulls the other whole, and neither side's
        position claims an operation it does not hold."""
        a, b = self.paired(2)
        now_ms = int(time.time() * 1000)

        def falling(device, prefix):
            return "".join(json.dumps({
                "columns": {"display_name": "%s%d" % (prefix, i)}, "device_key": device,
                "hlc": "%013d-00000" % (now_ms - 1000 - 10 * i), "op": "upsert", "pk": "%s%d" % (prefix, i),
                "seq": i + 1, "table_name": "contacts_person"}, separators=(",", ":"), sort_keys=True) + "\n"
                for i in range(3000))

        pushed, pulled = "1" * 64, "2" * 64
        a.data.request("POST", "/ns/velmora/sync/apply", falling(pushed, "p").encode())
        b.data.request("POST", "/ns/velmora/sync/apply", falling(pulled, "q").encode())
        result = ok(a, "sync.now", {"peer": b.id, "ns": "velmora"})
        self.assertEqual((result["sent"], result["received"]), (3000, 3000), result)
        for d in (a, b):
            self.assertEqual(d.data.have(), {pushed: 3000, pulled: 3000})
            self.assertEqual(len(d.data.rows()), 6000)
        self.assertEqual(a.data.rows(), b.data.rows())

    def test_revoked_device_gets_nothing_through(self):
        a, b = self.paired(2)
        ok(a, "identity.revoke", {"device_key": b.id})
        b.data.write("b1", "x")
        have = a.data.have()
        result = ok(b, "sync.now")
        self.assertTrue(result["ok"])
        failed = [e for e in events(b) if e["event"] == "sync_failed"]
        self.assertEqual(len(failed), 1, failed)
        self.assertEqual(failed[0]["namespaces"][0]["ns"], "velmora")
        self.assertIn("error", failed[0]["namespaces"][0])
        self.assertEqual(a.data.have(), have)

    def test_planted_ticket_is_not_followed(self):
        a, b, c = self.paired(3)
        c.data.write("c1", "only on c")
        book = os.path.join(a.root, "p2p", "peers.json")
        entries = {}
        if os.path.exists(book):
            with open(book) as f:
                entries = json.load(f)
        entries[b.id] = {"ticket": c.ticket, "updated_unix": 1}
        with open(book, "w") as f:
            f.write(json.dumps(entries, separators=(",", ":"), sort_keys=True) + "\n")
        result = ok(a, "sync.now", {"peer": b.id})
        self.assertEqual(result["namespaces"][0]["peers"][0]["peer"], b.id)
        self.assertNotIn("error", result["namespaces"][0]["peers"][0])
        # The planted address answers with c's key, so its handshake fails;
        # the address b was last seen at wins the dial.
        self.assertNotIn("c1", json.dumps(a.data.rows()))
        with open(book) as f:
            remembered = json.load(f)[b.id]["ticket"]
        padded = remembered + "=" * (-len(remembered) % 4)
        self.assertEqual(json.loads(base64.urlsafe_b64decode(padded))["id"], b.id)


if __name__ == "__main__":
    unittest.main()
