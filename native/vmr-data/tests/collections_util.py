"""What the collection tests share: the real `vmr_data serve` over a data root,
an HTTP client and a raw-socket follower of the change stream."""

import http.client
import json
import os
import shutil
import socket
import tempfile
import unittest

import vmr_test

BIN = os.environ.get("VMR_DATA_BIN", "vmr_data")

APP = {"collections": {"notes": {"policy": "lww", "key": "id"}, "log": {"policy": "append"},
                       "blobs": {"policy": "content"}, "local": {"policy": "append", "replicate": False}}}
STAMP = r"^\d{13}-\d{5}$"


class Service(vmr_test.Service):
    """`vmr_data serve --port 0` on a data root under VELMORA_ROOT, started at once."""

    def __init__(self, user_root, declare=APP, ns="app"):
        self.user = user_root
        self.data = os.path.join(user_root, "data")
        self.ns_dir = os.path.join(self.data, "namespaces", ns)
        os.makedirs(self.ns_dir, exist_ok=True)
        if declare is not None:
            self.declare(declare)
        super().__init__("--port", "0", env=dict(os.environ, VELMORA_ROOT=self.user), program=BIN)
        self.start()

    def declare(self, value, text=None):
        path = os.path.join(self.ns_dir, "collections.json")
        with open(path, "w") as f:
            f.write(text if text is not None else json.dumps(value))

    def call(self, method, path, body=None, raw=None):
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else b"")
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request(method, path, data, {"X-Velmora-Token": self.token})
        r = c.getresponse()
        payload = r.read()
        c.close()
        return r.status, payload

    def json(self, method, path, body=None, raw=None, expect=200):
        status, payload = self.call(method, path, body, raw)
        assert status == expect, (status, payload)
        return json.loads(payload)

    def error(self, path, body=None, raw=None, expect=400):
        return self.json("POST", path, body, raw, expect=expect)["error"]["message"]

    def write(self, coll, *writes, ns="app", expect=200):
        return self.json("POST", f"/ns/{ns}/collections/{coll}/write", {"writes": list(writes)}, expect=expect)

    def query(self, coll, body=None, ns="app"):
        return self.json("POST", f"/ns/{ns}/collections/{coll}/query", body if body is not None else {})["rows"]

    def sql(self, sql, ns="app"):
        return self.json("POST", f"/ns/{ns}/query", {"sql": sql, "format": "json"})["rows"]

    def changes(self, since="", ns="app"):
        status, payload = self.call("GET", f"/ns/{ns}/changes?follow=0&since={since}")
        assert status == 200, payload
        return [json.loads(l) for l in payload.decode().splitlines() if l]

    def ops(self, since="", ns="app"):
        status, payload = self.call("GET", f"/ns/{ns}/sync/ops?since={since}")
        assert status == 200, payload
        return payload

    def apply(self, body, ns="app"):
        return self.json("POST", f"/ns/{ns}/sync/apply", raw=body)

    def stop(self, kill=False):
        return super().stop(kill=kill, timeout=20, kill_late=False)


class Follower:
    """A raw-socket follower of /changes that reads chunk by chunk."""

    def __init__(self, svc, since="", ns="app", rcvbuf=None):
        self.s = socket.socket()
        if rcvbuf:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.s.connect(("127.0.0.1", svc.port))
        self.s.settimeout(30)
        self.s.sendall(f"GET /ns/{ns}/changes?since={since} HTTP/1.1\r\nHost: x\r\n"
                       f"X-Velmora-Token: {svc.token}\r\n\r\n".encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.s.recv(65536)
        self.head, _, self.buf = self.buf.partition(b"\r\n\r\n")

    def _need(self, n):
        while len(self.buf) < n:
            got = self.s.recv(1 << 20)
            if not got:
                raise EOFError
            self.buf += got

    def chunk(self):
        """The payload of the next chunk (b"" for the end chunk), checking its framing."""
        while b"\r\n" not in self.buf:
            self._need(len(self.buf) + 1)
        size_line, _, self.buf = self.buf.partition(b"\r\n")
        size = int(size_line, 16)
        assert size_line == b"%x" % size, size_line
        self._need(size + 2)
        data, self.buf = self.buf[:size], self.buf[size + 2:]
        return data

    def line(self):
        data = self.chunk()
        assert data.endswith(b"\n") and data.count(b"\n") == 1, data[:80]
        return json.loads(data)

    def close(self):
        self.s.close()


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.services = []

    def tearDown(self):
        for s in self.services:
            if s.proc.poll() is None:
                s.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def service(self, name="a", **kw):
        s = Service(os.path.join(self.tmp, name), **kw)
        self.services.append(s)
        return s


