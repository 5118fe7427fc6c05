"""A vmr_data killed with SIGKILL in the middle of tracked writes and batch
applies loses no acknowledged write, keeps no partial batch, and the next
start opens the store."""

import json
import os
import shutil
import tempfile
import threading
import time
import unittest

from test_records_sync import Service

BATCH = 40


def batch_body(i):
    return "".join(json.dumps({"device_key": f"batch-{i:04d}", "seq": s, "hlc": f"{1000 + s:013d}-00000",
                               "table_name": "contacts_phone", "pk": f"b{i}-{s}", "op": "upsert",
                               "columns": {"number": str(s)}}) + "\n"
                   for s in range(1, BATCH + 1)).encode()


class KilledMidStream(unittest.TestCase):
    def test_acknowledged_writes_survive_and_batches_stay_whole(self):
        tmp = tempfile.mkdtemp(prefix="vmr-durable-")
        try:
            svc = Service(tmp)
            acked_writes, acked_batches = [], []
            stop = threading.Event()

            def writer():
                i = 0
                while not stop.is_set():
                    try:
                        r = svc.write("contacts_person", {"id": f"w{i}", "columns": {"display_name": str(i)}})
                    except Exception:
                        return
                    acked_writes.append((f"w{i}", r["op"]["device_key"], r["op"]["seq"]))
                    i += 1

            def batcher():
                i = 0
                while not stop.is_set():
                    try:
                        r = svc.json("POST", "/ns/velmora/sync/apply", raw=batch_body(i))
                    except Exception:
                        return
                    assert r["applied"] == BATCH, r
                    acked_batches.append(i)
                    i += 1

            threads = [threading.Thread(target=writer), threading.Thread(target=batcher)]
            for t in threads:
                t.start()
            deadline = time.time() + 10
            while (len(acked_writes) < 10 or len(acked_batches) < 3) and time.time() < deadline:
                time.sleep(0.05)
            time.sleep(0.3)
            svc.stop(kill=True)
            stop.set()
            for t in threads:
                t.join(30)
            self.assertGreater(len(acked_writes), 0)
            self.assertGreater(len(acked_batches), 0)

            again = Service(tmp)
            try:
                have = again.json("GET", "/ns/velmora/sync/state")["have"]
                for _, device, seq in acked_writes:
                    self.assertGreaterEqual(have.get(device, 0), seq)
                ids = {r["id"] for r in again.rows("select id from contacts.person")}
                self.assertTrue({w for w, _, _ in acked_writes} <= ids)
                for device, top in have.items():
                    if device.startswith("batch-"):
                        self.assertEqual(top, BATCH, device)
                for i in acked_batches:
                    self.assertEqual(have.get(f"batch-{i:04d}"), BATCH)
                phones = again.rows("select count(*) as n from contacts.phone")[0]["n"]
                self.assertEqual(phones, BATCH * sum(1 for d in have if d.startswith("batch-")))
            finally:
                again.stop()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


def big_batch(device, count):
    """Contacts upserts as compact as the body limit allows many of."""
    return "".join(json.dumps({"device_key": device, "seq": s, "hlc": f"{5000 + s:013d}-00000",
                               "table_name": "contacts_person", "pk": f"k{s}", "op": "upsert",
                               "columns": {"display_name": f"n{s}", "family_name": "f"}},
                              separators=(",", ":")) + "\n"
                   for s in range(1, count + 1)).encode()


class KilledInLargeBatch(unittest.TestCase):
    def test_killed_large_batch_leaves_nothing_and_store_opens(self):
        count = 5000
        body = big_batch("big", count)
        while len(body) > 1_000_000:
            count -= 250
            body = big_batch("big", count)
        # 100 rows the batch updates, besides those it creates.
        older = b"".join(json.dumps({"device_key": "old", "seq": s, "hlc": f"{s:013d}-00000",
                                     "table_name": "contacts_person", "pk": f"k{s}", "op": "upsert",
                                     "columns": {"display_name": "old"}}).encode() + b"\n" for s in range(1, 101))
        # How long the whole apply takes here: the kill comes part way through.
        tmp = tempfile.mkdtemp(prefix="vmr-durable-big-")
        try:
            svc = Service(tmp)
            svc.json("POST", "/ns/velmora/sync/apply", raw=older)
            t0 = time.monotonic()
            svc.json("POST", "/ns/velmora/sync/apply", raw=body)
            whole = time.monotonic() - t0
            svc.stop()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        killed_mid_apply = False
        for attempt in range(4):
            tmp = tempfile.mkdtemp(prefix="vmr-durable-big-")
            try:
                svc = Service(tmp)
                svc.json("POST", "/ns/velmora/sync/apply", raw=older)
                answered = threading.Event()

                def post():
                    try:
                        svc.call("POST", "/ns/velmora/sync/apply", raw=body)
                        answered.set()
                    except Exception:
                        pass

                t = threading.Thread(target=post)
                t.start()
                time.sleep(whole * (0.6, 0.4, 0.8, 0.2)[attempt])
                svc.stop(kill=True)
                t.join(30)
                again = Service(tmp)
                try:
                    n = again.rows("select count(*) as n from records.sync_ops where device_key = 'big'")[0]["n"]
                    self.assertIn(n, (0, count))
                    old = again.rows("select count(*) as n from contacts.person where display_name = 'old'")[0]["n"]
                    self.assertEqual(old, 100 if n == 0 else 0)
                    if n == 0 and not answered.is_set():
                        killed_mid_apply = True
                        r = again.json("POST", "/ns/velmora/sync/apply", raw=body)
                        self.assertEqual((r["total"], r["applied"]), (count, count))
                        self.assertEqual(again.rows("select count(*) as n from contacts.person")[0]["n"], count)
                finally:
                    again.stop()
            finally:
                shutil.rmtree(tmp, ignore_errors=True)
            if killed_mid_apply:
                break
        self.assertTrue(killed_mid_apply, "the batch always finished before the kill")


if __name__ == "__main__":
    unittest.main()
