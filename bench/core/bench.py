#!/usr/bin/env python3
"""Data service core benchmarks against DuckDB's own C API (baseline.cpp).

Both sides are long-running processes answering lines on standard input with
lines on standard output, run at the same time and take turns (so a change in
the machine's load falls on both), and do the same work:
  - arrow: 1M rows x 4 columns as one Arrow IPC stream in base64 (the baseline
    uses the service's own IPC writer and base64 encoder and writes as it
    goes, or, like the service, writes the line whole at the end); timed from
    sending the line to reading the whole reply line. A second baseline
    shares none of the service's code: DuckDB's own Arrow export of each
    chunk written by the independent IPC writer and base64 encoder of
    plain_ipc.h, the line whole at the end. Before the rounds, the streams of
    that baseline and of the service for the same query on 2,000 rows are
    read with the npm apache-arrow reader (tests/node) and must hold the
    same schema and rows;
  - small: 10,000 small queries one after another, each a pipe round trip.
The engine runs with the same thread count on both sides (VMR_DATA_THREADS,
default 4). Prints best and median figures and the median of the rounds'
ratios, the load average beside them; not part of CI.

    bench/core/bench.py [--build-dir build] [--rounds 7] [--small 10000] [--small-rounds 5] [--block 200]
"""
import argparse
import json
import os
import statistics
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
                    "vmr_data_output", "vmr_common"], check=True, stdout=subprocess.DEVNULL)
    out = os.path.join(build_dir, "bench", "core_baseline")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    lib = lambda *p: os.path.join(build_dir, "native", *p)
    bin_dir = os.path.join(build_dir, "bin")
    subprocess.run(["g++", "-std=c++20", "-O2", "-DNDEBUG", "-o", out, os.path.join(HERE, "baseline.cpp"),
                    "-I", os.path.join(ROOT, "native/vmr-data/src"), "-I", os.path.join(ROOT, "native/vmr-common/include"),
                    "-I", os.path.join(duckdb, "include"),
                    "-Wl,--start-group",
                    *[lib("vmr-data", f"libvmr_data_{a}.a") for a in ("output", "engine", "engine_internals", "pressure", "pool", "limits")],
                    "-Wl,--end-group",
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
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--small", type=int, default=10_000)
    ap.add_argument("--small-rounds", type=int, default=5)
    ap.add_argument("--block", type=int, default=200)
    ap.add_argument("--only", choices=("arrow", "small"), help="run one of the two benchmarks")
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
    base_p = Proc([baseline, "arrow-plain"], env)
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

    if args.only != "small":
        check_same_arrow(base_p, svc)
        arrow_bench(args, base_a, base_w, base_p, svc, base_line, arrow_line, json_line, checked)
    base_a.close()
    base_w.close()
    base_p.close()
    if args.only != "arrow":
        small_bench(args, baseline, env, svc)
    svc.p.stdin.write(b'{"id":0,"method":"close"}\n')
    svc.close()
    print(f"load average after: {os.getloadavg()[0]:.2f}")


def check_same_arrow(base_p, svc):
    """The independent baseline's stream and the service's, for the bench's
    query on 2,000 rows, read by apache-arrow: the same schema and rows."""
    reader = os.path.join(ROOT, "tests", "node", "read_arrow.mjs")
    if not os.path.isdir(os.path.join(ROOT, "tests", "node", "node_modules", "apache-arrow")):
        sys.exit("the npm packages of tests/node are not installed: run scripts/setup")
    sql = SQL.replace(str(ROWS), "2000")
    decoded = []
    for proc, line in ((base_p, sql + "\n"),
                       (svc, json.dumps({"id": 1, "method": "query", "params": {"sql": sql}}) + "\n")):
        _, reply = proc.round_trip(line.encode())
        b64 = json.loads(reply)["result"]["base64"]
        out = subprocess.run(["node", reader], input=b64.encode(), capture_output=True, timeout=120)
        if out.returncode != 0:
            sys.exit("apache-arrow could not read a stream: " + out.stderr.decode()[:500])
        decoded.append(json.loads(out.stdout))
    if decoded[0] != decoded[1]:
        sys.exit("the independent baseline's Arrow stream does not read as the service's")
    print(f"independent baseline checked: apache-arrow reads the same {len(decoded[0]['rows'])} rows "
          f"from both streams ({', '.join(f['name'] + ' ' + f['type'] for f in decoded[0]['schema'])})")


def arrow_bench(args, base_a, base_w, base_p, svc, base_line, arrow_line, json_line, checked):
    for proc, line in ((base_a, base_line), (base_w, base_line), (base_p, base_line), (svc, arrow_line)):
        proc.round_trip(line)  # warm-up
    # Each round runs every side once; the order turns from round to round so
    # that no side always follows the same one.
    arrow_sides = [("base", base_a, base_line, "rows"), ("whole", base_w, base_line, "rows"),
                   ("plain", base_p, base_line, "rows"), ("svc", svc, arrow_line, "rows"),
                   ("json", svc, json_line, "count")]
    times = {name: [] for name, *_ in arrow_sides}
    sizes = {}
    loads = []
    for r in range(args.rounds):
        k = r % len(arrow_sides)
        for name, proc, line, key in arrow_sides[k:] + arrow_sides[:k]:
            dt, result = checked(proc, line, key)
            if name != "json":
                sizes[name] = len(result["base64"])
            times[name].append(dt)
        loads.append(os.getloadavg()[0])
    assert sizes["base"] == sizes["svc"] == sizes["whole"], sizes
    best = {name: min(t) for name, t in times.items()}
    med = {name: statistics.median(t) for name, t in times.items()}
    ratio = lambda a, b: statistics.median(x / y for x, y in zip(times[a], times[b]))
    print(f"arrow, {ROWS} rows x 4 columns, one reply of {sizes['svc'] / 1e6:.1f} MB base64 "
          f"({args.rounds} rounds; best / median ms; load average over the rounds "
          f"{min(loads):.2f}-{max(loads):.2f}):")
    print(f"  baseline C API + same IPC/base64   {best['base'] * 1e3:7.1f} / {med['base'] * 1e3:7.1f}")
    print(f"  baseline, reply line written whole {best['whole'] * 1e3:7.1f} / {med['whole'] * 1e3:7.1f}")
    print(f"  baseline DuckDB Arrow export + independent IPC/base64, line whole "
          f"{best['plain'] * 1e3:7.1f} / {med['plain'] * 1e3:7.1f}   ({sizes['plain'] / 1e6:.1f} MB base64)")
    print(f"  vmr_data query (Arrow)             {best['svc'] * 1e3:7.1f} / {med['svc'] * 1e3:7.1f}   "
          f"ratio best {best['svc'] / best['base']:.2f}, median of rounds {ratio('svc', 'base'):.2f} "
          f"(target <= 1.2); against the whole-line baseline {best['svc'] / best['whole']:.2f} / "
          f"{ratio('svc', 'whole'):.2f}; against the independent baseline {best['svc'] / best['plain']:.2f} / "
          f"{ratio('svc', 'plain'):.2f}")
    print(f"  vmr_data query (JSON rows)         {best['json'] * 1e3:7.1f} / {med['json'] * 1e3:7.1f}   "
          f"{ROWS / best['json']:,.0f} rows/s")


def cpu_seconds(pid):
    """CPU time of all of a process's threads so far, from the scheduler."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total / 1e9


def small_bench(args, baseline, env, svc):
    # ---- many small queries, one round trip each. Both sides answer blocks
    # of queries in turn (which side goes first alternates), so a change in
    # the machine's load falls on both; each round runs every query once on
    # each side. Figures: the best round of each side, the median of the
    # rounds' ratios, and the median of the ratios of block pairs.
    base_s = Proc([baseline, "small"], env)
    block = args.block
    sides = {
        "base": (base_s, lambda i: f"{i}\n".encode()),
        "svc": (svc, lambda i: (json.dumps({"id": i, "method": "query", "params": {
            "sql": SMALL_SQL, "params": [i], "format": "json"}}) + "\n").encode()),
    }
    lines = {name: [make(i) for i in range(args.small)] for name, (_, make) in sides.items()}

    def run_block(proc, chunk):
        stdin, stdout = proc.p.stdin, proc.p.stdout
        t0 = time.perf_counter()
        for line in chunk:
            stdin.write(line)
            stdin.flush()
            if not stdout.readline():
                sys.exit("no reply")
        return time.perf_counter() - t0

    for name, (proc, _) in sides.items():
        run_block(proc, lines[name][:block])  # warm-up
    rounds = {"base": [], "svc": []}
    cpu = {"base": [], "svc": []}
    block_ratios = []
    for r in range(args.small_rounds):
        spent = {"base": 0.0, "svc": 0.0}
        cpu0 = {name: cpu_seconds(proc.p.pid) for name, (proc, _) in sides.items()}
        for k, start in enumerate(range(0, args.small, block)):
            order = ("base", "svc") if (k + r) % 2 == 0 else ("svc", "base")
            took = {}
            for name in order:
                took[name] = run_block(sides[name][0], lines[name][start:start + block])
                spent[name] += took[name]
            block_ratios.append(took["svc"] / took["base"])
        for name in spent:
            rounds[name].append(spent[name] / args.small * 1e6)
            cpu[name].append((cpu_seconds(sides[name][0].p.pid) - cpu0[name]) / args.small * 1e6)
    base_s.close()
    round_ratio = statistics.median(s / b for s, b in zip(rounds["svc"], rounds["base"]))
    print(f"{args.small} small queries ({SMALL_SQL}), one round trip each, {args.small_rounds} rounds in "
          f"blocks of {block} (best / median us per query):")
    print(f"  baseline prepare-bind-execute    {min(rounds['base']):7.1f} / {statistics.median(rounds['base']):7.1f}")
    print(f"  vmr_data query command           {min(rounds['svc']):7.1f} / {statistics.median(rounds['svc']):7.1f}"
          f"   ratio best {min(rounds['svc']) / min(rounds['base']):.2f}, median of rounds {round_ratio:.2f}, "
          f"median of blocks {statistics.median(block_ratios):.2f} (target <= 1.2)")
    print("  rounds' ratios: " + " ".join(f"{s / b:.2f}" for s, b in zip(rounds["svc"], rounds["base"])))
    print(f"  process CPU per query (all threads; best / median us): baseline {min(cpu['base']):.1f} / "
          f"{statistics.median(cpu['base']):.1f}, vmr_data {min(cpu['svc']):.1f} / {statistics.median(cpu['svc']):.1f}")


if __name__ == "__main__":
    main()
