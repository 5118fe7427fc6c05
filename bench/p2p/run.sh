#!/usr/bin/env bash
# The sync daemon's transport and local API beside independent baselines, on
# loopback (prints figures and ratios; not a test):
#   1. new connection + handshake + one 1 KiB exchange, repeated: our endpoint
#      (client and server) against quic-go's client and server;
#   2. 256 MiB on one stream, on the endpoint layer, against quic-go;
#   3. GET /-/status with wrk, 16 keep-alive connections: vmr_p2p service mode
#      beside vmr_data's /-/status.
#   bench/p2p/run.sh [connections, default 300] [MiB, default 256] [seconds, default 10]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${VMR_BUILD_DIR:-$ROOT/build}"
N="${1:-300}"
MIB="${2:-256}"
SECS="${3:-10}"
OURS="$BUILD/bin/vmr_p2p_endpoint_bench"
GO="$BUILD/native/vmr-p2p/tests/gopeer"
WORK="$(mktemp -d /tmp/vmr-bench-p2p-XXXXXX)"
PIDS=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
for f in "$OURS" "$GO" "$BUILD/bin/vmr_p2p" "$BUILD/bin/vmr_data"; do
  [[ -x "$f" ]] || { echo "$f is missing: run scripts/build" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup" >&2; exit 1; }

start_server() {  # $1 = output file, then the program; waits for its READY line
  local out="$1"
  shift
  "$@" >"$out" 2>/dev/null &
  PIDS+=($!)
  for _ in $(seq 200); do
    grep -q READY "$out" 2>/dev/null && return
    sleep 0.05
  done
  echo "server did not start: $*" >&2
  exit 1
}
figure() { awk '/RESULT/ {print $2; exit} /ERROR/ {print "error: " $0 > "/dev/stderr"; exit 1}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

start_server "$WORK/ours.out" "$OURS" server
start_server "$WORK/go.out" "$GO" bench-server
OID=$(awk '/READY/ {print $2}' "$WORK/ours.out"); OADDR=$(awk '/READY/ {print $3}' "$WORK/ours.out")
GID=$(awk '/READY/ {print $2}' "$WORK/go.out"); GADDR=$(awk '/READY/ {print $3}' "$WORK/go.out")

OURS_CPS=$("$OURS" connect "$OID" "$OADDR" "$N" | figure)
GO_CPS=$("$GO" bench-connect "$GID" "$GADDR" "$N" | figure)
echo "connections/s (handshake + 1 KiB exchange, $N runs): ours $OURS_CPS, quic-go $GO_CPS, ratio $(ratio "$OURS_CPS" "$GO_CPS") (target >= 0.5)"

OURS_MBS=$("$OURS" bulk "$OID" "$OADDR" "$MIB" | figure)
GO_MBS=$("$GO" bench-bulk "$GID" "$GADDR" "$MIB" | figure)
echo "one stream, $MIB MiB: ours $OURS_MBS MB/s, quic-go $GO_MBS MB/s, ratio $(ratio "$OURS_MBS" "$GO_MBS") (target >= 1)"

# Local API: vmr_p2p's and vmr_data's /-/status.
mkdir -p "$WORK/p2p-root"
VMR_P2P_BIND_ADDR=127.0.0.1 "$BUILD/bin/vmr_p2p" serve "$WORK/p2p-root" 2>"$WORK/p2p.log" &
PIDS+=($!)
for _ in $(seq 100); do [[ -f "$WORK/p2p-root/run/p2p.lock" ]] && break; sleep 0.05; done
P2P_PORT=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['port'])" "$WORK/p2p-root/run/p2p.lock")
mkfifo "$WORK/stdin"
"$BUILD/bin/vmr_data" serve :memory: --port 0 <"$WORK/stdin" >"$WORK/ready" 2>"$WORK/data.log" &
PIDS+=($!)
exec 3>"$WORK/stdin"
for _ in $(seq 200); do grep -q http_port "$WORK/ready" 2>/dev/null && break; sleep 0.05; done
DATA_PORT=$(python3 -c "import json,sys; print(json.loads(open(sys.argv[1]).readline())['http_port'])" "$WORK/ready")
rps() { wrk -t4 -c16 -d"${SECS}s" "http://127.0.0.1:$1/-/status" | awk '/Requests\/sec/ {print $2}'; }
P2P_RPS=$(rps "$P2P_PORT")
DATA_RPS=$(rps "$DATA_PORT")
echo "GET /-/status, 16 connections: vmr_p2p $P2P_RPS req/s, vmr_data $DATA_RPS req/s, ratio $(ratio "$P2P_RPS" "$DATA_RPS")"
