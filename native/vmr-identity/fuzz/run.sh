#!/usr/bin/env bash
# Builds the wire-record and endpoint-address fuzzer with clang (libFuzzer +
# ASan + UBSan) and runs it for a bounded time. Not part of the CMake build or
# CI.
#   native/vmr-identity/fuzz/run.sh [seconds]   (default 60)
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"
OUT="${VMR_FUZZ_DIR:-$ROOT/build/fuzz}"
SECONDS_TO_RUN="${1:-60}"
WORDS="${VMR_BIP39_WORDLIST:-/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt}"
mkdir -p "$OUT/corpus"
cmake -DWORDLIST="$WORDS" -DOUT="$OUT/bip39_english.cpp" -P "$ROOT/native/vmr-identity/cmake/bip39_wordlist.cmake"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined \
  -I"$ROOT/native/vmr-common/include" -I"$ROOT/native/vmr-identity/include" -I"$ROOT/native/vmr-identity/src" \
  "$HERE/wire_fuzz.cpp" "$ROOT"/native/vmr-common/src/*.cpp "$ROOT"/native/vmr-identity/src/*.cpp \
  "$OUT/bip39_english.cpp" -lsodium -lcrypto -o "$OUT/wire_fuzz"
printf '%s' '{"op":"add","device_key":"k","name":"n","kind":"reader","hlc":"h","seq":1,"sig":"s"}' > "$OUT/corpus/entry"
printf '%s' '["revoke","k","n",{"kivo":null},"h",2,"s"]' > "$OUT/corpus/array"
ID=d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a
printf '%s' "{\"id\":\"$ID\",\"addrs\":[{\"Relay\":\"https://Relay.example:443/a/../b?q#f\"},{\"Ip\":\"192.0.2.1:4433\"},{\"Ip\":\"[2001:db8::1%3]:7\"},{\"Custom\":{\"id\":1,\"data\":[1,2]}}]}" > "$OUT/corpus/endpoint"
printf '%s' '["25njqamcweflpvkl73j4szahhihoc4xt3ktcgjnpaingr5yhkena",[{"Custom":[7,"ab"]},{"Relay":"quic://[::1]:9/x"}]]' > "$OUT/corpus/endpoint_array"
exec "$OUT/wire_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 "$OUT/corpus"
