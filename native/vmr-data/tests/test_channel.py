"""The command channel: line handling, replies, and input that must never
take the service down."""
import json
import os
import unittest

from vmr_test import Service, main, run_once, temp_dir


class Channel(unittest.TestCase):
    def test_line_forms(self):
        with Service(":memory:") as svc:
            svc.send_raw(b"\n   \t \n")  # blank lines: no output at all
            svc.send_raw(b'{"id":7}\n')
            self.assertEqual(svc.read_line(), {"error": {"message": "a command line needs a method"}, "id": 7})
            svc.send_raw(b"{\n")
            ev = svc.read_line()
            self.assertEqual(ev["event"], "error")
            self.assertTrue(ev["error"].startswith("bad JSON line: "), ev)
            svc.send_raw(b"42\n")
            self.assertEqual(svc.read_line(), {"error": {"message": "a command line needs a method"}, "id": None})
            svc.send_raw(b'  {"id":{"k":[1]},"method":"INFO"}\r\n')
            self.assertEqual(svc.read_line(), {"error": {"message": "unknown method INFO"}, "id": {"k": [1]}})
            svc.send_raw(b'{"id":1,"method":5}\n')
            self.assertEqual(svc.read_line()["error"]["message"], "a command line needs a method")
            svc.send_raw(b'{"id":2,"method":"open","params":{"path":42}}\n')
            self.assertEqual(svc.read_line()["error"]["message"], "open needs a path")
            info = svc.call("info")["result"]
            self.assertEqual(list(info), ["arrow_ipc", "db", "duckdb", "name", "read_only_default", "readers",
                                          "sidecar", "spatial", "tile_cache"])
            self.assertEqual(svc.call("close", {"x": 1})["result"], {"closing": True})
            self.assertEqual(svc.proc.wait(timeout=30), 0)

    def test_bad_input_never_kills_the_service(self):
        deep = b'{"id":1,"method":"info","params":' + b"[" * 100000 + b"]" * 100000 + b"}\n"
        big = b'{"id":2,"method":"query","params":{"sql":"select \'' + b"x" * (10 * 1024 * 1024) + b'\' as v"}}\n'
        with Service(":memory:") as svc:
            svc.send_raw(b'{"id":0,"method":"query","params":{"sql":"select 1"}}\xff\xfe\n')
            ev = svc.read_line()
            self.assertEqual(ev, {"error": "bad JSON line: stream did not contain valid UTF-8", "event": "error"})
            svc.send_raw(deep)
            ev = svc.read_line()
            self.assertIn("recursion limit exceeded", ev["error"])
            svc.send_raw(big)
            reply = svc.read_line()
            self.assertEqual(reply["result"]["rows"], 1)
            for params, message in [
                ({"sql": "select ?::int", "params": [1, 2]}, "Wrong number of parameters passed to query. Got 2, needed 1"),
                ({"sql": "select ?::int + ?", "params": []}, "Wrong number of parameters passed to query. Got 0, needed 2"),
            ]:
                self.assertEqual(svc.call("query", params)["error"]["message"], message)
            self.assertIn("Conversion Error", svc.call("query", {"sql": "select ?::int", "params": ["x"]})["error"]["message"])
            self.assertEqual(svc.rows("select ?::int + 1 as v", params=[41]), [{"v": 42}])

    def test_open_swaps_the_database_in_place(self):
        d = temp_dir()
        first, second, bogus = (os.path.join(d, n) for n in ("first.duckdb", "second.duckdb", "bogus.duckdb"))
        with open(bogus, "wb") as f:
            f.write(b"this is not a database" * 100)
        with Service(first) as svc:
            svc.rows("create table only_first as select 1 as a", write=True)
            refused = svc.call("open", {"path": bogus})
            self.assertIn("not a valid DuckDB database file", refused["error"]["message"])
            self.assertEqual(svc.call("info")["result"]["db"], first)
            opened = svc.call("open", {"path": second})["result"]
            self.assertEqual((opened["db"], opened["duckdb"], list(opened)), (second, "v1.4.4", ["db", "duckdb", "spatial"]))
            self.assertEqual(svc.call("info")["result"]["db"], second)
            self.assertIn("does not exist", svc.error("select * from only_first"))
            # The first file is let go of once the open is answered: nothing
            # in the service (the layer warm-up's connection included) still
            # holds it or its write-ahead log.
            fd_dir = f"/proc/{svc.proc.pid}/fd"
            held = [os.readlink(os.path.join(fd_dir, fd)) for fd in os.listdir(fd_dir)]
            self.assertEqual([f for f in held if f.startswith(first)], [])
            svc.close()
        self.assertIn("vmr-data: open " + second + "\n", "".join(svc.stderr_lines))

    def test_replies_follow_the_order_of_lines(self):
        lines = b"".join(
            json.dumps({"id": i, "method": "query", "params": {"sql": f"select {i} as v", "format": "json"}}).encode() + b"\n"
            for i in range(50))
        status, out, _ = run_once(["serve", ":memory:"], stdin_bytes=lines)
        self.assertEqual(status, 0)
        replies = [json.loads(l) for l in out.splitlines()[1:]]
        self.assertEqual([r["id"] for r in replies], list(range(50)))
        self.assertEqual([r["result"]["rows"][0]["v"] for r in replies], list(range(50)))


if __name__ == "__main__":
    main()
