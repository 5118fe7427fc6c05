"""Pairing and the identity commands between real daemons: an owner and a
member join, the files they leave, wrong and used codes, admission of
unlisted and revoked devices. Signatures and the recovery phrase are checked
with PyNaCl and python3-mnemonic, independently of the daemon's crypto."""
import hashlib
import hmac
import json
import os
import stat
import time
import unittest

from mnemonic import Mnemonic
from nacl.signing import SigningKey, VerifyKey

from p2p_test import P2PTest, ServiceDaemon, StdioDaemon


PAIR_FIRST = "this device is not on the person's list — pair first"


def verify_device_list(daemon):
    """Every row of devices.jsonl, checked against person.pub: (op, key, name, kind) per row."""
    person = VerifyKey(bytes.fromhex(read_identity_file(daemon, "person.pub").decode().strip()))
    rows = []
    for line in read_identity_file(daemon, "devices.jsonl").decode().splitlines():
        e = json.loads(line)
        name = e["name"].encode()
        text = b"\n".join([b"velmora device entry v1", e["op"].encode(), e["device_key"].encode(),
                           e["kind"].encode(), str(len(name)).encode() + b":" + name, e["hlc"].encode(),
                           str(e["seq"]).encode()])
        person.verify(text, bytes.fromhex(e["sig"]))
        rows.append((e["op"], e["device_key"], e["name"], e["kind"]))
    return rows


def ok(daemon, method, params=None, timeout=60):
    reply = daemon.call(method, params, timeout)
    if "error" in reply:
        raise AssertionError(f"{method} failed: {reply['error']['message']}")
    return reply["result"]


def error(daemon, method, params=None, timeout=60):
    reply = daemon.call(method, params, timeout)
    if "error" not in reply:
        raise AssertionError(f"{method} did not fail: {json.dumps(reply)[:300]}")
    return reply["error"]["message"]


def start(daemon, method, params=None):
    """Sends a command without waiting; finish() reads its reply."""
    cid = daemon._next_id
    daemon._next_id += 1
    daemon.send_line(json.dumps({"id": cid, "method": method, "params": params or {}}))
    return cid


def finish(daemon, cid, timeout=60):
    return daemon.wait_for(lambda o: o.get("id") == cid and "event" not in o, timeout)


def identity_file(daemon, name):
    return os.path.join(daemon.root, "p2p", "identity", name)


def read_identity_file(daemon, name):
    try:
        with open(identity_file(daemon, name), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def unread_events(daemon, name):
    return [o for o in daemon.backlog if o.get("event") == name]


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class Pairing(P2PTest):
    def test_owner_and_member_joins(self):
        with StdioDaemon() as a, StdioDaemon() as b, StdioDaemon() as c:
            init = ok(a, "identity.init", {"name": "desk"})
            self.assertEqual(list(init), ["listed", "person", "words"])
            self.assertTrue(init["listed"])
            words = init["words"]
            m = Mnemonic("english")
            self.assertTrue(m.check(words))
            self.assertEqual(len(words.split(" ")), 24)
            seed = hmac.new(b"velmora person key v1", m.to_seed(words, ""), hashlib.sha512).digest()[:32]
            self.assertEqual(SigningKey(seed).verify_key.encode().hex(), init["person"])
            self.assertEqual(read_identity_file(a, "person.key"), seed)
            self.assertEqual(mode_of(identity_file(a, "person.key")), 0o600)
            self.assertEqual(verify_device_list(a), [("add", a.id, "desk", "reader")])
            self.assertEqual(error(a, "identity.init"), "this machine already belongs to a person")

            offer = ok(a, "pair.offer", {"role": "owner", "seconds": 60})
            self.assertEqual(list(offer), ["code", "endpoint_id", "expires", "person", "role", "self_listed",
                                           "ticket", "v"])
            self.assertFalse(offer["self_listed"])
            # The payload may be handed over as the text pair.offer printed.
            joined = ok(b, "pair.join", {"payload": json.dumps(offer), "role": "owner", "name": "tablet",
                                        "kind": "phone"})
            self.assertEqual(joined, {"active": 2, "device_key": b.id, "devices": 2,
                                      "peer": a.id, "peer_on_list": True, "person": init["person"],
                                      "role": "owner"})
            for name in ("person.key", "person.pub", "devices.jsonl"):
                self.assertEqual(read_identity_file(b, name), read_identity_file(a, name), name)
            self.assertEqual(mode_of(identity_file(b, "person.key")), 0o600)
            self.assertEqual(verify_device_list(b), [("add", a.id, "desk", "reader"),
                                                     ("add", b.id, "tablet", "phone")])
            book_path = os.path.join(b.root, "p2p", "peers.json")
            with open(book_path) as f:
                book = f.read()
            updated = json.loads(book)[a.id]["updated_unix"]
            self.assertEqual(book, json.dumps({a.id: {"ticket": offer["ticket"], "updated_unix": updated}},
                                              separators=(",", ":")) + "\n")
            self.assertEqual(mode_of(book_path), 0o600)

            offered = a.wait_event("paired")
            self.assertEqual(sorted(offered), ["device_key", "devices", "event", "granted", "kind", "name", "pair",
                                               "peer", "person", "role"])
            self.assertEqual((offered["role"], offered["granted"], offered["peer"], offered["devices"]),
                             ("offerer", "owner", b.id, 2))
            self.assertEqual(b.wait_event("paired"), dict(joined, event="paired", granted="owner", role="joiner"))

            # The new owner offers in turn; a member join writes no person key.
            member_offer = ok(b, "pair.offer", {"role": "member"})
            joined_c = ok(c, "pair.join", {"payload": member_offer})
            self.assertEqual((joined_c["role"], joined_c["devices"], joined_c["peer"]), ("member", 3, b.id))
            self.assertIsNone(read_identity_file(c, "person.key"))
            self.assertEqual(read_identity_file(c, "devices.jsonl"), read_identity_file(b, "devices.jsonl"))
            self.assertEqual(verify_device_list(c)[2], ("add", c.id, "device", "reader"))

    def test_overlapping_owner_and_member_joins(self):
        with StdioDaemon() as a, StdioDaemon() as b:
            ok(a, "identity.init")
            owner_offer = ok(a, "pair.offer", {"role": "owner"})
            member_offer = ok(a, "pair.offer", {"role": "member"})
            first = start(b, "pair.join", {"payload": owner_offer, "role": "owner"})
            second = start(b, "pair.join", {"payload": member_offer})
            r1, r2 = finish(b, first), finish(b, second)
            self.assertNotIn("error", r1, r1)
            self.assertNotIn("error", r2, r2)
            self.assertEqual(read_identity_file(b, "person.key"), read_identity_file(a, "person.key"))
            self.assertEqual(ok(b, "identity.status")["role"], "owner")

    def test_wrong_and_used_codes(self):
        with StdioDaemon() as a, StdioDaemon() as b:
            ok(a, "identity.init")
            offer = ok(a, "pair.offer")
            wrong = dict(offer, code="AAAAAAAA")
            self.assertEqual(error(b, "pair.join", {"payload": wrong}), "no such pairing code")
            self.assertEqual(a.wait_event("pair_failed"), {"event": "pair_failed", "peer": b.id,
                                                           "reason": "no such pairing code", "role": "offerer"})
            self.assertEqual(b.wait_event("pair_failed"), {"event": "pair_failed", "reason": "no such pairing code",
                                                           "role": "joiner"})
            a.wait_stderr(f"vmr-p2p: pair_failed {b.id}: no such pairing code")
            self.assertEqual([read_identity_file(b, n) for n in ("person.pub", "devices.jsonl")], [None, None])

            ok(b, "pair.join", {"payload": offer})
            before = read_identity_file(b, "devices.jsonl")
            self.assertEqual(error(b, "pair.join", {"payload": offer}), "that code has already been used")
            a.wait_event("pair_failed")
            self.assertEqual(unread_events(a, "pair_failed"), [])
            self.assertEqual(read_identity_file(b, "devices.jsonl"), before)

            # Ten wrong codes withdraw every live offer: the right one gets no challenge.
            with StdioDaemon() as c:
                fresh = ok(a, "pair.offer")
                for _ in range(10):
                    self.assertEqual(error(c, "pair.join", {"payload": wrong}), "no such pairing code")
                a.wait_stderr("vmr-p2p: pair: 10 wrong codes — every live offer withdrawn")
                self.assertNotEqual(error(c, "pair.join", {"payload": fresh}), "")
                self.assertIsNone(read_identity_file(c, "person.pub"))

    def test_admission_and_revocation(self):
        with StdioDaemon() as a, StdioDaemon() as b, StdioDaemon() as c:
            ok(a, "identity.init")
            # No live offer, an unlisted device: refused.
            self.assertIn("error", c.call("send", {"ticket": a.ticket, "json": {"hi": 1}}))
            self.assertEqual(a.wait_event("refused"), {"event": "refused", "peer": c.id})
            # With a live offer: pairing only.
            offer = ok(a, "pair.offer")
            sent = ok(c, "send", {"ticket": a.ticket, "json": {"hi": 2}})
            self.assertEqual(sent["reply"], {"pair": "failed", "reason": PAIR_FIRST})
            self.assertEqual(a.wait_event("pair_blocked"), {"event": "pair_blocked", "peer": c.id})

            ok(b, "pair.join", {"payload": offer})
            pending = start(b, "send", {"ticket": a.ticket, "json": {"hi": 3}})
            message = a.wait_event("message")
            self.assertEqual((message["peer"], message["json"]), (b.id, {"hi": 3}))
            ok(a, "reply", {"req": message["req"], "json": {"answer": 3}})
            self.assertEqual(finish(b, pending)["result"]["reply"], {"answer": 3})

            revoked = ok(a, "identity.revoke", {"device_key": "  " + b.id.upper() + " "})
            self.assertEqual(revoked, {"device_key": b.id, "revoked": True})
            sent = ok(b, "send", {"ticket": a.ticket, "json": {"hi": 4}})
            self.assertEqual(sent["reply"], {"pair": "failed", "reason": PAIR_FIRST})
            status = ok(a, "identity.status")
            self.assertEqual((status["devices"], status["active"], status["revoked"]), (2, 1, 1))

    def test_service_mode_offers_over_post_op(self):
        # A service daemon's device key (its endpoint id) is the one it lists
        # and pairs under; a standard-input daemon joins its offer.
        with ServiceDaemon() as s, StdioDaemon() as b:
            self.assertTrue(s.op("identity.init")["result"]["listed"])
            ticket = s.op("ticket")["result"]
            status = s.op("identity.status")["result"]
            self.assertEqual((status["device_key"], status["on_list"]), (ticket["endpoint_id"], True))
            offer = s.op("pair.offer", {"role": "owner"})["result"]
            joined = ok(b, "pair.join", {"payload": offer, "role": "owner"})
            self.assertEqual((joined["peer"], joined["peer_on_list"], joined["role"]),
                             (ticket["endpoint_id"], True, "owner"))
            self.assertEqual(s.op("identity.status")["result"]["active"], 2)

    def test_bad_input_changes_nothing(self):
        with StdioDaemon() as a:
            cases = [
                ("identity.init", {"kind": "laptop"}, "kind must be phone|reader|kivo, not \"laptop\""),
                ("pair.offer", {}, "this machine holds no person key — run `vmr-identity init` here, or pair INTO "
                                   "a person from the machine that has one"),
                ("pair.join", {"payload": 5}, "pair.join needs a payload from the other machine's pair.offer"),
                ("pair.join", {"payload": "{"}, "that pairing payload is not the JSON `pair.offer` printed"),
                ("pair.join", {"payload": {"code": "x", "person": "p"}, "role": "Owner"},
                 "role must be `member` or `owner`, not \"Owner\""),
                ("pair.join", {"payload": {"code": "x", "person": "p", "ticket": "!"}},
                 "that ticket does not decode"),
                ("identity.revoke", {"device_key": 7}, "only your main computer can remove one of your devices"),
            ]
            for method, params, message in cases:
                self.assertEqual(error(a, method, params), message, (method, params))
            self.assertIsNone(read_identity_file(a, "person.key"))
            self.assertIsNone(read_identity_file(a, "person.pub"))
            ok(a, "identity.init")
            for seconds in (-5, 1.5, "60"):
                offer = ok(a, "pair.offer", {"seconds": seconds})
                self.assertAlmostEqual(offer["expires"] - 300000, int(time.time() * 1000), delta=5000)


if __name__ == "__main__":
    unittest.main(verbosity=2)
