#!/usr/bin/env bash
# Builds the request-parser fuzz target with clang's libFuzzer and runs it for
# a bounded time (default 60 s). Not part of CI.
#   native/vmr-data/fuzz/run_request_fuzz.sh [seconds]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"
SECONDS_TO_RUN="${1:-60}"
OUT="${VMR_FUZZ_DIR:-$ROOT/build/fuzz}"
mkdir -p "$OUT/corpus"
# libFuzzer ships with clang, which scripts/setup does not install (the build
# and CI use g++ only).
if ! command -v clang++ >/dev/null; then
  echo "clang++ is missing: install it with 'sudo apt-get install clang' (Debian 12), then run this again" >&2
  exit 1
fi
SRC="$ROOT/native/vmr-data/src"
COMMON="$ROOT/native/vmr-common"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
  -I"$SRC" -I"$COMMON/include" \
  "$HERE/request_parser_fuzz.cpp" "$SRC/http/target.cpp" \
  "$SRC/limits/limits.cpp" \
  "$COMMON/src/"*.cpp $(pkg-config --cflags --libs libsodium) -lpthread \
  -o "$OUT/request_parser_fuzz"
# A few seeds so the fuzzer starts from well-formed requests.
printf 'GET /ns/x/changes?since=a%%2Bb&follow=0 HTTP/1.1\r\nOrigin: http://localhost\r\nX-Velmora-Token: t\r\n\r\n' > "$OUT/corpus/get"
printf 'POST /ns/x/query HTTP/1.0\r\nContent-Length: +2\r\nConnection: keep-alive\r\n\r\n{}GET /ns/x/tiles/a/1/2/3.mvt HTTP/1.1\r\n\r\n' > "$OUT/corpus/pipelined"
"$OUT/request_parser_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=20000 "$OUT/corpus"
