#!/usr/bin/env python3
"""Data service core benchmarks against DuckDB's own C API (baseline.cpp).

Both sides are long-running processes answering lines on standard input with
lines on standard output, run at the same time and take turns (so a change in
the machine's load falls on both), and do the same work:
  - arrow: 1M rows x 4 columns as one Arrow IPC stream in base64 (the baseline
    uses the service's own IPC writer and base64 encoder and writes as it
    goes, or, like the service, writes the line whole at the end); timed from
    sending the line to reading the whole reply line;
  - small: 10,000 small queries one after another, each a pipe round trip.
The engine runs with the same thread count on both sides (VMR_DATA_THREADS,
default 4). Prints figures and ratios (best of --rounds); not part of CI.

    bench/core/bench.py [--build-dir build] [--rounds 5] [--small 10000]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ROWS = 1_000_000
# 1M rows x 4 mixed columns; "limit" keeps the service from bounding the read.
SQL = (f"select range as id, range * 0.5 as x, 'row ' || range as label, range % 3 = 0 as flag "
       f"from range({ROWS}) limit {ROWS}")
SMALL_SQL = "select ?::INTEGER + 1"


def build_baseline(build_dir):
    duckdb = os.environ.get("VMR_DUCKDB_DIR", os.path.expanduser("~/.cache/velmora-deps/duckdb-1.4.4"))
    subprocess.run(["cmake", "--build", build_dir, "-j", os.environ.get("VMR_JOBS", "3"), "--target",
                    "vmr_data_core", "vmr_data_engine", "vmr_common"], check=True, stdout=subprocess.DEVNULL)
    out = os.path.join(build_dir, "bench", "core_baseline")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    lib = lambda *p: os.path.join(build_dir, "native", *p)
    bin_dir = os.path.join(build_dir, "bin")
    subprocess.run(["g++", "-std=c++20", "-O2", "-DNDEBUG", "-o", out, os.path.join(HERE, "baseline.cpp"),
                    "-I", os.path.join(ROOT, "native/vmr-data/src"), "-I", os.path.join(ROOT, "native/vmr-common/include"),
                    "-I", os.path.join(duckdb, "include"),
                    lib("vmr-data", "libvmr_data_core.a"), lib("vmr-data", "libvmr_data_engine.a"),
                    lib("vmr-common", "libvmr_common.a"), "-L", bin_dir, "-lduckdb", "-lsodium", "-lpthread",
                    f"-Wl,-rpath,{bin_dir}"], check=True)
    return out


class Proc:
    """One line-answering process, started and past its ready line."""

    def __init__(self, cmd, env):
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env, bufsize=1 << 20)
        if not self.p.stdout.readline():
            sys.exit(f"{cmd[0]} did not start")

    def round_trip(self, line: bytes):
        t0 = time.perf_counter()
        self.p.stdin.write(line)
        self.p.stdin.flush()
        reply = self.p.stdout.readline()
        return time.perf_counter() - t0, reply

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--small", type=int, default=10_000)
    args = ap.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    vmr = os.environ.get("VMR_DATA_BIN", os.path.join(build_dir, "bin", "vmr_data"))
    baseline = build_baseline(build_dir)
    env = dict(os.environ)
    env.setdefault("VMR_DATA_THREADS", "4")
    env.setdefault("VELMORA_ROOT", tempfile.mkdtemp(prefix="vmr-bench-root-"))
    print(f"load average {os.getloadavg()[0]:.2f}; engine threads {env['VMR_DATA_THREADS']}")

    # Both sides run at once and take turns, round by round, so that a
    # change in the machine's load falls on both.
    base_a = Proc([baseline, "arrow"], env)
    base_w = Proc([baseline, "arrow-whole"], env)
    svc = Proc([vmr, "serve", ":memory:"], env)
    base_line = (SQL + "\n").encode()
    arrow_line = (json.dumps({"id": 1, "method": "query", "params": {"sql": SQL}}) + "\n").encode()
    json_line = (json.dumps({"id": 1, "method": "query", "params": {"sql": SQL, "format": "json"}}) + "\n").encode()

    def checked(proc, line, key):
        dt, reply = proc.round_trip(line)
        r = json.loads(reply)
        assert "result" in r, reply[:300]
        assert r["result"][key] == ROWS, r["result"][key]
        return dt, r["result"]

    for proc, line in ((base_a, base_line), (base_w, base_line), (svc, arrow_line)):
        proc.round_trip(line)  # warm-up
    best = {"base": None, "whole": None, "svc": None, "json": None}
    sizes = {}
    for _ in range(args.rounds):
        for name, proc, line, key in (("base", base_a, base_line, "rows"), ("whole", base_w, base_line, "rows"),
                                      ("svc", svc, arrow_line, "rows"),
                                      ("json", svc, json_line, "count")):
            dt, result = checked(proc, line, key)
            if name != "json":
                sizes[name] = len(result["base64"])
            best[name] = dt if best[name] is None else min(best[name], dt)
    base_a.close()
    base_w.close()
    assert sizes["base"] == sizes["svc"] == sizes["whole"], sizes
    base_arrow, svc_arrow, svc_json = best["base"], best["svc"], best["json"]
    print(f"arrow, {ROWS} rows x 4 columns, one reply of {sizes['svc'] / 1e6:.1f} MB base64 (best of {args.rounds}):")
    print(f"  baseline C API + same IPC/base64 {base_arrow * 1e3:8.1f} ms")
    print(f"  baseline, reply line written whole {best['whole'] * 1e3:6.1f} ms")
    print(f"  vmr_data query (Arrow)           {svc_arrow * 1e3:8.1f} ms   ratio {svc_arrow / base_arrow:.2f} "
          f"(target <= 1.2); {svc_arrow / best['whole']:.2f} against the whole-line baseline")
    print(f"  vmr_data query (JSON rows)       {svc_json * 1e3:8.1f} ms   {ROWS / svc_json:,.0f} rows/s")

    # ---- many small queries, one round trip each, in blocks taken in turn
    base_s = Proc([baseline, "small"], env)
    block = 500
    sides = {
        "base": (base_s, lambda i: f"{i}\n".encode()),
        "svc": (svc, lambda i: (json.dumps({"id": i, "method": "query", "params": {
            "sql": SMALL_SQL, "params": [i], "format": "json"}}) + "\n").encode()),
    }
    lines = {name: [make(i) for i in range(args.small)] for name, (_, make) in sides.items()}

    def run_block(proc, chunk):
        t0 = time.perf_counter()
        for line in chunk:
            proc.p.stdin.write(line)
            proc.p.stdin.flush()
            if not proc.p.stdout.readline():
                sys.exit("no reply")
        return time.perf_counter() - t0

    totals = {}
    for _ in range(max(2, args.rounds // 2)):
        spent = {"base": 0.0, "svc": 0.0}
        for start in range(0, args.small, block):
            for name, (proc, _) in sides.items():
                spent[name] += run_block(proc, lines[name][start:start + block])
        for name in spent:
            totals[name] = min(totals.get(name, spent[name]), spent[name])
    base_s.close()
    svc.p.stdin.write(b'{"id":0,"method":"close"}\n')
    svc.close()
    base_small = totals["base"] / args.small * 1e6
    svc_small = totals["svc"] / args.small * 1e6
    print(f"{args.small} small queries ({SMALL_SQL}), one round trip each:")
    print(f"  baseline prepare-bind-execute    {base_small:8.1f} us per query")
    print(f"  vmr_data query command           {svc_small:8.1f} us per query   ratio {svc_small / base_small:.2f} "
          f"(target <= 1.2)")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
