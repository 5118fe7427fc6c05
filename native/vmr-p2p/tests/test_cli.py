"""Command line, modes and the standard-input front of vmr_p2p."""
import json
import os
import unittest

from p2p_test import P2PTest, StdioDaemon, fresh_env, run_once, temp_dir, write_seed

USAGE = ("usage: vmr-p2p serve <key-file>" + " " * 26 + "(stdio, the engine's front)\n"
         "       vmr-p2p serve [root] [--port N] [--managed reader|systemd|cli]  (service)\n"
         "with no path in service mode: $VELMORA_ROOT \u2014 this OS user's own Velmora root")
RFC8032_SEED = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
RFC8032_PUB = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"


class CommandLine(P2PTest):
    def test_failures_print_one_error_and_create_nothing(self):
        cwd = temp_dir()
        cases = [
            ([], USAGE),
            (["Serve"], USAGE),
            (["serve", "--port"], "--port needs a number"),
            (["serve", "x", "--port", "abc"], "--port: invalid digit found in string"),
            (["serve", "x", "--port", "-1"], "--port: invalid digit found in string"),
            (["serve", "x", "--port", ""], "--port: cannot parse integer from empty string"),
            (["serve", "x", "--port", "70000"], "--port: number too large to fit in target type"),
            (["serve", "x", "--managed"], "--managed needs reader, systemd or cli"),
            (["serve", "--verbose"], "unknown flag --verbose"),
        ]
        for args, message in cases:
            env = fresh_env()
            code, out, err = run_once(args, env=env)
            self.assertEqual((code, out, err), (1, "", "Error: " + message + "\n"), args)
            self.assertEqual(os.listdir(env["VELMORA_ROOT"]), [], args)
        # The setting tests use to shorten the time limits: one that cannot be
        # read stops start-up before anything is made.
        for text, message in (("heartbeat_ms=abc", "heartbeat_ms must be a whole number of milliseconds from 1 to 86400000"),
                              ("sync_start_ms=1,sync_start_ms=2", "sync_start_ms is given twice"),
                              ("reply_ms=5", "unknown time limit \"reply_ms\"")):
            env = fresh_env(VMR_P2P_TEST_TIME_LIMITS=text)
            code, out, err = run_once(["serve", "--port", "0"], env=env)
            self.assertEqual((code, out, err), (1, "", "Error: VMR_P2P_TEST_TIME_LIMITS: " + message + "\n"), text)
            self.assertEqual(os.listdir(env["VELMORA_ROOT"]), [], text)
        self.assertEqual(len(("Error: " + USAGE + "\n").encode()), 253)
        self.assertEqual(os.listdir(cwd), [])

    def test_no_home_without_velmora_root(self):
        env = fresh_env(VELMORA_ROOT=None, LOCALAPPDATA=None, HOME="", USERPROFILE="/tmp")
        self.assertEqual(run_once(["serve"], env=env), (1, "", "Error: no HOME: pass VELMORA_ROOT\n"))

    def test_rfc8032_key_gives_the_ready_line(self):
        with StdioDaemon(seed=RFC8032_SEED) as d:
            r = d.ready
            self.assertEqual(list(r), ["endpoint_id", "event", "ip_addrs", "relay_urls", "ticket"])
            self.assertEqual(r["endpoint_id"], RFC8032_PUB)
            self.assertEqual(r["relay_urls"], [])
            self.assertEqual(len(r["ip_addrs"]), 1)
            self.assertTrue(r["ip_addrs"][0].startswith("127.0.0.1:"))
            import base64
            t = r["ticket"]
            decoded = base64.urlsafe_b64decode(t + "=" * (-len(t) % 4))
            self.assertEqual(decoded, json.dumps({"id": RFC8032_PUB, "addrs": [{"Ip": r["ip_addrs"][0]}]},
                                                 separators=(",", ":")).encode())


class StdinFront(P2PTest):
    def test_lines_commands_and_replies(self):
        with StdioDaemon() as d:
            d.send_line("")
            d.send_line("   ")
            d.send_line("  {nope")
            e = d.wait_event("error")
            self.assertTrue(e["error"].startswith("bad JSON line: "), e)
            cases = [
                ('{"id":"x","method":"nope"}', {"error": {"message": "unknown method nope"}, "id": "x"}),
                ('[1,2]', {"error": {"message": "a command line needs a method"}, "id": None}),
                ('{"id":{"a":[1]},"method":"Send"}', {"error": {"message": "unknown method Send"}, "id": {"a": [1]}}),
                ('{"id":3,"method":"reply","params":{"req":7}}', {"id": 3, "result": {"delivered": False, "req": 7}}),
                ('{"id":4,"method":"reply","params":{"req":1.5}}', {"error": {"message": "reply needs a req number"}, "id": 4}),
                ('{"id":5,"method":"reply","params":{"req":-1}}', {"error": {"message": "reply needs a req number"}, "id": 5}),
                ('{"id":6,"method":"send","params":"x"}', {"error": {"message": "send needs a ticket"}, "id": 6}),
                ('{"id":7,"method":"send","params":{"ticket":"abc="}}', {"error": {"message": "that ticket does not decode"}, "id": 7}),
                ('{"id":8,"method":"allow","params":{"peers":["abc",5,"abc"],"open":true}}', {"id": 8, "result": {"open": True, "peers": ["abc"]}}),
                ('{"id":9,"method":"allow"}', {"id": 9, "result": {"open": False, "peers": []}}),
                ('{"id":10,"method":"mailbox.status","params":{"ns":"a b"}}', {"error": {"message": "`a b` is not a namespace name"}, "id": 10}),
            ]
            for line, want in cases:
                d.send_line(line)
                got = d.wait_for(lambda o: "event" not in o and o.get("id") == want["id"])
                self.assertEqual(got, want, line)
            t, s = d.call("ticket"), d.call("status")
            self.assertEqual(t["result"], s["result"])
            self.assertEqual(t["result"]["alpn"], "velmora/vadivo-vudi/0")
            d.wait_stderr("allow: 1 peer(s), open=true")
            d.send_line('{"id":99,"method":"close"}')
            self.assertEqual(d.wait_for(lambda o: o.get("id") == 99), {"id": 99, "result": {"closing": True}})
            self.assertEqual(d.proc.wait(timeout=10), 0)

    def test_a_quick_command_is_not_held_behind_a_pending_send(self):
        import base64
        import socket
        # A peer that never answers: a bound UDP port that reads nothing.
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 0))
        addr = "127.0.0.1:%d" % silent.getsockname()[1]
        ticket = base64.urlsafe_b64encode(json.dumps({"id": RFC8032_PUB, "addrs": [{"Ip": addr}]},
                                                     separators=(",", ":")).encode()).decode().rstrip("=")
        lines = ('{"id":0,"method":"reply","params":{"req":7}}\n'
                 '{"id":"send","method":"send","params":{"ticket":"%s","json":1}}\n'
                 '{"id":"nope","method":"nope"}\n' % ticket).encode()
        # Commands that arrive together while a worker waits for work: each
        # runs at once, so `nope` is answered while `send` still dials. The
        # daemon's worker wakes at its own pace, so a runtime that handed all
        # of them to one waiting worker would not always show it: a few fresh
        # daemons make that fault visible.
        for round in range(4):
            with StdioDaemon() as d:
                d.call("status")  # a command has run: its worker now waits for work
                d.proc.stdin.write(lines)
                d.proc.stdin.flush()
                first = d.wait_for(lambda o: "event" not in o and o.get("id") in ("send", "nope"), timeout=60)
                self.assertEqual(first, {"error": {"message": "unknown method nope"}, "id": "nope"}, round)
        silent.close()

    def test_end_of_input_exits_0_and_bad_utf8_exits_1(self):
        with StdioDaemon() as d:
            d.proc.stdin.close()
            self.assertEqual(d.proc.wait(timeout=10), 0)
        with StdioDaemon() as d:
            d.proc.stdin.write(b'{"id":1,"method":"status"}\xff\n')
            d.proc.stdin.flush()
            self.assertEqual(d.proc.wait(timeout=10), 1)
            d.wait_stderr("Error: ")


if __name__ == "__main__":
    unittest.main()
