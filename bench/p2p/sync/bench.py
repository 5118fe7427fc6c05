"""Sync benchmark (see run.sh). Prints one JSON object per measurement and
the ratio of each sync direction to its floor: 2 x raw transfer + the data
services' own export and apply."""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

ap = argparse.ArgumentParser()
ap.add_argument("ops", nargs="?", type=int, default=100000)
ap.add_argument("--bin", required=True)
ap.add_argument("--raw", required=True)
args = ap.parse_args()

from binaries import ROOT, use_binaries  # noqa: E402

use_binaries(args.bin)
sys.path.insert(0, os.path.join(ROOT, "native", "vmr-p2p", "tests"))
from p2p_test import StdioDaemon, cleanup_temp_dirs, fresh_env, temp_dir  # noqa: E402
from test_sync import DataService  # noqa: E402

DEVICE = "d" * 64


def op_line(i):
    return json.dumps({
        "columns": {"display_name": "Name %d" % i, "family_name": "F%d" % i, "given_name": "G%d" % i},
        "device_key": DEVICE, "hlc": "%013d-00000" % (1000000000000 + i), "op": "upsert", "pk": "p%d" % i,
        "seq": i + 1, "table_name": "contacts_person"}, separators=(",", ":"), sort_keys=True) + "\n"


def apply_in_bodies(svc, text, cap=1 << 20):
    body, size = [], 0
    for line in text.splitlines(keepends=True):
        if body and size + len(line) >= cap:
            svc.request("POST", "/ns/velmora/sync/apply", "".join(body).encode())
            body, size = [], 0
        body.append(line)
        size += len(line)
    if body:
        svc.request("POST", "/ns/velmora/sync/apply", "".join(body).encode())


def raw_get(svc, path):
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=3600)
    c.request("GET", path, headers={"X-Velmora-Token": svc.token})
    r = c.getresponse()
    data = r.read()
    c.close()
    return data.decode()


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def ok(d, method, params=None):
    r = d.call(method, params, timeout=7200)
    if "error" in r:
        raise SystemExit("%s: %s" % (method, r["error"]["message"]))
    return r["result"]


def emit(**kv):
    print(json.dumps(kv, sort_keys=True), flush=True)


cleanup = []
try:
    n = args.ops
    text = "".join(op_line(i) for i in range(n))
    ndjson_file = os.path.join(temp_dir(), "ops.ndjson")
    with open(ndjson_file, "w") as f:
        f.write(text)

    # Device A's data service holds the operations (seeding is not timed).
    roots = [temp_dir() for _ in range(3)]
    services = [DataService(r) for r in roots]
    cleanup += services
    t = time.time()
    apply_in_bodies(services[0], text)
    emit(step="seed", ops=n, bytes=len(text), seconds=round(time.time() - t, 3))

    def floors(label):
        """(i) the same bytes over the same endpoint, 256 KiB requests on one
        connection; (ii) export from A's data service and apply into a fresh
        one in bodies under 1 MiB. Measured right before and right after each
        direction, since the machine's load moves during a run, and the two
        averaged; returns 2 x (i) + (ii)."""
        out = subprocess.run([args.raw, ndjson_file], capture_output=True, text=True, check=True).stdout
        raw = json.loads(out)["seconds"]
        floor = DataService(temp_dir())
        cleanup.append(floor)
        t = time.time()
        exported = raw_get(services[0], "/ns/velmora/sync/ops?since=")
        apply_in_bodies(floor, exported)
        direct = time.time() - t
        floor.close()
        target = 2 * raw + direct
        emit(step="floors_" + label, raw_transfer=raw, export_apply=round(direct, 3), target=round(target, 3),
             load=os.getloadavg()[0])
        return target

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

    # Operations on the dialler: A pushes to B in one round.
    target = floors("push_before")
    before = (peak_kib(a.proc.pid), peak_kib(b.proc.pid))
    t = time.time()
    r = ok(a, "sync.now", {"peer": b.id})
    push = time.time() - t
    target = (target + floors("push_after")) / 2
    emit(step="sync_push", seconds=round(push, 3), sent=r["sent"], ops_per_s=round(n / push),
         dialer_peak_kib=peak_kib(a.proc.pid), responder_peak_kib=peak_kib(b.proc.pid),
         peaks_before_kib=list(before), target=round(target, 3), ratio_to_target=round(push / target, 3),
         load=os.getloadavg()[0])

    # Operations on the responder: C pulls from A, round after round, until in step.
    target = floors("pull_before")
    before = (peak_kib(c.proc.pid), peak_kib(a.proc.pid))
    t = time.time()
    rounds, received = 0, 0
    while True:
        r = ok(c, "sync.now", {"peer": a.id})
        rounds += 1
        received += r["received"]
        if r["received"] == 0 or services[2].have() == services[0].have():
            break
    pull = time.time() - t
    target = (target + floors("pull_after")) / 2
    emit(step="sync_pull", seconds=round(pull, 3), rounds=rounds, received=received, ops_per_s=round(n / pull),
         dialer_peak_kib=peak_kib(c.proc.pid), responder_peak_kib=peak_kib(a.proc.pid),
         peaks_before_kib=list(before), target=round(target, 3), ratio_to_target=round(pull / target, 3),
         load=os.getloadavg()[0])
finally:
    for x in reversed(cleanup):
        x.close()
    cleanup_temp_dirs()
