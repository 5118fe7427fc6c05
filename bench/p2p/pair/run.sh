#!/usr/bin/env bash
# Pairing benchmark: pair.join beside the send round trip, on tmpfs and disk.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec /usr/bin/python3 "$HERE/bench.py" "$@"
