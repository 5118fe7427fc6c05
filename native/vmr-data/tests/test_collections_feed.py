"""The collection change stream of the real vmr_data: resuming from a cursor,
followers and a stalled follower that is dropped."""

import json
import os
import unittest

from collections_util import APP, STAMP, Base, Follower, Service  # noqa: F401


class Feed(Base):
    def test_resuming_from_any_line_loses_nothing(self):
        svc = self.service()
        svc.write("notes", {"op": "put", "doc": {"id": "p1"}})
        svc.write("log", {"op": "append", "pk": "q1", "doc": {}})
        svc.write("notes", {"op": "put", "doc": {"id": "p2"}})
        svc.write("notes", {"op": "put", "doc": {"id": "p1", "v": 2}})
        lines = svc.changes()
        self.assertEqual([(l["collection"], [r["_pk"] for r in l["rows"]]) for l in lines],
                         [("log", ["q1"]), ("notes", ["p2", "p1"])])
        self.assertEqual(lines[1]["rows"][1]["v"], 2)
        seen = set()
        for line in lines:
            rest = svc.changes(line["at"])
            seen |= {r["_pk"] for l in rest for r in l["rows"]}
        self.assertEqual(svc.changes(lines[-1]["at"]), [])
        # Every row after each cursor: resuming after q1 still gets p1.
        self.assertEqual([r["_pk"] for l in svc.changes(lines[0]["at"]) for r in l["rows"]], ["p2", "p1"])
        svc.write("notes", {"op": "remove", "pk": "p2"})
        self.assertEqual(svc.changes(lines[-1]["at"])[0]["removed"], ["p2"])
        self.assertEqual(self.service("b", declare=None).changes(), [])

    def test_followers_get_commits_and_a_stalled_one_is_dropped(self):
        svc = self.service(ns="app")
        os.makedirs(os.path.join(svc.data, "namespaces", "other"))
        with open(os.path.join(svc.data, "namespaces", "other", "collections.json"), "w") as f:
            json.dump(APP, f)
        fast = Follower(svc)
        self.assertIn(b"Transfer-Encoding: chunked", fast.head)
        self.assertIn(b"Connection: close", fast.head)
        r = svc.write("notes", {"op": "put", "doc": {"id": "a"}}, {"op": "put", "doc": {"id": "b"}})
        line = fast.line()
        self.assertEqual(line["rows"], r["rows"])
        svc.write("notes", {"op": "put", "doc": {"id": "z"}}, ns="other")
        svc.write("log", {"op": "append", "pk": "x", "doc": {}})
        self.assertEqual(fast.line()["collection"], "log")  # nothing of `other` came in between
        fast.close()

        slow = Follower(svc, since=svc.changes()[-1]["at"], rcvbuf=4096)
        big = "x" * 100_000
        last = None
        for i in range(300):
            last = svc.write("notes", {"op": "put", "doc": {"id": f"k{i}", "big": big}})["rows"][0]["_at"]
        got = []
        while True:
            data = slow.chunk()
            if data == b"":
                break
            if data != b"\n":  # a heartbeat
                got.append(json.loads(data))
        self.assertLess(len(got), 300)
        self.assertEqual([l["rows"][0]["_pk"] for l in got], [f"k{i}" for i in range(len(got))])
        rest = svc.changes(got[-1]["at"])
        self.assertEqual([r["_pk"] for l in rest for r in l["rows"]], [f"k{i}" for i in range(len(got), 300)])
        self.assertEqual(rest[-1]["at"], last)
        slow.close()


if __name__ == "__main__":
    unittest.main()
