#!/usr/bin/env python3
"""Tracked writes over HTTP against the same change made on SQLite directly,
and the cost of the log's reads as the log grows.

  write  One-row tracked writes (POST /ns/velmora/records/contacts_person),
         one keep-alive client, one write after another: every even write
         creates a row, every odd one updates the row before it. The anchor
         does the same change on a SQLite file of the same schema, indexes,
         journal mode and synchronous setting, through Python's sqlite3, one
         transaction (BEGIN IMMEDIATE ... COMMIT) per write: the newest stamp
         and the device's next seq, whether the operation is logged, the row's
         cells, whether the row exists, the row INSERT or UPDATE, the cell
         clocks ("__live" and the column) and the log row. The two sides take
         turns in rounds so load falls on both; prints median, p99, writes/s
         of each, the ratio of medians and /proc/loadavg.

  log    The log grown to each size (20k, 200k, 2M operations of another
         device, written into the store's file while the service is stopped:
         upserts of 1,000 rows in stamp order, each row's cells and values
         those of its last operation, as applying them would leave them),
         then: the newest-stamp and next-seq reads as the service runs them
         (max_op_hlc / next_op_seq in-process, outside a transaction and
         inside one, through `bench_records reads`, which bench/records/run.sh
         builds; skipped when it is not built), and with the service started
         again a tracked write, GET sync/state and a 10-line tail export
         (sync/ops with a position 10 operations before the end); with
         --sql-reads also the same maxima as a SQL query through the query
         route (the engine scans the log for those). Prints the median of
         each at each size and the 2M/20k ratio, with /proc/loadavg.

  --burners N  (write) N busy loops run beside both sides for the whole
         run, in a session of their own (as another program's work would):
         a machine loaded in a way that is the same from run to run. The load
         is printed with the figures either way.

Usage: bench/records/http_write.py [write|log|all] [--writes N] [--rounds R]
       [--burners N] [--sizes 20000,200000,2000000] [--samples N]
VMR_DATA_BIN overrides the binary (default build/bin/vmr_data).
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("VMR_DATA_BIN", os.path.join(ROOT, "build", "bin", "vmr_data"))
NS = "velmora"
REMOTE = "a" * 64
# bench/records/run.sh builds it; its `reads` mode times the newest-stamp and
# next-seq reads in-process.
READS_BIN = os.environ.get("VMR_RECORDS_BENCH_BIN", os.path.join(ROOT, "build", "bench", "bench_records"))


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def runnable():
    """Threads running or ready to run on the whole machine now, this one
    included (the load average's moment-to-moment count)."""
    with open("/proc/loadavg") as f:
        return int(f.read().split()[3].split("/")[0])


class Service:
    """vmr_data serving a data root of its own on a loopback port."""

    def __init__(self, user_root):
        self.user_root = user_root
        os.makedirs(os.path.join(user_root, "data", "namespaces", NS), exist_ok=True)
        self.log = open(os.path.join(user_root, "service.log"), "ab")
        env = dict(os.environ, VELMORA_ROOT=user_root)
        env.setdefault("VMR_DUCKDB_EXTENSION_DIR", os.path.join(os.path.dirname(BIN), "duckdb"))
        self.proc = subprocess.Popen([BIN, "serve", "--port", "0"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, env=env)
        deadline = time.monotonic() + 60
        line = b""
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            try:
                ready = json.loads(line)
            except ValueError:
                continue
            if ready.get("event") == "ready":
                self.port = ready["http_port"]
                self.token = ready["http_token"]
                break
        else:
            raise SystemExit("vmr_data did not get ready")
        if not line:
            raise SystemExit("vmr_data ended before it was ready; see " + self.log.name)
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)

    def call(self, method, path, body=None, raw=None):
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        headers = {"X-Velmora-Token": self.token}
        if data is not None:
            headers["Content-Type"] = "application/json"
        self.conn.request(method, path, body=data, headers=headers)
        r = self.conn.getresponse()
        payload = r.read()
        if r.status != 200:
            raise SystemExit(f"{method} {path}: {r.status} {payload[:300]!r}")
        return payload

    def json(self, method, path, body=None):
        return json.loads(self.call(method, path, body))

    def store(self):
        return os.path.join(self.user_root, "data", "namespaces", NS, "records.sqlite")

    def stop(self):
        self.conn.close()
        try:
            self.proc.stdin.write(b'{"id":1,"method":"close"}\n')
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stdin.close()
        self.log.close()


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


# ---- the anchor: the same change on SQLite directly ----------------------------

SCHEMA = """
CREATE TABLE contacts_person (id VARCHAR, kind VARCHAR, display_name VARCHAR, given_name VARCHAR,
  family_name VARCHAR, org_name VARCHAR, source VARCHAR, source_id VARCHAR, created_at VARCHAR, updated_at VARCHAR);
CREATE TABLE sync_ops (device_key VARCHAR, seq BIGINT, hlc VARCHAR, table_name VARCHAR, pk VARCHAR, op VARCHAR,
  columns_json VARCHAR, applied_at VARCHAR, PRIMARY KEY (device_key, seq));
CREATE TABLE sync_cells (table_name VARCHAR, pk VARCHAR, column_name VARCHAR, hlc VARCHAR, device_key VARCHAR,
  PRIMARY KEY (table_name, pk, column_name));
CREATE INDEX contacts_person_id ON contacts_person (id);
CREATE INDEX sync_ops_hlc ON sync_ops (hlc);
"""


class Anchor:
    """One tracked upsert of one column, made through SQLite directly with the
    store's journal mode and synchronous setting."""

    def __init__(self, path, journal_mode, synchronous):
        self.db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        self.db.executescript(SCHEMA)
        self.mode = self.db.execute(f"PRAGMA journal_mode={journal_mode}").fetchone()[0]
        self.db.execute(f"PRAGMA synchronous={synchronous}")
        self.synchronous = self.db.execute("PRAGMA synchronous").fetchone()[0]
        self.device = "d" * 64

    def write(self, pk, column, value):
        db = self.db
        db.execute("BEGIN IMMEDIATE")
        last = db.execute("SELECT max(hlc) FROM sync_ops").fetchone()[0]
        seq = (db.execute("SELECT max(seq) FROM sync_ops WHERE device_key = ?", (self.device,)).fetchone()[0]
               or 0) + 1
        now = int(time.time() * 1000)
        hlc = f"{now:013d}-00000" if not last or last < f"{now:013d}" else last[:14] + f"{int(last[14:]) + 1:05d}"
        db.execute("SELECT 1 FROM sync_ops WHERE device_key = ? AND seq = ?", (self.device, seq)).fetchall()
        cells = {r[0]: r for r in db.execute(
            "SELECT column_name, hlc, device_key FROM sync_cells WHERE table_name = ? AND pk = ?",
            ("contacts_person", pk))}
        exists = db.execute("SELECT 1 FROM contacts_person WHERE id = ?", (pk,)).fetchone()
        if exists:
            db.execute(f"UPDATE contacts_person SET {column} = ? WHERE id = ?", (value, pk))
        else:
            db.execute(f"INSERT INTO contacts_person (id, {column}) VALUES (?, ?)", (pk, value))
        for name in ("__live", column):
            if name in cells:
                db.execute("UPDATE sync_cells SET hlc = ?, device_key = ? WHERE table_name = ? AND pk = ? "
                           "AND column_name = ?", (hlc, self.device, "contacts_person", pk, name))
            else:
                db.execute("INSERT INTO sync_cells VALUES (?, ?, ?, ?, ?)",
                           ("contacts_person", pk, name, hlc, self.device))
        columns = json.dumps({column: value}, separators=(",", ":"), sort_keys=True)
        db.execute("INSERT INTO sync_ops VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   (self.device, seq, hlc, "contacts_person", pk, "upsert", columns,
                    time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())))
        db.execute("COMMIT")


def store_settings(path):
    """The journal mode of the service's store file and the synchronous setting
    a fresh connection of this SQLite library gets (the service sets none)."""
    db = sqlite3.connect(path, isolation_level=None)
    mode = db.execute("PRAGMA journal_mode").fetchone()[0]
    sync = db.execute("PRAGMA synchronous").fetchone()[0]
    db.close()
    return mode, sync


# N busy loops: the first process forks the others; all share its process
# group, which ends them together.
BURNER = "import os, sys\nfor _ in range(int(sys.argv[1]) - 1):\n    if os.fork() == 0:\n        break\nwhile True:\n    pass\n"


def start_burners(n):
    if n <= 0:
        return None
    return subprocess.Popen([sys.executable, "-c", BURNER, str(n)], start_new_session=True)


def stop_burners(proc):
    if proc is None:
        return
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def write_bench(args):
    work = tempfile.mkdtemp(prefix="vmr-bench-write-")
    svc = None
    burners = start_burners(args.burners)
    try:
        if burners:
            print(f"load: {args.burners} busy loops in a session of their own")
        svc = Service(os.path.join(work, "root"))
        # The first write opens the records namespace and migrates its store.
        svc.json("POST", f"/ns/{NS}/records/contacts_person", {"id": "warm", "columns": {"display_name": "w"}})
        mode, sync = store_settings(svc.store())
        anchor = Anchor(os.path.join(work, "anchor.sqlite"), mode, sync)
        print(f"store: journal_mode={mode} synchronous={sync}; anchor: journal_mode={anchor.mode} "
              f"synchronous={anchor.synchronous}")
        http_times, anchor_times = [], []
        n = 0
        per_round = max(1, args.writes // args.rounds)
        running = []
        for r in range(args.rounds):
            running.append(runnable())
            for side in ("http", "anchor") if r % 2 == 0 else ("anchor", "http"):
                for i in range(n, n + per_round):
                    pk = f"p{i // 2}"
                    column = "display_name" if i % 2 == 0 else "family_name"
                    value = f"v{i}"
                    t0 = time.perf_counter()
                    if side == "http":
                        svc.call("POST", f"/ns/{NS}/records/contacts_person",
                                 raw=json.dumps({"id": pk, "columns": {column: value}}).encode())
                        http_times.append(time.perf_counter() - t0)
                    else:
                        anchor.write(pk, column, value)
                        anchor_times.append(time.perf_counter() - t0)
            n += per_round
        # Both sides made the same changes: the service's rows match.
        rows = svc.json("POST", f"/ns/{NS}/query",
                        {"sql": "SELECT count(*) AS n FROM records.contacts_person", "format": "json"})["rows"]
        for name, times in (("http", http_times), ("anchor", anchor_times)):
            med = statistics.median(times)
            print(f"{name:7s} writes={len(times)} median={med * 1e3:.3f} ms p99={percentile(times, 99) * 1e3:.3f} ms "
                  f"writes/s={len(times) / sum(times):.0f}")
        ratio = statistics.median(http_times) / statistics.median(anchor_times)
        print(f"ratio http/anchor (medians) = {ratio:.2f}  rows={rows[0]['n']}  loadavg {loadavg()}  "
              f"runnable per round {statistics.mean(running):.1f}")
    finally:
        stop_burners(burners)
        if svc:
            svc.stop()
        shutil.rmtree(work, ignore_errors=True)


# ---- the log at growing sizes ------------------------------------------------

ROWS = 1000


def grow_log(path, have, want):
    """Appends operations have+1..want of REMOTE to the store at `path`: upserts
    of display_name on rows r0..r999 in stamp order; each row's value and cells
    are those of its last operation."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("BEGIN IMMEDIATE")
    base = 1600000000000
    stamp = lambda seq: f"{base + seq:013d}-00000"
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    chunk = 50000
    for start in range(have + 1, want + 1, chunk):
        end = min(want + 1, start + chunk)
        db.executemany("INSERT INTO sync_ops VALUES (?, ?, ?, 'contacts_person', ?, 'upsert', ?, ?)",
                       ((REMOTE, s, stamp(s), f"r{s % ROWS}", json.dumps({"display_name": f"n{s}"},
                                                                          separators=(",", ":")), now)
                        for s in range(start, end)))
    # The rows and cells as the last operation of each row left them.
    for r in range(ROWS):
        last = want - ((want - r) % ROWS)
        if last < 1:
            continue
        pk = f"r{r}"
        if not db.execute("SELECT 1 FROM contacts_person WHERE id = ?", (pk,)).fetchone():
            db.execute("INSERT INTO contacts_person (id) VALUES (?)", (pk,))
        db.execute("UPDATE contacts_person SET display_name = ? WHERE id = ?", (f"n{last}", pk))
        for column in ("__live", "display_name"):
            db.execute("DELETE FROM sync_cells WHERE table_name = 'contacts_person' AND pk = ? AND column_name = ?",
                       (pk, column))
            db.execute("INSERT INTO sync_cells VALUES ('contacts_person', ?, ?, ?, ?)",
                       (pk, column, stamp(last), REMOTE))
    db.execute("COMMIT")
    db.close()


def timed(fn, samples):
    times = []
    for _ in range(samples):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def log_bench(args):
    sizes = [int(s) for s in args.sizes.split(",")]
    work = tempfile.mkdtemp(prefix="vmr-bench-log-")
    root = os.path.join(work, "root")
    results = {}
    have = 0
    try:
        svc = Service(root)
        svc.json("POST", f"/ns/{NS}/records/contacts_person", {"id": "warm", "columns": {"display_name": "w"}})
        store = svc.store()
        svc.stop()
        for size in sizes:
            t0 = time.perf_counter()
            grow_log(store, have, size)
            have = size
            grown = time.perf_counter() - t0
            inproc = {}
            if os.path.exists(READS_BIN):
                # The service's own reads, in-process on the store as grown
                # (before the service opens the namespace's database).
                env = dict(os.environ)
                env.setdefault("VMR_DUCKDB_EXTENSION_DIR", os.path.join(os.path.dirname(BIN), "duckdb"))
                out = subprocess.run([READS_BIN, "reads", os.path.join(root, "data"), str(args.samples)],
                                     capture_output=True, text=True, env=env, timeout=600)
                if out.returncode != 0:
                    raise SystemExit("reads failed: " + out.stdout + out.stderr[-2000:])
                for part in out.stdout.split()[1:]:
                    k, v = part.split("=")
                    inproc[k] = float(v) / 1e3
            svc = Service(root)
            try:
                k = [0]

                def write():
                    k[0] += 1
                    svc.call("POST", f"/ns/{NS}/records/contacts_person",
                             raw=json.dumps({"id": f"w{k[0] % 50}", "columns": {"given_name": f"g{k[0]}"}}).encode())

                def reads():
                    svc.call("POST", f"/ns/{NS}/query", raw=json.dumps({
                        "sql": "SELECT (SELECT max(hlc) FROM records.sync_ops) AS hlc, "
                               f"(SELECT max(seq) FROM records.sync_ops WHERE device_key = '{REMOTE}') AS seq",
                        "format": "json"}).encode())

                def state():
                    svc.call("GET", f"/ns/{NS}/sync/state")

                position = f"{REMOTE}:{size - 10}"

                def tail():
                    body = svc.call("GET", f"/ns/{NS}/sync/ops?since={position}&limit=10")
                    assert body.count(b"\n") == 10, body[:200]

                # The first call of each after the restart is not timed: the
                # first read of the log after an open may scan it once.
                for fn in (write, state, tail):
                    fn()
                row = dict(inproc)
                row.update({
                    "write": timed(write, args.samples),
                    "state": timed(state, args.samples),
                    "tail10": timed(tail, args.samples),
                })
                if args.sql_reads:
                    reads()
                    row["sql_max_reads"] = timed(reads, max(3, args.samples // 10))
                results[size] = row
                print(f"ops={size:>8d} (grown in {grown:.1f} s) " +
                      " ".join(f"{k}={v * 1e3:.3f}ms" for k, v in row.items()) + f"  loadavg {loadavg()}",
                      flush=True)
            finally:
                svc.stop()
        lo, hi = results[sizes[0]], results[sizes[-1]]
        print(f"ratio {sizes[-1]}/{sizes[0]}: " + " ".join(f"{k}={hi[k] / lo[k]:.2f}" for k in lo) +
              f"  loadavg {loadavg()}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("what", nargs="?", default="all", choices=["write", "log", "all"])
    p.add_argument("--writes", type=int, default=2000)
    p.add_argument("--rounds", type=int, default=10)
    p.add_argument("--burners", type=int, default=0, help="busy loops beside the write benchmark")
    p.add_argument("--sizes", default="20000,200000,2000000")
    p.add_argument("--samples", type=int, default=200)
    p.add_argument("--sql-reads", action="store_true",
                   help="also time max(hlc)/max(seq) as a SQL query through the engine")
    args = p.parse_args()
    if args.what in ("write", "all"):
        write_bench(args)
    if args.what in ("log", "all"):
        log_bench(args)


if __name__ == "__main__":
    main()
