"""Sync benchmark (see run.sh). For each size, three fresh devices A, B and
C of one person: A's data service holds the operations; A pushes them to B
in one sync.now, then C pulls them from A, sync.now after sync.now, until in
step. Beside each direction, its stages alone:
  export    A's data service writes out the whole tail (GET sync/ops), read
            to the end;
  transfer  the same bytes over the same QUIC endpoint, 256 KiB requests on
            one connection, each answered with a short reply (raw_transfer);
  apply     that export applied to a fresh data service in bodies under 1 MiB
            (after one sync/state request, as a sync's hello makes first,
            so the namespace is open, as it is on the receiving side).
The devices are paired and have synced once, with nothing to send, before
A's operations are written: what a first round after pairing does once
(remembering tickets, swapping device lists) is not counted.
Stages are measured before the push, between the two directions and after
the pull, and each direction is set against the average of the stages
measured right before and right after it, since the machine's load moves
during a run. Prints one JSON object per measurement, then a table: each
stage, the sync time, sync / slowest stage and microseconds per operation,
with /proc/loadavg as it stood after the sync. Small sizes run several rounds
(--rounds), each on fresh devices; their median is printed beside them."""
import argparse
import faulthandler
import http.client
import json
import os
import shutil
import subprocess
import sys
import time

ap = argparse.ArgumentParser()
ap.add_argument("sizes", nargs="*", type=int, help="operation counts (default 10000 100000)")
ap.add_argument("--rounds", type=int, default=0,
                help="rounds per size, each on fresh devices (default: up to 5 while a size stays under 200k "
                     "operations in all, since small sizes move most with the machine's load)")
ap.add_argument("--bin", required=True)
ap.add_argument("--raw", required=True)
args = ap.parse_args()
sizes = args.sizes or [10000, 100000]

from binaries import ROOT, use_binaries  # noqa: E402

use_binaries(args.bin)
sys.path.insert(0, os.path.join(ROOT, "native", "vmr-p2p", "tests"))
from p2p_test import StdioDaemon, cleanup_temp_dirs, fresh_env, temp_dir  # noqa: E402
from test_sync import DataService  # noqa: E402

# The test harness ends a test file that runs past CTest's limit; a run over
# a million operations takes longer than that.
faulthandler.cancel_dump_traceback_later()

DEVICE = "d" * 64
BODY_CAP = 1 << 20


def op_line(i):
    return json.dumps({
        "columns": {"display_name": "Name %d" % i, "family_name": "F%d" % i, "given_name": "G%d" % i},
        "device_key": DEVICE, "hlc": "%013d-00000" % (1000000000000 + i), "op": "upsert", "pk": "p%d" % i,
        "seq": i + 1, "table_name": "contacts_person"}, separators=(",", ":"), sort_keys=True) + "\n"


def bodies(text, cap=BODY_CAP):
    """The lines of `text` gathered into bodies under `cap` bytes."""
    out, body, size = [], [], 0
    for line in text.splitlines(keepends=True):
        if body and size + len(line) >= cap:
            out.append("".join(body).encode())
            body, size = [], 0
        body.append(line)
        size += len(line)
    if body:
        out.append("".join(body).encode())
    return out


def apply_all(svc, parts):
    for body in parts:
        svc.request("POST", "/ns/velmora/sync/apply", body)


def raw_get(svc, path):
    c = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=3600)
    c.request("GET", path, headers={"X-Velmora-Token": svc.token})
    r = c.getresponse()
    data = r.read()
    c.close()
    if r.status != 200:
        raise SystemExit("GET %s: %d %s" % (path, r.status, data[:300]))
    return data


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def ok(d, method, params=None):
    r = d.call(method, params, timeout=7200)
    if "error" in r:
        raise SystemExit("%s: %s" % (method, r["error"]["message"]))
    return r["result"]


def emit(**kv):
    print(json.dumps(kv, sort_keys=True), flush=True)


def stages(source, ndjson_file, label):
    """Each stage alone: export from `source`, the raw transfer of the same
    bytes, the apply of that export into a fresh data service."""
    t = time.time()
    exported = raw_get(source, "/ns/velmora/sync/ops?since=").decode()
    export = time.time() - t
    out = subprocess.run([args.raw, ndjson_file], capture_output=True, text=True, check=True).stdout
    transfer = json.loads(out)["seconds"]
    parts = bodies(exported)
    del exported
    root = temp_dir()
    fresh = DataService(root)
    try:
        fresh.have()
        t = time.time()
        apply_all(fresh, parts)
        apply = time.time() - t
    finally:
        fresh.close()
        shutil.rmtree(root, ignore_errors=True)
    s = {"export": round(export, 3), "transfer": round(transfer, 3), "apply": round(apply, 3)}
    emit(step="stages_" + label, load=loadavg(), **s)
    return s


def averaged(a, b):
    return {k: (a[k] + b[k]) / 2 for k in a}


def run_size(n):
    """Returns one row per direction for the table."""
    cleanup = []
    try:
        ndjson_file = os.path.join(temp_dir(), "ops.ndjson")
        with open(ndjson_file, "w") as f:
            for at in range(0, n, 10000):
                f.write("".join(op_line(i) for i in range(at, min(n, at + 10000))))
        with open(ndjson_file) as f:
            text = f.read()
        roots = [temp_dir() for _ in range(3)]
        services = [DataService(r) for r in roots]
        cleanup += services
        daemons = []
        for r in roots:
            d = StdioDaemon(root=r, env=fresh_env(VELMORA_ROOT=r))
            cleanup.append(d)
            daemons.append(d)
        time.sleep(3.0)  # every start round has passed
        a, b, c = daemons
        ok(a, "identity.init")
        for d in (b, c):
            ok(d, "pair.join", {"payload": ok(a, "pair.offer")})
        ok(a, "sync.now", {"peer": b.id})
        ok(c, "sync.now", {"peer": a.id})

        # A's data service holds the operations (seeding is not timed).
        t = time.time()
        apply_all(services[0], bodies(text))
        emit(step="seed", ops=n, bytes=len(text), seconds=round(time.time() - t, 3))
        del text

        rows = []
        before = stages(services[0], ndjson_file, "before_push")

        # Operations on the dialler: A pushes to B in one sync.now.
        t = time.time()
        r = ok(a, "sync.now", {"peer": b.id})
        push = time.time() - t
        push_load = loadavg()
        if r["sent"] != n or services[1].have() != services[0].have():
            raise SystemExit("push left B out of step: sent %d of %d" % (r["sent"], n))
        emit(step="sync_push", ops=n, seconds=round(push, 3), sent=r["sent"], dialer_peak_kib=peak_kib(a.proc.pid),
             responder_peak_kib=peak_kib(b.proc.pid), load=push_load)
        between = stages(services[0], ndjson_file, "between")
        rows.append(("push", n, averaged(before, between), push, push_load))

        # Operations on the responder: C pulls from A, sync.now after
        # sync.now (each pulls at most 64 batches), until in step.
        t = time.time()
        rounds, received = 0, 0
        while True:
            r = ok(c, "sync.now", {"peer": a.id})
            rounds += 1
            received += r["received"]
            if r["received"] == 0 or services[2].have() == services[0].have():
                break
        pull = time.time() - t
        pull_load = loadavg()
        if services[2].have() != services[0].have():
            raise SystemExit("pull left C out of step after %d rounds" % rounds)
        emit(step="sync_pull", ops=n, seconds=round(pull, 3), rounds=rounds, received=received,
             dialer_peak_kib=peak_kib(c.proc.pid), responder_peak_kib=peak_kib(a.proc.pid), load=pull_load)
        after = stages(services[0], ndjson_file, "after_pull")
        rows.append(("pull", n, averaged(between, after), pull, pull_load))
        return rows
    finally:
        for x in reversed(cleanup):
            x.close()
        cleanup_temp_dirs()


table = []
medians = []
for size in sizes:
    rounds = args.rounds or max(1, min(5, 200000 // size))
    rows = []
    for _ in range(rounds):
        rows += run_size(size)
    table += rows
    if rounds > 1:
        for direction in ("push", "pull"):
            mine = sorted((r for r in rows if r[0] == direction), key=lambda r: r[3] / max(r[2].values()))
            medians.append(mine[len(mine) // 2])

print()
print("%-5s %8s %8s %8s %8s %8s %7s %7s  %s" % ("dir", "ops", "export", "transfer", "apply", "sync", "ratio",
                                               "us/op", "loadavg"))


def row(direction, n, s, secs, load):
    slowest = max(s.values())
    print("%-5s %8d %8.3f %8.3f %8.3f %8.3f %7.2f %7.1f  %s" % (
        direction, n, s["export"], s["transfer"], s["apply"], secs, secs / slowest, secs / n * 1e6, load))


for r in table:
    row(*r)
if medians:
    print("median round of each size run more than once:")
    for r in medians:
        row(*r)
print("ratio = sync / slowest single stage (target <= 1.3); stages averaged from right before and right after")
