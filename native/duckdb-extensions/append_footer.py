#!/usr/bin/env python3
"""Writes <out> as <in> followed by DuckDB's 512-byte extension metadata footer.

Footer layout, in file order: eight NUL-padded 32-byte fields (three unused,
ABI type, extension version, DuckDB version, platform, magic "4"), then a
256-byte signature area left zero (our builds are unsigned).
"""
import os
import sys


def field(value: str) -> bytes:
    raw = value.encode()
    if len(raw) > 32:
        sys.exit(f"footer field too long: {value}")
    return raw + b"\0" * (32 - len(raw))


def main() -> None:
    src, out, ext_version = sys.argv[1], sys.argv[2], sys.argv[3]
    duckdb_version = sys.argv[4] if len(sys.argv) > 4 else "v1.4.4"
    platform = sys.argv[5] if len(sys.argv) > 5 else "linux_amd64"
    with open(src, "rb") as f:
        body = f.read()
    footer = b"".join(field(v) for v in ("", "", "", "CPP", ext_version, duckdb_version, platform, "4"))
    footer += b"\0" * 256
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(body + footer)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
