#!/usr/bin/env python3
"""Collections benchmark against the real vmr_data over HTTP. Not a test.

  1. lww puts in batches of 100 (3 short fields), writes per second, beside
     tracked contacts_person upserts of 3 columns, one per request;
  2. a query with `where` and `order` over 100,000 live rows, beside the
     same filter and order in SQL (json_extract over records.c_items) through
     the query route;
  3. feed latency from write acknowledged to follower receipt, 1,000 writes,
     with 1 and 10 followers: p50 and p99.

  bench/collections/run.py [--rows 100000] [--writes 1000]
"""

import argparse
import http.client
import json
import os
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "native", "vmr-data", "tests"))
os.environ.setdefault("VMR_DATA_BIN", os.path.join(ROOT, "build", "bin", "vmr_data"))
from collections_util import Follower  # noqa: E402

DECL = {"collections": {"notes": {"policy": "lww", "key": "id"}, "items": {"policy": "lww", "key": "id"}}}


class Client:
    def __init__(self, port, token):
        self.c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        self.token = token

    def post(self, path, body):
        self.c.request("POST", path, json.dumps(body), {"X-Velmora-Token": self.token})
        r = self.c.getresponse()
        data = r.read()
        if r.status != 200:
            raise RuntimeError(f"{path}: {r.status} {data[:200]}")
        return data


def start(user):
    env = dict(os.environ, VELMORA_ROOT=user)
    p = subprocess.Popen([os.environ["VMR_DATA_BIN"], "serve", "--port", "0"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    ready = json.loads(p.stdout.readline())
    return p, ready["http_port"], ready["http_token"]


def seed_items(ns_dir, n):
    """100,000 live rows written straight into the store before the start."""
    db = sqlite3.connect(os.path.join(ns_dir, "records.sqlite"))
    db.execute("CREATE TABLE IF NOT EXISTS c_items (\n                 pk VARCHAR PRIMARY KEY, doc VARCHAR, "
               "hlc VARCHAR, grp VARCHAR, deleted VARCHAR, seen VARCHAR)")
    rows = []
    for i in range(n):
        doc = {"id": f"i{i:06}", "n": i % 1000, "score": (i * 7919) % 10007, "title": f"item {i}"}
        stamp = f"{1700000000000 + i:013}-00000"
        rows.append((doc["id"], json.dumps(doc, separators=(",", ":"), sort_keys=True), stamp, None, None, stamp))
    db.executemany("INSERT INTO c_items VALUES (?, ?, ?, ?, ?, ?)", rows)
    db.commit()
    db.close()


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--writes", type=int, default=1000)
    args = ap.parse_args()
    user = tempfile.mkdtemp(prefix="vmr-bench-coll-")
    ns_dir = os.path.join(user, "data", "namespaces", "app")
    os.makedirs(ns_dir)
    os.makedirs(os.path.join(user, "data", "namespaces", "velmora"))
    with open(os.path.join(ns_dir, "collections.json"), "w") as f:
        json.dump(DECL, f)
    seed_items(ns_dir, args.rows)
    proc, port, token = start(user)
    try:
        c = Client(port, token)
        # 1. Writes.
        batches = 20
        t = time.perf_counter()
        for b in range(batches):
            c.post("/ns/app/collections/notes/write", {"writes": [
                {"op": "put", "doc": {"id": f"n{b}-{i}", "title": f"t{i}", "body": "b", "tag": "x"}} for i in range(100)]})
        coll_rate = batches * 100 / (time.perf_counter() - t)
        tracked = 300
        t = time.perf_counter()
        for i in range(tracked):
            c.post("/ns/velmora/records/contacts_person",
                   {"id": f"p{i}", "columns": {"display_name": f"N{i}", "given_name": "G", "family_name": "F"}})
        tracked_rate = tracked / (time.perf_counter() - t)
        print(f"writes: collection lww puts {coll_rate:.0f}/s (batches of 100), tracked upserts "
              f"{tracked_rate:.0f}/s (one per request), ratio {coll_rate / tracked_rate:.2f}x (target >= 2x)")

        # 2. Query over the seeded rows.
        body = {"where": {"n": {"gte": 500}}, "order": ["-score"], "limit": 100}
        sql = ("SELECT doc FROM records.c_items WHERE deleted IS NULL AND "
               "CAST(json_extract(doc, '$.n') AS DOUBLE) >= 500 "
               "ORDER BY CAST(json_extract(doc, '$.score') AS DOUBLE) DESC, pk LIMIT 100")
        t = time.perf_counter()
        c.post("/ns/app/collections/items/query", body)  # warm both
        cold = time.perf_counter() - t
        c.post("/ns/app/query", {"sql": sql, "format": "json"})
        def timed(f, n=5):
            best = []
            for _ in range(n):
                t = time.perf_counter()
                f()
                best.append(time.perf_counter() - t)
            return statistics.median(best)
        q = timed(lambda: c.post("/ns/app/collections/items/query", body))
        s = timed(lambda: c.post("/ns/app/query", {"sql": sql, "format": "json"}))
        print(f"query over {args.rows} rows: collection {q * 1000:.0f} ms, SQL {s * 1000:.0f} ms, "
              f"ratio {q / s:.2f}x (target <= 3x)")
        # The rows are kept between queries: the first query reads them all,
        # and a query after a write finds them moved forward by the commit.
        seq = iter(range(10**9))
        w = timed(lambda: (c.post("/ns/app/collections/items/write", {"writes": [
            {"op": "put", "doc": {"id": f"w{next(seq)}", "n": 900, "score": 5}}]}),
            c.post("/ns/app/collections/items/query", body)))
        print(f"  first query (rows read from the store) {cold * 1000:.0f} ms; "
              f"one-row write then query {w * 1000:.0f} ms")

        # 3. Feed latency.
        class Svc:
            pass
        svc = Svc()
        svc.port, svc.token = port, token
        for nf in (1, 10):
            now = f"{int(time.time() * 1000):013}-00000"
            followers = [Follower(svc, since=now) for _ in range(nf)]
            received = [dict() for _ in range(nf)]

            def reader(k):
                f, got = followers[k], received[k]
                try:
                    while len(got) < args.writes:
                        data = f.chunk()
                        if data in (b"", b"\n"):
                            continue
                        line = json.loads(data)
                        got[line["rows"][0]["_pk"]] = time.perf_counter()
                except (OSError, EOFError):
                    pass

            threads = [threading.Thread(target=reader, args=(k,)) for k in range(nf)]
            for th in threads:
                th.start()
            acked = {}
            for i in range(args.writes):
                pk = f"f{nf}-{i}"
                c.post("/ns/app/collections/notes/write", {"writes": [{"op": "put", "doc": {"id": pk}}]})
                acked[pk] = time.perf_counter()
            for th in threads:
                th.join(30)
            lat = [max(0.0, got[pk] - acked[pk]) * 1000 for got in received for pk in got if pk in acked]
            print(f"feed latency, {nf} follower(s), {args.writes} writes: p50 {pct(lat, 50):.2f} ms, "
                  f"p99 {pct(lat, 99):.2f} ms ({len(lat)} receipts)")
            for f in followers:
                f.close()
    finally:
        proc.kill()
        proc.wait()


if __name__ == "__main__":
    main()
