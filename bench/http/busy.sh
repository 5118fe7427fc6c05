#!/usr/bin/env bash
# A busy namespace: requests per second and p50/p99 latency of a small
# parameterised SELECT over POST /ns/default/query, from 1 keep-alive
# connection and from 64 (wrk), and the ratio of the two throughputs.
# The two sides take turns in short rounds (1, 64, 1, 64, ...) so that a
# change in the machine's load falls on both; each round prints its figures
# and /proc/loadavg, and the summary the median of each side and the median
# of the rounds' 64/1 ratios. With VMR_DATA_BEFORE_BIN set, a second
# vmr_data from that binary takes its turns in every round too, for a
# before/after comparison under the same load. Answers other than 200 are
# counted and left out of the rates. Not a test; fails when a connection
# could not be made.
#   bench/http/busy.sh [seconds per run, default 5] [rounds, default 5]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BIN="${VMR_DATA_BIN:-$ROOT/build/bin/vmr_data}"
SECS="${1:-5}"
ROUNDS="${2:-5}"
ROWS=1000
WORK="$(mktemp -d /tmp/vmr-bench-busy-XXXXXX)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup" >&2; exit 1; }

# A vmr_data from binary $2 on its own database file $WORK/$1.duckdb, its
# standard input held open for the life of the bench.
start_vmr() {
  mkfifo "$WORK/stdin-$1"
  "$2" serve "$WORK/$1.duckdb" --port 0 <"$WORK/stdin-$1" >"$WORK/ready-$1" 2>"$WORK/$1.log" &
  PIDS+=($!)
  local keep
  exec {keep}>"$WORK/stdin-$1"
  for _ in $(seq 100); do [[ -s "$WORK/ready-$1" ]] && break; sleep 0.1; done
  [[ -s "$WORK/ready-$1" ]] || { echo "vmr_data ($1) did not start" >&2; cat "$WORK/$1.log" >&2; exit 1; }
}
ready_field() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$WORK/ready-$1" "$2"
}

# The table the SELECT reads, made through the same route.
seed() {
  local port token
  port=$(ready_field "$1" http_port)
  token=$(ready_field "$1" http_token)
  curl -sf -H "X-Velmora-Token: $token" -H 'Content-Type: application/json' \
    -d "{\"sql\":\"create table items as select range as id, 'item ' || range as label, range * 0.5 as price from range($ROWS)\",\"write\":true}" \
    "http://127.0.0.1:$port/ns/default/query" >/dev/null
  # wrk's script: the id asked for moves on with every request.
  cat >"$WORK/query-$1.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Velmora-Token"] = "$token"
local n = 0
request = function()
  n = (n + 7) % $ROWS
  return wrk.format(nil, nil, nil,
    '{"sql":"select id, label, price from items where id = ?","params":[' .. n .. '],"format":"json"}')
end
LUA
  echo "$port"
}

SIDES=(after)
start_vmr after "$BIN"
declare -A PORT
PORT[after]=$(seed after)
if [[ -n "${VMR_DATA_BEFORE_BIN:-}" ]]; then
  start_vmr before "$VMR_DATA_BEFORE_BIN"
  PORT[before]=$(seed before)
  SIDES=(before after)
fi

# One wrk run: "<answers 200 per second> <p50> <p99> <other answers>"
# (latencies in ms). Answers other than 200 (the HTTP front's 503 when it
# finds no slot) are counted apart and left out of the rate; a failed
# connect fails the bench.
run_wrk() {
  local side=$1 conns=$2 threads=$(( $2 < 4 ? $2 : 4 ))
  wrk -t"$threads" -c"$conns" -d"${SECS}s" --latency -s "$WORK/query-$side.lua" \
    "http://127.0.0.1:${PORT[$side]}/ns/default/query" >"$WORK/wrk.out" 2>&1
  if grep -Eq "Socket errors: connect [1-9]" "$WORK/wrk.out"; then
    echo "wrk $side -c$conns: failed connections" >&2
    cat "$WORK/wrk.out" >&2
    exit 1
  fi
  python3 - "$WORK/wrk.out" <<'PY' || { cat "$WORK/wrk.out" >&2; exit 1; }
import re, sys
text = open(sys.argv[1]).read()
def ms(v):
    m = re.match(r"([\d.]+)(us|ms|s)", v)
    return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
m = re.search(r"(\d+) requests in ([\d.]+)(ms|s)", text)
secs = float(m.group(2)) / (1000.0 if m.group(3) == "ms" else 1.0)
other = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
other = int(other.group(1)) if other else 0
ok = (int(m.group(1)) - other) / secs
p50 = re.search(r"^\s+50%\s+(\S+)", text, re.M).group(1)
p99 = re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1)
print("%.1f" % ok, "%.3f" % ms(p50), "%.3f" % ms(p99), other)
PY
}

echo "small parameterised SELECT over POST /ns/default/query; $ROUNDS rounds of ${SECS}s per side, taken in turn"
echo "cores $(nproc); table of $ROWS rows"
: >"$WORK/rounds"
for round in $(seq "$ROUNDS"); do
  for side in "${SIDES[@]}"; do
    FIG1=$(run_wrk "$side" 1)
    FIG64=$(run_wrk "$side" 64)
    read -r R1 A1 B1 O1 <<<"$FIG1"
    read -r R64 A64 B64 O64 <<<"$FIG64"
    LOAD=$(cut -d' ' -f1-3 /proc/loadavg)
    echo "$side $R1 $A1 $B1 $R64 $A64 $B64 $O1 $O64 $LOAD" >>"$WORK/rounds"
    printf 'round %d %-6s  1 conn %6.0f req/s p50 %6.2f ms p99 %6.2f ms | 64 conns %6.0f req/s p50 %6.2f ms p99 %7.2f ms, %d not 200 | 64/1 %.2f | loadavg %s\n' \
      "$round" "$side" "$R1" "$A1" "$B1" "$R64" "$A64" "$B64" "$((O1 + O64))" "$(python3 -c "print($R64/$R1)")" "$LOAD"
  done
done
python3 - "$WORK/rounds" "${SIDES[@]}" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
for side in sys.argv[2:]:
    r = [[float(x) for x in row[1:7]] for row in rows if row[0] == side]
    med = lambda i: statistics.median(x[i] for x in r)
    ratios = [x[3] / x[0] for x in r]
    print("%-6s median: 1 conn %8.0f req/s p50 %.3f ms p99 %.3f ms | 64 conns %8.0f req/s p50 %.3f ms p99 %.3f ms"
          % (side, med(0), med(1), med(2), med(3), med(4), med(5)))
    print("%-6s 64/1 throughput ratio by round: %s; median %.2f (target >= 1); worst p99 at 64: %.3f ms (target <= 30)"
          % (side, " ".join("%.2f" % x for x in ratios), statistics.median(ratios), max(x[5] for x in r)))
    other = sum(int(row[7]) + int(row[8]) for row in rows if row[0] == side)
    if other:
        print("%-6s %d answers were not 200 (left out of the rates)" % (side, other))
PY
echo "loadavg at the end: $(cat /proc/loadavg)"
