"""Finds the programs the sync benchmarks start, and what the data service
needs beside them, so a run fails at once with a plain message instead of
part-way through. vmr_data loads libduckdb.so (from its own folder, the
folder above, or the build tree it was linked in) and DuckDB extensions from
a `duckdb` folder beside it or from VMR_DUCKDB_EXTENSION_DIR; without the
sqlite store extension the records namespace has no tables. Binaries copied
elsewhere without those get them from the build tree or the pinned DuckDB."""
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PINNED_DUCKDB = os.path.expanduser("~/.cache/velmora-deps/duckdb-1.4.4/lib")


def use_binaries(bin_dir=None):
    """Sets VMR_P2P_BIN, VMR_DATA_BIN, VMR_DUCKDB_EXTENSION_DIR and, where
    needed, LD_LIBRARY_PATH in this process's environment; exits with a
    message when something is missing."""
    build_bin = os.path.join(os.environ.get("VMR_BUILD_DIR", os.path.join(ROOT, "build")), "bin")
    bin_dir = os.path.abspath(bin_dir or build_bin)
    for name in ("vmr_p2p", "vmr_data"):
        path = os.path.join(bin_dir, name)
        if not os.access(path, os.X_OK):
            raise SystemExit("no %s in %s: build first (scripts/build) or name the folder that holds it" % (name, bin_dir))
    os.environ["VMR_P2P_BIN"] = os.path.join(bin_dir, "vmr_p2p")
    os.environ["VMR_DATA_BIN"] = os.path.join(bin_dir, "vmr_data")

    extension_dirs = [os.environ.get("VMR_DUCKDB_EXTENSION_DIR", ""), os.path.join(bin_dir, "duckdb"),
                      os.path.join(build_bin, "duckdb")]
    found = [d for d in extension_dirs if d and os.path.isfile(os.path.join(d, "sqlite_scanner.duckdb_extension"))]
    if not found:
        raise SystemExit("no DuckDB extension folder with sqlite_scanner.duckdb_extension (looked in %s): build "
                         "first or set VMR_DUCKDB_EXTENSION_DIR" % ", ".join(d for d in extension_dirs if d))
    os.environ["VMR_DUCKDB_EXTENSION_DIR"] = found[0]

    probe = subprocess.run([os.environ["VMR_DATA_BIN"], "--version"], capture_output=True, text=True)
    if "libduckdb" in probe.stderr:
        libs = [d for d in (build_bin, PINNED_DUCKDB) if os.path.isfile(os.path.join(d, "libduckdb.so"))]
        if not libs:
            raise SystemExit("vmr_data cannot load libduckdb.so and none was found in %s or %s: run scripts/setup"
                             % (build_bin, PINNED_DUCKDB))
        os.environ["LD_LIBRARY_PATH"] = os.pathsep.join(libs + [p for p in [os.environ.get("LD_LIBRARY_PATH")] if p])
        probe = subprocess.run([os.environ["VMR_DATA_BIN"], "--version"], capture_output=True, text=True)
        if "libduckdb" in probe.stderr:
            raise SystemExit("vmr_data cannot load libduckdb.so: " + probe.stderr.strip())
    return bin_dir
