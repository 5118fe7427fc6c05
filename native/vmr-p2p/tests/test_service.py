"""Service mode: run lock and token files, the local HTTP API byte for byte,
the event stream, close, and stale locks."""
import json
import os
import queue
import socket
import stat
import threading
import time
import unittest

from p2p_test import P2PTest, ServiceDaemon, fresh_env, temp_dir

LOCK_KEYS = ["base", "managed", "pid", "port", "root", "service", "started_unix", "token", "token_file",
             "transport", "version"]


def raw_exchange(port, data, read_until_close=True, timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(data)
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
            if not read_until_close:
                break
    except socket.timeout:
        pass
    s.close()
    return out


def json_head(status, body, conn="keep-alive"):
    return ("HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nCache-Control: no-store\r\n"
            "Connection: %s\r\n\r\n" % (status, len(body), conn)).encode() + body


class Service(P2PTest):
    def test_files_routes_and_close(self):
        with ServiceDaemon(args=["--managed", "reader"]) as s:
            self.assertEqual(s.out.all, [])
            self.assertEqual(list(s.lock), LOCK_KEYS)
            self.assertEqual((s.lock["service"], s.lock["managed"], s.lock["token"], s.lock["version"]),
                             ("p2p", "reader", "token", "0.2.0"))
            self.assertEqual(s.lock["base"], "http://127.0.0.1:%d" % s.port)
            token_path = os.path.join(s.root, "p2p", "token")
            lock_path = os.path.join(s.root, "run", "p2p.lock")
            for path, mode in ((token_path, 0o600), (lock_path, 0o600), (os.path.dirname(token_path), 0o700),
                               (os.path.dirname(lock_path), 0o700)):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode, path)
            self.assertEqual(os.path.getsize(token_path), 65)
            s.wait_stderr("service mode: identity at " + os.path.join(s.root, "p2p", "p2p.key"))

            status, body = s.get("/-/status?x=1", token=False)
            self.assertEqual(status, 200)
            self.assertEqual(list(body), ["detail", "lan", "managed", "ok", "pid", "port", "root", "service",
                                          "uptime_s", "version", "writes"])
            self.assertEqual((body["service"], body["port"], body["root"], body["lan"], body["writes"]),
                             ("p2p", s.port, s.root, False, True))
            self.assertIn(" \u00b7 0 peers connected \u00b7 no sync yet \u00b7 mailbox off", body["detail"])

            # The open route answers only Host values naming this machine
            # (none at all too): not a page whose name was rebound to it.
            foreign = json_head("403 Forbidden", b'{"error":{"message":"this service answers without a token only '
                                b'requests addressed to localhost or a loopback address"}}')
            for host, kept in [(None, True), ("127.0.0.1:%d" % s.port, True), ("127.0.0.2", True),
                               ("localhost:%d" % s.port, True), ("[::1]:%d" % s.port, True),
                               ("evil.example:%d" % s.port, False), ("localhost.evil.example", False)]:
                head = b"GET /-/status HTTP/1.1\r\n" + (b"Host: %s\r\n" % host.encode() if host else b"") + b"\r\n"
                got = raw_exchange(s.port, head, read_until_close=False)
                if kept:
                    self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), (host, got))
                else:
                    self.assertEqual(got, foreign, host)

            unauthorized = json_head("401 Unauthorized", "{\"error\":{\"message\":\"a token is required \u2014 send X-Velmora-Token or Authorization: Bearer\"}}".encode())
            no_route = json_head("404 Not Found", b'{"error":{"message":"no such route"}}')
            not_json = json_head("400 Bad Request", b'{"error":{"message":"the body is not JSON"}}')
            tok = s.token
            cases = [
                (b"POST /op HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", unauthorized),
                (b"POST /op HTTP/1.1\r\nX-Velmora-Token: " + tok[:-1].encode() + b"\r\nContent-Length: 2\r\n\r\n{}", unauthorized),
                (b"POST /op HTTP/1.1\r\nauthorization: BEARER " + tok.encode() + b"\r\nContent-Length: 2\r\n\r\n{}", unauthorized),
                (b"HEAD /-/status HTTP/1.1\r\n\r\n", no_route),
                (b"GET /op HTTP/1.1\r\nX-Velmora-Token: " + tok.encode() + b"\r\n\r\n", no_route),
                (b"POST /op HTTP/1.1\r\nx-velmora-token: " + tok.encode() + b"\r\nContent-Length: 0\r\n\r\n", not_json),
                (b"POST /op HTTP/1.1\r\nAuthorization: bearer " + tok.encode() + b"\r\nContent-Length: 5\r\n\r\n{\"id\"", not_json),
            ]
            for request, want in cases:
                self.assertEqual(raw_exchange(s.port, request, read_until_close=False), want, request)
            # Two requests in one write, the second closing: both answered.
            two = (b"POST /op HTTP/1.1\r\nX-Velmora-Token: x\r\nContent-Length: 0\r\n\r\n"
                   b"GET /nothing HTTP/1.0\r\n\r\n")
            self.assertEqual(raw_exchange(s.port, two), unauthorized + no_route.replace(b"keep-alive", b"close"))
            # Heads over 16384 bytes and bodies over 1 MiB: closed unanswered.
            big_head = b"GET /-/status HTTP/1.1\r\nX-Pad: " + b"a" * 16400 + b"\r\n\r\n"
            self.assertEqual(raw_exchange(s.port, big_head), b"")
            self.assertEqual(raw_exchange(s.port, b"POST /op HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n"), b"")

            r = s.op("status", id=7)
            self.assertEqual(r["id"], 7)
            self.assertEqual(r["result"]["alpn"], "velmora/vadivo-vudi/0")
            status, data = s.request("POST", "/op", b'{"method":5}')
            self.assertEqual(json.loads(data), {"error": {"message": "a command line needs a method"}, "id": None})

            self.assertEqual(s.op("close", id=9), {"id": 9, "result": {"closing": True}})
            self.assertEqual(s.proc.wait(timeout=10), 0)
            self.assertFalse(os.path.exists(lock_path))
            self.assertTrue(os.path.exists(token_path))

    def test_event_stream_ready_lag_and_heartbeat(self):
        from p2p_test import StdioDaemon
        with ServiceDaemon() as s, StdioDaemon() as a:
            reader = s.events()
            self.assertIn(b"Transfer-Encoding: chunked", reader.head)
            ready = reader.next()
            self.assertEqual(ready["event"], "ready")
            self.assertEqual(ready["port"], s.port)
            self.assertEqual(list(ready), ["endpoint_id", "event", "ip_addrs", "port", "relay_urls", "ticket"])
            # A reader with a tiny window falls behind 250 large `message`
            # events: it is told how many it missed, and neither the engine's
            # replies nor the other reader waited for it.
            slow = s.events(rcvbuf=1024)
            self.assertEqual(slow.next()["event"], "ready")
            s.op("allow", {"open": True})
            ticket = ready["ticket"]
            total = 250
            payload = "y" * 16384
            for i in range(total):
                a.send_line('{"id":%d,"method":"send","params":{"ticket":"%s","json":"%s"}}' % (i, ticket, payload))
            answered = 0
            while answered < total:
                e = reader.next()
                if e["event"] == "message":
                    s.op("reply", {"req": e["req"], "json": 1})
                    answered += 1
            for i in range(total):
                self.assertEqual(a.wait_for(lambda o: o.get("id") == i, timeout=60)["result"]["reply"], 1)
            seen, missed = 0, 0
            slow.sock.settimeout(3)
            try:
                while True:
                    e = slow.next()
                    if e["event"] == "lagged":
                        missed += e["missed"]
                    elif e["event"] == "message":
                        seen += 1
            except socket.timeout:
                pass
            self.assertGreater(missed, 0)
            self.assertLess(seen, total)
            self.assertGreaterEqual(seen + missed, total)
            slow.close()
            # 25 s without an event: the heartbeat chunk.
            while reader.raw_chunk() != b"1\r\n\n\r\n":
                pass
            reader.close()

    def test_64_connections_idle_ones_make_room_busy_ones_get_503(self):
        busy_reply = ("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 66\r\n"
                      "Retry-After: 1\r\nConnection: close\r\n\r\n"
                      "{\"error\":{\"message\":\"this service is busy \u2014 retry in a moment\"}}").encode()
        with ServiceDaemon() as s:
            # 64 idle connections: half kept alive after one request, half
            # that never sent anything. A new client is still served: waiting
            # connections hold no worker, and each is closed once its time to
            # send a head is up.
            idle = []
            for i in range(64):
                c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
                if i < 32:
                    c.sendall(b"GET /-/status HTTP/1.1\r\n\r\n")
                    self.assertTrue(c.recv(65536).startswith(b"HTTP/1.1 200 OK"))
                idle.append(c)
            status, body = s.get("/-/status", token=False)
            self.assertEqual((status, body["service"]), (200, "p2p"))
            self.assertEqual(idle[0].recv(100), b"")
            # 64 connections in the middle of a request (event streams): a
            # new one gets the 503 at once, before it sends anything.
            streams = [s.events() for _ in range(64)]
            self.assertEqual(raw_exchange(s.port, b""), busy_reply)
            for c in idle + streams:
                c.close()

    def test_stale_locks(self):
        root = temp_dir()
        os.makedirs(os.path.join(root, "run"))
        lock = os.path.join(root, "run", "p2p.lock")
        # Nothing listens on the lock's port: taken over.
        free = socket.socket()
        free.bind(("127.0.0.1", 0))
        port = free.getsockname()[1]
        free.close()
        with open(lock, "w") as f:
            f.write(json.dumps({"pid": 42, "port": port}))
        with ServiceDaemon(root=root) as s:
            s.wait_stderr("taking over a stale lock (pid 42, port %d)" % port)
            # A second daemon of the same root finds the first one live.
            env = fresh_env()
            from p2p_test import run_once
            code, out, err = run_once(["serve", root], env=env, timeout=20)
            self.assertEqual(code, 1)
            self.assertIn("another vmr-p2p (pid %d) already serves this root on port %d" % (s.proc.pid, s.port), err)
            self.assertEqual(s.read_lock()["pid"], s.proc.pid)
            # A daemon of another root on that port does not hold this root.
            other = temp_dir()
            os.makedirs(os.path.join(other, "run"))
            with open(os.path.join(other, "run", "p2p.lock"), "w") as f:
                f.write(json.dumps({"pid": s.proc.pid, "port": s.port}))
            with ServiceDaemon(root=other) as o:
                o.wait_stderr("taking over a stale lock (pid %d, port %d)" % (s.proc.pid, s.port))
        # A lock naming the very port this process binds is its own: stale.
        with open(lock, "w") as f:
            f.write("not json")
        with ServiceDaemon(root=root) as s:
            s.wait_stderr("taking over a stale lock (pid 0, port 0)")
        with open(lock, "w") as f:
            f.write(json.dumps({"pid": 5, "port": s.port}))
        with ServiceDaemon(root=root, args=["--port", str(s.port)]) as t:
            t.wait_stderr("taking over a stale lock (pid 5, port %d)" % s.port)
        # A lock that cannot be read as text counts as none: it is replaced
        # without a stale-lock line (written before "http on", which the
        # start waits for).
        with open(lock, "wb") as f:
            f.write(b'{"pid":9,"port":1}\xff\n')
        with ServiceDaemon(root=root) as u:
            self.assertEqual([l for l in u.err.all if "stale lock" in l], [])
            self.assertEqual(u.read_lock()["pid"], u.proc.pid)


def start_together(root, count):
    """Starts `count` service daemons on one root at once; returns those
    that came up (logged "http on") and those that exited, once each did one
    or the other."""
    daemons = [ServiceDaemon(root=root, wait=False) for _ in range(count)]
    up, ended = [], []
    for d in daemons:
        deadline = time.time() + 30
        while True:
            if any("http on http://" in l for l in d.err.all):
                up.append(d)
                break
            if d.proc.poll() is not None:
                d.err._t.join(10)  # every line it wrote has been read
                while not d.err.q.empty():
                    d.err.next(timeout=0)
                ended.append(d)
                break
            if time.time() > deadline:
                raise AssertionError("a daemon neither came up nor ended: %r" % d.err.all)
            try:
                d.err.next(timeout=0.2)
            except queue.Empty:
                pass
    return up, ended


class OneDaemonPerRoot(P2PTest):
    def check_one_up(self, root, up, ended):
        try:
            self.assertEqual(len(up), 1, [d.err.all for d in up])
            s = up[0]
            for d in ended:
                self.assertEqual(d.proc.returncode, 1)
                self.assertTrue(any("another vmr-p2p" in l for l in d.err.all), d.err.all)
            # The token in the file is the one the survivor holds.
            s.lock = s.read_lock()
            self.assertEqual(s.lock["pid"], s.proc.pid)
            s.port = s.lock["port"]
            with open(os.path.join(root, "p2p", "token")) as f:
                s.token = f.read().strip()
            self.assertEqual(s.op("status")["id"], 1)
        finally:
            for d in up + ended:
                d.close()

    def test_daemons_started_together_leave_exactly_one(self):
        # Fresh roots, so that no token exists yet either; a lock left by
        # the survivor, which is killed, on the next rounds' roots too.
        for _ in range(4):
            root = temp_dir()
            self.check_one_up(root, *start_together(root, 3))

    def test_root_that_is_not_utf8_is_held_by_its_daemon(self):
        root = os.fsdecode(os.fsencode(temp_dir()) + b"/r\xff\xfe")
        os.makedirs(root)
        with ServiceDaemon(root=root) as first:
            up, ended = start_together(root, 1)
            for d in up + ended:
                d.close()
            self.assertEqual((len(up), len(ended)), (0, 1))
            self.assertTrue(any("another vmr-p2p (pid %d) already serves this root on port %d" %
                                (first.proc.pid, first.port) in l for l in ended[0].err.all), ended[0].err.all)
            self.assertEqual(first.read_lock()["pid"], first.proc.pid)
            self.assertEqual(first.op("status")["id"], 1)

    def test_token_file_of_another_form_is_replaced_and_kept_one_made_private(self):
        good = "0123456789abcdef" * 4
        cases = [
            # (name, bytes written, mode, whether the token is kept)
            ("one character", b"x\n", 0o644, False),
            ("upper case", good.upper().encode() + b"\n", 0o600, False),
            ("63 digits", good[:-1].encode() + b"\n", 0o600, False),
            ("not hex", ("g" + good[1:]).encode() + b"\n", 0o600, False),
            ("with white space", b"  " + good.encode() + b" \r\n\n", 0o644, True),
            ("as made", good.encode() + b"\n", 0o640, True),
        ]
        for name, text, mode, kept in cases:
            with self.subTest(name):
                root = temp_dir()
                path = os.path.join(root, "p2p", "token")
                os.makedirs(os.path.dirname(path))
                with open(path, "wb") as f:
                    f.write(text)
                os.chmod(path, mode)
                with ServiceDaemon(root=root) as s:
                    with open(path, "rb") as f:
                        now = f.read()
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                    if kept:
                        self.assertEqual((now, s.token), (text, good))
                    else:
                        self.assertRegex(now.decode(), "^[0-9a-f]{64}\n$")
                    self.assertEqual(s.op("status")["id"], 1)
        # A link in the token's place is replaced by a file; its target is
        # neither read as the token nor changed.
        root = temp_dir()
        os.makedirs(os.path.join(root, "p2p"))
        target = os.path.join(root, "elsewhere")
        with open(target, "w") as f:
            f.write(good + "\n")
        os.chmod(target, 0o644)
        path = os.path.join(root, "p2p", "token")
        os.symlink(target, path)
        with ServiceDaemon(root=root) as s:
            self.assertFalse(os.path.islink(path))
            self.assertNotEqual(s.token, good)
            self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o644)
            self.assertEqual(s.op("status")["id"], 1)


if __name__ == "__main__":
    unittest.main()
