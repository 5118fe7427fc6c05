"""Two daemons on 127.0.0.1: admission, send, forwarding to the engine and
its reply, the message bounds, and paired daemons that restart together."""
import os
import socket
import unittest

from p2p_test import P2PTest, StdioDaemon, fresh_env, temp_dir
from test_sync import DataService, ok


class Peers(P2PTest):
    def test_refused_then_allowed_send_and_reply(self):
        with StdioDaemon() as a, StdioDaemon() as b:
            # b lists nobody: a is refused with the close reason.
            r = a.call("send", {"ticket": b.ticket, "json": {"x": 1}})
            self.assertIn("error", r)
            self.assertIn("not allowed", r["error"]["message"])
            self.assertEqual(b.wait_event("refused"), {"event": "refused", "peer": a.id})
            b.wait_stderr("refused " + a.id)

            b.call("allow", {"peers": [a.id]})
            a.send_line('{"id":"s1","method":"send","params":{"ticket":"%s","json":{"x":1}}}' % b.ticket)
            self.assertEqual(b.wait_event("peer_connected"), {"event": "peer_connected", "peer": a.id})
            msg = b.wait_event("message")
            self.assertEqual(msg, {"bytes": 7, "event": "message", "json": {"x": 1}, "peer": a.id, "req": 1})
            self.assertEqual(b.call("reply", {"req": 1, "json": {"ok": "yes"}})["result"], {"delivered": True, "req": 1})
            sent = a.wait_for(lambda o: o.get("id") == "s1")
            self.assertEqual(sent, {"id": "s1", "result": {"bytes": 7, "peer": b.id, "reply": {"ok": "yes"}}})
            self.assertEqual(b.wait_event("peer_disconnected"), {"event": "peer_disconnected", "peer": a.id})
            self.assertEqual(b.call("reply", {"req": 1, "json": 1})["result"], {"delivered": False, "req": 1})

            # A text answer that is not JSON comes back as a string; no json
            # param sends null (4 bytes).
            a.send_line('{"id":"s2","method":"send","params":{"ticket":"%s"}}' % b.ticket)
            msg = b.wait_event("message")
            self.assertEqual((msg["json"], msg["bytes"], msg["req"]), (None, 4, 2))
            b.call("reply", {"req": 2, "json": "ok"})
            self.assertEqual(a.wait_for(lambda o: o.get("id") == "s2")["result"]["reply"], "ok")

    def test_no_engine_reply_falls_back_to_the_ack(self):
        with StdioDaemon() as a, StdioDaemon() as b:
            b.call("allow", {"open": True})
            a.send_line('{"id":"s","method":"send","params":{"ticket":"%s","json":[1,2]}}' % b.ticket)
            msg = b.wait_event("message")
            got = a.wait_for(lambda o: o.get("id") == "s", timeout=40)
            self.assertEqual(got["result"]["reply"], {"bytes": 5, "ok": True, "unanswered": True})
            b.wait_stderr("req %d: no engine reply (timed out), falling back to the ack" % msg["req"])

    def test_answers_up_to_one_mebibyte(self):
        with StdioDaemon() as a, StdioDaemon() as b:
            b.call("allow", {"peers": [a.id]})
            for size, ok in ((1048576, True), (1048577, False)):
                a.send_line('{"id":"s","method":"send","params":{"ticket":"%s"}}' % b.ticket)
                req = b.wait_event("message")["req"]
                # A JSON string of size bytes: the quotes count.
                b.call("reply", {"req": req, "json": "x" * (size - 2)})
                got = a.wait_for(lambda o: o.get("id") == "s")
                if ok:
                    self.assertEqual(len(got["result"]["reply"]), size - 2)
                else:
                    self.assertIn("longer than 1048576 bytes", got["error"]["message"])

    def test_send_to_a_silent_port_fails(self):
        import base64, json, socket, time
        # The port stays bound for the whole send, and nothing reads it: no
        # other process can take it meanwhile and answer.
        with StdioDaemon() as a, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
            silent.bind(("127.0.0.1", 0))
            addr = {"id": a.id, "addrs": [{"Ip": "127.0.0.1:%d" % silent.getsockname()[1]}]}
            ticket = base64.urlsafe_b64encode(json.dumps(addr, separators=(",", ":")).encode()).decode().rstrip("=")
            t0 = time.time()
            r = a.call("send", {"ticket": ticket}, timeout=30)
            self.assertIn("timed out", r["error"]["message"])
            self.assertLess(time.time() - t0, 15)

    def test_paired_daemons_that_restart_together_still_reach_each_other(self):
        roots = [temp_dir(), temp_dir()]
        services = [DataService(r) for r in roots]
        daemons = []
        try:
            def start(root):
                daemons.append(StdioDaemon(root=root, env=fresh_env(VELMORA_ROOT=root)))
                return daemons[-1]

            a, b = start(roots[0]), start(roots[1])
            ok(a, "identity.init")
            ok(b, "pair.join", {"payload": ok(a, "pair.offer")})
            addrs = [a.ready["ip_addrs"], b.ready["ip_addrs"]]
            # Both go down before either comes back: neither can learn the
            # other's new address from an incoming connection.
            a.close()
            b.close()
            services[0].write("p1", "written while both were down")
            a, b = start(roots[0]), start(roots[1])
            self.assertEqual([a.ready["ip_addrs"], b.ready["ip_addrs"]], addrs)
            result = ok(b, "sync.now")
            self.assertEqual(result["namespaces"][0]["peers"],
                             [{"conflicts": 0, "peer": a.id, "received": 1, "sent": 0}])
            self.assertEqual(services[1].rows(), [{"id": "p1", "display_name": "written while both were down"}])
        finally:
            for d in daemons + services:
                d.close()

    def test_the_remembered_port_file(self):
        root = temp_dir()
        path = os.path.join(root, "p2p", "udp.port")
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            f.write("seventy\n")
        # A file that names no port: said, and a port the system chooses.
        with StdioDaemon(root=root) as d:
            d.wait_stderr(path + ": invalid digit found in string; the peer endpoint takes a port the system chooses")
            chosen = d.ready["ip_addrs"]
        with open(path) as f:
            self.assertEqual(["127.0.0.1:" + f.read().rstrip("\n")], chosen)
        # A port named in VMR_P2P_BIND_ADDR wins over the remembered one.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            named = s.getsockname()[1]
        with StdioDaemon(root=root, env=fresh_env(VMR_P2P_BIND_ADDR="127.0.0.1:%d" % named)) as d:
            self.assertEqual(d.ready["ip_addrs"], ["127.0.0.1:%d" % named])
        with open(path) as f:
            self.assertEqual(f.read(), "%d\n" % named)


if __name__ == "__main__":
    unittest.main()
