#!/usr/bin/env python3
"""Data service core benchmarks against DuckDB's own C API (baseline.c).

Builds the baseline against the same libduckdb.so as vmr_data, runs both on
the same queries and prints figures and ratios. Not part of CI.

    bench/core/bench.py [--build-dir build] [--rounds 3]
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
SMALL_N = 10_000


def best(fn, rounds):
    return min(fn() for _ in range(rounds))


def timed(cmd, stdin=b"", env=None):
    """Wall time of the whole process (and its output)."""
    t0 = time.perf_counter()
    p = subprocess.run(cmd, input=stdin, capture_output=True, env=env)
    dt = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} failed: {p.stderr.decode()[-500:]}")
    return dt, p.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    bin_dir = os.path.join(args.build_dir, "bin")
    vmr = os.path.join(bin_dir, "vmr_data")
    include = os.path.expanduser("~/.cache/velmora-deps/duckdb-1.4.4/include")
    baseline = os.path.join(tempfile.mkdtemp(prefix="vmr-bench-"), "baseline")
    subprocess.run(["cc", "-O2", "-o", baseline, os.path.join(HERE, "baseline.c"), "-I", include,
                    "-L", bin_dir, "-lduckdb", f"-Wl,-rpath,{bin_dir}"], check=True)
    env = dict(os.environ)
    env.setdefault("VELMORA_ROOT", tempfile.mkdtemp(prefix="vmr-bench-root-"))

    def service(fmt):
        line = {"id": 1, "method": "query", "params": {"sql": SQL}}
        if fmt:
            line["params"]["format"] = fmt
        stdin = (json.dumps(line) + "\n" + '{"id":2,"method":"close"}\n').encode()

        def run():
            dt, out = timed([vmr, "serve", ":memory:"], stdin, env)
            reply = json.loads(out.split(b"\n")[1])
            n = reply["result"]["rows"] if fmt is None else reply["result"]["count"]
            assert n == ROWS, reply.get("error")
            return dt
        return run

    base_arrow = best(lambda: timed([baseline, "arrow", SQL])[0], args.rounds)
    svc_arrow = best(service(None), args.rounds)
    svc_json = best(service("json"), args.rounds)
    print(f"arrow, {ROWS} rows x 4 columns (whole process):")
    print(f"  baseline direct Arrow export   {base_arrow:8.3f} s")
    print(f"  vmr_data query (Arrow IPC)     {svc_arrow:8.3f} s   ratio {svc_arrow / base_arrow:.2f} (target <= 1.5)")
    print(f"json rows, same result:")
    print(f"  vmr_data query (JSON rows)     {svc_json:8.3f} s   {ROWS / svc_json:,.0f} rows/s, "
          f"{svc_json / svc_arrow:.2f}x the Arrow path")

    # Small queries, one after another over standard input.
    base_small = best(lambda: float(timed([baseline, "small", str(SMALL_N)])[1].split()[0]), args.rounds)

    def small_run():
        p = subprocess.Popen([vmr, "serve", ":memory:"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=env)
        p.stdout.readline()
        lines = [(json.dumps({"id": i, "method": "query",
                              "params": {"sql": "select ?::INTEGER + 1", "params": [i], "format": "json"}}) + "\n").encode()
                 for i in range(SMALL_N)]
        t0 = time.perf_counter()
        for line in lines:
            p.stdin.write(line)
            p.stdin.flush()
            p.stdout.readline()
        dt = time.perf_counter() - t0
        p.stdin.close()
        p.wait()
        return dt / SMALL_N * 1e6

    svc_small = best(small_run, args.rounds)
    print(f"{SMALL_N} small queries (select ?::INTEGER + 1), one after another:")
    print(f"  baseline prepare-bind-execute  {base_small:8.1f} us per query")
    print(f"  vmr_data query command         {svc_small:8.1f} us per command   ratio {svc_small / base_small:.2f} "
          f"(target <= 1.5)")


if __name__ == "__main__":
    main()
