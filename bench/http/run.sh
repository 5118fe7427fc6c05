#!/usr/bin/env bash
# HTTP front throughput: requests per second and p99 latency of
#   1. GET /-/health on vmr_data against nginx answering the same bytes
#      from memory (`return 200` with the health body, its Content-Type and
#      Cache-Control), and against nginx serving them as a static file, all
#      on loopback, 16 keep-alive connections (wrk);
#   2. POST /ns/default/query with a small SELECT on vmr_data.
# vmr_data and nginx run on the same CPUs (taskset; VMR_BENCH_CPUS, default
# the first two this script may use), nginx with one worker per CPU there;
# wrk runs on the other CPUs when there are any. Prints the figures and the
# vmr_data / nginx ratios. The health runs take turns in short rounds
# (nginx from memory, nginx static file, vmr_data, ...; the order turns
# each round) so that a change in the machine's load falls on every side;
# each side's best and median round are printed, the ratio of the best
# rounds and the median of the rounds' ratios, with the load average before
# and after; beside them the CPU time the server spent per request (all its
# threads or processes, from /proc), a figure the machine's load disturbs
# less than requests per second. Every side answers the same client (wrk, same threads and
# keep-alive connections); the full size of each side's answer is printed.
# With VMR_DATA_BEFORE_BIN set, a second vmr_data from that binary takes its
# turn in every round too, for a before/after comparison under the same load.
# Not a test; fails when any answer of any run is not 2xx/3xx or a
# connection could not be made.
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

# The CPUs the servers run on, and the rest for wrk.
ALLOWED=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')
SERVER_CPUS="${VMR_BENCH_CPUS:-$(python3 -c 'import sys; print(",".join(sys.argv[1].split(",")[:2]))' "$ALLOWED")}"
CLIENT_CPUS=$(python3 -c '
import sys
server = {int(c) for c in sys.argv[2].split(",")}
rest = [c for c in sys.argv[1].split(",") if int(c) not in server]
print(",".join(rest) if rest else sys.argv[1])' "$ALLOWED" "$SERVER_CPUS")
CORES=$(python3 -c 'import sys; print(len(sys.argv[1].split(",")))' "$SERVER_CPUS")

# A vmr_data from binary $2 on its own database file $WORK/$1.duckdb, its
# standard input held open for the life of the bench; STARTED_PID is its pid.
start_vmr() {
  mkfifo "$WORK/stdin-$1"
  taskset -c "$SERVER_CPUS" "$2" serve "$WORK/$1.duckdb" --port 0 <"$WORK/stdin-$1" >"$WORK/ready-$1" 2>"$WORK/$1.log" &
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

# nginx answering the health body from memory, and serving it as a file.
mkdir -p "$WORK/www"
curl -s "http://127.0.0.1:$PORT/-/health" >"$WORK/www/health.json"
# The body as an nginx string in single quotes (backslash and quote escaped).
NGINX_BODY=$(python3 -c '
import sys
body = open(sys.argv[1]).read()
assert "$" not in body, "a $ in the health body would be read as an nginx variable"
print(body.replace("\\", "\\\\").replace(chr(39), "\\" + chr(39)), end="")' "$WORK/www/health.json")
NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# vmr_data answers health on one reading thread per CPU it may run on;
# nginx gets one worker per such CPU, each with its own accept queue
# (reuseport), so the connections spread over the workers.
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
    listen 127.0.0.1:$NGINX_PORT reuseport;
    root $WORK/www;
    location = /-/health {
      default_type application/json;
      add_header Cache-Control no-store;
      return 200 '$NGINX_BODY';
    }
    location / { default_type application/json; }
  }
}
CONF
taskset -c "$SERVER_CPUS" nginx -c "$WORK/nginx.conf" -p "$WORK" &
NGINX_PID=$!
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$NGINX_PORT/-/health" >/dev/null && break; sleep 0.1; done
cmp -s <(curl -s "http://127.0.0.1:$NGINX_PORT/-/health") "$WORK/www/health.json" ||
  { echo "nginx does not answer the health body" >&2; exit 1; }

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
  taskset -c "$CLIENT_CPUS" wrk -t"$THREADS" -c"$CONNS" -d"${SECS}s" --latency "$@" >"$WORK/wrk.out" 2>&1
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
# CPU time (ns) of every thread of the processes $@ and their children so far.
cpu_ns() {
  local pids="$*" p
  for p in "$@"; do pids="$pids $(pgrep -P "$p" | tr '\n' ' ')"; done
  # shellcheck disable=SC2086
  cat $(for p in $pids; do echo /proc/"$p"/task/*/schedstat; done) 2>/dev/null | awk '{s += $1} END {printf "%.0f\n", s}'
}
# run_wrk with the server's CPU time per request (us) added: $1 the
# server's pids (quoted), then run_wrk's arguments.
run_side() {
  local pids=$1 before after fig requests
  shift
  # shellcheck disable=SC2086
  before=$(cpu_ns $pids)
  fig=$(run_wrk "$@")
  # shellcheck disable=SC2086
  after=$(cpu_ns $pids)
  requests=$(awk '/requests in/ {print $1}' "$WORK/wrk.out")
  echo "$fig $(python3 -c 'import sys; print("%.2f" % ((int(sys.argv[2]) - int(sys.argv[1])) / 1000 / int(sys.argv[3])))' \
    "$before" "$after" "$requests")"
}

# A failed run ends the script (its figures are taken by command
# substitution or through a file; a process substitution would hide its
# status). The health runs split the seconds into rounds taken in turn.
ROUND_SECS=$(( (SECS + ROUNDS - 1) / ROUNDS ))
(( ROUND_SECS >= 1 )) || ROUND_SECS=1
: >"$WORK/rounds"
SAVED_SECS="$SECS"
SECS="$ROUND_SECS"
LOAD_BEFORE=$(cut -d' ' -f1 /proc/loadavg)
SIDES=(memory file vmr)
[[ -n "$BEFORE_BIN" ]] && SIDES+=(before)
declare -A FIG
for round in $(seq "$ROUNDS"); do
  FIG=([before]="- - -")
  for k in "${!SIDES[@]}"; do
    side=${SIDES[$(( (k + round) % ${#SIDES[@]} ))]}
    case $side in
      memory) FIG[memory]=$(run_side "$NGINX_PID" "http://127.0.0.1:$NGINX_PORT/-/health") ;;
      file) FIG[file]=$(run_side "$NGINX_PID" "http://127.0.0.1:$NGINX_PORT/health.json") ;;
      vmr) FIG[vmr]=$(run_side "$VMR_PID" "http://127.0.0.1:$PORT/-/health") ;;
      before) FIG[before]=$(run_side "$BEFORE_PID" "http://127.0.0.1:$BEFORE_PORT/-/health") ;;
    esac
  done
  echo "${FIG[memory]} ${FIG[file]} ${FIG[vmr]} ${FIG[before]}" >>"$WORK/rounds"
done
LOAD_AFTER=$(cut -d' ' -f1 /proc/loadavg)
SECS="$SAVED_SECS"
run_wrk -s "$WORK/query.lua" "http://127.0.0.1:$PORT/ns/default/query" >"$WORK/q.fig"
read -r Q_RPS Q_P99 <"$WORK/q.fig"

answer_bytes() { curl -s -i "$1" | wc -c; }
echo "load average before $LOAD_BEFORE, after the health rounds $LOAD_AFTER, now $(cut -d' ' -f1 /proc/loadavg)"
echo "servers on CPUs $SERVER_CPUS (nginx workers $CORES), wrk on CPUs $CLIENT_CPUS"
echo "body size of /-/health: $(wc -c <"$WORK/www/health.json") bytes; whole answer: nginx from memory" \
     "$(answer_bytes "http://127.0.0.1:$NGINX_PORT/-/health") bytes, nginx file" \
     "$(answer_bytes "http://127.0.0.1:$NGINX_PORT/health.json") bytes, vmr_data" \
     "$(answer_bytes "http://127.0.0.1:$PORT/-/health") bytes; $CONNS keep-alive connections, $THREADS wrk threads"
echo "health: $ROUNDS rounds of ${ROUND_SECS}s each, taken in turn; query: ${SECS}s"
python3 - "$WORK/rounds" <<'PY'
import statistics, sys
rounds = [line.split() for line in open(sys.argv[1])]
sides = [("nginx return 200 from memory", 0), ("nginx static file", 3), ("vmr_data GET /-/health", 6),
         ("before: vmr_data GET /-/health", 9)]
figures, cpu = {}, {}
for name, col in sides:
    if rounds[0][col] == "-":
        continue
    rps = [float(r[col]) for r in rounds]
    best = max(range(len(rps)), key=lambda i: rps[i])
    figures[col] = rps
    cpu[col] = [float(r[col + 2]) for r in rounds]
    print("%-34s best %10.0f req/s (p99 %s)   median %10.0f req/s   server CPU per request: median %.2f us" %
          (name, rps[best], rounds[best][col + 1], statistics.median(rps), statistics.median(cpu[col])))
for col, label in ((6, "health"), (9, "before")):
    if col not in figures:
        continue
    for base, base_label, target in ((0, "nginx from memory", " (target >= 1.2)"), (3, "nginx static file", "")):
        ratios = [v / n for v, n in zip(figures[col], figures[base])]
        cpu_ratios = [n / v for v, n in zip(cpu[col], cpu[base])]
        print("%s / %s requests per second: rounds %s; best %.2f, median of rounds %.2f%s;"
              " %s's CPU per request / vmr_data's, median of rounds %.2f" %
              (label, base_label, " ".join("%.2f" % r for r in ratios),
               max(figures[col]) / max(figures[base]), statistics.median(ratios), target,
               base_label, statistics.median(cpu_ratios)))
PY
printf '%-34s %12s req/s   p99 %s\n' "vmr_data POST /ns/default/query" "$Q_RPS" "$Q_P99"
