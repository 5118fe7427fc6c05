"""Catch-up past the data service's 16 MiB reply cap: device A holds over
16 MiB of operations that B never saw (each too large to share a 256 KiB
batch, so a round pulls 64 of them); B runs sync.now until in step. Prints
each round's time and counts, whether any namespace failed, and how far the
responder's peak resident memory rose.
Usage: bench/p2p/sync/catch_up.py [folder of vmr_p2p and vmr_data, default build/bin]"""
import json
import os
import sys
import time

from binaries import ROOT, use_binaries  # noqa: E402

use_binaries(sys.argv[1] if len(sys.argv) > 1 else None)
sys.path.insert(0, os.path.join(ROOT, "native", "vmr-p2p", "tests"))
from p2p_test import StdioDaemon, cleanup_temp_dirs, fresh_env, temp_dir  # noqa: E402
from test_sync import DataService, peak_kib  # noqa: E402


def ok(d, method, params=None):
    r = d.call(method, params, timeout=3600)
    if "error" in r:
        raise SystemExit("%s: %s" % (method, r["error"]["message"]))
    return r["result"]


cleanup = []
try:
    n, filler = 115, "x" * 150000
    lines = [json.dumps({"columns": {"display_name": "%d %s" % (i, filler)}, "device_key": "d" * 64,
                         "hlc": "%013d-00000" % (1000000000000 + i), "op": "upsert", "pk": "p%d" % i,
                         "seq": i + 1, "table_name": "contacts_person"}, separators=(",", ":")) + "\n"
             for i in range(n)]
    total = sum(map(len, lines))
    devices = []
    for _ in range(2):
        root = temp_dir()
        data = DataService(root)
        cleanup.append(data)
        d = StdioDaemon(root=root, env=fresh_env(VELMORA_ROOT=root))
        cleanup.append(d)
        d.data = data
        devices.append(d)
    a, b = devices
    for at in range(0, n, 5):
        a.data.request("POST", "/ns/velmora/sync/apply", "".join(lines[at:at + 5]).encode())
    time.sleep(3.0)
    ok(a, "identity.init")
    ok(b, "pair.join", {"payload": ok(a, "pair.offer")})
    before = peak_kib(a.proc.pid)
    rounds = []
    while a.data.have() != b.data.have() and len(rounds) < 10:
        t = time.time()
        r = ok(b, "sync.now")
        peer = r["namespaces"][0]["peers"][0]
        rounds.append({"seconds": round(time.time() - t, 3), "received": r["received"], "error": peer.get("error")})
    print(json.dumps({"ops": n, "bytes": total, "rounds": rounds, "in_step": a.data.have() == b.data.have(),
                      "responder_peak_rise_kib": peak_kib(a.proc.pid) - before}, sort_keys=True), flush=True)
finally:
    for x in reversed(cleanup):
        x.close()
    cleanup_temp_dirs()
