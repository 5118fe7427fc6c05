"""The daemon against an independent QUIC and TLS stack (quic-go with Go's
crypto/tls), both ways, and the handshakes it must refuse."""
import base64
import json
import subprocess
import unittest

from p2p_test import GOPEER_BIN, P2PTest, StdioDaemon


def ticket_of(node_id, addr):
    text = json.dumps({"id": node_id, "addrs": [{"Ip": addr}]}, separators=(",", ":"))
    return base64.urlsafe_b64encode(text.encode()).decode().rstrip("=")


def go_dial(args, timeout=30):
    p = subprocess.run([GOPEER_BIN, "dial"] + args, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode().splitlines()


class GoListener:
    def __init__(self):
        self.proc = subprocess.Popen([GOPEER_BIN, "listen"], stdout=subprocess.PIPE)
        ready = self.proc.stdout.readline().decode().split()
        assert ready[0] == "READY", ready
        self.id, self.addr = ready[1], ready[2]

    def line(self):
        return self.proc.stdout.readline().decode().rstrip("\n")

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class Interop(P2PTest):
    def test_daemon_dials_quic_go(self):
        go = GoListener()
        try:
            with StdioDaemon() as a:
                r = a.call("send", {"ticket": ticket_of(go.id, go.addr), "json": {"x": 1}})
                self.assertEqual(r["result"], {"bytes": 7, "peer": go.id, "reply": {"echo": {"x": 1}, "peer": a.id}})
                self.assertEqual(go.line(), "ACCEPT " + a.id)
                self.assertEqual(go.line(), 'REQUEST {"x":1}')
                # A ticket naming another id for that address: refused by our check.
                r = a.call("send", {"ticket": ticket_of(a.id, go.addr)})
                self.assertIn("TLS alert", r["error"]["message"])
        finally:
            go.close()

    def test_quic_go_dials_the_daemon(self):
        with StdioDaemon() as b:
            b.call("allow", {"open": True})
            host = b.ready["ip_addrs"][0]
            go = subprocess.Popen([GOPEER_BIN, "dial", b.id, host, '{"q":"a"}', "not json"], stdout=subprocess.PIPE)
            self_id = go.stdout.readline().decode().split()[1]
            for want_json, want_bytes in (({"q": "a"}, 9), ("not json", 8)):
                msg = b.wait_event("message")
                self.assertEqual((msg["peer"], msg["json"], msg["bytes"]), (self_id, want_json, want_bytes))
                b.call("reply", {"req": msg["req"], "json": {"seen": msg["req"]}})
            out = go.stdout.read().decode().splitlines()
            self.assertEqual(go.wait(timeout=20), 0)
            self.assertEqual(out, ['REPLY {"seen":1}', 'REPLY {"seen":2}'])
            go.stdout.close()
            self.assertEqual(b.wait_event("peer_disconnected")["peer"], self_id)

    def test_refused_handshakes_report_on_the_answering_side(self):
        with StdioDaemon() as b:
            b.call("allow", {"open": True})
            host = b.ready["ip_addrs"][0]
            cases = [
                (["-alpn", "velmora/other/0", b.id, host, "{}"], "TLS alert 120"),
                (["-nocert", b.id, host, "{}"], "TLS alert 116"),
            ]
            for args, alert in cases:
                code, out = go_dial(args)
                self.assertEqual(code, 1, out)
                self.assertTrue(out[-1].startswith("ERROR"), out)
                e = b.wait_event("error")
                self.assertIn("handshake failed", e["error"])
                self.assertIn(alert, e["error"], args)
            # The dialler expects another id: it refuses our certificate.
            code, out = go_dial(["0" * 63 + "1", host, "{}"])
            self.assertEqual(code, 1, out)
            self.assertIn("handshake failed", b.wait_event("error")["error"])


if __name__ == "__main__":
    unittest.main()
