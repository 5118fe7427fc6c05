"""Command line, start-up and the ready event."""
import json
import os
import unittest

from vmr_test import BIN_DIR, Service, fresh_env, main, run_once, temp_dir

USAGE = ("usage: vmr-data serve [db-file|data-root] [--port N] [--managed who] [--lan [--lan-write]] "
         "[--grants <file>] [--origin <origin>]… [--memory-limit 4GB]\n"
         "with no path: $VELMORA_ROOT/data — this OS user's own Velmora root")


class CommandLine(unittest.TestCase):
    def test_argument_errors_exit_1_with_the_message(self):
        cases = [
            ([], USAGE),
            (["start"], USAGE),
            (["serve", "--port", "65536"], "--port: number too large to fit in target type"),
            (["serve", "--port", "-1"], "--port: invalid digit found in string"),
            (["serve", "--port", ""], "--port: cannot parse integer from empty string"),
            (["serve", "--port", "--lan"], "--port: invalid digit found in string"),
            (["serve", "--port"], "--port needs a number"),
            (["serve", "--lan-write", "--port", "1"], "--lan-write means nothing without --lan"),
            (["serve", "--lan-write", "--lan"], "--lan and --origin are the HTTP front's, so they need --port"),
            (["serve", "--origin", "x"], "--lan and --origin are the HTTP front's, so they need --port"),
            (["serve", "--memory-limit", "huge"], "--memory-limit: `huge` is not a size like 4GB"),
            (["serve", "--memory-limit", "1GB", "--memory-limit", "0"], "--memory-limit: `0` is not a size like 4GB"),
            (["serve", "--port=80"], "unknown flag --port=80"),
            (["serve", "--grants"], "--grants needs a path"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = run_once(args)
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                self.assertEqual(err, "Error: " + message + "\n")

    def test_the_test_time_limits_only_shorten_and_a_bad_one_stops_start_up(self):
        # The setting tests use to shorten the time limits: a longer value is
        # ignored, the limits show in the ready line, and a value that cannot
        # be read is a start-up error.
        for text, limits in (("statement_ms=2000,tile_ms=99000", (2, 5)),
                             ("tile_ms=1500,head_ms=1", (30, 2))):
            with self.subTest(text=text), Service(":memory:", env=fresh_env(VMR_DATA_TEST_TIME_LIMITS=text)) as svc:
                self.assertEqual((svc.ready["limits"]["query_timeout_s"], svc.ready["limits"]["tile_timeout_s"]), limits)
        for text, message in (("statement_ms=0", "statement_ms must be a whole number of milliseconds from 1 to 86400000"),
                              ("watchdog=5", "unknown time limit \"watchdog\""),
                              ("tile_ms=5;head_ms=1", "tile_ms must be a whole number of milliseconds from 1 to 86400000")):
            with self.subTest(text=text):
                status, out, err = run_once(["serve", ":memory:"], env=fresh_env(VMR_DATA_TEST_TIME_LIMITS=text))
                self.assertEqual((status, out), (1, ""))
                self.assertEqual(err, "Error: VMR_DATA_TEST_TIME_LIMITS: " + message + "\n")

    def test_ready_line_in_memory(self):
        with Service(":memory:") as svc:
            r = svc.ready
            self.assertEqual(list(r), ["data_root", "db", "duckdb", "event", "http_auth", "http_port",
                                       "http_token", "limits", "namespaces", "sidecar", "spatial"])
            self.assertEqual((r["event"], r["db"], r["data_root"], r["duckdb"], r["sidecar"]),
                             ("ready", ":memory:", None, "v1.4.4", "0.1.1"))
            self.assertEqual(r["namespaces"], ["default"])
            self.assertIsNone(r["http_port"])
            self.assertEqual(list(r["limits"]), ["http_concurrency", "memory_budget_bytes", "per_database_bytes",
                                                 "query_timeout_s", "reduced", "temp", "threads", "tile_timeout_s"])
            self.assertEqual((r["limits"]["query_timeout_s"], r["limits"]["tile_timeout_s"]), (30, 5))
            sp = r["spatial"]
            self.assertEqual(list(sp), ["error", "loaded", "path", "version"])
            # the build puts our own spatial extension beside the program
            self.assertTrue(sp["loaded"], sp)
            self.assertEqual(sp["path"], os.path.join(os.path.realpath(BIN_DIR), "duckdb", "spatial.duckdb_extension"))
            reply, status = svc.close()
            self.assertEqual(reply["result"], {"closing": True})
            self.assertEqual(status, 0)

    def test_paths_choose_the_mode(self):
        plain = temp_dir()
        data = os.path.join(temp_dir(), "data")
        os.mkdir(data)
        nested = os.path.join(temp_dir(), "a", "b", "x.duckdb")
        with Service(plain) as svc:
            self.assertEqual(svc.ready["db"], os.path.join(plain, "default.duckdb"))
            self.assertIsNone(svc.ready["data_root"])
        with Service(data) as svc:
            self.assertEqual((svc.ready["db"], svc.ready["data_root"]), (":memory:", data))
            self.assertTrue(os.path.isdir(os.path.join(data, "namespaces")))
        with Service(nested) as svc:
            self.assertEqual(svc.ready["db"], nested)
        self.assertTrue(os.path.exists(nested))
        env = fresh_env()
        with Service(env=env) as svc:
            self.assertEqual(svc.ready["data_root"], os.path.join(env["VELMORA_ROOT"], "data"))

    def test_end_of_input_exits_0(self):
        status, out, _ = run_once(["serve", ":memory:"], stdin_bytes=b"")
        self.assertEqual(status, 0)
        self.assertEqual(json.loads(out.splitlines()[0])["event"], "ready")

    def test_memory_limit_first_value_wins(self):
        with Service(":memory:", "--memory-limit", "1GB", "--memory-limit", "8GB",
                     env=fresh_env(VMR_DATA_DB_SLOTS="1")) as svc:
            self.assertEqual(svc.ready["limits"]["memory_budget_bytes"], 1073741824)
            self.assertEqual(svc.ready["limits"]["per_database_bytes"], 1073741824)


if __name__ == "__main__":
    main()
