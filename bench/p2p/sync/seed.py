"""Shared pieces of the sync benchmark: fresh data services and synthetic
contacts upserts written straight into their operation logs."""
import http.client
import json
import os
import subprocess
import tempfile
import time

DEVICE = "d" * 64


def op_line(i, device=DEVICE):
    return json.dumps({
        "columns": {"display_name": "Name %d" % i, "family_name": "F%d" % i, "given_name": "G%d" % i},
        "device_key": device, "hlc": "%013d-00000" % (1000000 + i), "op": "upsert", "pk": "p%d" % i,
        "seq": i + 1, "table_name": "contacts_person"}, separators=(",", ":"), sort_keys=True) + "\n"


class DataService:
    """`vmr_data serve <root>/data --port 0` with VELMORA_ROOT=<root>."""

    def __init__(self, data_bin, root=None):
        self.root = root or tempfile.mkdtemp(prefix="vmr-bench-")
        os.makedirs(os.path.join(self.root, "data", "namespaces", "velmora"), exist_ok=True)
        env = dict(os.environ, VELMORA_ROOT=self.root, VMR_DATA_THREADS="2")
        self.proc = subprocess.Popen([data_bin, "serve", os.path.join(self.root, "data"), "--port", "0"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=env)
        ready = json.loads(self.proc.stdout.readline())
        self.port = ready["http_port"]
        self.token = ready["http_token"]

    def request(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        headers = {"X-Velmora-Token": self.token}
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read()
        c.close()
        if r.status != 200:
            raise RuntimeError("%s %s: %d %s" % (method, path, r.status, data[:200]))
        return data

    def apply_lines(self, lines, body_cap=1 << 20):
        body = []
        size = 0
        for line in lines:
            if body and size + len(line) >= body_cap:
                self.request("POST", "/ns/velmora/sync/apply", "".join(body).encode())
                body, size = [], 0
            body.append(line)
            size += len(line)
        if body:
            self.request("POST", "/ns/velmora/sync/apply", "".join(body).encode())

    def state(self):
        return json.loads(self.request("GET", "/ns/velmora/sync/state"))

    def peak_rss_kib(self):
        return peak_rss_kib(self.proc.pid)

    def close(self):
        try:
            self.proc.stdin.write(b'{"id":0,"method":"close"}\n')
            self.proc.stdin.flush()
            self.proc.wait(timeout=30)
        except Exception:
            self.proc.kill()


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0
