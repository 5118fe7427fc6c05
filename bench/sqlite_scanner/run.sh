#!/usr/bin/env bash
# SQLite extension throughput against libsqlite3 used directly, in one run:
#   1. 10,000 single-row INSERTs (composite primary key) in one transaction;
#   2. 10,000 autocommit UPDATE-then-INSERT-if-missing pairs;
#   3. a full scan of 1,000,000 rows into DuckDB (rows per second).
# Prints the figures and the extension / SQLite ratios. Not a test.
#   bench/sqlite_scanner/run.sh [rows, default 10000; 0 = the scan only] [scan rows, default 1000000]
# Files go to $VMR_BENCH_DIR (default: build/bench-sqlite, on the build disk).
# BENCH_THREADS=<n> sets DuckDB's thread count (default: DuckDB's own).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${VMR_BUILD_DIR:-$ROOT/build}"
EXT="$BUILD/bin/duckdb/sqlite_scanner.duckdb_extension"
DUCKDB_DIR="${VMR_DUCKDB_DIR:-$HOME/.cache/velmora-deps/duckdb-1.4.4}"
WORK="${VMR_BENCH_DIR:-$BUILD/bench-sqlite}"
[[ -f "$EXT" ]] || { echo "build the extension first (scripts/build)" >&2; exit 1; }
mkdir -p "$WORK"
g++ -std=c++20 -O2 -o "$WORK/bench" "$ROOT/bench/sqlite_scanner/bench.cpp" \
  -I"$DUCKDB_DIR/include" -L"$BUILD/bin" -lduckdb -lsqlite3 -Wl,-rpath,"$BUILD/bin"
"$WORK/bench" "$EXT" "$WORK" "${1:-10000}" "${2:-1000000}"
rm -f "$WORK"/*.sqlite "$WORK"/*.sqlite-wal "$WORK"/*.sqlite-shm
