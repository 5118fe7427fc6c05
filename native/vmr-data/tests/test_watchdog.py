"""A statement running past its time limit is interrupted and the service
keeps serving. The limit is shortened to 2 s here; test_cli reads the real
one (30 s) from the service's info."""
import json
import os
import time
import unittest

from vmr_test import Service, fresh_env, main, temp_dir

LIMITS = "statement_ms=2000"
SLOW = "select count(*) from range(100000000000) a where a.range % 7 = 3"


class Watchdog(unittest.TestCase):
    def test_interrupted_after_the_limit_then_serving(self):
        with Service(":memory:", env=fresh_env(VMR_DATA_TEST_TIME_LIMITS=LIMITS)) as svc:
            started = time.monotonic()
            self.assertEqual(svc.error(SLOW), "this query ran longer than 2s and was interrupted")
            self.assertGreaterEqual(time.monotonic() - started, 1.9)
            self.assertEqual(svc.rows("select 1 as a"), [{"a": 1}])

    def test_import_where_interrupted_after_the_limit_then_serving(self):
        d = temp_dir()
        source = os.path.join(d, "p.geojson")
        with open(source, "w") as f:
            json.dump({"type": "FeatureCollection", "features": [
                {"type": "Feature", "properties": {"n": 1}, "geometry": {"type": "Point", "coordinates": [1, 2]}}]}, f)
        with Service(os.path.join(d, "w.duckdb"), env=fresh_env(VMR_DATA_TEST_TIME_LIMITS=LIMITS)) as svc:
            reply = svc.call("import", {"layer": "p", "path": source, "where": f"({SLOW}) > 0"})
            self.assertEqual(reply.get("error", {}).get("message"),
                             "this import ran longer than 2s and was interrupted: "
                             "an import with a `where` has the time limit of a query")
            self.assertEqual(svc.rows("select 1 as a"), [{"a": 1}])
            self.assertEqual(svc.call("import", {"layer": "p", "path": source, "where": "n = 1"})["result"]["rows"], 1)


if __name__ == "__main__":
    main()
