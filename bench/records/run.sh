#!/usr/bin/env bash
# Builds the records benchmark against the project's build and runs it.
# Usage: bench/records/run.sh [apply sizes, default 2000,20000,100000] [export_ops] [tracked_writes]
#        bench/records/run.sh reads <data root> [reads]   (the log's newest-stamp and next-seq reads)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${VMR_BUILD_DIR:-$ROOT/build}"
DUCKDB="${VMR_DUCKDB_DIR:-$HOME/.cache/velmora-deps/duckdb-1.4.4}"
cmake --build "$BUILD" -j "${VMR_JOBS:-3}" --target vmr_data_sync vmr_data_ns vmr_data >/dev/null
OUT="$BUILD/bench"
mkdir -p "$OUT"
g++ -std=c++20 -O2 -DNDEBUG -o "$OUT/bench_records" "$ROOT/bench/records/bench_records.cpp" \
  -I"$ROOT/native/vmr-data/src" -I"$ROOT/native/vmr-common/include" -I"$DUCKDB/include" \
  -Wl,--start-group "$BUILD/native/vmr-data/"libvmr_data_{sync,sync_internals,ns,sqlite,engine,engine_internals,pressure,pool,limits}.a \
  -Wl,--end-group \
  "$BUILD/native/vmr-common/libvmr_common.a" -L"$BUILD/bin" -lduckdb -lsqlite3 -lsodium -lpthread \
  -Wl,-rpath,"$BUILD/bin"
VMR_DUCKDB_EXTENSION_DIR="$BUILD/bin/duckdb" "$OUT/bench_records" "$@" 2> >(grep -v '^vmr-data: ' >&2)
