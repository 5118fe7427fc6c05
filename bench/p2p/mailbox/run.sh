#!/usr/bin/env bash
# Builds the mailbox command runner against the project's build and runs the
# mailbox benchmark. VMR_BENCH_OPS sets the number of operations (100000).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
BUILD="${VMR_BUILD_DIR:-$ROOT/build}"
cmake --build "$BUILD" -j "${VMR_JOBS:-3}" --target vmr_p2p_mailbox vmr_data >/dev/null
OUT="$BUILD/bench"
mkdir -p "$OUT"
P2P="$BUILD/native/vmr-p2p"
g++ -std=c++20 -O2 -DNDEBUG -o "$OUT/bench_mailbox_cmd" "$ROOT/bench/p2p/mailbox/mailbox_cmd.cpp" \
  -I"$ROOT/native/vmr-p2p/src" -I"$ROOT/native/vmr-common/include" -I"$ROOT/native/vmr-identity/include" \
  "$P2P/libvmr_p2p_mailbox.a" "$P2P/libvmr_p2p_s3.a" "$P2P/libvmr_p2p_data_client.a" \
  "$BUILD/native/vmr-identity/libvmr_identity.a" "$BUILD/native/vmr-common/libvmr_common.a" \
  -lssl -lcrypto -lsodium -lpthread
VMR_BUILD_DIR="$BUILD" python3 "$ROOT/bench/p2p/mailbox/bench.py"
