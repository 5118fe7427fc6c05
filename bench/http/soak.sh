#!/usr/bin/env bash
# Load run: wrk against GET /-/health and a small query at 64 connections
# (default 30 s each), then checks that vmr_data is still alive and that its
# threads, descriptors and resident memory came back near their start.
# Prints the figures. Not a test.
#   bench/http/soak.sh [seconds per run, default 30] [rounds, default 3]
# Resident memory rises in the first round and then stays flat: the C
# library keeps one malloc arena per busy connection thread, and DuckDB its
# caches, after the load ends. A leak would keep growing round after round,
# so the figure to read is the change between the later rounds.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BIN="${VMR_DATA_BIN:-$ROOT/build/bin/vmr_data}"
SECS="${1:-30}"
ROUNDS="${2:-3}"
WORK="$(mktemp -d /tmp/vmr-soak-XXXXXX)"
cleanup() {
  [[ -n "${VMR_PID:-}" ]] && kill "$VMR_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkfifo "$WORK/stdin"
"$BIN" serve "$WORK/soak.duckdb" --port 0 <"$WORK/stdin" >"$WORK/ready" 2>"$WORK/vmr.log" &
VMR_PID=$!
exec 3>"$WORK/stdin"
for _ in $(seq 100); do [[ -s "$WORK/ready" ]] && break; sleep 0.1; done
PORT=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["http_port"])' "$WORK/ready")
TOKEN=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["http_token"])' "$WORK/ready")

snapshot() {
  local threads fds rss
  threads=$(ls "/proc/$VMR_PID/task" | wc -l)
  fds=$(ls "/proc/$VMR_PID/fd" | wc -l)
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$VMR_PID/status")
  echo "$threads $fds $rss"
}
curl -s -H "X-Velmora-Token: $TOKEN" -H 'Accept: application/json' \
  -d '{"sql":"select 1 as x"}' "http://127.0.0.1:$PORT/ns/default/query" >/dev/null
read -r T0 F0 R0 < <(snapshot)

cat >"$WORK/query.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"sql":"select range as n from range(10)","format":"json"}'
wrk.headers["X-Velmora-Token"] = "$TOKEN"
LUA
echo "start:   threads $T0, fds $F0, rss $R0 KiB"
for round in $(seq "$ROUNDS"); do
  wrk -t4 -c64 -d"${SECS}s" "http://127.0.0.1:$PORT/-/health" | awk '/Requests\/sec|Non-2xx|Socket errors/'
  wrk -t4 -c64 -d"${SECS}s" -s "$WORK/query.lua" "http://127.0.0.1:$PORT/ns/default/query" | awk '/Requests\/sec|Non-2xx|Socket errors/'
  sleep 2  # connection threads end when their peers have gone
  kill -0 "$VMR_PID" || { echo "vmr_data died"; exit 1; }
  read -r T1 F1 R1 < <(snapshot)
  echo "round $round: threads $T1, fds $F1, rss $R1 KiB"
done
