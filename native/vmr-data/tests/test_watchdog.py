"""A statement running past the 30 s limit is interrupted and the service
keeps serving. (The one slow test.)"""
import time
import unittest

from vmr_test import Service, main

SLOW = "select count(*) from range(100000000000) a where a.range % 7 = 3"


class Watchdog(unittest.TestCase):
    def test_interrupted_after_30s_then_serving(self):
        with Service(":memory:") as svc:
            started = time.monotonic()
            self.assertEqual(svc.error(SLOW), "this query ran longer than 30s and was interrupted")
            self.assertGreaterEqual(time.monotonic() - started, 29.5)
            self.assertEqual(svc.rows("select 1 as a"), [{"a": 1}])


if __name__ == "__main__":
    main()
