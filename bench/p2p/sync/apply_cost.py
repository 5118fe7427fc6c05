"""Cost of one sync apply by its size: bodies of 1, 10, 128 and 1,000
contacts upserts (by default) posted to POST /ns/velmora/sync/apply of a data
service, one body at a time on a kept connection, each body new operations of
one writer in log order (as a sync posts them). With --base, a second data
service built elsewhere (e.g. from main) takes the same bodies, the two
alternating body by body (which goes first alternates too), so the machine's
load falls on both. Prints one JSON line per size, then a table: the median
milliseconds per apply of each side, their ratio and /proc/loadavg.

Usage: apply_cost.py --bin BUILD/bin [--base OTHER_BUILD/bin] [--rounds N] [sizes...]"""
import argparse
import http.client
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

from binaries import ROOT, use_binaries

ap = argparse.ArgumentParser()
ap.add_argument("sizes", nargs="*", type=int, help="operations per body (default 1 10 128 1000)")
ap.add_argument("--bin", required=True, help="folder holding the vmr_data measured")
ap.add_argument("--base", help="folder holding the vmr_data it is set against")
ap.add_argument("--rounds", type=int, default=40, help="bodies of each size per service (default 40)")
args = ap.parse_args()
sizes = args.sizes or [1, 10, 128, 1000]

use_binaries(args.bin)
sys.path.insert(0, os.path.join(ROOT, "native", "vmr-data", "tests"))
import vmr_test  # noqa: E402

DEVICE = "d" * 64


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Side:
    """One data service of `bin_dir` on a fresh root, and the writer's next
    operation."""

    def __init__(self, name, bin_dir):
        self.name = name
        self.root = tempfile.mkdtemp(prefix="vmr-apply-cost-")
        os.makedirs(os.path.join(self.root, "data", "namespaces", "velmora"))
        ext = os.path.join(bin_dir, "duckdb")
        env = vmr_test.fresh_env(VELMORA_ROOT=self.root, VMR_DATA_THREADS="2", VMR_DATA_READERS="1",
                                 VMR_DUCKDB_EXTENSION_DIR=ext if os.path.isdir(ext) else
                                 os.environ["VMR_DUCKDB_EXTENSION_DIR"])
        self.svc = vmr_test.Service(os.path.join(self.root, "data"), "--port", "0", env=env,
                                    program=os.path.join(bin_dir, "vmr_data"))
        self.svc.start()
        self.port, self.token = self.svc.port, self.svc.token
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        self.next = 0
        self.times = {}
        # The namespace opened, as a sync's hello does before its first apply.
        self.request("GET", "/ns/velmora/sync/state")

    def request(self, method, path, body=None):
        self.conn.request(method, path, body=body, headers={"X-Velmora-Token": self.token})
        r = self.conn.getresponse()
        data = r.read()
        if r.status != 200:
            raise SystemExit("%s: %s %s: %d %s" % (self.name, method, path, r.status, data[:300]))
        return json.loads(data)

    def body(self, n):
        lines = []
        for i in range(self.next, self.next + n):
            lines.append(json.dumps({
                "columns": {"display_name": "Name %d" % i, "family_name": "F%d" % i, "given_name": "G%d" % i},
                "device_key": DEVICE, "hlc": "%013d-00000" % (1000000000000 + i), "op": "upsert",
                "pk": "p%d" % i, "seq": i + 1, "table_name": "contacts_person"},
                separators=(",", ":"), sort_keys=True) + "\n")
        self.next += n
        return "".join(lines).encode()

    def apply(self, n):
        body = self.body(n)
        t = time.perf_counter()
        reply = self.request("POST", "/ns/velmora/sync/apply", body)
        ms = (time.perf_counter() - t) * 1000
        if reply.get("applied") != n:
            raise SystemExit("%s: %d operations, answer %s" % (self.name, n, json.dumps(reply)[:300]))
        self.times.setdefault(n, []).append(ms)

    def close(self):
        self.conn.close()
        self.svc.stop(timeout=30)
        shutil.rmtree(self.root, ignore_errors=True)


sides = [Side("measured", os.path.abspath(args.bin))]
if args.base:
    sides.append(Side("base", os.path.abspath(args.base)))
try:
    # A few bodies first on each side: the first ones open the store's files.
    for s in sides:
        for _ in range(3):
            s.apply(1)
        s.times.clear()
    rows = []
    for n in sizes:
        for r in range(args.rounds):
            for s in (sides if r % 2 == 0 else list(reversed(sides))):
                s.apply(n)
        med = {s.name: statistics.median(s.times[n]) for s in sides}
        load = loadavg()
        row = {"ops": n, "rounds": args.rounds, "load": load}
        row.update({s.name + "_ms": round(med[s.name], 3) for s in sides})
        print(json.dumps(row, sort_keys=True), flush=True)
        rows.append((n, med, load))
finally:
    for s in sides:
        s.close()

print()
if args.base:
    print("%6s %12s %12s %7s  %s" % ("ops", "base ms", "measured ms", "ratio", "loadavg"))
    for n, med, load in rows:
        print("%6d %12.3f %12.3f %7.2f  %s" % (n, med["base"], med["measured"], med["measured"] / med["base"], load))
else:
    print("%6s %12s  %s" % ("ops", "measured ms", "loadavg"))
    for n, med, load in rows:
        print("%6d %12.3f  %s" % (n, med["measured"], load))
print("median milliseconds per apply (request to reply, on a kept connection)")
