#!/usr/bin/env bash
# HTTP front throughput: requests per second and p99 latency of
#   1. GET /-/health on vmr_data against nginx serving a static file of the
#      same body size, both on loopback, 16 keep-alive connections (wrk);
#      nginx runs as many worker processes as vmr_data has cores to run on;
#   2. POST /ns/default/query with a small SELECT on vmr_data.
# Prints the figures and the vmr_data / nginx ratio. The two health runs
# take turns in short rounds (nginx, vmr_data, nginx, ...) so that a change
# in the machine's load falls on both; each side's best and median round are
# printed, the ratio of the best rounds and the median of the rounds' ratios.
# Both sides answer the same client (wrk, same threads and keep-alive
# connections); the full size of each side's answer is printed. With
# VMR_DATA_BEFORE_BIN set, a second vmr_data from that binary takes its turn
# in every round too, for a before/after comparison under the same load. Not a
# test; fails when any answer of any run is not 2xx/3xx or a connection
# could not be made.
#   bench/http/run.sh [seconds per run, default 10] [rounds, default 5]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BIN="${VMR_DATA_BIN:-$ROOT/build/bin/vmr_data}"
SECS="${1:-10}"
ROUNDS="${2:-5}"
CONNS=16
THREADS=4
WORK="$(mktemp -d /tmp/vmr-bench-http-XXXXXX)"
cleanup() {
  [[ -n "${VMR_PID:-}" ]] && kill "$VMR_PID" 2>/dev/null || true
  [[ -n "${BEFORE_PID:-}" ]] && kill "$BEFORE_PID" 2>/dev/null || true
  [[ -n "${NGINX_PID:-}" ]] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup" >&2; exit 1; }
done

# A vmr_data from binary $2 on its own database file $WORK/$1.duckdb, its
# standard input held open for the life of the bench; STARTED_PID is its pid.
start_vmr() {
  mkfifo "$WORK/stdin-$1"
  "$2" serve "$WORK/$1.duckdb" --port 0 <"$WORK/stdin-$1" >"$WORK/ready-$1" 2>"$WORK/$1.log" &
  STARTED_PID=$!
  local keep
  exec {keep}>"$WORK/stdin-$1"
  for _ in $(seq 100); do [[ -s "$WORK/ready-$1" ]] && break; sleep 0.1; done
}
# A member ($2) of the ready line of the vmr_data started as $1.
ready_field() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$WORK/ready-$1" "$2"
}

start_vmr bench "$BIN"
VMR_PID=$STARTED_PID
PORT=$(ready_field bench http_port)
TOKEN=$(ready_field bench http_token)

# The build to compare with, on its own database file.
BEFORE_BIN="${VMR_DATA_BEFORE_BIN:-}"
if [[ -n "$BEFORE_BIN" ]]; then
  start_vmr before "$BEFORE_BIN"
  BEFORE_PID=$STARTED_PID
  BEFORE_PORT=$(ready_field before http_port)
fi

# nginx serving a file as large as the health body.
mkdir -p "$WORK/www"
curl -s "http://127.0.0.1:$PORT/-/health" >"$WORK/www/health.json"
NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# vmr_data serves every connection on its own thread, so it may use every
# core it is allowed to run on; nginx gets one worker per such core.
CORES=$(nproc)
cat >"$WORK/nginx.conf" <<CONF
daemon off;
worker_processes $CORES;
user root;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
    location / { default_type application/json; }
  }
}
CONF
nginx -c "$WORK/nginx.conf" -p "$WORK" &
NGINX_PID=$!
sleep 0.5

cat >"$WORK/query.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"sql":"select 42 as answer, \'x\' as label","format":"json"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Velmora-Token"] = "$TOKEN"
LUA

# wrk's summary: Requests/sec and the 99% latency line. A run with any
# answer that is not 2xx/3xx ("Non-2xx or 3xx responses") or a failed
# connect fails the script.
run_wrk() {
  wrk -t"$THREADS" -c"$CONNS" -d"${SECS}s" --latency "$@" >"$WORK/wrk.out" 2>&1
  if grep -q "Non-2xx or 3xx responses" "$WORK/wrk.out" ||
     grep -Eq "Socket errors: connect [1-9]" "$WORK/wrk.out"; then
    echo "wrk $*: failed answers" >&2
    cat "$WORK/wrk.out" >&2
    exit 1
  fi
  local rps p99
  rps=$(awk '/^Requests\/sec/ {print $2}' "$WORK/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$WORK/wrk.out")
  echo "$rps $p99"
}

# A failed run ends the script (its figures are taken by command
# substitution or through a file; a process substitution would hide its
# status). The health runs split the seconds into rounds taken in turn.
ROUND_SECS=$(( (SECS + ROUNDS - 1) / ROUNDS ))
(( ROUND_SECS >= 1 )) || ROUND_SECS=1
: >"$WORK/rounds"
SAVED_SECS="$SECS"
SECS="$ROUND_SECS"
for _ in $(seq "$ROUNDS"); do
  NGX=$(run_wrk "http://127.0.0.1:$NGINX_PORT/health.json")
  VMR=$(run_wrk "http://127.0.0.1:$PORT/-/health")
  BEFORE="- -"
  [[ -n "$BEFORE_BIN" ]] && BEFORE=$(run_wrk "http://127.0.0.1:$BEFORE_PORT/-/health")
  echo "$NGX $VMR $BEFORE" >>"$WORK/rounds"
done
SECS="$SAVED_SECS"
run_wrk -s "$WORK/query.lua" "http://127.0.0.1:$PORT/ns/default/query" >"$WORK/q.fig"
read -r Q_RPS Q_P99 <"$WORK/q.fig"

answer_bytes() { curl -s -i "$1" | wc -c; }
echo "load average $(cut -d' ' -f1 /proc/loadavg); nginx workers $CORES"
echo "body size of /-/health: $(wc -c <"$WORK/www/health.json") bytes; whole answer: nginx" \
     "$(answer_bytes "http://127.0.0.1:$NGINX_PORT/health.json") bytes, vmr_data" \
     "$(answer_bytes "http://127.0.0.1:$PORT/-/health") bytes; $CONNS keep-alive connections, $THREADS wrk threads"
echo "health: $ROUNDS rounds of ${ROUND_SECS}s each, taken in turn; query: ${SECS}s"
python3 - "$WORK/rounds" <<'PY'
import statistics, sys
rounds = [line.split() for line in open(sys.argv[1])]
def side(col):
    if rounds[0][col] == "-":
        return None
    rps = [float(r[col]) for r in rounds]
    best = max(range(len(rps)), key=lambda i: rps[i])
    return rps, best
sides = [("nginx static file", 0), ("vmr_data GET /-/health", 2), ("before: vmr_data GET /-/health", 4)]
figures = {}
for name, col in sides:
    got = side(col)
    if got is None:
        continue
    rps, best = got
    figures[col] = rps
    print("%-34s best %10.0f req/s (p99 %s)   median %10.0f req/s" %
          (name, rps[best], rounds[best][col + 1], statistics.median(rps)))
for col, label in ((2, "health"), (4, "before")):
    if col not in figures:
        continue
    ratios = [v / n for v, n in zip(figures[col], figures[0])]
    print("%s / nginx ratio round by round: %s" % (label, " ".join("%.2f" % r for r in ratios)))
    print("%s / nginx requests-per-second ratio: best %.2f, median of rounds %.2f (target >= 1)" %
          (label, max(figures[col]) / max(figures[0]), statistics.median(ratios)))
PY
printf '%-34s %12s req/s   p99 %s\n' "vmr_data POST /ns/default/query" "$Q_RPS" "$Q_P99"
