"""The HTTP front of vmr_data, driven as a real process over real sockets:
start-up with its lock and token files, the access rules, the exact replies,
the reading limits and the pressure gates."""

import json
import os
import select
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import vmr_test

BIN = os.environ.get("VMR_DATA_BIN", "vmr_data")


class Service(vmr_test.Service):
    """One `vmr_data serve <args>` over this machine's environment, started at
    once, with its ready line parsed."""

    def __init__(self, args, env=None):
        e = dict(os.environ)
        # Few engine threads: CI and the other engineers share this machine.
        e.setdefault("VMR_DATA_THREADS", "2")
        e.update(env or {})
        super().__init__(*args, env=e, program=BIN)
        self.start()

    def close(self):
        self.stop(timeout=10)


def read_response(sock, buf=b""):
    """Reads one response (head + Content-Length body); returns
    (status, headers list, body, leftover) or None when the peer closed."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode().split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = [tuple(l.split(": ", 1)) for l in lines[1:]]
    length = int(dict(headers).get("Content-Length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return status, headers, rest[:length], rest[length:]


def request(svc, method, path, body=b"", headers=None, raw_head=None):
    s = svc.connect()
    try:
        if raw_head is None:
            h = {"Connection": "close"}
            if body:
                h["Content-Length"] = str(len(body))
            h.update(headers or {})
            raw_head = f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in h.items()) + "\r\n"
        s.sendall(raw_head.encode() + body)
        r = read_response(s)
        assert r is not None, "connection closed without a reply"
        status, hdrs, data, _ = r
        return status, hdrs, data
    finally:
        s.close()


def closed_without_reply(sock, timeout=30):
    # Well past the time a client has to send a head: a close that comes at
    # that deadline must not race the wait for it.
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


class DataRootFront(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.user = tempfile.mkdtemp(prefix="vmr-http-")
        cls.data = os.path.join(cls.user, "data")
        os.makedirs(os.path.join(cls.data, "namespaces", "notes"))
        with open(os.path.join(cls.data, "grants.json"), "w") as f:
            json.dump({"apps": [
                {"id": "reader-ro", "namespaces": ["notes"]},
                {"id": "writer", "namespaces": [{"name": "notes", "mode": "rw"}]},
                {"id": "Third App", "kind": "sandbox", "origins": ["https://app.example"]},
            ]}, f)
        cls.svc = Service(["--port", "0", "--origin", "http://allowed.example:8080"],
                          env={"VELMORA_ROOT": cls.user})

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()
        shutil.rmtree(cls.user, ignore_errors=True)

    def app_token(self, app_id):
        import hashlib
        return hashlib.sha256((self.svc.token + "/" + app_id).encode()).hexdigest()

    def test_ready_lock_and_token_files(self):
        r = self.svc.ready
        self.assertEqual(r["data_root"], self.data)
        self.assertIsInstance(r["http_port"], int)
        self.assertRegex(r["http_token"], "^[0-9a-f]{64}$")
        lock = os.path.join(self.data, "vmr-data.lock")
        run_lock = os.path.join(self.user, "run", "data.lock")
        with open(lock, "rb") as f:
            text = f.read()
        with open(run_lock, "rb") as f:
            self.assertEqual(f.read(), text)
        self.assertTrue(text.endswith(b"\n") and text.count(b"\n") == 1)
        rec = json.loads(text)
        self.assertEqual(list(rec), ["base", "data_root", "managed", "pid", "port", "service", "started_unix",
                                     "token", "token_file", "version"])
        self.assertEqual(rec["port"], self.svc.port)
        self.assertEqual(rec["pid"], self.svc.proc.pid)
        self.assertEqual(rec["token"], "token")
        with open(rec["token_file"]) as f:
            self.assertEqual(f.read(), self.svc.token + "\n")
        for p in (lock, run_lock, rec["token_file"]):
            self.assertEqual(stat.S_IMODE(os.stat(p).st_mode), 0o600, p)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.user, "run")).st_mode), 0o700)
        self.assertTrue(os.path.isdir(os.path.join(self.data, "namespaces", "sandbox-third-app")))

    def test_second_instance_refused(self):
        p = subprocess.run([BIN, "serve", "--port", "0"], env={**os.environ, "VELMORA_ROOT": self.user},
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 1)
        lock = os.path.join(self.data, "vmr-data.lock")
        self.assertIn(f"another vmr-data (pid {self.svc.proc.pid}) already serves this data root on port "
                      f"{self.svc.port} — stop it or serve a different root ({lock})", p.stderr.decode())
        self.assertEqual(p.stdout, b"")

    def test_access_replies(self):
        root = {"X-Velmora-Token": self.svc.token}
        ro = {"Authorization": "Bearer " + self.app_token("reader-ro")}
        rw = {"X-Velmora-Token": self.app_token("writer")}
        write_body = b'{"sql":"create table t(x int)","write":true}'
        cases = [
            # method, path, headers, body, status, body check
            ("GET", "/-/stats", {}, b"", 401,
             {"error": {"message": "a token is required — send X-Velmora-Token or Authorization: Bearer"}}),
            ("PUT", "/-/stats", root, b"", 405, {"error": {"message": "GET, POST and OPTIONS only"}}),
            ("PUT", "/-/stats", {}, b"", 401, None),
            ("POST", "/-/health", {}, b"", 401, None),
            ("POST", "/-/health", root, b"", 404, {"error": {"message": "no such route"}}),
            ("GET", "/ns/missing/layers", root, b"", 404, {"error": {"message": "no namespace `missing`"}}),
            ("GET", "/ns/other/nothing-here", ro, b"", 403,
             {"error": {"granted": [{"mode": "ro", "name": "notes"}],
                        "message": "token `reader-ro` does not carry namespace `other`"}}),
            ("GET", "/ns/notes/nothing-here", ro, b"", 404, {"error": {"message": "no such route"}}),
            ("POST", "/ns/notes/query", ro, write_body, 403,
             {"error": {"message": "write refused in `notes`: this token holds the namespace `ro`"}}),
            ("POST", "/ns/notes/call", rw, b'{"method":"close"}', 403, None),
            ("POST", "/ns/notes/call", rw, b'{"method":', 400, None),
            ("POST", "/ns/notes/sync/conflicts", rw, b'{}', 403,
             {"error": {"message": "only the owner resolves a ledger collision — this needs the root token"}}),
            ("GET", "/ns/notes/tiles/roads/3/4/5.png", root, b"", 404,
             {"error": {"message": "expected /ns/{ns}/tiles/{layer}/{z}/{x}/{y}.mvt"}}),
            ("GET", "/-/health", {"Origin": "http://evil.example"}, b"", 403,
             {"error": {"message": "this origin is not on the allow-list"}}),
            ("OPTIONS", "/anything", {"Origin": "http://evil.example"}, b"", 403, None),
        ]
        for method, path, headers, body, status, expect in cases:
            with self.subTest(method=method, path=path):
                got, hdrs, data = request(self.svc, method, path, body, headers)
                self.assertEqual(got, status, data)
                names = [h[0] for h in hdrs]
                self.assertNotIn("Date", names)
                self.assertNotIn("Server", names)
                self.assertFalse(any(n.startswith("Access-Control") for n in names))
                if expect is not None:
                    self.assertEqual(json.loads(data), expect)
                if status == 401:
                    self.assertEqual(hdrs[-2:], [("WWW-Authenticate", 'Bearer realm="vmr-data"'),
                                                 ("Cache-Control", "no-store")])
                if method == "POST" and path.endswith("/call") and status == 400:
                    self.assertTrue(json.loads(data)["error"]["message"].startswith("bad JSON body: "))

    def test_open_routes_and_listing(self):
        status, _, data = request(self.svc, "GET", "/-/health")
        self.assertEqual(status, 200)
        health = json.loads(data)
        self.assertEqual(health["service"], "vmr-data")
        self.assertTrue(health["writes"])
        # The body is written field by field: it must read as the compact
        # JSON of the same value, keys in ascending order.
        self.assertEqual(data, json.dumps(health, separators=(",", ":"), sort_keys=True,
                                          ensure_ascii=False).encode())
        self.assertEqual((health["namespaces"], health["namespaces_dir"], health["auth"]["origins"]),
                         (["notes", "sandbox-third-app"], os.path.join(self.data, "namespaces"),
                          ["http://allowed.example:8080", "https://app.example"]))
        self.assertNotIn(self.svc.token, data.decode())
        status, _, data = request(self.svc, "GET", "/-/status")
        st = json.loads(data)
        self.assertEqual((st["service"], st["port"], st["root"], st["pid"]),
                         ("data", self.svc.port, self.data, self.svc.proc.pid))
        status, _, data = request(self.svc, "GET", "/ns", headers={"X-Velmora-Token": self.app_token("reader-ro")})
        self.assertEqual(status, 200)
        names = [(n["name"], n["mode"]) for n in json.loads(data)["namespaces"]]
        self.assertEqual(names, [("notes", "ro")])
        status, _, data = request(self.svc, "GET", "/-/stats", headers={"X-Velmora-Token": self.svc.token})
        stats = json.loads(data)
        self.assertEqual(stats["http"]["concurrency"], 16)
        self.assertEqual(stats["http"]["socket_cap"], 64)

    def test_open_routes_answer_only_hosts_of_this_machine(self):
        # A page whose name was rebound to 127.0.0.1 sends that name as its
        # Host: the routes without a token refuse it. No Host at all is a
        # client that is not a browser.
        port = self.svc.port
        refused = {"error": {"message": "this service answers without a token only requests addressed to "
                                        "localhost or a loopback address"}}
        cases = [(None, 200), ("127.0.0.1", 200), (f"127.0.0.1:{port}", 200), (f"127.8.9.10:{port}", 200),
                 ("localhost", 200), (f"LOCALHOST:{port}", 200), (f"[::1]:{port}", 200),
                 (f"evil.example:{port}", 403), ("evil.example", 403), (f"localhost.evil.example:{port}", 403),
                 (f"{socket.gethostname()}:{port}", 403), (f"127.0.0.1:{port}x", 403)]
        for host, want in cases:
            for path in ("/-/health", "/-/status", "/-/health?x=1"):
                with self.subTest(host=host, path=path):
                    head = f"GET {path} HTTP/1.1\r\nConnection: close\r\n"
                    if host is not None:
                        head += f"Host: {host}\r\n"
                    status, _, data = request(self.svc, "GET", path, raw_head=head + "\r\n")
                    self.assertEqual(status, want, data[:80])
                    if want == 403:
                        self.assertEqual(json.loads(data), refused)
        # A route behind the token answers whatever the Host.
        status, _, _ = request(self.svc, "GET", "/-/stats",
                               headers={"X-Velmora-Token": self.svc.token, "Host": "evil.example"})
        self.assertEqual(status, 200)

    def test_cors(self):
        for origin, private, lines in [("http://localhost:5173", True, 7), ("https://app.example", False, 6),
                                       ("http://allowed.example:8080", False, 6)]:
            with self.subTest(origin=origin):
                h = {"Origin": origin}
                if private:
                    h["Access-Control-Request-Private-Network"] = "true"
                status, hdrs, data = request(self.svc, "OPTIONS", "/ns/notes/query", headers=h)
                self.assertEqual(status, 204)
                self.assertEqual(data, b"")
                cors = [hh for hh in hdrs if hh[0].startswith("Access-Control") or hh[0] == "Vary"]
                self.assertEqual(len(cors), lines)
                self.assertEqual(hdrs[0], ("Access-Control-Allow-Origin", origin))
                self.assertIn(("Content-Type", "text/plain"), hdrs)
                self.assertIn(("Content-Length", "0"), hdrs)
        # Without an Origin no CORS line appears, not even on a refusal.
        status, hdrs, _ = request(self.svc, "GET", "/-/stats")
        self.assertEqual(status, 401)
        self.assertFalse(any(h[0].startswith("Access-Control") for h in hdrs))

    def test_changes_without_collections(self):
        s = self.svc.connect()
        s.sendall(f"GET /ns/notes/changes?follow=0 HTTP/1.1\r\nX-Velmora-Token: {self.svc.token}\r\n\r\n".encode())
        data = b""
        while not data.endswith(b"0\r\n\r\n"):
            chunk = s.recv(4096)
            self.assertTrue(chunk, data)
            data += chunk
        self.assertEqual(data, b"HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-store\r\n"
                               b"Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n0\r\n\r\n")
        # The connection serves the next request.
        s.sendall(b"GET /-/health HTTP/1.1\r\n\r\n")
        self.assertEqual(read_response(s)[0], 200)
        s.close()
        status, _, data = request(self.svc, "POST", "/ns/notes/collections/c/query",
                                  headers={"X-Velmora-Token": self.svc.token})
        self.assertEqual((status, json.loads(data)), (400, {"error": {"message": "this namespace declares no collections "
                                                                         "— the host writes namespaces/<ns>/collections.json"}}))

    def test_head_and_body_limits(self):
        def head_of(total):
            start = "GET /-/health HTTP/1.1\r\nX-Pad: "
            return start + "a" * (total - len(start) - 4) + "\r\n\r\n"

        s = self.svc.connect()
        s.sendall(head_of(16384).encode())
        self.assertEqual(read_response(s)[0], 200)
        s.close()
        s = self.svc.connect()
        s.sendall(head_of(16385).encode())
        self.assertTrue(closed_without_reply(s))
        s.close()

        token = {"X-Velmora-Token": self.svc.token}
        body = b" " * 1048576
        status, _, _ = request(self.svc, "POST", "/ns/notes/call", body, token)
        self.assertEqual(status, 400)  # read in full, then refused as JSON
        # Bodies whose framing cannot be read are answered, then the
        # connection closes: nothing after them is taken for a next request.
        cases = [(b"Content-Length: 1048577\r\n", 413), (b"Content-Length: abc\r\n", 400),
                 (b"Content-Length: -1\r\n", 400), (b"Content-Length: 3\r\nContent-Length: 4\r\n", 400),
                 (b"Transfer-Encoding: chunked\r\n", 501)]
        for lines, status in cases:
            with self.subTest(lines=lines):
                s = self.svc.connect()
                s.sendall(b"POST /ns/notes/call HTTP/1.1\r\n" + lines + b"\r\n"
                          b"5\r\nGET /-/status HTTP/1.1\r\n\r\n0\r\n\r\n")
                got, headers, body, _ = read_response(s)
                self.assertEqual(got, status)
                self.assertIn(("Connection", "close"), headers)
                self.assertIn("message", json.loads(body)["error"])
                self.assertTrue(closed_without_reply(s))
                s.close()

    def test_pipelining_bodies_and_bad_heads(self):
        s = self.svc.connect()
        s.sendall(b"GET /-/health HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /-/status HTTP/1.1\r\n\r\n")
        first = read_response(s)
        self.assertEqual(first[0], 200)
        second = read_response(s, first[3])
        self.assertEqual(json.loads(second[2])["service"], "data")
        # HTTP/1.0 without Connection closes after the reply.
        s.sendall(b"GET /-/health HTTP/1.0\r\n\r\n")
        r = read_response(s)
        self.assertIn(("Connection", "close"), r[1])
        self.assertTrue(closed_without_reply(s))
        s.close()
        # A body cut short by the peer closes the connection unanswered.
        s = self.svc.connect()
        s.sendall(b"POST /ns/notes/call HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc")
        s.shutdown(socket.SHUT_WR)
        self.assertTrue(closed_without_reply(s))
        s.close()
        # Malformed request lines get the router's ordinary replies.
        for raw in [b"\r\n\r\n", b"GARBAGE\r\n\r\n", b"GET\r\n\r\n", b"GET /%zz%\xff HTTP/1.1\r\n\r\n"]:
            with self.subTest(raw=raw):
                s = self.svc.connect()
                s.sendall(raw)
                self.assertEqual(read_response(s)[0], 401)
                s.close()

    def test_slow_clients_do_not_block_others(self):
        stuck = self.svc.connect()
        stuck.sendall(b"GET /-/health HTTP/1.1\r\nX-Unfinished: ")
        slow = self.svc.connect()
        for i, b in enumerate(b"GET /-/health HTTP/1.1\r\n\r\n"):
            slow.sendall(bytes([b]))
            time.sleep(0.005)
            if i == 5:
                self.assertEqual(request(self.svc, "GET", "/-/status")[0], 200)
        self.assertEqual(read_response(slow)[0], 200)
        slow.close()
        stuck.close()


class PressureGates(unittest.TestCase):
    # These tests wait for the head deadline and the heartbeat of a changes
    # stream, shortened here; the tests named below run with the real ones.
    REAL_LIMITS = {"test_idle_sockets_make_room"}

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vmr-http-gate-")
        env = {"VMR_DATA_HTTP_CONCURRENCY": "1"}
        if self._testMethodName not in self.REAL_LIMITS:
            env["VMR_DATA_TEST_TIME_LIMITS"] = "head_ms=2000,heartbeat_ms=1000"
        self.svc = Service([os.path.join(self.dir, "one.duckdb"), "--port", "0"], env=env)

    def tearDown(self):
        self.svc.proc.kill()
        self.svc.proc.wait()
        self.svc.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_refused_socket_gets_fixed_bytes(self):
        # Every socket slot held by a connection in the middle of a request
        # (a change stream that follows): a new socket is refused at once,
        # before it sends anything.
        held = [self.svc.connect() for _ in range(16)]
        for h in held:
            h.sendall(f"GET /ns/default/changes HTTP/1.1\r\nX-Velmora-Token: {self.svc.token}\r\n\r\n".encode())
        for h in held:
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = h.recv(4096)
                self.assertTrue(chunk, got)
                got += chunk
            self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), got)
        s = self.svc.connect()
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        body = '{"error":{"message":"this service is busy — retry in a moment"}}'.encode()
        self.assertEqual(data, b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                               b"Content-Length: 66\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body)
        for h in held:
            h.close()
        # Each slot comes back once its stream has seen the close, at a
        # heartbeat write (the second one at the latest); until
        # then a probe is refused (maybe closed before its request is written).
        deadline = time.monotonic() + 60
        while True:
            try:
                status = request(self.svc, "GET", "/-/health")[0]
            except (OSError, AssertionError):
                status = None
            if status not in (None, 503):
                break
            self.assertLess(time.monotonic(), deadline, "the closed sockets kept their slots")
            time.sleep(0.05)
        self.assertEqual(status, 200)

    def test_idle_sockets_make_room(self):
        # Every socket slot held by a connection waiting for its next request
        # (kept alive after one, or none sent yet): a new client is served,
        # none refused, since waiting connections hold no worker; each is
        # closed once its time to send a head is up.
        idle = []
        for i in range(16):
            s = self.svc.connect()
            if i < 8:
                s.sendall(b"GET /-/health HTTP/1.1\r\n\r\n")
                self.assertEqual(read_response(s)[0], 200)
            if i == 0:
                waiting_since = time.monotonic()
            idle.append(s)
        self.assertEqual(request(self.svc, "GET", "/-/health")[0], 200)
        # The first one has waited for its next head since its reply: the
        # close comes at the real deadline of 10 s, not before.
        self.assertTrue(closed_without_reply(idle[0]))
        self.assertGreaterEqual(time.monotonic() - waiting_since, 9.0)
        status, _, data = request(self.svc, "GET", "/-/stats", headers={"X-Velmora-Token": self.svc.token})
        self.assertEqual((status, json.loads(data)["http"]["sockets_refused"]), (200, 0))
        for s in idle:
            s.close()

    def test_trickling_clients_lose_their_sockets(self):
        # Every socket slot held by a client that sends its head a byte at a
        # time: the service answers again once their time to send a head is up.
        tricklers = [self.svc.connect() for _ in range(16)]
        stop = threading.Event()

        def trickle():
            for s in tricklers:
                s.sendall(b"GET /-/health HTTP/1.1\r\n")
            while not stop.wait(2):
                for s in tricklers:
                    try:
                        s.sendall(b"X")
                    except OSError:
                        pass
        t = threading.Thread(target=trickle, daemon=True)
        t.start()
        deadline = time.monotonic() + 30
        while True:
            s = self.svc.connect()
            s.sendall(b"GET /-/health HTTP/1.1\r\nConnection: close\r\n\r\n")
            r = read_response(s)
            s.close()
            if r and r[0] == 200:
                break
            self.assertLess(time.monotonic(), deadline, "the tricklers kept every slot")
            time.sleep(0.5)
        stop.set()
        t.join()
        # A probe may have been served early by closing a trickler that had
        # not sent its first byte yet; the others end at their head deadline,
        # which the waits below may start just before.
        for s in tricklers:
            self.assertTrue(closed_without_reply(s, timeout=30))
            s.close()

    def test_open_routes_answer_through_a_storm_of_slow_clients(self):
        # Twice as many clients as there are socket slots send their heads a
        # byte at a time, and as many again send bodies of 100000 bytes a byte
        # at a time, all connecting again when closed: health and status
        # still answer every time, and so does a route that needs a worker.
        heads = [b"GET /-/health HTTP/1.1\r\nX-Slow: "] * 32
        bodies = [f"POST /ns/default/query HTTP/1.1\r\nX-Velmora-Token: {self.svc.token}\r\n"
                  f"Content-Length: 100000\r\n\r\n{{".encode()] * 32
        storm = vmr_test.Storm(self.svc.port, heads + bodies)
        try:
            stats = {"X-Velmora-Token": self.svc.token}
            for i in range(40):
                path, headers = [("/-/health", None), ("/-/status", None), ("/-/stats", stats)][i % 3]
                status, _, data = request(self.svc, "GET", path, headers=headers)
                self.assertEqual(status, 200, (i, path, data))
        finally:
            storm.close()

    def test_health_after_open_and_while_the_main_database_is_busy(self):
        stdin, stdout = self.svc.proc.stdin, self.svc.proc.stdout

        def command(obj):
            stdin.write((json.dumps(obj) + "\n").encode())
            stdin.flush()

        # After `open` health names the new file, with the same engine and
        # spatial status, on a connection that asked before the open as well.
        kept = self.svc.connect()

        def health_on_kept():
            kept.sendall(b"GET /-/health HTTP/1.1\r\n\r\n")
            return json.loads(read_response(kept)[2])

        self.assertEqual(health_on_kept()["db"], self.svc.ready["db"])
        other = os.path.join(self.dir, "two.duckdb")
        command({"id": 1, "method": "open", "params": {"path": other}})
        self.assertEqual(json.loads(stdout.readline())["result"]["db"], other)
        for health in (json.loads(request(self.svc, "GET", "/-/health")[2]), health_on_kept()):
            self.assertEqual((health["db"], health["duckdb"], health["spatial"]),
                             (other, self.svc.ready["duckdb"], self.svc.ready["spatial"]))
        kept.close()
        # A channel command holding the main database (the namespace
        # `default` here) does not hold up health.
        command({"id": 2, "method": "query",
                 "params": {"sql": "select count(*) from range(400000) a, range(400000) b"}})
        time.sleep(0.5)
        status, _, data = request(self.svc, "GET", "/-/health")
        self.assertEqual((status, json.loads(data)["db"]), (200, other))
        self.assertEqual(select.select([stdout], [], [], 0)[0], [], "the slow query had already ended")

    def test_busy_request_waits_then_503(self):
        token = {"X-Velmora-Token": self.svc.token, "Accept": "application/json"}
        slow_sql = json.dumps({"sql": "select count(*) from range(400000) a, range(400000) b"}).encode()
        def hold():
            try:
                request(self.svc, "POST", "/ns/default/query", slow_sql, token)
            except (AssertionError, OSError):
                pass  # the service is killed while this query still runs

        holder = threading.Thread(target=hold, daemon=True)
        holder.start()
        deadline = time.monotonic() + 30
        while True:
            s = self.svc.connect()
            started = time.monotonic()
            s.sendall(b"GET /-/health HTTP/1.1\r\n\r\n")
            status, hdrs, data, _ = read_response(s)
            waited = time.monotonic() - started
            if status != 200:
                break
            # Answered: the slow query had not taken the one request slot yet.
            s.close()
            self.assertLess(time.monotonic(), deadline, "the slow query never took the request slot")
            time.sleep(0.05)
        self.assertEqual(status, 503)
        self.assertGreater(waited, 2.0)
        self.assertEqual(json.loads(data), {"error": {
            "code": "busy", "concurrency": 1, "message": "this service runs 1 requests at a time — retry in a moment"}})
        self.assertIn(("Retry-After", "1"), hdrs)
        self.assertIn(("Connection", "keep-alive"), hdrs)
        # The connection stays usable.
        s.sendall(b"GET /-/status HTTP/1.1\r\n\r\n")
        self.assertIn(read_response(s)[0], (200, 503))
        s.close()


class LanWithoutLanWrite(unittest.TestCase):
    """--lan without --lan-write: reads work, every write is refused for the
    --lan reason even with the root token, the lock still names loopback, and
    the end of standard input keeps the front (and its files) alive."""

    def test_lan_refuses_writes_and_end_of_input_keeps_serving(self):
        user = tempfile.mkdtemp(prefix="vmr-http-lan-")
        svc = None
        try:
            data = os.path.join(user, "data")
            os.makedirs(os.path.join(data, "namespaces", "notes"))
            svc = Service(["--port", "0", "--lan"], env={"VELMORA_ROOT": user})
            with open(os.path.join(data, "vmr-data.lock")) as f:
                self.assertEqual(json.load(f)["base"], f"http://127.0.0.1:{svc.port}")
            root = {"X-Velmora-Token": svc.token}
            refused = {"error": {"message": "write refused in `notes`: --lan is on and --lan-write is not"}}
            for path, body in [("/ns/notes/query", b'{"sql":"create table t(x int)","write":true}'),
                               ("/ns/notes/call", b'{"method":"query","params":{"sql":"select 1","write":true}}'),
                               ("/ns/notes/sync/apply", b'[]')]:
                with self.subTest(path=path):
                    status, _, data_ = request(svc, "POST", path, body, root)
                    self.assertEqual((status, json.loads(data_)), (403, refused))
            status, _, data_ = request(svc, "POST", "/ns/notes/query", b'{"sql":"select 1 as x","format":"json"}', root)
            self.assertEqual(status, 200, data_)
            for route in ("/-/health", "/-/status"):
                self.assertFalse(json.loads(request(svc, "GET", route)[2])["writes"], route)
            # Under --lan the machine's own name is a Host of this machine too.
            for host, want in [(f"{socket.gethostname()}:{svc.port}", 200),
                               (f"{socket.gethostname()}.local", 200), ("evil.example", 403)]:
                status, _, data_ = request(svc, "GET", "/-/health", headers={"Host": host})
                self.assertEqual(status, want, host)

            svc.proc.stdin.close()
            err = svc.wait_stderr("stdin closed; the http front keeps serving", 10)
            self.assertIn("vmr-data: stdin closed; the http front keeps serving", err)
            self.assertEqual(request(svc, "GET", "/-/health")[0], 200)
            self.assertIsNone(svc.proc.poll())
            for p in ("data/vmr-data.lock", "run/data.lock", "data/token"):
                self.assertTrue(os.path.exists(os.path.join(user, p)), p)
        finally:
            if svc:
                svc.stop(kill=True)
            shutil.rmtree(user, ignore_errors=True)


class StaleLock(unittest.TestCase):
    def test_stale_lock_is_taken_over_and_close_removes_files(self):
        user = tempfile.mkdtemp(prefix="vmr-http-stale-")
        try:
            data = os.path.join(user, "data")
            os.makedirs(os.path.join(data, "namespaces"))
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                dead_port = probe.getsockname()[1]
            with open(os.path.join(data, "vmr-data.lock"), "w") as f:
                f.write(json.dumps({"pid": 999999, "port": dead_port}) + "\n")
            svc = Service(["--port", "0"], env={"VELMORA_ROOT": user})
            try:
                with open(os.path.join(data, "vmr-data.lock")) as f:
                    self.assertEqual(json.loads(f.read())["pid"], svc.proc.pid)
            finally:
                svc.close()
            self.assertEqual(svc.proc.returncode, 0)
            for p in ("data/vmr-data.lock", "run/data.lock", "data/token"):
                self.assertFalse(os.path.exists(os.path.join(user, p)), p)
        finally:
            shutil.rmtree(user, ignore_errors=True)

    def test_services_started_together_leave_exactly_one(self):
        # Fresh roots each round; the survivor is closed before the next.
        for _ in range(3):
            user = tempfile.mkdtemp(prefix="vmr-http-race-")
            procs = []
            try:
                os.makedirs(os.path.join(user, "data", "namespaces"))
                env = dict(os.environ, VMR_DATA_THREADS="2", VELMORA_ROOT=user)
                procs = [subprocess.Popen([BIN, "serve", "--port", "0"], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
                         for _ in range(3)]
                # Each prints its ready line, or ends without one.
                ready = [(p, p.stdout.readline()) for p in procs]
                up = [(p, json.loads(line)) for p, line in ready if line]
                self.assertEqual(len(up), 1, [r["http_port"] for _, r in up])
                winner, info = up[0]
                for p, line in ready:
                    if p is not winner:
                        self.assertEqual(p.wait(10), 1)
                        self.assertIn(b"another vmr-data", p.stderr.read())
                with open(os.path.join(user, "data", "token")) as f:
                    self.assertEqual(f.read(), info["http_token"] + "\n")
                for lock in ("data/vmr-data.lock", "run/data.lock"):
                    with open(os.path.join(user, lock)) as f:
                        self.assertEqual(json.load(f)["pid"], winner.pid, lock)
            finally:
                for p in procs:
                    p.kill()
                    p.wait()
                    for f in (p.stdin, p.stdout, p.stderr):
                        f.close()
                shutil.rmtree(user, ignore_errors=True)

    def test_fresh_root_directories_are_private(self):
        user = os.path.join(tempfile.mkdtemp(prefix="vmr-http-fresh-"), "root")
        try:
            svc = Service(["--port", "0"], env={"VELMORA_ROOT": user})
            svc.close()
            for d in ("", "data", "data/namespaces", "run"):
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(user, d)).st_mode), 0o700, d)
        finally:
            shutil.rmtree(os.path.dirname(user), ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
