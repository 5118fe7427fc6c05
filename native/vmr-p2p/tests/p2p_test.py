"""Shared helpers of the sync daemon's end-to-end tests: start real vmr_p2p
processes on temporary roots (peer endpoint bound to 127.0.0.1) and talk to
them over standard input or the local HTTP API.

    with StdioDaemon() as a:            # key file <root>/p2p/p2p.key
        a.ready                         # the parsed ready event
        a.call("status")                # -> Reply object (dict)
        a.wait_event("peer_connected")  # -> the first such event
    with ServiceDaemon() as s:          # service mode on a fresh root
        s.op("status"); s.status(); s.get("/-/status")
        reader = s.events()             # a streaming GET /events

    d = DataService(root)               # vmr_data serving <root>/data over HTTP
        d.write("p1", "Ada"); d.request("GET", "/ns/velmora/sync/state"); d.close()

Environment (set by CTest): VMR_P2P_BIN, VMR_DATA_BIN, VMR_BIN_DIR,
VMR_GOPEER_BIN. Nothing here sends traffic outside 127.0.0.0/8.
"""
import http.client
import json
import os
import queue
import shutil
import socket
import subprocess
import tempfile
import sys
import threading
import time
import unittest

# Data services are started by the data service's own test harness; importing
# it also arms its report of a test file that hangs.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "vmr-data", "tests"))
import vmr_test  # noqa: E402

P2P_BIN = os.environ.get("VMR_P2P_BIN", "")
DATA_BIN = os.environ.get("VMR_DATA_BIN", "")
GOPEER_BIN = os.environ.get("VMR_GOPEER_BIN", "")

_TEMP_DIRS = []


def temp_dir():
    d = tempfile.mkdtemp(prefix="vmr-p2p-e2e-")
    _TEMP_DIRS.append(d)
    return d


def cleanup_temp_dirs():
    for d in _TEMP_DIRS:
        shutil.rmtree(d, ignore_errors=True)
    _TEMP_DIRS.clear()


def fresh_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VMR_P2P_")}
    env["VMR_P2P_BIND_ADDR"] = "127.0.0.1"
    env["VELMORA_ROOT"] = temp_dir()
    return vmr_test.env_with(env, extra)


def run_once(args, env=None, stdin_bytes=b"", timeout=30):
    """Runs vmr_p2p to completion: (exit status, stdout text, stderr text)."""
    p = subprocess.run([P2P_BIN] + list(args), input=stdin_bytes, capture_output=True,
                       env=env if env is not None else fresh_env(), timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def write_seed(path, seed):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(seed)
    os.chmod(path, 0o600)


class _Lines:
    """Collects the lines of a stream on a thread; tests wait on them."""

    def __init__(self, stream):
        self.q = queue.Queue()
        self.all = []
        self._t = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._t.start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            self.q.put(raw.decode("utf-8", "replace").rstrip("\n"))
        self.q.put(None)

    def next(self, timeout=20):
        line = self.q.get(timeout=timeout)
        if line is not None:
            self.all.append(line)
        return line


class Daemon:
    def __init__(self, args, env=None):
        self.env = env if env is not None else fresh_env()
        self.proc = subprocess.Popen([P2P_BIN] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.env)
        self.out = _Lines(self.proc.stdout)
        self.err = _Lines(self.proc.stderr)
        self.backlog = []  # stdout objects read while waiting for something else

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def wait_stderr(self, needle, timeout=20):
        deadline = time.time() + timeout
        for line in list(self.err.all):
            if needle in line:
                return line
        while time.time() < deadline:
            try:
                line = self.err.next(timeout=max(0.05, deadline - time.time()))
            except queue.Empty:
                break
            if line is None:
                break
            if needle in line:
                return line
        raise AssertionError("no stderr line with %r; saw %r" % (needle, self.err.all))


class StdioDaemon(Daemon):
    """`vmr_p2p serve <root>/p2p/p2p.key`, optionally with a given seed."""

    def __init__(self, seed=None, root=None, env=None):
        self.root = root or temp_dir()
        self.key_file = os.path.join(self.root, "p2p", "p2p.key")
        if seed is not None:
            write_seed(self.key_file, seed)
        super().__init__(["serve", self.key_file], env)
        self.ready = self.wait_for(lambda o: o.get("event") == "ready")
        self.id = self.ready["endpoint_id"]
        self.ticket = self.ready["ticket"]
        self._next_id = 1

    def send_line(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def wait_for(self, pred, timeout=20):
        for i, obj in enumerate(self.backlog):
            if pred(obj):
                return self.backlog.pop(i)
        deadline = time.time() + timeout
        while True:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError("nothing matched; backlog %r" % self.backlog)
            try:
                line = self.out.next(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("the daemon ended (%r); backlog %r" % (self.proc.poll(), self.backlog))
            obj = json.loads(line)
            if pred(obj):
                return obj
            self.backlog.append(obj)

    def call(self, method, params=None, timeout=30):
        cid = self._next_id
        self._next_id += 1
        cmd = {"id": cid, "method": method}
        if params is not None:
            cmd["params"] = params
        self.send_line(json.dumps(cmd))
        return self.wait_for(lambda o: o.get("id") == cid and "event" not in o, timeout)

    def wait_event(self, name, timeout=20):
        return self.wait_for(lambda o: o.get("event") == name, timeout)


class ServiceDaemon(Daemon):
    """`vmr_p2p serve <root> [args]`; reads the port and token from its files."""

    def __init__(self, root=None, args=(), env=None, wait=True):
        self.root = root or temp_dir()
        super().__init__(["serve", self.root] + list(args), env)
        if wait:
            self.wait_stderr("http on http://")
            self.lock = self.read_lock()
            self.port = self.lock["port"]
            with open(os.path.join(self.root, "p2p", "token")) as f:
                self.token = f.read().strip()

    def read_lock(self):
        with open(os.path.join(self.root, "run", "p2p.lock")) as f:
            return json.loads(f.read())

    def request(self, method, path, body=None, headers=None, token=True):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        h = dict(headers or {})
        if token:
            h["X-Velmora-Token"] = self.token
        conn.request(method, path, body=body, headers=h)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, data

    def get(self, path, token=True):
        status, data = self.request("GET", path, token=token)
        return status, json.loads(data)

    def op(self, method, params=None, id=1):
        cmd = {"id": id, "method": method}
        if params is not None:
            cmd["params"] = params
        status, data = self.request("POST", "/op", json.dumps(cmd).encode())
        assert status == 200, (status, data)
        return json.loads(data)

    def events(self, rcvbuf=None):
        return EventReader(self.port, self.token, rcvbuf)


class DataService(vmr_test.Service):
    """`vmr_data serve <root>/data --port 0` with VELMORA_ROOT=<root>, started
    at once, so its run/data.lock lands in <root> beside the daemon's p2p
    folder."""

    def __init__(self, root):
        self.root = root
        os.makedirs(os.path.join(root, "data", "namespaces", "velmora"), exist_ok=True)
        env = dict(os.environ, VELMORA_ROOT=root, VMR_DATA_THREADS="2", VMR_DATA_READERS="1")
        super().__init__(os.path.join(root, "data"), "--port", "0", env=env, program=DATA_BIN)
        self.start()

    def request(self, method, path, body=None):
        """The JSON answer of a request that must succeed (None for an empty one)."""
        if isinstance(body, str):
            body = body.encode()
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        c.request(method, path, body=body, headers={"X-Velmora-Token": self.token, "Accept": "application/json"})
        r = c.getresponse()
        data = r.read()
        c.close()
        if r.status != 200:
            raise AssertionError("%s %s: %d %s" % (method, path, r.status, data[:300]))
        return json.loads(data) if data.strip() else None

    def write(self, pk, name):
        self.request("POST", "/ns/velmora/records/contacts_person",
                     json.dumps({"id": pk, "columns": {"display_name": name}}).encode())

    def have(self):
        return self.request("GET", "/ns/velmora/sync/state")["have"]

    def rows(self):
        return self.request("POST", "/ns/velmora/query", json.dumps(
            {"sql": "select id, display_name from records.contacts_person order by id", "format": "json"}).encode())["rows"]

    def close(self):
        self.stop(timeout=30, kill_late=False)


class EventReader:
    """A long-lived GET /events; next() returns one parsed event line."""

    def __init__(self, port, token, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(40)
        self.sock.connect(("127.0.0.1", port))
        self.sock.sendall(("GET /events HTTP/1.1\r\nHost: x\r\nX-Velmora-Token: %s\r\n\r\n" % token).encode())
        self.buf = b""
        self.head = self._until(b"\r\n\r\n")

    def _until(self, sep):
        while sep not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("stream closed")
            self.buf += chunk
        at = self.buf.index(sep) + len(sep)
        out, self.buf = self.buf[:at], self.buf[at:]
        return out

    def raw_chunk(self):
        size_line = self._until(b"\r\n")
        size = int(size_line[:-2], 16)
        while len(self.buf) < size + 2:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("stream closed")
            self.buf += chunk
        data, self.buf = self.buf[:size], self.buf[size + 2:]
        return size_line + data + b"\r\n"

    def next(self):
        while True:
            chunk = self.raw_chunk()
            body = chunk.split(b"\r\n", 1)[1][:-2]
            if body != b"\n":
                return json.loads(body)

    def close(self):
        self.sock.close()


class P2PTest(unittest.TestCase):
    @classmethod
    def tearDownClass(cls):
        cleanup_temp_dirs()
