#!/usr/bin/python3
"""The first reply after a pause: vmr_data against a plain echo process of the same resident size.

One run, figures printed; not part of CI.

vmr_data serves the generated dataset of bench.py --generated (imported once,
the namespace opened and its layer warm-up waited for, as in a round of that
benchmark). The reference is a Python echo server that holds as much resident
memory as the service does after its warm-up, and a small one that holds
almost none. Each trial pauses every side for the same time, then times one
request on each, the sides alternating who goes first:

- vmr_data: GET /-/health (answered by the reading thread: no database work)
  and then one lines tile at z9;
- the echo servers: one round trip of a byte, answered after 2 ms of work.

A pause of 0.3 s is the baseline; a long pause (25 s by default, what
PostGIS spends on the polygons' z0 tile in the generated benchmark) shows
what the first request after it costs on this machine, with the load.

    bench/spatial/idle_stall.py [--build-dir build] [--trials 4] [--pauses 0.3,25]

Run with Debian's /usr/bin/python3.
"""
import argparse
import os
import shutil
import socket
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402


ECHO_CHILD = r"""
import mmap, os, socket, sys, time
size = int(sys.argv[1]) << 20
held = mmap.mmap(-1, max(size, 4096))
for i in range(0, size, 4096):
    held[i] = 1
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen()
print(srv.getsockname()[1], flush=True)
c, _ = srv.accept()
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
while True:
    d = c.recv(16)
    if not d:
        break
    t = time.perf_counter()
    while time.perf_counter() - t < 0.002:
        pass
    c.sendall(d)
"""


class Echo:
    def __init__(self, mib):
        import subprocess
        self.proc = subprocess.Popen([sys.executable, "-c", ECHO_CHILD, str(mib)], stdout=subprocess.PIPE)
        port = int(self.proc.stdout.readline())
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def round_trip_ms(self):
        t0 = time.perf_counter()
        self.sock.sendall(b"x")
        if not self.sock.recv(16):
            sys.exit("the echo server closed")
        return (time.perf_counter() - t0) * 1000

    def stop(self):
        self.sock.close()
        self.proc.wait(10)


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) >> 10
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(bench.ROOT, "build"))
    ap.add_argument("--trials", type=int, default=4)
    ap.add_argument("--pauses", default="0.3,25")
    args = ap.parse_args()
    binary = os.path.join(args.build_dir, "bin", "vmr_data")
    pauses = [float(p) for p in args.pauses.split(",")]
    base = tempfile.mkdtemp(prefix="vmr-bench-idle-")
    svc = None
    echoes = []
    try:
        root = os.path.join(base, "root")
        folder = os.path.join(root, "namespaces", "bench")
        os.makedirs(folder)
        lines, polys = os.path.join(folder, "lines.geojson"), os.path.join(folder, "polys.geojson")
        bench.write_generated(lines, polys, 200_000, 50_000, 20261218)
        svc = bench.Service(binary, root)
        for layer, path in (("lines", lines), ("polys", polys)):
            svc.call("import", {"layer": layer, "path": path})
        svc.stop()
        svc = bench.Service(binary, root)
        svc.request("POST", "/ns/bench/query", {"sql": "SELECT 1"})
        svc.warmed()
        client = bench.TileClient(svc.port, svc.token)
        client.get("/ns/bench/tiles/lines/9/50/272.mvt")
        size = rss_mib(svc.proc.pid)
        echoes = [("echo %d MiB" % size, Echo(size)), ("echo 0 MiB", Echo(0))]
        bench.say(f"vmr_data resident after its warm-up: {size} MiB; load {bench.loadavg()}")
        times = {}
        tiles = [f"lines/9/{x}/{y}" for y in range(270, 276) for x in range(53, 60)]
        n = 0
        for trial in range(args.trials):
            for pause in pauses:
                time.sleep(pause)
                sides = ["vmr_data"] + [name for name, _ in echoes]
                if (trial + n) % 2:
                    sides.reverse()
                for side in sides:
                    if side == "vmr_data":
                        t0 = time.perf_counter()
                        status, _ = client.get("/-/health")
                        times.setdefault((pause, "vmr_data /-/health"), []).append((time.perf_counter() - t0) * 1000)
                        t0 = time.perf_counter()
                        status, _ = client.get(f"/ns/bench/tiles/{tiles[n % len(tiles)]}.mvt")
                        times.setdefault((pause, "vmr_data tile after it"), []).append(
                            (time.perf_counter() - t0) * 1000)
                        if status not in (200, 204):
                            sys.exit(f"tile: {status}")
                    else:
                        echo = dict(echoes)[side]
                        times.setdefault((pause, side), []).append(echo.round_trip_ms())
                n += 1
            bench.say(f"trial {trial + 1}/{args.trials} done, load {bench.loadavg()}")
        bench.say(f"\nfirst request after a pause (ms), {args.trials} trials; load {bench.loadavg()}")
        bench.say("pause s  side                        median    max")
        for (pause, side), ms in sorted(times.items()):
            bench.say(f"{pause:7.1f}  {side:<26} {statistics.median(ms):7.1f} {max(ms):6.1f}")
        client.close()
    finally:
        for _, e in echoes:
            e.stop()
        if svc:
            svc.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
