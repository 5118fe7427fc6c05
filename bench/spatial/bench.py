#!/usr/bin/python3
"""Geodata benchmark: vmr_data's layer import and tile route against PostGIS.

One run, figures and ratios printed; not part of CI.

- Import: countries-10m of the world atlas and N generated points (fixed
  seed) through the call route, against `ogr2ogr -f PostgreSQL ... -t_srs
  EPSG:3857` with a GiST index into a throwaway PostGIS cluster.
- Tiles: a fixed list (countries z0 to z8, points z10 to z14, up to 200 a
  zoom) on one keep-alive connection to the tile route, cold (right after the
  import) and warm; PostGIS the same tiles on one psycopg2 connection. Then
  z14 again with the RTREE index dropped. Beside the cold times, the CPU time
  each side spent per tile (the service's threads; the PostgreSQL backend),
  which the machine's load moves far less than elapsed time.
- Sameness: every tile pair decoded with @mapbox/vector-tile and compared
  (bench/spatial/compare_tiles.mjs).

    bench/spatial/bench.py [--build-dir build] [--points 1000000] [--import-only | --compare | --dump DIR]
    bench/spatial/bench.py --generated [--rounds 20] [--zooms 0,...,14] [--dump DIR]
    bench/spatial/bench.py --restart [--points 1000000] [--restarts 5]

--generated: 200k line strings and 50k polygons with holes (fixed seed),
clustered around weighted places with a tenth scattered and a few large
ones, imported on both sides. Then rounds: each a fresh service process
(its namespace opened by a plain query first, then, untimed, the layer
warm-up the open starts waited for through its line on standard error) and
a fresh PostgreSQL connection with each layer's tile statement prepared
once; one tile of each layer at each zoom, the two sides alternating tile by
tile (who goes first alternates too), so every tile is rendered afresh on
both sides: no tile cache holds it, while the pages stay in PostgreSQL's
shared buffers across connections and in our buffer pool by the warm-up. Mean and p95 per layer
and zoom, with their ratios and the load. With --dump, every tile of the
rounds rendered by one service process and written to DIR instead.

--restart: N points imported, then the service restarted --restarts times;
each time the first z14 tile against the median of later cold z14 tiles.

--compare renders the tile list once on each side and lists every differing
pair, without the timing runs. --dump renders our side of the tile list once
(cold), without PostGIS, prints our per-zoom times (wall, and the service's
CPU time per tile summed over its threads) and writes each tile's
bytes to DIR/<layer>-<z>-<x>-<y>.mvt, for comparing two builds byte by byte.

Run with Debian's /usr/bin/python3 (psycopg2 comes from python3-psycopg2).

Needs scripts/setup (GDAL's ogr2ogr, PostgreSQL 15 with PostGIS, psycopg2,
the test peers in tests/node). The PostGIS cluster runs as the `postgres`
user on 127.0.0.1 at a free port in a temporary directory, removed at the end.
"""
import argparse
import base64
import http.client
import json
import math
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
NODE_DIR = os.path.join(ROOT, "tests", "node")
PG_BIN = "/usr/lib/postgresql/15/bin"
R = 20037508.342789244


def say(*a):
    print(*a, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tile_of(lon, lat, z):
    n = 2 ** z
    x = int((lon + 180.0) / 360.0 * n)
    lat_r = math.radians(lat)
    y = int((1.0 - math.log(math.tan(lat_r) + 1.0 / math.cos(lat_r)) / math.pi) / 2.0 * n)
    return min(max(x, 0), n - 1), min(max(y, 0), n - 1)


def write_points(path, n, seed):
    rnd = random.Random(seed)
    with open(path, "w") as f:
        f.write('{"type":"FeatureCollection","features":[\n')
        for i in range(n):
            lon, lat = rnd.uniform(-10, 30), rnd.uniform(35, 60)
            sep = "," if i + 1 < n else ""
            f.write('{"type":"Feature","properties":{"pid":%d,"name":"p%d","value":%.3f},'
                    '"geometry":{"type":"Point","coordinates":[%.6f,%.6f]}}%s\n'
                    % (i + 1, i + 1, rnd.uniform(0, 1000), lon, lat, sep))
        f.write("]}\n")


def tile_list(seed):
    rnd = random.Random(seed)
    tiles = []
    land = [(rnd.uniform(-170, 170), rnd.uniform(-55, 70)) for _ in range(4000)]
    for z in range(0, 9):
        seen = []
        for lon, lat in land:
            t = tile_of(lon, lat, z)
            if t not in seen:
                seen.append(t)
            if len(seen) == 200:
                break
        tiles += [("countries", z, x, y) for x, y in seen]
    dense = [(rnd.uniform(-10, 30), rnd.uniform(35, 60)) for _ in range(4000)]
    for z in range(10, 15):
        seen = []
        for lon, lat in dense:
            t = tile_of(lon, lat, z)
            if t not in seen:
                seen.append(t)
            if len(seen) == 200:
                break
        tiles += [("points", z, x, y) for x, y in seen]
    return tiles


class PostGIS:
    def __init__(self, base):
        self.dir = os.path.join(base, "pg")
        os.makedirs(self.dir)
        shutil.chown(base, "postgres")
        shutil.chown(self.dir, "postgres")
        self.port = free_port()
        run_as = ["runuser", "-u", "postgres", "--"]
        subprocess.run(run_as + [f"{PG_BIN}/initdb", "-D", os.path.join(self.dir, "data"), "-A", "trust", "-U",
                                 "postgres"], check=True, capture_output=True)
        self.proc = subprocess.Popen(run_as + [f"{PG_BIN}/postgres", "-D", os.path.join(self.dir, "data"), "-p",
                                               str(self.port), "-h", "127.0.0.1", "-k", self.dir,
                                               "-c", "fsync=on", "-c", "shared_buffers=512MB"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        import psycopg2
        for _ in range(100):
            try:
                c = psycopg2.connect(host="127.0.0.1", port=self.port, user="postgres", dbname="postgres")
                break
            except psycopg2.OperationalError:
                time.sleep(0.1)
        else:
            raise RuntimeError("PostgreSQL did not start")
        c.autocommit = True
        c.cursor().execute("CREATE DATABASE bench")
        c.close()
        self.conn = psycopg2.connect(host="127.0.0.1", port=self.port, user="postgres", dbname="bench")
        self.conn.autocommit = True
        self.conn.cursor().execute("CREATE EXTENSION postgis")

    def dsn(self):
        return f"PG:host=127.0.0.1 port={self.port} dbname=bench user=postgres"

    def stop(self):
        self.conn.close()
        self.proc.terminate()
        self.proc.wait(30)


class TileClient:
    """GETs on one keep-alive HTTP/1.1 connection, read with as little client
    work as psycopg2's C code spends on the PostGIS side: http.client's
    header parsing alone costs about 0.07 ms a request, a quarter of a small
    tile. Expects Content-Length (the tile route always sends it)."""

    def __init__(self, port, token):
        self.port, self.token = port, token
        self.sock, self.buf = None, b""

    def _connect(self):
        self.sock = socket.create_connection(("127.0.0.1", self.port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def _read_more(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("the service closed the connection")
        self.buf += data

    def get(self, path):
        for attempt in (0, 1):
            try:
                if self.sock is None:
                    self._connect()
                self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  f"X-Velmora-Token: {self.token}\r\n\r\n".encode())
                while b"\r\n\r\n" not in self.buf:
                    self._read_more()
                break
            except (ConnectionError, OSError):
                # The front closes idle connections: one fresh try.
                self.close()
                if attempt:
                    raise
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        status = int(lines[0].split(b" ", 2)[1])
        length, close = 0, False
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            name = name.strip().lower()
            if name == b"content-length":
                length = int(value)
            elif name == b"connection" and value.strip().lower() == b"close":
                close = True
        while len(self.buf) < length:
            self._read_more()
        body, self.buf = self.buf[:length], self.buf[length:]
        if close:
            self.close()
        return status, body

    def close(self):
        if self.sock is not None:
            self.sock.close()
        self.sock, self.buf = None, b""


class Service:
    def __init__(self, binary, root):
        env = dict(os.environ, VELMORA_ROOT=root)
        self.proc = subprocess.Popen([binary, "serve", root, "--port", "0"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        # Standard error is drained on a thread of its own; the warm-up's line is kept for warmed().
        self.warm_line = None
        self.warm_event = threading.Event()
        threading.Thread(target=self._read_stderr, daemon=True).start()
        ready = json.loads(self.proc.stdout.readline())
        self.port, self.token = ready["http_port"], ready["http_token"]
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)

    def _read_stderr(self):
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace").rstrip()
            if "layers warmed:" in line and self.warm_line is None:
                self.warm_line = line
                self.warm_event.set()
        self.warm_event.set()

    def warmed(self, timeout=120):
        """Waits for the line the namespace's warm-up logs when it ends; the line, or None."""
        self.warm_event.wait(timeout)
        return self.warm_line

    def request(self, method, path, body=None):
        if self.conn.sock is None or method == "POST":
            self.conn.close()
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        self.conn.request(method, path, body=json.dumps(body) if body is not None else None,
                          headers={"X-Velmora-Token": self.token})
        r = self.conn.getresponse()
        return r.status, r.read()

    def call(self, method, params):
        status, data = self.request("POST", "/ns/bench/call", {"method": method, "params": params})
        if status != 200:
            sys.exit(f"{method} failed: {data[:500]}")
        return json.loads(data)["result"]

    def thread_cpu(self):
        """CPU ns of each of the service's threads (scheduler figures, finer than clock ticks)."""
        out = {}
        task_dir = f"/proc/{self.proc.pid}/task"
        for tid in os.listdir(task_dir):
            try:
                with open(f"{task_dir}/{tid}/schedstat") as f:
                    out[tid] = int(f.read().split()[0])
            except (FileNotFoundError, ProcessLookupError):
                pass  # a thread that ended meanwhile
        return out

    @staticmethod
    def cpu_ms_between(before, after):
        """CPU ms the threads spent between two thread_cpu() readings (a thread that ended in between is left out)."""
        return sum(ns - before.get(tid, 0) for tid, ns in after.items()) / 1e6

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.conn.close()
        self.proc.stdin.write(b'{"id":1,"method":"close"}\n')
        self.proc.stdin.flush()
        self.proc.wait(60)


def stats(ms):
    s = sorted(ms)
    return sum(s) / len(s), s[min(len(s) - 1, int(math.ceil(0.95 * len(s))) - 1)]


def vmr_tiles(svc, tiles, cpu=None):
    """Asks for each tile in turn; `cpu`, when given, gets each tile's service CPU ms by layer and zoom."""
    # A fresh keep-alive connection for the list: the front closes idle ones.
    client = TileClient(svc.port, svc.token)
    out, times = {}, {}
    for layer, z, x, y in tiles:
        c0 = svc.thread_cpu() if cpu is not None else None
        t0 = time.perf_counter()
        status, body = client.get(f"/ns/bench/tiles/{layer}/{z}/{x}/{y}.mvt")
        times.setdefault((layer, z), []).append((time.perf_counter() - t0) * 1000)
        if c0 is not None:
            cpu.setdefault((layer, z), []).append(svc.cpu_ms_between(c0, svc.thread_cpu()))
        if status not in (200, 204):
            sys.exit(f"tile {layer}/{z}/{x}/{y}: {status} {body[:300]}")
        out[(layer, z, x, y)] = body
    client.close()
    return out, times


PG_TILE = """SELECT ST_AsMVT(t, %s, 4096, 'geom', 'fid') FROM (
  SELECT {cols}, ST_AsMVTGeom(geom, ST_TileEnvelope(%s, %s, %s), 4096, 64, true) AS geom
  FROM {table} WHERE ST_Intersects(geom, ST_TileEnvelope(%s, %s, %s, margin => 64.0 / 4096))
) t WHERE t.geom IS NOT NULL"""


def backend_cpu_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def pg_tiles(pg, tiles, columns, cpu=None):
    """The tiles through PostGIS; `cpu`, when given, gets each tile's backend CPU ms by layer and zoom."""
    cur = pg.conn.cursor()
    cur.execute("SELECT pg_backend_pid()")
    backend = cur.fetchone()[0]
    out, times = {}, {}
    for layer, z, x, y in tiles:
        sql = PG_TILE.format(cols=", ".join(["fid"] + columns[layer]), table=layer)
        c0 = backend_cpu_ns(backend) if cpu is not None else None
        t0 = time.perf_counter()
        cur.execute(sql, (layer, z, x, y, z, x, y))
        row = cur.fetchone()
        times.setdefault((layer, z), []).append((time.perf_counter() - t0) * 1000)
        if c0 is not None:
            cpu.setdefault((layer, z), []).append((backend_cpu_ns(backend) - c0) / 1e6)
        out[(layer, z, x, y)] = bytes(row[0]) if row and row[0] is not None else b""
    return out, times


def sameness(tiles, cold, warm, theirs, shown):
    """Compares our tiles with PostGIS's and prints the count and the first `shown` differing pairs."""
    pairs = [[f"{k[0]}/{k[1]}/{k[2]}/{k[3]}", base64.b64encode(cold[k]).decode(),
              base64.b64encode(theirs[k]).decode()] for k in tiles]
    same_cache = sum(1 for k in tiles if cold[k] != warm[k])
    p = subprocess.run(["node", os.path.join(HERE, "compare_tiles.mjs")], input=json.dumps(pairs).encode(),
                       capture_output=True, env=dict(os.environ, VMR_NODE_DIR=NODE_DIR))
    if p.returncode != 0:
        sys.exit("compare failed: " + p.stderr.decode()[-800:])
    result = json.loads(p.stdout)
    say(f"\nsameness: {result['compared']} tile pairs, {len(result['differing'])} differing (target 0); "
        f"cold vs warm bytes differ in {same_cache}")
    for d in result["differing"][:shown]:
        say(f"  {d['name']}: {d['reason']}")



# --- the generated dataset ----------------------------------------------------------

def _star(rnd, cx, cy, r, n, lo=0.6):
    """A simple ring around (cx, cy): n points at rising angles, radii between lo*r and r (closed)."""
    pts = []
    for k in range(n):
        a = 2 * math.pi * (k + rnd.uniform(0.1, 0.9)) / n
        rr = r * rnd.uniform(lo, 1.0)
        pts.append((cx + rr * math.cos(a), cy + rr * math.sin(a) * 0.8))
    pts.append(pts[0])
    return pts


def write_generated(lines_path, polys_path, n_lines, n_polys, seed):
    """Line strings and polygons with holes around weighted clusters (towns), a tenth scattered; about
    one in a hundred line strings and one in two hundred polygons large (degrees across, thousands of
    vertices). Returns sample feature positions of each layer for the tile list."""
    rnd = random.Random(seed)
    clusters = []
    for _ in range(600):
        lon, lat = rnd.uniform(-160, 170), rnd.uniform(-50, 70)
        clusters.append((lon, lat, rnd.paretovariate(1.2), 0.05 + rnd.expovariate(4.0)))
    weights = [c[2] for c in clusters]

    def place():
        if rnd.random() < 0.1:
            return rnd.uniform(-175, 175), rnd.uniform(-60, 75)
        lon, lat, _, spread = rnd.choices(clusters, weights)[0]
        return (min(max(rnd.gauss(lon, spread), -179.5), 179.5), min(max(rnd.gauss(lat, spread), -75), 78))

    def fmt(pts):
        return "[" + ",".join("[%.6f,%.6f]" % p for p in pts) + "]"

    kinds = ["residential", "primary", "secondary", "track", "river", "rail", "path", "service"]
    samples = {"lines": [], "polys": []}
    with open(lines_path, "w") as f:
        f.write('{"type":"FeatureCollection","features":[\n')
        for i in range(n_lines):
            x, y = place()
            if rnd.random() < 0.01:
                n, step = rnd.randint(300, 2000), rnd.uniform(0.005, 0.03)
            else:
                n, step = 2 + int(rnd.expovariate(1 / 10)), rnd.uniform(0.0003, 0.003)
            heading = rnd.uniform(0, 2 * math.pi)
            pts = [(x, y)]
            for _ in range(n - 1):
                heading += rnd.gauss(0, 0.35)
                x = min(max(x + step * math.cos(heading), -179.9), 179.9)
                y = min(max(y + step * math.sin(heading), -79.9), 79.9)
                pts.append((x, y))
            if len(samples["lines"]) < 5000 and i % 40 == 0:
                samples["lines"].append(pts[len(pts) // 2])
            f.write('{"type":"Feature","properties":{"lid":%d,"name":"line %d","kind":"%s","value":%.3f},'
                    '"geometry":{"type":"LineString","coordinates":%s}}%s\n'
                    % (i + 1, i + 1, rnd.choice(kinds), rnd.uniform(0, 1000), fmt(pts),
                       "," if i + 1 < n_lines else ""))
        f.write("]}\n")
    with open(polys_path, "w") as f:
        f.write('{"type":"FeatureCollection","features":[\n')
        for i in range(n_polys):
            x, y = place()
            if rnd.random() < 0.005:
                r, n = rnd.uniform(1.0, 8.0), rnd.randint(1000, 5000)
            else:
                r, n = 0.0005 * rnd.lognormvariate(0, 1.0), rnd.randint(6, 60)
            r = min(r, 79.5 - abs(y), 179.5 - abs(x))
            rings = [_star(rnd, x, y, r, n)]
            holes = rnd.randint(1, 3)
            for h in range(holes):
                a = 2 * math.pi * h / holes + rnd.uniform(-0.3, 0.3)
                hx, hy = x + 0.35 * r * math.cos(a), y + 0.35 * r * math.sin(a) * 0.8
                rings.append(list(reversed(_star(rnd, hx, hy, 0.12 * r, max(4, n // 4), 0.7))))
            if len(samples["polys"]) < 5000 and i % 10 == 0:
                samples["polys"].append((x, y))
            f.write('{"type":"Feature","properties":{"aid":%d,"name":"area %d","kind":"%s","value":%.3f},'
                    '"geometry":{"type":"Polygon","coordinates":[%s]}}%s\n'
                    % (i + 1, i + 1, rnd.choice(kinds), rnd.uniform(0, 1000), ",".join(fmt(r) for r in rings),
                       "," if i + 1 < n_polys else ""))
        f.write("]}\n")
    return samples


def generated_rounds(samples, rounds, zooms, seed):
    """Per round, one tile of each layer at each zoom, at a sampled feature's place, in a shuffled order."""
    rnd = random.Random(seed)
    out = []
    for _ in range(rounds):
        tiles = []
        for layer in ("lines", "polys"):
            for z in zooms:
                lon, lat = rnd.choice(samples[layer])
                x, y = tile_of(lon, lat, z)
                tiles.append((layer, z, x, y))
        rnd.shuffle(tiles)
        out.append(tiles)
    return out


def pg_connect(pg):
    import psycopg2
    conn = psycopg2.connect(host="127.0.0.1", port=pg.port, user="postgres", dbname="bench")
    conn.autocommit = True
    return conn


def pg_prepare(conn, columns):
    """The tile statement of each layer, prepared once on this connection (as ours is kept)."""
    cur = conn.cursor()
    for layer, cols in columns.items():
        cur.execute(f"""PREPARE tile_{layer}(int, int, int) AS
SELECT ST_AsMVT(t, '{layer}', 4096, 'geom', 'fid') FROM (
  SELECT {", ".join(["fid"] + cols)}, ST_AsMVTGeom(geom, ST_TileEnvelope($1, $2, $3), 4096, 64, true) AS geom
  FROM {layer} WHERE ST_Intersects(geom, ST_TileEnvelope($1, $2, $3, margin => 64.0 / 4096))
) t WHERE t.geom IS NOT NULL""")
    cur.execute("SELECT pg_backend_pid()")
    return cur, cur.fetchone()[0]


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def generated_bench(args, binary, base, folder, pg):
    lines = os.path.join(folder, "lines.geojson")
    polys = os.path.join(folder, "polys.geojson")
    t0 = time.perf_counter()
    samples = write_generated(lines, polys, args.lines, args.polys, 20261218)
    if args.keep_data:
        # The same files for a later run (the seed is fixed); the import reads them from the namespace folder.
        os.makedirs(args.keep_data, exist_ok=True)
        for path in (lines, polys):
            shutil.copy(path, args.keep_data)
    say(f"fixtures: {args.lines} line strings ({os.path.getsize(lines) >> 20} MiB), {args.polys} polygons with "
        f"holes ({os.path.getsize(polys) >> 20} MiB), written in {time.perf_counter() - t0:.1f} s")
    zooms = [int(z) for z in args.zooms.split(",")]
    rounds = generated_rounds(samples, args.rounds, zooms, 11)
    root = os.path.join(base, "root")
    svc = Service(binary, root)
    columns = {}
    for layer, path in (("lines", lines), ("polys", polys)):
        t0 = time.perf_counter()
        r = svc.call("import", {"layer": layer, "path": path})
        columns[layer] = r["tile_columns"]
        say(f"import {layer}: {time.perf_counter() - t0:.1f} s")
        if pg is not None:
            t0 = time.perf_counter()
            subprocess.run(["ogr2ogr", "-f", "PostgreSQL", pg.dsn(), path, "-nln", layer, "-t_srs", "EPSG:3857",
                            "-lco", "GEOMETRY_NAME=geom", "-lco", "FID=fid", "-lco", "SPATIAL_INDEX=GIST",
                            "-overwrite"], check=True, capture_output=True)
            say(f"ogr2ogr {layer}: {time.perf_counter() - t0:.1f} s")
    svc.stop()
    if pg is not None:
        pg.conn.cursor().execute("VACUUM ANALYZE")

    if args.dump:
        # Every tile of every round in one process, written for a byte-by-byte comparison of two builds.
        os.makedirs(args.dump, exist_ok=True)
        svc = Service(binary, root)
        client = TileClient(svc.port, svc.token)
        n = 0
        for tiles in rounds:
            for layer, z, x, y in tiles:
                status, body = client.get(f"/ns/bench/tiles/{layer}/{z}/{x}/{y}.mvt")
                if status == 504:
                    # Past the tile time limit: written as such, to compare too.
                    body = b"timeout"
                elif status not in (200, 204):
                    sys.exit(f"tile {layer}/{z}/{x}/{y}: {status} {body[:300]}")
                with open(os.path.join(args.dump, f"{layer}-{z}-{x}-{y}.mvt"), "wb") as f:
                    f.write(body)
                n += 1
        client.close()
        svc.stop()
        say(f"{n} tiles written to {args.dump}")
        return

    ours_t, theirs_t, pairs, timeouts = {}, {}, [], []
    # Per layer and zoom, each of our tiles with how long the service sat idle before it: the tiles
    # after PostGIS's long ones (the polygons at z0 and z1) come after our process idled for seconds.
    ours_idle = {}
    for i, tiles in enumerate(rounds):
        # A fresh service and a fresh PostgreSQL backend: every tile of the round is cold on both sides.
        svc = Service(binary, root)
        svc.request("POST", "/ns/bench/query", {"sql": "SELECT 1"})  # opens the namespace
        # Untimed: the warm-up the open starts reads the layers into the buffer pool.
        warm = svc.warmed()
        if i == 0:
            say(f"warm-up: {warm.split('layers warmed: ', 1)[1] if warm else 'no line'}")
        client = TileClient(svc.port, svc.token)
        conn = pg_connect(pg)
        cur, _ = pg_prepare(conn, columns)
        last_end = [time.perf_counter()]
        for k, (layer, z, x, y) in enumerate(tiles):
            def ours():
                t0 = time.perf_counter()
                status, body = client.get(f"/ns/bench/tiles/{layer}/{z}/{x}/{y}.mvt")
                last_end.append(time.perf_counter())
                ours_t.setdefault((layer, z), []).append((last_end[-1] - t0) * 1000)
                ours_idle.setdefault((layer, z), []).append(
                    (ours_t[(layer, z)][-1], t0 - last_end[-2], f"round {i + 1} {layer}/{z}/{x}/{y}"))
                if status == 504:
                    # Past the tile time limit: counted at the time it took, and named.
                    timeouts.append(f"{layer}/{z}/{x}/{y}")
                    return b""
                if status not in (200, 204):
                    sys.exit(f"tile {layer}/{z}/{x}/{y}: {status} {body[:300]}")
                return body

            def theirs():
                t0 = time.perf_counter()
                cur.execute(f"EXECUTE tile_{layer}(%s, %s, %s)", (z, x, y))
                row = cur.fetchone()
                theirs_t.setdefault((layer, z), []).append((time.perf_counter() - t0) * 1000)
                return bytes(row[0]) if row and row[0] is not None else b""

            # Which side goes first alternates tile by tile.
            if (i + k) % 2 == 0:
                a = ours()
                b = theirs()
            else:
                b = theirs()
                a = ours()
            if len(pairs) < args.compare_tiles:
                pairs.append([f"{layer}/{z}/{x}/{y}", base64.b64encode(a).decode(), base64.b64encode(b).decode()])
        client.close()
        conn.close()
        svc.stop()
        say(f"round {i + 1}/{len(rounds)} done, load {loadavg()}")

    say(f"\ngenerated tiles, {len(rounds)} rounds, rendered afresh on both sides (ms); load {loadavg()}")
    say("layer  zoom   n | ours mean   p95 | PostGIS mean   p95 | ratio mean  p95 (target <= 1)")
    worst = 0.0
    for key in sorted(ours_t):
        om, op = stats(ours_t[key])
        tm, tp = stats(theirs_t[key])
        worst = max(worst, om / tm, op / tp)
        say(f"{key[0]:<6} z{key[1]:<4} {len(ours_t[key]):3d} | {om:9.2f} {op:6.1f} | {tm:12.2f} {tp:6.1f} |"
            f" {om / tm:9.2f}x {op / tp:5.2f}x")
    say(f"worst ratio: {worst:.2f}x; load {loadavg()}")
    say("\nour slowest tile of each layer and zoom, and how long our service sat idle before it")
    for key in sorted(ours_idle):
        ms, idle, name = max(ours_idle[key])
        say(f"{key[0]:<6} z{key[1]:<4} {ms:9.2f} ms  idle before {idle:6.1f} s  ({name})")
    after_idle = [(ms, name) for key in ours_idle for ms, idle, name in ours_idle[key] if idle >= 10]
    say(f"{len(after_idle)} of our tiles came after 10 s or more of idle: "
        + ", ".join(f"{name} {ms:.1f} ms" for ms, name in sorted(after_idle, key=lambda t: t[1])))
    if timeouts:
        say(f"{len(timeouts)} of our tiles ran past the tile time limit: {', '.join(timeouts[:10])}")
    if pairs:
        p = subprocess.run(["node", os.path.join(HERE, "compare_tiles.mjs")], input=json.dumps(pairs).encode(),
                           capture_output=True, env=dict(os.environ, VMR_NODE_DIR=NODE_DIR))
        if p.returncode == 0:
            result = json.loads(p.stdout)
            say(f"sameness with PostGIS (decoded): {result['compared']} pairs, {len(result['differing'])} differing")


def restart_bench(args, binary, base, folder):
    """The first tile after a restart against later cold tiles of the same zoom, 1M points."""
    points = os.path.join(folder, "points.geojson")
    write_points(points, args.points, 20261217)
    root = os.path.join(base, "root")
    svc = Service(binary, root)
    svc.call("import", {"layer": "points", "path": points})
    svc.stop()
    rnd = random.Random(5)
    firsts, laters = [], []
    for r in range(args.restarts):
        spots = []
        while len(spots) < 12:
            t = tile_of(rnd.uniform(-10, 30), rnd.uniform(35, 60), 14)
            if t not in spots:
                spots.append(t)
        svc = Service(binary, root)
        client = TileClient(svc.port, svc.token)
        times = []
        for x, y in spots:
            t0 = time.perf_counter()
            status, body = client.get(f"/ns/bench/tiles/points/14/{x}/{y}.mvt")
            times.append((time.perf_counter() - t0) * 1000)
            if status not in (200, 204):
                sys.exit(f"tile points/14/{x}/{y}: {status} {body[:300]}")
        client.close()
        svc.stop()
        later = sorted(times[2:])[len(times[2:]) // 2]
        firsts.append(times[0])
        laters.append(later)
        say(f"restart {r + 1}: first tile {times[0]:.1f} ms, later cold tiles (median) {later:.2f} ms, "
            f"extra {times[0] - later:.1f} ms; load {loadavg()}")
    extra = sorted(f - l for f, l in zip(firsts, laters))
    say(f"first tile after a restart, extra over a later cold tile: median {extra[len(extra) // 2]:.1f} ms, "
        f"max {extra[-1]:.1f} ms (target <= 50)")

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    ap.add_argument("--points", type=int, default=1_000_000)
    ap.add_argument("--import-only", action="store_true", help="stop after the import figures")
    ap.add_argument("--compare", action="store_true", help="only render both sides once and list every differing tile")
    ap.add_argument("--dump", metavar="DIR", help="only render our side once (cold) and write every tile to DIR")
    ap.add_argument("--generated", action="store_true",
                    help="the generated line strings and polygons with holes, in rounds of fresh processes")
    ap.add_argument("--lines", type=int, default=200_000)
    ap.add_argument("--polys", type=int, default=50_000)
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--zooms", default="0,1,2,3,4,5,6,7,8,9,10,11,12,13,14")
    ap.add_argument("--compare-tiles", type=int, default=0,
                    help="with --generated, decode and compare the first N tile pairs with PostGIS's")
    ap.add_argument("--keep-data", metavar="DIR", help="with --generated, also copy the generated files to DIR")
    ap.add_argument("--restart", action="store_true", help="only the first tile after a restart, at --points")
    ap.add_argument("--restarts", type=int, default=5)
    args = ap.parse_args()
    binary = os.path.join(args.build_dir, "bin", "vmr_data")
    base = tempfile.mkdtemp(prefix="vmr-bench-spatial-")
    pg = svc = None
    try:
        folder = os.path.join(base, "root", "namespaces", "bench")
        os.makedirs(folder)
        if args.restart:
            restart_bench(args, binary, base, folder)
            return
        if args.generated:
            pg = PostGIS(base) if not args.dump else None
            generated_bench(args, binary, base, folder, pg)
            return
        countries = os.path.join(folder, "countries.geojson")
        atlas = os.path.join(NODE_DIR, "node_modules", "world-atlas", "countries-10m.json")
        subprocess.run(["ogr2ogr", "-f", "GeoJSON", countries, atlas, "countries"], check=True, capture_output=True)
        points = os.path.join(folder, "points.geojson")
        write_points(points, args.points, 20261217)
        say(f"fixtures: countries-10m ({os.path.getsize(countries) >> 20} MiB), "
            f"{args.points} points ({os.path.getsize(points) >> 20} MiB)")

        pg = PostGIS(base) if not args.dump else None
        svc = Service(binary, os.path.join(base, "root"))
        columns = {}
        say("\nimport                 vmr_data s   (load, index)   ogr2ogr+PostGIS s   ratio (target <= 1)")
        for layer, path in (("countries", countries), ("points", points)):
            t0 = time.perf_counter()
            r = svc.call("import", {"layer": layer, "path": path})
            ours = time.perf_counter() - t0
            columns[layer] = r["tile_columns"]
            if pg is None:
                say(f"{layer:<22} {ours:10.2f}   ({r['load_ms'] / 1000:.2f}, {r['index_ms'] / 1000:.2f})")
                continue
            t0 = time.perf_counter()
            subprocess.run(["ogr2ogr", "-f", "PostgreSQL", pg.dsn(), path, "-nln", layer, "-t_srs", "EPSG:3857",
                            "-lco", "GEOMETRY_NAME=geom", "-lco", "FID=fid", "-lco", "SPATIAL_INDEX=GIST",
                            "-overwrite"], check=True, capture_output=True)
            theirs = time.perf_counter() - t0
            say(f"{layer:<22} {ours:10.2f}   ({r['load_ms'] / 1000:.2f}, {r['index_ms'] / 1000:.2f})"
                f"   {theirs:17.2f}   {ours / theirs:.2f}x")
        if args.import_only:
            return
        if args.dump:
            tiles = tile_list(7)
            cpu0 = svc.cpu_seconds()
            cpu = {}
            ours, times = vmr_tiles(svc, tiles, cpu)
            say(f"\nvmr_data CPU for the tile list: {svc.cpu_seconds() - cpu0:.2f} s")
            os.makedirs(args.dump, exist_ok=True)
            for (layer, z, x, y), body in ours.items():
                with open(os.path.join(args.dump, f"{layer}-{z}-{x}-{y}.mvt"), "wb") as f:
                    f.write(body)
            say(f"\n{len(ours)} tiles written to {args.dump}\ntiles (ms)      n   cold mean  p95 | CPU mean")
            for key in sorted(times, key=lambda k: (k[0] != "countries", k[1])):
                m, p95 = stats(times[key])
                cm, _ = stats(cpu[key])
                say(f"{key[0]:<9} z{key[1]:<3} {len(times[key]):4d}  {m:9.2f} {p95:5.1f} | {cm:8.3f}")
            return
        pg.conn.cursor().execute("ANALYZE")

        tiles = tile_list(7)
        if args.compare:
            ours, _ = vmr_tiles(svc, tiles)
            theirs, _ = pg_tiles(pg, tiles, columns)
            sameness(tiles, ours, ours, theirs, len(tiles))
            return
        cold_cpu, theirs_cpu = {}, {}
        cold, cold_t = vmr_tiles(svc, tiles, cold_cpu)
        warm, warm_t = vmr_tiles(svc, tiles)
        theirs, theirs_t = pg_tiles(pg, tiles, columns, theirs_cpu)
        _, theirs_warm_t = pg_tiles(pg, tiles, columns)
        say("\ntiles (ms)      n   cold mean  p95 | warm mean  p95 | PostGIS mean  p95 (2nd mean) | cold ratio"
            " | cold CPU mean: ours PostGIS ratio")
        for key in sorted(cold_t, key=lambda k: (k[0] != "countries", k[1])):
            cm, cp = stats(cold_t[key])
            wm, wp = stats(warm_t[key])
            pm, pp = stats(theirs_t[key])
            pm2, _ = stats(theirs_warm_t[key])
            oc, _ = stats(cold_cpu[key])
            tc, _ = stats(theirs_cpu[key])
            say(f"{key[0]:<9} z{key[1]:<3} {len(cold_t[key]):4d}  {cm:9.2f} {cp:5.1f} | {wm:9.2f} {wp:5.1f} |"
                f" {pm:12.2f} {pp:5.1f} ({pm2:6.2f})    | {cm / pm:.2f}x      | {oc:8.3f} {tc:7.3f} {oc / tc:5.2f}x")

        z14 = [t for t in tiles if t[0] == "points" and t[1] == 14]
        svc.request("POST", "/ns/bench/query", {"sql": "DROP INDEX points_geom_rtree", "write": True})
        _, noidx_t = vmr_tiles(svc, z14)
        m, p = stats(noidx_t[("points", 14)])
        say(f"points    z14 without the RTREE index: mean {m:.2f} p95 {p:.1f} ms")

        sameness(tiles, cold, warm, theirs, 10)
    finally:
        if svc:
            svc.stop()
        if pg:
            pg.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
