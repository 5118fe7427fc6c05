"""Pairing speed: the time from sending `pair.join` to its reply, beside the
`send` round trip between the same two daemons in the same run.

Two real vmr_p2p daemons (standard-input mode, bound to 127.0.0.1) on one
root directory kind: tmpfs (/dev/shm) and disk (/tmp). Two more disk runs say
what fsync costs: one with the joining daemon under `strace -c -w` limited
(seccomp) to fsync and fdatasync, which sums the wall time spent in them (its
own medians are slowed by the tracing), and one with fsync made a no-op
through an LD_PRELOAD shim.
Each round makes a new offer on A and joins B with it (B re-joins the same
person; each join rewrites B's person files, list and peer book). The `send`
baseline carries a small JSON value from B to A, whose engine (this script)
answers it at once; like `pair.join`, each `send` dials a new connection.

    bench.py [--rounds 20] [--role owner|member]
Prints one line per root kind: medians in milliseconds and the ratio.
"""
import argparse
import os
import json
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(REPO, "native", "vmr-p2p", "tests"))
os.environ.setdefault("VMR_P2P_BIN", os.path.join(REPO, "build", "bin", "vmr_p2p"))

import p2p_test  # noqa: E402
from p2p_test import StdioDaemon, fresh_env  # noqa: E402

NOFSYNC_C = r"""
int fsync(int fd) { (void)fd; return 0; }
int fdatasync(int fd) { (void)fd; return 0; }
"""


def nofsync_shim(tmp):
    src = os.path.join(tmp, "nofsync.c")
    lib = os.path.join(tmp, "nofsync.so")
    with open(src, "w") as f:
        f.write(NOFSYNC_C)
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", lib, src], check=True)
    return lib


def call(daemon, method, params):
    reply = daemon.call(method, params, timeout=120)
    if "error" in reply:
        raise SystemExit(f"{method} failed: {reply['error']['message']}")
    return reply["result"]


def timed_join(b, offer, role):
    t0 = time.perf_counter()
    call(b, "pair.join", {"payload": offer, "role": role})
    return (time.perf_counter() - t0) * 1000


def timed_send(a, b):
    """B sends to A; A's engine (this script) answers the forwarded request at once."""
    cid = b._next_id
    b._next_id += 1
    t0 = time.perf_counter()
    b.send_line(json.dumps({"id": cid, "method": "send", "params": {"ticket": a.ticket, "json": {"n": 1}}}))
    message = a.wait_event("message", timeout=60)
    a.send_line(json.dumps({"id": "r", "method": "reply", "params": {"req": message["req"], "json": {"ok": True}}}))
    reply = b.wait_for(lambda o: o.get("id") == cid and "event" not in o, 60)
    elapsed = (time.perf_counter() - t0) * 1000
    if "error" in reply:
        raise SystemExit("send failed: " + reply["error"]["message"])
    a.wait_for(lambda o: o.get("id") == "r", 60)
    return elapsed


def strace_wrapper(tmp):
    """A program that runs vmr_p2p under strace, summing fsync time into $PAIR_BENCH_STRACE."""
    path = os.path.join(tmp, "vmr_p2p_traced")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec strace -f -w --seccomp-bpf -e trace=fsync,fdatasync -c -o \"$PAIR_BENCH_STRACE\" "
                f"{os.environ['VMR_P2P_BIN']} \"$@\"\n")
    os.chmod(path, 0o755)
    return path


def fsync_summary(path):
    """(seconds, calls) of fsync and fdatasync from strace -c output."""
    seconds = calls = 0
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts and parts[-1] in ("fsync", "fdatasync"):
                seconds += float(parts[1])
                calls += int(parts[3])
    return seconds, calls


def run(kind, base, rounds, role, env, traced=None):
    """Median join time; with `traced` (the wrapper, and the summary path in
    env) the joining daemon runs under strace and the fsync figures follow."""
    root_a = tempfile.mkdtemp(prefix="pair-bench-a-", dir=base)
    root_b = tempfile.mkdtemp(prefix="pair-bench-b-", dir=base)
    try:
        real_bin = p2p_test.P2P_BIN
        a = StdioDaemon(root=root_a, env=fresh_env(**env))
        if traced:
            p2p_test.P2P_BIN = traced
        try:
            b = StdioDaemon(root=root_b, env=fresh_env(**env))
        finally:
            p2p_test.P2P_BIN = real_bin
        with a, b:
            call(a, "identity.init", {})
            timed_join(b, call(a, "pair.offer", {"role": role}), role)  # warm up
            joins, sends = [], []
            for _ in range(rounds):
                offer = call(a, "pair.offer", {"role": role})
                joins.append(timed_join(b, offer, role))
                sends.append(timed_send(a, b))
            if traced:
                b.call("close")
                b.proc.wait(timeout=30)
    finally:
        subprocess.run(["rm", "-rf", root_a, root_b])
    j, s = statistics.median(joins), statistics.median(sends)
    print(f"{kind:<14} pair.join median {j:7.2f} ms   send median {s:6.2f} ms   ratio {j / s:5.2f}x"
          f"   (fastest: join {min(joins):.2f}, send {min(sends):.2f}, ratio {min(joins) / min(sends):.2f}x)",
          flush=True)
    if traced:
        seconds, calls = fsync_summary(env["PAIR_BENCH_STRACE"])
        return seconds * 1000 / (rounds + 1), calls / (rounds + 1)
    return j


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--role", default="owner", choices=["owner", "member"])
    args = ap.parse_args()
    if not os.path.exists(os.environ["VMR_P2P_BIN"]):
        raise SystemExit("build vmr_p2p first (scripts/build)")
    print(f"{args.rounds} rounds, {args.role} joins, medians; load average {os.getloadavg()[0]:.1f} on "
          f"{os.cpu_count()} CPUs", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        shim = nofsync_shim(tmp)
        run("tmpfs", "/dev/shm", args.rounds, args.role, {})
        if os.environ.get("PAIR_BENCH_TMPFS_ONLY"):
            return
        disk = run("disk", "/tmp", args.rounds, args.role, {})
        fsync_ms, fsync_calls = run("disk, strace", "/tmp", args.rounds, args.role, {"PAIR_BENCH_STRACE": os.path.join(tmp, "fsync.txt")},
            traced=strace_wrapper(tmp))
        run("disk, no fsync", "/tmp", args.rounds, args.role, {"LD_PRELOAD": shim})
    print(f"fsync on the joining side: {fsync_calls:.1f} calls and {fsync_ms:.2f} ms per join, "
          f"{100 * fsync_ms / disk:.0f}% of the disk median {disk:.2f} ms")
    p2p_test.cleanup_temp_dirs()


if __name__ == "__main__":
    main()
