"""Extension files: found by the search order, loaded with LOAD, and every
failure kept in the status instead of failing start-up."""
import os
import shutil
import unittest

from vmr_test import BIN_DIR, DATA_BIN, Service, TEST_EXTENSION_DIR, fresh_env, main, temp_dir

PROBE = os.path.join(TEST_EXTENSION_DIR, "vmr_test_ext.duckdb_extension")


def ext_dir(*names, quote=False):
    d = os.path.join(temp_dir(), "it's ext" if quote else "ext")
    os.makedirs(d)
    for n in names:
        shutil.copy(PROBE, os.path.join(d, n + ".duckdb_extension"))
    return d


class Extensions(unittest.TestCase):
    def test_missing_files(self):
        # a copy of the program in a folder without duckdb/ beside it
        lone = temp_dir()
        shutil.copy(DATA_BIN, lone)
        os.symlink(os.path.join(os.path.realpath(BIN_DIR), "libduckdb.so"), os.path.join(lone, "libduckdb.so"))
        empty = ext_dir()
        with Service(":memory:", env=fresh_env(VMR_DUCKDB_EXTENSION_DIR=empty), program=os.path.join(lone, "vmr_data")) as svc:
            own = os.path.join(lone, "duckdb")
            sp = svc.ready["spatial"]
            self.assertEqual(sp, {"error": f'no spatial.duckdb_extension in ["{empty}", "{own}"]',
                                  "loaded": False, "path": None, "version": None})
            svc.close()
        self.assertIn("vmr-data: spatial not loaded: no spatial.duckdb_extension in", "".join(svc.stderr_lines))

    def test_loaded_from_a_path_with_a_quote(self):
        d = ext_dir("spatial", "sqlite_scanner", quote=True)
        with Service(":memory:", env=fresh_env(VMR_DUCKDB_EXTENSION_DIR=d)) as svc:
            sp = svc.ready["spatial"]
            self.assertEqual(sp["path"], os.path.join(d, "spatial.duckdb_extension"))
            self.assertTrue(sp["loaded"], sp)
            self.assertIsNone(sp["error"])
            self.assertEqual(sp["version"], "v0.1.0")
            self.assertEqual(svc.rows("select vmr_test_loaded_as() as n"), [{"n": "sqlite_scanner"}])
            # client SQL may never load extensions itself
            self.assertIn("is not allowed", svc.error(f"load '{os.path.join(d, 'spatial.duckdb_extension')}'",
                                                      write=True))

    def test_corrupt_file(self):
        d = ext_dir()
        with open(os.path.join(d, "spatial.duckdb_extension"), "wb") as f:
            f.write(b"not an extension" * 64)
        with Service(":memory:", env=fresh_env(VMR_DUCKDB_EXTENSION_DIR=d)) as svc:
            sp = svc.ready["spatial"]
            self.assertFalse(sp["loaded"])
            self.assertEqual(sp["path"], os.path.join(d, "spatial.duckdb_extension"))
            self.assertTrue(sp["error"], sp)
            self.assertEqual(svc.rows("select 1 as a"), [{"a": 1}])

    def test_environment_directory_comes_first(self):
        preferred = ext_dir("spatial")
        with Service(":memory:", env=fresh_env(VMR_DUCKDB_EXTENSION_DIR=preferred)) as svc:
            self.assertEqual(svc.ready["spatial"]["path"], os.path.join(preferred, "spatial.duckdb_extension"))


if __name__ == "__main__":
    main()
