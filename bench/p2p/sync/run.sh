#!/usr/bin/env bash
# Sync benchmark: contacts upserts between fresh devices over QUIC on
# loopback, both ways, beside each stage alone: the export, a raw transfer
# of the same bytes over the same endpoint, and the apply.
# Usage: bench/p2p/sync/run.sh [--rounds N] [operation counts..., default 10000 100000]
# (e.g. run.sh 10000 100000 1000000; a million takes several minutes)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
BUILD="${VMR_BUILD_DIR:-$ROOT/build}"
HERE="$ROOT/bench/p2p/sync"
cmake --build "$BUILD" -j "${VMR_JOBS:-3}" --target vmr_p2p vmr_data vmr_p2p_endpoint >/dev/null
OUT="$BUILD/bench"
mkdir -p "$OUT"
g++ -std=c++20 -O2 -DNDEBUG -o "$OUT/raw_transfer" "$HERE/raw_transfer.cpp" \
  -I"$ROOT/native/vmr-p2p/src" -I"$ROOT/native/vmr-common/include" -I"$ROOT/native/vmr-identity/include" \
  "$BUILD/native/vmr-p2p/libvmr_p2p_endpoint.a" "$BUILD/native/vmr-identity/libvmr_identity.a" \
  "$BUILD/native/vmr-common/libvmr_common.a" \
  $(pkg-config --libs libngtcp2 libngtcp2_crypto_gnutls gnutls libsodium libcrypto) -lpthread
exec /usr/bin/python3 "$HERE/bench.py" --bin "$BUILD/bin" --raw "$OUT/raw_transfer" "$@"
